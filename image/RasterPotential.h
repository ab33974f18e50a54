// The potential of a measured gradient field: the surface whose gradient fits
// the field on its support, for Raster::Curl. Internal to the library (no
// dictionary is made for it).
#ifndef TANDEM_RASTERPOTENTIAL_H
#define TANDEM_RASTERPOTENTIAL_H

#include "Raster.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace image {

/// The field and its support on the framed arrays of an nx x ny map (pixel
/// (i, j) at index (j + 1) (nx + 2) + i + 1): the components X and Y, the
/// support flags `in` (1 where both are non-zero; the frame is 0), the island
/// labels (1..nIslands, 0 off the support) and the pixel-centre coordinates
/// cx, cy with one extrapolated centre either side (entries 0 and n + 1).
struct FieldGrid {
   const double *X, *Y;
   const std::vector<unsigned char> &in;
   const std::vector<int> &label;
   std::size_t nIslands;
   int nx, ny;
   const std::vector<double> &cx, &cy;
};

/// What the solution took: conjugate-gradient iterations, and the pixels the
/// robust fit dropped (0 for plain least squares).
struct PotentialCost {
   int iterations = 0;
   long dropped = 0;
};

/// The consistency test's cut on the curl of a square of four support
/// pixels (see the top of RasterPotential.cxx): 6 robust standard
/// deviations of the squares' curls (1.4826 times the median of `curls`,
/// their magnitudes), at least 1e-9 of the median of `slopes` (|X| + |Y| at
/// each square) over the mean pixel width `width`, so that an exact
/// gradient's rounding never counts. A square whose curl lies beyond it
/// holds a slope that no surface explains. Reorders both vectors.
double consistencyCut(std::vector<double> &curls, std::vector<double> &slopes, double width);

/// The potential on the framed array (0 off the support, mean zero on each
/// island), by the estimator `fit` (Raster::kRobustFit: least squares after a
/// consistency test that drops outlying slopes; Raster::kLeastSquaresFit:
/// plain least squares). Never prints. The method is described in
/// Raster.h (Curl) and at the top of RasterPotential.cxx.
std::vector<double> solvePotential(const FieldGrid &g, Raster::EPotentialFit fit, PotentialCost *cost = nullptr);
/// The same, written into phi (the framed array's g.in.size() cells, every
/// one of which is set), without a zeroed array of its own.
void solvePotential(const FieldGrid &g, Raster::EPotentialFit fit, double *phi, PotentialCost *cost = nullptr);
/// The same for the field X, Y (framed arrays of g's layout; g's X and Y
/// are not read), which it takes over: the robust fit changes them in place
/// instead of copying them, and they are freed once the system is
/// assembled, before the solve.
void solvePotential(const FieldGrid &g, std::unique_ptr<double[]> X, std::unique_ptr<double[]> Y,
                    Raster::EPotentialFit fit, double *phi, PotentialCost *cost = nullptr);

} // namespace image

#endif
