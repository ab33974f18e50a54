// The spread of a map's included pixels, for colour scales that follow the
// plate rather than the background. Part of the image layer (defined in
// RasterPainter.cxx); internal to the library.
#ifndef TANDEM_IMAGE_PIXELQUANTILES_H
#define TANDEM_IMAGE_PIXELQUANTILES_H

class TH2D;

namespace image {

/// The 1/`per` and 1 - 1/`per` points (per >= 2) of the values of m's
/// non-zero, finite pixels within the axes' ranges (GetFirst to GetLast):
/// of N such values sorted, the (N / per)-th from either end, counting
/// from 0. Returns false, leaving lo and hi alone, when fewer than
/// `minPixels` (at least 2) such pixels exist. Reads m only.
///   double lo, hi; if (image::PixelQuantiles(*m, 1000, 1000, lo, hi)) ... // 0.1 % and 99.9 %
bool PixelQuantiles(const TH2D &m, unsigned long per, unsigned long minPixels, double &lo, double &hi);

} // namespace image

#endif
