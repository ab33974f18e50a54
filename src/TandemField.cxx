// Tandem's gradient-field analysis: the curl-minimisation dialogue over the
// chi angles (uncurl), the loop-corrected curl map (zerocurl) and the
// divergence (divergence).
//
// The first map is the measured x component (member 0), the second the
// measured y component (member 1). With X and Y the two maps masked by each
// other's zero pattern and chi0, chi1 the members' chi angles, the field is
//    x component = -(cos chi0 X + sin chi0 Y),
//    y component =   sin chi1 X - cos chi1 Y.
#include "Tandem.h"
#include "Raster.h"
#include "TandemDetail.h"

#include <TCanvas.h>
#include <TH1.h>
#include <TList.h>
#include <TROOT.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

/// True when x and y can be analysed together: both present, the same numbers
/// of bins, finite wherever both are non-zero. Otherwise prints the one error
/// line for `method` and returns false.
bool checkPair(const char *method, const Raster *x, const Raster *y)
{
   if (!x || !y) {
      printf("Error in Tandem::%s - the %s map is null\n", method, x ? "y" : "x");
      return false;
   }
   for (const Raster *m : {x, y}) {
      if (!m->GetArray() || m->GetSize() != (m->GetNbinsX() + 2) * (m->GetNbinsY() + 2)) {
         printf("Error in Tandem::%s - the %s map has no pixels\n", method, m == x ? "x" : "y");
         return false;
      }
   }
   if (x->GetNbinsX() != y->GetNbinsX() || x->GetNbinsY() != y->GetNbinsY()) {
      printf("Error in Tandem::%s - the maps' grids differ: %d x %d and %d x %d bins\n", method, x->GetNbinsX(),
             x->GetNbinsY(), y->GetNbinsX(), y->GetNbinsY());
      return false;
   }
   for (int j = 1; j <= x->GetNbinsY(); ++j)
      for (int i = 1; i <= x->GetNbinsX(); ++i) {
         const double a = x->GetBinContent(i, j), b = y->GetBinContent(i, j);
         if (a == 0 || b == 0)
            continue;
         if (!std::isfinite(a) || !std::isfinite(b)) {
            printf("Error in Tandem::%s - the %s map holds %g at bin (%d, %d)\n", method, std::isfinite(a) ? "y" : "x",
                   std::isfinite(a) ? b : a, i, j);
            return false;
         }
      }
   return true;
}


/// The two masked working copies: each map with the other's zeros, so that
/// both share one support. Local to a call, detached from every directory.
struct MaskedPair {
   Raster X, Y;
   MaskedPair(const Raster *x, const Raster *y) : X(*x), Y(*y)
   {
      X.SetDirectory(nullptr);
      Y.SetDirectory(nullptr);
      X.Mask(&Y, 0, 0.0);
      Y.Mask(&X, 0, 0.0);
   }
};

/// Fills the two component maps from the masked copies with angles chi0, chi1.
void combine(Raster *gx, Raster *gy, const MaskedPair &m, double chi0, double chi1)
{
   gx->Add(&m.X, -std::cos(chi0));
   gx->Add(&m.Y, -std::sin(chi0));
   gy->Add(&m.Y, -std::cos(chi1));
   gy->Add(&m.X, std::sin(chi1));
}

/// A one-dimensional histogram found by name with gROOT, or null.
TH1 *findHistogram(const char *name)
{
   TObject *o = gROOT->FindObject(name);
   return o && o->InheritsFrom(TH1::Class()) ? static_cast<TH1 *>(o) : nullptr;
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

} // namespace

using tandem_detail::readLine;

double Tandem::uncurl(const Raster *x, const Raster *y, Raster **out)
{
   if (!checkPair("uncurl", x, y))
      return -1;
   auto *mcurl = new Raster(*x);
   auto *gx = new Raster(*x);
   auto *gy = new Raster(*x);
   MaskedPair m(x, y);

   // A potential made by an earlier trial is not the accepted one: it is
   // deleted before the next trial makes its own, so that none is lost.
   Raster *const outAtEntry = out ? *out : nullptr;
   double offset = 0, chi0 = fChi[0], chi1 = fChi[1], curl = 0;
   std::string line;
   for (bool accepted = false; !accepted;) {
      const double d = offset * tandem_detail::kPi / 180;
      chi0 = fChi[0] + d;
      chi1 = fChi[1] + d;
      gx->Reset("");
      gy->Reset("");
      printf("chi[0], chi[1] = %lf, %lf\n", chi0, chi1);
      combine(gx, gy, m, chi0, chi1);
      if (out && *out != outAtEntry) {
         delete *out;
         *out = outAtEntry;
      }
      curl = mcurl->Curl(gx, gy, out);

      TH1 *loopcurl = findHistogram("loopcurl");
      auto *c1 = dynamic_cast<TCanvas *>(gROOT->GetListOfCanvases()->FindObject("c1"));
      if (c1 && loopcurl && loopcurl->GetNbinsX() > 0) { // a loop of no pixels has nothing to draw
         c1->cd(0);
         loopcurl->Draw("");
         c1->Update();
      }

      for (;;) {
         printf("chi=%lf, curl=%lf, new chi (degrees, or enter to accept)? ", offset, curl);
         fflush(stdout);
         if (!readLine(line) || line.empty()) {
            accepted = true;
            break;
         }
         const double v = std::strtod(line.c_str(), nullptr);
         if (std::isfinite(v)) {
            offset = v;
            break;
         }
         printf("Error in Tandem::uncurl - offset %s is not a finite number of degrees\n", line.c_str());
      }
   }

   fChi[0] = chi0;
   fChi[1] = chi1;
   mcurl->SetName("mcurl");
   gx->SetName("gradx");
   gy->SetName("grady");
   mcurl->SetStats(0);
   gx->SetStats(0);
   gy->SetStats(0);
   return curl;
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
      printf("Error in Tandem::zerocurl - histogram %s not found; the loop is left uncorrected\n",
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
   MaskedPair m(x, y);
   gx->Reset("");
   gx->Add(&m.X, -std::cos(fChi[0]));
   gx->Add(&m.Y, -std::sin(fChi[0]));
   gy->Reset("");
   gy->Add(&m.Y, -std::cos(fChi[1]));
   gy->Add(&m.X, std::sin(fChi[1]));
   gx->SetName("gradx");
   gy->SetName("grady");
   gx->SetStats(0);
   gy->SetStats(0);

   auto *result = new Raster(*x);
   result->Divergence(&m.X, &m.Y);
   result->SetName("mdiv");
   result->SetDirectory(nullptr);
   result->SetStats(0);
   return result;
}
