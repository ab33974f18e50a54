// Tandem's automatic alignment of member 1 onto member 0 (autolineup): reads
// the members' slope maps and footprints, runs AlignPair (PairAlignment.h),
// stores what it finds, reports it and shows the footprints overlaid.
#include "Tandem.h"
#include "Raster.h"
#include "PairAlignment.h"
#include "TandemConsole.h"
#include "TandemMaps.h"
#include "Units.h"
#include "TandemRecord.h"
#include "CommonGrid.h"

#include <TCanvas.h>
#include <TDirectory.h>
#include <TExec.h>
#include <TGraph.h>
#include <TLegend.h>
#include <TFile.h>
#include <TH2.h>
#include <TH2D.h>
#include <TList.h>
#include <TROOT.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

using tandem_detail::error;
using analysis::AffineMap;
using analysis::AlignInput;
using analysis::AlignLimits;
using analysis::AlignResult;
using analysis::MemberGeometry;
using analysis::AlignPair;
using analysis::FootprintFromSum;
using analysis::WarpThrough;

namespace {

constexpr const char *kMethod = "autolineup";

/// The 2-D map `name` of file f as a detached TH2D (tandem_detail::readMap,
/// which reports a damaged record or an object of another type), or null.
/// A map that is not there sets *missing and, when report is set, gets this
/// method's own line.
std::unique_ptr<TH2D> readMap(TFile &f, const char *name, int member, bool report, bool *missing)
{
   std::unique_ptr<TH2D> h = tandem_detail::readMap(&f, name, kMethod, missing);
   if (!h && *missing && report)
      error(kMethod, "member %d's file %s has no 2-D map %s", member + 1, f.GetName(), name);
   return h;
}

/// readMap, but the map read straight into a Raster (tandem_detail::readRaster:
/// the same contents, without a copy of a map at the raw size).
std::unique_ptr<Raster> readSlope(TFile &f, const char *name, int member, bool *missing)
{
   std::unique_ptr<Raster> r = tandem_detail::readRaster(&f, name, kMethod, missing);
   if (!r && *missing)
      error(kMethod, "member %d's file %s has no 2-D map %s", member + 1, f.GetName(), name);
   return r;
}

/// Replaces the object `name` of the current directory by m (attached).
void keepInDirectory(Raster *m, const char *name)
{
   if (gDirectory) {
      if (TObject *old = gDirectory->GetList()->FindObject(name)) {
         gDirectory->GetList()->Remove(old);
         delete old;
      }
   }
   m->SetName(name);
   m->SetDirectory(gDirectory);
}

/// One member's inputs to the alignment: its raw footprint and its slope
/// map cleaned by the footprint (zero off it), both detached.
struct MemberMaps {
   std::unique_ptr<Raster> foot, cleaned;
};

/// Member i's raw footprint: a copy of its cleaning mask when it has one,
/// otherwise the footprint of its file's hamp + hbase maps; null (with an
/// error line) when there is neither.
std::unique_ptr<Raster> footprintOf(TFile &f, const Raster *clean, int i)
{
   if (clean)
      return std::unique_ptr<Raster>(new Raster(*clean));
   bool ampMissing = false, baseMissing = false;
   // read as a Raster, which FootprintFromSum copies in one block
   std::unique_ptr<Raster> amp = tandem_detail::readRaster(&f, "hamp", kMethod, &ampMissing);
   std::unique_ptr<TH2D> base = readMap(f, "hbase", i, false, &baseMissing);
   if (!amp || !base) {
      if ((!amp && ampMissing) || (!base && baseMissing)) // otherwise readMap said what is wrong
         error(kMethod, "member %d has no cleaning mask and no hamp and hbase maps to find its footprint", i + 1);
      return nullptr;
   }
   std::unique_ptr<Raster> foot(FootprintFromSum(*amp, *base));
   if (!foot)
      error(kMethod, "member %d's hamp + hbase gives no footprint (grids differ or the sum is constant)", i + 1);
   return foot;
}

/// Reads member i's map `mapname` and footprint from its file into m;
/// false (open or an error line said why) when one of them is missing.
bool readMember(Tandem &t, int i, const char *mapname, MemberMaps &m)
{
   TDirectory::TContext detached(nullptr); // temporaries stay out of the user's directory
   if (t.fFilename[i].IsNull()) {
      error(kMethod, "member %d has no file", i + 1);
      return false;
   }
   TFile *f = tandem_detail::memberFile(t, i, kMethod);
   if (!f)
      return false; // memberFile said why
   bool missing = false;
   m.cleaned = readSlope(*f, mapname, i, &missing);
   if (!m.cleaned)
      return false;
   m.foot = footprintOf(*f, t.fClean[i], i);
   if (!m.foot)
      return false;
   m.foot->SetDirectory(nullptr);
   m.cleaned->SetDirectory(nullptr);
   m.cleaned->Mask(m.foot.get(), 0, 0.0);
   return true;
}

/// Member i's geometry as the pair records it.
MemberGeometry geometryOf(const Tandem &t, int i)
{
   return tandem_detail::transformOf(t, i);
}

/// The alignment's input from the members' maps and the pair's record
/// (geometries, chi angles, common grid, display mask).
AlignInput alignInput(const Tandem &t, const MemberMaps maps[2])
{
   AlignInput in;
   for (int i = 0; i < 2; ++i) {
      in.slope[i] = maps[i].cleaned.get();
      in.footprint[i] = maps[i].foot.get();
      in.geometry[i] = geometryOf(t, i);
      in.chi[i] = t.fChi[i];
   }
   in.nx = t.fResol[0];
   in.ny = t.fResol[1];
   in.x0 = t.fXrange[0];
   in.x1 = t.fXrange[1];
   in.y0 = t.fYrange[0];
   in.y1 = t.fYrange[1];
   in.mask = t.fMask;
   return in;
}

/// Records the fit r: member 2's new geometry (rotation within one turn),
/// the chi offset added to both angles, and for fitchi the covariance of
/// the zoom, rotation and shifts (the reported sigmas with the fit's
/// correlations) with the transforms it holds for.
void storeFit(Tandem &t, const AlignResult &r)
{
   t.fXscale[1] = r.geometry.sx;
   t.fYscale[1] = r.geometry.sy;
   t.fRotation[1] = std::fmod(r.geometry.theta, 2 * image::kPi);
   t.fXshift[1] = r.geometry.dx;
   t.fYshift[1] = r.geometry.dy;
   t.fChi[0] += r.chiOffset;
   t.fChi[1] += r.chiOffset;
   const double sig[4] = {r.sigmaZoom, r.sigmaRotation, r.sigmaDx, r.sigmaDy};
   double cov[4][4];
   for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b)
         cov[a][b] = (a == b ? 1.0 : r.correlation[a][b]) * sig[a] * sig[b];
   tandem_detail::keepAlignment(t, cov);
}

/// What the fit r set aside, for the summary line: ", N loops and M pixels
/// set aside" (either part left out when 0), or "" when nothing was.
std::string setAside(const AlignResult &r)
{
   char buf[120] = "";
   if (r.loopsSetAside > 0 && r.pixelsRepaired > 0)
      snprintf(buf, sizeof buf, ", %d loops and %ld pixels set aside", r.loopsSetAside, r.pixelsRepaired);
   else if (r.loopsSetAside > 0)
      snprintf(buf, sizeof buf, ", %d loops set aside", r.loopsSetAside);
   else if (r.pixelsRepaired > 0)
      snprintf(buf, sizeof buf, ", %ld pixels set aside", r.pixelsRepaired);
   return buf;
}

/// Prints the summary line "autolineup: ..." of the fit r as recorded.
void printSummary(const Tandem &t, const AlignResult &r)
{
   const double deg = 1 / image::kDegree;
   printf("autolineup: zoom %.6f +- %.6f, rotation %.4f +- %.4f degrees, shift (%.5f +- %.5f, %.5f +- %.5f) mm, "
          "chi offset %.4f +- %.4f degrees (chi %.4f, %.4f degrees), figure %.4g over %d loops, %d steps%s"
          "%s\n",
          r.zoom, r.sigmaZoom, t.fRotation[1] * deg, r.sigmaRotation * deg, t.fXshift[1], r.sigmaDx, t.fYshift[1],
          r.sigmaDy, r.chiOffset * deg, r.sigmaChi * deg, t.fChi[0] * deg, t.fChi[1] * deg, r.noise, r.blocks,
          r.iterations, r.roundFootprint ? ", round footprint" : "", setAside(r).c_str());
   fflush(stdout);
}

/// Member i's raw footprint seen through geometry g on the common grid, as
/// a new detached map titled for the overlay.
Raster *shownFootprint(const analysis::CommonGrid &grid, const Raster &foot, const MemberGeometry &g, int i)
{
   Raster *shown;
   {
      TDirectory::TContext detached(nullptr);
      shown = new Raster(*grid.Histogram("hmap", ""));
   }
   shown->SetTitle(i == 0 ? "footprints: member 1, member 2 as found" : "footprint of member 2");
   WarpThrough(*shown, foot, g.Map());
   shown->SetStats(0);
   return shown;
}

/// The outline of footprint m (the pixels on it with a side neighbour off
/// it) as a graph of points in colour `colour`, named `name`.
TGraph *outlineOf(const Raster &m, const char *name, const char *title, int colour)
{
   auto *g = new TGraph();
   const int nx = m.GetNbinsX(), ny = m.GetNbinsY(), W = nx + 2;
   const double *a = m.GetArray();
   // the frame (under- and overflow) counts as off the footprint
   auto on = [&](int i, int j) { return i >= 1 && i <= nx && j >= 1 && j <= ny && a[(size_t)j * W + i] != 0; };
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i)
         if (on(i, j) && (!on(i - 1, j) || !on(i + 1, j) || !on(i, j - 1) || !on(i, j + 1)))
            g->AddPoint(m.GetXaxis()->GetBinCenter(i), m.GetYaxis()->GetBinCenter(j));
   g->SetName(name);
   g->SetTitle(title);
   g->SetMarkerStyle(1);
   g->SetMarkerColor(colour);
   g->SetLineColor(colour);
   g->SetFillColor(colour); // the legend's box
   g->SetBit(kCanDelete);
   return g;
}

/// The picture's grid for the footprints: the common grid, or where that is
/// finer than kPictureMax pixels across, the same range binned k x k (k the
/// smallest whole number that brings it within kPictureMax), so that the
/// picture's cost does not grow with a detector-sized grid while a window
/// shows no more pixels than that anyway.
constexpr int kPictureMax = 850;
analysis::CommonGrid pictureGrid(const Tandem &t, const analysis::CommonGrid &grid)
{
   const int n = std::max(grid.Nx(), grid.Ny());
   if (n <= kPictureMax)
      return grid;
   const int k = (n + kPictureMax - 1) / kPictureMax;
   analysis::CommonGrid coarse;
   std::string why;
   if (!analysis::CommonGrid::Make(std::max(1, grid.Nx() / k), std::max(1, grid.Ny() / k), t.fXrange[0],
                                   t.fXrange[1], t.fYrange[0], t.fYrange[1], 1, &coarse, &why))
      return grid;
   return coarse;
}

/// The footprints in canvas c1: member 1's map (its stored image of
/// `mapname`, or else its footprint) with the outlines of member 1's
/// footprint through its geometry (red, "outline1") and of member 2's
/// through the one found (black, "outline2") over it, and a legend. The
/// footprints are kept in the current directory as "footprint1" and
/// "footprint2", on the picture's grid (pictureGrid).
void showFootprints(TCanvas &c1, const Tandem &t, const analysis::CommonGrid &common, const MemberGeometry &g0,
                    const MemberMaps maps[2], const TString &mapname)
{
   const analysis::CommonGrid grid = pictureGrid(t, common);
   Raster *shown[2] = {shownFootprint(grid, *maps[0].foot, g0, 0),
                       shownFootprint(grid, *maps[1].foot, geometryOf(t, 1), 1)};
   keepInDirectory(shown[0], "footprint1");
   keepInDirectory(shown[1], "footprint2");
   // member 1's stored image of the map, when there is one (making one here
   // would change the pair's images)
   Raster *back = t.fImage[0] && t.fMapname[0] == mapname ? new Raster(*t.fImage[0]) : nullptr;
   c1.cd(0);
   c1.Clear();
   if (back) {
      back->SetDirectory(nullptr);
      back->SetTitle(Form("member 1's %s with the footprints' outlines", mapname.Data()));
      back->SetStats(0);
      back->SetBit(kCanDelete);
      back->Draw("colz");
   } else {
      shown[0]->Draw("colz");
   }
   TGraph *o1 = outlineOf(*shown[0], "outline1", "member 1's footprint", kRed);
   TGraph *o2 = outlineOf(*shown[1], "outline2", "member 2's footprint as found", kBlack);
   o1->Draw("P same");
   o2->Draw("P same");
   auto *legend = new TLegend(0.13, 0.11, 0.62, 0.2); // below the plate, clear of the title
   legend->SetName("outlines");
   legend->AddEntry(o1, o1->GetTitle(), "f");
   legend->AddEntry(o2, o2->GetTitle(), "f");
   legend->SetBit(kCanDelete);
   legend->Draw();
   c1.Update();
}

} // namespace

double Tandem::autolineup(const char *name)
{
   analysis::CommonGrid grid;
   {
      std::string why;
      if (!analysis::CommonGrid::Of(fResol, fXrange, fYrange, analysis::CommonGrid::kProductionMaps, &grid, &why)) {
         error(kMethod, "%s", why.c_str());
         return -1;
      }
   }
   const TString mapname = name ? TString(name)
                                : !fMapname[1].IsNull() ? fMapname[1]
                                : !fMapname[0].IsNull() ? fMapname[0]
                                                        : TString("hmu");
   // The fit moves member 2 by a zoom, turn and shift: a skew in force
   // would stay unmeasured.
   if (fSkew[1] != 0) {
      error(kMethod, "member 2 starts skewed (skew %g), which the fit cannot measure; remove the skew first",
            fSkew[1]);
      return -1;
   }
   MemberMaps maps[2];
   std::unique_ptr<AlignInput> in;
   AlignResult r;
   try {
      // the six maps (three with cleaning masks) decompress side by side
      // while they are read one after another
      for (int i = 0; i < 2; ++i) {
         std::vector<TString> names = {mapname};
         if (!fClean[i]) {
            names.push_back("hamp");
            names.push_back("hbase");
         }
         tandem_detail::ReadAheadMaps(*this, i, names);
      }
      for (int i = 0; i < 2; ++i)
         if (!readMember(*this, i, mapname, maps[i])) {
            tandem_detail::DropReadAhead();
            return -1;
         }
      tandem_detail::DropReadAhead();
      in.reset(new AlignInput(alignInput(*this, maps)));
      r = AlignPair(*in);
   } catch (const std::bad_alloc &) {
      error(kMethod, "out of memory for the alignment on the grid of %d x %d pixels; member 2's transform is left as it was",
            fResol[0], fResol[1]);
      return -1;
   }
   if (!r.ok) {
      error(kMethod, "%s; member 2's transform is left as it was", r.error.c_str());
      return -1;
   }
   storeFit(*this, r);
   // "c2" showing member 2's image, or the empty frame a discarded image
   // leaves there (a setter discards it), shows member 2's image made with
   // the transform found; a canvas showing anything else is left alone.
   auto *c2 = dynamic_cast<TCanvas *>(gROOT->GetListOfCanvases()->FindObject("c2"));
   bool shown = c2 && fImage[1] && c2->GetListOfPrimitives()->FindObject(fImage[1]);
   if (c2 && !shown) {
      shown = true;
      for (TObject *o : *c2->GetListOfPrimitives())
         if (!o->InheritsFrom("TFrame") && std::string(o->GetName()) != "title")
            shown = false;
   }
   discardImage(1);
   printSummary(*this, r);
   if (shown) {
      try {
         std::unique_ptr<Raster> copy(getmap(1, mapname));
         if (copy && fImage[1]) {
            c2->cd(0);
            fImage[1]->Draw("colz");
            c2->Update();
         }
      } catch (const std::bad_alloc &) {
         error(kMethod, "out of memory for member 2's image in c2");
      }
   }
   if (auto *c1 = dynamic_cast<TCanvas *>(gROOT->GetListOfCanvases()->FindObject("c1"))) {
      try {
         showFootprints(*c1, *this, grid, in->geometry[0], maps, mapname);
      } catch (const std::bad_alloc &) {
         // the fit is stored and reported; only its picture is missing
         error(kMethod, "out of memory for the footprints' picture in c1");
      }
   }
   return r.noise;
}
