// The alignment dialogue through the real interpreter: commands are fed on
// standard input after the interpreter lines that start it, and the session
// prints member 1's parameters and image statistics back with %.17g.
#include "support.h"

#include <TH2D.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *kHelp = "Performing a dynamic visual alignment of two images. At the prompt,\n"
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
                    "    * : (or anything else) flip between the two images again\n";
const std::string kPrompt = "r/l/u/d/p/n/i/o/s/t/b/f/B/F/q/*? ";

// Member 1's parameters and what the session reports of the two images.
struct State {
   double xshift = 0, yshift = 0, rotation = 0, xscale = 1, yscale = 1, skew = 0;
   double max0 = 0, max1 = 0, meanx = 0, meany = 0;
};

const char *kStateFormat = "%.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g";

std::string printState(const std::string &tag, const std::string &t)
{
   return "printf(\"" + tag + " " + kStateFormat + "\\n\", " + t + ".fXshift[1], " + t + ".fYshift[1], " + t +
          ".fRotation[1], " + t + ".fXscale[1], " + t + ".fYscale[1], " + t + ".fSkew[1], " + t +
          ".fImage[0]->GetMaximum(), " + t + ".fImage[1]->GetMaximum(), " + t + ".fImage[1]->GetMean(1), " + t +
          ".fImage[1]->GetMean(2));\n";
}

bool parseState(const std::string &out, const std::string &tag, State &s)
{
   std::istringstream in(out);
   std::string line;
   while (std::getline(in, line)) {
      // A tag may follow a prompt on the same line.
      auto at = line.find(tag + " ");
      if (at == std::string::npos)
         continue;
      std::istringstream v(line.substr(at + tag.size() + 1));
      v >> s.xshift >> s.yshift >> s.rotation >> s.xscale >> s.yscale >> s.skew >> s.max0 >> s.max1 >> s.meanx >>
         s.meany;
      return !v.fail();
   }
   return false;
}

size_t count(const std::string &s, const std::string &what)
{
   size_t n = 0;
   for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size()))
      ++n;
   return n;
}

// The bookkeeping of one command, as member 1's parameters record it, on the
// default grid (850 bins over 8.5 mm).
void apply(State &s, const std::string &line)
{
   if (line.empty())
      return;
   const char c = line.back();
   const std::string mt = line.substr(0, line.size() - 1);
   const int m = mt.empty() ? 1 : static_cast<int>(std::strtol(mt.c_str(), nullptr, 10));
   const double w = 8.5 / 850, a = 2.0 * m / 850;
   const double x = s.xshift, y = s.yshift;
   switch (c) {
   case 'r': s.xshift += m * w; break;
   case 'l': s.xshift -= m * w; break;
   case 'u': s.yshift += m * w; break;
   case 'd': s.yshift -= m * w; break;
   case 'p':
      s.rotation += a;
      s.xshift = x * std::cos(a) - y * std::sin(a);
      s.yshift = x * std::sin(a) + y * std::cos(a);
      break;
   case 'm':
   case 'n':
      s.rotation -= a;
      s.xshift = x * std::cos(a) + y * std::sin(a);
      s.yshift = y * std::cos(a) - x * std::sin(a);
      break;
   case 'i':
   case 'o': {
      const double f = c == 'i' ? 1 + a : 1 - a;
      s.xscale *= f;
      s.yscale *= f;
      break;
   }
   case 's':
   case 't': {
      const double f = c == 's' ? 1 + a : 1 - a, d = f - 1, th = s.rotation, k = s.skew;
      const double cc = std::cos(2 * th), ss = std::sin(2 * th);
      s.xshift *= f;
      s.yshift /= f;
      s.xscale *= 1 + d * cc;
      s.yscale *= 1 - d * cc;
      s.rotation = th + d * ss;
      s.skew = (1 + d * cc) * k - 2 * d * ss * s.yscale;
      break;
   }
   case 'b': s.max1 *= 1 - 0.01 * m; break;
   case 'f': s.max1 *= 1 + 0.01 * m; break;
   case 'B': s.max0 *= 1 - 0.01 * m; break;
   case 'F': s.max0 *= 1 + 0.01 * m; break;
   default: break;
   }
}

class Lineup : public ::testing::Test {
protected:
   void SetUp() override
   {
      dir = tst::tempDir();
      // Blobs on an empty field: the maps' lowest content stays 0, and
      // painting is quick because empty pixels are not painted. Small ones
      // for the commands on the default grid, wide ones for the pictures.
      auto blob = [](const char *name, double x0, double x1, double y0, double y1, double c, double gx, double gy) {
         return std::unique_ptr<TH2D>(tst::makeMap(name, 170, 0, 8.5, 170, 0, 8.5, [=](double x, double y) {
            return (x > x0 && x < x1 && y > y0 && y < y1) ? c + gx * x + gy * y : 0.0;
         }));
      };
      auto a = blob("hmu", 3.5, 4.25, 3.5, 4.25, 1, 1, 2);
      auto b = blob("hmu", 3.8, 4.55, 3.6, 4.35, 20, 3, -1);
      auto wa = blob("hmu", 2, 5, 2, 5, 1, 1, 2);
      auto wb = blob("hmu", 3.5, 6.5, 2.5, 5.5, 20, 3, -1);
      tst::writeFile(dir + "/a.root", {a.get()});
      tst::writeFile(dir + "/b.root", {b.get()});
      tst::writeFile(dir + "/wa.root", {wa.get()});
      tst::writeFile(dir + "/wb.root", {wb.get()});
      std::ofstream(dir + "/pngcompare.C") << tst::kPngCompareMacro;
      setenv("TANDEM_LINEUP_PAUSE_US", "0", 1);
   }
   void TearDown() override { unsetenv("TANDEM_LINEUP_PAUSE_US"); }

   // A pair on the small blobs and the default grid, or on the wide blobs
   // and a 170 x 170 grid; both images drawn.
   static std::string pair(const std::string &t, bool wide = false)
   {
      return "Tandem " + t + "(\"" + t + "\", \"\");\n" + (wide ? t + ".setresol(170, 170);\n" : "") + t +
             ".select(0, \"" + (wide ? "wa" : "a") + ".root\");\n" + t + ".select(1, \"" + (wide ? "wb" : "b") +
             ".root\");\n" + t + ".draw(\"hmu\");\n";
   }
   tst::Run run(const std::string &input) { return tst::runTandem("-b -l", input, dir, 240); }
   std::string dir;
};

TEST_F(Lineup, CommandsMoveImageTwoAndRecordIt)
{
   const std::vector<std::vector<std::string>> cases = {
      {"r", "q"},
      {"3r", "q"},
      {"-3r", "5q"},
      {"0r", "q"},
      {"10r", "5u", "2p", "2m", "q"},
      {"10r", "5u", "2p", "q"},
      {"10r", "-4d", "3n", "q"},
      {"10r", "i", "o", "q"},
      {"10r", "20p", "3s", "q"},
      {"10r", "-20p", "2t", "q"},
      {"B", "2b", "3f", "q"},
      {"x", "5", "", "r ", "q"},
      {"q"},
      {"100b", "f", "q"},
   };
   // One pair for all cases: each case is a call of lineup that starts where
   // the one before ended.
   const std::string t = "t";
   std::string input = pair(t);
   size_t lines = 0;
   for (size_t k = 0; k < cases.size(); ++k) {
      input += printState("BEFORE" + std::to_string(k), t) + t + ".lineup();\n";
      for (const auto &l : cases[k])
         input += l + "\n";
      lines += cases[k].size();
      input += printState("AFTER" + std::to_string(k), t);
      // Member 0's parameters are never touched.
      input += "printf(\"ZERO" + std::to_string(k) + " %g %g %g %g %g %g\\n\", " + t + ".fXshift[0], " + t +
               ".fYshift[0], " + t + ".fRotation[0], " + t + ".fXscale[0], " + t + ".fYscale[0], " + t +
               ".fSkew[0]);\n";
   }
   auto r = run(input + ".q\n");
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(count(r.out, kHelp), cases.size());
   EXPECT_EQ(count(r.out, kPrompt), lines);
   for (size_t k = 0; k < cases.size(); ++k) {
      const std::string n = std::to_string(k);
      State before, after;
      ASSERT_TRUE(parseState(r.out, "BEFORE" + n, before)) << r.out;
      ASSERT_TRUE(parseState(r.out, "AFTER" + n, after)) << r.out;
      State want = before;
      std::string what;
      // Until a maximum is set on it, image 2's display maximum is its
      // highest content, which the geometric commands change.
      bool moved = false;
      for (const auto &l : cases[k]) {
         apply(want, l);
         what += "[" + l + "]";
         moved = moved || (!l.empty() && std::string("rludpmnisto").find(l.back()) != std::string::npos);
      }
      EXPECT_NEAR(after.xshift, want.xshift, 1e-14) << what;
      EXPECT_NEAR(after.yshift, want.yshift, 1e-14) << what;
      EXPECT_NEAR(after.rotation, want.rotation, 1e-14) << what;
      EXPECT_NEAR(after.xscale, want.xscale, 1e-14) << what;
      EXPECT_NEAR(after.yscale, want.yscale, 1e-14) << what;
      EXPECT_NEAR(after.skew, want.skew, 1e-14) << what;
      EXPECT_DOUBLE_EQ(after.max0, want.max0) << what;
      if (!moved)
         EXPECT_DOUBLE_EQ(after.max1, want.max1) << what;
      EXPECT_EQ(r.out.find("ZERO" + n + " 0 0 0 1 1 0\n") != std::string::npos, true) << what;
   }
   // The image moved with the parameters: its centroid follows the shift,
   // the rotation about the origin and the zoom.
   State b, a;
   ASSERT_TRUE(parseState(r.out, "BEFORE0", b) && parseState(r.out, "AFTER0", a));
   EXPECT_NEAR(a.meanx - b.meanx, 0.01, 1e-9);
   EXPECT_NEAR(a.meany, b.meany, 1e-9);
   ASSERT_TRUE(parseState(r.out, "BEFORE2", b) && parseState(r.out, "AFTER2", a));
   EXPECT_NEAR(a.meanx - b.meanx, -0.03, 1e-9);
   ASSERT_TRUE(parseState(r.out, "BEFORE3", b) && parseState(r.out, "AFTER3", a));
   EXPECT_EQ(a.meanx, b.meanx);
   EXPECT_EQ(a.meany, b.meany);
   ASSERT_TRUE(parseState(r.out, "BEFORE6", b) && parseState(r.out, "AFTER6", a));
   {
      // 10r, -4d (that is, up by 4 bins), then 3n: a clockwise turn.
      const double x = b.meanx + 0.1, y = b.meany + 0.04, ang = -6.0 / 850;
      EXPECT_NEAR(a.meanx, x * std::cos(ang) - y * std::sin(ang), 2e-3);
      EXPECT_NEAR(a.meany, x * std::sin(ang) + y * std::cos(ang), 2e-3);
      EXPECT_LT(a.meany, y - 0.01); // turned clockwise about the origin
   }
   ASSERT_TRUE(parseState(r.out, "BEFORE11", b) && parseState(r.out, "AFTER11", a));
   EXPECT_EQ(a.meanx, b.meanx);
   EXPECT_EQ(a.meany, b.meany);
   // 100b leaves image 2 a maximum of 0, and painting keeps it.
   ASSERT_TRUE(parseState(r.out, "AFTER13", a));
   EXPECT_EQ(a.max1, 0.0);
}

TEST_F(Lineup, CanvasHoldsTheOverlayAndThePaletteSwitches)
{
   auto r = run(".L pngcompare.C\n" + pair("t", true) + "t.lineup();\n2r\nq\n" +
                "TCanvas *c1 = (TCanvas *)gROOT->GetListOfCanvases()->FindObject(\"c1\");\n"
                "for (auto *o : *c1->GetListOfPrimitives()) printf(\"PRIM %s %s %s\\n\", o->ClassName(), "
                "o->GetName(), o == t.fImage[0] ? \"image1\" : o == t.fImage[1] ? \"image2\" : o->GetTitle());\n"
                // Painting runs the palette switches: the last one makes
                // the palette opaque again.
                "Tandem::select_palette(1);\n"
                "c1->Modified(); c1->Update();\n"
                "printf(\"ALPHA %.2f\\n\", gROOT->GetColor(gStyle->GetColorPalette(0))->GetAlpha());\n"
                "c1->SaveAs(\"overlay.png\");\n"
                "Tandem::select_palette(0);\n"
                "t.fImage[0]->Draw(\"colz\"); c1->Modified(); c1->Update(); c1->SaveAs(\"one.png\");\n"
                "t.fImage[1]->Draw(\"colz\"); c1->Modified(); c1->Update(); c1->SaveAs(\"two.png\");\n"
                "pngcompare(\"CMP\", \"overlay.png\", \"one.png\", \"two.png\", c1->GetLeftMargin(), "
                "c1->GetRightMargin(), c1->GetTopMargin(), c1->GetBottomMargin());\n"
                ".q\n");
   ASSERT_EQ(r.status, 0) << r.err;
   // Image 1 with the opaque palette before it, then image 2 with the
   // half-transparent one, then the opaque one again.
   std::vector<std::string> order;
   std::istringstream in(r.out);
   std::string line;
   while (std::getline(in, line))
      if (line.rfind("PRIM ", 0) == 0 && line.find("TFrame") == std::string::npos &&
          line.find("TPaveText") == std::string::npos && line.find("TPaletteAxis") == std::string::npos)
         order.push_back(line.substr(5));
   const std::vector<std::string> want = {"Raster hmu image1", "TExec pal2 Tandem::select_palette(1);",
                                          "Raster hmu image2", "TExec pal1 Tandem::select_palette(0);"};
   EXPECT_EQ(order, want) << r.out;
   EXPECT_NE(r.out.find("ALPHA 1.00\n"), std::string::npos) << r.out;
   // The overlay shows both images: where only one of them has content it
   // looks like that image alone, and where image 2 lies over image 1 the
   // half-transparent colours blend into ones neither image gives alone.
   std::istringstream cmp(r.out.substr(r.out.find("CMP ") + 4));
   long w = 0, h = 0, neither = 0, only1 = 0, only2 = 0;
   cmp >> w >> h >> neither >> only1 >> only2;
   EXPECT_GT(w, 500) << r.out;
   EXPECT_GT(neither, 1000);
   EXPECT_GT(only1, 500);
}

TEST_F(Lineup, NeedsBothImages)
{
   auto r = run("Tandem t(\"t\", \"\");\n"
                "t.select(0, \"a.root\");\n"
                "delete t.getmap(0, \"hmu\");\n"
                "t.lineup();\n"
                "printf(\"CANVASES %d\\n\", gROOT->GetListOfCanvases()->GetSize());\n"
                ".q\n");
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_NE(r.out.find("Error in Tandem::lineup - please update the two graphics displays with images you "
                        "would like to align, then try again.\nCANVASES 0\n"),
             std::string::npos)
      << r.out;
   EXPECT_EQ(r.out.find("Performing"), std::string::npos);
}

TEST_F(Lineup, EndOfInputEndsTheDialogue)
{
   // No q and no line end after the last command: the dialogue ends, and so
   // does the session, instead of waiting for ever.
   auto r = tst::runTandem("-b -l", pair("t") + "t.lineup();\nr\n2r", dir, 120);
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(count(r.out, kPrompt), 3u) << r.out;
}

} // namespace
