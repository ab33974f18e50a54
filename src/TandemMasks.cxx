#include "Tandem.h"
#include "Raster.h"

Raster *Tandem::cleanup(int) { return nullptr; }
void Tandem::setclean(int, Raster *) {}
Raster *Tandem::getclean(int) { return nullptr; }
void Tandem::setmask(const Raster *) {}
Raster *Tandem::getmask() { return nullptr; }
void Tandem::polycrop(int, const char *) {}
void Tandem::polypicker(int) {}
void Tandem::polycropper(int) {}
