// Random alignment and curl dialogues through the real interpreter: a few
// hundred scripts of lineup commands and uncurl answers (multipliers of any
// size and sign, stray characters, carriage returns, empty lines, numbers
// that overflow), chi fits and height maps from random angles, fed to ./tandem, each followed by a line that prints the
// pair's fields. The sessions must end by themselves (no crash, no hang)
// with every field finite after every script.
#include "support.h"

#include <TH2D.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Two blobs on 40 x 40 pixels of 0.2 mm, member 1's offset from member 0's.
std::string fuzzFolder()
{
   const std::string dir = tst::tempDir();
   auto blob = [](double cx, double cy) {
      return std::unique_ptr<TH2D>(tst::makeMap("hmu", 40, 0, 8, 40, 0, 8, [=](double x, double y) {
         return 1 + 100 * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / 2);
      }));
   };
   auto a = blob(4, 4), b = blob(4.4, 3.7);
   tst::writeFile(dir + "/a.root", {a.get()});
   tst::writeFile(dir + "/b.root", {b.get()});
   return dir;
}

// One random line of the alignment dialogue: an optional multiplier and a
// command character (never q, which ends the dialogue), sometimes junk.
std::string lineupLine(std::mt19937 &rng)
{
   static const char *const multipliers[] = {"",   "",      "2",          "-3",          "17",  "0",   "250",
                                             "-1", "99999", "2147483647", "-2147483648", "1e9", "abc", "99999999999999999999"};
   static const char commands[] = "rludpnmiostbfBFx* ";
   std::uniform_int_distribution<int> pick(0, 99);
   const int kind = pick(rng);
   if (kind < 5)
      return "";
   std::string line = multipliers[pick(rng) % (sizeof multipliers / sizeof *multipliers)];
   if (kind < 10)
      return line; // a multiplier alone: its last digit is the command
   line += commands[pick(rng) % (sizeof commands - 1)];
   if (kind > 92)
      line += '\r';
   return line;
}

// One random answer of the curl dialogue (never empty, which accepts).
std::string uncurlAnswer(std::mt19937 &rng)
{
   static const char *const answers[] = {"5",    "-3",   "1e308", "-1e308", "nan",   "inf", "-inf",  "abc",
                                         "2.5x", "1e-300", "720", "1e400",  "0x1p3", "12\r", "   -7", "3 4"};
   return answers[std::uniform_int_distribution<int>(0, sizeof answers / sizeof *answers - 1)(rng)];
}

const char *const kFields = "t.fXshift[1], t.fYshift[1], t.fRotation[1], t.fXscale[1], t.fYscale[1], t.fSkew[1], "
                            "t.fChi[0], t.fChi[1]";

// A session of n scripts; each ends with a line "FIELDS <k> <8 fields>".
std::string session(unsigned seed, int n)
{
   std::mt19937 rng(seed);
   std::ostringstream in;
   in << "Tandem t(\"t\", \"t\"); t.setresol(40, 40); t.setxrange(8, 0); t.setyrange(8, 0);\n"
      << "t.select(0, \"a.root\"); t.select(1, \"b.root\"); t.draw(\"hmu\");\n";
   for (int k = 0; k < n; ++k) {
      if (rng() % 3 != 0) {
         in << "t.lineup();\n";
         const int lines = rng() % 10;
         for (int l = 0; l < lines; ++l)
            in << lineupLine(rng) << "\n";
         in << (rng() % 2 ? "q" : "3q") << "\n";
      } else {
         in << "{ Raster *x = t.getmap(0), *y = t.getmap(1); if (x && y) t.uncurl(x, y); delete x; delete y; }\n";
         const int answers = rng() % 5;
         for (int l = 0; l < answers; ++l)
            in << uncurlAnswer(rng) << "\n";
         in << "\n";
      }
      // Now and then the chi fit, the height map and its drawing, from
      // angles that are usable or not (fitchi refuses the huge ones).
      if (rng() % 4 == 0) {
         static const char *const chis[] = {"0", "0.3", "-2", "1e17", "-1e5", "1e-300"};
         in << "t.fChi[" << rng() % 2 << "] = " << chis[rng() % 6] << ";\n"
            << "{ Raster *x = t.getmap(0), *y = t.getmap(1); Raster *h = t.surface(x, y); "
               "if (h) Tandem::drawsurface(h); t.fitchi(x, y); delete h; delete x; delete y; }\n";
      }
      // Now and then the images are made again from the fields.
      if (rng() % 7 == 0)
         in << "t.setresol(40, 40); t.draw(\"hmu\");\n";
      // After a dialogue's prompt, which has no line end: a line of its own.
      in << "printf(\"\\nFIELDS " << k << " %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\\n\", " << kFields << ");\n";
   }
   in << ".q\n";
   return in.str();
}

TEST(FuzzDialogues, RandomScriptsEndWithFiniteFields)
{
   const std::string dir = fuzzFolder();
   setenv("TANDEM_LINEUP_PAUSE_US", "0", 1);
   const int kSessions = 3, kScripts = 80;
   for (int s = 0; s < kSessions; ++s) {
      SCOPED_TRACE("session " + std::to_string(s));
      const tst::Run r = tst::runTandem("-b -l", session(1000 + s, kScripts), dir, 280);
      ASSERT_NE(r.status, -1) << "the session hung";
      EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
      int seen = 0;
      std::istringstream out(r.out);
      std::string line;
      while (std::getline(out, line)) {
         if (line.rfind("FIELDS ", 0) != 0)
            continue;
         std::istringstream fields(line.substr(7));
         int k = -1;
         fields >> k;
         EXPECT_EQ(k, seen) << line;
         std::string v;
         int n = 0;
         while (fields >> v) {
            ++n;
            const double d = std::strtod(v.c_str(), nullptr);
            EXPECT_TRUE(std::isfinite(d)) << "script " << k << " field " << n << ": " << line;
         }
         EXPECT_EQ(n, 8) << line;
         ++seen;
      }
      EXPECT_EQ(seen, kScripts) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
   }
   unsetenv("TANDEM_LINEUP_PAUSE_US");
}

} // namespace
