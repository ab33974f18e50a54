// The computing layer of the gradient-field analysis (see GradientField.h).
#include "GradientField.h"
#include "RasterIslands.h"
#include "Units.h"

#include <TH1.h>
#include <TH2D.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace analysis {

namespace {

using image::kDegree;

/// The components on plain framed arrays, with the arithmetic of Reset and
/// the four Add calls of combine (0 + c1 X, then + c2 Y), so that they hold
/// the same values bit for bit; the frame is 0. Hot loop.
void combineArrays(const MaskedPair &m, double chi0, double chi1, std::vector<double> &gx, std::vector<double> &gy)
{
   const size_t n = m.X.GetNcells();
   const double *X = m.X.GetArray(), *Y = m.Y.GetArray();
   const ChiCombination k(chi0, chi1);
   gx.resize(n);
   gy.resize(n);
   for (size_t q = 0; q < n; ++q) {
      gx[q] = k.X(X[q], Y[q]);
      gy[q] = k.Y(X[q], Y[q]);
   }
   const int nx = m.X.GetNbinsX(), ny = m.X.GetNbinsY(), W = nx + 2;
   for (int j = 0; j < ny + 2; ++j)
      for (int i : {0, W - 1})
         gx[j * W + i] = gy[j * W + i] = 0;
   for (int i = 0; i < W; ++i)
      gx[i] = gy[i] = gx[(ny + 1) * W + i] = gy[(ny + 1) * W + i] = 0;
}

/// Truncates v toward zero into the 32-bit range (NaN gives 0).
long long truncate32(double v)
{
   if (!(v == v))
      return 0;
   v = std::trunc(v);
   if (v > INT_MAX)
      return INT_MAX;
   if (v < INT_MIN)
      return INT_MIN;
   return static_cast<long long>(v);
}

} // namespace

ChiCombination::ChiCombination(double chi0, double chi1)
   : xX(-std::cos(chi0)), xY(-std::sin(chi0)), yY(-std::cos(chi1)), yX(std::sin(chi1))
{
}

MaskedPair::MaskedPair(const Raster &x, const Raster &y) : X(x), Y(y)
{
   X.SetDirectory(nullptr);
   Y.SetDirectory(nullptr);
   X.Mask(&Y, 0, 0.0);
   Y.Mask(&X, 0, 0.0);
}

void combine(const MaskedPair &m, double chi0, double chi1, Raster &gx, Raster &gy)
{
   gx.Reset("");
   gy.Reset("");
   const ChiCombination k(chi0, chi1);
   gx.Add(&m.X, k.xX);
   gx.Add(&m.Y, k.xY);
   gy.Add(&m.Y, k.yY);
   gy.Add(&m.X, k.yX);
}

double trialFigure(const MaskedPair &m, double chi0, double chi1, const TrialMaps *maps, Raster **potential,
                   long *squares)
{
   if (maps) {
      combine(m, chi0, chi1, *maps->gx, *maps->gy);
      const double f = maps->mcurl->Curl(maps->gx, maps->gy, potential);
      if (squares)
         *squares = curlSquares(*maps->gx, *maps->gy);
      return f;
   }
   std::vector<double> gx, gy;
   combineArrays(m, chi0, chi1, gx, gy);
   return curlFigure(m.X, gx.data(), gy.data(), squares);
}

namespace {

/// The search's figure as a function of the offset, recording each trial.
struct Objective {
   const MaskedPair &m;
   double chi0, chi1;
   std::vector<Trial> &trials;
   long squares = 0;
   double operator()(double offset)
   {
      const double d = offset * kDegree;
      const double f = trialFigure(m, chi0 + d, chi1 + d, nullptr, nullptr, &squares);
      trials.push_back({offset, f});
      return f;
   }
};

/// Brackets a minimum of f: a < b < c (or a > b > c) with f(b) <= f(a), f(c).
/// Starts at 0 and 1, grows the steps by the golden ratio, at most to 180.
void bracket(Objective &f, double &a, double &b, double &c, double &fb)
{
   const double gold = 1.618033988749895;
   a = 0;
   b = 1;
   double fa = f(a);
   fb = f(b);
   if (fb > fa) {
      std::swap(a, b);
      std::swap(fa, fb);
   }
   c = b + gold * (b - a);
   double fc = f(c);
   while (fc < fb && std::fabs(c) < 180) {
      a = b;
      b = c;
      fb = fc;
      c = b + gold * (b - a);
      fc = f(c);
   }
}

/// Brent's minimisation of f in the bracket (a, b, c), to within tol.
double brent(Objective &f, double a, double b, double c, double fb, double tol, int maxTrials, double &fmin)
{
   const double cgold = 0.3819660112501051;
   double lo = std::min(a, c), hi = std::max(a, c);
   double x = b, w = b, v = b, fx = fb, fw = fb, fv = fb, d = 0, e = 0;
   for (int it = 0; it < maxTrials; ++it) {
      const double xm = 0.5 * (lo + hi), tol1 = 0.5 * tol, tol2 = 2 * tol1;
      if (std::fabs(x - xm) <= tol2 - 0.5 * (hi - lo))
         break;
      bool golden = true;
      if (std::fabs(e) > tol1) { // try a parabola through x, w, v
         const double r = (x - w) * (fx - fv);
         double q = (x - v) * (fx - fw);
         double p = (x - v) * q - (x - w) * r;
         q = 2 * (q - r);
         if (q > 0)
            p = -p;
         q = std::fabs(q);
         if (std::fabs(p) < std::fabs(0.5 * q * e) && p > q * (lo - x) && p < q * (hi - x)) {
            e = d;
            d = p / q;
            const double u = x + d;
            if (u - lo < tol2 || hi - u < tol2)
               d = xm >= x ? tol1 : -tol1;
            golden = false;
         }
      }
      if (golden) {
         e = x >= xm ? lo - x : hi - x;
         d = cgold * e;
      }
      const double u = std::fabs(d) >= tol1 ? x + d : x + (d >= 0 ? tol1 : -tol1);
      const double fu = f(u);
      if (fu <= fx) {
         (u >= x ? lo : hi) = x;
         v = w, fv = fw, w = x, fw = fx, x = u, fx = fu;
      } else {
         (u < x ? lo : hi) = u;
         if (fu <= fw || w == x) {
            v = w, fv = fw, w = u, fw = fu;
         } else if (fu <= fv || v == x || v == w) {
            v = u, fv = fu;
         }
      }
   }
   fmin = fx;
   return x;
}

/// The uncertainty of the minimum (see searchChiOffset): a parabola in the
/// squared figure through the three best trials at distinct offsets.
double uncertainty(std::vector<Trial> trials, long squares)
{
   std::sort(trials.begin(), trials.end(), [](const Trial &p, const Trial &q) { return p.figure < q.figure; });
   std::vector<Trial> best;
   for (const Trial &t : trials) {
      if (std::none_of(best.begin(), best.end(), [&](const Trial &b) { return b.offset == t.offset; }))
         best.push_back(t);
      if (best.size() == 3)
         break;
   }
   if (best.size() < 3 || squares < 1)
      return std::numeric_limits<double>::infinity();
   const double x0 = best[0].offset, x1 = best[1].offset, x2 = best[2].offset;
   const double s0 = best[0].figure * best[0].figure, s1 = best[1].figure * best[1].figure,
                s2 = best[2].figure * best[2].figure;
   // second divided difference: half the curvature
   const double half = ((s2 - s0) / (x2 - x0) - (s1 - s0) / (x1 - x0)) / (x2 - x1);
   if (!(half > 0))
      return std::numeric_limits<double>::infinity();
   return std::sqrt(s0 / (squares * half));
}

} // namespace

ChiSearch searchChiOffset(const MaskedPair &m, double chi0, double chi1, double tolerance)
{
   ChiSearch s;
   Objective f{m, chi0, chi1, s.trials};
   double a, b, c, fb;
   bracket(f, a, b, c, fb);
   s.offset = brent(f, a, b, c, fb, tolerance, 100, s.figure);
   s.error = uncertainty(s.trials, f.squares);
   return s;
}

namespace {

/// Flags (on the maps' framed array) of the largest island of the support,
/// the pixels where both masked maps are non-zero; the first in scan order
/// among equal ones. All 0 for an empty support.
std::vector<unsigned char> largestIsland(const MaskedPair &m)
{
   const int nx = m.X.GetNbinsX(), ny = m.X.GetNbinsY(), W = nx + 2;
   const double *X = m.X.GetArray(), *Y = m.Y.GetArray();
   std::vector<unsigned char> flags((size_t)W * (ny + 2), 0);
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i)
         flags[(size_t)j * W + i] = X[j * W + i] != 0 && Y[j * W + i] != 0;
   image::IslandRuns islands = image::IslandRuns::Flagged(flags.data(), nx, ny);
   std::vector<Long64_t> sizes;
   const std::vector<Int_t> labels = islands.Labels(&sizes);
   Int_t best = 0;
   for (Int_t k = 1; k < (Int_t)sizes.size(); ++k)
      if (sizes[k] > (best ? sizes[best] : 0))
         best = k;
   std::fill(flags.begin(), flags.end(), 0);
   const auto &runs = islands.Runs();
   for (size_t r = 0; r < runs.size(); ++r)
      if (best && labels[r] == best)
         std::fill(flags.begin() + (size_t)runs[r].j * W + runs[r].i0,
                   flags.begin() + (size_t)runs[r].j * W + runs[r].i1 + 1, 1);
   return flags;
}

} // namespace

Raster *heightMap(const MaskedPair &m, double chi0, double chi1)
{
   const int nx = m.X.GetNbinsX(), ny = m.X.GetNbinsY(), W = nx + 2;
   // The plate is the support's largest island. A detached speck (background
   // that passed a cleaning mask, a corner pixel at the rim) has no path to
   // it, so its constant of integration is free and its heights would be
   // garbage beside the plate's: it is left out like the pixels off the
   // support.
   const std::vector<unsigned char> plate = largestIsland(m);
   double n = 0, sx = 0, sy = 0;
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i)
         if (plate[j * W + i]) {
            n += 1;
            sx += m.X.GetXaxis()->GetBinCenter(i);
            sy += m.X.GetYaxis()->GetBinCenter(j);
         }
   if (n == 0)
      return nullptr;
   std::vector<double> gx, gy;
   combineArrays(m, chi0, chi1, gx, gy);
   const std::vector<double> phi = potentialOf(m.X, gx.data(), gy.data(), Raster::kRobustFit);
   auto *pot = new Raster(m.X);
   pot->SetDirectory(nullptr);
   double *H = pot->GetArray();
   std::copy(phi.begin(), phi.end(), H);

   // least-squares plane a + b u + c v, u and v centred on the support
   const double x0 = sx / n, y0 = sy / n;
   double suu = 0, suv = 0, svv = 0, sh = 0, suh = 0, svh = 0;
   for (int j = 1; j <= ny; ++j) {
      const double v = m.X.GetYaxis()->GetBinCenter(j) - y0;
      for (int i = 1; i <= nx; ++i) {
         const int q = j * W + i;
         if (!plate[q])
            continue;
         const double u = m.X.GetXaxis()->GetBinCenter(i) - x0;
         suu += u * u;
         suv += u * v;
         svv += v * v;
         sh += H[q];
         suh += u * H[q];
         svh += v * H[q];
      }
   }
   const double det = suu * svv - suv * suv;
   const double b = det > 0 ? (suh * svv - svh * suv) / det : 0;
   const double c = det > 0 ? (svh * suu - suh * suv) / det : 0;
   const double a = sh / n;
   for (int j = 0; j <= ny + 1; ++j) {
      const double v = m.X.GetYaxis()->GetBinCenter(j) - y0;
      for (int i = 0; i <= nx + 1; ++i) {
         const int q = j * W + i;
         const bool on = plate[q] != 0;
         H[q] = on ? H[q] - (a + b * (m.X.GetXaxis()->GetBinCenter(i) - x0) + c * v) : 0.0;
      }
   }
   pot->SetName("msurf");
   pot->SetTitle("height map, plane removed (nm for slopes in #murad and axes in mm)");
   pot->GetZaxis()->SetTitle("height (nm)");
   pot->GetZaxis()->SetTitleOffset(1.5); // clear of the colour scale's labels
   pot->SetStats(0);
   pot->ResetStats();
   return pot;
}

void correctLoop(Raster &map, const TH1 &loopcurl, const TH1 &pixi, const TH1 &pixj)
{
   const int n = loopcurl.GetNbinsX();
   const long long total = truncate32(loopcurl.GetBinContent(n));
   const int nx = map.GetNbinsX(), ny = map.GetNbinsY();
   for (int k = 1; k <= n; ++k) {
      const long long i = truncate32(pixi.GetBinContent(k));
      const long long j = truncate32(pixj.GetBinContent(k));
      if (i < 0 || i >= nx || j < 0 || j >= ny)
         continue; // not a pixel of this grid
      // the integer share of the total by column; 64-bit, so it never overflows
      const double share = static_cast<double>(total * i / n);
      map.SetBinContent(static_cast<int>(i) + 1, static_cast<int>(j) + 1, loopcurl.GetBinContent(k) - share);
   }
}

} // namespace analysis
