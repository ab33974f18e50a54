// The pair record's member transform as one value: read from and stored in
// the pair's public fields. Defined in Tandem.cxx; not part of the public
// interface.
#ifndef TANDEM_TANDEMRECORD_H
#define TANDEM_TANDEMRECORD_H

#include "MemberTransform.h"

class Tandem;

namespace tandem_detail {

/// Member i's transform as t records it (fXscale, fYscale, fRotation,
/// fXshift, fYshift, fSkew). i must be 0 or 1.
analysis::MemberTransform transformOf(const Tandem &t, int i);
/// Records m as member i's transform in those fields; changes nothing else
/// (the caller discards or updates the image). i must be 0 or 1.
void storeTransform(Tandem &t, int i, const analysis::MemberTransform &m);

} // namespace tandem_detail

#endif
