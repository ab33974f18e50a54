// Tandem's gradient-field analysis: the curl-minimisation dialogue over the
// chi angles (uncurl) and its automatic form (fitchi), the loop-corrected
// curl map (zerocurl), the divergence (divergence) and the sample's height
// map (surface). The computing is done by GradientField.h; the methods here
// check the maps, print, draw and read the console around it.
//
// The first map is the measured x component (member 0), the second the
// measured y component (member 1). With X and Y the two maps masked by each
// other's zero pattern and chi0, chi1 the members' chi angles, the field is
//    x component = -(cos chi0 X + sin chi0 Y),
//    y component =   sin chi1 X - cos chi1 Y.
#include "Tandem.h"
#include "GradientField.h"
#include "Raster.h"
#include "TandemConsole.h"
#include "TandemDisplay.h"
#include "TandemRecord.h"
#include "Units.h"

#include <TCanvas.h>
#include <TDirectory.h>
#include <TGraph.h>
#include <TGraphErrors.h>
#include <TH1.h>
#include <TPad.h>
#include <TLatex.h>
#include <TList.h>
#include <TROOT.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using analysis::FieldFault;
using tandem_detail::error;

/// True when x and y can be analysed together: both present, the same numbers
/// of bins over the same ranges, finite wherever both are non-zero. Otherwise prints the one error
/// line for `method` and returns false.
bool checkPair(const char *method, const Raster *x, const Raster *y)
{
   const FieldFault f = analysis::checkPair(x, y);
   const char *which = f.map == 1 ? "x" : "y";
   switch (f.kind) {
   case FieldFault::kNone:
      return true;
   case FieldFault::kNull:
      error(method, "the %s map is null", which);
      break;
   case FieldFault::kNoPixels:
      error(method, "the %s map has no pixels", which);
      break;
   case FieldFault::kShape:
      error(method, "the maps' grids differ: %d x %d and %d x %d bins", x->GetNbinsX(), x->GetNbinsY(),
            y->GetNbinsX(), y->GetNbinsY());
      break;
   case FieldFault::kRange:
      error(method, "the maps' grids differ: [%.10g, %.10g] x [%.10g, %.10g] mm and [%.10g, %.10g] x [%.10g, %.10g] mm",
            x->GetXaxis()->GetXmin(), x->GetXaxis()->GetXmax(), x->GetYaxis()->GetXmin(), x->GetYaxis()->GetXmax(),
            y->GetXaxis()->GetXmin(), y->GetXaxis()->GetXmax(), y->GetYaxis()->GetXmin(), y->GetYaxis()->GetXmax());
      break;
   case FieldFault::kNonFinite:
      error(method, "the %s map holds %g at bin (%d, %d)", which, f.value, f.i, f.j);
      break;
   }
   return false;
}

/// The angles of a trial: the entry angles plus offset degrees (offset times
/// pi, divided by 180). False when either is not finite.
bool trialAngles(const double chi[2], double offset, double &chi0, double &chi1)
{
   const double d = offset * image::kPi / 180;
   chi0 = chi[0] + d;
   chi1 = chi[1] + d;
   return std::isfinite(chi0) && std::isfinite(chi1);
}

/// A one-dimensional histogram found by name with gROOT, or null.
TH1 *findHistogram(const char *name)
{
   TObject *o = gROOT->FindObject(name);
   return o && o->InheritsFrom(TH1::Class()) ? static_cast<TH1 *>(o) : nullptr;
}

/// Draws "loopcurl" in canvas "c1" when both exist (a loop of no pixels has
/// nothing to draw).
void drawLoop()
{
   TH1 *loopcurl = findHistogram("loopcurl");
   auto *c1 = dynamic_cast<TCanvas *>(gROOT->GetListOfCanvases()->FindObject("c1"));
   if (c1 && loopcurl && loopcurl->GetNbinsX() > 0) {
      c1->cd(0);
      loopcurl->Draw("");
      c1->Update();
   }
}

/// The maps of a trial, heap copies of x (in the current directory, under
/// x's name), deleted unless released.
struct OwnedTrialMaps {
   std::unique_ptr<Raster> mcurl, gx, gy;
   explicit OwnedTrialMaps(const Raster &x) : mcurl(new Raster(x)), gx(new Raster(x)), gy(new Raster(x)) {}
   analysis::TrialMaps maps() const { return {mcurl.get(), gx.get(), gy.get()}; }
};

/// The maps the last fitchi left ("mcurl", "gradx", "grady"), by address
/// only: they may have been deleted since, so they are compared, never read.
const TObject *gFitMaps[3] = {nullptr, nullptr, nullptr};
const char *const kTrialNames[3] = {"mcurl", "gradx", "grady"};

/// Deletes, from the current directory, the maps that the last fitchi left
/// there and that still hold their names: a new fit's maps replace them, as
/// ROOT replaces an object of the same name. A map the user renamed or took
/// out of the directory is not found, so a pointer to it stays good, and so
/// are the maps in `keep` (the caller's inputs). Maps of the same names left
/// by uncurl or divergence are not fitchi's and stay.
void replaceLastFit(std::initializer_list<const TObject *> keep)
{
   TList *list = gDirectory ? gDirectory->GetList() : nullptr;
   if (!list)
      return;
   for (int k = 0; k < 3; ++k) {
      if (!gFitMaps[k] || std::find(keep.begin(), keep.end(), gFitMaps[k]) != keep.end())
         continue;
      TObject *old = nullptr;
      for (TObject *o : *list)
         if (o == gFitMaps[k]) { // found alive, so it may be read
            old = o;
            break;
         }
      if (old && std::strcmp(old->GetName(), kTrialNames[k]) == 0 && old->InheritsFrom(Raster::Class())) {
         list->Remove(old);
         delete old;
      }
      gFitMaps[k] = nullptr;
   }
}

/// Leaves the accepted trial's maps in the current directory, named
/// "mcurl", "gradx" and "grady" and without statistics boxes; with
/// `fit`, as the fit's maps that the next fitchi replaces. Never throws.
void keepTrialMaps(OwnedTrialMaps &owned, bool fit)
{
   Raster *maps[3] = {owned.mcurl.release(), owned.gx.release(), owned.gy.release()};
   for (int k = 0; k < 3; ++k) {
      maps[k]->SetName(kTrialNames[k]);
      maps[k]->SetStats(0);
      if (fit)
         gFitMaps[k] = maps[k];
   }
}

/// Member k's chi angle when it is finite and within +-kMaxChi radians
/// (about 160 turns; beyond that, angles carry no meaning the search could
/// use); otherwise prints the error line for `method` and returns false.
constexpr double kMaxChi = 1000;
bool usableAngles(const char *method, const double chi[2])
{
   for (int k = 0; k < 2; ++k)
      if (!std::isfinite(chi[k]) || std::fabs(chi[k]) > kMaxChi) {
         error(method, "chi angle %g rad of member %d is %s", chi[k], k + 1,
               std::isfinite(chi[k]) ? "beyond +-1000 rad (about 160 turns)" : "not a finite number");
         return false;
      }
   return true;
}

/// Pixels where x and y are both non-zero (the support the field lives on).
long supportPixels(const Raster &x, const Raster &y)
{
   const int nx = x.GetNbinsX(), ny = x.GetNbinsY(), W = nx + 2;
   const double *X = x.GetArray(), *Y = y.GetArray();
   long n = 0;
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i)
         n += X[j * W + i] != 0 && Y[j * W + i] != 0;
   return n;
}

/// The grid's size for out-of-memory lines.
std::string gridOf(const Raster &x)
{
   return std::to_string(x.GetNbinsX()) + " x " + std::to_string(x.GetNbinsY()) + " pixels";
}

/// Prompts for the next offset after the trial shown (offset, curl). Returns
/// false when the answer accepts it (an empty line or the end of input);
/// otherwise sets offset to the number read (strtod, 0 when none). An offset
/// that is not finite, or whose angles are not, gets an error line and the
/// prompt again.
bool askOffset(const double chi[2], double &offset, double curl)
{
   std::string line;
   for (;;) {
      printf("chi=%lf, curl=%lf, new chi (degrees, or enter to accept)? ", offset, curl);
      fflush(stdout);
      if (!tandem_detail::readLine(line) || line.empty())
         return false;
      const double v = std::strtod(line.c_str(), nullptr);
      double chi0, chi1;
      if (!std::isfinite(v))
         error("uncurl", "offset %s is not a finite number of degrees", tandem_detail::shown(line).c_str());
      else if (!trialAngles(chi, v, chi0, chi1))
         error("uncurl", "offset %s gives chi angles that are not finite", tandem_detail::shown(line).c_str());
      else {
         offset = v;
         return true;
      }
   }
}

/// The search's figure against the offset in canvas "c2": the trials as a
/// graph and the minimum with its uncertainty E as a horizontal error bar.
void drawSearch(Tandem &t, const analysis::ChiSearch &s, double E)
{
   std::vector<analysis::Trial> trials = s.trials;
   std::sort(trials.begin(), trials.end(),
             [](const analysis::Trial &a, const analysis::Trial &b) { return a.offset < b.offset; });
   auto *g = new TGraph(static_cast<int>(trials.size()));
   for (size_t k = 0; k < trials.size(); ++k)
      g->SetPoint(static_cast<int>(k), trials[k].offset, trials[k].figure);
   g->SetName("fitchi");
   g->SetTitle("curl figure against the chi offset;chi offset (degrees);curl figure");
   g->SetMarkerStyle(20);
   g->SetMarkerSize(0.6);
   g->SetBit(kCanDelete);
   auto *best = new TGraphErrors(1);
   best->SetPoint(0, s.offset, s.figure);
   best->SetPointError(0, std::isfinite(E) ? E : 0, 0);
   best->SetName("fitchi_minimum");
   best->SetMarkerStyle(29);
   best->SetMarkerSize(1.6);
   best->SetMarkerColor(kRed);
   best->SetLineColor(kRed);
   best->SetLineWidth(2);
   best->SetBit(kCanDelete);
   auto *label = new TLatex(0.2, 0.84, Form("minimum %.4f #pm %.2g#circ", s.offset, E));
   label->SetNDC();
   label->SetTextSize(0.04);
   label->SetTextColor(kRed);
   label->SetBit(kCanDelete);
   TCanvas *c2 = t.select_canvas(1);
   c2->Clear();
   c2->SetLeftMargin(0.15); // room for the y axis's title beside its labels
   g->Draw("APL");
   best->Draw("P same");
   label->Draw();
   c2->Update();
}

} // namespace

double Tandem::uncurl(const Raster *x, const Raster *y, Raster **out)
{
   if (!checkPair("uncurl", x, y))
      return -1;
   try {
      OwnedTrialMaps owned(*x);
      const analysis::TrialMaps maps = owned.maps();
      const analysis::MaskedPair m(*x, *y);
      double offset = 0, chi0 = fChi[0], chi1 = fChi[1], curl = 0;
      do {
         trialAngles(fChi, offset, chi0, chi1);
         printf("chi[0], chi[1] = %lf, %lf\n", chi0, chi1);
         curl = analysis::trialFigure(m, chi0, chi1, &maps);
         drawLoop();
      } while (askOffset(fChi, offset, curl));
      // the accepted trial's potential, made once
      Raster *potential = nullptr;
      if (out) {
         analysis::trialFigure(m, chi0, chi1, &maps, &potential);
         drawLoop(); // that trial made "loopcurl" anew, which took the drawn one off "c1"
      }
      fChi[0] = chi0;
      fChi[1] = chi1;
      if (out)
         *out = potential;
      keepTrialMaps(owned, false);
      return curl;
   } catch (const std::bad_alloc &) {
      error("uncurl", "out of memory for the field of %s; chi angles left as they were", gridOf(*x).c_str());
      return -1;
   }
}

double Tandem::fitchi(const Raster *x, const Raster *y, Raster **out)
{
   if (!checkPair("fitchi", x, y) || !usableAngles("fitchi", fChi))
      return -1;
   const long support = supportPixels(*x, *y);
   if (support == 0) {
      error("fitchi", "the maps have no pixel where both are non-zero");
      return -1;
   }
   if (analysis::curlSquares(*x, *y) == 0) {
      error("fitchi", "the maps share %ld pixel%s but no square of four, so the curl does not depend on the chi offset",
            support, support == 1 ? "" : "s");
      return -1;
   }
   try {
      // Everything is computed before anything is printed, drawn or stored,
      // so that running out of memory leaves one line and no change.
      const analysis::MaskedPair m(*x, *y);
      const analysis::ChiSearch s = analysis::searchChiOffset(m, fChi[0], fChi[1]);
      if (s.squares == 0) {
         error("fitchi", "no square of the maps is consistent with its neighbours (%ld set aside), so the chi "
               "offset cannot be measured", s.setAside);
         return -1;
      }
      if (!s.determined) {
         error("fitchi", "the field does not determine the chi offset (uncertainty %.2g degrees over %ld squares): "
               "its curl hardly changes with the offset, as for a harmonic height; chi angles left as they were",
               s.error, s.squares);
         return -1;
      }
      // What the alignment's uncertainty passes into the offset, while the
      // transforms are the ones autolineup found it for.
      double fromAlignment = -1;
      if (tandem_detail::alignmentHolds(*this)) {
         double J[4];
         if (analysis::chiSensitivity(m, fChi[0], fChi[1], s, tandem_detail::transformOf(*this, 1), J))
            fromAlignment = analysis::chiFromMoves(J, fAlignCov);
      }
      const double E = fromAlignment >= 0 ? std::hypot(s.error, fromAlignment) : s.error;
      double chi0, chi1;
      trialAngles(fChi, s.offset, chi0, chi1);
      OwnedTrialMaps owned(*x);
      const analysis::TrialMaps maps = owned.maps();
      Raster *potential = nullptr;
      const double curl = analysis::trialFigure(m, chi0, chi1, &maps, out ? &potential : nullptr);
      std::unique_ptr<Raster> keepPotential(potential);
      for (size_t k = 0; k < s.trials.size(); ++k)
         printf("fitchi trial %2zu: chi=%lf, curl=%lf\n", k + 1, s.trials[k].offset, s.trials[k].figure);
      char part[64] = "";
      if (fromAlignment >= 0)
         snprintf(part, sizeof part, " (of which %.2g from the alignment)", fromAlignment);
      printf("fitchi: chi offset %.4f +- %.2g degrees%s, curl=%lf; chi[0], chi[1] = %lf, %lf; %ld of %ld squares "
             "set aside\n", s.offset, E, part, s.figure, chi0, chi1, s.setAside, s.setAside + s.squares);
      fflush(stdout);
      drawSearch(*this, s, E);
      fChi[0] = chi0;
      fChi[1] = chi1;
      if (out)
         *out = keepPotential.release();
      replaceLastFit({x, y});
      keepTrialMaps(owned, true);
      return curl;
   } catch (const std::bad_alloc &) {
      error("fitchi", "out of memory for the field of %s; chi angles left as they were", gridOf(*x).c_str());
      return -1;
   }
}

Raster *Tandem::surface(const Raster *x, const Raster *y)
{
   if (!checkPair("surface", x, y))
      return nullptr;
   if (!std::isfinite(fChi[0]) || !std::isfinite(fChi[1])) {
      error("surface", "chi angles %g, %g are not finite", fChi[0], fChi[1]);
      return nullptr;
   }
   try {
      const analysis::MaskedPair m(*x, *y);
      Raster *h = analysis::heightMap(m, fChi[0], fChi[1]);
      if (!h)
         error("surface", "the maps have no pixel where both are non-zero");
      return h;
   } catch (const std::bad_alloc &) {
      error("surface", "out of memory for the height map of %s", gridOf(*x).c_str());
      return nullptr;
   }
}

Raster *Tandem::zerocurl(const Raster *x, const Raster *y, Raster **out)
{
   if (!checkPair("zerocurl", x, y))
      return nullptr;
   std::unique_ptr<Raster> result;
   try {
      result.reset(new Raster(*x));
      Raster *potential = nullptr;
      result->Curl(x, y, out ? &potential : nullptr);
      if (out)
         *out = potential;
   } catch (const std::bad_alloc &) {
      error("zerocurl", "out of memory for the curl map of %s", gridOf(*x).c_str());
      return nullptr;
   }

   TH1 *loopcurl = findHistogram("loopcurl");
   TH1 *pixi = findHistogram("looppixi");
   TH1 *pixj = findHistogram("looppixj");
   if (!loopcurl || !pixi || !pixj) {
      error("zerocurl", "histogram %s not found; the loop is left uncorrected",
            !loopcurl ? "loopcurl" : !pixi ? "looppixi" : "looppixj");
      return result.release();
   }
   analysis::correctLoop(*result, *loopcurl, *pixi, *pixj);
   return result.release();
}

Raster *Tandem::divergence(const Raster *x, const Raster *y)
{
   if (!checkPair("divergence", x, y))
      return nullptr;
   try {
      std::unique_ptr<Raster> gx(new Raster(*x)), gy(new Raster(*x));
      const analysis::MaskedPair m(*x, *y);
      analysis::combine(m, fChi[0], fChi[1], *gx, *gy);
      std::unique_ptr<Raster> result(new Raster(*x));
      result->Divergence(&m.X, &m.Y);
      result->SetName("mdiv");
      result->SetTitle("divergence of the slopes;x (mm);y (mm);divergence (#murad/mm)");
      result->SetDirectory(nullptr);
      result->SetStats(0);
      Raster *left[2] = {gx.release(), gy.release()};
      for (int k = 0; k < 2; ++k) {
         left[k]->SetName(kTrialNames[k + 1]);
         left[k]->SetStats(0);
      }
      return result.release();
   } catch (const std::bad_alloc &) {
      error("divergence", "out of memory for the divergence of %s", gridOf(*x).c_str());
      return nullptr;
   }
}

namespace {
/// The colour map and the profile along row `row` (which holds a non-zero
/// pixel) in canvas "csurf"; see Tandem::drawsurface. May throw
/// std::bad_alloc.
TCanvas *drawSurfaceRow(const Raster *h, int row);
} // namespace

TCanvas *Tandem::drawsurface(const Raster *h)
{
   if (!h) {
      error("drawsurface", "the height map is null");
      return nullptr;
   }
   // the support's centroid row
   const int nx = h->GetNbinsX(), ny = h->GetNbinsY();
   double n = 0, sj = 0;
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i)
         if (h->GetBinContent(i, j) != 0) {
            n += 1;
            sj += j;
         }
   if (n == 0) {
      error("drawsurface", "map %s has no non-zero pixel", h->GetName());
      return nullptr;
   }
   const int row = static_cast<int>(std::lround(sj / n));
   int points = 0;
   for (int i = 1; i <= nx; ++i)
      points += h->GetBinContent(i, row) != 0;
   if (points == 0) {
      // a ring or two separate pieces: the centroid lies off the map
      error("drawsurface", "map %s has no non-zero pixel in row %d (y = %g), the row of its centroid, to draw a "
            "profile along", h->GetName(), row, h->GetYaxis()->GetBinCenter(row));
      return nullptr;
   }
   try {
      return drawSurfaceRow(h, row);
   } catch (const std::bad_alloc &) {
      error("drawsurface", "out of memory while drawing map %s", h->GetName());
      return nullptr;
   }
}

namespace {

TCanvas *drawSurfaceRow(const Raster *h, int row)
{
   const int nx = h->GetNbinsX();
   auto *profile = new TGraph();
   for (int i = 1; i <= nx; ++i)
      if (h->GetBinContent(i, row) != 0)
         profile->AddPoint(h->GetXaxis()->GetBinCenter(i), h->GetBinContent(i, row));
   profile->SetName("msurf_profile");
   const char *xtitle = *h->GetXaxis()->GetTitle() ? h->GetXaxis()->GetTitle() : "x (mm)";
   profile->SetTitle(
      Form("profile at y = %.3f;%s;%s", h->GetYaxis()->GetBinCenter(row), xtitle, h->GetZaxis()->GetTitle()));
   profile->SetMarkerStyle(1);
   profile->SetBit(kCanDelete);
   TVirtualPad *was = gPad;
   auto *c = dynamic_cast<TCanvas *>(gROOT->GetListOfCanvases()->FindObject("csurf"));
   if (was && c && was->GetCanvas() == c)
      was = nullptr; // a pad of this canvas, about to be cleared
   if (!c)
      c = new TCanvas("csurf", "height map", 1000, 450);
   c->Clear();
   c->Divide(2, 1);
   c->cd(1);
   gPad->SetRightMargin(0.2);
   const_cast<Raster *>(h)->Draw("colz");
   c->cd(2);
   gPad->SetLeftMargin(0.15);
   profile->Draw("AP");
   c->cd();
   c->Update();
   // the next Draw goes where it went before, never into this canvas
   tandem_detail::restorePad(was);
   return c;
}

} // namespace
