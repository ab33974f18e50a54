// Cleaning masks (cleanup, setclean, getclean), the display mask (setmask,
// getmask) and polygon cropping driven through a real canvas's event
// handling in batch mode.
#include "Raster.h"
#include "MaskOps.h"
#include "RasterIslands.h"
#include "Tandem.h"
#include "support.h"

#include <TCanvas.h>
#include <TDirectory.h>
#include <TExec.h>
#include <TFile.h>
#include <TH1D.h>
#include <TH2D.h>
#include <TH2F.h>
#include <TList.h>
#include <TROOT.h>
#include <TRandom3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class BatchEnvironment : public ::testing::Environment {
public:
   void SetUp() override { gROOT->SetBatch(kTRUE); }
};
::testing::Environment *const kBatch = ::testing::AddGlobalTestEnvironment(new BatchEnvironment);

// A rectangle of pixels (bin numbers, inclusive) holding one value.
struct Box {
   int x1, x2, y1, y2;
   double v;
};

// An n x n map of 0.01 mm pixels over [0, n/100] mm, zero outside `area`,
// `fill` inside it, then the boxes painted in order.
std::vector<double> paint(int n, const Box &area, const std::vector<Box> &boxes)
{
   std::vector<double> v(static_cast<size_t>(n) * n, 0.0);
   auto put = [&](const Box &b) {
      for (int y = b.y1; y <= b.y2; ++y)
         for (int x = b.x1; x <= b.x2; ++x)
            v[static_cast<size_t>(y - 1) * n + (x - 1)] = b.v;
   };
   put(area);
   for (const Box &b : boxes)
      put(b);
   return v;
}

TH2D *mapOf(const char *name, int n, const std::function<double(int, int)> &f)
{
   TDirectory::TContext detached(nullptr);
   auto *h = new TH2D(name, name, n, 0, n / 100.0, n, 0, n / 100.0);
   for (int y = 1; y <= n; ++y)
      for (int x = 1; x <= n; ++x)
         h->SetBinContent(x, y, f(x, y));
   h->ResetStats();
   return h;
}

// Writes a member file whose "hamp" + "hbase" is the painted sum (hbase 20
// wherever the sum is non-zero, so both maps take part) and whose "hmu" is on
// the same grid. Returns the path.
std::string writeSumFile(const std::string &dir, const char *file, int n, const std::vector<double> &sum,
                         bool withBase = true, bool withAmp = true)
{
   auto at = [&](int x, int y) { return sum[static_cast<size_t>(y - 1) * n + (x - 1)]; };
   std::unique_ptr<TH2D> base(mapOf("hbase", n, [&](int x, int y) { return at(x, y) != 0 ? 20.0 : 0.0; }));
   std::unique_ptr<TH2D> amp(mapOf("hamp", n, [&](int x, int y) { return at(x, y) != 0 ? at(x, y) - 20.0 : 0.0; }));
   std::unique_ptr<TH2D> mu(mapOf("hmu", n, [](int x, int y) { return 1.0 + x + y; }));
   std::vector<const TObject *> objects{mu.get()};
   if (withBase)
      objects.push_back(base.get());
   if (withAmp)
      objects.push_back(amp.get());
   const std::string path = dir + "/" + file;
   tst::writeFile(path, objects);
   return path;
}

bool allNonZeroIn(const TH2D &h, const Box &b)
{
   for (int y = b.y1; y <= b.y2; ++y)
      for (int x = b.x1; x <= b.x2; ++x)
         if (h.GetBinContent(x, y) == 0)
            return false;
   return true;
}

long area(const Box &b)
{
   return static_cast<long>(b.x2 - b.x1 + 1) * (b.y2 - b.y1 + 1);
}

// ---- The 300 x 300 fixture of the plain search -----------------------------
// Background 50 on the occupied area (bins 11..290), so every edge row and
// column has the mean 50 * 280 / 300 = 46.67: small steps. The level climbs
// past 50 (four islands: A, B, C and the speckle D), then in fine steps until
// C (70) goes: the count falls there and the mask is A and B, D being removed
// as a small island.
const Box kArea{11, 290, 11, 290, 50};
const Box kA{21, 140, 21, 140, 90};   // 14400 pixels
const Box kB{161, 265, 21, 125, 120}; // 11025 pixels
const Box kC{21, 130, 161, 270, 70};  // 12100 pixels, the one whose loss is the fall
const Box kD{200, 209, 200, 209, 200};

class Cleanup : public ::testing::Test {
protected:
   std::string dir = tst::tempDir();
};

TEST_F(Cleanup, MaskIsTheLargeIslandsAboveTheFirstFall)
{
   const std::string path = writeSumFile(dir, "pair.root", 300, paint(300, kArea, {kA, kB, kC, kD}));
   Tandem t("t", "t");
   t.select(0, path.c_str());
   t.setresol(30, 30);
   std::unique_ptr<Raster> image(t.getmap(0, "hmu"));
   ASSERT_NE(t.fImage[0], nullptr);

   std::unique_ptr<Raster> m;
   const std::string out = tst::captureStdout([&] { m.reset(t.cleanup(0)); });
   EXPECT_EQ(out, "");
   ASSERT_NE(m, nullptr);
   EXPECT_EQ(m->GetNbinsX(), 300);
   EXPECT_EQ(tst::nonZeroPixels(*m), area(kA) + area(kB));
   EXPECT_TRUE(allNonZeroIn(*m, kA));
   EXPECT_TRUE(allNonZeroIn(*m, kB));
   EXPECT_DOUBLE_EQ(m->GetBinContent(80, 80), 90.0);
   EXPECT_DOUBLE_EQ(m->GetBinContent(200, 60), 120.0);
   EXPECT_EQ(m->GetBinContent(70, 200), 0.0); // C went with the fall
   EXPECT_EQ(m->GetBinContent(205, 205), 0.0); // speckle removed
   EXPECT_EQ(m->GetDirectory(), nullptr);

   // Installed on the hmu grid, the image discarded, the mask drawn in c1.
   ASSERT_NE(t.fClean[0], nullptr);
   EXPECT_NE(t.fClean[0], m.get());
   EXPECT_EQ(t.fClean[0]->GetDirectory(), nullptr);
   for (int b = 0; b < 302 * 302; ++b)
      ASSERT_EQ(t.fClean[0]->GetBinContent(b) != 0, m->GetBinContent(b) != 0) << "bin " << b;
   EXPECT_EQ(t.fImage[0], nullptr);
   auto *c1 = dynamic_cast<TCanvas *>(gROOT->GetListOfCanvases()->FindObject("c1"));
   ASSERT_NE(c1, nullptr);
   EXPECT_NE(c1->GetListOfPrimitives()->FindObject(m.get()), nullptr);

   // The projections leave nothing behind.
   for (const char *name : {"col1", "row1", "rowN", "colN"})
      EXPECT_EQ(gROOT->FindObject(name), nullptr) << name;

   // A second cleanup reads the file anew and gives the same mask.
   std::unique_ptr<Raster> again(t.cleanup(0));
   ASSERT_NE(again, nullptr);
   for (int b = 0; b < 302 * 302; ++b)
      ASSERT_EQ(again->GetBinContent(b), m->GetBinContent(b)) << "bin " << b;
}

TEST_F(Cleanup, UsersProjectionNamesAreLeftAlone)
{
   const std::string path = writeSumFile(dir, "pair.root", 300, paint(300, kArea, {kA, kB, kC, kD}));
   // Histograms of the projections' names in the current directory: a 1-D
   // one that a re-use would reset, and a 2-D one that would make the
   // projection fail.
   auto *col1 = new TH1D("col1", "mine", 3, 0, 1);
   col1->SetBinContent(2, 7.0);
   auto *row1 = new TH2D("row1", "mine too", 2, 0, 1, 2, 0, 1);
   Tandem t("t", "t");
   t.select(0, path.c_str());
   std::unique_ptr<Raster> m(t.cleanup(0));
   ASSERT_NE(m, nullptr);
   EXPECT_EQ(tst::nonZeroPixels(*m), area(kA) + area(kB));
   EXPECT_EQ(gDirectory->Get("col1"), col1);
   EXPECT_EQ(col1->GetNbinsX(), 3);
   EXPECT_EQ(col1->GetBinContent(2), 7.0);
   EXPECT_EQ(gDirectory->Get("row1"), row1);
   delete col1;
   delete row1;
}

// Cases whose outcome tells how the steps were chosen: the whole map is
// occupied, so the edge level is the background itself.
struct StepCase {
   const char *name;
   std::vector<double> sum;
   std::vector<Box> kept; // the islands the mask must be made of
};

std::vector<StepCase> stepCases()
{
   const Box whole100{1, 300, 1, 300, 100};
   const Box whole1005{1, 300, 1, 300, 100.5};
   const Box p{21, 130, 21, 130, 0}, q{161, 265, 21, 125, 0}, r{21, 130, 161, 270, 0}, d{200, 209, 200, 209, 200};
   auto at = [](Box b, double v) {
      b.v = v;
      return b;
   };
   // Walls of 40 cut the background (edge means 49.93) into four chambers at
   // once, so no coarse step is made; the first fine step past 50 loses the
   // chambers and the count falls, keeping the 50.12 island that a coarse
   // step to 50.03 and fine steps on would have lost.
   const Box wallX{150, 151, 1, 300, 40}, wallY{1, 300, 150, 151, 40};
   return {
      // Edge level exactly 100: coarse 0.1 to 100.1, fine to 100.15 where
      // the 100.12 island goes. With the large steps only the speckle would
      // be left.
      {"level100", paint(300, whole100, {at(p, 100.12), at(q, 103), d}), {at(q, 103)}},
      // Edge level 100.5: coarse 1.0 to 101.5 (101.45 gone), fine 0.1 to
      // 101.6 and 101.7, where 101.62 goes. Small steps would keep it.
      {"level100.5", paint(300, whole1005, {at(p, 101.45), at(q, 101.62), at(r, 105), d}), {at(r, 105)}},
      {"noCoarseStep", paint(300, Box{1, 300, 1, 300, 50}, {wallX, wallY, at(p, 50.12), Box{170, 270, 21, 130, 60}}),
       {at(p, 50.12), Box{170, 270, 21, 130, 60}}},
   };
}

TEST_F(Cleanup, StepsFollowTheEdgeLevel)
{
   for (const StepCase &c : stepCases()) {
      SCOPED_TRACE(c.name);
      const std::string path = writeSumFile(dir, (std::string(c.name) + ".root").c_str(), 300, c.sum);
      Tandem t("t", "t");
      t.select(0, path.c_str());
      std::unique_ptr<Raster> m(t.cleanup(0));
      ASSERT_NE(m, nullptr);
      long expected = 0;
      for (const Box &b : c.kept) {
         expected += area(b);
         EXPECT_TRUE(allNonZeroIn(*m, b));
      }
      EXPECT_EQ(tst::nonZeroPixels(*m), expected);
   }
}

TEST_F(Cleanup, NanRowCountsAsOccupiedAndNanMeanIsSkipped)
{
   // Walls of 40 (edge means 46.6) split the area into four chambers Q1..Q4;
   // inside Q4 a ring of 40 holds a plateau of 45. Thresholding at 46.6 loses
   // walls, ring and plateau, and the fine search runs past 50 where only the
   // islands X (50.12) and Y (60) are left.
   const Box area{11, 290, 11, 290, 50};
   const std::vector<Box> inner{
      {100, 101, 11, 290, 40},  {11, 290, 150, 151, 40}, // walls
      {160, 264, 160, 264, 40}, {162, 262, 162, 262, 45}, // ring and plateau
      {120, 230, 21, 120, 50.12}, {15, 95, 15, 140, 60}};
   const Box x{120, 230, 21, 120, 0}, y{15, 95, 15, 140, 0};
   const Box q3{11, 99, 152, 290, 0};

   {
      SCOPED_TRACE("plain");
      const std::string path = writeSumFile(dir, "plain.root", 300, paint(300, area, inner));
      Tandem t("t", "t");
      t.select(0, path.c_str());
      std::unique_ptr<Raster> m(t.cleanup(0));
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(tst::nonZeroPixels(*m), ::area(x) + ::area(y));
      EXPECT_TRUE(allNonZeroIn(*m, x));
      EXPECT_TRUE(allNonZeroIn(*m, y));
   }
   {
      // A NaN in the edge row makes its mean NaN: skipped, same mask.
      SCOPED_TRACE("NaN mean");
      std::vector<double> sum = paint(300, area, inner);
      sum[static_cast<size_t>(12 - 1) * 300 + (150 - 1)] = kNaN;
      const std::string path = writeSumFile(dir, "nanmean.root", 300, sum);
      Tandem t("t", "t");
      t.select(0, path.c_str());
      std::unique_ptr<Raster> m(t.cleanup(0));
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(tst::nonZeroPixels(*m), ::area(x) + ::area(y));
   }
   {
      // A NaN in row 3, outside the area: the row counts as occupied, the
      // edge row is row 4 (empty, mean 0), and the search climbs from 0: it
      // first splits the chambers past 40, then falls past 45 with the
      // plateau, leaving every chamber in the mask.
      SCOPED_TRACE("NaN occupied");
      std::vector<double> sum = paint(300, area, inner);
      sum[static_cast<size_t>(3 - 1) * 300 + (150 - 1)] = kNaN;
      const std::string path = writeSumFile(dir, "nanrow.root", 300, sum);
      Tandem t("t", "t");
      t.select(0, path.c_str());
      std::unique_ptr<Raster> m(t.cleanup(0));
      ASSERT_NE(m, nullptr);
      EXPECT_TRUE(allNonZeroIn(*m, q3));
      EXPECT_TRUE(allNonZeroIn(*m, x));
      EXPECT_EQ(m->GetBinContent(200, 200), 0.0); // the plateau
      EXPECT_EQ(m->GetBinContent(100, 50), 0.0);  // a wall
      EXPECT_EQ(m->GetBinContent(150, 3), 0.0);   // the NaN pixel, a speckle
   }
}

// Maps on which the count never reaches its target or never falls: the
// search must still end.
TEST_F(Cleanup, SearchEndsWhereCountsNeverChange)
{
   struct Case {
      const char *name;
      std::vector<double> sum;
      long kept; // 0: the search leaves nothing, so no mask is made
   };
   auto with = [](std::vector<double> v, int x, int y, double value) {
      v[static_cast<size_t>(y - 1) * 300 + (x - 1)] = value;
      return v;
   };
   const std::vector<double> flat = paint(300, kArea, {});
   const std::vector<Case> cases{
      // One island throughout and no noise: the level passes the maximum,
      // nothing is left, and no mask is installed.
      {"flat", flat, 0},
      // +inf is never thresholded; the search ends above the finite maximum.
      {"plus inf", with(flat, 150, 150, kInf), 0},
      // An edge mean of -inf: a level that no step changes.
      {"minus inf edge", with(flat, 150, 12, -kInf), 280L * 280},
      // A value far above the edge level.
      {"huge", with(flat, 150, 150, 1e300), 0},
      // Only NaN: no finite maximum, a level of 9999.
      {"nan", paint(300, Box{11, 290, 11, 290, kNaN}, {}), 280L * 280},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = writeSumFile(dir, "bound.root", 300, c.sum);
      Tandem t("t", "t");
      t.select(0, path.c_str());
      std::unique_ptr<Raster> m;
      const std::string out = tst::captureStdout([&] { m.reset(t.cleanup(0)); });
      if (c.kept == 0) {
         EXPECT_EQ(m, nullptr);
         EXPECT_EQ(out.rfind("Error in Tandem::cleanup - no level leaves any of the sample", 0), 0u) << out;
         EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
         EXPECT_EQ(t.fClean[0], nullptr);
         continue;
      }
      EXPECT_EQ(out, "");
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(tst::nonZeroPixels(*m), c.kept);
      EXPECT_NE(t.fClean[0], nullptr);
   }
}

TEST_F(Cleanup, FailuresChangeNothing)
{
   const std::vector<double> sum = paint(300, kArea, {kA, kB, kC, kD});
   struct Case {
      const char *name;
      std::function<std::string()> file; // path to select, or "" for none
      std::string message;               // what is printed (prefix)
   };
   const std::vector<Case> cases{
      {"no file chosen", [] { return std::string(); }, ""},
      {"file gone",
       [&] {
          const std::string p = writeSumFile(dir, "gone.root", 300, sum);
          return p;
       },
       "Error in Tandem::open - unable to open input file "},
      {"no hbase", [&] { return writeSumFile(dir, "nobase.root", 300, sum, false, true); }, ""},
      {"no hamp", [&] { return writeSumFile(dir, "noamp.root", 300, sum, true, false); }, ""},
      {"empty sum", [&] { return writeSumFile(dir, "empty.root", 300, paint(300, Box{1, 0, 1, 0, 0}, {})); },
       "Error in Tandem::cleanup - map is empty!\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Tandem t("t", "t");
      t.setresol(30, 30);
      const std::string path = c.file();
      Raster *clean = nullptr;
      Raster *image = nullptr;
      if (!path.empty()) {
         t.select(0, path.c_str());
         std::unique_ptr<TH2D> half(mapOf("m", 300, [](int x, int) { return x > 150 ? 1.0 : 0.0; }));
         TDirectory::TContext detached(nullptr);
         Raster m(*half);
         t.setclean(0, &m);
         delete t.getmap(0, "hmu");
         clean = t.fClean[0];
         image = t.fImage[0];
         ASSERT_NE(clean, nullptr);
         ASSERT_NE(image, nullptr);
         if (std::string(c.name) == "file gone")
            std::remove(path.c_str());
      }
      Raster *m = nullptr;
      const std::string out = tst::captureStdout([&] { m = t.cleanup(0); });
      EXPECT_EQ(m, nullptr);
      delete m;
      if (c.message.empty())
         EXPECT_EQ(out, "");
      else
         EXPECT_EQ(out.rfind(c.message, 0), 0u) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), c.message.empty() ? 0 : 1) << out;
      EXPECT_EQ(t.fClean[0], clean);
      EXPECT_EQ(t.fImage[0], image);
   }
}

TEST_F(Cleanup, HampAndHbaseOnDifferentGridsAreRefused)
{
   std::unique_ptr<TH2D> amp(mapOf("hamp", 300, [](int, int) { return 50.0; }));
   std::unique_ptr<TH2D> base(mapOf("hbase", 200, [](int, int) { return 20.0; }));
   std::unique_ptr<TH2D> mu(mapOf("hmu", 300, [](int, int) { return 1.0; }));
   const std::string path = dir + "/grids.root";
   tst::writeFile(path, {amp.get(), base.get(), mu.get()});
   Tandem t("t", "t");
   t.select(0, path.c_str());
   Raster *m = nullptr;
   const std::string out = tst::captureStdout([&] { m = t.cleanup(0); });
   EXPECT_EQ(m, nullptr);
   EXPECT_EQ(out, "Error in Tandem::cleanup - hbase has 200 x 200 bins, hamp 300 x 300\n");
   EXPECT_EQ(t.fClean[0], nullptr);
}

// Maps of more than 16 MB are stored in several compressed blocks, which the
// cleaning reads on several threads, the blocks of hbase and hamp together:
// the mask of such a file is the mask of the maps as ROOT reads them, and so
// is the grid it is carried over to; also when hbase is stored in floats, so
// that only hamp's record is read with the blocks.
TEST_F(Cleanup, MapsOfSeveralBlocksGiveTheMaskOfTheMapsAsRead)
{
   for (const bool floatBase : {false, true}) {
      SCOPED_TRACE(floatBase ? "hbase in floats" : "hbase in doubles");
      const int n = 1500; // (n + 2)^2 doubles: 18 MB, two blocks
      // a disk of 1000 on a background of 100 with specks of 200 every 7th pixel
      auto disk = [&](int x, int y) { return std::hypot(x - 700.5, y - 820.5) < 500; };
      std::unique_ptr<TH2D> amp(mapOf("hamp", n, [&](int x, int y) {
         return disk(x, y) ? 1000.0 : (x * 31 + y * 17) % 7 == 0 ? 200.0 : 100.0;
      }));
      std::unique_ptr<TH2D> base(mapOf("hbase", n, [](int, int) { return 0.0; }));
      std::unique_ptr<TH2F> floats;
      if (floatBase) {
         TDirectory::TContext detached(nullptr);
         floats = std::make_unique<TH2F>("hbase", "hbase", n, 0, n / 100.0, n, 0, n / 100.0);
      }
      std::unique_ptr<TH2D> mu(mapOf("hmu", n, [](int x, int y) { return 1.0 + x + y; }));
      const std::string path = dir + (floatBase ? "/blocks_f.root" : "/blocks.root");
      tst::writeFile(path, {amp.get(), floatBase ? static_cast<const TObject *>(floats.get()) : base.get(), mu.get()});
      const analysis::CleaningResult direct = analysis::BuildCleaningMask(*amp, *base);
      ASSERT_EQ(direct.fStatus, analysis::CleaningResult::kMask);
      Tandem t("t", "t");
      t.select(0, path.c_str());
      std::unique_ptr<Raster> m;
      const std::string out = tst::captureStdout([&] { m.reset(t.cleanup(0)); });
      EXPECT_EQ(out, "");
      ASSERT_NE(m, nullptr);
      ASSERT_NE(t.fClean[0], nullptr);
      EXPECT_EQ(m->GetNcells(), direct.fMask->GetNcells());
      long kept = 0;
      for (int q = 0; q < m->GetNcells(); ++q) {
         ASSERT_EQ(m->GetArray()[q], direct.fMask->GetArray()[q]) << q;
         // the installed mask: the same pattern on hmu's grid
         ASSERT_EQ(t.fClean[0]->GetArray()[q] != 0, m->GetArray()[q] != 0) << q;
         kept += m->GetArray()[q] != 0;
      }
      // the disk is the mask, the specks and the background are not
      long inDisk = 0;
      for (int y = 1; y <= n; ++y)
         for (int x = 1; x <= n; ++x)
            inDisk += disk(x, y);
      EXPECT_EQ(kept, inDisk);
      EXPECT_GT(m->GetBinContent(700, 820), 0);
      EXPECT_EQ(m->GetBinContent(5, 5), 0);
      EXPECT_STREQ(t.fClean[0]->GetXaxis()->GetTitle(), mu->GetXaxis()->GetTitle());
   }
}

// ---- The island counts against plain thresholding and counting -----------

std::unique_ptr<Raster> randomMap(unsigned seed, int nx, int ny, double scale)
{
   TRandom3 rnd(seed);
   TDirectory::TContext detached(nullptr);
   TH2D h("r", "r", nx, 0, 1, ny, 0, 1);
   for (int y = 1; y <= ny; ++y)
      for (int x = 1; x <= nx; ++x) {
         const double u = rnd.Rndm();
         // Few distinct values (ties), zeros, NaN, negatives and infinities.
         double v = std::floor(rnd.Rndm() * 10) * scale;
         if (u < 0.02)
            v = kNaN;
         else if (u < 0.03)
            v = -scale;
         else if (u < 0.035)
            v = kInf;
         else if (u < 0.04)
            v = -kInf;
         h.SetBinContent(x, y, v);
      }
   auto r = std::make_unique<Raster>(h);
   r->SetDirectory(nullptr);
   return r;
}

int plainCount(const Raster &m, double level, bool threshold = true)
{
   TDirectory::TContext detached(nullptr);
   Raster copy(m);
   if (threshold)
      copy.Threshold(level, 0.0);
   return copy.Despeckle(0);
}

TEST(RasterIslands, CountsMatchThresholdAndDespeckle)
{
   for (unsigned seed : {1u, 2u, 3u}) {
      std::unique_ptr<Raster> m = randomMap(seed, 37, 23, 1.0);
      image::RasterIslands islands(*m);
      EXPECT_EQ(islands.Count(), plainCount(*m, 0, false));
      for (double level : {-kInf, -2.0, -1.0, 0.0, 0.5, 1.0, 3.0, 4.5, 8.0, 9.0, 9.5, kInf, kNaN}) {
         SCOPED_TRACE(level);
         EXPECT_EQ(islands.Count(level), plainCount(*m, level));
      }
      EXPECT_EQ(islands.Top(), 9.0);
      EXPECT_EQ(islands.Next(4.5), 5.0);
      EXPECT_EQ(islands.Next(5.0), 5.0);
      EXPECT_EQ(islands.Next(9.5), kInf);
   }
}

// The counts run over bands of rows joined at their edges, on several
// threads for large maps: a map of many bands counts as Despeckle does, and
// the same whatever the thread setting. Islands that wind through several
// bands (the random map's larger groups at low levels) must be joined once.
TEST(RasterIslands, BandsAndThreadsCountAsOnePass)
{
   const int tall = 5 * image::RasterIslands::kBandRows + 7; // six bands, the last short
   std::unique_ptr<Raster> m = randomMap(11, 53, tall, 1.0);
   const image::RasterIslands islands(*m);
   EXPECT_EQ(islands.Count(), plainCount(*m, 0, false));
   for (double level : {-kInf, 0.0, 1.0, 2.5, 4.0, 6.0, 8.5, kNaN}) {
      SCOPED_TRACE(level);
      EXPECT_EQ(islands.Count(level), plainCount(*m, level));
   }
   // 600 x 600 pixels: large enough for the bands to be shared among threads
   std::unique_ptr<Raster> big = randomMap(12, 600, 600, 1.0);
   tst::ThreadSetting threadSetting; // put back when the test ends
   std::vector<std::vector<Int_t>> counts;
   std::vector<std::vector<Double_t>> nexts;
   for (const char *threads : {"1", "3", "8"}) {
      threadSetting.set(threads);
      const image::RasterIslands b(*big);
      counts.emplace_back();
      nexts.emplace_back();
      for (double level : {0.0, 1.0, 3.0, 5.0, 7.0}) {
         counts.back().push_back(b.Count(level));
         nexts.back().push_back(b.Next(level));
      }
      counts.back().push_back(b.Count());
   }
   EXPECT_EQ(counts[0][1], plainCount(*big, 1.0));
   EXPECT_EQ(counts[0][3], plainCount(*big, 5.0));
   EXPECT_GT(counts[0][3], 100); // a map of many islands, not a trivial case
   for (size_t k = 1; k < counts.size(); ++k) {
      EXPECT_EQ(counts[k], counts[0]) << "threads case " << k;
      EXPECT_EQ(nexts[k], nexts[0]) << "threads case " << k;
   }
}

// A ladder's counts and next contents are those of a pass at each of its
// levels, on maps of one band and of several (islands winding across the
// bands' edges, a last band of one row), with one thread and with several.
TEST(RasterIslands, LadderCountsAsAPassAtEachLevel)
{
   struct Case {
      unsigned seed;
      int nx, ny;
      double scale, start, step;
      int levels;
   };
   const int rows = image::RasterIslands::kLadderRows;
   const std::vector<Case> cases{
      {21, 37, 23, 1.0, -1.5, 0.5, 40},         // one band; the ladder passes the top
      {22, 53, 3 * rows + 1, 1.0, 0.0, 1.0, 6}, // the last band of one row; ends at `levels`
      {23, 600, 600, 1.0, 0.25, 0.75, 20},      // shared among threads
      {24, 41, 2 * rows + 9, 30.0, -kInf, 1.0, 5},
      {25, 70, rows, 0.3, 2.0, 1e-17, 8},        // a step too small to raise the level
   };
   tst::ThreadSetting threadSetting; // put back when the test ends
   for (const Case &c : cases) {
      SCOPED_TRACE(c.seed);
      std::unique_ptr<Raster> m = randomMap(c.seed, c.nx, c.ny, c.scale);
      const image::RasterIslands plain(*m);
      std::vector<double> levels{c.start};
      while ((int)levels.size() < c.levels && levels.back() <= plain.Top() && levels.back() + c.step != levels.back())
         levels.push_back(levels.back() + c.step);
      for (const char *threads : {"1", "8"}) {
         threadSetting.set(threads);
         const image::RasterIslands ladder(*m);
         ladder.Prepare(c.start, c.step, c.levels);
         for (double level : levels) {
            SCOPED_TRACE(level);
            ASSERT_TRUE(ladder.Holds(level));
            const image::RasterIslands fresh(*m);
            EXPECT_EQ(ladder.Count(level), fresh.Count(level));
            EXPECT_EQ(ladder.Next(level), fresh.Next(level));
         }
         EXPECT_FALSE(ladder.Holds(levels.back() + c.step == levels.back() ? kNaN : levels.back() + c.step));
         EXPECT_EQ(ladder.Count(), plain.Count());
      }
   }
}

// The search step by step as the cleaning does it: threshold the map again
// and again, count a copy each time; with the same bound.
analysis::CleaningLevel stepByStep(const Raster &map, double level)
{
   TDirectory::TContext detached(nullptr);
   double top = -kInf;
   for (int y = 1; y <= map.GetNbinsY(); ++y)
      for (int x = 1; x <= map.GetNbinsX(); ++x) {
         const double v = map.GetBinContent(x, y);
         if (std::isfinite(v) && v != 0 && v > top)
            top = v;
      }
   Raster m(map);
   analysis::CleaningLevel r;
   const int c0 = plainCount(m, 0, false);
   m.Threshold(level, 0.0);
   int c = plainCount(m, 0, false);
   r.fCounts = 2;
   const double coarse = level > 100 ? 1.0 : 0.1, fine = level > 100 ? 0.1 : 0.05;
   while (c < 1.2 * c0 && level <= top) {
      level += coarse;
      m.Threshold(level, 0.0);
      c = plainCount(m, 0, false);
      ++r.fCounts;
   }
   do {
      level += fine;
      m.Threshold(level, 0.0);
      const int d = plainCount(m, 0, false);
      ++r.fCounts;
      if (d < c)
         break;
      c = d;
   } while (level <= top);
   r.fLevel = level;
   return r;
}

TEST(RasterIslands, SearchMatchesStepByStep)
{
   struct Case {
      unsigned seed;
      double scale, start;
   };
   for (const Case &c : {Case{4, 1.0, 0.0}, Case{5, 1.0, 2.0}, Case{6, 0.3, -1.0}, Case{7, 30.0, 101.0},
                         Case{8, 30.0, 100.0}, Case{9, 1.0, 9999.0}}) {
      SCOPED_TRACE(c.seed);
      std::unique_ptr<Raster> m = randomMap(c.seed, 41, 29, c.scale);
      const analysis::CleaningLevel fast = analysis::SearchCleaningLevel(image::RasterIslands(*m), c.start);
      const analysis::CleaningLevel plain = stepByStep(*m, c.start);
      EXPECT_EQ(fast.fLevel, plain.fLevel);
      EXPECT_EQ(fast.fCounts, plain.fCounts);
   }
}

// ---- setclean / getclean ---------------------------------------------------

class CleanMask : public ::testing::Test {
protected:
   void SetUp() override
   {
      // hmu on 40 x 30 pixels of 0.1 mm.
      std::unique_ptr<TH2D> mu = hmu40x30();
      path = dir + "/m.root";
      tst::writeFile(path, {mu.get()});
      t.select(0, path.c_str());
      t.setresol(20, 20);
   }
   static std::unique_ptr<TH2D> hmu40x30()
   {
      TDirectory::TContext detached(nullptr);
      auto mu = std::make_unique<TH2D>("hmu", "mu", 40, 0, 4, 30, 0, 3);
      for (int b = 0; b < 42 * 32; ++b)
         mu->SetBinContent(b, 5.0);
      return mu;
   }
   // A map on a coarser grid, non-zero right of x = 2 mm.
   static std::unique_ptr<Raster> rightHalf()
   {
      TDirectory::TContext detached(nullptr);
      TH2D h("half", "half", 20, 0, 4, 15, 0, 3);
      for (int y = 1; y <= 15; ++y)
         for (int x = 11; x <= 20; ++x)
            h.SetBinContent(x, y, 3.0);
      auto r = std::make_unique<Raster>(h);
      r->SetDirectory(nullptr);
      return r;
   }
   std::string dir = tst::tempDir();
   std::string path;
   Tandem t{"t", "t"};
};

TEST_F(CleanMask, SetcleanCarriesTheMapOntoTheHmuGrid)
{
   std::unique_ptr<Raster> m = rightHalf();
   delete t.getmap(0, "hmu");
   ASSERT_NE(t.fImage[0], nullptr);
   const std::string out = tst::captureStdout([&] { t.setclean(0, m.get()); });
   EXPECT_EQ(out, "");
   ASSERT_NE(t.fClean[0], nullptr);
   EXPECT_NE(t.fClean[0], m.get());
   EXPECT_EQ(t.fClean[0]->GetDirectory(), nullptr);
   EXPECT_EQ(t.fClean[0]->GetNbinsX(), 40);
   EXPECT_EQ(t.fClean[0]->GetNbinsY(), 30);
   EXPECT_EQ(t.fClean[0]->GetBinContent(5, 5), 0.0);
   EXPECT_EQ(t.fClean[0]->GetBinContent(35, 25), 3.0);
   EXPECT_EQ(tst::nonZeroPixels(*t.fClean[0]), 20L * 30);
   EXPECT_EQ(t.fImage[0], nullptr);
   EXPECT_EQ(t.fClean[1], nullptr);
   // m is read, not taken.
   EXPECT_EQ(m->GetNbinsX(), 20);
   EXPECT_EQ(tst::nonZeroPixels(*m), 10L * 15);
}

TEST_F(CleanMask, SetcleanNullRemovesMaskAndItsImage)
{
   // Without a mask the image survives.
   delete t.getmap(0, "hmu");
   Raster *image = t.fImage[0];
   t.setclean(0, nullptr);
   EXPECT_EQ(t.fClean[0], nullptr);
   EXPECT_EQ(t.fImage[0], image);
   // With one, both go.
   std::unique_ptr<Raster> m = rightHalf();
   t.setclean(0, m.get());
   delete t.getmap(0, "hmu");
   ASSERT_NE(t.fImage[0], nullptr);
   t.setclean(0, nullptr);
   EXPECT_EQ(t.fClean[0], nullptr);
   EXPECT_EQ(t.fImage[0], nullptr);
}

TEST_F(CleanMask, SetcleanFailuresLeaveNoMask)
{
   struct Case {
      const char *name;
      bool maskBefore;
      std::string message;
   };
   std::unique_ptr<TH2D> other(mapOf("hother", 10, [](int, int) { return 1.0; }));
   const std::string nohmu = dir + "/nohmu.root";
   tst::writeFile(nohmu, {other.get()});
   for (const Case &c : {Case{"gone", true, "Error in Tandem::setclean - no raw images found!\n"},
                         Case{"gone, no mask", false, "Error in Tandem::setclean - no raw images found!\n"},
                         Case{"no hmu", true, "Error in Tandem::setclean - no hmu image found!\n"},
                         Case{"no hmu, no mask", false, "Error in Tandem::setclean - no hmu image found!\n"}}) {
      SCOPED_TRACE(c.name);
      const bool gone = std::string(c.name).rfind("gone", 0) == 0;
      const std::string file = gone ? dir + "/gone.root" : nohmu;
      if (gone) {
         std::unique_ptr<TH2D> mu = hmu40x30();
         tst::writeFile(file, {mu.get()});
      }
      Tandem p("p", "p");
      p.setresol(20, 20);
      p.select(0, path.c_str());
      std::unique_ptr<Raster> m = rightHalf();
      if (c.maskBefore)
         p.setclean(0, m.get());
      delete p.getmap(0, "hmu");
      Raster *image = p.fImage[0];
      ASSERT_NE(image, nullptr);
      // Point the member at the file that fails (select would discard).
      p.fFilename[0] = file.c_str();
      if (gone)
         std::remove(file.c_str());
      const std::string out = tst::captureStdout([&] { p.setclean(0, m.get()); });
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
      EXPECT_EQ(out.substr(out.size() - c.message.size()), c.message);
      EXPECT_EQ(p.fClean[0], nullptr);
      if (c.maskBefore)
         EXPECT_EQ(p.fImage[0], nullptr);
      else
         EXPECT_EQ(p.fImage[0], image);
   }
}

TEST_F(CleanMask, GetcleanHandsOutIndependentCopies)
{
   EXPECT_EQ(t.getclean(0), nullptr);
   std::unique_ptr<Raster> m = rightHalf();
   t.setclean(0, m.get());
   std::unique_ptr<Raster> a(t.getclean(0)), b(t.getclean(0));
   ASSERT_NE(a, nullptr);
   ASSERT_NE(b, nullptr);
   EXPECT_NE(a.get(), b.get());
   EXPECT_NE(a.get(), t.fClean[0]);
   a->Reset("");
   b.reset();
   m.reset();
   EXPECT_EQ(tst::nonZeroPixels(*t.fClean[0]), 20L * 30);
}

TEST_F(CleanMask, PairsOwnMapsCanBeGivenBack)
{
   std::unique_ptr<Raster> m = rightHalf();
   t.setclean(0, m.get());
   t.setclean(0, t.fClean[0]);
   ASSERT_NE(t.fClean[0], nullptr);
   EXPECT_EQ(tst::nonZeroPixels(*t.fClean[0]), 20L * 30);

   t.setmask(m.get());
   ASSERT_NE(t.fMask, nullptr);
   const long before = tst::nonZeroPixels(*t.fMask);
   EXPECT_GT(before, 0);
   t.setmask(t.fMask);
   ASSERT_NE(t.fMask, nullptr);
   EXPECT_EQ(tst::nonZeroPixels(*t.fMask), before);
}

TEST(MaskMembers, OutOfRangeIndexIsRefused)
{
   Tandem t("t", "t");
   std::unique_ptr<Raster> m(new Raster(*std::unique_ptr<TH2D>(mapOf("m", 10, [](int, int) { return 1.0; }))));
   struct Case {
      const char *expected;
      std::function<void()> call;
   };
   const std::vector<Case> cases{
      {"Error in Tandem::cleanup - member index 2 is out of range\n", [&] { EXPECT_EQ(t.cleanup(2), nullptr); }},
      {"Error in Tandem::setclean - member index -1 is out of range\n", [&] { t.setclean(-1, m.get()); }},
      {"Error in Tandem::getclean - member index 5 is out of range\n", [&] { EXPECT_EQ(t.getclean(5), nullptr); }},
      {"Error in Tandem::polycrop - member index 3 is out of range\n", [&] { t.polycrop(3, "hmu"); }},
   };
   for (const Case &c : cases)
      EXPECT_EQ(tst::captureStdout(c.call), c.expected);
   EXPECT_EQ(t.fClean[0], nullptr);
   EXPECT_EQ(t.fClean[1], nullptr);
   EXPECT_EQ(Tandem::fPicking, nullptr);
}

// ---- setmask / getmask -----------------------------------------------------

class DisplayMask : public ::testing::Test {
protected:
   void SetUp() override
   {
      std::unique_ptr<TH2D> mu(mapOf("hmu", 100, [](int x, int y) { return 1.0 + x + y; }));
      path = dir + "/d.root";
      tst::writeFile(path, {mu.get()});
      for (int i = 0; i < 2; ++i)
         t.select(i, path.c_str());
   }
   void produceBoth()
   {
      delete t.getmap(0, "hmu");
      delete t.getmap(1, "hmu");
      ASSERT_NE(t.fImage[0], nullptr);
      ASSERT_NE(t.fImage[1], nullptr);
   }
   std::string dir = tst::tempDir();
   std::string path;
   Tandem t{"t", "t"};
};

TEST_F(DisplayMask, SetmaskPutsTheMapOnTheCommonGrid)
{
   t.setresol(40, 20);
   t.setxrange(4.0, 0.0);
   t.setyrange(3.0, 1.0);
   // Non-zero where x > 2 mm, on a grid of its own.
   std::unique_ptr<Raster> m(
      new Raster(*std::unique_ptr<TH2D>(mapOf("m", 400, [](int x, int) { return x > 200 ? 2.0 : 0.0; }))));
   m->SetDirectory(nullptr);
   t.setmask(m.get());
   std::unique_ptr<Raster> got(t.getmask());
   ASSERT_NE(got, nullptr);
   EXPECT_STREQ(got->GetName(), "hmask");
   EXPECT_STREQ(got->GetTitle(), "mask image");
   EXPECT_EQ(got->GetNbinsX(), 40);
   EXPECT_EQ(got->GetNbinsY(), 20);
   EXPECT_DOUBLE_EQ(got->GetXaxis()->GetXmin(), 0.0);
   EXPECT_DOUBLE_EQ(got->GetXaxis()->GetXmax(), 4.0);
   EXPECT_DOUBLE_EQ(got->GetYaxis()->GetXmin(), 1.0);
   EXPECT_DOUBLE_EQ(got->GetYaxis()->GetXmax(), 3.0);
   EXPECT_EQ(got->GetBinContent(10, 10), 0.0);
   EXPECT_EQ(got->GetBinContent(30, 10), 2.0);
   EXPECT_EQ(tst::nonZeroPixels(*got), 20L * 20);
   EXPECT_EQ(t.fMask->GetDirectory(), nullptr);
   // Deleting m, or changing the copy, leaves the mask alone.
   m.reset();
   got->Reset("");
   std::unique_ptr<Raster> again(t.getmask());
   EXPECT_NE(again.get(), got.get());
   EXPECT_EQ(tst::nonZeroPixels(*again), 20L * 20);
   // A later grid change leaves the mask on its own grid.
   t.setresol(10, 10);
   EXPECT_EQ(t.fMask->GetNbinsX(), 40);
}

TEST_F(DisplayMask, SetmaskDiscardsBothImagesButRefusesAMaskExcludingEverything)
{
   t.setresol(20, 20);
   produceBoth();
   // One pixel kept: installed, both images discarded, the next one blanked
   // everywhere else.
   std::unique_ptr<Raster> one(new Raster(*std::unique_ptr<TH2D>(
      tst::makeMap("one", 10, 0, 8.5, 10, 0, 8.5, [](double x, double y) { return x < 1 && y < 1 ? 1.0 : 0.0; }))));
   t.setmask(one.get());
   EXPECT_EQ(t.fImage[0], nullptr);
   EXPECT_EQ(t.fImage[1], nullptr);
   ASSERT_NE(t.fMask, nullptr);
   Raster *mask = t.fMask;
   const long kept = tst::nonZeroPixels(*t.fMask);
   EXPECT_GT(kept, 0);
   std::unique_ptr<Raster> image(t.getmap(0, "hmu"));
   ASSERT_NE(image, nullptr);
   EXPECT_LE(tst::nonZeroPixels(*image), kept);
   // A mask that excludes every pixel (all zero, or a default map without
   // bins) would blank both images without a word: refused, nothing changes.
   produceBoth();
   Raster *a = t.fImage[0], *b = t.fImage[1];
   std::unique_ptr<Raster> zero(new Raster(*std::unique_ptr<TH2D>(mapOf("z", 10, [](int, int) { return 0.0; }))));
   // Non-zero only on [0, 0.1] mm, where the 20 x 20 grid has no pixel centre.
   std::unique_ptr<Raster> off(new Raster(*std::unique_ptr<TH2D>(mapOf("off", 10, [](int, int) { return 1.0; }))));
   Raster empty;
   const std::string tail = " display mask left as it was\n";
   for (const auto &c : {std::make_pair(zero.get(), std::string(" excludes every pixel;")),
                         std::make_pair(&empty, std::string(" excludes every pixel;")),
                         std::make_pair(off.get(), std::string(" excludes every pixel of the common grid;"))}) {
      Raster *m = c.first;
      SCOPED_TRACE(m->GetName());
      const std::string out = tst::captureStdout([&] { t.setmask(m); });
      EXPECT_EQ(out, "Error in Tandem::setmask - mask " + std::string(m->GetName()) + c.second + tail);
      EXPECT_EQ(t.fMask, mask);
      EXPECT_EQ(t.fImage[0], a);
      EXPECT_EQ(t.fImage[1], b);
   }
}

TEST_F(DisplayMask, SetmaskNullKeepsTheImages)
{
   t.setresol(20, 20);
   produceBoth();
   Raster *a = t.fImage[0], *b = t.fImage[1];
   t.setmask(nullptr);
   EXPECT_EQ(t.fMask, nullptr);
   EXPECT_EQ(t.fImage[0], a);
   EXPECT_EQ(t.fImage[1], b);
   EXPECT_EQ(t.getmask(), nullptr);

   std::unique_ptr<Raster> m(new Raster(*std::unique_ptr<TH2D>(mapOf("m", 10, [](int, int) { return 1.0; }))));
   t.setmask(m.get());
   produceBoth();
   a = t.fImage[0];
   b = t.fImage[1];
   t.setmask(nullptr);
   EXPECT_EQ(t.fMask, nullptr);
   EXPECT_EQ(t.fImage[0], a);
   EXPECT_EQ(t.fImage[1], b);
}

TEST_F(DisplayMask, SetmaskOnAnUnusableGridChangesNothing)
{
   std::unique_ptr<Raster> m(new Raster(*std::unique_ptr<TH2D>(mapOf("m", 10, [](int, int) { return 1.0; }))));
   t.setmask(m.get());
   Raster *before = t.fMask;
   t.fResol[0] = 0;
   const std::string out = tst::captureStdout([&] { t.setmask(m.get()); });
   EXPECT_EQ(out, "Error in Tandem::setmask - grid of 0 x 850 pixels has no pixels\n");
   EXPECT_EQ(t.fMask, before);
}

// ---- Polygon cropping through the canvas's own event handling --------------

// A pair whose member 0 shows "hmu" (85 x 85 pixels of 0.1 mm, all non-zero)
// on an 85 x 85 common grid, so that image bins and mask bins coincide.
class PolygonCrop : public ::testing::Test {
protected:
   void SetUp() override
   {
      std::unique_ptr<TH2D> mu(mapOf("hmu", 85, [](int x, int y) { return 1.0 + x + y; }));
      // the same map under another name, for a second image
      std::unique_ptr<TH2D> other(mapOf("hother", 85, [](int x, int y) { return 2.0 + x * y; }));
      path = dir + "/p.root";
      tst::writeFile(path, {mu.get(), other.get()});
      for (int i = 0; i < 2; ++i)
         t.select(i, path.c_str());
      t.setresol(85, 85);
      // mapOf spans [0, 0.85] mm: put the grid over the same range
      t.setxrange(0.85, 0.0);
      t.setyrange(0.85, 0.0);
   }
   void TearDown() override
   {
      // A canvas does not delete its execution hooks; the test does.
      for (const char *name : {"c1", "c2"})
         if (auto *c = dynamic_cast<TCanvas *>(gROOT->GetListOfCanvases()->FindObject(name))) {
            c->DeleteExec("polypicker");
            delete c;
         }
   }
   static TCanvas *canvas(int i)
   {
      return dynamic_cast<TCanvas *>(gROOT->GetListOfCanvases()->FindObject(i == 0 ? "c1" : "c2"));
   }
   // A left-button click at the centre of image bin (bx, by) in canvas i;
   // returns what it printed.
   static std::string click(int i, int bx, int by, int button = 1)
   {
      TCanvas *c = canvas(i);
      const double x = 0.005 + (bx - 1) * 0.01, y = 0.005 + (by - 1) * 0.01;
      const int px = c->XtoAbsPixel(x), py = c->YtoAbsPixel(y);
      return tst::captureStdout([&] {
         if (button == 1) {
            c->HandleInput(kButton1Down, px, py);
            c->HandleInput(kButton1Up, px, py);
         } else {
            c->HandleInput(kButton2Down, px, py);
            c->HandleInput(kButton2Up, px, py);
         }
      });
   }
   static std::string close(int i, int bx = 43, int by = 43) { return click(i, bx, by, 2); }
   // Picks the polygon in member i's canvas and closes it; returns the
   // display mask (or null).
   std::unique_ptr<Raster> crop(int i, const std::vector<std::pair<int, int>> &vertices, std::string *out = nullptr)
   {
      std::string text = tst::captureStdout([&] { t.polycrop(i, "hmu"); });
      for (const auto &v : vertices)
         text += click(i, v.first, v.second);
      text += close(i);
      if (out)
         *out = text;
      return std::unique_ptr<Raster>(t.getmask());
   }
   std::string dir = tst::tempDir();
   std::string path;
   Tandem t{"t", "t"};
};

const char *const kInstructions = "Use the mouse to pick the vertices of the cropping polygon\n"
                                  "in window c1, then click the middle mouse button to terminate.\n"
                                  "The polygon will close itself by connecting the last vertex\n"
                                  "to the first.\n"
                                  "waiting...";

TEST_F(PolygonCrop, PolycropShowsTheImageAndStartsPicking)
{
   const std::string out = tst::captureStdout([&] { t.polycrop(0, "hmu"); });
   EXPECT_EQ(out, kInstructions);
   EXPECT_EQ(Tandem::fPicking, &t);
   TCanvas *c = canvas(0);
   ASSERT_NE(c, nullptr);
   ASSERT_NE(c->GetListOfExecs(), nullptr);
   auto *hook = dynamic_cast<TExec *>(c->GetListOfExecs()->FindObject("polypicker"));
   ASSERT_NE(hook, nullptr);
   EXPECT_STREQ(hook->GetTitle(), "Tandem::polypicker(0);");
   EXPECT_EQ(c->GetListOfExecs()->GetSize(), 1);
   EXPECT_NE(c->GetListOfPrimitives()->FindObject(t.fImage[0]), nullptr);
   EXPECT_TRUE(t.fImage[0]->TestBit(TH1::kNoStats));

   // Starting again replaces the hook and empties the polygon.
   click(0, 10, 10);
   EXPECT_EQ(t.fPolygon.size(), 1u);
   tst::captureStdout([&] { t.polycrop(0, nullptr); });
   EXPECT_TRUE(t.fPolygon.empty());
   EXPECT_EQ(c->GetListOfExecs()->GetSize(), 1);

   // Member 1 picks in c2 with its own command.
   const std::string out2 = tst::captureStdout([&] { t.polycrop(1, "hmu"); });
   EXPECT_NE(out2.find("in window c2, then"), std::string::npos);
   auto *hook2 = dynamic_cast<TExec *>(canvas(1)->GetListOfExecs()->FindObject("polypicker"));
   ASSERT_NE(hook2, nullptr);
   EXPECT_STREQ(hook2->GetTitle(), "Tandem::polypicker(1);");
}

TEST_F(PolygonCrop, VerticesAreReportedAsPicked)
{
   tst::captureStdout([&] { t.polycrop(0, "hmu"); });
   EXPECT_EQ(click(0, 20, 30), "cropping polygon vertex 1 (20,30)\n");
   EXPECT_EQ(click(0, 60, 31), "cropping polygon vertex 2 (60,31)\n");
   // A click off the map (in the canvas corner) adds nothing.
   EXPECT_EQ(tst::captureStdout([&] {
                canvas(0)->HandleInput(kButton1Down, 3, 3);
                canvas(0)->HandleInput(kButton1Up, 3, 3);
             }),
             "");
   // Nor does a middle click off the map close the polygon.
   EXPECT_EQ(tst::captureStdout([&] {
                canvas(0)->HandleInput(kButton2Down, 3, 3);
                canvas(0)->HandleInput(kButton2Up, 3, 3);
             }),
             "");
   EXPECT_EQ(Tandem::fPicking, &t);
   ASSERT_EQ(t.fPolygon.size(), 2u);
   EXPECT_EQ(t.fPolygon[1], std::make_pair(60, 31));
}

TEST_F(PolygonCrop, ClosingWithoutVerticesKeepsEverything)
{
   // No vertex crops to nothing: rather than a display mask that blanks
   // every image, an error line, and the image and masks stay.
   std::string out;
   std::unique_ptr<Raster> mask = crop(0, {}, &out);
   EXPECT_EQ(out, std::string(kInstructions) +
                     "polygon closed, cropping...Error in Tandem::polycropper - the polygon of 0 vertices keeps no "
                     "pixel; display mask left as it was\ndone.\n");
   EXPECT_EQ(mask, nullptr);
   ASSERT_NE(t.fImage[0], nullptr);
   EXPECT_EQ(tst::nonZeroPixels(*t.fImage[0]), 85L * 85 - 1); // the lowest pixel is 0
   EXPECT_EQ(Tandem::fPicking, nullptr);
   EXPECT_EQ(canvas(0)->GetListOfExecs()->FindObject("polypicker"), nullptr);
   EXPECT_NE(canvas(0)->GetListOfPrimitives()->FindObject(t.fImage[0]), nullptr);
   // The image is still there to crop again.
   EXPECT_EQ(tst::captureStdout([&] { t.polycrop(0, nullptr); }), kInstructions);
}

TEST_F(PolygonCrop, OneVertexKeepsThatPixel)
{
   std::unique_ptr<Raster> mask = crop(0, {{40, 30}});
   ASSERT_NE(mask, nullptr);
   EXPECT_EQ(tst::nonZeroPixels(*mask), 1);
   EXPECT_NE(mask->GetBinContent(40, 30), 0.0);
}

TEST_F(PolygonCrop, SmallPolygonKeepsInsideAndBoundaryInAnyOrder)
{
   const Box rect{20, 50, 25, 45, 0};
   const std::vector<std::vector<std::pair<int, int>>> orders{
      {{20, 25}, {50, 25}, {50, 45}, {20, 45}}, // counter-clockwise
      {{20, 25}, {20, 45}, {50, 45}, {50, 25}}, // clockwise
      {{50, 45}, {20, 45}, {20, 25}, {50, 25}}, // another start
   };
   for (const auto &order : orders) {
      std::unique_ptr<Raster> mask = crop(0, order);
      ASSERT_NE(mask, nullptr);
      EXPECT_EQ(tst::nonZeroPixels(*mask), area(rect));
      EXPECT_TRUE(allNonZeroIn(*mask, rect));
      t.setmask(nullptr);
   }
}

// True when the centre of bin (x, y) lies inside the polygon of bin centres.
bool inside(const std::vector<std::pair<int, int>> &p, double x, double y)
{
   bool in = false;
   for (size_t k = 0, j = p.size() - 1; k < p.size(); j = k++) {
      const double xk = p[k].first, yk = p[k].second, xj = p[j].first, yj = p[j].second;
      if ((yk > y) != (yj > y) && x < (xj - xk) * (y - yk) / (yj - yk) + xk)
         in = !in;
   }
   return in;
}

// The distance from (x, y) to the polygon's outline.
double toOutline(const std::vector<std::pair<int, int>> &p, double x, double y)
{
   double best = kInf;
   for (size_t k = 0; k < p.size(); ++k) {
      const double ax = p[k].first, ay = p[k].second;
      const double bx = p[(k + 1) % p.size()].first, by = p[(k + 1) % p.size()].second;
      const double dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
      const double s = len2 > 0 ? std::clamp(((x - ax) * dx + (y - ay) * dy) / len2, 0.0, 1.0) : 0.0;
      best = std::min(best, std::hypot(x - ax - s * dx, y - ay - s * dy));
   }
   return best;
}

TEST_F(PolygonCrop, LargePolygonWithoutCornersKeepsItsInside)
{
   // An octagon over most of the map that leaves the four corners out.
   const std::vector<std::pair<int, int>> octagon{{21, 3},  {65, 3},  {83, 21}, {83, 65},
                                                  {65, 83}, {21, 83}, {3, 65},  {3, 21}};
   std::vector<std::pair<int, int>> reversed(octagon.rbegin(), octagon.rend());
   std::unique_ptr<Raster> a = crop(0, octagon);
   ASSERT_NE(a, nullptr);
   t.setmask(nullptr);
   std::unique_ptr<Raster> b = crop(0, reversed);
   ASSERT_NE(b, nullptr);
   for (int y = 1; y <= 85; ++y)
      for (int x = 1; x <= 85; ++x) {
         ASSERT_EQ(a->GetBinContent(x, y), b->GetBinContent(x, y)) << x << "," << y;
         const double d = toOutline(octagon, x, y);
         if (d > 1.0)
            ASSERT_EQ(a->GetBinContent(x, y) != 0, inside(octagon, x, y)) << x << "," << y;
      }
   for (const auto &v : octagon)
      EXPECT_EQ(a->GetBinContent(v.first, v.second), 0.0); // the boundary is left out
   for (const auto &corner : std::vector<std::pair<int, int>>{{1, 1}, {85, 1}, {1, 85}, {85, 85}})
      EXPECT_EQ(a->GetBinContent(corner.first, corner.second), 0.0);
}

TEST_F(PolygonCrop, OrderOfAnIrregularPolygonMakesNoDifference)
{
   const std::vector<std::pair<int, int>> pentagon{{30, 20}, {60, 28}, {55, 60}, {33, 52}, {22, 40}};
   std::vector<std::pair<int, int>> reversed(pentagon.rbegin(), pentagon.rend());
   std::vector<std::pair<int, int>> rotated(pentagon.begin() + 2, pentagon.end());
   rotated.insert(rotated.end(), pentagon.begin(), pentagon.begin() + 2);
   std::unique_ptr<Raster> a = crop(0, pentagon);
   t.setmask(nullptr);
   std::unique_ptr<Raster> b = crop(0, reversed);
   t.setmask(nullptr);
   std::unique_ptr<Raster> c = crop(0, rotated);
   ASSERT_TRUE(a && b && c);
   long n = 0;
   for (int y = 1; y <= 85; ++y)
      for (int x = 1; x <= 85; ++x) {
         ASSERT_EQ(a->GetBinContent(x, y), b->GetBinContent(x, y)) << x << "," << y;
         ASSERT_EQ(a->GetBinContent(x, y), c->GetBinContent(x, y)) << x << "," << y;
         if (toOutline(pentagon, x, y) > 1.0)
            ASSERT_EQ(a->GetBinContent(x, y) != 0, inside(pentagon, x, y)) << x << "," << y;
         n += a->GetBinContent(x, y) != 0;
      }
   // Small polygon: inverted, so the boundary (the vertices) is kept.
   for (const auto &v : pentagon)
      EXPECT_NE(a->GetBinContent(v.first, v.second), 0.0);
   EXPECT_GT(n, 0);
}

// Any simple polygon smaller than half the map, whatever its angles, crops to
// its inside and its boundary: every bin whose centre is inside or within
// half a bin of the outline is kept, none further than a bin outside it.
TEST_F(PolygonCrop, SimplePolygonsOfAnyAnglesCropToInsideAndBoundary)
{
   struct Case {
      const char *name;
      std::vector<std::pair<int, int>> vertices;
   };
   const std::vector<Case> cases{
      {"right triangle", {{12, 12}, {36, 12}, {36, 36}}},
      {"right triangle, other half", {{12, 12}, {36, 36}, {12, 36}}},
      {"acute triangle", {{10, 10}, {60, 14}, {14, 22}}},
      {"needle", {{20, 40}, {75, 44}, {20, 47}}},
      {"steep needle", {{40, 5}, {44, 80}, {47, 5}}},
      {"pentagon", {{30, 20}, {60, 28}, {55, 60}, {33, 52}, {22, 40}}},
      {"L shape", {{10, 10}, {40, 10}, {40, 20}, {20, 20}, {20, 50}, {10, 50}}},
      {"chevron", {{10, 10}, {50, 30}, {10, 50}, {25, 30}}},
      {"star", {{42, 10}, {48, 30}, {70, 32}, {52, 44}, {60, 66}, {42, 52}, {24, 66}, {32, 44}, {14, 32}, {36, 30}}},
   };
   for (const Case &c : cases) {
      for (bool reversed : {false, true}) {
         SCOPED_TRACE(std::string(c.name) + (reversed ? " reversed" : ""));
         auto v = c.vertices;
         if (reversed)
            std::reverse(v.begin(), v.end());
         std::unique_ptr<Raster> mask = crop(0, v);
         ASSERT_NE(mask, nullptr);
         long kept = 0;
         for (int y = 1; y <= 85; ++y)
            for (int x = 1; x <= 85; ++x) {
               const bool in = mask->GetBinContent(x, y) != 0;
               const double d = toOutline(v, x, y);
               kept += in;
               if (inside(v, x, y) || d < 0.5)
                  ASSERT_TRUE(in) << x << "," << y;
               else if (d > 1.0)
                  ASSERT_FALSE(in) << x << "," << y;
            }
         if (std::string(c.name) == "right triangle") // 25 x 26 / 2 bins, about
            EXPECT_NEAR(kept, 325, 15);
         t.setmask(nullptr);
      }
   }
}

// The image being cropped discarded between clicks (a shift): the closing
// click drops the polygon with an error line and ends the picking.
TEST_F(PolygonCrop, ImageDiscardedWhilePickingEndsThePicking)
{
   tst::captureStdout([&] { t.polycrop(0, "hmu"); });
   click(0, 20, 20);
   click(0, 50, 20);
   click(0, 40, 50);
   t.shift(0, 0.1, 0.0);
   ASSERT_EQ(t.fImage[0], nullptr);
   EXPECT_EQ(close(0), "Error in Tandem::polypicker - image 1 was discarded while its polygon was picked; the polygon "
                       "of 3 vertices is dropped\n");
   EXPECT_EQ(Tandem::fPicking, nullptr);
   EXPECT_TRUE(t.fPolygon.empty());
   EXPECT_EQ(t.fMask, nullptr);
   EXPECT_EQ(canvas(0)->GetListOfExecs()->FindObject("polypicker"), nullptr);
   EXPECT_EQ(click(0, 30, 30), "");
   // Picking again works.
   std::unique_ptr<Raster> mask = crop(0, {{20, 25}, {50, 25}, {50, 45}, {20, 45}});
   ASSERT_NE(mask, nullptr);
   EXPECT_EQ(tst::nonZeroPixels(*mask), 31L * 21);
}

TEST_F(PolygonCrop, SecondCropIsLimitedToTheFirst)
{
   const Box r1{20, 50, 25, 45, 0}, r2{40, 70, 10, 35, 0}, both{40, 50, 25, 35, 0};
   std::unique_ptr<Raster> first = crop(0, {{20, 25}, {50, 25}, {50, 45}, {20, 45}});
   ASSERT_NE(first, nullptr);
   EXPECT_EQ(tst::nonZeroPixels(*first), area(r1));
   std::unique_ptr<Raster> second = crop(0, {{40, 10}, {70, 10}, {70, 35}, {40, 35}});
   ASSERT_NE(second, nullptr);
   EXPECT_EQ(tst::nonZeroPixels(*second), area(both));
   EXPECT_TRUE(allNonZeroIn(*second, both));
   // The canvas shows the second cropped image: nothing outside both boxes.
   Raster *shown = nullptr;
   for (TObject *o : *canvas(0)->GetListOfPrimitives())
      if (o->InheritsFrom("Raster"))
         shown = static_cast<Raster *>(o);
   ASSERT_NE(shown, nullptr);
   for (int y = 1; y <= 85; ++y)
      for (int x = 1; x <= 85; ++x)
         if (shown->GetBinContent(x, y) != 0)
            ASSERT_TRUE(x >= 40 && x <= 50 && y >= 25 && y <= 35) << x << "," << y;
   EXPECT_GT(tst::nonZeroPixels(*shown), area(both) - 2);
}

TEST_F(PolygonCrop, ClosingOverAnotherMapChangesNothing)
{
   tst::captureStdout([&] { t.polycrop(0, "hmu"); });
   // Another map drawn over the image in c1: not a member's current image.
   std::unique_ptr<Raster> other(t.getmap(0, "hmu"));
   other->SetDirectory(nullptr);
   canvas(0)->cd();
   other->Draw("colz");
   canvas(0)->Update();
   Raster *image = t.fImage[0];
   EXPECT_EQ(click(0, 20, 20), "cropping polygon vertex 1 (20,20)\n");
   EXPECT_EQ(close(0), "polygon closed, cropping...done.\n");
   EXPECT_EQ(t.fMask, nullptr);
   EXPECT_EQ(t.fImage[0], image);
   EXPECT_EQ(tst::nonZeroPixels(*image), 85L * 85 - 1); // the lowest pixel is 0
   EXPECT_EQ(Tandem::fPicking, nullptr);
}

TEST_F(PolygonCrop, HookWithoutPickingIsRemovedSilently)
{
   tst::captureStdout([&] {
      t.polycrop(0, "hmu");
      t.polycrop(1, "hmu");
   });
   // Closing in c2 ends the picking; the hook left in c1 then has nothing to
   // act on, and goes at its next event.
   click(1, 30, 30);
   EXPECT_EQ(close(1), "polygon closed, cropping...done.\n");
   EXPECT_EQ(Tandem::fPicking, nullptr);
   ASSERT_NE(canvas(0)->GetListOfExecs()->FindObject("polypicker"), nullptr);
   EXPECT_EQ(click(0, 30, 30), "");
   EXPECT_EQ(canvas(0)->GetListOfExecs()->FindObject("polypicker"), nullptr);
   EXPECT_TRUE(t.fPolygon.size() == 1u);
}

TEST_F(PolygonCrop, DestroyedPairEndsThePicking)
{
   auto *p = new Tandem("p", "p");
   p->select(0, path.c_str());
   p->setresol(85, 85);
   p->setxrange(0.85, 0.0);
   p->setyrange(0.85, 0.0);
   tst::captureStdout([&] { p->polycrop(0, "hmu"); });
   EXPECT_EQ(Tandem::fPicking, p);
   delete p;
   EXPECT_EQ(Tandem::fPicking, nullptr);
   EXPECT_EQ(click(0, 30, 30), "");
   EXPECT_EQ(close(0), "");
}

TEST_F(PolygonCrop, PolycropFailures)
{
   EXPECT_EQ(tst::captureStdout([&] { t.polycrop(0, nullptr); }), "Error in Tandem::polycrop - no image found!\n");
   EXPECT_EQ(tst::captureStdout([&] { t.polycrop(0, "nosuchmap"); }),
             "Error in Tandem::polycrop - image not available!\n");
   EXPECT_EQ(Tandem::fPicking, nullptr);
   TCanvas *c = canvas(0);
   if (c && c->GetListOfExecs())
      EXPECT_EQ(c->GetListOfExecs()->FindObject("polypicker"), nullptr);
}

TEST_F(PolygonCrop, PolycropperWithoutSelectionIsRefused)
{
   EXPECT_EQ(tst::captureStdout([&] { t.polycropper(0); }), "Error in Tandem::polycropper - no canvas c1 found\n");
   t.select_canvas(1);
   EXPECT_EQ(tst::captureStdout([&] { t.polycropper(1); }),
             "Error in Tandem::polycropper - no map selected in canvas c2\n");
   EXPECT_EQ(t.fMask, nullptr);
}

} // namespace
