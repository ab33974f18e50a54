/*
 * Builds a raster on ROOT's TH2D, which does the copying and adding.
 */
#include "Raster.h"

ClassImp(Raster);

Raster::Raster() : TH2D() {}
// ROOT may attach the copy to the current directory, which would then own it; callers detach it
// first.
Raster::Raster(const TH2D &h) : TH2D(h) {}
Raster::Raster(const Raster &m) : TH2D(m) {}
Raster &Raster::operator=(const Raster &m)
{
   if (this != &m)
      TH2D::operator=(m);
   return *this;
}
Raster::~Raster() {}
// Adds c times h bin by bin, so c = -1 subtracts h.
Bool_t Raster::Add(const TH1 *h, Double_t c) { return TH2D::Add(h, c); }
void Raster::Mask(const TH2D *, Int_t, Double_t) {}
void Raster::Resample(const TH2D *) {}
void Raster::Shift(Double_t, Double_t, Double_t) {}
void Raster::Rotate(Int_t, Double_t, Double_t, Double_t) {}
void Raster::Rescale(Double_t, Double_t, Double_t) {}
void Raster::Threshold(Double_t, Double_t) {}
Int_t Raster::Despeckle(Int_t) { return 0; }
Raster *Raster::Flood(Double_t, Double_t, Double_t, Double_t, Double_t) { return this; }
void Raster::UpdateStats() {}
void Raster::ClearFlows() {}
