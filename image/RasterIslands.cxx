// The library's island labelling (runs of pixels joined by disjoint sets),
// the island counts of a map for every threshold level from one union-find
// pass over its pixels sorted by value.
#include "RasterIslands.h"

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

// Order-preserving map of a (non-NaN) double onto an unsigned integer,
// reversed so that a rising key is a falling value.
inline uint64_t descendingKey(Double_t v)
{
   uint64_t u;
   std::memcpy(&u, &v, sizeof u);
   u = (u >> 63) ? ~u : (u | (uint64_t(1) << 63));
   return ~u;
}

// Sorts keys (with their cells) upward: least significant digit first,
// 11 bits at a time, one counting pass for all six digits, skipping the
// digits that all keys share.
void radixSort(std::vector<uint64_t> &keys, std::vector<Int_t> &cells)
{
   constexpr int kBits = 11, kDigits = 6, kBuckets = 1 << kBits;
   const size_t n = keys.size();
   if (n < 2)
      return;
   std::vector<size_t> start(kDigits * kBuckets, 0);
   for (uint64_t k : keys)
      for (int d = 0; d < kDigits; ++d)
         ++start[kBuckets * d + ((k >> (kBits * d)) & (kBuckets - 1))];
   std::vector<uint64_t> k2(n);
   std::vector<Int_t> c2(n);
   for (int d = 0; d < kDigits; ++d) {
      const int shift = kBits * d;
      size_t *s = &start[kBuckets * d];
      if (s[(keys[0] >> shift) & (kBuckets - 1)] == n)
         continue;
      size_t sum = 0;
      for (int b = 0; b < kBuckets; ++b) {
         const size_t c = s[b];
         s[b] = sum;
         sum += c;
      }
      // hot loop: scatter by digit
      for (size_t i = 0; i < n; ++i) {
         const size_t at = s[(keys[i] >> shift) & (kBuckets - 1)]++;
         k2[at] = keys[i];
         c2[at] = cells[i];
      }
      keys.swap(k2);
      cells.swap(c2);
   }
}

} // namespace

RasterIslands::RasterIslands(const TH2D &map)
{
   const Int_t nx = map.GetNbinsX();
   const Int_t ny = map.GetNbinsY();
   const Int_t w = nx + 2;
   const Double_t *a = map.GetArray();
   const size_t ncells = static_cast<size_t>(w) * (ny + 2);

   // The non-zero pixels: NaN ones first (kept at every level), then the
   // others from the highest value down, by cell of the padded array.
   std::vector<Int_t> nans, cells;
   std::vector<uint64_t> keys;
   for (Int_t y = 1; y <= ny; ++y)
      for (Int_t x = 1; x <= nx; ++x) {
         const Int_t p = w * y + x;
         const Double_t v = a[p];
         if (std::isnan(v)) {
            nans.push_back(p);
         } else if (v != 0) {
            keys.push_back(descendingKey(v));
            cells.push_back(p);
         }
      }
   radixSort(keys, cells);

   fNaN = static_cast<Long64_t>(nans.size());
   fValues.resize(cells.size());
   for (size_t k = 0; k < cells.size(); ++k)
      fValues[k] = a[cells[k]];
   keys.clear();
   keys.shrink_to_fit();
   fFirstFinite = std::partition_point(fValues.begin(), fValues.end(),
                                       [](Double_t v) { return v == std::numeric_limits<Double_t>::infinity(); }) -
                  fValues.begin();
   fFirstNegInf = std::partition_point(fValues.begin(), fValues.end(),
                                       [](Double_t v) { return v != -std::numeric_limits<Double_t>::infinity(); }) -
                  fValues.begin();

   // Hot loop: add the pixels in order, joining each with its added side
   // neighbours; the count after k pixels is fCounts[k]. The pixels come in
   // the order of their values, all over the map: the sets are kept by
   // tiles of 16 x 16 cells (1 kB), so that a pixel's side neighbours share
   // its few cache lines and memory page rather than lie a row apart (a
   // cache and a page miss each on large maps). The counts do not depend on
   // how the cells are numbered.
   fCounts.assign(nans.size() + cells.size() + 1, 0);
   constexpr Int_t kTile = 16;
   const Int_t tilesX = (w + kTile - 1) / kTile, tilesY = (ny + 2 + kTile - 1) / kTile;
   DisjointSets sets(static_cast<size_t>(tilesX) * tilesY * kTile * kTile, false);
   const auto tiled = [tilesX](Int_t x, Int_t y) {
      return ((y / kTile) * tilesX + x / kTile) * (kTile * kTile) + (y % kTile) * kTile + x % kTile;
   };
   Int_t islands = 0;
   size_t k = 0;
   auto add = [&](Int_t p) {
      const Int_t x = p % w, y = p / w; // never on the frame
      const Int_t t = tiled(x, y);
      sets.Add(t);
      ++islands;
      for (const Int_t q : {tiled(x - 1, y), tiled(x + 1, y), tiled(x, y - 1), tiled(x, y + 1)})
         if (sets.Present(q) && sets.Join(t, q))
            --islands;
      fCounts[++k] = islands;
   };
   for (Int_t p : nans)
      add(p);
   for (Int_t p : cells)
      add(p);
}

Long64_t RasterIslands::Kept(Double_t level) const
{
   if (std::isnan(level))
      return fNaN + static_cast<Long64_t>(fValues.size());
   const auto end = std::partition_point(fValues.begin(), fValues.end(), [level](Double_t v) { return v >= level; });
   return fNaN + (end - fValues.begin());
}

Int_t RasterIslands::Count(Double_t level) const
{
   return fCounts[Kept(level)];
}

Double_t RasterIslands::Top() const
{
   if (fFirstFinite < fFirstNegInf)
      return fValues[fFirstFinite];
   return -std::numeric_limits<Double_t>::infinity();
}

Double_t RasterIslands::Next(Double_t level) const
{
   // The values not below level are fValues[0, kept); the finite ones among
   // them end before the first -inf.
   const Long64_t kept = std::min(Kept(level) - fNaN, fFirstNegInf);
   if (kept > fFirstFinite)
      return fValues[kept - 1];
   return std::numeric_limits<Double_t>::infinity();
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
      // Runs start where a set bit follows a clear one and end where a set
      // bit precedes one; both found a word at a time.
      const Int_t begin = (Int_t)fRuns.size();
      Int_t ne = 0;
      uint64_t carry = 0; // bit 0: the last pixel of the previous word
      for (Int_t w = 0; w < nw; ++w) {
         const uint64_t m = bits[w], next = bits[w + 1] & 1;
         uint64_t st = m & ~((m << 1) | carry), en = m & ~((m >> 1) | (next << 63));
         carry = m >> 63;
         for (; st; st &= st - 1)
            fRuns.push_back({j, 1 + 64 * w + __builtin_ctzll(st), 0});
         for (; en; en &= en - 1)
            ends[ne++] = 1 + 64 * w + __builtin_ctzll(en);
      }
      Int_t p = prevBegin;
      for (Int_t id = begin; id < (Int_t)fRuns.size(); ++id) {
         Run &r = fRuns[id];
         r.i1 = ends[id - begin];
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
