// Gradient-field analysis: Raster::Curl (per-pixel curl, boundary loop,
// least-squares potential), Raster::Divergence, and Tandem's uncurl, zerocurl
// and divergence on fields built from known surfaces.
#include "Raster.h"
#include "RasterPotential.h"
#include "Tandem.h"
#include "support.h"

#include <TDirectory.h>
#include <TH1D.h>
#include <TCanvas.h>
#include <TH2D.h>
#include <TList.h>
#include <TROOT.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Fn = std::function<double(double, double)>;
using Pixel = std::pair<int, int>; // 0-based column, row

const double kPi = 3.141592653589793;

/// A detached map of f at the pixel centres.
std::unique_ptr<Raster> makeRaster(const char *name, int nx, double x0, double x1, int ny, double y0, double y1,
                                   const Fn &f)
{
   std::unique_ptr<TH2D> h(tst::makeMap(name, nx, x0, x1, ny, y0, y1, f));
   auto r = std::make_unique<Raster>(*h);
   // Detached, so the returned unique_ptr is the only owner. A map left in the current directory
   // would also be deleted by that directory, and the name searches below would find it.
   r->SetDirectory(nullptr);
   return r;
}

/// The usual test grid: 40 x 30 pixels of 0.1 mm by 0.15 mm, away from the
/// origin so that simple fields are non-zero everywhere.
std::unique_ptr<Raster> onGrid(const char *name, const Fn &f)
{
   // The pixel sizes come from (5 - 1) / 40 and (6.5 - 2) / 30. Bin (1, 1) has its centre at
   // (1.05, 2.075), the smallest coordinates any field is sampled at.
   return makeRaster(name, 40, 1.0, 5.0, 30, 2.0, 6.5, f);
}

/// A map of the given pixels (value v) on an nx x ny grid of 1 mm pixels.
std::unique_ptr<Raster> pixels(const char *name, int nx, int ny, const std::vector<Pixel> &on, double v = 1)
{
   // The axes run from 0 to nx and from 0 to ny, so each pixel is 1 mm wide and a pixel square has
   // area 1. Everything starts at zero, which means off the support.
   auto r = makeRaster(name, nx, 0, nx, ny, 0, ny, [](double, double) { return 0.0; });
   // Pixels count from 0 and ROOT bins from 1, bin 0 being the underflow, so pixel {4, 3} lands in
   // bin (5, 4).
   for (auto &p : on)
      r->SetBinContent(p.first + 1, p.second + 1, v);
   return r;
}

TH1 *hist(const char *name)
{
   // Null comes back both when nothing has that name and when the object found is not a histogram,
   // so callers assert on the result before using it.
   return dynamic_cast<TH1 *>(gROOT->FindObject(name));
}

std::vector<Pixel> loopPixels()
{
   // The loop as Curl left it in its two pixel histograms, one entry per step. An empty result
   // means either no histograms or a loop without steps; a test that must tell these apart checks
   // hist() itself.
   std::vector<Pixel> loop;
   TH1 *pi = hist("looppixi"), *pj = hist("looppixj");
   if (!pi || !pj)
      return loop;
   for (int k = 1; k <= pi->GetNbinsX(); ++k)
      loop.emplace_back(int(pi->GetBinContent(k)), int(pj->GetBinContent(k)));
   return loop;
}

/// Deletes the objects called `name` held in memory by the current directory.
void forget(const char *name)
{
   // A histogram takes itself out of its directory when it is deleted, so the search moves on to
   // the next one of that name and ends when none is left. An object that a unique_ptr still owns
   // must not be in the list under this name.
   while (TObject *o = gDirectory->GetList()->FindObject(name))
      delete o;
}

int countInDirectory(const char *name)
{
   // Several objects in one directory can share a name, and FindObject stops at the first. Walking
   // the whole list is what shows duplicates.
   int n = 0;
   for (TObject *o : *gDirectory->GetList())
      n += std::string(o->GetName()) == name;
   return n;
}

/// The loop histograms stay in the current directory by design; the last
/// ones are deleted when the tests end, so that the leak check sees none.
class DropLoopHistograms : public ::testing::Environment {
public:
   // GoogleTest calls this once, after the last test, and it owns the registered environment
   // object. Registering it while the program's globals are set up puts it in place before the
   // tests run.
   void TearDown() override
   {
      for (const char *n : {"loopcurl", "looppixi", "looppixj"})
         forget(n);
   }
};
::testing::Environment *const kDropLoopHistograms = ::testing::AddGlobalTestEnvironment(new DropLoopHistograms);

/// Runs fn with standard input read from a file holding `text`.
void withStdin(const std::string &text, const std::function<void()> &fn)
{
   const std::string path = tst::tempDir() + "/stdin.txt";
   FILE *f = std::fopen(path.c_str(), "w");
   std::fputs(text.c_str(), f);
   std::fclose(f);
   const int fd = open(path.c_str(), O_RDONLY);
   // The swap is made on descriptor 0 itself, so it holds for any way of reading standard input.
   // The saved duplicate keeps the real input reachable, and fd can be closed after dup2 because
   // descriptor 0 then refers to the same open file.
   const int saved = dup(0);
   dup2(fd, 0);
   close(fd);
   fn();
   dup2(saved, 0);
   close(saved);
}

/// Both components turned through angle a: (X, Y) -> R(a) (X, Y).
std::pair<std::unique_ptr<Raster>, std::unique_ptr<Raster>> turned(const Raster &x, const Raster &y, double a)
{
   // Copies carry the binning over and leave the inputs whole, so one field can be turned again
   // and again from the same start.
   auto tx = std::make_unique<Raster>(x), ty = std::make_unique<Raster>(y);
   tx->SetDirectory(nullptr);
   ty->SetDirectory(nullptr);
   for (int j = 1; j <= x.GetNbinsY(); ++j)
      for (int i = 1; i <= x.GetNbinsX(); ++i) {
         // Both old values are read before the rotation mixes them. A quarter turn takes (1, 0) to
         // (0, 1), and a pixel with both components zero stays zero, so it stays off the support.
         const double u = x.GetBinContent(i, j), v = y.GetBinContent(i, j);
         tx->SetBinContent(i, j, std::cos(a) * u - std::sin(a) * v);
         ty->SetBinContent(i, j, std::sin(a) * u + std::cos(a) * v);
      }
   return {std::move(tx), std::move(ty)};
}

// A smooth, non-quadratic surface and its gradient (no zeros on the test grid).
double surface(double x, double y) { return std::sin(x) * std::cos(0.7 * y) + 0.3 * x * x + 0.2 * x * y + 4 * x + 5 * y; }
// The partial derivatives of surface(), worked out by hand. With x at least 1 and y at least 2,
// this one is at least -1 + 0.6 + 0.4 + 4 = 4 and surfaceY at least -0.7 + 0.2 + 5 = 4.5. That
// matters because a zero component would take the pixel off the support.
double surfaceX(double x, double y) { return std::cos(x) * std::cos(0.7 * y) + 0.6 * x + 0.2 * y + 4; }
double surfaceY(double x, double y) { return -0.7 * std::sin(x) * std::sin(0.7 * y) + 0.2 * x + 5; }

} // namespace

// ---- Per-pixel curl -----------------------------------------------------------

struct CurlCase {
   // One field with a known answer. The expected value is a function of the square's lower left
   // centre (xl, yl) and its upper right centre (xr, yu), because the trapezoid rule's result
   // depends on where the corners lie.
   const char *name;
   Fn x, y;
   // expected value at pixel (i, j) (0-based), given the centres of the square
   std::function<double(double xl, double yl, double xr, double yu)> expected;
};

// The value at bin (i, j) is the circulation round the square whose corners are the centres of (i,
// j) and (i + 1, j + 1), divided by its area. For (-y, x) the horizontal sides give hx hy and the
// vertical sides the same, so the result is 2. For the shear, the first square has yl = 2.075 and
// yu = 2.225 and gives -4.3.
TEST(RasterCurl, PerPixelCurlOfKnownFields)
{
   const std::vector<CurlCase> cases = {
      {"gradient of a quadratic surface", [](double x, double y) { return 1.4 * x + 0.4 * y + 1; },
       [](double x, double y) { return 0.4 * x + 0.6 * y + 2; }, [](double, double, double, double) { return 0.0; }},
      {"rigid rotation (-y, x)", [](double, double y) { return -y; }, [](double x, double) { return x; },
       [](double, double, double, double) { return 2.0; }},
      // X = y^2: the trapezoid rule along the bottom and top sides gives
      // -(y_bottom + y_top), that is -2 y at the square's centre
      {"shear (y^2, 1)", [](double, double y) { return y * y; }, [](double, double) { return 1.0; },
       [](double, double yl, double, double yu) { return -(yl + yu); }},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // The target starts at 9 everywhere, so a pixel that Curl failed to write would show, above
      // all in the last row and column, where 0 is expected.
      auto x = onGrid("x", c.x), y = onGrid("y", c.y), m = onGrid("m", [](double, double) { return 9.0; });
      const double rms = m->Curl(x.get(), y.get());
      double sumsq = 0;
      int squares = 0;
      for (int j = 1; j <= 30; ++j)
         for (int i = 1; i <= 40; ++i) {
            double want = 0; // last row and column: no square starts there
            if (i < 40 && j < 30) {
               want = c.expected(x->GetXaxis()->GetBinCenter(i), x->GetYaxis()->GetBinCenter(j),
                                 x->GetXaxis()->GetBinCenter(i + 1), x->GetYaxis()->GetBinCenter(j + 1));
               // the figure takes the squares more than 4 pixels inside the
               // support's edge, here the map's border
               if (i >= 5 && i + 1 <= 40 - 4 && j >= 5 && j + 1 <= 30 - 4) {
                  // Columns 5 to 35 and rows 5 to 25 pass the test above, so the figure is the
                  // root mean square of 31 x 21 = 651 squares.
                  sumsq += want * want;
                  ++squares;
               }
            }
            // An ASSERT ends the test at the first wrong bin, which avoids up to 1200 messages.
            // The tolerance leaves room for rounding in the differences that are divided by the
            // square's area.
            ASSERT_NEAR(m->GetBinContent(i, j), want, 1e-9) << "bin " << i << ", " << j;
         }
      EXPECT_NEAR(rms, std::sqrt(sumsq / squares), 1e-9);
   }
}

TEST(RasterCurl, FigureIgnoresTheSupportsEdge)
{
   // Junk in the outer two pixels of a disc-shaped support (as a mask's edge
   // gives it) changes the per-pixel curl there but not the figure; the same
   // junk one pixel further in than the margin does.
   auto disc = [](double a, double b) { return (a - 3) * (a - 3) + (b - 4.25) * (b - 4.25) < 3.2; };
   // The disc has radius sqrt(3.2), about 1.79 mm, round the grid's middle (3, 4.25). It fits
   // inside the 4 by 4.5 mm map, so the support's edge is the disc's and not the map's.
   auto x = onGrid("x", [&](double a, double b) { return disc(a, b) ? surfaceX(a, b) : 0; });
   auto y = onGrid("y", [&](double a, double b) { return disc(a, b) ? surfaceY(a, b) : 0; });
   // The copy only supplies the binning, since Curl overwrites the contents.
   Raster m(*x);
   m.SetDirectory(nullptr);
   const double clean = m.Curl(x.get(), y.get());
   // Pixels beyond the map count as off the support too: i, j, 41 - i and 31 - j are the distances
   // to the imagined column 0, row 0, column 41 and row 31. A pixel on the very edge of the
   // support has depth 1.
   auto depthOf = [&](int i, int j) { // city-block distance to the nearest pixel off the support
      int best = 1000;
      for (int a = 1; a <= 40; ++a)
         for (int b = 1; b <= 30; ++b)
            if (x->GetBinContent(a, b) == 0)
               best = std::min(best, std::abs(a - i) + std::abs(b - j));
      return std::min({best, i, j, 41 - i, 31 - j});
   };
   // Depths 1 and 2 make the ring. A square counts when its corners are more than 4 pixels deep,
   // so depth 5 is the shallowest pixel that can touch the figure. Depths 3 and 4 keep their true
   // values.
   std::vector<std::pair<int, int>> ring, deeper;
   for (int i = 1; i <= 40; ++i)
      for (int j = 1; j <= 30; ++j) {
         if (x->GetBinContent(i, j) == 0)
            continue;
         const int d = depthOf(i, j);
         if (d <= 2)
            ring.emplace_back(i, j);
         else if (d == 5)
            deeper.emplace_back(i, j);
      }
   ASSERT_FALSE(ring.empty());
   ASSERT_FALSE(deeper.empty());
   // The seed is fixed so that a failure can be repeated.
   std::mt19937 rng(7);
   std::uniform_real_distribution<double> junk(-400, 400);
   auto jx = std::make_unique<Raster>(*x), jy = std::make_unique<Raster>(*y);
   jx->SetDirectory(nullptr);
   jy->SetDirectory(nullptr);
   for (auto p : ring) {
      // The values lie between 600 and 1400 and so are never zero. A zero would take the pixel off
      // the support, which would move the margin and change which squares count.
      jx->SetBinContent(p.first, p.second, 1000 + junk(rng));
      jy->SetBinContent(p.first, p.second, 1000 + junk(rng));
   }
   // Exact equality is meant: the same squares with the same corner values enter the sum, so not
   // even rounding may differ.
   EXPECT_EQ(m.Curl(jx.get(), jy.get()), clean);
   EXPECT_GT(m.GetMaximum(), 1000); // the junk is in the map itself
   // Only the x map gets the deeper junk. One bad component at depth 5 is enough to spoil squares
   // that count.
   for (auto p : deeper)
      jx->SetBinContent(p.first, p.second, 1000 + junk(rng));
   EXPECT_GT(m.Curl(jx.get(), jy.get()), 100 * clean);
}

TEST(RasterCurl, FigureOfAThinSupportTakesAllSquares)
{
   // a strip 6 pixels high has no square that deep inside: all squares count
   auto x = makeRaster("x", 40, 1, 5, 6, 2, 2.9, [](double, double b) { return b * b; });
   auto y = makeRaster("y", 40, 1, 5, 6, 2, 2.9, [](double, double) { return 1.0; });
   // Rows 3 and 4, the middle of the strip, are only 3 pixels from the outside, short of the 5
   // that a counted square needs. Without the fallback the figure would have nothing to average.
   Raster m(*x);
   m.SetDirectory(nullptr);
   const double rms = m.Curl(x.get(), y.get());
   double sumsq = 0;
   // The curl of (y^2, 1) depends on the row alone, so each of the 5 rows of squares adds its
   // value squared 39 times, for 195 squares in all.
   for (int j = 1; j < 6; ++j) {
      const double c = -(x->GetYaxis()->GetBinCenter(j) + x->GetYaxis()->GetBinCenter(j + 1));
      sumsq += 39 * c * c;
   }
   EXPECT_NEAR(rms, std::sqrt(sumsq / (39 * 5)), 1e-9);
}

TEST(RasterCurl, FigureDoesNotDependOnTheGridSize)
{
   // the same field sampled on a grid twice as fine gives about the same figure
   auto fx = [](double, double y) { return y * y; };
   auto fy = [](double x, double) { return x + 1; };
   // The coarse pixels are 0.2 by 0.3 mm and the fine ones 0.1 by 0.15 mm over the same area. The
   // margin is counted in pixels, so it is half as wide in mm on the fine grid. The two figures
   // therefore average over different areas, and 2% is allowed between them.
   auto x1 = makeRaster("x", 20, 1, 5, 15, 2, 6.5, fx), y1 = makeRaster("y", 20, 1, 5, 15, 2, 6.5, fy);
   auto x2 = makeRaster("x", 40, 1, 5, 30, 2, 6.5, fx), y2 = makeRaster("y", 40, 1, 5, 30, 2, 6.5, fy);
   Raster m1(*x1), m2(*x2);
   const double c1 = m1.Curl(x1.get(), y1.get()), c2 = m2.Curl(x2.get(), y2.get());
   EXPECT_GT(c1, 1);
   EXPECT_NEAR(c1 / c2, 1.0, 0.02);
}

TEST(RasterCurl, FigureIsSmallestWhereTheTurnIsUndone)
{
   // an exact gradient turned through 12 degrees: scanning the turn back finds
   // the minimum at -12 degrees, with larger values on both sides
   auto gx = onGrid("gx", surfaceX), gy = onGrid("gy", surfaceY);
   // Turning a gradient by an angle a gives a curl of sin(a) times the surface's Laplacian. After
   // the field is turned back by deg the angle left is 12 + deg, which vanishes at -12.
   auto field = turned(*gx, *gy, 12 * kPi / 180);
   Raster m(*gx);
   m.SetDirectory(nullptr);
   int best = 0;
   double bestCurl = std::numeric_limits<double>::infinity();
   std::vector<double> curls;
   // One trial per degree, 61 in all, each turned from the same stored field so that errors do not
   // pile up. The first entry, at -30, leaves 18 degrees of turn and serves as the scale for the
   // minimum. The minimum is not exactly zero, since the trapezoid rule is only approximate on
   // this surface.
   for (int deg = -30; deg <= 30; ++deg) {
      auto t = turned(*field.first, *field.second, deg * kPi / 180);
      curls.push_back(m.Curl(t.first.get(), t.second.get()));
      if (curls.back() < bestCurl) {
         bestCurl = curls.back();
         best = deg;
      }
   }
   EXPECT_EQ(best, -12);
   EXPECT_LT(bestCurl, 0.01 * curls.front());
}

TEST(RasterCurl, SupportIsWhereBothComponentsAreNonZero)
{
   // a gap in either component takes the squares around it off the support
   auto x = onGrid("x", [](double, double y) { return -y; });
   auto y = onGrid("y", [](double x, double) { return x; });
   // Neither field has a zero of its own on this grid, as y is at least 2 and x at least 1. These
   // two gaps, one in each component, are therefore the only holes in the support.
   x->SetBinContent(10, 10, 0);
   y->SetBinContent(20, 5, 0);
   Raster m(*x);
   m.SetDirectory(nullptr);
   m.Curl(x.get(), y.get());
   // Here the pairs hold 1-based bin numbers, unlike the 0-based pixels elsewhere. The pixel (10,
   // 10) is a corner of the four squares that start at (10, 10), (9, 10), (10, 9) and (9, 9), and
   // one missing corner makes a square's value 0.
   for (auto p : {Pixel{10, 10}, Pixel{9, 10}, Pixel{10, 9}, Pixel{9, 9}, Pixel{20, 5}, Pixel{19, 4}})
      EXPECT_EQ(m.GetBinContent(p.first, p.second), 0.0) << p.first << ", " << p.second;
   // These squares lie directly beside the gap but have all four corners on the support, so they
   // keep the rotation's full value of 2. The gap must not spread further than the squares that
   // touch it.
   EXPECT_NEAR(m.GetBinContent(11, 10), 2.0, 1e-9);
   EXPECT_NEAR(m.GetBinContent(8, 10), 2.0, 1e-9);
}

TEST(RasterCurl, WorksInPlaceOnAComponent)
{
   auto x = onGrid("x", [](double x, double y) { return x * y + 1; });
   auto y = onGrid("y", [](double x, double y) { return x - y * y; });
   // inPlace is both the result and the x component. A pixel's value is needed by up to four
   // squares, so this only works if Curl does not read back what it has already written.
   Raster separate(*x), inPlace(*x);
   separate.SetDirectory(nullptr);
   inPlace.SetDirectory(nullptr);
   const double a = separate.Curl(x.get(), y.get());
   const double b = inPlace.Curl(&inPlace, y.get());
   // The arithmetic is the same in both calls, so the figures and the maps must agree to the last
   // bit.
   EXPECT_EQ(a, b);
   for (int j = 1; j <= 30; ++j)
      for (int i = 1; i <= 40; ++i)
         ASSERT_EQ(separate.GetBinContent(i, j), inPlace.GetBinContent(i, j));
}

// ---- The loop ---------------------------------------------------------------------

struct LoopCase {
   // Pixels are 0-based, on an 8 x 6 grid. The expected loop lists a pixel once for every time the
   // walk passes through it, so it can be longer than the support.
   const char *name;
   std::vector<Pixel> support;
   std::vector<Pixel> loop; // expected, in order
};

// The cases fix the walk's rules. It starts at the leftmost pixel of the lowest row, keeps the
// island on its left (counter-clockwise with y upwards), and does not repeat the start at the end.
// Arms one pixel wide are walked out and back: the plus has 5 pixels but 8 steps, 4 of them at its
// centre.
TEST(RasterCurl, LoopTracesTheOuterBoundaryInOrder)
{
   const std::vector<LoopCase> cases = {
      {"single pixel", {{4, 3}}, {{4, 3}}},
      {"2 x 2 block", {{3, 2}, {4, 2}, {3, 3}, {4, 3}}, {{3, 2}, {4, 2}, {4, 3}, {3, 3}}},
      {"3 x 3 block",
       {{1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}, {3, 2}, {1, 3}, {2, 3}, {3, 3}},
       {{1, 1}, {2, 1}, {3, 1}, {3, 2}, {3, 3}, {2, 3}, {1, 3}, {1, 2}}},
      {"line, out and back", {{2, 4}, {3, 4}, {4, 4}}, {{2, 4}, {3, 4}, {4, 4}, {3, 4}}},
      {"L of three", {{0, 0}, {1, 0}, {1, 1}}, {{0, 0}, {1, 0}, {1, 1}, {1, 0}}},
      {"plus", {{2, 1}, {1, 2}, {2, 2}, {3, 2}, {2, 3}},
       {{2, 1}, {2, 2}, {3, 2}, {2, 2}, {2, 3}, {2, 2}, {1, 2}, {2, 2}}},
      {"block at the grid's corner", {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, {{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
      {"larger of two islands", {{0, 5}, {6, 0}, {7, 0}, {6, 1}}, {{6, 0}, {7, 0}, {6, 0}, {6, 1}}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // The two maps hold 1 and 2. Only being non-zero in both matters for the support, so the
      // values play no part in the loop's path.
      auto x = pixels("x", 8, 6, c.support), y = pixels("y", 8, 6, c.support, 2);
      Raster m(*x);
      m.SetDirectory(nullptr);
      m.Curl(x.get(), y.get());
      EXPECT_EQ(loopPixels(), c.loop);
      ASSERT_NE(hist("loopcurl"), nullptr);
      EXPECT_EQ(hist("loopcurl")->GetNbinsX(), int(c.loop.size()));
   }
}

TEST(RasterCurl, LoopOfTwoEqualIslandsIsTheFirstInScanOrder)
{
   // The scan goes along the rows from the bottom up. Pixel (5, 1) therefore comes before (1, 4),
   // although a scan by columns would meet (1, 4) first.
   auto x = pixels("x", 8, 6, {{5, 1}, {1, 4}}), y = pixels("y", 8, 6, {{5, 1}, {1, 4}});
   Raster m(*x);
   m.SetDirectory(nullptr);
   m.Curl(x.get(), y.get());
   EXPECT_EQ(loopPixels(), (std::vector<Pixel>{{5, 1}}));
}

namespace {
/// A random hole-free island: the largest 4-connected part of a union of
/// discs, with its holes filled.
std::vector<std::vector<bool>> blob(int nx, int ny, unsigned seed)
{
   // Works in three steps whose order counts: paint the discs, fill the holes, then keep one part.
   // The result must have no hole because the outer loop alone can equal the sum over the squares
   // only then.
   std::mt19937 rng(seed);
   std::uniform_real_distribution<double> u(0, 1);
   std::vector<std::vector<bool>> on(nx, std::vector<bool>(ny, false));
   for (int d = 0; d < 7; ++d) {
      // Centres fall in the middle half of the grid and radii run from 2 to 8 pixels. On 40 x 30
      // pixels a centre can be 7.5 rows from the edge, so an island may reach the border, which
      // the loop must handle as well.
      const double cx = nx * (0.25 + 0.5 * u(rng)), cy = ny * (0.25 + 0.5 * u(rng)), r = 2 + 6 * u(rng);
      for (int i = 0; i < nx; ++i)
         for (int j = 0; j < ny; ++j)
            if ((i - cx) * (i - cx) + (j - cy) * (j - cy) <= r * r)
               on[i][j] = true;
   }
   // fill holes: whatever the outside cannot reach (8-connected) joins the blob
   std::vector<std::vector<bool>> outside(nx, std::vector<bool>(ny, false));
   // Diagonal steps are allowed for the outside because the island is joined by sides only. A
   // pocket that meets the outside just at a corner is thus open and is not filled.
   std::vector<Pixel> stack;
   // The flood starts from every empty border pixel, since the outside may be cut into several
   // pieces by an island that reaches the border.
   for (int i = 0; i < nx; ++i)
      for (int j = 0; j < ny; ++j)
         if ((i == 0 || j == 0 || i == nx - 1 || j == ny - 1) && !on[i][j]) {
            outside[i][j] = true;
            stack.emplace_back(i, j);
         }
   // A pixel is marked when it is pushed, not when it is popped, so none enters the stack twice.
   // The stack ends empty and is used again for the labelling below.
   while (!stack.empty()) {
      auto [i, j] = stack.back();
      stack.pop_back();
      for (int di = -1; di <= 1; ++di)
         for (int dj = -1; dj <= 1; ++dj) {
            const int a = i + di, b = j + dj;
            if (a >= 0 && b >= 0 && a < nx && b < ny && !on[a][b] && !outside[a][b]) {
               outside[a][b] = true;
               stack.emplace_back(a, b);
            }
         }
   }
   // Whatever the flood did not reach is either a painted pixel or a hole inside one, and both
   // become part of the blob.
   for (int i = 0; i < nx; ++i)
      for (int j = 0; j < ny; ++j)
         on[i][j] = !outside[i][j];
   // keep the largest 4-connected part
   std::vector<std::vector<int>> part(nx, std::vector<int>(ny, 0));
   // Labels count from 1, so 0 can mean both off and not yet visited.
   int parts = 0, best = 0;
   size_t bestSize = 0;
   for (int i0 = 0; i0 < nx; ++i0)
      for (int j0 = 0; j0 < ny; ++j0) {
         if (!on[i0][j0] || part[i0][j0])
            continue;
         part[i0][j0] = ++parts;
         size_t size = 0;
         stack.emplace_back(i0, j0);
         while (!stack.empty()) {
            auto [i, j] = stack.back();
            stack.pop_back();
            ++size;
            for (Pixel d : {Pixel{1, 0}, Pixel{-1, 0}, Pixel{0, 1}, Pixel{0, -1}}) {
               const int a = i + d.first, b = j + d.second;
               if (a >= 0 && b >= 0 && a < nx && b < ny && on[a][b] && !part[a][b]) {
                  part[a][b] = parts;
                  stack.emplace_back(a, b);
               }
            }
         }
         // The strict comparison keeps the first part found when two have the same size, so a seed
         // gives one definite island.
         if (size > bestSize) {
            bestSize = size;
            best = parts;
         }
      }
   // The discs cover at least one pixel, so best is a real label and the off pixels, labelled 0,
   // never match it.
   for (int i = 0; i < nx; ++i)
      for (int j = 0; j < ny; ++j)
         on[i][j] = part[i][j] == best;
   return on;
}
} // namespace

// Neighbouring squares go along their shared side in opposite directions, so inner sides cancel in
// the sum and only the outer boundary is left. Arms one pixel wide hold no square, and the loop
// walks them both ways, which adds nothing either.
TEST(RasterCurl, StokesIdentityOnRandomIslands)
{
   // On a hole-free island, the loop total equals the sum of the per-square
   // circulations (curl times square area), for any field at all.
   const int nx = 40, ny = 30;
   for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
      SCOPED_TRACE(seed);
      auto on = blob(nx, ny, seed);
      // A separate seed keeps the field's numbers from repeating those that shaped the island.
      std::mt19937 rng(100 + seed);
      std::uniform_real_distribution<double> u(0.5, 2);
      auto x = onGrid("x", [](double, double) { return 0.0; }), y = onGrid("y", [](double, double) { return 0.0; });
      for (int i = 0; i < nx; ++i)
         for (int j = 0; j < ny; ++j)
            if (on[i][j]) {
               // x lies between 0.5 and 2 and y between -2 and -0.5. No value can be zero, so the
               // support that Curl sees is exactly the island.
               x->SetBinContent(i + 1, j + 1, u(rng));
               y->SetBinContent(i + 1, j + 1, -u(rng));
            }
      Raster m(*x);
      m.SetDirectory(nullptr);
      m.Curl(x.get(), y.get());
      // The map holds circulation per unit area, so each value is multiplied by the pixel area to
      // get the circulation back.
      const double area = 0.1 * 0.15;
      double inside = 0, scale = 0;
      for (int i = 1; i <= nx; ++i)
         for (int j = 1; j <= ny; ++j) {
            // The signed sum can come out small although its terms are large. Rounding grows with
            // the terms, so the sum of their absolute values is kept as the scale for the
            // tolerance.
            inside += m.GetBinContent(i, j) * area;
            scale += std::fabs(m.GetBinContent(i, j)) * area;
         }
      TH1 *lc = hist("loopcurl");
      ASSERT_NE(lc, nullptr);
      const int n = lc->GetNbinsX();
      // Makes sure that the island has a real boundary. On a tiny one the identity would hold
      // almost by itself.
      ASSERT_GT(n, 8);
      EXPECT_NEAR(lc->GetBinContent(n), inside, 1e-12 * scale);

      // the loop: island pixels, each step to a side neighbour, closed, and
      // every island pixel next to the outside is on it
      auto loop = loopPixels();
      std::set<Pixel> visited(loop.begin(), loop.end());
      for (size_t k = 0; k < loop.size(); ++k) {
         // The index wraps, so the last step is checked as the one that closes the loop back to
         // its first pixel.
         const Pixel a = loop[k], b = loop[(k + 1) % loop.size()];
         ASSERT_TRUE(on[a.first][a.second]);
         ASSERT_EQ(std::abs(a.first - b.first) + std::abs(a.second - b.second), 1) << "step " << k;
         // the loop's running sum steps by the trapezoid integral of the step
         const double step = a.second == b.second
                                ? (b.first - a.first) * 0.1 * 0.5 *
                                     (x->GetBinContent(a.first + 1, a.second + 1) + x->GetBinContent(b.first + 1, b.second + 1))
                                : (b.second - a.second) * 0.15 * 0.5 *
                                     (y->GetBinContent(a.first + 1, a.second + 1) + y->GetBinContent(b.first + 1, b.second + 1));
         // Bin k + 1 holds the sum up to and including step k, counted from 0, so the sum before
         // that step is in bin k. For k = 0 there is no such bin and the sum starts at 0; bin 0 is
         // the underflow.
         const double before = k ? lc->GetBinContent(int(k)) : 0;
         ASSERT_NEAR(lc->GetBinContent(int(k) + 1) - before, step, 1e-12);
      }
      for (int i = 0; i < nx; ++i)
         for (int j = 0; j < ny; ++j) {
            if (!on[i][j])
               continue;
            // The border tests must come first. They cut the expression short before on[i - 1] or
            // on[i][j + 1] could be read outside the array.
            const bool edge = i == 0 || j == 0 || i == nx - 1 || j == ny - 1 || !on[i - 1][j] || !on[i + 1][j] ||
                              !on[i][j - 1] || !on[i][j + 1];
            if (edge)
               EXPECT_TRUE(visited.count({i, j})) << "boundary pixel " << i << ", " << j << " not on the loop";
         }
   }
}

TEST(RasterCurl, HistogramsAreReplacedAndFindable)
{
   // A line of two pixels has a loop of 2 steps, and the line of three used for the second call
   // has 4: out to (3, 1) and back through (2, 1). The 4 bins checked below therefore show that
   // the histograms belong to the second call.
   auto x = pixels("x", 8, 6, {{1, 1}, {2, 1}}), y = pixels("y", 8, 6, {{1, 1}, {2, 1}});
   Raster m(*x);
   m.SetDirectory(nullptr);
   m.Curl(x.get(), y.get());
   auto x2 = pixels("x", 8, 6, {{1, 1}, {2, 1}, {3, 1}}), y2 = pixels("y", 8, 6, {{1, 1}, {2, 1}, {3, 1}});
   m.Curl(x2.get(), y2.get());
   for (const char *name : {"loopcurl", "looppixi", "looppixj"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(countInDirectory(name), 1);
      ASSERT_NE(hist(name), nullptr);
      EXPECT_TRUE(hist(name)->InheritsFrom("TH1D"));
      EXPECT_EQ(hist(name)->GetNbinsX(), 4);
   }
}

TEST(RasterCurl, EmptySupport)
{
   // One component zero everywhere is enough to empty the support, although the other is 1
   // throughout. The target starts as a copy of the ones, so the zeros checked below were written
   // by the call.
   auto x = onGrid("x", [](double, double) { return 0.0; });
   auto y = onGrid("y", [](double, double) { return 1.0; });
   Raster m(*y);
   m.SetDirectory(nullptr);
   Raster *pot = nullptr;
   EXPECT_EQ(m.Curl(x.get(), y.get(), &pot), 0.0);
   for (int j = 1; j <= 30; ++j)
      for (int i = 1; i <= 40; ++i)
         ASSERT_EQ(m.GetBinContent(i, j), 0.0);
   // The histograms are still made, with no bins at all. Code that reads them after Curl can thus
   // tell an empty loop from a missing result.
   for (const char *name : {"loopcurl", "looppixi", "looppixj"}) {
      ASSERT_NE(hist(name), nullptr);
      EXPECT_EQ(hist(name)->GetNbinsX(), 0);
   }
   // The potential is handed out even when there is nothing to solve. It is in no directory and
   // belongs to the caller, hence the delete.
   ASSERT_NE(pot, nullptr);
   EXPECT_EQ(pot->GetDirectory(), nullptr);
   EXPECT_EQ(pot->GetMaximum(), 0.0);
   EXPECT_EQ(pot->GetMinimum(), 0.0);
   delete pot;
}

TEST(RasterCurl, SinglePixel)
{
   // One pixel has no square and no neighbour to step to, so the curl, the figure and the loop's
   // sum are 0 whatever its values are. The loop still has one entry. The potential is 0 because
   // its mean over the island is taken off. Pixel (5, 2) is bin (6, 3).
   auto x = pixels("x", 8, 6, {{5, 2}}, 3), y = pixels("y", 8, 6, {{5, 2}}, -4);
   Raster m(*x);
   m.SetDirectory(nullptr);
   Raster *pot = nullptr;
   EXPECT_EQ(m.Curl(x.get(), y.get(), &pot), 0.0);
   EXPECT_EQ(m.GetBinContent(6, 3), 0.0);
   ASSERT_NE(hist("loopcurl"), nullptr);
   EXPECT_EQ(hist("loopcurl")->GetNbinsX(), 1);
   EXPECT_EQ(hist("loopcurl")->GetBinContent(1), 0.0);
   EXPECT_EQ(loopPixels(), (std::vector<Pixel>{{5, 2}}));
   ASSERT_NE(pot, nullptr);
   EXPECT_EQ(pot->GetBinContent(6, 3), 0.0);
   delete pot;
}

// ---- Bad input ----------------------------------------------------------------------

TEST(RasterField, BadInputLeavesEverythingAlone)
{
   auto good = onGrid("g", [](double x, double y) { return x + y; });
   auto small = makeRaster("s", 20, 1, 5, 30, 2, 6.5, [](double, double) { return 1.0; });
   auto withNan = onGrid("n", [](double x, double y) { return x + y; });
   withNan->SetBinContent(7, 8, std::nan(""));
   auto withInf = onGrid("i", [](double x, double y) { return x + y; });
   withInf->SetBinContent(3, 4, std::numeric_limits<double>::infinity());
   // a NaN where the other component is zero is off the support: no error
   auto nanOff = onGrid("o", [](double x, double y) { return x + y; });
   nanOff->SetBinContent(2, 2, std::nan(""));
   auto zeroAt22 = onGrid("z", [](double x, double y) { return x + y; });
   zeroAt22->SetBinContent(2, 2, 0);

   const Raster oneByOne; // a default map: one pixel
   Raster hollow;          // a map whose pixel array is gone
   // This empties the array while the axes still claim one bin. The expected text for this map is
   // about missing pixels and not about 1 x 1 bins, so the pixel check has to come before the size
   // check.
   hollow.TArrayD::Set(0);
   struct Case {
      const char *name;
      const Raster *x, *y;
      const char *text; // the error line's text
   };
   const std::vector<Case> cases = {
      {"null x", nullptr, good.get(), "the x component map is null"},
      {"one-pixel x", &oneByOne, good.get(), "the x map has 1 x 1 bins but this map has 40 x 30"},
      {"x without pixels", &hollow, good.get(), "the x map has no pixels"},
      {"null y", good.get(), nullptr, "the y component map is null"},
      {"smaller x", small.get(), good.get(), "the x map has 20 x 30 bins but this map has 40 x 30"},
      {"smaller y", good.get(), small.get(), "the y map has 20 x 30 bins but this map has 40 x 30"},
      {"NaN on the support", withNan.get(), good.get(), "the x map holds nan at bin (7, 8) of the support"},
      {"infinity on the support", good.get(), withInf.get(), "the y map holds inf at bin (3, 4) of the support"},
   };
   // Both methods give the same texts for the same bad input, and only the method's name in the
   // message differs.
   for (const char *method : {"Curl", "Divergence"}) {
      for (const auto &c : cases) {
         SCOPED_TRACE(std::string(method) + ": " + c.name);
         Raster m(*good);
         m.SetDirectory(nullptr);
         // A marker that neither method would leave in place, put next to an ordinary value. Both
         // are checked afterwards to show that a refused call wrote nothing.
         m.SetBinContent(5, 5, 123);
         // known histograms in place before the call
         auto x0 = pixels("x", 8, 6, {{1, 1}}), y0 = pixels("y", 8, 6, {{1, 1}});
         // This call leaves a loop of one pixel in the directory. The pointer taken next is
         // compared after the bad call, since a new histogram of the same name and size would
         // otherwise pass unnoticed.
         Raster(*x0).Curl(x0.get(), y0.get());
         TH1 *before = hist("loopcurl");
         Raster *pot = nullptr;
         double r = 0;
         const std::string out = tst::captureStderr([&] {
            // Divergence gives no potential, so pot stays null on that branch by itself. For Curl
            // the check shows that a refused call did not set it.
            r = std::string(method) == "Curl" ? m.Curl(c.x, c.y, &pot) : m.Divergence(c.x, c.y);
         });
         EXPECT_EQ(out, std::string("Error in <Raster::") + method + ">: " + c.text + "\n");
         EXPECT_EQ(r, -1);
         EXPECT_EQ(m.GetBinContent(5, 5), 123);
         EXPECT_EQ(m.GetBinContent(6, 5), good->GetBinContent(6, 5));
         EXPECT_EQ(pot, nullptr);
         EXPECT_EQ(hist("loopcurl"), before);
         EXPECT_EQ(hist("loopcurl")->GetNbinsX(), 1);
      }
      SCOPED_TRACE(method);
      // Here the map that the method is called on has lost its own array, while both components
      // are good.
      Raster none;
      none.TArrayD::Set(0);
      const std::string noPixels = tst::captureStderr([&] {
         std::string(method) == "Curl" ? none.Curl(good.get(), good.get()) : none.Divergence(good.get(), good.get());
      });
      EXPECT_EQ(noPixels, std::string("Error in <Raster::") + method + ">: this map has no pixels\n");
      Raster m(*good);
      m.SetDirectory(nullptr);
      const std::string out = tst::captureStderr([&] {
         // The NaN at bin (2, 2) meets a zero in the other map. Finite values are required on the
         // support only, so the call is silent and the pixel gets 0.
         std::string(method) == "Curl" ? m.Curl(nanOff.get(), zeroAt22.get()) : m.Divergence(nanOff.get(), zeroAt22.get());
      });
      EXPECT_EQ(out, "");
      EXPECT_EQ(m.GetBinContent(2, 2), 0.0);
   }
}

// ---- The potential ---------------------------------------------------------------

namespace {
/// RMS difference between the potential and the surface, each with its mean
/// over the support taken off; also checks the potential's own mean is zero.
double potentialResidual(const Raster &pot, const Raster &x, const Raster &y, const Fn &f, double *mean = nullptr)
{
   // Takes two passes, because both means must be known before the differences can be squared. The
   // means are removed because a potential is fixed by its gradient only up to a constant.
   double sp = 0, sf = 0;
   long n = 0;
   for (int j = 1; j <= x.GetNbinsY(); ++j)
      for (int i = 1; i <= x.GetNbinsX(); ++i)
         if (x.GetBinContent(i, j) != 0 && y.GetBinContent(i, j) != 0) {
            sp += pot.GetBinContent(i, j);
            sf += f(x.GetXaxis()->GetBinCenter(i), x.GetYaxis()->GetBinCenter(j));
            ++n;
         }
   if (mean)
      *mean = sp / n;
   double ss = 0;
   for (int j = 1; j <= x.GetNbinsY(); ++j)
      for (int i = 1; i <= x.GetNbinsX(); ++i)
         if (x.GetBinContent(i, j) != 0 && y.GetBinContent(i, j) != 0) {
            const double d = (pot.GetBinContent(i, j) - sp / n) -
                             (f(x.GetXaxis()->GetBinCenter(i), x.GetYaxis()->GetBinCenter(j)) - sf / n);
            ss += d * d;
         } else {
            // Off the support the potential has to be exactly 0. An EXPECT records each failure
            // and lets the sum go on.
            EXPECT_EQ(pot.GetBinContent(i, j), 0.0) << "off the support at " << i << ", " << j;
         }
   return std::sqrt(ss / n);
}
} // namespace

TEST(RasterCurl, PotentialOfAQuadraticSurfaceIsExact)
{
   // the trapezoid rule integrates a linear gradient exactly
   auto f = [](double x, double y) { return 0.7 * x * x + 0.4 * x * y + 0.3 * y * y + x + 2 * y; };
   // The two partial derivatives of f, both linear. Over one step h the rule gives h times the
   // mean of the end slopes, which for a linear slope equals the change in f, so only rounding and
   // the solver's tolerance are left.
   auto x = onGrid("x", [](double x, double y) { return 1.4 * x + 0.4 * y + 1; });
   auto y = onGrid("y", [](double x, double y) { return 0.4 * x + 0.6 * y + 2; });
   Raster m(*x);
   m.SetDirectory(nullptr);
   Raster *pot = nullptr;
   m.Curl(x.get(), y.get(), &pot);
   ASSERT_NE(pot, nullptr);
   // The caller owns the potential, so it is wrapped at once and is freed even if a later check
   // ends the test.
   std::unique_ptr<Raster> owned(pot);
   EXPECT_EQ(pot->GetDirectory(), nullptr);
   // Starts at 1 so that a mean which was never filled in fails the check below.
   double mean = 1;
   const double res = potentialResidual(*pot, *x, *y, f, &mean);
   RecordProperty("residual", std::to_string(res));
   EXPECT_LT(res, 1e-8);
   EXPECT_NEAR(mean, 0, 1e-10);
}

TEST(RasterCurl, PotentialConvergesAtSecondOrder)
{
   // a masked (disc-shaped) support; the residual against the true surface
   // falls by about 4 when the pixels halve
   auto disc = [](double x, double y) { return (x - 3) * (x - 3) + (y - 4.25) * (y - 4.25) < 3.5; };
   std::vector<double> residuals;
   // Pixels are square here, 0.1 / k mm on a side, so the three maps halve the size twice. The
   // disc has radius sqrt(3.5), about 1.87 mm, and stays inside the map at each size.
   for (int k : {1, 2, 4}) {
      auto x = makeRaster("x", 40 * k, 1, 5, 45 * k, 2, 6.5,
                          [&](double a, double b) { return disc(a, b) ? surfaceX(a, b) : 0; });
      auto y = makeRaster("y", 40 * k, 1, 5, 45 * k, 2, 6.5,
                          [&](double a, double b) { return disc(a, b) ? surfaceY(a, b) : 0; });
      Raster m(*x);
      m.SetDirectory(nullptr);
      Raster *pot = nullptr;
      m.Curl(x.get(), y.get(), &pot);
      ASSERT_NE(pot, nullptr);
      std::unique_ptr<Raster> owned(pot);
      double mean = 1;
      residuals.push_back(potentialResidual(*pot, *x, *y, surface, &mean));
      EXPECT_NEAR(mean, 0, 1e-9);
      std::printf("potential residual at %d x %d pixels: %.3g\n", 40 * k, 45 * k, residuals.back());
   }
   RecordProperty("residual_fine", std::to_string(residuals.back()));
   EXPECT_LT(residuals[0], 1e-3);
   // An error that goes with the square of the pixel size falls by 2 x 2 = 4 for each halving. The
   // margin of 0.6 allows for the disc's stepped edge, which changes shape with the grid.
   EXPECT_NEAR(residuals[0] / residuals[1], 4, 0.6);
   EXPECT_NEAR(residuals[1] / residuals[2], 4, 0.6);
}

TEST(RasterCurl, PotentialHasMeanZeroOnEachIsland)
{
   // two islands: the surface is matched on each up to its own constant
   auto inA = [](double x, double) { return x < 2.5; };
   // Pixel centres below 2.5 are columns 1 to 15 and those above 3.2 are columns 23 to 40. The
   // seven columns between hold zeros, so no side joins the two islands.
   auto inB = [](double x, double) { return x > 3.2; };
   auto fx = [&](double a, double b) { return inA(a, b) || inB(a, b) ? surfaceX(a, b) : 0; };
   auto fy = [&](double a, double b) { return inA(a, b) || inB(a, b) ? surfaceY(a, b) : 0; };
   auto x = onGrid("x", fx), y = onGrid("y", fy);
   Raster m(*x);
   m.SetDirectory(nullptr);
   Raster *pot = nullptr;
   m.Curl(x.get(), y.get(), &pot);
   ASSERT_NE(pot, nullptr);
   std::unique_ptr<Raster> owned(pot);
   // Each lambda has a type of its own, so both are wrapped in the same std::function type to
   // stand in one list.
   for (auto in : {std::function<bool(double, double)>(inA), std::function<bool(double, double)>(inB)}) {
      // This map is zero off the island in question. As the support needs both components, passing
      // it with the full y map limits potentialResidual to that island.
      auto xi = onGrid("xi", [&](double a, double b) { return in(a, b) ? fx(a, b) : 0; });
      Raster pi(*pot);
      pi.SetDirectory(nullptr);
      // The other island's potential must be cleared first, because potentialResidual expects
      // zeros wherever its support ends.
      pi.Mask(xi.get(), 0, 0.0);
      double mean = 1;
      EXPECT_LT(potentialResidual(pi, *xi, *y, surface, &mean), 2e-3);
      EXPECT_NEAR(mean, 0, 1e-9);
   }
}

namespace {
/// The least-squares potential (image::solvePotential) of the gradient of
/// f(x, y) = 0.7 x^2 + 0.4 x y + 0.3 y^2 + x + 2 y on the pixels `cells`
/// (framed indices) of an n x n grid of 0.01 mm pixels from the origin, its
/// islands labelled by side-adjacent pixels; also f at every pixel centre.
struct SolvedField {
   // The arrays are framed: they cover (n + 2) x (n + 2) cells, and pixel (i, j), counted from 1,
   // is at j * (n + 2) + i. Labels run from 1 to nIslands, and 0 marks a cell off the islands.
   std::vector<double> phi, f;
   std::vector<int> label;
   size_t nIslands = 0;
   image::PotentialCost cost;
};
SolvedField solveQuadratic(int n, const std::vector<unsigned char> &in)
{
   // The frame of one cell lets q + 1, q - 1, q + W and q - W be read for every island pixel
   // without a bounds check. That holds only if `in` is zero all along the frame.
   const int W = n + 2;
   const size_t cells = static_cast<size_t>(W) * W;
   std::vector<double> cx(W), X(cells, 0.0), Y(cells, 0.0);
   // Pixel 1 has its centre at 0.005 mm, half a pixel from the origin, and the frame cell 0 at
   // -0.005 mm. The grid is square, so one array serves both directions.
   for (int i = 0; i < W; ++i)
      cx[i] = 0.01 * (i - 0.5);
   SolvedField s;
   s.f.assign(cells, 0.0);
   for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) {
         const int q = j * W + i;
         const double x = cx[i], y = cx[j];
         s.f[q] = 0.7 * x * x + 0.4 * x * y + 0.3 * y * y + x + 2 * y;
         // f is filled in for every pixel but the gradient for island pixels only, so the
         // components are zero exactly where there is no island.
         if (in[q]) {
            X[q] = 1.4 * x + 0.4 * y + 1;
            Y[q] = 0.4 * x + 0.6 * y + 2;
         }
      }
   // islands by flood fill over side neighbours
   s.label.assign(cells, 0);
   std::vector<int> stack;
   for (size_t q0 = 0; q0 < cells; ++q0) {
      if (!in[q0] || s.label[q0])
         continue;
      // A new label is given at the first unlabelled pixel in scan order, and neighbours take it
      // when they are pushed. No pixel is therefore pushed twice.
      s.label[q0] = static_cast<int>(++s.nIslands);
      stack.assign(1, static_cast<int>(q0));
      while (!stack.empty()) {
         const int q = stack.back();
         stack.pop_back();
         for (int d : {1, -1, W, -W})
            if (in[q + d] && !s.label[q + d]) {
               s.label[q + d] = s.label[q];
               stack.push_back(q + d);
            }
      }
   }
   const image::FieldGrid g{X.data(), Y.data(), in, s.label, s.nIslands, n, n, cx, cx};
   s.phi = image::solvePotential(g, Raster::kLeastSquaresFit, &s.cost);
   return s;
}
} // namespace

// Specks of one to three pixels that touch a plate at its corners only are
// islands of their own; sharing the coarse levels' 2 x 2 aggregates with the
// plate, they must neither slow the solve down nor change the plate's
// potential, and each gets its own exact potential.
TEST(RasterCurl, SpecksBesideThePlateCostNoIterations)
{
   // With n = 256, W is 258 and e is 241. The plate covers pixels 17 to 240 in both directions,
   // 224 on a side, and leaves 16 empty pixels all round for the specks.
   const int n = 256, W = n + 2, e = n - 15; // e: the column and row beyond the plate's far edges
   // a square plate, pixels 17 .. n - 16 (1-based) in both directions
   std::vector<unsigned char> plate(static_cast<size_t>(W) * W, 0);
   for (int j = 17; j < e; ++j)
      for (int i = 17; i < e; ++i)
         plate[j * W + i] = 1;
   struct Case {
      const char *name;
      std::vector<std::vector<std::pair<int, int>>> specks; // pixels (i, j) of each speck
   };
   // A speck at (16, 16) or (e, e) meets the plate's corner pixel (17, 17) or (e - 1, e - 1)
   // diagonally. The specks at row e + 1 and column e + 1 stand one pixel clear of the plate.
   const std::vector<Case> cases = {
      {"one-pixel specks at the corners", {{{16, 16}}, {{e, 16}}, {{16, e}}, {{e, e}}}},
      {"specks of two and three pixels",
       {{{e, e}, {e + 1, e}}, {{16, 16}, {16, 15}, {15, 15}}, {{100, e + 1}, {101, e + 1}}, {{e + 1, 130}}}},
   };
   // The plate solved by itself is the reference for both the number of iterations and the plate's
   // potential.
   const SolvedField alone = solveQuadratic(n, plate);
   ASSERT_GT(alone.cost.iterations, 0);
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<unsigned char> in = plate;
      for (const auto &s : c.specks)
         for (const auto &p : s) {
            const int q = p.second * W + p.first;
            // If a speck shared a side with the plate it would be labelled as part of it, and the
            // case would no longer test separate islands.
            for (int d : {1, -1, W, -W}) // no side of the speck touches the plate
               ASSERT_EQ(plate[q + d], 0) << p.first << ", " << p.second;
            in[q] = 1;
         }
      const SolvedField s = solveQuadratic(n, in);
      ASSERT_EQ(s.nIslands, c.specks.size() + 1);
      std::printf("%s: %d iterations, %d without the specks\n", c.name, s.cost.iterations, alone.cost.iterations);
      // The specks may cost two iterations at most over the plate alone. The count rather than the
      // time is compared, so the result does not depend on the machine.
      EXPECT_LE(s.cost.iterations, alone.cost.iterations + 2);
      // every island's potential is f less its mean over the island
      std::vector<double> fMean(s.nIslands + 1, 0.0);
      std::vector<long> count(s.nIslands + 1, 0);
      for (size_t q = 0; q < in.size(); ++q)
         if (s.label[q]) {
            fMean[s.label[q]] += s.f[q];
            ++count[s.label[q]];
         }
      double worst = 0, worstPlate = 0, fMax = 0;
      for (size_t q = 0; q < in.size(); ++q)
         if (s.label[q]) {
            fMax = std::max(fMax, std::fabs(s.f[q]));
            // Each island has its own free constant, so f is compared after taking off its mean
            // over that island alone. For a speck of one pixel this gives 0.
            const double want = s.f[q] - fMean[s.label[q]] / count[s.label[q]];
            worst = std::max(worst, std::fabs(s.phi[q] - want));
            if (plate[q])
               worstPlate = std::max(worstPlate, std::fabs(s.phi[q] - alone.phi[q]));
         } else {
            ASSERT_EQ(s.phi[q], 0.0);
         }
      // The limits scale with the largest value of f on the islands, because rounding in the solve
      // grows with the size of the potential.
      EXPECT_LT(worst, 1e-9 * fMax);
      EXPECT_LT(worstPlate, 1e-9 * fMax);
   }
}

// The consistency cut is 6 x 1.4826 times the median curl, or 1e-9 of the
// median slope over the width when that is larger: the element of rank
// size / 2 of each list, whatever way it is found. Long lists (past a
// million entries) of noise-like magnitudes, of many ties and zeros, and
// lists holding a NaN or a negative number give the cut of the medians that
// nth_element picks on copies of the lists.
TEST(RasterCurl, ConsistencyCutTakesTheMedians)
{
   std::mt19937 rng(11);
   std::normal_distribution<double> noise(0, 3e-4);
   std::uniform_int_distribution<int> level(0, 5);
   // The list is passed by value because nth_element reorders it, and the original must reach
   // consistencyCut untouched. Index size / 2 is the middle of an odd list, 500 of 1001, and the
   // upper of the two middle elements of an even one.
   auto rank = [](std::vector<double> v) {
      auto mid = v.begin() + v.size() / 2;
      std::nth_element(v.begin(), mid, v.end());
      return *mid;
   };
   const struct {
      const char *name;
      size_t n;
      int kind; // 0: |noise|, 1: few levels with zeros, 2: a NaN and a negative entry
   } cases[] = {{"short", 1001, 0}, {"long, odd", (1u << 20) + 7, 0}, {"long, even", 3u << 20, 0},
                {"long, ties", (1u << 20) + 2, 1}, {"long, odd entries", (1u << 20) + 3, 2}};
   for (const auto &c : cases) {
      std::vector<double> curls(c.n), slopes(c.n);
      for (size_t k = 0; k < c.n; ++k) {
         // Kind 1 draws from six levels, 0 to 5, so about a sixth of the entries are zero and the
         // median sits among many equal values.
         curls[k] = c.kind == 1 ? 1e-4 * level(rng) : std::fabs(noise(rng));
         slopes[k] = c.kind == 1 ? 0.5 * level(rng) : std::fabs(noise(rng)) * 1e4;
      }
      if (c.kind == 2) {
         curls[c.n / 3] = -2e-4;
         slopes[c.n / 5] = std::nan("");
      }
      const double width = 0.05;
      // For noise of width 3e-4 the median magnitude is about 2e-4, which makes the first term
      // about 1.8e-3. The median slope is about 2, so the second is near 4e-8 and the curl term
      // decides.
      const double want = std::max(6 * 1.4826 * rank(curls), 1e-9 * rank(slopes) / width);
      // Exact equality holds only if the same element is picked from each list, so a median found
      // by binning or sampling would fail here.
      EXPECT_EQ(image::consistencyCut(curls, slopes, width), want) << c.name;
   }
}

// ---- Divergence -----------------------------------------------------------------

TEST(RasterDivergence, DifferencesOfKnownPolynomials)
{
   // X = x^3 + 1, Y = y^2 + 1 on a support with a rectangular hole and a lone
   // pixel. Central differences give 3x^2 + hx^2 and 2y; one-sided ones
   // 3x^2 +- 3x hx + hx^2 and 2y +- hy; a side without neighbours gives 0.
   auto in = [](int i, int j) {
      // The bounds come first, so that asking about a neighbour beyond the grid answers no. The
      // block from column 33 and row 23 upwards is cleared apart from the lone pixel (35, 25), and
      // the second rectangle is the hole.
      if (i < 1 || j < 1 || i > 40 || j > 30)
         return false;
      if (i == 35 && j == 25)
         return true;
      if (i >= 33 && j >= 23)
         return false;
      return !(i >= 10 && i <= 14 && j >= 8 && j <= 20);
   };
   auto x = onGrid("x", [](double x, double) { return x * x * x + 1; });
   auto y = onGrid("y", [](double, double y) { return y * y + 1; });
   // Both fields are positive on the grid, so the holes are made here. Off the support only one
   // component is zeroed, x where i + j is odd and y where it is even, which shows that a zero in
   // either one is enough.
   for (int i = 1; i <= 40; ++i)
      for (int j = 1; j <= 30; ++j)
         if (!in(i, j))
            (i + j) % 2 ? x->SetBinContent(i, j, 0) : y->SetBinContent(i, j, 0);
   Raster m(*x);
   m.SetDirectory(nullptr);
   const double rms = m.Divergence(x.get(), y.get());
   const double hx = 0.1, hy = 0.15;
   double sumsq = 0;
   int n = 0;
   for (int i = 1; i <= 40; ++i)
      for (int j = 1; j <= 30; ++j) {
         const double cx = x->GetXaxis()->GetBinCenter(i), cy = x->GetYaxis()->GetBinCenter(j);
         double want = 0;
         if (in(i, j)) {
            // The four neighbours choose the formula in each direction separately. Bin (1, 1) has
            // only its east and north ones: with x = 1.05 and y = 2.075, dx is 3.3075 + 0.315 +
            // 0.01 = 3.6325 and dy is 4.15 + 0.15 = 4.3, so 7.9325 is expected.
            const bool e = in(i + 1, j), w = in(i - 1, j), no = in(i, j + 1), s = in(i, j - 1);
            const double dx = e && w ? 3 * cx * cx + hx * hx
                              : e    ? 3 * cx * cx + 3 * cx * hx + hx * hx
                              : w    ? 3 * cx * cx - 3 * cx * hx + hx * hx
                                     : 0;
            const double dy = no && s ? 2 * cy : no ? 2 * cy + hy : s ? 2 * cy - hy : 0;
            want = dx + dy;
            sumsq += want * want;
            ++n;
         }
         ASSERT_NEAR(m.GetBinContent(i, j), want, 1e-9) << "bin " << i << ", " << j;
      }
   // Unlike the curl's figure, this one takes in every pixel of the support, edges included. The
   // lone pixel counts as well, with the value 0.
   EXPECT_NEAR(rms, std::sqrt(sumsq / n), 1e-9);
}

TEST(RasterDivergence, MatchesNumpyGradientAwayFromEdges)
{
   // numpy.gradient of the same arrays, compared where all four neighbours
   // are on the support (so both take central differences)
   const int nx = 60, ny = 45;
   // The pixels are 6 / 60 = 0.1 mm by 9 / 45 = 0.2 mm, the spacings given to numpy below. Both
   // fields are at least 1 on this grid, so the block zeroed next is the only gap.
   auto x = makeRaster("x", nx, 0, 6, ny, 0, 9, [](double a, double b) { return std::sin(a) * std::cos(b) + 2; });
   auto y = makeRaster("y", nx, 0, 6, ny, 0, 9, [](double a, double b) { return a * b * b + 1; });
   for (int i = 20; i < 30; ++i)
      for (int j = 10; j < 20; ++j)
         x->SetBinContent(i, j, 0);
   Raster m(*x);
   m.SetDirectory(nullptr);
   m.Divergence(x.get(), y.get());

   const std::string dir = tst::tempDir();
   {
      // Raw doubles, the x map before the y map, each row by row with the column running fastest.
      // That is the order which reshape(2, ny, nx) expects, so axis 1 is x and axis 0 is y.
      FILE *f = std::fopen((dir + "/xy.bin").c_str(), "wb");
      for (const Raster *r : {x.get(), y.get()})
         for (int j = 1; j <= ny; ++j)
            for (int i = 1; i <= nx; ++i) {
               const double v = r->GetBinContent(i, j);
               std::fwrite(&v, sizeof v, 1, f);
            }
      std::fclose(f);
   }
   const std::string cmd = std::string(TANDEM_SOURCE_DIR) + "/.venv/bin/python -c \"import numpy as np; "
                           "a = np.fromfile('" + dir + "/xy.bin').reshape(2, " + std::to_string(ny) + ", " +
                           std::to_string(nx) + "); "
                           "d = np.gradient(a[0], 0.1, axis=1) + np.gradient(a[1], 0.2, axis=0); "
                           "d.tofile('" + dir + "/div.bin')\"";
   // The command needs the Python environment with numpy in the source tree. Without it the test
   // fails here and prints the command.
   ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
   std::vector<double> d(nx * ny);
   FILE *f = std::fopen((dir + "/div.bin").c_str(), "rb");
   ASSERT_NE(f, nullptr);
   ASSERT_EQ(std::fread(d.data(), sizeof(double), d.size(), f), d.size());
   std::fclose(f);

   auto on = [&](int i, int j) { return x->GetBinContent(i, j) != 0 && y->GetBinContent(i, j) != 0; };
   int compared = 0;
   double worst = 0;
   for (int j = 2; j < ny; ++j)
      for (int i = 2; i < nx; ++i) {
         if (!(on(i, j) && on(i + 1, j) && on(i - 1, j) && on(i, j + 1) && on(i, j - 1)))
            continue;
         // numpy's array starts at 0 and has no underflow bins, so bin (i, j) is element (j - 1) *
         // nx + (i - 1).
         const double ours = m.GetBinContent(i, j), peer = d[(j - 1) * nx + (i - 1)];
         // The difference is relative for large values and absolute below 1, so that a divergence
         // near zero does not blow it up.
         worst = std::max(worst, std::fabs(ours - peer) / std::max(1.0, std::fabs(peer)));
         ++compared;
      }
   std::printf("compared %d pixels with numpy.gradient, largest relative difference %.3g\n", compared, worst);
   // Guards against a comparison that skipped nearly everything. There are 58 x 43 = 2494 inner
   // pixels, and the 10 x 10 hole with its 40 side neighbours takes away 140, which leaves 2354.
   EXPECT_GT(compared, 2000);
   EXPECT_LT(worst, 1e-13);
}

TEST(RasterDivergence, WorksInPlaceAndZeroOffSupport)
{
   auto x = onGrid("x", [](double x, double y) { return x * y + 1; });
   auto y = onGrid("y", [](double x, double y) { return x - y * y; });
   y->SetBinContent(4, 4, 0);
   // The result is written over the y component here, while the curl's test writes over x. Each
   // pixel needs its neighbours' old values, so reading from a half-written map would show.
   Raster separate(*x), inPlace(*y);
   separate.SetDirectory(nullptr);
   inPlace.SetDirectory(nullptr);
   const double a = separate.Divergence(x.get(), y.get());
   const double b = inPlace.Divergence(x.get(), &inPlace);
   EXPECT_EQ(a, b);
   EXPECT_EQ(separate.GetBinContent(4, 4), 0.0);
   for (int j = 1; j <= 30; ++j)
      for (int i = 1; i <= 40; ++i)
         ASSERT_EQ(separate.GetBinContent(i, j), inPlace.GetBinContent(i, j));
}

// ---- Tandem::zerocurl -------------------------------------------------------------

TEST(TandemZerocurl, LoopPixelsLoseAShareOfTheTotalByColumn)
{
   // A 2 x 2 island at columns 3, 4 and rows 2, 3 of 1 mm pixels. Its loop
   // (3,2) (4,2) (4,3) (3,3) has steps 2, 3, 1, 1, so "loopcurl" holds 2, 5,
   // 6, 7: n = 4, total 7, and the share of column 3 is 21 / 4 -> 5, of
   // column 4 28 / 4 = 7. Negated, the total is -7 and the shares -5, -7.
   // Scaled by 0.05 the total 0.35 is below 1: nothing is taken off.
   struct Case {
      // The scale multiplies both components, and so the running sums and the total as well.
      const char *name;
      double scale;
      double want[4]; // at (3,2) (4,2) (4,3) (3,3)
   };
   const std::vector<Case> cases = {
      {"total 7", 1, {2 - 5, 5 - 7, 6 - 7, 7 - 5}},
      {"total -7", -1, {-2 + 5, -5 + 7, -6 + 7, -7 + 5}},
      {"total 0.35", 0.05, {0.1, 0.25, 0.3, 0.35}},
   };
   const Pixel loop[4] = {{3, 2}, {4, 2}, {4, 3}, {3, 3}};
   // The values are chosen so that both ends of a step agree and the trapezoid rule is just value
   // times direction. The third step goes left over x = -1 and the fourth down over y = -1, so
   // each adds +1.
   const double xs[4] = {2, 2, -1, -1}, ys[4] = {-1, 3, 3, -1};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      auto x = pixels("xmap", 8, 6, {}), y = pixels("ymap", 8, 6, {});
      x->SetTitle("x title");
      for (int k = 0; k < 4; ++k) {
         x->SetBinContent(loop[k].first + 1, loop[k].second + 1, c.scale * xs[k]);
         y->SetBinContent(loop[k].first + 1, loop[k].second + 1, c.scale * ys[k]);
      }
      Tandem t("t", "t");
      std::unique_ptr<Raster> z(t.zerocurl(x.get(), y.get()));
      ASSERT_NE(z, nullptr);
      ASSERT_NE(hist("loopcurl"), nullptr);
      EXPECT_EQ(hist("loopcurl")->GetNbinsX(), 4);
      EXPECT_DOUBLE_EQ(hist("loopcurl")->GetBinContent(4), 7 * c.scale);
      // A loop pixel ends up with its running sum less its column's share, the share cut to a
      // whole number. For (3, 2) that is 2 - 5 = -3, which takes the place of the curl value of
      // the one full square there.
      for (int k = 0; k < 4; ++k)
         EXPECT_NEAR(z->GetBinContent(loop[k].first + 1, loop[k].second + 1), c.want[k], 1e-12) << k;
      // The absolute values of the whole map, less those expected on the loop, must leave nothing.
      // This shows that every other pixel is zero.
      double others = 0;
      for (int i = 1; i <= 8; ++i)
         for (int j = 1; j <= 6; ++j)
            others += std::fabs(z->GetBinContent(i, j));
      for (double w : c.want)
         others -= std::fabs(w);
      EXPECT_NEAR(others, 0, 1e-12);
      EXPECT_STREQ(z->GetName(), "xmap");
      EXPECT_STREQ(z->GetTitle(), "x title");
      EXPECT_EQ(z->GetDirectory(), gDirectory);
   }
}

TEST(TandemZerocurl, EmptyLoopLeavesTheCurlMap)
{
   auto x = onGrid("x", [](double x, double) { return x; });
   // y is zero everywhere, so the support is empty and there is no loop to write into the map.
   auto y = onGrid("y", [](double, double) { return 0.0; });
   Tandem t("t", "t");
   std::unique_ptr<Raster> z(t.zerocurl(x.get(), y.get()));
   ASSERT_NE(z, nullptr);
   EXPECT_EQ(hist("loopcurl")->GetNbinsX(), 0);
   Raster direct(*x);
   direct.SetDirectory(nullptr);
   direct.Curl(x.get(), y.get());
   // The ranges run from 0 to 31 and 0 to 41, so the underflow and overflow bins are compared too.
   for (int j = 0; j <= 31; ++j)
      for (int i = 0; i <= 41; ++i)
         ASSERT_EQ(z->GetBinContent(i, j), direct.GetBinContent(i, j));
}

TEST(TandemZerocurl, HandsThePotentialOn)
{
   auto x = onGrid("x", surfaceX), y = onGrid("y", surfaceY);
   Tandem t("t", "t");
   Raster *pot = nullptr;
   std::unique_ptr<Raster> z(t.zerocurl(x.get(), y.get(), &pot));
   ASSERT_NE(pot, nullptr);
   std::unique_ptr<Raster> owned(pot);
   EXPECT_LT(potentialResidual(*pot, *x, *y, surface), 1e-3);
}

// ---- Tandem::uncurl and Tandem::divergence ------------------------------------------

namespace {
/// The measured pair made from a known surface and known chi angles: the
/// combination with angles chi0, chi1 gives back the surface's gradient.
std::pair<std::unique_ptr<Raster>, std::unique_ptr<Raster>> measuredPair(double chi0, double chi1)
{
   auto x = onGrid("xmeas", [](double, double) { return 0.0; }), y = onGrid("ymeas", [](double, double) { return 0.0; });
   for (int j = 1; j <= 30; ++j)
      for (int i = 1; i <= 40; ++i) {
         const double a = x->GetXaxis()->GetBinCenter(i), b = x->GetYaxis()->GetBinCenter(j);
         // The maps are made backwards: this is the gradient that the right angles have to bring
         // back.
         const double gx = surfaceX(a, b), gy = surfaceY(a, b);
         // solve [-cos chi0, -sin chi0; sin chi1, -cos chi1] (X, Y) = (gx, gy)
         const double det = std::cos(chi0 - chi1);
         // The inverse of the 2 x 2 system above. Its determinant, cos chi0 cos chi1 + sin chi0
         // sin chi1, is cos(chi0 - chi1), so the two angles must not differ by a quarter turn.
         // With both angles 0 the pair is simply (-gx, -gy).
         x->SetBinContent(i, j, (-std::cos(chi1) * gx + std::sin(chi0) * gy) / det);
         y->SetBinContent(i, j, (-std::sin(chi1) * gx - std::cos(chi0) * gy) / det);
      }
   return {std::move(x), std::move(y)};
}

void forgetFieldMaps()
{
   // Called before and after the tests that count or look up these maps by name, since a map left
   // by an earlier test would be found in place of the new one.
   for (const char *n : {"mcurl", "gradx", "grady", "xmeas", "ymeas"})
      forget(n);
}

/// The expected components pixel by pixel from the inputs themselves.
void expectComponents(const Raster &x, const Raster &y, double chi0, double chi1)
{
   // The search returns the first map of that name, so with two of them in the directory it could
   // compare the wrong one. Tests delete the old pair before they check new angles.
   auto *gx = dynamic_cast<Raster *>(gDirectory->GetList()->FindObject("gradx"));
   auto *gy = dynamic_cast<Raster *>(gDirectory->GetList()->FindObject("grady"));
   ASSERT_NE(gx, nullptr);
   ASSERT_NE(gy, nullptr);
   for (int j = 1; j <= x.GetNbinsY(); ++j)
      for (int i = 1; i <= x.GetNbinsX(); ++i) {
         double X = x.GetBinContent(i, j), Y = y.GetBinContent(i, j);
         // A pixel that is zero in one input counts as missing in both, so both components are
         // expected to be 0 there.
         if (X == 0 || Y == 0)
            X = Y = 0;
         ASSERT_NEAR(gx->GetBinContent(i, j), -(std::cos(chi0) * X + std::sin(chi0) * Y), 1e-12);
         ASSERT_NEAR(gy->GetBinContent(i, j), std::sin(chi1) * X - std::cos(chi1) * Y, 1e-12);
      }
}
} // namespace

TEST(TandemUncurl, EmptyFirstAnswerKeepsTheAnglesAndNamesTheMaps)
{
   forgetFieldMaps();
   auto x = onGrid("xin", [](double a, double b) { return a * b + 1; });
   auto y = onGrid("yin", [](double a, double b) { return a - b * b; });
   // One gap in each input, at different pixels, to check that either one clears both components.
   x->SetBinContent(5, 5, 0);
   y->SetBinContent(9, 9, 0);
   Tandem t("t", "t");
   t.fChi[0] = 0.1;
   t.fChi[1] = -0.2;
   double r = 0;
   std::string out;
   // The single empty line accepts the first trial. The input is swapped outside the capture, so
   // the prompt goes to the captured text while the answer comes from the file.
   withStdin("\n", [&] { out = tst::captureStdout([&] { r = t.uncurl(x.get(), y.get()); }); });
   EXPECT_EQ(t.fChi[0], 0.1);
   EXPECT_EQ(t.fChi[1], -0.2);
   expectComponents(*x, *y, 0.1, -0.2);
   auto *mcurl = dynamic_cast<Raster *>(gDirectory->GetList()->FindObject("mcurl"));
   auto *gx = dynamic_cast<Raster *>(gDirectory->GetList()->FindObject("gradx"));
   auto *gy = dynamic_cast<Raster *>(gDirectory->GetList()->FindObject("grady"));
   ASSERT_NE(mcurl, nullptr);
   for (TH1 *h : {(TH1 *)mcurl, (TH1 *)gx, (TH1 *)gy})
      EXPECT_TRUE(h->TestBit(TH1::kNoStats)) << h->GetName();
   Raster check(*x);
   check.SetDirectory(nullptr);
   // The returned figure must be the curl of the two component maps left in the directory, to the
   // last bit, and mcurl must be that same curl map.
   EXPECT_EQ(r, check.Curl(gx, gy));
   EXPECT_GT(r, 0);
   for (int j = 1; j <= 30; ++j)
      for (int i = 1; i <= 40; ++i)
         ASSERT_EQ(mcurl->GetBinContent(i, j), check.GetBinContent(i, j));
   char prompt[200];
   // The offset is shown as 0 although the angles are 0.1 and -0.2, because the prompt gives the
   // change in degrees from the starting angles.
   std::snprintf(prompt, sizeof prompt, "chi=0.000000, curl=%lf, new chi (degrees, or enter to accept)? ", r);
   EXPECT_EQ(out, std::string("chi[0], chi[1] = 0.100000, -0.200000\n") + prompt);
   forgetFieldMaps();
}

TEST(TandemUncurl, FigureIsSmallestAtTheTrueAnglesAndThePotentialMatches)
{
   // measured maps made with chi = (0.3 + 7 deg, -0.1 + 7 deg); the pair
   // starts at (0.3, -0.1). Scanning offsets -12 .. 12 finds 7; accepting it
   // gives the surface's gradient and its potential.
   forgetFieldMaps();
   const double d7 = 7 * kPi / 180;
   // Both angles are off by the same 7 degrees, so a single common offset can put them right.
   auto pair = measuredPair(0.3 + d7, -0.1 + d7);
   Tandem t("t", "t");
   t.fChi[0] = 0.3;
   t.fChi[1] = -0.1;
   std::string answers;
   for (int deg = -12; deg <= 12; ++deg)
      answers += std::to_string(deg) + "\n";
   // Offsets count from the starting angles and not from the trial before. The answer 7 after 12
   // therefore gives 0.3 rad + 7 degrees, and the empty line then accepts it.
   answers += "7\n\n";
   Raster *pot = nullptr;
   std::string out;
   double r = -1;
   // Batch mode keeps ROOT from opening a window for the canvas.
   gROOT->SetBatch(true);
   std::unique_ptr<TCanvas> c1(new TCanvas("c1", "c1", 560, 500));
   withStdin(answers, [&] { out = tst::captureStdout([&] { r = t.uncurl(pair.first.get(), pair.second.get(), &pot); }); });
   // "c1" shows the accepted trial's loop, not an empty frame
   TObject *shown = c1->GetListOfPrimitives()->FindObject("loopcurl");
   EXPECT_TRUE(shown && shown == gROOT->FindObject("loopcurl"));
   c1.reset();
   int best = 99;
   double bestCurl = 1e300;
   size_t at = 0;
   // The prompts are read back from the captured text. The line with the angles has "chi[0]" and
   // not "chi=", so it is not matched, and the ++at below moves past the match just read.
   while ((at = out.find("chi=", at)) != std::string::npos) {
      double offset, curl;
      ASSERT_EQ(std::sscanf(out.c_str() + at, "chi=%lf, curl=%lf", &offset, &curl), 2);
      if (curl < bestCurl) {
         bestCurl = curl;
         best = int(std::lround(offset));
      }
      ++at;
   }
   EXPECT_EQ(best, 7);
   // The prompt prints six decimals, so the figure read from it can agree with the returned one
   // only to about 1e-6.
   EXPECT_NEAR(r, bestCurl, 1e-6);
   EXPECT_NEAR(t.fChi[0], 0.3 + d7, 1e-15);
   EXPECT_NEAR(t.fChi[1], -0.1 + d7, 1e-15);
   ASSERT_NE(pot, nullptr);
   std::unique_ptr<Raster> owned(pot);
   // The measured pair only marks the support here. The potential is compared with the surface
   // from which the pair was made.
   const double res = potentialResidual(*pot, *pair.first, *pair.second, surface);
   std::printf("potential residual after uncurl: %.3g\n", res);
   RecordProperty("residual", std::to_string(res));
   EXPECT_LT(res, 1e-3);
   forgetFieldMaps();
}

TEST(TandemUncurl, TwoCallsLeaveTwoOfEachMap)
{
   forgetFieldMaps();
   auto x = onGrid("xin", [](double a, double) { return a; }), y = onGrid("yin", [](double, double b) { return b; });
   Tandem t("t", "t");
   tst::captureStdout([&] {
      withStdin("\n", [&] { t.uncurl(x.get(), y.get()); });
      // The input ends after the 3, with no empty line to accept it. The angle checked below is 3
      // degrees, so the end of the input accepts the last trial.
      withStdin("3\n", [&] { t.uncurl(x.get(), y.get()); });
   });
   for (const char *n : {"mcurl", "gradx", "grady"})
      EXPECT_EQ(countInDirectory(n), 2) << n;
   EXPECT_NEAR(t.fChi[0], 3 * kPi / 180, 1e-15);
   forgetFieldMaps();
}

TEST(TandemUncurl, NonFiniteAnswerIsRefused)
{
   forgetFieldMaps();
   auto x = onGrid("xin", [](double a, double) { return a; }), y = onGrid("yin", [](double, double b) { return b; });
   Tandem t("t", "t");
   t.fChi[0] = 0.5;
   std::string out;
   withStdin("nan\ninf\n\n", [&] { out = tst::captureStdout([&] { t.uncurl(x.get(), y.get()); }); });
   EXPECT_NE(out.find("Error in Tandem::uncurl - offset nan is not a finite number of degrees\n"), std::string::npos);
   EXPECT_NE(out.find("Error in Tandem::uncurl - offset inf is not a finite number of degrees\n"), std::string::npos);
   size_t trials = 0;
   // Each trial prints one line with the angles. Finding just one shows that the refused answers
   // led to no new trial, and the final empty line then accepts the starting angles.
   for (size_t at = 0; (at = out.find("chi[0], chi[1]", at)) != std::string::npos; ++at)
      ++trials;
   EXPECT_EQ(trials, 1u);
   EXPECT_EQ(t.fChi[0], 0.5);
   forgetFieldMaps();
}

TEST(TandemField, BadPairsAreRefused)
{
   forgetFieldMaps();
   auto good = onGrid("good", [](double a, double b) { return a + b; });
   auto small = makeRaster("small", 20, 1, 5, 30, 2, 6.5, [](double, double) { return 1.0; });
   auto withNan = onGrid("nanmap", [](double a, double b) { return a + b; });
   withNan->SetBinContent(7, 8, std::nan(""));
   Raster hollow; // a map whose pixel array is gone
   hollow.TArrayD::Set(0);
   struct Case {
      const char *name;
      const Raster *x, *y;
      const char *text;
   };
   const std::vector<Case> cases = {
      {"null x", nullptr, good.get(), "the x map is null"},
      {"null y", good.get(), nullptr, "the y map is null"},
      {"y without pixels", good.get(), &hollow, "the y map has no pixels"},
      {"grids differ", good.get(), small.get(), "the maps' grids differ: 40 x 30 and 20 x 30 bins"},
      {"NaN", good.get(), withNan.get(), "the y map holds nan at bin (7, 8)"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      Tandem t("t", "t");
      t.fChi[0] = 0.25;
      double r = 0;
      // Both pointers start non-null, so the null checks below show that the calls really returned
      // null.
      Raster *z = good.get(), *d = good.get();
      // The number of objects in the directory must be the same after all five refused calls, so
      // none of them may leave a half-made map behind.
      const int before = gDirectory->GetList()->GetSize();
      std::string out;
      // Answers are supplied, so a call that wrongly went on would change the angle and not wait
      // for input. The captured text must be the error line alone, with no prompt.
      withStdin("5\n\n", [&] { out = tst::captureStdout([&] { r = t.uncurl(c.x, c.y); }); });
      EXPECT_EQ(out, std::string("Error in Tandem::uncurl - ") + c.text + "\n");
      EXPECT_EQ(r, -1);
      EXPECT_EQ(t.fChi[0], 0.25);
      out = tst::captureStdout([&] { r = t.fitchi(c.x, c.y); });
      EXPECT_EQ(out, std::string("Error in Tandem::fitchi - ") + c.text + "\n");
      EXPECT_EQ(r, -1);
      EXPECT_EQ(t.fChi[0], 0.25);
      out = tst::captureStdout([&] { z = t.surface(c.x, c.y); });
      EXPECT_EQ(out, std::string("Error in Tandem::surface - ") + c.text + "\n");
      EXPECT_EQ(z, nullptr);
      out = tst::captureStdout([&] { z = t.zerocurl(c.x, c.y); });
      EXPECT_EQ(out, std::string("Error in Tandem::zerocurl - ") + c.text + "\n");
      EXPECT_EQ(z, nullptr);
      out = tst::captureStdout([&] { d = t.divergence(c.x, c.y); });
      EXPECT_EQ(out, std::string("Error in Tandem::divergence - ") + c.text + "\n");
      EXPECT_EQ(d, nullptr);
      EXPECT_EQ(gDirectory->GetList()->GetSize(), before);
   }
   forgetFieldMaps();
}

TEST(TandemDivergence, ComponentsByNameAndADetachedResult)
{
   forgetFieldMaps();
   auto x = onGrid("xin", [](double a, double b) { return a * b + 1; });
   auto y = onGrid("yin", [](double a, double b) { return a - b * b; });
   x->SetTitle("the x title");
   x->SetBinContent(5, 5, 0);
   // The expected map is made from copies with both gaps in both components, as a pixel missing in
   // one input counts as missing in the other.
   y->SetBinContent(9, 9, 0);
   // the divergence of the masked inputs, worked out directly
   Raster mx(*x), my(*y);
   mx.SetDirectory(nullptr);
   my.SetDirectory(nullptr);
   mx.SetBinContent(9, 9, 0);
   my.SetBinContent(5, 5, 0);
   Raster want(*x);
   want.SetDirectory(nullptr);
   want.Divergence(&mx, &my);

   // The angles are left as the constructor sets them, and the check below expects both to be 0,
   // which makes the components simply -x and -y.
   Tandem t("t", "t");
   std::unique_ptr<Raster> d1(t.divergence(x.get(), y.get()));
   ASSERT_NE(d1, nullptr);
   expectComponents(*x, *y, 0, 0);
   EXPECT_STREQ(d1->GetName(), "mdiv");
   // its own title and unit, not the x map's
   EXPECT_STREQ(d1->GetTitle(), "divergence of the slopes");
   EXPECT_STREQ(d1->GetZaxis()->GetTitle(), "divergence (#murad/mm)");
   // The result is in no directory, so the caller alone owns it and a search by name does not find
   // it. The two component maps do stay in the directory.
   EXPECT_EQ(d1->GetDirectory(), nullptr);
   EXPECT_TRUE(d1->TestBit(TH1::kNoStats));
   EXPECT_EQ(gDirectory->GetList()->FindObject("mdiv"), nullptr);
   for (const char *n : {"gradx", "grady"})
      EXPECT_TRUE(gDirectory->GetList()->FindObject(n)->TestBit(TH1::kNoStats)) << n;
   for (int j = 1; j <= 30; ++j)
      for (int i = 1; i <= 40; ++i)
         ASSERT_EQ(d1->GetBinContent(i, j), want.GetBinContent(i, j));

   // other angles change the components, not the divergence
   forget("gradx");
   forget("grady");
   // Only the components follow the angles. The divergence is taken from the masked inputs, so it
   // must match the first one exactly.
   t.fChi[0] = 0.4;
   t.fChi[1] = -0.3;
   std::unique_ptr<Raster> d2(t.divergence(x.get(), y.get()));
   expectComponents(*x, *y, 0.4, -0.3);
   for (int j = 1; j <= 30; ++j)
      for (int i = 1; i <= 40; ++i)
         ASSERT_EQ(d2->GetBinContent(i, j), d1->GetBinContent(i, j));
   std::unique_ptr<Raster> d3(t.divergence(x.get(), y.get()));
   // The first pair was deleted above, so the two of each name are those of the second and third
   // calls.
   EXPECT_EQ(countInDirectory("gradx"), 2);
   EXPECT_EQ(countInDirectory("grady"), 2);
   EXPECT_NE(d3.get(), d2.get());
   // Writing into one result must not show in the other, so each call has to return a map with its
   // own pixels.
   d3->SetBinContent(20, 20, 99);
   EXPECT_NE(d2->GetBinContent(20, 20), 99);
   forgetFieldMaps();
}
