// The sample's height map (Tandem::surface), the robust potential it rests
// on, and the automatic chi search (Tandem::fitchi), on measured pairs of
// plates with a known height whose rims mix in background (plates.h).
#include "GradientField.h"
#include "Raster.h"
#include "Tandem.h"
#include "plates.h"
#include "support.h"

#include <TCanvas.h>
#include <TDirectory.h>
#include <TGraph.h>
#include <TGraphErrors.h>
#include <TList.h>
#include <TROOT.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const double kDeg = 3.141592653589793 / 180;
// the pair's angles at entry, and the measured maps' true ones
const double kChi0 = 0.3, kChi1 = -0.1;

void forget(const char *name)
{
   while (TObject *o = gDirectory->GetList()->FindObject(name))
      delete o;
}

void forgetFieldMaps()
{
   for (const char *n : {"mcurl", "gradx", "grady", "loopcurl", "looppixi", "looppixj"})
      forget(n);
}

/// Per-pixel plane fit of h over the pixels where mask is non-zero: the
/// largest of |mean|, |x slope| and |y slope| times the map's half-width.
double planeLeft(const Raster &h, const Raster &mask)
{
   double n = 0, s = 0, sx = 0, sy = 0, sxx = 0, syy = 0, shx = 0, shy = 0;
   for (int j = 1; j <= h.GetNbinsY(); ++j)
      for (int i = 1; i <= h.GetNbinsX(); ++i)
         if (mask.GetBinContent(i, j) != 0) {
            const double x = h.GetXaxis()->GetBinCenter(i) - 4.25, y = h.GetYaxis()->GetBinCenter(j) - 4.25;
            const double v = h.GetBinContent(i, j);
            n += 1, s += v, sx += x, sy += y, sxx += x * x, syy += y * y, shx += v * x, shy += v * y;
         }
   // the support is nearly symmetric: the slopes are close to the plain ratios
   const double bx = (shx - sx * s / n) / (sxx - sx * sx / n), by = (shy - sy * s / n) / (syy - sy * sy / n);
   return std::max(std::fabs(s / n), 4.25 * std::max(std::fabs(bx), std::fabs(by)));
}

} // namespace

// ---- Height map -----------------------------------------------------------------

TEST(TandemSurface, MatchesTheTrueHeightOverTheWholeSupport)
{
   struct Case {
      const char *name;
      plates::Outline outline;
   };
   const std::vector<Case> cases = {{"square", plates::Outline::kSquare}, {"disk", plates::Outline::kDisk}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      forgetFieldMaps();
      const plates::Pair p = plates::make(c.outline, kChi0, kChi1);
      Tandem t("t", "t");
      t.fChi[0] = kChi0;
      t.fChi[1] = kChi1;
      const int before = gDirectory->GetList()->GetSize();
      std::string out;
      std::unique_ptr<Raster> h;
      out = tst::captureStdout([&] { h.reset(t.surface(p.x.get(), p.y.get())); });
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(out, "");
      EXPECT_EQ(t.fChi[0], kChi0);
      EXPECT_STREQ(h->GetName(), "msurf");
      EXPECT_EQ(h->GetDirectory(), nullptr);
      EXPECT_TRUE(h->TestBit(TH1::kNoStats));
      EXPECT_NE(std::string(h->GetZaxis()->GetTitle()).find("nm"), std::string::npos);
      // nothing is left in the directory
      EXPECT_EQ(gDirectory->GetList()->GetSize(), before);

      const plates::Match whole = plates::match(*h, *p.depth, -1), inner = plates::match(*h, *p.depth, 0.3);
      std::printf("%s: rms %.4f nm whole, %.4f nm interior, scale %.5f\n", c.name, whole.rms, inner.rms, whole.scale);
      RecordProperty(std::string(c.name) + "_rms_whole", std::to_string(whole.rms));
      EXPECT_GT(inner.pixels, whole.pixels / 2);
      EXPECT_LT(whole.rms, 0.5);
      EXPECT_LT(inner.rms, 0.05);
      EXPECT_NEAR(whole.scale, 1, 0.002);
      // the plane is removed, and nothing is left off the support
      EXPECT_LT(planeLeft(*h, *p.depth), 1e-6);
      for (int j = 1; j <= plates::kN; ++j)
         for (int i = 1; i <= plates::kN; ++i)
            if (p.depth->GetBinContent(i, j) == 0)
               ASSERT_EQ(h->GetBinContent(i, j), 0.0) << i << ", " << j;
   }
   forgetFieldMaps();
}

// The height map is the same bit for bit whatever the thread setting: the
// solver shares each level's rows among threads in blocks fixed by the grid,
// and forms every sum block by block in one order. At 520 x 520 pixels the
// rows of the first levels are shared.
TEST(TandemSurface, SameBitForBitWhateverTheThreads)
{
   const plates::Pair p = plates::make(plates::Outline::kDisk, kChi0, kChi1, 0.5, 520);
   Tandem t("t", "t");
   t.fChi[0] = kChi0;
   t.fChi[1] = kChi1;
   tst::ThreadSetting threadSetting; // put back when the test ends
   std::vector<std::unique_ptr<Raster>> h;
   for (const char *threads : {"1", "2", "7"}) {
      threadSetting.set(threads);
      h.emplace_back(t.surface(p.x.get(), p.y.get()));
      ASSERT_NE(h.back(), nullptr) << threads;
   }
   // a real height map, near the true one
   EXPECT_LT(plates::match(*h[0], *p.depth, 0.3).rms, 0.05);
   const int cells = h[0]->GetNcells();
   for (size_t k = 1; k < h.size(); ++k)
      for (int q = 0; q < cells; ++q)
         ASSERT_EQ(h[k]->GetArray()[q], h[0]->GetArray()[q]) << "threads case " << k << ", cell " << q;
}

// The height map's statistics (entries, sums of weights and moments) are
// summed as the map is made; they are what TH1::ResetStats computes from its
// contents, up to the rounding of the sums (each compared against the sum of
// its terms' magnitudes: the heights have mean zero, so the sums themselves
// cancel), and the same bit for bit whatever the threads.
TEST(TandemSurface, StatisticsAreThoseOfTheContents)
{
   const plates::Pair p = plates::make(plates::Outline::kDisk, kChi0, kChi1, 0.5, 520);
   Tandem t("t", "t");
   t.fChi[0] = kChi0;
   t.fChi[1] = kChi1;
   tst::ThreadSetting threadSetting; // put back when the test ends
   std::vector<std::unique_ptr<Raster>> h;
   for (const char *threads : {"1", "7"}) {
      threadSetting.set(threads);
      h.emplace_back(t.surface(p.x.get(), p.y.get()));
      ASSERT_NE(h.back(), nullptr) << threads;
   }
   // a TH2's seven: w, w^2, w x, w x^2, w y, w y^2, w x y
   constexpr int kStats = 7;
   double made[TH1::kNstat] = {}, other[TH1::kNstat] = {}, reset[TH1::kNstat] = {};
   h[0]->GetStats(made);
   h[1]->GetStats(other);
   for (int k = 0; k < kStats; ++k)
      EXPECT_EQ(made[k], other[k]) << "statistic " << k << " with 1 and 7 threads";
   EXPECT_EQ(h[0]->GetEntries(), h[1]->GetEntries());

   std::unique_ptr<Raster> copy(static_cast<Raster *>(h[0]->Clone("copy")));
   copy->SetDirectory(nullptr);
   copy->ResetStats();
   copy->GetStats(reset);
   // the sums of the terms' magnitudes (w^2 as w: the map has no errors)
   double mag[kStats] = {};
   long nonzero = 0;
   for (int j = 1; j <= h[0]->GetNbinsY(); ++j)
      for (int i = 1; i <= h[0]->GetNbinsX(); ++i) {
         const double w = std::fabs(h[0]->GetBinContent(i, j));
         const double x = std::fabs(h[0]->GetXaxis()->GetBinCenter(i)), y = std::fabs(h[0]->GetYaxis()->GetBinCenter(j));
         nonzero += w > 0;
         const double terms[kStats] = {w, w, w * x, w * x * x, w * y, w * y * y, w * x * y};
         for (int k = 0; k < kStats; ++k)
            mag[k] += terms[k];
      }
   ASSERT_GT(nonzero, 100000) << "a plate's worth of heights";
   for (int k = 0; k < kStats; ++k)
      EXPECT_NEAR(made[k], reset[k], 1e-12 * mag[k]) << "statistic " << k;
   EXPECT_NEAR(h[0]->GetEntries(), copy->GetEntries(), 1e-12 * mag[0]);
   EXPECT_NE(made[2], 0.0) << "the sums were taken";
}

// Background specks that passed a cleaning mask are islands of their own: no
// path joins them to the plate, so their constant of integration is free.
// The height map is the plate's (the support's largest island); the specks
// get 0 and do not tilt or shift the plate's heights.
TEST(TandemSurface, DetachedSpecksAreLeftOutOfTheHeightMap)
{
   forgetFieldMaps();
   plates::Pair p = plates::make(plates::Outline::kDisk, kChi0, kChi1);
   std::mt19937 rng(5);
   std::normal_distribution<double> background(1500, 400);
   const int specks[][2] = {{20, 20}, {30, 800}, {820, 40}, {10, 400}};
   for (const auto &s : specks)
      for (int a = 0; a < 3; ++a)
         for (int b = 0; b < 3; ++b) {
            ASSERT_EQ(p.depth->GetBinContent(s[0] + a, s[1] + b), 0.0);
            p.x->SetBinContent(s[0] + a, s[1] + b, background(rng));
            p.y->SetBinContent(s[0] + a, s[1] + b, background(rng));
         }
   Tandem t("t", "t");
   t.fChi[0] = kChi0;
   t.fChi[1] = kChi1;
   std::unique_ptr<Raster> h(t.surface(p.x.get(), p.y.get()));
   ASSERT_NE(h, nullptr);
   for (const auto &s : specks)
      for (int a = 0; a < 3; ++a)
         for (int b = 0; b < 3; ++b)
            EXPECT_EQ(h->GetBinContent(s[0] + a, s[1] + b), 0.0) << s[0] + a << ", " << s[1] + b;
   const plates::Match whole = plates::match(*h, *p.depth, -1);
   EXPECT_LT(whole.rms, 0.5);
   EXPECT_NEAR(whole.scale, 1, 0.002);
   EXPECT_LT(planeLeft(*h, *p.depth), 1e-6);
   forgetFieldMaps();
}

TEST(RasterCurl, PlainLeastSquaresIsBentByTheRimTheRobustFitIsNot)
{
   // the same square plate through both estimators: the rim's background
   // slopes bend the plain solution well inside the plate
   const plates::Pair p = plates::make(plates::Outline::kSquare, 0, 0);
   Raster gx(*p.x), gy(*p.y), m(*p.x);
   for (Raster *r : {&gx, &gy, &m})
      r->SetDirectory(nullptr);
   gx.Add(p.x.get(), -2); // chi = 0: the components are the negated maps
   gy.Add(p.y.get(), -2);
   struct Case {
      const char *name;
      Int_t fit;
      double innerAtLeast, innerAtMost;
      const char *title;
   };
   const std::vector<Case> cases = {
      {"plain least squares", Raster::kLeastSquaresFit, 0.1, 10, "least-squares potential"},
      {"robust", Raster::kRobustFit, 0, 0.05, "robust potential"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      Raster *pot = nullptr;
      m.Curl(&gx, &gy, &pot, c.fit);
      ASSERT_NE(pot, nullptr);
      std::unique_ptr<Raster> owned(pot);
      EXPECT_STREQ(pot->GetTitle(), c.title);
      const plates::Match inner = plates::match(*pot, *p.depth, 0.3);
      std::printf("%s: interior rms %.4f nm\n", c.name, inner.rms);
      EXPECT_GE(inner.rms, c.innerAtLeast);
      EXPECT_LE(inner.rms, c.innerAtMost);
   }
   forgetFieldMaps();
}

TEST(TandemSurface, BadInputGetsOneLineAndNoMap)
{
   forgetFieldMaps();
   const plates::Pair p = plates::make(plates::Outline::kDisk, 0, 0, 0.5, 60);
   const plates::Pair small = plates::make(plates::Outline::kDisk, 0, 0, 0.5, 50);
   Raster zero(*p.x), withNan(*p.x);
   zero.SetDirectory(nullptr);
   withNan.SetDirectory(nullptr);
   zero.Reset("");
   withNan.SetBinContent(30, 31, std::nan(""));
   // y non-zero only where x is zero: no common support
   Raster apart(*p.x);
   apart.SetDirectory(nullptr);
   for (int j = 1; j <= 60; ++j)
      for (int i = 1; i <= 60; ++i)
         apart.SetBinContent(i, j, p.x->GetBinContent(i, j) == 0 ? 1.0 : 0.0);
   struct Case {
      const char *name;
      const Raster *x, *y;
      double chi;
      const char *text;
   };
   const double inf = std::numeric_limits<double>::infinity();
   const std::vector<Case> cases = {
      {"grids differ", p.x.get(), small.y.get(), 0, "the maps' grids differ: 60 x 60 and 50 x 50 bins"},
      {"all-zero support", &zero, p.y.get(), 0, "the maps have no pixel where both are non-zero"},
      {"supports apart", p.x.get(), &apart, 0, "the maps have no pixel where both are non-zero"},
      {"NaN where both are non-zero", &withNan, p.y.get(), 0, "the x map holds nan at bin (30, 31)"},
      {"null y", p.x.get(), nullptr, 0, "the y map is null"},
      {"angle not finite", p.x.get(), p.y.get(), inf, "chi angles inf, 0 are not finite"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      Tandem t("t", "t");
      t.fChi[0] = c.chi;
      Raster *h = p.x.get();
      const int before = gDirectory->GetList()->GetSize();
      const std::string out = tst::captureStdout([&] { h = t.surface(c.x, c.y); });
      EXPECT_EQ(out, std::string("Error in Tandem::surface - ") + c.text + "\n");
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(gDirectory->GetList()->GetSize(), before);
   }
}

TEST(TandemSurface, DrawsTheMapAndItsProfileThroughTheCentre)
{
   forgetFieldMaps();
   const plates::Pair p = plates::make(plates::Outline::kDisk, 0, 0, 0.5, 120);
   Tandem t("t", "t");
   std::unique_ptr<Raster> h(t.surface(p.x.get(), p.y.get()));
   ASSERT_NE(h, nullptr);
   TCanvas *c = Tandem::drawsurface(h.get());
   ASSERT_NE(c, nullptr);
   EXPECT_STREQ(c->GetName(), "csurf");
   auto *profile = dynamic_cast<TGraph *>(c->GetPad(2)->GetListOfPrimitives()->FindObject("msurf_profile"));
   ASSERT_NE(profile, nullptr);
   EXPECT_NE(c->GetPad(1)->GetListOfPrimitives()->FindObject(h.get()), nullptr);
   // the disk's centroid lies in row 60 (y = 4.21 mm): the row's support pixels
   int on = 0;
   for (int i = 1; i <= 120; ++i)
      if (h->GetBinContent(i, 60) != 0) {
         ASSERT_LT(on, profile->GetN());
         EXPECT_DOUBLE_EQ(profile->GetX()[on], h->GetXaxis()->GetBinCenter(i));
         EXPECT_DOUBLE_EQ(profile->GetY()[on], h->GetBinContent(i, 60));
         ++on;
      }
   EXPECT_EQ(on, profile->GetN());
   EXPECT_GT(on, 80);
   const std::string png = tst::tempDir() + "/msurf.png";
   c->SaveAs(png.c_str());
   const std::string bytes = tst::readFile(png);
   EXPECT_GT(bytes.size(), 5000u);
   EXPECT_EQ(bytes.compare(1, 3, "PNG"), 0);
   // a second call reuses the canvas; a map with nothing to draw is refused
   EXPECT_EQ(Tandem::drawsurface(h.get()), c);
   Raster empty(*h);
   empty.SetDirectory(nullptr);
   empty.Reset("");
   TCanvas *none = c;
   std::string out = tst::captureStdout([&] { none = Tandem::drawsurface(&empty); });
   EXPECT_EQ(none, nullptr);
   EXPECT_EQ(out, "Error in Tandem::drawsurface - map msurf has no non-zero pixel\n");
   out = tst::captureStdout([&] { none = Tandem::drawsurface(nullptr); });
   EXPECT_EQ(out, "Error in Tandem::drawsurface - the height map is null\n");
   delete c;
   forgetFieldMaps();
}

// ---- One trial, two ways ----------------------------------------------------------

TEST(GradientField, FigureWithoutMapsIsTheFigureOfTheFullTrial)
{
   forgetFieldMaps();
   const plates::Pair p = plates::make(plates::Outline::kSquare, 0.2, 0.1, 0.5, 150);
   const analysis::MaskedPair m(*p.x, *p.y);
   Raster mcurl(*p.x), gx(*p.x), gy(*p.x);
   for (Raster *r : {&mcurl, &gx, &gy})
      r->SetDirectory(nullptr);
   const analysis::TrialMaps maps{&mcurl, &gx, &gy};
   for (double chi0 : {0.0, 0.2, -1.3, 3.0})
      for (double chi1 : {0.1, 2.2}) {
         SCOPED_TRACE(std::to_string(chi0) + ", " + std::to_string(chi1));
         long fast = 0, full = 0;
         const double f = analysis::trialFigure(m, chi0, chi1, nullptr, nullptr, &fast);
         const double g = analysis::trialFigure(m, chi0, chi1, &maps, nullptr, &full);
         EXPECT_EQ(f, g);
         EXPECT_EQ(fast, full);
         EXPECT_GT(fast, 1000);
         Raster check(*p.x);
         check.SetDirectory(nullptr);
         EXPECT_EQ(g, check.Curl(&gx, &gy));
      }
   forgetFieldMaps();
}

// ---- Automatic chi search ------------------------------------------------------------

namespace {
struct FitchiRun {
   std::string out;
   double r = -1;
   std::vector<std::pair<double, double>> trials; // offset, figure, as printed
   double offset = 0, error = 0, figure = 0;
};

FitchiRun runFitchi(Tandem &t, const Raster &x, const Raster &y, Raster **out)
{
   FitchiRun f;
   f.out = tst::captureStdout([&] { f.r = t.fitchi(&x, &y, out); });
   std::istringstream in(f.out);
   std::string line;
   while (std::getline(in, line)) {
      int k;
      double o, c, a, b;
      if (std::sscanf(line.c_str(), "fitchi trial %d: chi=%lf, curl=%lf", &k, &o, &c) == 3) {
         EXPECT_EQ(k, int(f.trials.size()) + 1);
         f.trials.emplace_back(o, c);
      } else if (std::sscanf(line.c_str(), "fitchi: chi offset %lf +- %lf degrees, curl=%lf; chi[0], chi[1] = %lf, %lf",
                             &f.offset, &f.error, &f.figure, &a, &b) == 5) {
         EXPECT_NEAR(a, t.fChi[0], 1e-6);
         EXPECT_NEAR(b, t.fChi[1], 1e-6);
      } else {
         ADD_FAILURE() << "unexpected line: " << line;
      }
   }
   return f;
}
} // namespace

TEST(TandemFitchi, FindsTheTrueOffsetAndEndsAsAnAcceptedTrial)
{
   struct Case {
      const char *name;
      double noise, trueOffset;
      double within;             // how close the offset must come (degrees)
      double errorFrom, errorTo; // the range of the uncertainty
   };
   const std::vector<Case> cases = {
      {"exact gradient", 0, 7, 0.002, 0, 1e-3},
      {"exact gradient, the other way", 0, -23.5, 0.002, 0, 1e-3},
      {"0.5 urad noise", 0.5, 7, -1, 0.005, 0.2}, // within 3 of its uncertainties
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      forgetFieldMaps();
      delete gROOT->GetListOfCanvases()->FindObject("c2");
      const double d = c.trueOffset * kDeg;
      const plates::Pair p = plates::make(plates::Outline::kDisk, kChi0 + d, kChi1 + d, c.noise, 300);
      Tandem t("t", "t");
      t.fChi[0] = kChi0;
      t.fChi[1] = kChi1;
      Raster *pot = nullptr;
      const FitchiRun f = runFitchi(t, *p.x, *p.y, &pot);
      std::unique_ptr<Raster> owned(pot);
      std::printf("%s: %zu trials, offset %.4f +- %.4f\n", c.name, f.trials.size(), f.offset, f.error);
      ASSERT_GE(f.trials.size(), 4u) << f.out;
      // the angles stored are the entry ones plus the offset found
      EXPECT_NEAR(t.fChi[0], kChi0 + f.offset * kDeg, 1e-6);
      EXPECT_NEAR(t.fChi[1] - t.fChi[0], kChi1 - kChi0, 1e-15);
      EXPECT_GE(f.error, c.errorFrom);
      EXPECT_LE(f.error, c.errorTo);
      const double within = c.within > 0 ? c.within : 3 * f.error;
      EXPECT_NEAR(f.offset, c.trueOffset, within);
      // the minimum is the smallest figure printed, and the one returned
      double smallest = 1e300;
      std::set<double> offsets;
      for (auto &tr : f.trials) {
         smallest = std::min(smallest, tr.second);
         offsets.insert(tr.first);
      }
      EXPECT_EQ(offsets.size(), f.trials.size()) << "a trial was repeated";
      EXPECT_NEAR(f.figure, smallest, 1e-6);
      EXPECT_NEAR(f.r, f.figure, 1e-6 * (1 + f.figure));
      // as an accepted uncurl trial: the maps by name, the potential handed on
      auto *gx = dynamic_cast<Raster *>(gDirectory->GetList()->FindObject("gradx"));
      auto *gy = dynamic_cast<Raster *>(gDirectory->GetList()->FindObject("grady"));
      auto *mc = dynamic_cast<Raster *>(gDirectory->GetList()->FindObject("mcurl"));
      ASSERT_TRUE(gx && gy && mc);
      Raster check(*p.x);
      check.SetDirectory(nullptr);
      EXPECT_EQ(f.r, check.Curl(gx, gy));
      ASSERT_NE(pot, nullptr);
      EXPECT_STREQ(pot->GetName(), "potential");
      // the figure against the offset, drawn in c2 with the minimum marked
      auto *c2 = dynamic_cast<TCanvas *>(gROOT->GetListOfCanvases()->FindObject("c2"));
      ASSERT_NE(c2, nullptr);
      auto *g = dynamic_cast<TGraph *>(c2->GetListOfPrimitives()->FindObject("fitchi"));
      auto *best = dynamic_cast<TGraphErrors *>(c2->GetListOfPrimitives()->FindObject("fitchi_minimum"));
      ASSERT_TRUE(g && best);
      EXPECT_EQ(g->GetN(), int(f.trials.size()));
      EXPECT_NEAR(best->GetX()[0], f.offset, 1e-4);
      EXPECT_NEAR(best->GetEX()[0], f.error, 0.05 * f.error); // printed to 2 digits
   }
   forgetFieldMaps();
}
