// Raster's gradient-field operations: Curl (per-pixel curl, boundary loop and
// least-squares potential) and Divergence.
//
// The two maps x and y are the x and y components of a measured gradient field,
// in the maps' units per mm, sampled at the pixel centres. The field's support
// is the set of pixels at which both components are non-zero. All the work is
// done on the histograms' raw arrays: pixel (i, j) (0-based column and row)
// sits at index q = (j + 1) * (nx + 2) + (i + 1), so the under- and overflow
// bins form a one-pixel frame around the image and the four side neighbours of
// every image pixel are always valid indices (q +- 1, q +- W).

#include "Raster.h"
#include "FieldOps.h"
#include "RasterIslands.h"
#include "RasterPotential.h"
#include "RasterRows.h"

#include <TDirectory.h>
#include <TError.h>
#include <TH1D.h>
#include <TList.h>
#include <TROOT.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <emmintrin.h>

namespace image {

namespace {

bool hasPixels(const TH2D *h)
{
   return h->GetArray() && h->GetSize() == (h->GetNbinsX() + 2) * (h->GetNbinsY() + 2);
}

/// True when axes a and b have the same bins: the same count, and edges
/// that agree to a millionth of a bin width (every edge where either axis
/// has variable bins, the two ends otherwise).
bool sameAxis(const TAxis &a, const TAxis &b)
{
   const int n = a.GetNbins();
   if (n != b.GetNbins())
      return false;
   const double tol = 1e-6 * std::fabs(a.GetXmax() - a.GetXmin()) / (n > 0 ? n : 1);
   auto near = [tol](double u, double v) { return std::fabs(u - v) <= tol; };
   if (!near(a.GetXmin(), b.GetXmin()) || !near(a.GetXmax(), b.GetXmax()))
      return false;
   if (a.GetXbins()->GetSize() || b.GetXbins()->GetSize())
      for (int i = 1; i <= n; ++i)
         if (!near(a.GetBinUpEdge(i), b.GetBinUpEdge(i)))
            return false;
   return true;
}

FieldFault fault(FieldFault::Kind kind, int map)
{
   FieldFault f;
   f.kind = kind;
   f.map = map;
   return f;
}

} // namespace

FieldFault checkShapes(const TH2D *target, const TH2D *x, const TH2D *y)
{
   if (!x || !y)
      return fault(FieldFault::kNull, x ? 2 : 1);
   const TH2D *maps[3] = {target, x, y};
   for (int m = 0; m < 3; ++m)
      if (maps[m] && !hasPixels(maps[m]))
         return fault(FieldFault::kNoPixels, m);
   const TH2D *ref = target ? target : x;
   for (int m = 1; m < 3; ++m)
      if (maps[m]->GetNbinsX() != ref->GetNbinsX() || maps[m]->GetNbinsY() != ref->GetNbinsY())
         return fault(FieldFault::kShape, m);
   for (int m = 1; m < 3; ++m)
      if (maps[m] != ref && (!sameAxis(*maps[m]->GetXaxis(), *ref->GetXaxis()) ||
                             !sameAxis(*maps[m]->GetYaxis(), *ref->GetYaxis())))
         return fault(FieldFault::kRange, m);
   return FieldFault();
}

FieldFault findNonFinite(const TH2D *x, const TH2D *y)
{
   const int nx = x->GetNbinsX(), ny = x->GetNbinsY(), W = nx + 2;
   const double *X = x->GetArray(), *Y = y->GetArray();
   for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
         const int q = (j + 1) * W + i + 1;
         if (X[q] == 0 || Y[q] == 0 || (std::isfinite(X[q]) && std::isfinite(Y[q])))
            continue;
         FieldFault f = fault(FieldFault::kNonFinite, std::isfinite(X[q]) ? 2 : 1);
         f.i = i + 1;
         f.j = j + 1;
         f.value = f.map == 1 ? X[q] : Y[q];
         return f;
      }
   return FieldFault();
}

FieldFault checkPair(const TH2D *x, const TH2D *y)
{
   const FieldFault f = checkShapes(nullptr, x, y);
   return f ? f : findNonFinite(x, y);
}

} // namespace image

namespace {

/// The support flags of a field on the framed array (frame 0): flags[q] = 1
/// where both components are non-zero. Returns false, leaving the flags
/// incomplete, when a component is not finite somewhere on the support.
/// Works on the bit patterns (zero: all bits but the sign clear; not finite:
/// all exponent bits set), so the loop needs no floating-point compares.
/// Hot loop.
bool supportFlags(const double *X, const double *Y, int nx, int ny, std::vector<unsigned char> &flags)
{
   const int W = nx + 2;
   flags.assign(static_cast<size_t>(W) * (ny + 2), 0);
   const uint64_t kExp = 0x7ff0000000000000ull;
   uint64_t bad = 0;
   // two pixels a turn: on where neither value is +-0 (NaN is not 0), and a
   // value v not finite where v - v is not 0
   const __m128d zero = _mm_setzero_pd();
   __m128d badPair = zero;
   for (int j = 1; j <= ny; ++j) {
      unsigned char *f = flags.data() + j * W;
      const double *xr = X + j * W, *yr = Y + j * W;
      int i = 1;
      // hot loop
      for (; i + 1 <= nx; i += 2) {
         const __m128d vx = _mm_loadu_pd(xr + i), vy = _mm_loadu_pd(yr + i);
         const __m128d on = _mm_and_pd(_mm_cmpneq_pd(vx, zero), _mm_cmpneq_pd(vy, zero));
         const __m128d finite =
            _mm_and_pd(_mm_cmpeq_pd(_mm_sub_pd(vx, vx), zero), _mm_cmpeq_pd(_mm_sub_pd(vy, vy), zero));
         badPair = _mm_or_pd(badPair, _mm_andnot_pd(finite, on));
         const int m = _mm_movemask_pd(on);
         f[i] = static_cast<unsigned char>(m & 1);
         f[i + 1] = static_cast<unsigned char>(m >> 1);
      }
      for (; i <= nx; ++i) {
         uint64_t bx, by;
         std::memcpy(&bx, xr + i, 8);
         std::memcpy(&by, yr + i, 8);
         const uint64_t on = ((bx << 1) != 0) & ((by << 1) != 0);
         bad |= on & (((bx & kExp) == kExp) | ((by & kExp) == kExp));
         f[i] = static_cast<unsigned char>(on);
      }
   }
   return !bad && !_mm_movemask_pd(badPair);
}

// ---- Checks on the way in -------------------------------------------------

/// True when x and y can be read as a field for `target` (image::
/// checkShapes); otherwise prints the error line for `method`.
bool checkField(const char *method, const TH2D *target, const TH2D *x, const TH2D *y)
{
   const std::string where = std::string("Raster::") + method;
   using image::FieldFault;
   const FieldFault f = image::checkShapes(target, x, y);
   const char *what[3] = {"this map", "the x map", "the y map"};
   switch (f.kind) {
   case FieldFault::kNone:
      return true;
   case FieldFault::kNull:
      ::Error(where.c_str(), "the %s component map is null", f.map == 1 ? "x" : "y");
      break;
   case FieldFault::kNoPixels:
      ::Error(where.c_str(), "%s has no pixels", what[f.map]);
      break;
   case FieldFault::kRange: {
      const TH2D *m = f.map == 1 ? x : y;
      printf("Error in Raster::%s - %s covers [%.10g, %.10g] x [%.10g, %.10g] mm but %s covers [%.10g, %.10g] x "
             "[%.10g, %.10g] mm\n",
             method, what[f.map], m->GetXaxis()->GetXmin(), m->GetXaxis()->GetXmax(), m->GetYaxis()->GetXmin(),
             m->GetYaxis()->GetXmax(), what[0], target->GetXaxis()->GetXmin(), target->GetXaxis()->GetXmax(),
             target->GetYaxis()->GetXmin(), target->GetYaxis()->GetXmax());
      break;
   }
   default: {
      const TH2D *m = f.map == 1 ? x : y;
      ::Error(where.c_str(), "%s has %d x %d bins but %s has %d x %d", what[f.map], m->GetNbinsX(), m->GetNbinsY(),
              what[0], target->GetNbinsX(), target->GetNbinsY());
   }
   }
   return false;
}

/// The support flags of x and y (supportFlags) when their values are finite
/// there; otherwise prints the error line for `method` and returns false.
bool finiteSupport(const char *method, const TH2D *x, const TH2D *y, std::vector<unsigned char> &in)
{
   if (supportFlags(x->GetArray(), y->GetArray(), x->GetNbinsX(), x->GetNbinsY(), in))
      return true;
   const image::FieldFault f = image::findNonFinite(x, y);
   ::Error((std::string("Raster::") + method).c_str(), "the %s map holds %g at bin (%d, %d) of the support",
           f.map == 1 ? "x" : "y", f.value, f.i, f.j);
   return false;
}

/// The pixel-centre coordinates of an axis, with one extrapolated centre on
/// either side (entries 0 and n + 1), so that spacings next to the edge exist.
std::vector<double> centres(const TAxis *a)
{
   const int n = a->GetNbins();
   std::vector<double> c(n + 2);
   for (int i = 1; i <= n; ++i)
      c[i] = a->GetBinCenter(i);
   c[0] = c[1] - a->GetBinWidth(1);
   c[n + 1] = c[n] + a->GetBinWidth(n);
   return c;
}

/// The component arrays, copied when they are the target itself (which is
/// overwritten while they are read).
struct FieldArrays {
   const double *X, *Y;
   std::vector<double> copyX, copyY;
   FieldArrays(const TH2D *target, const TH2D *x, const TH2D *y)
   {
      X = x->GetArray();
      Y = y->GetArray();
      const int n = target->GetNcells();
      if (x == target) {
         copyX.assign(X, X + n);
         X = copyX.data();
      }
      if (y == target) {
         copyY.assign(Y, Y + n);
         Y = copyY.data();
      }
   }
};

// ---- Loop histograms --------------------------------------------------------

/// Deletes every one-dimensional histogram called `name` held in memory by
/// the current directory or by gROOT, so that a new one replaces it.
void deleteHistograms(const char *name)
{
   TList *lists[2] = {gDirectory ? gDirectory->GetList() : nullptr, gROOT->GetList()};
   for (TList *list : lists) {
      if (!list)
         continue;
      std::vector<TObject *> doomed;
      for (TObject *o : *list)
         if (o->InheritsFrom(TH1::Class()) && !o->InheritsFrom("TH2") && !o->InheritsFrom("TH3") &&
             std::strcmp(o->GetName(), name) == 0)
            doomed.push_back(o);
      for (TObject *o : doomed)
         delete o; // the histogram's destructor takes it out of the list and of any pad
   }
}

/// A new TH1D `name` with one bin per value (bin k holds values[k - 1]),
/// attached to the current directory; it replaces any older one.
void leaveHistogram(const char *name, const char *title, const std::vector<double> &values)
{
   deleteHistograms(name);
   const int n = static_cast<int>(values.size());
   auto *h = new TH1D(name, title, std::max(n, 1), 0, std::max(n, 1));
   if (n == 0) { // an empty loop: a histogram of no bins
      h->GetXaxis()->Set(0, 0., 1.);
      h->SetBinsLength();
   }
   h->SetDirectory(gDirectory);
   h->GetXaxis()->SetTitle("loop pixel");
   double *a = h->GetArray();
   for (int k = 0; k < n; ++k)
      a[k + 1] = values[k];
   h->SetEntries(n);
}

// ---- Islands and the loop -------------------------------------------------

/// Labels the 4-connected islands of the support (`in` non-zero) with 1, 2, ...
/// in scan order (row by row from the bottom, each row from the left) and
/// returns the label of the largest island (the first found among equals), or
/// 0 when the support is empty. label[q] is 0 off the support and on the frame;
/// sizes[l] is island l's number of pixels. The library's one labelling
/// (image::IslandRuns, RasterIslands.h).
int labelIslands(const std::vector<unsigned char> &in, int nx, int ny, std::vector<int> &label,
                 std::vector<Long64_t> &sizes)
{
   const int W = nx + 2;
   image::IslandRuns isl = image::IslandRuns::Flagged(in.data(), nx, ny);
   const std::vector<Int_t> lab = isl.Labels(&sizes);
   int best = 0;
   for (size_t l = 1; l < sizes.size(); ++l)
      if (sizes[l] > sizes[best])
         best = static_cast<int>(l);
   label.assign(in.size(), 0);
   const auto &runs = isl.Runs();
   for (size_t r = 0; r < runs.size(); ++r)
      std::fill(label.begin() + runs[r].j * W + runs[r].i0, label.begin() + runs[r].j * W + runs[r].i1 + 1, lab[r]);
   return best;
}

/// Traces the outer boundary of island `l` counter-clockwise (the outside on
/// the right), from its lowest row's leftmost pixel, stepping only between
/// side-adjacent pixels of the island. At each pixel it turns right if it can,
/// else goes straight, else left, else back; it stops when it would leave the
/// start pixel in its first direction again. The start pixel is not repeated
/// at the end; a one-pixel island gives a loop of that pixel alone.
std::vector<int> traceLoop(const std::vector<int> &label, int nx, int ny, int l)
{
   const int W = nx + 2;
   std::vector<int> loop;
   int start = -1;
   for (int q = W; q < (ny + 1) * W && start < 0; ++q)
      if (label[q] == l)
         start = q;
   if (start < 0)
      return loop;
   const int step[4] = {1, W, -1, -W}; // east, north, west, south
   auto next = [&](int q, int arrived) {
      for (int turn : {3, 0, 1, 2}) { // right, straight, left, back
         const int d = (arrived + turn) & 3;
         if (label[q + step[d]] == l)
            return d;
      }
      return -1;
   };
   loop.push_back(start);
   const int first = next(start, 3); // as if arrived heading south: tries west, south, east, north
   if (first < 0)
      return loop;
   // Each (pixel, direction) state occurs at most once in the cycle, which
   // bounds the walk; the bound is never reached for a well-formed island.
   const size_t limit = 4 * static_cast<size_t>(nx) * ny + 4;
   int q = start + step[first], d = first;
   while (loop.size() < limit) {
      const int nd = next(q, d);
      if (q == start && nd == first)
         break;
      loop.push_back(q);
      q += step[nd];
      d = nd;
   }
   return loop;
}

// ---- Depth inside the support ---------------------------------------------

/// Squares with a pixel this close to the support's edge (in pixels) are left
/// out of Curl's figure. A map's values next to the edge of its mask mix in
/// whatever lay outside it (partly covered pixels of the raw grid, the
/// interpolation onto the common grid, twice for a transformed member), so
/// their curl can be thousands of times the sample's and would decide the
/// figure, whatever the angle.
const int kEdgeMargin = 4;

/// For each pixel, the city-block distance to the nearest pixel off the
/// support or outside the map (1 for a pixel at the support's edge, 0 off
/// it), counted up to kEdgeMargin + 1. Two passes, forward and backward.
/// Hot loops.
std::vector<unsigned char> supportDepth(const std::vector<unsigned char> &in, int nx, int ny)
{
   const int W = nx + 2;
   const unsigned char deep = kEdgeMargin + 1;
   std::vector<unsigned char> d(in.size(), 0);
   for (int j = 1; j <= ny; ++j)
      for (int q = j * W + 1; q <= j * W + nx; ++q)
         d[q] = in[q] ? std::min<unsigned char>(deep, std::min(d[q - 1], d[q - W]) + 1) : 0;
   for (int j = ny; j >= 1; --j)
      for (int q = j * W + nx; q >= j * W + 1; --q)
         d[q] = std::min<unsigned char>(d[q], std::min(d[q + 1], d[q + W]) + 1);
   return d;
}

/// The curl of each square of four support pixels, as Curl describes it,
/// written at the square's lower-left pixel of C (every image pixel of C is
/// written, 0 where no square starts) when C is not null, and the figure.
/// Hot loop.
double squareCurls(const double *X, const double *Y, const std::vector<unsigned char> &in, int nx, int ny,
                   const std::vector<double> &cx, const std::vector<double> &cy, double *C, long *taken = nullptr,
                   unsigned char *kinds = nullptr)
{
   const int W = nx + 2;
   // how deep each pixel lies inside the support, for the figure
   const std::vector<unsigned char> depth = supportDepth(in, nx, ny);
   // inverse spacings of the centres
   std::vector<double> invHx(nx + 1), invHy(ny + 1);
   for (int i = 0; i + 1 < nx; ++i)
      invHx[i] = 1 / (cx[i + 2] - cx[i + 1]);
   for (int j = 0; j + 1 < ny; ++j)
      invHy[j] = 1 / (cy[j + 2] - cy[j + 1]);
   // The circulation hx (bottom - top) + hy (right - left), with each side's
   // mean value, divided by the area hx hy.
   double sumsq = 0, innerSumsq = 0;
   long squares = 0, inner = 0;
   for (int j = 0; j < ny; ++j) {
      const double iy = invHy[j];
      double *row = C ? C + (j + 1) * W : nullptr;
      for (int i = 0; i < nx; ++i) {
         const int q = (j + 1) * W + i + 1;
         if (j + 1 == ny || i + 1 == nx || !(in[q] & in[q + 1] & in[q + W] & in[q + W + 1])) {
            if (row)
               row[i + 1] = 0;
            if (kinds)
               kinds[q] = 0;
            continue;
         }
         const double c = 0.5 * (((X[q] + X[q + 1]) - (X[q + W] + X[q + W + 1])) * iy +
                                 ((Y[q + 1] + Y[q + W + 1]) - (Y[q] + Y[q + W])) * invHx[i]);
         if (row)
            row[i + 1] = c;
         sumsq += c * c;
         ++squares;
         const bool deep =
            std::min(std::min(depth[q], depth[q + 1]), std::min(depth[q + W], depth[q + W + 1])) > kEdgeMargin;
         if (deep) {
            innerSumsq += c * c;
            ++inner;
         }
         if (kinds)
            kinds[q] = deep ? 2 : 1;
      }
   }
   if (taken)
      *taken = inner ? inner : squares;
   if (inner)
      return std::sqrt(innerSumsq / inner);
   return squares ? std::sqrt(sumsq / squares) : 0.0;
}

/// The loop of Curl: the pixels of the outer boundary of the support's
/// largest island and the circulation accumulated along it.
struct Loop {
   std::vector<double> pixi, pixj, circ;
   Loop(const std::vector<int> &label, int largest, const double *X, const double *Y, int nx, int ny,
        const std::vector<double> &cx, const std::vector<double> &cy)
   {
      const int W = nx + 2;
      const std::vector<int> loop = largest ? traceLoop(label, nx, ny, largest) : std::vector<int>();
      const size_t n = loop.size();
      pixi.resize(n);
      pixj.resize(n);
      circ.resize(n);
      double total = 0;
      for (size_t k = 0; k < n; ++k) {
         const int a = loop[k], b = loop[(k + 1) % n];
         const int ia = a % W - 1, ja = a / W - 1, ib = b % W - 1, jb = b / W - 1;
         pixi[k] = ia;
         pixj[k] = ja;
         if (ib != ia)
            total += (cx[ib + 1] - cx[ia + 1]) * 0.5 * (X[a] + X[b]);
         else if (jb != ja)
            total += (cy[jb + 1] - cy[ja + 1]) * 0.5 * (Y[a] + Y[b]);
         circ[k] = total;
      }
   }
   void leave() const
   {
      leaveHistogram("looppixi", "column of the loop pixel", pixi);
      leaveHistogram("looppixj", "row of the loop pixel", pixj);
      leaveHistogram("loopcurl", "circulation accumulated along the loop", circ);
   }
};

/// The inverse spacings of an axis's pixel centres, entries 1..n: central
/// (over two steps), to the next and to the previous centre (the centres
/// beyond the ends extrapolated by one bin width).
struct Spacings {
   std::vector<double> cen, next, prev;
   explicit Spacings(const TAxis *a)
   {
      const std::vector<double> c = centres(a);
      const int n = a->GetNbins();
      cen.assign(n + 2, 0);
      next.assign(n + 2, 0);
      prev.assign(n + 2, 0);
      for (int i = 1; i <= n; ++i) {
         cen[i] = 1 / (c[i + 1] - c[i - 1]);
         next[i] = 1 / (c[i + 1] - c[i]);
         prev[i] = 1 / (c[i] - c[i - 1]);
      }
   }
};

} // namespace

double image::curlFigure(const TH2D &grid, const double *X, const double *Y, long *squares)
{
   const int nx = grid.GetNbinsX(), ny = grid.GetNbinsY();
   std::vector<unsigned char> in;
   supportFlags(X, Y, nx, ny, in);
   return squareCurls(X, Y, in, nx, ny, centres(grid.GetXaxis()), centres(grid.GetYaxis()), nullptr, squares);
}

image::SquareCurls image::squareCurlsOf(const TH2D &grid, const double *X, const double *Y,
                                        const std::vector<unsigned char> &in)
{
   const int nx = grid.GetNbinsX(), ny = grid.GetNbinsY();
   SquareCurls s;
   s.curl.assign(in.size(), 0.0);
   std::vector<unsigned char> kinds(in.size(), 0);
   squareCurls(X, Y, in, nx, ny, centres(grid.GetXaxis()), centres(grid.GetYaxis()), s.curl.data(), &s.taken,
               kinds.data());
   bool anyInner = false;
   for (unsigned char k : kinds)
      anyInner |= k == 2;
   s.square.assign(in.size(), 0);
   s.inFigure.assign(in.size(), 0);
   for (size_t q = 0; q < in.size(); ++q) {
      s.square[q] = kinds[q] != 0;
      s.inFigure[q] = anyInner ? kinds[q] == 2 : kinds[q] != 0;
   }
   return s;
}

long image::curlSquares(const TH2D &x, const TH2D &y)
{
   long squares = 0;
   curlFigure(x, x.GetArray(), y.GetArray(), &squares);
   return squares;
}

namespace {

/// The potential of the field (X, Y) on grid's axes into out; owned (when
/// given) holds the same arrays, which the solver then takes over.
void potentialInto(const TH2D &grid, const double *X, const double *Y, Int_t fit, double *out,
                   std::unique_ptr<double[]> *ownX, std::unique_ptr<double[]> *ownY)
{
   const int nx = grid.GetNbinsX(), ny = grid.GetNbinsY();
   std::vector<unsigned char> in;
   supportFlags(X, Y, nx, ny, in);
   std::vector<int> label;
   std::vector<Long64_t> sizes;
   labelIslands(in, nx, ny, label, sizes);
   const std::vector<double> cx = centres(grid.GetXaxis()), cy = centres(grid.GetYaxis());
   const image::FieldGrid g{X, Y, in, label, sizes.size() - 1, nx, ny, cx, cy};
   const Raster::EPotentialFit f = fit == Raster::kLeastSquaresFit ? Raster::kLeastSquaresFit : Raster::kRobustFit;
   if (ownX)
      image::solvePotential(g, std::move(*ownX), std::move(*ownY), f, out);
   else
      image::solvePotential(g, f, out);
}

} // namespace

void image::potentialOf(const TH2D &grid, const double *X, const double *Y, Int_t fit, double *out)
{
   potentialInto(grid, X, Y, fit, out, nullptr, nullptr);
}

void image::potentialOf(const TH2D &grid, std::unique_ptr<double[]> X, std::unique_ptr<double[]> Y, Int_t fit,
                        double *out)
{
   const double *x = X.get(), *y = Y.get();
   potentialInto(grid, x, y, fit, out, &X, &Y);
}

std::vector<double> image::potentialOf(const TH2D &grid, const double *X, const double *Y, Int_t fit)
{
   std::vector<double> phi(grid.GetNcells());
   potentialOf(grid, X, Y, fit, phi.data());
   return phi;
}

Double_t Raster::Curl(const Raster *x, const Raster *y, Raster **out, Int_t fit)
{
   std::vector<unsigned char> in; // the support, with a frame of zeros
   if (fit != kRobustFit && fit != kLeastSquaresFit) {
      printf("Error in Raster::Curl - fit %d is neither kRobustFit (0) nor kLeastSquaresFit (1)\n", fit);
      return -1;
   }
   if (!checkField("Curl", this, x, y) || !finiteSupport("Curl", x, y, in))
      return -1;
   const int nx = x->GetNbinsX(), ny = x->GetNbinsY();
   const FieldArrays f(this, x, y);
   const std::vector<double> cx = centres(x->GetXaxis()), cy = centres(x->GetYaxis());

   std::vector<int> label;
   std::vector<Long64_t> sizes;
   const int largest = labelIslands(in, nx, ny, label, sizes);
   const Loop loop(label, largest, f.X, f.Y, nx, ny, cx, cy);
   if (out) {
      const image::FieldGrid g{f.X, f.Y, in, label, sizes.size() - 1, nx, ny, cx, cy};
      const std::vector<double> phi = image::solvePotential(
         g, fit == kLeastSquaresFit ? kLeastSquaresFit : kRobustFit);
      auto *pot = new Raster(*x);
      pot->SetDirectory(nullptr);
      pot->SetName("potential");
      pot->SetTitle(fit == kLeastSquaresFit ? "least-squares potential" : "robust potential");
      std::copy(phi.begin(), phi.end(), pot->GetArray());
      pot->UpdateStats();
      *out = pot;
   }
   const double figure = squareCurls(f.X, f.Y, in, nx, ny, cx, cy, GetArray());
   ClearFlows();
   UpdateStats();
   loop.leave();
   return figure;
}


namespace {

using namespace image::rows;

/// Rows j0 .. j1 of the divergence of (X, Y) (framed arrays of g's layout)
/// into out, each row added to the sums, its sum of squares (in the order of
/// its pixels) to rowsq[j], its support pixels to count[j], and bad[j] set
/// when a support pixel of the row holds a value that is not finite. The
/// support is found on the way (both components non-zero, NaN being
/// non-zero); colW and colE hold all bits set where the column has a west,
/// an east neighbour in the grid. Four pixels a turn, the derivatives of
/// Raster::Divergence as selects (the same operations on the same values).
template <class V>
RASTER_INLINE void divergenceRowsKernel(const double *X, const double *Y, const Grid &g, const Spacings &sx,
                                        const Spacings &sy, const long long *colW, const long long *colE, double *out,
                                        int j0, int j1, StatSum &sums, double *rowsq, long *count, char *bad)
{
   typedef MaskOf<V> M;
   const int nx = g.nx, ny = g.ny, W = g.W;
   const V zero = {};
   const double *cenX = sx.cen.data(), *nextX = sx.next.data(), *prevX = sx.prev.data();
   for (int j = j0; j <= j1; ++j) {
      const double cy = sy.cen[j], ny1 = sy.next[j], py1 = sy.prev[j];
      const long long hasN = j < ny ? -1 : 0, hasS = j > 1 ? -1 : 0;
      const M rowN = M{} + hasN, rowS = M{} + hasS;
      const V vcy = splat<V>(cy), vny = splat<V>(ny1), vpy = splat<V>(py1);
      const double *x = X + (size_t)W * j, *y = Y + (size_t)W * j;
      M onLanes = {}, badLanes = {};
      long rowCount = 0;
      bool rowBad = false;
      auto one = [&](int i) RASTER_LAMBDA {
         const bool on = (x[i] != 0) & (y[i] != 0);
         if (!on)
            return 0.0;
         rowBad |= !(x[i] - x[i] == 0) | !(y[i] - y[i] == 0);
         ++rowCount;
         const bool e = (i < nx) & (x[i + 1] != 0) & (y[i + 1] != 0), w = (i > 1) & (x[i - 1] != 0) & (y[i - 1] != 0);
         const bool n = hasN & (x[i + W] != 0) & (y[i + W] != 0), s = hasS & (x[i - W] != 0) & (y[i - W] != 0);
         const double dx = e & w ? (x[i + 1] - x[i - 1]) * cenX[i]
                           : e   ? (x[i + 1] - x[i]) * nextX[i]
                           : w   ? (x[i] - x[i - 1]) * prevX[i]
                                 : 0.0;
         const double dy = n & s ? (y[i + W] - y[i - W]) * cy
                           : n   ? (y[i + W] - y[i]) * ny1
                           : s   ? (y[i] - y[i - W]) * py1
                                 : 0.0;
         return dx + dy;
      };
      double *row = out + (size_t)W * j;
      // two lanes gain nothing over one pixel at a time
      if constexpr (kLanes<V> == 2)
         sums.fillRow(row, nx, g.xc.data(), g.yc[j], one);
      else
         sums.fillRowV<V>(
         row, nx, g.xc.data(), g.yc[j],
         [&](int i) RASTER_LAMBDA {
            const V xc = loadAs<V>(x + i), yc = loadAs<V>(y + i);
            const V xe = loadAs<V>(x + i + 1), xw = loadAs<V>(x + i - 1), yn = loadAs<V>(y + i + W),
                    ys = loadAs<V>(y + i - W);
            const M on = (xc != zero) & (yc != zero);
            // not finite: v - v is not 0
            badLanes |= on & ~(((xc - xc) == zero) & ((yc - yc) == zero));
            onLanes -= on; // counts support pixels per lane (on is -1 there)
            const M e = loadAs<M>((const double *)colE + i) & (xe != zero) & (loadAs<V>(y + i + 1) != zero);
            const M w = loadAs<M>((const double *)colW + i) & (xw != zero) & (loadAs<V>(y + i - 1) != zero);
            const M n = rowN & (loadAs<V>(x + i + W) != zero) & (yn != zero);
            const M s = rowS & (loadAs<V>(x + i - W) != zero) & (ys != zero);
            const V dx = selectV<V>(e & w, (xe - xw) * loadAs<V>(cenX + i),
                                    selectV<V>(e, (xe - xc) * loadAs<V>(nextX + i),
                                               selectV<V>(w, (xc - xw) * loadAs<V>(prevX + i), zero)));
            const V dy = selectV<V>(n & s, (yn - ys) * vcy,
                                    selectV<V>(n, (yn - yc) * vny, selectV<V>(s, (yc - ys) * vpy, zero)));
            return selectV<V>(on, dx + dy, zero);
         },
         one);
      // the row's share of the figure, its pixels in order (0 off the support)
      double sq = 0;
      for (int i = 1; i <= nx; ++i)
         sq += row[i] * row[i];
      rowsq[j] = sq;
      for (int k = 0; k < kLanes<V>; ++k)
         rowCount += onLanes[k];
      count[j] = rowCount;
      bad[j] = rowBad | anyLane(badLanes);
   }
}
RASTER_DISPATCH(divergenceRows,
                (const double *X, const double *Y, const Grid &g, const Spacings &sx, const Spacings &sy,
                 const long long *colW, const long long *colE, double *out, int j0, int j1, StatSum &sums,
                 double *rowsq, long *count, char *bad),
                (X, Y, g, sx, sy, colW, colE, out, j0, j1, sums, rowsq, count, bad))

} // namespace

Double_t Raster::Divergence(const Raster *x, const Raster *y)
{
   if (!checkField("Divergence", this, x, y))
      return -1;
   const Grid g(*this);
   const int nx = g.nx, ny = g.ny;
   const Spacings sx(x->GetXaxis()), sy(x->GetYaxis());
   std::vector<long long> colW(nx + 6, 0), colE(nx + 6, 0);
   for (int i = 1; i <= nx; ++i) {
      colW[i] = i > 1 ? -1 : 0;
      colE[i] = i < nx ? -1 : 0;
   }
   // Made in the working image, which becomes the contents once the field is
   // known to be finite on its support (otherwise nothing changes); so x or y
   // may be this map.
   double *const out = workBuffer().get(g);
   std::vector<double> rowsq(ny + 2, 0.0);
   std::vector<long> count(ny + 2, 0);
   std::vector<char> bad(ny + 2, 0);
   StatSum s;
   forRowBlocks(ny, (long)nx * ny, s, [&](int j0, int j1, StatSum &sums) {
      divergenceRows(x->GetArray(), y->GetArray(), g, sx, sy, colW.data(), colE.data(), out, j0, j1, sums,
                     rowsq.data(), count.data(), bad.data());
   });
   for (int j = 1; j <= ny; ++j)
      if (bad[j]) {
         std::vector<unsigned char> flags;
         finiteSupport("Divergence", x, y, flags); // prints the line naming the first such pixel
         return -1;
      }
   double sumsq = 0;
   long pixels = 0;
   for (int j = 1; j <= ny; ++j) {
      sumsq += rowsq[j];
      pixels += count[j];
   }
   workBuffer().take(*this);
   finishStats(*this, s, fBuffer || GetStatOverflowsBehaviour());
   return pixels ? std::sqrt(sumsq / pixels) : 0.0;
}
