// The pair's canvases for its other methods (defined in TandemDisplay.cxx).
// Not part of the public interface.
#ifndef TANDEM_TANDEMDISPLAY_H
#define TANDEM_TANDEMDISPLAY_H

class TCanvas;

namespace tandem_detail {

/// Canvas "c1" (i == 0) or "c2" (any other i), looked up by name: gROOT's
/// registry first, then its list of canvases, since some other object of
/// that name may come first. Null when there is none.
TCanvas *findCanvas(int i);

} // namespace tandem_detail

#endif
