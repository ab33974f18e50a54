// Map production: a member's named map, read from its input file, put on the
// common grid with the member's cleaning mask, transform and the display mask,
// and kept as the member's current image, which also serves as a cache for
// repeated requests of the same map.
#include "Tandem.h"
#include "Raster.h"
#include "TandemDetail.h"

#include <TAxis.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TH2.h>
#include <TH2D.h>
#include <TH2Poly.h>
#include <TList.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

using tandem_detail::gridUsable;
using tandem_detail::toDoubles;

namespace {

// Builds member i's image of the map n and stores it in t.fImage[i] (which
// must be empty). Returns false, with t unchanged, when the grid is unusable,
// the file cannot be opened or the map cannot be read.
bool produce(Tandem &t, int i, const TString &n)
{
   if (!gridUsable(t, "getmap"))
      return false;

   TFile *file = t.open(t.fFilename[i]);
   if (!file)
      return false;
   // The object belongs to the file; it is read and never deleted here.
   TObject *obj = file->Get(n);
   if (!obj)
      return false;
   if (!obj->InheritsFrom(TH2::Class()) || obj->InheritsFrom(TH2Poly::Class())) {
      printf("Error in Tandem::getmap - object %s in %s is not a 2-D histogram\n", n.Data(), file->GetName());
      // Histograms read from a file stay in its directory; other objects
      // read with Get belong to the reader.
      if (!file->GetList()->FindObject(obj))
         delete obj;
      return false;
   }
   std::unique_ptr<TH2D> converted;
   const TH2D *source = dynamic_cast<const TH2D *>(obj);
   if (!source) {
      converted = toDoubles(*static_cast<const TH2 *>(obj));
      source = converted.get();
   }

   // Temporaries are kept out of the current directory, where they would
   // displace a user's object of the same name.
   TDirectory::TContext detached(nullptr);
   Raster work(*source);
   work.SetDirectory(nullptr);
   if (t.fClean[i])
      work.Mask(t.fClean[i], 0, 0.0);
   t.fMapname[i] = n;

   TH2D grid("hmap", "", t.fResol[0], t.fXrange[0], t.fXrange[1], t.fResol[1], t.fYrange[0], t.fYrange[1]);
   grid.SetDirectory(nullptr);
   Raster *image = new Raster(grid);
   t.fImage[i] = image;
   image->SetDirectory(nullptr);
   image->SetName(source->GetName());
   image->SetTitle(source->GetTitle());

   image->Resample(&work);
   if (std::fabs(t.fSkew[i]) > 0.01)
      printf("Warning in Tandem::getmap - plotting with skew is not currently supported, ignoring x/y skew=%lf\n",
             t.fSkew[i]);
   image->Rescale(t.fXscale[i], t.fYscale[i], 1.0);
   image->Rotate(0, 0.0, 0.0, t.fRotation[i]);
   image->Shift(t.fXshift[i], t.fYshift[i], 0.0);
   if (t.fMask)
      image->Mask(t.fMask, 0, 0.0);

   image->GetXaxis()->SetTitle(source->GetXaxis()->GetTitle());
   image->GetYaxis()->SetTitle(source->GetYaxis()->GetTitle());
   image->GetYaxis()->SetTitleOffset(source->GetYaxis()->GetTitleOffset());
   image->SetContour(100);
   const double lowest = image->GetMinimum();
   image->Shift(0.0, 0.0, -lowest);
   return true;
}

} // namespace

Raster *Tandem::getmap(int i, const char *name)
{
   if (!checkMember("getmap", i))
      return nullptr;
   TString n;
   if (name) {
      if (fMapname[i] == name) {
         if (fImage[i])
            return new Raster(*fImage[i]);
      } else {
         discardImage(i);
      }
      n = name;
   } else {
      if (fImage[i])
         return new Raster(*fImage[i]);
      if (fMapname[i].IsNull()) {
         printf("Error in Tandem::getmap - map name is missing!\n");
         return nullptr;
      }
      n = fMapname[i];
   }
   if (!produce(*this, i, n))
      return nullptr;
   return new Raster(*fImage[i]);
}

// ---- Helpers shared with the other parts of the pair ------------------------

namespace tandem_detail {

std::unique_ptr<TH2D> toDoubles(const TH2 &h)
{
   TDirectory::TContext detached(nullptr);
   if (const auto *d = dynamic_cast<const TH2D *>(&h))
      return std::make_unique<TH2D>(*d);
   const TAxis *ax = h.GetXaxis();
   const TAxis *ay = h.GetYaxis();
   auto d = std::make_unique<TH2D>(h.GetName(), h.GetTitle(), ax->GetNbins(), ax->GetXmin(), ax->GetXmax(),
                                   ay->GetNbins(), ay->GetXmin(), ay->GetXmax());
   if (ax->GetXbins()->GetSize() > 0 || ay->GetXbins()->GetSize() > 0) {
      std::vector<double> xe(ax->GetNbins() + 1), ye(ay->GetNbins() + 1);
      for (int k = 0; k <= ax->GetNbins(); ++k)
         xe[k] = ax->GetBinLowEdge(k + 1);
      for (int k = 0; k <= ay->GetNbins(); ++k)
         ye[k] = ay->GetBinLowEdge(k + 1);
      d->SetBins(ax->GetNbins(), xe.data(), ay->GetNbins(), ye.data());
   }
   const int ncells = (ax->GetNbins() + 2) * (ay->GetNbins() + 2);
   for (int b = 0; b < ncells; ++b)
      d->SetBinContent(b, h.GetBinContent(b));
   d->GetXaxis()->SetTitle(ax->GetTitle());
   d->GetYaxis()->SetTitle(ay->GetTitle());
   d->GetYaxis()->SetTitleOffset(ay->GetTitleOffset());
   d->SetEntries(h.GetEntries());
   return d;
}

bool gridUsable(const Tandem &t, const char *method)
{
   // The grid fields are public, so check them here rather than trust that
   // they came through the setters.
   if (t.fResol[0] < 1 || t.fResol[1] < 1) {
      printf("Error in Tandem::%s - grid of %d x %d pixels has no pixels\n", method, t.fResol[0], t.fResol[1]);
      return false;
   }
   if (!(t.fXrange[0] < t.fXrange[1]) || !(t.fYrange[0] < t.fYrange[1]) || !std::isfinite(t.fXrange[0]) ||
       !std::isfinite(t.fXrange[1]) || !std::isfinite(t.fYrange[0]) || !std::isfinite(t.fYrange[1])) {
      printf("Error in Tandem::%s - grid range [%g, %g] x [%g, %g] mm is empty\n", method, t.fXrange[0],
             t.fXrange[1], t.fYrange[0], t.fYrange[1]);
      return false;
   }
   return true;
}

} // namespace tandem_detail
