// The member transform: its affine map, the console alignment's moves and the
// production chain (see MemberTransform.h).
#include "MemberTransform.h"
#include "Raster.h"
#include "Units.h"

#include <cmath>

namespace analysis {

AffineMap MemberTransform::Map() const
{
   const double c = std::cos(theta), s = std::sin(theta);
   AffineMap m;
   m.axx = c * sx;
   m.axy = -s * sy;
   m.ayx = s * sx;
   m.ayy = c * sy;
   m.bx = dx;
   m.by = dy;
   return m;
}

MemberTransform MemberTransform::Stretched(double fx, double fy) const
{
   MemberTransform r = *this;
   r.dx *= fx;
   r.dy *= fy;
   // M = R U, row-major, then D M.
   const double co0 = std::cos(theta), si0 = std::sin(theta);
   const double ma = co0 * sx, mb = co0 * skew - si0 * sy, mc = si0 * sx, md = si0 * skew + co0 * sy;
   const double a = fx * ma, b = fx * mb, c = fy * mc, d = fy * md;
   // A negative sx makes the scaled first column (a, c) point backwards, so half a turn is added
   // and the mirror stays in the scale: theta 0, sx -1 and no stretch give a = -1, yet a turn of
   // 0.
   double turn = std::atan2(c, a);
   if (sx < 0)
      turn += image::kPi;
   turn = theta + std::remainder(turn - theta, 2 * image::kPi);
   const double co = std::cos(turn), si = std::sin(turn);
   r.theta = turn;
   // These are the entries of R(-turn) D M. The lower left one vanishes because the turn follows
   // (a, c).
   r.sx = co * a + si * c;
   r.skew = co * b + si * d;
   r.sy = co * d - si * b;
   return r;
}

MemberTransform MemberTransform::Turned(double a) const
{
   MemberTransform r = *this;
   r.theta += a;
   // Reads the unturned dx and dy, so r.dy does not depend on the new r.dx.
   r.dx = dx * std::cos(a) - dy * std::sin(a);
   r.dy = dx * std::sin(a) + dy * std::cos(a);
   return r;
}

void ProduceThrough(Raster &image, const MemberTransform &t)
{
   // Shift comes last: a later scaling or turn would move dx and dy too.
   image.Rescale(t.sx, t.sy, 1.0);
   image.Rotate(0, 0.0, 0.0, t.theta);
   image.Shift(t.dx, t.dy, 0.0);
}

} // namespace analysis
