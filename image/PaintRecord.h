// The painter's record of the colour levels painted last in a pad, which a
// map painted over them with "same" blends with (image/RasterPainter.cxx).
// Part of the image layer; internal to the library.
#ifndef TANDEM_IMAGE_PAINTRECORD_H
#define TANDEM_IMAGE_PAINTRECORD_H

#include <memory>

namespace image {

/// A copy of the painter's record, to be put back later.
struct PaintRecord;

/// The painter's record as it is now (the pad, the map and the frame's
/// colours painted last). For a caller that shows a pad's earlier picture
/// again by copying its pixels back instead of painting it: putting the
/// record of that picture back too (RestorePaintRecord) lets the next map
/// painted with "same" blend over that picture, as it would after a paint.
std::shared_ptr<const PaintRecord> KeepPaintRecord();

/// Makes r the painter's record again.
void RestorePaintRecord(const PaintRecord &r);

} // namespace image

#endif
