// A member's transform: how a member's raw map is put on the common grid.
// The one type for it: map production (Tandem::getmap) applies it, the
// console alignment (Tandem::lineup) moves it, the automatic alignment fits
// it, and Raster::Warp samples through the affine map it makes. The pair
// stores it in its public fields (fXscale, fYscale, fSkew, fRotation,
// fXshift, fYshift). Lengths are in mm, angles in radians.
#ifndef TANDEM_ANALYSIS_MEMBERTRANSFORM_H
#define TANDEM_ANALYSIS_MEMBERTRANSFORM_H

#include "AffineMap.h"

class Raster;

namespace analysis {

using image::AffineMap;

/// A member's transform: raw position q is shown at image position
/// p = R(theta) U q + d, with U = [[sx, skew], [0, sy]] (a negative scale
/// mirrors) and R(theta) the counter-clockwise rotation by theta.
struct MemberTransform {
   double sx = 1, sy = 1, theta = 0, dx = 0, dy = 0;
   double skew = 0; ///< x/y skew factor; map production does not apply it

   /// The affine map that map production applies (Rescale by (sx, sy) about
   /// the origin, then Rotate by theta about the origin, then Shift by (dx,
   /// dy)): p = R(theta) diag(sx, sy) q + d. The skew is left out, as map
   /// production leaves it out.
   AffineMap Map() const;

   /// This transform followed by the scaling diag(fx, fy) about the origin:
   /// x -> D (R U x + d). The shift becomes D d, and D R U is split again
   /// into a turn and an upper-triangular U' (QR), keeping the sign of the
   /// x scale (a mirror stays a mirror); the turn is taken nearest to theta,
   /// so rotations keep accumulating rather than wrapping. To first order in
   /// a stretch fx = 1 + e, fy = 1/fx at rotation t this is sx (1 + e cos 2t),
   /// sy (1 - e cos 2t), theta t - e sin 2t (the stretch turns the image's
   /// axes towards the x axis).
   MemberTransform Stretched(double fx, double fy) const;

   /// This transform followed by the turn by a about the origin: theta
   /// grows by a and the shift turns with the image. Scales and skew stay.
   MemberTransform Turned(double a) const;
};

/// Applies the production chain of t to image in place: Raster::Rescale by
/// (t.sx, t.sy), then Raster::Rotate by t.theta, then Raster::Shift by (t.dx,
/// t.dy), all about the origin, each step sampling once (as map production
/// has always done; Raster::Warp with t.Map() samples once for the whole
/// chain). The skew is not applied. Bad steps report as those methods do.
void ProduceThrough(Raster &image, const MemberTransform &t);

} // namespace analysis

#endif
