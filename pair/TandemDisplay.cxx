// The two canvases "c1" (member 0) and "c2" (member 1), the opaque and
// half-transparent palettes, drawing both members' images, and the console
// dialogue that aligns member 1's image onto member 0's by eye.
#include "Tandem.h"
#include "Raster.h"
#include "TandemDisplay.h"
#include "TandemConsole.h"
#include "TandemRecord.h"
#include "TandemMaps.h"
#include "PaintRecord.h"

#include <TCanvas.h>
#include <TColor.h>
#include <TVirtualX.h>
#include <TExec.h>
#include <TList.h>
#include <TROOT.h>
#include <TStyle.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include <unistd.h>

namespace tandem_detail {

TCanvas *findCanvas(int i)
{
   const char *name = (i == 0) ? "c1" : "c2";
   TCanvas *c = dynamic_cast<TCanvas *>(gROOT->FindObject(name));
   if (!c)
      c = dynamic_cast<TCanvas *>(gROOT->GetListOfCanvases()->FindObject(name));
   return c;
}

} // namespace tandem_detail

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

namespace {

/// The palette switch of newPaletteSwitch. Without a ClassDef of its own it
/// is a TExec to ROOT's I/O (IsA), so what is written is the command.
class PaletteSwitch : public TExec {
public:
   explicit PaletteSwitch(int flag)
      : TExec(flag ? "pal2" : "pal1", flag ? "Tandem::select_palette(1);" : "Tandem::select_palette(0);"),
        fFlag(flag ? 1 : 0)
   {
   }
   void Exec(const char *command = "") override
   {
      if (command && *command)
         TExec::Exec(command);
      else
         Tandem::select_palette(fFlag);
   }

private:
   int fFlag;
};

} // namespace

TExec *tandem_detail::newPaletteSwitch(int flag)
{
   return new PaletteSwitch(flag);
}

void tandem_detail::showOverlaid(TCanvas &c, Raster &under, Raster &over)
{
   TExec *pal1 = newPaletteSwitch(0), *pal2 = newPaletteSwitch(1);
   pal1->SetBit(kCanDelete);
   pal2->SetBit(kCanDelete);
   c.cd(0);
   under.Draw("colz");
   pal2->Draw("");
   over.Draw("col same0");
   pal1->Draw("");
   c.Update();
}

void Tandem::draw(const char *name)
{
   // Both records are read first, and their blocks decompressed side by
   // side on threads of their own, member 0's first: member 1's map is
   // decompressed while member 0's image is made.
   tandem_detail::ReadAhead(*this, 0, name);
   tandem_detail::ReadAhead(*this, 1, name);
   for (int i = 0; i < 2; ++i) {
      select_canvas(i);
      // The canvas shows the pair's own image, so that later in-place
      // changes appear there; getmap's copy for the caller is not made.
      if (storeImage(i, name))
         fImage[i]->Draw("colz");
   }
   tandem_detail::DropReadAhead();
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

namespace {

const char *const kNeedImages = "please update the two graphics displays with images you would like to align, then "
                                "try again.";

/// The multiplier M of a command line (everything before its last
/// character): 1 when empty, otherwise strtol's reading of it in base 10 (0
/// when it does not begin with a number). False, with an error line, when
/// the number does not fit an int.
bool multiplier(const std::string &line, int &m)
{
   const std::string text = line.substr(0, line.size() - 1);
   if (text.empty()) {
      m = 1;
      return true;
   }
   errno = 0;
   const long v = std::strtol(text.c_str(), nullptr, 10);
   if (errno == ERANGE || v > INT_MAX || v < INT_MIN) {
      tandem_detail::error("lineup", "multiplier %s of command %s is out of range, image 2 left unchanged",
                           tandem_detail::shown(text).c_str(), tandem_detail::shown(line).c_str());
      return false;
   }
   m = static_cast<int>(v);
   return true;
}

} // namespace

bool Tandem::lineup_command(const std::string &line)
{
   if (!fImage[0] || !fImage[1]) {
      tandem_detail::error("lineup", "%s", kNeedImages);
      return false;
   }
   if (line.empty())
      return true;
   const char command = line.back();
   int m = 1;
   if (command == 'q')
      return false;
   if (!multiplier(line, m))
      return true;

   try {
      lineupStep(line, command, m);
   } catch (const std::bad_alloc &) {
      tandem_detail::error("lineup", "out of memory for command %s, image 2 left unchanged",
                           tandem_detail::shown(line).c_str());
   }
   return true;
}

void Tandem::lineupStep(const std::string &line, char command, int m)
{
   Raster *im2 = fImage[1];
   Raster *im1 = fImage[0];
   const double wx = im2->GetXaxis()->GetBinWidth(1);
   const double wy = im2->GetYaxis()->GetBinWidth(1);
   // In double, so that a large multiplier cannot overflow.
   const double step = 2.0 * m / im2->GetNbinsX();
   const double dx = m * wx, dy = m * wy;

   switch (command) {
   case 'r': im2->Shift(dx, 0.0, 0.0); fXshift[1] += dx; break;
   case 'l': im2->Shift(-dx, 0.0, 0.0); fXshift[1] -= dx; break;
   case 'u': im2->Shift(0.0, dy, 0.0); fYshift[1] += dy; break;
   case 'd': im2->Shift(0.0, -dy, 0.0); fYshift[1] -= dy; break;
   // The help text offers n for the clockwise turn; m does the same.
   case 'p':
   case 'n':
   case 'm': {
      const double a = command == 'p' ? step : -step;
      im2->Rotate(0, 0.0, 0.0, a);
      tandem_detail::storeTransform(*this, 1, tandem_detail::transformOf(*this, 1).Turned(a));
      break;
   }
   case 'i':
   case 'o':
   case 's':
   case 't': {
      const double f = (command == 'i' || command == 's') ? 1 + step : 1 - step;
      if (f == 0) {
         // A factor of zero would collapse the image and zero the scales.
         tandem_detail::error("lineup", "command %s gives the scale factor 0, image 2 left unchanged",
                              tandem_detail::shown(line).c_str());
         break;
      }
      const double fy = (command == 'i' || command == 'o') ? f : 1 / f;
      im2->Rescale(f, fy, 1.0);
      tandem_detail::storeTransform(*this, 1, tandem_detail::transformOf(*this, 1).Stretched(f, fy));
      break;
   }
   case 'b': im2->SetMaximum(im2->GetMaximum() * (1 - 0.01 * m)); break;
   case 'f': im2->SetMaximum(im2->GetMaximum() * (1 + 0.01 * m)); break;
   case 'B': im1->SetMaximum(im1->GetMaximum() * (1 - 0.01 * m)); break;
   case 'F': im1->SetMaximum(im1->GetMaximum() * (1 + 0.01 * m)); break;
   default: break; // anything else just shows the images again
   }
}

namespace {

/// Image 1 shown alone in canvas "c1" as the dialogue painted it last: a
/// copy of the canvas's pixels and of the painter's record (what image 2 is
/// blended over), kept to be shown again instead of painting image 1 anew,
/// which at 3400 x 3400 pixels is most of the time a command waits for.
/// Only for a real window (not batch, not OpenGL). Within one dialogue the
/// commands change image 2 alone, apart from image 1's brightness (B, F);
/// what else decides the picture (the canvas's size and pixmap, image 1's
/// colour scale and contour count, the palette in force) is compared before
/// the copy is used.
class AlonePicture {
public:
   AlonePicture() = default;
   AlonePicture(const AlonePicture &) = delete;
   AlonePicture &operator=(const AlonePicture &) = delete;
   ~AlonePicture() { release(); }

   /// True when c shows image as it was kept.
   bool usable(const TCanvas &c, const Raster &image) const { return fPixmap >= 0 && state(c, image) == fState; }

   /// Keeps c's pixels and the painter's record, just after c was painted
   /// with image alone; forgets any earlier copy when that cannot be done.
   void keep(TCanvas &c, const Raster &image)
   {
      if (gROOT->IsBatch() || !gVirtualX || c.GetGLDevice() != -1 || c.GetPixmapID() < 0) {
         release();
         return;
      }
      const State now = state(c, image);
      if (fPixmap >= 0 && (now.width != fState.width || now.height != fState.height))
         release();
      if (fPixmap < 0)
         fPixmap = gVirtualX->OpenPixmap(now.width, now.height);
      if (fPixmap < 0)
         return;
      gVirtualX->SelectWindow(fPixmap);
      gVirtualX->CopyPixmap(c.GetPixmapID(), 0, 0);
      gVirtualX->SelectWindow(c.GetPixmapID());
      fState = now;
      fRecord = image::KeepPaintRecord();
   }

   /// Puts the kept pixels back into c's pixmap and the painter's record
   /// back (usable() must hold).
   void show(TCanvas &c) const
   {
      gVirtualX->SelectWindow(c.GetPixmapID());
      gVirtualX->CopyPixmap(fPixmap, 0, 0);
      image::RestorePaintRecord(*fRecord);
   }

private:
   struct State {
      const TCanvas *canvas = nullptr;
      const Raster *image = nullptr;
      int pixmap = -1;
      UInt_t width = 0, height = 0;
      double minimum = 0, maximum = 0;
      int contour = 0;
      std::vector<long> palette;
      bool operator==(const State &o) const
      {
         return canvas == o.canvas && image == o.image && pixmap == o.pixmap && width == o.width &&
                height == o.height && minimum == o.minimum && maximum == o.maximum && contour == o.contour &&
                palette == o.palette;
      }
   };

   static State state(const TCanvas &c, const Raster &image)
   {
      State s;
      s.canvas = &c;
      s.image = &image;
      s.pixmap = c.GetPixmapID();
      s.width = c.GetWw();
      s.height = c.GetWh();
      s.minimum = image.GetMinimumStored();
      s.maximum = image.GetMaximumStored();
      s.contour = const_cast<Raster &>(image).GetContour();
      // the palette's colours and their opacity
      const int n = gStyle->GetNumberOfColors();
      s.palette.reserve(2 * n);
      for (int k = 0; k < n; ++k) {
         const int index = gStyle->GetColorPalette(k);
         const TColor *colour = gROOT->GetColor(index);
         s.palette.push_back(index);
         s.palette.push_back(colour ? std::lround(colour->GetAlpha() * 1e6) : -1);
      }
      return s;
   }

   void release()
   {
      if (fPixmap >= 0 && gVirtualX) {
         gVirtualX->SelectWindow(fPixmap);
         gVirtualX->ClosePixmap();
      }
      fPixmap = -1;
      fRecord.reset();
   }

   int fPixmap = -1;
   State fState;
   std::shared_ptr<const image::PaintRecord> fRecord;
};

/// Tandem::drawOverlay for t, with `alone` (when not null) standing for
/// image 1's picture alone: shown again from it when usable, kept in it
/// after painting otherwise.
TCanvas *overlay(Tandem &t, TExec *opaque, TExec *transparent, unsigned pause, AlonePicture *alone)
{
   if (!t.fImage[0] || !t.fImage[1])
      return nullptr;
   TCanvas *c = t.select_canvas(0);
   opaque->Draw("");
   t.fImage[0]->Draw("colz");
   if (alone && alone->usable(*c, *t.fImage[0])) {
      // the same picture as the last one painted: its pixels are put back
      c->Modified(kFALSE);
      alone->show(*c);
      c->Update();
   } else {
      c->Update();
      if (alone)
         alone->keep(*c, *t.fImage[0]);
   }
   if (pause)
      usleep(pause);
   transparent->Draw("");
   // "same0" rather than "same": with "same" the painter takes the z range
   // of the first map in the pad and writes it into image 2's minimum and
   // maximum at every paint, which would colour image 2 on image 1's scale
   // and undo the brightness commands b and f.
   t.fImage[1]->Draw("col same0");
   opaque->Draw("");
   // Image 1 is on the canvas already: only what was added is painted on top
   // of it (the palette switch and image 2, blended over image 1), and the
   // canvas is shown; the switch back to the opaque palette paints nothing.
   // So the canvas is left unmodified and nothing repaints it again.
   c->Modified(kFALSE);
   transparent->Paint("");
   t.fImage[1]->Paint("col same0");
   opaque->Paint("");
   c->Update();
   return c;
}

} // namespace

TCanvas *Tandem::drawOverlay(TExec *opaque, TExec *transparent, unsigned pause)
{
   return overlay(*this, opaque, transparent, pause, nullptr);
}

void Tandem::lineup()
{
   if (!fImage[0] || !fImage[1]) {
      tandem_detail::error("lineup", "%s", kNeedImages);
      return;
   }
   puts(kLineupHelp);
   // Drawn among the images, these switch the palette while the canvas is
   // painted: opaque for image 1, half-transparent for image 2. They stay in
   // the canvas after the dialogue and are never deleted here.
   TExec *pal1 = tandem_detail::newPaletteSwitch(0);
   TExec *pal2 = tandem_detail::newPaletteSwitch(1);
   const useconds_t pause = lineupPause();
   // image 1 alone, as painted at the last command, shown again while it
   // has not changed
   AlonePicture alone;
   std::string line;
   for (;;) {
      overlay(*this, pal1, pal2, pause, &alone);
      printf("r/l/u/d/p/n/i/o/s/t/b/f/B/F/q/*? ");
      fflush(stdout);
      // The end of input ends the dialogue as q does.
      if (!readLine(line) || !lineup_command(line))
         return;
   }
}

void tandem_detail::restorePad(TVirtualPad *was)
{
   if (was)
      was->cd();
}
