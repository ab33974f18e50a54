// Whole sessions as a user runs them: the README's tutorial typed into the
// real prompt, the Python route, the main job on the bundled sample, and a
// session of bad input. Each works on the sample pair that the project's own
// generator writes.
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace {

const std::string kTop = TANDEM_SOURCE_DIR;

/// A folder holding the sample pair in sample/, made once per test program.
const std::string &sampleDir()
{
   static std::string dir;
   if (dir.empty()) {
      dir = tst::tempDir();
      auto r = tst::runTandem("-b -l -q '" + kTop + "/sample/make_sample.C(\"" + dir + "/sample\")'", "", dir);
      if (r.status != 0)
         ADD_FAILURE() << "sample generator failed:\n" << r.out << r.err;
   }
   return dir;
}

/// The fenced blocks of the README whose info string is `lang`, in order.
std::vector<std::string> readmeBlocks(const std::string &text, const std::set<std::string> &langs,
                                      std::vector<std::string> *kinds = nullptr)
{
   std::vector<std::string> blocks;
   std::istringstream in(text);
   std::string line, lang, body;
   bool inside = false;
   while (std::getline(in, line)) {
      if (line.rfind("```", 0) == 0) {
         if (!inside) {
            inside = true;
            lang = line.substr(3);
            body.clear();
         } else {
            inside = false;
            if (langs.count(lang)) {
               blocks.push_back(body);
               if (kinds)
                  kinds->push_back(lang);
            }
         }
         continue;
      }
      if (inside)
         body += line + "\n";
   }
   return blocks;
}

} // namespace

// The tutorial's commands and dialogue answers, in the README's order, run at
// the real prompt: nothing fails, and the values the tutorial promises hold.
TEST(Session, ReadmeTutorialRunsAsWritten)
{
   std::vector<std::string> kinds;
   auto blocks = readmeBlocks(tst::readFile(kTop + "/README.md"), {"cpp", "answers"}, &kinds);
   ASSERT_GE(blocks.size(), 8u);
   std::string input;
   for (auto &b : blocks)
      input += b;
   input += "printf(\"@@ %.6f %.6f %.6f %.6f\\n\", t.fXshift[1], t.fYshift[1], "
            "t.fRotation[1]*180/TMath::Pi(), t.fChi[0]*180/TMath::Pi());\n.q\n";
   auto r = tst::runTandem("-b -l", input, sampleDir(), 300);
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_TRUE(tst::linesContaining(r.out, "Error in").empty()) << r.out;
   // Nothing the interpreter could not run (its diagnostics go to either stream).
   EXPECT_TRUE(tst::linesContaining(r.out + r.err, "error:").empty()) << r.out << r.err;
   EXPECT_NE(r.out.find("Contents of Tandem t: my plate"), std::string::npos) << r.out;
   EXPECT_NE(r.out.find("root://"), std::string::npos) << "searchpath[1] was not shown";
   EXPECT_NE(r.out.find("Performing a dynamic visual alignment"), std::string::npos);
   EXPECT_NE(r.out.find("waiting..."), std::string::npos);
   // autolineup finds the sample's transform and chi within the tolerances
   // the README promises for a disk; lineup's p, n, r, l leave its values;
   // the uncurl answers end at offset 0, keeping autolineup's chi.
   std::smatch m, a;
   std::string out = r.out;
   ASSERT_TRUE(std::regex_search(out, a, std::regex("autolineup: zoom \\S+ \\+- \\S+, rotation (\\S+) \\+- \\S+ "
                                                    "degrees, shift \\((\\S+) \\+- \\S+, (\\S+) \\+- \\S+\\) mm, "
                                                    "chi offset \\S+ \\+- \\S+ degrees \\(chi (\\S+),")))
      << r.out;
   ASSERT_TRUE(std::regex_search(out, m, std::regex("@@ (\\S+) (\\S+) (\\S+) (\\S+)"))) << r.out;
   EXPECT_NEAR(std::stod(m[1]), 0.16, 0.02);
   EXPECT_NEAR(std::stod(m[2]), -0.12, 0.02);
   EXPECT_NEAR(std::stod(m[3]), 1.2, 0.16);
   EXPECT_NEAR(std::stod(m[4]), 2.5, 0.08);
   EXPECT_NEAR(std::stod(m[1]), std::stod(a[2]), 1e-5);
   EXPECT_NEAR(std::stod(m[2]), std::stod(a[3]), 1e-5);
   EXPECT_NEAR(std::stod(m[3]), std::stod(a[1]), 1e-4);
   EXPECT_NEAR(std::stod(m[4]), std::stod(a[4]), 1e-4);
   char chi[64];
   snprintf(chi, sizeof chi, "      chi angle %f degrees\n", std::stod(m[4]));
   EXPECT_NE(r.out.find(chi), std::string::npos) << chi;
}

// The README's first Python snippet (loading the library into PyROOT), run by
// Python with the project's environment. The Python package's snippets further
// down are covered by tests/python.
TEST(Session, ReadmePythonSnippetRuns)
{
   auto blocks = readmeBlocks(tst::readFile(kTop + "/README.md"), {"python"});
   ASSERT_GE(blocks.size(), 1u);
   ASSERT_NE(blocks[0].find("ROOT.gSystem.Load(\"libTandem\")"), std::string::npos) << blocks[0];
   std::string dir = tst::tempDir();
   {
      std::ofstream f(dir + "/snippet.py");
      f << blocks[0];
   }
   std::string cmd = "cd '" + dir + "' && . '" + kTop + "/scripts/env.sh' && timeout 120 python3 snippet.py > out.txt 2>&1";
   int rc = tst::bash(dir, cmd);
   std::string out = tst::readFile(dir + "/out.txt");
   EXPECT_EQ(rc, 0) << out;
   EXPECT_NE(out.find("Contents of Tandem t: from python\n   images are 850 x 850 pixels\n"), std::string::npos) << out;
}

// select, draw and dump: the report of a drawn pair, character for character.
TEST(Session, SelectDrawDumpTranscript)
{
   auto r = tst::runTandem("-b -l",
                           "Tandem t(\"t\", \"test\");\n"
                           "t.select(0, \"sample/member0.root\");\n"
                           "t.select(1, \"sample/member1.root\");\n"
                           "t.rotate(1, -30, 1);\n"
                           "t.draw(\"hmu\");\n"
                           "t.dump();\n.q\n",
                           sampleDir());
   ASSERT_EQ(r.status, 0) << r.err;
   const std::string expected = "Contents of Tandem t: test\n"
                                "   images are 850 x 850 pixels\n"
                                "              [0.000000, 8.500000] mm horizontal\n"
                                "              [0.000000, 8.500000] mm vertical\n"
                                "   mask is disabled\n"
                                "   tandem member 1: sample/member0.root (hmu)\n"
                                "      cleaning mask (none)\n"
                                "      shifted (0.000000, 0.000000) mm\n"
                                "      rotated 0.000000 degrees\n"
                                "      rescaled by (1.000000, 1.000000)\n"
                                "      x/y skew factor 0.000000\n"
                                "      chi angle 0.000000 degrees\n"
                                "      phi angle 0.000000 degrees\n"
                                "      current image: hmu (x slope (urad))\n"
                                "   tandem member 2: sample/member1.root (hmu)\n"
                                "      cleaning mask (none)\n"
                                "      shifted (0.000000, 0.000000) mm\n"
                                "      rotated -30.000000 degrees\n"
                                "      rescaled by (1.000000, 1.000000)\n"
                                "      x/y skew factor 0.000000\n"
                                "      chi angle 0.000000 degrees\n"
                                "      phi angle 0.000000 degrees\n"
                                "      current image: hmu (y slope (urad))\n";
   EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
}

// Bad input at every door: one clear line each, no crash, no hang, and the
// pair's state intact at the end.
TEST(Session, BadInputGetsOneClearLineAndLosesNothing)
{
   const std::string dir = sampleDir();
   // A file with a one-dimensional histogram where a map is expected.
   auto r0 = tst::runTandem("-b -l",
                            "TFile f(\"sample/odd.root\", \"RECREATE\"); TH1D h1(\"h1\", \"\", 10, 0, 1); "
                            "h1.Write(); f.Close();\n.q\n",
                            dir);
   ASSERT_EQ(r0.status, 0) << r0.err;
   auto r = tst::runTandem("-b -l",
                           "Tandem t(\"t\", \"bad\");\n"
                           "t.select(0, \"sample/nosuch.root\");\n"
                           "t.select(0, \"sample/member0.root\");\n"
                           "t.select(1, \"sample/odd.root\");\n"
                           "Raster *a = t.getmap(1, \"h1\");\n"
                           "Raster *b = t.getmap(0, \"nosuchmap\");\n"
                           "t.shift(2, 1.0, 1.0);\n"
                           "t.lineup();\n"
                           "t.select(1, \"sample/member1.root\");\n"
                           "t.setresol(170, 170);\n" // a coarse grid paints fast
                           "t.draw(\"hmu\");\n"
                           "t.lineup();\n"
                           "xyz\n"
                           "\n"
                           "-\n"
                           "3\n"
                           "r \n"
                           "q\n"
                           "printf(\"@@ %g %g %g %g\\n\", t.fXshift[1], t.fYshift[1], t.fRotation[1], t.fXscale[1]);\n"
                           // The end of input inside the dialogue closes it, as q does.
                           "t.lineup();\n",
                           dir, 300);
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   std::vector<std::string> expected = {
      "Error in Tandem::open - unable to open input file sample/nosuch.root",
      "Error in Tandem::getmap - object h1 in sample/odd.root is not a 2-D histogram",
      "Error in Tandem::shift - member index 2 is out of range",
      "Error in Tandem::lineup - please update the two graphics displays with images you would like to align, "
      "then try again.",
   };
   EXPECT_EQ(tst::linesContaining(r.out, "Error in"), expected) << r.out;
   // None of the lines was a command: member 1 is where it was.
   EXPECT_NE(r.out.find("@@ 0 0 0 1\n"), std::string::npos) << r.out;
   // The second dialogue met the end of input and ended; the prompt then closed.
   const std::string prompt = "r/l/u/d/p/n/i/o/s/t/b/f/B/F/q/*? ";
   size_t n = 0;
   for (size_t p = r.out.find(prompt); p != std::string::npos; p = r.out.find(prompt, p + 1))
      ++n;
   EXPECT_EQ(n, 7u) << r.out;

   // uncurl: garbage answers, then the end of input, which accepts.
   auto u = tst::runTandem("-b -l",
                           "Tandem t(\"t\", \"bad\");\n"
                           "t.select(0, \"sample/member0.root\"); t.select(1, \"sample/member1.root\");\n"
                           "Raster *x = t.getmap(0, \"hmu\"); Raster *y = t.getmap(1, \"hmu\");\n"
                           "double c = t.uncurl(x, y);\n"
                           "words\n"
                           "   \n"
                           "2.5abc\n",
                           dir);
   ASSERT_EQ(u.status, 0) << u.out << u.err;
   std::regex rx("chi=(-?[0-9.]+), curl=");
   std::vector<std::string> offsets;
   for (std::sregex_iterator it(u.out.begin(), u.out.end(), rx), e; it != e; ++it)
      offsets.push_back((*it)[1]);
   EXPECT_EQ(offsets, (std::vector<std::string>{"0.000000", "0.000000", "0.000000", "2.500000"})) << u.out;
   EXPECT_TRUE(tst::linesContaining(u.out, "Error in").empty()) << u.out;
}
