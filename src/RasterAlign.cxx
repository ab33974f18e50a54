// Automatic alignment: the affine member transform, the footprint of a plate,
// the coarse footprint registration and the fine fit of the gradient field's
// curl (see RasterAlign.h).
#include "RasterAlign.h"
#include "Raster.h"

#include <TDirectory.h>
#include <TH2D.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <memory>
#include <vector>

// ---- Affine maps --------------------------------------------------------------

AffineMap AffineMap::Member(double sx, double sy, double theta, double dx, double dy)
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

AffineMap AffineMap::After(const AffineMap &f) const
{
   AffineMap m;
   m.axx = axx * f.axx + axy * f.ayx;
   m.axy = axx * f.axy + axy * f.ayy;
   m.ayx = ayx * f.axx + ayy * f.ayx;
   m.ayy = ayx * f.axy + ayy * f.ayy;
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
   m.bx = -(m.axx * bx + m.axy * by);
   m.by = -(m.ayx * bx + m.ayy * by);
   return m;
}

void WarpThrough(Raster &out, const TH2D &raw, const AffineMap &t)
{
   const AffineMap inv = t.Inverse();
   out.Warp(&raw, inv.axx, inv.axy, inv.ayx, inv.ayy, inv.bx, inv.by);
}

namespace {

/// A map's pixels as a plain array, index i + nx * j (0-based).
struct Plane {
   int nx = 0, ny = 0;
   std::vector<double> v;
   Plane() = default;
   Plane(int x, int y, double fill = 0) : nx(x), ny(y), v((size_t)x * y, fill) {}
   double &operator()(int i, int j) { return v[i + (size_t)nx * j]; }
   double operator()(int i, int j) const { return v[i + (size_t)nx * j]; }
};

/// Pixels of h (bins 1..nx, 1..ny).
Plane planeOf(const TH2D &h)
{
   Plane p(h.GetNbinsX(), h.GetNbinsY());
   const double *a = h.GetArray();
   const int W = p.nx + 2;
   for (int j = 0; j < p.ny; ++j)
      for (int i = 0; i < p.nx; ++i)
         p(i, j) = a[(i + 1) + (size_t)W * (j + 1)];
   return p;
}

/// Labels the islands of the non-zero pixels (joined through sides) and
/// returns, for each pixel, its island number (-1 off the islands); sizes
/// receives each island's pixel count.
std::vector<int> islands(const Plane &p, std::vector<long> &sizes)
{
   std::vector<int> label(p.v.size(), -1);
   std::vector<int> stack;
   sizes.clear();
   for (int j = 0; j < p.ny; ++j)
      for (int i = 0; i < p.nx; ++i) {
         const size_t k0 = i + (size_t)p.nx * j;
         if (p.v[k0] == 0 || label[k0] >= 0)
            continue;
         const int id = (int)sizes.size();
         long n = 0;
         label[k0] = id;
         stack.push_back((int)k0);
         while (!stack.empty()) {
            const int k = stack.back();
            stack.pop_back();
            ++n;
            const int x = k % p.nx, y = k / p.nx;
            const int nb[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
            for (auto &q : nb) {
               if (q[0] < 0 || q[0] >= p.nx || q[1] < 0 || q[1] >= p.ny)
                  continue;
               const int kk = q[0] + p.nx * q[1];
               if (p.v[kk] != 0 && label[kk] < 0) {
                  label[kk] = id;
                  stack.push_back(kk);
               }
            }
         }
         sizes.push_back(n);
      }
   return label;
}

} // namespace

Raster *FootprintFromSum(const TH2D &amp, const TH2D &base)
{
   const int nx = amp.GetNbinsX(), ny = amp.GetNbinsY();
   if (base.GetNbinsX() != nx || base.GetNbinsY() != ny || nx < 1 || ny < 1)
      return nullptr;
   Plane s = planeOf(amp);
   const Plane b = planeOf(base);
   double lo = INFINITY, hi = -INFINITY;
   for (size_t k = 0; k < s.v.size(); ++k) {
      s.v[k] += b.v[k];
      if (std::isfinite(s.v[k])) {
         lo = std::min(lo, s.v[k]);
         hi = std::max(hi, s.v[k]);
      }
   }
   if (!(hi > lo))
      return nullptr;
   // Otsu's level: the split of the histogram with the largest
   // between-class variance.
   constexpr int kBins = 256;
   std::vector<double> hist(kBins, 0);
   for (double v : s.v)
      if (std::isfinite(v))
         hist[std::min(kBins - 1, (int)((v - lo) / (hi - lo) * kBins))] += 1;
   double total = 0, sumAll = 0;
   for (int k = 0; k < kBins; ++k) {
      total += hist[k];
      sumAll += k * hist[k];
   }
   double w0 = 0, sum0 = 0, best = -1;
   int split = kBins / 2;
   for (int k = 0; k < kBins - 1; ++k) {
      w0 += hist[k];
      sum0 += k * hist[k];
      const double w1 = total - w0;
      if (w0 == 0 || w1 == 0)
         continue;
      const double m0 = sum0 / w0, m1 = (sumAll - sum0) / w1;
      const double between = w0 * w1 * (m0 - m1) * (m0 - m1);
      if (between > best) {
         best = between;
         split = k + 1;
      }
   }
   const double level = lo + (hi - lo) * split / kBins;
   Plane above(nx, ny);
   for (size_t k = 0; k < s.v.size(); ++k)
      above.v[k] = s.v[k] >= level ? 1 : 0;
   std::vector<long> sizes;
   const std::vector<int> label = islands(above, sizes);
   if (sizes.empty())
      return nullptr;
   const int largest = int(std::max_element(sizes.begin(), sizes.end()) - sizes.begin());

   TDirectory::TContext detached(nullptr);
   auto *f = new Raster(amp);
   f->SetDirectory(nullptr);
   f->SetName("footprint");
   f->SetTitle("footprint");
   f->Reset("");
   for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i)
         if (label[i + (size_t)nx * j] == largest)
            f->SetBinContent(i + 1, j + 1, 1.0);
   f->ResetStats();
   return f;
}

// ---- The alignment --------------------------------------------------------------

namespace {

constexpr double kPi = 3.141592653589793;

/// The grid the alignment works on: nx by ny pixels of hx by hy mm from
/// (x0, y0); pixel (i, j) (0-based) is centred at x0 + (i + 1/2) hx.
struct WorkGrid {
   int nx = 0, ny = 0;
   double x0 = 0, y0 = 0, hx = 1, hy = 1;
   double xc(int i) const { return x0 + (i + 0.5) * hx; }
   double yc(int j) const { return y0 + (j + 0.5) * hy; }
};

/// A Raster on the work grid, used as the target of the warps.
std::unique_ptr<Raster> workRaster(const WorkGrid &g)
{
   TDirectory::TContext detached(nullptr);
   TH2D h("alignwork", "", g.nx, g.x0, g.x0 + g.nx * g.hx, g.ny, g.y0, g.y0 + g.ny * g.hy);
   h.SetDirectory(nullptr);
   auto r = std::make_unique<Raster>(h);
   r->SetDirectory(nullptr);
   return r;
}

/// raw seen through t on the work grid.
Plane warped(Raster &work, const TH2D &raw, const AffineMap &t)
{
   WarpThrough(work, raw, t);
   return planeOf(work);
}

/// Area (pixels) and centroid (mm) of the non-zero pixels.
struct Moments {
   double n = 0, cx = 0, cy = 0;
};

Moments moments(const Plane &p, const WorkGrid &g)
{
   Moments m;
   for (int j = 0; j < p.ny; ++j)
      for (int i = 0; i < p.nx; ++i)
         if (p(i, j) != 0) {
            m.n += 1;
            m.cx += g.xc(i);
            m.cy += g.yc(j);
         }
   if (m.n > 0) {
      m.cx /= m.n;
      m.cy /= m.n;
   }
   return m;
}

/// The outline's radius about the centre as a function of the angle, in
/// 1-degree bins (mean over the edge pixels of each bin, gaps filled from
/// the neighbours), relative to its mean: 0 everywhere for a disk.
std::vector<double> signature(const Plane &p, const WorkGrid &g, const Moments &m)
{
   constexpr int kN = 360;
   std::vector<double> sum(kN, 0), cnt(kN, 0);
   for (int j = 0; j < p.ny; ++j)
      for (int i = 0; i < p.nx; ++i) {
         if (p(i, j) == 0)
            continue;
         const bool edge = i == 0 || j == 0 || i == p.nx - 1 || j == p.ny - 1 || p(i - 1, j) == 0 ||
                           p(i + 1, j) == 0 || p(i, j - 1) == 0 || p(i, j + 1) == 0;
         if (!edge)
            continue;
         const double x = g.xc(i) - m.cx, y = g.yc(j) - m.cy;
         double a = std::atan2(y, x) / kPi * 180;
         if (a < 0)
            a += 360;
         const int k = std::min(kN - 1, (int)a);
         sum[k] += std::hypot(x, y);
         cnt[k] += 1;
      }
   std::vector<double> r(kN, 0);
   int have = 0;
   for (int k = 0; k < kN; ++k)
      if (cnt[k] > 0) {
         r[k] = sum[k] / cnt[k];
         ++have;
      }
   if (have == 0)
      return {};
   for (int k = 0; k < kN; ++k) {
      if (cnt[k] > 0)
         continue;
      int a = k, b = k;
      while (cnt[(a + kN) % kN] == 0)
         --a;
      while (cnt[b % kN] == 0)
         ++b;
      const double ra = r[(a + kN) % kN], rb = r[b % kN];
      r[k] = ra + (rb - ra) * (k - a) / double(b - a);
   }
   double mean = 0;
   for (double v : r)
      mean += v;
   mean /= kN;
   for (double &v : r)
      v = v / mean - 1;
   return r;
}

double rms(const std::vector<double> &v)
{
   double s = 0;
   for (double x : v)
      s += x * x;
   return v.empty() ? 0 : std::sqrt(s / v.size());
}

/// The turn (radians, within +-limit) that best lays signature b onto a:
/// b(phi - w) ~ a(phi), by the least squared difference over a grid of
/// 0.05-degree steps refined by a parabola.
double signatureTurn(const std::vector<double> &a, const std::vector<double> &b, double limit)
{
   const int kN = (int)a.size();
   auto at = [&](double deg) { // b at angle deg, periodic, linear
      double u = std::fmod(deg, 360.0);
      if (u < 0)
         u += 360;
      const int k = (int)u;
      const double f = u - k;
      return b[k % kN] * (1 - f) + b[(k + 1) % kN] * f;
   };
   auto cost = [&](double w) {
      double s = 0;
      for (int k = 0; k < kN; ++k) {
         const double d = a[k] - at(k + 0.5 - w);
         s += d * d;
      }
      return s;
   };
   const double lim = limit / kPi * 180, step = 0.05;
   double best = 0, bestCost = INFINITY;
   for (double w = -lim; w <= lim; w += step) {
      const double c = cost(w);
      if (c < bestCost) {
         bestCost = c;
         best = w;
      }
   }
   const double cm = cost(best - step), cp = cost(best + step);
   const double den = cm - 2 * bestCost + cp;
   if (den > 0)
      best += 0.5 * step * (cm - cp) / den;
   return best / 180 * kPi;
}

/// Member 1's transform as the fit moves it: the starting geometry followed
/// by a zoom (1 + eps) and turn w about the centre c and a shift e,
/// T(q) = c + (1 + eps) R(w) (T0(q) - c) + e.
struct Moves {
   double ex = 0, ey = 0, w = 0, eps = 0;
};

MemberGeometry moved(const MemberGeometry &g, const Moves &m, double cx, double cy)
{
   MemberGeometry r = g;
   const double f = 1 + m.eps, c = std::cos(m.w), s = std::sin(m.w);
   r.sx = g.sx * f;
   r.sy = g.sy * f;
   r.theta = g.theta + m.w;
   const double ux = g.dx - cx, uy = g.dy - cy;
   r.dx = cx + f * (c * ux - s * uy) + m.ex;
   r.dy = cy + f * (s * ux + c * uy) + m.ey;
   return r;
}

/// Sets to 0 the pixels of s within Chebyshev distance r of a zero pixel or
/// of the grid's border.
void erode(Plane &s, int r)
{
   if (r <= 0)
      return;
   Plane t(s.nx, s.ny);
   for (int j = 0; j < s.ny; ++j) {
      // distance to the last zero to the left and to the right, in one pass each
      int last = -r - 1;
      std::vector<int> left(s.nx);
      for (int i = 0; i < s.nx; ++i) {
         if (s(i, j) == 0)
            last = i;
         left[i] = i - last;
      }
      last = s.nx + r + 1;
      for (int i = s.nx - 1; i >= 0; --i) {
         if (s(i, j) == 0)
            last = i;
         const bool keep = left[i] > r && last - i > r && i >= r && i < s.nx - r;
         t(i, j) = keep ? 1 : 0;
      }
   }
   for (int i = 0; i < s.nx; ++i) {
      int last = -r - 1;
      std::vector<int> below(s.ny);
      for (int j = 0; j < s.ny; ++j) {
         if (t(i, j) == 0)
            last = j;
         below[j] = j - last;
      }
      last = s.ny + r + 1;
      for (int j = s.ny - 1; j >= 0; --j) {
         if (t(i, j) == 0)
            last = j;
         const bool keep = below[j] > r && last - j > r && j >= r && j < s.ny - r;
         s(i, j) = keep ? 1 : 0;
      }
   }
}

/// v smoothed over the support s (normalised Gaussian of sigma pixels):
/// each pixel of s takes the weighted mean of the pixels of s near it.
Plane smoothed(const Plane &v, const Plane &s, double sig = 1.5)
{
   const int kR = (int)std::ceil(3 * sig);
   std::vector<double> w(2 * kR + 1);
   for (int k = -kR; k <= kR; ++k)
      w[k + kR] = std::exp(-0.5 * k * k / (sig * sig));
   Plane num(v.nx, v.ny), den(v.nx, v.ny), n2(v.nx, v.ny), d2(v.nx, v.ny);
   for (int j = 0; j < v.ny; ++j)
      for (int i = 0; i < v.nx; ++i) {
         double a = 0, b = 0;
         for (int k = -kR; k <= kR; ++k) {
            const int ii = i + k;
            if (ii < 0 || ii >= v.nx || s(ii, j) == 0)
               continue;
            a += w[k + kR] * v(ii, j);
            b += w[k + kR];
         }
         num(i, j) = a;
         den(i, j) = b;
      }
   Plane out(v.nx, v.ny);
   for (int j = 0; j < v.ny; ++j)
      for (int i = 0; i < v.nx; ++i) {
         if (s(i, j) == 0)
            continue;
         double a = 0, b = 0;
         for (int k = -kR; k <= kR; ++k) {
            const int jj = j + k;
            if (jj < 0 || jj >= v.ny)
               continue;
            a += w[k + kR] * num(i, jj);
            b += w[k + kR] * den(i, jj);
         }
         out(i, j) = b > 0 ? a / b : 0;
      }
   return out;
}

/// The gradient of v (per mm) on the support s: central differences where
/// both neighbours are on s, one-sided where one is, 0 where none is.
void gradient(const Plane &v, const Plane &s, const WorkGrid &g, Plane &gx, Plane &gy)
{
   gx = Plane(v.nx, v.ny);
   gy = Plane(v.nx, v.ny);
   for (int j = 0; j < v.ny; ++j)
      for (int i = 0; i < v.nx; ++i) {
         if (s(i, j) == 0)
            continue;
         const bool l = i > 0 && s(i - 1, j) != 0, r = i + 1 < v.nx && s(i + 1, j) != 0;
         const bool d = j > 0 && s(i, j - 1) != 0, u = j + 1 < v.ny && s(i, j + 1) != 0;
         if (l && r)
            gx(i, j) = (v(i + 1, j) - v(i - 1, j)) / (2 * g.hx);
         else if (r)
            gx(i, j) = (v(i + 1, j) - v(i, j)) / g.hx;
         else if (l)
            gx(i, j) = (v(i, j) - v(i - 1, j)) / g.hx;
         if (d && u)
            gy(i, j) = (v(i, j + 1) - v(i, j - 1)) / (2 * g.hy);
         else if (u)
            gy(i, j) = (v(i, j + 1) - v(i, j)) / g.hy;
         else if (d)
            gy(i, j) = (v(i, j) - v(i, j - 1)) / g.hy;
      }
}

/// The lattice of square loops: block (I, J) is the loop through the pixel
/// centres from (I b, J b) to (I b + b, J b + b); it is used when all its
/// (b + 1)^2 pixels lie on the (eroded) support.
struct Blocks {
   int b = 4, NI = 0, NJ = 0;
   std::vector<int> index;          // per lattice cell: block number or -1
   std::vector<int> ci, cj;         // per block: lattice cell
   int size() const { return (int)ci.size(); }
};

Blocks blocks(const Plane &s, int b)
{
   Blocks B;
   B.b = b;
   B.NI = (s.nx - 1) / b;
   B.NJ = (s.ny - 1) / b;
   B.index.assign((size_t)B.NI * B.NJ, -1);
   for (int J = 0; J < B.NJ; ++J)
      for (int I = 0; I < B.NI; ++I) {
         bool all = true;
         for (int j = J * b; all && j <= J * b + b; ++j)
            for (int i = I * b; i <= I * b + b; ++i)
               if (s(i, j) == 0) {
                  all = false;
                  break;
               }
         if (!all)
            continue;
         B.index[I + (size_t)B.NI * J] = B.size();
         B.ci.push_back(I);
         B.cj.push_back(J);
      }
   return B;
}

/// Counter-clockwise circulation (trapezoid rule) of the field (fx, fy)
/// around block k; fx or fy may be null (that part left out).
double circulation(const Blocks &B, int k, const Plane *fx, const Plane *fy, const WorkGrid &g)
{
   const int b = B.b, i0 = B.ci[k] * b, j0 = B.cj[k] * b, i1 = i0 + b, j1 = j0 + b;
   double sx = 0, sy = 0;
   if (fx) {
      const Plane &f = *fx;
      for (int i = i0; i < i1; ++i)
         sx += (f(i, j0) + f(i + 1, j0)) - (f(i, j1) + f(i + 1, j1));
   }
   if (fy) {
      const Plane &f = *fy;
      for (int j = j0; j < j1; ++j)
         sy += (f(i1, j) + f(i1, j + 1)) - (f(i0, j) + f(i0, j + 1));
   }
   return 0.5 * (g.hx * sx + g.hy * sy);
}

/// The covariance of the block circulations for unit independent noise on
/// both field components at every pixel, as a 9-point stencil over the
/// lattice (blocks missing from the lattice are left out), and conjugate
/// gradients on it.
struct LoopCovariance {
   int n = 0;
   double diag, sideX, sideY, corner; // own, left/right, below/above, diagonal
   // per block: the other blocks of its stencil and their coefficients
   std::vector<int> start, nb;
   std::vector<double> coef;
   LoopCovariance(const Blocks &B, const WorkGrid &g) : n(B.size())
   {
      const double b = B.b, hx2 = g.hx * g.hx, hy2 = g.hy * g.hy;
      diag = 2 * (hx2 + hy2) * (b - 0.5);
      sideX = -hy2 * (b - 0.5) + 0.5 * hx2; // neighbours sharing a vertical side
      sideY = -hx2 * (b - 0.5) + 0.5 * hy2; // neighbours sharing a horizontal side
      corner = -0.25 * (hx2 + hy2);
      start.reserve(n + 1);
      for (int k = 0; k < n; ++k) {
         start.push_back((int)nb.size());
         const int I = B.ci[k], J = B.cj[k];
         for (int dj = -1; dj <= 1; ++dj)
            for (int di = -1; di <= 1; ++di) {
               const int II = I + di, JJ = J + dj;
               if ((di == 0 && dj == 0) || II < 0 || JJ < 0 || II >= B.NI || JJ >= B.NJ)
                  continue;
               const int m = B.index[II + (size_t)B.NI * JJ];
               if (m < 0)
                  continue;
               nb.push_back(m);
               coef.push_back(di != 0 && dj != 0 ? corner : di != 0 ? sideX : sideY);
            }
      }
      start.push_back((int)nb.size());
   }
   /// y = C x for R right-hand sides stored interleaved (x[k * R + r]).
   void apply(const std::vector<double> &x, std::vector<double> &y, int R) const
   {
      // hot loop: the stencil over the blocks, all right-hand sides at once
      for (int k = 0; k < n; ++k) {
         double *yk = &y[(size_t)k * R];
         const double *xk = &x[(size_t)k * R];
         for (int r = 0; r < R; ++r)
            yk[r] = diag * xk[r];
         for (int e = start[k]; e < start[k + 1]; ++e) {
            const double c = coef[e];
            const double *xm = &x[(size_t)nb[e] * R];
            for (int r = 0; r < R; ++r)
               yk[r] += c * xm[r];
         }
      }
   }
   /// Solves C x = b for R right-hand sides at once (interleaved, as apply)
   /// by conjugate gradients with the Jacobi preconditioner, each to a
   /// relative residual of 1e-10; x holds the starting guess.
   void solve(const std::vector<double> &b, std::vector<double> &x, int R) const
   {
      const size_t N = (size_t)n * R;
      std::vector<double> res(N), z(N), p(N), q(N);
      apply(x, q, R);
      for (size_t k = 0; k < N; ++k)
         res[k] = b[k] - q[k];
      std::vector<double> rz(R, 0), bb(R, 0), rr(R, 0);
      std::vector<char> done(R, 0);
      for (size_t k = 0; k < N; ++k) {
         z[k] = res[k] / diag;
         p[k] = z[k];
         rz[k % R] += res[k] * z[k];
         bb[k % R] += b[k] * b[k];
      }
      for (int it = 0; it < 4 * n + 100; ++it) {
         apply(p, q, R);
         std::vector<double> pq(R, 0);
         for (size_t k = 0; k < N; ++k)
            pq[k % R] += p[k] * q[k];
         std::vector<double> al(R, 0);
         for (int r = 0; r < R; ++r)
            al[r] = !done[r] && pq[r] > 0 ? rz[r] / pq[r] : 0;
         std::fill(rr.begin(), rr.end(), 0.0);
         for (size_t k = 0; k < N; ++k) {
            const double a = al[k % R];
            x[k] += a * p[k];
            res[k] -= a * q[k];
            rr[k % R] += res[k] * res[k];
         }
         bool all = true;
         for (int r = 0; r < R; ++r) {
            if (!done[r] && (rr[r] <= 1e-20 * bb[r] || !(pq[r] > 0)))
               done[r] = 1;
            all = all && done[r];
         }
         if (all)
            break;
         std::vector<double> rz1(R, 0);
         for (size_t k = 0; k < N; ++k) {
            z[k] = res[k] / diag;
            rz1[k % R] += res[k] * z[k];
         }
         for (size_t k = 0; k < N; ++k) {
            const int r = k % R;
            p[k] = done[r] ? 0 : z[k] + (rz1[r] / rz[r]) * p[k];
         }
         rz = rz1;
      }
   }
};

constexpr int kP = 5; // fit parameters: ex, ey, w, eps, chi offset

/// Solves the symmetric positive-definite system M x = r (Cholesky, after
/// scaling to unit diagonal) and gives M^-1 in inv. False when M is not
/// positive definite.
bool solveSPD(const double M[kP][kP], const double r[kP], double x[kP], double inv[kP][kP])
{
   double d[kP], A[kP][kP], L[kP][kP] = {};
   for (int i = 0; i < kP; ++i) {
      if (!(M[i][i] > 0))
         return false;
      d[i] = 1 / std::sqrt(M[i][i]);
   }
   for (int i = 0; i < kP; ++i)
      for (int j = 0; j < kP; ++j)
         A[i][j] = M[i][j] * d[i] * d[j];
   for (int i = 0; i < kP; ++i)
      for (int j = 0; j <= i; ++j) {
         double s = A[i][j];
         for (int k = 0; k < j; ++k)
            s -= L[i][k] * L[j][k];
         if (i == j) {
            if (!(s > 1e-14))
               return false;
            L[i][i] = std::sqrt(s);
         } else {
            L[i][j] = s / L[j][j];
         }
      }
   auto solveL = [&](const double *b, double *y) { // A y = b
      double t[kP];
      for (int i = 0; i < kP; ++i) {
         double s = b[i];
         for (int k = 0; k < i; ++k)
            s -= L[i][k] * t[k];
         t[i] = s / L[i][i];
      }
      for (int i = kP - 1; i >= 0; --i) {
         double s = t[i];
         for (int k = i + 1; k < kP; ++k)
            s -= L[k][i] * y[k];
         y[i] = s / L[i][i];
      }
   };
   double b[kP], y[kP];
   for (int i = 0; i < kP; ++i)
      b[i] = r[i] * d[i];
   solveL(b, y);
   for (int i = 0; i < kP; ++i)
      x[i] = y[i] * d[i];
   for (int c = 0; c < kP; ++c) {
      double e[kP] = {};
      e[c] = 1;
      solveL(e, y);
      for (int i = 0; i < kP; ++i)
         inv[i][c] = y[i] * d[i] * d[c];
   }
   return true;
}

/// One linearised fit of the field at member 1's geometry g1 and chi
/// offset chi: the Gauss-Newton step (ex, ey, w, eps, chi) and its
/// covariance for unit noise, the residual chi-square after the step and
/// the number of loops used.
struct Step {
   bool ok = false;
   double x[kP] = {}, cov[kP][kP] = {};
   double chi2 = 0;
   int loops = 0;
};

/// Where member 1's outline lies best on member 0's: a least-squares fit of
/// member 1's footprint (bilinear, so its edge moves smoothly with the
/// transform, and smoothed by one pixel) to member 0's (smoothed alike) over
/// shift, zoom and (when `turn`, for a footprint that is not round) turn
/// about c, by Gauss-Newton steps. The zoom is not kept: the edges of a
/// footprint lie anywhere within a pixel, and along a straight edge that
/// error is the same for the whole edge, which moves an edge by up to half a
/// pixel; opposite edges moved alike change the size, not the place or the
/// turn. geometry is member 1's geometry found; sigmaTurn and sigmaShift
/// (per axis) the uncertainties from the residuals (each residual counted
/// once per 4 pi sigma^2 pixels, the area over which the smoothing
/// correlates them).
struct Outline {
   bool ok = false, turn = false;
   MemberGeometry geometry;
   double sigmaTurn = 0, sigmaShift = 0;
};

Outline outlineFit(Raster &work, const Plane &S0, const TH2D &foot1, MemberGeometry g1, double cx, double cy,
                   const WorkGrid &g, bool turn)
{
   Outline o;
   o.turn = turn;
   // 2 inside, 1 outside: no zeros on the raw grid, so the warp
   // interpolates across the edge instead of keeping it sharp.
   TDirectory::TContext detached(nullptr);
   Raster lifted(foot1);
   lifted.SetDirectory(nullptr);
   for (int j = 1; j <= lifted.GetNbinsY(); ++j)
      for (int i = 1; i <= lifted.GetNbinsX(); ++i)
         lifted.SetBinContent(i, j, foot1.GetBinContent(i, j) != 0 ? 2.0 : 1.0);
   const Plane all(g.nx, g.ny, 1);
   for (int it = 0; it < 6; ++it) {
      Plane w = warped(work, lifted, g1.Map());
      for (double &v : w.v)
         v = std::max(0.0, v - 1);
      const Plane S1 = smoothed(w, all, 1.0);
      Plane gx, gy;
      gradient(S1, all, g, gx, gy);
      double A[4][4] = {}, b[4] = {}, rr = 0;
      long used = 0;
      for (int j = 0; j < g.ny; ++j)
         for (int i = 0; i < g.nx; ++i) {
            const size_t k = i + (size_t)g.nx * j;
            const double r = S1.v[k] - S0.v[k];
            if (gx.v[k] == 0 && gy.v[k] == 0 && r == 0)
               continue;
            const double px = g.xc(i) - cx, py = g.yc(j) - cy;
            const double J[4] = {-gx.v[k], -gy.v[k], turn ? -(gx.v[k] * -py + gy.v[k] * px) : 0.0,
                                 -(gx.v[k] * px + gy.v[k] * py)};
            for (int a = 0; a < 4; ++a) {
               b[a] -= J[a] * r;
               for (int c = 0; c < 4; ++c)
                  A[a][c] += J[a] * J[c];
            }
            rr += r * r;
            ++used;
         }
      if (!turn)
         A[2][2] = 1; // the turn held: its row and column are empty
      // the inverse of the 4 x 4 system, by Gauss-Jordan elimination with pivoting
      double inv[4][4] = {};
      {
         double E[4][8];
         for (int a = 0; a < 4; ++a)
            for (int c = 0; c < 8; ++c)
               E[a][c] = c < 4 ? A[a][c] : (c - 4 == a ? 1.0 : 0.0);
         for (int c = 0; c < 4; ++c) {
            int piv = c;
            for (int a = c + 1; a < 4; ++a)
               if (std::fabs(E[a][c]) > std::fabs(E[piv][c]))
                  piv = a;
            if (!(std::fabs(E[piv][c]) > 0))
               return o;
            for (int k = 0; k < 8; ++k)
               std::swap(E[c][k], E[piv][k]);
            for (int a = 0; a < 4; ++a) {
               if (a == c)
                  continue;
               const double f = E[a][c] / E[c][c];
               for (int k = 0; k < 8; ++k)
                  E[a][k] -= f * E[c][k];
            }
         }
         for (int a = 0; a < 4; ++a)
            for (int c = 0; c < 4; ++c)
               inv[a][c] = E[a][c + 4] / E[a][a];
      }
      double x[4] = {};
      for (int a = 0; a < 4; ++a)
         for (int c = 0; c < 4; ++c)
            x[a] += inv[a][c] * b[c];
      g1 = moved(g1, Moves{x[0], x[1], x[2], x[3]}, cx, cy);
      const double var = rr / std::max(1L, used - 4) * 4 * kPi;
      o.geometry = g1;
      o.sigmaTurn = turn ? std::sqrt(std::max(0.0, var * inv[2][2])) : 0;
      o.sigmaShift = std::sqrt(std::max(0.0, var * 0.5 * (inv[0][0] + inv[1][1])));
      o.ok = std::isfinite(g1.theta) && std::isfinite(g1.dx) && std::isfinite(g1.dy) && o.sigmaShift > 0 &&
             (!turn || o.sigmaTurn > 0);
      if (std::fabs(x[0]) < 1e-3 * o.sigmaShift && std::fabs(x[1]) < 1e-3 * o.sigmaShift &&
          (!turn || std::fabs(x[2]) < 1e-3 * o.sigmaTurn))
         break;
   }
   return o;
}

struct FieldData {
   FieldData(const WorkGrid &grid, Raster &w, const AlignInput &input)
      : g(grid), work(w), in(input), X(warped(w, *input.slope[0], input.geometry[0].Map())), mask(grid.nx, grid.ny, 1)
   {
   }
   const WorkGrid &g;
   Raster &work;
   const AlignInput &in;
   Plane X;               // member 0 on the work grid
   Plane mask;            // display mask on the work grid (1 where usable)
   int blockSize = 4, margin = 3; // loop side and the edge band left out (pixels)
   Outline outline;       // where the outline puts member 1 (the turn only when not round)
   double noiseVar = 0;   // the field's noise variance from the last step
   // the last step's loops and solutions (warm start)
   std::vector<int> lastCi, lastCj;
   std::vector<double> lastSol;
};

Step fieldStep(FieldData &fd, const MemberGeometry &g1, double chiOffset, double cx, double cy)
{
   // The outline's place of member 1: the turn that brings g1 to it, and
   // where it puts the point of member 1 that g1 puts at c.
   const Outline &ol = fd.outline;
   double priorTurn = 0, priorX = 0, priorY = 0;
   if (ol.ok) {
      priorTurn = ol.geometry.theta - g1.theta;
      double qx, qy;
      g1.Map().Inverse().Apply(cx, cy, qx, qy);
      ol.geometry.Map().Apply(qx, qy, priorX, priorY);
      priorX -= cx;
      priorY -= cy;
   }
   const WorkGrid &g = fd.g;
   Step st;
   const Plane Y = warped(fd.work, *fd.in.slope[1], g1.Map());
   // the support: both maps non-zero (and the display mask)
   Plane s0(g.nx, g.ny);
   for (size_t k = 0; k < s0.v.size(); ++k)
      s0.v[k] = (fd.X.v[k] != 0 && Y.v[k] != 0 && fd.mask.v[k] != 0) ? 1 : 0;
   Plane se = s0;
   erode(se, fd.margin);
   const Blocks B = blocks(se, fd.blockSize);
   const int n = B.size();
   st.loops = n;
   if (n < 4 * kP)
      return st;

   const Plane Xs = smoothed(fd.X, s0), Ys = smoothed(Y, s0);
   Plane gyx, gyy;
   gradient(Ys, s0, g, gyx, gyy);
   const double c0 = std::cos(fd.in.chi[0] + chiOffset), s0c = std::sin(fd.in.chi[0] + chiOffset);
   const double c1 = std::cos(fd.in.chi[1] + chiOffset), s1c = std::sin(fd.in.chi[1] + chiOffset);

   // The field, its derivative with respect to the chi offset, and the
   // derivative of member 1's map along each move: dY/dp = -grad Y . v_p.
   Plane fx(g.nx, g.ny), fy(g.nx, g.ny), dcx(g.nx, g.ny), dcy(g.nx, g.ny);
   Plane a[4] = {Plane(g.nx, g.ny), Plane(g.nx, g.ny), Plane(g.nx, g.ny), Plane(g.nx, g.ny)};
   for (int j = 0; j < g.ny; ++j)
      for (int i = 0; i < g.nx; ++i) {
         const size_t k = i + (size_t)g.nx * j;
         if (s0.v[k] == 0)
            continue;
         const double x = fd.X.v[k], y = Y.v[k];
         fx.v[k] = -(c0 * x + s0c * y);
         fy.v[k] = s1c * x - c1 * y;
         dcx.v[k] = s0c * Xs.v[k] - c0 * Ys.v[k];
         dcy.v[k] = c1 * Xs.v[k] + s1c * Ys.v[k];
         const double px = g.xc(i) - cx, py = g.yc(j) - cy;
         const double gx = gyx.v[k], gy = gyy.v[k];
         a[0].v[k] = -gx;
         a[1].v[k] = -gy;
         a[2].v[k] = -(gx * -py + gy * px);
         a[3].v[k] = -(gx * px + gy * py);
      }
   // Block circulations of the field (c) and of each pattern (G). Member
   // 1's map enters the field as (-sin chi0, -cos chi1) Y.
   std::vector<double> c(n);
   std::vector<std::vector<double>> G(kP, std::vector<double>(n));
   for (int k = 0; k < n; ++k) {
      c[k] = circulation(B, k, &fx, &fy, g);
      for (int p = 0; p < 4; ++p)
         G[p][k] = -s0c * circulation(B, k, &a[p], nullptr, g) - c1 * circulation(B, k, nullptr, &a[p], g);
      G[4][k] = circulation(B, k, &dcx, &dcy, g);
   }
   // C^-1 of the patterns and of the circulations, together; the previous
   // step's solutions start the iteration when the loops are the same.
   const LoopCovariance C(B, g);
   constexpr int R = kP + 1;
   std::vector<double> rhs((size_t)n * R), sol((size_t)n * R, 0);
   for (int k = 0; k < n; ++k) {
      for (int p = 0; p < kP; ++p)
         rhs[(size_t)k * R + p] = G[p][k];
      rhs[(size_t)k * R + kP] = c[k];
   }
   if (fd.lastCi == B.ci && fd.lastCj == B.cj && fd.lastSol.size() == sol.size())
      sol = fd.lastSol;
   C.solve(rhs, sol, R);
   fd.lastCi = B.ci;
   fd.lastCj = B.cj;
   fd.lastSol = sol;
   std::vector<std::vector<double>> Z(kP, std::vector<double>(n));
   std::vector<double> zc(n);
   for (int k = 0; k < n; ++k) {
      for (int p = 0; p < kP; ++p)
         Z[p][k] = sol[(size_t)k * R + p];
      zc[k] = sol[(size_t)k * R + kP];
   }
   double M[kP][kP], r[kP], cc = 0;
   for (int k = 0; k < n; ++k)
      cc += c[k] * zc[k];
   for (int p = 0; p < kP; ++p) {
      r[p] = 0;
      for (int k = 0; k < n; ++k)
         r[p] -= Z[p][k] * c[k];
      for (int q = 0; q < kP; ++q) {
         double m = 0;
         for (int k = 0; k < n; ++k)
            m += Z[p][k] * G[q][k];
         M[p][q] = m;
      }
   }
   // symmetrise (the two products differ by rounding)
   for (int p = 0; p < kP; ++p)
      for (int q = 0; q < p; ++q)
         M[p][q] = M[q][p] = 0.5 * (M[p][q] + M[q][p]);
   // The outline's turn enters as one more measurement of the turn, in the
   // units of the unit-noise fit: its weight is the field's noise variance
   // over the outline's variance.
   if (ol.ok && fd.noiseVar > 0) {
      const double prior[3] = {priorX, priorY, priorTurn};
      const double sig[3] = {ol.sigmaShift, ol.sigmaShift, ol.sigmaTurn};
      for (int p = 0; p < (ol.turn ? 3 : 2); ++p) {
         const double w = fd.noiseVar / (sig[p] * sig[p]);
         M[p][p] += w;
         r[p] += w * prior[p];
         cc += w * prior[p] * prior[p];
      }
   }
   if (!solveSPD(M, r, st.x, st.cov))
      return st;
   // chi-square after the step: cc + 2 x.(Z^T c) + x^T M x, with r = -Z^T c
   double chi2 = cc;
   for (int p = 0; p < kP; ++p) {
      chi2 -= 2 * st.x[p] * r[p];
      for (int q = 0; q < kP; ++q)
         chi2 += st.x[p] * M[p][q] * st.x[q];
   }
   st.chi2 = std::max(chi2, 0.0);
   st.ok = true;
   return st;
}


} // namespace

AlignResult AlignPair(const AlignInput &in, const AlignLimits &lim)
{
   AlignResult res;
   if (!in.slope[0] || !in.slope[1] || !in.footprint[0] || !in.footprint[1]) {
      res.error = "a slope map or footprint is missing";
      return res;
   }
   if (!(in.nx >= 1 && in.ny >= 1 && in.x1 > in.x0 && in.y1 > in.y0)) {
      res.error = "the common grid is empty";
      return res;
   }
   for (int m = 0; m < 2; ++m) {
      const MemberGeometry &q = in.geometry[m];
      if (!(std::isfinite(q.sx) && std::isfinite(q.sy) && std::isfinite(q.theta) && std::isfinite(q.dx) &&
            std::isfinite(q.dy)) ||
          q.sx == 0 || q.sy == 0) {
         res.error = m == 0 ? "member 1's transform is not invertible" : "member 2's transform is not invertible";
         return res;
      }
   }
   // The work grid: the common range in pixels about as large as member 0's
   // raw pixels as its transform shows them, never smaller than the grid's.
   WorkGrid g;
   {
      const TH2D &r0 = *in.slope[0];
      const double s0 = std::sqrt(std::fabs(in.geometry[0].sx * in.geometry[0].sy));
      const double rx = (r0.GetXaxis()->GetXmax() - r0.GetXaxis()->GetXmin()) / r0.GetNbinsX() * s0;
      const double ry = (r0.GetYaxis()->GetXmax() - r0.GetYaxis()->GetXmin()) / r0.GetNbinsY() * s0;
      const double hx = std::max((in.x1 - in.x0) / in.nx, rx), hy = std::max((in.y1 - in.y0) / in.ny, ry);
      g.nx = std::max(1, (int)std::lround((in.x1 - in.x0) / hx));
      g.ny = std::max(1, (int)std::lround((in.y1 - in.y0) / hy));
      g.x0 = in.x0;
      g.y0 = in.y0;
      g.hx = (in.x1 - in.x0) / g.nx;
      g.hy = (in.y1 - in.y0) / g.ny;
   }
   std::unique_ptr<Raster> work = workRaster(g);

   // ---- Coarse stage: the footprints.
   const Plane F0 = warped(*work, *in.footprint[0], in.geometry[0].Map());
   const Moments m0 = moments(F0, g);
   MemberGeometry g1 = in.geometry[1];
   Plane F1 = warped(*work, *in.footprint[1], g1.Map());
   Moments m1 = moments(F1, g);
   if (m0.n == 0 || m1.n == 0) {
      res.error = m0.n == 0 ? "member 1's footprint lies outside the common grid"
                            : "member 2's footprint lies outside the common grid";
      return res;
   }
   long overlap = 0;
   for (size_t k = 0; k < F0.v.size(); ++k)
      overlap += F0.v[k] != 0 && F1.v[k] != 0;
   if (overlap == 0) {
      res.error = "the footprints do not overlap with the transform in force";
      return res;
   }
   const double cx = m0.cx, cy = m0.cy; // the centre of all the moves
   for (int pass = 0; pass < 3; ++pass) {
      Moves mv;
      mv.eps = std::sqrt(m0.n / m1.n) - 1;
      mv.ex = m0.cx - m1.cx;
      mv.ey = m0.cy - m1.cy;
      // zoom about member 1's centroid, then move it onto member 0's
      MemberGeometry z = moved(g1, Moves{0, 0, 0, mv.eps}, m1.cx, m1.cy);
      g1 = moved(z, Moves{mv.ex, mv.ey, 0, 0}, cx, cy);
      F1 = warped(*work, *in.footprint[1], g1.Map());
      m1 = moments(F1, g);
      if (m1.n == 0)
         break;
      if (pass == 0) {
         const std::vector<double> a = signature(F0, g, m0), b = signature(F1, g, m1);
         // A disk's outline varies by the pixel steps alone; a shape that
         // says something about its turn varies by far more.
         res.roundFootprint = a.empty() || b.empty() || rms(a) < 0.01 || rms(b) < 0.01;
         if (!res.roundFootprint) {
            const double w = signatureTurn(a, b, lim.rotation);
            g1 = moved(g1, Moves{0, 0, w, 0}, cx, cy);
            F1 = warped(*work, *in.footprint[1], g1.Map());
            m1 = moments(F1, g);
            if (m1.n == 0)
               break;
         }
      }
   }
   if (m1.n == 0) {
      res.error = "member 2's footprint left the common grid";
      return res;
   }

   // ---- Fine stage: the field, with the outline's place (and turn, when it
   // has one) as further measurements.
   FieldData fd(g, *work, in);
   {
      Plane b0 = F0;
      for (double &v : b0.v)
         v = v != 0 ? 1 : 0;
      fd.outline = outlineFit(*work, smoothed(b0, Plane(g.nx, g.ny, 1), 1.0), *in.footprint[1], g1, cx, cy, g,
                              !res.roundFootprint);
   }
   if (in.mask) {
      for (int j = 0; j < g.ny; ++j)
         for (int i = 0; i < g.nx; ++i) {
            const int bx = in.mask->GetXaxis()->FindFixBin(g.xc(i)), by = in.mask->GetYaxis()->FindFixBin(g.yc(j));
            const bool inside = bx >= 1 && bx <= in.mask->GetNbinsX() && by >= 1 && by <= in.mask->GetNbinsY();
            fd.mask(i, j) = inside && in.mask->GetBinContent(bx, by) != 0 ? 1 : 0;
         }
   }
   double chi = 0;
   Step st;
   bool converged = false, ranOff = false;
   int it = 0;
   for (; it < lim.iterations && !converged; ++it) {
      st = fieldStep(fd, g1, chi, cx, cy);
      if (!st.ok) {
         res.error = st.loops < 4 * kP ? "too few loops lie inside both footprints"
                                       : "the field does not determine the transform";
         return res;
      }
      const double dof = std::max(1, st.loops - kP);
      const double var = st.chi2 / dof;
      fd.noiseVar = var;
      // Steps are limited so that a far start does not overshoot.
      Moves mv;
      mv.ex = std::max(-0.25, std::min(0.25, st.x[0]));
      mv.ey = std::max(-0.25, std::min(0.25, st.x[1]));
      mv.w = std::max(-0.05, std::min(0.05, st.x[2]));
      mv.eps = std::max(-0.02, std::min(0.02, st.x[3]));
      const double dchi = std::max(-0.05, std::min(0.05, st.x[4]));
      g1 = moved(g1, mv, cx, cy);
      chi += dchi;
      // converged when every step is far below its uncertainty
      converged = true;
      for (int p = 0; p < kP; ++p)
         if (std::fabs(st.x[p]) > 0.02 * std::sqrt(var * st.cov[p][p]))
            converged = false;
      if (std::fabs(chi) > lim.chi || std::fabs(g1.theta - in.geometry[1].theta) > lim.rotation) {
         ranOff = true; // reported below with the other limits
         break;
      }
   }
   // The covariance of the last linearisation: its step was far below the
   // uncertainties, so it holds at the solution.
   const Step &fin = st;
   res.iterations = it;
   if (!ranOff && (!converged || !fin.ok)) {
      char buf[160];
      snprintf(buf, sizeof buf, "the field fit did not converge in %d steps", it);
      res.error = buf;
      return res;
   }
   const double dof = std::max(1, fin.loops - kP);
   const double var = fin.chi2 / dof;

   // ---- Outside the limits?
   const double s1 = std::sqrt(std::fabs(g1.sx * g1.sy)), sStart = std::sqrt(std::fabs(in.geometry[1].sx * in.geometry[1].sy));
   const double turn = g1.theta - in.geometry[1].theta;
   char buf[200];
   // A shift counts as outside only when both the shift itself and the
   // move of the plate's centre are: a turn about the origin moves the shift
   // with it, a turn about the plate's centre the centre not at all.
   double qx, qy, px, py;
   in.geometry[1].Map().Inverse().Apply(cx, cy, qx, qy);
   g1.Map().Apply(qx, qy, px, py);
   const double shifted = std::min(std::hypot(g1.dx - in.geometry[1].dx, g1.dy - in.geometry[1].dy),
                                   std::hypot(px - cx, py - cy));
   if (shifted > lim.shift || std::fabs(turn) > lim.rotation || std::fabs(s1 / sStart - 1) > lim.zoom ||
       std::fabs(chi) > lim.chi) {
      snprintf(buf, sizeof buf,
               "the fit ends outside the capture range (shift %.3f mm, turn %.2f degrees, zoom %.4f, chi %.2f "
               "degrees from the start)",
               shifted, turn * 180 / kPi, s1 / sStart, chi * 180 / kPi);
      res.error = buf;
      return res;
   }

   // ---- Uncertainties: the moves' covariance carried to the fields.
   // theta = theta0 + w, s = s0 (1 + eps), d = c + (1 + eps) R(w) (d0 - c) + e;
   // at the solution d/dw d = J (d - c), d/deps d = (d - c).
   double Jm[4][kP] = {};
   const double ux = g1.dx - cx, uy = g1.dy - cy;
   Jm[0][3] = s1;             // zoom
   Jm[1][2] = 1;              // rotation
   Jm[2][0] = 1;              // dx
   Jm[2][2] = -uy;
   Jm[2][3] = ux;
   Jm[3][1] = 1;              // dy
   Jm[3][2] = ux;
   Jm[3][3] = uy;
   double sig[4];
   for (int a = 0; a < 4; ++a) {
      double v = 0;
      for (int p = 0; p < kP; ++p)
         for (int q = 0; q < kP; ++q)
            v += Jm[a][p] * fin.cov[p][q] * Jm[a][q];
      sig[a] = std::sqrt(std::max(0.0, v * var));
   }
   res.ok = true;
   res.geometry = g1;
   res.zoom = s1;
   res.chiOffset = chi;
   res.sigmaZoom = sig[0];
   res.sigmaRotation = sig[1];
   res.sigmaDx = sig[2];
   res.sigmaDy = sig[3];
   res.sigmaChi = std::sqrt(std::max(0.0, fin.cov[4][4] * var));
   res.figure = std::sqrt(var);
   res.blocks = fin.loops;
   return res;
}
