// The composition and inverse of affine maps (see AffineMap.h).
#include "AffineMap.h"

namespace image {

AffineMap AffineMap::After(const AffineMap &f) const
{
   AffineMap m;
   m.axx = axx * f.axx + axy * f.ayx;
   m.axy = axx * f.axy + axy * f.ayy;
   m.ayx = ayx * f.axx + ayy * f.ayx;
   m.ayy = ayx * f.axy + ayy * f.ayy;
   // The inner offset passes through this matrix too: doubling x after a shift by 3 gives bx = 6.
   m.bx = axx * f.bx + axy * f.by + bx;
   m.by = ayx * f.bx + ayy * f.by + by;
   return m;
}

AffineMap AffineMap::Inverse() const
{
   const double d = Determinant();
   AffineMap m;
   m.axx = ayy / d;
   m.axy = -axy / d;
   m.ayx = -ayx / d;
   m.ayy = axx / d;
   // The offset is -A^-1 b, read from the inverse entries just stored in m, so those must be set
   // first.
   m.bx = -(m.axx * bx + m.axy * by);
   m.by = -(m.ayx * bx + m.ayy * by);
   return m;
}

} // namespace image
