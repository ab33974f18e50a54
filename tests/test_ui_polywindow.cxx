// Polygon cropping in a real window: an Xvfb server, ./tandem with graphics,
// and xdotool pressing the mouse buttons on the screen over canvas c1.
#include "support.h"

#include <TH2D.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// An Xvfb server on a display it picks itself; stopped with the fixture.
class VirtualScreen : public ::testing::Test {
protected:
   void SetUp() override
   {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      fPid = fork();
      ASSERT_GE(fPid, 0);
      if (fPid == 0) {
         close(fds[0]);
         const std::string fd = std::to_string(fds[1]);
         execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                static_cast<char *>(nullptr));
         _exit(127);
      }
      close(fds[1]);
      // Xvfb writes the display number once it accepts connections.
      std::string number;
      char c;
      while (read(fds[0], &c, 1) == 1 && c != '\n')
         number += c;
      close(fds[0]);
      ASSERT_FALSE(number.empty()) << "Xvfb did not start";
      fDisplay = ":" + number;
      setenv("DISPLAY", fDisplay.c_str(), 1);
   }
   void TearDown() override
   {
      if (fPid > 0) {
         kill(fPid, SIGTERM);
         waitpid(fPid, nullptr, 0);
      }
      unsetenv("DISPLAY");
   }
   pid_t fPid = -1;
   std::string fDisplay;
};

TEST_F(VirtualScreen, MouseClicksInTheWindowCropTheImage)
{
   const std::string dir = tst::tempDir();
   std::unique_ptr<TH2D> mu(tst::makeMap("hmu", 85, 0, 0.85, 85, 0, 0.85, [](double x, double y) {
      return 1.0 + 100 * x + 100 * y;
   }));
   tst::writeFile(dir + "/p.root", {mu.get()});

   // waitFor(done) lets the prompt handle the window's events until done()
   // holds, for at most 20 seconds (then it says so, and the expectations
   // below fail). mapped() tells that canvas c1's window is on the screen.
   // click(bx, by, button) moves the pointer over the centre of image bin
   // (bx, by) on the screen, presses the button with xdotool, and waits until
   // the pick has been handled: a vertex more, or (middle button) the end of
   // the picking.
   const std::string script =
      "Tandem t(\"t\", \"t\");\n"
      "t.select(0, \"p.root\"); t.setresol(85, 85); t.setxrange(0.85, 0.0); t.setyrange(0.85, 0.0);\n"
      "bool waitFor(const std::function<bool()> &done) { const auto end = std::chrono::steady_clock::now() + "
      "std::chrono::seconds(20); while (!done()) { if (std::chrono::steady_clock::now() > end) { printf(\"timed "
      "out\\n\"); return false; } gSystem->ProcessEvents(); gSystem->Sleep(5); } return true; }\n"
      "bool mapped() { TCanvas *c = (TCanvas *)gROOT->GetListOfCanvases()->FindObject(\"c1\"); if (!c) return false; "
      "WindowAttributes_t a; gVirtualX->GetWindowAttributes(gVirtualX->GetWindowID(c->GetCanvasID()), a); return "
      "a.fMapState == kIsViewable; }\n"
      "void click(int bx, int by, int button) { TCanvas *c = (TCanvas *)gROOT->GetListOfCanvases()->FindObject(\"c1\"); "
      "int px = c->XtoAbsPixel(0.005 + (bx - 1) * 0.01), py = c->YtoAbsPixel(0.005 + (by - 1) * 0.01); Int_t sx = 0, "
      "sy = 0; Window_t child; gVirtualX->TranslateCoordinates(gVirtualX->GetWindowID(c->GetCanvasID()), "
      "gVirtualX->GetDefaultRootWindow(), px, py, sx, sy, child); gSystem->Exec(Form(\"xdotool mousemove %d %d "
      "click %d\", sx, sy, button)); const size_t n = t.fPolygon.size(); waitFor([&] { return t.fPolygon.size() > n "
      "|| !Tandem::fPicking; }); }\n"
      "t.polycrop(0, \"hmu\"); waitFor(mapped);\n"
      "click(20, 25, 1); click(50, 25, 1); click(50, 45, 1); click(20, 45, 1); click(43, 43, 2);\n"
      "waitFor([] { return !Tandem::fPicking; });\n"
      "{ Raster *m = t.getmask(); long n = 0; int x1 = 99, x2 = 0, y1 = 99, y2 = 0; if (m) for (int y = 1; y <= 85; "
      "++y) for (int x = 1; x <= 85; ++x) if (m->GetBinContent(x, y) != 0) { ++n; x1 = std::min(x1, x); x2 = "
      "std::max(x2, x); y1 = std::min(y1, y); y2 = std::max(y2, y); } printf(\"mask %s n=%ld box=%d..%d,%d..%d\\n\", "
      "m ? \"set\" : \"none\", n, x1, x2, y1, y2); delete m; }\n"
      ".q\n";
   const tst::Run r = tst::runTandem("-l", script, dir, 120);
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_NE(r.out.find("waiting...cropping polygon vertex 1 (20,25)\n"), std::string::npos) << r.out << r.err;
   EXPECT_NE(r.out.find("cropping polygon vertex 4 (20,45)\npolygon closed, cropping...done.\n"), std::string::npos)
      << r.out;
   EXPECT_NE(r.out.find("mask set n=651 box=20..50,25..45"), std::string::npos) << r.out << r.err;
   EXPECT_EQ(r.out.find("timed out"), std::string::npos) << r.out << r.err;
}

} // namespace
