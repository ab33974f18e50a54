// Raster's pixel operations: construction, Add, Mask, Resample, the geometric
// transforms (Shift, Rotate, Rescale), Threshold, Despeckle and Flood, and the
// bookkeeping that every operation ends with (zero under/overflow bins,
// statistics recomputed from the contents).
//
// All the work is done on the raw content array: bin (i, j) (1-based, as in
// TH2) sits at index i + (nx + 2) * j, so the under- and overflow bins form a
// one-pixel frame around the image.
//
// Sampling. A transform maps every output pixel centre p onto a source
// position q. Along each axis q is turned into a "tap": the bin that contains
// q (its nearest pixel), the two bins whose centres bracket q and their
// bilinear weights. Bracketing bins outside the grid get weight 0, so the
// frame is never read. A fraction within kSnap of a whole pixel is taken as
// exact, so positions that are pixel centres up to rounding (whole-pixel
// shifts, quarter turns, mirrors) read exactly one source pixel and reproduce
// its value bit for bit.
//
// Statistics. TH1::ResetStats sums w, w*x, w*x*x, w*y, w*y*y and w*x*y over
// the bins. The operations add each row to the sums right after writing it
// (while it is still in cache): the row's sums of w, w*x and w*x*x are taken
// with independent partial sums (two-wide vectors), and its y moments follow
// from them, since y is constant along a row. Every row is summed in that
// one order (Flood aside, which takes its flooded part from the column
// centres' sums), however it was made (in the AVX2 code four-wide accumulators
// hold the two-wide pairs, and Threshold and Rotate sum two rows side by
// side, each in its own order), so the sums are those UpdateStats takes
// from the finished contents, bit for bit. The result equals what
// ResetStats gives up to rounding (a relative difference of the order of the
// number of pixels times the machine epsilon, against the sums of the
// magnitudes). Where ResetStats would use other bins (an axis range is set,
// under/overflows are counted, per-bin errors or a fill buffer exist) the
// operation calls ResetStats itself afterwards.
//
// Speed. The transforms keep the exact per-pixel rule of sample() for the
// pixels where it matters (near zeros, at the grid's edges, on snapped
// positions) and take a shortcut elsewhere that computes the same value with
// the same operations: the separable transforms interpolate each source row
// along x once (reused by the output rows that read it), and the rotation
// skips the clamping where all four neighbours lie inside the grid. A shift
// on uniform axes reads source pixel i + k for output pixel i over most of
// the grid, so its rows are contiguous two-wide loops (whole-pixel shifts a
// plain copy); islands are found from bit masks of the rows, a word at a
// time. The pointwise operations, the separable rows and the rotation make
// four pixels a turn as vector selects, without a branch per pixel; only the
// lanes that need the full rule call sample(). Their loops are compiled for
// AVX2 and for plain x86-64 (RASTER_CLONES, image/RasterRows.h), chosen when
// the library is loaded; without contraction into fused multiply-adds both
// give the same values bit for bit. The rotation, the separable transforms
// and Threshold have a third version for AVX-512, eight pixels a turn with
// the comparisons in mask registers (Threshold stores only the pixels that
// change): the rotation reads each lane's four corners as two 16-byte pairs
// (AVX2 too, four lanes a turn), prefetches the source row that a later
// output row reads first (AVX2 too), and renormalises next to zeros in the
// vectors; a source row's x interpolation
// reads each group of eight columns' pairs with two loads and two permutes
// when they lie within 16 cells (a gather otherwise), with the columns'
// flags as bits, and keeps the row's flags (shortcut, zero nearest pixel,
// its sign) as bits too; the lanes next to zeros are renormalised in the
// vectors, and each output row is summed a few groups behind the pixels
// being made, so that a group made by the full rule does not hold up the
// chain of additions. Every lane has the operations of the other versions,
// in the same order, so the values and the statistics are the same bit for
// bit.

#include "Raster.h"
#include "RasterIslands.h"
#include "RasterRows.h"

#include <TArrayD.h>
#include <TAxis.h>
#include <TError.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
// Besides the AVX2 and plain versions, Rotate's and the separable
// transforms' loops have versions for AVX-512 (gathers, mask registers)
// with the same operations per pixel; RASTER_NO_AVX512 leaves them out (to
// measure or check the AVX2 ones on a processor that has both).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(RASTER_NO_CLONES)
#include <immintrin.h>
#define RASTER_WIDE 1
/// Eight doubles (one AVX-512 register).
typedef double V8 __attribute__((vector_size(64)));
#ifndef RASTER_NO_AVX512
#define RASTER_AVX512 1
#endif
#endif

ClassImp(Raster);

using namespace image::rows;

namespace {


/// Fractions of a pixel closer than this to a whole pixel count as whole.
constexpr double kSnap = 1e-9;

void error(const char *method, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/// Reports TEXT through ROOT's error handler at location "Raster::METHOD",
/// as TH1 reports its errors (so gErrorIgnoreLevel applies; the default
/// handler prints "Error in <Raster::METHOD>: TEXT" on standard error).
void error(const char *method, const char *fmt, ...)
{
   char text[512];
   va_list ap;
   va_start(ap, fmt);
   std::vsnprintf(text, sizeof(text), fmt, ap);
   va_end(ap);
   ::Error((std::string("Raster::") + method).c_str(), "%s", text);
}

/// True when h has a content array that matches its axes. The cell count is
/// taken in 64 bits: a grid too large for ROOT's int count (65536 x 65536)
/// has an array that matches no axis, and a map made without an array has
/// none at all.
bool hasBins(const TH2D *h)
{
   const int nx = h->GetNbinsX(), ny = h->GetNbinsY();
   const TArrayD *a = h;
   const Long64_t cells = (Long64_t(nx) + 2) * (Long64_t(ny) + 2);
   return nx > 0 && ny > 0 && Long64_t(h->GetNcells()) == cells && a->GetSize() == h->GetNcells() &&
          a->GetArray() != nullptr;
}

/// True when m, the map an operation reads from, is there and has bins;
/// otherwise prints the error line for `method` ("the source map is null",
/// "source map NAME has no bins").
bool usableSource(const char *method, const TH2D *m)
{
   if (!m) {
      error(method, "the source map is null");
      return false;
   }
   if (!hasBins(m)) {
      error(method, "source map \"%s\" has no bins", m->GetName());
      return false;
   }
   return true;
}

bool sameAxis(const TAxis &a, const TAxis &b)
{
   if (a.GetNbins() != b.GetNbins() || a.GetXmin() != b.GetXmin() || a.GetXmax() != b.GetXmax())
      return false;
   const TArrayD *ea = a.GetXbins(), *eb = b.GetXbins();
   if (ea->GetSize() != eb->GetSize())
      return false;
   return std::equal(ea->GetArray(), ea->GetArray() + ea->GetSize(), eb->GetArray());
}

bool sameGrid(const TH2 &a, const TH2 &b)
{
   return sameAxis(*a.GetXaxis(), *b.GetXaxis()) && sameAxis(*a.GetYaxis(), *b.GetYaxis());
}

/// The sampling of one axis at one position: n is the bin containing the
/// position (0 when it lies outside the axis), a and b are the bins whose
/// centres bracket it, with weights wa and wb (wa + wb = 1). Beyond the
/// outermost centres only one bin brackets the position: it gets weight 1
/// and the other slot repeats it with weight 0.
struct Tap {
   int n = 0, a = 1, b = 1;
   double wa = 0, wb = 0;
};

/// Tap on a uniform axis of nb bins at u, the position in pixel units
/// measured from the centre of the first pixel (u = 0 is bin 1's centre).
RASTER_INLINE Tap tapUniform(double u, int nb)
{
   Tap t;
   if (!(u >= -0.5 && u <= nb - 0.5)) // also catches NaN
      return t;
   const double s = u + 1.0; // > 0, so truncation is floor
   int a = (int)s;
   double f = s - a;
   if (f < kSnap)
      f = 0;
   else if (f > 1 - kSnap) {
      f = 0;
      ++a;
   }
   t.n = a + (f >= 0.5 ? 1 : 0); // the bin containing u (a tie goes up)
   if (t.n > nb)
      t.n = nb;
   t.a = a;
   t.b = a + 1;
   t.wa = 1 - f;
   t.wb = f;
   // A bracketing centre outside the axis has no pixel: the one inside takes
   // the whole weight (the renormalisation), so wa + wb stays 1.
   if (t.a < 1) {
      t.a = 1;
      t.wa = 0;
      t.wb = 1;
   }
   if (t.b > nb) {
      t.b = nb;
      t.wa = 1;
      t.wb = 0;
   }
   return t;
}

/// Where positions in mm fall on an axis (uniform or with variable bins).
class AxisLocator {
public:
   explicit AxisLocator(const TAxis &a)
      : fN(a.GetNbins()), fMin(a.GetXmin()), fWidth((a.GetXmax() - a.GetXmin()) / a.GetNbins()),
        fUniform(a.GetXbins()->GetSize() == 0)
   {
      if (!fUniform) {
         fEdges.assign(a.GetXbins()->GetArray(), a.GetXbins()->GetArray() + fN + 1);
         fCentres = centres(a);
      }
   }
   bool uniform() const { return fUniform; }
   double min() const { return fMin; }
   double width() const { return fWidth; }

   /// The tap at position q (mm).
   Tap at(double q) const
   {
      if (fUniform)
         return tapUniform((q - fMin) / fWidth - 0.5, fN);
      Tap t;
      if (!(q >= fEdges.front() && q <= fEdges.back()))
         return t;
      t.n = std::min(int(std::upper_bound(fEdges.begin(), fEdges.end(), q) - fEdges.begin()), fN);
      int a = q < fCentres[t.n] ? t.n - 1 : t.n;
      if (a < 1) {
         t.a = t.b = 1;
         t.wb = 1;
         return t;
      }
      if (a >= fN) {
         t.a = t.b = fN;
         t.wa = 1;
         return t;
      }
      double f = (q - fCentres[a]) / (fCentres[a + 1] - fCentres[a]);
      if (f < kSnap)
         f = 0;
      else if (f > 1 - kSnap) {
         f = 0;
         ++a;
      }
      t.a = a;
      t.b = std::min(a + 1, fN);
      t.wa = 1 - f;
      t.wb = a < fN ? f : 0;
      return t;
   }

   /// The bin containing q, or 0 when q lies outside the axis.
   int bin(double q) const { return at(q).n; }

private:
   int fN;
   double fMin, fWidth;
   bool fUniform;
   std::vector<double> fEdges, fCentres;
};

/// One bracketing corner: used when its weight and its value are non-zero
/// (NaN is non-zero). Written as selects so that the compiler emits no
/// branches.
RASTER_INLINE void corner(double c, double w, double &s, double &ws, bool &missing)
{
   const bool weighted = w != 0, use = weighted & (c != 0);
   s += use ? w * c : 0.0;
   ws += use ? w : 0.0;
   missing |= weighted & !use;
}

/// The source value at the taps (tx, ty): 0 when the position is outside the
/// source or its nearest pixel is 0, otherwise the bilinear interpolation over
/// the non-zero bracketing pixels with their weights renormalised. A corner of
/// weight 0 is never read into the sum, so an exact position reads one pixel.
/// When no weighted corner is 0 the weights already sum to 1 and the
/// division is skipped.
RASTER_INLINE double sample(const double *src, int stride, const Tap &tx, const Tap &ty)
{
   if (tx.n == 0 || ty.n == 0)
      return 0;
   const double nearest = src[tx.n + stride * ty.n];
   if (nearest == 0)
      return nearest; // keeps the sign of a -0, so exact maps stay bit-identical
   const double *r0 = src + stride * ty.a, *r1 = src + stride * ty.b;
   const double c00 = r0[tx.a], c01 = r0[tx.b], c10 = r1[tx.a], c11 = r1[tx.b];
   // The common case inside the data: four non-zero corners, all weighted.
   if ((c00 != 0) & (c01 != 0) & (c10 != 0) & (c11 != 0) & (tx.wa != 0) & (tx.wb != 0) & (ty.wa != 0) &
       (ty.wb != 0))
      return (c00 * tx.wa + c01 * tx.wb) * ty.wa + (c10 * tx.wa + c11 * tx.wb) * ty.wb;
   double s = 0, ws = 0;
   bool missing = false;
   corner(c00, tx.wa * ty.wa, s, ws, missing);
   corner(c01, tx.wb * ty.wa, s, ws, missing);
   corner(c10, tx.wa * ty.wb, s, ws, missing);
   corner(c11, tx.wb * ty.wb, s, ws, missing);
   if (!missing)
      return s;
   // ws > 0 since the nearest pixel is a weighted non-zero corner (this only
   // fails for a bin far narrower than its neighbour).
   return ws > 0 ? s / ws : nearest;
}

/// Taps for every bin of `out` (1 .. n), of the source position that `map`
/// gives for each output bin centre.
template <class Map>
std::vector<Tap> taps(const TAxis &out, const AxisLocator &src, Map map)
{
   std::vector<Tap> t(out.GetNbins() + 2);
   for (int i = 1; i <= out.GetNbins(); ++i)
      t[i] = src.at(map(out.GetBinCenter(i)));
   return t;
}

} // namespace

// ---- Construction -----------------------------------------------------------

Raster::Raster() : TH2D() {}

Raster::Raster(const TH2D &h) : TH2D(h)
{
   fSumw2.Set(0);
}

// ROOT's copy (TH1::Copy) carries every setting of the map over, and the
// contents too, but one bin at a time through two virtual calls each: at
// 850 x 850 pixels some fifteen times the cost of copying the array. So the
// settings are copied by ROOT from the source with its cell count set to 0
// for the time of the call (nothing else of the source is touched; it is
// restored before returning), and the content array is copied in one block.
void Raster::copyFrom(const Raster &m)
{
   Raster &src = const_cast<Raster &>(m);
   const Int_t cells = src.fNcells;
   src.fNcells = 0;
   m.TH2D::Copy(*this);
   src.fNcells = cells;
   fNcells = cells;
   const TArrayD &from = m;
   TArrayD::Set(from.fN, from.fArray);
   fSumw2.Set(0);
}

Raster::Raster(const Raster &m) : TH2D()
{
   copyFrom(m);
}

Raster &Raster::operator=(const Raster &m)
{
   if (this != &m)
      copyFrom(m);
   return *this;
}

Raster::~Raster() {}

// ---- Bookkeeping ------------------------------------------------------------

namespace image {
namespace rows {

void finishStats(Raster &r, const StatSum &s, bool special)
{
   if (special || r.GetSumw2N() != 0 || r.GetXaxis()->TestBit(TAxis::kAxisRange) ||
       r.GetYaxis()->TestBit(TAxis::kAxisRange)) {
      r.ResetStats();
      return;
   }
   Double_t st[TH1::kNstat] = {s.w, s.w, s.wx, s.wx2, s.wy, s.wy2, s.wxy};
   r.PutStats(st);
   // ResetStats takes the entries as the sum of all contents; the flow bins
   // are 0, so that is the same sum.
   r.SetEntries(s.w);
}

WorkBuffer &workBuffer()
{
   static thread_local WorkBuffer b;
   return b;
}

int transformThreads(long pixels, long perThread)
{
   if (pixels < 2 * perThread)
      return 1;
   const int n = image::threadSetting();
   return (int)std::min<long>(n, std::max(1L, pixels / perThread));
}

} // namespace rows
} // namespace image

void Raster::ClearFlows()
{
   if (!hasBins(this))
      return;
   const int nx = fXaxis.GetNbins(), ny = fYaxis.GetNbins(), W = nx + 2;
   std::fill(fArray, fArray + W, 0.0);
   std::fill(fArray + W * (ny + 1), fArray + W * (ny + 2), 0.0);
   for (int j = 1; j <= ny; ++j)
      fArray[W * j] = fArray[W * j + nx + 1] = 0;
}

void Raster::UpdateStats()
{
   if (!hasBins(this)) {
      ResetStats();
      return;
   }
   const Grid g(*this);
   StatSum s;
   for (int j = 1; j <= g.ny; ++j)
      s.addRow(fArray + g.W * j, g.nx, g.xc.data(), g.yc[j]);
   finishStats(*this, s, fBuffer || GetStatOverflowsBehaviour());
}

namespace {

/// Tap t with a single weighted bin always in slot a (weight 1, b = a), and
/// b = a when b has no weight: the form in which the separable transforms
/// read taps.
Tap normalised(Tap t)
{
   if (t.wa == 0) {
      t.a = t.b;
      t.wa = 1;
      t.wb = 0;
   }
   if (t.wb == 0)
      t.b = t.a;
   return t;
}

/// The source columns that the output columns of a separable transform
/// read: for output column i the normalised tap's bins ca, cb, weights wa,
/// wb and nearest bin cn, and whether the shortcut can apply there (ok:
/// inside the source, nearest among the weighted).
struct SeparableColumns {
   std::vector<int> ca, cb, cn;
   std::vector<double> wa, wb;
   std::vector<char> ok;
   /// As lane masks (all bits set where true): ok; cn != 0 (inside the
   /// source); cb = ca (else cb = ca + 1); the nearest bin is cb, not ca.
   std::vector<long long> okMask, inMask, sameMask, nearBMask;
   /// The same four as bits: bit k of byte g for column 1 + 8 g + k.
   std::vector<unsigned char> okBits, inBits, sameBits, nearBBits;
   /// The columns inside the source whose nearest bin is neither ca nor cb.
   std::vector<int> odd;
   /// Whether every column's cb is ca or ca + 1 (as the taps make them).
   bool pairs = true;
   /// For each group of eight columns 1 + 8 g .. 8 + 8 g: whether all their
   /// pairs lie in the 16 cells of the source row from the first one's ca
   /// (and inside the row, of srcW cells).
   std::vector<char> window;

   SeparableColumns(const std::vector<Tap> &tx, int nx, int srcW)
      : ca(nx + 2, 0), cb(nx + 2, 0), cn(nx + 2, 0), wa(nx + 2, 0), wb(nx + 2, 0), ok(nx + 2, 0), okMask(nx + 2, 0),
        inMask(nx + 2, 0), sameMask(nx + 2, 0), nearBMask(nx + 2, 0), okBits(nx / 8 + 1, 0), inBits(nx / 8 + 1, 0),
        sameBits(nx / 8 + 1, 0), nearBBits(nx / 8 + 1, 0)
   {
      for (int i = 1; i <= nx; ++i) {
         const Tap t = normalised(tx[i]);
         ca[i] = t.a;
         cb[i] = t.b;
         wa[i] = t.wa;
         wb[i] = t.wb;
         cn[i] = t.n;
         ok[i] = t.n != 0 && (t.n == t.a || t.n == t.b);
         okMask[i] = -(long long)ok[i];
         inMask[i] = -(long long)(t.n != 0);
         sameMask[i] = -(long long)(t.b == t.a);
         nearBMask[i] = -(long long)(t.n == t.b && t.n != t.a);
         if (t.n != 0 && t.n != t.a && t.n != t.b)
            odd.push_back(i);
         pairs &= t.b == t.a || t.b == t.a + 1;
         const int byte = (i - 1) >> 3;
         const unsigned char bit = (unsigned char)(1u << ((i - 1) & 7));
         okBits[byte] |= okMask[i] ? bit : 0;
         inBits[byte] |= inMask[i] ? bit : 0;
         sameBits[byte] |= sameMask[i] ? bit : 0;
         nearBBits[byte] |= nearBMask[i] ? bit : 0;
      }
      window.assign(nx / 8 + 1, 0);
      for (int g = 0; 8 * g + 8 <= nx; ++g) {
         const int base = ca[1 + 8 * g];
         bool in = base + 15 < srcW;
         for (int k = 0; k < 8; ++k)
            in &= ca[1 + 8 * g + k] >= base && ca[1 + 8 * g + k] - base <= 14;
         window[g] = in;
      }
   }
};

/// Columns i .. nx of interpolateRow one at a time, then the nearest values
/// of the columns up to vecEnd whose nearest bin is neither of the pair.
RASTER_INLINE void interpolateRowTail(const double *sr, const SeparableColumns &cols, int nx, double *h, double *nv,
                                      long long *ok, int i, int vecEnd)
{
   const int *ca = cols.ca.data(), *cb = cols.cb.data(), *cn = cols.cn.data();
   const double *wa = cols.wa.data(), *wb = cols.wb.data();
   const char *colOk1 = cols.ok.data();
   for (; i <= nx; ++i) {
      const double va = sr[ca[i]], vb = sr[cb[i]], vn = sr[cn[i]];
      const double hab = va * wa[i] + vb * wb[i];
      h[i] = wb[i] == 0 ? va : hab;
      nv[i] = cn[i] != 0 ? vn : 0.0;
      ok[i] = -(long long)(colOk1[i] & (va != 0) & (vb != 0));
   }
   for (int k : cols.odd)
      if (k <= vecEnd)
         nv[k] = sr[cn[k]];
}

/// The x interpolation of one source row sr for the output columns 1..nx
/// (cols: their taps): h the interpolation, ok all bits set where the
/// shortcut applies (the column's, and both weighted corners non-zero), nv
/// the value of the nearest column (0 outside the source), which decides a
/// pixel when it is 0.
template <class V>
RASTER_INLINE void interpolateRowKernel(const double *sr, const SeparableColumns &cols, int nx, double *h, double *nv,
                                        long long *ok)
{
   typedef MaskOf<V> M;
   constexpr int N = kLanes<V>;
   const int *ca = cols.ca.data();
   const double *wa = cols.wa.data(), *wb = cols.wb.data();
   const double *colOk = (const double *)cols.okMask.data(), *inside = (const double *)cols.inMask.data(),
                *same = (const double *)cols.sameMask.data(), *nearB = (const double *)cols.nearBMask.data();
   const V zero = {};
   const int vecEnd = cols.pairs ? nx - nx % N : 0;
   int i = 1;
   // hot loop: kLanes columns a turn; each column's bracketing pair (ca,
   // ca + 1) in one load, b taken as a where cb = ca, the nearest value
   // picked from the two (the columns whose nearest bin is neither are set
   // below)
   for (; i + N - 1 <= vecEnd; i += N) {
      V va, next;
      for (int k = 0; k < N; ++k) {
         const V2 q = load2(sr + ca[i + k]);
         va[k] = q[0];
         next[k] = q[1];
      }
      const V vb = selectV<V>(loadAs<M>(same + i), va, next);
      const V vn = selectV<V>(loadAs<M>(nearB + i), vb, va);
      const V xa = loadAs<V>(wa + i), xb = loadAs<V>(wb + i);
      storeAs(h + i, selectV<V>(xb == zero, va, va * xa + vb * xb));
      storeAs(nv + i, (V)(loadAs<M>(inside + i) & (M)vn));
      storeAs((double *)ok + i, (V)(loadAs<M>(colOk + i) & (va != zero) & (vb != zero)));
   }
   interpolateRowTail(sr, cols, nx, h, nv, ok, i, vecEnd);
}
RASTER_DISPATCH(interpolateRow,
                (const double *sr, const SeparableColumns &cols, int nx, double *h, double *nv, long long *ok),
                (sr, cols, nx, h, nv, ok))

/// The two source rows that the output rows being made read, kept
/// interpolated. Row is RowValues (interpolateRow: the AVX2 and plain
/// versions) or RowFlags (interpolateRow8: AVX-512); its size(nx) gives its
/// arrays their length, its fill(sr, cols, nx) interpolates source row sr.
template <class Row>
class SourceRows {
public:
   SourceRows(const double *src, int srcW, const SeparableColumns &cols, int nx)
      : fSrc(src), fSrcW(srcW), fCols(cols), fNx(nx)
   {
      for (Row &c : fCache)
         c.size(nx);
   }

   /// Source row r, interpolated unless it is kept already; when it is not,
   /// it replaces the kept row other than row `keep`.
   const Row &get(int r, int keep)
   {
      for (Row &c : fCache)
         if (c.row == r)
            return c;
      Row &c = fCache[0].row == keep ? fCache[1] : fCache[0];
      c.row = r;
      c.fill(fSrc + (size_t)fSrcW * r, fCols, fNx);
      return c;
   }

private:
   const double *fSrc;
   int fSrcW;
   const SeparableColumns &fCols;
   int fNx;
   Row fCache[2];
};

/// One source row's x interpolation for the AVX2 and plain versions
/// (interpolateRow): the values, the nearest values and the shortcut's
/// lane flags.
struct RowValues {
   int row = -1;
   std::vector<double> h, nv;
   std::vector<long long> ok;

   void size(int nx)
   {
      h.resize(nx + 6);
      nv.resize(nx + 6);
      ok.resize(nx + 6);
   }
   void fill(const double *sr, const SeparableColumns &cols, int nx)
   {
      interpolateRow(sr, cols, nx, h.data(), nv.data(), ok.data());
   }
};

/// row[i] = row[i] * scale + offset for i = 1..nx; nothing when scale is 1
/// and offset 0.
void scaleRow(double *row, int nx, double scale, double offset)
{
   if (scale == 1 && offset == 0)
      return;
   // hot loop
   for (int i = 1; i <= nx; ++i)
      row[i] = row[i] * scale + offset;
}

/// Output row j of a separable transform whose source row tap t (n its
/// normalised form) has no weighted nearest row: outside the source (all 0),
/// or a nearest row that is not weighted (sample()'s full rule at every
/// pixel), then scaled and added to the sums. Returns false, doing nothing,
/// for a row the interpolated source rows make.
bool unweightedRow(const double *src, int srcW, const std::vector<Tap> &tx, const Tap &t, const Tap &n,
                   const Grid &g, double scale, double offset, double *row, int j, StatSum &sums)
{
   if (!(t.n == 0 || (t.n != n.a && t.n != n.b)))
      return false;
   const int nx = g.nx;
   for (int i = 1; i <= nx; ++i)
      row[i] = t.n == 0 ? 0.0 : sample(src, srcW, tx[i], t);
   scaleRow(row, nx, scale, offset);
   sums.addRow(row, nx, g.xc.data(), g.yc[j]);
   return true;
}

/// Output rows j0 .. j1 of a separable transform (see separable()), each
/// written, scaled and added to the sums in one pass. Where both source rows
/// are interpolated the pixels are made four at a time: the bilinear value
/// where the shortcut applies, else the nearest value when it is 0, else
/// (rare: at the edges of zero regions) sample(); all as selects, with
/// sample() called only for the lanes that need it.
template <class V>
RASTER_INLINE void separableRowsKernel(const double *src, int srcW, const std::vector<Tap> &tx,
                                       const std::vector<Tap> &ty, const Grid &g, double scale, double offset,
                                       double *out, SourceRows<RowValues> &rows, int j0, int j1, StatSum &sums)
{
   typedef MaskOf<V> M;
   const int nx = g.nx;
   const bool scaled = !(scale == 1 && offset == 0);
   const V vs = splat<V>(scale), vo = splat<V>(offset), zero = {};
   for (int j = j0; j <= j1; ++j) {
      double *row = out + (size_t)g.W * j;
      const Tap &t = ty[j];
      const Tap n = normalised(t);
      const int ra = n.a, rb = n.b;
      if (unweightedRow(src, srcW, tx, t, n, g, scale, offset, row, j, sums))
         continue;
      // one weighted source row (yb = 0: h1 is h0 and ok1 ok0) or two
      const double ya = n.wa, yb = n.wb;
      const RowValues &c0 = rows.get(ra, rb);
      const RowValues &c1 = yb == 0 ? c0 : rows.get(rb, ra);
      const double *h0 = c0.h.data(), *h1 = c1.h.data();
      const long long *ok0 = c0.ok.data(), *ok1 = c1.ok.data();
      const double *nv = (t.n == ra ? c0 : c1).nv.data();
      const bool two = yb != 0;
      const V vya = splat<V>(ya), vyb = splat<V>(yb);
      auto one = [&](int i) RASTER_LAMBDA {
         const double v = two ? (ok0[i] & ok1[i] ? h0[i] * ya + h1[i] * yb : nv[i] == 0 ? nv[i]
                                                                             : sample(src, srcW, tx[i], t))
                              : (ok0[i] ? h0[i] : nv[i] == 0 ? nv[i] : sample(src, srcW, tx[i], t));
         return scaled ? v * scale + offset : v;
      };
      sums.fillRowV<V>(
         row, nx, g.xc.data(), g.yc[j],
         [&](int i) RASTER_LAMBDA {
            M ok;
            V v;
            if (two) {
               ok = loadAs<M>((const double *)ok0 + i) & loadAs<M>((const double *)ok1 + i);
               v = loadAs<V>(h0 + i) * vya + loadAs<V>(h1 + i) * vyb;
            } else {
               ok = loadAs<M>((const double *)ok0 + i);
               v = loadAs<V>(h0 + i);
            }
            const V near = loadAs<V>(nv + i);
            v = selectV<V>(ok, v, near);
            // lanes that are neither shortcut nor a zero nearest pixel
            const M fix = ~ok & (near != zero);
            if (__builtin_expect(anyLane(fix), 0))
               for (int k = 0; k < kLanes<V>; ++k)
                  if (fix[k])
                     v[k] = sample(src, srcW, tx[i + k], t);
            return scaled ? v * vs + vo : v;
         },
         one);
   }
}
#ifdef RASTER_AVX512
#define RASTER_TARGET_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw")))

/// One source row's x interpolation for the AVX-512 rows (separableRows8):
/// h as interpolateRow makes it, and three flags per column as bits (bit k
/// of byte g for column 1 + 8 g + k): ok where the shortcut applies (as
/// interpolateRow's ok), zero where the nearest value is 0 or the column
/// lies outside the source (that value is then the pixel), neg where that
/// 0 is -0. The bits stand for interpolateRow's ok and nv arrays, so an
/// output row reads two rows of h and four bytes per eight pixels.
struct RowFlags {
   int row = -1;
   std::vector<double> h;
   std::vector<unsigned char> ok, zero, neg;

   void size(int nx)
   {
      h.resize(nx + 6);
      ok.resize(nx / 8 + 2);
      zero.resize(nx / 8 + 2);
      neg.resize(nx / 8 + 2);
   }
   void fill(const double *sr, const SeparableColumns &cols, int nx); // interpolateRow8
};

/// Sets the flags of column i (1-based) in r.
RASTER_INLINE void setFlags(RowFlags &r, int i, bool ok, double nv)
{
   const int byte = (i - 1) >> 3;
   const unsigned char bit = (unsigned char)(1u << ((i - 1) & 7));
   r.ok[byte] = (unsigned char)((r.ok[byte] & ~bit) | (ok ? bit : 0));
   r.zero[byte] = (unsigned char)((r.zero[byte] & ~bit) | (nv == 0 ? bit : 0));
   r.neg[byte] = (unsigned char)((r.neg[byte] & ~bit) | (nv == 0 && std::signbit(nv) ? bit : 0));
}

/// interpolateRow for AVX-512 into RowFlags: eight columns a turn, each
/// group's pairs read with two loads and two permutes when they lie within
/// 16 cells (gathers otherwise), the columns' flags as mask registers from
/// their bits; the same operations per column as interpolateRow, so the
/// same values.
RASTER_TARGET_AVX512 void interpolateRow8(const double *sr, const SeparableColumns &cols, int nx, RowFlags &r)
{
   const int *ca = cols.ca.data(), *cb = cols.cb.data(), *cn = cols.cn.data();
   const double *wa = cols.wa.data(), *wb = cols.wb.data();
   const unsigned char *colOk = cols.okBits.data(), *inside = cols.inBits.data(), *same = cols.sameBits.data(),
                       *nearB = cols.nearBBits.data();
   double *h = r.h.data();
   unsigned char *okb = r.ok.data(), *zb = r.zero.data(), *nb = r.neg.data();
   const __m512d zero = _mm512_setzero_pd();
   const __m512i one = _mm512_set1_epi64(1);
   const char *window = cols.window.data();
   const int vecEnd = cols.pairs ? nx - nx % 8 : 0;
   int i = 1;
   // hot loop: eight columns a turn
   for (; i + 7 <= vecEnd; i += 8) {
      const int g = (i - 1) >> 3;
      const __m256i idx = _mm256_loadu_si256((const __m256i *)(ca + i));
      __m512d va, next;
      const int base = ca[i];
      if (window[g]) {
         // the pairs lie within 16 cells of the row: two loads, each lane
         // picked from them
         const __m512d lo = _mm512_loadu_pd(sr + base), hi = _mm512_loadu_pd(sr + base + 8);
         const __m512i off = _mm512_maskz_cvtepu32_epi64(0xff, _mm256_sub_epi32(idx, _mm256_set1_epi32(base)));
         va = _mm512_permutex2var_pd(lo, off, hi);
         next = _mm512_permutex2var_pd(lo, _mm512_add_epi64(off, one), hi);
      } else {
         va = _mm512_mask_i32gather_pd(zero, 0xff, idx, sr, 8);
         next = _mm512_mask_i32gather_pd(zero, 0xff, idx, sr + 1, 8);
      }
      const __m512d vb = _mm512_mask_blend_pd(same[g], next, va); // same ? va : next
      const __m512d vn = _mm512_mask_blend_pd(nearB[g], va, vb);  // nearB ? vb : va
      const __m512d xa = _mm512_loadu_pd(wa + i), xb = _mm512_loadu_pd(wb + i);
      const __m512d hab = _mm512_add_pd(_mm512_mul_pd(va, xa), _mm512_mul_pd(vb, xb));
      _mm512_storeu_pd(h + i, _mm512_mask_blend_pd(_mm512_cmp_pd_mask(xb, zero, _CMP_EQ_OQ), hab, va));
      // the nearest value is vn inside the source, 0 outside
      const __mmask8 in = inside[g], vz = _mm512_cmp_pd_mask(vn, zero, _CMP_EQ_OQ);
      zb[g] = (unsigned char)(~in | vz);
      nb[g] = (unsigned char)(in & vz & _mm512_movepi64_mask(_mm512_castpd_si512(vn)));
      okb[g] = (unsigned char)(colOk[g] & _mm512_cmp_pd_mask(va, zero, _CMP_NEQ_UQ) &
                               _mm512_cmp_pd_mask(vb, zero, _CMP_NEQ_UQ));
   }
   // the last columns one at a time, then the nearest values of the
   // columns whose nearest bin is neither of the pair
   const char *colOk1 = cols.ok.data();
   for (int b = (i - 1) >> 3; b < (int)r.ok.size(); ++b)
      okb[b] = zb[b] = nb[b] = 0;
   for (; i <= nx; ++i) {
      const double va = sr[ca[i]], vb = sr[cb[i]], vn = sr[cn[i]];
      const double hab = va * wa[i] + vb * wb[i];
      h[i] = wb[i] == 0 ? va : hab;
      setFlags(r, i, colOk1[i] & (va != 0) & (vb != 0), cn[i] != 0 ? vn : 0.0);
   }
   for (int k : cols.odd)
      if (k <= vecEnd)
         setFlags(r, k, colOk1[k] & (sr[ca[k]] != 0) & (sr[cb[k]] != 0), sr[cn[k]]);
}

void RowFlags::fill(const double *sr, const SeparableColumns &cols, int nx)
{
   interpolateRow8(sr, cols, nx, *this);
}

/// corner() in eight lanes: corner c of weight w counts where both are
/// non-zero (NaN is non-zero).
RASTER_TARGET_AVX512 RASTER_INLINE void corner8(__m512d c, __m512d w, __m512d &s, __m512d &ws, __mmask8 &missing)
{
   const __m512d z = _mm512_setzero_pd();
   const __mmask8 weighted = _mm512_cmp_pd_mask(w, z, _CMP_NEQ_UQ),
                  use = weighted & _mm512_cmp_pd_mask(c, z, _CMP_NEQ_UQ);
   s = _mm512_add_pd(s, _mm512_maskz_mul_pd(use, w, c));
   ws = _mm512_add_pd(ws, _mm512_maskz_mov_pd(use, w));
   missing |= weighted & ~use;
}

/// sample() in the lanes `lanes` of columns i .. i + 7 on the output row of
/// tap t, for lanes whose nearest pixel is non-zero, with the operations of
/// sample() in its order in every lane (the common case of four weighted
/// non-zero corners, else the corners' sums, renormalised where one is
/// missing). It reads the normalised taps (rows ra, rb, columns ca, cb and
/// their weights): where a tap has one weighted bin, normalising moves it
/// to the other slot, and the corners of weight 0 add +0 to sums that are
/// never -0, so the sums are those of sample() bit for bit. A group whose pairs lie within 16 cells
/// of a row reads each of its two rows with two loads and two permutes,
/// other groups gather. The other lanes are 0.
RASTER_TARGET_AVX512 RASTER_INLINE __m512d sample8(const double *src, int srcW, const SeparableColumns &cols, int i, const Tap &t,
                                     const std::vector<Tap> &tx, __mmask8 lanes)
{
   const __m512d z = _mm512_setzero_pd();
   const Tap n = normalised(t);
   const double *r0 = src + (size_t)srcW * n.a, *r1 = src + (size_t)srcW * n.b;
   const __m256i ia = _mm256_loadu_si256((const __m256i *)(cols.ca.data() + i)),
                 ib = _mm256_loadu_si256((const __m256i *)(cols.cb.data() + i));
   const int g = (i - 1) >> 3;
   __m512d c00, c01, c10, c11;
   if (cols.pairs && cols.window[g]) {
      const int base = cols.ca[i];
      const __m256i vbase = _mm256_set1_epi32(base);
      const __m512i oa = _mm512_maskz_cvtepu32_epi64(0xff, _mm256_sub_epi32(ia, vbase)),
                    ob = _mm512_maskz_cvtepu32_epi64(0xff, _mm256_sub_epi32(ib, vbase));
      const __m512d lo0 = _mm512_loadu_pd(r0 + base), hi0 = _mm512_loadu_pd(r0 + base + 8);
      const __m512d lo1 = _mm512_loadu_pd(r1 + base), hi1 = _mm512_loadu_pd(r1 + base + 8);
      c00 = _mm512_permutex2var_pd(lo0, oa, hi0);
      c01 = _mm512_permutex2var_pd(lo0, ob, hi0);
      c10 = _mm512_permutex2var_pd(lo1, oa, hi1);
      c11 = _mm512_permutex2var_pd(lo1, ob, hi1);
   } else {
      c00 = _mm512_mask_i32gather_pd(z, lanes, ia, r0, 8);
      c01 = _mm512_mask_i32gather_pd(z, lanes, ib, r0, 8);
      c10 = _mm512_mask_i32gather_pd(z, lanes, ia, r1, 8);
      c11 = _mm512_mask_i32gather_pd(z, lanes, ib, r1, 8);
   }
   const __m512d wa = _mm512_loadu_pd(cols.wa.data() + i), wb = _mm512_loadu_pd(cols.wb.data() + i);
   const __m512d ya = _mm512_set1_pd(n.wa), yb = _mm512_set1_pd(n.wb);
   // the common case: four non-zero corners, all weighted
   const __mmask8 common = _mm512_cmp_pd_mask(c00, z, _CMP_NEQ_UQ) & _mm512_cmp_pd_mask(c01, z, _CMP_NEQ_UQ) &
                           _mm512_cmp_pd_mask(c10, z, _CMP_NEQ_UQ) & _mm512_cmp_pd_mask(c11, z, _CMP_NEQ_UQ) &
                           _mm512_cmp_pd_mask(wa, z, _CMP_NEQ_UQ) & _mm512_cmp_pd_mask(wb, z, _CMP_NEQ_UQ) &
                           (n.wa != 0 && n.wb != 0 ? 0xff : 0);
   const __m512d bil = _mm512_add_pd(_mm512_mul_pd(_mm512_add_pd(_mm512_mul_pd(c00, wa), _mm512_mul_pd(c01, wb)), ya),
                                     _mm512_mul_pd(_mm512_add_pd(_mm512_mul_pd(c10, wa), _mm512_mul_pd(c11, wb)), yb));
   __m512d s = z, ws = z;
   __mmask8 missing = 0;
   corner8(c00, _mm512_mul_pd(wa, ya), s, ws, missing);
   corner8(c01, _mm512_mul_pd(wb, ya), s, ws, missing);
   corner8(c10, _mm512_mul_pd(wa, yb), s, ws, missing);
   corner8(c11, _mm512_mul_pd(wb, yb), s, ws, missing);
   // missing: s / ws where ws > 0 (else, which takes a bin far narrower
   // than its neighbour, sample() itself)
   const __mmask8 div = missing & _mm512_cmp_pd_mask(ws, z, _CMP_GT_OQ) & lanes;
   __m512d v = _mm512_maskz_mov_pd(
      lanes, _mm512_mask_mov_pd(_mm512_mask_mov_pd(s, missing, _mm512_mask_div_pd(s, div, s, ws)), common, bil));
   const __mmask8 other = missing & ~div & ~common & lanes;
   if (__builtin_expect(other != 0, 0)) {
      V8 w = (V8)v;
      for (int k = 0; k < 8; ++k)
         if (other >> k & 1)
            w[k] = sample(src, srcW, tx[i + k], t);
      v = (__m512d)w;
   }
   return v;
}

/// separableRows for AVX-512: eight pixels a turn (StatSum::fillRowV) from
/// the rows of interpolateRow8; the lanes that are neither shortcut nor a
/// zero nearest pixel are made by sample8, all in the vectors.
RASTER_TARGET_AVX512 void separableRows8(const double *src, int srcW, const SeparableColumns &cols,
                                         const std::vector<Tap> &tx, const std::vector<Tap> &ty, const Grid &g,
                                         double scale, double offset, double *out, SourceRows<RowFlags> &rows, int j0,
                                         int j1, StatSum &sums)
{
   const int nx = g.nx;
   const bool scaled = !(scale == 1 && offset == 0);
   const __m512d vs = _mm512_set1_pd(scale), vo = _mm512_set1_pd(offset), negZero = _mm512_set1_pd(-0.0);
   for (int j = j0; j <= j1; ++j) {
      double *row = out + (size_t)g.W * j;
      const Tap &t = ty[j];
      const Tap n = normalised(t);
      const int ra = n.a, rb = n.b;
      if (unweightedRow(src, srcW, tx, t, n, g, scale, offset, row, j, sums))
         continue;
      // one weighted source row (yb = 0: the second is the first) or two
      const double ya = n.wa, yb = n.wb;
      const RowFlags &c0 = rows.get(ra, rb);
      const RowFlags &c1 = yb == 0 ? c0 : rows.get(rb, ra);
      const RowFlags &cn = t.n == ra ? c0 : c1;
      const double *h0 = c0.h.data(), *h1 = c1.h.data();
      const unsigned char *ok0 = c0.ok.data(), *ok1 = c1.ok.data(), *zr = cn.zero.data(), *ng = cn.neg.data();
      const bool two = yb != 0;
      const __m512d vya = _mm512_set1_pd(ya), vyb = _mm512_set1_pd(yb);
      auto one = [&](int i) RASTER_LAMBDA {
         const int byte = (i - 1) >> 3;
         const unsigned bit = 1u << ((i - 1) & 7);
         const bool ok = ok0[byte] & (two ? ok1[byte] : 0xff) & bit;
         const double near = zr[byte] & bit ? (ng[byte] & bit ? -0.0 : 0.0) : 1.0;
         const double v = ok ? (two ? h0[i] * ya + h1[i] * yb : h0[i])
                             : near == 0 ? near : sample(src, srcW, tx[i], t);
         return scaled ? v * scale + offset : v;
      };
      // Written eight pixels a turn, and summed as StatSum::fillRowV sums
      // eight lanes (fours in order into four-wide accumulators, then the
      // last pixels one by one), but from the row as written kLag pixels
      // behind: each row's sums are one chain of additions, and a group
      // made by sample8 (some 70 cycles) would hold up the chain and every
      // group after it; kLag pixels behind it is ready.
      constexpr int kLag = 64;
      StatSum::RowSums4 r;
      const double *xc = g.xc.data();
      int i = 1, k = 1; // k: the next pixel to sum
      // hot loop: eight pixels a turn
      for (; i + 7 <= nx; i += 8) {
         const int b = (i - 1) >> 3;
         __mmask8 ok = ok0[b];
         __m512d v = _mm512_loadu_pd(h0 + i);
         if (two) {
            ok &= ok1[b];
            v = _mm512_add_pd(_mm512_mul_pd(v, vya), _mm512_mul_pd(_mm512_loadu_pd(h1 + i), vyb));
         }
         // not shortcut: the nearest value where it is 0 (+0 or -0)
         v = _mm512_mask_mov_pd(_mm512_maskz_mov_pd(ng[b], negZero), ok, v);
         // lanes that are neither shortcut nor a zero nearest pixel
         const __mmask8 fix = (__mmask8)~(ok | zr[b]);
         if (__builtin_expect(fix != 0, 0))
            v = _mm512_mask_mov_pd(v, fix, sample8(src, srcW, cols, i, t, tx, fix));
         if (scaled)
            v = _mm512_add_pd(_mm512_mul_pd(v, vs), vo);
         _mm512_storeu_pd(row + i, v);
         if (i - k >= kLag) {
            r.add4(load4(row + k), xc + k);
            r.add4(load4(row + k + 4), xc + k + 4);
            k += 8;
         }
      }
      for (; i <= nx; ++i)
         row[i] = one(i);
      for (; k + 3 <= nx; k += 4)
         r.add4(load4(row + k), xc + k);
      r.fold();
      for (; k <= nx; ++k)
         r.add1(row[k], xc[k]);
      sums.add(r.s0, r.s1, r.s2, g.yc[j]);
   }
}
#endif

/// Output rows j0 .. j1 of a separable transform, with the row interpolation
/// of the version the processor runs.
template <class V>
RASTER_INLINE void separableBlockKernel(const double *src, int srcW, const SeparableColumns &cols,
                                        const std::vector<Tap> &tx, const std::vector<Tap> &ty, const Grid &g,
                                        double scale, double offset, double *out, int j0, int j1, StatSum &sums)
{
   SourceRows<RowValues> rows(src, srcW, cols, g.nx);
   separableRowsKernel<V>(src, srcW, tx, ty, g, scale, offset, out, rows, j0, j1, sums);
}
RASTER_DISPATCH(separableBlock,
                (const double *src, int srcW, const SeparableColumns &cols, const std::vector<Tap> &tx,
                 const std::vector<Tap> &ty, const Grid &g, double scale, double offset, double *out, int j0, int j1,
                 StatSum &sums),
                (src, srcW, cols, tx, ty, g, scale, offset, out, j0, j1, sums))
#ifdef RASTER_AVX512
RASTER_TARGET_AVX512 void separableBlock(const double *src, int srcW, const SeparableColumns &cols,
                                         const std::vector<Tap> &tx, const std::vector<Tap> &ty, const Grid &g,
                                         double scale, double offset, double *out, int j0, int j1, StatSum &sums)
{
   SourceRows<RowFlags> rows(src, srcW, cols, g.nx);
   separableRows8(src, srcW, cols, tx, ty, g, scale, offset, out, rows, j0, j1, sums);
}
#endif

/// The separable transforms: output pixel (i, j) samples the source at the
/// taps tx[i] (columns) and ty[j] (rows). Writes pixel = sample * scale +
/// offset (scale 1 and offset 0 are exact) into out (bins 1..nx of each row;
/// out must not be src) and adds every row to the sums.
///
/// The shortcut: where the weighted corners of a pixel are all non-zero and
/// its nearest source pixel is one of them, sample() gives the bilinear
/// formula (c00 wa + c01 wb) ya + (c10 wa + c11 wb) yb, with the corners of
/// weight 0 left out. The x interpolation h = c0 wa + c1 wb of a source row
/// (and whether its weighted corners are non-zero) is computed once per
/// source row and combined for each output row that reads it; every other
/// pixel goes through sample() itself. Both give the same value bit for bit.
void separable(const double *src, int srcW, const std::vector<Tap> &tx, const std::vector<Tap> &ty,
               const Grid &g, double scale, double offset, double *out, StatSum &s)
{
   const SeparableColumns cols(tx, g.nx, srcW);
   forRowBlocks(g.ny, (long)g.nx * g.ny, s, [&](int j0, int j1, StatSum &sums) {
      separableBlock(src, srcW, cols, tx, ty, g, scale, offset, out, j0, j1, sums);
   });
}

/// How a shift reads one axis: output bin i reads source bins i + k (and
/// i + k + 1 when `frac`, with two non-zero weights) for every i in
/// [lo, hi]. A uniform axis shifted by a constant has that pattern for all
/// bins whose bracketing bins lie inside the grid; the bins outside [lo, hi]
/// (edges, positions outside the source) go through sample().
struct ShiftAxis {
   int k = 0, lo = 1, hi = 0, dn = 0; // dn: the nearest bin is i + k + dn
   bool frac = false;
};

/// The pattern of the taps t[1..n], normalised as separable() does (a
/// single weighted bin in slot a); lo > hi when no bin fits.
ShiftAxis shiftAxis(const std::vector<Tap> &t, int n)
{
   // 0: neither, 1 and 3: two weighted bins a, a + 1, the nearest being a
   // (1) or a + 1 (3), 2: one weighted bin a, the nearest
   auto kind = [&](int i, int &k) {
      const Tap u = normalised(t[i]);
      if (u.n == 0)
         return 0;
      k = u.a - i;
      if (u.wb == 0)
         return u.n == u.a ? 2 : 0;
      return u.b == u.a + 1 ? (u.n == u.a ? 1 : u.n == u.b ? 3 : 0) : 0;
   };
   // the longest run of bins of one kind and one k (an edge bin clamped
   // onto the first pixel has a kind of its own)
   ShiftAxis s;
   for (int i = 1; i <= n;) {
      int k = 0;
      const int first = kind(i, k);
      int e = i, kk = 0;
      while (first != 0 && e + 1 <= n && kind(e + 1, kk) == first && kk == k)
         ++e;
      if (first != 0 && e - i > s.hi - s.lo) {
         s.k = k;
         s.frac = first != 2;
         s.dn = first == 3;
         s.lo = i;
         s.hi = e;
      }
      i = e + 1;
   }
   return s;
}

/// The interior of one output row of a shift: out[i] for i in [lo, hi] from
/// source rows r0 (weight ya) and r1 (weight yb), both already offset so
/// that output i reads r0[i] (and r0[i + 1] when XF), with per-column
/// weights wa, wb; rn[i] is the nearest source pixel. Where all corners are
/// non-zero the pixel is the bilinear formula, computed exactly as
/// separable() does; where one is zero and the nearest pixel is zero, that
/// pixel; otherwise (at the edges of zero regions) fix(i), which renormalises.
template <bool XF, bool YF, class Fix>
RASTER_INLINE void shiftRow(const double *r0, const double *r1, const double *rn, const double *wa, const double *wb,
                            double ya, double yb, double *out, int lo, int hi, Fix fix)
{
   const V2 vya = {ya, ya}, vyb = {yb, yb};
   int i = lo;
   // hot loop: two pixels a turn, branch-free but for the rare renormalised
   for (; i + 1 <= hi; i += 2) {
      const V2 a0 = load2(r0 + i);
      V2 h0 = a0, z = isZero(a0);
      if (XF) {
         const V2 b0 = load2(r0 + i + 1), xa = load2(wa + i), xb = load2(wb + i);
         h0 = a0 * xa + b0 * xb;
         z = maskOr(z, isZero(b0));
         if (YF) {
            const V2 a1 = load2(r1 + i), b1 = load2(r1 + i + 1);
            h0 = h0 * vya + (a1 * xa + b1 * xb) * vyb;
            z = maskOr(z, maskOr(isZero(a1), isZero(b1)));
         }
      } else if (YF) {
         const V2 a1 = load2(r1 + i);
         h0 = a0 * vya + a1 * vyb;
         z = maskOr(z, isZero(a1));
      }
      const V2 nv = load2(rn + i), res = select(z, nv, h0);
      std::memcpy(out + i, &res, sizeof(res));
      // a zero corner and a non-zero nearest pixel: renormalise
      const int renorm = lanes(z) & ~lanes(isZero(nv));
      if (__builtin_expect(renorm != 0, 0)) {
         if (renorm & 1)
            out[i] = fix(i);
         if (renorm & 2)
            out[i + 1] = fix(i + 1);
      }
   }
   for (; i <= hi; ++i) {
      double h = r0[i];
      bool z = r0[i] == 0;
      if (XF) {
         h = r0[i] * wa[i] + r0[i + 1] * wb[i];
         z |= r0[i + 1] == 0;
         if (YF) {
            h = h * ya + (r1[i] * wa[i] + r1[i + 1] * wb[i]) * yb;
            z |= (r1[i] == 0) | (r1[i + 1] == 0);
         }
      } else if (YF) {
         h = r0[i] * ya + r1[i] * yb;
         z |= r1[i] == 0;
      }
      out[i] = !z ? h : rn[i] == 0 ? rn[i] : fix(i);
   }
}

/// Shift by a constant on uniform axes: the separable transform with the
/// per-column source bins known in advance (i + k), so the interior of each
/// row is one contiguous loop. Gives exactly what separable() gives: the
/// same formula where all corners are non-zero, sample() everywhere else.
void shiftSeparable(const double *src, const std::vector<Tap> &tx, const std::vector<Tap> &ty, const Grid &g,
                    double offset, double *out, StatSum &s)
{
   const int nx = g.nx, W = g.W;
   const ShiftAxis sx = shiftAxis(tx, nx), sy = shiftAxis(ty, g.ny);
   std::vector<double> wa(nx + 2, 0), wb(nx + 2, 0);
   for (int i = sx.lo; i <= sx.hi; ++i) {
      wa[i] = tx[i].wa;
      wb[i] = tx[i].wb;
   }
   forRowBlocks(g.ny, (long)nx * g.ny, s, [&](int jb0, int jb1, StatSum &sums) {
   for (int j = jb0; j <= jb1; ++j) {
      const Tap &t = ty[j];
      double *row = out + (size_t)W * j;
      if (t.n == 0) {
         std::fill(row + 1, row + nx + 1, 0.0);
      } else if (j < sy.lo || j > sy.hi) {
         for (int i = 1; i <= nx; ++i)
            row[i] = sample(src, W, tx[i], t);
      } else {
         for (int i = 1; i < sx.lo; ++i)
            row[i] = sample(src, W, tx[i], t);
         for (int i = sx.hi + 1; i <= nx; ++i)
            row[i] = sample(src, W, tx[i], t);
         if (sx.lo <= sx.hi) {
            const double *r0 = src + (size_t)W * (j + sy.k) + sx.k, *r1 = r0 + W;
            const double ya = sy.frac ? t.wa : 1.0, yb = sy.frac ? t.wb : 0.0;
            const double *rn = (t.n == j + sy.k ? r0 : r1) + sx.dn;
            const double *pa = wa.data(), *pb = wb.data();
            auto fix = [&](int i) { return sample(src, W, tx[i], t); };
            if (sx.frac) {
               if (sy.frac)
                  shiftRow<true, true>(r0, r1, rn, pa, pb, ya, yb, row, sx.lo, sx.hi, fix);
               else
                  shiftRow<true, false>(r0, r1, rn, pa, pb, ya, yb, row, sx.lo, sx.hi, fix);
            } else if (sy.frac) {
               shiftRow<false, true>(r0, r1, rn, pa, pb, ya, yb, row, sx.lo, sx.hi, fix);
            } else {
               // whole pixels both ways: the source row itself (a zero
               // corner is the nearest pixel, which sample() returns as is)
               std::memmove(row + sx.lo, r0 + sx.lo, sizeof(double) * (sx.hi - sx.lo + 1));
            }
         }
      }
      scaleRow(row, nx, 1.0, offset);
      sums.addRow(row, nx, g.xc.data(), g.yc[j]);
   }
   });
}

/// Sets every pixel v of the contents a (grid g) to value(v) in place, row by
/// row, adding each row to the sums; only adds them when `unchanged` (value
/// is the identity).
template <class Value>
void pointwise(double *a, const Grid &g, bool unchanged, Value value, StatSum &s)
{
   for (int j = 1; j <= g.ny; ++j) {
      double *row = a + (size_t)g.W * j;
      if (unchanged)
         s.addRow(row, g.nx, g.xc.data(), g.yc[j]);
      else
         s.fillRow(row, g.nx, g.xc.data(), g.yc[j], [&](int i) { return value(row[i]); });
   }
}

/// The pointwise kernels on rows j0 .. j1 of the contents a (grid g), each
/// row written and added to the sums in one pass, four pixels at a time
/// without a branch per pixel (a branch would be mispredicted about every
/// other time on a noisy map).

/// How far ahead (in pixels) the pointwise kernels ask for the rows they
/// read: one prefetch per cache line, 2 kB ahead. The processor's own
/// prefetching keeps up with these streams on an idle machine, not when
/// other processes load the memory (measured 10 to 30 % faster there, the
/// same when idle).
constexpr int kPointwiseAhead = 256;

/// Prefetches p + kPointwiseAhead once per cache line of the pixels i (the
/// kernels' groups of four start at 1, 5, 9, ...), for writing when `write`.
/// The address is formed as a number: it may lie beyond the array.
template <bool write>
RASTER_INLINE void prefetchAhead(const double *p, int i)
{
   if ((i & 7) == 1)
      __builtin_prefetch((const void *)((std::uintptr_t)(p + i) + sizeof(double) * kPointwiseAhead), write, 3);
}

/// a += c * b (b: contents of the same layout; b may be a).
template <class V>
RASTER_INLINE void addRowsKernel(double *a, const double *b, double c, const Grid &g, int j0, int j1, StatSum &s)
{
   const V cc = splatBits<V>(c);
   // one row at a time: with two rows a turn (as Threshold) the four streams
   // of reads measured slower
   for (int j = j0; j <= j1; ++j) {
      double *row = a + (size_t)g.W * j;
      const double *hrow = b + (size_t)g.W * j;
      s.fillRowV<V, true>(
         row, g.nx, g.xc.data(), g.yc[j],
         [&](int i) RASTER_LAMBDA {
            prefetchAhead<true>(row, i);
            prefetchAhead<false>(hrow, i);
            return loadAs<V>(row + i) + cc * loadAs<V>(hrow + i);
         },
         [&](int i) RASTER_LAMBDA { return row[i] + c * hrow[i]; });
   }
}
RASTER_DISPATCH(addRows, (double *a, const double *b, double c, const Grid &g, int j0, int j1, StatSum &s),
                (a, b, c, g, j0, j1, s))

/// a = value where (m == 0) is whereZero (m: contents of the same layout;
/// NaN in m is not 0), unchanged elsewhere.
template <class V>
RASTER_INLINE void maskRowsKernel(double *a, const double *m, bool whereZero, double value, const Grid &g, int j0,
                                  int j1, StatSum &s)
{
   const V zero = {}, vvalue = splatBits<V>(value);
   const MaskOf<V> flip = MaskOf<V>{} + (whereZero ? 0LL : -1LL);
   for (int j = j0; j <= j1; ++j) {
      double *row = a + (size_t)g.W * j;
      const double *mrow = m + (size_t)g.W * j;
      s.fillRowV<V, true>(
         row, g.nx, g.xc.data(), g.yc[j],
         [&](int i) RASTER_LAMBDA {
            return selectV<V>((loadAs<V>(mrow + i) == zero) ^ flip, vvalue, loadAs<V>(row + i));
         },
         [&](int i) RASTER_LAMBDA { return (mrow[i] == 0) == whereZero ? value : row[i]; });
   }
}
RASTER_DISPATCH(maskRows,
                (double *a, const double *m, bool whereZero, double value, const Grid &g, int j0, int j1, StatSum &s),
                (a, m, whereZero, value, g, j0, j1, s))

/// a = value where a < level (NaN fails the comparison and is kept).
template <class V>
RASTER_INLINE void thresholdRowsKernel(double *a, double level, double value, const Grid &g, int j0, int j1,
                                       StatSum &s)
{
   const V lvl = splat<V>(level), val = splatBits<V>(value);
   auto part = [&](const double *row, int i) RASTER_LAMBDA {
      prefetchAhead<true>(row, i);
      const V v = loadAs<V>(row + i);
      return selectV<V>(v < lvl, val, v);
   };
   auto one = [&](const double *row, int i) RASTER_LAMBDA { return row[i] < level ? value : row[i]; };
   // two rows a turn (StatSum::fillRowPairV), the last alone when odd
   int j = j0;
   for (; j + 1 <= j1; j += 2) {
      double *const row[2] = {a + (size_t)g.W * j, a + (size_t)g.W * (j + 1)};
      s.fillRowPairV<V>(
         row[0], row[1], g.nx, g.xc.data(), g.yc[j], g.yc[j + 1],
         [&](int k, int i) RASTER_LAMBDA { return part(row[k], i); },
         [&](int k, int i) RASTER_LAMBDA { return one(row[k], i); });
   }
   for (; j <= j1; ++j) {
      double *row = a + (size_t)g.W * j;
      s.fillRowV<V, true>(
         row, g.nx, g.xc.data(), g.yc[j], [&](int i) RASTER_LAMBDA { return part(row, i); },
         [&](int i) RASTER_LAMBDA { return one(row, i); });
   }
}
RASTER_DISPATCH(thresholdRows, (double *a, double level, double value, const Grid &g, int j0, int j1, StatSum &s),
                (a, level, value, g, j0, j1, s))
#ifdef RASTER_AVX512
/// thresholdRowsKernel for AVX-512, eight pixels of two rows a turn, writing
/// only the pixels that change: those below the level that do not hold
/// value's bits already (+0 and -0 differ; a NaN value matches its own
/// bits), with masked stores, so that a cache line none of whose pixels
/// changes (the zeros outside a plate, when value is 0) is read but never
/// written back. The rows are summed as fillRowPairV<V4> sums them (fours
/// in order into four-wide accumulators, the two rows side by side, then
/// the last pixels one by one), so the sums are the same.
RASTER_TARGET_AVX512 void thresholdRows(double *a, double level, double value, const Grid &g, int j0, int j1,
                                        StatSum &s)
{
   const int nx = g.nx;
   const double *xc = g.xc.data();
   const __m512d lvl = _mm512_set1_pd(level), val = _mm512_set1_pd(value);
   const __m512i valBits = _mm512_castpd_si512(val);
   // pixels i .. i + 7 of row: the new values, the changed ones stored
   auto part = [&](double *row, int i) RASTER_LAMBDA RASTER_TARGET_AVX512 {
      prefetchAhead<true>(row, i);
      const __m512d v = _mm512_loadu_pd(row + i);
      const __mmask8 below = _mm512_cmp_pd_mask(v, lvl, _CMP_LT_OQ);
      const __mmask8 change = _mm512_mask_cmpneq_epi64_mask(below, _mm512_castpd_si512(v), valBits);
      _mm512_mask_storeu_pd(row + i, change, val);
      return _mm512_mask_mov_pd(v, below, val);
   };
   // the halves as V4 (by shuffles: GCC 12's cast and extract intrinsics read an
   // undefined vector and warn)
   auto lo = [](__m512d v) RASTER_LAMBDA RASTER_TARGET_AVX512 {
      return (V4)__builtin_shufflevector((V8)v, (V8)v, 0, 1, 2, 3);
   };
   auto hi = [](__m512d v) RASTER_LAMBDA RASTER_TARGET_AVX512 {
      return (V4)__builtin_shufflevector((V8)v, (V8)v, 4, 5, 6, 7);
   };
   // pixels i .. i + 3 of row, the changed ones stored, summed into r
   auto four = [&](double *row, int i, StatSum::RowSums4 &r) RASTER_LAMBDA RASTER_TARGET_AVX512 {
      const __mmask8 lanes = 0x0f;
      const __m512d v = _mm512_maskz_loadu_pd(lanes, row + i);
      const __mmask8 below = _mm512_mask_cmp_pd_mask(lanes, v, lvl, _CMP_LT_OQ);
      _mm512_mask_storeu_pd(row + i, _mm512_mask_cmpneq_epi64_mask(below, _mm512_castpd_si512(v), valBits), val);
      r.add4(lo(_mm512_mask_mov_pd(v, below, val)), xc + i);
   };
   // the last pixels of a row, from i on, one at a time
   auto tail = [&](double *row, int i, StatSum::RowSums4 &r, double y) RASTER_LAMBDA {
      r.fold();
      for (; i <= nx; ++i) {
         if (row[i] < level)
            row[i] = value;
         r.add1(row[i], xc[i]);
      }
      s.add(r.s0, r.s1, r.s2, y);
   };
   int j = j0;
   for (; j + 1 <= j1; j += 2) {
      double *const row0 = a + (size_t)g.W * j, *const row1 = row0 + g.W;
      StatSum::RowSums4 r0, r1;
      int i = 1;
      // hot loop: eight pixels of each row a turn, summed as two fours
      for (; i + 7 <= nx; i += 8) {
         const __m512d v0 = part(row0, i), v1 = part(row1, i);
         r0.add4(lo(v0), xc + i);
         r1.add4(lo(v1), xc + i);
         r0.add4(hi(v0), xc + i + 4);
         r1.add4(hi(v1), xc + i + 4);
      }
      if (i + 3 <= nx) {
         four(row0, i, r0);
         four(row1, i, r1);
         i += 4;
      }
      tail(row0, i, r0, g.yc[j]);
      tail(row1, i, r1, g.yc[j + 1]);
   }
   for (; j <= j1; ++j) {
      double *const row = a + (size_t)g.W * j;
      StatSum::RowSums4 r;
      int i = 1;
      // hot loop: eight pixels a turn, summed as two fours
      for (; i + 7 <= nx; i += 8) {
         const __m512d v = part(row, i);
         r.add4(lo(v), xc + i);
         r.add4(hi(v), xc + i + 4);
      }
      if (i + 3 <= nx) {
         four(row, i, r);
         i += 4;
      }
      tail(row, i, r, g.yc[j]);
   }
}
#endif

} // namespace

// ---- Arithmetic and masks ---------------------------------------------------

Bool_t Raster::Add(const TH1 *h, Double_t c)
{
   if (!h) {
      error("Add", "the map to add is null");
      return kFALSE;
   }
   if (!std::isfinite(c)) {
      error("Add", "factor %g is not finite", c);
      return kFALSE;
   }
   const int nx = fXaxis.GetNbins(), ny = fYaxis.GetNbins();
   if (h->GetDimension() != 2 || h->GetNbinsX() != nx || h->GetNbinsY() != ny || h->GetNcells() != fNcells) {
      error("Add", "map \"%s\" has %d x %d bins, this map has %d x %d", h->GetName(), h->GetNbinsX(),
            h->GetNbinsY(), nx, ny);
      return kFALSE;
   }
   if (!hasBins(this))
      return kTRUE; // no pixels to add to
   ClearFlows();
   // The raw array holds the contents only for plain TH2D maps (a profile
   // stores sums there); anything else is read through GetBinContent.
   const TArrayD *ha =
      (h->IsA() == TH2D::Class() || h->InheritsFrom(Raster::Class())) ? dynamic_cast<const TArrayD *>(h) : nullptr;
   const double *b = ha && ha->GetSize() == fNcells ? ha->GetArray() : nullptr;
   const Grid g(*this);
   StatSum s;
   if (b) {
      double *const a = fArray;
      forRowBlocks(
         ny, (long)nx * ny, s, [&](int j0, int j1, StatSum &sums) { addRows(a, b, c, g, j0, j1, sums); },
         kPointwisePixelsPerThread);
   } else {
      for (int j = 1; j <= ny; ++j) {
         double *row = fArray + g.W * j;
         s.fillRow(row, nx, g.xc.data(), g.yc[j], [&](int i) { return row[i] + c * h->GetBinContent(i, j); });
      }
   }
   finishStats(*this, s, fBuffer || GetStatOverflowsBehaviour());
   return kTRUE;
}

void Raster::Mask(const TH2D *m, Int_t mode, Double_t value)
{
   if (!m) {
      error("Mask", "the mask map is null");
      return;
   }
   if (mode != 0 && mode != 1) {
      error("Mask", "mode %d is neither 0 (set where the mask is 0) nor 1 (set where it is not)", mode);
      return;
   }
   if (!hasBins(m)) {
      error("Mask", "mask map \"%s\" has no bins", m->GetName());
      return;
   }
   if (!hasBins(this)) {
      error("Mask", "map \"%s\" has no bins", GetName());
      return;
   }
   ClearFlows();
   const Grid g(*this);
   const bool whereZero = mode == 0;
   const double *ma = m->GetArray();
   StatSum s;
   if (sameGrid(*this, *m)) {
      double *const a = fArray;
      forRowBlocks(g.ny, (long)g.nx * g.ny, s,
                   [&](int j0, int j1, StatSum &sums) { maskRows(a, ma, whereZero, value, g, j0, j1, sums); },
                   kPointwisePixelsPerThread);
   } else {
      // m is looked up at each pixel centre; its bins are found once per
      // column and once per row, and a centre outside m reads as 0 (the
      // frame cell 0 of m is never read: col 0 or row 0 give `outside`).
      const AxisLocator lx(*m->GetXaxis()), ly(*m->GetYaxis());
      const int MW = m->GetNbinsX() + 2;
      std::vector<int> col(g.nx + 2, 0);
      for (int i = 1; i <= g.nx; ++i)
         col[i] = lx.bin(g.xc[i]);
      for (int j = 1; j <= g.ny; ++j) {
         const int mj = ly.bin(g.yc[j]);
         double *row = fArray + g.W * j;
         const double *mrow = ma + MW * mj;
         s.fillRow(row, g.nx, g.xc.data(), g.yc[j], [&](int i) {
            const double mv = (mj != 0 && col[i] != 0) ? mrow[col[i]] : 0.0;
            return (mv == 0) == whereZero ? value : row[i];
         });
      }
   }
   finishStats(*this, s, fBuffer || GetStatOverflowsBehaviour());
}

void Raster::Resample(const TH2D *m)
{
   if (!usableSource("Resample", m))
      return;
   if (!hasBins(this)) {
      error("Resample", "map \"%s\" has no bins", GetName());
      return;
   }
   ClearFlows();
   if (m == this) {
      UpdateStats();
      return;
   }
   const Grid g(*this);
   const double *ma = m->GetArray();
   StatSum s;
   if (sameGrid(*this, *m)) {
      for (int j = 1; j <= g.ny; ++j) {
         double *row = fArray + g.W * j;
         std::memcpy(row + 1, ma + g.W * j + 1, sizeof(double) * g.nx);
         s.addRow(row, g.nx, g.xc.data(), g.yc[j]);
      }
   } else {
      const AxisLocator lx(*m->GetXaxis()), ly(*m->GetYaxis());
      const std::vector<Tap> tx = taps(fXaxis, lx, [](double x) { return x; });
      const std::vector<Tap> ty = taps(fYaxis, ly, [](double y) { return y; });
      separable(ma, m->GetNbinsX() + 2, tx, ty, g, 1.0, 0.0, fArray, s);
   }
   finishStats(*this, s, fBuffer || GetStatOverflowsBehaviour());
}

// ---- Geometric transforms -----------------------------------------------------

void Raster::Shift(Double_t dx, Double_t dy, Double_t dz)
{
   if (!std::isfinite(dx) || !std::isfinite(dy) || !std::isfinite(dz)) {
      error("Shift", "shift (%g, %g, %g) is not finite", dx, dy, dz);
      return;
   }
   if (!hasBins(this))
      return;
   ClearFlows();
   const Grid g(*this);
   StatSum s;
   if (dx == 0 && dy == 0) {
      // No move: only dz is added (and nothing at all for dz = 0).
      pointwise(fArray, g, dz == 0, [dz](double v) { return v + dz; }, s);
   } else {
      const AxisLocator lx(fXaxis), ly(fYaxis);
      double *out = workBuffer().get(g);
      const std::vector<Tap> tx = taps(fXaxis, lx, [dx](double x) { return x - dx; });
      const std::vector<Tap> ty = taps(fYaxis, ly, [dy](double y) { return y - dy; });
      if (lx.uniform() && ly.uniform())
         shiftSeparable(fArray, tx, ty, g, dz, out, s);
      else
         separable(fArray, g.W, tx, ty, g, 1.0, dz, out, s);
      workBuffer().take(*this);
   }
   finishStats(*this, s, fBuffer || GetStatOverflowsBehaviour());
}

void Raster::Rescale(Double_t sx, Double_t sy, Double_t sz)
{
   if (sx == 0 || sy == 0 || !std::isfinite(sx) || !std::isfinite(sy) || !std::isfinite(sz)) {
      error("Rescale", "factors (%g, %g, %g): the scales must be finite and not 0, the content factor finite", sx,
            sy, sz);
      return;
   }
   if (!hasBins(this))
      return;
   ClearFlows();
   const Grid g(*this);
   StatSum s;
   if (sx == 1 && sy == 1) {
      pointwise(fArray, g, sz == 1, [sz](double v) { return v * sz; }, s);
   } else {
      const AxisLocator lx(fXaxis), ly(fYaxis);
      double *out = workBuffer().get(g);
      separable(fArray, g.W, taps(fXaxis, lx, [sx](double x) { return x / sx; }),
                taps(fYaxis, ly, [sy](double y) { return y / sy; }), g, sz, 0.0, out, s);
      workBuffer().take(*this);
   }
   finishStats(*this, s, fBuffer || GetStatOverflowsBehaviour());
}

namespace {

/// The inverse map of a rotation by `angle` about (cx, cy): the output
/// centre p reads the source at q = c + R(-angle) (p - c).
struct InverseRotation {
   double cx, cy, co, si;

   InverseRotation(double x0, double y0, double angle) : cx(x0), cy(y0), co(std::cos(angle)), si(std::sin(angle)) {}
   double x(double px, double py) const { return cx + co * (px - cx) + si * (py - cy); }
   double y(double px, double py) const { return cy - si * (px - cx) + co * (py - cy); }
};

/// Pixels i0 .. i1 of one output row of a rotation on uniform axes: pixel i
/// reads the source at (u, v) = (ur + ui i, vr + vi i) in pixel units from
/// the first centre (as tapUniform takes them). Four pixels a turn, as
/// selects: 0 where (u, v) lies outside the grid; the bilinear formula where
/// all four neighbours lie inside the grid (s = u + 1 in [1, nx), likewise
/// t), no fraction is snapped and the four corners are non-zero (there
/// tapUniform needs no clamping and sample() reduces to that formula, written
/// the same); the nearest pixel where the four lie inside and it is 0
/// (snapping never changes which it is), as sample() returns it. The lanes
/// left (the grid's border, the edges of zero regions, snapped positions) go
/// through sample() itself, so every pixel is what sample() gives.
/// The full rule for pixel i of the row: the bilinear formula where the
/// four neighbours lie inside, no fraction is snapped and the corners are
/// non-zero; the nearest pixel where it is 0; sample() otherwise.
RASTER_INLINE double rotatePixel(const double *src, int W, int nx, int ny, double ur, double vr, double ui,
                                 double vi, int i)
{
   const double hiU = nx, hiV = ny;
   const double u = ur + ui * i, v = vr + vi * i;
   const double su = u + 1.0, sv = v + 1.0;
   if ((su >= 1.0) & (su < hiU) & (sv >= 1.0) & (sv < hiV)) {
      const int a = (int)su, b = (int)sv;
      const double fx = su - a, fy = sv - b;
      const double *p = src + a + W * b;
      const double c00 = p[0], c01 = p[1], c10 = p[W], c11 = p[W + 1];
      if ((fx >= kSnap) & (fx <= 1 - kSnap) & (fy >= kSnap) & (fy <= 1 - kSnap) & (c00 != 0) & (c01 != 0) &
          (c10 != 0) & (c11 != 0)) {
         const double xa = 1 - fx, ya = 1 - fy;
         return (c00 * xa + c01 * fx) * ya + (c10 * xa + c11 * fx) * fy;
      }
      const double nearest = p[(fx >= 0.5) + W * (fy >= 0.5)];
      if (nearest == 0)
         return nearest;
   }
   return sample(src, W, tapUniform(u, nx), tapUniform(v, ny));
}

/// Pixels i0 .. i1 of one output row of a rotation on uniform axes: pixel i
/// reads the source at (u, v) = (ur + ui i, vr + vi i) in pixel units from
/// the first centre (as tapUniform takes them). V (a vector of kLanes
/// doubles) pixels a turn, as selects: 0 where (u, v) lies outside the
/// grid; the bilinear formula where all four neighbours lie inside the grid
/// (s = u + 1 in [1, nx), likewise t), no fraction is snapped and the four
/// corners are non-zero (there tapUniform needs no clamping and sample()
/// reduces to that formula, written the same); the nearest pixel where the
/// four lie inside and it is 0 (snapping never changes which it is), as
/// sample() returns it. The lanes left (the grid's border, the edges of zero
/// regions, snapped positions) go through rotatePixel(), so every pixel is
/// what sample() gives. VI is a vector of kLanes ints; CORNERS(at, c00, c01,
/// c10, c11) reads each lane's four corners around the offset at[k] of its
/// pixel (a, b) with the instruction set's loads. A group whose lanes all
/// lie outside the grid needs no corners; one whose lanes all lie outside
/// or on a zero nearest pixel is done once the corners are in. Next to a
/// zero (some corner 0, the nearest not) the lane is renormalised in the
/// vectors with the additions of sample(). A macro rather than a template:
/// the loads are intrinsics of the caller's instruction set, which an
/// inlined template of the default one could not use.
#define RASTER_ROTATE_SPAN(V, VI, CORNERS)                                                                           \
   do {                                                                                                            \
      typedef MaskOf<V> M;                                                                                         \
      constexpr int N = kLanes<V>;                                                                                 \
      const double hiU = nx, hiV = ny;                                                                             \
      const V one = splat<V>(1), zero = {}, half = splat<V>(0.5), mhalf = -half;                                   \
      const V snapLo = splat<V>(kSnap), snapHi = one - snapLo;                                                     \
      const V vhiU = splat<V>(hiU), vhiV = splat<V>(hiV);                                                          \
      const V lastU = vhiU - half, lastV = vhiV - half;                                                            \
      const V vur = splat<V>(ur), vvr = splat<V>(vr), vui = splat<V>(ui), vvi = splat<V>(vi);                     \
      const VI vW = VI{} + W;                                                                                      \
      const double *const s10 = src + W;                                                                           \
      V lane;                                                                                                      \
      for (int k = 0; k < N; ++k)                                                                                  \
         lane[k] = k;                                                                                              \
      int i = i0;                                                                                                  \
      /* hot loop: N pixels a turn */                                                                              \
      for (; i + N - 1 <= i1; i += N) {                                                                            \
         const V iv = splat<V>(i) + lane; /* whole numbers: exactly (double)(i + k) */                             \
         const V u = vur + vui * iv, v = vvr + vvi * iv;                                                           \
         const V su = u + one, sv = v + one;                                                                       \
         const M inside = (su >= one) & (su < vhiU) & (sv >= one) & (sv < vhiV);                                   \
         const M outside = ~((u >= mhalf) & (u <= lastU) & (v >= mhalf) & (v <= lastV));                          \
         /* positions outside the four-neighbour area read pixel (1, 1) unused */                                  \
         const V cu = selectV<V>(inside, su, one), cv = selectV<V>(inside, sv, one);                               \
         const VI a = __builtin_convertvector(cu, VI), b = __builtin_convertvector(cv, VI);                        \
         const V fx = cu - __builtin_convertvector(a, V), fy = cv - __builtin_convertvector(b, V);                 \
         const VI at = a + vW * b;                                                                                 \
         const M right = fx >= half, up = fy >= half;                                                              \
         if (!anyLane(~outside)) { /* every lane outside the grid: no corners */                                  \
            storeAs(row + i, zero);                                                                                \
            continue;                                                                                              \
         }                                                                                                         \
         V c00, c01, c10, c11;                                                                                     \
         CORNERS(at, c00, c01, c10, c11);                                                                          \
         /* where each lane lies outside or has a zero nearest pixel, that */                                     \
         /* is the result */                                                                                       \
         const V nearest = selectV<V>(up, selectV<V>(right, c11, c10), selectV<V>(right, c01, c00));               \
         if (!anyLane(~(outside | (inside & (nearest == zero))))) {                                                \
            storeAs(row + i, selectV<V>(inside, nearest, zero));                                                   \
            continue;                                                                                              \
         }                                                                                                         \
         const M unsnapped = inside & (fx >= snapLo) & (fx <= snapHi) & (fy >= snapLo) & (fy <= snapHi);          \
         const M u00 = c00 != zero, u01 = c01 != zero, u10 = c10 != zero, u11 = c11 != zero;                       \
         const M fast = unsnapped & u00 & u01 & u10 & u11;                                                         \
         const V xa = one - fx, ya = one - fy;                                                                     \
         const V bilinear = (c00 * xa + c01 * fx) * ya + (c10 * xa + c11 * fx) * fy;                               \
         const M nearZero = inside & ~fast & (nearest == zero);                                                    \
         V res = selectV<V>(fast, bilinear, selectV<V>(nearZero, nearest, zero));                                  \
         /* a zero corner and a non-zero nearest pixel: the renormalised sum */                                    \
         /* over the non-zero corners, with the additions of sample() */                                           \
         const M renorm = unsnapped & ~fast & (nearest != zero);                                                   \
         if (__builtin_expect(anyLane(renorm), 0)) {                                                               \
            const V w00 = xa * ya, w01 = fx * ya, w10 = xa * fy, w11 = fx * fy;                                    \
            V s = zero, ws = zero;                                                                                 \
            s = s + selectV<V>(u00, w00 * c00, zero);                                                              \
            ws = ws + selectV<V>(u00, w00, zero);                                                                  \
            s = s + selectV<V>(u01, w01 * c01, zero);                                                              \
            ws = ws + selectV<V>(u01, w01, zero);                                                                  \
            s = s + selectV<V>(u10, w10 * c10, zero);                                                              \
            ws = ws + selectV<V>(u10, w10, zero);                                                                  \
            s = s + selectV<V>(u11, w11 * c11, zero);                                                              \
            ws = ws + selectV<V>(u11, w11, zero);                                                                  \
            res = selectV<V>(renorm, s / selectV<V>(renorm, ws, one), res);                                        \
         }                                                                                                         \
         const M rest = ~(fast | nearZero | renorm | outside);                                                     \
         if (__builtin_expect(anyLane(rest), 0))                                                                   \
            for (int k = 0; k < N; ++k)                                                                            \
               if (rest[k])                                                                                        \
                  res[k] = rotatePixel(src, W, nx, ny, ur, vr, ui, vi, i + k);                                     \
         storeAs(row + i, res);                                                                                    \
      }                                                                                                            \
      for (; i <= i1; ++i)                                                                                         \
         row[i] = rotatePixel(src, W, nx, ny, ur, vr, ui, vi, i);                                                  \
   } while (0)

#ifdef RASTER_WIDE
typedef int VI4 __attribute__((vector_size(16)));
typedef int VI8 __attribute__((vector_size(32)));

/// One row's span, four pixels a turn, for AVX2; ahead as for
/// rotateSpanAvx512 (what a later row reads first, prefetched).
__attribute__((target("avx2"))) void rotateSpanAvx2(const double *src, int W, int nx, int ny, double ur, double vr,
                                                    double ui, double vi, long ahead, double *row, int i0, int i1)
{
   // each lane's pairs (c00, c01) and (c10, c11) as 16-byte loads at its
   // offset, lanes 0 and 2 in one register and 1 and 3 in another, so that
   // one unpack per source row gives the left corners and one the right
   // ones in lane order (four gathers measured slower)
   // (the prefetched addresses as numbers: they may lie outside the array)
   alignas(16) int offs[4];
   const std::uintptr_t srcAddr = (std::uintptr_t)src;
#define RASTER_PAIRS4(at, c00, c01, c10, c11)                                                                       \
   do {                                                                                                            \
      _mm_store_si128((__m128i *)offs, (__m128i)(at));                                                             \
      _mm_prefetch((const char *)(srcAddr + 8 * (ahead + offs[0])), _MM_HINT_T1);                                 \
      _mm_prefetch((const char *)(srcAddr + 8 * (ahead + offs[2])), _MM_HINT_T1);                                 \
      const __m256d e0 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(src + offs[0])),                \
                                              _mm_loadu_pd(src + offs[2]), 1);                                     \
      const __m256d o0 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(src + offs[1])),                \
                                              _mm_loadu_pd(src + offs[3]), 1);                                     \
      const __m256d e1 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(s10 + offs[0])),                \
                                              _mm_loadu_pd(s10 + offs[2]), 1);                                     \
      const __m256d o1 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(s10 + offs[1])),                \
                                              _mm_loadu_pd(s10 + offs[3]), 1);                                     \
      c00 = (V4)_mm256_unpacklo_pd(e0, o0);                                                                        \
      c01 = (V4)_mm256_unpackhi_pd(e0, o0);                                                                        \
      c10 = (V4)_mm256_unpacklo_pd(e1, o1);                                                                        \
      c11 = (V4)_mm256_unpackhi_pd(e1, o1);                                                                        \
   } while (0)
   RASTER_ROTATE_SPAN(V4, VI4, RASTER_PAIRS4);
#undef RASTER_PAIRS4
}

#ifdef RASTER_AVX512
// GCC 12 takes the intrinsics' unset pass-through operands for uninitialised
// values (a false alarm: they are never read).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
/// The 16-byte pairs at base + at[k], at[k + 2], at[k + 4] and at[k + 6], in
/// that order, in one register (rotateSpanAvx512's corners of every other
/// lane).
__attribute__((target("avx512f,avx512dq,avx512vl"), always_inline)) inline __m512d pairsAt(const double *base,
                                                                                          const int *at, int k)
{
   const __m256d lo = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(base + at[k])),
                                           _mm_loadu_pd(base + at[k + 2]), 1),
                 hi = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(base + at[k + 4])),
                                           _mm_loadu_pd(base + at[k + 6]), 1);
   return _mm512_insertf64x4(_mm512_castpd256_pd512(lo), hi, 1);
}

/// One row's span, eight pixels a turn, for AVX-512, with the rule of the
/// AVX2 span lane for lane (so the same values), but its corners read
/// without gathers (on the machines measured a gather of eight doubles
/// takes some 18 cycles, eight loads three): each lane's pairs (c00, c01)
/// and (c10, c11) are two 16-byte loads at its offset, even lanes' pairs in
/// one register and odd lanes' in another, so that one unpack per source
/// row yields the left corners and one the right ones, in lane order. The comparisons are mask
/// registers. A group whose lanes all lie outside the grid is done by
/// arithmetic alone; one whose lanes all lie outside or on a zero nearest
/// pixel is done once the corners are in. ahead is the offset (in cells)
/// from a lane's corner pixel to what the same lane of a later row reads
/// for the first time (rotateRowsKernel), prefetched for that row.
__attribute__((target("avx512f,avx512dq,avx512vl"))) void rotateSpanAvx512(const double *src, int W, int nx, int ny,
                                                                         double ur, double vr, double ui, double vi,
                                                                         long ahead, double *row, int i0, int i1)
{
   const __m512d one = _mm512_set1_pd(1), zero = _mm512_setzero_pd(), half = _mm512_set1_pd(0.5),
                 mhalf = _mm512_set1_pd(-0.5);
   const __m512d snapLo = _mm512_set1_pd(kSnap), snapHi = _mm512_set1_pd(1 - kSnap);
   const __m512d vhiU = _mm512_set1_pd(nx), vhiV = _mm512_set1_pd(ny);
   const __m512d lastU = _mm512_set1_pd(nx - 0.5), lastV = _mm512_set1_pd(ny - 0.5);
   const __m512d vur = _mm512_set1_pd(ur), vvr = _mm512_set1_pd(vr), vui = _mm512_set1_pd(ui),
                 vvi = _mm512_set1_pd(vi);
   const __m512d vWd = _mm512_set1_pd(W);
   const __m256i corner11 = _mm256_set1_epi32(W + 1);
   const double *const src1 = src + W;
   alignas(32) int at[8];
   // the prefetched addresses as numbers: they may lie outside the array
   const std::uintptr_t srcAddr = (std::uintptr_t)src;
   int i = i0;
   __m512d iv = _mm512_add_pd(_mm512_set1_pd(i), _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7)); // i + k, exactly
   const __m512d eight = _mm512_set1_pd(8);
   // hot loop: eight pixels a turn
   for (; i + 7 <= i1; i += 8, iv = _mm512_add_pd(iv, eight)) {
      const __m512d u = _mm512_add_pd(vur, _mm512_mul_pd(vui, iv)), v = _mm512_add_pd(vvr, _mm512_mul_pd(vvi, iv));
      const __m512d su = _mm512_add_pd(u, one), sv = _mm512_add_pd(v, one);
      __mmask8 inside = _mm512_cmp_pd_mask(su, one, _CMP_GE_OQ);
      inside = _mm512_mask_cmp_pd_mask(inside, su, vhiU, _CMP_LT_OQ);
      inside = _mm512_mask_cmp_pd_mask(inside, sv, one, _CMP_GE_OQ);
      inside = _mm512_mask_cmp_pd_mask(inside, sv, vhiV, _CMP_LT_OQ);
      __mmask8 outside = 0;
      if (inside != 0xff) {
         __mmask8 in = _mm512_cmp_pd_mask(u, mhalf, _CMP_GE_OQ);
         in = _mm512_mask_cmp_pd_mask(in, u, lastU, _CMP_LE_OQ);
         in = _mm512_mask_cmp_pd_mask(in, v, mhalf, _CMP_GE_OQ);
         in = _mm512_mask_cmp_pd_mask(in, v, lastV, _CMP_LE_OQ);
         outside = (__mmask8)~in;
         if (outside == 0xff) {
            _mm512_storeu_pd(row + i, zero);
            continue;
         }
      }
      // the lanes inside take their fractions as the AVX2 span does (s -
      // trunc(s), exact either way) and the corner pixel's offset b W + a,
      // whole numbers in doubles (exact); the others, whose fractions are
      // not used, read pixel (1, 1) unused
      const __m512d fx = _mm512_reduce_pd(su, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC),
                    fy = _mm512_reduce_pd(sv, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
      const __m512d off = _mm512_add_pd(_mm512_mul_pd(_mm512_sub_pd(sv, fy), vWd), _mm512_sub_pd(su, fx));
      _mm256_store_si256((__m256i *)at, _mm256_mask_blend_epi32(inside, corner11, _mm512_cvttpd_epi32(off)));
      // read back from memory (eight loads) rather than extracted lane by lane
      asm volatile("" : "+m"(at));
      // what a later row reads first (ahead), to the second-level cache:
      // along a rotated line no stream of addresses is regular enough for
      // the processor's own prefetching (measured 25 % faster at 850 x 850)
      for (int k = 0; k < 8; k += 2)
         _mm_prefetch((const char *)(srcAddr + 8 * (ahead + at[k])), _MM_HINT_T1);
      // the corners: even lanes' pairs in e, odd lanes' in o, per source row
      const __m512d e0 = pairsAt(src, at, 0), o0 = pairsAt(src, at, 1), e1 = pairsAt(src1, at, 0),
                    o1 = pairsAt(src1, at, 1);
      const __m512d c00 = _mm512_unpacklo_pd(e0, o0), c01 = _mm512_unpackhi_pd(e0, o0),
                    c10 = _mm512_unpacklo_pd(e1, o1), c11 = _mm512_unpackhi_pd(e1, o1);
      const __mmask8 right = _mm512_cmp_pd_mask(fx, half, _CMP_GE_OQ), up = _mm512_cmp_pd_mask(fy, half, _CMP_GE_OQ);
      const __m512d nearest =
         _mm512_mask_blend_pd(up, _mm512_mask_blend_pd(right, c00, c01), _mm512_mask_blend_pd(right, c10, c11));
      // where each lane lies outside or has a zero nearest pixel, that is
      // the result without the interpolation
      const __mmask8 nearZero0 = _mm512_mask_cmp_pd_mask(inside, nearest, zero, _CMP_EQ_OQ);
      if (_kortestc_mask8_u8(nearZero0, outside)) {
         _mm512_storeu_pd(row + i, _mm512_maskz_mov_pd(inside, nearest));
         continue;
      }
      __mmask8 unsnapped = _mm512_mask_cmp_pd_mask(inside, fx, snapLo, _CMP_GE_OQ);
      unsnapped = _mm512_mask_cmp_pd_mask(unsnapped, fx, snapHi, _CMP_LE_OQ);
      unsnapped = _mm512_mask_cmp_pd_mask(unsnapped, fy, snapLo, _CMP_GE_OQ);
      unsnapped = _mm512_mask_cmp_pd_mask(unsnapped, fy, snapHi, _CMP_LE_OQ);
      // unsnapped with four non-zero corners (NaN is non-zero)
      __mmask8 fast = _mm512_mask_cmp_pd_mask(unsnapped, c00, zero, _CMP_NEQ_UQ);
      fast = _mm512_mask_cmp_pd_mask(fast, c01, zero, _CMP_NEQ_UQ);
      fast = _mm512_mask_cmp_pd_mask(fast, c10, zero, _CMP_NEQ_UQ);
      fast = _mm512_mask_cmp_pd_mask(fast, c11, zero, _CMP_NEQ_UQ);
      const __m512d xa = _mm512_sub_pd(one, fx), ya = _mm512_sub_pd(one, fy);
      const __m512d bilinear =
         _mm512_add_pd(_mm512_mul_pd(_mm512_add_pd(_mm512_mul_pd(c00, xa), _mm512_mul_pd(c01, fx)), ya),
                       _mm512_mul_pd(_mm512_add_pd(_mm512_mul_pd(c10, xa), _mm512_mul_pd(c11, fx)), fy));
      const __mmask8 nearZero = _kandn_mask8(fast, nearZero0);
      __m512d res = _mm512_mask_blend_pd(fast, _mm512_maskz_mov_pd(nearZero, nearest), bilinear);
      // a zero corner and a non-zero nearest pixel: the renormalised sum
      // over the non-zero corners, with the additions of sample()
      const __mmask8 renorm = _mm512_mask_cmp_pd_mask(_kandn_mask8(fast, unsnapped), nearest, zero, _CMP_NEQ_UQ);
      if (__builtin_expect(!_ktestz_mask8_u8(renorm, renorm), 0)) {
         const __mmask8 u00 = _mm512_cmp_pd_mask(c00, zero, _CMP_NEQ_UQ),
                        u01 = _mm512_cmp_pd_mask(c01, zero, _CMP_NEQ_UQ),
                        u10 = _mm512_cmp_pd_mask(c10, zero, _CMP_NEQ_UQ),
                        u11 = _mm512_cmp_pd_mask(c11, zero, _CMP_NEQ_UQ);
         const __m512d w00 = _mm512_mul_pd(xa, ya), w01 = _mm512_mul_pd(fx, ya), w10 = _mm512_mul_pd(xa, fy),
                       w11 = _mm512_mul_pd(fx, fy);
         __m512d s = zero, ws = zero;
         s = _mm512_add_pd(s, _mm512_maskz_mul_pd(u00, w00, c00));
         ws = _mm512_add_pd(ws, _mm512_maskz_mov_pd(u00, w00));
         s = _mm512_add_pd(s, _mm512_maskz_mul_pd(u01, w01, c01));
         ws = _mm512_add_pd(ws, _mm512_maskz_mov_pd(u01, w01));
         s = _mm512_add_pd(s, _mm512_maskz_mul_pd(u10, w10, c10));
         ws = _mm512_add_pd(ws, _mm512_maskz_mov_pd(u10, w10));
         s = _mm512_add_pd(s, _mm512_maskz_mul_pd(u11, w11, c11));
         ws = _mm512_add_pd(ws, _mm512_maskz_mov_pd(u11, w11));
         res = _mm512_mask_div_pd(res, renorm, s, ws);
      }
      const __mmask8 done = _kor_mask8(_kor_mask8(fast, nearZero), renorm);
      if (__builtin_expect(!_kortestc_mask8_u8(done, outside), 0)) {
         const __mmask8 rest = (__mmask8)~(done | outside);
         alignas(64) double r[8];
         _mm512_store_pd(r, res);
         for (int k = 0; k < 8; ++k)
            if (rest >> k & 1)
               r[k] = rotatePixel(src, W, nx, ny, ur, vr, ui, vi, i + k);
         res = _mm512_load_pd(r);
      }
      _mm512_storeu_pd(row + i, res);
   }
   for (; i <= i1; ++i)
      row[i] = rotatePixel(src, W, nx, ny, ur, vr, ui, vi, i);
}
#pragma GCC diagnostic pop
#endif
#endif

/// The span for the instruction set of the kernel over V: AVX-512 (Wide =
/// 8) or AVX2 gathers (V4), one pixel at a time with two-wide vectors (two
/// lanes gain nothing here over one pixel at a time).
/// ahead: see rotateSpanAvx512.
template <class V, int Wide>
RASTER_INLINE void rotateSpanKernel(const double *src, int W, int nx, int ny, double ur, double vr, double ui,
                                    double vi, long ahead, double *row, int i0, int i1)
{
#ifdef RASTER_WIDE
#ifdef RASTER_AVX512
   if constexpr (Wide == 8) {
      rotateSpanAvx512(src, W, nx, ny, ur, vr, ui, vi, ahead, row, i0, i1);
      return;
   }
#endif
   if constexpr (kLanes<V> == 4) {
      rotateSpanAvx2(src, W, nx, ny, ur, vr, ui, vi, ahead, row, i0, i1);
      return;
   }
#endif
   (void)ahead;
   for (int i = i0; i <= i1; ++i)
      row[i] = rotatePixel(src, W, nx, ny, ur, vr, ui, vi, i);
}

/// Rows j0 .. j1 of a rotation on uniform axes into out, each row made by
/// rotateSpanKernel from its own starting position (ur, vr) = (u0 + uj (j -
/// 1) - ui, v0 + vj (j - 1) - vi) and added to the sums; two rows a turn,
/// summed together once both are made (StatSum::addRowPairV: the same sums
/// as row by row).
template <class V, int Wide = kLanes<V>>
RASTER_INLINE void rotateRowsKernel(const double *src, const Grid &g, double u0, double v0, double ui, double uj,
                                    double vi, double vj, double *out, int j0, int j1, StatSum &sums)
{
   const int W = g.W;
   // the offset from a lane's corner pixel (a, b) to the pixel that the
   // same lane reads kAhead rows on in the corners' row that no earlier row
   // has read: the upper one where the rows climb the source, else the lower
   constexpr int kAhead = 3;
   const long ahead = std::lround(kAhead * vj) * W + std::lround(kAhead * uj) + (vj > 0 ? W : 0);
   auto span = [&](int j) RASTER_LAMBDA {
      const double ur = u0 + uj * (j - 1) - ui, vr = v0 + vj * (j - 1) - vi;
      rotateSpanKernel<V, Wide>(src, W, g.nx, g.ny, ur, vr, ui, vi, ahead, out + (size_t)W * j, 1, g.nx);
   };
   int j = j0;
   for (; j + 1 <= j1; j += 2) {
      span(j);
      span(j + 1);
      sums.addRowPairV<V>(out + (size_t)W * j, out + (size_t)W * (j + 1), g.nx, g.xc.data(), g.yc[j], g.yc[j + 1]);
   }
   for (; j <= j1; ++j) {
      span(j);
      sums.addRow(out + (size_t)W * j, g.nx, g.xc.data(), g.yc[j]);
   }
}
RASTER_DISPATCH(rotateRows,
                (const double *src, const Grid &g, double u0, double v0, double ui, double uj, double vi, double vj,
                 double *out, int j0, int j1, StatSum &sums),
                (src, g, u0, v0, ui, uj, vi, vj, out, j0, j1, sums))
#ifdef RASTER_AVX512
/// With AVX-512 the rows are made eight pixels a turn and summed as with
/// AVX2 (four-wide sums, the same order).
__attribute__((target("avx512f,avx512dq,avx512vl"))) void rotateRows(const double *src, const Grid &g, double u0,
                                                                     double v0, double ui, double uj, double vi,
                                                                     double vj, double *out, int j0, int j1,
                                                                     StatSum &sums)
{
   rotateRowsKernel<V4, 8>(src, g, u0, v0, ui, uj, vi, vj, out, j0, j1, sums);
}
#endif

/// The rotation r on uniform axes into out, every row added to the sums. In
/// pixel units (u, v from the first centre, as tapUniform takes them) the
/// map is affine: u = u0 + ui*i + uj*j, likewise v; each row starts from its
/// own (u, v) and steps along i (rotateRows). Whole rows, one after the
/// other: the source pixels that a row reads lie on a line across the
/// source, which the next row reads again one pixel further, so they are
/// still in cache (this measured faster than square tiles).
void rotateUniform(const double *src, const Grid &g, const InverseRotation &r, const AxisLocator &lx,
                   const AxisLocator &ly, double *out, StatSum &s)
{
   const double co = r.co, si = r.si;
   const double wx = lx.width(), wy = ly.width();
   const double px0 = g.xc[1], py0 = g.yc[1];
   const double u0 = (r.x(px0, py0) - lx.min()) / wx - 0.5, v0 = (r.y(px0, py0) - ly.min()) / wy - 0.5;
   const double ui = co, uj = si * wy / wx, vi = -si * wx / wy, vj = co;
   forRowBlocks(g.ny, (long)g.nx * g.ny, s, [&](int j0, int j1, StatSum &sums) {
      rotateRows(src, g, u0, v0, ui, uj, vi, vj, out, j0, j1, sums);
   });
}

/// The rotation on axes with variable bins into out, every row added to the
/// sums: the source position is located on each axis by search.
void rotateVariable(const double *src, const Grid &g, const InverseRotation &r, const AxisLocator &lx,
                    const AxisLocator &ly, double *out, StatSum &s)
{
   forRowBlocks(g.ny, (long)g.nx * g.ny, s, [&](int j0, int j1, StatSum &sums) {
      for (int j = j0; j <= j1; ++j) {
         const double y = g.yc[j];
         sums.fillRow(out + g.W * j, g.nx, g.xc.data(), y, [&](int i) {
            const double x = g.xc[i];
            return sample(src, g.W, lx.at(r.x(x, y)), ly.at(r.y(x, y)));
         });
      }
   });
}

} // namespace

void Raster::Rotate(Int_t mode, Double_t x0, Double_t y0, Double_t angle)
{
   if (mode != 0 && mode != 1) {
      error("Rotate", "mode %d is neither 0 (about (x0, y0)) nor 1 (about the map's centre moved by (x0, y0))",
            mode);
      return;
   }
   if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(angle)) {
      error("Rotate", "centre (%g, %g) or angle %g is not finite", x0, y0, angle);
      return;
   }
   if (!hasBins(this))
      return;
   ClearFlows();
   if (angle == 0) {
      UpdateStats();
      return;
   }
   const Grid g(*this);
   double cx = x0, cy = y0;
   if (mode == 1) {
      cx += 0.5 * (fXaxis.GetXmin() + fXaxis.GetXmax());
      cy += 0.5 * (fYaxis.GetXmin() + fYaxis.GetXmax());
   }
   const InverseRotation rotation(cx, cy, angle);
   const AxisLocator lx(fXaxis), ly(fYaxis);
   double *const out = workBuffer().get(g);
   StatSum s;
   if (lx.uniform() && ly.uniform())
      rotateUniform(fArray, g, rotation, lx, ly, out, s);
   else
      rotateVariable(fArray, g, rotation, lx, ly, out, s);
   workBuffer().take(*this);
   finishStats(*this, s, fBuffer || GetStatOverflowsBehaviour());
}

// ---- Pixel-value operations -------------------------------------------------

void Raster::Threshold(Double_t level, Double_t value)
{
   if (!hasBins(this))
      return;
   ClearFlows();
   const Grid g(*this);
   StatSum s;
   double *const a = fArray;
   forRowBlocks(g.ny, (long)g.nx * g.ny, s,
                [&](int j0, int j1, StatSum &sums) { thresholdRows(a, level, value, g, j0, j1, sums); },
                kPointwisePixelsPerThread);
   finishStats(*this, s, fBuffer || GetStatOverflowsBehaviour());
}

Raster *Raster::Flood(Double_t v, Double_t x1, Double_t y1, Double_t x2, Double_t y2)
{
   if (!hasBins(this))
      return this;
   ClearFlows();
   const Grid g(*this);
   // The columns whose centres lie in [x1, x2] form one run (centres rise).
   int i1 = 1, i2 = 0;
   while (i1 <= g.nx && !(g.xc[i1] >= x1))
      ++i1;
   for (int i = i1; i <= g.nx && g.xc[i] <= x2; ++i)
      i2 = i;
   // The flooded part of a row holds v only: its sums are v times those of
   // the column centres, the same for every row (for a finite v; otherwise
   // they are summed like any other pixels).
   const bool sums = std::isfinite(v);
   double c0 = 0, c1 = 0, c2 = 0;
   for (int i = i1; i <= i2; ++i) {
      c0 += 1;
      c1 += g.xc[i];
      c2 += g.xc[i] * g.xc[i];
   }
   const V2 vv = {v, v};
   StatSum s;
   for (int j = 1; j <= g.ny; ++j) {
      double *row = fArray + g.W * j;
      if (i1 <= i2 && g.yc[j] >= y1 && g.yc[j] <= y2) {
         int i = i1;
         // hot loop: two pixels a store
         for (; i + 1 <= i2; i += 2)
            std::memcpy(row + i, &vv, sizeof(vv));
         if (i <= i2)
            row[i] = v;
         if (sums) {
            // the pixels left and right of the box, then the box
            s.addRow(row, i1 - 1, g.xc.data(), g.yc[j]);
            s.addRow(row + i2, g.nx - i2, g.xc.data() + i2, g.yc[j]);
            s.add(v * c0, v * c1, v * c2, g.yc[j]);
            continue;
         }
      }
      s.addRow(row, g.nx, g.xc.data(), g.yc[j]);
   }
   finishStats(*this, s, fBuffer || GetStatOverflowsBehaviour());
   return this;
}

// ---- Islands ----------------------------------------------------------------

Int_t Raster::Despeckle(Int_t n)
{
   if (!hasBins(this))
      return 0;
   const int nx = fXaxis.GetNbins(), ny = fYaxis.GetNbins(), W = nx + 2;
   image::IslandRuns isl = image::IslandRuns::NonZero(fArray, nx, ny);
   if (n < 1)
      return isl.Count();
   const auto &runs = isl.Runs();
   std::vector<Long64_t> size;
   const std::vector<Int_t> label = isl.Labels(&size);
   int left = 0;
   for (size_t l = 1; l < size.size(); ++l)
      left += size[l] > n;
   for (size_t r = 0; r < runs.size(); ++r)
      if (size[label[r]] <= n)
         std::fill(fArray + W * runs[r].j + runs[r].i0, fArray + W * runs[r].j + runs[r].i1 + 1, 0.0);
   ClearFlows();
   UpdateStats();
   return left;
}

// ---- Affine warp ----------------------------------------------------------------

void Raster::Warp(const TH2D *m, const image::AffineMap &a)
{
   const double axx = a.axx, axy = a.axy, ayx = a.ayx, ayy = a.ayy, bx = a.bx, by = a.by;
   if (!usableSource("Warp", m))
      return;
   if (!std::isfinite(axx) || !std::isfinite(axy) || !std::isfinite(ayx) || !std::isfinite(ayy) ||
       !std::isfinite(bx) || !std::isfinite(by)) {
      error("Warp", "map (%g, %g, %g, %g, %g, %g) is not finite", axx, axy, ayx, ayy, bx, by);
      return;
   }
   if (!hasBins(this))
      return;
   // Reading from this map while writing it needs the old contents kept.
   std::unique_ptr<Raster> copy;
   if (m == this) {
      copy.reset(new Raster(*this));
      copy->SetDirectory(nullptr);
      m = copy.get();
   }
   const Grid g(*this);
   const AxisLocator lx(*m->GetXaxis()), ly(*m->GetYaxis());
   const double *src = m->GetArray();
   const int SW = m->GetNbinsX() + 2, mx = m->GetNbinsX(), my = m->GetNbinsY();
   double *const out = workBuffer().get(g);
   StatSum s;
   const bool uniform = lx.uniform() && ly.uniform();
   for (int j = 1; j <= g.ny; ++j) {
      const double y = g.yc[j];
      double *row = out + g.W * j;
      if (uniform) {
         // On uniform source axes the tap positions in pixel units are
         // affine along the row too; the same expression as AxisLocator::at.
         const double ox = axy * y + bx, oy = ayy * y + by;
         // hot loop: one tap pair and one sample per pixel
         for (int i = 1; i <= g.nx; ++i) {
            const double x = g.xc[i];
            const double qx = axx * x + ox, qy = ayx * x + oy;
            row[i] = sample(src, SW, tapUniform((qx - lx.min()) / lx.width() - 0.5, mx),
                            tapUniform((qy - ly.min()) / ly.width() - 0.5, my));
         }
      } else {
         for (int i = 1; i <= g.nx; ++i) {
            const double x = g.xc[i];
            row[i] = sample(src, SW, lx.at(axx * x + axy * y + bx), ly.at(ayx * x + ayy * y + by));
         }
      }
      s.addRow(row, g.nx, g.xc.data(), y);
   }
   workBuffer().take(*this);
   finishStats(*this, s, fBuffer || GetStatOverflowsBehaviour());
}
