// The pair's algorithms, apart from the pair's methods that talk: the
// cleaning level search that builds a member's cleaning mask, the polygon
// rasterisation and crop, and the last step of map production. Nothing here
// prints, draws or reads input; results and failures are returned.
#ifndef TANDEM_ANALYSIS_MASKOPS_H
#define TANDEM_ANALYSIS_MASKOPS_H

#include <Rtypes.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

class TH2D;
class Raster;
namespace image {
class RasterIslands;
}

namespace analysis {

/// A copy of m as a Raster that belongs to no directory, not even for a
/// moment (a histogram copy would otherwise join gDirectory, and a file's
/// list there): the Raster copy for a Raster, the TH2D conversion otherwise.
/// May throw std::bad_alloc.
///   std::unique_ptr<Raster> mine = DetachedCopy(*t.fImage[0]);
std::unique_ptr<Raster> DetachedCopy(const TH2D &m);

/// Number of non-zero pixels (bins 1..nx x 1..ny; NaN counts as non-zero) of
/// h, 0 for a map without a content array (a default-made one).
Long64_t CountNonZero(const TH2D &h);

// ---- Cleaning masks -------------------------------------------------------

/// What BuildCleaningMask made.
struct CleaningResult {
   enum Status {
      kMask,        // fMask is the cleaning mask
      kGridsDiffer, // hamp and hbase have other numbers of bins (fWhy says which)
      kEmpty,       // the column sums of hamp + hbase are all zero
      kNoLevel,     // no level leaves any of the sample: the mask would exclude every pixel
      kFailed       // a projection could not be made (fWhy says which)
   };
   Status fStatus = kFailed;
   std::unique_ptr<Raster> fMask; // kMask: detached, on the grid of hamp
   Double_t fEdgeLevel = 0;       // the level the search started from
   Double_t fLevel = 0;           // the level the mask is thresholded at (kMask, kNoLevel)
   Double_t fTop = 0;             // the largest finite content of the sum
   std::string fWhy;              // kGridsDiffer, kFailed, kNoLevel: text naming the cause
};

/// Builds a cleaning mask from the sum S = hamp + hbase (pixel by pixel,
/// flows included; hamp and hbase are read only). The edge level is the
/// smallest mean, over the full row or column length, of the rows and
/// columns just inside the occupied area (found from the projections of S;
/// NaN counts as occupied; a NaN mean is skipped; at most 9999). From it
/// SearchCleaningLevel (RasterIslands.h) raises the level while the island
/// count of S thresholded at it is below 1.2 times the count of S, then until
/// the count falls; S thresholded at that level, with islands of up to 10000
/// pixels removed, is the mask. The projections are made in a private
/// directory with no current pad and deleted, so no histogram of the caller's
/// is touched. Errors: kGridsDiffer, kEmpty (all column sums zero), kNoLevel
/// (the search ended where nothing of the sample is left, for example past
/// the maximum of a map without noise: the mask would blank every image),
/// kFailed. May throw std::bad_alloc.
///   CleaningResult r = BuildCleaningMask(*hamp, *hbase);
///   if (r.fStatus == CleaningResult::kMask) install(std::move(r.fMask));
CleaningResult BuildCleaningMask(const TH2D &hamp, const TH2D &hbase);

/// The same, with the sum made in hamp's own array: hamp (detached, taken)
/// becomes the mask, or is deleted. The same result as BuildCleaningMask of
/// a copy of it, without the copy.
///   CleaningResult r = BuildCleaningMask(readRaster(file, "hamp", ...), *hbase);
CleaningResult BuildCleaningMask(std::unique_ptr<Raster> hamp, const TH2D &hbase);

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
/// The counts come from ladders of the levels each step size reaches
/// (RasterIslands::Prepare): the fine ladder from the edge level first, a
/// new ladder wherever the search leaves the one prepared.
CleaningLevel SearchCleaningLevel(const image::RasterIslands &islands, Double_t edgeLevel);

// ---- Polygon cropping -----------------------------------------------------

/// A polygon vertex: x and y bin numbers on the map it was picked on.
using Vertex = std::pair<int, int>;

/// Draws the polygon's boundary into crop: every bin that the straight line
/// from the centre of a vertex bin to the centre of the next one passes
/// through is set to 0 (the last edge closes onto vertex 0), walking bin by
/// bin; a line through a bin corner steps diagonally. An edge is cut short
/// only where it really crosses an earlier edge (the two segments between
/// bin centres intersect, other than at a vertex the two edges share): it
/// stops at the first bin of such an edge that it reaches. Bins that merely
/// touch an earlier edge, as next to a vertex with an acute angle, do not
/// stop it, so a simple polygon's boundary is always closed. Bins outside the
/// map are never written. Returns the number of edges plus the number of
/// distinct bins set to 0. Leaves every other bin alone.
///   Long64_t count = DrawPolygonBoundary(crop, {{12, 12}, {36, 12}, {36, 36}});
Long64_t DrawPolygonBoundary(Raster &crop, const std::vector<Vertex> &polygon);

/// The crop of a polygon on the grid of `grid` (read only): a new detached
/// map, 1 inside the polygon and 0 outside. The boundary is drawn
/// (DrawPolygonBoundary) on a map of ones, the smaller side of it is cleared
/// (Despeckle((nx ny - count - 1) / 2)), and when a corner bin survived the
/// outside did, so the map is inverted: then the boundary belongs to the
/// crop. A polygon covering more than half of the map and no corner keeps
/// its inside without the boundary. No vertex gives a crop of zeros, one
/// vertex that bin alone. May throw std::bad_alloc.
///   std::unique_ptr<Raster> crop = CropToPolygon(*image, t.fPolygon);
std::unique_ptr<Raster> CropToPolygon(const TH2D &grid, const std::vector<Vertex> &polygon);

// ---- Map production -------------------------------------------------------

/// What LiftToZero did.
enum class Lift {
   kMoved,     // the included pixels were moved so that the lowest is 0
   kUnchanged, // the lowest content was already 0 (or there is no pixel)
   kKept       // every included pixel holds the lowest value: moving them to 0
               // would blank the image, so the map was left as it is
};

/// The last step of map production: with m the lowest content of the map
/// (TH1::GetMinimum), subtracts m from every included (non-zero) pixel, so
/// that the lowest included content becomes 0 and excluded pixels stay 0
/// (they are what the masks cleared, and must not turn into data). When that
/// would leave no non-zero pixel (a 1 x 1 map, or one whose included pixels
/// are all equal) nothing changes and kKept is returned. Statistics are
/// recomputed. *lowest receives m.
///   if (LiftToZero(*image, &m) == Lift::kKept) warn(...);
Lift LiftToZero(TH2D &map, Double_t *lowest);

} // namespace analysis

#endif
