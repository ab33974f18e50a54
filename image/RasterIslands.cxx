// The library's island labelling (runs of pixels joined by disjoint sets),
// the island counts of a map at one threshold level (one pass over its runs)
// and at a ladder of levels (one pass that joins its pixels from the highest
// level down).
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
   const Int_t k = LadderIndex(level);
   if (k >= 0)
      return fLadderCount[k];
   Double_t next;
   const Int_t c = CountAt(level, &next);
   fHaveNext = true;
   fNextLevel = level;
   fNext = next;
   return c;
}

Double_t RasterIslands::Next(Double_t level) const
{
   const Int_t k = LadderIndex(level);
   if (k >= 0)
      return fLadderNext[k];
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

// ---- Counts at a ladder of levels ------------------------------------------------

namespace {

/// A pixel's rank on a ladder of m ascending levels: how many of them keep
/// it (keptAt), so that it is kept at level k (0-based) exactly when k is
/// below its rank. 0 for a zero pixel, m for NaN; else the number of levels
/// not above the content, found from a guess on the ladder's step and
/// corrected by comparing with the levels themselves.
struct LadderRank {
   const Double_t *level;
   Int_t m;
   Double_t first, perStep;
   Int_t operator()(Double_t v) const
   {
      if (v == 0)
         return 0;
      if (std::isnan(v))
         return m;
      const Double_t g = (v - first) * perStep;
      Int_t k = !(g >= 0) ? 0 : g >= m ? m : static_cast<Int_t>(g);
      while (k < m && level[k] <= v)
         ++k;
      while (k > 0 && level[k - 1] > v)
         --k;
      return k;
   }
};

/// One band's share of a ladder: by activation a = 1..m (kept at levels
/// 0..a-1), its pixels of rank a less its joins of two islands by a pair of
/// pixels both of rank a or more; by rank, the smallest finite content; the
/// forest over its edge rows' pixels (band-local ids: first row 0..nx-1, last
/// row nx..2nx-1, a band of one row has first-row ids only) that joins two of
/// them at the highest level where the band joins them; and the ranks of its
/// edge rows.
struct LadderBand {
   std::vector<Long64_t> net;
   std::vector<Double_t> low;
   struct Edge {
      Int_t u, v, a;
   };
   std::vector<Edge> forest;
   std::vector<Int_t> firstRank, lastRank;
};

/// What one thread reuses from band to band of a ladder.
struct LadderScratch {
   std::vector<uint16_t> rank;  // framed band: (rows + 2) x (nx + 2), frame 0
   std::vector<Int_t> start, order, rep;
   DisjointSets sets;
};

// Not inlined: a thread-local's address costs a call in a shared library,
// which the compiler would otherwise repeat inside the loops.
__attribute__((noinline)) LadderScratch &ladderScratch()
{
   static thread_local LadderScratch s;
   return s;
}

void ladderBand(const Double_t *a, Int_t nx, Int_t j0, Int_t j1, const LadderRank &rank, LadderBand &band)
{
   LadderScratch &s = ladderScratch();
   const Int_t m = rank.m, rows = j1 - j0 + 1, W = nx + 2, cells = (rows + 2) * W;
   s.rank.assign(cells, 0);
   s.start.assign(m + 2, 0);
   band.net.assign(m + 1, 0);
   band.low.assign(m + 1, std::numeric_limits<Double_t>::infinity());
   band.forest.clear();
   for (Int_t jj = 0; jj < rows; ++jj) {
      const Double_t *row = a + (size_t)W * (j0 + jj);
      uint16_t *r = s.rank.data() + (size_t)W * (jj + 1);
      for (Int_t i = 1; i <= nx; ++i) { // hot loop: one rank per pixel
         const Double_t v = row[i];
         const Int_t k = rank(v);
         r[i] = static_cast<uint16_t>(k);
         ++s.start[k];
         if (v < band.low[k] && v != 0 && std::isfinite(v))
            band.low[k] = v;
      }
   }
   band.firstRank.assign(s.rank.begin() + W + 1, s.rank.begin() + W + 1 + nx);
   band.lastRank.assign(s.rank.begin() + (size_t)W * rows + 1, s.rank.begin() + (size_t)W * rows + 1 + nx);
   // the pixels of ranks m down to 1, each rank's in scan order
   Int_t total = 0;
   for (Int_t k = m; k >= 1; --k) {
      const Int_t n = s.start[k];
      s.start[k] = total;
      total += n;
   }
   s.start[m + 1] = total;
   s.order.resize(total);
   for (Int_t q = W; q < cells - W; ++q)
      if (const Int_t k = s.rank[q])
         s.order[s.start[k]++] = q;
   // start[k] is now the end of rank k's pixels, the beginning of rank k - 1's
   s.sets.Reset(cells, false);
   s.rep.resize(cells);
   const Int_t lastRow = W * rows; // cells from here on are in the band's last row
   size_t at = 0;
   for (Int_t k = m; k >= 1; --k) {
      const size_t end = s.start[k];
      Long64_t net = static_cast<Long64_t>(end - at);
      for (; at < end; ++at) { // hot loop: one pixel joined to its kept neighbours
         const Int_t p = s.order[at];
         s.sets.Add(p);
         Int_t root = p;
         s.rep[p] = p < 2 * W ? p - W - 1 : p >= lastRow ? nx + p - lastRow - 1 : -1;
         for (const Int_t q : {p - 1, p + 1, p - W, p + W}) {
            if (!s.sets.Present(q))
               continue;
            const Int_t other = s.sets.Find(q);
            if (other == root)
               continue;
            const Int_t ru = s.rep[root], rv = s.rep[other];
            if (ru >= 0 && rv >= 0)
               band.forest.push_back({ru, rv, k});
            root = s.sets.Link(root, other);
            s.rep[root] = ru >= 0 ? ru : rv;
            --net;
         }
      }
      band.net[k] = net;
   }
}

} // namespace

Int_t RasterIslands::LadderIndex(Double_t level) const
{
   const auto it = std::lower_bound(fLadder.begin(), fLadder.end(), level);
   return it != fLadder.end() && *it == level ? static_cast<Int_t>(it - fLadder.begin()) : -1;
}

void RasterIslands::Prepare(Double_t level, Double_t step, Int_t levels) const
{
   fLadder.clear();
   fLadderCount.clear();
   fLadderNext.clear();
   if (std::isnan(level) || !std::isfinite(step) || !(step > 0) || levels < 1)
      return;
   levels = std::min(levels, kLadderLevels);
   std::vector<Double_t> ladder{level};
   while ((Int_t)ladder.size() < levels && ladder.back() <= fTop) {
      const Double_t next = ladder.back() + step;
      if (next == ladder.back())
         break;
      ladder.push_back(next);
   }
   const Int_t m = static_cast<Int_t>(ladder.size());
   std::vector<Long64_t> net(m + 1, 0);
   std::vector<Double_t> low(m + 1, std::numeric_limits<Double_t>::infinity());
   if (fNx > 0 && fNy > 0 && fArray) {
      const LadderRank rank{ladder.data(), m, ladder.front(), 1.0 / step};
      const Int_t bands = (fNy + kLadderRows - 1) / kLadderRows;
      std::vector<LadderBand> band(bands);
      const int threads = (long)fNx * fNy < kParallelPixels ? 1 : threadSetting();
      parallelBlocks(bands, threads, [&](int b) {
         ladderBand(fArray, fNx, 1 + b * kLadderRows, std::min(fNy, (b + 1) * kLadderRows), rank, band[b]);
      });
      // The bands' edge forests and the pairs across the bands' edges, by
      // activation from the highest down: each join of two islands counted
      // apart lowers the count at the levels below the activation. A join
      // of an edge forest's own edge is already in its band's net count.
      const Int_t nx = fNx;
      auto firstId = [&](Int_t b, Int_t c) { return 2 * nx * b + c; };
      auto lastId = [&](Int_t b, Int_t c) {
         const Int_t j0 = 1 + b * kLadderRows, j1 = std::min(fNy, (b + 1) * kLadderRows);
         return j1 == j0 ? firstId(b, c) : 2 * nx * b + nx + c;
      };
      std::vector<Int_t> start(m + 2, 0);
      for (Int_t b = 0; b < bands; ++b) {
         for (const LadderBand::Edge &e : band[b].forest)
            ++start[e.a];
         if (b + 1 < bands)
            for (Int_t c = 0; c < nx; ++c)
               ++start[std::min(band[b].lastRank[c], band[b + 1].firstRank[c])];
      }
      Int_t total = 0;
      for (Int_t k = m; k >= 1; --k) {
         const Int_t n = start[k];
         start[k] = total;
         total += n;
      }
      std::vector<std::pair<Int_t, Int_t>> edges(total);
      for (Int_t b = 0; b < bands; ++b) {
         for (const LadderBand::Edge &e : band[b].forest) {
            edges[start[e.a]++] = {2 * nx * b + e.u, 2 * nx * b + e.v};
            ++net[e.a]; // its join is counted again below
         }
         if (b + 1 < bands)
            for (Int_t c = 0; c < nx; ++c)
               if (const Int_t k = std::min(band[b].lastRank[c], band[b + 1].firstRank[c]))
                  edges[start[k]++] = {lastId(b, c), firstId(b + 1, c)};
      }
      DisjointSets sets(static_cast<size_t>(2) * nx * bands);
      size_t at = 0;
      for (Int_t k = m; k >= 1; --k)
         for (; at < (size_t)start[k]; ++at)
            net[k] -= sets.Join(edges[at].first, edges[at].second);
      for (const LadderBand &b : band)
         for (Int_t k = 0; k <= m; ++k) {
            if (k >= 1)
               net[k] += b.net[k];
            low[k] = std::min(low[k], b.low[k]);
         }
   }
   // level k keeps the pixels of rank above k: sums from the top down
   fLadder = ladder;
   fLadderCount.assign(m, 0);
   fLadderNext.assign(m, std::numeric_limits<Double_t>::infinity());
   Long64_t count = 0;
   Double_t next = std::numeric_limits<Double_t>::infinity();
   for (Int_t k = m - 1; k >= 0; --k) {
      count += net[k + 1];
      next = std::min(next, low[k + 1]);
      fLadderCount[k] = static_cast<Int_t>(count);
      fLadderNext[k] = next;
   }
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
