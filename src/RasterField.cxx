/*
 * Both field operations return 0 and read none of their arguments.
 */
#include "Raster.h"

Double_t Raster::Curl(const Raster *, const Raster *, Raster **) { return 0; }
Double_t Raster::Divergence(const Raster *, const Raster *) { return 0; }
