// A real window: ./tandem without batch mode on an Xvfb display draws a pair,
// runs the alignment dialogue with scripted input, and saves "c1" as PNG; the
// picture is read back and compared with each image drawn alone.
#include "support.h"

#include <TH2D.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool haveXvfb() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

// An Xvfb server on a display number it picks itself (-displayfd), stopped
// when the object goes.
class Xvfb {
public:
   Xvfb()
   {
      int p[2];
      if (pipe(p) != 0)
         return;
      fPid = fork();
      if (fPid == 0) {
         int null = open("/dev/null", O_WRONLY);
         dup2(null, 1);
         dup2(null, 2);
         close(p[0]);
         std::string fd = std::to_string(p[1]);
         execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1920x1080x24",
                static_cast<char *>(nullptr));
         _exit(127);
      }
      close(p[1]);
      std::string number;
      pollfd pfd{p[0], POLLIN, 0};
      while (fPid > 0 && poll(&pfd, 1, 20000) > 0) {
         char c;
         if (read(p[0], &c, 1) != 1 || c == '\n')
            break;
         number += c;
      }
      close(p[0]);
      if (!number.empty())
         fDisplay = ":" + number;
   }
   ~Xvfb()
   {
      if (fPid > 0) {
         kill(fPid, SIGTERM);
         int st;
         waitpid(fPid, &st, 0);
      }
   }
   const std::string &display() const { return fDisplay; }

private:
   pid_t fPid = -1;
   std::string fDisplay;
};

// A ROOT macro: screenshot(file) grabs canvas "c1" as it is on the X
// display (its drawing area, by its X window id) with imagemagick's import,
// after a repaint (screenshot(file, false): as the window shows it);
// blendcount(tag, overlay, one, two, margins) counts, inside the frame, the
// pixels where both images alone have a colour of the palette (and differ), those
// where the overlay is their half-and-half blend, and those where it is
// image 2's colour instead (so image 2 hides image 1); then the pixels where
// image 2 alone lies over the white frame, and those of them where the overlay
// is image 2's colour blended half-and-half with white.
const char *kScreenMacro = R"(#include <TCanvas.h>
#include <TImage.h>
#include <TROOT.h>
#include <TSystem.h>
#include <TVirtualX.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
void screenshot(const char *file, bool repaint = true)
{
   TCanvas *c = (TCanvas *)gROOT->GetListOfCanvases()->FindObject("c1");
   if (repaint) { c->Modified(); c->Update(); }
   const Window_t id = gVirtualX->GetWindowID(c->GetCanvasID());
   // Until the window is on the screen (at most 20 s), then until the X
   // server has carried out every drawing request (XSync).
   const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   for (;;) {
      gSystem->ProcessEvents();
      WindowAttributes_t a;
      gVirtualX->GetWindowAttributes(id, a);
      if (a.fMapState == kIsViewable)
         break;
      if (std::chrono::steady_clock::now() > end) {
         printf("window not mapped\n");
         return;
      }
      gSystem->Sleep(5);
   }
   gVirtualX->Update(1);
   gSystem->ProcessEvents();
   gSystem->Unlink(file);
   gSystem->Exec(Form("import -window 0x%lx %s", (unsigned long)id, file));
   if (gSystem->AccessPathName(file))
      printf("screenshot %s not written\n", file);
}
void blendcount(const char *tag, const char *o, const char *a, const char *b, double lm, double rm, double tm,
                double bm)
{
   TImage *io = TImage::Open(o), *ia = TImage::Open(a), *ib = TImage::Open(b);
   if (!io || !ia || !ib) { printf("%s unreadable\n", tag); return; }
   const int w = io->GetWidth(), h = io->GetHeight();
   UInt_t *po = io->GetArgbArray(), *pa = ia->GetArgbArray(), *pb = ib->GetArgbArray();
   long both = 0, blended = 0, hidden = 0, alone = 0, overWhite = 0;
   for (int y = int(h * tm) + 3; y < int(h * (1 - bm)) - 3; ++y)
      for (int x = int(w * lm) + 3; x < int(w * (1 - rm)) - 3; ++x) {
         const long k = (long)y * w + x;
         const UInt_t vo = po[k] & 0xffffff, va = pa[k] & 0xffffff, vb = pb[k] & 0xffffff;
         // only the palette's colours (the statistics box and the text are
         // grey, the palette never is)
         auto grey = [](UInt_t v) { return ((v >> 16) & 255) == ((v >> 8) & 255) && ((v >> 8) & 255) == (v & 255); };
         // image 2 alone over the white frame: its colour half-and-half
         // with white
         if (va == 0xffffff && !grey(vb)) {
            ++alone;
            bool half = true;
            for (int s = 0; s < 24; s += 8)
               half = half && std::abs(2 * (int)((vo >> s) & 255) - (int)((vb >> s) & 255) - 255) <= 4;
            overWhite += half;
            continue;
         }
         if (grey(va) || grey(vb) || grey(vo) || va == vb) continue;
         ++both;
         bool mix = true;
         for (int s = 0; s < 24; s += 8) {
            const int co = (vo >> s) & 255, ca = (va >> s) & 255, cb = (vb >> s) & 255;
            mix = mix && std::abs(2 * co - ca - cb) <= 4;
         }
         if (mix) ++blended;
         else if (vo == vb) ++hidden;
      }
   printf("%s %d %d %ld %ld %ld %ld %ld\n", tag, w, h, both, blended, hidden, alone, overWhite);
}
)";

// The common grid of the pair: as coarse as the maps (a few screen pixels per
// bin) and the default one (several bins per screen pixel).
class Window : public ::testing::TestWithParam<int> {};

TEST_P(Window, OverlayInARealWindowShowsImageOneThroughImageTwo)
{
   const int grid = GetParam();
   if (!haveXvfb())
      GTEST_SKIP() << "Xvfb is not installed; the real-window test needs it (Debian package xvfb)";
   if (std::system("command -v import >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "imagemagick's import is not installed; the screenshots need it";
   Xvfb x;
   ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";

   const std::string dir = tst::tempDir();
   auto blob = [](double x0, double x1, double y0, double y1, double c, double gx, double gy) {
      return std::unique_ptr<TH2D>(tst::makeMap("hmu", 170, 0, 8.5, 170, 0, 8.5, [=](double x, double y) {
         return (x > x0 && x < x1 && y > y0 && y < y1) ? c + gx * x + gy * y : 0.0;
      }));
   };
   auto a = blob(2, 5, 2, 5, 1, 1, 2);
   auto b = blob(3.5, 6.5, 2.5, 5.5, 20, 3, -1);
   tst::writeFile(dir + "/wa.root", {a.get()});
   tst::writeFile(dir + "/wb.root", {b.get()});
   std::ofstream(dir + "/pngcompare.C") << tst::kPngCompareMacro;
   std::ofstream(dir + "/screen.C") << kScreenMacro;

   const char *oldDisplay = std::getenv("DISPLAY");
   const std::string saved = oldDisplay ? oldDisplay : "";
   setenv("DISPLAY", x.display().c_str(), 1);
   // The real half-second pause of the dialogue is kept here.
   unsetenv("TANDEM_LINEUP_PAUSE_US");
   const std::string margins = "c1->GetLeftMargin(), c1->GetRightMargin(), c1->GetTopMargin(), c1->GetBottomMargin()";
   auto r = tst::runTandem(
      "-l",
      ".L pngcompare.C\n"
      ".L screen.C\n"
      "printf(\"BATCH %d\\n\", (int)gROOT->IsBatch());\n"
      "Tandem t(\"t\", \"\");\n"
      "t.setresol(" + std::to_string(grid) + ", " + std::to_string(grid) + ");\n"
      "t.select(0, \"wa.root\");\n"
      "t.select(1, \"wb.root\");\n"
      "t.draw(\"hmu\");\n"
      "TCanvas *c1 = (TCanvas *)gROOT->GetListOfCanvases()->FindObject(\"c1\");\n"
      "TCanvas *c2 = (TCanvas *)gROOT->GetListOfCanvases()->FindObject(\"c2\");\n"
      "printf(\"WIN %d %d %u %u %d %d %u %u\\n\", c1->GetWindowTopX(), c1->GetWindowTopY(), "
      "c1->GetWindowWidth(), c1->GetWindowHeight(), c2->GetWindowTopX(), c2->GetWindowTopY(), "
      "c2->GetWindowWidth(), c2->GetWindowHeight());\n"
      "t.lineup();\n"
      "4r\n"
      "b\n"
      "q\n"
      "printf(\"SHIFT %.17g\\n\", t.fXshift[1]);\n"
      // What the window shows after the dialogue (image 1 alone was shown
      // again from its kept pixels for the commands after the first), then
      // repainted, and each image alone.
      "screenshot(\"shown.png\", false);\n"
      "screenshot(\"overlay.png\");\n"
      "c1->SaveAs(\"saved.png\");\n"
      "Tandem::select_palette(0);\n"
      "t.fImage[0]->Draw(\"colz\"); screenshot(\"one.png\");\n"
      "t.fImage[1]->Draw(\"colz\"); screenshot(\"two.png\");\n"
      "blendcount(\"BLEND\", \"overlay.png\", \"one.png\", \"two.png\", " + margins + ");\n"
      "pngcompare(\"CMP\", \"overlay.png\", \"one.png\", \"two.png\", " + margins + ");\n"
      "pngcompare(\"SAVED\", \"saved.png\", \"overlay.png\", \"one.png\", " + margins + ");\n"
      "pngcompare(\"SHOWN\", \"shown.png\", \"overlay.png\", \"one.png\", " + margins + ");\n"
      ".q\n",
      dir, 180);
   if (saved.empty())
      unsetenv("DISPLAY");
   else
      setenv("DISPLAY", saved.c_str(), 1);

   ASSERT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_NE(r.out.find("BATCH 0\n"), std::string::npos) << r.out;
   EXPECT_EQ(r.out.find("window not mapped"), std::string::npos) << r.out;
   EXPECT_EQ(r.out.find("not written"), std::string::npos) << r.out;
   // The windows where they were asked for, at the size asked for.
   EXPECT_NE(r.out.find("WIN 50 50 560 500 1300 50 560 500\n"), std::string::npos) << r.out;
   char shift[64];
   std::snprintf(shift, sizeof shift, "SHIFT %.17g\n", 4 * (8.5 / grid));
   EXPECT_NE(r.out.find(shift), std::string::npos) << r.out;
   auto numbers = [&](const std::string &tag) {
      std::vector<long> v;
      const auto at = r.out.find(tag + " ");
      if (at == std::string::npos)
         return v;
      std::istringstream in(r.out.substr(at + tag.size() + 1, r.out.find('\n', at) - at - tag.size() - 1));
      for (long n; in >> n;)
         v.push_back(n);
      return v;
   };
   const auto blend = numbers("BLEND"), cmp = numbers("CMP"), same = numbers("SAVED"), shown = numbers("SHOWN");
   ASSERT_EQ(blend.size(), 7u) << r.out << r.err;
   ASSERT_EQ(cmp.size(), 5u) << r.out;
   ASSERT_EQ(same.size(), 5u) << r.out;
   ASSERT_EQ(shown.size(), 5u) << r.out;
   EXPECT_GT(blend[0], 500);
   // Where the images overlap, the screen shows their blend: image 1 shows
   // through image 2, which hides it nowhere.
   EXPECT_GT(blend[2], 5000) << r.out;
   EXPECT_GT(blend[3], blend[2] * 9 / 10) << r.out;
   EXPECT_LT(blend[4], blend[2] / 100) << r.out;
   // Where image 2 alone lies over the white frame, it is half-transparent
   // there too: its colour blended once with white.
   EXPECT_GT(blend[5], 2000) << r.out;
   EXPECT_GT(blend[6], blend[5] * 9 / 10) << r.out;
   // Where only image 1 has content, the screen shows image 1 as it is alone.
   EXPECT_GT(cmp[3], 2000) << r.out;
   // The picture the canvas saves from the window is the one on the screen.
   EXPECT_EQ(same[2], 0) << r.out;
   // The dialogue left on the screen what a repaint of the canvas shows:
   // no pixel differs from it, not even where the overlay differs from
   // image 1 alone.
   EXPECT_EQ(shown[2], 0) << r.out;
   EXPECT_EQ(shown[4], 0) << r.out;
   std::printf("grid %d: overlap pixels %ld, blended %ld, image 2 over image 1 %ld; image 2 alone %ld, blended "
               "with white %ld; like image 1 only %ld\n",
               grid, blend[2], blend[3], blend[4], blend[5], blend[6], cmp[3]);
}

INSTANTIATE_TEST_SUITE_P(Grid, Window, ::testing::Values(170, 850),
                         [](const ::testing::TestParamInfo<int> &i) { return "grid" + std::to_string(i.param); });

} // namespace
