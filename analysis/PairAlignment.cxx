// Automatic alignment: the footprint of a plate,
// the coarse footprint registration and the fine fit of the gradient field's
// curl (see PairAlignment.h).
#include "PairAlignment.h"
#include "Cholesky.h"
#include "Raster.h"
#include "GradientField.h"
#include "RasterIslands.h"
#include "Units.h"
#include "Threads.h"

#include <TDirectory.h>
#include <TH2D.h>
#include <TRandom3.h>

#include <algorithm>
#include <array>

#include <cstdio>
#include <cmath>
#include <memory>
#include <vector>

namespace analysis {

void WarpThrough(Raster &out, const TH2D &raw, const AffineMap &t)
{
   out.Warp(&raw, t.Inverse());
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

/// The rows of pixels per band that the loops over a map run on the pool's
/// threads give a thread at a time.
constexpr int kRowsPerBand = 16;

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

/// Otsu's level for the finite values of p over [lo, hi] (hi > lo): the
/// split of their 256-bin histogram with the largest between-class
/// variance, as a value (the lower edge of the upper class's first bin).
double otsuLevel(const Plane &p, double lo, double hi)
{
   constexpr int kBins = 256;
   // counted in bands of rows on the pool's threads, then added: whole
   // numbers, the same in any order
   const int bands = (p.ny + kRowsPerBand - 1) / kRowsPerBand;
   std::vector<std::vector<double>> counts(bands, std::vector<double>(kBins, 0));
   image::ParallelFor(bands, image::ThreadsFor(bands, 4), [&](int band) {
      std::vector<double> &h = counts[band];
      const size_t from = (size_t)p.nx * band * kRowsPerBand;
      const size_t to = (size_t)p.nx * std::min(p.ny, (band + 1) * kRowsPerBand);
      for (size_t k = from; k < to; ++k) {
         const double v = p.v[k];
         if (std::isfinite(v))
            h[std::min(kBins - 1, (int)((v - lo) / (hi - lo) * kBins))] += 1;
      }
   });
   std::vector<double> hist(kBins, 0);
   for (const std::vector<double> &h : counts)
      for (int k = 0; k < kBins; ++k)
         hist[k] += h[k];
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
   return lo + (hi - lo) * split / kBins;
}

} // namespace

Raster *FootprintFromSum(const TH2D &amp, const TH2D &base)
{
   const int nx = amp.GetNbinsX(), ny = amp.GetNbinsY();
   if (base.GetNbinsX() != nx || base.GetNbinsY() != ny || nx < 1 || ny < 1)
      return nullptr;
   // The sum on the framed arrays, row bands on the pool's threads; the
   // range and the histogram's counts (whole numbers) do not depend on the
   // order in which the bands are taken.
   const size_t W = nx + 2;
   const double *aa = amp.GetArray(), *ba = base.GetArray();
   Plane s(nx, ny);
   const int bands = (ny + kRowsPerBand - 1) / kRowsPerBand;
   std::vector<double> bandLo(bands, INFINITY), bandHi(bands, -INFINITY);
   image::ParallelFor(bands, image::ThreadsFor(bands, 4), [&](int band) {
      double lo = INFINITY, hi = -INFINITY;
      for (int j = band * kRowsPerBand; j < std::min(ny, (band + 1) * kRowsPerBand); ++j) {
         const double *ar = aa + W * (j + 1) + 1, *br = ba + W * (j + 1) + 1;
         double *sr = &s.v[(size_t)nx * j];
         for (int i = 0; i < nx; ++i) {
            const double v = ar[i] + br[i];
            sr[i] = v;
            if (std::isfinite(v)) {
               lo = std::min(lo, v);
               hi = std::max(hi, v);
            }
         }
      }
      bandLo[band] = lo;
      bandHi[band] = hi;
   });
   double lo = INFINITY, hi = -INFINITY;
   for (int band = 0; band < bands; ++band) {
      lo = std::min(lo, bandLo[band]);
      hi = std::max(hi, bandHi[band]);
   }
   if (!(hi > lo))
      return nullptr;
   const double level = otsuLevel(s, lo, hi);
   // the pixels above the level as flags on a framed array
   std::vector<unsigned char> flags(W * (ny + 2), 0);
   image::ParallelFor(bands, image::ThreadsFor(bands, 4), [&](int band) {
      for (int j = band * kRowsPerBand; j < std::min(ny, (band + 1) * kRowsPerBand); ++j) {
         const double *sr = &s.v[(size_t)nx * j];
         unsigned char *fr = &flags[W * (j + 1) + 1];
         for (int i = 0; i < nx; ++i)
            fr[i] = sr[i] >= level;
      }
   });
   image::IslandRuns isl = image::IslandRuns::Flagged(flags.data(), nx, ny);
   std::vector<Long64_t> size;
   const std::vector<Int_t> runLabel = isl.Labels(&size);
   if (size.size() < 2)
      return nullptr;
   // the largest island (the first of equal ones)
   const Int_t largest = Int_t(std::max_element(size.begin() + 1, size.end()) - size.begin());

   TDirectory::TContext detached(nullptr);
   // a Raster's copy takes its array in one block, a TH2D's bin by bin
   const auto *ampRaster = dynamic_cast<const Raster *>(&amp);
   auto *f = ampRaster ? new Raster(*ampRaster) : new Raster(amp);
   f->SetDirectory(nullptr);
   f->SetName("footprint");
   f->SetTitle("footprint");
   f->Reset("");
   double *fa = f->GetArray(); // framed: bin (i, j) at i + (nx + 2) j
   // the island's runs set to 1, and the map's statistics (sums of the
   // weights, 1 on the island, and of their positions) summed along them
   // instead of over every bin
   const auto &runs = isl.Runs();
   const TAxis &ax = *f->GetXaxis(), &ay = *f->GetYaxis();
   double stats[7] = {};
   for (size_t r = 0; r < runs.size(); ++r) {
      if (runLabel[r] != largest)
         continue;
      const int j = runs[r].j;
      std::fill(fa + runs[r].i0 + W * j, fa + runs[r].i1 + 1 + W * j, 1.0);
      const double y = ay.GetBinCenter(j);
      double sx = 0, sx2 = 0;
      for (int i = runs[r].i0; i <= runs[r].i1; ++i) {
         const double x = ax.GetBinCenter(i);
         sx += x;
         sx2 += x * x;
      }
      const double n = runs[r].i1 - runs[r].i0 + 1;
      stats[0] += n;
      stats[1] += n;
      stats[2] += sx;
      stats[3] += sx2;
      stats[4] += n * y;
      stats[5] += n * y * y;
      stats[6] += sx * y;
   }
   f->PutStats(stats);
   f->SetEntries(stats[0]);
   return f;
}

// ---- The alignment --------------------------------------------------------------

namespace {

using image::kPi;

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

/// The turns (radians) at which signature b lies on a about as well as at
/// its best anywhere on the circle: the best turn (as signatureTurn over
/// +-pi) and every other local minimum of the squared difference, on a
/// 1-degree grid refined by signatureTurn within +-1.5 degrees, whose cost
/// lies within a quarter of the cost's range above the best. A square's
/// outline gives four (its quarter turns), a rectangle's two, an outline
/// without symmetry one; the field decides between them. The best first.
std::vector<double> signatureCandidates(const std::vector<double> &a, const std::vector<double> &b)
{
   const int kN = (int)a.size();
   std::vector<double> cost(360);
   for (int w = 0; w < 360; ++w) {
      double sum = 0;
      for (int k = 0; k < kN; ++k) {
         const double d = a[k] - b[((k - w) % kN + kN) % kN];
         sum += d * d;
      }
      cost[w] = sum;
   }
   const double lo = *std::min_element(cost.begin(), cost.end()), hi = *std::max_element(cost.begin(), cost.end());
   std::vector<std::pair<double, double>> found; // cost, turn
   for (int w = 0; w < 360; ++w) {
      const double c = cost[w];
      bool minimum = true;
      for (int d = -5; d <= 5 && minimum; ++d)
         minimum = d == 0 || cost[((w + d) % 360 + 360) % 360] >= c;
      if (!minimum || c > lo + 0.25 * (hi - lo))
         continue;
      // refine about w: b turned by w first, then the fine search
      std::vector<double> bw(kN);
      for (int k = 0; k < kN; ++k)
         bw[k] = b[((k - w) % kN + kN) % kN];
      double turn = w + signatureTurn(a, bw, 1.5 * kPi / 180) / kPi * 180;
      if (turn > 180)
         turn -= 360;
      if (std::none_of(found.begin(), found.end(),
                       [&](const std::pair<double, double> &f) { return std::fabs(f.second - turn) < 5; }))
         found.push_back({c, turn});
   }
   std::sort(found.begin(), found.end());
   std::vector<double> turns;
   for (const auto &f : found)
      turns.push_back(f.second / 180 * kPi);
   return turns;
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

/// One line of erode: out[k * stride] becomes 1 where the line's pixel
/// in[k * stride] lies more than r places from every zero of the line and
/// from both of its ends, 0 elsewhere (n pixels; in and out may not alias).
/// before is scratch space for n values.
void erodeLine(const double *in, double *out, int n, size_t stride, int r, std::vector<int> &before)
{
   // distance to the last zero before and after each pixel, in one pass each
   int last = -r - 1;
   before.resize(n);
   for (int k = 0; k < n; ++k) {
      if (in[k * stride] == 0)
         last = k;
      before[k] = k - last;
   }
   last = n + r + 1;
   for (int k = n - 1; k >= 0; --k) {
      if (in[k * stride] == 0)
         last = k;
      const bool keep = before[k] > r && last - k > r && k >= r && k < n - r;
      out[k * stride] = keep ? 1 : 0;
   }
}

/// Sets to 0 the pixels of s within Chebyshev distance r of a zero pixel or
/// of the grid's border: the rows are eroded, then the columns (a square
/// is the product of two segments).
void erode(Plane &s, int r)
{
   if (r <= 0)
      return;
   Plane t(s.nx, s.ny);
   std::vector<int> before;
   for (int j = 0; j < s.ny; ++j)
      erodeLine(&s(0, j), &t(0, j), s.nx, 1, r, before);
   for (int i = 0; i < s.nx; ++i)
      erodeLine(&t(i, 0), &s(i, 0), s.ny, (size_t)s.nx, r, before);
}

/// v smoothed over the support s (normalised Gaussian of sigma pixels):
/// each pixel of s takes the weighted mean of the pixels of s near it.
Plane smoothed(const Plane &v, const Plane &s, double sig = 1.5)
{
   const int kR = (int)std::ceil(3 * sig);
   std::vector<double> w(2 * kR + 1);
   for (int k = -kR; k <= kR; ++k)
      w[k + kR] = std::exp(-0.5 * k * k / (sig * sig));
   Plane num(v.nx, v.ny), den(v.nx, v.ny);
   // rows of pixels in bands on the pool's threads: each pixel's sums are
   // its own, so the result does not depend on the threads
   const int bands = (v.ny + kRowsPerBand - 1) / kRowsPerBand;
   auto inBands = [&](auto &&row) {
      image::ParallelFor(bands, image::ThreadsFor(bands), [&](int band) {
         for (int j = band * kRowsPerBand; j < std::min(v.ny, (band + 1) * kRowsPerBand); ++j)
            row(j);
      });
   };
   inBands([&](int j) {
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
   });
   Plane out(v.nx, v.ny);
   inBands([&](int j) {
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
   });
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
   /// y = C x.
   void apply(const std::vector<double> &x, std::vector<double> &y) const
   {
      // hot loop: the stencil over the blocks
      for (int k = 0; k < n; ++k) {
         double yk = diag * x[k];
         for (int e = start[k]; e < start[k + 1]; ++e)
            yk += coef[e] * x[nb[e]];
         y[k] = yk;
      }
   }
   /// Solves C x = b by conjugate gradients with the Jacobi preconditioner
   /// to a relative residual of tol (1e-10 unless given); x holds the
   /// starting guess.
   void solve(const std::vector<double> &b, std::vector<double> &x, double tol = 1e-10) const
   {
      const size_t N = n;
      std::vector<double> res(N), z(N), p(N), q(N);
      apply(x, q);
      for (size_t k = 0; k < N; ++k)
         res[k] = b[k] - q[k];
      double rz = 0, bb = 0;
      for (size_t k = 0; k < N; ++k) {
         z[k] = res[k] / diag;
         p[k] = z[k];
         rz += res[k] * z[k];
         bb += b[k] * b[k];
      }
      for (int it = 0; it < 4 * n + 100; ++it) {
         apply(p, q);
         double pq = 0;
         for (size_t k = 0; k < N; ++k)
            pq += p[k] * q[k];
         const double al = pq > 0 ? rz / pq : 0;
         double rr = 0;
         for (size_t k = 0; k < N; ++k) {
            x[k] += al * p[k];
            res[k] -= al * q[k];
            rr += res[k] * res[k];
         }
         if (rr <= tol * tol * bb || !(pq > 0))
            break;
         double rz1 = 0;
         for (size_t k = 0; k < N; ++k) {
            z[k] = res[k] / diag;
            rz1 += res[k] * z[k];
         }
         const double beta = rz1 / rz;
         for (size_t k = 0; k < N; ++k)
            p[k] = z[k] + beta * p[k];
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
   int setAside = 0;       // loops left out as inconsistent with the rest
   /// The covariance of the step in the data's units that the raw pixels'
   /// measured noise gives, carried through the sampling and the loops, with
   /// the outline's share (see noiseCovariance); valid when tiled is set
   /// (both members' noise known and the step small enough to end the fit).
   double sandwich[kP][kP] = {};
   /// What sandwich is made of: the normal matrix (outline included) and the
   /// scores' covariance (data's units); valid when tiled is set.
   double normal[kP][kP] = {}, scores[kP][kP] = {};
   bool tiled = false;
   /// What the outline's zoom adds to the normal matrix (unit-noise units):
   /// the outline's weight with its zoom less its weight without. The
   /// judgement of what the field determines leaves it out (see
   /// undetermined).
   double outlineZoom[kP][kP] = {};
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
/// correlates them); cov the covariance of the last step's shift x, shift y,
/// turn and zoom (moves about the centre, as the field fit's), its pixel
/// steps included (see edgeClasses): the zoom's own term counts that all
/// the edges along a raw axis can be offset alike, so a footprint whose
/// edges run along its pixels knows its size only to about a pixel. The
/// shifts and the turn are correlated: on a round outline with one flat the
/// flat alone fixes the turn, and a turn about the centre moves the flat
/// along itself as a shift does. zoom says whether the zoom counts as
/// measured: not where a footprint is clipped (by its raw map's border or
/// the common grid's), whose cut edge is no edge of the plate.
struct Outline {
   bool ok = false, turn = false, zoom = false;
   MemberGeometry geometry;
   double sigmaTurn = 0, sigmaShift = 0;
   double cov[4][4] = {};
};

/// foot's raw grid with 2 inside the footprint and 1 outside: no zeros on
/// the raw grid, so a warp interpolates across the edge instead of keeping
/// it sharp. Detached.
std::unique_ptr<Raster> liftedFootprint(const TH2D &foot)
{
   TDirectory::TContext detached(nullptr);
   auto lifted = std::make_unique<Raster>(foot);
   lifted->SetDirectory(nullptr);
   for (int j = 1; j <= lifted->GetNbinsY(); ++j)
      for (int i = 1; i <= lifted->GetNbinsX(); ++i)
         lifted->SetBinContent(i, j, foot.GetBinContent(i, j) != 0 ? 2.0 : 1.0);
   return lifted;
}

/// The normal equations A x = b of one outline step (shift x, shift y,
/// turn, zoom about c), the residuals' sum of squares rr and their count.
struct OutlineNormals {
   double A[4][4] = {}, b[4] = {}, rr = 0;
   long used = 0;
};

/// Accumulates the outline step's normal equations for the smoothed
/// footprints S1 (member 1, gradient gx, gy) and S0 (member 0); pixels
/// where S1 is flat and equal to S0 are left out. Without `turn` the turn's
/// row and column stay empty but for a 1 on the diagonal.
OutlineNormals outlineNormals(const Plane &S1, const Plane &S0, const Plane &gx, const Plane &gy, double cx,
                              double cy, const WorkGrid &g, bool turn)
{
   OutlineNormals N;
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
            N.b[a] -= J[a] * r;
            for (int c = 0; c < 4; ++c)
               N.A[a][c] += J[a] * J[c];
         }
         N.rr += r * r;
         ++N.used;
      }
   if (!turn)
      N.A[2][2] = 1; // the turn held: its row and column are empty
   return N;
}

/// The inverse of the 4 x 4 matrix A, by Gauss-Jordan elimination with
/// partial pivoting. False (inv left alone) when A is singular.
bool invert4(const double A[4][4], double inv[4][4])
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
         return false;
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
   return true;
}

/// Member 1's smoothed footprint (from the lifted raw footprint) seen
/// through g1 on the work grid, and its gradient.
Plane outlineSeen(Raster &work, const Raster &lifted, const MemberGeometry &g1, const WorkGrid &g, Plane &gx,
                  Plane &gy)
{
   const Plane all(g.nx, g.ny, 1);
   Plane w = warped(work, lifted, g1.Map());
   for (double &v : w.v)
      v = std::max(0.0, v - 1);
   Plane S1 = smoothed(w, all, 1.0);
   gradient(S1, all, g, gx, gy);
   return S1;
}

/// The number of classes of edge direction over which edgeClasses takes
/// the footprints' edges as offset independently.
constexpr int kEdgeDirections = 32;

/// How each member's raw pixels lie on the work grid: their size h (mm)
/// and the turn of their axes (radians).
struct EdgeGrids {
   double h[2] = {0, 0}, theta[2] = {0, 0};
};

/// An edge class counts as straight when its sagitta is less than this
/// share of a member's pixel.
constexpr double kStraight = 0.25;

/// The mirror orbits of the classes' directions under a member's raw axes
/// (the direction's angle to the nearest axis, in steps of the classes'
/// width).
constexpr int kOrbits = kEdgeDirections / 8 + 1;

/// The pixel steps' offsets of the classes (see stepMatrix): var[c] the
/// variance of class c's own offset (summed over the members; 0 for a class
/// without length), share[m][o][c] the part of class c in the common offset
/// of member m's orbit o (its s; 0 for a curved class or one outside the
/// orbit).
void stepVariances(const double len[kEdgeDirections], const double dir[kEdgeDirections][2],
                   const double sag[kEdgeDirections], const EdgeGrids &eg, double var[kEdgeDirections],
                   double share[2][kOrbits][kEdgeDirections])
{
   for (int c = 0; c < kEdgeDirections; ++c) {
      var[c] = 0;
      for (int m = 0; m < 2; ++m)
         for (int o = 0; o < kOrbits; ++o)
            share[m][o][c] = 0;
      if (!(len[c] > 0))
         continue;
      const double a = std::atan2(dir[c][1], dir[c][0]);
      for (int m = 0; m < 2; ++m) {
         const double off = std::remainder(a - eg.theta[m], kPi / 2);
         const double h = eg.h[m], n = (len[c] * std::fabs(std::tan(off)) + sag[c]) / h;
         const double v = h * h / 12 / (1 + n * n);
         var[c] += v;
         const int o = std::min(kOrbits - 1, (int)std::lround(std::fabs(off) / (kPi / 4) * (kOrbits - 1)));
         if (sag[c] < kStraight * h) // a curved edge's phases differ from class to class
            share[m][o][c] = std::sqrt(v);
      }
   }
}

/// The pixel steps' share B of the outline step's normal equations (shift x,
/// shift y, turn, zoom about the centre), from the edge's direction classes:
/// u[c] the response of the equations' right-hand side to an outward offset
/// of class c by one mm, len[c] its length (mm), dir[c] its normal and
/// sag[c] its sagitta (mm; 0 for a straight edge). A footprint's edge lies
/// anywhere within a raw pixel; along a straight edge parallel to the raw
/// pixels' axes the error is one offset for the whole edge, which does not
/// average away as the residuals' scatter assumes (a flat of a disk offset
/// by half a pixel moves its place), while along an edge slanted against
/// them, or curved, the steps run through every phase and the offset
/// averages out. Each class's pixels move together along their normal,
/// independently of the other classes, by an offset of variance sum over
/// the members of s^2 = (h^2 / 12) / (1 + n^2), n = (L t + sag) / h the
/// phases the class runs through: L its length, t the tangent of the angle
/// between its normal and the member's nearest raw axis, h the member's
/// pixel size. On top, for each member, the straight classes (kStraight) whose
/// directions are mirror images under the member's raw axes (the same angle
/// to the nearest axis) move outward by one common offset of their s: where
/// the plate lies alike on the pixels at its opposite edges (placed
/// symmetrically on the grid, or a whole number of pixels across), those
/// edges are offset alike, which cancels in a symmetric plate's place and
/// turn but adds up in its size. So an axis-aligned square's size is known
/// to about half a pixel at each edge (its zoom to 0.002 on 425 raw pixels
/// of 0.02 mm), a slanted or round edge's far better.
void stepMatrix(const double u[kEdgeDirections][4], const double len[kEdgeDirections],
                const double dir[kEdgeDirections][2], const double sag[kEdgeDirections], const EdgeGrids &eg,
                double B[4][4])
{
   double var[kEdgeDirections], share[2][kOrbits][kEdgeDirections];
   stepVariances(len, dir, sag, eg, var, share);
   double common[2][kOrbits][4] = {};
   for (int p = 0; p < 4; ++p)
      for (int q = 0; q < 4; ++q)
         B[p][q] = 0;
   for (int c = 0; c < kEdgeDirections; ++c) {
      if (!(len[c] > 0))
         continue;
      for (int m = 0; m < 2; ++m)
         for (int o = 0; o < kOrbits; ++o)
            if (share[m][o][c] > 0)
               for (int p = 0; p < 4; ++p)
                  common[m][o][p] += share[m][o][c] * u[c][p];
      for (int p = 0; p < 4; ++p)
         for (int q = 0; q < 4; ++q)
            B[p][q] += var[c] * u[c][p] * u[c][q];
   }
   for (int m = 0; m < 2; ++m)
      for (int o = 0; o < kOrbits; ++o)
         for (int p = 0; p < 4; ++p)
            for (int q = 0; q < 4; ++q)
               B[p][q] += common[m][o][p] * common[m][o][q];
}

/// The class of edge direction (0 .. kEdgeDirections - 1) of a footprint's
/// gradient (ax, ay): classes centred on the axes' directions, so an edge
/// along an axis is one class.
int edgeClass(double ax, double ay)
{
   return (int)std::lround((std::atan2(ay, ax) + kPi) / (2 * kPi) * kEdgeDirections) % kEdgeDirections;
}

/// The footprints' edge divided into classes of direction, each of which
/// the pixel steps offset as a whole (see stepMatrix), for the outline step
/// (shift x, shift y, turn, zoom about c): per class, u the response of the
/// step's right-hand side to an outward offset by one mm, len its length
/// (mm), dir its normal, sag its sagitta (mm; 0 for a straight edge), gg
/// the sum of squares of that offset's change of S1 (its gradient's
/// magnitude) and gr its products with the residuals S1 - S0.
struct EdgeClasses {
   double u[kEdgeDirections][4] = {}, len[kEdgeDirections] = {}, dir[kEdgeDirections][2] = {};
   double sag[kEdgeDirections] = {}, gg[kEdgeDirections] = {}, gr[kEdgeDirections] = {};
};

/// The edge classes (EdgeClasses) of member 1's smoothed footprint S1
/// (gradient gx, gy) against member 0's S0: the edge is divided by its
/// direction (that of the gradient of S1) into kEdgeDirections classes, each about
/// as long as the stretch over which a disk's edge near an axis stays
/// within one row of pixels. A class's direction is that of the line its
/// edge pixels lie along (their spread's principal axis, weighted by the
/// gradient), not the mean of the gradient's direction: member 1's
/// footprint seen on the grid is a staircase of its own pixels, whose
/// treads hold most of the gradient, so the gradient's mean leans toward
/// member 1's pixel axes (by a degree on an edge at 1.2 degrees to them),
/// and an edge along member 0's axes would count as slanted against them.
EdgeClasses edgeClasses(const Plane &S1, const Plane &S0, const Plane &gx, const Plane &gy, double cx, double cy,
                        const WorkGrid &g, bool turn)
{
   EdgeClasses e;
   auto &u = e.u;
   auto &len = e.len;
   auto &dir = e.dir;
   double mom[kEdgeDirections][5] = {}; // sums of w x, w y, w x^2, w x y, w y^2 (about the centre)
   for (int j = 0; j < g.ny; ++j)
      for (int i = 0; i < g.nx; ++i) {
         const size_t k = i + (size_t)g.nx * j;
         const double ax = gx.v[k], ay = gy.v[k], mag = std::hypot(ax, ay);
         if (mag == 0)
            continue;
         const int c = edgeClass(ax, ay);
         const double px = g.xc(i) - cx, py = g.yc(j) - cy;
         const double J[4] = {-ax, -ay, turn ? -(ax * -py + ay * px) : 0.0, -(ax * px + ay * py)};
         for (int p = 0; p < 4; ++p)
            u[c][p] += J[p] * mag;
         e.gg[c] += mag * mag;
         e.gr[c] += mag * (S1.v[k] - S0.v[k]);
         const double w = mag * g.hx * g.hy; // the edge's length in this pixel (mm)
         len[c] += w;
         dir[c][0] += ax;
         dir[c][1] += ay;
         mom[c][0] += w * px;
         mom[c][1] += w * py;
         mom[c][2] += w * px * px;
         mom[c][3] += w * px * py;
         mom[c][4] += w * py * py;
      }
   double mean[kEdgeDirections][2] = {};
   for (int c = 0; c < kEdgeDirections; ++c) {
      if (!(len[c] > 0))
         continue;
      const double mx = mom[c][0] / len[c], my = mom[c][1] / len[c];
      mean[c][0] = mx;
      mean[c][1] = my;
      const double cxx = mom[c][2] / len[c] - mx * mx, cxy = mom[c][3] / len[c] - mx * my,
                   cyy = mom[c][4] / len[c] - my * my;
      if (!(cxx + cyy > 0))
         continue; // a speck: the gradient's own direction stands
      // the normal: across the principal axis, on the side of the gradient's mean
      const double t = 0.5 * std::atan2(2 * cxy, cxx - cyy);
      double nx = -std::sin(t), ny = std::cos(t);
      if (nx * dir[c][0] + ny * dir[c][1] < 0) {
         nx = -nx;
         ny = -ny;
      }
      dir[c][0] = nx;
      dir[c][1] = ny;
   }
   // A curved edge runs through phases along its class too: its sagitta
   // over the class, from how the gradient's direction turns along the
   // class's line (no trend along a straight edge, whose staircase only
   // makes the direction scatter).
   double ss[kEdgeDirections] = {}, sphi[kEdgeDirections] = {}, sw[kEdgeDirections] = {};
   for (int j = 0; j < g.ny; ++j)
      for (int i = 0; i < g.nx; ++i) {
         const size_t k = i + (size_t)g.nx * j;
         const double ax = gx.v[k], ay = gy.v[k], mag = std::hypot(ax, ay);
         if (mag == 0)
            continue;
         const int c = edgeClass(ax, ay);
         const double w = mag * g.hx * g.hy;
         // along the class's line (the tangent, a quarter turn from the normal)
         const double t = (g.xc(i) - cx - mean[c][0]) * -dir[c][1] + (g.yc(j) - cy - mean[c][1]) * dir[c][0];
         const double phi = std::remainder(std::atan2(ay, ax) - std::atan2(dir[c][1], dir[c][0]), 2 * kPi);
         ss[c] += w * t * t;
         sphi[c] += w * t * phi;
         sw[c] += w;
      }
   // Only where the class's line keeps the direction of its own class: a
   // piece of a straight edge whose gradient leans out of the edge's class
   // (near a corner the smoothing turns it) lies along that edge, and its
   // lean is no bend.
   auto &sag = e.sag;
   for (int c = 0; c < kEdgeDirections; ++c)
      if (ss[c] > 0 && std::fabs(std::remainder(std::atan2(dir[c][1], dir[c][0]) + kPi -
                                                    2 * kPi * c / kEdgeDirections,
                                                2 * kPi)) <= kPi / kEdgeDirections) {
         const double bend = std::fabs(sphi[c] / ss[c]), L2 = 12 * ss[c] / sw[c]; // 1/radius; length^2
         sag[c] = bend * L2 / 8;
      }
   // Such a piece moves with its edge: it joins the class of its line's
   // direction (a square's side and the rounded ends of it), so that the
   // ends, far from the centre, do not count as edges offset on their own
   // and turn the outline.
   for (int c = 0; c < kEdgeDirections; ++c) {
      if (!(len[c] > 0))
         continue;
      const int home = edgeClass(dir[c][0], dir[c][1]);
      if (home == c || !(len[home] > 0) || !(len[home] > len[c]))
         continue;
      for (int p = 0; p < 4; ++p) {
         u[home][p] += u[c][p];
         u[c][p] = 0;
      }
      len[home] += len[c];
      len[c] = 0;
      e.gg[home] += e.gg[c];
      e.gr[home] += e.gr[c];
      e.gg[c] = e.gr[c] = 0;
   }
   return e;
}

/// Solves Q X = R for X in place of R (Q n x n symmetric positive definite,
/// R n x r, both row-major) by Cholesky (choleskyFactor); false when Q is
/// not positive definite.
bool solveCholesky(const std::vector<double> &Q, int n, std::vector<double> &R, int r)
{
   std::vector<double> M; // the factor L
   if (!choleskyFactor(Q, n, M))
      return false;
   for (int b = 0; b < r; ++b) {
      for (int i = 0; i < n; ++i) { // L y = R
         double v = R[(size_t)i * r + b];
         for (int k = 0; k < i; ++k)
            v -= M[(size_t)i * n + k] * R[(size_t)k * r + b];
         R[(size_t)i * r + b] = v / M[(size_t)i * n + i];
      }
      for (int i = n - 1; i >= 0; --i) { // L^T x = y
         double v = R[(size_t)i * r + b];
         for (int k = i + 1; k < n; ++k)
            v -= M[(size_t)k * n + i] * R[(size_t)k * r + b];
         R[(size_t)i * r + b] = v / M[(size_t)i * n + i];
      }
   }
   return true;
}

/// The outline step's normal equations A x = b with the edges' pixel-step
/// offsets fitted beside x and eliminated: the offsets of the classes of
/// e (each of prior variance var[c] from stepVariances) and the members'
/// common offsets of the mirror orbits (unit variance, moving the classes
/// by share) enter as parameters of their own, each weighed against its
/// prior, over residuals of variance noiseVar. What remains (the Schur
/// complement) is the information on x that no set of offsets can fake;
/// its inverse times noiseVar holds the offsets' share of x's covariance.
/// False when the offsets' own equations are singular.
bool withOffsets(const EdgeClasses &e, const EdgeGrids &eg, double noiseVar, double A[4][4], double b[4])
{
   double var[kEdgeDirections], share[2][kOrbits][kEdgeDirections];
   stepVariances(e.len, e.dir, e.sag, eg, var, share);
   // each offset parameter as its weights on the classes' offsets, and its prior precision
   std::vector<std::array<double, kEdgeDirections>> pattern;
   std::vector<double> precision;
   for (int c = 0; c < kEdgeDirections; ++c)
      if (e.len[c] > 0 && var[c] > 0) {
         std::array<double, kEdgeDirections> w{};
         w[c] = 1;
         pattern.push_back(w);
         precision.push_back(1 / var[c]);
      }
   for (int m = 0; m < 2; ++m)
      for (int o = 0; o < kOrbits; ++o) {
         std::array<double, kEdgeDirections> w{};
         bool any = false;
         for (int c = 0; c < kEdgeDirections; ++c) {
            w[c] = share[m][o][c];
            any = any || w[c] > 0;
         }
         if (any) {
            pattern.push_back(w);
            precision.push_back(1);
         }
      }
   const int n = (int)pattern.size();
   if (n == 0)
      return true;
   // Q = G'G + noiseVar P (classes disjoint: G'G diagonal over the classes);
   // the right-hand sides G'J (4 columns) and G'r
   std::vector<double> Q((size_t)n * n), R((size_t)n * 5);
   for (int i = 0; i < n; ++i) {
      for (int j = 0; j <= i; ++j) {
         double v = 0;
         for (int c = 0; c < kEdgeDirections; ++c)
            v += pattern[i][c] * pattern[j][c] * e.gg[c];
         Q[(size_t)i * n + j] = Q[(size_t)j * n + i] = v;
      }
      Q[(size_t)i * n + i] += noiseVar * precision[i];
      for (int c = 0; c < kEdgeDirections; ++c) {
         for (int p = 0; p < 4; ++p)
            R[(size_t)i * 5 + p] += pattern[i][c] * e.u[c][p];
         R[(size_t)i * 5 + 4] += pattern[i][c] * e.gr[c];
      }
   }
   const std::vector<double> GJ = R;
   if (!solveCholesky(Q, n, R, 5))
      return false;
   // A -= J'G Q^-1 G'J; b -= J'G Q^-1 (-G'r)
   for (int p = 0; p < 4; ++p) {
      for (int q = 0; q < 4; ++q) {
         double v = 0;
         for (int i = 0; i < n; ++i)
            v += GJ[(size_t)i * 5 + p] * R[(size_t)i * 5 + q];
         A[p][q] -= v;
      }
      double v = 0;
      for (int i = 0; i < n; ++i)
         v += GJ[(size_t)i * 5 + p] * R[(size_t)i * 5 + 4];
      b[p] += v;
   }
   for (int p = 0; p < 4; ++p) // symmetric to rounding
      for (int q = 0; q < p; ++q)
         A[p][q] = A[q][p] = 0.5 * (A[p][q] + A[q][p]);
   return true;
}

/// The turn of an outline step (normal equations A x = b over residuals of
/// variance noiseVar, edge classes e) with the edges' offsets fitted beside
/// the moves (withOffsets): turn its value, cov its row of the covariance
/// (shift x, shift y, turn, zoom). A and b are left alone. False when the
/// equations are singular.
bool turnWithOffsets(const EdgeClasses &e, const EdgeGrids &eg, double noiseVar, const double A[4][4],
                     const double b[4], double &turn, double cov[4])
{
   double Ag[4][4], bg[4], inv[4][4];
   std::copy(&A[0][0], &A[0][0] + 16, &Ag[0][0]);
   std::copy(b, b + 4, bg);
   if (!withOffsets(e, eg, noiseVar, Ag, bg) || !invert4(Ag, inv))
      return false;
   turn = 0;
   for (int c = 0; c < 4; ++c) {
      turn += inv[2][c] * bg[c];
      cov[c] = noiseVar * inv[2][c];
   }
   return true;
}

/// The outline fit (see Outline) of member 1's raw footprint foot1 from
/// its geometry g1 onto member 0's smoothed footprint S0 on the work grid,
/// about the centre (cx, cy): at most 6 Gauss-Newton steps, fewer when the
/// shift (and turn) steps fall far below their uncertainties. eg gives the
/// members' raw pixels, whose steps offset the edges (see edgeClasses). The
/// turn is fitted with those offsets as parameters of known prior variance
/// beside the moves (withOffsets), so it rests on what no offset can fake
/// (the run of each edge along itself, the long levers) rather than on a
/// shortened side whose whole offset turns the outline: the chipped
/// square's turn is known about as closely as the square's. The shifts and
/// the zoom stay the plain least-squares fit's, with the offsets' share
/// added to their covariance (stepMatrix): with the offsets fitted, the
/// place and the size of a square, whose sides' offsets they cannot tell
/// from a shift or a zoom, rest on the short pieces between its sides (its
/// rounded corners), whose offsets are their sides' rather than pieces of
/// their own, and on the case table's placement the zoom and the shifts
/// came 3 to 6 times their sigma off. Not ok when a step's equations are
/// singular or the result is not finite.
Outline outlineFit(Raster &work, const Plane &S0, const TH2D &foot1, MemberGeometry g1, double cx, double cy,
                   const WorkGrid &g, bool turn, const EdgeGrids &eg)
{
   Outline o;
   o.turn = turn;
   const std::unique_ptr<Raster> lifted = liftedFootprint(foot1);
   // The residuals' correlation area, in work pixels: 4 pi for footprints
   // smoothed by a pixel, larger by the excess area of a member's raw
   // pixel where it is coarser than the work grid (its staircase is
   // block-constant over b x b work pixels).
   double corr = 4 * kPi;
   const double hw = std::sqrt(g.hx * g.hy);
   for (int m = 0; m < 2; ++m) {
      const double b = eg.h[m] / hw;
      if (b > 1)
         corr = std::max(corr, 4 * kPi + b * b - 1);
   }
   for (int it = 0; it < 6; ++it) {
      Plane gx, gy;
      const Plane S1 = outlineSeen(work, *lifted, g1, g, gx, gy);
      const OutlineNormals N = outlineNormals(S1, S0, gx, gy, cx, cy, g, turn);
      const double var = N.rr / std::max(1L, N.used - 4) * corr;
      const EdgeClasses ec = edgeClasses(S1, S0, gx, gy, cx, cy, g, turn);
      double inv[4][4] = {};
      if (!invert4(N.A, inv))
         return o;
      double x[4] = {};
      for (int a = 0; a < 4; ++a)
         for (int c = 0; c < 4; ++c)
            x[a] += inv[a][c] * N.b[c];
      // the pixel steps' share of the plain fit's covariance
      double B[4][4], edges[4][4];
      stepMatrix(ec.u, ec.len, ec.dir, ec.sag, eg, B);
      for (int a = 0; a < 4; ++a)
         for (int b = 0; b < 4; ++b) {
            double v = 0;
            for (int p = 0; p < 4; ++p)
               for (int q = 0; q < 4; ++q)
                  v += inv[a][p] * B[p][q] * inv[q][b];
            edges[a][b] = v;
         }
      for (int a = 0; a < 4; ++a)
         for (int c = 0; c < 4; ++c)
            o.cov[a][c] = turn || (a != 2 && c != 2) ? var * inv[a][c] + edges[a][c] : 0;
      if (turn) {
         // The turn with the offsets fitted (withOffsets). Its covariance with
         // the plain fit's shifts and zoom is its own covariance with the
         // fitted ones: the plain fit differs from the fitted one by a part
         // uncorrelated with it, the fitted one being the closest linear fit
         // under the offsets' variances.
         double row[4];
         if (!turnWithOffsets(ec, eg, var, N.A, N.b, x[2], row))
            return o;
         for (int c = 0; c < 4; ++c)
            o.cov[2][c] = o.cov[c][2] = row[c];
      }
      g1 = moved(g1, Moves{x[0], x[1], x[2], x[3]}, cx, cy);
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

/// A point where a footprint's edge crosses a row or a column of its raw
/// pixel centres: between two neighbouring pixels, one inside and one
/// outside, at their midpoint (raw coordinates, mm). Along the row or
/// column the crossing lies anywhere between the two centres, so its error
/// is up to half a pixel along that axis and nothing across it: where an
/// edge runs nearly along the rows, the crossings found along the rows lie
/// on the edge to a small fraction of a pixel (the error times the sine of
/// the small angle), which is where a footprint says more about its edge
/// than its pixels' size.
struct EdgeCrossing {
   double qx, qy;
   bool alongX;    // between neighbours in x (found along a row)
   bool insideLow; // the pixel inside is the one of the lower index
};

/// Every crossing of foot's edge (non-zero inside) along its rows and
/// columns.
std::vector<EdgeCrossing> edgeCrossings(const TH2D &foot)
{
   std::vector<EdgeCrossing> out;
   const int nx = foot.GetNbinsX(), ny = foot.GetNbinsY();
   const double *a = foot.GetArray();
   const size_t W = nx + 2;
   const TAxis &X = *foot.GetXaxis(), &Y = *foot.GetYaxis();
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) {
         const bool in = a[i + W * j] != 0;
         if (i < nx && in != (a[i + 1 + W * j] != 0))
            out.push_back({0.5 * (X.GetBinCenter(i) + X.GetBinCenter(i + 1)), Y.GetBinCenter(j), true, in});
         if (j < ny && in != (a[i + W * (j + 1)] != 0))
            out.push_back({X.GetBinCenter(i), 0.5 * (Y.GetBinCenter(j) + Y.GetBinCenter(j + 1)), false, in});
      }
   return out;
}

/// Member 0's edge as the crossings give it, for looking up the edge near
/// a point: the crossings seen through member 0's geometry, each with the
/// edge's normal there (from the crossings within kEdgeReach pixels) and
/// its variance across the edge, in buckets of kEdgeReach pixels.
struct EdgeMap {
   struct Point {
      double x, y, nx, ny, var;
   };
   std::vector<Point> p;
   double x0 = 0, y0 = 0, cell = 1, h = 1, theta = 0; // theta: the turn of member 0's pixel axes
   int mx = 0, my = 0;
   std::vector<std::vector<int>> bucket;
   /// The buckets (cells) that hold the points within one cell of (x, y).
   template <class F> void near(double x, double y, F &&f) const
   {
      const int ci = (int)std::floor((x - x0) / cell), cj = (int)std::floor((y - y0) / cell);
      for (int j = std::max(0, cj - 1); j <= std::min(my - 1, cj + 1); ++j)
         for (int i = std::max(0, ci - 1); i <= std::min(mx - 1, ci + 1); ++i)
            for (int k : bucket[i + (size_t)mx * j])
               f(p[k]);
   }
};

/// How far (in member 0's raw pixels) the edge is looked up about a point
/// and its normal estimated about a crossing, and the floor of a crossing's
/// error across the edge (as a fraction of the pixel): the edge is no
/// straighter than that between its pixels.
constexpr double kEdgeReach = 8, kNormalReach = 3, kEdgeFloor = 0.05;
/// Member 0's edge counts as one smooth curve about a point when every
/// crossing within reach has its normal within 15 degrees of the mean
/// (kEdgeBend, the cosine) and the crossings misfit the curve by at most 3
/// of their standard deviations in the mean square (kEdgeMisfit).
constexpr double kEdgeBend = 0.966, kEdgeMisfit = 9;

/// The variance across an edge of normal (nx, ny) of a crossing found along
/// the axis (ax, ay) (unit) of pixels of size h: the crossing's uniform
/// error of one pixel along the axis, seen across the edge.
double crossingVar(double nx, double ny, double ax, double ay, double h)
{
   const double c = nx * ax + ny * ay;
   return h * h / 12 * (c * c + kEdgeFloor * kEdgeFloor);
}

/// Member 0's edge near (x, y): a curve v = a + b u + c u^2 across the
/// edge (v along the normal, the mean of the crossings' normals, out of
/// the plate; u along the edge) fitted by least squares to the crossings
/// within kEdgeReach pixels, each weighted by the inverse of its variance,
/// so that the few crossings that see the edge closely (crossingVar)
/// decide where it lies and the curve follows a round edge. d is the
/// distance of (x, y) from the edge along the normal (nx, ny); var the
/// variance of the curve's place at (x, y) that varies from point to point
/// (see below). False when fewer than 5 crossings lie within reach, their
/// normals disagree (a corner), the fit is singular, or the crossings do
/// not lie on the curve.
bool localEdge(const EdgeMap &m, double x, double y, double &nx, double &ny, double &d, double &var)
{
   const double r2 = kEdgeReach * m.h * kEdgeReach * m.h;
   double sx = 0, sy = 0;
   int n = 0;
   m.near(x, y, [&](const EdgeMap::Point &q) {
      const double ux = q.x - x, uy = q.y - y;
      if (ux * ux + uy * uy > r2)
         return;
      sx += q.nx;
      sy += q.ny;
      ++n;
   });
   if (n < 5)
      return false;
   const double len = std::hypot(sx, sy);
   if (!(len > 0))
      return false;
   nx = sx / len;
   ny = sy / len;
   bool corner = false;
   m.near(x, y, [&](const EdgeMap::Point &q) {
      const double ux = q.x - x, uy = q.y - y;
      corner = corner || (ux * ux + uy * uy <= r2 && q.nx * nx + q.ny * ny < kEdgeBend);
   });
   if (corner)
      return false;
   // weighted least squares of v on (1, u, u^2), u and v in pixels
   double M[3][3] = {}, r[3] = {};
   m.near(x, y, [&](const EdgeMap::Point &q) {
      const double ux = q.x - x, uy = q.y - y;
      if (ux * ux + uy * uy > r2)
         return;
      const double u = (-ny * ux + nx * uy) / m.h, v = (nx * ux + ny * uy) / m.h, w = m.h * m.h / q.var;
      const double f[3] = {1, u, u * u};
      for (int i = 0; i < 3; ++i) {
         r[i] += w * f[i] * v;
         for (int j = 0; j < 3; ++j)
            M[i][j] += w * f[i] * f[j];
      }
   });
   double A[4][4] = {}, inv[4][4];
   for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
         A[i][j] = M[i][j];
   A[3][3] = 1;
   if (!invert4(A, inv))
      return false;
   double c[3] = {};
   for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
         c[i] += inv[i][j] * r[j];
   double chi2 = 0;
   m.near(x, y, [&](const EdgeMap::Point &q) {
      const double ux = q.x - x, uy = q.y - y;
      if (ux * ux + uy * uy > r2)
         return;
      const double u = (-ny * ux + nx * uy) / m.h, v = (nx * ux + ny * uy) / m.h, w = m.h * m.h / q.var;
      const double e = v - c[0] - c[1] * u - c[2] * u * u;
      chi2 += w * e * e;
   });
   if (!(chi2 < kEdgeMisfit * n))
      return false;
   d = -c[0] * m.h;
   // Along an edge near member 0's pixel axes the crossings' errors within
   // reach are one offset (the edge's pixel steps, counted by class), not
   // an error of this point's own: only the steps' share within reach
   // counts here.
   const double steps = 2 * kEdgeReach * std::tan(std::fabs(std::remainder(std::atan2(ny, nx) - m.theta, kPi / 2)));
   var = inv[0][0] * m.h * m.h * std::min(1.0, steps * steps);
   return true;
}

/// Member 0's edge map from its raw footprint foot seen through g0; h its
/// pixel size there (mm). The normals from the unweighted scatter of the
/// crossings within kEdgeReach pixels (its direction of least spread),
/// pointing out of the plate.
EdgeMap edgeMap(const TH2D &foot, const MemberGeometry &g0, double h)
{
   EdgeMap m;
   m.h = h;
   m.theta = g0.theta;
   const AffineMap t = g0.Map();
   const std::vector<EdgeCrossing> c = edgeCrossings(foot);
   if (c.empty())
      return m;
   double ax[2], ay[2];
   for (int k = 0; k < 2; ++k) {
      const double u = k == 0 ? t.axx : t.axy, v = k == 0 ? t.ayx : t.ayy, l = std::hypot(u, v);
      ax[k] = u / l;
      ay[k] = v / l;
   }
   double lox = INFINITY, loy = INFINITY, hix = -INFINITY, hiy = -INFINITY;
   for (const EdgeCrossing &e : c) {
      EdgeMap::Point q;
      t.Apply(e.qx, e.qy, q.x, q.y);
      q.nx = e.alongX ? 1 : 0; // the axis, until the normals are known
      q.ny = e.alongX ? 0 : 1;
      q.var = 1;
      m.p.push_back(q);
      lox = std::min(lox, q.x);
      loy = std::min(loy, q.y);
      hix = std::max(hix, q.x);
      hiy = std::max(hiy, q.y);
   }
   m.cell = kEdgeReach * h;
   m.x0 = lox;
   m.y0 = loy;
   m.mx = (int)std::floor((hix - lox) / m.cell) + 1;
   m.my = (int)std::floor((hiy - loy) / m.cell) + 1;
   m.bucket.assign((size_t)m.mx * m.my, {});
   for (size_t k = 0; k < m.p.size(); ++k) {
      const int i = (int)std::floor((m.p[k].x - m.x0) / m.cell), j = (int)std::floor((m.p[k].y - m.y0) / m.cell);
      m.bucket[i + (size_t)m.mx * j].push_back((int)k);
   }
   const double r2 = kNormalReach * h * kNormalReach * h;
   std::vector<double> nx(m.p.size()), ny(m.p.size());
   for (size_t k = 0; k < m.p.size(); ++k) {
      const double x = m.p[k].x, y = m.p[k].y;
      double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
      m.near(x, y, [&](const EdgeMap::Point &q) {
         const double ux = q.x - x, uy = q.y - y;
         if (ux * ux + uy * uy > r2)
            return;
         n += 1;
         sx += ux;
         sy += uy;
         sxx += ux * ux;
         sxy += ux * uy;
         syy += uy * uy;
      });
      const double cxx = sxx / n - (sx / n) * (sx / n), cxy = sxy / n - (sx / n) * (sy / n),
                   cyy = syy / n - (sy / n) * (sy / n);
      // the direction of least spread: the normal
      const double a = 0.5 * std::atan2(2 * cxy, cxx - cyy) + kPi / 2;
      nx[k] = std::cos(a);
      ny[k] = std::sin(a);
   }
   for (size_t k = 0; k < m.p.size(); ++k) {
      EdgeMap::Point &q = m.p[k];
      const int axis = c[k].alongX ? 0 : 1;
      // out of the plate: against the step from the pixel inside to the one outside
      const double s = (nx[k] * ax[axis] + ny[k] * ay[axis]) * (c[k].insideLow ? 1 : -1) < 0 ? -1 : 1;
      q.nx = s * nx[k];
      q.ny = s * ny[k];
      q.var = crossingVar(q.nx, q.ny, ax[axis], ay[axis], h);
   }
   return m;
}

/// The outline fit (see Outline) on the crossings of the raw footprints'
/// edges with their rows and columns (EdgeCrossing), at the raw maps' own
/// pixels: member 1's crossings, seen through its geometry g1, are laid on
/// member 0's edge (the curve through member 0's crossings near each,
/// localEdge) by weighted least squares of their distances across it over
/// shift, zoom and (when `turn`) turn about c, by Gauss-Newton steps from
/// g1 (which must lie within a pixel or so: the outline fit on the work
/// grid gives it). Each distance is weighted by the inverse of its
/// variance: member 1's crossing's (crossingVar) and member 0's curve's
/// where its crossings' errors vary within reach. So along an edge slanted
/// against member 1's pixels the few crossings that see it closely decide,
/// and the outline's turn no longer follows the pixel steps along a long
/// straight edge. Crossings near a corner, or without member 0's curve
/// within kEdgeReach pixels, or beyond 3 pixels from it, are left out. cov:
/// the residuals' share (from the variances, scaled up by the weighted
/// scatter where that is larger) plus the edges' pixel steps' (stepMatrix
/// on the direction classes of edgeClasses: an edge along the pixel
/// axes lies anywhere within a pixel as a whole). The turn, as in
/// outlineFit, is fitted with those offsets as parameters beside the moves
/// (withOffsets, each crossing's distance moving one for one with its
/// class's offset), and its covariance is that fit's; the shifts and the
/// zoom stay the plain fit's. Not ok when fewer than 20 crossings are used,
/// a step's equations are singular, or a step moves the shift beyond
/// kEdgeReach pixels.
Outline crossingFit(const EdgeMap &m0, const TH2D &foot1, MemberGeometry g1, double cx, double cy, bool turn,
                    const EdgeGrids &eg)
{
   Outline o;
   o.turn = turn;
   const std::vector<EdgeCrossing> c1 = edgeCrossings(foot1);
   if (m0.p.empty() || c1.empty())
      return o;
   for (int it = 0; it < 8; ++it) {
      const AffineMap t = g1.Map();
      double ax[2], ay[2];
      for (int k = 0; k < 2; ++k) {
         const double u = k == 0 ? t.axx : t.axy, v = k == 0 ? t.ayx : t.ayy, l = std::hypot(u, v);
         ax[k] = u / l;
         ay[k] = v / l;
      }
      double A[4][4] = {}, b[4] = {}, chi2 = 0;
      long used = 0;
      EdgeClasses ec;
      auto &u = ec.u;
      auto &len = ec.len;
      auto &dir = ec.dir;
      for (const EdgeCrossing &e : c1) {
         double x, y, nx, ny, d, var0;
         t.Apply(e.qx, e.qy, x, y);
         if (!localEdge(m0, x, y, nx, ny, d, var0))
            continue;
         const int axis = e.alongX ? 0 : 1;
         const double var = crossingVar(nx, ny, ax[axis], ay[axis], eg.h[1]) + var0;
         if (d * d > 9 * m0.h * m0.h + 16 * var)
            continue; // not this edge
         const double px = x - cx, py = y - cy;
         const double J[4] = {nx, ny, turn ? nx * -py + ny * px : 0.0, nx * px + ny * py};
         const double w = 1 / var;
         for (int a = 0; a < 4; ++a) {
            b[a] -= w * J[a] * d;
            for (int q = 0; q < 4; ++q)
               A[a][q] += w * J[a] * J[q];
         }
         chi2 += w * d * d;
         ++used;
         // the direction classes of edgeClasses, by the normal
         const int cl = (int)std::lround((std::atan2(ny, nx) + kPi) / (2 * kPi) * kEdgeDirections) % kEdgeDirections;
         for (int a = 0; a < 4; ++a)
            u[cl][a] += w * J[a];
         ec.gg[cl] += w;
         ec.gr[cl] += w * d;
         // the edge's length per crossing: an edge crosses member 1's rows and columns alike
         len[cl] += eg.h[1] / (std::fabs(nx * ax[0] + ny * ay[0]) + std::fabs(nx * ax[1] + ny * ay[1]));
         dir[cl][0] += nx;
         dir[cl][1] += ny;
      }
      if (used < 20)
         return Outline();
      if (!turn)
         A[2][2] = 1;
      double inv[4][4];
      if (!invert4(A, inv))
         return Outline();
      double x[4] = {};
      for (int a = 0; a < 4; ++a)
         for (int q = 0; q < 4; ++q)
            x[a] += inv[a][q] * b[q];
      // The residuals' scale: their scatter about each direction class's own
      // offset, which the pixel steps give (counted apart, below), not the
      // crossings' error.
      double within = chi2;
      long classes = 0;
      for (int c = 0; c < kEdgeDirections; ++c)
         if (ec.gg[c] > 0) {
            within -= ec.gr[c] * ec.gr[c] / ec.gg[c];
            ++classes;
         }
      const double scale = std::max(1.0, within / std::max(1L, used - 4 - classes));
      double row[4] = {};
      // the turn with the edges' offsets fitted, as on the work grid (outlineFit)
      if (turn && !turnWithOffsets(ec, eg, scale, A, b, x[2], row))
         return Outline();
      g1 = moved(g1, Moves{x[0], x[1], x[2], x[3]}, cx, cy);
      double B[4][4];
      const double flat[kEdgeDirections] = {};
      stepMatrix(u, len, dir, flat, eg, B);
      for (int a = 0; a < 4; ++a)
         for (int q = 0; q < 4; ++q) {
            double v = scale * inv[a][q];
            for (int p = 0; p < 4; ++p)
               for (int r = 0; r < 4; ++r)
                  v += inv[a][p] * B[p][r] * inv[r][q];
            o.cov[a][q] = turn || (a != 2 && q != 2) ? v : 0;
         }
      if (turn)
         for (int q = 0; q < 4; ++q)
            o.cov[2][q] = o.cov[q][2] = row[q];
      o.geometry = g1;
      o.sigmaTurn = turn ? std::sqrt(std::max(0.0, o.cov[2][2])) : 0;
      o.sigmaShift = std::sqrt(std::max(0.0, 0.5 * (o.cov[0][0] + o.cov[1][1])));
      o.ok = std::isfinite(g1.theta) && std::isfinite(g1.dx) && std::isfinite(g1.dy) && o.sigmaShift > 0 &&
             (!turn || o.sigmaTurn > 0);
      if (!o.ok || std::hypot(x[0], x[1]) > kEdgeReach * m0.h)
         return Outline();
      if (std::fabs(x[0]) < 1e-3 * o.sigmaShift && std::fabs(x[1]) < 1e-3 * o.sigmaShift &&
          (!turn || std::fabs(x[2]) < 1e-3 * o.sigmaTurn))
         break;
   }
   return o;
}

/// The last step's loops and solutions, which start the next step's
/// iteration when its loops are the same.
struct WarmStart {
   std::vector<int> ci, cj;
   std::vector<double> sol;
};

/// What the field fit keeps from step to step: the work grid and its
/// raster, the input, member 0's map and the display mask on the grid, the
/// outline's result, the noise variance and the warm start.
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
   WarmStart warm;        // the last step's loops and solutions
   std::vector<char> setAside; // per lattice cell: the last step set its loop aside
   double turnReference = 0;   // the turn from which the capture range's turn counts
   double pixelVar[2] = {0, 0}; // each member's raw pixel noise variance (0: unknown)
   double smoothing = 0;        // of the patterns' maps (pixels; set by the first step)
};

/// Where the outline puts member 1, relative to g1, in the fit's moves:
/// the turn and the zoom that bring g1 to the outline's geometry and the
/// shift that the outline gives the point of member 1 which g1 puts at the
/// centre c.
struct OutlinePrior {
   double x = 0, y = 0, turn = 0, zoom = 0;
};

OutlinePrior outlinePrior(const Outline &ol, const MemberGeometry &g1, double cx, double cy)
{
   OutlinePrior pr;
   pr.turn = ol.geometry.theta - g1.theta;
   pr.zoom = std::sqrt(std::fabs(ol.geometry.sx * ol.geometry.sy) / std::fabs(g1.sx * g1.sy)) - 1;
   double qx, qy;
   g1.Map().Inverse().Apply(cx, cy, qx, qy);
   ol.geometry.Map().Apply(qx, qy, pr.x, pr.y);
   pr.x -= cx;
   pr.y -= cy;
   return pr;
}

/// The field's support: 1 where both maps and the display mask are
/// non-zero, 0 elsewhere.
Plane fieldSupport(const Plane &X, const Plane &Y, const Plane &mask)
{
   Plane s(X.nx, X.ny);
   for (size_t k = 0; k < s.v.size(); ++k)
      s.v[k] = (X.v[k] != 0 && Y.v[k] != 0 && mask.v[k] != 0) ? 1 : 0;
   return s;
}

/// The cosines and sines of the two chi angles with the offset added, from
/// the field's one combination (ChiCombination): x = -(c0 X + s0 Y),
/// y = s1 X - c1 Y.
struct ChiAngles {
   double c0, s0, c1, s1;
   ChiAngles(const double chi[2], double offset)
   {
      const ChiCombination k(chi[0] + offset, chi[1] + offset);
      c0 = -k.xX;
      s0 = -k.xY;
      c1 = -k.yY;
      s1 = k.yX;
   }
};

/// The combined field (fx, fy), its derivative with respect to the chi
/// offset (dcx, dcy) and the derivative of member 1's map along each move
/// (a[p], dY/dp = -grad Y . v_p), on the support; 0 off it.
struct FieldPatterns {
   Plane fx, fy, dcx, dcy, a[4];
   explicit FieldPatterns(const WorkGrid &g)
      : fx(g.nx, g.ny), fy(g.nx, g.ny), dcx(g.nx, g.ny), dcy(g.nx, g.ny),
        a{Plane(g.nx, g.ny), Plane(g.nx, g.ny), Plane(g.nx, g.ny), Plane(g.nx, g.ny)}
   {
   }
};

/// The patterns of member 0's map X and member 1's Y on the support s0;
/// the derivatives come from the smoothed maps Xs, Ys (gradient gyx, gyy of
/// Ys), so that they carry no noise that correlates with the data.
FieldPatterns fieldPatterns(const Plane &X, const Plane &Y, const Plane &Xs, const Plane &Ys, const Plane &gyx,
                            const Plane &gyy, const Plane &s0, const ChiAngles &ca, double cx, double cy,
                            const WorkGrid &g)
{
   FieldPatterns P(g);
   for (int j = 0; j < g.ny; ++j)
      for (int i = 0; i < g.nx; ++i) {
         const size_t k = i + (size_t)g.nx * j;
         if (s0.v[k] == 0)
            continue;
         const double x = X.v[k], y = Y.v[k];
         P.fx.v[k] = -(ca.c0 * x + ca.s0 * y);
         P.fy.v[k] = ca.s1 * x - ca.c1 * y;
         P.dcx.v[k] = ca.s0 * Xs.v[k] - ca.c0 * Ys.v[k];
         P.dcy.v[k] = ca.c1 * Xs.v[k] + ca.s1 * Ys.v[k];
         const double px = g.xc(i) - cx, py = g.yc(j) - cy;
         const double gx = gyx.v[k], gy = gyy.v[k];
         P.a[0].v[k] = -gx;
         P.a[1].v[k] = -gy;
         P.a[2].v[k] = -(gx * -py + gy * px);
         P.a[3].v[k] = -(gx * px + gy * py);
      }
   return P;
}

/// The block circulations of the field (c, one per block) and of each
/// parameter's pattern (G[p], the field's derivative along parameter p).
struct Circulations {
   std::vector<double> c;
   std::vector<std::vector<double>> G;
};

Circulations circulations(const Blocks &B, const FieldPatterns &P, const ChiAngles &ca, const WorkGrid &g)
{
   const int n = B.size();
   Circulations cs;
   cs.c.resize(n);
   cs.G.assign(kP, std::vector<double>(n));
   // Member 1's map enters the field as (-sin chi0, -cos chi1) Y.
   for (int k = 0; k < n; ++k) {
      cs.c[k] = circulation(B, k, &P.fx, &P.fy, g);
      for (int p = 0; p < 4; ++p)
         cs.G[p][k] = -ca.s0 * circulation(B, k, &P.a[p], nullptr, g) - ca.c1 * circulation(B, k, nullptr, &P.a[p], g);
      cs.G[4][k] = circulation(B, k, &P.dcx, &P.dcy, g);
   }
   return cs;
}

/// C^-1 applied to the patterns (Z[p]) and to the circulations (zc), C the
/// loops' covariance.
struct Whitened {
   std::vector<std::vector<double>> Z;
   std::vector<double> zc;
};

/// Solves for all the right-hand sides together, to a relative residual of
/// tol; warm is used as the starting guess when it belongs to the same
/// loops, and then holds this step's solutions.
Whitened whitened(const Blocks &B, const Circulations &cs, const WorkGrid &g, WarmStart &warm, double tol = 1e-10)
{
   const int n = B.size();
   const LoopCovariance C(B, g);
   constexpr int R = kP + 1;
   std::vector<double> rhs((size_t)n * R), sol((size_t)n * R, 0);
   for (int k = 0; k < n; ++k) {
      for (int p = 0; p < kP; ++p)
         rhs[(size_t)k * R + p] = cs.G[p][k];
      rhs[(size_t)k * R + kP] = cs.c[k];
   }
   if (warm.ci == B.ci && warm.cj == B.cj && warm.sol.size() == sol.size())
      sol = warm.sol;
   // The right-hand sides do not mix in conjugate gradients (each has its
   // own step lengths and its own end), so each is solved on a thread of
   // its own, with the same sums in the same order as all together.
   image::ParallelFor(R, image::ThreadsFor(R), [&](int r) {
      std::vector<double> b1(n), x1(n);
      for (int k = 0; k < n; ++k) {
         b1[k] = rhs[(size_t)k * R + r];
         x1[k] = sol[(size_t)k * R + r];
      }
      C.solve(b1, x1, tol);
      for (int k = 0; k < n; ++k)
         sol[(size_t)k * R + r] = x1[k];
   });
   warm.ci = B.ci;
   warm.cj = B.cj;
   warm.sol = sol;
   Whitened w;
   w.Z.assign(kP, std::vector<double>(n));
   w.zc.resize(n);
   for (int k = 0; k < n; ++k) {
      for (int p = 0; p < kP; ++p)
         w.Z[p][k] = sol[(size_t)k * R + p];
      w.zc[k] = sol[(size_t)k * R + kP];
   }
   return w;
}

/// whitened for the circulations cs[0 .. count - 1] on the same loops B,
/// each from a start of zeros: all their right-hand sides side by side on
/// the pool.
std::vector<Whitened> whitenedCold(const Blocks &B, const Circulations *cs, int count, const WorkGrid &g, double tol)
{
   const int n = B.size();
   const LoopCovariance C(B, g);
   constexpr int R = kP + 1;
   std::vector<Whitened> out(count);
   for (Whitened &w : out) {
      w.Z.assign(kP, std::vector<double>(n));
      w.zc.resize(n);
   }
   image::ParallelFor(count * R, image::ThreadsFor(count * R), [&](int t) {
      const int d = t / R, r = t % R;
      const std::vector<double> &b = r < kP ? cs[d].G[r] : cs[d].c;
      std::vector<double> &x = r < kP ? out[d].Z[r] : out[d].zc;
      std::fill(x.begin(), x.end(), 0.0);
      C.solve(b, x, tol);
   });
   return out;
}

/// The generalised least-squares normal equations M x = r of the step and
/// the circulations' own chi-square cc = c^T C^-1 c.
struct FieldNormals {
   double M[kP][kP], r[kP], cc = 0;
};

FieldNormals fieldNormals(const Circulations &cs, const Whitened &w)
{
   const int n = (int)cs.c.size();
   FieldNormals N;
   for (int k = 0; k < n; ++k)
      N.cc += cs.c[k] * w.zc[k];
   for (int p = 0; p < kP; ++p) {
      N.r[p] = 0;
      for (int k = 0; k < n; ++k)
         N.r[p] -= w.Z[p][k] * cs.c[k];
      for (int q = 0; q < kP; ++q) {
         double m = 0;
         for (int k = 0; k < n; ++k)
            m += w.Z[p][k] * cs.G[q][k];
         N.M[p][q] = m;
      }
   }
   // symmetrise (the two products differ by rounding)
   for (int p = 0; p < kP; ++p)
      for (int q = 0; q < p; ++q)
         N.M[p][q] = N.M[q][p] = 0.5 * (N.M[p][q] + N.M[q][p]);
   return N;
}

/// Adds the outline's place (and its turn and zoom, where it measures
/// them) as further measurements of the shifts, the turn and the zoom, with
/// their covariance, in the units of the unit-noise fit: the weight matrix
/// is the field's noise variance times the inverse of the outline's
/// covariance over the moves it measures. share receives the part of the
/// scores' covariance that the outline adds, in the data's units (0 where it
/// adds none). Adds nothing when that covariance is not positive definite.
void addOutline(FieldNormals &N, const Outline &ol, const OutlinePrior &pr, double noiseVar, double share[kP][kP])
{
   const double prior[4] = {pr.x, pr.y, pr.turn, pr.zoom};
   const bool used[4] = {true, true, ol.turn, ol.zoom};
   double V[4][4] = {}, Vinv[4][4];
   // The zoom enters as a measurement of its own: what correlates it with
   // the place and the turn in the outline's covariance comes mostly from
   // the gradient's lean along member 2's staircase of pixels (an outward
   // offset of a symmetric outline neither moves nor turns it), and it
   // would carry a size offset by the pixel steps into the turn.
   for (int a = 0; a < 4; ++a)
      for (int c = 0; c < 4; ++c)
         V[a][c] = used[a] && used[c] && ((a == 3) == (c == 3)) ? ol.cov[a][c] : (a == c ? 1.0 : 0.0);
   if (!invert4(V, Vinv))
      return;
   for (int a = 0; a < 4; ++a)
      if (used[a] && !(Vinv[a][a] > 0))
         return;
   for (int a = 0; a < 4; ++a)
      for (int c = 0; c < 4; ++c) {
         if (!used[a] || !used[c])
            continue;
         const double w = noiseVar * 0.5 * (Vinv[a][c] + Vinv[c][a]);
         N.M[a][c] += w;
         N.r[a] += w * prior[c];
         N.cc += prior[a] * w * prior[c];
         share[a][c] = noiseVar * w;
      }
}

/// The chi-square after the step x: cc + 2 x.(Z^T c) + x^T M x, with
/// r = -Z^T c; never below 0.
double chiSquareAfter(const FieldNormals &N, const double x[kP])
{
   double chi2 = N.cc;
   for (int p = 0; p < kP; ++p) {
      chi2 -= 2 * x[p] * N.r[p];
      for (int q = 0; q < kP; ++q)
         chi2 += x[p] * N.M[p][q] * x[q];
   }
   return std::max(chi2, 0.0);
}

/// A loop whose residual lies beyond this many robust standard deviations
/// of all the loops' residuals is inconsistent with the rest (a bad pixel,
/// a scratch, dust on its side) and is set aside.
constexpr double kLoopReject = 6.0;

/// A raw pixel this many robust standard deviations from its neighbours'
/// median is a bad pixel (see repairedSlope).
constexpr double kPixelReject = 7.0;

/// The most pixels the work grid has along an axis of the common range.
constexpr double kMaxWorkPixels = 425;

/// The smallest scale magnitude (and the inverse the largest) a start may have.
constexpr double kMinScale = 1e-3;

/// The least and the most smoothing (sigma, pixels) of the maps from which
/// the field fit's patterns are taken (see patternSmoothing).
constexpr double kLeastSmoothing = 1.5, kMostSmoothing = 5.0;

/// The smoothing (sigma, pixels) for the field fit's patterns: the least
/// at which the noise of the smoothed map's gradient (for white noise of
/// pixelVar, sigma_n / (sqrt(8 pi) s^2) per pixel) is a twentieth of the
/// map's own gradient (its rms over the support s0 less that noise, Ys the
/// map smoothed by kLeastSmoothing, gx and gy its gradient per mm), within
/// kLeastSmoothing to kMostSmoothing. A noisy pattern makes the normal
/// matrix too large (the uncertainties too small) and correlates with the
/// data's noise (a bias); a wide smoothing bends a linear field near the
/// support's edge, where it makes a curl the field does not have. The
/// patterns only steer the steps and weigh the loops: the fit still ends
/// where the unsmoothed data's curl is least.
double patternSmoothing(const Plane &gx, const Plane &gy, const Plane &s0, const WorkGrid &g, double pixelVar)
{
   double sum = 0;
   long n = 0;
   for (size_t k = 0; k < s0.v.size(); ++k)
      if (s0.v[k] != 0) {
         sum += gx.v[k] * gx.v[k] * g.hx * g.hx + gy.v[k] * gy.v[k] * g.hy * g.hy;
         ++n;
      }
   const double s2 = kLeastSmoothing * kLeastSmoothing;
   const double noise2 = 2 * pixelVar / (8 * kPi * s2 * s2); // both components' noise at the least smoothing
   const double signal = std::sqrt(std::max(0.0, (n > 0 ? sum / n : 0) - noise2));
   if (!(pixelVar > 0) || !(signal > 0))
      return kLeastSmoothing;
   const double s = std::sqrt(std::sqrt(pixelVar) / (std::sqrt(8 * kPi) * 0.05 * signal));
   return std::max(kLeastSmoothing, std::min(kMostSmoothing, s));
}

/// 1.4826 times the median of |v| (v copied): the standard deviation of a
/// normal sample, unmoved by a few wild values. 0 for an empty v.
double robustSigma(std::vector<double> v)
{
   if (v.empty())
      return 0;
   for (double &x : v)
      x = std::fabs(x);
   std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
   return 1.4826 * v[v.size() / 2];
}

/// Adds to (ux, uy) the derivative of sum_k z[k] c_k with respect to the
/// field (fx, fy) at every pixel, c_k the circulation of block k (see
/// circulation): the trapezoid rule's weights of the loops through it.
void circulationAdjoint(const Blocks &B, const std::vector<double> &z, const WorkGrid &g, Plane &ux, Plane &uy)
{
   const int b = B.b;
   for (int k = 0; k < B.size(); ++k) {
      const double wx = 0.5 * g.hx * z[k], wy = 0.5 * g.hy * z[k];
      const int i0 = B.ci[k] * b, j0 = B.cj[k] * b, i1 = i0 + b, j1 = j0 + b;
      for (int i = i0; i < i1; ++i) {
         ux(i, j0) += wx;
         ux(i + 1, j0) += wx;
         ux(i, j1) -= wx;
         ux(i + 1, j1) -= wx;
      }
      for (int j = j0; j < j1; ++j) {
         uy(i1, j) += wy;
         uy(i1, j + 1) += wy;
         uy(i0, j) -= wy;
         uy(i0, j + 1) -= wy;
      }
   }
}

/// Adds d, a derivative with respect to the work grid's pixels of raw seen
/// through t (see warped), to out as the derivative with respect to raw's
/// pixels (index i + nx j, 0-based): the adjoint of the bilinear sampling
/// that Raster::Warp does inside the data. On an axis with bins of unequal
/// width each work pixel is given to the raw pixel it falls in.
void warpAdjoint(const Plane &d, const TH2D &raw, const AffineMap &t, const WorkGrid &g, std::vector<double> &out)
{
   const int mx = raw.GetNbinsX(), my = raw.GetNbinsY();
   const TAxis &ax = *raw.GetXaxis(), &ay = *raw.GetYaxis();
   const bool uniform = ax.GetXbins()->GetSize() == 0 && ay.GetXbins()->GetSize() == 0;
   const double wx = (ax.GetXmax() - ax.GetXmin()) / mx, wy = (ay.GetXmax() - ay.GetXmin()) / my;
   const AffineMap back = t.Inverse();
   auto add = [&](int i, int j, double v) {
      if (i >= 0 && j >= 0 && i < mx && j < my)
         out[i + (size_t)mx * j] += v;
   };
   for (int j = 0; j < g.ny; ++j)
      for (int i = 0; i < g.nx; ++i) {
         const double v = d(i, j);
         if (v == 0)
            continue;
         double qx, qy;
         back.Apply(g.xc(i), g.yc(j), qx, qy);
         if (!uniform) {
            add(ax.FindFixBin(qx) - 1, ay.FindFixBin(qy) - 1, v);
            continue;
         }
         const double u = (qx - ax.GetXmin()) / wx - 0.5, w = (qy - ay.GetXmin()) / wy - 0.5;
         const int a = (int)std::floor(u), c = (int)std::floor(w);
         const double fu = u - a, fw = w - c;
         add(a, c, v * (1 - fu) * (1 - fw));
         add(a + 1, c, v * fu * (1 - fw));
         add(a, c + 1, v * (1 - fu) * fw);
         add(a + 1, c + 1, v * fu * fw);
      }
}

/// out = Minv S Minv (Minv and S symmetric).
void sandwiched(const double Minv[kP][kP], const double S[kP][kP], double out[kP][kP])
{
   for (int p = 0; p < kP; ++p)
      for (int q = 0; q < kP; ++q) {
         double v = 0;
         for (int a = 0; a < kP; ++a)
            for (int b = 0; b < kP; ++b)
               v += Minv[p][a] * S[a][b] * Minv[b][q];
         out[p][q] = v;
      }
}

/// The step's covariance (data's units) for independent noise of variance
/// pixelVar[m] on member m's raw pixels: M^-1 (S + outline) M^-1, with M the
/// normal matrix (outline included), S the scores' covariance that the raw
/// noise gives, carried through the sampling of each member onto the work
/// grid (bilinear: a resampled member 1 correlates neighbouring pixels and
/// loops, which the loops' model covariance leaves out), the combination of
/// the maps by the chi angles ca and the loops' circulations, and outline
/// the outline's own share (see addOutline). Unlike a scatter of the
/// residuals it does not count what the model leaves of a smooth field (the
/// sampling's interpolation error, the same in every noise realisation) as
/// noise. geometry[m] is how member m is seen on the grid. scores receives
/// S with the outline's share.
void noiseCovariance(const Blocks &B, const Whitened &w, const FieldData &fd, const MemberGeometry geometry[2],
                     const ChiAngles &ca, const double Minv[kP][kP], const double outlineShare[kP][kP],
                     double out[kP][kP], double scores[kP][kP])
{
   const WorkGrid &g = fd.g;
   // per member and parameter: the score's derivative with respect to the raw pixels
   std::vector<double> d[2][kP];
   for (int p = 0; p < kP; ++p) {
      Plane ux(g.nx, g.ny), uy(g.nx, g.ny);
      circulationAdjoint(B, w.Z[p], g, ux, uy);
      // fx = -(c0 X + s0 Y), fy = s1 X - c1 Y
      Plane dm[2] = {Plane(g.nx, g.ny), Plane(g.nx, g.ny)};
      for (size_t k = 0; k < ux.v.size(); ++k) {
         dm[0].v[k] = -ca.c0 * ux.v[k] + ca.s1 * uy.v[k];
         dm[1].v[k] = -ca.s0 * ux.v[k] - ca.c1 * uy.v[k];
      }
      for (int m = 0; m < 2; ++m) {
         const TH2D &raw = *fd.in.slope[m];
         d[m][p].assign((size_t)raw.GetNbinsX() * raw.GetNbinsY(), 0.0);
         warpAdjoint(dm[m], raw, geometry[m].Map(), g, d[m][p]);
      }
   }
   double S[kP][kP] = {};
   for (int m = 0; m < 2; ++m)
      for (int p = 0; p < kP; ++p)
         for (int q = 0; q <= p; ++q) {
            double v = 0;
            const std::vector<double> &a = d[m][p], &b = d[m][q];
            for (size_t k = 0; k < a.size(); ++k)
               v += a[k] * b[k];
            S[p][q] += fd.pixelVar[m] * v;
            if (q != p)
               S[q][p] += fd.pixelVar[m] * v;
         }
   for (int p = 0; p < kP; ++p)
      for (int q = 0; q < kP; ++q) {
         S[p][q] += outlineShare[p][q];
         scores[p][q] = S[p][q];
      }
   sandwiched(Minv, S, out);
}

/// The loops of `all` (in its order) that are kept: those whose lattice cell
/// is not flagged in setAside.
Blocks keptBlocks(const Blocks &all, const std::vector<char> &setAside)
{
   Blocks B;
   B.b = all.b;
   B.NI = all.NI;
   B.NJ = all.NJ;
   B.index.assign(all.index.size(), -1);
   for (int k = 0; k < all.size(); ++k) {
      const size_t cell = all.ci[k] + (size_t)all.NI * all.cj[k];
      if (setAside[cell])
         continue;
      B.index[cell] = B.size();
      B.ci.push_back(all.ci[k]);
      B.cj.push_back(all.cj[k]);
   }
   return B;
}

/// The circulations of the kept loops (kept[k] for the loops of all).
Circulations keptCirculations(const Circulations &all, const std::vector<char> &kept)
{
   Circulations cs;
   cs.G.assign(kP, {});
   for (size_t k = 0; k < all.c.size(); ++k) {
      if (!kept[k])
         continue;
      cs.c.push_back(all.c[k]);
      for (int p = 0; p < kP; ++p)
         cs.G[p].push_back(all.G[p][k]);
   }
   return cs;
}

/// Member m's raw pixel noise variance as white noise on the work grid's
/// pixels would have to be to smooth alike: a raw pixel larger than a work
/// pixel (as geometry shows it) spreads its noise over all the work pixels
/// it covers, so that the smoothed map's noise is that of white noise of
/// pixelVar times the ratio of the areas; a raw pixel no larger than a work
/// pixel is sampled one per work pixel (finer maps are binned first), and
/// its variance counts as it is.
double workPixelVar(const FieldData &fd, int m, const MemberGeometry &geometry)
{
   const TH2D &raw = *fd.in.slope[m];
   const double wx = (raw.GetXaxis()->GetXmax() - raw.GetXaxis()->GetXmin()) / raw.GetNbinsX();
   const double wy = (raw.GetYaxis()->GetXmax() - raw.GetYaxis()->GetXmin()) / raw.GetNbinsY();
   const double area = wx * wy * std::fabs(geometry.sx * geometry.sy) / (fd.g.hx * fd.g.hy);
   return area > 1 ? fd.pixelVar[m] * area : fd.pixelVar[m];
}

/// One step of the field fit at member 1's geometry g1 and chi offset
/// chiOffset, the moves about the centre (cx, cy): the loops inside both
/// maps (eroded by the margin), their circulations and patterns, the
/// generalised least-squares normal equations (with the outline's
/// measurements once the noise is known) and their solution. The loops the
/// last step set aside start out set aside; after each solution every
/// loop's residual is compared with the robust spread of all of them, the
/// loops beyond kLoopReject set aside and the equations solved again, until
/// the set no longer changes (at most 4 solutions), so a loop set aside far
/// from the solution comes back when it fits. Not ok when too few loops
/// remain or the equations are singular; updates fd's warm start and its
/// loops set aside, nothing else.
Step fieldStep(FieldData &fd, const MemberGeometry &g1, double chiOffset, double cx, double cy)
{
   const WorkGrid &g = fd.g;
   Step st;
   const Plane Y = warped(fd.work, *fd.in.slope[1], g1.Map());
   const Plane s0 = fieldSupport(fd.X, Y, fd.mask);
   Plane se = s0;
   erode(se, fd.margin);
   const Blocks all = blocks(se, fd.blockSize);
   st.loops = all.size();
   if (st.loops < 4 * kP)
      return st;

   Plane Ys = smoothed(Y, s0, kLeastSmoothing), gyx, gyy;
   gradient(Ys, s0, g, gyx, gyy);
   if (fd.smoothing == 0)
      fd.smoothing = patternSmoothing(gyx, gyy, s0, g,
                                      0.5 * (workPixelVar(fd, 0, fd.in.geometry[0]) + workPixelVar(fd, 1, g1)));
   if (fd.smoothing != kLeastSmoothing) {
      Ys = smoothed(Y, s0, fd.smoothing);
      gradient(Ys, s0, g, gyx, gyy);
   }
   const Plane Xs = smoothed(fd.X, s0, fd.smoothing);
   const ChiAngles ca(fd.in.chi, chiOffset);
   const Circulations csAll = circulations(all, fieldPatterns(fd.X, Y, Xs, Ys, gyx, gyy, s0, ca, cx, cy, g), ca, g);
   if (fd.setAside.size() != all.index.size())
      fd.setAside.assign(all.index.size(), 0);
   std::vector<double> resAll(all.size());
   for (int round = 0; round < 4; ++round) {
      std::vector<char> kept(all.size());
      for (int k = 0; k < all.size(); ++k)
         kept[k] = !fd.setAside[all.ci[k] + (size_t)all.NI * all.cj[k]];
      const Blocks B = keptBlocks(all, fd.setAside);
      st.loops = B.size();
      st.setAside = all.size() - B.size();
      st.ok = false;
      if (st.loops < 4 * kP)
         return st;
      const Circulations cs = keptCirculations(csAll, kept);
      const Whitened w = whitened(B, cs, g, fd.warm);
      FieldNormals N = fieldNormals(cs, w);
      double share[kP][kP] = {};
      if (fd.outline.ok && fd.noiseVar > 0) {
         const OutlinePrior pr = outlinePrior(fd.outline, g1, cx, cy);
         addOutline(N, fd.outline, pr, fd.noiseVar, share);
         if (fd.outline.zoom) { // the same without the zoom, for the judgement
            Outline sizeless = fd.outline;
            sizeless.zoom = false;
            FieldNormals with = {}, without = {};
            double ignored[kP][kP] = {};
            addOutline(with, fd.outline, pr, fd.noiseVar, ignored);
            addOutline(without, sizeless, pr, fd.noiseVar, ignored);
            for (int p = 0; p < kP; ++p)
               for (int q = 0; q < kP; ++q)
                  st.outlineZoom[p][q] = with.M[p][q] - without.M[p][q];
         }
      }
      if (!solveSPD(N.M, N.r, st.x, st.cov))
         return st;
      st.chi2 = chiSquareAfter(N, st.x);
      st.ok = true;
      for (int k = 0; k < all.size(); ++k) {
         double r = csAll.c[k];
         for (int p = 0; p < kP; ++p)
            r += csAll.G[p][k] * st.x[p];
         resAll[k] = r;
      }
      const double lim = kLoopReject * robustSigma(resAll);
      bool changed = false;
      for (int k = 0; k < all.size(); ++k) {
         const char out = std::fabs(resAll[k]) > lim;
         char &flag = fd.setAside[all.ci[k] + (size_t)all.NI * all.cj[k]];
         changed = changed || flag != out;
         flag = out;
      }
      if (changed && round < 3)
         continue;
      // The set has settled (or the rounds are spent): this is the step.
      // Its noise covariance is wanted where the fit ends, so it is formed
      // only for a step that is small enough to end it (see fieldFit).
      const double var = st.chi2 / std::max(1, st.loops - kP);
      bool small = true;
      for (int p = 0; p < kP; ++p)
         small = small && std::fabs(st.x[p]) <= 0.1 * std::sqrt(var * st.cov[p][p]);
      st.tiled = small && fd.pixelVar[0] > 0 && fd.pixelVar[1] > 0;
      if (st.tiled) {
         const MemberGeometry seen[2] = {fd.in.geometry[0], g1};
         noiseCovariance(B, w, fd, seen, ca, st.cov, share, st.sandwich, st.scores);
         for (int p = 0; p < kP; ++p)
            for (int q = 0; q < kP; ++q)
               st.normal[p][q] = N.M[p][q];
      }
      break;
   }
   return st;
}

/// Whether raw pixel (i, j) (1-based bins of slope) lies on the plate: foot
/// non-zero there when foot has slope's bin counts, else slope non-zero.
bool onFootprint(const TH2D &slope, const TH2D &foot, int i, int j)
{
   if (foot.GetNbinsX() == slope.GetNbinsX() && foot.GetNbinsY() == slope.GetNbinsY())
      return foot.GetBinContent(i, j) != 0;
   return slope.GetBinContent(i, j) != 0;
}

/// Raw maps finer than the work grid needs, binned: k x k raw pixels (k
/// the whole number of raw pixels, as member m's transform shows them, in a
/// work pixel of the grid for the common range, kMaxWorkPixels across)
/// become one, the mean of those on the plate; a binned pixel is on the
/// plate when at least half of its raw pixels are. Averaging keeps the
/// noise's information that sampling a fine map at a coarse grid would
/// throw away. The maps of the member stay as they are (nothing is set)
/// when k < 2.
struct Binned {
   std::unique_ptr<TH2D> slope, foot;
};

Binned binnedBy(const TH2D &slope, const TH2D &foot, int k);

Binned binnedMaps(const TH2D &slope, const TH2D &foot, const MemberGeometry &geom, const AlignInput &in)
{
   Binned b;
   const int nx = slope.GetNbinsX(), ny = slope.GetNbinsY();
   if (foot.GetNbinsX() != nx || foot.GetNbinsY() != ny)
      return b;
   const double rawX = (slope.GetXaxis()->GetXmax() - slope.GetXaxis()->GetXmin()) / nx * std::fabs(geom.sx);
   const double rawY = (slope.GetYaxis()->GetXmax() - slope.GetYaxis()->GetXmin()) / ny * std::fabs(geom.sy);
   const double want = std::max((in.x1 - in.x0), (in.y1 - in.y0)) / kMaxWorkPixels;
   const int k = (int)std::floor(want / std::max(rawX, rawY) + 1e-9);
   if (k < 2 || nx / k < 8 || ny / k < 8)
      return b;
   return binnedBy(slope, foot, k);
}

/// slope and foot (same bin counts, k >= 1) binned k x k as binnedMaps
/// bins them: the mean of the plate's pixels, on the plate when at least
/// half of its raw pixels are. The last nx % k columns (and ny % k rows) are
/// left out. Detached.
Binned binnedBy(const TH2D &slope, const TH2D &foot, int k)
{
   Binned b;
   const int nx = slope.GetNbinsX(), ny = slope.GetNbinsY();
   const int mx = nx / k, my = ny / k;
   const double x0 = slope.GetXaxis()->GetXmin(), y0 = slope.GetYaxis()->GetXmin();
   const double dx = (slope.GetXaxis()->GetXmax() - x0) / nx, dy = (slope.GetYaxis()->GetXmax() - y0) / ny;
   TDirectory::TContext detached(nullptr);
   b.slope = std::make_unique<TH2D>("alignbinned", "", mx, x0, x0 + mx * k * dx, my, y0, y0 + my * k * dy);
   b.foot = std::make_unique<TH2D>("alignbinnedfoot", "", mx, x0, x0 + mx * k * dx, my, y0, y0 + my * k * dy);
   b.slope->SetDirectory(nullptr);
   b.foot->SetDirectory(nullptr);
   // on the framed arrays (row j of bins starts at j (nx + 2)): the same
   // sums in the same order as bin by bin, without a call per raw pixel
   const double *fa = foot.GetArray(), *sa = slope.GetArray();
   double *bs = b.slope->GetArray(), *bf = b.foot->GetArray();
   const size_t W = nx + 2, V = mx + 2;
   long set = 0;
   for (int J = 0; J < my; ++J)
      for (int I = 0; I < mx; ++I) {
         double sum = 0;
         int on = 0;
         for (int j = J * k + 1; j <= J * k + k; ++j)
            for (size_t q = j * W + I * k + 1; q <= j * W + I * k + k; ++q)
               if (fa[q] != 0) {
                  sum += sa[q];
                  ++on;
               }
         if (2 * on >= k * k && on > 0) {
            bs[(J + 1) * V + I + 1] = sum / on;
            bf[(J + 1) * V + I + 1] = 1.0;
            ++set;
         }
      }
   b.slope->SetEntries(set); // as SetBinContent counts them
   b.foot->SetEntries(set);
   return b;
}

/// How badly the field misfits at member 1's geometry g1 and chi offset chi
/// (about the centre (cx, cy)): the loops' circulations less an ordinary
/// least-squares fit of the moves' patterns, as a mean square per loop (no
/// covariance: for telling far-apart transforms apart, where the wrong ones
/// misfit by far more than the noise). x receives the fit's step (ex, ey, w,
/// eps, chi offset; zeros when the patterns do not determine it, and then
/// the misfit is the circulations' own mean square). Infinite when too few
/// loops lie inside both maps. Changes nothing in fd.
double olsMisfitSeen(const FieldData &fd, const Plane &Y, double chi, double cx, double cy, double x[kP]);

double olsMisfit(FieldData &fd, const MemberGeometry &g1, double chi, double cx, double cy, double x[kP])
{
   return olsMisfitSeen(fd, warped(fd.work, *fd.in.slope[1], g1.Map()), chi, cx, cy, x);
}

/// olsMisfit with member 1's map Y already seen through its geometry on the
/// work grid. Reads fd only, so several can run side by side.
double olsMisfitSeen(const FieldData &fd, const Plane &Y, double chi, double cx, double cy, double x[kP])
{
   const WorkGrid &g = fd.g;
   std::fill(x, x + kP, 0.0);
   const Plane s0 = fieldSupport(fd.X, Y, fd.mask);
   Plane se = s0;
   erode(se, fd.margin);
   const Blocks B = blocks(se, fd.blockSize);
   if (B.size() < 4 * kP)
      return INFINITY;
   const Plane Xs = smoothed(fd.X, s0), Ys = smoothed(Y, s0);
   Plane gyx, gyy;
   gradient(Ys, s0, g, gyx, gyy);
   const ChiAngles ca(fd.in.chi, chi);
   const Circulations cs = circulations(B, fieldPatterns(fd.X, Y, Xs, Ys, gyx, gyy, s0, ca, cx, cy, g), ca, g);
   double M[kP][kP] = {}, r[kP] = {}, inv[kP][kP], cc = 0;
   for (int k = 0; k < B.size(); ++k) {
      cc += cs.c[k] * cs.c[k];
      for (int p = 0; p < kP; ++p) {
         r[p] -= cs.G[p][k] * cs.c[k];
         for (int q = 0; q < kP; ++q)
            M[p][q] += cs.G[p][k] * cs.G[q][k];
      }
   }
   if (!solveSPD(M, r, x, inv)) {
      std::fill(x, x + kP, 0.0);
      return cc / B.size();
   }
   double chi2 = cc;
   for (int p = 0; p < kP; ++p) {
      chi2 -= 2 * x[p] * r[p];
      for (int q = 0; q < kP; ++q)
         chi2 += x[p] * M[p][q] * x[q];
   }
   return std::max(chi2, 0.0) / B.size();
}

/// Why the input cannot be aligned (one phrase), or "" when it can.
std::string inputError(const AlignInput &in)
{
   if (!in.slope[0] || !in.slope[1] || !in.footprint[0] || !in.footprint[1])
      return "a slope map or footprint is missing";
   if (!(in.nx >= 1 && in.ny >= 1 && in.x1 > in.x0 && in.y1 > in.y0))
      return "the common grid is empty";
   char buf[200];
   for (int m = 0; m < 2; ++m) {
      const MemberGeometry &q = in.geometry[m];
      if (!(std::isfinite(q.sx) && std::isfinite(q.sy) && std::isfinite(q.theta) && std::isfinite(q.dx) &&
            std::isfinite(q.dy)) ||
          q.sx == 0 || q.sy == 0)
         return m == 0 ? "member 1's transform is not invertible" : "member 2's transform is not invertible";
      // A scale far from 1 leaves the plate a speck or a blow-up of one
      // raw pixel on the grid: nothing a fit can start from.
      const double ax = std::fabs(q.sx), ay = std::fabs(q.sy);
      if (!(ax >= kMinScale && ax <= 1 / kMinScale && ay >= kMinScale && ay <= 1 / kMinScale)) {
         snprintf(buf, sizeof buf, "member %d's scales (%g, %g) lie outside %g to %g, so no fit can start from them",
                  m + 1, q.sx, q.sy, kMinScale, 1 / kMinScale);
         return buf;
      }
   }
   // The fit moves member 1 by one zoom: a stretch in force would be kept
   // unmeasured, so it is refused.
   const MemberGeometry &q1 = in.geometry[1];
   if (std::fabs(std::fabs(q1.sx) / std::fabs(q1.sy) - 1) > 1e-9) {
      snprintf(buf, sizeof buf,
               "member 2 starts stretched (x scale %g, y scale %g), which the fit of one zoom cannot measure; "
               "give it equal scales first",
               q1.sx, q1.sy);
      return buf;
   }
   for (int m = 0; m < 2; ++m) {
      const TH2D &h = *in.slope[m];
      const double *a = h.GetArray();
      const size_t W = h.GetNbinsX() + 2;
      for (int j = 1; j <= h.GetNbinsY(); ++j)
         for (int i = 1; i <= h.GetNbinsX(); ++i) {
            const double v = a[j * W + i];
            if (!std::isfinite(v) && onFootprint(h, *in.footprint[m], i, j)) {
               snprintf(buf, sizeof buf, "member %d's map holds %g at bin (%d, %d)", m + 1, v, i, j);
               return buf;
            }
         }
   }
   return "";
}

/// The median of v[0 .. n - 1] (n > 0; the mean of the middle two for an
/// even n); reorders v.
double medianOf(double *v, int n)
{
   std::nth_element(v, v + n / 2, v + n);
   const double m = v[n / 2];
   return n % 2 == 0 ? 0.5 * (m + *std::max_element(v, v + n / 2)) : m;
}

/// A copy of the raw slope map in which every pixel of the plate (see
/// onFootprint) that lies more than kPixelReject robust standard deviations
/// (robustSigma of all such differences) from the median of its
/// neighbours on the plate (of the 8 around it; at least 3) is bad: a dead or badly
/// fitted pixel, or a scratch up to a pixel wide, would otherwise put its
/// jump into the curl of every loop through it and into the smoothed maps'
/// patterns. On a smooth field with normal noise no pixel lies that far.
/// A bad pixel takes the median of its neighbours that are not bad
/// themselves (the median of all of them where fewer than 3 are good): on a
/// scratch two or three of a pixel's 8 neighbours lie on the scratch too,
/// and the median of all 8 is then one of the largest good values (the
/// field's rise across the 3 x 3 pixels, about 1 urad on the generated
/// bowed plates), the same along the whole scratch, which moved the fit's zoom and
/// shift by about a sigma.
/// count receives the number of pixels replaced, spread the robust standard
/// deviation of the differences (about 1.1 times the pixels' noise, for
/// the median of 8 has a noise of its own). Detached; the caller owns it.
std::unique_ptr<TH2D> repairedSlope(const TH2D &slope, const TH2D &foot, long &count, double &spread)
{
   TDirectory::TContext detached(nullptr);
   auto out = std::make_unique<TH2D>(slope);
   out->SetDirectory(nullptr);
   count = 0;
   const int nx = slope.GetNbinsX(), ny = slope.GetNbinsY(), W = nx + 2;
   const double *a = slope.GetArray();
   std::vector<char> on((size_t)W * (ny + 2), 0);
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i)
         on[i + (size_t)W * j] = onFootprint(slope, foot, i, j) && std::isfinite(a[i + (size_t)W * j]);
   std::vector<double> med((size_t)W * (ny + 2), 0), diff;
   diff.reserve((size_t)nx * ny);
   double nb[9];
   // the values of pixel k's 8 neighbours that `use` takes, into nb; their count
   auto neighbours = [&](size_t k, auto &&use) {
      int n = 0;
      for (int dj = -1; dj <= 1; ++dj)
         for (int di = -1; di <= 1; ++di) {
            const size_t q = k + di + (long)W * dj;
            if ((di != 0 || dj != 0) && use(q))
               nb[n++] = a[q];
         }
      return n;
   };
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) {
         const size_t k = i + (size_t)W * j;
         if (!on[k])
            continue;
         const int n = neighbours(k, [&](size_t q) { return on[q] != 0; });
         if (n < 3) // a lone pixel has no neighbours to judge it by
            continue;
         med[k] = medianOf(nb, n);
         diff.push_back(a[k] - med[k]);
      }
   spread = robustSigma(diff);
   const double lim = kPixelReject * spread;
   if (!(lim > 0))
      return out;
   std::vector<char> bad((size_t)W * (ny + 2), 0);
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) {
         const size_t k = i + (size_t)W * j;
         bad[k] = on[k] && med[k] != 0 && std::fabs(a[k] - med[k]) > lim;
      }
   double *b = out->GetArray();
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) {
         const size_t k = i + (size_t)W * j;
         if (!bad[k])
            continue;
         const int n = neighbours(k, [&](size_t q) { return on[q] && !bad[q]; });
         b[k] = n >= 3 ? medianOf(nb, n) : med[k];
         ++count;
      }
   return out;
}

/// The raw pixels' noise variance of the slope map on the plate (see
/// onFootprint): the robust variance (robustSigma) of the second difference
/// across both axes, (1, -2, 1) x (1, -2, 1) / 6, at every pixel whose 3 x 3
/// neighbourhood lies on the plate. The difference takes off every part of
/// the field that is at most linear along one of the axes (a bow, a
/// cylinder bend, a tilt) and leaves normal noise of sigma with sigma, so a
/// curved field on coarse pixels does not count as noise, as it does in the
/// spread from the neighbours' median (a part in 10 of the variance at 0.5
/// urad on 0.02 mm pixels, a third on 0.0425 mm). fallback when fewer than
/// 100 pixels qualify.
double pixelNoiseVariance(const TH2D &slope, const TH2D &foot, double fallback)
{
   const int nx = slope.GetNbinsX(), ny = slope.GetNbinsY();
   const size_t W = nx + 2;
   const double *a = slope.GetArray();
   std::vector<char> on(W * (ny + 2), 0);
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i)
         on[i + W * j] = onFootprint(slope, foot, i, j) && std::isfinite(a[i + W * j]);
   std::vector<double> d;
   d.reserve((size_t)nx * ny);
   static const double k[3] = {1, -2, 1};
   for (int j = 2; j < ny; ++j)
      for (int i = 2; i < nx; ++i) {
         bool all = true;
         double v = 0;
         // hot loop: the 3 x 3 stencil
         for (int dj = -1; dj <= 1 && all; ++dj)
            for (int di = -1; di <= 1; ++di) {
               const size_t q = i + di + W * (j + dj);
               if (!on[q]) {
                  all = false;
                  break;
               }
               v += k[di + 1] * k[dj + 1] * a[q];
            }
         if (all)
            d.push_back(v / 6);
      }
   if (d.size() < 100)
      return fallback * fallback;
   const double sd = robustSigma(d);
   return sd * sd;
}

/// The work grid: the common range in pixels about as large as member 0's
/// raw pixels as its transform shows them, never smaller than the common
/// grid's, and at most kMaxWorkPixels across (finer raw maps are binned
/// first, see binnedMaps), so the loops keep their size in mm and the time
/// does not grow with the detector's pixel count.
WorkGrid workGrid(const AlignInput &in)
{
   WorkGrid g;
   const TH2D &r0 = *in.slope[0];
   const double s0 = std::sqrt(std::fabs(in.geometry[0].sx * in.geometry[0].sy));
   const double rx = (r0.GetXaxis()->GetXmax() - r0.GetXaxis()->GetXmin()) / r0.GetNbinsX() * s0;
   const double ry = (r0.GetYaxis()->GetXmax() - r0.GetYaxis()->GetXmin()) / r0.GetNbinsY() * s0;
   const double hx = std::max({(in.x1 - in.x0) / in.nx, rx, (in.x1 - in.x0) / kMaxWorkPixels}),
                hy = std::max({(in.y1 - in.y0) / in.ny, ry, (in.y1 - in.y0) / kMaxWorkPixels});
   g.nx = std::max(1, (int)std::lround((in.x1 - in.x0) / hx));
   g.ny = std::max(1, (int)std::lround((in.y1 - in.y0) / hy));
   g.x0 = in.x0;
   g.y0 = in.y0;
   g.hx = (in.x1 - in.x0) / g.nx;
   g.hy = (in.y1 - in.y0) / g.ny;
   return g;
}

/// The coarse stage on the footprints: member 1's footprint brought onto
/// member 0's by area and centroid (zoom and shift) and, for a footprint
/// that is not round, by the outline's signature (turn).
class CoarseStage {
public:
   CoarseStage(Raster &work, const AlignInput &in, const WorkGrid &g) : fWork(work), fIn(in), fGrid(g) {}
   /// Runs the stage from member 1's starting geometry; returns why it
   /// failed, or "" (then Geometry() holds member 1's geometry found).
   std::string Run(double turnLimit)
   {
      fF0 = warped(fWork, *fIn.footprint[0], fIn.geometry[0].Map());
      fM0 = moments(fF0, fGrid);
      fG1 = fIn.geometry[1];
      see();
      if (fM0.n == 0 || fM1.n == 0)
         return fM0.n == 0 ? "member 1's footprint lies outside the common grid"
                           : "member 2's footprint lies outside the common grid";
      long overlap = 0;
      for (size_t k = 0; k < fF0.v.size(); ++k)
         overlap += fF0.v[k] != 0 && fF1.v[k] != 0;
      if (overlap == 0)
         return "the footprints do not overlap with the transform in force";
      if (!matchMoments())
         return "member 2's footprint left the common grid";
      const MemberGeometry matched = fG1;
      const std::vector<double> turns = candidateTurns(turnLimit);
      fCandidates.clear();
      for (double w : turns) {
         fG1 = moved(matched, Moves{0, 0, w, 0}, fM0.cx, fM0.cy);
         if (see() && matchMoments() && matchMoments())
            fCandidates.push_back(fG1);
      }
      if (fCandidates.empty())
         return "member 2's footprint left the common grid";
      fG1 = fCandidates.front();
      see();
      return "";
   }
   /// The geometries the outline allows (the best first; one for a round
   /// footprint or an outline without symmetry); Choose picks one.
   const std::vector<MemberGeometry> &Candidates() const { return fCandidates; }
   void Choose(size_t k)
   {
      fG1 = fCandidates.at(k);
      see();
   }
   /// Member 1's geometry g1 instead of the one found (the field's turn of
   /// a round plate, see fieldTurn).
   void Use(const MemberGeometry &g1)
   {
      fG1 = g1;
      see();
   }
   /// Whether the outline turned member 1 by more than the capture range's
   /// turn (then the turn's capture range counts from the outline's turn).
   bool TurnedByOutline() const { return fOutlineTurned; }
   const MemberGeometry &Geometry() const { return fG1; }
   /// Member 0's footprint on the work grid (non-zero inside).
   const Plane &Footprint0() const { return fF0; }
   /// Member 0's footprint's centroid: the centre of all the moves.
   double Cx() const { return fM0.cx; }
   double Cy() const { return fM0.cy; }
   /// Whether the outline said nothing about the turn (set by Run's first pass).
   bool Round() const { return fRound; }

private:
   /// Member 1's footprint and its moments through the current geometry;
   /// false when it has left the grid.
   bool see()
   {
      fF1 = warped(fWork, *fIn.footprint[1], fG1.Map());
      fM1 = moments(fF1, fGrid);
      return fM1.n != 0;
   }
   /// Zooms member 1 about its centroid to member 0's area, then moves
   /// the centroid onto member 0's.
   bool matchMoments()
   {
      Moves mv;
      mv.eps = std::sqrt(fM0.n / fM1.n) - 1;
      mv.ex = fM0.cx - fM1.cx;
      mv.ey = fM0.cy - fM1.cy;
      const MemberGeometry z = moved(fG1, Moves{0, 0, 0, mv.eps}, fM1.cx, fM1.cy);
      fG1 = moved(z, Moves{mv.ex, mv.ey, 0, 0}, fM0.cx, fM0.cy);
      return see();
   }
   /// The turns about the centre that lay member 1's outline signature on
   /// member 0's: none (0) when either footprint is round; the best within
   /// turnLimit when that is as good as the best anywhere; otherwise every
   /// turn of the circle that is (signatureCandidates), so a plate put back
   /// another way round is found.
   std::vector<double> candidateTurns(double turnLimit)
   {
      const std::vector<double> a = signature(fF0, fGrid, fM0), b = signature(fF1, fGrid, fM1);
      // A disk's outline varies by the pixel steps alone; a shape that
      // says something about its turn varies by far more.
      fRound = a.empty() || b.empty() || rms(a) < 0.01 || rms(b) < 0.01;
      fOutlineTurned = false;
      if (fRound)
         return {0.0};
      std::vector<double> turns = signatureCandidates(a, b);
      const double near = signatureTurn(a, b, turnLimit);
      // the nearest candidate within the limit stands for itself
      for (double &w : turns)
         if (std::fabs(w - near) < 2 * kPi / 180)
            w = near;
      for (double w : turns)
         fOutlineTurned = fOutlineTurned || std::fabs(w) > turnLimit;
      if (turns.empty())
         turns.push_back(near);
      return turns;
   }

   Raster &fWork;
   const AlignInput &fIn;
   const WorkGrid &fGrid;
   Plane fF0, fF1;      // the footprints on the work grid
   Moments fM0, fM1;    // and their moments
   MemberGeometry fG1;  // member 1's geometry as the stage moves it
   std::vector<MemberGeometry> fCandidates; // the geometries the outline allows
   bool fRound = false, fOutlineTurned = false;
};

/// The display mask looked up at the work grid's pixel centres: 1 where it
/// is non-zero, 0 where it is zero or the centre lies outside its range.
Plane displayMask(const TH2D &mask, const WorkGrid &g)
{
   Plane m(g.nx, g.ny);
   for (int j = 0; j < g.ny; ++j)
      for (int i = 0; i < g.nx; ++i) {
         const int bx = mask.GetXaxis()->FindFixBin(g.xc(i)), by = mask.GetYaxis()->FindFixBin(g.yc(j));
         const bool inside = bx >= 1 && bx <= mask.GetNbinsX() && by >= 1 && by <= mask.GetNbinsY();
         m(i, j) = inside && mask.GetBinContent(bx, by) != 0 ? 1 : 0;
      }
   return m;
}

/// How each member's footprint foot[m] lies on the common grid: its raw
/// pixels' size and turn through geometry[m].
EdgeGrids edgeGrids(const TH2D *const foot[2], const MemberGeometry geometry[2])
{
   EdgeGrids eg;
   for (int m = 0; m < 2; ++m) {
      const TH2D &f = *foot[m];
      const MemberGeometry &q = geometry[m];
      const double hx = (f.GetXaxis()->GetXmax() - f.GetXaxis()->GetXmin()) / f.GetNbinsX() * std::fabs(q.sx);
      const double hy = (f.GetYaxis()->GetXmax() - f.GetYaxis()->GetXmin()) / f.GetNbinsY() * std::fabs(q.sy);
      eg.h[m] = std::sqrt(hx * hy);
      eg.theta[m] = q.theta;
   }
   return eg;
}

/// Whether the footprint foot (non-zero inside) reaches the first or the
/// last row or column of its bins: a plate that runs off the map, whose
/// edge there is the map's.
bool touchesBorder(const TH2D &foot)
{
   const int nx = foot.GetNbinsX(), ny = foot.GetNbinsY();
   for (int i = 1; i <= nx; ++i)
      if (foot.GetBinContent(i, 1) != 0 || foot.GetBinContent(i, ny) != 0)
         return true;
   for (int j = 1; j <= ny; ++j)
      if (foot.GetBinContent(1, j) != 0 || foot.GetBinContent(nx, j) != 0)
         return true;
   return false;
}

/// touchesBorder for a footprint on the work grid.
bool touchesBorder(const Plane &foot)
{
   for (int i = 0; i < foot.nx; ++i)
      if (foot(i, 0) != 0 || foot(i, foot.ny - 1) != 0)
         return true;
   for (int j = 0; j < foot.ny; ++j)
      if (foot(0, j) != 0 || foot(foot.nx - 1, j) != 0)
         return true;
   return false;
}

/// The outline fit from the coarse stage's end: on the work grid
/// (outlineFit, on member 0's footprint made 0/1 and smoothed by one pixel;
/// each footprint's edge steps by its raw map's pixels as its transform
/// shows them); then, from there, on the crossings of the raw footprints
/// with their rows and columns (crossingFit), which see the edges at their
/// own pixels and to a fraction of one, where a member's raw footprint
/// rawFoot[m] is finer than the work grid (binned for it) or the outline
/// gives the turn (then, at the work grid's own pixels, only the turn is
/// the crossings'). The work grid's fit stands where the crossings' fails.
/// A long straight edge slanted against a member's pixels is a staircase of
/// a few steps there: the smoothed footprints' fit lays a line through the
/// treads, which tilts with where the steps fall along the edge (a
/// flat-cut disk's 3.85 mm flat at 1.2 degrees to the pixels, four steps,
/// by about 0.03 degrees, to either side as the plate lies on the pixels),
/// while the crossings at the risers pin the edge to a small fraction of a
/// pixel. With the edges' offsets fitted beside the turn, the crossings'
/// turn no longer follows a shortened side's offset either. A round
/// outline, whose turn is the field's, keeps the work grid's fit at the
/// work grid's own pixels.
Outline outlineAfter(const CoarseStage &coarse, Raster &work, const AlignInput &in, const WorkGrid &g,
                     const TH2D *const rawFoot[2])
{
   Plane b0 = coarse.Footprint0();
   for (double &v : b0.v)
      v = v != 0 ? 1 : 0;
   const MemberGeometry geometry[2] = {in.geometry[0], coarse.Geometry()};
   const Plane S0 = smoothed(b0, Plane(g.nx, g.ny, 1), 1.0);
   const EdgeGrids eg0 = edgeGrids(in.footprint, geometry);
   Outline o = outlineFit(work, S0, *in.footprint[1], coarse.Geometry(), coarse.Cx(), coarse.Cy(), g, !coarse.Round(),
                          eg0);
   // The size counts only where no footprint is cut short: on its raw map
   // (before or after binning) or on the common grid.
   const bool clipped = touchesBorder(*rawFoot[0]) || touchesBorder(*rawFoot[1]) ||
                        touchesBorder(*in.footprint[0]) || touchesBorder(*in.footprint[1]) || touchesBorder(b0) ||
                        touchesBorder(warped(work, *in.footprint[1], coarse.Geometry().Map()));
   o.zoom = o.ok && !clipped;
   const bool finer = rawFoot[0] != in.footprint[0] || rawFoot[1] != in.footprint[1]; // binned for the grid
   if (!o.ok || (!finer && !o.turn))
      return o;
   const EdgeGrids eg = edgeGrids(rawFoot, geometry);
   Outline c = crossingFit(edgeMap(*rawFoot[0], in.geometry[0], eg.h[0]), *rawFoot[1], o.geometry, coarse.Cx(),
                           coarse.Cy(), o.turn, eg);
   c.zoom = c.ok && !clipped;
   if (!c.ok)
      return o;
   if (finer)
      return c;
   // At the work grid's own pixels only the turn is the crossings': the
   // shifts and the zoom come from the smoothed footprints again, with the
   // turn held at the crossings' (their place and size rest on every pixel
   // of the edge, the crossings' on the few that see it closely). The turn's
   // error then carries into the shifts and the zoom as it did in the fit
   // that found them with the turn (the regression k on the turn there).
   MemberGeometry held = o.geometry;
   held.theta = c.geometry.theta;
   Outline h = outlineFit(work, S0, *in.footprint[1], held, coarse.Cx(), coarse.Cy(), g, false, eg0);
   if (!h.ok || !(o.cov[2][2] > 0))
      return o;
   const double vt = c.cov[2][2];
   double k[4] = {};
   for (int a : {0, 1, 3})
      k[a] = o.cov[a][2] / o.cov[2][2];
   for (int a : {0, 1, 3}) {
      for (int b : {0, 1, 3})
         h.cov[a][b] += k[a] * k[b] * vt;
      h.cov[a][2] = h.cov[2][a] = k[a] * vt;
   }
   h.cov[2][2] = vt;
   h.turn = true;
   h.sigmaTurn = std::sqrt(vt);
   h.zoom = o.zoom;
   return h;
}

Moves limitedMoves(const Step &st, double &dchi);

/// The side of the coarse field stage's pixels (mm): a few times finer than
/// the features that tell a turn (bumps of a few tenths of a mm), so that
/// the coarse loops see them, and coarse enough that the whole circle of
/// turns costs little. The coarse grid has kCoarseMin to kCoarseMax pixels
/// across the common range, so tiny and huge ranges still get a grid.
constexpr double kCoarsePixel = 0.1;
constexpr double kCoarseMin = 48, kCoarseMax = 256;

/// The coarse stage's turns: a scan of the whole circle in kTurnScan steps,
/// the kTurnRefined lowest local minima refined by kTurnSteps least-squares
/// steps; two refined turns at least kTurnDistinct apart are different
/// answers, and the best counts as picked by the field only when the other
/// misfits at least kTurnSeparation times as much (the loops' noise alone,
/// resampled at another turn, varies by less than a factor of 2).
constexpr double kTurnScan = 10 * kPi / 180, kTurnDistinct = 15 * kPi / 180, kTurnSeparation = 3;
constexpr int kTurnRefined = 4, kTurnSteps = 8;

/// The coarse grid over the common range: square-ish pixels of kCoarsePixel
/// (within kCoarseMin to kCoarseMax across the longer side), never finer
/// than the work grid g.
WorkGrid coarseGrid(const AlignInput &in, const WorkGrid &g)
{
   const double span = std::max(in.x1 - in.x0, in.y1 - in.y0);
   const double h = std::max({std::min(kCoarsePixel, span / kCoarseMin), span / kCoarseMax, g.hx, g.hy});
   WorkGrid c;
   c.nx = std::max(1, (int)std::lround((in.x1 - in.x0) / h));
   c.ny = std::max(1, (int)std::lround((in.y1 - in.y0) / h));
   c.x0 = in.x0;
   c.y0 = in.y0;
   c.hx = (in.x1 - in.x0) / c.nx;
   c.hy = (in.y1 - in.y0) / c.ny;
   return c;
}

/// Member m's maps binned for the coarse grid c: k x k raw pixels (k the
/// whole number of raw pixels, as the member's transform shows them, in a
/// coarse pixel) become one (binnedBy), so that the noise is averaged
/// rather than sampled. Nothing is set when k < 2, the footprint has other
/// bin counts, or fewer than 8 binned pixels would remain along an axis.
Binned coarseBinned(const AlignInput &in, int m, const WorkGrid &c)
{
   const TH2D &slope = *in.slope[m], &foot = *in.footprint[m];
   const int nx = slope.GetNbinsX(), ny = slope.GetNbinsY();
   if (foot.GetNbinsX() != nx || foot.GetNbinsY() != ny)
      return Binned();
   const MemberGeometry &q = in.geometry[m];
   const double rawX = (slope.GetXaxis()->GetXmax() - slope.GetXaxis()->GetXmin()) / nx * std::fabs(q.sx);
   const double rawY = (slope.GetYaxis()->GetXmax() - slope.GetYaxis()->GetXmin()) / ny * std::fabs(q.sy);
   const int k = (int)std::floor(std::min(c.hx, c.hy) / std::max(rawX, rawY) + 1e-9);
   if (k < 2 || nx / k < 8 || ny / k < 8)
      return Binned();
   return binnedBy(slope, foot, k);
}

/// A turn of member 1 about the centre, relative to the coarse stage's
/// geometry, and the field's misfit there (olsMisfit).
struct TurnCandidate {
   double w = 0, misfit = INFINITY;
};

/// The turn w refined on the coarse field fd: from member 1's geometry
/// start turned by w about (cx, cy) and no chi offset, kTurnSteps
/// least-squares steps of all the moves and the chi offset (each limited as
/// the fine fit limits its steps, the chi offset kept within lim.chi); the
/// turn reached (within one turn) and the misfit there. Infinite misfit
/// when too few loops lie inside both maps on the way.
TurnCandidate refinedTurn(FieldData &fd, const MemberGeometry &start, double w, double cx, double cy,
                          const AlignLimits &lim)
{
   MemberGeometry g1 = moved(start, Moves{0, 0, w, 0}, cx, cy);
   double chi = 0;
   Step st;
   TurnCandidate c;
   for (int it = 0; it < kTurnSteps; ++it) {
      if (!std::isfinite(olsMisfit(fd, g1, chi, cx, cy, st.x)))
         return c;
      double dchi;
      g1 = moved(g1, limitedMoves(st, dchi), cx, cy);
      chi = std::max(-lim.chi, std::min(lim.chi, chi + dchi));
   }
   c.misfit = olsMisfit(fd, g1, chi, cx, cy, st.x);
   c.w = std::remainder(g1.theta - start.theta, 2 * kPi);
   return c;
}

/// What the field says about a round plate's turn: an error (the field
/// fits two turns alike), or member 1's geometry turned as the field has it
/// (turned set) or left as it was (the field's turn lies near the start's).
struct FieldTurn {
   std::string error;
   bool turned = false;
   MemberGeometry geometry;
};

/// The coarse stage of a round plate's turn, from the field: on the coarse
/// grid (coarseGrid; both members' maps binned to it, coarseBinned; loops of
/// 2 coarse pixels inside both footprints less one pixel, the display mask
/// applied) member 1 at geometry start (the footprints' match, centred on
/// (cx, cy)) is turned about the centre over the whole circle in steps of
/// kTurnScan, and at each turn the field's misfit after a least-squares fit
/// of the moves and the chi offset is taken (olsMisfit: the combined field
/// of member 0's map and member 1's turned map with the chi angles and the
/// offset, as the fine fit combines them). The lowest local minima are
/// refined (refinedTurn). When another refined turn, kTurnDistinct or more
/// from the best, misfits less than kTurnSeparation times the best, the
/// field does not tell them apart (a field with a symmetry on a disk, such
/// as a sphere, a saddle or a cylinder): error "the field does not
/// determine the rotation (turns A and B degrees fit it alike)". Otherwise,
/// when the best turn lies more than half the capture range's turn from the
/// start, geometry is start turned by it about the centre (turned); nearer,
/// the start stays, for the fine fit captures it. Nothing is decided (no
/// error, not turned) when too few coarse loops lie inside both maps at
/// every turn. Reads in, changes nothing.
FieldTurn fieldTurn(const AlignInput &in, const WorkGrid &g, const MemberGeometry &start, double cx, double cy,
                    const AlignLimits &lim)
{
   FieldTurn ft;
   ft.geometry = start;
   const WorkGrid c = coarseGrid(in, g);
   AlignInput coarse = in;
   Binned binned[2];
   for (int m = 0; m < 2; ++m) {
      binned[m] = coarseBinned(in, m, c);
      if (binned[m].slope) {
         coarse.slope[m] = binned[m].slope.get();
         coarse.footprint[m] = binned[m].foot.get();
      }
   }
   const std::unique_ptr<Raster> work = workRaster(c);
   FieldData fd(c, *work, coarse);
   fd.blockSize = 2;
   fd.margin = 1;
   if (in.mask)
      fd.mask = displayMask(*in.mask, c);

   const int n = (int)std::lround(2 * kPi / kTurnScan);
   std::vector<double> scan(n);
   // member 1 seen at every turn of the scan (the warps on this thread),
   // then the misfits side by side on the pool
   std::vector<Plane> seen(n);
   for (int k = 0; k < n; ++k)
      seen[k] = warped(fd.work, *fd.in.slope[1], moved(start, Moves{0, 0, (k - n / 2) * kTurnScan, 0}, cx, cy).Map());
   image::ParallelFor(n, image::ThreadsFor(n), [&](int k) {
      double x[kP];
      scan[k] = olsMisfitSeen(fd, seen[k], 0, cx, cy, x);
   });
   std::vector<Plane>().swap(seen);
   std::vector<std::pair<double, int>> minima; // misfit, scan index
   for (int k = 0; k < n; ++k)
      if (std::isfinite(scan[k]) && scan[k] <= scan[(k + n - 1) % n] && scan[k] <= scan[(k + 1) % n])
         minima.push_back({scan[k], k});
   std::sort(minima.begin(), minima.end());
   std::vector<TurnCandidate> found;
   for (size_t q = 0; q < minima.size() && q < (size_t)kTurnRefined; ++q) {
      const TurnCandidate t = refinedTurn(fd, start, (minima[q].second - n / 2) * kTurnScan, cx, cy, lim);
      if (std::isfinite(t.misfit))
         found.push_back(t);
   }
   if (found.empty())
      return ft;
   std::sort(found.begin(), found.end(),
             [](const TurnCandidate &a, const TurnCandidate &b) { return a.misfit < b.misfit; });
   const TurnCandidate &best = found.front();
   for (const TurnCandidate &t : found) {
      if (std::fabs(std::remainder(t.w - best.w, 2 * kPi)) < kTurnDistinct)
         continue;
      if (!(t.misfit > kTurnSeparation * best.misfit)) {
         char buf[160];
         snprintf(buf, sizeof buf,
                  "the field does not determine the rotation (turns %.1f and %.1f degrees fit it alike)",
                  std::remainder(start.theta + best.w, 2 * kPi) * 180 / kPi,
                  std::remainder(start.theta + t.w, 2 * kPi) * 180 / kPi);
         ft.error = buf;
         return ft;
      }
      break; // the next best distinct turn misfits by far more
   }
   if (std::fabs(best.w) > 0.5 * lim.rotation) {
      ft.turned = true;
      ft.geometry = moved(start, Moves{0, 0, best.w, 0}, cx, cy);
   }
   return ft;
}

/// The field fit's state: the last step (its covariance holds at the
/// solution, for its step was far below the uncertainties), member 1's
/// geometry and the chi offset reached, the steps taken and how it ended.
struct FineFit {
   Step last;
   MemberGeometry geometry;
   double chi = 0;
   int steps = 0;
   bool converged = false, ranOff = false;
   std::string error; // the step failed or the fit did not converge
   /// The noise variance per loop that the last step's residual gives.
   double Variance() const { return last.chi2 / std::max(1, last.loops - kP); }
};

/// The step st as moves, each limited so that a far start does not
/// overshoot; dchi receives the limited chi step.
Moves limitedMoves(const Step &st, double &dchi)
{
   Moves mv;
   mv.ex = std::max(-0.25, std::min(0.25, st.x[0]));
   mv.ey = std::max(-0.25, std::min(0.25, st.x[1]));
   mv.w = std::max(-0.05, std::min(0.05, st.x[2]));
   mv.eps = std::max(-0.02, std::min(0.02, st.x[3]));
   dchi = std::max(-0.05, std::min(0.05, st.x[4]));
   return mv;
}

/// Whether every part of the step is below `part` of its uncertainty
/// (noise variance var).
bool negligible(const Step &st, double var, double part = 0.02)
{
   for (int p = 0; p < kP; ++p)
      if (std::fabs(st.x[p]) > part * std::sqrt(var * st.cov[p][p]))
         return false;
   return true;
}

/// The Gauss-Newton loop of the field fit from member 1's geometry g1 and
/// no chi offset, about the centre (cx, cy). Stops when converged, after
/// lim.iterations steps, or when the turn or the chi offset runs past its
/// limit (ranOff; the capture-range check reports it).
FineFit fieldFit(FieldData &fd, const MemberGeometry &g1, double cx, double cy, const AlignLimits &lim)
{
   FineFit f;
   f.geometry = g1;
   int it = 0;
   for (; it < lim.iterations && !f.converged; ++it) {
      f.last = fieldStep(fd, f.geometry, f.chi, cx, cy);
      if (!f.last.ok) {
         f.error = f.last.loops < 4 * kP ? "too few loops lie inside both footprints"
                                         : "the field does not determine the transform";
         return f;
      }
      const double var = f.Variance();
      fd.noiseVar = var;
      double dchi;
      const Moves mv = limitedMoves(f.last, dchi);
      f.geometry = moved(f.geometry, mv, cx, cy);
      f.chi += dchi;
      // Loops at the edge of the support come and go as the geometry moves
      // by a hair, which can leave the steps cycling at a few hundredths
      // of a sigma: after 10 steps a tenth of a sigma counts as converged.
      f.converged = negligible(f.last, var) || (it >= 10 && negligible(f.last, var, 0.1));
      if (std::fabs(f.chi) > lim.chi || std::fabs(f.geometry.theta - fd.turnReference) > lim.rotation) {
         f.ranOff = true;
         break;
      }
   }
   f.steps = it;
   if (!f.ranOff && (!f.converged || !f.last.ok)) {
      char buf[160];
      snprintf(buf, sizeof buf, "the field fit did not converge in %d steps", it);
      f.error = buf;
   }
   return f;
}

/// The geometric mean of a geometry's two scales' magnitudes.
double scaleOf(const MemberGeometry &q)
{
   return std::sqrt(std::fabs(q.sx * q.sy));
}

/// Why the geometry g1 and chi offset found lie outside the limits from
/// the start (the turn from turnFrom's: the outline's when the outline
/// turned member 1 further than the limits, the field's when it turned a
/// round plate), or "" when they lie inside.
std::string captureRangeError(const MemberGeometry &turnFrom, const MemberGeometry &start, const MemberGeometry &g1,
                              double chi, double cx, double cy, const AlignLimits &lim)
{
   const double zoom = scaleOf(g1) / scaleOf(start);
   const double turn = g1.theta - turnFrom.theta;
   // A shift counts as outside only when both the shift itself and the
   // move of the plate's centre are: a turn about the origin moves the shift
   // with it, a turn about the plate's centre the centre not at all.
   double qx, qy, px, py;
   start.Map().Inverse().Apply(cx, cy, qx, qy);
   g1.Map().Apply(qx, qy, px, py);
   const double shifted =
      std::min(std::hypot(g1.dx - start.dx, g1.dy - start.dy), std::hypot(px - cx, py - cy));
   if (!(shifted > lim.shift || std::fabs(turn) > lim.rotation || std::fabs(zoom - 1) > lim.zoom ||
         std::fabs(chi) > lim.chi))
      return "";
   char buf[200];
   snprintf(buf, sizeof buf,
            "the fit ends outside the capture range (shift %.3f mm, turn %.2f degrees, zoom %.4f, chi %.2f "
            "degrees from the start%s)",
            shifted, turn * 180 / kPi, zoom, chi * 180 / kPi,
            turnFrom.theta != start.theta ? "; the turn from the one the outline or the field gave" : "");
   return buf;
}

/// One-sigma uncertainties of the zoom, rotation, dx and dy of geometry g1
/// (scale s1) from the moves' covariance cov (unit noise) and the noise
/// variance var. theta = theta0 + w, s = s0 (1 + eps),
/// d = c + (1 + eps) R(w) (d0 - c) + e; at the solution d/dw d = J (d - c)
/// and d/deps d = (d - c).
void geometrySigmas(const double cov[kP][kP], double var, const MemberGeometry &g1, double s1, double cx,
                    double cy, double sig[4], double corr[4][4] = nullptr)
{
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
   double C[4][4];
   for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b) {
         double v = 0;
         for (int p = 0; p < kP; ++p)
            for (int q = 0; q < kP; ++q)
               v += Jm[a][p] * cov[p][q] * Jm[b][q];
         C[a][b] = v;
      }
   for (int a = 0; a < 4; ++a)
      sig[a] = std::sqrt(std::max(0.0, C[a][a] * var));
   if (corr) // the correlations of the four (1 on the diagonal, 0 beside a zero variance)
      for (int a = 0; a < 4; ++a)
         for (int b = 0; b < 4; ++b) {
            const double d = std::sqrt(std::max(0.0, C[a][a]) * std::max(0.0, C[b][b]));
            corr[a][b] = a == b ? 1.0 : d > 0 ? std::max(-1.0, std::min(1.0, C[a][b] / d)) : 0.0;
         }
}

/// The largest uncertainty of each move (ex, ey, w, eps, chi) that still
/// counts as determined: beyond it the field and outline leave the move to
/// the noise, and an answer would be a guess.
constexpr double kDetermined[kP] = {0.05, 0.05, 1 * kPi / 180, 0.005, 1 * kPi / 180};

/// A direction of the field's information whose eigenvalue is at most this
/// share of what its moves carry singly (the diagonal of the information,
/// weighted by the direction's components) is one where the moves cancel:
/// what is left there is the patterns' own approximations, whose share does
/// not depend on the noise (so in units of a smaller noise it grows, as on
/// fine raw maps binned to the work grid). On generated pairs a cylinder's
/// zoom and chi offset leave a share of 6e-5 to 4e-4 (at 0.5 urad on 425
/// and on 1700 raw pixels alike); directions the field determines keep
/// 0.007 or more (the disk's turn and chi offset; 0.08 or more on the
/// outlines with corners).
constexpr double kCancelled = 2e-3;

/// Two of the outline's turns fit the field alike when the larger misfit
/// (olsMisfit at chi offset 0) is at most this many times the smaller: the one's excess
/// over the other is then a tenth of the noise's share or less. On
/// generated pairs of second-order fields the half turn's misfit lies
/// within 4 % of the true turn's; a wrong turn of a field that fixes it
/// misfits 1.19 times as much at 5 urad of noise and 16 times at 0.5.
constexpr double kTurnsAlike = 1.1;

/// How many realisations of the maps' noise noiseInformation draws.
constexpr int kNoiseDraws = 3;

/// What the maps' noise alone puts into the field fit's information: the
/// mean over the draws and each draw, in the units of the fit's unit-noise
/// normal matrix.
struct NoiseInformation {
   double mean[kP][kP] = {};
   double draw[kNoiseDraws][kP][kP] = {};
};

/// The information that the moves' patterns would carry if both maps held
/// nothing but their noise. The patterns are made from smoothed copies of
/// the measured maps, so even a move that leaves the curl unchanged (a turn
/// or a zoom on a field whose curl they change uniformly, alike with the chi
/// offset) gets a pattern of smoothed noise, and with it an information that
/// the field does not give: a finite, small uncertainty for an answer the
/// noise alone decides. Each draw puts independent normal noise on each
/// member's (mended, binned) raw grid and sees it through the members'
/// geometries (member 1's g1), so that the resampling smooths it as it
/// smooths the data, on the data's support at g1 and the loops the fit keeps
/// (fd's loops set aside left out), with the chi offset chiOffset and the
/// moves about (cx, cy); its information is scaled so that the draw's own
/// loop circulations have the noise variance var per loop that the fit's
/// residuals give (unit-noise covariance), whatever the pixels' noise and
/// the resampling's smoothing. Fixed seeds: the same input gives the same
/// result. False (out left alone) when too few loops lie inside both maps or
/// var is not positive. Leaves fd's warm start and loops set aside alone.
bool noiseInformation(FieldData &fd, const MemberGeometry &g1, double chiOffset, double cx, double cy, double var,
                      NoiseInformation &out)
{
   const WorkGrid &g = fd.g;
   const Plane Y = warped(fd.work, *fd.in.slope[1], g1.Map());
   const Plane s0 = fieldSupport(fd.X, Y, fd.mask);
   Plane se = s0;
   erode(se, fd.margin);
   const Blocks all = blocks(se, fd.blockSize);
   const Blocks B = fd.setAside.size() == all.index.size() ? keptBlocks(all, fd.setAside) : all;
   if (B.size() < 4 * kP || !(var > 0))
      return false;
   NoiseInformation ni;
   // the draws' noise seen on the grid (drawn and warped on this thread),
   // then each draw's information side by side on the pool
   Plane noises[kNoiseDraws][2];
   for (int d = 0; d < kNoiseDraws; ++d) {
      TRandom3 rnd(4357 + d);
      Plane *noise = noises[d];
      for (int m = 0; m < 2; ++m) {
         TDirectory::TContext detached(nullptr);
         TH2D h(*fd.in.slope[m]);
         h.SetDirectory(nullptr);
         double *a = h.GetArray();
         const int W = h.GetNbinsX() + 2;
         for (int j = 1; j <= h.GetNbinsY(); ++j)
            for (int i = 1; i <= h.GetNbinsX(); ++i)
               a[i + (size_t)W * j] = rnd.Gaus(0, 1);
         noise[m] = warped(fd.work, h, m == 0 ? fd.in.geometry[0].Map() : g1.Map());
      }
   }
   // the draws' patterns come from maps smoothed as the fit smooths the data's
   const double smoothing = fd.smoothing > 0 ? fd.smoothing : kLeastSmoothing;
   Circulations draws[kNoiseDraws];
   image::ParallelFor(kNoiseDraws, image::ThreadsFor(kNoiseDraws), [&](int d) {
      const Plane *noise = noises[d];
      const Plane Xs = smoothed(noise[0], s0, smoothing), Ys = smoothed(noise[1], s0, smoothing);
      Plane gyx, gyy;
      gradient(Ys, s0, g, gyx, gyy);
      const ChiAngles ca(fd.in.chi, chiOffset);
      draws[d] = circulations(B, fieldPatterns(noise[0], noise[1], Xs, Ys, gyx, gyy, s0, ca, cx, cy, g), ca, g);
   });
   // an information to a part in 1e4 is all the judgement needs
   const std::vector<Whitened> white = whitenedCold(B, draws, kNoiseDraws, g, 1e-4);
   for (int d = 0; d < kNoiseDraws; ++d) {
      const Circulations &cs = draws[d];
      const Whitened &w = white[d];
      double cc = 0;
      for (int k = 0; k < B.size(); ++k)
         cc += cs.c[k] * w.zc[k];
      if (!(cc > 0))
         return false;
      const double scale = var * B.size() / cc; // the draw's noise made the data's
      for (int p = 0; p < kP; ++p)
         for (int q = p; q < kP; ++q) {
            double m = 0;
            for (int k = 0; k < B.size(); ++k)
               m += 0.5 * (w.Z[p][k] * cs.G[q][k] + w.Z[q][k] * cs.G[p][k]);
            ni.draw[d][p][q] = ni.draw[d][q][p] = m * scale;
         }
      for (int p = 0; p < kP; ++p)
         for (int q = 0; q < kP; ++q)
            ni.mean[p][q] += ni.draw[d][p][q] / kNoiseDraws;
   }
   out = ni;
   return true;
}

/// Forms the tiled covariance of the converged step st again with what the
/// patterns' noise alone puts into its normal matrix (noise's mean, see
/// noiseInformation) taken off: (M - N)^-1 S (M - N)^-1 for M^-1 S M^-1.
/// The patterns come from smoothed copies of the noisy maps, so their
/// noise adds to M = G^T C^-1 G a part that the data's response to the
/// moves does not have; where that part is a sizeable share of M (high
/// noise, a member coarser than the work grid, whose noise the smoothing
/// averages over fewer independent pixels) M^-1 S M^-1 is too small. Left
/// as it is when M - N is not positive definite (the noise then accounts
/// for the information, and the moves are judged open).
void withoutPatternNoise(Step &st, const NoiseInformation &noise)
{
   double M[kP][kP], zero[kP] = {}, x[kP], inv[kP][kP];
   for (int p = 0; p < kP; ++p)
      for (int q = 0; q < kP; ++q)
         M[p][q] = st.normal[p][q] - noise.mean[p][q];
   if (!solveSPD(M, zero, x, inv))
      return;
   sandwiched(inv, st.scores, st.sandwich);
}

/// The eigenvalues (lambda) and eigenvectors (the columns of U) of the
/// symmetric matrix A, by cyclic Jacobi rotations to a relative off-diagonal
/// size of 1e-14 (at most 50 sweeps).
void symmetricEigen(const double A[kP][kP], double lambda[kP], double U[kP][kP])
{
   double a[kP][kP];
   for (int p = 0; p < kP; ++p)
      for (int q = 0; q < kP; ++q) {
         a[p][q] = A[p][q];
         U[p][q] = p == q;
      }
   for (int sweep = 0; sweep < 50; ++sweep) {
      double off = 0, all = 0;
      for (int p = 0; p < kP; ++p)
         for (int q = 0; q < kP; ++q) {
            all += a[p][q] * a[p][q];
            if (p != q)
               off += a[p][q] * a[p][q];
         }
      if (!(off > 1e-28 * all))
         break;
      for (int p = 0; p < kP; ++p)
         for (int q = p + 1; q < kP; ++q) {
            if (a[p][q] == 0)
               continue;
            const double th = 0.5 * std::atan2(2 * a[p][q], a[q][q] - a[p][p]);
            const double c = std::cos(th), s = std::sin(th);
            for (int k = 0; k < kP; ++k) { // columns p and q
               const double akp = a[k][p], akq = a[k][q];
               a[k][p] = c * akp - s * akq;
               a[k][q] = s * akp + c * akq;
            }
            for (int k = 0; k < kP; ++k) { // rows p and q
               const double apk = a[p][k], aqk = a[q][k];
               a[p][k] = c * apk - s * aqk;
               a[q][k] = s * apk + c * aqk;
            }
            for (int k = 0; k < kP; ++k) {
               const double ukp = U[k][p], ukq = U[k][q];
               U[k][p] = c * ukp - s * ukq;
               U[k][q] = s * ukp + c * ukq;
            }
         }
   }
   for (int p = 0; p < kP; ++p)
      lambda[p] = a[p][p];
}

/// The names of the moves of the converged step st that the data do not
/// determine, joined for the message "the field does not determine the
/// ..." ("rotation", "rotation and the chi offset", "rotation, the zoom and
/// the chi offset"), or "" when all are. A move is open when
///  - its uncertainty from the field's own information lies beyond
///    kDetermined. The information is the step's normal matrix (with the
///    outline's place and turn, not its zoom: the outline may sharpen a
///    zoom the field fixes, but a zoom the field leaves open, as a surface
///    of second order leaves it with the chi offset, stays open, for the
///    field's share of such a direction is the patterns' own noise, which
///    pulls the fit off the outline's zoom by more than its sigma says)
///    less what the patterns' noise alone puts there
///    (noise, see noiseInformation; null: nothing taken off), in units of
///    the tolerances and of the noise variance var, decomposed into its
///    eigenvectors. A direction holds information when its eigenvalue lambda
///    exceeds 2 (an uncertainty within 0.7 tolerances: a direction the field
///    leaves open still shows some information, from the patterns' own
///    approximations (smoothing, differences), up to about 1.7 in units of
///    the tolerances on generated pairs) and 2 standard deviations of what
///    the noise draws put along it (the data hold one draw of their own,
///    the mean's draws add theirs), and more than kCancelled of what its
///    moves carry singly; one that does not counts as lambda =
///    0.01 (an uncertainty of 10 tolerances). A move's variance is the sum
///    over the directions of its share of each, 1 / lambda. A
///    near-degenerate pair of moves (a turn
///    and a chi offset that both curl the field uniformly) shows as one
///    small eigenvalue whose eigenvector holds both, and both are named;
///  - or its uncertainty from the tiled covariance (when the step has one,
///    else from the covariance for var) lies beyond kDetermined;
///  - or, for the rotation, turnOpen: the outline's turns fit the field
///    alike (see kTurnsAlike).
/// A move's uncertainty that is not finite counts as beyond.
std::string undetermined(const Step &st, double var, const NoiseInformation *noise, bool turnOpen)
{
   static const char *const names[kP] = {"shift in x", "shift in y", "rotation", "zoom", "chi offset"};
   bool open[kP] = {};
   for (int p = 0; p < kP; ++p) {
      const double v = st.tiled ? st.sandwich[p][p] : st.cov[p][p] * var;
      open[p] = !(std::sqrt(std::max(0.0, v)) <= kDetermined[p]);
   }
   open[2] = open[2] || turnOpen;
   // the normal matrix back from the step's covariance
   double M[kP][kP], zero[kP] = {}, x[kP];
   if (!(var > 0) || !solveSPD(st.cov, zero, x, M)) {
      std::fill(open, open + kP, true);
   } else {
      auto scaled = [&](const double I[kP][kP], int p, int q) {
         return I[p][q] * kDetermined[p] * kDetermined[q] / var;
      };
      double A[kP][kP], lambda[kP], U[kP][kP];
      for (int p = 0; p < kP; ++p)
         for (int q = 0; q < kP; ++q) {
            M[p][q] -= st.outlineZoom[p][q];
            A[p][q] = scaled(M, p, q) - (noise ? scaled(noise->mean, p, q) : 0.0);
         }
      symmetricEigen(A, lambda, U);
      for (int k = 0; k < kP; ++k) {
         double spread = 0; // the draws' scatter along direction k
         if (noise) {
            double along[kNoiseDraws], mean = 0;
            for (int d = 0; d < kNoiseDraws; ++d) {
               along[d] = 0;
               for (int p = 0; p < kP; ++p)
                  for (int q = 0; q < kP; ++q)
                     along[d] += U[p][k] * scaled(noise->draw[d], p, q) * U[q][k];
               mean += along[d] / kNoiseDraws;
            }
            double ss = 0;
            for (double a : along)
               ss += (a - mean) * (a - mean);
            spread = std::sqrt(ss / (kNoiseDraws - 1) * (1 + 1.0 / kNoiseDraws));
         }
         double alone = 0; // what the direction's moves carry singly
         for (int p = 0; p < kP; ++p)
            alone += U[p][k] * U[p][k] * scaled(M, p, p);
         if (!(lambda[k] > 2 * spread && lambda[k] > 2 && lambda[k] > kCancelled * alone))
            lambda[k] = 1e-2;
      }
      for (int p = 0; p < kP; ++p) {
         double v = 0;
         for (int k = 0; k < kP; ++k)
            v += U[p][k] * U[p][k] / lambda[k];
         open[p] = open[p] || !(v <= 1);
      }
   }
   std::string list;
   int n = 0, count = 0;
   for (int p : {2, 3, 4, 0, 1})
      count += open[p];
   for (int p : {2, 3, 4, 0, 1}) {
      if (!open[p])
         continue;
      ++n;
      if (n > 1)
         list += n == count ? " and the " : ", the ";
      list += names[p];
   }
   return list;
}

/// Stores the converged fit f (about the centre (cx, cy)) in res.
void storeFit(AlignResult &res, const FineFit &f, double cx, double cy)
{
   const double var = f.Variance(), s1 = scaleOf(f.geometry);
   double sig[4];
   const bool tiled = f.last.tiled;
   geometrySigmas(tiled ? f.last.sandwich : f.last.cov, tiled ? 1.0 : var, f.geometry, s1, cx, cy, sig,
                  res.correlation);
   res.ok = true;
   res.geometry = f.geometry;
   res.zoom = s1;
   res.chiOffset = f.chi;
   res.sigmaZoom = sig[0];
   res.sigmaRotation = sig[1];
   res.sigmaDx = sig[2];
   res.sigmaDy = sig[3];
   res.sigmaChi = std::sqrt(std::max(0.0, tiled ? f.last.sandwich[4][4] : f.last.cov[4][4] * var));
   res.loopsSetAside = f.last.setAside;
   res.noise = std::sqrt(var);
   res.blocks = f.last.loops;
}

AlignResult alignMended(const AlignInput &in, const AlignLimits &lim, const double pixelVar[2], AlignResult res,
                        const TH2D *const rawFoot[2]);

} // namespace

AlignResult AlignPair(const AlignInput &in, const AlignLimits &lim)
{
   AlignResult res;
   res.error = inputError(in);
   if (!res.error.empty())
      return res;
   // Bad pixels are mended on copies of the raw maps (binned when finer
   // than the work grid needs) before anything is sampled from them.
   AlignInput use = in;
   std::unique_ptr<TH2D> mended[2];
   double noiseVar[2] = {0, 0};
   Binned binned[2];
   for (int m = 0; m < 2; ++m) {
      // Fine raw maps are binned first (a bad pixel among k^2 still stands
      // out, by its jump over k^2), so the mending's cost does not grow
      // with the detector's pixel count either.
      binned[m] = binnedMaps(*in.slope[m], *in.footprint[m], in.geometry[m], in);
      if (binned[m].slope) {
         use.slope[m] = binned[m].slope.get();
         use.footprint[m] = binned[m].foot.get();
      }
      long n = 0;
      double spread = 0;
      mended[m] = repairedSlope(*use.slope[m], *use.footprint[m], n, spread);
      use.slope[m] = mended[m].get();
      res.pixelsRepaired += n;
      noiseVar[m] = pixelNoiseVariance(*use.slope[m], *use.footprint[m], spread / 1.1);
   }
   return alignMended(use, lim, noiseVar, res, in.footprint);
}

namespace {

/// AlignPair on input whose bad pixels are mended; res holds the count,
/// pixelVar each member's pixel noise variance that the mending measured,
/// rawFoot the footprints as given (before any binning).
AlignResult alignMended(const AlignInput &in, const AlignLimits &lim, const double pixelVar[2], AlignResult res,
                        const TH2D *const rawFoot[2])
{
   const WorkGrid g = workGrid(in);
   std::unique_ptr<Raster> work = workRaster(g);

   // Coarse stage: the footprints.
   CoarseStage coarse(*work, in, g);
   res.error = coarse.Run(lim.rotation);
   res.roundFootprint = coarse.Round();
   if (!res.error.empty())
      return res;

   // Fine stage: the field, with the outline's place (and turn, when it
   // has one) as further measurements.
   FieldData fd(g, *work, in);
   fd.turnReference = in.geometry[1].theta;
   fd.pixelVar[0] = pixelVar[0];
   fd.pixelVar[1] = pixelVar[1];
   // Whether two of the outline's turns fit the field alike, so that the
   // field cannot choose between them (on a surface of second order a half
   // turn of member 2 changes its curl uniformly, as the fit's moves do).
   bool turnOpen = false;
   if (coarse.Candidates().size() > 1) {
      // the outline allows several turns: the field's misfit at each decides
      size_t best = 0;
      double bestVar = INFINITY;
      // member 1 seen at each turn (the warps on this thread), then the
      // misfits at chi offset 0 side by side on the pool
      const int n = (int)coarse.Candidates().size();
      std::vector<Plane> seen(n);
      for (int k = 0; k < n; ++k)
         seen[k] = warped(fd.work, *fd.in.slope[1], coarse.Candidates()[k].Map());
      std::vector<double> misfit(n);
      image::ParallelFor(n, image::ThreadsFor(n), [&](int k) {
         double x[kP];
         misfit[k] = olsMisfitSeen(fd, seen[k], 0, coarse.Cx(), coarse.Cy(), x);
      });
      for (size_t k = 0; k < misfit.size(); ++k) {
         const double var = misfit[k];
         if (var < bestVar) {
            bestVar = var;
            best = k;
         }
      }
      coarse.Choose(best);
      for (size_t k = 0; k < misfit.size(); ++k)
         turnOpen = turnOpen || (k != best && misfit[k] <= kTurnsAlike * bestVar);
   }
   if (coarse.TurnedByOutline()) // the capture range counts from where the outline put the turn
      fd.turnReference = coarse.Geometry().theta;
   if (coarse.Round()) {
      // the outline says nothing about the turn: the field, over the whole circle
      const FieldTurn ft = fieldTurn(in, g, coarse.Geometry(), coarse.Cx(), coarse.Cy(), lim);
      if (!ft.error.empty()) {
         res.error = ft.error;
         return res;
      }
      if (ft.turned) { // the capture range then counts from the field's turn
         coarse.Use(ft.geometry);
         fd.turnReference = ft.geometry.theta;
      }
   }
   fd.outline = outlineAfter(coarse, *work, in, g, rawFoot);
   if (in.mask)
      fd.mask = displayMask(*in.mask, g);
   const FineFit fit = fieldFit(fd, coarse.Geometry(), coarse.Cx(), coarse.Cy(), lim);
   res.iterations = fit.steps;
   res.loopsSetAside = fit.last.setAside;
   // A move the data leave open explains a fit that runs off or does not
   // settle better than the start does, and a converged fit must not
   // answer it either. Away from the solution the residuals hold the
   // misfit, so there the pixels' own noise measures what is determined.
   // A converged fit that ends outside the limits is a start outside the
   // capture range; one inside them must still determine every move.
   const bool settled = fit.error.empty() && !fit.ranOff;
   MemberGeometry reference = in.geometry[1];
   reference.theta = fd.turnReference;
   const std::string outside =
      settled ? captureRangeError(reference, in.geometry[1], fit.geometry, fit.chi, coarse.Cx(), coarse.Cy(), lim)
              : "";
   Step judged = fit.last;
   judged.tiled = judged.tiled && settled;
   const double var = settled ? fit.Variance() : 0.5 * (pixelVar[0] + pixelVar[1]);
   // What the patterns' noise alone tells the fit is no information about
   // the field: it is taken off before the moves are judged.
   NoiseInformation noise;
   const bool haveNoise = outside.empty() && fit.last.ok &&
                          noiseInformation(fd, fit.geometry, fit.chi, coarse.Cx(), coarse.Cy(), var, noise);
   if (haveNoise && judged.tiled)
      withoutPatternNoise(judged, noise);
   const std::string open = outside.empty() && fit.last.ok && var > 0
                               ? undetermined(judged, var, haveNoise ? &noise : nullptr, turnOpen)
                               : turnOpen ? "rotation" : "";
   if (!outside.empty())
      res.error = outside;
   else if (!open.empty())
      res.error = "the field does not determine the " + open;
   else if (!fit.error.empty())
      res.error = fit.error;
   else
      res.error = captureRangeError(reference, in.geometry[1], fit.geometry, fit.chi, coarse.Cx(), coarse.Cy(), lim);
   if (!res.error.empty())
      return res;
   FineFit answer = fit;
   answer.last = judged;
   storeFit(res, answer, coarse.Cx(), coarse.Cy());
   return res;
}

} // namespace

} // namespace analysis
