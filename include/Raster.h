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
// temporary image buffer. A Raster carries no per-bin errors: the sum of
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
//
// Errors are reported as one line on standard output,
// "Error in Raster::METHOD - ...", naming the bad value; the map is then left
// unchanged.
#ifndef TANDEM_RASTER_H
#define TANDEM_RASTER_H

#include <TH2D.h>

class Raster : public TH2D {
public:
   /// An empty map with no bins (needed by ROOT's I/O).
   Raster();
   /// A map with the grid, contents, name and title (and axis settings) of h.
   /// Per-bin errors are not carried over.
   Raster(const TH2D &h);
   /// An independent, complete copy of m.
   Raster(const Raster &m);
   Raster &operator=(const Raster &m);
   ~Raster() override;

   using TH2D::Add;
   /// Adds c times h, pixel by pixel. h must have the same numbers of bins;
   /// otherwise an error line is printed, nothing changes and false is
   /// returned. Returns true on success.
   Bool_t Add(const TH1 *h, Double_t c = 1) override;

   /// Sets to `value` every pixel where m is 0 (mode 0) or where m is not 0
   /// (mode 1); the other pixels are unchanged. Where the grids differ, m is
   /// looked up at each pixel's centre by position; outside m counts as 0.
   /// A null m or another mode: error line, no change.
   virtual void Mask(const TH2D *m, Int_t mode = 0, Double_t value = 0.0);

   /// Fills this map's grid from m by position in mm, with the interpolation
   /// rule above; the previous contents are overwritten. Onto the same grid
   /// it is an exact copy of m's contents. A null m: error line, no change.
   virtual void Resample(const TH2D *m);

   /// Moves the content by dx, dy (mm) and then adds dz to every pixel,
   /// excluded ones included (so Shift(0, 0, -GetMinimum()) makes the lowest
   /// content 0). Pixels whose source lies outside the grid get 0 + dz.
   virtual void Shift(Double_t dx, Double_t dy, Double_t dz = 0.0);

   /// Turns the content counter-clockwise by `angle` radians. With mode 0 the
   /// centre of rotation is the point (x0, y0) in mm, so Rotate(0, 0, 0, a)
   /// turns about the coordinate origin; with mode 1 it is the centre of the
   /// map's area moved by (x0, y0). Another mode: error line, no change.
   virtual void Rotate(Int_t mode, Double_t x0, Double_t y0, Double_t angle);

   /// Scales the content by sx in x and sy in y about the coordinate origin
   /// (a negative factor mirrors), then multiplies the contents by sz.
   /// A zero or non-finite sx or sy: error line, no change.
   virtual void Rescale(Double_t sx, Double_t sy, Double_t sz = 1.0);

   /// Sets to `value` every pixel whose content is below `level` (NaN is
   /// never below). Repeated calls act on the previous result.
   virtual void Threshold(Double_t level, Double_t value = 0.0);

   /// Islands are groups of non-zero pixels joined through pixel sides.
   /// Clears every island of at most n pixels and returns the number of
   /// islands left. Despeckle(0) (or any n < 1) clears nothing and returns
   /// the number of islands.
   virtual Int_t Despeckle(Int_t n);

   /// Sets to v every pixel whose centre lies in the box [x1, x2] x [y1, y2]
   /// (mm; infinite bounds allowed) and returns this map.
   virtual Raster *Flood(Double_t v, Double_t x1, Double_t y1, Double_t x2, Double_t y2);

   /// Curl of the gradient field (x, y): see RasterField.cxx for the
   /// definition. Fills this map with the per-pixel curl and returns the
   /// root mean square of the per-pixel curl over the support. Leaves the
   /// histograms "loopcurl", "looppixi" and "looppixj". When out is not
   /// null, *out receives a new map (caller owns) holding the least-squares
   /// potential of the field, with mean zero over the support.
   virtual Double_t Curl(const Raster *x, const Raster *y, Raster **out = nullptr);

   /// Divergence of the field (x, y): central differences inside the
   /// support, one-sided at its edges, zero outside it. Returns the root
   /// mean square of the divergence over the support.
   virtual Double_t Divergence(const Raster *x, const Raster *y);

protected:
   /// Recomputes the statistics (entries, sums of weights and moments) from
   /// the contents, as TH1::ResetStats does, in one pass over the pixels.
   void UpdateStats();
   /// Sets the under- and overflow bins to zero.
   void ClearFlows();

   ClassDefOverride(Raster, 1) // 2-D map with pixel operations
};

#endif
