// Raster's pixel operations on real histograms: construction, Add, Mask,
// Resample, Shift, Rotate, Rescale, Threshold, Despeckle, Flood, the
// statistics and flow-bin bookkeeping, bad input and streaming.
#include "Raster.h"
#include "Threads.h"
#include "support.h"

#include <TError.h>
#include <TClass.h>
#include <TFile.h>
#include <TH2F.h>
#include <TROOT.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <pthread.h>
#include <sys/wait.h>
#include <atomic>
#include <unistd.h>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

/// A Raster on the given grid holding f at each bin centre.
std::unique_ptr<Raster> make(int nx, double x0, double x1, int ny, double y0, double y1,
                             const std::function<double(double, double)> &f, const char *name = "r")
{
   std::unique_ptr<TH2D> h(tst::makeMap(name, nx, x0, x1, ny, y0, y1, f));
   auto r = std::make_unique<Raster>(*h);
   r->SetDirectory(nullptr);
   return r;
}

/// A Raster whose pixels come from a picture, one string per row from the
/// top row down: '.' is 0, '#' is 1, 'n' is NaN, a digit d is d.
std::unique_ptr<Raster> picture(const std::vector<std::string> &rows)
{
   const int ny = (int)rows.size(), nx = (int)rows[0].size();
   auto r = make(nx, 0, nx, ny, 0, ny, [](double, double) { return 0.0; });
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) {
         const char c = rows[ny - j][i - 1];
         r->SetBinContent(i, j, c == '.' ? 0.0 : c == '#' ? 1.0 : c == 'n' ? kNaN : c - '0');
      }
   r->ResetStats();
   return r;
}

std::vector<std::string> pictureOf(const Raster &r)
{
   const int nx = r.GetNbinsX(), ny = r.GetNbinsY();
   std::vector<std::string> rows(ny, std::string(nx, '.'));
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) {
         const double v = r.GetBinContent(i, j);
         rows[ny - j][i - 1] = std::isnan(v) ? 'n' : v == 0 ? '.' : v == 1 ? '#' : char('0' + (int)v);
      }
   return rows;
}

/// Bit-level equality (NaN equals NaN of the same pattern, 0 differs from -0).
bool same(double a, double b)
{
   return std::memcmp(&a, &b, sizeof a) == 0;
}

bool sameContents(const TH2D &a, const TH2D &b)
{
   if (a.GetNcells() != b.GetNcells())
      return false;
   return std::memcmp(a.GetArray(), b.GetArray(), sizeof(double) * a.GetNcells()) == 0;
}

bool flowsZero(const TH2D &h)
{
   const int nx = h.GetNbinsX(), ny = h.GetNbinsY();
   for (int j = 0; j <= ny + 1; ++j)
      for (int i = 0; i <= nx + 1; ++i)
         if ((i == 0 || j == 0 || i == nx + 1 || j == ny + 1) && h.GetBinContent(i, j) != 0)
            return false;
   return true;
}

/// The statistics stored in a histogram, read from its data members (not
/// through GetStats, which may recompute them).
std::vector<double> storedStats(const TH2D &h)
{
   std::vector<double> s;
   for (const char *m : {"fTsumw", "fTsumw2", "fTsumwx", "fTsumwx2"})
      s.push_back(*(const double *)((const char *)&h + TH1::Class()->GetDataMemberOffset(m)));
   for (const char *m : {"fTsumwy", "fTsumwy2", "fTsumwxy"})
      s.push_back(*(const double *)((const char *)&h + TH2::Class()->GetDataMemberOffset(m)));
   s.push_back(h.GetEntries());
   return s;
}

/// Stats of h as TH1::ResetStats computes them for its current contents.
std::vector<double> resetStats(const TH2D &h)
{
   TH2D copy(h);
   copy.SetDirectory(nullptr);
   copy.ResetStats();
   return storedStats(copy);
}

::testing::AssertionResult sameStats(const std::vector<double> &a, const std::vector<double> &b)
{
   for (size_t k = 0; k < a.size(); ++k)
      if (!same(a[k], b[k]) && !(std::isnan(a[k]) && std::isnan(b[k])))
         return ::testing::AssertionFailure() << "stat " << k << ": " << a[k] << " vs " << b[k];
   return ::testing::AssertionSuccess();
}

/// The sums of the magnitudes of the terms of each statistic (the order of
/// storedStats), over every cell: the scale of the rounding in a sum.
std::vector<double> statMagnitudes(const TH2D &h)
{
   std::vector<double> m(8, 0.0);
   for (int j = 0; j <= h.GetNbinsY() + 1; ++j)
      for (int i = 0; i <= h.GetNbinsX() + 1; ++i) {
         const double w = std::fabs(h.GetBinContent(i, j)), x = std::fabs(h.GetXaxis()->GetBinCenter(i)),
                      y = std::fabs(h.GetYaxis()->GetBinCenter(j));
         const double t[8] = {w, w, w * x, w * x * x, w * y, w * y * y, w * x * y, w};
         for (int k = 0; k < 8; ++k)
            m[k] += t[k];
      }
   return m;
}

/// The stored statistics are what ResetStats gives for the contents, up to
/// rounding: within 1e-12 of the sum of the magnitudes of each sum's terms
/// (the sums may be added in another order). NaN matches NaN.
::testing::AssertionResult statsMatchContents(const TH2D &h)
{
   const std::vector<double> a = storedStats(h), b = resetStats(h), m = statMagnitudes(h);
   for (size_t k = 0; k < a.size(); ++k) {
      if (std::isnan(a[k]) || std::isnan(b[k])) {
         if (std::isnan(a[k]) && std::isnan(b[k]))
            continue;
      } else if (a[k] == b[k] || std::fabs(a[k] - b[k]) <= 1e-12 * m[k])
         continue;
      return ::testing::AssertionFailure() << "stat " << k << ": " << a[k] << " vs " << b[k] << " (ResetStats)";
   }
   return ::testing::AssertionSuccess();
}

/// A random map with zeros, negatives and a few NaN pixels.
std::unique_ptr<Raster> noisy(int nx, double x0, double x1, int ny, double y0, double y1, unsigned seed,
                              bool withNaN = true)
{
   std::mt19937 g(seed);
   std::uniform_real_distribution<double> u(-1, 3);
   return make(nx, x0, x1, ny, y0, y1, [&](double, double) {
      const double v = u(g);
      if (v < -0.6)
         return 0.0;
      if (withNaN && v > 2.97)
         return kNaN;
      return v;
   });
}

/// Sets about two in `period` of r's pixels (drawn with seed) to zeros, half
/// of them stored as +0 and half as -0: holes whose rims and signs a
/// kernel must keep.
void punchZeros(TH2D &r, unsigned seed, int period)
{
   std::mt19937 g(seed);
   std::uniform_int_distribution<int> pick(0, period - 1);
   for (int j = 1; j <= r.GetNbinsY(); ++j)
      for (int i = 1; i <= r.GetNbinsX(); ++i) {
         const int k = pick(g);
         if (k < 2)
            r.SetBinContent(i, j, k == 0 ? 0.0 : -0.0);
      }
}

/// The bin nearest to q on a uniform axis, 0 outside; -1 where q lies too
/// close to the middle between two centres to tell.
int nearestBin(const TAxis &ax, double q)
{
   const double u = (q - ax.GetXmin()) / ax.GetBinWidth(1);
   if (!(u >= 0 && u <= ax.GetNbins()))
      return 0;
   return std::abs(u - std::floor(u) - 0.5) < 1e-6 ? -1 : std::min(ax.GetNbins(), (int)std::floor(u) + 1);
}

/// Exposes the protected bookkeeping for the tests.
struct Probe : Raster {
   using Raster::Raster;
   using Raster::UpdateStats;
   using Raster::ClearFlows;
};

} // namespace

// ---- Construction and streaming ------------------------------------------------

TEST(RasterMake, CopiesGridContentsAndNamesAndDropsErrors)
{
   TDirectory::TContext ctx(nullptr);
   TH2D h("hmu", "the title", 6, -1, 2, 4, 0, 8);
   h.Sumw2();
   h.GetXaxis()->SetTitle("x [mm]");
   for (int j = 1; j <= 4; ++j)
      for (int i = 1; i <= 6; ++i)
         h.SetBinContent(i, j, i * 10 + j);
   Raster r(h);
   r.SetDirectory(nullptr);
   EXPECT_STREQ(r.GetName(), "hmu");
   EXPECT_STREQ(r.GetTitle(), "the title");
   EXPECT_STREQ(r.GetXaxis()->GetTitle(), "x [mm]");
   EXPECT_EQ(r.GetNbinsX(), 6);
   EXPECT_EQ(r.GetYaxis()->GetXmax(), 8);
   EXPECT_EQ(r.GetSumw2N(), 0);
   EXPECT_TRUE(sameContents(r, h));
   EXPECT_TRUE(r.InheritsFrom("Raster"));
   EXPECT_TRUE(r.InheritsFrom("TH2D"));

   Raster c(r);
   c.SetDirectory(nullptr);
   c.SetBinContent(2, 2, -5);
   EXPECT_EQ(r.GetBinContent(2, 2), 22) << "the copy shares storage with its original";
   Raster a;
   a = c;
   a.SetDirectory(nullptr);
   EXPECT_TRUE(sameContents(a, c));
   EXPECT_STREQ(a.GetName(), "hmu");
}

TEST(RasterMake, NewMapSitsInTheCurrentDirectoryLikeHistogramCopies)
{
   TDirectory::TContext ctx(gROOT);
   TH2D h("attached_src", "", 2, 0, 1, 2, 0, 1);
   auto *r = new Raster(h);
   EXPECT_EQ(r->GetDirectory(), TH2D(h).GetDirectory());
   r->SetDirectory(nullptr);
   delete r;
}

TEST(RasterIO, StreamsToAFileAndReadsBackEqual)
{
   const std::string path = tst::tempDir() + "/raster.root";
   auto r = noisy(17, -2, 3.1, 11, 0, 1.1, 7);
   r->SetName("saved");
   r->SetTitle("a saved map");
   r->Shift(0.1, 0.0, 0.0);
   tst::writeFile(path, {r.get()});

   TDirectory::TContext ctx(nullptr);
   std::unique_ptr<TFile> f(TFile::Open(path.c_str()));
   ASSERT_TRUE(f && !f->IsZombie());
   std::unique_ptr<TObject> o(f->Get("saved"));
   ASSERT_TRUE(o);
   EXPECT_EQ(o->IsA(), Raster::Class());
   EXPECT_TRUE(o->InheritsFrom("Raster"));
   auto *back = static_cast<Raster *>(o.get());
   back->SetDirectory(nullptr);
   EXPECT_STREQ(back->GetTitle(), "a saved map");
   EXPECT_EQ(back->GetNbinsX(), 17);
   EXPECT_EQ(back->GetXaxis()->GetXmin(), -2);
   EXPECT_EQ(back->GetYaxis()->GetXmax(), 1.1);
   EXPECT_TRUE(sameContents(*back, *r));
   EXPECT_TRUE(sameStats(storedStats(*back), storedStats(*r)));
}

// ---- Geometric transforms ------------------------------------------------------

TEST(RasterTransform, IdentityLeavesEveryPixelBitIdentical)
{
   struct Case {
      const char *name;
      std::function<void(Raster &)> op;
   };
   const std::vector<Case> cases = {
      {"Shift(0,0,0)", [](Raster &r) { r.Shift(0, 0, 0); }},
      {"Rotate(0,0,0,0)", [](Raster &r) { r.Rotate(0, 0, 0, 0); }},
      {"Rotate(1,.3,.2,0)", [](Raster &r) { r.Rotate(1, 0.3, 0.2, 0); }},
      {"Rotate full turn", [](Raster &r) { r.Rotate(0, 0, 0, 2 * M_PI); }},
      {"Rescale(1,1,1)", [](Raster &r) { r.Rescale(1, 1, 1); }},
      {"Resample same grid", [](Raster &r) { Raster c(r); c.SetDirectory(nullptr); r.Reset(); r.Resample(&c); }},
      {"Resample itself", [](Raster &r) { r.Resample(&r); }},
      {"Threshold(-inf)", [](Raster &r) { r.Threshold(-kInf, 5); }},
      {"Despeckle(0)", [](Raster &r) { r.Despeckle(0); }},
   };
   for (const auto &c : cases) {
      auto r = noisy(33, 0, 3.3, 27, -1, 1.7, 3);
      r->SetBinContent(5, 5, 1e-310); // a denormal stays what it is
      r->SetBinContent(6, 5, -0.0);
      Raster before(*r);
      before.SetDirectory(nullptr);
      c.op(*r);
      EXPECT_TRUE(sameContents(*r, before)) << c.name;
   }
}

TEST(RasterShift, WholePixelShiftEqualsIndexShift)
{
   struct Case {
      int kx, ky;
      double dz;
   };
   const Case cases[] = {{1, 0, 0}, {0, -3, 0}, {5, 7, 0.5}, {-12, 4, -1.25}, {40, 0, 0}, {0, -16, 2}};
   for (const auto &c : cases) {
      auto r = noisy(20, 0, 2, 16, -1, 0.6, 11); // pixels of 0.1 mm
      Raster src(*r);
      src.SetDirectory(nullptr);
      r->Shift(c.kx * 0.1, c.ky * 0.1, c.dz);
      for (int j = 1; j <= 16; ++j)
         for (int i = 1; i <= 20; ++i) {
            const int si = i - c.kx, sj = j - c.ky;
            const bool in = si >= 1 && si <= 20 && sj >= 1 && sj <= 16;
            const double expect = (in ? src.GetBinContent(si, sj) : 0.0) + c.dz;
            ASSERT_TRUE(same(r->GetBinContent(i, j), expect) || (expect == 0 && r->GetBinContent(i, j) == 0))
               << "shift " << c.kx << "," << c.ky << " pixel " << i << "," << j << ": " << r->GetBinContent(i, j)
               << " != " << expect;
         }
      EXPECT_TRUE(flowsZero(*r));
   }
}

TEST(RasterShift, ExcludedRegionMovesWithoutGrowingAndNeverBleeds)
{
   // A constant map with a rectangular hole and a one-pixel hole; after a
   // fractional shift, a pixel is 0 exactly when the source pixel nearest to
   // its source position is 0, and every other pixel keeps the constant.
   const double shifts[][2] = {{0.4, 0}, {0.6, 0}, {0.3, -0.7}, {-1.45, 2.2}, {3.8, -2.6}};
   auto hole = [](int i, int j) { return (i >= 12 && i <= 21 && j >= 10 && j <= 19) || (i == 30 && j == 30); };
   for (const auto &s : shifts) {
      auto r = make(40, 0, 4, 40, 0, 4, [](double, double) { return 3.0; });
      for (int j = 1; j <= 40; ++j)
         for (int i = 1; i <= 40; ++i)
            if (hole(i, j))
               r->SetBinContent(i, j, 0);
      r->Shift(s[0] * 0.1, s[1] * 0.1, 0);
      int zeros = 0;
      for (int j = 1; j <= 40; ++j)
         for (int i = 1; i <= 40; ++i) {
            const int si = (int)std::lround(i - s[0]), sj = (int)std::lround(j - s[1]);
            const bool excluded = si < 1 || si > 40 || sj < 1 || sj > 40 || hole(si, sj);
            const double v = r->GetBinContent(i, j);
            if (excluded)
               EXPECT_EQ(v, 0) << "pixel " << i << "," << j << " for shift " << s[0] << "," << s[1];
            else
               EXPECT_NEAR(v, 3.0, 1e-15) << "pixel " << i << "," << j << " for shift " << s[0] << "," << s[1];
            zeros += v == 0 && !(si < 1 || si > 40 || sj < 1 || sj > 40);
         }
      EXPECT_EQ(zeros, 101) << "the hole changed size for shift " << s[0] << "," << s[1];
   }
}

TEST(RasterShift, HalfPixelTiesGoToTheBinHoldingThePosition)
{
   // A shift of exactly half a pixel puts every source position on a bin
   // edge, which belongs to the bin above it. Next to an excluded pixel the
   // tie decides whether the output pixel is 0: the zeros must be the source
   // pixels' own, moved by the shift, never one more. Widths and positions
   // are powers of two, so the ties are exact.
   const int n = 32;
   const double w = 0.125;
   const int holes[] = {8, 9, 20};
   auto isHole = [&](int i) { return std::count(std::begin(holes), std::end(holes), i) > 0; };
   for (double half : {0.5, -0.5})
      for (int method = 0; method < 2; ++method) {
         auto r = make(n, 0, n * w, 4, 0, 4 * w, [](double x, double) { return 2.0 + x; });
         for (int j = 1; j <= 4; ++j)
            for (int i : holes)
               r->SetBinContent(i, j, 0);
         const double dx = half * w;
         if (method == 0)
            r->Shift(dx, 0, 0);
         else
            r->Warp(r.get(), image::AffineMap{1, 0, 0, 1, -dx, 0});
         for (int j = 1; j <= 4; ++j)
            for (int i = 1; i <= n; ++i) {
               // output i reads position centre(i) - dx: the edge between two
               // bins, held by the upper one (the grid's upper edge by the
               // last bin, the grid being closed)
               const int src = half > 0 ? i : std::min(i + 1, n);
               const bool excluded = isHole(src);
               const double v = r->GetBinContent(i, j);
               if (excluded)
                  EXPECT_EQ(v, 0) << "pixel " << i << " shift " << half << " method " << method;
               else
                  EXPECT_NE(v, 0) << "pixel " << i << " shift " << half << " method " << method;
            }
      }
}

TEST(RasterShift, AddsDzToEveryPixelSoShiftByMinusMinimumMakesLowestZero)
{
   auto r = picture({"3.5", "..7", "2.."});
   r->SetBinContent(1, 1, -2);
   r->Shift(0, 0, -r->GetMinimum());
   EXPECT_EQ(r->GetMinimum(), 0);
   EXPECT_EQ(r->GetBinContent(1, 1), 0);
   EXPECT_EQ(r->GetBinContent(2, 1), 2);  // an excluded pixel gets dz too
   EXPECT_EQ(r->GetBinContent(1, 3), 5);  // 3 + 2
   EXPECT_EQ(r->GetBinContent(3, 2), 9);  // 7 + 2
   EXPECT_TRUE(flowsZero(*r));
}

TEST(RasterRotate, QuarterTurnsAboutTheOriginMapPixelsExactly)
{
   // On a grid symmetric about the origin, a turn by a multiple of 90 degrees
   // takes pixel centres onto pixel centres.
   struct Case {
      double angle;
      std::function<std::pair<int, int>(int, int, int)> source; // output (i, j) reads source bin
   };
   const std::vector<Case> cases = {
      {M_PI / 2, [](int i, int j, int n) { return std::make_pair(j, n + 1 - i); }},
      {M_PI, [](int i, int j, int n) { return std::make_pair(n + 1 - i, n + 1 - j); }},
      {-M_PI / 2, [](int i, int j, int n) { return std::make_pair(n + 1 - j, i); }},
      {3 * M_PI / 2, [](int i, int j, int n) { return std::make_pair(n + 1 - j, i); }},
   };
   for (int n : {10, 9}) {
      for (const auto &c : cases) {
         auto r = noisy(n, -0.5 * n, 0.5 * n, n, -0.5 * n, 0.5 * n, 21 + n);
         Raster src(*r);
         src.SetDirectory(nullptr);
         r->Rotate(0, 0.0, 0.0, c.angle);
         for (int j = 1; j <= n; ++j)
            for (int i = 1; i <= n; ++i) {
               const auto s = c.source(i, j, n);
               ASSERT_TRUE(same(r->GetBinContent(i, j), src.GetBinContent(s.first, s.second)))
                  << "n " << n << " angle " << c.angle << " pixel " << i << "," << j;
            }
      }
      auto r = noisy(n, -0.5 * n, 0.5 * n, n, -0.5 * n, 0.5 * n, 5);
      Raster src(*r);
      src.SetDirectory(nullptr);
      for (int k = 0; k < 4; ++k)
         r->Rotate(0, 0.0, 0.0, M_PI / 2);
      EXPECT_TRUE(sameContents(*r, src)) << "four quarter turns, n " << n;
   }
}

TEST(RasterRotate, TurnsCounterClockwiseAboutTheGivenCentre)
{
   auto spot = [](double px, double py) {
      return make(21, -1.05, 1.05, 21, -1.05, 1.05,
                  [=](double x, double y) { return std::hypot(x - px, y - py) < 0.01 ? 4.0 : 0.0; });
   };
   auto where = [](const Raster &r) {
      std::vector<std::pair<double, double>> at;
      for (int j = 1; j <= r.GetNbinsY(); ++j)
         for (int i = 1; i <= r.GetNbinsX(); ++i)
            if (r.GetBinContent(i, j) != 0)
               at.emplace_back(r.GetXaxis()->GetBinCenter(i), r.GetYaxis()->GetBinCenter(j));
      return at;
   };
   auto r = spot(0.5, 0);
   r->Rotate(0, 0.0, 0.0, M_PI / 2);
   auto at = where(*r);
   ASSERT_EQ(at.size(), 1u);
   EXPECT_NEAR(at[0].first, 0, 1e-12);
   EXPECT_NEAR(at[0].second, 0.5, 1e-12);
   EXPECT_EQ(r->GetBinContent(11, 16), 4.0);

   // Half a turn about (0.2, 0.1): p goes to 2c - p.
   r = spot(0.5, -0.3);
   r->Rotate(0, 0.2, 0.1, M_PI);
   at = where(*r);
   ASSERT_EQ(at.size(), 1u);
   EXPECT_NEAR(at[0].first, -0.1, 1e-12);
   EXPECT_NEAR(at[0].second, 0.5, 1e-12);

   // Mode 1 turns about the centre of the map's area moved by (x0, y0).
   auto a = noisy(30, 1, 4, 20, -2, 0, 9), b = noisy(30, 1, 4, 20, -2, 0, 9);
   a->Rotate(1, 0.1, -0.2, 0.4);
   b->Rotate(0, 2.5 + 0.1, -1 - 0.2, 0.4);
   EXPECT_TRUE(sameContents(*a, *b));
}

TEST(RasterRotate, LinearMapRotatesExactlyAndTurnsBack)
{
   // Bilinear interpolation reproduces a linear function, so inside the
   // grid the rotated map is the function at the source position.
   auto f = [](double x, double y) { return 10 + 0.5 * x - 0.25 * y; };
   auto r = make(100, 0, 10, 100, 0, 10, f);
   const double a = 0.3, c = 5, co = std::cos(a), si = std::sin(a);
   r->Rotate(0, c, c, a);
   int inside = 0;
   for (int j = 1; j <= 100; ++j)
      for (int i = 1; i <= 100; ++i) {
         const double x = r->GetXaxis()->GetBinCenter(i), y = r->GetYaxis()->GetBinCenter(j);
         const double qx = c + co * (x - c) + si * (y - c), qy = c - si * (x - c) + co * (y - c);
         const double v = r->GetBinContent(i, j);
         if (qx < 0 || qx > 10 || qy < 0 || qy > 10)
            ASSERT_EQ(v, 0) << i << "," << j;
         else if (qx > 0.05 && qx < 9.95 && qy > 0.05 && qy < 9.95) {
            ASSERT_NEAR(v, f(qx, qy), 1e-12) << i << "," << j;
            ++inside;
         }
      }
   EXPECT_GT(inside, 7000);
   r->Rotate(0, c, c, -a);
   for (int j = 1; j <= 100; ++j)
      for (int i = 1; i <= 100; ++i) {
         const double x = r->GetXaxis()->GetBinCenter(i), y = r->GetYaxis()->GetBinCenter(j);
         if (std::hypot(x - c, y - c) < 4.2)
            ASSERT_NEAR(r->GetBinContent(i, j), f(x, y), 1e-11) << i << "," << j;
      }
}

TEST(RasterTransform, ZerosNeverMixIntoValuesAndHolesKeepTheirShare)
{
   // 5% of the pixels of a constant map are holes. Each transform must give
   // either 0 or the constant, and about the same share of holes where the
   // source position is inside the grid (mixing zeros in would make roughly
   // 19% of the pixels wrong, growing the holes would make ~19% zero).
   struct Case {
      const char *name;
      std::function<void(Raster &)> op;
   };
   const std::vector<Case> cases = {
      {"Rotate", [](Raster &r) { r.Rotate(1, 0, 0, 0.37); }},
      {"Rescale", [](Raster &r) { r.Rescale(1.13, 0.91, 1.0); }},
      {"Shift", [](Raster &r) { r.Shift(0.237, -0.41, 0); }},
      {"Resample finer",
       [](Raster &r) {
          auto fine = make(333, -0.2, 10.1, 290, -0.3, 10.3, [](double, double) { return 0.0; });
          fine->Resample(&r);
          r = *fine;
       }},
   };
   for (const auto &c : cases) {
      std::mt19937 g(17);
      std::uniform_real_distribution<double> u(0, 1);
      auto r = make(200, 0, 10, 200, 0, 10, [&](double, double) { return u(g) < 0.05 ? 0.0 : 7.5; });
      c.op(*r);
      long zeros = 0, values = 0;
      for (int j = 1; j <= r->GetNbinsY(); ++j)
         for (int i = 1; i <= r->GetNbinsX(); ++i) {
            const double x = r->GetXaxis()->GetBinCenter(i), y = r->GetYaxis()->GetBinCenter(j);
            const double v = r->GetBinContent(i, j);
            if (v != 0)
               ASSERT_NEAR(v, 7.5, 1e-14) << c.name << " " << i << "," << j;
            if (x > 2.5 && x < 7.5 && y > 2.5 && y < 7.5)
               (v == 0 ? zeros : values)++;
         }
      const double share = double(zeros) / (zeros + values);
      EXPECT_NEAR(share, 0.05, 0.012) << c.name;
   }
}

TEST(RasterRescale, ScalesAboutTheOriginAndMultipliesContents)
{
   auto f = [](double x, double y) { return 20 + x + 2 * y; };
   auto r = make(100, -5, 5, 100, -5, 5, f);
   r->Rescale(2, 0.5, 3);
   for (int j = 1; j <= 100; ++j)
      for (int i = 1; i <= 100; ++i) {
         const double x = r->GetXaxis()->GetBinCenter(i), y = r->GetYaxis()->GetBinCenter(j);
         const double qx = x / 2, qy = y / 0.5, v = r->GetBinContent(i, j);
         if (std::abs(qy) > 5)
            ASSERT_EQ(v, 0) << i << "," << j;
         else if (std::abs(qy) < 4.9)
            ASSERT_NEAR(v, 3 * f(qx, qy), 1e-11) << i << "," << j;
      }

   // Contents only, and mirroring on a symmetric grid: exact.
   auto a = noisy(12, -6, 6, 8, -4, 4, 31);
   Raster src(*a);
   src.SetDirectory(nullptr);
   a->Rescale(1, 1, -2.5);
   for (int j = 1; j <= 8; ++j)
      for (int i = 1; i <= 12; ++i)
         ASSERT_TRUE(same(a->GetBinContent(i, j), src.GetBinContent(i, j) * -2.5)) << i << "," << j;
   auto m = noisy(12, -6, 6, 8, -4, 4, 31);
   m->Rescale(-1, 1, 1);
   for (int j = 1; j <= 8; ++j)
      for (int i = 1; i <= 12; ++i)
         ASSERT_TRUE(same(m->GetBinContent(i, j), src.GetBinContent(13 - i, j))) << i << "," << j;
}

TEST(RasterResample, ThousandPixelMapOntoEightFiftyByPosition)
{
   auto f = [](double x, double y) { return 5 + 0.3 * x - 0.2 * y; };
   // A real downsampling: 1000 pixels of 8.5 um onto 850 of 10 um, with the
   // strip x < 2 mm excluded in the source.
   auto src = make(1000, 0, 8.5, 1000, 0, 8.5, [&](double x, double y) { return x < 2 ? 0.0 : f(x, y); });
   auto dst = make(850, 0, 8.5, 850, 0, 8.5, [](double, double) { return 0.0; });
   dst->Resample(src.get());
   const double d = 0.0085;
   for (int j = 1; j <= 850; j += 3)
      for (int i = 1; i <= 850; ++i) {
         const double x = dst->GetXaxis()->GetBinCenter(i), y = dst->GetYaxis()->GetBinCenter(j);
         const double v = dst->GetBinContent(i, j);
         const double nearest = src->GetBinContent(src->GetXaxis()->FindFixBin(x), src->GetYaxis()->FindFixBin(y));
         if (nearest == 0)
            ASSERT_EQ(v, 0) << i << "," << j;
         else if (x > 2 + d && x < 8.5 - d && y > d && y < 8.5 - d)
            ASSERT_NEAR(v, f(x, y), 1e-12) << i << "," << j;
         else // next to the excluded strip: an average of its non-zero neighbours
            ASSERT_NEAR(v, f(x, y), 0.3 * d * 1.01) << i << "," << j;
      }
   EXPECT_TRUE(statsMatchContents(*dst));

   // Same pixel size, shifted grids: every pixel is one source pixel exactly;
   // a target wider than the source is 0 outside it.
   auto big = noisy(1000, -1.5, 8.5, 1000, -1.5, 8.5, 41);
   auto wide = make(850, 0, 8.5, 870, 0, 8.7, [](double, double) { return 0.0; });
   wide->Resample(big.get());
   for (int j = 1; j <= 870; ++j)
      for (int i = 1; i <= 850; ++i) {
         const double v = wide->GetBinContent(i, j);
         if (j > 850)
            ASSERT_EQ(v, 0) << i << "," << j;
         else
            ASSERT_TRUE(same(v, big->GetBinContent(i + 150, j + 150))) << i << "," << j;
      }
}

/// The interpolation rule for one pixel, written out plainly: the value of
/// src (uniform axes) at position (qx, qy).
double ruleAt(const TH2D &src, double qx, double qy)
{
   struct Axis {
      int near = 0, a = 0, b = 0;
      double wa = 0, wb = 0;
   };
   auto axis = [](const TAxis &ax, double q) {
      Axis t;
      const int n = ax.GetNbins();
      const double u = (q - ax.GetXmin()) / ax.GetBinWidth(1) - 0.5;
      if (!(u >= -0.5 && u <= n - 0.5))
         return t;
      t.near = std::min(n, (int)std::floor(u + 0.5) + 1);
      const int f = (int)std::floor(u);
      t.a = f + 1;
      t.b = f + 2;
      t.wb = u - f;
      t.wa = 1 - t.wb;
      if (t.a < 1) {
         t.a = 1;
         t.wa = 0;
         t.wb = 1;
         t.b = 1;
      }
      if (t.b > n) {
         t.b = n;
         t.wa = 1;
         t.wb = 0;
      }
      return t;
   };
   const Axis x = axis(*src.GetXaxis(), qx), y = axis(*src.GetYaxis(), qy);
   if (x.near == 0 || y.near == 0 || src.GetBinContent(x.near, y.near) == 0)
      return 0;
   double s = 0, ws = 0;
   bool missing = false;
   for (const auto &[i, wi] : {std::pair<int, double>{x.a, x.wa}, {x.b, x.wb}})
      for (const auto &[j, wj] : {std::pair<int, double>{y.a, y.wa}, {y.b, y.wb}}) {
         const double w = wi * wj, c = src.GetBinContent(i, j);
         if (w == 0)
            continue;
         if (c == 0) {
            missing = true;
            continue;
         }
         s += w * c;
         ws += w;
      }
   return missing ? s / ws : s;
}

TEST(RasterResample, EveryPixelFollowsTheRuleAtAnyScale)
{
   // A map with 15% holes onto grids finer, coarser (a little and by more
   // than three pixels a pixel, so that eight output columns span more than
   // sixteen source cells), wider than the source, and mirrored: every
   // pixel against the rule written out plainly. Columns are read in groups
   // of eight in some builds, so the grids have groups whose pairs sit close
   // together, far apart, beyond the source's edge and in reverse order.
   const auto src = noisy(240, -12, 12, 60, 0, 6, 5, false);
   struct Case {
      const char *name;
      int nx;
      double x0, x1;
      int ny;
      double y0, y1;
      double sx; // 0: Resample onto the grid; else Rescale(sx, 1) of the source
   };
   const Case cases[] = {
      {"coarser by 1.18", 204, -12, 12, 51, 0, 6, 0}, {"coarser by 3.3", 73, -12, 12, 18, 0, 6, 0},
      {"finer by 1.7", 408, -12, 12, 102, 0, 6, 0},   {"wider than the source", 301, -14.3, 14.1, 70, -0.5, 6.6, 0},
      {"mirrored", 240, -12, 12, 60, 0, 6, -1.37},
   };
   for (const Case &c : cases) {
      std::unique_ptr<Raster> out;
      if (c.sx == 0) {
         out = make(c.nx, c.x0, c.x1, c.ny, c.y0, c.y1, [](double, double) { return 0.0; });
         out->Resample(src.get());
      } else {
         out = std::make_unique<Raster>(*src);
         out->SetDirectory(nullptr);
         out->Rescale(c.sx, 1, 1);
      }
      long values = 0, zeros = 0;
      for (int j = 1; j <= out->GetNbinsY(); ++j)
         for (int i = 1; i <= out->GetNbinsX(); ++i) {
            const double x = out->GetXaxis()->GetBinCenter(i), y = out->GetYaxis()->GetBinCenter(j);
            const double want = ruleAt(*src, c.sx == 0 ? x : x / c.sx, y), v = out->GetBinContent(i, j);
            if (want == 0) {
               ASSERT_EQ(v, 0) << c.name << " " << i << "," << j;
               ++zeros;
            } else {
               ASSERT_NEAR(v, want, 1e-12 * (1 + std::abs(want))) << c.name << " " << i << "," << j;
               ++values;
            }
         }
      EXPECT_GT(values, zeros) << c.name;
      EXPECT_GT(zeros, 0) << c.name;
      EXPECT_TRUE(statsMatchContents(*out)) << c.name;
   }
}

TEST(RasterResample, ZeroNearestPixelKeepsItsSign)
{
   // Excluded pixels stored as +0 and as -0 at random, a third of the map,
   // so that every position of a group of eight output columns meets both:
   // a pixel whose nearest source pixel is zero is that zero, sign and all
   // (some builds keep that sign as a flag of their own, apart from the
   // value). Grids coarser, finer and much coarser than the source.
   const auto src = noisy(240, -12, 12, 60, 0, 6, 11, false);
   punchZeros(*src, 5, 6);
   const int widths[][2] = {{204, 51}, {408, 102}, {73, 18}};
   for (const auto &w : widths) {
      auto out = make(w[0], -12, 12, w[1], 0, 6, [](double, double) { return 7.0; });
      out->Resample(src.get());
      long plus = 0, minus = 0;
      for (int j = 1; j <= w[1]; ++j)
         for (int i = 1; i <= w[0]; ++i) {
            const int nx = nearestBin(*src->GetXaxis(), out->GetXaxis()->GetBinCenter(i)),
                      ny = nearestBin(*src->GetYaxis(), out->GetYaxis()->GetBinCenter(j));
            if (nx <= 0 || ny <= 0 || src->GetBinContent(nx, ny) != 0)
               continue;
            const double want = src->GetBinContent(nx, ny), v = out->GetBinContent(i, j);
            ASSERT_TRUE(same(v, want)) << w[0] << " " << i << "," << j << ": " << v << " for " << want;
            ++(std::signbit(want) ? minus : plus);
         }
      EXPECT_GT(plus, w[0] * w[1] / 8) << w[0];
      EXPECT_GT(minus, w[0] * w[1] / 8) << w[0];
      EXPECT_TRUE(statsMatchContents(*out)) << w[0];
   }
}

TEST(RasterRotate, EveryPixelFollowsTheRuleWhicheverWayTheRowsRun)
{
   // A noisy map with holes stored as +0 and -0 (a fifth of the pixels, so
   // every position of a group of eight output columns meets values, both
   // zeros and rims of holes), on pixels that are not square and a width
   // that is no multiple of eight, turned about a point off its centre by
   // angles in all four quadrants: output rows then run up and down the
   // source, forwards and backwards, and whole groups of columns fall
   // outside it. Every pixel against the rule written out plainly; a pixel
   // whose nearest source pixel is a zero is that zero, sign and all.
   const auto src = noisy(203, -3, 7, 150, -2, 5.5, 23, false);
   punchZeros(*src, 9, 10);
   const double cx = 3.3, cy = 0.9;
   for (double angle : {0.3, 1.9, -0.7, -2.6, 3.1, 1e-3}) {
      Raster out(*src);
      out.SetDirectory(nullptr);
      out.Rotate(0, cx, cy, angle);
      const double co = std::cos(angle), si = std::sin(angle);
      long values = 0, zeros = 0, minus = 0, outside = 0;
      for (int j = 1; j <= 150; ++j)
         for (int i = 1; i <= 203; ++i) {
            const double x = out.GetXaxis()->GetBinCenter(i), y = out.GetYaxis()->GetBinCenter(j);
            const double qx = cx + co * (x - cx) + si * (y - cy), qy = cy - si * (x - cx) + co * (y - cy);
            const double want = ruleAt(*src, qx, qy), v = out.GetBinContent(i, j);
            const std::string where = std::to_string(angle) + " " + std::to_string(i) + "," + std::to_string(j);
            if (want != 0) {
               ASSERT_NEAR(v, want, 1e-12 * (1 + std::abs(want))) << where;
               ++values;
               continue;
            }
            ASSERT_EQ(v, 0) << where;
            ++zeros;
            const int nx = nearestBin(*src->GetXaxis(), qx), ny = nearestBin(*src->GetYaxis(), qy);
            if (nx == 0 || ny == 0) {
               ASSERT_FALSE(std::signbit(v)) << where;
               ++outside;
            } else if (nx > 0 && ny > 0 && src->GetBinContent(nx, ny) == 0) {
               ASSERT_TRUE(same(v, src->GetBinContent(nx, ny))) << where;
               minus += std::signbit(v);
            }
         }
      EXPECT_GT(values, 10000) << angle;
      EXPECT_GT(minus, 1000) << angle;
      if (std::abs(angle) > 0.1)
         EXPECT_GT(outside, 1000) << angle;
      EXPECT_TRUE(statsMatchContents(out)) << angle;
   }
}

TEST(RasterResample, VariableBinSourceByPosition)
{
   TDirectory::TContext ctx(nullptr);
   std::vector<double> edges;
   for (int k = 0; k <= 40; ++k)
      edges.push_back(4.0 * k * k / 1600.0); // narrow bins near 0, wide near 4
   TH2D h("var", "", 40, edges.data(), 20, 0, 2);
   auto f = [](double x, double y) { return 3 + x + 0.5 * y; };
   for (int j = 1; j <= 20; ++j)
      for (int i = 1; i <= 40; ++i)
         h.SetBinContent(i, j, f(h.GetXaxis()->GetBinCenter(i), h.GetYaxis()->GetBinCenter(j)));
   auto r = make(50, -0.5, 4.5, 10, 0, 2, [](double, double) { return 0.0; });
   r->Resample(&h);
   for (int j = 1; j <= 10; ++j)
      for (int i = 1; i <= 50; ++i) {
         const double x = r->GetXaxis()->GetBinCenter(i), y = r->GetYaxis()->GetBinCenter(j);
         const double v = r->GetBinContent(i, j);
         if (x < 0 || x > 4)
            EXPECT_EQ(v, 0) << i << "," << j;
         else if (x > h.GetXaxis()->GetBinCenter(1) && x < h.GetXaxis()->GetBinCenter(40) && y > 0.05 && y < 1.95)
            EXPECT_NEAR(v, f(x, y), 1e-12) << i << "," << j;
         else
            EXPECT_NE(v, 0) << i << "," << j;
      }
}

TEST(RasterTransform, BadArgumentsPrintOneLineAndChangeNothing)
{
   TDirectory::TContext ctx(nullptr);
   TH2D empty("empty", "", 3, 0, 1, 3, 0, 1);
   empty.SetBinsLength(0); // axes but no content array: a map of no bins
   TH2D other("other", "", 3, 0, 1, 3, 0, 1);
   struct Case {
      const char *prefix;
      std::function<void(Raster &)> op;
   };
   const std::vector<Case> cases = {
      {"Shift", [](Raster &r) { r.Shift(kNaN, 0, 0); }},
      {"Shift", [](Raster &r) { r.Shift(0, kInf, 0); }},
      {"Shift", [](Raster &r) { r.Shift(0, 0, kNaN); }},
      {"Rotate", [](Raster &r) { r.Rotate(2, 0, 0, 0.1); }},
      {"Rotate", [](Raster &r) { r.Rotate(-1, 0, 0, 0.1); }},
      {"Rotate", [](Raster &r) { r.Rotate(0, 0, 0, kNaN); }},
      {"Rotate", [](Raster &r) { r.Rotate(0, kInf, 0, 0.1); }},
      {"Rescale", [](Raster &r) { r.Rescale(0, 1, 1); }},
      {"Rescale", [](Raster &r) { r.Rescale(1, 0, 1); }},
      {"Rescale", [](Raster &r) { r.Rescale(kNaN, 1, 1); }},
      {"Rescale", [](Raster &r) { r.Rescale(1, -kInf, 1); }},
      {"Rescale", [](Raster &r) { r.Rescale(1, 1, kNaN); }},
      {"Mask", [](Raster &r) { r.Mask(nullptr, 0, 0); }},
      {"Mask", [&](Raster &r) { r.Mask(&other, 2, 0); }},
      {"Mask", [&](Raster &r) { r.Mask(&empty, 0, 0); }},
      {"Resample", [](Raster &r) { r.Resample(nullptr); }},
      {"Resample", [&](Raster &r) { r.Resample(&empty); }},
      {"Add", [](Raster &r) { EXPECT_FALSE(r.Add((const TH1 *)nullptr, 1.0)); }},
      {"Add", [&](Raster &r) { EXPECT_FALSE(r.Add(&other, 1.0)); }},
      {"Add", [&](Raster &r) { EXPECT_FALSE(r.Add(&empty, 1.0)); }},
      {"Add", [&](Raster &r) { EXPECT_FALSE(r.Add(&r, kNaN)); }},
   };
   for (const auto &c : cases) {
      auto r = noisy(8, 0, 1, 6, 0, 1, 2);
      Probe p(*r);
      p.SetDirectory(nullptr);
      p.UpdateStats();
      Raster before(p);
      before.SetDirectory(nullptr);
      std::string printed;
      const std::string out = tst::captureStderr([&] { printed = tst::captureStdout([&] { c.op(p); }); });
      EXPECT_EQ(printed, "") << c.prefix << ": error lines go to ROOT's error handler, not standard output";
      const std::string head = std::string("Error in <Raster::") + c.prefix + ">: ";
      EXPECT_EQ(out.rfind(head, 0), 0u) << c.prefix << ": " << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
      EXPECT_TRUE(sameContents(p, before)) << out;
      EXPECT_TRUE(sameStats(storedStats(p), storedStats(before))) << out;
   }
}

TEST(RasterTransform, ErrorLinesNameTheBadValue)
{
   auto r = noisy(4, 0, 1, 4, 0, 1, 2);
   EXPECT_NE(tst::captureStderr([&] { r->Rotate(7, 0, 0, 1); }).find("mode 7"), std::string::npos);
   EXPECT_NE(tst::captureStderr([&] { r->Rescale(0, 2, 1); }).find("(0, 2, 1)"), std::string::npos);
   EXPECT_NE(tst::captureStderr([&] { r->Mask(r.get(), 5, 0); }).find("mode 5"), std::string::npos);
   TH2D other("otherAdd", "", 3, 0, 1, 2, 0, 1);
   other.SetDirectory(nullptr);
   EXPECT_NE(tst::captureStderr([&] { r->Add(&other, 1); }).find("\"otherAdd\" has 3 x 2 bins, this map has 4 x 4"),
             std::string::npos);
}

TEST(RasterTransform, ErrorLinesGoThroughROOTsErrorHandler)
{
   auto r = noisy(4, 0, 1, 4, 0, 1, 2);
   const Int_t saved = gErrorIgnoreLevel;
   gErrorIgnoreLevel = kFatal; // as a user silences TH1's errors
   const std::string quiet = tst::captureStderr([&] { r->Rotate(7, 0, 0, 1); });
   gErrorIgnoreLevel = saved;
   EXPECT_EQ(quiet, "");
   const std::string line = tst::captureStderr([&] { r->Rotate(7, 0, 0, 1); });
   EXPECT_EQ(line.rfind("Error in <Raster::Rotate>: ", 0), 0u) << line;
   EXPECT_NE(line.find("mode 7"), std::string::npos) << line;
}

// ---- Pixel-value operations -----------------------------------------------------

TEST(RasterThreshold, SetsPixelsBelowTheLevelAndRepeats)
{
   struct Case {
      std::vector<std::pair<double, double>> calls; // (level, value)
      std::vector<std::string> expect;
   };
   const std::vector<Case> cases = {
      {{{3, 0}}, {"..34", "n.95", ".3.."}},
      {{{2, 0}, {3, 0}, {4, 0}}, {"...4", "n.95", "...."}},
      {{{3, 1}}, {"##34", "n#95", "#3##"}},
      {{{3, 1}, {2, 0}}, {"..34", "n.95", ".3.."}}, // the 1s set first fall below 2
      {{{kNaN, 0}}, {"#234", "n.95", ".3.2"}}, // nothing is below NaN
      {{{-kInf, 0}}, {"#234", "n.95", ".3.2"}},
      {{{kInf, 7}}, {"7777", "n777", "7777"}}, // NaN is never below
   };
   for (const auto &c : cases) {
      auto r = picture({"1234", "n.95", ".3.2"});
      for (const auto &call : c.calls)
         r->Threshold(call.first, call.second);
      EXPECT_EQ(pictureOf(*r), c.expect);
      EXPECT_TRUE(statsMatchContents(*r));
   }
}

TEST(RasterPointwise, EveryLanePositionGetsTheRulesBits)
{
   // Pixels that change and pixels that stay at every position of the
   // kernels' groups of four and eight (widths 1 to 19, odd and even rows),
   // with +0, -0, NaN of both signs and values already equal to the one
   // written: each pixel must hold exactly the bits of the plain rule, so
   // -0 stays -0 and a written -0 is -0, wherever the pixel lies in its row.
   const double kinds[] = {1.0, -1.0, 0.0, -0.0, kNaN, -kNaN, 0.25, 2.0, -0.0, 0.5};
   const int nk = (int)std::size(kinds);
   auto bits = [](double v) {
      std::uint64_t b;
      std::memcpy(&b, &v, sizeof(b));
      return b;
   };
   struct Case {
      const char *name;
      std::function<void(Raster &, const Raster &)> op;
      std::function<double(double, double)> rule; // (pixel, other map's pixel)
   };
   const std::vector<Case> cases = {
      {"Threshold(0.5, 0)", [](Raster &r, const Raster &) { r.Threshold(0.5, 0.0); },
       [](double v, double) { return v < 0.5 ? 0.0 : v; }},
      {"Threshold(0.5, -0)", [](Raster &r, const Raster &) { r.Threshold(0.5, -0.0); },
       [](double v, double) { return v < 0.5 ? -0.0 : v; }},
      {"Threshold(0, -0)", [](Raster &r, const Raster &) { r.Threshold(0.0, -0.0); },
       [](double v, double) { return v < 0.0 ? -0.0 : v; }},
      {"Threshold(3, NaN)", [](Raster &r, const Raster &) { r.Threshold(3.0, kNaN); },
       [](double v, double) { return v < 3.0 ? kNaN : v; }},
      {"Threshold(1, 0.25)", [](Raster &r, const Raster &) { r.Threshold(1.0, 0.25); },
       [](double v, double) { return v < 1.0 ? 0.25 : v; }},
      {"Mask(0, -0)", [](Raster &r, const Raster &m) { r.Mask(&m, 0, -0.0); },
       [](double v, double m) { return m == 0 ? -0.0 : v; }},
      {"Mask(1, -0)", [](Raster &r, const Raster &m) { r.Mask(&m, 1, -0.0); },
       [](double v, double m) { return m != 0 ? -0.0 : v; }},
      {"Add(-0)", [](Raster &r, const Raster &o) { r.Add(&o, -0.0); },
       [](double v, double o) { return v + -0.0 * o; }},
   };
   for (int nx = 1; nx <= 19; ++nx)
      for (const auto &c : cases) {
         const int ny = 7;
         auto r = make(nx, 0, 1, ny, 0, 1, [](double, double) { return 0.0; });
         auto o = make(nx, 0, 1, ny, 0, 1, [](double, double) { return 0.0; });
         for (int j = 1; j <= ny; ++j)
            for (int i = 1; i <= nx; ++i) {
               r->SetBinContent(i, j, kinds[(i * 7 + j * 3) % nk]);
               o->SetBinContent(i, j, kinds[(i * 5 + j) % nk]);
            }
         Raster before(*r);
         before.SetDirectory(nullptr);
         c.op(*r, *o);
         for (int j = 1; j <= ny; ++j)
            for (int i = 1; i <= nx; ++i) {
               const double want = c.rule(before.GetBinContent(i, j), o->GetBinContent(i, j));
               ASSERT_EQ(bits(r->GetBinContent(i, j)), bits(want))
                  << c.name << ", width " << nx << ", pixel " << i << "," << j << ": " << r->GetBinContent(i, j)
                  << " for " << want;
            }
      }
}

TEST(RasterFlood, SetsPixelsWhoseCentresLieInTheClosedBox)
{
   auto centre = [](int i) {
      TH2D h("c", "", 10, 0, 1, 10, 0, 1);
      h.SetDirectory(nullptr);
      return h.GetXaxis()->GetBinCenter(i);
   };
   struct Case {
      double x1, y1, x2, y2;
      int i1, i2, j1, j2; // expected columns and rows set (empty when i1 > i2)
   };
   const Case cases[] = {
      {centre(3), centre(4), centre(6), centre(7), 3, 6, 4, 7},             // edges on centres: included
      {std::nextafter(centre(3), 1.0), 0, centre(6), 0.5, 4, 6, 1, 5},     // just past a centre: excluded
      {-kInf, -kInf, kInf, kInf, 1, 10, 1, 10},
      {-kInf, 0.72, kInf, kInf, 1, 10, 8, 10},
      {0.6, 0, 0.4, 1, 1, 0, 1, 10},     // x1 > x2: empty
      {kNaN, 0, 1, 1, 1, 0, 1, 10},      // NaN bound: empty
      {2, 2, 3, 3, 1, 0, 1, 0},          // beyond the map
      {0.01, 0.01, 0.02, 0.02, 1, 0, 1, 0}, // between centres
   };
   for (const auto &c : cases) {
      auto r = make(10, 0, 1, 10, 0, 1, [](double x, double) { return x < 0.5 ? 0.0 : -1.0; });
      Raster *back = r->Flood(2.5, c.x1, c.y1, c.x2, c.y2);
      EXPECT_EQ(back, r.get());
      for (int j = 1; j <= 10; ++j)
         for (int i = 1; i <= 10; ++i) {
            const bool in = i >= c.i1 && i <= c.i2 && j >= c.j1 && j <= c.j2;
            const double expect = in ? 2.5 : (i <= 5 ? 0.0 : -1.0);
            ASSERT_EQ(r->GetBinContent(i, j), expect) << "box " << c.x1 << "," << c.y1 << "," << c.x2 << ","
                                                      << c.y2 << " pixel " << i << "," << j;
         }
      EXPECT_TRUE(statsMatchContents(*r));
   }
}

TEST(RasterMask, BothModesOnTheSameGrid)
{
   auto mask = picture({"#.n", "..2"});
   struct Case {
      int mode;
      double value;
      std::vector<std::string> expect;
   };
   const Case cases[] = {
      {0, 0, {"3.5", "..5"}}, {1, 0, {".4.", "6#."}}, {0, 1, {"3#5", "##5"}}, {1, 1, {"#4#", "6##"}}};
   for (const auto &c : cases) {
      auto r = picture({"345", "615"});
      r->Mask(mask.get(), c.mode, c.value);
      EXPECT_EQ(pictureOf(*r), c.expect) << "mode " << c.mode << " value " << c.value;
      EXPECT_TRUE(statsMatchContents(*r));
   }
}

TEST(RasterMask, OtherGridIsLookedUpByPositionAndIsZeroOutside)
{
   // The mask covers [0, 1] x [0, 1] with 4 x 4 bins, the map [-0.5, 1.5] in
   // 10 x 10: pixels outside the mask read 0; a centre on the mask's upper
   // edge belongs to its last bin.
   auto mask = make(4, 0, 1, 4, 0, 1, [](double x, double y) { return x + y > 1 ? 1.0 : 0.0; });
   for (int mode : {0, 1}) {
      auto r = make(10, -0.5, 1.5, 10, -0.5, 1.5, [](double, double) { return 9.0; });
      r->Mask(mask.get(), mode, -3);
      for (int j = 1; j <= 10; ++j)
         for (int i = 1; i <= 10; ++i) {
            const double x = r->GetXaxis()->GetBinCenter(i), y = r->GetYaxis()->GetBinCenter(j);
            const bool inside = x >= 0 && x <= 1 && y >= 0 && y <= 1;
            const int bx = std::min(mask->GetXaxis()->FindFixBin(x), 4);
            const int by = std::min(mask->GetYaxis()->FindFixBin(y), 4);
            const double m = inside ? mask->GetBinContent(bx, by) : 0.0;
            const bool set = mode == 0 ? m == 0 : m != 0;
            ASSERT_EQ(r->GetBinContent(i, j), set ? -3.0 : 9.0) << "mode " << mode << " pixel " << i << "," << j;
         }
   }
}

TEST(RasterAdd, AddsScaledMapPixelByPixel)
{
   auto r = picture({"12", "3."});
   auto h = picture({"21", ".1"});
   EXPECT_TRUE(r->Add(h.get(), 2.0));
   EXPECT_EQ(pictureOf(*r), (std::vector<std::string>{"54", "32"}));
   EXPECT_TRUE(statsMatchContents(*r));
   EXPECT_TRUE(flowsZero(*r));

   // Adding itself, a TH2F (read through GetBinContent) and a map with the
   // same bin counts on another range: all pixel by pixel.
   EXPECT_TRUE(r->Add(r.get(), -0.5));
   EXPECT_EQ(r->GetBinContent(1, 2), 2.5);
   TH2F f("f", "", 2, 10, 20, 2, 5, 6);
   f.SetDirectory(nullptr);
   f.SetBinContent(1, 2, 1.5);
   f.SetBinContent(0, 0, 100); // a flow bin is not added
   EXPECT_TRUE(r->Add(&f, 1.0));
   EXPECT_EQ(r->GetBinContent(1, 2), 4.0);
   EXPECT_EQ(r->GetBinContent(0, 0), 0.0);
   EXPECT_TRUE(statsMatchContents(*r));
}

// ---- Islands --------------------------------------------------------------------

TEST(RasterDespeckle, CountsAndClearsIslandsOnFixtures)
{
   struct Case {
      const char *name;
      std::vector<std::string> pic;
      int n, left;
      std::vector<std::string> after; // empty: unchanged
   };
   const std::vector<Case> cases = {
      {"corner contact does not join", {"#.", ".#"}, 0, 2, {}},
      {"sides join", {"##.", ".##"}, 0, 1, {}},
      {"NaN is non-zero", {"#n#", "..."}, 0, 1, {}},
      {"rows do not wrap", {"...#", "#..."}, 0, 2, {}},
      {"U shape merges late", {"#.#.#", "#.#.#", "#####"}, 0, 1, {}},
      {"comb merges through the spine", {"#.#.#.#", "#######", "#.#.#.#"}, 0, 1, {}},
      {"spiral", {"#####", "....#", "###.#", "#...#", "#####"}, 0, 1, {}},
      {"empty map", {"...", "..."}, 0, 0, {}},
      {"full map", {"###", "###"}, 5, 1, {}},
      {"negative n clears nothing", {"#.#", "..."}, -3, 2, {}},
      {"n = 1 clears single pixels", {"#.##", "....", "n.#."}, 1, 1, {"..##", "....", "...."}},
      {"island of exactly n goes", {"###.#", ".....", "####."}, 3, 1, {".....", ".....", "####."}},
      {"island of n + 1 stays", {"###.#", "....#", "####."}, 1, 3, {"###.#", "....#", "####."}},
      {"values kept on survivors", {"59..", "...3", "n..."}, 1, 1, {"59..", "....", "...."}},
   };
   for (const auto &c : cases) {
      auto r = picture(c.pic);
      EXPECT_EQ(r->Despeckle(c.n), c.left) << c.name;
      EXPECT_EQ(pictureOf(*r), c.after.empty() ? c.pic : c.after) << c.name;
      EXPECT_TRUE(statsMatchContents(*r)) << c.name;
   }
}

TEST(RasterDespeckle, AgreesWithAFloodFillCountOnRandomMaps)
{
   // Reference: breadth-first flood fill through pixel sides.
   auto islands = [](const Raster &r) {
      const int nx = r.GetNbinsX(), ny = r.GetNbinsY();
      std::vector<int> label((nx + 2) * (ny + 2), -1), sizes;
      for (int j = 1; j <= ny; ++j)
         for (int i = 1; i <= nx; ++i) {
            if (r.GetBinContent(i, j) == 0 || label[i + (nx + 2) * j] >= 0)
               continue;
            const int id = (int)sizes.size();
            sizes.push_back(0);
            std::queue<std::pair<int, int>> q;
            q.emplace(i, j);
            label[i + (nx + 2) * j] = id;
            while (!q.empty()) {
               auto [a, b] = q.front();
               q.pop();
               ++sizes[id];
               const int d[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
               for (auto &s : d) {
                  const int u = a + s[0], v = b + s[1];
                  if (u < 1 || u > nx || v < 1 || v > ny || r.GetBinContent(u, v) == 0 ||
                      label[u + (nx + 2) * v] >= 0)
                     continue;
                  label[u + (nx + 2) * v] = id;
                  q.emplace(u, v);
               }
            }
         }
      return std::make_pair(label, sizes);
   };
   for (double density : {0.45, 0.59, 0.7}) {
      std::mt19937 g(unsigned(density * 100));
      std::uniform_real_distribution<double> u(0, 1);
      auto r = make(90, 0, 1, 70, 0, 1, [&](double, double) { return u(g) < density ? 1.0 + u(g) : 0.0; });
      const auto ref = islands(*r);
      Raster copy(*r);
      copy.SetDirectory(nullptr);
      EXPECT_EQ(copy.Despeckle(0), (int)ref.second.size()) << density;
      for (int n : {1, 4, 30}) {
         Raster c(*r);
         c.SetDirectory(nullptr);
         int left = 0;
         for (int s : ref.second)
            left += s > n;
         EXPECT_EQ(c.Despeckle(n), left) << density << " n " << n;
         for (int j = 1; j <= 70; ++j)
            for (int i = 1; i <= 90; ++i) {
               const int id = ref.first[i + 92 * j];
               const double expect = id >= 0 && ref.second[id] > n ? r->GetBinContent(i, j) : 0.0;
               ASSERT_EQ(c.GetBinContent(i, j), expect) << density << " n " << n << " " << i << "," << j;
            }
      }
   }
}

// ---- Bookkeeping ----------------------------------------------------------------

TEST(RasterStats, UpdateStatsGivesWhatResetStatsGives)
{
   // Plain maps get the sums to rounding; where ResetStats would sum other
   // bins (a range, flows, errors) it is used, so the stats are its own.
   struct Case {
      const char *name;
      std::function<void(Probe &)> setup;
      bool exact;
   };
   const std::vector<Case> cases = {
      {"plain", [](Probe &) {}, false},
      {"all zero", [](Probe &p) { p.Reset(); }, false},
      {"axis range set", [](Probe &p) { p.GetXaxis()->SetRange(3, 20); }, true},
      {"flows counted", [](Probe &p) { p.SetStatOverflows(TH1::kConsider); }, true},
      {"with errors", [](Probe &p) { p.Sumw2(); }, true},
   };
   for (bool withNaN : {false, true})
      for (const auto &c : cases) {
         auto r = noisy(37, -3, 4, 29, 1, 2, 13, withNaN);
         Probe p(*r);
         p.SetDirectory(nullptr);
         c.setup(p);
         p.SetEntries(12345);
         p.UpdateStats();
         EXPECT_TRUE(statsMatchContents(p)) << c.name << ", NaN pixels " << withNaN;
         if (c.exact)
            EXPECT_TRUE(sameStats(storedStats(p), resetStats(p))) << c.name << ", NaN pixels " << withNaN;
      }
}

TEST(RasterStats, EveryOperationLeavesStatsOfItsContentsAndFlowsAtZero)
{
   struct Case {
      const char *name;
      std::function<void(Raster &)> op;
   };
   auto other = noisy(40, -1, 5, 30, -2, 2, 99, false);
   const std::vector<Case> cases = {
      {"Shift", [](Raster &r) { r.Shift(0.13, -0.2, 0.5); }},
      {"Shift dz", [](Raster &r) { r.Shift(0, 0, -0.25); }},
      {"Rotate", [](Raster &r) { r.Rotate(0, 1, 0.5, 0.7); }},
      {"Rescale", [](Raster &r) { r.Rescale(0.8, 1.3, 2); }},
      {"Rescale sz", [](Raster &r) { r.Rescale(1, 1, 2); }},
      {"Resample", [&](Raster &r) { r.Resample(other.get()); }},
      {"Mask other grid", [&](Raster &r) { r.Mask(other.get(), 0, 0); }},
      {"Mask same grid", [](Raster &r) { Raster m(r); m.SetDirectory(nullptr); m.Threshold(1); r.Mask(&m, 1, 0.5); }},
      {"Add", [](Raster &r) { Raster m(r); m.SetDirectory(nullptr); r.Add(&m, 0.5); }},
      {"Threshold", [](Raster &r) { r.Threshold(0.9, -1); }},
      {"Flood", [](Raster &r) { r.Flood(2, 0, -1, 1, 0); }},
      {"Despeckle", [](Raster &r) { r.Despeckle(3); }},
   };
   for (const auto &c : cases) {
      auto r = noisy(50, -2, 3, 40, -1, 1, 57, false);
      r->SetBinContent(0, 3, 8);   // a stray flow bin
      r->SetBinContent(51, 41, 8); // and another
      c.op(*r);
      EXPECT_TRUE(flowsZero(*r)) << c.name;
      EXPECT_TRUE(statsMatchContents(*r)) << c.name;
   }
}

TEST(RasterStats, OperationsSumTheirRowsAsUpdateStatsDoes)
{
   // The operations sum their rows while making them (four-wide vectors,
   // two rows side by side), UpdateStats sums the finished contents one row
   // after the other: both must add the same numbers in the same order, so
   // the statistics agree bit for bit. Widths of every remainder modulo 4,
   // odd and even row counts, one thread and several (on grids large enough
   // to be shared).
   struct Case {
      const char *name;
      std::function<void(Raster &, const Raster &)> op;
   };
   const std::vector<Case> cases = {
      {"Threshold", [](Raster &r, const Raster &) { r.Threshold(1.0, -0.5); }},
      {"Add", [](Raster &r, const Raster &o) { r.Add(&o, 0.7); }},
      {"Mask", [](Raster &r, const Raster &o) { r.Mask(&o, 1, 0.25); }},
      {"Rotate", [](Raster &r, const Raster &) { r.Rotate(1, 0.1, -0.2, 0.4); }},
      {"Rescale", [](Raster &r, const Raster &) { r.Rescale(1.07, 0.93, 1.5); }},
      {"Shift", [](Raster &r, const Raster &) { r.Shift(0.031, -0.017, 0.25); }},
      {"Resample", [](Raster &r, const Raster &) {
          auto src = noisy(r.GetNbinsX() * 6 / 5 + 1, -1, 6, r.GetNbinsY() * 6 / 5 + 1, -1, 5, 5, false);
          r.Resample(src.get());
       }},
   };
   const int sizes[][2] = {{33, 17}, {34, 18}, {35, 5}, {36, 6}, {1, 3}, {601, 601}, {1501, 1401}};
   tst::ThreadSetting threadSetting; // put back when the test ends
   for (const char *threads : {"1", "5"})
      for (const auto &sz : sizes)
         for (const auto &c : cases) {
            const std::string name = c.name;
            if (sz[0] > 1000 && (threads[0] == '1' || (name != "Threshold" && name != "Add" && name != "Mask")))
               continue; // the largest grid for the pointwise operations' threads only
            threadSetting.set(threads);
            auto r = noisy(sz[0], -1, 6, sz[1], -1, 5, 11, false), o = noisy(sz[0], -1, 6, sz[1], -1, 5, 12, false);
            c.op(*r, *o);
            const std::vector<double> made = storedStats(*r);
            Probe again(*r);
            again.SetDirectory(nullptr);
            again.UpdateStats();
            const std::string what = std::string(c.name) + " " + std::to_string(sz[0]) + " x " +
                                     std::to_string(sz[1]) + ", threads " + threads;
            ASSERT_NE(made[0], 0.0) << what;
            EXPECT_EQ(std::memcmp(made.data(), storedStats(again).data(), 8 * sizeof(double)), 0) << what;
         }
}

TEST(RasterThreads, ManyThreadsGiveWhatOneThreadGivesBitForBit)
{
   // Maps large enough to be shared among threads (noisy values with
   // scattered zeros; no NaN, which would make every sum NaN), and variable
   // bins for the searches;
   // the same operation with TANDEM_THREADS=1 and =5 must give the same
   // contents and statistics bit for bit (and Divergence the same figure).
   // The pointwise operations are shared from 2M pixels, the others from
   // 256k: each case runs on a grid above its own limit.
   struct Case {
      const char *name;
      int nx, ny;
      // the operand, and two more maps on its grid
      std::function<double(Raster &, const Raster &, const Raster &)> op;
   };
   auto source = noisy(1000, -1, 9, 640, -1, 7, 7, false);
   const std::vector<Case> cases = {
      {"Shift", 800, 700, [](Raster &r, const Raster &, const Raster &) { r.Shift(0.0123, -0.0456, 0.5); return 0.0; }},
      {"Shift whole pixels", 800, 700,
       [](Raster &r, const Raster &, const Raster &) { r.Shift(0.02, -0.04, 0); return 0.0; }},
      {"Rotate", 800, 700, [](Raster &r, const Raster &, const Raster &) { r.Rotate(0, 4, 3, 0.3); return 0.0; }},
      {"Rescale", 800, 700, [](Raster &r, const Raster &, const Raster &) { r.Rescale(1.1, 0.95, 2); return 0.0; }},
      {"Resample", 800, 700,
       [&](Raster &r, const Raster &, const Raster &) { r.Resample(source.get()); return 0.0; }},
      {"Divergence", 800, 700, [](Raster &r, const Raster &o, const Raster &) { return r.Divergence(&r, &o); }},
      {"Threshold", 1500, 1400,
       [](Raster &r, const Raster &, const Raster &) { r.Threshold(1.2, -0.5); return 0.0; }},
      {"Add", 1500, 1400, [](Raster &r, const Raster &o, const Raster &) { r.Add(&o, -0.7); return 0.0; }},
      {"Mask", 1500, 1400, [](Raster &r, const Raster &, const Raster &m) { r.Mask(&m, 0, 2.5); return 0.0; }},
   };
   tst::ThreadSetting threadSetting; // put back when the test ends
   for (bool variable : {false, true})
      for (const auto &c : cases) {
         if (variable && c.nx > 1000)
            continue; // the pointwise operations read no positions
         auto r = noisy(c.nx, 0, 8, c.ny, 0, 7, 21, false), other = noisy(c.nx, 0, 8, c.ny, 0, 7, 33, false),
              mask = noisy(c.nx, 0, 8, c.ny, 0, 7, 34, false);
         if (variable) {
            // the same grid with variable bins (every edge given)
            std::vector<double> ex(c.nx + 1), ey(c.ny + 1);
            for (int i = 0; i <= c.nx; ++i)
               ex[i] = i * 8.0 / c.nx + (i > 0 && i < c.nx ? 0.2 * 8.0 / c.nx * std::sin(i) : 0.0);
            for (int j = 0; j <= c.ny; ++j)
               ey[j] = j * 7.0 / c.ny;
            for (Raster *m : {r.get(), other.get(), mask.get()}) {
               m->GetXaxis()->Set(c.nx, ex.data());
               m->GetYaxis()->Set(c.ny, ey.data());
            }
         }
         Raster one(*r), many(*r);
         one.SetDirectory(nullptr);
         many.SetDirectory(nullptr);
         threadSetting.set("1");
         const double figureOne = c.op(one, *other, *mask);
         threadSetting.set("5");
         const double figureMany = c.op(many, *other, *mask);
         const std::string what = std::string(c.name) + (variable ? ", variable bins" : "");
         EXPECT_EQ(std::memcmp(&figureOne, &figureMany, sizeof(double)), 0) << what;
         EXPECT_NE(std::memcmp(one.GetArray(), r->GetArray(), sizeof(double) * r->GetNcells()), 0) << what;
         EXPECT_EQ(std::memcmp(one.GetArray(), many.GetArray(), sizeof(double) * r->GetNcells()), 0) << what;
         EXPECT_EQ(std::memcmp(storedStats(one).data(), storedStats(many).data(), 8 * sizeof(double)), 0) << what;
      }
}

TEST(RasterInput, EmptyMapsAndNaNContentsGiveDefinedResults)
{
   // A map of no bins: every operation is a harmless no-op.
   Raster e(*noisy(4, 0, 1, 4, 0, 1, 1));
   e.SetDirectory(nullptr);
   e.SetBinsLength(0);
   e.Shift(1, 1, 1);
   e.Rotate(0, 0, 0, 1);
   e.Rescale(2, 2, 2);
   e.Threshold(1, 0);
   EXPECT_EQ(e.Flood(1, -kInf, -kInf, kInf, kInf), &e);
   EXPECT_EQ(e.Despeckle(0), 0);
   auto r = noisy(5, 0, 1, 5, 0, 1, 1);
   e.Mask(r.get(), 0, 0);
   e.Resample(r.get());
   EXPECT_EQ(e.GetNcells(), 0);

   // A default-made map has one pixel (ROOT gives it one bin per axis).
   Raster d;
   EXPECT_EQ(d.Flood(2, -kInf, -kInf, kInf, kInf), &d);
   EXPECT_EQ(d.GetBinContent(1, 1), 2);
   EXPECT_EQ(d.Despeckle(0), 1);
   d.Rotate(0, 0, 0, 1);
   EXPECT_TRUE(flowsZero(d));

   // NaN pixels count as included and carry NaN into their neighbourhood.
   auto n = make(9, 0, 9, 9, 0, 9, [](double x, double y) { return x > 4 && x < 5 && y > 4 && y < 5 ? kNaN : 1.0; });
   n->Shift(0.5, 0, 0);
   int nans = 0;
   for (int j = 1; j <= 9; ++j)
      for (int i = 1; i <= 9; ++i) {
         const double v = n->GetBinContent(i, j);
         nans += std::isnan(v);
         if (!std::isnan(v) && i > 1)
            EXPECT_NEAR(v, 1.0, 1e-15);
      }
   EXPECT_EQ(nans, 2);
   EXPECT_EQ(n->Despeckle(0), 1);
}

namespace {

// The signals blocked by thread `tid` of this process, from its SigBlk line
// in /proc (bit n - 1 for signal n); false when it cannot be read.
bool blockedSignals(const std::string &tid, unsigned long long &mask)
{
   std::ifstream status("/proc/self/task/" + tid + "/status");
   for (std::string line; std::getline(status, line);)
      if (line.rfind("SigBlk:", 0) == 0) {
         mask = std::stoull(line.substr(7), nullptr, 16);
         return true;
      }
   return false;
}

// The ids of this process's threads named `name`.
std::vector<std::string> threadsNamed(const std::string &name)
{
   std::vector<std::string> ids;
   DIR *d = opendir("/proc/self/task");
   if (!d)
      return ids;
   while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.')
         continue;
      std::string comm;
      std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), comm);
      if (comm == name)
         ids.push_back(e->d_name);
   }
   closedir(d);
   return ids;
}

} // namespace

// The pool's workers keep the signals sent to the process (a child's
// SIGCHLD, SIGALRM, SIGINT, ...) off themselves, so that ROOT's handlers run
// on the caller's threads and never on a worker (where one run while the
// process exits found ROOT's handlers torn down); the faults a thread
// raises itself stay open; the caller's own mask is left as it was.
TEST(RasterThreads, WorkersLeaveTheProcessSignalsToTheCaller)
{
   sigset_t before;
   ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
   // jobs on four threads until the three workers they start run (each
   // names itself once running); on a loaded machine a new thread may wait
   // long for its first turn, so the jobs go on, a millisecond apart, for up
   // to 20 s
   std::vector<int> ran(64, 0);
   for (int job = 0; job < 20000 && threadsNamed("tandem-pool").size() < 3; ++job) {
      std::fill(ran.begin(), ran.end(), 0);
      image::parallelBlocks(64, 4, [&ran](int b) { ran[b] = 1; });
      ASSERT_EQ(std::count(ran.begin(), ran.end(), 1), 64);
      if (job >= 1000)
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   sigset_t after;
   ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
   for (int sig = 1; sig < 32; ++sig)
      EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << "signal " << sig;

   const std::vector<std::string> workers = threadsNamed("tandem-pool");
   ASSERT_GE(workers.size(), 3u) << "jobs on four threads run three workers";
   struct Case {
      int sig;
      bool blocked;
   };
   const Case cases[] = {{SIGCHLD, true}, {SIGALRM, true}, {SIGINT, true},   {SIGTERM, true},  {SIGPIPE, true},
                         {SIGUSR1, true}, {SIGWINCH, true}, {SIGURG, true},  {SIGSEGV, false}, {SIGBUS, false},
                         {SIGFPE, false}, {SIGILL, false},  {SIGABRT, false}};
   for (const std::string &tid : workers) {
      unsigned long long mask = 0;
      if (!blockedSignals(tid, mask))
         continue; // a thread that ended meanwhile
      for (const Case &c : cases)
         EXPECT_EQ((mask >> (c.sig - 1)) & 1ULL, c.blocked ? 1ULL : 0ULL) << "thread " << tid << ", signal " << c.sig;
   }
   // the mask a worker inherits, on the thread that starts it, and the
   // caller's own mask back afterwards
   {
      const image::SignalsBlocked quiet;
      sigset_t during;
      ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &during), 0);
      for (const Case &c : cases)
         EXPECT_EQ(sigismember(&during, c.sig) == 1, c.blocked || sigismember(&before, c.sig) == 1)
            << "signal " << c.sig;
   }
   ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
   for (int sig = 1; sig < 32; ++sig)
      EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << "signal " << sig;
}

// A child forked while other threads of the parent are choosing the pool (a
// campaign's process-based workers may be forked from a busy session) runs its
// jobs on threads of its own and ends; it must never start with the pool's
// guard held by a thread it does not have.
TEST(RasterThreads, ForkedChildRunsJobsWhileTheParentsThreadsUseThePool)
{
   std::atomic<bool> stop{false};
   std::atomic<long> turns{0};
   std::vector<std::thread> busy;
   for (int t = 0; t < 4; ++t)
      busy.emplace_back([&stop, &turns] {
         while (!stop.load()) {
            image::parallelBlocks(2, 2, [](int) {});
            turns.fetch_add(1);
         }
      });
   // fork only once every thread has started and the pool's worker runs (a
   // thread that is still being created is a fault of its own, not this one)
   while (turns.load() < 4000)
      std::this_thread::yield();
   int hung = 0, failed = 0;
   for (int k = 0; k < 60 && hung == 0; ++k) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         std::vector<int> ran(32, 0);
         image::parallelBlocks(32, 4, [&ran](int b) { ran[b] = b + 1; });
         long sum = 0;
         for (int v : ran)
            sum += v;
         _exit(sum == 32 * 33 / 2 ? 0 : 1);
      }
      int status = 0;
      bool ended = false;
      for (int wait = 0; wait < 500 && !ended; ++wait) { // up to 5 s
         ended = waitpid(pid, &status, WNOHANG) == pid;
         if (!ended)
            usleep(10000);
      }
      if (!ended) {
         ++hung;
         kill(pid, SIGKILL);
         waitpid(pid, &status, 0);
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
         ++failed;
      }
   }
   stop.store(true);
   for (std::thread &t : busy)
      t.join();
   EXPECT_EQ(hung, 0) << "a forked child waited for the pool's guard";
   EXPECT_EQ(failed, 0);
}

// The pool hands a job's blocks to workers that watch for the next job for a
// while and then sleep. Whether the workers are awake (jobs back to back),
// asleep (a pause between jobs), fewer than the blocks or more, every block
// of every job runs exactly once and within its own job: a worker that comes
// late, after its job, must not run blocks of the next one or count as one of
// its helpers. A block that throws ends the job with its exception, and the
// pool goes on with the next job; two threads posting at the same time both
// get all their blocks run (one of them on its own thread).
TEST(RasterThreads, EveryBlockRunsOnceInItsOwnJob)
{
   struct Case {
      int blocks, threads, jobs, pauseMicros;
   };
   const Case cases[] = {{1, 15, 200, 0},   {5, 15, 500, 0},  {7, 3, 500, 0},   {64, 15, 500, 0},
                         {213, 15, 200, 0}, {64, 15, 20, 2000}, {16, 2, 20, 2000}};
   for (const Case &c : cases) {
      std::vector<std::atomic<int>> ran(c.blocks);
      std::vector<std::atomic<long>> job(c.blocks);
      for (long k = 0; k < c.jobs; ++k) {
         for (int b = 0; b < c.blocks; ++b) {
            ran[b] = 0;
            job[b] = -1;
         }
         image::parallelBlocks(c.blocks, c.threads, [&](int b) {
            ++ran[b];
            job[b] = k;
         });
         for (int b = 0; b < c.blocks; ++b) {
            ASSERT_EQ(ran[b].load(), 1) << "blocks " << c.blocks << ", threads " << c.threads << ", job " << k
                                        << ", block " << b;
            ASSERT_EQ(job[b].load(), k) << "blocks " << c.blocks << ", job " << k << ", block " << b;
         }
         if (c.pauseMicros)
            usleep(c.pauseMicros);
      }
   }

   // a block that throws, after the workers went to sleep: the job's
   // exception, then a normal job
   usleep(5000);
   std::atomic<int> done{0};
   EXPECT_THROW(image::parallelBlocks(64, 8,
                                      [&](int b) {
                                         if (b == 3)
                                            throw std::runtime_error("block 3");
                                         ++done;
                                      }),
                std::runtime_error);
   EXPECT_LT(done.load(), 64);
   std::vector<std::atomic<int>> after(64);
   image::parallelBlocks(64, 8, [&](int b) { ++after[b]; });
   for (int b = 0; b < 64; ++b)
      EXPECT_EQ(after[b].load(), 1) << "block " << b << " after the failed job";

   // two posting threads at once
   std::vector<std::atomic<int>> a(4000), b(4000);
   std::thread other([&] {
      for (int k = 0; k < 100; ++k)
         image::parallelBlocks(40, 15, [&](int i) { ++a[k * 40 + i]; });
   });
   for (int k = 0; k < 100; ++k)
      image::parallelBlocks(40, 15, [&](int i) { ++b[k * 40 + i]; });
   other.join();
   for (int i = 0; i < 4000; ++i) {
      ASSERT_EQ(a[i].load(), 1) << "the other thread's cell " << i;
      ASSERT_EQ(b[i].load(), 1) << "this thread's cell " << i;
   }
}
