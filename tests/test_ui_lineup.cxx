// The alignment dialogue through the real interpreter: commands are fed on
// standard input after the interpreter lines that start it, and the session
// prints member 1's parameters and image statistics back with %.17g.
#include "support.h"

#include <TH2D.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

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

// The help text's lines " [M]c : what it does", as the dialogue prints them.
std::vector<std::pair<char, std::string>> helpLines(const std::string &out)
{
   std::vector<std::pair<char, std::string>> lines;
   std::istringstream in(out.substr(0, out.find(kPrompt)));
   std::string line;
   while (std::getline(in, line))
      if (line.size() > 9 && line.compare(0, 4, " [M]") == 0 && line.compare(5, 3, " : ") == 0)
         lines.emplace_back(line[4], line.substr(8));
   return lines;
}

TEST_F(Lineup, EveryCommandDoesWhatTheHelpTextSays)
{
   // The help text is read from the dialogue itself, and each command it
   // lists is run (with the multiplier 3) in a call of lineup of its own:
   // what changed must be what its line says, and nothing else.
   const std::string t = "t";
   const std::string letters = "rludpniostbfBFq";
   std::string input = pair(t);
   for (char c : letters)
      input += printState(std::string("BEFORE_") + c, t) + t + ".lineup();\n3" + c + "\n" + (c == 'q' ? "" : "q\n") +
               printState(std::string("AFTER_") + c, t);
   auto r = run(input + t + ".lineup();\nzz\nq\n" + printState("AFTER_other", t) + ".q\n");
   ASSERT_EQ(r.status, 0) << r.err;
   const auto help = helpLines(r.out);
   ASSERT_FALSE(help.empty()) << r.out;
   std::set<char> listed;
   for (const auto &[c, what] : help)
      listed.insert(c);
   // Every command of the dialogue is listed, and n is the clockwise turn.
   for (char c : letters)
      EXPECT_EQ(listed.count(c), 1u) << c;
   for (const auto &[c, what] : help) {
      State b, a;
      ASSERT_TRUE(parseState(r.out, std::string("BEFORE_") + c, b)) << c;
      ASSERT_TRUE(parseState(r.out, std::string("AFTER_") + c, a)) << c;
      const bool image2 = what.find("image 2") != std::string::npos;
      const bool right = what.find("to the right") != std::string::npos, left = what.find("to the left") != std::string::npos;
      const bool up = what.find(" up") != std::string::npos, down = what.find(" down") != std::string::npos;
      const bool ccw = what.find("counter-clockwise") != std::string::npos;
      const bool cw = !ccw && what.find("clockwise") != std::string::npos;
      const bool in = what.find("zoom in") != std::string::npos, out = what.find("zoom out") != std::string::npos;
      const bool sx = what.find("expand x") != std::string::npos, tx = what.find("contract x") != std::string::npos;
      const bool bright = what.find("more bright") != std::string::npos;
      const bool faint = what.find("more faint") != std::string::npos;
      const bool quit = what.find("quit") != std::string::npos;
      auto sign = [](double v) { return v > 1e-12 ? 1 : v < -1e-12 ? -1 : 0; };
      const std::string why = std::string(1, c) + ": " + what;
      if (right || left || up || down) {
         EXPECT_EQ(sign(a.meanx - b.meanx), right ? 1 : left ? -1 : 0) << why;
         EXPECT_EQ(sign(a.meany - b.meany), up ? 1 : down ? -1 : 0) << why;
         EXPECT_NEAR(std::hypot(a.xshift - b.xshift, a.yshift - b.yshift), 3 * 8.5 / 850, 1e-12) << why;
      }
      EXPECT_EQ(sign(a.rotation - b.rotation), ccw ? 1 : cw ? -1 : 0) << why;
      EXPECT_EQ(sign(a.xscale - b.xscale), in || sx ? 1 : out || tx ? -1 : 0) << why;
      EXPECT_EQ(sign(a.yscale - b.yscale), in || tx ? 1 : out || sx ? -1 : 0) << why;
      // Brightness changes only the display maximum of the image named.
      const int dmax0 = sign(a.max0 - b.max0), dmax1 = sign(a.max1 - b.max1);
      EXPECT_EQ(dmax0, (bright || faint) && !image2 ? (bright ? -1 : 1) : 0) << why;
      if (bright || faint)
         EXPECT_EQ(dmax1, image2 ? (bright ? -1 : 1) : 0) << why;
      if (quit || bright || faint)
         EXPECT_EQ(a.xshift, b.xshift) << why;
      EXPECT_TRUE(image2 || bright || faint || quit) << why;
   }
   // Anything else changes nothing.
   State b, a;
   ASSERT_TRUE(parseState(r.out, "AFTER_q", b) && parseState(r.out, "AFTER_other", a));
   EXPECT_EQ(a.xshift, b.xshift);
   EXPECT_EQ(a.rotation, b.rotation);
   EXPECT_EQ(a.xscale, b.xscale);
   EXPECT_EQ(a.meanx, b.meanx);
   // One prompt per line read: each call reads its command and q (3q ends
   // at once), the last one its two lines.
   EXPECT_EQ(count(r.out, kPrompt), 2 * (letters.size() - 1) + 1 + 2) << r.out;
}

TEST_F(Lineup, RecordReproducesTheImageTheDialogueMade)
{
   // Sequences typed at the prompt, some lines ending in CR LF as files
   // written on other systems do; afterwards image 2 is made again from the
   // parameters the dialogue recorded and compared with the one it moved,
   // pixel by pixel away from the edges (bilinear steps are exact on the
   // blobs' linear ramps). Member 0 is never touched.
   const std::vector<std::vector<std::string>> cases = {
      {"10r\r", "10i", "q"},
      {"3r\r", "-7u", "20p", "5o", "q\r"},
      {"4s", "12r", "-3d", "10m", "2i", "q"},
      {"r ", "x", "", "6t", "q"},
   };
   const char *compare =
      "auto worst = [k](Raster *a, Raster *b) { double w = 0; long n = 0;"
      " for (int j = 4; j <= a->GetNbinsY() - 3; ++j) for (int i = 4; i <= a->GetNbinsX() - 3; ++i) {"
      " bool in = true; for (int dj = -3; dj <= 3; ++dj) for (int di = -3; di <= 3; ++di)"
      " in = in && a->GetBinContent(i + di, j + dj) != 0 && b->GetBinContent(i + di, j + dj) != 0;"
      " if (in) { ++n; w = std::max(w, std::fabs(a->GetBinContent(i, j) - b->GetBinContent(i, j))); } }"
      " printf(\"CMP%d %ld %.3g\\n\", k, n, w); };\n";
   std::string input;
   for (size_t k = 0; k < cases.size(); ++k) {
      const std::string t = "t" + std::to_string(k);
      input += pair(t, true) + t + ".lineup();\n";
      for (const auto &l : cases[k])
         input += l + "\n";
      input += "{ int k = " + std::to_string(k) + "; " + compare + "Raster *moved = new Raster(*" + t +
               ".fImage[1]);\n" + t + ".shift(1, " + t + ".fXshift[1], " + t + ".fYshift[1]);\nRaster *again = " + t +
               ".getmap(1, \"hmu\");\nworst(moved, again);\nprintf(\"ZERO%d %g %g %g %g %g\\n\", k, " + t +
               ".fXshift[0], " + t + ".fYshift[0], " + t + ".fRotation[0], " + t + ".fXscale[0], " + t +
               ".fYscale[0]);\nprintf(\"SHIFT%d %.17g\\n\", k, " + t + ".fXshift[1]); }\n";
   }
   auto r = run(input + ".q\n");
   ASSERT_EQ(r.status, 0) << r.err;
   for (size_t k = 0; k < cases.size(); ++k) {
      const std::string n = std::to_string(k);
      const auto at = r.out.find("CMP" + n + " ");
      ASSERT_NE(at, std::string::npos) << r.out;
      std::istringstream cmp(r.out.substr(at + 4 + n.size()));
      long pixels = 0;
      double worst = -1;
      cmp >> pixels >> worst;
      EXPECT_GT(pixels, 1000) << k;
      EXPECT_LT(worst, 1e-6) << k;
      EXPECT_NE(r.out.find("ZERO" + n + " 0 0 0 1 1\n"), std::string::npos) << k;
   }
   // The CR after "10r" did not hide the command: moved by 10 pixels, then
   // the zoom scaled the shift with the image.
   char want[64];
   std::snprintf(want, sizeof want, "SHIFT0 %.17g\n", 10 * (8.5 / 170) * (1 + 20.0 / 170));
   EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
}

TEST_F(Lineup, MultiplierTooLargeForAnIntIsRefused)
{
   struct Case {
      const char *line;
      bool refused;
   } cases[] = {{"99999999999999999999r", true}, {"-99999999999999999999l", true}, {"2147483648p", true},
                {"2147483647b", false}, {"-2147483648f", false}, {"+5r", false}};
   std::string input = pair("t");
   for (const auto &c : cases)
      input += printState(std::string("B_") + c.line, "t") + "t.lineup();\n" + c.line + "\nq\n" +
               printState(std::string("A_") + c.line, "t");
   auto r = run(input + ".q\n");
   ASSERT_EQ(r.status, 0) << r.err;
   for (const auto &c : cases) {
      const std::string line = c.line, text = line.substr(0, line.size() - 1);
      const std::string msg = "Error in Tandem::lineup - multiplier " + text + " of command " + line +
                              " is out of range, image 2 left unchanged\n";
      EXPECT_EQ(r.out.find(msg) != std::string::npos, c.refused) << line << "\n" << r.out;
      State b, a;
      ASSERT_TRUE(parseState(r.out, "B_" + line, b) && parseState(r.out, "A_" + line, a)) << line;
      if (c.refused) {
         EXPECT_EQ(a.xshift, b.xshift) << line;
         EXPECT_EQ(a.rotation, b.rotation) << line;
         EXPECT_EQ(a.meanx, b.meanx) << line;
      }
   }
   // The ones in range did their work: +5r moved image 2 right by 5 pixels.
   State b, a;
   ASSERT_TRUE(parseState(r.out, "B_+5r", b) && parseState(r.out, "A_+5r", a));
   EXPECT_NEAR(a.xshift - b.xshift, 0.05, 1e-12);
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

// ---- long sessions and long lines ---------------------------------------

const std::string kRss = "{ ProcInfo_t p; gSystem->GetProcInfo(&p); printf(\"RSS %ld\\n\", p.fMemResident); }\n";

std::vector<long> rssLines(const std::string &out)
{
   std::vector<long> v;
   for (const std::string &l : tst::linesContaining(out, "RSS "))
      v.push_back(std::atol(l.c_str() + 4));
   return v;
}

TEST_F(Lineup, MemoryStaysFlatOverALongDialogue)
{
   // Every command repaints the overlay with its palette switches; 3000 of
   // them, after a first dialogue that has set up what painting keeps,
   // leave the session's resident size within 5 MB.
   std::string warm, cmds;
   const char *letters[] = {"r", "l", "u", "d", "p", "n", "i", "o", "*"};
   for (int k = 0; k < 100; ++k)
      warm += std::string(letters[k % 9]) + "\n";
   for (int k = 0; k < 3000; ++k)
      cmds += std::string(letters[k % 9]) + "\n";
   auto r = run(pair("t", true) + "t.lineup();\n" + warm + "q\n" + kRss + "t.lineup();\n" + cmds + "q\n" + kRss +
                ".q\n");
   ASSERT_EQ(r.status, 0) << r.err;
   const std::vector<long> rss = rssLines(r.out);
   ASSERT_EQ(rss.size(), 2u) << r.out.substr(0, 2000);
   EXPECT_EQ(count(r.out, kPrompt), 3102u);
   EXPECT_LT(rss[1] - rss[0], 5000) << "kB grown over 3000 commands";
}

TEST_F(Lineup, LongAnswersAreReadWholeAndEchoedShort)
{
   // A multiplier of a million digits: one error line of readable length,
   // and the interpreter's next line is still its own, whether standard
   // input is a file or a pipe (the reader takes blocks but nothing past
   // the dialogue's line).
   const std::string digits(1000000, '1');
   const std::string input = pair("t") + "t.lineup();\n" + digits + "r\nq\nprintf(\"AFTER %g\\n\", t.fXshift[1]);\n.q\n";
   std::ofstream(dir + "/long.txt") << input;
   auto file = run(input);
   ASSERT_EQ(tst::bash(dir, "cd '" + dir + "' && cat long.txt | '" TANDEM_SOURCE_DIR "/tandem' -b -l > pipe.out 2>&1"), 0);
   const std::string piped = tst::readFile(dir + "/pipe.out");
   for (const std::string *out : std::vector<const std::string *>{&file.out, &piped}) {
      const auto lines = tst::linesContaining(*out, "Error in Tandem::lineup - ");
      ASSERT_EQ(lines.size(), 1u) << out->substr(0, 3000);
      const std::string shown(40, '1');
      EXPECT_EQ(lines[0], "Error in Tandem::lineup - multiplier " + shown + "... of command " + shown +
                             "... is out of range, image 2 left unchanged");
      EXPECT_NE(out->find("AFTER 0\n"), std::string::npos) << out->substr(out->size() > 3000 ? out->size() - 3000 : 0);
      EXPECT_EQ(count(*out, kPrompt), 2u);
   }
}

} // namespace
