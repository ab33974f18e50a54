// RasterIslands: the island counts of one map for every threshold level at
// once, and the threshold search of Tandem::cleanup built on them.
//
// An island is a group of non-zero pixels joined through pixel sides, as
// Raster::Despeckle counts them; NaN counts as non-zero. Thresholding at a
// level clears the pixels below it (Raster::Threshold: NaN is never below),
// so the pixels left at a level are the non-zero ones not below it. Ordering
// the non-zero pixels from the highest value down (NaN first) makes the set
// left at any level a prefix of that order, and one union-find pass that adds
// the pixels in that order yields the island count of every prefix. A count
// at a level then costs one binary search instead of a pass over the map.
#ifndef TANDEM_RASTERISLANDS_H
#define TANDEM_RASTERISLANDS_H

#include <Rtypes.h>

#include <vector>

class TH2D;

class RasterIslands {
public:
   /// Takes the pixels (bins 1..nx, 1..ny; the under- and overflow bins are
   /// ignored) of map and counts the islands of every prefix of the order
   /// above. Reads map only. O(N log N) for N pixels.
   explicit RasterIslands(const TH2D &map);

   /// The number of islands of the map as given: Despeckle(0) on a copy.
   Int_t Count() const { return fCounts.back(); }
   /// The number of islands left after Threshold(level, 0.0) on a copy:
   /// Despeckle(0) of the thresholded copy. A NaN level clears nothing.
   Int_t Count(Double_t level) const;
   /// The largest finite content among the non-zero pixels, -inf when there
   /// is none. Above it the count can no longer change.
   Double_t Top() const;
   /// The smallest finite content that is not below level, +inf when there is
   /// none: Count is the same for every level from `level` up to it.
   Double_t Next(Double_t level) const;

private:
   /// Number of pixels left at level: NaN pixels and those not below level.
   Long64_t Kept(Double_t level) const;

   Long64_t fNaN = 0;             // non-zero pixels holding NaN (always kept)
   std::vector<Double_t> fValues; // the other non-zero contents, highest first
   Long64_t fFirstNegInf = 0;     // index in fValues of the first -inf
   Long64_t fFirstFinite = 0;     // index in fValues of the first finite value
   std::vector<Int_t> fCounts;    // islands of the first k pixels, k = 0..N
};

/// Outcome of the threshold search of Tandem::cleanup.
struct CleaningLevel {
   Double_t fLevel = 0;   // the level the mask is thresholded at
   Long64_t fCounts = 0;  // island counts the search takes (Despeckle(0) calls
                          // of the plain step-by-step search), C0 included
};

/// The threshold search of Tandem::cleanup, starting at the edge level:
/// C0 = count before thresholding, C = count at the edge level; steps
/// coarse 0.1 / fine 0.05 when the edge level is 100 or less, else 1.0 / 0.1;
/// the coarse search raises the level while C < 1.2 C0, the fine search then
/// raises it at least once and until the count first falls, and the result
/// is the level at which it fell. Both searches end at the latest once the
/// level passes islands.Top() (the map's largest finite content, above which
/// no count changes), or when a step no longer changes the level (a level of
/// -inf, or too large for the step). Gives the same levels as thresholding a
/// map again and again and counting a copy at each step; runs of steps over
/// which no count can change are taken without counting (a run of more than
/// 10^7 steps, only possible with contents far from the edge level, is
/// jumped in one multiplication, so its end can differ in the last bits).
CleaningLevel SearchCleaningLevel(const RasterIslands &islands, Double_t edgeLevel);

#endif
