// The pair's algorithms: cleaning level search, polygon crop, and the last
// step of map production. No printing, drawing or input here.
#include "MaskOps.h"
#include "Raster.h"
#include "RasterIslands.h"
#include "Messages.h"

#include <TDirectory.h>
#include <TH1D.h>
#include <TH2D.h>
#include <TVirtualPad.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace analysis {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// True when h has a content array that matches its axes; the cell count is
// formed in 64 bits.
bool hasContents(const TH2D &h)
{
   const Long64_t cells = (Long64_t(h.GetNbinsX()) + 2) * (Long64_t(h.GetNbinsY()) + 2);
   return h.GetNbinsX() > 0 && h.GetNbinsY() > 0 && h.GetArray() != nullptr && Long64_t(h.GetSize()) == cells;
}

// ---- the edge level of the cleaning search ----

// The mean of a projection over its full length, empty bins included; the
// projection is deleted.
double meanAndDelete(TH1D *p)
{
   const double mean = p->Integral("") / p->GetNbinsX();
   delete p;
   return mean;
}

// First and last occupied bin of a projection (NaN counts as occupied),
// scanning no further than its bins.
std::pair<int, int> occupied(const TH1D &p, int n)
{
   int first = 1;
   while (first < n && p.GetBinContent(first) == 0)
      ++first;
   int last = n;
   while (last > 1 && p.GetBinContent(last) == 0)
      --last;
   return {first, last};
}

// Removes gPad for a scope, so that ROOT's projection calls look names up
// only in the current directory.
struct NoPad {
   TVirtualPad *saved = gPad;
   NoPad() { gPad = nullptr; }
   ~NoPad() { gPad = saved; }
};

// First and last non-zero entry of p[1..n] (NaN counts as non-zero), as
// occupied() scans a projection's bins.
std::pair<int, int> occupied(const std::vector<double> &p, int n)
{
   int first = 1;
   while (first < n && p[first] == 0)
      ++first;
   int last = n;
   while (last > 1 && p[last] == 0)
      --last;
   return {first, last};
}

// The edge level on the map's array, with the arithmetic of ROOT's
// projections: a projection's bin is 0 plus the map's bins along it in
// ascending order, a mean its bins 1..n added in ascending order over n.
// Returns false, leaving r alone, when an edge row or column falls on the
// map's flows (a map occupied in its first or last row or column only) or an
// axis has a range set: those are left to the projections.
bool edgeLevelOnArray(const TH2D &sum, CleaningResult &r)
{
   // an axis with a range of its own (zoomed before it was saved) makes
   // ROOT's projections cover that range only: left to them
   if (sum.GetXaxis()->TestBit(TAxis::kAxisRange) || sum.GetYaxis()->TestBit(TAxis::kAxisRange))
      return false;
   const int nx = sum.GetNbinsX(), ny = sum.GetNbinsY(), W = nx + 2;
   const double *a = sum.GetArray();
   std::vector<double> cols(nx + 2, 0.0), rows(ny + 2, 0.0);
   for (int j = 1; j <= ny; ++j) // hot loop: each column's sum in ascending rows
      for (int i = 1; i <= nx; ++i)
         cols[i] += a[(size_t)W * j + i];
   double integral = 0;
   for (int i = 1; i <= nx; ++i)
      integral += cols[i];
   if (integral == 0) {
      r.fStatus = CleaningResult::kEmpty;
      return true;
   }
   const auto c = occupied(cols, nx);
   for (int j = 1; j <= ny; ++j) {
      double s = 0;
      for (int i = 1; i <= c.second; ++i)
         s += a[(size_t)W * j + i];
      rows[j] = s;
   }
   const auto w = occupied(rows, ny);
   const int rowA = w.first + 1, rowB = w.second - 1, colA = c.first + 1, colB = c.second - 1;
   if (rowA < 1 || rowA > ny || rowB < 1 || rowB > ny || colA < 1 || colA > nx || colB < 1 || colB > nx)
      return false;
   auto rowMean = [&](int j) {
      double s = 0;
      for (int i = 1; i <= nx; ++i)
         s += 0.0 + a[(size_t)W * j + i];
      return s / nx;
   };
   auto colMean = [&](int i) {
      double s = 0;
      for (int j = 1; j <= ny; ++j)
         s += 0.0 + a[(size_t)W * j + i];
      return s / ny;
   };
   r.fEdgeLevel = 9999;
   for (double mean : {rowMean(rowA), colMean(colA), rowMean(rowB), colMean(colB)})
      if (mean < r.fEdgeLevel) // a NaN mean changes nothing
         r.fEdgeLevel = mean;
   return true;
}

// The edge level of sum (start 9999, the smallest mean of the four rows and
// columns just inside the occupied area). Sets r.fStatus and r.fWhy on
// failure and returns false.
bool edgeLevel(const TH2D &sum, CleaningResult &r)
{
   if (edgeLevelOnArray(sum, r))
      return r.fStatus != CleaningResult::kEmpty;
   const int nx = sum.GetNbinsX(), ny = sum.GetNbinsY();
   // The projections are made in a private directory: the lookup by name in
   // ROOT's projection calls then re-uses only these (the edge projections
   // replace the whole-map ones of the same name), never a caller's "col1".
   std::unique_ptr<TDirectory> scratch;
   {
      TDirectory::TContext detached(nullptr);
      scratch = std::make_unique<TDirectory>("tandem_cleanup", "");
   }
   TDirectory::TContext inScratch(scratch.get());
   NoPad noPad;
   auto fail = [&](const char *what) {
      r.fStatus = CleaningResult::kFailed;
      r.fWhy = Format("no %s projection of hamp + hbase", what);
      return false;
   };
   TH1D *cols = sum.ProjectionX("col1", 1, ny, "");
   if (!cols)
      return fail("column");
   if (cols->Integral("") == 0) {
      delete cols;
      r.fStatus = CleaningResult::kEmpty;
      return false;
   }
   const auto c = occupied(*cols, nx);
   TH1D *rows = sum.ProjectionY("row1", 1, c.second, "");
   if (!rows) {
      delete cols;
      return fail("row");
   }
   const auto w = occupied(*rows, ny);
   TH1D *edges[4] = {sum.ProjectionX("row1", w.first + 1, w.first + 1, ""),
                     sum.ProjectionY("col1", c.first + 1, c.first + 1, ""),
                     sum.ProjectionX("rowN", w.second - 1, w.second - 1, ""),
                     sum.ProjectionY("colN", c.second - 1, c.second - 1, "")};
   if (rows != edges[0])
      delete rows;
   if (cols != edges[1])
      delete cols;
   bool complete = true;
   r.fEdgeLevel = 9999;
   for (TH1D *p : edges) {
      if (!p) {
         complete = false;
         continue;
      }
      const double mean = meanAndDelete(p);
      if (mean < r.fEdgeLevel) // a NaN mean changes nothing
         r.fEdgeLevel = mean;
   }
   return complete || fail("edge");
}

// ---- the polygon boundary ----

using Point = std::pair<long long, long long>;

long long cross(const Point &o, const Point &a, const Point &b)
{
   return (a.first - o.first) * (b.second - o.second) - (a.second - o.second) * (b.first - o.first);
}

int sign(long long v) { return (v > 0) - (v < 0); }

// Whether r lies in the bounding box of segment p-q (for collinear points).
bool within(const Point &p, const Point &q, const Point &r)
{
   return std::min(p.first, q.first) <= r.first && r.first <= std::max(p.first, q.first) &&
          std::min(p.second, q.second) <= r.second && r.second <= std::max(p.second, q.second);
}

bool segmentsMeet(const Point &a, const Point &b, const Point &c, const Point &d)
{
   const int d1 = sign(cross(c, d, a)), d2 = sign(cross(c, d, b));
   const int d3 = sign(cross(a, b, c)), d4 = sign(cross(a, b, d));
   if (d1 != d2 && d3 != d4 && d1 * d2 <= 0 && d3 * d4 <= 0 && (d1 != 0 || d2 != 0 || d3 != 0 || d4 != 0))
      return true;
   return (d1 == 0 && within(c, d, a)) || (d2 == 0 && within(c, d, b)) || (d3 == 0 && within(a, b, c)) ||
          (d4 == 0 && within(a, b, d));
}

// Whether segments a-b and c-d cross for real: they meet somewhere other
// than at one end point they share.
bool reallyCross(const Point &a, const Point &b, const Point &c, const Point &d)
{
   if (!segmentsMeet(a, b, c, d))
      return false;
   const Point *shared = nullptr, *other1 = nullptr, *other2 = nullptr;
   for (const Point *p : {&a, &b})
      for (const Point *q : {&c, &d})
         if (*p == *q && !shared) {
            shared = p;
            other1 = (p == &a) ? &b : &a;
            other2 = (q == &c) ? &d : &c;
         }
   if (!shared)
      return true;
   // Meeting at a shared end only, unless they run on along one line.
   if (cross(*shared, *other1, *other2) != 0)
      return false;
   const long long dot = (other1->first - shared->first) * (other2->first - shared->first) +
                         (other1->second - shared->second) * (other2->second - shared->second);
   return dot > 0;
}

// The bins of one edge's walk, from the centre of (x0, y0) to the centre of
// (x1, y1), as cells of crop; stops at a cell of `stop`, at the end bin, or
// at the map's border. Sets the bins walked to 0 and counts those that were
// not 0 yet.
void walkEdge(Raster &crop, Vertex from, Vertex to, const std::unordered_set<Int_t> &stop, std::vector<Int_t> &walked,
              Long64_t &count)
{
   const int nx = crop.GetNbinsX(), ny = crop.GetNbinsY();
   const int x0 = from.first, y0 = from.second, x1 = to.first, y1 = to.second;
   const int sx = (x0 < x1) ? 1 : -1;
   const int sy = (y0 < y1) ? 1 : -1;
   // Position along the line in bins, counted in the direction of travel.
   double u = (x0 + 0.5) * sx;
   double v = (y0 + 0.5) * sy;
   const double s = std::fabs((y1 - y0) / ((x1 - x0) + 1e-9));
   int x = x0, y = y0;
   // hot loop: one bin per step
   while (x >= 1 && x <= nx && y >= 1 && y <= ny) {
      const Int_t bin = crop.GetBin(x, y);
      if (stop.count(bin))
         break;
      if (crop.GetBinContent(bin) != 0) {
         crop.SetBinContent(bin, 0.0);
         ++count;
      }
      walked.push_back(bin);
      if ((x == x1 && y == y1) || (x - x1) * sx > 0 || (y - y1) * sy > 0)
         break;
      const double a = std::floor(1 + u) - u; // to the next x border
      const double b = std::floor(1 + v) - v; // to the next y border
      const double c = s * a;                 // y covered while crossing a in x
      if (b > c) {
         x += sx;
         u += a;
         v += c;
      } else if (c > b) {
         y += sy;
         v += b;
         u += b / s;
      } else {
         x += sx;
         y += sy;
         u += a;
         v += b;
      }
   }
}

} // namespace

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

CleaningLevel SearchCleaningLevel(const image::RasterIslands &islands, Double_t level)
{
   CleaningLevel r;
   const Double_t coarse = level > 100 ? 1.0 : 0.1;
   const Double_t fine = level > 100 ? 0.1 : 0.05;
   // The counts come from ladders of the levels the search steps through:
   // one pass over the map for up to kLadderLevels steps of one size. The
   // fine ladder comes first, as the coarse search seldom takes a step.
   auto count = [&islands](Double_t at, Double_t step) {
      if (!islands.Holds(at))
         islands.Prepare(at, step, image::RasterIslands::kLadderLevels);
      return islands.Count(at);
   };
   const Double_t c0 = islands.Count();
   Int_t c = count(level, fine);
   r.fCounts = 2;
   const Double_t target = 1.2 * c0;
   const Double_t top = islands.Top();
   bool moving = true;

   while (c < target && level <= top && moving) {
      moving = Advance(level, coarse, std::min(islands.Next(level), top), r.fCounts);
      c = count(level, coarse);
   }
   do {
      moving = Advance(level, fine, std::min(islands.Next(level), top), r.fCounts);
      const Int_t d = count(level, fine);
      if (d < c)
         break;
      c = d;
   } while (level <= top && moving);

   r.fLevel = level;
   return r;
}

std::unique_ptr<Raster> DetachedCopy(const TH2D &m)
{
   TDirectory::TContext none(nullptr);
   const auto *r = dynamic_cast<const Raster *>(&m);
   std::unique_ptr<Raster> c = r ? std::make_unique<Raster>(*r) : std::make_unique<Raster>(m);
   c->SetDirectory(nullptr);
   return c;
}

Long64_t CountNonZero(const TH2D &h)
{
   if (!hasContents(h))
      return 0;
   const int nx = h.GetNbinsX(), ny = h.GetNbinsY();
   const Double_t *a = h.GetArray();
   Long64_t n = 0;
   for (int j = 1; j <= ny; ++j) {
      const Double_t *row = a + Long64_t(nx + 2) * j;
      for (int i = 1; i <= nx; ++i) // hot loop
         n += row[i] != 0;
   }
   return n;
}

namespace {

// Whether hamp and hbase can be summed; otherwise r says why.
bool summable(const TH2D &hamp, const TH2D &hbase, CleaningResult &r)
{
   const int nx = hamp.GetNbinsX(), ny = hamp.GetNbinsY();
   // Maps with other numbers of bins cannot be added pixel by pixel (ROOT
   // would merge them by position instead).
   if (hbase.GetNbinsX() != nx || hbase.GetNbinsY() != ny) {
      r.fStatus = CleaningResult::kGridsDiffer;
      r.fWhy = Format("hbase has %d x %d bins, hamp %d x %d", hbase.GetNbinsX(), hbase.GetNbinsY(), nx, ny);
      return false;
   }
   if (!hasContents(hamp) || !hasContents(hbase)) {
      r.fStatus = CleaningResult::kEmpty;
      return false;
   }
   return true;
}

} // namespace

CleaningResult BuildCleaningMask(const TH2D &hamp, const TH2D &hbase)
{
   CleaningResult r;
   if (!summable(hamp, hbase, r))
      return r;
   return BuildCleaningMask(DetachedCopy(hamp), hbase);
}

CleaningResult BuildCleaningMask(std::unique_ptr<Raster> sum, const TH2D &hbase)
{
   CleaningResult r;
   if (!sum || !summable(*sum, hbase, r))
      return r;
   const int nx = sum->GetNbinsX(), ny = sum->GetNbinsY();
   {
      // hot loop: bin by bin, flows included, as TH1::Add does (the sum's
      // statistics are recomputed below)
      const Long64_t ncells = (Long64_t(nx) + 2) * (Long64_t(ny) + 2);
      Double_t *s = sum->GetArray();
      const Double_t *b = hbase.GetArray();
      for (Long64_t k = 0; k < ncells; ++k)
         s[k] += 1.0 * b[k];
   }
   if (!edgeLevel(*sum, r))
      return r;
   // (the sum's statistics are left as copied: Threshold below sets them all)

   // The threshold search: the counts of its levels come from ladders of
   // levels, one pass over the map each (RasterIslands::Prepare);
   // thresholding at a rising level again and again leaves what one
   // threshold at the last level leaves.
   const image::RasterIslands islands(*sum);
   r.fTop = islands.Top();
   r.fLevel = SearchCleaningLevel(islands, r.fEdgeLevel).fLevel;
   sum->Threshold(r.fLevel, 0.0);
   sum->Despeckle(10000);
   if (CountNonZero(*sum) == 0) {
      r.fStatus = CleaningResult::kNoLevel;
      r.fWhy = Format("no level leaves any of the sample: the search ended at %g (edge level %g, maximum %g), where "
                      "the mask would exclude every pixel; no mask installed",
                      r.fLevel, r.fEdgeLevel, r.fTop);
      return r;
   }
   r.fMask = std::move(sum);
   r.fStatus = CleaningResult::kMask;
   return r;
}

Long64_t DrawPolygonBoundary(Raster &crop, const std::vector<Vertex> &polygon)
{
   const size_t n = polygon.size();
   Long64_t count = static_cast<Long64_t>(n);
   std::vector<std::vector<Int_t>> walked(n);
   auto point = [&](size_t k) { return Point(polygon[k % n].first, polygon[k % n].second); };
   for (size_t k = 0; k < n; ++k) {
      // The bins of earlier edges that this one really crosses stop it;
      // edges next to it in the polygon share a vertex and never do.
      std::unordered_set<Int_t> stop;
      for (size_t j = 0; j < k; ++j) {
         const bool adjacent = j + 1 == k || (k + 1 == n && j == 0);
         if (!adjacent && reallyCross(point(k), point(k + 1), point(j), point(j + 1)))
            stop.insert(walked[j].begin(), walked[j].end());
      }
      walkEdge(crop, polygon[k], polygon[(k + 1) % n], stop, walked[k], count);
   }
   return count;
}

std::unique_ptr<Raster> CropToPolygon(const TH2D &grid, const std::vector<Vertex> &polygon)
{
   std::unique_ptr<Raster> crop = DetachedCopy(grid);
   crop->Flood(1.0, -kInf, -kInf, kInf, kInf);
   const int nx = crop->GetNbinsX(), ny = crop->GetNbinsY();
   const Long64_t count = DrawPolygonBoundary(*crop, polygon);

   // The boundary splits the bins still at 1 into the inside and the
   // outside; clear the smaller side.
   const Long64_t limit = (Long64_t(nx) * ny - count - 1) / 2;
   crop->Despeckle(static_cast<Int_t>(std::clamp<Long64_t>(limit, INT_MIN, INT_MAX)));

   // A surviving corner bin means the outside survived: invert.
   const bool corner = crop->GetBinContent(1, 1) > 0 || crop->GetBinContent(nx, 1) > 0 ||
                       crop->GetBinContent(1, ny) > 0 || crop->GetBinContent(nx, ny) > 0;
   if (corner) {
      // 1 -> 0 and 0 -> -1, then -1 -> 1: two passes that keep the
      // statistics as they go.
      crop->Shift(0, 0, -1.0);
      crop->Threshold(-0.5, 1.0);
   }
   return crop;
}

Lift LiftToZero(TH2D &map, Double_t *lowest)
{
   const Double_t m = map.GetMinimum();
   *lowest = m;
   if (m == 0 || !std::isfinite(m) || !hasContents(map))
      return Lift::kUnchanged;
   const int nx = map.GetNbinsX(), ny = map.GetNbinsY();
   Double_t *a = map.GetArray();
   Long64_t kept = 0;
   for (int j = 1; j <= ny; ++j) {
      const Double_t *row = a + Long64_t(nx + 2) * j;
      for (int i = 1; i <= nx; ++i) // hot loop
         kept += row[i] != 0 && row[i] - m != 0;
   }
   if (kept == 0)
      return Lift::kKept;
   for (int j = 1; j <= ny; ++j) {
      Double_t *row = a + Long64_t(nx + 2) * j;
      for (int i = 1; i <= nx; ++i) // hot loop
         if (row[i] != 0)
            row[i] -= m;
   }
   map.ResetStats();
   return Lift::kMoved;
}

} // namespace analysis
