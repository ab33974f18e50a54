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

/// Keeps cov, the covariance of member 2's zoom, rotation (rad), x and y
/// shift (mm) that autolineup found, in fAlignCov, and both members'
/// transforms as t records them now in fAlignFor, the transforms it holds
/// for.
void keepAlignment(Tandem &t, const double cov[4][4]);
/// Sets fAlignCov and fAlignFor to 0: no alignment's uncertainty is kept.
void forgetAlignment(Tandem &t);
/// True when t keeps an alignment's covariance (a positive variance) and
/// both members' transforms are still exactly the ones it holds for (a
/// transform typed by hand since, even through the public fields, drops it).
bool alignmentHolds(const Tandem &t);

} // namespace tandem_detail

#endif
