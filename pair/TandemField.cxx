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
#include "TandemDetail.h"

#include <TCanvas.h>
#include <TGraph.h>
#include <TGraphErrors.h>
#include <TH1.h>
#include <TPad.h>
#include <TLatex.h>
#include <TList.h>
#include <TROOT.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using analysis::FieldFault;
using tandem_detail::error;

/// True when x and y can be analysed together: both present, the same numbers
/// of bins, finite wherever both are non-zero. Otherwise prints the one error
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
   const double d = offset * tandem_detail::kPi / 180;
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

/// The maps of an accepted trial, heap copies of x left in the current
/// directory.
analysis::TrialMaps newTrialMaps(const Raster &x)
{
   return {new Raster(x), new Raster(x), new Raster(x)};
}

/// Names the accepted trial's maps "mcurl", "gradx", "grady", then hides
/// their statistics boxes, in that order.
void nameTrialMaps(const analysis::TrialMaps &maps)
{
   maps.mcurl->SetName("mcurl");
   maps.gx->SetName("gradx");
   maps.gy->SetName("grady");
   for (Raster *r : {maps.mcurl, maps.gx, maps.gy})
      r->SetStats(0);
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
         error("uncurl", "offset %s is not a finite number of degrees", line.c_str());
      else if (!trialAngles(chi, v, chi0, chi1))
         error("uncurl", "offset %s gives chi angles that are not finite", line.c_str());
      else {
         offset = v;
         return true;
      }
   }
}

/// Truncates v toward zero into the 32-bit range (NaN gives 0).
long long truncate32(double v)
{
   if (!(v == v))
      return 0;
   v = std::trunc(v);
   if (v > INT_MAX)
      return INT_MAX;
   if (v < INT_MIN)
      return INT_MIN;
   return static_cast<long long>(v);
}

/// The search's figure against the offset in canvas "c2": the trials as a
/// graph and the minimum with its uncertainty as a horizontal error bar.
void drawSearch(Tandem &t, const analysis::ChiSearch &s)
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
   best->SetPointError(0, std::isfinite(s.error) ? s.error : 0, 0);
   best->SetName("fitchi_minimum");
   best->SetMarkerStyle(29);
   best->SetMarkerSize(1.6);
   best->SetMarkerColor(kRed);
   best->SetLineColor(kRed);
   best->SetLineWidth(2);
   best->SetBit(kCanDelete);
   auto *label = new TLatex(0.2, 0.84, Form("minimum %.4f #pm %.2g#circ", s.offset, s.error));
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
   const analysis::TrialMaps maps = newTrialMaps(*x);
   const analysis::MaskedPair m(*x, *y);
   double offset = 0, chi0 = fChi[0], chi1 = fChi[1], curl = 0;
   do {
      trialAngles(fChi, offset, chi0, chi1);
      printf("chi[0], chi[1] = %lf, %lf\n", chi0, chi1);
      curl = analysis::trialFigure(m, chi0, chi1, &maps);
      drawLoop();
   } while (askOffset(fChi, offset, curl));
   // the accepted trial's potential, made once
   if (out)
      analysis::trialFigure(m, chi0, chi1, &maps, out);
   fChi[0] = chi0;
   fChi[1] = chi1;
   nameTrialMaps(maps);
   return curl;
}

double Tandem::fitchi(const Raster *x, const Raster *y, Raster **out)
{
   if (!checkPair("fitchi", x, y))
      return -1;
   const analysis::MaskedPair m(*x, *y);
   const analysis::ChiSearch s = analysis::searchChiOffset(m, fChi[0], fChi[1]);
   for (size_t k = 0; k < s.trials.size(); ++k)
      printf("fitchi trial %2zu: chi=%lf, curl=%lf\n", k + 1, s.trials[k].offset, s.trials[k].figure);
   double chi0, chi1;
   trialAngles(fChi, s.offset, chi0, chi1);
   printf("fitchi: chi offset %.4f +- %.2g degrees, curl=%lf; chi[0], chi[1] = %lf, %lf\n", s.offset, s.error,
          s.figure, chi0, chi1);
   fflush(stdout);
   drawSearch(*this, s);
   const analysis::TrialMaps maps = newTrialMaps(*x);
   const double curl = analysis::trialFigure(m, chi0, chi1, &maps, out);
   fChi[0] = chi0;
   fChi[1] = chi1;
   nameTrialMaps(maps);
   return curl;
}

Raster *Tandem::surface(const Raster *x, const Raster *y)
{
   if (!checkPair("surface", x, y))
      return nullptr;
   if (!std::isfinite(fChi[0]) || !std::isfinite(fChi[1])) {
      error("surface", "chi angles %g, %g are not finite", fChi[0], fChi[1]);
      return nullptr;
   }
   const analysis::MaskedPair m(*x, *y);
   Raster *h = analysis::heightMap(m, fChi[0], fChi[1]);
   if (!h)
      error("surface", "the maps have no pixel where both are non-zero");
   return h;
}

Raster *Tandem::zerocurl(const Raster *x, const Raster *y, Raster **out)
{
   if (!checkPair("zerocurl", x, y))
      return nullptr;
   auto *result = new Raster(*x);
   result->Curl(x, y, out);

   TH1 *loopcurl = findHistogram("loopcurl");
   TH1 *pixi = findHistogram("looppixi");
   TH1 *pixj = findHistogram("looppixj");
   if (!loopcurl || !pixi || !pixj) {
      error("zerocurl", "histogram %s not found; the loop is left uncorrected",
            !loopcurl ? "loopcurl" : !pixi ? "looppixi" : "looppixj");
      return result;
   }
   const int n = loopcurl->GetNbinsX();
   const long long total = truncate32(loopcurl->GetBinContent(n));
   const int nx = result->GetNbinsX(), ny = result->GetNbinsY();
   for (int k = 1; k <= n; ++k) {
      const long long i = truncate32(pixi->GetBinContent(k));
      const long long j = truncate32(pixj->GetBinContent(k));
      if (i < 0 || i >= nx || j < 0 || j >= ny)
         continue; // not a pixel of this grid
      // the integer share of the total by column; 64-bit, so it never overflows
      const double share = static_cast<double>(total * i / n);
      result->SetBinContent(static_cast<int>(i) + 1, static_cast<int>(j) + 1, loopcurl->GetBinContent(k) - share);
   }
   return result;
}

Raster *Tandem::divergence(const Raster *x, const Raster *y)
{
   if (!checkPair("divergence", x, y))
      return nullptr;
   auto *gx = new Raster(*x);
   auto *gy = new Raster(*x);
   const analysis::MaskedPair m(*x, *y);
   analysis::combine(m, fChi[0], fChi[1], *gx, *gy);
   gx->SetName("gradx");
   gy->SetName("grady");
   gx->SetStats(0);
   gy->SetStats(0);

   auto *result = new Raster(*x);
   result->Divergence(&m.X, &m.Y);
   result->SetName("mdiv");
   result->SetTitle("divergence of the slopes;x (mm);y (mm);divergence (#murad/mm)");
   result->SetDirectory(nullptr);
   result->SetStats(0);
   return result;
}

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
