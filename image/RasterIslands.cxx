// The library's island labelling (runs of pixels joined by disjoint sets),
// the island counts of a map for every threshold level from one union-find
// pass over its pixels sorted by value.
#include "RasterIslands.h"
#include "Threads.h"

#include <TH2D.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

namespace image {

namespace {

/// The pixels kept at a level: non-zero and not below it (NaN: always; a NaN
/// level: every non-zero pixel).
inline bool keptAt(Double_t v, Double_t level) { return v != 0 && !(v < level); }

/// Sets bits[w] bit b to keptAt(row[64 w + b], level) for the nx pixels of
/// row; the bits past nx are clear. Also lowers *next to the smallest finite
/// content among the kept pixels.
void keptBits(const Double_t *row, Int_t nx, Double_t level, uint64_t *bits, Double_t *next)
{
   const Int_t nw = (nx + 63) / 64;
   Double_t lo = *next;
#ifdef __SSE2__
   const __m128d zero = _mm_setzero_pd(), l = _mm_set1_pd(level), sign = _mm_set1_pd(-0.0),
                 huge = _mm_set1_pd(std::numeric_limits<Double_t>::infinity());
   __m128d low = _mm_set1_pd(lo);
   const bool vector = !std::isnan(level);
#endif
   for (Int_t w = 0; w < nw; ++w) {
      const Double_t *p = row + 64 * w;
      const Int_t n = std::min(64, nx - 64 * w);
      uint64_t m = 0;
      Int_t b = 0;
#ifdef __SSE2__
      if (vector) {
         // hot loop: two pixels a step, no branches; the finite kept values
         // go into the running minimum, the others as +inf
         for (; b + 1 < n; b += 2) {
            const __m128d v = _mm_loadu_pd(p + b);
            const __m128d keep = _mm_andnot_pd(_mm_cmplt_pd(v, l), _mm_cmpneq_pd(v, zero));
            m |= (uint64_t)_mm_movemask_pd(keep) << b;
            const __m128d use = _mm_and_pd(keep, _mm_cmplt_pd(_mm_andnot_pd(sign, v), huge));
            low = _mm_min_pd(low, _mm_or_pd(_mm_and_pd(use, v), _mm_andnot_pd(use, huge)));
         }
      }
#endif
      for (; b < n; ++b) {
         const Double_t v = p[b];
         const bool keep = keptAt(v, level);
         m |= (uint64_t)keep << b;
         if (keep && std::isfinite(v) && v < lo)
            lo = v;
      }
      bits[w] = m;
   }
#ifdef __SSE2__
   double two[2];
   _mm_storeu_pd(two, low);
   lo = std::min({lo, two[0], two[1]});
#endif
   *next = lo;
}

/// The runs of one row of bits (row j, 1-based columns) appended to runs:
/// they start where a set bit follows a clear one and end where a set bit
/// precedes one, both found a word at a time. bits has a clear word past
/// the row's nw; ends has room for the row's runs.
void rowRuns(const uint64_t *bits, Int_t nw, Int_t j, std::vector<IslandRuns::Run> &runs, std::vector<Int_t> &ends)
{
   const size_t begin = runs.size();
   size_t ne = 0;
   uint64_t carry = 0; // bit 0: the last pixel of the previous word
   for (Int_t w = 0; w < nw; ++w) {
      const uint64_t m = bits[w], next = bits[w + 1] & 1;
      uint64_t st = m & ~((m << 1) | carry), en = m & ~((m >> 1) | (next << 63));
      carry = m >> 63;
      for (; st; st &= st - 1)
         runs.push_back({j, 1 + 64 * w + __builtin_ctzll(st), 0});
      for (; en; en &= en - 1)
         ends[ne++] = 1 + 64 * w + __builtin_ctzll(en);
   }
   for (size_t id = begin; id < runs.size(); ++id)
      runs[id].i1 = ends[id - begin];
}

/// The islands of one band of rows at a level: their count, the runs of its
/// first and last row, and for each of them its island among the band's
/// islands that reach an edge row (numbered 0 .. edgeIslands - 1).
struct Band {
   Int_t count = 0, edgeIslands = 0;
   std::vector<IslandRuns::Run> first, last;
   std::vector<Int_t> firstIsland, lastIsland;
   Double_t next = std::numeric_limits<Double_t>::infinity();
};

/// What one thread reuses from band to band.
struct BandScratch {
   std::vector<uint64_t> bits;
   std::vector<Int_t> ends, slot;
   std::vector<IslandRuns::Run> runs;
   DisjointSets sets;
};

/// This thread's scratch.
BandScratch &bandScratch()
{
   static thread_local BandScratch s;
   return s;
}

void countBand(const Double_t *a, Int_t nx, Int_t j0, Int_t j1, Double_t level, Band &band)
{
   BandScratch &s = bandScratch(); // once: a thread-local costs a call in a shared library
   const Int_t W = nx + 2, nw = (nx + 63) / 64;
   s.bits.assign(nw + 1, 0);
   s.ends.resize((nx + 1) / 2 + 1);
   s.runs.clear();
   s.sets.Clear();
   std::vector<IslandRuns::Run> &runs = s.runs;
   Int_t joins = 0;
   size_t prevBegin = 0, prevEnd = 0, firstEnd = 0;
   for (Int_t j = j0; j <= j1; ++j) {
      keptBits(a + (size_t)W * j + 1, nx, level, s.bits.data(), &band.next);
      const size_t begin = runs.size();
      rowRuns(s.bits.data(), nw, j, runs, s.ends);
      size_t p = prevBegin;
      for (size_t id = begin; id < runs.size(); ++id) {
         const IslandRuns::Run &r = runs[id];
         s.sets.Push();
         // join with the runs of the previous row that share a column
         while (p < prevEnd && runs[p].i1 < r.i0)
            ++p;
         for (size_t q = p; q < prevEnd && runs[q].i0 <= r.i1; ++q)
            joins += s.sets.Join((Int_t)id, (Int_t)q);
      }
      prevBegin = begin;
      prevEnd = runs.size();
      if (j == j0)
         firstEnd = runs.size();
   }
   band.count = (Int_t)runs.size() - joins;
   band.first.assign(runs.begin(), runs.begin() + firstEnd);
   band.last.assign(runs.begin() + prevBegin, runs.begin() + prevEnd);
   // the islands of the edge rows, numbered as they come
   s.slot.assign(runs.size(), -1);
   auto island = [&](size_t k) {
      Int_t &id = s.slot[s.sets.Find((Int_t)k)];
      if (id < 0)
         id = band.edgeIslands++;
      return id;
   };
   band.firstIsland.resize(firstEnd);
   for (size_t k = 0; k < firstEnd; ++k)
      band.firstIsland[k] = island(k);
   band.lastIsland.resize(prevEnd - prevBegin);
   for (size_t k = prevBegin; k < prevEnd; ++k)
      band.lastIsland[k - prevBegin] = island(k);
}

/// Maps below this many pixels are counted by one thread.
constexpr long kParallelPixels = 1L << 18;

} // namespace

RasterIslands::RasterIslands(const TH2D &map)
   : fArray(map.GetArray()), fNx(map.GetNbinsX()), fNy(map.GetNbinsY()),
     fTop(-std::numeric_limits<Double_t>::infinity())
{
   const Int_t W = fNx + 2;
   for (Int_t y = 1; y <= fNy; ++y)
      for (Int_t x = 1; x <= fNx; ++x) {
         const Double_t v = fArray[W * y + x];
         if (v != 0 && std::isfinite(v) && v > fTop)
            fTop = v;
      }
   Double_t next;
   fCount0 = CountAt(std::numeric_limits<Double_t>::quiet_NaN(), &next);
}

Int_t RasterIslands::CountAt(Double_t level, Double_t *next) const
{
   *next = std::numeric_limits<Double_t>::infinity();
   if (fNx <= 0 || fNy <= 0 || !fArray)
      return 0;
   const Int_t bands = (fNy + kBandRows - 1) / kBandRows;
   std::vector<Band> band(bands);
   const int threads = (long)fNx * fNy < kParallelPixels ? 1 : threadSetting();
   parallelBlocks(bands, threads, [&](int b) {
      countBand(fArray, fNx, 1 + b * kBandRows, std::min(fNy, (b + 1) * kBandRows), level, band[b]);
   });
   Long64_t count = 0;
   for (const Band &b : band) {
      count += b.count;
      if (b.next < *next)
         *next = b.next;
   }
   // Join the bands' islands across their edges: one set per island that
   // reaches an edge row of its band.
   std::vector<size_t> offset(bands + 1, 0);
   for (Int_t b = 0; b < bands; ++b)
      offset[b + 1] = offset[b] + band[b].edgeIslands;
   DisjointSets sets(offset[bands]);
   // runs of the last row of band b and the first of band b + 1 that share a
   // column join two islands counted apart, unless they are joined already
   for (Int_t b = 0; b + 1 < bands; ++b) {
      const Band &lo = band[b], &hi = band[b + 1];
      size_t p = 0;
      for (size_t k = 0; k < hi.first.size(); ++k) {
         const IslandRuns::Run &r = hi.first[k];
         while (p < lo.last.size() && lo.last[p].i1 < r.i0)
            ++p;
         for (size_t q = p; q < lo.last.size() && lo.last[q].i0 <= r.i1; ++q)
            count -= sets.Join((Int_t)(offset[b + 1] + hi.firstIsland[k]), (Int_t)(offset[b] + lo.lastIsland[q]));
      }
   }
   return (Int_t)count;
}

Int_t RasterIslands::Count(Double_t level) const
{
   Double_t next;
   const Int_t c = CountAt(level, &next);
   fHaveNext = true;
   fNextLevel = level;
   fNext = next;
   return c;
}

Double_t RasterIslands::Next(Double_t level) const
{
   const bool same = fHaveNext && (fNextLevel == level || (std::isnan(fNextLevel) && std::isnan(level)));
   if (!same) {
      Double_t next;
      CountAt(level, &next);
      fHaveNext = true;
      fNextLevel = level;
      fNext = next;
   }
   return fNext;
}

// ---- Island runs ---------------------------------------------------------------

namespace {

/// Sets bits[w] bit b to (row[64 w + b] != 0) for the nx pixels of row
/// (NaN counts as non-zero); the bits past nx are clear.
void nonZeroBits(const Double_t *row, Int_t nx, uint64_t *bits)
{
   const Int_t nw = (nx + 63) / 64;
   for (Int_t w = 0; w < nw; ++w) {
      const Double_t *p = row + 64 * w;
      const Int_t n = std::min(64, nx - 64 * w);
      uint64_t m = 0;
      Int_t b = 0;
#ifdef __SSE2__
      const __m128d zero = _mm_setzero_pd();
      // hot loop: two pixels a compare, no branches
      for (; b + 1 < n; b += 2)
         m |= (uint64_t)_mm_movemask_pd(_mm_cmpneq_pd(_mm_loadu_pd(p + b), zero)) << b;
#endif
      for (; b < n; ++b)
         m |= (uint64_t)(p[b] != 0) << b;
      bits[w] = m;
   }
}

/// The same for a row of flags (not 0: set). Hot loop.
void flagBits(const unsigned char *row, Int_t nx, uint64_t *bits)
{
   const Int_t nw = (nx + 63) / 64;
   for (Int_t w = 0; w < nw; ++w) {
      const unsigned char *p = row + 64 * w;
      const Int_t n = std::min(64, nx - 64 * w);
      uint64_t m = 0;
      for (Int_t b = 0; b < n; ++b)
         m |= (uint64_t)(p[b] != 0) << b;
      bits[w] = m;
   }
}

} // namespace

template <class RowBits>
IslandRuns::IslandRuns(Int_t nx, Int_t ny, RowBits rowBits)
{
   const Int_t nw = (nx + 63) / 64;
   std::vector<uint64_t> bits(nw + 1, 0);
   std::vector<Int_t> ends((nx + 1) / 2 + 1);
   fRuns.reserve(std::min<size_t>((size_t)ny * ((nx + 1) / 2), 1u << 16));
   Int_t prevBegin = 0, prevEnd = 0;
   for (Int_t j = 1; j <= ny; ++j) {
      rowBits(j, bits.data());
      const Int_t begin = (Int_t)fRuns.size();
      rowRuns(bits.data(), nw, j, fRuns, ends);
      Int_t p = prevBegin;
      for (Int_t id = begin; id < (Int_t)fRuns.size(); ++id) {
         const Run &r = fRuns[id];
         fSets.Push();
         // join with the runs of the previous row that share a column
         while (p < prevEnd && fRuns[p].i1 < r.i0)
            ++p;
         for (Int_t q = p; q < prevEnd && fRuns[q].i0 <= r.i1; ++q)
            fJoins += fSets.Join(id, q);
      }
      prevBegin = begin;
      prevEnd = (Int_t)fRuns.size();
   }
}

IslandRuns IslandRuns::NonZero(const Double_t *array, Int_t nx, Int_t ny)
{
   const Int_t W = nx + 2;
   return IslandRuns(nx, ny, [=](Int_t j, uint64_t *bits) { nonZeroBits(array + W * j + 1, nx, bits); });
}

IslandRuns IslandRuns::Flagged(const unsigned char *flags, Int_t nx, Int_t ny)
{
   const Int_t W = nx + 2;
   return IslandRuns(nx, ny, [=](Int_t j, uint64_t *bits) { flagBits(flags + W * j + 1, nx, bits); });
}

std::vector<Int_t> IslandRuns::Labels(std::vector<Long64_t> *sizes)
{
   const size_t n = fRuns.size();
   std::vector<Int_t> label(n, 0), ofRoot(n, 0);
   Int_t next = 0;
   if (sizes)
      sizes->assign(1, 0);
   for (size_t r = 0; r < n; ++r) {
      const Int_t root = fSets.Find(static_cast<Int_t>(r));
      if (!ofRoot[root]) {
         ofRoot[root] = ++next;
         if (sizes)
            sizes->push_back(0);
      }
      label[r] = ofRoot[root];
      if (sizes)
         (*sizes)[label[r]] += fRuns[r].i1 - fRuns[r].i0 + 1;
   }
   return label;
}

} // namespace image
