// Masks and cleaning: the members' cleaning masks (built automatically by a
// threshold search over "hamp" + "hbase", or installed by hand), the display
// mask on the common grid, and cropping by a polygon picked with the mouse.
#include "Tandem.h"
#include "Raster.h"
#include "TandemDetail.h"
#include "RasterIslands.h"

#include <TCanvas.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TH1D.h>
#include <TH2.h>
#include <TH2D.h>
#include <TH2Poly.h>
#include <TList.h>
#include <TROOT.h>
#include <TVirtualPad.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

using tandem_detail::gridUsable;
using tandem_detail::toDoubles;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The member's canvas by name: "c1" for index 0, "c2" for any other. The
// registry lookup may find some other object of that name first, so only a
// canvas will do. Null when there is none.
TCanvas *findCanvas(int i)
{
   const char *name = (i == 0) ? "c1" : "c2";
   TCanvas *c = dynamic_cast<TCanvas *>(gROOT->FindObject(name));
   if (!c)
      c = dynamic_cast<TCanvas *>(gROOT->GetListOfCanvases()->FindObject(name));
   return c;
}

// Reads the 2-D map `name` from file. The result owns a detached copy; the
// object read is deleted once copied, so that every call reads the file anew
// and the file keeps no copy in memory. Null when there is no such object
// (found is then false) or when it is not a 2-D histogram (after an error
// line for `method`).
std::unique_ptr<TH2D> readMap(TFile *file, const char *name, const char *method, bool &found)
{
   TObject *obj = file->Get(name);
   found = obj != nullptr;
   if (!obj)
      return nullptr;
   if (!obj->InheritsFrom(TH2::Class()) || obj->InheritsFrom(TH2Poly::Class())) {
      printf("Error in Tandem::%s - object %s in %s is not a 2-D histogram\n", method, name, file->GetName());
      return nullptr;
   }
   std::unique_ptr<TH2D> copy = toDoubles(*static_cast<TH2 *>(obj));
   delete obj;
   return copy;
}

// The mean of a projection over its full length, empty bins included; the
// projection is deleted.
double meanAndDelete(TH1D *p)
{
   const double mean = p->Integral("") / p->GetNbinsX();
   delete p;
   return mean;
}

} // namespace

// ---- Cleaning masks -------------------------------------------------------

Raster *Tandem::cleanup(int i)
{
   if (!checkMember("cleanup", i))
      return nullptr;
   TFile *file = open(fFilename[i]);
   if (!file)
      return nullptr;
   bool found = false;
   std::unique_ptr<TH2D> hbase = readMap(file, "hbase", "cleanup", found);
   if (!hbase)
      return nullptr;
   std::unique_ptr<TH2D> sum = readMap(file, "hamp", "cleanup", found);
   if (!sum)
      return nullptr;

   // S = hamp + hbase, in memory. Maps with other numbers of bins cannot be
   // added pixel by pixel (ROOT would merge them by position instead).
   const int nx = sum->GetNbinsX();
   const int ny = sum->GetNbinsY();
   if (hbase->GetNbinsX() != nx || hbase->GetNbinsY() != ny) {
      printf("Error in Tandem::cleanup - hbase has %d x %d bins, hamp %d x %d\n", hbase->GetNbinsX(),
             hbase->GetNbinsY(), nx, ny);
      return nullptr;
   }
   {
      // hot loop: bin by bin, flows included, as TH1::Add does (the sum's
      // statistics are not used: the mask made from it recomputes its own)
      const int ncells = (nx + 2) * (ny + 2);
      Double_t *s = sum->GetArray();
      const Double_t *b = hbase->GetArray();
      for (int k = 0; k < ncells; ++k)
         s[k] += 1.0 * b[k];
   }
   hbase.reset();

   // The projections are made in a private directory, with no current pad,
   // so that the lookup by name inside ROOT's projection calls re-uses only
   // this method's own projections (the edge ones replace the whole-map ones
   // of the same name) and never a user's histogram called "col1" or "row1".
   double level = 9999;
   {
      std::unique_ptr<TDirectory> scratch;
      {
         TDirectory::TContext detached(nullptr);
         scratch = std::make_unique<TDirectory>("tandem_cleanup", "");
      }
      TDirectory::TContext inScratch(scratch.get());
      TVirtualPad *savedPad = gPad;
      gPad = nullptr;
      struct RestorePad {
         TVirtualPad *pad;
         ~RestorePad() { gPad = pad; }
      } restorePad{savedPad};

      TH1D *cols = sum->ProjectionX("col1", 1, ny, "");
      if (!cols) {
         printf("Error in Tandem::cleanup - no column projection of hamp + hbase\n");
         return nullptr;
      }
      if (cols->Integral("") == 0) {
         delete cols;
         printf("Error in Tandem::cleanup - map is empty!\n");
         return nullptr;
      }
      // First and last occupied column (NaN counts as occupied).
      int c1 = 1;
      while (c1 < nx && cols->GetBinContent(c1) == 0)
         ++c1;
      int cN = nx;
      while (cN > 1 && cols->GetBinContent(cN) == 0)
         --cN;
      TH1D *rows = sum->ProjectionY("row1", 1, cN, "");
      if (!rows) {
         delete cols;
         printf("Error in Tandem::cleanup - no row projection of hamp + hbase\n");
         return nullptr;
      }
      int r1 = 1;
      while (r1 < ny && rows->GetBinContent(r1) == 0)
         ++r1;
      int rN = ny;
      while (rN > 1 && rows->GetBinContent(rN) == 0)
         --rN;

      // The rows and columns just inside the occupied area.
      TH1D *edges[4] = {sum->ProjectionX("row1", r1 + 1, r1 + 1, ""), sum->ProjectionY("col1", c1 + 1, c1 + 1, ""),
                        sum->ProjectionX("rowN", rN - 1, rN - 1, ""), sum->ProjectionY("colN", cN - 1, cN - 1, "")};
      if (rows != edges[0])
         delete rows;
      if (cols != edges[1])
         delete cols;
      bool complete = true;
      for (TH1D *p : edges) {
         if (!p) {
            complete = false;
            continue;
         }
         const double mean = meanAndDelete(p);
         if (mean < level) // a NaN mean changes nothing
            level = mean;
      }
      if (!complete) {
         printf("Error in Tandem::cleanup - no edge projection of hamp + hbase\n");
         return nullptr;
      }
   }

   Raster *m = nullptr;
   {
      TDirectory::TContext detached(nullptr);
      m = new Raster(*sum);
   }
   m->SetDirectory(nullptr);
   sum.reset();

   // The threshold search: every count is that of Despeckle(0) on a copy of
   // the map thresholded at the level tried, taken here from one pass over
   // the pixels sorted by value. Thresholding at a rising level again and
   // again leaves what one threshold at the last level leaves.
   const CleaningLevel search = SearchCleaningLevel(RasterIslands(*m), level);
   m->Threshold(search.fLevel, 0.0);
   m->Despeckle(10000);

   select_canvas(i);
   m->Draw("colz");
   setclean(i, m);
   discardImage(i);
   return m;
}

void Tandem::setclean(int i, Raster *m)
{
   if (!checkMember("setclean", i))
      return;
   // m may be one of the maps deleted below; then read a copy of it.
   std::unique_ptr<Raster> kept;
   if (m && (m == fClean[i] || m == fImage[i])) {
      TDirectory::TContext detached(nullptr);
      kept = std::make_unique<Raster>(*m);
      m = kept.get();
   }
   if (fClean[i]) {
      delete fClean[i];
      fClean[i] = nullptr;
      discardImage(i);
   }
   if (!m)
      return;
   TFile *file = open(fFilename[i]);
   if (!file) {
      printf("Error in Tandem::setclean - no raw images found!\n");
      return;
   }
   bool found = false;
   std::unique_ptr<TH2D> hmu = readMap(file, "hmu", "setclean", found);
   if (!found)
      printf("Error in Tandem::setclean - no hmu image found!\n");
   if (!hmu)
      return;
   Raster *clean = nullptr;
   {
      TDirectory::TContext detached(nullptr);
      clean = new Raster(*hmu);
   }
   clean->SetDirectory(nullptr);
   clean->Reset("");
   clean->Resample(m);
   fClean[i] = clean;
   discardImage(i);
}

Raster *Tandem::getclean(int i)
{
   if (!checkMember("getclean", i))
      return nullptr;
   if (!fClean[i])
      return nullptr;
   return new Raster(*fClean[i]);
}

// ---- Display mask ---------------------------------------------------------

void Tandem::setmask(const Raster *m)
{
   if (!m) {
      delete fMask;
      fMask = nullptr;
      return;
   }
   if (!gridUsable(*this, "setmask"))
      return;
   Raster *mask = nullptr;
   {
      TDirectory::TContext detached(nullptr);
      TH2D hmask("hmask", "mask image", fResol[0], fXrange[0], fXrange[1], fResol[1], fYrange[0], fYrange[1]);
      mask = new Raster(hmask);
   }
   mask->SetDirectory(nullptr);
   mask->Resample(m);
   // Replaced only now, so that m may be the mask in force.
   delete fMask;
   fMask = mask;
   discardImage(0);
   discardImage(1);
}

Raster *Tandem::getmask()
{
   if (!fMask)
      return nullptr;
   return new Raster(*fMask);
}

// ---- Polygon cropping -----------------------------------------------------

void Tandem::polycrop(int i, const char *name)
{
   if (!checkMember("polycrop", i))
      return;
   if (!name && !fImage[i]) {
      printf("Error in Tandem::polycrop - no image found!\n");
      return;
   }
   Raster *copy = getmap(i, name);
   if (!copy || !fImage[i]) {
      delete copy;
      printf("Error in Tandem::polycrop - image not available!\n");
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
   if (!sel || !sel->InheritsFrom("Raster"))
      return;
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

void Tandem::polycropper(int i)
{
   const char *cname = (i == 0) ? "c1" : "c2";
   TCanvas *canvas = findCanvas(i);
   if (!canvas) {
      printf("Error in Tandem::polycropper - no canvas %s found\n", cname);
      return;
   }
   TObject *obj = canvas->GetSelected();
   if (!obj || !obj->InheritsFrom("Raster")) {
      printf("Error in Tandem::polycropper - no map selected in canvas %s\n", cname);
      return;
   }
   Raster *sel = static_cast<Raster *>(obj);

   // The crop map: 1 everywhere on the clicked map's grid.
   TDirectory::TContext detached(nullptr);
   Raster crop(static_cast<const TH2D &>(*sel));
   crop.SetDirectory(nullptr);
   crop.Flood(1.0, -kInf, -kInf, kInf, kInf);
   const int nx = crop.GetNbinsX();
   const int ny = crop.GetNbinsY();

   // Boundary: each edge clears the bins that the straight line from the
   // centre of its start bin to the centre of its end bin passes through.
   // The start bin is set first so that the walk can start on it, the end
   // bin cleared so that the walk stops there (or at any bin an earlier edge
   // cleared). Walking moves x and y only toward the end bin, so it ends.
   long long count = 0;
   const size_t n = fPolygon.size();
   for (size_t k = 0; k < n; ++k) {
      const int x0 = fPolygon[k].first, y0 = fPolygon[k].second;
      const int x1 = fPolygon[(k + 1) % n].first, y1 = fPolygon[(k + 1) % n].second;
      crop.SetBinContent(crop.GetBin(x0, y0), 1.0);
      crop.SetBinContent(crop.GetBin(x1, y1), 0.0);
      ++count;
      const int sx = (x0 < x1) ? 1 : -1;
      const int sy = (y0 < y1) ? 1 : -1;
      // Position along the line in bins, counted in the direction of travel.
      double u = (x0 + 0.5) * sx;
      double v = (y0 + 0.5) * sy;
      const double s = std::fabs((y1 - y0) / ((x1 - x0) + 1e-9));
      int x = x0, y = y0;
      for (;;) {
         const int bin = crop.GetBin(x, y);
         if (!(crop.GetBinContent(bin) > 0))
            break;
         crop.SetBinContent(bin, 0.0);
         ++count;
         const double a = std::floor(1 + u) - u; // to the next x border
         const double b = std::floor(1 + v) - v; // to the next y border
         const double c = s * a;                 // y covered while crossing a in x
         if (b > c) {
            x += sx;
            u += a;
            v += c;
         } else if (c > b) {
            y += sy;
            v += b;
            u += b / s;
         } else {
            x += sx;
            y += sy;
            u += a;
            v += b;
         }
      }
   }

   // The boundary splits the bins still at 1 into the inside and the
   // outside; clear the smaller side.
   const long long limit = (static_cast<long long>(nx) * ny - count - 1) / 2;
   crop.Despeckle(static_cast<Int_t>(std::clamp<long long>(limit, INT_MIN, INT_MAX)));

   // A surviving corner bin means the outside survived: invert.
   const bool corner = crop.GetBinContent(crop.GetBin(1, 1)) > 0 || crop.GetBinContent(crop.GetBin(nx, 1)) > 0 ||
                       crop.GetBinContent(crop.GetBin(1, ny)) > 0 || crop.GetBinContent(crop.GetBin(nx, ny)) > 0;
   if (corner) {
      Raster t(crop);
      t.SetDirectory(nullptr);
      t.Flood(2.0, -kInf, -kInf, kInf, kInf)->Mask(&crop, 1, 0.0);
      crop.Add(&t, 1.0);
      crop.Shift(0, 0, -1.0);
   }

   for (int j = 0; j < 2; ++j) {
      if (sel != fImage[j])
         continue;
      sel->Mask(&crop, 0, 0.0);
      // setmask below discards the member's image; the canvas gets its own
      // copy of the cropped image, so that it goes on showing it.
      Raster *shown = new Raster(*sel);
      shown->SetDirectory(nullptr);
      shown->SetStats(0);
      shown->SetBit(kCanDelete);
      canvas->cd();
      shown->Draw("colz");
      canvas->Update();
      if (fMask)
         crop.Mask(fMask, 0, 0.0);
      setmask(&crop);
      break;
   }
}
