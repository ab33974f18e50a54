// Checks of two maps read as the x and y components of one gradient field,
// and the field kernels behind Raster::Curl on plain framed arrays: its curl
// figure and its potential, without making maps. Part of the image layer
// (defined in RasterField.cxx); nothing here prints. Internal to the library
// (no dictionary is made for it).
#ifndef TANDEM_IMAGE_FIELDOPS_H
#define TANDEM_IMAGE_FIELDOPS_H

#include "Raster.h"

#include <memory>
#include <vector>

class TH2D;

namespace image {

// ---- Checks -----------------------------------------------------------------

/// What is wrong with maps read as one field, for the caller's error line.
struct FieldFault {
   enum Kind { kNone, kNull, kNoPixels, kShape, kRange, kNonFinite };
   Kind kind = kNone;
   int map = 0;      // the map at fault: 0 the target, 1 x, 2 y
   int i = 0, j = 0; // kNonFinite: its 1-based bin
   double value = 0; // kNonFinite: the value there
   explicit operator bool() const { return kind != kNone; }
};

/// Checks, in this order, that x and y are present, that target (when not
/// null), x and y have pixel arrays of their bin counts, that x and y have
/// target's bin counts (x's when target is null; kShape), and that they
/// cover target's (x's) ranges with the same bins (kRange): the axes' ends,
/// and every edge where an axis has variable bins, agree to a millionth of
/// a bin width. Returns the first fault found, or no fault. Reads the maps only. The values are not looked
/// at: see findNonFinite.
/// Example: if (FieldFault f = checkShapes(nullptr, x, y)) report(f);
FieldFault checkShapes(const TH2D *target, const TH2D *x, const TH2D *y);

/// The first pixel, in scan order (bottom row first, each row from the left),
/// where x and y are both non-zero and one of them is NaN or infinite (x's
/// value when it is, else y's), or no fault. x and y must have passed
/// checkShapes. Example: FieldFault f = findNonFinite(x, y); // f.i, f.j, f.value
FieldFault findNonFinite(const TH2D *x, const TH2D *y);

/// checkShapes(nullptr, x, y), then findNonFinite(x, y): the checks of
/// Tandem's field methods. Returns the first fault, or no fault.
FieldFault checkPair(const TH2D *x, const TH2D *y);

// ---- Curl figure --------------------------------------------------------------

/// The curl figure that Raster::Curl returns for the field (X, Y) given as
/// framed arrays ((nx + 2) x (ny + 2), pixel (i, j) at (j + 1)(nx + 2) + i + 1)
/// on grid's axes, bit for bit, without making a map, a loop or histograms.
/// The values must be finite on the support (both non-zero); grid is only
/// read for its axes. When squares is not null, *squares receives the number
/// of squares the figure takes (the inner ones, or all when none is inner).
/// Example: double f = curlFigure(*gx, gx->GetArray(), gy->GetArray());
double curlFigure(const TH2D &grid, const double *X, const double *Y, long *squares = nullptr);
/// The per-square curls behind the figure (see squareCurlsOf).
struct SquareCurls {
   std::vector<double> curl;              // at each square's lower-left pixel (framed); 0 where none starts
   std::vector<unsigned char> square;     // 1 where a square of four support pixels starts
   std::vector<unsigned char> inFigure;   // 1 where that square is one the figure takes
   long taken = 0;                        // the number of squares the figure takes
};
/// The curl of every square of four pixels of the support `in` (framed
/// flags, 1 on the support) of the field (X, Y) on grid's axes, with the
/// arithmetic of Raster::Curl's curl map, and which of them the figure takes
/// (those farther from the support's edge, or all when none is): the figure
/// is the rms of curl over inFigure. The caller gives the support, so that
/// fields combined from one pair at different angles share their squares.
/// Reads its arguments only.
SquareCurls squareCurlsOf(const TH2D &grid, const double *X, const double *Y, const std::vector<unsigned char> &in);
/// The number of squares Raster::Curl's figure of the field (x, y) takes.
long curlSquares(const TH2D &x, const TH2D &y);

/// The potential that Raster::Curl hands out through `out` for the field
/// (X, Y) given as framed arrays on grid's axes (as for curlFigure), by the
/// estimator fit (Raster::kRobustFit or kLeastSquaresFit), as a framed array
/// (0 off the support and on the frame), without making a map, a loop or
/// histograms. The values must be finite on the support.
/// Example: std::vector<double> phi = potentialOf(*gx, gx->GetArray(), gy->GetArray());
std::vector<double> potentialOf(const TH2D &grid, const double *X, const double *Y, Int_t fit = Raster::kRobustFit);
/// The same, written into out (grid's GetNcells() cells, every one of which
/// is set), which may be the content array of a map on grid's axes.
void potentialOf(const TH2D &grid, const double *X, const double *Y, Int_t fit, double *out);
/// The same for a field it takes over (X and Y are changed and freed on the
/// way, see solvePotential in RasterPotential.h): two maps fewer in memory
/// during the solve, and no copies of them.
void potentialOf(const TH2D &grid, std::unique_ptr<double[]> X, std::unique_ptr<double[]> Y, Int_t fit,
                 double *out);

} // namespace image

#endif
