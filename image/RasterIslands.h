// RasterIslands: the library's one island labelling, and the island counts
// of one map at the threshold levels of the cleaning search.
//
// An island is a group of non-zero pixels joined through pixel sides, as
// Raster::Despeckle counts them; NaN counts as non-zero. Thresholding at a
// level clears the pixels below it (Raster::Threshold: NaN is never below),
// so the pixels left at a level are the non-zero ones not below it.
// RasterIslands counts the islands at one level in one pass over the map, its
// rows in bands labelled on several threads, or at a whole ladder of levels
// in one pass.
#ifndef TANDEM_RASTERISLANDS_H
#define TANDEM_RASTERISLANDS_H

#include <Rtypes.h>

#include <cstddef>

#include <utility>
#include <vector>

class TH2D;

namespace image {

/// Disjoint sets of the cells 0..n-1 (union-find with union by size and path
/// halving): the one island labelling of the library, over runs of pixels
/// (IslandRuns) or over single pixels (RasterIslands). A cell is either in a
/// set or, when made absent, in none until Add; Join and Find take present
/// cells only. 32-bit cells keep a 1000 x 1000 map's sets in 4 MB.
class DisjointSets {
public:
   /// n cells, each its own set (present) or in none (absent).
   explicit DisjointSets(size_t n = 0, bool present = true) : fUp(n, present ? -1 : kAbsent) {}
   /// Appends a cell, its own set; returns its index.
   Int_t Push()
   {
      fUp.push_back(-1);
      return static_cast<Int_t>(fUp.size() - 1);
   }
   /// Removes every cell (keeps the storage for the next use).
   void Clear() { fUp.clear(); }
   /// n cells again, each its own set (present) or in none (absent); keeps
   /// the storage.
   void Reset(size_t n, bool present) { fUp.assign(n, present ? -1 : kAbsent); }
   bool Present(Int_t p) const { return fUp[p] != kAbsent; }
   /// Makes an absent cell present, its own set.
   void Add(Int_t p) { fUp[p] = -1; }
   /// The root of p's set.
   Int_t Find(Int_t p)
   {
      while (fUp[p] >= 0) { // path halving
         const Int_t q = fUp[p];
         if (fUp[q] >= 0)
            fUp[p] = fUp[q];
         p = q;
      }
      return p;
   }
   /// Joins the sets of a and b; true when they were separate.
   bool Join(Int_t a, Int_t b)
   {
      a = Find(a);
      b = Find(b);
      if (a == b)
         return false;
      Link(a, b);
      return true;
   }
   /// Joins the sets of two different roots a and b; returns the root of the
   /// joined set (the larger set's root).
   Int_t Link(Int_t a, Int_t b)
   {
      if (fUp[a] > fUp[b]) // a is the smaller set
         std::swap(a, b);
      fUp[a] += fUp[b];
      fUp[b] = a;
      return a;
   }

private:
   static constexpr Int_t kAbsent = -2147483647 - 1;
   std::vector<Int_t> fUp; // parent, or -size for a root, or kAbsent
};

/// The islands of a map (groups of pixels joined through pixel sides) as
/// horizontal runs of pixels joined by DisjointSets wherever runs of
/// neighbouring rows share a column. Built in one pass over the rows, a
/// 64-pixel word at a time. Reads the array only.
class IslandRuns {
public:
   struct Run {
      Int_t j, i0, i1; // row and first and last column, as bins (1-based)
   };
   /// The islands of the non-zero pixels (NaN counts as non-zero) of a map's
   /// framed array of (nx + 2) x (ny + 2) cells (bin (i, j) at j (nx + 2) + i).
   static IslandRuns NonZero(const Double_t *array, Int_t nx, Int_t ny);
   /// The same for flags on such a framed array: the pixels whose flag is
   /// not 0.
   static IslandRuns Flagged(const unsigned char *flags, Int_t nx, Int_t ny);

   /// The runs, in scan order (bottom row first, each row from the left).
   const std::vector<Run> &Runs() const { return fRuns; }
   /// The number of islands.
   Int_t Count() const { return static_cast<Int_t>(fRuns.size()) - fJoins; }
   /// Island labels 1, 2, ... in the scan order of each island's first
   /// pixel, one per run; *sizes (when not null) gets each label's number of
   /// pixels, entry 0 unused and 0.
   std::vector<Int_t> Labels(std::vector<Long64_t> *sizes = nullptr);

private:
   template <class RowBits>
   IslandRuns(Int_t nx, Int_t ny, RowBits bits);
   std::vector<Run> fRuns;
   DisjointSets fSets; // over the runs
   Int_t fJoins = 0;   // successful joins: islands = runs - joins
};

class RasterIslands {
public:
   /// Counts the islands of the pixels (bins 1..nx, 1..ny; the under- and
   /// overflow bins are ignored) of map. Reads map only, at this call and at
   /// every count: map must outlive the object, unchanged.
   explicit RasterIslands(const TH2D &map);

   /// The number of islands of the map as given: Despeckle(0) on a copy.
   Int_t Count() const { return fCount0; }
   /// The number of islands left after Threshold(level, 0.0) on a copy:
   /// Despeckle(0) of the thresholded copy. A NaN level clears nothing.
   /// One pass over the map: its rows in bands of kBandRows, labelled by
   /// runs (as IslandRuns) and shared among the threads of the thread
   /// setting (Threads.h) on maps of at least 2^18 pixels; the bands' islands
   /// are then joined across the bands' edges. The count is the same whatever
   /// the threads. The same pass finds Next(level). A level of the prepared
   /// ladder (Prepare) is answered from it, without a pass.
   Int_t Count(Double_t level) const;
   /// The largest finite content among the non-zero pixels, -inf when there
   /// is none. Above it the count can no longer change.
   Double_t Top() const { return fTop; }
   /// The smallest finite content that is not below level (any finite
   /// content for a NaN level), among the non-zero pixels, +inf when there
   /// is none: Count is the same for every level from `level` up to it. Kept
   /// from the last Count(level) at the same level or from the prepared
   /// ladder, else one pass.
   Double_t Next(Double_t level) const;

   /// Counts the islands at a ladder of levels in one pass over the map:
   /// level, level + step, (level + step) + step, ..., each level the sum of
   /// the one before and step in double arithmetic (the levels a search that
   /// steps by `step` reaches), at most `levels` of them (at most
   /// kLadderLevels), ending after the first level above Top() or where a
   /// step no longer raises the level. Afterwards Count and Next at any of
   /// these levels are answered from the ladder, the same values as their
   /// own pass gives; a new ladder replaces the old one. The pass: each
   /// pixel's rank (how many of the levels keep it), then in every band of
   /// kLadderRows rows (on the threads, as Count) the pixels are added from
   /// the highest rank down, joined by DisjointSets to their kept
   /// neighbours, which gives the band's islands at every level and a forest
   /// that joins its edge rows' pixels at the levels where the band joins
   /// them; the bands' edge forests and the pairs of kept pixels across the
   /// bands' edges are then joined in one more pass from the highest level
   /// down. A NaN or infinite step, or levels < 1, prepares nothing.
   void Prepare(Double_t level, Double_t step, Int_t levels) const;
   /// Whether level is one of the prepared ladder's levels.
   bool Holds(Double_t level) const { return LadderIndex(level) >= 0; }

   /// Rows per band of a count.
   static constexpr Int_t kBandRows = 64;
   /// Rows per band of a ladder: fewer than a count's, so that the bands,
   /// whose pixels are joined one by one, share out evenly among the threads.
   static constexpr Int_t kLadderRows = 32;
   /// The most levels of one ladder.
   static constexpr Int_t kLadderLevels = 1024;

private:
   /// One pass at level: the count, and Next(level) in *next.
   Int_t CountAt(Double_t level, Double_t *next) const;
   /// The index of level in the ladder, -1 when it is not there.
   Int_t LadderIndex(Double_t level) const;

   const Double_t *fArray; // the map's framed array
   Int_t fNx, fNy;
   Int_t fCount0 = 0;                 // islands of the map as given
   Double_t fTop;                     // see Top()
   mutable bool fHaveNext = false;    // fNext is Next(fNextLevel)
   mutable Double_t fNextLevel = 0, fNext = 0;
   mutable std::vector<Double_t> fLadder;      // the prepared levels, ascending
   mutable std::vector<Int_t> fLadderCount;    // Count at each of them
   mutable std::vector<Double_t> fLadderNext;  // Next at each of them
};

} // namespace image

#endif
