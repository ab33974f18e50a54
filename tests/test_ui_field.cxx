// The curl-minimisation dialogue driven through the real interpreter: the
// answers follow the uncurl call on the interpreter's standard input, and the
// interpreter must go on with the lines after them.
#include "plates.h"
#include "support.h"

#include <TH2D.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const double kPi = 3.141592653589793;

/// A folder with maps.root holding the x map "xm" and the y map "ym".
std::string mapsFolder()
{
   const std::string dir = tst::tempDir();
   std::unique_ptr<TH2D> x(tst::makeMap("xm", 30, 1, 4, 20, 2, 4, [](double a, double b) { return a * b + 1; }));
   std::unique_ptr<TH2D> y(tst::makeMap("ym", 30, 1, 4, 20, 2, 4, [](double a, double b) { return a - b * b; }));
   tst::writeFile(dir + "/maps.root", {x.get(), y.get()});
   return dir;
}

const char *kSetup = "TFile f(\"maps.root\"); gROOT->cd();\n"
                     "Raster x(*(TH2D*)f.Get(\"xm\")); Raster y(*(TH2D*)f.Get(\"ym\"));\n"
                     "Tandem t(\"t\", \"t\"); t.fChi[0] = 0.1; t.fChi[1] = 0.2;\n"
                     "TCanvas c1(\"c1\", \"c1\", 400, 300);\n"
                     "double r = t.uncurl(&x, &y); printf(\"RESULT %.17g %.17g %.17g\\n\", r, t.fChi[0], t.fChi[1]);\n";

const char *kAfter = "printf(\"AFTER %d %d %d %d\\n\", gDirectory->GetList()->FindObject(\"mcurl\") != 0, "
                     "gDirectory->GetList()->FindObject(\"gradx\") != 0, gDirectory->GetList()->FindObject(\"grady\") != 0, "
                     "c1.GetListOfPrimitives()->FindObject(\"loopcurl\") != 0);\n"
                     "c1.SaveAs(\"c1.png\");\n"
                     ".q\n";

struct DialogueCase {
   const char *name;
   const char *answers;
   bool endOfInput;             // the input ends after the answers
   std::vector<double> offsets; // the offsets of the trials shown, in order
   const char *error = nullptr; // the one error line expected, if any
};

} // namespace

TEST(UncurlDialogue, AnswersOnStandardInput)
{
   const std::vector<DialogueCase> cases = {
      {"empty first answer", "\n", false, {0}},
      {"5 then 10 then empty", "5\n10\n\n", false, {0, 5, 10}},
      {"a word", "word\n\n", false, {0, 0}},
      {"2.5abc", "2.5abc\n\n", false, {0, 2.5}},
      {"blanks and a negative", "   \n-3\n\n", false, {0, 0, -3}},
      {"end of input", "5\n", true, {0, 5}},
      // 1e308 degrees is finite, its angle in radians is not: refused, asked again
      {"an offset whose angle overflows", "1e308\n-2\n\n", false, {0, -2},
       "Error in Tandem::uncurl - offset 1e308 gives chi angles that are not finite\n"},
   };
   const std::string dir = mapsFolder();
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      std::string input = std::string(kSetup) + c.answers;
      if (!c.endOfInput)
         input += kAfter;
      std::remove((dir + "/c1.png").c_str());
      const tst::Run run = tst::runTandem("-b -l", input, dir);
      ASSERT_EQ(run.status, 0) << run.out << run.err;

      // each trial: the angles line, then the prompt with the offset
      std::string want;
      for (double off : c.offsets) {
         char line[200];
         std::snprintf(line, sizeof line, "chi[0], chi[1] = %lf, %lf\nchi=%lf, curl=", 0.1 + off * kPi / 180,
                       0.2 + off * kPi / 180, off);
         const size_t at = run.out.find(line);
         ASSERT_NE(at, std::string::npos) << line << "\n--- got:\n" << run.out;
         want += line;
      }
      size_t trials = 0;
      for (size_t at = 0; (at = run.out.find("new chi (degrees, or enter to accept)? ", at)) != std::string::npos; ++at)
         ++trials;
      EXPECT_EQ(trials, c.offsets.size() + (c.error ? 1 : 0)) << run.out;

      const size_t res = run.out.find("RESULT ");
      ASSERT_NE(res, std::string::npos) << run.out << run.err;
      double r = 0, chi0 = 0, chi1 = 0;
      ASSERT_EQ(std::sscanf(run.out.c_str() + res, "RESULT %lf %lf %lf", &r, &chi0, &chi1), 3);
      const double last = c.offsets.back() * kPi / 180;
      EXPECT_DOUBLE_EQ(chi0, 0.1 + last);
      EXPECT_DOUBLE_EQ(chi1, 0.2 + last);
      // the figure returned is the one of the last prompt
      const size_t prompt = run.out.rfind("curl=", res);
      double shown = -1;
      ASSERT_EQ(std::sscanf(run.out.c_str() + prompt, "curl=%lf", &shown), 1);
      EXPECT_NEAR(r, shown, 5e-7);
      EXPECT_GT(r, 0);

      if (!c.endOfInput) {
         // the interpreter read on after the answers: maps named, loop drawn
         EXPECT_NE(run.out.find("AFTER 1 1 1 1\n"), std::string::npos) << run.out << run.err;
         EXPECT_FALSE(tst::readFile(dir + "/c1.png").empty());
      }
      // no error but the one expected, once (no flood from later steps)
      const size_t err = run.out.find("Error");
      if (!c.error) {
         EXPECT_EQ(err, std::string::npos) << run.out;
      } else {
         ASSERT_NE(err, std::string::npos) << run.out;
         EXPECT_EQ(run.out.compare(err, std::strlen(c.error), c.error), 0) << run.out;
         EXPECT_EQ(run.out.find("Error", err + 1), std::string::npos) << run.out;
         EXPECT_TRUE(std::isfinite(chi0) && std::isfinite(chi1));
      }
   }
}

// The automatic search at the real prompt, in batch mode: its lines, the
// angles stored, and the figure drawn in "c2", saved as PNG.
TEST(FitchiAtThePrompt, PrintsDrawsAndStoresTheAngles)
{
   const std::string dir = tst::tempDir();
   const double d = 4 * kPi / 180;
   const plates::Pair p = plates::make(plates::Outline::kDisk, 0.1 + d, 0.2 + d, 0.5, 200);
   TH2D hx(*p.x), hy(*p.y);
   hx.SetName("xm");
   hy.SetName("ym");
   tst::writeFile(dir + "/plate.root", {&hx, &hy});
   const std::string input =
      "TFile f(\"plate.root\"); gROOT->cd();\n"
      "Raster x(*(TH2D*)f.Get(\"xm\")); Raster y(*(TH2D*)f.Get(\"ym\"));\n"
      "Tandem t(\"t\", \"t\"); t.fChi[0] = 0.1; t.fChi[1] = 0.2;\n"
      "double r = t.fitchi(&x, &y); printf(\"RESULT %.17g %.17g\\n\", r, t.fChi[0]);\n"
      "((TCanvas*)gROOT->GetListOfCanvases()->FindObject(\"c2\"))->SaveAs(\"c2.png\");\n"
      ".q\n";
   const tst::Run run = tst::runTandem("-b -l", input, dir);
   ASSERT_EQ(run.status, 0) << run.out << run.err;
   EXPECT_NE(run.out.find("fitchi trial  1: chi=0.000000, curl="), std::string::npos) << run.out;
   const size_t at = run.out.find("fitchi: chi offset ");
   ASSERT_NE(at, std::string::npos) << run.out;
   double offset = 0, error = 0;
   ASSERT_EQ(std::sscanf(run.out.c_str() + at, "fitchi: chi offset %lf +- %lf", &offset, &error), 2);
   EXPECT_NEAR(offset, 4, std::max(3 * error, 0.01));
   const size_t res = run.out.find("RESULT ");
   ASSERT_NE(res, std::string::npos) << run.out;
   double r = 0, chi0 = 0;
   ASSERT_EQ(std::sscanf(run.out.c_str() + res, "RESULT %lf %lf", &r, &chi0), 2);
   EXPECT_NEAR(chi0, 0.1 + offset * kPi / 180, 1e-6);
   EXPECT_GT(r, 0);
   const std::string png = tst::readFile(dir + "/c2.png");
   EXPECT_GT(png.size(), 1000u);
   EXPECT_EQ(png.compare(1, 3, "PNG"), 0);
   EXPECT_EQ(run.out.find("Error"), std::string::npos) << run.out;
}
