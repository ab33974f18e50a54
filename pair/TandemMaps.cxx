// Map production: a member's named map, read from its input file, put on the
// common grid with the member's cleaning mask, transform and the display mask,
// and kept as the member's current image, which also serves as a cache for
// repeated requests of the same map.
#include "Tandem.h"
#include "Raster.h"
#include "TandemMaps.h"
#include "TandemConsole.h"
#include "TandemRecord.h"
#include "MaskOps.h"
#include "TandemFiles.h"
#include "CommonGrid.h"
#include "MemoryProbe.h"
#include "Messages.h"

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

using analysis::CommonGrid;
using tandem_detail::InputLookup;
using tandem_detail::InputStatus;
using tandem_detail::error;
using tandem_detail::toDoubles;
using tandem_detail::warning;

namespace {

// The image of the map `source` for member i of t on `grid`: the cleaning
// mask, the resampling, the member's transform, the display mask, the texts
// and the lift of the lowest content to 0. May throw std::bad_alloc.
std::unique_ptr<Raster> imageOf(const Tandem &t, int i, const TH2D &source, const CommonGrid &grid)
{
   // Temporaries are kept out of the current directory, where they would
   // displace a user's object of the same name.
   TDirectory::TContext detached(nullptr);
   Raster work(source);
   work.SetDirectory(nullptr);
   if (t.fClean[i])
      work.Mask(t.fClean[i], 0, 0.0);

   std::unique_ptr<Raster> image;
   {
      const std::unique_ptr<TH2D> templ = grid.Histogram("hmap", "");
      image = std::make_unique<Raster>(*templ);
   }
   image->SetDirectory(nullptr);
   image->SetName(source.GetName());
   image->SetTitle(source.GetTitle());

   image->Resample(&work);
   if (std::fabs(t.fSkew[i]) > 0.01)
      warning("getmap", "plotting with skew is not currently supported, ignoring x/y skew=%lf", t.fSkew[i]);
   analysis::ProduceThrough(*image, tandem_detail::transformOf(t, i));
   if (t.fMask)
      image->Mask(t.fMask, 0, 0.0);

   image->GetXaxis()->SetTitle(source.GetXaxis()->GetTitle());
   image->GetYaxis()->SetTitle(source.GetYaxis()->GetTitle());
   image->GetYaxis()->SetTitleOffset(source.GetYaxis()->GetTitleOffset());
   image->SetContour(100);
   double lowest = 0;
   if (analysis::LiftToZero(*image, &lowest) == analysis::Lift::kKept)
      warning("getmap", "every pixel of %s holds %g: kept as it is, since moving the lowest content to 0 would "
                        "blank the image",
              source.GetName(), lowest);
   return image;
}

// Builds member i's image of the map n and stores it in t.fImage[i] (which
// must be empty). Returns false, with t unchanged, when the grid cannot be
// had, the file cannot be opened or the map cannot be read or made.
bool produce(Tandem &t, int i, const TString &n)
{
   CommonGrid grid;
   std::string why;
   if (!CommonGrid::Of(t.fResol, t.fXrange, t.fYrange, CommonGrid::kProductionMaps, &grid, &why)) {
      error("getmap", "%s", why.c_str());
      return false;
   }
   TFile *file = tandem_detail::memberFile(t, i, "getmap");
   if (!file)
      return false;
   try {
      std::unique_ptr<TH2D> source = tandem_detail::readMap(file, n, "getmap");
      if (!source)
         return false;
      const Long64_t need = 2 * sizeof(double) * ((Long64_t(source->GetNbinsX()) + 2) * (source->GetNbinsY() + 2));
      const Long64_t available = analysis::MemoryAvailable();
      if (available >= 0 && need > available) {
         error("getmap", "map %s of %d x %d pixels needs %s of memory to be worked on, only %s available", n.Data(),
               source->GetNbinsX(), source->GetNbinsY(), analysis::FormatBytes(double(need)).c_str(),
               analysis::FormatBytes(double(available)).c_str());
         return false;
      }
      std::unique_ptr<Raster> image = imageOf(t, i, *source, grid);
      t.fMapname[i] = n;
      t.fImage[i] = image.release();
      return true;
   } catch (const std::bad_alloc &) {
      error("getmap", "out of memory while producing map %s of member %d on the grid of %d x %d pixels", n.Data(),
            i + 1, grid.Nx(), grid.Ny());
      return false;
   }
}

// The caller's copy of a stored image; null (after an error line) when it
// cannot be had.
Raster *copyOf(const Raster &image)
{
   try {
      return new Raster(image);
   } catch (const std::bad_alloc &) {
      error("getmap", "out of memory while copying map %s", image.GetName());
      return nullptr;
   }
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
            return copyOf(*fImage[i]);
      } else {
         discardImage(i);
      }
      n = name;
   } else {
      if (fImage[i])
         return copyOf(*fImage[i]);
      if (fMapname[i].IsNull()) {
         error("getmap", "map name is missing!");
         return nullptr;
      }
      n = fMapname[i];
   }
   if (!produce(*this, i, n))
      return nullptr;
   return copyOf(*fImage[i]);
}

// ---- Helpers shared with the other parts of the pair ------------------------

namespace tandem_detail {

TFile *memberFile(const Tandem &t, int i, const char *method, std::string *unreadable)
{
   const InputLookup in = OpenInput(t.fFilename[i]);
   if (in.fStatus == InputStatus::kMissing)
      error("open", "unable to open input file %s", t.fFilename[i].Data());
   if (in.fStatus == InputStatus::kUnreadable) {
      if (unreadable)
         *unreadable = in.fName;
      else
         error(method, "unable to read input file %s as a ROOT file", in.fName.c_str());
   }
   return in.fFile;
}

std::unique_ptr<TH2D> readMap(TFile *file, const char *name, const char *method, bool *missing)
{
   if (missing)
      *missing = false;
   // An object already in memory is the file's (or a user's who read it):
   // it is copied, never taken. One read now is this function's own.
   TObject *before = file->GetList() ? file->GetList()->FindObject(name) : nullptr;
   TObject *obj = file->Get(name);
   if (!obj) {
      if (file->GetListOfKeys() && file->GetListOfKeys()->FindObject(name))
         error(method, "unable to read map %s from %s", name, file->GetName());
      else if (file->TestBit(TFile::kRecovered))
         error(method, "no map %s in %s, a damaged file that ROOT could only partly recover", name, file->GetName());
      else if (missing)
         *missing = true;
      return nullptr;
   }
   const bool own = obj != before;
   if (!obj->InheritsFrom(TH2::Class()) || obj->InheritsFrom(TH2Poly::Class())) {
      error(method, "object %s in %s is not a 2-D histogram", name, file->GetName());
      if (own)
         delete obj;
      return nullptr;
   }
   if (own && obj->IsA() == TH2D::Class()) {
      std::unique_ptr<TH2D> h(static_cast<TH2D *>(obj));
      h->SetDirectory(nullptr);
      return h;
   }
   std::unique_ptr<TH2D> copy = toDoubles(*static_cast<TH2 *>(obj));
   if (own)
      delete obj;
   return copy;
}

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
   const Long64_t ncells = (Long64_t(ax->GetNbins()) + 2) * (Long64_t(ay->GetNbins()) + 2);
   for (Long64_t b = 0; b < ncells; ++b)
      d->SetBinContent(b, h.GetBinContent(b));
   d->GetXaxis()->SetTitle(ax->GetTitle());
   d->GetYaxis()->SetTitle(ay->GetTitle());
   d->GetYaxis()->SetTitleOffset(ay->GetTitleOffset());
   d->SetEntries(h.GetEntries());
   return d;
}

} // namespace tandem_detail
