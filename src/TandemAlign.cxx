// Tandem's automatic alignment of member 1 onto member 0 (autolineup): reads
// the members' slope maps and footprints, runs AlignPair (RasterAlign.h),
// stores what it finds, reports it and shows the footprints overlaid.
#include "Tandem.h"
#include "Raster.h"
#include "RasterAlign.h"
#include "TandemDetail.h"
#include "TandemGrid.h"

#include <TCanvas.h>
#include <TDirectory.h>
#include <TExec.h>
#include <TFile.h>
#include <TH2.h>
#include <TH2D.h>
#include <TH2Poly.h>
#include <TList.h>
#include <TROOT.h>

#include <cmath>
#include <cstdio>
#include <memory>

using tandem_detail::error;

namespace {

constexpr const char *kMethod = "autolineup";

/// The 2-D histogram `name` of file f as a detached TH2D, or null (with an
/// error line when report is set) when there is none or it is not one.
std::unique_ptr<TH2D> readMap(TFile &f, const char *name, int member, bool report)
{
   TObject *obj = f.Get(name);
   // TH2Poly derives from TH2, but its bins are polygons rather than a regular grid, so it is
   // refused explicitly.
   if (!obj || !obj->InheritsFrom(TH2::Class()) || obj->InheritsFrom(TH2Poly::Class())) {
      if (report)
         error(kMethod, "member %d's file %s has no 2-D map %s", member + 1, f.GetName(), name);
      // An object in the file's list belongs to the file; one outside it has no other owner and
      // would leak on this early return.
      if (obj && !f.GetList()->FindObject(obj))
         delete obj;
      return nullptr;
   }
   return tandem_detail::toDoubles(*static_cast<const TH2 *>(obj));
}

/// Replaces the object `name` of the current directory by m (attached).
void keepInDirectory(Raster *m, const char *name)
{
   // The old object leaves the list before it is deleted, so the directory holds no dangling
   // pointer. Without a current directory the map simply stays detached.
   if (gDirectory) {
      if (TObject *old = gDirectory->GetList()->FindObject(name)) {
         gDirectory->GetList()->Remove(old);
         delete old;
      }
   }
   m->SetName(name);
   m->SetDirectory(gDirectory);
}

} // namespace

// Returns the figure of the alignment, or -1 on failure. Every failing return comes before the
// first assignment to a member's transform or chi, so a failed run leaves these as they were.
double Tandem::autolineup(const char *name)
{
   {
      // The grid itself is dropped at the end of this block; only the success of building it
      // matters, as an early check before any file is opened.
      tandem_detail::CommonGrid grid;
      std::string why;
      if (!tandem_detail::CommonGrid::Of(*this, tandem_detail::CommonGrid::kProductionMaps, &grid, &why)) {
         error(kMethod, "%s", why.c_str());
         return -1;
      }
   }
   // The first name available wins: the argument, member 2's map, member 1's map, then hmu. Only a
   // null argument falls through; an empty string is used as given.
   const TString mapname = name ? TString(name)
                                : !fMapname[1].IsNull() ? fMapname[1]
                                : !fMapname[0].IsNull() ? fMapname[0]
                                                        : TString("hmu");
   std::unique_ptr<TH2D> slope[2];
   std::unique_ptr<Raster> foot[2], cleaned[2];
   for (int i = 0; i < 2; ++i) {
      TDirectory::TContext detached(nullptr); // temporaries stay out of the user's directory
      if (fFilename[i].IsNull()) {
         // Messages count members from 1, so index 0 is reported as member 1.
         error(kMethod, "member %d has no file", i + 1);
         return -1;
      }
      TFile *f = open(fFilename[i]);
      if (!f)
         return -1; // open said why
      slope[i] = readMap(*f, mapname, i, true);
      if (!slope[i])
         return -1;
      if (fClean[i]) {
         foot[i].reset(new Raster(*fClean[i]));
      } else {
         // Reading quietly here lets the single message below cover either map being absent.
         std::unique_ptr<TH2D> amp = readMap(*f, "hamp", i, false), base = readMap(*f, "hbase", i, false);
         if (!amp || !base) {
            error(kMethod, "member %d has no cleaning mask and no hamp and hbase maps to find its footprint", i + 1);
            return -1;
         }
         foot[i].reset(FootprintFromSum(*amp, *base));
         if (!foot[i]) {
            error(kMethod, "member %d's hamp + hbase gives no footprint (grids differ or the sum is constant)",
                  i + 1);
            return -1;
         }
      }
      // Detached so that the unique_ptr is the sole owner; a directory would also delete the
      // histogram when it is itself deleted.
      foot[i]->SetDirectory(nullptr);
      cleaned[i].reset(new Raster(*slope[i]));
      cleaned[i]->SetDirectory(nullptr);
      cleaned[i]->Mask(foot[i].get(), 0, 0.0);
   }

   // The input holds bare pointers into cleaned and foot, which must therefore outlive the
   // AlignPair call.
   AlignInput in;
   for (int i = 0; i < 2; ++i) {
      in.slope[i] = cleaned[i].get();
      in.footprint[i] = foot[i].get();
      in.geometry[i] = MemberGeometry{fXscale[i], fYscale[i], fRotation[i], fXshift[i], fYshift[i]};
      in.chi[i] = fChi[i];
   }
   in.nx = fResol[0];
   in.ny = fResol[1];
   in.x0 = fXrange[0];
   in.x1 = fXrange[1];
   in.y0 = fYrange[0];
   in.y1 = fYrange[1];
   in.mask = fMask;
   const AlignResult r = AlignPair(in);
   if (!r.ok) {
      error(kMethod, "%s; member 2's transform is left as it was", r.error.c_str());
      return -1;
   }

   fXscale[1] = r.geometry.sx;
   fYscale[1] = r.geometry.sy;
   // fmod keeps the sign, so the stored angle lies within one turn either way: 7 rad becomes about
   // 0.717, and -7 rad about -0.717.
   fRotation[1] = std::fmod(r.geometry.theta, 2 * tandem_detail::kPi);
   fXshift[1] = r.geometry.dx;
   fYshift[1] = r.geometry.dy;
   // Both members get the same offset, so their chi difference is kept: 0.10 and 0.30 with an
   // offset of 0.05 become 0.15 and 0.35.
   fChi[0] += r.chiOffset;
   fChi[1] += r.chiOffset;
   // Member 2's image was made with the earlier transform, so it must not outlive the new one.
   discardImage(1);

   const double deg = 1 / tandem_detail::kDegree;
   printf("autolineup: zoom %.6f +- %.6f, rotation %.4f +- %.4f degrees, shift (%.5f +- %.5f, %.5f +- %.5f) mm, "
          "chi offset %.4f +- %.4f degrees (chi %.4f, %.4f degrees), figure %.4g over %d loops, %d steps%s\n",
          r.zoom, r.sigmaZoom, fRotation[1] * deg, r.sigmaRotation * deg, fXshift[1], r.sigmaDx, fYshift[1],
          r.sigmaDy, r.chiOffset * deg, r.sigmaChi * deg, fChi[0] * deg, fChi[1] * deg, r.figure, r.blocks,
          r.iterations, r.roundFootprint ? ", round footprint" : "");
   fflush(stdout);

   // The footprints overlaid in "c1", as lineup shows the images.
   auto *c1 = dynamic_cast<TCanvas *>(gROOT->GetListOfCanvases()->FindObject("c1"));
   if (c1) {
      // Serves only as a template for the axes of both overlays. It is detached because it lives
      // on the stack and the directory must not keep a pointer to it.
      TH2D grid("hmap", "", fResol[0], fXrange[0], fXrange[1], fResol[1], fYrange[0], fYrange[1]);
      grid.SetDirectory(nullptr);
      Raster *shown[2];
      for (int i = 0; i < 2; ++i) {
         {
            TDirectory::TContext detached(nullptr);
            shown[i] = new Raster(grid);
         }
         shown[i]->SetTitle(i == 0 ? "footprints: member 1, member 2 as found" : "footprint of member 2");
         // Member 1 is the reference and keeps its input geometry; member 2 takes the values just
         // stored.
         const MemberGeometry g =
            i == 0 ? in.geometry[0] : MemberGeometry{fXscale[1], fYscale[1], fRotation[1], fXshift[1], fYshift[1]};
         WarpThrough(*shown[i], *foot[i], g.Map());
         shown[i]->SetStats(0);
      }
      // From here the current directory, if there is one, owns the overlays; a second run replaces
      // the earlier pair by name.
      keepInDirectory(shown[0], "footprint1");
      keepInDirectory(shown[1], "footprint2");
      // The palette switches stay in the canvas, which deletes them when it
      // is cleared or deleted (drawing footprint1 clears it first).
      TExec *pal1 = new TExec("pal1", "Tandem::select_palette(0);");
      TExec *pal2 = new TExec("pal2", "Tandem::select_palette(1);");
      c1->cd(0);
      // The pad paints in the order of drawing, so pal2 must come between the two maps to give
      // footprint2 its own palette. pal1 comes last to switch back, so that the next repaint
      // starts footprint1 with palette 0.
      shown[0]->Draw("colz");
      pal2->Draw("");
      shown[1]->Draw("col same0");
      pal1->Draw("");
      pal1->SetBit(kCanDelete);
      pal2->SetBit(kCanDelete);
      c1->Update();
   }
   return r.figure;
}
