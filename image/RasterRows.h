// The row machinery that Raster's pixel kernels share (image/Raster.cxx,
// image/RasterField.cxx): two-wide vectors, the statistics summed row by row,
// the grid as the loops read it, the transforms' working image, and the
// sharing of rows among threads. Internal: not part of the dictionary.
#ifndef TANDEM_RASTER_ROWS_H
#define TANDEM_RASTER_ROWS_H

#include <TArrayD.h>
#include <TAxis.h>
#include <TH2D.h>

#include "Threads.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

class Raster;
class TArrayD;

/// Small functions of the per-pixel loops: always inlined, since a call per
/// pixel would cost more than the work.
#define RASTER_INLINE inline __attribute__((always_inline))

/// The hot loops of the kernels are written once for a vector type V and
/// compiled twice: with four-wide vectors (V4) for AVX2 and with two-wide
/// ones (V2) for plain x86-64, and the version the processor can run is
/// chosen when the library is loaded (RASTER_DISPATCH). Floating-point
/// contraction is off for the kernel files (see CMakeLists.txt) and AVX2
/// alone brings no fused multiply-add, so both versions compute every value
/// with the same operations, bit for bit; the statistics are summed in the
/// same order by both (StatSum::fillRowV). Defining RASTER_NO_CLONES builds
/// the plain version alone (to measure it on a processor with AVX2). The
/// rotation, the separable transforms and Threshold add a version for
/// AVX-512 (V8, image/Raster.cxx), left out with RASTER_NO_AVX512.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(RASTER_NO_CLONES)
#define RASTER_DISPATCH(name, params, args)                                                                          \
   __attribute__((target("avx2"))) void name params { name##Kernel<image::rows::V4> args; }                      \
   __attribute__((target("default"))) void name params { name##Kernel<image::rows::V2> args; }
#else
#define RASTER_DISPATCH(name, params, args)                                                                          \
   void name params { name##Kernel<image::rows::V2> args; }
#endif
/// Lambdas inside the kernels are always inlined, so that each version has
/// its own code for them.
#define RASTER_LAMBDA __attribute__((always_inline))

namespace image {
namespace rows {

/// Two doubles in one SSE register (GCC/Clang vector extension); the
/// compiler keeps the arithmetic on them vectorised at any optimisation level.
typedef double V2 __attribute__((vector_size(16)));
/// Lane masks of V2 comparisons (all bits set where true).
typedef long long V2i __attribute__((vector_size(16)));

/// A vector of type V from the doubles at p (no alignment needed).
template <class V>
RASTER_INLINE V loadAs(const double *p)
{
   V v;
   std::memcpy(&v, p, sizeof(v));
   return v;
}
RASTER_INLINE V2 load2(const double *p)
{
   return loadAs<V2>(p);
}

/// Lane masks of a V2 (all bits set where true) held as a V2, and the bit
/// operations on them.
RASTER_INLINE V2 isZero(V2 a)
{
#ifdef __SSE2__
   return _mm_cmpeq_pd(a, _mm_setzero_pd());
#else
   return (V2)(a == V2{0, 0});
#endif
}
RASTER_INLINE V2 maskOr(V2 a, V2 b)
{
   return (V2)((V2i)a | (V2i)b);
}
/// a where m is set, b elsewhere.
RASTER_INLINE V2 select(V2 m, V2 a, V2 b)
{
   return (V2)(((V2i)m & (V2i)a) | (~(V2i)m & (V2i)b));
}
/// Bit k set when lane k of m is set.
RASTER_INLINE int lanes(V2 m)
{
#ifdef __SSE2__
   return _mm_movemask_pd(m);
#else
   return (((V2i)m)[0] ? 1 : 0) | (((V2i)m)[1] ? 2 : 0);
#endif
}

/// Four doubles (one AVX register, or two SSE registers where the code is
/// compiled for plain SSE2), with lane masks of V4 comparisons, and their
/// loads, stores and select.
typedef double V4 __attribute__((vector_size(32)));
typedef long long V4i __attribute__((vector_size(32)));

RASTER_INLINE V4 load4(const double *p)
{
   return loadAs<V4>(p);
}
RASTER_INLINE void store4(double *p, V4 v)
{
   std::memcpy(p, &v, sizeof(v));
}
/// a where the lane mask m is set, b elsewhere.
RASTER_INLINE V4 select4(V4i m, V4 a, V4 b)
{
   return (V4)((m & (V4i)a) | (~m & (V4i)b));
}

/// Generic helpers over V2 and V4: the lane count, the mask type of
/// comparisons, a broadcast, a store and a select.
template <class V>
constexpr int kLanes = int(sizeof(V) / sizeof(double));
template <class V>
using MaskOf = decltype(V{} < V{});
template <class V>
RASTER_INLINE V splat(double a)
{
   return V{} + a;
}
/// splat for a value that pixels take as it is: every lane holds a's bits,
/// -0 included (which splat turns into +0).
template <class V>
RASTER_INLINE V splatBits(double a)
{
   V v;
   for (int k = 0; k < kLanes<V>; ++k)
      v[k] = a;
   return v;
}
template <class V>
RASTER_INLINE void storeAs(double *p, V v)
{
   std::memcpy(p, &v, sizeof(v));
}
template <class V>
RASTER_INLINE V selectV(MaskOf<V> m, V a, V b)
{
   return (V)((m & (MaskOf<V>)a) | (~m & (MaskOf<V>)b));
}
/// True when any lane of the mask m is set.
template <class M>
RASTER_INLINE bool anyLane(M m)
{
   if constexpr (sizeof(M) == 64) {
      // eight lanes: the two halves or-ed first
      return anyLane(__builtin_shufflevector(m, m, 0, 1, 2, 3) | __builtin_shufflevector(m, m, 4, 5, 6, 7));
   }
   long long any = 0;
   for (int k = 0; k < int(sizeof(M) / sizeof(long long)); ++k)
      any |= m[k];
   return any != 0;
}

/// Running sums of the histogram statistics, added row by row.
struct StatSum {
   double w = 0, wx = 0, wx2 = 0, wy = 0, wy2 = 0, wxy = 0;
   /// Where add() records the rows' sums instead of adding them (null: adds).
   std::vector<std::array<double, 4>> *log = nullptr;

   /// Adds the rows' sums recorded in a log, in their order: the same
   /// additions in the same order as if add() had been called for them here.
   void replay(const std::vector<std::array<double, 4>> &rows)
   {
      for (const auto &r : rows)
         add(r[0], r[1], r[2], r[3]);
   }

   /// The sums of v, v*x and v*x*x over one row: four pixels a turn into
   /// two independent pairs of two-wide accumulators (add4), pixels (i, i + 1)
   /// and (i + 2, i + 3), folded (fold), then the last pixels one at a time
   /// (add1). Every row is summed in this order, so the sums depend neither
   /// on how the row was made nor on the instruction set.
   struct RowSums {
      // the two pairs of lanes in separate two-wide accumulators: in code for
      // plain SSE2 a four-wide accumulator would live in memory
      V2 s0a = {0, 0}, s1a = s0a, s2a = s0a, s0b = s0a, s1b = s0a, s2b = s0a;
      double s0 = 0, s1 = 0, s2 = 0;

      /// Pixels v (i .. i + 3) at centres xc[i .. i + 3].
      RASTER_INLINE void add4(V4 v, const double *xc)
      {
         add22(V2{v[0], v[1]}, V2{v[2], v[3]}, xc);
      }
      /// Pixels va (i, i + 1) and vb (i + 2, i + 3).
      RASTER_INLINE void add22(V2 va, V2 vb, const double *xc)
      {
         const V2 xa = load2(xc), vxa = va * xa;
         const V2 xb = load2(xc + 2), vxb = vb * xb;
         s0a += va;
         s1a += vxa;
         s2a += vxa * xa;
         s0b += vb;
         s1b += vxb;
         s2b += vxb * xb;
      }
      RASTER_INLINE void fold()
      {
         s0a += s0b;
         s1a += s1b;
         s2a += s2b;
         s0 = s0a[0] + s0a[1];
         s1 = s1a[0] + s1a[1];
         s2 = s2a[0] + s2a[1];
      }
      RASTER_INLINE void add1(double v, double x)
      {
         const double vx = v * x;
         s0 += v;
         s1 += vx;
         s2 += vx * x;
      }
   };

   /// RowSums in four-wide accumulators, for code compiled for AVX2: lanes
   /// 0, 1 hold what s0a, s1a, s2a of RowSums hold and lanes 2, 3 what
   /// s0b, s1b, s2b hold, with the same additions in the same order, so the
   /// sums are the same bit for bit; one instruction does the work of two.
   struct RowSums4 {
      V4 s0v = {0, 0, 0, 0}, s1v = s0v, s2v = s0v;
      double s0 = 0, s1 = 0, s2 = 0;

      RASTER_INLINE void add4(V4 v, const double *xc)
      {
         const V4 x = load4(xc), vx = v * x;
         s0v += v;
         s1v += vx;
         s2v += vx * x;
      }
      RASTER_INLINE void fold()
      {
         const V2 a0 = V2{s0v[0], s0v[1]} + V2{s0v[2], s0v[3]};
         const V2 a1 = V2{s1v[0], s1v[1]} + V2{s1v[2], s1v[3]};
         const V2 a2 = V2{s2v[0], s2v[1]} + V2{s2v[2], s2v[3]};
         s0 = a0[0] + a0[1];
         s1 = a1[0] + a1[1];
         s2 = a2[0] + a2[1];
      }
      RASTER_INLINE void add1(double v, double x)
      {
         const double vx = v * x;
         s0 += v;
         s1 += vx;
         s2 += vx * x;
      }
   };

   /// Adds row[1..nx] (centres xc[1..nx], row centre y) to the sums.
   void addRow(const double *row, int nx, const double *xc, double y)
   {
      RowSums r;
      int i = 1;
      // hot loop: four pixels a turn
      for (; i + 3 <= nx; i += 4)
         r.add4(load4(row + i), xc + i);
      r.fold();
      for (; i <= nx; ++i)
         r.add1(row[i], xc[i]);
      add(r.s0, r.s1, r.s2, y);
   }

   /// addRow for code over vectors V (V2 or V4), for the rows row0 (centre
   /// y0) and row1 (y1): the same sums in the same order as addRow over
   /// row0 and then row1, with four-wide accumulators for V4 and the two
   /// rows' chains of additions side by side (see fillRowPairV).
   template <class V>
   RASTER_INLINE void addRowPairV(const double *row0, const double *row1, int nx, const double *xc, double y0,
                                  double y1)
   {
      if constexpr (kLanes<V> != 4) {
         addRow(row0, nx, xc, y0);
         addRow(row1, nx, xc, y1);
      } else {
         RowSums4 r0, r1;
         int i = 1;
         // hot loop: four pixels of each row a turn
         for (; i + 3 <= nx; i += 4) {
            r0.add4(load4(row0 + i), xc + i);
            r1.add4(load4(row1 + i), xc + i);
         }
         r0.fold();
         r1.fold();
         for (int k = i; k <= nx; ++k)
            r0.add1(row0[k], xc[k]);
         add(r0.s0, r0.s1, r0.s2, y0);
         for (int k = i; k <= nx; ++k)
            r1.add1(row1[k], xc[k]);
         add(r1.s0, r1.s1, r1.s2, y1);
      }
   }

   /// Adds the sums of w, w*x and w*x*x of pixels on the row at y (or, for
   /// a part of the rows made by another thread, records them in `log`, to
   /// be added by replay() in the order of the rows).
   void add(double s0, double s1, double s2, double y)
   {
      if (log) {
         log->push_back({s0, s1, s2, y});
         return;
      }
      const double s0y = s0 * y;
      w += s0;
      wx += s1;
      wx2 += s2;
      wy += s0y;
      wy2 += s0y * y;
      wxy += s1 * y;
   }

   /// Sets row[i] for i = 1..nx, four pixels at a time from quad(i) (pixels
   /// i .. i + 3 as a V4) and the last nx % 4 pixels from one(i), adding
   /// the new values to the sums in the same pass and in the same order as
   /// addRow (so the sums are the same).
   /// quad(i) and one(i) may read row[i] (in-place operations).
   template <class Quad, class One>
   RASTER_INLINE void fillRow4(double *row, int nx, const double *xc, double y, Quad quad, One one)
   {
      RowSums r;
      int i = 1;
      // hot loop: four pixels a turn, written and summed
      for (; i + 3 <= nx; i += 4) {
         const V4 v = quad(i);
         store4(row + i, v);
         r.add4(v, xc + i);
      }
      r.fold();
      for (; i <= nx; ++i) {
         row[i] = one(i);
         r.add1(row[i], xc[i]);
      }
      add(r.s0, r.s1, r.s2, y);
   }

   /// fillRow4 for a kernel over vectors V (V2 or V4): part(i) gives pixels
   /// i .. i + kLanes<V> - 1; the sums are taken as fillRow4 takes them.
   /// Wide: with four-wide accumulators (RowSums4) for V4, the same sums;
   /// faster for the pointwise kernels, slower (measured) in the loops that
   /// patch single lanes of their vectors (the separable transforms), which
   /// keep two-wide ones with V4. With V8 (AVX-512) the pixels are made
   /// eight a turn and summed four-wide, the last four of a row one at a
   /// time from one(i).
   template <class V, bool Wide = false, class Part, class One>
   RASTER_INLINE void fillRowV(double *row, int nx, const double *xc, double y, Part part, One one)
   {
      std::conditional_t<(Wide && kLanes<V> == 4) || kLanes<V> == 8, RowSums4, RowSums> r;
      int i = 1;
      if constexpr (kLanes<V> == 8) {
         // hot loop: eight pixels a turn, summed as two fours
         for (; i + 7 <= nx; i += 8) {
            const V v = part(i);
            storeAs(row + i, v);
            r.add4(V4{v[0], v[1], v[2], v[3]}, xc + i);
            r.add4(V4{v[4], v[5], v[6], v[7]}, xc + i + 4);
         }
         // the last four, if any, one pixel at a time and summed as four
         if (i + 3 <= nx) {
            V4 v;
            for (int k = 0; k < 4; ++k)
               row[i + k] = v[k] = one(i + k);
            r.add4(v, xc + i);
            i += 4;
         }
      }
      // hot loop: four pixels a turn, written and summed
      for (; kLanes<V> <= 4 && i + 3 <= nx; i += 4) {
         if constexpr (kLanes<V> == 4) {
            const V v = part(i);
            storeAs(row + i, v);
            r.add4(v, xc + i);
         } else if constexpr (kLanes<V> == 2) {
            const V va = part(i), vb = part(i + 2);
            storeAs(row + i, va);
            storeAs(row + i + 2, vb);
            r.add22(va, vb, xc + i);
         }
      }
      r.fold();
      for (; i <= nx; ++i) {
         row[i] = one(i);
         r.add1(row[i], xc[i]);
      }
      add(r.s0, r.s1, r.s2, y);
   }

   /// fillRowV for two rows at once, row0 (centre y0) then row1 (y1):
   /// part(k, i) gives pixels i .. i + kLanes<V> - 1 of row k (0 or 1) and
   /// one(k, i) pixel i. Each row is written and summed exactly as
   /// fillRowV does it, and the rows are added in their order, so the sums
   /// are the same as from fillRowV over row0 and then row1; the two rows'
   /// additions are independent chains that the processor runs side by
   /// side (one row's chain of additions would leave it waiting). With
   /// two-wide vectors (code for plain x86-64, which has too few registers
   /// for two rows' sums) the rows are made one after the other.
   template <class V, class Part, class One>
   RASTER_INLINE void fillRowPairV(double *row0, double *row1, int nx, const double *xc, double y0, double y1,
                                   Part part, One one)
   {
      if constexpr (kLanes<V> != 4) {
         fillRowV<V, true>(
            row0, nx, xc, y0, [&](int i) RASTER_LAMBDA { return part(0, i); },
            [&](int i) RASTER_LAMBDA { return one(0, i); });
         fillRowV<V, true>(
            row1, nx, xc, y1, [&](int i) RASTER_LAMBDA { return part(1, i); },
            [&](int i) RASTER_LAMBDA { return one(1, i); });
      } else {
         RowSums4 r0, r1;
         int i = 1;
         // hot loop: four pixels of each row a turn, written and summed
         for (; i + 3 <= nx; i += 4) {
            const V v0 = part(0, i), v1 = part(1, i);
            storeAs(row0 + i, v0);
            storeAs(row1 + i, v1);
            r0.add4(v0, xc + i);
            r1.add4(v1, xc + i);
         }
         r0.fold();
         r1.fold();
         for (int k = i; k <= nx; ++k) {
            row0[k] = one(0, k);
            r0.add1(row0[k], xc[k]);
         }
         add(r0.s0, r0.s1, r0.s2, y0);
         for (int k = i; k <= nx; ++k) {
            row1[k] = one(1, k);
            r1.add1(row1[k], xc[k]);
         }
         add(r1.s0, r1.s1, r1.s2, y1);
      }
   }

   /// Sets row[i] = pixel(i) for i = 1..nx, then adds the row to the sums.
   /// pixel(i) may read row[i] (in-place operations).
   template <class Pixel>
   RASTER_INLINE void fillRow(double *row, int nx, const double *xc, double y, Pixel pixel)
   {
      // hot loop: one pixel in, one pixel out
      for (int i = 1; i <= nx; ++i)
         row[i] = pixel(i);
      addRow(row, nx, xc, y);
   }
};

/// The bin centres of an axis, indexed by bin number (0 .. n + 1).
inline std::vector<double> centres(const TAxis &a)
{
   std::vector<double> c(a.GetNbins() + 2);
   for (int i = 0; i < (int)c.size(); ++i)
      c[i] = a.GetBinCenter(i);
   return c;
}

/// The grid of a map as the loops need it: bin counts, row stride and the
/// bin centres (exactly the values TAxis::GetBinCenter gives).
struct Grid {
   int nx, ny, W;
   std::vector<double> xc, yc;
   explicit Grid(const TH2D &h)
      : nx(h.GetNbinsX()), ny(h.GetNbinsY()), W(nx + 2), xc(centres(*h.GetXaxis())), yc(centres(*h.GetYaxis()))
   {
   }
};


/// Stores sums accumulated over bins 1..nx x 1..ny in row order as the
/// map's statistics. When ResetStats would sum anything else (an axis range
/// is set, per-bin errors exist, `special`: a fill buffer or under/overflows
/// counted) it calls ResetStats instead.
void finishStats(Raster &r, const StatSum &s, bool special);

/// The working image of the transforms: a content buffer of n cells with a
/// zero frame, kept by the thread between calls. The caller writes every
/// pixel inside it and then swaps it with the map's content array (take()),
/// so the map's previous array becomes the next call's buffer: a transform
/// neither allocates nor touches fresh memory when maps keep their size
/// (which at 3400 x 3400 pixels would cost more than the transform). One
/// image-sized buffer per thread stays allocated, as large as the largest map
/// transformed last.
class WorkBuffer {
public:
   /// The buffer for g's grid, frame zeroed; its interior holds garbage.
   double *get(const Grid &g)
   {
      const std::size_t n = (std::size_t)g.W * (g.ny + 2);
      if (fSize != n) {
         fData.reset(new double[n]);
         fSize = n;
      }
      double *out = fData.get();
      std::fill(out, out + g.W, 0.0);
      std::fill(out + (std::size_t)g.W * (g.ny + 1), out + n, 0.0);
      for (int j = 1; j <= g.ny; ++j)
         out[(std::size_t)g.W * j] = out[(std::size_t)g.W * j + g.nx + 1] = 0;
      return out;
   }
   /// Makes the buffer the content array a (of the same size) and keeps a's
   /// old array as the buffer.
   void take(TArrayD &a)
   {
      if (a.fN != (Int_t)fSize || !a.fArray) {
         a.Adopt((Int_t)fSize, fData.release());
         fSize = 0;
         return;
      }
      double *old = a.fArray;
      a.fArray = fData.release();
      fData.reset(old);
   }

private:
   std::unique_ptr<double[]> fData;
   std::size_t fSize = 0;
};


/// This thread's working image (one per thread, kept between calls).
WorkBuffer &workBuffer();

/// The pixels a helper thread gets at least, unless a kernel says otherwise.
constexpr long kPixelsPerThread = 1L << 17;
/// The pixels a helper thread of the pointwise kernels (Threshold, Mask,
/// Add) gets at least: they are bound by memory, and below this starting a
/// thread costs about what it saves.
constexpr long kPointwisePixelsPerThread = 1L << 20;

/// The threads a kernel over `pixels` pixels uses: the thread setting
/// (image::threadSetting: TANDEM_THREADS, else the machine's cores); no more than one per `perThread` pixels, so 1 below 2 * perThread pixels
/// (512 x 512 for the default). Read at every call, so a session can change
/// it.
int transformThreads(long pixels, long perThread = kPixelsPerThread);

/// Runs body(j0, j1, sums) over the rows 1 .. ny in blocks, each block's rows
/// in ascending order, the blocks shared among transformThreads(pixels,
/// perThread) threads; every block's row sums are recorded and then added
/// to s block by block, so s gets the same additions in the same order as from one
/// body(1, ny, s), and the result is the same bit for bit. body must write
/// only the rows it is given and read nothing that another block writes.
template <class Body>
void forRowBlocks(int ny, long pixels, StatSum &s, Body body, long perThread = kPixelsPerThread)
{
   const int threads = std::min(transformThreads(pixels, perThread), ny);
   if (threads <= 1) {
      body(1, ny, s);
      return;
   }
   // several blocks per thread, taken in turn, so uneven rows even out
   const int blocks = std::min(ny, 4 * threads), per = (ny + blocks - 1) / blocks;
   // the logs are made here, so that running out of memory shows in the
   // calling thread as in any other allocation
   std::vector<std::vector<std::array<double, 4>>> logs(blocks);
   for (auto &l : logs)
      l.reserve(per);
   // the blocks go to the library's pool (image/Threads.h): a block that
   // throws (no memory for a row buffer) stops the others, and its exception
   // is raised again here; workers that cannot be started are done without
   parallelBlocks(blocks, threads, [&](int b) {
      const int j0 = 1 + b * per, j1 = std::min(ny, j0 + per - 1);
      if (j0 > j1)
         return;
      StatSum part;
      part.log = &logs[b];
      body(j0, j1, part);
   });
   for (const auto &l : logs)
      s.replay(l);
}

} // namespace rows
} // namespace image

#endif
