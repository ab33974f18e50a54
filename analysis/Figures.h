// The figures a plate's metrologist quotes, from its height map and the slope
// maps behind it: best plane, sphere and toroid with their radii of
// curvature, the residual heights and slopes after each, Legendre and Zernike
// coefficients, one-dimensional power spectral densities with a power-law
// fit, and the rms height over sub-areas. Each figure comes with its
// uncertainty from the noise. Nothing here prints, draws or changes a map.
// Internal to the library (no dictionary is made for it).
//
// Units and signs. Heights are in nm, positions in mm and slopes in urad
// (1 urad = 1 nm/mm, so the slope maps are the height map's gradient in the
// same units). Curvatures are in 1/km and radii in m. The sign convention:
// a bowl (concave up: the heights rise away from the centre, z = r^2 / (2 R))
// has a positive radius, a dome a negative one; with heights in nm over x, y
// in mm, a height term a r^2 (a in nm/mm^2) is a radius R = 500 / a m.
//
// How the fits are made. Every model is a sum of basis functions f_k(x, y)
// with coefficients c_k. The slopes are what is measured, pixel by pixel with
// independent noise, so the coefficients of the shape (everything but the
// piston) are fitted to the two slope maps: the gradient of the model against
// (gx, gy), one linear least-squares problem whose normal equations are
// accumulated in one pass over the pixels. Their covariance is
// s^2 (A^T A)^-1, s^2 the residual variance per slope component (residual
// sum of squares over 2 N - K). The heights then give the piston and tilt:
// the height residual of a model is h minus its shape terms minus the plane
// a + b u + c v fitted to that difference (the height map's own tilt is the
// integration's choice, not the slopes'). The Legendre terms are products
// P_a(xi) P_b(eta), so their normal equations are accumulated row by row
// ((n + 1)^2 products a pixel); the Zernike coefficients are the Legendre fit
// of the same order written in the disk's basis (both span the polynomials
// of that degree over the same pixels, so the least-squares fit is the same
// surface), their covariance T C T^T. Fitting the heights directly would
// weigh the integration's correlated low-frequency noise as if it were
// independent and give uncertainties several times too small.
#ifndef TANDEM_ANALYSIS_FIGURES_H
#define TANDEM_ANALYSIS_FIGURES_H

#include "Raster.h"

#include <vector>

namespace analysis {

/// A figure and its one-sigma uncertainty from the noise (NaN when the data
/// do not give one).
struct Value {
   double value = 0, error = 0;
};

/// What figures() looks at beyond the maps.
struct FigureOptions {
   /// Pixels used: the height map's non-zero pixels, and of those, when a
   /// region is given, those where the region (looked up by bin, same grid)
   /// is non-zero.
   const Raster *region = nullptr;
   int legendreOrder = 4;   // Legendre terms P_i(xi) P_j(eta), i + j <= order (0 to 10)
   int zernikeOrder = 4;    // Zernike terms of radial order n <= order (0 to 10)
   double subArea = 1.0;    // side of the square sub-areas (mm)
};

/// The residual of one model.
struct Residual {
   Value heightRms;  // rms of the residual heights (nm)
   Value heightPV;   // their peak-to-valley (nm)
   Value slopeRmsX;  // rms of the residual x slopes (urad)
   Value slopeRmsY;  // rms of the residual y slopes (urad)
};

/// A coefficient of a polynomial expansion (nm): Legendre P_i(xi) P_j(eta),
/// or Zernike n, m (m >= 0: R_n^m cos m phi; m < 0: R_n^|m| sin |m| phi).
struct Coefficient {
   int i, j; // Legendre: orders in x and y; Zernike: n and m
   Value c;
};

/// A one-dimensional power spectral density and its power-law fit
/// P(f) = amplitude f^exponent (f in 1/mm).
struct Spectrum {
   std::vector<double> f, p; // frequencies (1/mm) and densities (one-sided)
   int segments = 0;         // profiles averaged
   Value exponent, amplitude; // amplitude: P at f = 1/mm
};

/// Models of the surface fitted by figures().
enum Model { kPlane = 0, kSphere = 1, kToroid = 2 };

/// Everything figures() finds. Positions are relative to the centre (the
/// centroid of the pixels used), u = x - xc, v = y - yc.
struct Figures {
   long pixels = 0;       // pixels used; 0 when none (then nothing else is set)
   double xc = 0, yc = 0; // centre (mm)
   double pixel = 0;      // pixel size (mm, the x bin width)
   /// Slope noise per component (urad): sqrt(mean of squared second
   /// differences along x and y / 6) of both slope maps, blind to smooth
   /// shape (a slope's curvature over three pixels aside).
   double slopeNoise = 0;
   /// The rms height (nm) that the slope noise alone leaves after the
   /// integration into heights (least-squares integration of white slope
   /// noise over the pixels' bounding box, the lowest modes removed as the
   /// toroid removes them). The uncertainty quoted for residual heights.
   double heightNoise = 0;
   /// Shape coefficients (slope fit) of each model, in the order
   /// plane: (b, c) = mean slopes (urad); sphere: (b, c, d) with d r^2 (nm/mm^2);
   /// toroid: (b, c, p, q, r) with p u^2 + q u v + r v^2. The piston and the
   /// height tilt are not in them (see the file's comment).
   std::vector<double> coef[3];
   std::vector<double> cov[3]; // their covariance, row-major K x K
   Value tiltX, tiltY;          // plane: mean slopes (urad)
   Value sphereCurvature;       // 1/km
   Value sphereRadius;          // m, bowl positive
   /// Toroid: principal curvatures (1/km) with |curvature1| >= |curvature2|
   /// and their radii (m); axis: the direction in which the surface bends
   /// with curvature1, degrees counter-clockwise from +x, in (-90, 90].
   /// A cylinder is the limit curvature2 -> 0 (radius2 then large and of
   /// either sign: compare curvature2 with its error).
   Value curvature1, curvature2, radius1, radius2, axis;
   Residual residual[3]; // after plane, sphere, toroid
   /// Legendre coefficients over the bounding box [x0, x1] x [y0, y1] (mm,
   /// pixel edges), xi = (2 x - x0 - x1) / (x1 - x0), eta likewise. The piston
   /// P_0 P_0 comes from the heights and has no uncertainty from the slopes
   /// (error NaN).
   double box[4] = {0, 0, 0, 0};
   std::vector<Coefficient> legendre;
   /// Zernike coefficients over the disk about (xc, yc) of radius `disk`
   /// (mm): the farthest pixel centre plus half a pixel diagonal. Piston as
   /// for Legendre.
   double disk = 0;
   std::vector<Coefficient> zernike;
   /// PSDs of the toroid's residual: heights along x (rows) and along y
   /// (columns) in nm^2 mm, x slopes along x and y slopes along y in urad^2 mm.
   Spectrum psdHeightX, psdHeightY, psdSlopeX, psdSlopeY;
   /// Rms of the toroid's residual heights (each sub-area's mean removed)
   /// over the square sub-areas of side subArea (whole pixels) tiling the
   /// bounding box from its lower-left corner, those lying wholly on the
   /// pixels used: the largest and the median (nm), error heightNoise.
   double subArea = 0;
   int subAreas = 0;
   Value subRmsMax, subRmsMedian;
};

/// The figures of height map h (nm, as heightMap makes it: 0 off the plate)
/// and the slope maps gx, gy (urad, the field h is the potential of, e.g. as
/// combine fills them) over the pixels opt selects. The three maps must have
/// the same numbers of bins (and a region too); x and y in mm. Runs a few
/// passes over the pixels (850 x 850: about 0.3 s). Returns
/// pixels = 0 (nothing else set) when the maps differ in shape, when fewer
/// than 3 x (largest number of fitted terms) pixels are used, or when the
/// orders are outside 0 to 10. Reads the maps only.
Figures figures(const Raster &h, const Raster &gx, const Raster &gy, const FigureOptions &opt = FigureOptions());

/// The residual maps of model m, as figures() computes them from the same
/// maps and options: heights (nm) and the two slopes (urad) on the pixels
/// used, 0 elsewhere. New detached maps on h's grid named "resheight",
/// "resslopex", "resslopey" with titles and units, no statistics box; the
/// caller owns them. Null (all three) when f.pixels is 0.
void residualMaps(const Raster &h, const Raster &gx, const Raster &gy, const FigureOptions &opt,
                  const Figures &f, Model m, Raster *&height, Raster *&slopeX, Raster *&slopeY);

/// The rms height noise (nm, per pixel) that least-squares integration of
/// independent slope noise of sigma urad per component leaves on an nx x ny
/// grid of pixel size pixel (mm), the modes of lowest order (p + q <= lowest)
/// removed. From the eigenvalues of the grid's Laplacian with free edges.
double integratedNoise(double sigma, double pixel, int nx, int ny, int lowest = 2);

} // namespace analysis

#endif
