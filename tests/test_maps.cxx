// Map production (getmap) and the computing part of the alignment commands,
// on real ROOT files written by the tests.
#include "MaskOps.h"
#include "MemberTransform.h"
#include "Raster.h"
#include "Tandem.h"
#include "TandemMaps.h"
#include "support.h"

#include <RZip.h>
#include <TArrayD.h>

#include <TFile.h>
#include <TH1D.h>
#include <TH2C.h>
#include <TH2D.h>
#include <TH2F.h>
#include <TH2I.h>
#include <TH2Poly.h>
#include <TH2S.h>
#include <TH3D.h>
#include <TKey.h>
#include <TList.h>
#include <TNamed.h>
#include <TROOT.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

const double kPi = 3.141592653589793;

// A linear ramp, positive over the raw grids used here.
double ramp(double x, double y) { return 200 + 3 * x + 7 * y; }

std::unique_ptr<TH2D> rawMap(const char *name, double (*f)(double, double) = ramp, int n = 200, double lo = -10,
                             double hi = 10)
{
   return std::unique_ptr<TH2D>(tst::makeMap(name, n, lo, hi, n, lo, hi, [f](double x, double y) { return f(x, y); }));
}

int openFiles() { return gROOT->GetListOfFiles()->GetSize(); }
// Bytes read from all files so far: grows exactly when a map is read.
Long64_t bytesRead() { return TFile::GetFileBytesRead(); }


double sumOf(const TH2D &h)
{
   double s = 0;
   for (int j = 1; j <= h.GetNbinsY(); ++j)
      for (int i = 1; i <= h.GetNbinsX(); ++i)
         s += h.GetBinContent(i, j);
   return s;
}

class GetMap : public ::testing::Test {
protected:
   void SetUp() override
   {
      dir = tst::tempDir();
      file0 = dir + "/zero.root";
      file1 = dir + "/one.root";
      auto hmu = rawMap("hmu");
      hmu->SetTitle("mu map");
      hmu->GetXaxis()->SetTitle("x (mm)");
      hmu->GetYaxis()->SetTitle("y (mm)");
      hmu->GetYaxis()->SetTitleOffset(1.7f);
      hmu->GetZaxis()->SetTitle("z text");
      auto upper = rawMap("HMU", [](double x, double y) { return 50 + x - y; });
      tst::writeFile(file0, {hmu.get(), upper.get()});
      auto other = rawMap("hmu", [](double x, double y) { return 10 + x * x + y; });
      auto only1 = rawMap("honly", [](double x, double) { return 5 + x; });
      tst::writeFile(file1, {other.get(), only1.get()});
   }
   void TearDown() override { tst::closeAllFiles(); }

   std::string dir, file0, file1;
};

TEST_F(GetMap, RepeatedRequestReadsOnceAndHandsDistinctCopies)
{
   Tandem t("t", "pair");
   t.select(0, file0.c_str());
   ASSERT_EQ(t.fFilename[0], file0);
   t.setresol(85, 85);
   // The file selected is the one read: no second one is opened.
   const int before = openFiles();
   const Long64_t readBefore = bytesRead();
   std::unique_ptr<Raster> a(t.getmap(0, "hmu"));
   ASSERT_TRUE(a);
   EXPECT_EQ(openFiles(), before);
   EXPECT_GT(bytesRead(), readBefore);
   ASSERT_TRUE(t.fImage[0]);
   EXPECT_EQ(t.fMapname[0], "hmu");

   // A changed file is not read again: the second answer comes from the
   // stored image.
   tst::closeAllFiles();
   auto changed = rawMap("hmu", [](double, double) { return 1.0; });
   tst::writeFile(file0, {changed.get()});
   const int between = openFiles();
   const Long64_t readBetween = bytesRead();
   std::unique_ptr<Raster> b(t.getmap(0, "hmu"));
   std::unique_ptr<Raster> c(t.getmap(0, nullptr));
   ASSERT_TRUE(b && c);
   EXPECT_EQ(openFiles(), between);
   EXPECT_EQ(bytesRead(), readBetween);
   EXPECT_NE(a.get(), b.get());
   EXPECT_NE(b.get(), c.get());
   EXPECT_NE(a.get(), t.fImage[0]);
   EXPECT_NE(b.get(), t.fImage[0]);
   for (int bin : {t.fImage[0]->GetBin(10, 10), t.fImage[0]->GetBin(40, 70), t.fImage[0]->GetBin(85, 85)}) {
      EXPECT_EQ(a->GetBinContent(bin), b->GetBinContent(bin));
      EXPECT_EQ(c->GetBinContent(bin), t.fImage[0]->GetBinContent(bin));
   }
   // The copy is the caller's: changing it leaves the stored image alone.
   const double stored = t.fImage[0]->GetBinContent(5, 5);
   b->SetBinContent(5, 5, -99);
   EXPECT_EQ(t.fImage[0]->GetBinContent(5, 5), stored);
}

TEST_F(GetMap, NameDifferingInCaseIsAnotherMap)
{
   Tandem t("t", "pair");
   t.select(0, file0.c_str());
   t.setresol(85, 85);
   std::unique_ptr<Raster> a(t.getmap(0, "hmu"));
   ASSERT_TRUE(a);
   const Long64_t before = bytesRead();
   std::unique_ptr<Raster> b(t.getmap(0, "HMU"));
   ASSERT_TRUE(b);
   EXPECT_GT(bytesRead(), before);
   EXPECT_EQ(t.fMapname[0], "HMU");
   EXPECT_STREQ(t.fImage[0]->GetName(), "HMU");
   EXPECT_NE(sumOf(*a), sumOf(*b));
}

TEST_F(GetMap, TransformIsScaleThenRotationThenShift)
{
   Tandem t("t", "pair");
   t.select(0, file0.c_str());
   t.setresol(85, 85); // 0.1 mm pixels over [0, 8.5]
   t.stretch(0, 1.21); // x scale 1.1, y scale 1/1.1
   t.rotate(0, 10, 1);
   t.shift(0, 1.5, -0.5);
   std::unique_ptr<Raster> img(t.getmap(0, "hmu"));
   ASSERT_TRUE(img);
   const double sx = t.fXscale[0], sy = t.fYscale[0], th = t.fRotation[0];
   ASSERT_DOUBLE_EQ(sx, 1.1);
   ASSERT_DOUBLE_EQ(sy, 1 / 1.1);
   // The transform works on the image on the common grid, so the pixel at p
   // shows the resampled map at q = S^-1 R^-1 (p - t). Bilinear steps of a
   // linear ramp are exact wherever every intermediate position stays well
   // inside the grid; where q is far outside the grid the pixel is 0.
   int inside = 0, outside = 0;
   for (int j = 1; j <= 85; ++j) {
      for (int i = 1; i <= 85; ++i) {
         const double px = img->GetXaxis()->GetBinCenter(i) - 1.5;
         const double py = img->GetYaxis()->GetBinCenter(j) + 0.5;
         const double rx = std::cos(th) * px + std::sin(th) * py;
         const double ry = -std::sin(th) * px + std::cos(th) * py;
         const double qx = rx / sx, qy = ry / sy;
         auto within = [](double v, double lo, double hi) { return v > lo && v < hi; };
         const bool deep = within(px, 0.3, 8.2) && within(py, 0.3, 8.2) && within(rx, 0.3, 8.2) &&
                           within(ry, 0.3, 8.2) && within(qx, 0.6, 7.9) && within(qy, 0.6, 7.9);
         if (deep) {
            ++inside;
            ASSERT_NEAR(img->GetBinContent(i, j), ramp(qx, qy), 1e-9) << i << " " << j;
         } else if (!within(qx, -0.2, 8.7) || !within(qy, -0.2, 8.7)) {
            ++outside;
            ASSERT_EQ(img->GetBinContent(i, j), 0.0) << i << " " << j;
         }
      }
   }
   EXPECT_GT(inside, 2000);
   EXPECT_GT(outside, 500);
}

TEST_F(GetMap, NullNameRebuildsDiscardedImageWithNewGeometry)
{
   Tandem t("t", "pair");
   t.select(0, file0.c_str());
   t.setresol(85, 85);
   std::unique_ptr<Raster> a(t.getmap(0, "hmu"));
   ASSERT_TRUE(a);
   t.shift(0, 0.5, 0.0);
   ASSERT_EQ(t.fImage[0], nullptr);
   std::unique_ptr<Raster> b(t.getmap(0, nullptr));
   ASSERT_TRUE(b);
   EXPECT_EQ(t.fMapname[0], "hmu");
   // Five pixels to the right, and the lowest content moved to 0 again.
   EXPECT_NEAR(b->GetBinContent(40, 30) - b->GetBinContent(20, 30), a->GetBinContent(35, 30) - a->GetBinContent(15, 30),
               1e-9);
   EXPECT_NEAR(b->GetMinimum(), 0.0, 1e-12);
}

TEST_F(GetMap, LowestContentBecomesZero)
{
   // Source on the common grid itself, contents from -3 to 5.
   Tandem t("t", "pair");
   auto h = std::unique_ptr<TH2D>(tst::makeMap("hmu", 85, 0, 8.5, 85, 0, 8.5,
                                               [](double x, double) { return -3 + 8 * (x - 0.05) / 8.4; }));
   tst::writeFile(file0, {h.get()});
   t.select(0, file0.c_str());
   t.setresol(85, 85);
   std::unique_ptr<Raster> img(t.getmap(0, "hmu"));
   ASSERT_TRUE(img);
   EXPECT_NEAR(img->GetMinimum(), 0.0, 1e-12);
   EXPECT_NEAR(img->GetMaximum(), 8.0, 1e-12);
   for (int i : {1, 30, 85})
      EXPECT_NEAR(img->GetBinContent(i, 7), h->GetBinContent(i, 7) + 3, 1e-12);
}

TEST_F(GetMap, NamesTitlesAndContours)
{
   Tandem t("t", "pair");
   t.select(0, file0.c_str());
   t.setresol(85, 85);
   std::unique_ptr<Raster> img(t.getmap(0, "hmu"));
   ASSERT_TRUE(img);
   Raster *s = t.fImage[0];
   EXPECT_STREQ(s->GetName(), "hmu");
   EXPECT_STREQ(s->GetTitle(), "mu map");
   EXPECT_STREQ(s->GetXaxis()->GetTitle(), "x (mm)");
   EXPECT_STREQ(s->GetYaxis()->GetTitle(), "y (mm)");
   EXPECT_FLOAT_EQ(s->GetYaxis()->GetTitleOffset(), 1.7f);
   EXPECT_STREQ(s->GetZaxis()->GetTitle(), "");
   EXPECT_EQ(s->GetContour(), 100);
   EXPECT_EQ(s->GetDirectory(), nullptr);
   EXPECT_EQ(s->GetNbinsX(), 85);
   EXPECT_DOUBLE_EQ(s->GetXaxis()->GetXmax(), 8.5);
   EXPECT_STREQ(img->GetName(), "hmu");
   EXPECT_EQ(img->GetContour(), 100);
}

TEST_F(GetMap, SkewWarnsOnlyAboveOnePercentAndIsNotApplied)
{
   struct Case {
      double skew;
      const char *warning; // null: none
   } cases[] = {{0.0, nullptr},
                {0.01, nullptr},
                {-0.01, nullptr},
                {0.02, "Warning in Tandem::getmap - plotting with skew is not currently supported, ignoring x/y "
                       "skew=0.020000\n"},
                {-0.02, "Warning in Tandem::getmap - plotting with skew is not currently supported, ignoring x/y "
                        "skew=-0.020000\n"}};
   double reference = 0;
   for (const auto &c : cases) {
      Tandem t("t", "pair");
      t.select(0, file0.c_str());
      t.setresol(85, 85);
      t.fSkew[0] = c.skew;
      Raster *img = nullptr;
      std::string out = tst::captureStdout([&] { img = t.getmap(0, "hmu"); });
      ASSERT_TRUE(img) << c.skew;
      EXPECT_EQ(out, c.warning ? c.warning : "") << c.skew;
      if (c.skew == 0)
         reference = sumOf(*img);
      EXPECT_EQ(sumOf(*img), reference) << c.skew;
      delete img;
   }
}

TEST_F(GetMap, CleaningMaskBeforeTransformDisplayMaskAfter)
{
   Tandem t("t", "pair");
   t.select(0, file0.c_str());
   t.setresol(85, 85);
   t.shift(0, 1.0, 0.0);
   // Cleaning mask on the raw grid: clears raw x < 3 mm.
   auto clean = std::unique_ptr<TH2D>(tst::makeMap("clean", 200, -10, 10, 200, -10, 10,
                                                   [](double x, double) { return x < 3 ? 0.0 : 1.0; }));
   // Display mask on the common grid: clears y > 6 mm.
   auto mask = std::unique_ptr<TH2D>(tst::makeMap("mask", 85, 0, 8.5, 85, 0, 8.5,
                                                  [](double, double y) { return y > 6 ? 0.0 : 1.0; }));
   t.fClean[0] = new Raster(*clean);
   t.fClean[0]->SetDirectory(nullptr);
   t.fMask = new Raster(*mask);
   t.fMask->SetDirectory(nullptr);
   std::unique_ptr<Raster> img(t.getmap(0, "hmu"));
   ASSERT_TRUE(img);
   // The cleared raw region moved with the shift: zero up to x = 4 mm.
   EXPECT_EQ(img->GetBinContent(img->GetXaxis()->FindBin(3.95), 20), 0.0);
   EXPECT_GT(img->GetBinContent(img->GetXaxis()->FindBin(4.05), 20), 0.0);
   const int i5 = img->GetXaxis()->FindBin(5.05);
   EXPECT_NEAR(img->GetBinContent(i5, 20), ramp(img->GetXaxis()->GetBinCenter(i5) - 1, img->GetYaxis()->GetBinCenter(20)),
               1e-9);
   // The display mask stayed where it is on the grid.
   EXPECT_GT(img->GetBinContent(70, img->GetYaxis()->FindBin(5.95)), 0.0);
   EXPECT_EQ(img->GetBinContent(70, img->GetYaxis()->FindBin(6.05)), 0.0);
}

TEST_F(GetMap, DisplayMaskIsAppliedAfterATurn)
{
   // The display mask stands on the common grid: a member turned by 30
   // degrees about the origin is masked along the mask's own edge (y = 6 mm),
   // not along the turned one. Masked before the turn, the cleared band
   // would be turned with the data, leaving pixels above y = 6 mm filled
   // and clearing some below it.
   const std::string file = dir + "/wide.root";
   auto wide = std::unique_ptr<TH2D>(
      tst::makeMap("hmu", 170, 0, 8.5, 170, 0, 8.5, [](double x, double y) { return 10 + x + 0.5 * y; }));
   tst::writeFile(file, {wide.get()});
   Tandem t("t", "pair");
   t.select(0, file.c_str());
   t.setresol(85, 85);
   t.rotate(0, 30, 1);
   auto mask = std::unique_ptr<TH2D>(
      tst::makeMap("mask", 85, 0, 8.5, 85, 0, 8.5, [](double, double y) { return y > 6 ? 0.0 : 1.0; }));
   t.fMask = new Raster(*mask);
   t.fMask->SetDirectory(nullptr);
   std::unique_ptr<Raster> img(t.getmap(0, "hmu"));
   ASSERT_TRUE(img);
   const double c = std::cos(30 * M_PI / 180), sn = std::sin(30 * M_PI / 180);
   int filledAbove = 0, clearedBelow = 0, inside = 0;
   for (int j = 1; j <= 85; ++j)
      for (int i = 1; i <= 85; ++i) {
         const double x = img->GetXaxis()->GetBinCenter(i), y = img->GetYaxis()->GetBinCenter(j);
         // where the turn takes this pixel from, a pixel inside the grid
         const double qx = c * x + sn * y, qy = -sn * x + c * y;
         if (qx < 0.1 || qx > 8.4 || qy < 0.1 || qy > 8.4)
            continue;
         ++inside;
         const double v = img->GetBinContent(i, j);
         filledAbove += y > 6 && v != 0;
         clearedBelow += y < 6 && v == 0;
      }
   EXPECT_GT(inside, 2000);
   EXPECT_EQ(filledAbove, 0);
   EXPECT_LE(clearedBelow, 1); // the lowest pixel, moved to 0
}

TEST_F(GetMap, FailuresLeaveNamesAndPrintOnlyWhatTheyShould)
{
   Tandem t("t", "pair");
   // Nothing selected: null without a word.
   std::string out = tst::captureStdout([&] { EXPECT_EQ(t.getmap(0, "hmu"), nullptr); });
   EXPECT_EQ(out, "");
   EXPECT_EQ(t.fMapname[0], "");
   // Null name, nothing stored, no stored name.
   out = tst::captureStdout([&] { EXPECT_EQ(t.getmap(1, nullptr), nullptr); });
   EXPECT_EQ(out, "Error in Tandem::getmap - map name is missing!\n");
   // Bad member index.
   out = tst::captureStdout([&] { EXPECT_EQ(t.getmap(2, "hmu"), nullptr); });
   EXPECT_EQ(out, "Error in Tandem::getmap - member index 2 is out of range\n");

   t.select(0, file0.c_str());
   t.setresol(85, 85);
   delete t.getmap(0, "hmu");
   ASSERT_TRUE(t.fImage[0]);
   // A map the file lacks: silent, the old image is gone, the old name stays,
   // and a null name then makes the old map again.
   out = tst::captureStdout([&] { EXPECT_EQ(t.getmap(0, "nothere"), nullptr); });
   EXPECT_EQ(out, "");
   EXPECT_EQ(t.fImage[0], nullptr);
   EXPECT_EQ(t.fMapname[0], "hmu");
   std::unique_ptr<Raster> again(t.getmap(0, nullptr));
   ASSERT_TRUE(again);
   EXPECT_STREQ(again->GetName(), "hmu");
}

TEST_F(GetMap, AnyTwoDimensionalHistogramIsReadAsDoubles)
{
   TH1::AddDirectory(false);
   TH2F hf("hf", "floats", 85, 0, 8.5, 85, 0, 8.5);
   TH2I hi("hi", "ints", 85, 0, 8.5, 85, 0, 8.5);
   TH2S hs("hs", "shorts", 85, 0, 8.5, 85, 0, 8.5);
   TH2C hc("hc", "chars", 85, 0, 8.5, 85, 0, 8.5);
   // Variable bin edges, with the same grid as the common one.
   std::vector<double> edges(86);
   for (int k = 0; k <= 85; ++k)
      edges[k] = 0.1 * k;
   TH2F hv("hv", "variable", 85, edges.data(), 85, edges.data());
   for (TH2 *h : std::initializer_list<TH2 *>{&hf, &hi, &hs, &hc, &hv})
      for (int j = 1; j <= 85; ++j)
         for (int i = 1; i <= 85; ++i)
            h->SetBinContent(i, j, 1 + (i * 7 + j * 3) % 100);
   hf.SetBinContent(3, 4, 2.5);
   hf.GetXaxis()->SetTitle("xf");
   TH1::AddDirectory(true);
   tst::writeFile(file0, {&hf, &hi, &hs, &hc, &hv});
   Tandem t("t", "pair");
   t.select(0, file0.c_str());
   t.setresol(85, 85);
   for (const char *name : {"hf", "hi", "hs", "hc", "hv"}) {
      std::unique_ptr<Raster> img(t.getmap(0, name));
      ASSERT_TRUE(img) << name;
      EXPECT_STREQ(img->GetName(), name);
      // Every source value is at least 1; the lowest (1) moves to 0.
      for (int i : {1, 17, 85})
         for (int j : {1, 40, 85})
            EXPECT_NEAR(img->GetBinContent(i, j), 1 + (i * 7 + j * 3) % 100 - 1.0, 1e-9)
               << name << " " << i << " " << j;
   }
   std::unique_ptr<Raster> f(t.getmap(0, "hf"));
   EXPECT_NEAR(f->GetBinContent(3, 4), 1.5, 1e-12);
   EXPECT_STREQ(f->GetXaxis()->GetTitle(), "xf");
   EXPECT_STREQ(f->GetTitle(), "floats");
}

TEST_F(GetMap, OtherObjectsAreRefusedWithTheirName)
{
   TH1::AddDirectory(false);
   TNamed named("notes", "a text");
   TH1D line("line", "1-D", 10, 0, 1);
   TH3D cube("cube", "3-D", 4, 0, 1, 4, 0, 1, 4, 0, 1);
   TH2Poly poly("poly", "polygons", 0, 1, 0, 1);
   poly.AddBin(0, 0, 1, 1);
   TH1::AddDirectory(true);
   auto hmu = rawMap("hmu");
   tst::writeFile(file0, {&named, &line, &cube, &poly, hmu.get()});
   Tandem t("t", "pair");
   t.select(0, file0.c_str());
   t.setresol(85, 85);
   for (const char *name : {"notes", "line", "cube", "poly"}) {
      delete t.getmap(0, "hmu");
      ASSERT_TRUE(t.fImage[0]);
      Raster *img = nullptr;
      std::string out = tst::captureStdout([&] { img = t.getmap(0, name); });
      EXPECT_EQ(img, nullptr) << name;
      EXPECT_EQ(out, std::string("Error in Tandem::getmap - object ") + name + " in " + file0 +
                        " is not a 2-D histogram\n");
      EXPECT_EQ(t.fMapname[0], "hmu") << name;
      EXPECT_EQ(t.fImage[0], nullptr) << name;
   }
}

TEST_F(GetMap, UnusableGridIsRefused)
{
   Tandem t("t", "pair");
   t.select(0, file0.c_str());
   t.fResol[0] = 0;
   std::string out = tst::captureStdout([&] { EXPECT_EQ(t.getmap(0, "hmu"), nullptr); });
   EXPECT_EQ(out, "Error in Tandem::getmap - grid of 0 x 850 pixels has no pixels\n");
   EXPECT_EQ(t.fMapname[0], "");
   t.fResol[0] = 85;
   t.fXrange[0] = 9;
   out = tst::captureStdout([&] { EXPECT_EQ(t.getmap(0, "hmu"), nullptr); });
   EXPECT_EQ(out, "Error in Tandem::getmap - grid range [9, 8.5] x [0, 8.5] mm is empty\n");
   EXPECT_EQ(t.fImage[0], nullptr);
}

TEST_F(GetMap, LeavesCurrentDirectoryObjectsAlone)
{
   // A user's objects named like the temporaries (and like the map) stay
   // where they are.
   TDirectory::TContext here(gROOT);
   auto *mine = new TH2D("hmap", "mine", 3, 0, 1, 3, 0, 1);
   auto *same = new TH2D("hmu", "user's hmu", 3, 0, 1, 3, 0, 1);
   Tandem t("t", "pair");
   t.select(0, file0.c_str());
   t.setresol(85, 85);
   std::unique_ptr<Raster> img(t.getmap(0, "hmu"));
   ASSERT_TRUE(img);
   EXPECT_EQ(gROOT->FindObject("hmap"), mine);
   EXPECT_EQ(mine->GetDirectory(), gROOT);
   EXPECT_EQ(same->GetDirectory(), gROOT);
   EXPECT_EQ(gDirectory, gROOT);
   img.reset();
   delete mine;
   delete same;
}

// ---- The computing part of the alignment commands ----------------------

struct Aligner : Tandem {
   using Tandem::lineup_command;
   void discard(int i) { discardImage(i); }
};

class LineupCommand : public GetMap {
protected:
   void SetUp() override
   {
      GetMap::SetUp();
      t.select(0, file0.c_str());
      t.select(1, file0.c_str());
      delete t.getmap(0, "hmu");
      delete t.getmap(1, "hmu");
      ASSERT_TRUE(t.fImage[0] && t.fImage[1]);
   }
   Aligner t;
};

TEST_F(LineupCommand, ShiftsMoveImageTwoByBinWidths)
{
   struct Case {
      const char *line;
      double dx, dy; // expected in mm on the default grid
   } cases[] = {{"r", 0.01, 0}, {"3r", 0.03, 0}, {"-3r", -0.03, 0}, {"l", -0.01, 0}, {"2l", -0.02, 0},
                {"u", 0, 0.01}, {"4d", 0, -0.04}, {"  +2u", 0, 0.02}, {"0r", 0, 0},  {"7x3r", 0.07, 0}};
   for (const auto &c : cases) {
      Raster before(*t.fImage[1]);
      Raster one(*t.fImage[0]);
      const double x0 = t.fXshift[1], y0 = t.fYshift[1];
      EXPECT_TRUE(t.lineup_command(c.line));
      EXPECT_NEAR(t.fXshift[1] - x0, c.dx, 1e-15) << c.line;
      EXPECT_NEAR(t.fYshift[1] - y0, c.dy, 1e-15) << c.line;
      // The content moved by whole pixels.
      const int di = static_cast<int>(std::lround(c.dx / 0.01)), dj = static_cast<int>(std::lround(c.dy / 0.01));
      for (int i : {300, 425, 500})
         for (int j : {300, 600})
            EXPECT_NEAR(t.fImage[1]->GetBinContent(i + di, j + dj), before.GetBinContent(i, j), 1e-9) << c.line;
      EXPECT_EQ(sumOf(*t.fImage[0]), sumOf(one)) << c.line;
   }
}

TEST_F(LineupCommand, RotationsTurnTheShiftVector)
{
   // n and m both turn clockwise, as the help text says of n.
   for (const char *back : {"2m", "2n"}) {
      t.fXshift[1] = 0.3;
      t.fYshift[1] = -0.2;
      t.fRotation[1] = 0.1;
      const double a = 2.0 * 2 / 850;
      EXPECT_TRUE(t.lineup_command("2p"));
      EXPECT_DOUBLE_EQ(t.fRotation[1], 0.1 + a);
      EXPECT_DOUBLE_EQ(t.fXshift[1], 0.3 * std::cos(a) + 0.2 * std::sin(a));
      EXPECT_DOUBLE_EQ(t.fYshift[1], 0.3 * std::sin(a) - 0.2 * std::cos(a));
      EXPECT_TRUE(t.lineup_command(back));
      EXPECT_NEAR(t.fRotation[1], 0.1, 1e-15) << back;
      EXPECT_NEAR(t.fXshift[1], 0.3, 1e-15) << back;
      EXPECT_NEAR(t.fYshift[1], -0.2, 1e-15) << back;
   }
}

TEST_F(LineupCommand, RotationTurnsImageAboutOrigin)
{
   // A turn of 2/850 rad about the origin: the pixel at p takes the value
   // from p turned back. Compare with a production at that rotation.
   Raster ref(*t.fImage[1]);
   EXPECT_TRUE(t.lineup_command("p"));
   const double a = 2.0 / 850;
   for (int i : {200, 400, 600})
      for (int j : {200, 500, 700}) {
         const double x = ref.GetXaxis()->GetBinCenter(i), y = ref.GetYaxis()->GetBinCenter(j);
         const double qx = std::cos(a) * x + std::sin(a) * y, qy = -std::sin(a) * x + std::cos(a) * y;
         // The raw ramp is linear, so the rotated image is the ramp at q,
         // less the lowest value of the unrotated image.
         EXPECT_NEAR(t.fImage[1]->GetBinContent(i, j) - ref.GetBinContent(i, j), ramp(qx, qy) - ramp(x, y), 1e-9);
      }
}

// The image the commands made, against the image produced again from the
// record they left: after each sequence the member's image is discarded and
// made anew by getmap from the parameters. The raw map is a linear ramp on a
// disk with nothing around it (so production subtracts nothing: the lowest
// content is 0), and the bilinear interpolation is exact on a ramp, so away
// from the disk's edge and the grid's the two agree to rounding; a position
// off by a fraction of a pixel shows as a difference of the ramp's slope
// times that distance. Returns the largest difference over pixels at least
// `margin` pixels inside both images' non-zero areas, and their number.
std::pair<double, long> disagreement(const Raster &a, const Raster &b, int margin)
{
   auto inside = [&](const Raster &m, int i, int j) {
      for (int dj = -margin; dj <= margin; ++dj)
         for (int di = -margin; di <= margin; ++di) {
            const int x = i + di, y = j + dj;
            if (x < 1 || y < 1 || x > m.GetNbinsX() || y > m.GetNbinsY() || m.GetBinContent(x, y) == 0)
               return false;
         }
      return true;
   };
   std::vector<double> d;
   for (int j = 1; j <= a.GetNbinsY(); j += 3)
      for (int i = 1; i <= a.GetNbinsX(); i += 3)
         if (inside(a, i, j) && inside(b, i, j))
            d.push_back(a.GetBinContent(i, j) - b.GetBinContent(i, j));
   double worst = 0;
   for (double v : d)
      worst = std::max(worst, std::fabs(v));
   return {worst, (long)d.size()};
}

TEST_F(LineupCommand, RecordReproducesTheImageTheCommandsMade)
{
   const std::string disk = dir + "/disk.root";
   {
      std::unique_ptr<TH2D> raw(tst::makeMap("hmu", 400, 0, 8.5, 400, 0, 8.5, [](double x, double y) {
         return std::hypot(x - 4.25, y - 4.25) < 3.6 ? ramp(x, y) : 0.0;
      }));
      tst::writeFile(disk, {raw.get()});
   }
   struct Case {
      int grid;                        // pixels per side of the common grid
      std::vector<std::string> lines;  // commands, in order
   } cases[] = {
      {850, {"10r", "10i"}},                              // zoom with a shift in force
      {850, {"10r", "-20u", "5o"}},
      {850, {"10r", "5u", "20p", "10i", "3o"}},          // zoom after a turn
      {850, {"3s", "10r", "-7u"}},                       // stretch, then moves
      {850, {"12r", "-6u", "4t", "2i", "15p", "-8r"}},
      {850, {"-8r", "3u", "6s", "-30m"}},
      {100, {"-50t"}},                                   // factor 2: y scale 1/2
      {100, {"5r", "-50t", "3u"}},
      {100, {"-20s", "4r", "10i"}},
   };
   for (const auto &c : cases) {
      std::string what;
      for (const auto &l : c.lines)
         what += "[" + l + "]";
      Aligner a;
      a.setresol(c.grid, c.grid);
      a.select(0, disk.c_str());
      a.select(1, disk.c_str());
      delete a.getmap(0, "hmu");
      delete a.getmap(1, "hmu");
      ASSERT_TRUE(a.fImage[0] && a.fImage[1]) << what;
      for (const auto &l : c.lines)
         EXPECT_TRUE(a.lineup_command(l)) << what;
      // Stretches along the image axes at no rotation keep the skew 0, so
      // the record is one that production applies in full.
      EXPECT_NEAR(a.fSkew[1], 0.0, 1e-12) << what;
      EXPECT_GT(a.fYscale[1], 0.0) << what;
      Raster moved(*a.fImage[1]);
      a.discard(1);
      std::unique_ptr<Raster> again(a.getmap(1, "hmu"));
      ASSERT_TRUE(again) << what;
      const auto [worst, pixels] = disagreement(moved, *again, 5);
      EXPECT_GT(pixels, c.grid * c.grid / 150) << what;
      EXPECT_LT(worst, 1e-5) << what << " (pixels compared: " << pixels << ")";
   }
}

TEST_F(LineupCommand, RecordKeepsItsShapeUnderStretches)
{
   // A stretch at a rotation makes a skew (which production does not apply),
   // so its image is not compared; the record still describes a map of the
   // same area scale (the stretch keeps areas) and keeps the mirror.
   struct Case {
      double xscale, rotation;
      const char *line;
   } cases[] = {{1, 0.3, "5s"}, {-1, 0.3, "5s"}, {1, 1.2, "-40t"}, {-1.5, -2.0, "100t"}, {0.8, 0.7, "300s"}};
   for (const auto &c : cases) {
      t.fXscale[1] = c.xscale;
      t.fYscale[1] = 1.25;
      t.fRotation[1] = c.rotation;
      t.fSkew[1] = 0;
      EXPECT_TRUE(t.lineup_command(c.line));
      EXPECT_NEAR(t.fXscale[1] * t.fYscale[1], c.xscale * 1.25, 1e-12) << c.line;
      EXPECT_EQ(t.fXscale[1] < 0, c.xscale < 0) << c.line;
      EXPECT_GT(t.fYscale[1], 0) << c.line;
      EXPECT_LT(std::fabs(t.fRotation[1] - c.rotation), kPi / 2) << c.line;
   }
}

TEST_F(LineupCommand, ZoomScalesImageAboutOrigin)
{
   Raster ref(*t.fImage[1]);
   EXPECT_TRUE(t.lineup_command("10i"));
   const double f = 1 + 20.0 / 850;
   for (int i : {200, 400, 600})
      for (int j : {200, 500}) {
         const double x = ref.GetXaxis()->GetBinCenter(i), y = ref.GetYaxis()->GetBinCenter(j);
         EXPECT_NEAR(t.fImage[1]->GetBinContent(i, j) - ref.GetBinContent(i, j), ramp(x / f, y / f) - ramp(x, y),
                     1e-9);
      }
}

TEST_F(LineupCommand, ZeroFactorIsRefused)
{
   Raster before(*t.fImage[1]);
   for (const char *line : {"425o", "425t", "-425i", "-425s"}) {
      std::string out = tst::captureStdout([&] { EXPECT_TRUE(t.lineup_command(line)); });
      EXPECT_EQ(out, std::string("Error in Tandem::lineup - command ") + line +
                        " gives the scale factor 0, image 2 left unchanged\n");
      EXPECT_EQ(t.fXscale[1], 1.0);
      EXPECT_EQ(t.fYscale[1], 1.0);
      EXPECT_EQ(t.fXshift[1], 0.0);
      EXPECT_EQ(sumOf(*t.fImage[1]), sumOf(before));
   }
}

TEST_F(LineupCommand, BrightnessMultipliesTheDisplayMaximum)
{
   const double m1 = t.fImage[0]->GetMaximum(), m2 = t.fImage[1]->GetMaximum();
   ASSERT_GT(m2, 0);
   EXPECT_TRUE(t.lineup_command("b"));
   EXPECT_TRUE(t.lineup_command("b"));
   EXPECT_DOUBLE_EQ(t.fImage[1]->GetMaximum(), m2 * 0.99 * 0.99);
   EXPECT_TRUE(t.lineup_command("10f"));
   EXPECT_DOUBLE_EQ(t.fImage[1]->GetMaximum(), m2 * 0.99 * 0.99 * 1.1);
   EXPECT_EQ(t.fImage[0]->GetMaximum(), m1);
   EXPECT_TRUE(t.lineup_command("B"));
   EXPECT_TRUE(t.lineup_command("3F"));
   EXPECT_DOUBLE_EQ(t.fImage[0]->GetMaximum(), m1 * 0.99 * 1.03);
   EXPECT_DOUBLE_EQ(t.fImage[1]->GetMaximum(), m2 * 0.99 * 0.99 * 1.1);
   EXPECT_TRUE(t.lineup_command("100b"));
   EXPECT_EQ(t.fImage[1]->GetMaximum(), 0.0);
}

TEST_F(LineupCommand, OtherLinesChangeNothingAndQuitEnds)
{
   Raster before(*t.fImage[1]);
   for (const char *line : {"", "x", "5", "r ", "?", "Q", "zq "}) {
      EXPECT_TRUE(t.lineup_command(line)) << line;
      EXPECT_EQ(t.fXshift[1], 0.0) << line;
      EXPECT_EQ(t.fYshift[1], 0.0) << line;
      EXPECT_EQ(t.fRotation[1], 0.0) << line;
      EXPECT_EQ(t.fXscale[1], 1.0) << line;
      EXPECT_EQ(sumOf(*t.fImage[1]), sumOf(before)) << line;
   }
   EXPECT_FALSE(t.lineup_command("q"));
   EXPECT_FALSE(t.lineup_command("5q"));
   EXPECT_FALSE(t.lineup_command("abcq"));
}

TEST_F(LineupCommand, InPlaceChangesAreWhatGetmapReturns)
{
   EXPECT_TRUE(t.lineup_command("5r"));
   std::unique_ptr<Raster> copy(t.getmap(1, "hmu"));
   ASSERT_TRUE(copy);
   EXPECT_EQ(sumOf(*copy), sumOf(*t.fImage[1]));
   EXPECT_NEAR(t.fXshift[1], 0.05, 1e-15);
   // Produced again from the updated parameters, the picture is the same
   // (up to the offset that moves the lowest content to 0: the columns
   // that came in from outside are 0 in both).
   Raster moved(*t.fImage[1]);
   t.shift(1, t.fXshift[1], t.fYshift[1]);
   std::unique_ptr<Raster> rebuilt(t.getmap(1, "hmu"));
   ASSERT_TRUE(rebuilt);
   for (int j : {1, 400, 850})
      for (int i = 1; i <= 5; ++i) {
         EXPECT_EQ(moved.GetBinContent(i, j), 0.0);
         EXPECT_EQ(rebuilt->GetBinContent(i, j), 0.0);
      }
   for (int i : {6, 100, 800})
      EXPECT_NEAR(rebuilt->GetBinContent(i, 400) - rebuilt->GetBinContent(425, 400),
                  moved.GetBinContent(i, 400) - moved.GetBinContent(425, 400), 1e-9);
}

TEST(LineupPrecondition, NeedsBothImages)
{
   Aligner t;
   std::string out = tst::captureStdout([&] { t.lineup(); });
   EXPECT_EQ(out, "Error in Tandem::lineup - please update the two graphics displays with images you would like "
                  "to align, then try again.\n");
   EXPECT_EQ(gROOT->GetListOfCanvases()->FindObject("c1"), nullptr);
}

} // namespace

// ---- Reading a map's record ----------------------------------------------

namespace {

// What tells two maps apart: every content and statistic bit for bit, the
// grid, the texts, the colour scale's settings, the contour levels and the
// per-bin errors kept. Empty when they are the same, else what differs.
std::string difference(TH2D &a, TH2D &b)
{
   std::ostringstream d;
   const TArrayD &ca = a, &cb = b;
   if (ca.fN != cb.fN || std::memcmp(ca.fArray, cb.fArray, sizeof(double) * ca.fN) != 0)
      d << "contents; ";
   double sa[TH1::kNstat] = {}, sb[TH1::kNstat] = {};
   a.GetStats(sa);
   b.GetStats(sb);
   if (std::memcmp(sa, sb, sizeof sa) != 0 || a.GetEntries() != b.GetEntries())
      d << "statistics; ";
   for (int k = 0; k < 2; ++k) {
      const TAxis &x = k ? *a.GetYaxis() : *a.GetXaxis(), &y = k ? *b.GetYaxis() : *b.GetXaxis();
      if (x.GetNbins() != y.GetNbins() || x.GetXmin() != y.GetXmin() || x.GetXmax() != y.GetXmax() ||
          std::string(x.GetTitle()) != y.GetTitle() || x.GetTitleOffset() != y.GetTitleOffset())
         d << "axis " << k << "; ";
   }
   if (std::string(a.GetName()) != b.GetName() || std::string(a.GetTitle()) != b.GetTitle())
      d << "texts; ";
   if (a.GetMinimumStored() != b.GetMinimumStored() || a.GetMaximumStored() != b.GetMaximumStored())
      d << "scale; ";
   const int na = a.GetContour(), nb = b.GetContour();
   std::vector<double> la(na), lb(nb);
   a.GetContour(la.data());
   b.GetContour(lb.data());
   if (la != lb)
      d << "contours; ";
   if (a.GetSumw2N() != b.GetSumw2N())
      d << "errors; ";
   return d.str();
}

// A map whose every content differs from its neighbours', with texts and
// entries of its own.
std::unique_ptr<TH2D> patterned(const char *name, int nx, int ny)
{
   TDirectory::TContext detached(nullptr);
   auto h = std::make_unique<TH2D>(name, "patterned map", nx, -3, 5, ny, -2, 7);
   h->SetDirectory(nullptr);
   for (int j = 0; j <= ny + 1; ++j)
      for (int i = 0; i <= nx + 1; ++i)
         h->SetBinContent(i, j, std::sin(0.37 * i) * std::cos(0.11 * j) * 1e3 + 1e-3 * i * j);
   h->GetXaxis()->SetTitle("x (mm)");
   h->GetYaxis()->SetTitle("y (mm)");
   h->SetEntries(12345);
   return h;
}

} // namespace

// A map's record, however it is compressed (in blocks of at most 16 MB, read
// side by side on several threads, or not at all), reads as ROOT reads it,
// whatever the number of threads.
TEST(ReadMap, EveryCompressionReadsAsRootReadsIt)
{
   struct Case {
      const char *what;
      int compression, nx, ny;
   };
   // 1500 x 1450 cells are 17.5 MB: two blocks
   const Case cases[] = {{"zlib, two blocks", 101, 1500, 1450}, {"LZ4, two blocks", 404, 1500, 1450},
                         {"ZSTD, two blocks", 505, 1500, 1450}, {"zlib, one block", 101, 300, 200},
                         {"not compressed", 0, 300, 200}};
   const std::string dir = tst::tempDir();
   tst::ThreadSetting threadSetting; // put back when the test ends
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      const std::string path = dir + "/m" + std::to_string(c.compression) + "_" + std::to_string(c.nx) + ".root";
      {
         auto h = patterned("m", c.nx, c.ny);
         TFile f(path.c_str(), "RECREATE", "", c.compression);
         h->Write();
      }
      std::unique_ptr<TH2D> root;
      {
         std::unique_ptr<TFile> f(TFile::Open(path.c_str()));
         root.reset(static_cast<TH2D *>(f->Get("m")));
         ASSERT_TRUE(root);
         root->SetDirectory(nullptr);
      }
      ASSERT_EQ(root->GetEntries(), 12345);
      for (const char *threads : {"1", "5"}) {
         threadSetting.set(threads);
         std::unique_ptr<TFile> f(TFile::Open(path.c_str()));
         std::unique_ptr<TH2D> h = tandem_detail::readMap(f.get(), "m", "getmap");
         std::unique_ptr<Raster> r = tandem_detail::readRaster(f.get(), "m", "getmap");
         ASSERT_TRUE(h && r);
         EXPECT_EQ(h->GetDirectory(), nullptr);
         EXPECT_EQ(r->GetDirectory(), nullptr);
         EXPECT_EQ(difference(*h, *root), "") << "threads " << threads;
         EXPECT_EQ(difference(*r, *root), "") << "threads " << threads;
         EXPECT_EQ(r->GetSumw2N(), 0);
         // nothing of the read is left in the file's memory
         EXPECT_EQ(f->GetList()->FindObject("m"), nullptr);
      }
   }
}

namespace {

// The compressed blocks of map `name`'s record in the file at path: the
// record's bytes, and where each block starts in them (ROOT's 9-byte
// header first) with its compressed and decompressed sizes.
struct RecordBlocks {
   std::vector<unsigned char> record;
   Long64_t seek = 0; // the record's place in the file
   struct Block {
      long from;
      int nin, nout;
   };
   std::vector<Block> blocks;
};

RecordBlocks recordBlocks(const std::string &path, const char *name)
{
   RecordBlocks r;
   std::unique_ptr<TFile> f(TFile::Open(path.c_str()));
   TKey *key = f ? f->GetKey(name) : nullptr;
   if (!key)
      return r;
   r.seek = key->GetSeekKey();
   r.record.resize(key->GetNbytes());
   if (f->ReadBuffer(reinterpret_cast<char *>(r.record.data()), r.seek, key->GetNbytes()))
      return {};
   for (long from = key->GetKeylen(), out = 0; out < key->GetObjlen();) {
      int nin = 0, nout = 0;
      if (R__unzip_header(&nin, r.record.data() + from, &nout) != 0 || nin <= 9 ||
          from + nin > (long)r.record.size())
         return {};
      r.blocks.push_back({from, nin, nout});
      from += nin;
      out += nout;
   }
   return r;
}

// Block b of r decompressed by ROOT's R__unzip; empty when it fails.
std::vector<unsigned char> rootUnzip(RecordBlocks &r, const RecordBlocks::Block &b)
{
   std::vector<unsigned char> out(b.nout);
   int nin = b.nin, nout = b.nout, got = 0;
   R__unzip(&nin, r.record.data() + b.from, &nout, out.data(), &got);
   return got == b.nout ? out : std::vector<unsigned char>();
}

} // namespace

// ROOT's zlib blocks, at every level, decompress with libdeflate to
// R__unzip's bytes; blocks of other algorithms are left to R__unzip.
TEST(ReadMap, ZlibBlocksInflateToRootsBytes)
{
#ifdef TANDEM_EXPECT_LIBDEFLATE
   EXPECT_TRUE(tandem_detail::haveFastInflate());
#else
   EXPECT_FALSE(tandem_detail::haveFastInflate());
#endif
   struct Case {
      const char *what;
      int compression, nx, ny;
      bool zlib;
   };
   // 1500 x 1450 cells are 17.5 MB: two blocks
   const Case cases[] = {{"zlib 1, two blocks", 101, 1500, 1450, true},
                         {"zlib 6, two blocks", 106, 1500, 1450, true},
                         {"zlib 9, one block", 109, 300, 200, true},
                         {"ZSTD, two blocks", 505, 1500, 1450, false},
                         {"ZSTD, one block", 505, 300, 200, false}};
   const std::string dir = tst::tempDir();
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      const std::string path = dir + "/z" + std::to_string(c.compression) + "_" + std::to_string(c.nx) + ".root";
      {
         auto h = patterned("m", c.nx, c.ny);
         TFile f(path.c_str(), "RECREATE", "", c.compression);
         h->Write();
      }
      RecordBlocks r = recordBlocks(path, "m");
      ASSERT_EQ(r.blocks.size(), c.nx == 1500 ? 2u : 1u);
      for (const RecordBlocks::Block &b : r.blocks) {
         const std::vector<unsigned char> root = rootUnzip(r, b);
         ASSERT_EQ(root.size(), (size_t)b.nout);
         std::vector<unsigned char> fast(b.nout, 0xa5);
         const bool done = tandem_detail::inflateBlock(r.record.data() + b.from, b.nin, fast.data(), b.nout);
         EXPECT_EQ(done, c.zlib && tandem_detail::haveFastInflate());
         if (done)
            EXPECT_TRUE(fast == root);
      }
   }
}

// A damaged zlib block is refused by libdeflate (and by R__unzip: the
// stream's checksum no longer matches), as is a block whose sizes are not
// the header's; a map with a damaged block is not read, as ROOT reads none.
TEST(ReadMap, DamagedZlibBlocksAreRefused)
{
   const std::string dir = tst::tempDir(), path = dir + "/good.root";
   {
      auto h = patterned("m", 1500, 1450);
      TFile f(path.c_str(), "RECREATE", "", 101);
      h->Write();
   }
   RecordBlocks r = recordBlocks(path, "m");
   ASSERT_EQ(r.blocks.size(), 2u);
   const RecordBlocks::Block b = r.blocks[1];
   std::vector<unsigned char> out(b.nout);
   unsigned char *block = r.record.data() + b.from;
   if (tandem_detail::haveFastInflate())
      ASSERT_TRUE(tandem_detail::inflateBlock(block, b.nin, out.data(), b.nout));
   // sizes other than the header's
   EXPECT_FALSE(tandem_detail::inflateBlock(block, b.nin, out.data(), b.nout - 1));
   EXPECT_FALSE(tandem_detail::inflateBlock(block, b.nin - 1, out.data(), b.nout));
   struct Case {
      const char *what;
      long at; // offset in the block of the byte turned over
   };
   const Case cases[] = {{"zlib header", 9}, {"deflate data", b.nin / 2}, {"adler32", b.nin - 1}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      RecordBlocks damaged = r;
      unsigned char *d = damaged.record.data() + b.from;
      d[c.at] = (unsigned char)~d[c.at];
      EXPECT_FALSE(tandem_detail::inflateBlock(d, b.nin, out.data(), b.nout));
      std::vector<unsigned char> root;
      tst::captureStderr([&] { root = rootUnzip(damaged, b); });
      EXPECT_TRUE(root.empty());
      // The file with that block damaged: neither ROOT nor readMap reads
      // the map, and readMap says so in one line.
      const std::string spoilt = dir + "/damaged.root";
      {
         std::ifstream in(path, std::ios::binary);
         std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         bytes[r.seek + b.from + c.at] = (char)d[c.at];
         std::ofstream(spoilt, std::ios::binary | std::ios::trunc) << bytes;
      }
      std::unique_ptr<TFile> f(TFile::Open(spoilt.c_str()));
      ASSERT_TRUE(f);
      tst::captureStderr([&] { EXPECT_EQ(f->Get("m"), nullptr); });
      std::unique_ptr<TH2D> h;
      std::string said;
      tst::captureStderr([&] { said = tst::captureStdout([&] { h = tandem_detail::readMap(f.get(), "m", "getmap"); }); });
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(said, "Error in Tandem::getmap - unable to read map m from " + spoilt + "\n");
   }
}

// The image that production stores is, bit for bit, what the chain of
// operations it is defined by gives (a working copy of the raw map, its
// cleaning mask, a Raster made from the grid template, resampling, the
// member's transform, the display mask, the texts, 100 contours, the lift to
// 0), also when it is made in the array of the image it replaces.
TEST_F(GetMap, StoredImageIsTheChainOfItsSteps)
{
   Tandem t("t", "");
   t.setresol(130, 90);
   t.setxrange(9, -7);
   t.setyrange(8, -6);
   t.select(0, file0.c_str());
   Raster clean(*rawMap("clean", [](double x, double y) { return x * x + y * y < 60 ? 1.0 : 0.0; }));
   t.setclean(0, &clean);
   Raster mask(*std::unique_ptr<TH2D>(
      tst::makeMap("mask", 130, -7, 9, 90, -6, 8, [](double x, double) { return x < 6 ? 1.0 : 0.0; })));
   t.setmask(&mask);
   t.zoom(0, 1.03);
   t.rotate(0, 4.0, 1);
   t.shift(0, 0.3, -0.2);

   auto reference = [&](const char *name) {
      TDirectory::TContext detached(nullptr);
      std::unique_ptr<TFile> f(TFile::Open(file0.c_str()));
      std::unique_ptr<TH2D> source(static_cast<TH2D *>(f->Get(name)));
      source->SetDirectory(nullptr);
      Raster work(*source);
      work.SetDirectory(nullptr);
      work.Mask(t.fClean[0], 0, 0.0);
      TH2D templ("hmap", "", 130, -7, 9, 90, -6, 8);
      templ.SetDirectory(nullptr);
      auto image = std::make_unique<Raster>(templ);
      image->SetDirectory(nullptr);
      image->SetName(source->GetName());
      image->SetTitle(source->GetTitle());
      image->Resample(&work);
      analysis::MemberTransform m;
      m.sx = t.fXscale[0], m.sy = t.fYscale[0], m.theta = t.fRotation[0], m.dx = t.fXshift[0], m.dy = t.fYshift[0];
      analysis::ProduceThrough(*image, m);
      image->Mask(t.fMask, 0, 0.0);
      image->GetXaxis()->SetTitle(source->GetXaxis()->GetTitle());
      image->GetYaxis()->SetTitle(source->GetYaxis()->GetTitle());
      image->GetYaxis()->SetTitleOffset(source->GetYaxis()->GetTitleOffset());
      image->SetContour(100);
      double lowest;
      analysis::LiftToZero(*image, &lowest);
      return image;
   };
   // hmu, then HMU in the array of hmu's image, then hmu in HMU's
   for (const char *name : {"hmu", "HMU", "hmu"}) {
      SCOPED_TRACE(name);
      delete t.getmap(0, name);
      ASSERT_TRUE(t.fImage[0]);
      EXPECT_EQ(difference(*t.fImage[0], *reference(name)), "");
      EXPECT_GT(t.fImage[0]->Integral(), 0);
   }
}


// draw reads member 1's map ahead while member 0's image is made: only a map
// that getmap would read anew, only from a file that is open already (so
// that nothing is opened or printed before its turn), and what the read then
// takes is the map ROOT reads.
TEST(ReadMap, AheadOnlyWhatGetmapWouldReadAndFromAnOpenFile)
{
   const std::string dir = tst::tempDir();
   const std::string path = dir + "/ahead.root";
   {
      auto a = patterned("a", 1500, 1450);
      auto b = patterned("b", 300, 200);
      TFile f(path.c_str(), "RECREATE", "", 101);
      a->Write();
      b->Write();
   }
   Tandem t("t", "");
   t.setresol(300, 200);
   t.select(1, path.c_str());
   TFile *file = dynamic_cast<TFile *>(gROOT->GetListOfFiles()->FindObject(path.c_str()));
   ASSERT_TRUE(file) << "select leaves the file open";
   delete t.getmap(1, "b");
   struct Case {
      const char *what, *name;
      bool reads;
   };
   const Case cases[] = {{"the stored map", "b", false}, {"the stored map by its stored name", nullptr, false},
                         {"another map", "a", true}, {"a map the file lacks", "none", false}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      const Long64_t before = TFile::GetFileBytesRead();
      tandem_detail::ReadAhead(t, 1, c.name);
      EXPECT_EQ(TFile::GetFileBytesRead() > before, c.reads);
      tandem_detail::DropReadAhead();
   }
   // taken by the next read of that map, which then reads nothing more
   tandem_detail::ReadAhead(t, 1, "a");
   const Long64_t ahead = TFile::GetFileBytesRead();
   std::unique_ptr<Raster> r = tandem_detail::readRaster(file, "a", "getmap");
   EXPECT_EQ(TFile::GetFileBytesRead(), ahead);
   ASSERT_TRUE(r);
   std::unique_ptr<TH2D> root(static_cast<TH2D *>(file->Get("a")));
   root->SetDirectory(nullptr);
   EXPECT_EQ(difference(*r, *root), "");
   // a member whose file is not open: nothing is read and nothing opened
   tst::closeAllFiles();
   const int files = gROOT->GetListOfFiles()->GetSize();
   const Long64_t closed = TFile::GetFileBytesRead();
   tandem_detail::ReadAhead(t, 1, "a");
   EXPECT_EQ(TFile::GetFileBytesRead(), closed);
   EXPECT_EQ(gROOT->GetListOfFiles()->GetSize(), files);
}

// A record read ahead belongs to the open file it was read from: after that
// file is closed and deleted, a file opened at the same address (the same
// path, rewritten since with a map of the same record layout) gets its own
// map, not the record read from the file before.
TEST(ReadMap, AheadNeverTakenByAnotherFileAtTheSameAddress)
{
   const std::string dir = tst::tempDir();
   const std::string path = dir + "/again.root";
   auto write = [&path](double value) {
      TDirectory::TContext detached(nullptr);
      TH2D a("a", "constant map", 300, 0, 3, 200, 0, 2);
      for (int b = 0; b < 302 * 202; ++b)
         a.SetBinContent(b, value);
      TFile f(path.c_str(), "RECREATE", "", 101);
      a.Write();
   };
   struct Layout {
      Long64_t seek;
      int nbytes, objlen, keylen;
   };
   auto layout = [](TFile &f) {
      TKey *k = f.GetKey("a");
      return k ? Layout{k->GetSeekKey(), k->GetNbytes(), k->GetObjlen(), k->GetKeylen()} : Layout{};
   };
   // both files live in this storage, one after the other
   alignas(TFile) unsigned char storage[sizeof(TFile)];
   write(5.0);
   TFile *first = new (storage) TFile(path.c_str(), "READ");
   const Layout before = layout(*first);
   const Long64_t start = TFile::GetFileBytesRead();
   tandem_detail::ReadMapsTogether(first, {"a"});
   EXPECT_GT(TFile::GetFileBytesRead(), start) << "the record is read ahead";
   first->Close();
   first->~TFile();

   write(7.0);
   TFile *second = new (storage) TFile(path.c_str(), "READ");
   ASSERT_EQ((void *)second, (void *)first);
   const Layout now = layout(*second);
   ASSERT_GT(now.nbytes, 0);
   ASSERT_EQ(now.seek, before.seek) << "the same record layout, so that only the file tells them apart";
   ASSERT_EQ(now.nbytes, before.nbytes);
   ASSERT_EQ(now.objlen, before.objlen);
   ASSERT_EQ(now.keylen, before.keylen);
   std::unique_ptr<TH2D> h = tandem_detail::readMap(second, "a", "getmap");
   ASSERT_TRUE(h);
   EXPECT_EQ(h->GetBinContent(1, 1), 7.0);
   std::unique_ptr<TH2D> root(static_cast<TH2D *>(second->Get("a")));
   ASSERT_TRUE(root);
   root->SetDirectory(nullptr);
   EXPECT_EQ(difference(*h, *root), "");
   tandem_detail::DropReadAhead();
   second->Close();
   second->~TFile();
}

// autolineup reads its maps ahead all at once: every TH2D map named that is
// not in memory is read (a name the file lacks is skipped silently), each
// read then takes its own record and reads nothing more, and gets the map
// ROOT reads; a member whose file is not open is left alone.
TEST(ReadMap, AheadSeveralAtOnceEachTakenByItsRead)
{
   const std::string dir = tst::tempDir();
   const std::string path = dir + "/several.root";
   {
      auto a = patterned("a", 1500, 1450);
      auto b = patterned("b", 300, 200);
      auto c = patterned("c", 700, 650);
      TFile f(path.c_str(), "RECREATE", "", 101);
      a->Write();
      b->Write();
      c->Write();
   }
   Tandem t("t", "");
   t.setresol(300, 200);
   t.select(0, path.c_str());
   TFile *file = dynamic_cast<TFile *>(gROOT->GetListOfFiles()->FindObject(path.c_str()));
   ASSERT_TRUE(file) << "select leaves the file open";
   const Long64_t before = TFile::GetFileBytesRead();
   tandem_detail::ReadAheadMaps(t, 0, {"c", "none", "a", "b"});
   const Long64_t ahead = TFile::GetFileBytesRead();
   EXPECT_GT(ahead, before);
   // taken in another order than they were started
   for (const char *name : {"a", "b", "c"}) {
      SCOPED_TRACE(name);
      const Long64_t at = TFile::GetFileBytesRead();
      std::unique_ptr<TH2D> h = tandem_detail::readMap(file, name, "autolineup");
      EXPECT_EQ(TFile::GetFileBytesRead(), at);
      ASSERT_TRUE(h);
      std::unique_ptr<TH2D> root(static_cast<TH2D *>(file->Get(name)));
      root->SetDirectory(nullptr);
      EXPECT_EQ(difference(*h, *root), "");
   }
   // all taken: a read now reads again
   const Long64_t taken = TFile::GetFileBytesRead();
   EXPECT_TRUE(tandem_detail::readMap(file, "a", "autolineup"));
   EXPECT_GT(TFile::GetFileBytesRead(), taken);
   // a member whose file is not open: nothing is read and nothing opened
   tst::closeAllFiles();
   const int files = gROOT->GetListOfFiles()->GetSize();
   const Long64_t closed = TFile::GetFileBytesRead();
   tandem_detail::ReadAheadMaps(t, 0, {"a", "b"});
   EXPECT_EQ(TFile::GetFileBytesRead(), closed);
   EXPECT_EQ(gROOT->GetListOfFiles()->GetSize(), files);
   tandem_detail::DropReadAhead();
}
