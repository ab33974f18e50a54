// Helpers that the pair's source files share; not part of the public
// interface (no dictionary is made for them).
#ifndef TANDEM_TANDEMDETAIL_H
#define TANDEM_TANDEMDETAIL_H

#include <TH2D.h>

#include <memory>

class Tandem;

namespace tandem_detail {

/// A detached TH2D with the grid (variable bins included), contents, name,
/// title and axis titles of h: a copy for a TH2D, a conversion of the
/// contents to doubles for the other 2-D histogram types (TH2F, TH2I, ...).
std::unique_ptr<TH2D> toDoubles(const TH2 &h);

/// True when the pair's common grid can hold a map; otherwise prints
/// "Error in Tandem::METHOD - ..." naming the bad grid and returns false.
bool gridUsable(const Tandem &t, const char *method);

} // namespace tandem_detail

#endif
