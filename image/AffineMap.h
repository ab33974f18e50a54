// An affine map of the plane, the one matrix object that Raster::Warp samples
// through (as OpenCV's warpAffine takes one 2 x 3 matrix). The member
// transform of the analysis layer (analysis/MemberTransform.h) builds it.
#ifndef TANDEM_IMAGE_AFFINEMAP_H
#define TANDEM_IMAGE_AFFINEMAP_H

namespace image {

/// An affine map of the plane, (u, v) = A (x, y) + b, A = [[axx, axy], [ayx,
/// ayy]], b = (bx, by). The default value is the identity.
struct AffineMap {
   double axx = 1, axy = 0, ayx = 0, ayy = 1, bx = 0, by = 0;

   /// This map after `first`: p -> this(first(p)).
   AffineMap After(const AffineMap &first) const;
   /// The inverse map; the determinant must not be 0.
   AffineMap Inverse() const;
   double Determinant() const { return axx * ayy - axy * ayx; }
   void Apply(double x, double y, double &u, double &v) const
   {
      u = axx * x + axy * y + bx;
      v = ayx * x + ayy * y + by;
   }
};

} // namespace image

#endif
