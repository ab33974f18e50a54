#include "Tandem.h"
#include "Raster.h"

TCanvas *Tandem::select_canvas(int) { return nullptr; }
void Tandem::select_palette(int) {}
void Tandem::draw(const char *) {}
void Tandem::lineup() {}
