// The pair's canvases for its other methods (defined in TandemDisplay.cxx).
// Not part of the public interface.
#ifndef TANDEM_TANDEMDISPLAY_H
#define TANDEM_TANDEMDISPLAY_H

class Raster;
class TCanvas;
class TExec;
class TVirtualPad;

namespace tandem_detail {

/// Canvas "c1" (i == 0) or "c2" (any other i), looked up by name: gROOT's
/// registry first, then its list of canvases, since some other object of
/// that name may come first. Null when there is none.
TCanvas *findCanvas(int i);


/// A palette switch to draw among a canvas's maps: a TExec named "pal1" with
/// the command "Tandem::select_palette(0);" (flag 0) or "pal2" with
/// "Tandem::select_palette(1);" (any other flag). Painting it calls
/// Tandem::select_palette itself instead of handing the command to the
/// interpreter, which keeps the code it compiles for every command it runs
/// (tens of kB a paint). Written to a file or a macro it is a plain TExec of
/// that command. The caller (or the canvas it is drawn in) owns it.
TExec *newPaletteSwitch(int flag);

/// Shows `under` with `over` painted over it half-transparent in canvas c
/// (its pad 0), as the alignment dialogue shows its images: c is cleared by
/// drawing under ("colz"), then a new "pal2", over ("col same0") and a new
/// "pal1" are drawn (newPaletteSwitch; the canvas owns and deletes them when
/// it is cleared or deleted), and c is updated. Repeated calls on one canvas
/// keep four primitives besides ROOT's frame and palette axis, and painting
/// runs no interpreter command, so a long session's memory stays flat. The
/// maps stay the caller's.
void showOverlaid(TCanvas &c, Raster &under, Raster &over);

/// Makes `was` (the pad current before a method drew into a canvas of its
/// own, taken as null when it was a pad of that canvas) current again, so
/// that a user's next Draw goes where it went before, not into the
/// method's canvas. A null `was` leaves the method's canvas current: no pad
/// at all would be worse, since ROOT's TCanvas destructor skips closing a
/// canvas (and leaks its painter) while gPad is null.
void restorePad(TVirtualPad *was);

} // namespace tandem_detail

#endif
