// Raster: a two-dimensional map (a TH2D) with pixel operations.
//
// A pixel is a bin of the histogram; its position is its bin centre, in mm.
// A pixel whose content is 0 is excluded: masks are applied by their zero /
// non-zero pattern, and the geometric operations move the excluded region
// together with the data. NaN counts as non-zero (included) everywhere.
//
// Every operation changes the contents in place, leaves the under- and
// overflow bins at zero, keeps the histogram's statistics (entries, sums of
// weights and moments) consistent with the new contents, and uses at most one
// temporary image buffer (Curl and Divergence, which label the support and
// solve for the potential, say what they use). A Raster carries no per-bin errors: the sum of
// squared weights is dropped when a map is made, since pixel operations have
// no error propagation.
//
// Geometric transforms work by inverse mapping: the output pixel at centre p
// takes the source's value at the position q that the transform maps onto p.
// The value at q is found as follows:
//  - if q lies outside the source grid, the pixel becomes 0;
//  - if the source pixel nearest to q (the one whose bin contains q) is 0, the
//    pixel becomes 0;
//  - otherwise the pixel is the bilinear interpolation between the (up to)
//    four source pixel centres around q, using only the non-zero ones, with
//    their weights renormalised to sum to 1.
// So a zero never bleeds into data values, the excluded region neither grows
// nor shrinks, a position exactly at a source centre takes that pixel's value
// exactly, and the identity transform leaves every pixel bit-identical.
// The grid is closed: a position on its upper edge belongs to the last bin. A
// position within 1e-9 pixel of a pixel centre counts as that centre, so
// whole-pixel shifts, quarter turns and mirrors that map centres onto
// centres up to rounding copy pixels exactly.
//
// Threads. Resample, Shift, Rotate, Rescale, Threshold, Mask, Add and
// Divergence of an image of at least 512 x 512 pixels share its rows among
// threads: as many as the environment variable TANDEM_THREADS says (a number
// >= 1, read at every call), else the machine's cores, and no more than one
// per 128k pixels (Threshold, Mask and Add, which are bound by memory: from
// 1448 x 1448 pixels, one per 1M pixels). Each row's statistics (and
// Divergence's sum of squares) are added in the order of the rows, so
// contents, statistics and figures are the same bit for bit whatever the
// number of threads. The potential's solver (Curl's out, Tandem::surface)
// and the cleaning's island counts share their rows among the same threads
// (one pool, image/Threads.h), with results that do not depend on their
// number either. Where a thread cannot be started the others take its rows.
//
// The statistics that an operation leaves are what TH1::ResetStats computes
// from the new contents, up to rounding (the sums are added in another order).
//
// Errors are reported as one line through ROOT's error handler at location
// "Raster::METHOD", as TH1 reports its own (gErrorIgnoreLevel applies; the
// default handler prints "Error in <Raster::METHOD>: ..." on standard error),
// naming the bad value; the map is then left unchanged.
#ifndef TANDEM_RASTER_H
#define TANDEM_RASTER_H

#include <TH2D.h>

#include "AffineMap.h"

class Raster : public TH2D {
public:
   /// A default map (needed by ROOT's I/O): like a default TH2D, one bin
   /// on [0, 1] in x and y.
   Raster();
   /// A map with the grid, contents, name and title (and axis settings) of h.
   /// Per-bin errors are not carried over.
   Raster(const TH2D &h);
   /// An independent, complete copy of m.
   Raster(const Raster &m);
   Raster &operator=(const Raster &m);
   ~Raster() override;

   using TH2D::Add;
   /// Adds c times h, pixel by pixel (bins i, j of both maps, whatever their
   /// axis ranges; h's under/overflow bins are not added). h must be a 2-D
   /// map with the same numbers of bins and c finite; otherwise (also for a
   /// null h) an error line is printed, nothing changes and false is
   /// returned. Returns true on success.
   Bool_t Add(const TH1 *h, Double_t c = 1) override;

   /// Sets to `value` every pixel where m is 0 (mode 0) or where m is not 0
   /// (mode 1); the other pixels are unchanged. Where the grids differ, m is
   /// looked up at each pixel's centre by position (the bin containing it);
   /// outside m counts as 0. A null m, a map of no bins or another mode:
   /// error line, no change. NaN in m counts as non-zero.
   virtual void Mask(const TH2D *m, Int_t mode = 0, Double_t value = 0.0);

   /// Fills this map's grid from m by position in mm, with the interpolation
   /// rule above; the previous contents are overwritten, pixels outside m
   /// become 0. Onto the same grid it is an exact copy of m's contents;
   /// Resample(this) changes nothing. A null m or a map of no bins: error
   /// line, no change.
   virtual void Resample(const TH2D *m);

   /// Moves the content by dx, dy (mm) and then adds dz to every pixel,
   /// excluded ones included (so Shift(0, 0, -GetMinimum()) makes the lowest
   /// content 0). Pixels whose source lies outside the grid get 0 + dz.
   /// A non-finite dx, dy or dz: error line, no change.
   virtual void Shift(Double_t dx, Double_t dy, Double_t dz = 0.0);

   /// Turns the content counter-clockwise by `angle` radians. With mode 0 the
   /// centre of rotation is the point (x0, y0) in mm, so Rotate(0, 0, 0, a)
   /// turns about the coordinate origin; with mode 1 it is the centre of the
   /// map's area moved by (x0, y0). Another mode, or a non-finite centre or
   /// angle: error line, no change.
   virtual void Rotate(Int_t mode, Double_t x0, Double_t y0, Double_t angle);

   /// Scales the content by sx in x and sy in y about the coordinate origin
   /// (a negative factor mirrors), then multiplies the contents by sz.
   /// A zero or non-finite sx or sy, or a non-finite sz: error line, no
   /// change (sz = 0 is allowed and clears the map).
   virtual void Rescale(Double_t sx, Double_t sy, Double_t sz = 1.0);

   /// Sets to `value` every pixel whose content is below `level` (NaN is
   /// never below, and nothing is below a NaN level). Repeated calls act on
   /// the previous result.
   virtual void Threshold(Double_t level, Double_t value = 0.0);

   /// Islands are groups of non-zero pixels (NaN included) joined through
   /// pixel sides; pixels touching only at a corner are separate islands.
   /// Clears every island of at most n pixels (an island of exactly n goes)
   /// and returns the number of islands left. Despeckle(0) (or any n < 1)
   /// clears nothing, leaves the map untouched and returns the number of
   /// islands.
   virtual Int_t Despeckle(Int_t n);

   /// Sets to v every pixel whose centre lies in the closed box
   /// [x1, x2] x [y1, y2] (mm; infinite bounds allowed; a box with x1 > x2,
   /// y1 > y2 or a NaN bound holds no centre) and returns this map.
   virtual Raster *Flood(Double_t v, Double_t x1, Double_t y1, Double_t x2, Double_t y2);

   /// Curl of the gradient field (x, y): x and y are its x and y components
   /// (slopes, in the maps' units per mm) at the pixel centres. The support is
   /// the set of pixels where both are non-zero. Pixel widths come from x's
   /// axes (the centre spacings, so variable bins are honoured).
   ///
   /// Per-pixel curl: for each elementary square of four neighbouring pixel
   /// centres (i, j), (i+1, j), (i+1, j+1), (i, j+1) that all lie on the
   /// support, the circulation of the field counter-clockwise around it, by
   /// the trapezoid rule along each side, divided by the square's area (units
   /// per mm^2). It is stored at the square's lower-left pixel (i, j); every
   /// other pixel (off the support, or with no complete square to its upper
   /// right, such as the last row and column) gets 0. So the gradient of any
   /// quadratic surface has zero curl to rounding, and the sum of the
   /// per-square circulations over a hole-free region equals the circulation
   /// around its boundary (discrete Stokes identity).
   ///
   /// Returns the root mean square of the per-pixel curl over the complete
   /// squares whose four pixels all lie more than 4 pixels (city-block
   /// distance) inside the support's edge, the map's border counting as edge;
   /// over all complete squares when none lies that deep; 0 when there are no
   /// squares. A size-independent figure of how far the field is from
   /// curl-free: turning an exact gradient through an angle a makes it grow
   /// like |sin a|. The edge is left out because values next to a mask's edge
   /// mix in what lay outside it (partly covered pixels, interpolation onto
   /// the common grid); a few such squares would otherwise decide the figure
   /// whatever the angle. The per-pixel map keeps the edge squares.
   ///
   /// The loop: the outer boundary of the support's largest island (pixels
   /// joined through their sides; among equal ones the first in scan order,
   /// bottom row first, each row from the left). It starts at the island's
   /// lowest-row leftmost pixel and runs counter-clockwise through
   /// side-adjacent island pixels, keeping the outside on its right; a pixel
   /// can appear more than once (a one-pixel-wide neck is walked out and
   /// back); the step from the last pixel back to the first closes it and the
   /// first pixel is not repeated. One-dimensional histograms of n bins (n =
   /// the number of loop pixels, 0 for an empty support) are left in the
   /// current directory, found by gROOT->FindObject, each replacing (deleting)
   /// the one of the same name in memory in the current directory or gROOT:
   /// "looppixi" and "looppixj", bin k the 0-based column and row of the k-th
   /// loop pixel; "loopcurl", bin k the circulation (trapezoid rule) along
   /// the loop from the first pixel up to and including the step out of
   /// pixel k. Its last bin is the loop total, equal to the sum of the
   /// per-square circulations inside the loop (for an island with holes, plus
   /// the circulation around each hole).
   ///
   /// out: when not null, *out receives a new map (the caller owns it,
   /// detached from every directory, named "potential", on x's grid): the
   /// surface phi whose gradient best fits the field on the support, with
   /// mean zero over each island (the constant is free per island); 0 off the
   /// support. When out is null nothing is made; *out is never read.
   ///
   /// fit chooses the estimator. kLeastSquaresFit: plain least squares,
   /// min sum over side-adjacent support pairs of ((phi_q - phi_p) / h - mean
   /// of the two slopes along the step)^2, solved from the normal equations
   /// (the five-point Poisson problem on the support with natural, Neumann,
   /// boundary, one pixel of each island pinned so that the system is
   /// definite) by flexible conjugate gradients preconditioned with a
   /// multigrid K-cycle, to a relative residual of 1e-8 (on the sample's
   /// plate 24, 18 and 33 iterations at 425, 850 and 3400 pixels a side; the
   /// heights within 1e-5 nm of a solve to 1e-10), the rows shared among the
   /// threads of TANDEM_THREADS with the same result bit for bit whatever
   /// their number; exact (to that tolerance) for a quadratic surface and
   /// second-order accurate otherwise. Every slope pulls with its residual,
   /// so a rim of pixels whose footprint takes in background (slopes hundreds
   /// of urad off) bends the whole map. kRobustFit (the default): the same
   /// least squares after a consistency test. An exact gradient has no curl:
   /// the four pixels of every square whose curl lies beyond 6 robust
   /// standard deviations of all squares' curls (1.4826 times the median
   /// absolute curl; never below 1e-9 of the median slope per pixel width, so
   /// rounding never counts), and every support pixel in no complete square,
   /// are dropped: they stay on the support but take the mean slopes of their
   /// kept side neighbours, layer by layer outward (one with no kept pixel in
   /// reach keeps its own). One solve, as for plain least squares; an exact
   /// or smooth noisy gradient loses no pixel inside, so quadratic surfaces
   /// stay exact. What it misses, a slope error without curl (the same error
   /// along a straight rim's normal), shifts only the rim pixels themselves.
   /// On an 850 x 850 plate with such a rim and 0.5 urad noise it takes the
   /// height error from 0.53 to 0.006 nm rms (tests/plates.h, bench/peer_surface.py).
   ///
   /// Bad input (a null component, a grid with other bin counts or other
   /// ranges than this map, a fit other than the two estimators, a NaN or infinity on the support): one error line, returns -1, and
   /// nothing changes (this map, the histograms, *out). x or y may be this map.
   /// The estimators of Curl's potential.
   enum EPotentialFit { kRobustFit = 0, kLeastSquaresFit = 1 };
   virtual Double_t Curl(const Raster *x, const Raster *y, Raster **out = nullptr, Int_t fit = kRobustFit);

   /// Divergence of the field (x, y) (components as for Curl), dX/dx + dY/dy,
   /// in units per mm^2. Each derivative is a central difference where both
   /// neighbours along its axis are on the support, one-sided (to the one
   /// neighbour there is) at the support's edges, and 0 when neither is; the
   /// divergence is zero outside the support. Returns the root mean square of
   /// the divergence over the support (0 when empty). Bad input as for Curl:
   /// one error line, returns -1, no change. x or y may be this map.
   virtual Double_t Divergence(const Raster *x, const Raster *y);

   // ---- Affine warp --------------------------------------------------------
   /// Fills this map's grid from m through one affine map a, by inverse
   /// mapping: the pixel at centre p = (x, y) takes m's value at
   /// q = a(p) = (axx x + axy y + bx, ayx x + ayy y + by) (mm), with the
   /// interpolation rule above (outside m or a zero nearest pixel: 0,
   /// otherwise the renormalised bilinear interpolation over the non-zero
   /// neighbours). So a scale, rotation and shift composed into one map are
   /// sampled once, instead of once per step as Rescale, Rotate and Shift
   /// chained do, and nothing that leaves the grid between steps is lost. A
   /// map that sends pixel centres onto m's centres (the identity between
   /// equal grids, whole-pixel shifts, quarter turns) copies pixels exactly.
   /// m may be this map. A null m, a map of no bins or a non-finite
   /// coefficient: error line, no change.
   void Warp(const TH2D *m, const image::AffineMap &a);

   /// Paints the map as TH2D does; the colour levels (options COL and COLZ)
   /// are painted as one image of the frame, with half-transparent palettes
   /// blended over the maps painted before in the same frame (see
   /// image/RasterPainter.cxx for what is drawn where).
   void Paint(Option_t *option = "") override;
   /// As TH1::GetMaximum and TH1::GetMinimum (the value set, else the
   /// largest content below maxval / smallest above minval in the axis
   /// ranges, NaN skipped), in one pass over the contents: painting asks
   /// for them several times per repaint.
   Double_t GetMaximum(Double_t maxval = FLT_MAX) const override;
   Double_t GetMinimum(Double_t minval = -FLT_MAX) const override;

protected:
   /// The copy of m's settings and contents that the copy constructor and
   /// assignment make (see Raster.cxx).
   void copyFrom(const Raster &m);
   /// Recomputes the statistics (entries, sums of weights and moments) from
   /// the contents, as TH1::ResetStats does, in one pass over the pixels.
   void UpdateStats();
   /// Sets the under- and overflow bins to zero.
   void ClearFlows();

   ClassDefOverride(Raster, 1) // 2-D map with pixel operations
};

#endif
