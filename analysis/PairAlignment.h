// PairAlignment: automatic alignment of member 1's map onto member 0's.
//
// The two members of a pair measure different slope components of one
// surface, so their slope maps are different pictures and cannot be aligned
// by their intensities. What they share is
//  - the footprint of the plate (where each member has data), which gives a
//    coarse transform: the centroid gives the shift, the area the zoom and,
//    for a footprint that is not round, the outline gives the rotation;
//  - the gradient field: combined with the right transform and chi angles,
//    the two maps are the two components of the gradient of one surface, so
//    the combined field is curl-free. A shift, rotation or zoom of member 1,
//    and a common chi offset, each make the field curl in a pattern of its
//    own; the fine stage fits those patterns to the curl.
//
// The fine stage measures the curl as circulations around the loops of a
// lattice of square blocks of pixels that lie inside both footprints (a
// block's circulation is the sum of the curl over the block, so the noise of
// its inside cancels). Neighbouring blocks share sides, so their noise is
// correlated; the fit is a generalised least-squares fit with the exact
// covariance of the block circulations for independent noise on the pixels,
// solved by Gauss-Newton steps. The per-parameter patterns are computed from
// smoothed copies of the maps, so that they carry little noise that
// correlates with the data; the data themselves are never smoothed.
//
// Everything here computes and returns: nothing prints, draws or reads input.
// Lengths are in mm, angles in radians.
#ifndef TANDEM_ANALYSIS_PAIRALIGNMENT_H
#define TANDEM_ANALYSIS_PAIRALIGNMENT_H

#include "MemberTransform.h"

#include <string>

class TH2D;
class Raster;

namespace analysis {

/// Fills out's grid (all its pixels) with raw seen through the member
/// transform t: the pixel at centre p takes raw's value at t^-1(p), by
/// Raster::Warp (one sampling with the exclusion rule). t must be
/// invertible.
void WarpThrough(Raster &out, const TH2D &raw, const AffineMap &t);

/// A plate's footprint from the sum S = amp + base of its amplitude and
/// baseline maps (same bin counts): the pixels of S above the level that
/// best splits S's histogram into two classes (Otsu's between-class
/// variance, 256 bins over S's finite range), and of those only the largest
/// island (pixels joined through their sides), so specks of background
/// noise are dropped. Returns a new map on amp's grid, 1 inside and 0
/// outside, detached, named "footprint" (the caller owns it); null when the
/// grids differ in bin counts or S is constant.
Raster *FootprintFromSum(const TH2D &amp, const TH2D &base);

/// A member's geometry: the member transform (MemberTransform.h), whose
/// skew the alignment carries along unchanged and does not fit.
using MemberGeometry = MemberTransform;

/// What the alignment works on.
struct AlignInput {
   /// Raw slope maps of members 0 and 1, zero off the footprint (a cleaned
   /// map); read only.
   const TH2D *slope[2] = {nullptr, nullptr};
   /// Raw footprints: non-zero inside the plate; read only.
   const TH2D *footprint[2] = {nullptr, nullptr};
   /// Member 0's geometry (kept) and member 1's starting geometry.
   MemberGeometry geometry[2];
   /// The chi angles in force (radians).
   double chi[2] = {0, 0};
   /// The common grid: nx by ny pixels over [x0, x1] x [y0, y1] mm.
   int nx = 850, ny = 850;
   double x0 = 0, x1 = 8.5, y0 = 0, y1 = 8.5;
   /// Optional display mask (looked up by position): the field fit only
   /// uses pixels where it is non-zero. The footprints are not masked.
   const TH2D *mask = nullptr;
};

/// Limits of the search, relative to member 1's starting transform (the
/// turn relative to the outline's turn when the outline turned member 1
/// further, or to the field's on a round plate, see AlignPair). A result
/// outside them counts as a failure (the fit has run off), so the capture
/// range (shifts up to 1 mm, rotations up to 10 degrees either way, zooms
/// 0.9 to 1.1, which the footprints' areas give, chi offsets up to 10
/// degrees) ends a little inside.
struct AlignLimits {
   double shift = 1.2;          // mm, the move of the footprint's centre
   double rotation = 0.2094;    // radians (12 degrees)
   double zoom = 0.12;          // relative change of the scale
   double chi = 0.2094;         // radians (12 degrees)
   int iterations = 40;         // Gauss-Newton steps of the field fit
};

/// The transform found, its uncertainties and how the fit went.
struct AlignResult {
   bool ok = false;
   std::string error;          // when !ok: what went wrong (one phrase)
   MemberGeometry geometry;    // member 1's new geometry (mirroring kept)
   double zoom = 1;            // |scale| of member 1
   double chiOffset = 0;       // common chi offset to add to both angles
   // One-sigma uncertainties from the fit's covariance, the noise scaled
   // from the residuals: zoom, rotation (rad), shifts (mm), chi offset (rad).
   double sigmaZoom = 0, sigmaRotation = 0, sigmaDx = 0, sigmaDy = 0, sigmaChi = 0;
   /// The correlations of the zoom, rotation, dx and dy found (in that
   /// order; 1 on the diagonal) from the same covariance: with the sigmas
   /// they give the covariance that fitchi passes into the chi offset.
   double correlation[4][4] = {};
   /// The slope noise (map units, rms per pixel) that the curl left at the
   /// solution corresponds to (autolineup prints and returns it as its
   /// "figure"). Close to the maps' noise when the field is curl-free but
   /// for noise; larger when the surface or the maps do not fit the model.
   double noise = 0;
   int iterations = 0;         // Gauss-Newton steps taken
   int blocks = 0;             // loops (blocks) in the final fit
   int loopsSetAside = 0;      // loops left out as inconsistent with the rest
   long pixelsRepaired = 0;    // raw pixels (both maps) mended as bad pixels
   bool roundFootprint = false; // the outline said nothing about rotation
};

/// Finds member 1's zoom, rotation and shift and the common chi offset
/// that bring member 1's map onto member 0's, starting from the geometry
/// given: a coarse stage on the footprints, then the field fit. Works on a
/// grid over the common range with pixels about as large as member 0's raw
/// pixels (never smaller than the common grid's), so the raw data are not
/// oversampled. Each trial samples member 1's raw map once through one
/// affine map. Raw maps finer than the work grid needs (at most 425 pixels
/// across the common range) are binned k x k first, the mean of the plate's
/// pixels (a binned pixel on the plate when half of its raw pixels are).
///
/// The outline: member 1's footprint is laid on member 0's first on the
/// work grid (the footprints smoothed by a pixel); where the raw maps are
/// finer than the work grid (binned for it), or the outline is not round
/// and gives the turn, then at the raw maps' own pixels on the points where
/// each footprint's edge crosses a row or a column of its raw pixel
/// centres. Such a point
/// lies anywhere between the two pixels' centres along that row or column,
/// but, on an edge that runs nearly along the row, hardly off the edge: the
/// crossings are weighted by how closely each sees the edge, so a long
/// straight edge slanted against the pixels is placed and turned to a
/// fraction of a pixel rather than by its pixel steps.
///
/// Any turn of an outlined plate: where the footprint is not round, the
/// outlines' signatures are compared over the whole circle; every turn at
/// which they match about as well as at the best (a square's four quarter
/// turns, a rectangle's two) is tried, and the one where the field, after
/// an ordinary least-squares fit of the moves' patterns, misfits least is
/// kept.
///
/// Any turn of a round plate: where the footprint is round, the field
/// decides the turn over the whole circle on a coarse grid of 0.1 mm pixels
/// (both maps binned to it; loops of 0.2 mm): member 1 is turned about the
/// centre in 10-degree steps, the misfit left by a least-squares fit of the
/// moves and the chi offset taken at each, and the lowest minima refined.
/// When the best turn lies more than half the capture range's turn from the
/// start, the fine fit starts from it (and the capture range's turn counts
/// from it); nearer, from the start. When a second turn, 15 degrees or more
/// from the best, misfits less than 3 times as much, the field does not
/// pick one (a field with a symmetry on a disk: a sphere, a saddle, a
/// cylinder) and nothing is answered. The shift and zoom come from the
/// footprints' centroids and areas wherever the plate lies; a mirrored
/// member 1 (a negative scale) keeps its mirroring and is turned alike.
///
/// Robustness: first, on copies of the raw maps, every plate pixel more
/// than 7 robust standard deviations from the median of its 3 x 3
/// neighbours is bad (dead pixels, one-pixel scratches; pixelsRepaired
/// counts them) and takes the median of its neighbours that are not bad
/// themselves (so a scratch's own pixels do not lift it). Then, at every step of the field fit, loops
/// whose residual lies beyond 6 robust standard deviations of all the
/// loops' residuals are set aside and the step solved again, until the set
/// settles (loopsSetAside); a loop comes back when it fits again.
///
/// Uncertainties: each member's pixel noise is measured on its raw map (the
/// robust spread of the pixels about their neighbours' median) and carried
/// exactly through the bilinear sampling onto the work grid, the chi
/// combination and the loops' circulations into the fit's scores, so the
/// correlation that resampling member 1's map gives neighbouring loops is
/// counted and the interpolation error of a smooth field (the same in every
/// noise realisation) is not taken for noise; the outline adds its share,
/// from its crossings' variances (scaled up by their scatter where that is
/// larger) and from its edges' pixel steps (an edge along a raw axis is
/// offset as a whole by up to half a pixel, whatever the crossings; the
/// straight edges that are mirror images under a member's pixel axes, such
/// as a square's four sides, offset alike, which adds up in the size). The
/// outline's shifts, turn and zoom enter with their full covariance; the
/// zoom only where neither footprint is cut by its raw map's border or the
/// common grid's (a cut edge is the map's, not the plate's). The
/// patterns are taken from maps smoothed by 5 pixels, so their noise
/// neither shrinks the uncertainties nor biases the fit at high noise.
/// Without a noise measurement (a map with too few plate pixels), from the
/// model covariance scaled by the residuals.
///
/// Fails (ok false, error set, nothing else meaningful) when the input is
/// unusable (a missing map, an empty grid, a transform that is not
/// invertible, a scale magnitude outside 1e-3 to 1e3, member 2 starting
/// stretched (unequal scale magnitudes, which the one zoom of the fit
/// cannot measure), a map holding a value that is not finite on its
/// plate: "member M's map holds nan at bin (i, j)"), when a footprint
/// misses the grid, the footprints do not overlap, too few loops lie
/// inside both, the field of a round plate fits two turns alike ("the field
/// does not determine the rotation (turns A and B degrees fit it alike)"),
/// moves are not determined by the data (error "the field does not
/// determine the " and the moves named, e.g. "chi offset", "rotation, the
/// zoom and the chi offset": a one-sigma uncertainty beyond 1 degree for
/// the rotation and chi offset, 0.05 mm for a shift, 0.005 for the zoom,
/// from the noise covariance or from the field's own information, the
/// fit's less what the patterns' noise alone gives, by its
/// eigen-decomposition; a surface of second order fixes one combination of
/// turn, zoom and chi offset), the fit does not converge, or it ends
/// outside the limits.
AlignResult AlignPair(const AlignInput &in, const AlignLimits &limits = AlignLimits());

} // namespace analysis

#endif
