#include "Tandem.h"
#include "Raster.h"

double Tandem::uncurl(const Raster *, const Raster *, Raster **) { return 0; }
Raster *Tandem::zerocurl(const Raster *, const Raster *, Raster **) { return nullptr; }
Raster *Tandem::divergence(const Raster *, const Raster *) { return nullptr; }
