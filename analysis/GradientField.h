// The computing layer of the gradient-field analysis: checks of a pair of
// maps read as one field, the curl figure of one chi trial, the search for
// the chi offset of smallest curl and the sample's height map. Nothing here
// prints, draws, reads input or changes a pair; Tandem's field methods
// (pair/TandemField.cxx) do that around these functions. Internal to the
// library (no dictionary is made for it).
//
// Angles are in radians unless a name says degrees; the two measured maps X
// (member 0) and Y (member 1) give the field components
//    x = -(cos chi0 X + sin chi0 Y),   y = sin chi1 X - cos chi1 Y.
#ifndef TANDEM_ANALYSIS_GRADIENTFIELD_H
#define TANDEM_ANALYSIS_GRADIENTFIELD_H

#include "Raster.h"
#include "FieldOps.h"
#include "MemberTransform.h"

#include <vector>

class TH1;
class TH2D;

namespace analysis {

// The field's checks, curl figure and potential are image kernels
// (FieldOps.h); the analysis uses them under its own names.
using image::FieldFault;
using image::checkShapes;
using image::findNonFinite;
using image::checkPair;
using image::curlFigure;
using image::curlSquares;
using image::potentialOf;

// ---- One chi trial -------------------------------------------------------------

/// The one combination of the measured maps X and Y into the field for the
/// chi angles chi0, chi1 (radians, finite): x = xX X + xY Y, y = yY Y + yX X
/// with xX = -cos chi0, xY = -sin chi0, yY = -cos chi1, yX = sin chi1. X and
/// Y compute a pixel's components with the arithmetic of Raster::Reset and
/// two Raster::Add calls each (0 + first term, then + second term), so that
/// array loops and map operations give the same values bit for bit.
struct ChiCombination {
   double xX, xY, yY, yX;
   ChiCombination(double chi0, double chi1);
   double X(double x, double y) const { return (0.0 + xX * x) + xY * y; }
   double Y(double x, double y) const { return (0.0 + yY * y) + yX * x; }
};

/// The two measured maps, each masked by the other's zeros (Mask(other, 0,
/// 0.0), the x copy first), so that both share one support. Detached copies.
struct MaskedPair {
   Raster X, Y;
   MaskedPair(const Raster &x, const Raster &y);
};

/// Fills gx and gy (maps on the pair's grid, reset first) with the field
/// components for angles chi0, chi1 (ChiCombination), by Reset("") and four
/// Raster::Add calls: gx gets X times xX, then Y times xY; gy gets Y times
/// yY, then X times yX. The angles must be finite.
void combine(const MaskedPair &m, double chi0, double chi1, Raster &gx, Raster &gy);

/// The maps a full trial fills: the curl map and the two components.
struct TrialMaps {
   Raster *mcurl, *gx, *gy;
};

/// The curl figure of the trial with angles chi0, chi1 (finite). Without
/// maps, only the figure is computed (no map, loop or histogram: the cost of
/// one pass over the pixels). With maps, combine fills maps->gx and maps->gy,
/// and maps->mcurl->Curl(gx, gy, potential) fills the curl map, leaves the
/// loop histograms "loopcurl", "looppixi" and "looppixj" and, when potential
/// is not null, makes the robust potential (caller owns *potential). The
/// figure is the same, bit for bit, either way. When squares is not null,
/// *squares receives the number of squares the figure takes. Never prints
/// or draws. Example: double f = trialFigure(m, chi0 + d, chi1 + d);
double trialFigure(const MaskedPair &m, double chi0, double chi1, const TrialMaps *maps = nullptr,
                   Raster **potential = nullptr, long *squares = nullptr);

// ---- Search over the chi offset ----------------------------------------------

/// One trial of the search: offset (degrees) and its figure.
struct Trial {
   double offset, figure;
};

/// The result of searchChiOffset.
struct ChiSearch {
   double offset = 0; // the offset of smallest figure, in degrees
   double error = 0;  // its uncertainty, in degrees (see searchChiOffset)
   double figure = 0; // the figure at offset
   std::vector<Trial> trials; // every trial, in the order taken
   long squares = 0;  // the squares the figure takes
   long setAside = 0; // the squares set aside as inconsistent with their neighbours
   int binning = 1;   // the search grid's pixels are binning x binning pixels of the maps
   bool determined = true; // false: the field does not fix the offset (error beyond 1 degree, or no square kept)
   std::vector<unsigned char> kept; // per square of the figure, in scan order: 1 when the answer took it
};

/// The common chi offset (degrees, added to chi0 and chi1) of smallest curl
/// figure, on squares of a fixed size in mm and robust to bad pixels.
///
/// Grid: maps finer than 425 pixels across are binned k x k first (k the
/// smallest whole number that brings them to 425 or fewer; a binned pixel
/// is on the support when half of its pixels are, with their mean), so
/// the squares, and the rim margin the figure leaves out, keep their size
/// in mm whatever the common grid: 425, 850 and 1700 pixels over one plate
/// give the same squares. The figure is then Raster::Curl's figure of the
/// binned field (the rms curl over the squares more than 4 pixels inside
/// the support), less the squares set aside.
///
/// Robustness: the field at offset d is cos d F0 + sin d F90 (F0, F90 the
/// fields at offsets 0 and 90 degrees), so each square's curl is
/// cos d A + sin d B. Before the search, a square whose (A, B) departs from
/// the median of its 3 x 3 neighbourhood by more than 6 robust standard
/// deviations (a scratch, a bad pixel, dust: the smooth curl of a wrong
/// offset is followed by the median) marks its four pixels, and every
/// square holding a marked pixel is left out of every trial's figure
/// (setAside counts them). The test is the same for any start angles. On
/// clean data no square is set aside and each trial's figure is Raster::
/// Curl's for that trial on the search grid; on dirty data it is the figure
/// over the kept squares, which Curl's figure exceeds.
///
/// Search: brackets the minimum from 0 with steps of 1 degree growing by
/// the golden ratio, then narrows the bracket by Brent's method until it
/// is within `tolerance` degrees (at most 100 trials, at most 180 degrees
/// from 0).
///
/// Uncertainty: the offset minimises S(d) = sum over kept squares of
/// c(d)^2; with c the curls at the minimum and D = dc/dd, the offset's
/// variance is Var(sum c D) / H^2 with H = sum (D^2 - c^2) (half S's
/// curvature). Var(sum c D) is taken from the scatter of its sums over
/// tiles of 8 x 8 squares (a cluster sandwich estimate), so that the
/// correlation of neighbouring squares (shared pixels, a common grid that
/// interpolates) is counted; with fewer than 20 tiles, the squares are
/// taken as independent.
///
/// Not determined (determined false) when no square is kept, when S does
/// not curve upward, when the curl the offset turns on is at rounding
/// level, or when the uncertainty exceeds 1 degree: a harmonic height (a
/// saddle, x^2 - y^2) has a curl-free gradient at every offset. Never
/// prints. Example:
/// ChiSearch s = searchChiOffset(m, t.fChi[0], t.fChi[1]); // s.offset, s.error
ChiSearch searchChiOffset(const MaskedPair &m, double chi0, double chi1, double tolerance = 0.001);

/// How the offset that searchChiOffset found follows a move of the y map's
/// member: s is that search of m with the same angles chi0, chi1, and t is
/// the transform through which the y map shows its member's raw map
/// (p = R(theta) diag(sx, sy) q + d, MemberTransform.h). On return,
/// dOffset[k] is the offset's derivative (degrees per unit) by the member's
/// zoom (the scales' magnitude, both scales scaled together), rotation
/// (radians), x shift and y shift (mm), in that order.
///
/// A move of the transform by e carries the image along: the y map becomes
/// Y(p - e u(p)), u the move's displacement field at p (zoom: (p - d) / s,
/// rotation: the quarter turn of p - d, shifts: the unit vectors), so its
/// derivative is -grad Y . u. grad Y is taken on the search grid (binned as
/// the search bins) by central differences of Y, one-sided at the support's
/// edge. (Smoothing Y first would mix the rim's values into the squares
/// nearest it and miss the zoom's and the shifts' derivatives by a factor 2
/// to 10.) With c the kept squares' curls at the offset, D = dc/dd
/// and c_e, D_e their derivatives by the move, the stationarity of the
/// summed squared curl gives dd/de = -sum (c_e D + c D_e) / sum (D^2 - c^2)
/// (implicit differentiation of sum c D = 0). The maps and the search are
/// read only.
///
/// Returns false, setting dOffset to 0, when the search kept no square,
/// does not match m (another grid or angles), or the summed squared curl
/// does not curve upward at its answer.
/// Example: double J[4]; chiSensitivity(m, chi0, chi1, s, transformOf(t, 1), J);
bool chiSensitivity(const MaskedPair &m, double chi0, double chi1, const ChiSearch &s, const MemberTransform &t,
                    double dOffset[4]);

/// The standard deviation (degrees) that a covariance cov of the y map's
/// member's zoom, rotation (rad), x and y shift (mm) passes into the offset
/// through the derivatives J of chiSensitivity: sqrt(J cov J^T). Never
/// negative; 0 for a zero covariance.
double chiFromMoves(const double J[4], const double cov[4][4]);

// ---- Height map ------------------------------------------------------------------

/// The sample's height map: the robust potential (potentialOf, kRobustFit) of
/// the field combined with chi0, chi1 as trialFigure combines it, over the
/// plate: the support's largest island (pixels joined through their sides;
/// the first in scan order among equal ones), with its least-squares plane
/// removed, and 0 elsewhere. A detached island (a background speck that
/// passed a cleaning mask) has no path to the plate, so its constant is free
/// and its heights mean nothing beside the plate's: it is left out. Makes no other
/// map and no histogram. In the slopes' units times the axes'
/// (urad times mm gives nm). A new map on the pair's grid, detached, named
/// "msurf", no statistics box; caller owns it. Returns null when the support
/// is empty (no pixel where both maps are non-zero).
/// Example: std::unique_ptr<Raster> h(heightMap(m, t.fChi[0], t.fChi[1]));
Raster *heightMap(const MaskedPair &m, double chi0, double chi1);

// ---- Loop-corrected curl map -----------------------------------------------------

/// Corrects a curl map along the loop that Raster::Curl measured: loopcurl,
/// pixi and pixj are Curl's loop histograms ("loopcurl", "looppixi",
/// "looppixj"), n = loopcurl's bin count. Each loop pixel k (1..n) at bin
/// (pixi[k] + 1, pixj[k] + 1) of map is set to loopcurl[k] less the integer
/// share (total * column) / n, total = loopcurl[n]; the histograms' values
/// are truncated toward zero into the 32-bit range (NaN as 0) and the
/// product is formed in 64 bits, so it never overflows. Pixels off map's
/// grid are skipped; every other pixel and the histograms are left alone.
void correctLoop(Raster &map, const TH1 &loopcurl, const TH1 &pixi, const TH1 &pixj);

} // namespace analysis

#endif
