// The two canvases "c1" (member 0) and "c2" (member 1), the opaque and
// half-transparent palettes, drawing both members' images, and the console
// dialogue that aligns member 1's image onto member 0's by eye.
#include "Tandem.h"
#include "Raster.h"
#include "TandemDetail.h"

#include <TCanvas.h>
#include <TExec.h>
#include <TList.h>
#include <TROOT.h>
#include <TStyle.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

TCanvas *Tandem::select_canvas(int i)
{
   gStyle->SetCanvasPreferGL(true);
   const char *name = (i == 0) ? "c1" : "c2";
   // Only a canvas will do (tandem_detail::findCanvas); make one when there
   // is none.
   TCanvas *c = tandem_detail::findCanvas(i);
   if (!c) {
      c = new TCanvas(name, name, (i == 0) ? 50 : 1300, 50, 560, 500);
      c->SetRightMargin(0.15f);
   }
   c->cd();
   return c;
}

void Tandem::select_palette(int flag)
{
   gStyle->SetPalette(57, nullptr, flag ? 0.5f : 1.0f);
}

void Tandem::draw(const char *name)
{
   for (int i = 0; i < 2; ++i) {
      select_canvas(i);
      // The copy only tells that the image exists; the canvas shows the
      // pair's own image, so that later in-place changes appear there.
      if (Raster *copy = getmap(i, name)) {
         fImage[i]->Draw("colz");
         delete copy;
      }
   }
}

namespace {

const char *const kLineupHelp =
   "Performing a dynamic visual alignment of two images. At the prompt,\n"
   "you can enter the following commands to tweak the alignment, where\n"
   "the factor M is an optional multiplier of the minimum change step:\n"
   " translation or rotation:\n"
   " [M]r : shift image 2 to the right\n"
   " [M]l : shift image 2 to the left\n"
   " [M]u : shift image 2 up\n"
   " [M]d : shift image 2 down\n"
   " [M]p : rotate image 2 counter-clockwise\n"
   " [M]n : rotate image 2 clockwise\n"
   " [M]i : zoom in (expand) image 2\n"
   " [M]o : zoom out (contract) image 2\n"
   " [M]s : expand x, contract y on image 2\n"
   " [M]t : contract x, expand y on image 2\n"
   " [M]b : make image 2 more bright\n"
   " [M]f : make image 2 more faint\n"
   " [M]B : make image 1 more bright\n"
   " [M]F : make image 1 more faint\n"
   " [M]q : quit\n"
   "    * : (or anything else) flip between the two images again";

// The pause, in microseconds, between showing image 1 alone and the overlay:
// 500000, or the value of TANDEM_LINEUP_PAUSE_US when that is a whole number
// from 0 to 10000000 (used by tests to run the dialogue faster).
useconds_t lineupPause()
{
   const char *env = std::getenv("TANDEM_LINEUP_PAUSE_US");
   if (env && *env) {
      char *end = nullptr;
      errno = 0;
      long v = std::strtol(env, &end, 10);
      if (errno == 0 && *end == '\0' && v >= 0 && v <= 10000000)
         return static_cast<useconds_t>(v);
   }
   return 500000;
}


} // namespace

using tandem_detail::readLine;

bool Tandem::lineup_command(const std::string &line)
{
   if (!fImage[0] || !fImage[1]) {
      printf("Error in Tandem::lineup - please update the two graphics displays with images you would like to "
             "align, then try again.\n");
      return false;
   }
   if (line.empty())
      return true;
   const char command = line.back();
   const std::string mtext = line.substr(0, line.size() - 1);
   const int m = mtext.empty() ? 1 : static_cast<int>(std::strtol(mtext.c_str(), nullptr, 10));

   Raster *im2 = fImage[1];
   Raster *im1 = fImage[0];
   const double wx = im2->GetXaxis()->GetBinWidth(1);
   const double wy = im2->GetYaxis()->GetBinWidth(1);
   const int nx = im2->GetNbinsX();
   // In double, so that a large multiplier cannot overflow.
   const double step = 2.0 * m / nx;

   switch (command) {
   case 'q': return false;
   case 'r': im2->Shift(m * wx, 0.0, 0.0); fXshift[1] += m * wx; break;
   case 'l': im2->Shift(-(m * wx), 0.0, 0.0); fXshift[1] -= m * wx; break;
   case 'u': im2->Shift(0.0, m * wy, 0.0); fYshift[1] += m * wy; break;
   case 'd': im2->Shift(0.0, -(m * wy), 0.0); fYshift[1] -= m * wy; break;
   case 'p': {
      const double a = step;
      im2->Rotate(0, 0.0, 0.0, a);
      fRotation[1] += a;
      const double x = fXshift[1], y = fYshift[1];
      fXshift[1] = x * std::cos(a) - y * std::sin(a);
      fYshift[1] = x * std::sin(a) + y * std::cos(a);
      break;
   }
   // The help text offers n for the clockwise turn; m does the same.
   case 'n':
   case 'm': {
      const double a = step;
      im2->Rotate(0, 0.0, 0.0, -a);
      fRotation[1] -= a;
      const double x = fXshift[1], y = fYshift[1];
      fXshift[1] = x * std::cos(a) + y * std::sin(a);
      fYshift[1] = y * std::cos(a) - x * std::sin(a);
      break;
   }
   case 'i':
   case 'o':
   case 's':
   case 't': {
      const double f = (command == 'i' || command == 's') ? 1 + step : 1 - step;
      if (f == 0) {
         // A factor of zero would collapse the image and zero the scales.
         printf("Error in Tandem::lineup - command %s gives the scale factor 0, image 2 left unchanged\n",
                line.c_str());
         break;
      }
      if (command == 'i' || command == 'o') {
         im2->Rescale(f, f, 1.0);
         fXscale[1] *= f;
         fYscale[1] *= f;
         break;
      }
      im2->Rescale(f, 1 / f, 1.0);
      // The stretch along the image axes, expressed in the member's own
      // frame through the rotation in force.
      const double d = f - 1;
      const double theta = fRotation[1];
      const double c2 = std::cos(2 * theta), s2 = std::sin(2 * theta);
      const double skew = fSkew[1];
      fXshift[1] *= f;
      fYshift[1] /= f;
      fXscale[1] *= 1 + d * c2;
      fYscale[1] *= 1 - d * c2;
      fRotation[1] = theta + d * s2;
      fSkew[1] = (1 + d * c2) * skew - 2 * d * s2 * fYscale[1];
      break;
   }
   case 'b': im2->SetMaximum(im2->GetMaximum() * (1 - 0.01 * m)); break;
   case 'f': im2->SetMaximum(im2->GetMaximum() * (1 + 0.01 * m)); break;
   case 'B': im1->SetMaximum(im1->GetMaximum() * (1 - 0.01 * m)); break;
   case 'F': im1->SetMaximum(im1->GetMaximum() * (1 + 0.01 * m)); break;
   default: break; // anything else just shows the images again
   }
   return true;
}

void Tandem::lineup()
{
   if (!fImage[0] || !fImage[1]) {
      printf("Error in Tandem::lineup - please update the two graphics displays with images you would like to "
             "align, then try again.\n");
      return;
   }
   puts(kLineupHelp);
   // Drawn among the images, these switch the palette while the canvas is
   // painted: opaque for image 1, half-transparent for image 2. They stay in
   // the canvas after the dialogue and are never deleted here.
   TExec *pal1 = new TExec("pal1", "Tandem::select_palette(0);");
   TExec *pal2 = new TExec("pal2", "Tandem::select_palette(1);");
   const useconds_t pause = lineupPause();
   std::string line;
   for (;;) {
      TCanvas *c = select_canvas(0);
      pal1->Draw("");
      fImage[0]->Draw("colz");
      c->Update();
      usleep(pause);
      pal2->Draw("");
      // "same0" rather than "same": with "same" the painter takes the z range
      // of the first map in the pad and writes it into image 2's minimum and
      // maximum at every paint, which would colour image 2 on image 1's scale
      // and undo the brightness commands b and f.
      fImage[1]->Draw("col same0");
      c->Update();
      pal1->Draw("");
      printf("r/l/u/d/p/n/i/o/s/t/b/f/B/F/q/*? ");
      fflush(stdout);
      // The end of input ends the dialogue as q does.
      if (!readLine(line))
         return;
      if (!lineup_command(line))
         return;
   }
}
