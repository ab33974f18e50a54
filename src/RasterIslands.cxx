// Island counts of a map for every threshold level, from one union-find pass
// over its pixels sorted by value, and the threshold search of cleanup.
#include "RasterIslands.h"

#include <TH2D.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

namespace {

// Disjoint sets over the pixels of the map; -1 marks a pixel not yet added.
class PixelSets {
public:
   explicit PixelSets(Long64_t n) : fParent(n, -1), fSize(n, 1) {}
   bool Added(Long64_t p) const { return fParent[p] >= 0; }
   void Add(Long64_t p) { fParent[p] = p; }
   Long64_t Find(Long64_t p)
   {
      while (fParent[p] != p) { // path halving
         fParent[p] = fParent[fParent[p]];
         p = fParent[p];
      }
      return p;
   }
   /// Joins the sets of a and b; true when they were separate.
   bool Join(Long64_t a, Long64_t b)
   {
      a = Find(a);
      b = Find(b);
      if (a == b)
         return false;
      if (fSize[a] < fSize[b])
         std::swap(a, b);
      fParent[b] = a;
      fSize[a] += fSize[b];
      return true;
   }

private:
   std::vector<Long64_t> fParent;
   std::vector<Long64_t> fSize;
};

} // namespace

RasterIslands::RasterIslands(const TH2D &map)
{
   const Int_t nx = map.GetNbinsX();
   const Int_t ny = map.GetNbinsY();
   const Long64_t n = static_cast<Long64_t>(nx) * ny;

   // The non-zero pixels: NaN ones first (kept at every level), then the
   // others from the highest value down. Index p = (y-1) nx + (x-1).
   std::vector<Long64_t> nans;
   std::vector<std::pair<Double_t, Long64_t>> byValue;
   byValue.reserve(n);
   for (Int_t y = 1; y <= ny; ++y)
      for (Int_t x = 1; x <= nx; ++x) {
         const Double_t v = map.GetBinContent(x, y);
         const Long64_t p = static_cast<Long64_t>(y - 1) * nx + (x - 1);
         if (std::isnan(v))
            nans.push_back(p);
         else if (v != 0)
            byValue.emplace_back(v, p);
      }
   std::sort(byValue.begin(), byValue.end(),
             [](const std::pair<Double_t, Long64_t> &a, const std::pair<Double_t, Long64_t> &b) {
                return a.first > b.first;
             });

   fNaN = static_cast<Long64_t>(nans.size());
   fValues.resize(byValue.size());
   for (size_t k = 0; k < byValue.size(); ++k)
      fValues[k] = byValue[k].first;
   fFirstFinite = std::partition_point(fValues.begin(), fValues.end(),
                                       [](Double_t v) { return v == std::numeric_limits<Double_t>::infinity(); }) -
                  fValues.begin();
   fFirstNegInf = std::partition_point(fValues.begin(), fValues.end(),
                                       [](Double_t v) { return v != -std::numeric_limits<Double_t>::infinity(); }) -
                  fValues.begin();

   // Hot loop: add the pixels in order, joining each with its added
   // side neighbours; the count after k pixels is fCounts[k].
   fCounts.assign(static_cast<size_t>(fNaN) + byValue.size() + 1, 0);
   PixelSets sets(n);
   Int_t islands = 0;
   size_t k = 0;
   auto add = [&](Long64_t p) {
      sets.Add(p);
      ++islands;
      const Int_t x = static_cast<Int_t>(p % nx);
      if (x > 0 && sets.Added(p - 1) && sets.Join(p, p - 1))
         --islands;
      if (x + 1 < nx && sets.Added(p + 1) && sets.Join(p, p + 1))
         --islands;
      if (p >= nx && sets.Added(p - nx) && sets.Join(p, p - nx))
         --islands;
      if (p + nx < n && sets.Added(p + nx) && sets.Join(p, p + nx))
         --islands;
      fCounts[++k] = islands;
   };
   for (Long64_t p : nans)
      add(p);
   for (const auto &e : byValue)
      add(e.second);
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

namespace {

// Raises level by step at least once, and on while no count can change and
// the search would go on (level still at or below limit): those steps are
// counted in counts but need no island count. Returns false when a step no
// longer changes the level, which would make the search endless.
bool Advance(Double_t &level, Double_t step, Double_t limit, Long64_t &counts)
{
   constexpr Double_t kMaxRun = 1e7;
   do {
      const Double_t gap = (limit - level) / step;
      if (gap > kMaxRun && std::isfinite(gap)) {
         // Far below the next value: jump to a few steps short of it.
         const Double_t k = std::floor(gap) - 2;
         level += k * step;
         counts += static_cast<Long64_t>(k);
      }
      const Double_t next = level + step;
      if (next == level)
         return false;
      level = next;
      ++counts;
   } while (level <= limit);
   return true;
}

} // namespace

CleaningLevel SearchCleaningLevel(const RasterIslands &islands, Double_t level)
{
   CleaningLevel r;
   const Double_t c0 = islands.Count();
   Int_t c = islands.Count(level);
   r.fCounts = 2;
   const Double_t coarse = level > 100 ? 1.0 : 0.1;
   const Double_t fine = level > 100 ? 0.1 : 0.05;
   const Double_t target = 1.2 * c0;
   const Double_t top = islands.Top();
   bool moving = true;

   while (c < target && level <= top && moving) {
      moving = Advance(level, coarse, std::min(islands.Next(level), top), r.fCounts);
      c = islands.Count(level);
   }
   do {
      moving = Advance(level, fine, std::min(islands.Next(level), top), r.fCounts);
      const Int_t d = islands.Count(level);
      if (d < c)
         break;
      c = d;
   } while (level <= top && moving);

   r.fLevel = level;
   return r;
}
