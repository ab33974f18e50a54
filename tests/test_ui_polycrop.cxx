// Polygon cropping at the real prompt: ./tandem -b -l reads a script on
// standard input; mouse presses are fed to canvas c1's own event handling,
// which runs the "polypicker" hook's command string through the interpreter.
#include "support.h"

#include <TDirectory.h>
#include <TH2D.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// A member file with "hmu": 85 x 85 pixels of 0.01 mm, all non-zero.
std::string sessionDir()
{
   const std::string dir = tst::tempDir();
   std::unique_ptr<TH2D> mu(tst::makeMap("hmu", 85, 0, 0.85, 85, 0, 0.85, [](double x, double y) {
      return 1.0 + 100 * x + 100 * y;
   }));
   tst::writeFile(dir + "/p.root", {mu.get()});
   return dir;
}

// The prompt lines that make the pair and the helpers: press(bx, by) is a
// left click at the centre of image bin (bx, by) in c1, close() a middle
// click over the map, report(tag) prints the display mask as
// "tag n=<non-zero pixels> box=<x1>..<x2>,<y1>..<y2> sum=<checksum>".
const char *const kPrelude =
   "Tandem t(\"t\", \"t\");\n"
   "t.select(0, \"p.root\"); t.setresol(85, 85); t.setxrange(0.85, 0.0); t.setyrange(0.85, 0.0);\n"
   "void at(int bx, int by, EEventType down, EEventType up) { TCanvas *c = (TCanvas *)gROOT->GetListOfCanvases()"
   "->FindObject(\"c1\"); int px = c->XtoAbsPixel(0.005 + (bx - 1) * 0.01), py = c->YtoAbsPixel(0.005 + (by - 1) "
   "* 0.01); c->HandleInput(down, px, py); c->HandleInput(up, px, py); }\n"
   "void press(int bx, int by) { at(bx, by, kButton1Down, kButton1Up); }\n"
   "void close() { at(43, 43, kButton2Down, kButton2Up); }\n"
   "void report(const char *tag) { Raster *m = t.getmask(); if (!m) { printf(\"%s none\\n\", tag); return; } "
   "long n = 0, sum = 0; int x1 = 99, x2 = 0, y1 = 99, y2 = 0; for (int y = 1; y <= m->GetNbinsY(); ++y) for (int x "
   "= 1; x <= m->GetNbinsX(); ++x) if (m->GetBinContent(x, y) != 0) { ++n; sum += 1000 * x + y; x1 = std::min(x1, "
   "x); x2 = std::max(x2, x); y1 = std::min(y1, y); y2 = std::max(y2, y); } printf(\"%s n=%ld box=%d..%d,%d..%d "
   "sum=%ld\\n\", tag, n, x1, x2, y1, y2, sum); delete m; }\n";

TEST(PolycropSession, DialogueAndCropThroughTheHook)
{
   const std::string dir = sessionDir();
   const std::string script = std::string(kPrelude) +
                              "t.polycrop(0, \"hmu\"); press(20, 25); press(50, 25); press(50, 45); press(20, 45); "
                              "close();\n"
                              "report(\"rect\");\n"
                              "printf(\"images %p %p picking %p\\n\", t.fImage[0], t.fImage[1], Tandem::fPicking);\n"
                              "t.polycrop(0);\n"
                              ".q\n";
   const tst::Run r = tst::runTandem("-b -l", script, dir);
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   const std::string dialogue = "Use the mouse to pick the vertices of the cropping polygon\n"
                                "in window c1, then click the middle mouse button to terminate.\n"
                                "The polygon will close itself by connecting the last vertex\n"
                                "to the first.\n"
                                "waiting...cropping polygon vertex 1 (20,25)\n"
                                "cropping polygon vertex 2 (50,25)\n"
                                "cropping polygon vertex 3 (50,45)\n"
                                "cropping polygon vertex 4 (20,45)\n"
                                "polygon closed, cropping...done.\n";
   EXPECT_NE(r.out.find(dialogue), std::string::npos) << r.out;
   // The filled rectangle, boundary included: 31 x 21 pixels.
   EXPECT_NE(r.out.find("rect n=651 box=20..50,25..45"), std::string::npos) << r.out;
   EXPECT_NE(r.out.find("images (nil) (nil) picking (nil)"), std::string::npos) << r.out;
   EXPECT_NE(r.out.find("Error in Tandem::polycrop - no image found!\n"), std::string::npos) << r.out;
}

TEST(PolycropSession, CropShapes)
{
   const std::string dir = sessionDir();
   const std::string script =
      std::string(kPrelude) +
      // No vertex: nothing to crop to, so no display mask.
      "t.polycrop(0, \"hmu\"); close();\n"
      "report(\"none\"); t.setmask(0);\n"
      // One vertex: that pixel alone.
      "t.polycrop(0, \"hmu\"); press(40, 30); close();\n"
      "report(\"one\"); t.setmask(0);\n"
      // The same triangle counter-clockwise and clockwise.
      "t.polycrop(0, \"hmu\"); press(20, 20); press(60, 30); press(35, 60); close();\n"
      "report(\"ccw\"); t.setmask(0);\n"
      "t.polycrop(0, \"hmu\"); press(35, 60); press(60, 30); press(20, 20); close();\n"
      "report(\"cw\"); t.setmask(0);\n"
      // A large octagon that takes in no corner: the inside without its
      // boundary, the corners out.
      "t.polycrop(0, \"hmu\"); press(21, 3); press(65, 3); press(83, 21); press(83, 65); press(65, 83); "
      "press(21, 83); press(3, 65); press(3, 21); close();\n"
      "report(\"octagon\"); { Raster *m = t.getmask(); printf(\"corners %g %g %g %g vertex %g centre %g\\n\", "
      "m->GetBinContent(1, 1), m->GetBinContent(85, 1), m->GetBinContent(1, 85), m->GetBinContent(85, 85), "
      "m->GetBinContent(21, 3), m->GetBinContent(43, 43)); delete m; }\n"
      "t.setmask(0);\n"
      // Two crops in a row: the second limited to the first.
      "t.polycrop(0, \"hmu\"); press(20, 25); press(50, 25); press(50, 45); press(20, 45); close();\n"
      "t.polycrop(0, \"hmu\"); press(40, 10); press(70, 10); press(70, 35); press(40, 35); close();\n"
      "report(\"twice\");\n"
      ".q\n";
   const tst::Run r = tst::runTandem("-b -l", script, dir);
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_NE(r.out.find("cropping...Error in Tandem::polycropper - the polygon of 0 vertices keeps no pixel; "
                        "display mask left as it was\ndone.\nnone none\n"),
             std::string::npos)
      << r.out;
   EXPECT_NE(r.out.find("one n=1 box=40..40,30..30"), std::string::npos) << r.out;
   auto line = [&](const std::string &tag) {
      const size_t p = r.out.find(tag + " n=");
      return p == std::string::npos ? std::string() : r.out.substr(p + tag.size(), r.out.find('\n', p) - p - tag.size());
   };
   EXPECT_FALSE(line("ccw").empty()) << r.out;
   EXPECT_EQ(line("ccw"), line("cw"));
   EXPECT_NE(line("ccw").find("box=20..60,20..60"), std::string::npos) << line("ccw");
   EXPECT_NE(r.out.find("corners 0 0 0 0 vertex 0 centre 1"), std::string::npos) << r.out;
   EXPECT_NE(line("octagon").find("box=4..82,4..82"), std::string::npos) << line("octagon");
   EXPECT_NE(r.out.find("twice n=121 box=40..50,25..35"), std::string::npos) << r.out;
}

} // namespace
