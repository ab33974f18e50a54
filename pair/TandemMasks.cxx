// Masks and cleaning: the members' cleaning masks (built automatically by a
// threshold search over "hamp" + "hbase", or installed by hand), the display
// mask on the common grid, and cropping by a polygon picked with the mouse.
#include "Tandem.h"
#include "Raster.h"
#include "MaskOps.h"
#include "TandemConsole.h"
#include "TandemDisplay.h"
#include "TandemMaps.h"
#include "CommonGrid.h"

#include <TCanvas.h>
#include <TFile.h>
#include <TH2D.h>
#include <TList.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using analysis::CleaningResult;
using analysis::CommonGrid;
using analysis::CountNonZero;
using analysis::DetachedCopy;
using tandem_detail::error;
using tandem_detail::findCanvas;
using tandem_detail::readMap;

namespace {

// The cleaning search's outcome as the pair reports it: the mask, or null
// after one error line.
std::unique_ptr<Raster> cleaningMask(TFile *file)
{
   // both maps' blocks decompressed together: twelve at 3400 x 3400 pixels;
   // whatever the reads below do not take is dropped on the way out
   struct Drop {
      ~Drop() { tandem_detail::DropReadAhead(); }
   } drop;
   tandem_detail::ReadMapsTogether(file, {"hbase", "hamp"});
   std::unique_ptr<TH2D> hbase = readMap(file, "hbase", "cleanup");
   if (!hbase)
      return nullptr;
   // the sum is made in hamp's own array
   std::unique_ptr<Raster> hamp = tandem_detail::readRaster(file, "hamp", "cleanup");
   if (!hamp)
      return nullptr;
   CleaningResult r = analysis::BuildCleaningMask(std::move(hamp), *hbase);
   if (r.fStatus == CleaningResult::kEmpty)
      error("cleanup", "map is empty!");
   else if (r.fStatus != CleaningResult::kMask)
      error("cleanup", "%s", r.fWhy.c_str());
   return std::move(r.fMask);
}

} // namespace

// ---- Cleaning masks -------------------------------------------------------

Raster *Tandem::cleanup(int i)
{
   if (!checkMember("cleanup", i))
      return nullptr;
   TFile *file = tandem_detail::memberFile(*this, i, "cleanup");
   if (!file)
      return nullptr;
   std::unique_ptr<Raster> m;
   try {
      m = cleaningMask(file);
   } catch (const std::bad_alloc &) {
      error("cleanup", "out of memory while building the cleaning mask of member %d", i + 1);
      return nullptr;
   }
   if (!m)
      return nullptr;
   // Installed first: a mask that cannot be installed is not handed out.
   setclean(i, m.get());
   if (!fClean[i])
      return nullptr;
   select_canvas(i);
   m->Draw("colz");
   discardImage(i);
   return m.release();
}

void Tandem::setclean(int i, Raster *m)
{
   if (!checkMember("setclean", i))
      return;
   if (m && CountNonZero(*m) == 0) {
      error("setclean", "mask %s excludes every pixel; no cleaning mask installed", m->GetName());
      return;
   }
   // m may be one of the maps deleted below; then read a copy of it.
   std::unique_ptr<Raster> kept;
   if (m && (m == fClean[i] || m == fImage[i])) {
      kept = DetachedCopy(*m);
      m = kept.get();
   }
   if (fClean[i]) {
      delete fClean[i];
      fClean[i] = nullptr;
      discardImage(i);
   }
   if (!m)
      return;
   std::string unreadable;
   TFile *file = tandem_detail::memberFile(*this, i, "setclean", &unreadable);
   if (!file) {
      if (unreadable.empty())
         error("setclean", "no raw images found!");
      else
         error("setclean", "no raw images found! (%s is not a readable ROOT file)", unreadable.c_str());
      return;
   }
   try {
      bool missing = false;
      // the map read is the mask's grid and settings; its contents go
      std::unique_ptr<Raster> clean = tandem_detail::readRaster(file, "hmu", "setclean", &missing);
      if (missing)
         error("setclean", "no hmu image found!");
      if (!clean)
         return;
      clean->Reset("");
      clean->Resample(m);
      if (CountNonZero(*clean) == 0) {
         error("setclean", "mask %s excludes every pixel of the hmu grid; no cleaning mask installed", m->GetName());
         return;
      }
      fClean[i] = clean.release();
      discardImage(i);
   } catch (const std::bad_alloc &) {
      error("setclean", "out of memory while installing the cleaning mask of member %d", i + 1);
   }
}

Raster *Tandem::getclean(int i)
{
   if (!checkMember("getclean", i))
      return nullptr;
   if (!fClean[i])
      return nullptr;
   try {
      return new Raster(*fClean[i]);
   } catch (const std::bad_alloc &) {
      error("getclean", "out of memory while copying the cleaning mask of member %d", i + 1);
      return nullptr;
   }
}

// ---- Display mask ---------------------------------------------------------

void Tandem::setmask(const Raster *m)
{
   if (!m) {
      delete fMask;
      fMask = nullptr;
      return;
   }
   CommonGrid grid;
   std::string why;
   if (!CommonGrid::Of(fResol, fXrange, fYrange, 2, &grid, &why)) {
      error("setmask", "%s", why.c_str());
      return;
   }
   if (CountNonZero(*m) == 0) {
      error("setmask", "mask %s excludes every pixel; display mask left as it was", m->GetName());
      return;
   }
   try {
      std::unique_ptr<Raster> mask = DetachedCopy(*grid.Histogram("hmask", "mask image"));
      mask->Resample(m);
      if (CountNonZero(*mask) == 0) {
         error("setmask", "mask %s excludes every pixel of the common grid; display mask left as it was",
               m->GetName());
         return;
      }
      // Replaced only now, so that m may be the mask in force.
      delete fMask;
      fMask = mask.release();
      discardImage(0);
      discardImage(1);
   } catch (const std::bad_alloc &) {
      error("setmask", "out of memory while making the display mask");
   }
}

Raster *Tandem::getmask()
{
   if (!fMask)
      return nullptr;
   try {
      return new Raster(*fMask);
   } catch (const std::bad_alloc &) {
      error("getmask", "out of memory while copying the display mask");
      return nullptr;
   }
}

// ---- Polygon cropping -----------------------------------------------------

void Tandem::polycrop(int i, const char *name)
{
   if (!checkMember("polycrop", i))
      return;
   if (!name && !fImage[i]) {
      error("polycrop", "no image found!");
      return;
   }
   Raster *copy = getmap(i, name);
   if (!copy || !fImage[i]) {
      delete copy;
      error("polycrop", "image not available!");
      return;
   }
   delete copy;

   TCanvas *canvas = select_canvas(i);
   fPolygon.clear();
   canvas->DeleteExec("polypicker");
   canvas->AddExec("polypicker", i == 0 ? "Tandem::polypicker(0);" : "Tandem::polypicker(1);");
   fImage[i]->SetStats(0);
   fImage[i]->Draw("colz");
   canvas->Update();
   printf("Use the mouse to pick the vertices of the cropping polygon\n"
          "in window c%d, then click the middle mouse button to terminate.\n"
          "The polygon will close itself by connecting the last vertex\n"
          "to the first.\n",
          i + 1);
   printf("waiting...");
   fflush(stdout);
   fPicking = this;
}

namespace {

// Whether member i's image, on which the polygon is being picked, is no
// longer shown in its canvas.
bool imageGone(const Tandem &t, int i, TCanvas &canvas)
{
   const Raster *image = t.fImage[i == 0 ? 0 : 1];
   return !image || !canvas.GetListOfPrimitives()->FindObject(image);
}

} // namespace

void Tandem::polypicker(int i)
{
   TCanvas *canvas = findCanvas(i);
   if (!canvas)
      return;
   if (!fPicking) {
      // A hook that outlived its picking (the pair is gone, or the polygon
      // was closed in the other canvas): it has nothing to act on.
      canvas->DeleteExec("polypicker");
      return;
   }
   TObject *sel = canvas->GetSelected();
   if (!sel || !sel->InheritsFrom("Raster")) {
      // Events over anything but a map are ignored, except the closing
      // click once the image being cropped is gone (discarded by a geometry
      // setter, say): the polygon has nothing left to crop.
      if (canvas->GetEvent() == kButton2Up && imageGone(*fPicking, i, *canvas)) {
         canvas->DeleteExec("polypicker");
         error("polypicker", "image %d was discarded while its polygon was picked; the polygon of %ld vertices is "
                             "dropped",
               i + 1, static_cast<long>(fPicking->fPolygon.size()));
         fPicking->fPolygon.clear();
         fPicking = nullptr;
      }
      return;
   }
   switch (canvas->GetEvent()) {
   case kButton1Down: {
      const double x = canvas->AbsPixeltoX(canvas->GetEventX());
      const double y = canvas->AbsPixeltoY(canvas->GetEventY());
      Raster *map = static_cast<Raster *>(sel);
      const int bx = map->GetXaxis()->FindBin(x);
      const int by = map->GetYaxis()->FindBin(y);
      fPicking->fPolygon.emplace_back(bx, by);
      printf("cropping polygon vertex %ld (%d,%d)\n", static_cast<long>(fPicking->fPolygon.size()), bx, by);
      fflush(stdout);
      break;
   }
   case kButton2Up: {
      printf("polygon closed, cropping...");
      fflush(stdout);
      canvas->DeleteExec("polypicker");
      fPicking->polycropper(i);
      printf("done.\n");
      fflush(stdout);
      fPicking = nullptr;
      break;
   }
   default: break;
   }
}

namespace {

// Blanks member image `image` outside the crop, gives the canvas a copy of it
// to show, and makes the crop, limited to the display mask, the display
// mask. A crop that keeps no pixel changes nothing.
void applyCrop(Tandem &t, Raster &image, TCanvas &canvas, const Raster &crop)
{
   std::unique_ptr<Raster> limited;
   const Raster *mask = &crop;
   if (t.fMask) {
      limited = DetachedCopy(crop);
      limited->Mask(t.fMask, 0, 0.0);
      mask = limited.get();
   }
   if (CountNonZero(*mask) == 0) {
      error("polycropper", "the polygon of %ld vertices keeps no pixel%s; display mask left as it was",
            static_cast<long>(t.fPolygon.size()), t.fMask ? " of the display mask" : "");
      return;
   }
   image.Mask(&crop, 0, 0.0);
   // setmask below discards the member's image; the canvas gets its own
   // copy of the cropped image, so that it goes on showing it.
   Raster *shown = DetachedCopy(image).release();
   shown->SetStats(0);
   shown->SetBit(kCanDelete);
   canvas.cd();
   shown->Draw("colz");
   canvas.Update();
   t.setmask(mask);
}

} // namespace

void Tandem::polycropper(int i)
{
   const char *cname = (i == 0) ? "c1" : "c2";
   TCanvas *canvas = findCanvas(i);
   if (!canvas) {
      error("polycropper", "no canvas %s found", cname);
      return;
   }
   TObject *obj = canvas->GetSelected();
   if (!obj || !obj->InheritsFrom("Raster")) {
      error("polycropper", "no map selected in canvas %s", cname);
      return;
   }
   Raster *sel = static_cast<Raster *>(obj);
   try {
      const std::unique_ptr<Raster> crop = analysis::CropToPolygon(*sel, fPolygon);
      // The crop takes effect only on a member's current image.
      for (int j = 0; j < 2; ++j)
         if (sel == fImage[j]) {
            applyCrop(*this, *sel, *canvas, *crop);
            break;
         }
   } catch (const std::bad_alloc &) {
      error("polycropper", "out of memory while cropping in canvas %s", cname);
   }
}
