#include "Tandem.h"
#include "Raster.h"

Raster *Tandem::getmap(int, const char *) { return nullptr; }
