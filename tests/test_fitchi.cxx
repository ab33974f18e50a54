// The automatic chi search (Tandem::fitchi) on small generated pairs: its
// answer kept within its uncertainty by scratches and bad pixels, the same
// on common grids of 425, 850 and 1700 pixels, an uncertainty that covers
// the error over noise seeds, and a plain refusal when the field does not
// fix the offset (a saddle's rotated gradient stays curl-free).
//
// Each pair is measured as a detector does: a raw map of 140 x 140 pixels
// over 4.2 mm holds the slopes of a height on a disk of radius 1.8 mm, with
// noise, combined into the two members' maps with the true chi angles; the
// common grid samples it through Raster::Warp, as the pair's maps are
// sampled, so that fine grids interpolate.
#include "AffineMap.h"
#include "Raster.h"
#include "Tandem.h"
#include "support.h"

#include <TDirectory.h>
#include <TH1.h>
#include <TH2D.h>
#include <TROOT.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

const double kDeg = 3.141592653589793 / 180;
const double kChi0 = 0.3, kChi1 = -0.1; // the angles at entry
const double kRange = 4.2, kCentre = 2.1, kRadius = 1.8;
const int kRaw = 140;

enum class Height { kBowAndBump, kSaddle };

struct Plate {
   Height height = Height::kBowAndBump;
   double trueOffset = 7; // degrees, from the entry angles
   double noise = 0.5;    // urad rms per raw pixel and component
   unsigned seed = 1;
   int grid = 425;        // common grid, pixels across
   bool scratch = false;  // a line of 100 raw pixels 200 urad off in both maps
   double outliers = 0;   // fraction of raw plate pixels at +-500 urad
};

/// The slopes (urad) at (u, v) mm from the centre: a bow of 25 nm/mm^2 with
/// a bump of 60 nm (sigma 0.4 mm), or a saddle 25 (u^2 - v^2), each tilted.
void slopes(Height h, double u, double v, double &gx, double &gy)
{
   if (h == Height::kSaddle) {
      gx = 50 * u + 4;
      gy = -50 * v - 6;
      return;
   }
   const double du = u - 0.5, dv = v + 0.3, s2 = 0.16;
   const double b = 60 * std::exp(-(du * du + dv * dv) / (2 * s2)) / s2;
   gx = 50 * u - b * du + 4;
   gy = 50 * v - b * dv - 6;
}

struct Pair {
   std::unique_ptr<Raster> x, y;
};

Pair make(const Plate &s)
{
   TDirectory::TContext detached(nullptr);
   const bool add = TH1::AddDirectoryStatus();
   TH1::AddDirectory(false);
   const TH2D raw("raw", "", kRaw, 0, kRange, kRaw, 0, kRange);
   Raster rx(raw), ry(raw);
   const double chi0 = kChi0 + s.trueOffset * kDeg, chi1 = kChi1 + s.trueOffset * kDeg;
   const double det = std::cos(chi0 - chi1);
   std::mt19937 rng(s.seed);
   std::normal_distribution<double> gauss(0, s.noise);
   std::uniform_real_distribution<double> uni(0, 1);
   const double pix = kRange / kRaw;
   for (int j = 1; j <= kRaw; ++j)
      for (int i = 1; i <= kRaw; ++i) {
         const double u = (i - 0.5) * pix - kCentre, v = (j - 0.5) * pix - kCentre;
         if (std::hypot(u, v) > kRadius)
            continue;
         double gx, gy;
         slopes(s.height, u, v, gx, gy);
         gx += gauss(rng);
         gy += gauss(rng);
         double X = (-std::cos(chi1) * gx + std::sin(chi0) * gy) / det;
         double Y = (-std::sin(chi1) * gx - std::cos(chi0) * gy) / det;
         // a scratch: a slanted line of raw pixels, off by 200 urad
         if (s.scratch && std::fabs(v - 0.35 * u - 0.2) < 0.5 * pix && std::fabs(u) < 1.5) {
            X += 200;
            Y += 200;
         }
         if (s.outliers > 0 && uni(rng) < s.outliers) {
            X = uni(rng) < 0.5 ? 500 : -500;
            Y = uni(rng) < 0.5 ? 500 : -500;
         }
         rx.SetBinContent(i, j, X);
         ry.SetBinContent(i, j, Y);
      }
   const TH2D common("common", "", s.grid, 0, kRange, s.grid, 0, kRange);
   Pair p{std::make_unique<Raster>(common), std::make_unique<Raster>(common)};
   p.x->SetName("xmeas");
   p.y->SetName("ymeas");
   p.x->Warp(&rx, image::AffineMap());
   p.y->Warp(&ry, image::AffineMap());
   TH1::AddDirectory(add);
   return p;
}

struct Fit {
   std::string out, last;
   double r = -1, offset = 0, error = 0;
   long setAside = -1, squares = 0;
   double chi0 = 0, chi1 = 0;
};

void forgetFieldMaps()
{
   for (const char *n : {"mcurl", "gradx", "grady", "loopcurl", "looppixi", "looppixj"})
      while (TObject *o = gDirectory->GetList()->FindObject(n))
         delete o;
}

Fit fit(const Plate &s)
{
   const Pair p = make(s);
   Tandem t("t", "t");
   t.fChi[0] = kChi0;
   t.fChi[1] = kChi1;
   Fit r;
   r.out = tst::captureStdout([&] { r.r = t.fitchi(p.x.get(), p.y.get()); });
   r.chi0 = t.fChi[0];
   r.chi1 = t.fChi[1];
   std::istringstream in(r.out);
   std::string line;
   while (std::getline(in, line))
      r.last = line;
   long total = 0;
   if (std::sscanf(r.last.c_str(),
                   "fitchi: chi offset %lf +- %lf degrees, curl=%*f; chi[0], chi[1] = %*f, %*f; %ld of %ld squares "
                   "set aside",
                   &r.offset, &r.error, &r.setAside, &total) == 4)
      r.squares = total;
   forgetFieldMaps();
   return r;
}

} // namespace

// Defects that a measurement leaves: the answer stays within its own
// uncertainty of the clean plate's answer (the same noise), and the line
// says how many squares were set aside.
TEST(TandemFitchi, ScratchesAndBadPixelsDoNotMoveTheAnswer)
{
   struct Case {
      const char *name;
      bool scratch;
      double outliers;
      int grid;
   };
   const std::vector<Case> cases = {
      {"a scratch", true, 0, 425},  {"a scratch, 850", true, 0, 850},      {"0.1 % bad pixels", false, 0.001, 425},
      {"1 % bad pixels", false, 0.01, 425}, {"1 % bad pixels and a scratch, 850", true, 0.01, 850},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Plate clean;
      clean.grid = c.grid;
      Plate dirty = clean;
      dirty.scratch = c.scratch;
      dirty.outliers = c.outliers;
      const Fit a = fit(clean), b = fit(dirty);
      std::printf("%s: clean %.4f +- %.4f (%ld set aside), dirty %.4f +- %.4f (%ld of %ld set aside)\n", c.name,
                  a.offset, a.error, a.setAside, b.offset, b.error, b.setAside, b.squares);
      ASSERT_GE(b.setAside, 0) << b.out;
      EXPECT_EQ(a.setAside, 0) << a.last;
      EXPECT_GT(b.setAside, 0) << b.last;
      EXPECT_LT(b.setAside, b.squares / 5) << b.last;
      EXPECT_NEAR(b.offset, a.offset, b.error) << b.last;
      EXPECT_NEAR(b.offset, 7, 3 * b.error) << b.last;
   }
}

// The same plate sampled on common grids of 425, 850 and 1700 pixels: the
// search works on squares of one size in mm, so the answers agree within
// their uncertainties, and the uncertainties agree with each other.
TEST(TandemFitchi, TheAnswerDoesNotDependOnTheCommonGrid)
{
   std::vector<Fit> runs;
   for (int grid : {425, 850, 1700}) {
      Plate s;
      s.grid = grid;
      runs.push_back(fit(s));
      std::printf("grid %d: %.4f +- %.4f\n", grid, runs.back().offset, runs.back().error);
      ASSERT_GT(runs.back().error, 0) << runs.back().out;
   }
   for (size_t k = 1; k < runs.size(); ++k) {
      EXPECT_NEAR(runs[k].offset, runs[0].offset, runs[0].error) << k;
      EXPECT_NEAR(runs[k].error / runs[0].error, 1, 0.5) << k;
   }
   for (const Fit &r : runs)
      EXPECT_NEAR(r.offset, 7, 3 * r.error);
}

// Over independent noise seeds the errors scatter as the uncertainty says:
// the rms of error / uncertainty lies within a factor 1.8 of 1 either way
// (fails when the uncertainties are 3 times too large or too small), at a
// common grid that interpolates (850 from a 140-pixel raw map) and at one
// that does not.
TEST(TandemFitchi, UncertaintyCoversTheErrorOverNoiseSeeds)
{
   for (int grid : {425, 850}) {
      SCOPED_TRACE(grid);
      const int kSeeds = 12;
      double sum = 0;
      for (int seed = 1; seed <= kSeeds; ++seed) {
         Plate s;
         s.noise = 2;
         s.seed = 100 + seed;
         s.grid = grid;
         const Fit r = fit(s);
         ASSERT_GT(r.error, 0) << r.out;
         const double z = (r.offset - s.trueOffset) / r.error;
         sum += z * z;
      }
      const double rms = std::sqrt(sum / kSeeds);
      std::printf("grid %d: rms error / uncertainty over %d seeds %.3f\n", grid, kSeeds, rms);
      EXPECT_GT(rms, 1 / 1.8);
      EXPECT_LT(rms, 1.8);
   }
}

// A harmonic height: the gradient turned by any angle is curl-free, so the
// curl says nothing about the chi offset. One line, -1, the angles kept.
TEST(TandemFitchi, ASaddleLeavesTheOffsetUndetermined)
{
   for (double noise : {0.0, 0.5}) {
      SCOPED_TRACE(noise);
      Plate s;
      s.height = Height::kSaddle;
      s.noise = noise;
      const Fit r = fit(s);
      EXPECT_EQ(r.r, -1);
      EXPECT_EQ(r.chi0, kChi0);
      EXPECT_EQ(r.chi1, kChi1);
      EXPECT_EQ(r.out.rfind("Error in Tandem::fitchi - the field does not determine the chi offset ", 0), 0u) << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
   }
}
