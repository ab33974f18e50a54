// The computing layer of the gradient-field analysis (see GradientField.h).
#include "GradientField.h"
#include "RasterIslands.h"
#include "RasterPotential.h"
#include "RasterRows.h"
#include "Threads.h"
#include "Units.h"

#include <TDirectory.h>
#include <TH1.h>
#include <TH2D.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>

namespace analysis {

namespace {

using image::kDegree;

/// The components on plain framed arrays, with the arithmetic of Reset and
/// the four Add calls of combine (0 + c1 X, then + c2 Y), so that they hold
/// the same values bit for bit; the frame is 0. The arrays are left
/// uninitialised by the allocation and first written on the pool's threads
/// (a serial zero fill of two maps' pages took longer than the pass). Hot
/// loop.
void combineArrays(const MaskedPair &m, double chi0, double chi1, std::unique_ptr<double[]> &gx,
                   std::unique_ptr<double[]> &gy)
{
   const size_t n = m.X.GetNcells();
   const double *X = m.X.GetArray(), *Y = m.Y.GetArray();
   const ChiCombination k(chi0, chi1);
   gx.reset(new double[n]);
   gy.reset(new double[n]);
   double *ox = gx.get(), *oy = gy.get();
   // bands of cells on the pool's threads: each cell on its own
   const int bands = static_cast<int>(std::min<size_t>(64, n / 65536 + 1));
   image::ParallelFor(bands, image::ThreadsFor(bands), [&](int band) {
      const size_t q1 = n * (band + 1) / bands;
      for (size_t q = n * band / bands; q < q1; ++q) { // hot loop
         ox[q] = k.X(X[q], Y[q]);
         oy[q] = k.Y(X[q], Y[q]);
      }
   });
   const int nx = m.X.GetNbinsX(), ny = m.X.GetNbinsY(), W = nx + 2;
   for (int j = 0; j < ny + 2; ++j)
      for (int i : {0, W - 1})
         ox[j * W + i] = oy[j * W + i] = 0;
   for (int i = 0; i < W; ++i)
      ox[i] = oy[i] = ox[(ny + 1) * W + i] = oy[(ny + 1) * W + i] = 0;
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
   std::unique_ptr<double[]> gx, gy;
   combineArrays(m, chi0, chi1, gx, gy);
   return curlFigure(m.X, gx.get(), gy.get(), squares);
}

namespace {

/// The search works on squares of a fixed size in mm: grids finer than
/// this many pixels across are binned first.
constexpr int kMaxSearchPixels = 425;
/// Squares whose curl pair departs from its neighbours' by more than this
/// many robust standard deviations are set aside.
constexpr double kSetAsideCut = 6;
/// The tiles of the uncertainty's sandwich estimate: kTile x kTile squares.
constexpr int kTile = 8;
/// Fewer tiles than this: the uncertainty takes the squares as independent.
constexpr int kMinTiles = 20;
/// At most this many searches, each without the squares the last one's
/// answer found inconsistent.
constexpr int kRounds = 6;
/// An offset less sure than this (degrees) is not determined by the field.
constexpr double kMaxChiError = 1.0;

double medianOf(std::vector<double> &v)
{
   if (v.empty())
      return 0;
   auto mid = v.begin() + v.size() / 2;
   std::nth_element(v.begin(), mid, v.end());
   return *mid;
}

/// The masked pair on the search's grid: binned k x k (k the smallest whole
/// number that brings the grid to at most kMaxSearchPixels across; 1 for
/// coarser grids and for axes of variable bins), a binned pixel on the
/// support when at least half of its pixels are, with their mean values.
/// Framed arrays; `grid` gives the axes.
struct SearchGrid {
   std::unique_ptr<TH2D> own;
   const TH2D *grid = nullptr;
   int k = 1, nx = 0, ny = 0;
   std::vector<double> X, Y;
   std::vector<unsigned char> in;
};

SearchGrid searchGrid(const MaskedPair &m)
{
   SearchGrid g;
   const int nx = m.X.GetNbinsX(), ny = m.X.GetNbinsY(), W = nx + 2;
   const double *X = m.X.GetArray(), *Y = m.Y.GetArray();
   const bool uniform = m.X.GetXaxis()->GetXbins()->GetSize() == 0 && m.X.GetYaxis()->GetXbins()->GetSize() == 0;
   int k = uniform ? (std::max(nx, ny) + kMaxSearchPixels - 1) / kMaxSearchPixels : 1;
   if (nx / std::max(k, 1) < 8 || ny / std::max(k, 1) < 8)
      k = 1;
   g.k = k;
   if (k == 1) {
      g.grid = &m.X;
      g.nx = nx;
      g.ny = ny;
      g.X.assign(X, X + m.X.GetNcells());
      g.Y.assign(Y, Y + m.Y.GetNcells());
      g.in.assign(g.X.size(), 0);
      for (int j = 1; j <= ny; ++j)
         for (int q = j * W + 1; q <= j * W + nx; ++q)
            g.in[q] = X[q] != 0 && Y[q] != 0;
      return g;
   }
   const int mx = nx / k, my = ny / k, V = mx + 2;
   const double x0 = m.X.GetXaxis()->GetXmin(), y0 = m.X.GetYaxis()->GetXmin();
   const double dx = (m.X.GetXaxis()->GetXmax() - x0) / nx, dy = (m.X.GetYaxis()->GetXmax() - y0) / ny;
   {
      TDirectory::TContext detached(nullptr);
      g.own = std::make_unique<TH2D>("fitchibinned", "", mx, x0, x0 + mx * k * dx, my, y0, y0 + my * k * dy);
   }
   g.own->SetDirectory(nullptr);
   g.grid = g.own.get();
   g.nx = mx;
   g.ny = my;
   const size_t n = (size_t)V * (my + 2);
   g.X.assign(n, 0.0);
   g.Y.assign(n, 0.0);
   g.in.assign(n, 0);
   for (int J = 0; J < my; ++J)
      for (int I = 0; I < mx; ++I) {
         double sx = 0, sy = 0;
         int on = 0;
         for (int j = J * k + 1; j <= J * k + k; ++j)
            for (int q = j * W + I * k + 1; q <= j * W + I * k + k; ++q)
               if (X[q] != 0 && Y[q] != 0) {
                  sx += X[q];
                  sy += Y[q];
                  ++on;
               }
         const int Q = (J + 1) * V + I + 1;
         if (2 * on >= k * k && on > 0) {
            g.X[Q] = sx / on;
            g.Y[Q] = sy / on;
            g.in[Q] = g.X[Q] != 0 && g.Y[Q] != 0;
         }
      }
   return g;
}

/// The field at offset d is cos d (x0, y0) + sin d (x90, y90), the fields
/// of offsets 0 and 90 degrees, so each square's curl is cos d A + sin d B
/// with A, B the two fields' curls there. The squares of the figure on the
/// search grid: their framed index, (A, B), |X| + |Y| at their lower-left
/// pixel and the tile each lies in.
struct FigureSquares {
   int W = 0;
   std::vector<int> q;
   std::vector<double> A, B, slope;
   std::vector<int> tile;
   double width = 0;  // the mean pixel width (mm)
   double length = 0; // the median length of (A, B)
};

FigureSquares figureSquares(const SearchGrid &g, double chi0, double chi1)
{
   FigureSquares f;
   const int W = g.nx + 2;
   f.W = W;
   const size_t n = g.X.size();
   std::vector<double> x0(n, 0.0), y0(n, 0.0), x90(n, 0.0), y90(n, 0.0);
   const ChiCombination k0(chi0, chi1), k90(chi0 + image::kPi / 2, chi1 + image::kPi / 2);
   for (size_t q = 0; q < n; ++q) {
      if (!g.in[q])
         continue;
      x0[q] = k0.X(g.X[q], g.Y[q]);
      y0[q] = k0.Y(g.X[q], g.Y[q]);
      x90[q] = k90.X(g.X[q], g.Y[q]);
      y90[q] = k90.Y(g.X[q], g.Y[q]);
   }
   const image::SquareCurls a = image::squareCurlsOf(*g.grid, x0.data(), y0.data(), g.in);
   const image::SquareCurls b = image::squareCurlsOf(*g.grid, x90.data(), y90.data(), g.in);
   const int tilesX = (g.nx + kTile - 1) / kTile;
   std::vector<int> tileIndex((size_t)tilesX * ((g.ny + kTile - 1) / kTile), -1);
   int tiles = 0;
   std::vector<double> lengths;
   for (int j = 1; j <= g.ny; ++j)
      for (int q = j * W + 1; q <= j * W + g.nx; ++q) {
         if (!a.inFigure[q])
            continue;
         const int i = q - j * W - 1;
         int &t = tileIndex[(size_t)((j - 1) / kTile) * tilesX + i / kTile];
         if (t < 0)
            t = tiles++;
         f.q.push_back(q);
         f.A.push_back(a.curl[q]);
         f.B.push_back(b.curl[q]);
         f.slope.push_back(std::fabs(g.X[q]) + std::fabs(g.Y[q]));
         f.tile.push_back(t);
         lengths.push_back(std::hypot(a.curl[q], b.curl[q]));
      }
   const double hx = (g.grid->GetXaxis()->GetXmax() - g.grid->GetXaxis()->GetXmin()) / g.nx;
   const double hy = (g.grid->GetYaxis()->GetXmax() - g.grid->GetYaxis()->GetXmin()) / g.ny;
   f.width = 0.5 * (hx + hy);
   f.length = medianOf(lengths);
   return f;
}

/// The squares a search takes: (A, B) and a tile number (0.. tiles - 1).
struct SearchSquares {
   std::vector<double> A, B;
   std::vector<int> tile;
   int tiles = 0;
   long setAside = 0;
   double floor = 0; // the curl (per radian of offset) below which it is rounding
};

/// The squares of f that `keep` flags, their tiles renumbered.
SearchSquares kept(const FigureSquares &f, const std::vector<unsigned char> &keep)
{
   SearchSquares s;
   std::vector<int> renumber;
   for (size_t k = 0; k < f.q.size(); ++k) {
      if (!keep[k]) {
         ++s.setAside;
         continue;
      }
      if ((size_t)f.tile[k] >= renumber.size())
         renumber.resize(f.tile[k] + 1, -1);
      int &t = renumber[f.tile[k]];
      if (t < 0)
         t = s.tiles++;
      s.A.push_back(f.A[k]);
      s.B.push_back(f.B[k]);
      s.tile.push_back(t);
   }
   std::vector<double> slopes = f.slope;
   s.floor = 1e-9 * medianOf(slopes) / f.width;
   return s;
}

/// The consistency test at offset d (degrees): the squares whose curl
/// there lies beyond the surface's consistency cut (image::consistencyCut;
/// at least 1 % of the median length of (A, B), so that the discretisation
/// of an exact gradient never counts) mark their four pixels, and every
/// square holding a marked pixel is set aside. Returns the keep flags.
std::vector<unsigned char> consistent(const FigureSquares &f, double d)
{
   const double c = std::cos(d * kDegree), s = std::sin(d * kDegree);
   std::vector<double> mag(f.q.size()), slopes = f.slope;
   for (size_t k = 0; k < f.q.size(); ++k)
      mag[k] = std::fabs(c * f.A[k] + s * f.B[k]);
   std::vector<double> work = mag;
   const double cut = std::max(image::consistencyCut(work, slopes, f.width), 0.01 * f.length);
   const int W = f.W;
   std::vector<int> marked;
   for (size_t k = 0; k < f.q.size(); ++k)
      if (mag[k] > cut)
         for (int r : {f.q[k], f.q[k] + 1, f.q[k] + W, f.q[k] + W + 1})
            marked.push_back(r);
   std::sort(marked.begin(), marked.end());
   auto isMarked = [&](int r) { return std::binary_search(marked.begin(), marked.end(), r); };
   std::vector<unsigned char> keep(f.q.size(), 1);
   if (marked.empty())
      return keep;
   for (size_t k = 0; k < f.q.size(); ++k) {
      const int q = f.q[k];
      keep[k] = !(isMarked(q) || isMarked(q + 1) || isMarked(q + W) || isMarked(q + W + 1));
   }
   return keep;
}

/// The search's figure as a function of the offset, recording each trial:
/// the rms of the kept squares' curls.
struct Objective {
   const SearchSquares &sq;
   std::vector<Trial> &trials;
   double operator()(double offset)
   {
      const double d = offset * kDegree, c = std::cos(d), s = std::sin(d);
      double sum = 0;
      const size_t n = sq.A.size();
      for (size_t k = 0; k < n; ++k) { // hot loop
         const double r = c * sq.A[k] + s * sq.B[k];
         sum += r * r;
      }
      const double f = n ? std::sqrt(sum / n) : 0.0;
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

/// The uncertainty (degrees) of the minimum at `offset` (see
/// searchChiOffset), and the curvature term H.
double uncertainty(const SearchSquares &sq, double offset, double &H)
{
   const double d = offset * kDegree, c = std::cos(d), s = std::sin(d);
   const size_t n = sq.A.size();
   std::vector<double> score(sq.tiles, 0.0);
   double rr = 0, dd = 0;
   for (size_t k = 0; k < n; ++k) {
      const double r = c * sq.A[k] + s * sq.B[k], D = c * sq.B[k] - s * sq.A[k];
      rr += r * r;
      dd += D * D;
      score[sq.tile[k]] += r * D;
   }
   H = dd - rr;
   if (!(H > 0) || n == 0)
      return std::numeric_limits<double>::infinity();
   double var;
   if (sq.tiles >= kMinTiles) {
      var = 0;
      for (double t : score)
         var += t * t;
      var *= double(sq.tiles) / (sq.tiles - 1);
   } else {
      var = rr / n * dd;
   }
   return std::sqrt(var) / H / kDegree;
}

} // namespace

ChiSearch searchChiOffset(const MaskedPair &m, double chi0, double chi1, double tolerance)
{
   ChiSearch s;
   const SearchGrid g = searchGrid(m);
   const FigureSquares fs = figureSquares(g, chi0, chi1);
   s.binning = g.k;
   // Search over all the figure's squares, test them at the answer, and
   // search again without the inconsistent ones until the set settles.
   std::vector<unsigned char> keep(fs.q.size(), 1);
   SearchSquares sq;
   for (int round = 0; round < kRounds; ++round) {
      sq = kept(fs, keep);
      s.trials.clear();
      if (sq.A.empty())
         break;
      Objective f{sq, s.trials};
      double a, b, c, fb;
      bracket(f, a, b, c, fb);
      s.offset = brent(f, a, b, c, fb, tolerance, 100, s.figure);
      std::vector<unsigned char> next = consistent(fs, s.offset);
      if (next == keep)
         break;
      keep.swap(next);
      if (round + 1 == kRounds)
         sq = kept(fs, keep), s.trials.clear(); // searched once more below
   }
   if (s.trials.empty() && !sq.A.empty()) {
      Objective f{sq, s.trials};
      double a, b, c, fb;
      bracket(f, a, b, c, fb);
      s.offset = brent(f, a, b, c, fb, tolerance, 100, s.figure);
   }
   s.squares = static_cast<long>(sq.A.size());
   s.setAside = sq.setAside;
   s.kept = keep;
   if (sq.A.empty()) {
      s.determined = false;
      s.error = std::numeric_limits<double>::infinity();
      return s;
   }
   double H = 0;
   s.error = uncertainty(sq, s.offset, H);
   // the curl the offset can turn on, per radian, against rounding
   const bool modulated = H > 0 && std::sqrt(H / sq.A.size()) > sq.floor;
   s.determined = modulated && std::isfinite(s.error) && s.error <= kMaxChiError;
   return s;
}

namespace {

/// The derivative of the framed array v (support `in`) at pixel q along one
/// axis (neighbours at q - step and q + step, pixel width h): central where
/// both neighbours are on the support, one-sided where one is, 0 otherwise.
double slopeAt(const std::vector<double> &v, const std::vector<unsigned char> &in, int q, int step, double h)
{
   const bool lo = in[q - step], hi = in[q + step];
   if (lo && hi)
      return (v[q + step] - v[q - step]) / (2 * h);
   if (hi)
      return (v[q + step] - v[q]) / h;
   if (lo)
      return (v[q] - v[q - step]) / h;
   return 0;
}

} // namespace

bool chiSensitivity(const MaskedPair &m, double chi0, double chi1, const ChiSearch &s, const MemberTransform &t,
                    double dOffset[4])
{
   for (int p = 0; p < 4; ++p)
      dOffset[p] = 0;
   const SearchGrid g = searchGrid(m);
   const FigureSquares fs = figureSquares(g, chi0, chi1);
   if (fs.q.empty() || s.kept.size() != fs.q.size() || s.squares == 0)
      return false;
   const int W = g.nx + 2;
   const TAxis &ax = *g.grid->GetXaxis(), &ay = *g.grid->GetYaxis();
   const double hx = (ax.GetXmax() - ax.GetXmin()) / g.nx, hy = (ay.GetXmax() - ay.GetXmin()) / g.ny;
   const double scale = std::sqrt(std::fabs(t.sx * t.sy));
   if (!(scale > 0))
      return false;
   const double d = s.offset * kDegree, c = std::cos(d), sn = std::sin(d);
   // the curvature term of the stationarity condition, the same for every move
   double H = 0;
   for (size_t k = 0; k < fs.q.size(); ++k)
      if (s.kept[k]) {
         const double r = c * fs.A[k] + sn * fs.B[k], D = c * fs.B[k] - sn * fs.A[k];
         H += D * D - r * r;
      }
   if (!(H > 0))
      return false;
   // the y map's derivative by each move, on the search grid's support
   const std::vector<double> &Ys = g.Y;
   const size_t n = g.Y.size();
   std::vector<double> dY[4];
   for (auto &d : dY)
      d.assign(n, 0.0);
   for (int j = 1; j <= g.ny; ++j)
      for (int i = 1; i <= g.nx; ++i) {
         const int q = j * W + i;
         if (!g.in[q])
            continue;
         const double gx = slopeAt(Ys, g.in, q, 1, hx), gy = slopeAt(Ys, g.in, q, W, hy);
         const double rx = ax.GetXmin() + (i - 0.5) * hx - t.dx, ry = ay.GetXmin() + (j - 0.5) * hy - t.dy;
         dY[0][q] = -(gx * rx + gy * ry) / scale; // zoom: u = (p - d) / s
         dY[1][q] = -(-gx * ry + gy * rx);         // rotation: u = J (p - d)
         dY[2][q] = -gx;                           // x shift
         dY[3][q] = -gy;                           // y shift
      }
   const ChiCombination k0(chi0, chi1), k90(chi0 + image::kPi / 2, chi1 + image::kPi / 2);
   std::vector<double> x0(n), y0(n), x90(n), y90(n);
   for (int p = 0; p < 4; ++p) {
      // the fields of a y map dY alone at offsets 0 and 90 degrees
      for (size_t q = 0; q < n; ++q) {
         x0[q] = k0.xY * dY[p][q];
         y0[q] = k0.yY * dY[p][q];
         x90[q] = k90.xY * dY[p][q];
         y90[q] = k90.yY * dY[p][q];
      }
      const image::SquareCurls a = image::squareCurlsOf(*g.grid, x0.data(), y0.data(), g.in);
      const image::SquareCurls b = image::squareCurlsOf(*g.grid, x90.data(), y90.data(), g.in);
      double num = 0;
      for (size_t k = 0; k < fs.q.size(); ++k) {
         if (!s.kept[k])
            continue;
         const double A = fs.A[k], B = fs.B[k], Ap = a.curl[fs.q[k]], Bp = b.curl[fs.q[k]];
         const double r = c * A + sn * B, D = c * B - sn * A;
         const double rp = c * Ap + sn * Bp, Dp = c * Bp - sn * Ap;
         num += rp * D + r * Dp;
      }
      dOffset[p] = -num / H / kDegree;
   }
   return true;
}

double chiFromMoves(const double J[4], const double cov[4][4])
{
   double v = 0;
   for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b)
         v += J[a] * cov[a][b] * J[b];
   return std::sqrt(std::max(0.0, v));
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

/// Whether ROOT sums the under- and overflow bins into h's statistics
/// (TH1::GetStatOverflowsBehaviour, which TH1 keeps protected).
struct FlowSetting : TH2D {
   static bool counted(const TH1 &h)
   {
      const EStatOverflows s = h.GetStatOverflows();
      return s == kNeutral ? fgStatOverflows : s == kConsider;
   }
};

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
   // the pixel centres by column and row, frame included (the axis's own
   // values, read once)
   std::vector<double> cx(nx + 2), cy(ny + 2);
   for (int i = 0; i <= nx + 1; ++i)
      cx[i] = m.X.GetXaxis()->GetBinCenter(i);
   for (int j = 0; j <= ny + 1; ++j)
      cy[j] = m.X.GetYaxis()->GetBinCenter(j);
   double n = 0, sx = 0, sy = 0;
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i)
         if (plate[j * W + i]) {
            n += 1;
            sx += cx[i];
            sy += cy[j];
         }
   if (n == 0)
      return nullptr;
   std::unique_ptr<double[]> gx, gy;
   combineArrays(m, chi0, chi1, gx, gy);
   auto *pot = new Raster(m.X);
   pot->SetDirectory(nullptr);
   double *H = pot->GetArray();
   // the combined field goes to the solver, which tests and changes it in
   // place and frees it before the solve
   image::potentialOf(m.X, std::move(gx), std::move(gy), Raster::kRobustFit, H);

   // least-squares plane a + b u + c v, u and v centred on the support
   const double x0 = sx / n, y0 = sy / n;
   double suu = 0, suv = 0, svv = 0, sh = 0, suh = 0, svh = 0;
   for (int j = 1; j <= ny; ++j) {
      const double v = cy[j] - y0;
      for (int i = 1; i <= nx; ++i) {
         const int q = j * W + i;
         if (!plate[q])
            continue;
         const double u = cx[i] - x0;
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
   // the plane taken out and the map's statistics summed row by row while
   // the row is in cache (the sums of Raster's operations, in the same
   // order whatever the threads; see image/RasterRows.h); the frame rows
   // hold no support pixel and stay 0
   image::rows::StatSum st;
   image::rows::forRowBlocks(ny, static_cast<long>(nx) * ny, st, [&](int j0, int j1, image::rows::StatSum &sums) {
      for (int j = j0; j <= j1; ++j) {
         const double v = cy[j] - y0;
         for (int i = 0; i <= nx + 1; ++i) { // hot loop
            const int q = j * W + i;
            const bool on = plate[q] != 0;
            H[q] = on ? H[q] - (a + b * (cx[i] - x0) + c * v) : 0.0;
         }
         sums.addRow(H + static_cast<size_t>(j) * W, nx, cx.data(), cy[j]);
      }
   });
   std::fill(H, H + W, 0.0);
   std::fill(H + static_cast<size_t>(ny + 1) * W, H + static_cast<size_t>(ny + 2) * W, 0.0);
   pot->SetName("msurf");
   pot->SetTitle("height map, plane removed (nm for slopes in #murad and axes in mm)");
   pot->GetZaxis()->SetTitle("height (nm)");
   pot->GetZaxis()->SetTitleOffset(1.5); // clear of the colour scale's labels
   pot->SetStats(0);
   // ResetStats where it sums other bins
   image::rows::finishStats(*pot, st, pot->GetBuffer() || FlowSetting::counted(*pot));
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
