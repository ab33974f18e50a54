// Automatic alignment: the single-pass affine warp against the chained
// transforms, footprints, and autolineup on generated plate pairs written to
// real ROOT files (recovery within the promised tolerances, uncertainties
// that cover the errors, mirroring, error lines that change nothing, the
// footprints shown in "c1").
#include "../sample/PlatePair.h"
#include "Raster.h"
#include "PairAlignment.h"
#include "Tandem.h"
#include "support.h"

#include <TCanvas.h>
#include <TFile.h>
#include <TRandom3.h>
#include <TGraph.h>
#include <TH2D.h>
#include <TList.h>
#include <TROOT.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using analysis::AffineMap;
using analysis::MemberTransform;
using analysis::AlignInput;
using analysis::AlignLimits;
using analysis::AlignResult;
using analysis::AlignPair;
using analysis::FootprintFromSum;
using analysis::MemberGeometry;
using analysis::WarpThrough;

namespace {

const double kDeg = M_PI / 180;

std::unique_ptr<Raster> noiseMap(int n, double lo, double hi, unsigned seed, bool holes)
{
   TRandom3 rnd(seed);
   std::unique_ptr<TH2D> h(tst::makeMap("m", n, lo, hi, n, lo, hi, [&](double x, double y) {
      if (holes && std::hypot(x - 0.3 * hi, y) < 0.2 * (hi - lo))
         return 0.0;
      return 1 + rnd.Uniform();
   }));
   auto r = std::make_unique<Raster>(*h);
   r->SetDirectory(nullptr);
   return r;
}

void expectSamePixels(const Raster &a, const Raster &b, const char *what)
{
   int differ = 0;
   for (int j = 0; j <= a.GetNbinsY() + 1; ++j)
      for (int i = 0; i <= a.GetNbinsX() + 1; ++i)
         differ += a.GetBinContent(i, j) != b.GetBinContent(i, j);
   EXPECT_EQ(differ, 0) << what;
}

// ---- The warp ---------------------------------------------------------------------

// One sampling through the composed map gives, bit for bit, what the chained
// transform gives where the chain samples once: the identity, a fractional
// and a whole-pixel shift, a quarter turn about the centre of a grid
// symmetric about the origin (with and without zeros in the source).
TEST(Warp, EqualsTheSingleTransforms)
{
   struct Case {
      const char *what;
      double sx, sy, theta, dx, dy;
      std::function<void(Raster &)> chain;
   };
   const Case cases[] = {
      {"identity", 1, 1, 0, 0, 0, [](Raster &) {}},
      {"fractional shift", 1, 1, 0, 0.37, -0.81, [](Raster &r) { r.Shift(0.37, -0.81); }},
      {"whole-pixel shift", 1, 1, 0, 0.3, -0.5, [](Raster &r) { r.Shift(0.3, -0.5); }},
      {"quarter turn", 1, 1, M_PI / 2, 0, 0, [](Raster &r) { r.Rotate(0, 0, 0, M_PI / 2); }},
      {"half turn", 1, 1, M_PI, 0, 0, [](Raster &r) { r.Rotate(0, 0, 0, M_PI); }},
      {"mirror in x", -1, 1, 0, 0, 0, [](Raster &r) { r.Rescale(-1, 1); }},
   };
   for (bool holes : {false, true}) {
      auto src = noiseMap(60, -3, 3, 5, holes);
      for (const auto &c : cases) {
         Raster chained(*src), warped(*src);
         chained.SetDirectory(nullptr);
         warped.SetDirectory(nullptr);
         warped.Reset("");
         c.chain(chained);
         WarpThrough(warped, *src, MemberTransform{c.sx, c.sy, c.theta, c.dx, c.dy}.Map());
         expectSamePixels(chained, warped, c.what);
         EXPECT_NEAR(warped.GetEntries(), chained.GetEntries(), 1e-9 * std::fabs(chained.GetEntries())) << c.what;
      }
   }
}

// Scale, rotation and shift composed sample the raw map once: on a smooth
// map the warp stays within interpolation error of the true function while
// the same steps chained on a coarser intermediate grid lose the part that
// leaves the grid between steps; the exclusion rule keeps zeros out.
TEST(Warp, ComposedMapSamplesOnceAndKeepsZerosOut)
{
   auto f = [](double x, double y) { return 10 + std::sin(0.7 * x) + 0.5 * std::cos(0.9 * y); };
   std::unique_ptr<TH2D> raw(tst::makeMap("raw", 100, 0, 10, 100, 0, 10, [&](double x, double y) {
      return x > 8 ? 0.0 : f(x, y);
   }));
   TH2D grid("g", "", 200, 0, 10, 200, 0, 10);
   grid.SetDirectory(nullptr);
   Raster out(grid);
   out.SetDirectory(nullptr);
   const double s = 1.03, th = 7 * kDeg, dx = 0.4, dy = -0.3;
   const AffineMap t = MemberTransform{s, s, th, dx, dy}.Map();
   WarpThrough(out, *raw, t);
   const AffineMap inv = t.Inverse();
   double worst = 0;
   int zeros = 0, wrongZeros = 0;
   for (int j = 1; j <= 200; ++j)
      for (int i = 1; i <= 200; ++i) {
         double qx, qy;
         inv.Apply(out.GetXaxis()->GetBinCenter(i), out.GetYaxis()->GetBinCenter(j), qx, qy);
         const double v = out.GetBinContent(i, j);
         const bool inside = qx > 0.05 && qx < 7.95 && qy > 0.05 && qy < 9.95;
         if (v == 0) {
            ++zeros;
            wrongZeros += inside && qx < 7.9;
         } else {
            EXPECT_GT(v, 8.0) << "a zero bled into pixel " << i << ", " << j;
            if (inside)
               worst = std::max(worst, std::fabs(v - f(qx, qy)));
         }
      }
   EXPECT_LT(worst, 2e-3); // bilinear error of this function on 0.1 mm pixels
   EXPECT_GT(zeros, 0);
   EXPECT_EQ(wrongZeros, 0);
   // the inverse really inverts
   const AffineMap id = t.After(inv);
   EXPECT_NEAR(id.axx, 1, 1e-15);
   EXPECT_NEAR(id.ayy, 1, 1e-15);
   EXPECT_NEAR(id.axy, 0, 1e-15);
   EXPECT_NEAR(id.bx, 0, 1e-14);
}

TEST(Warp, BadInputChangesNothing)
{
   auto m = noiseMap(20, 0, 1, 3, false);
   Raster before(*m);
   before.SetDirectory(nullptr);
   std::string out = tst::captureStderr([&] { m->Warp(nullptr, AffineMap()); });
   EXPECT_EQ(out, "Error in <Raster::Warp>: the source map is null\n");
   out = tst::captureStderr([&] { m->Warp(&before, AffineMap{1, NAN, 0, 1, 0, 0}); });
   EXPECT_EQ(out.rfind("Error in <Raster::Warp>: map (1, nan, 0, 1, 0, 0) is not finite", 0), 0u) << out;
   expectSamePixels(*m, before, "after refused warps");
   // onto itself: the old contents are read
   m->Warp(m.get(), AffineMap());
   expectSamePixels(*m, before, "identity onto itself");
}

// ---- Footprints -------------------------------------------------------------------

TEST(Footprint, FromAmplitudeAndBaselineDropsTheSpecks)
{
   const std::string dir = tst::tempDir();
   for (bool disk : {true, false}) {
      platepair::PairSetup s;
      s.disk = disk;
      platepair::writeMember(s, 0, dir + "/m.root");
      TFile f((dir + "/m.root").c_str());
      auto *amp = (TH2D *)f.Get("hamp");
      auto *base = (TH2D *)f.Get("hbase");
      ASSERT_TRUE(amp && base);
      std::unique_ptr<Raster> fp(FootprintFromSum(*amp, *base));
      ASSERT_TRUE(fp);
      // one island of the plate's area (pixel centres inside it)
      Raster copy(*fp);
      copy.SetDirectory(nullptr);
      EXPECT_EQ(copy.Despeckle(0), 1);
      long n = 0, wrong = 0;
      for (int j = 1; j <= fp->GetNbinsY(); ++j)
         for (int i = 1; i <= fp->GetNbinsX(); ++i) {
            const bool in = fp->GetBinContent(i, j) != 0;
            n += in;
            wrong += in != platepair::onPlate(s, fp->GetXaxis()->GetBinCenter(i), fp->GetYaxis()->GetBinCenter(j));
         }
      EXPECT_EQ(wrong, 0) << (disk ? "disk" : "square");
      EXPECT_GT(n, 60000);
      // its statistics are those that ROOT sums over the bins
      TH2D summed(*fp);
      summed.SetDirectory(nullptr);
      summed.ResetStats();
      double got[7], want[7];
      fp->GetStats(got);
      summed.GetStats(want);
      for (int k = 0; k < 7; ++k)
         EXPECT_NEAR(got[k], want[k], 1e-12 * std::fabs(want[k])) << "statistic " << k;
      EXPECT_EQ(fp->GetEntries(), (double)n);
      EXPECT_EQ(summed.GetEntries(), (double)n);
      // the same footprint, axes and statistics from amp as a Raster
      Raster ampRaster(*amp);
      ampRaster.SetDirectory(nullptr);
      std::unique_ptr<Raster> fr(FootprintFromSum(ampRaster, *base));
      ASSERT_TRUE(fr);
      expectSamePixels(*fr, *fp, "footprint from a Raster");
      double fromRaster[7];
      fr->GetStats(fromRaster);
      for (int k = 0; k < 7; ++k)
         EXPECT_EQ(fromRaster[k], got[k]) << "statistic " << k;
      EXPECT_STREQ(fr->GetName(), fp->GetName());
      EXPECT_STREQ(fr->GetXaxis()->GetTitle(), fp->GetXaxis()->GetTitle());
      EXPECT_EQ(fr->GetXaxis()->GetXmax(), fp->GetXaxis()->GetXmax());
   }
}

/// Area (pixels) and centroid (mm) of a footprint's non-zero pixels.
void footprintMoments(const TH2D &fp, double &area, double &cx, double &cy)
{
   area = cx = cy = 0;
   for (int j = 1; j <= fp.GetNbinsY(); ++j)
      for (int i = 1; i <= fp.GetNbinsX(); ++i)
         if (fp.GetBinContent(i, j) != 0) {
            area += 1;
            cx += fp.GetXaxis()->GetBinCenter(i);
            cy += fp.GetYaxis()->GetBinCenter(j);
         }
   cx /= area;
   cy /= area;
}

// A plate placed elsewhere on member 0's pixels (ox, oy) and grown: member
// 0's footprint moves by -(ox, oy) and its area grows by grow^2; member 1's
// raw pixels are not moved (its footprint the same for any ox, oy). The
// benchmark's placed case table lays plates so.
TEST(Footprint, PlatePlacedAnywhereOnMember0sPixels)
{
   const std::string dir = tst::tempDir();
   struct Placement {
      double ox, oy, grow;
   };
   for (platepair::Shape shape : {platepair::Shape::kDefault, platepair::Shape::kChipped}) {
      double area0 = 0, cx0 = 0, cy0 = 0;
      std::unique_ptr<Raster> member1;
      for (const Placement &pl : {Placement{0, 0, 1}, Placement{0.31, -0.17, 1}, Placement{-0.052, 0.037, 1.01}}) {
         SCOPED_TRACE(pl.ox);
         platepair::PairSetup s;
         s.disk = false;
         s.shape = shape;
         s.rotDeg = 1.2;
         s.ox = pl.ox;
         s.oy = pl.oy;
         std::unique_ptr<Raster> fp[2];
         for (int m = 0; m < 2; ++m) {
            s.grow = m == 0 ? pl.grow : 1;
            platepair::writeMember(s, m, dir + "/m.root");
            TFile f((dir + "/m.root").c_str());
            auto *amp = (TH2D *)f.Get("hamp");
            auto *base = (TH2D *)f.Get("hbase");
            ASSERT_TRUE(amp && base);
            fp[m].reset(FootprintFromSum(*amp, *base));
            ASSERT_TRUE(fp[m]);
         }
         double area, cx, cy;
         footprintMoments(*fp[0], area, cx, cy);
         if (pl.ox == 0 && pl.oy == 0 && pl.grow == 1) {
            area0 = area;
            cx0 = cx;
            cy0 = cy;
            member1 = std::move(fp[1]);
            continue;
         }
         // an edge on a row of pixel centres may fall either way: up to a
         // row of pixels at each side (0.02 mm of 6 mm) and half a pixel in
         // the centroid
         EXPECT_NEAR(area / area0, pl.grow * pl.grow, 8e-3);
         EXPECT_NEAR(cx - cx0, -pl.ox, 0.012);
         EXPECT_NEAR(cy - cy0, -pl.oy, 0.012);
         expectSamePixels(*fp[1], *member1, "member 1's footprint");
      }
   }
}

// ---- autolineup -------------------------------------------------------------------

/// Sets pixel (i, j) of the map hmu in the file at path to v.
void setPixel(const std::string &path, int i, int j, double v)
{
   TFile f(path.c_str(), "UPDATE");
   auto *h = dynamic_cast<TH2D *>(f.Get("hmu"));
   ASSERT_TRUE(h);
   h->SetBinContent(i, j, v);
   h->Write("hmu", TObject::kOverwrite);
   f.Close();
}

/// Puts a defect into the map hmu of the file at path: the given fraction
/// of the plate's pixels (hamp above 500) moved by +-500 urad at random,
/// and, with scratch, a line of 150 pixels from (2.6, 3.0) mm at 30
/// degrees moved by 200 urad.
void damage(const std::string &path, double fraction, bool scratch, unsigned seed)
{
   TFile f(path.c_str(), "UPDATE");
   auto *h = dynamic_cast<TH2D *>(f.Get("hmu"));
   auto *amp = dynamic_cast<TH2D *>(f.Get("hamp"));
   ASSERT_TRUE(h && amp);
   TRandom3 rnd(seed);
   std::vector<std::pair<int, int>> plate;
   for (int j = 1; j <= h->GetNbinsY(); ++j)
      for (int i = 1; i <= h->GetNbinsX(); ++i)
         if (amp->GetBinContent(i, j) > 500)
            plate.push_back({i, j});
   for (long q = 0; q < std::lround(fraction * plate.size()); ++q) {
      const auto &p = plate[rnd.Integer(plate.size())];
      h->SetBinContent(p.first, p.second, h->GetBinContent(p.first, p.second) + (rnd.Rndm() < 0.5 ? -500 : 500));
   }
   if (scratch)
      for (int q = 0; q < 150; ++q) {
         const int i = h->GetXaxis()->FindFixBin(2.6 + q * 0.02 * std::cos(M_PI / 6));
         const int j = h->GetYaxis()->FindFixBin(3.0 + q * 0.02 * std::sin(M_PI / 6));
         h->SetBinContent(i, j, h->GetBinContent(i, j) + 200);
      }
   h->Write("hmu", TObject::kOverwrite);
   f.Close();
}

/// The values and uncertainties of autolineup's summary line: zoom,
/// rotation (degrees), dx, dy (mm), chi offset (degrees); false when out
/// holds none.
bool summaryOf(const std::string &out, double v[5], double sig[5])
{
   std::smatch m;
   const std::regex line("autolineup: zoom (\\S+) \\+- (\\S+), rotation (\\S+) \\+- (\\S+) degrees, shift "
                         "\\((\\S+) \\+- (\\S+), (\\S+) \\+- (\\S+)\\) mm, chi offset (\\S+) \\+- (\\S+) degrees");
   if (!std::regex_search(out, m, line))
      return false;
   for (int p = 0; p < 5; ++p) {
      v[p] = std::stod(m[1 + 2 * p]);
      sig[p] = std::stod(m[2 + 2 * p]);
   }
   return true;
}

/// Adds the squares of the five pulls (error / reported sigma against
/// truth) of a summary's values to sum; fails, adding nothing, when a sigma
/// is not positive.
::testing::AssertionResult addSquaredPulls(const double v[5], const double sig[5], const double truth[5], double &sum)
{
   double sq = 0;
   for (int p = 0; p < 5; ++p) {
      if (!(sig[p] > 0))
         return ::testing::AssertionFailure() << "sigma " << p << " is " << sig[p];
      const double z = (v[p] - truth[p]) / sig[p];
      sq += z * z;
   }
   sum += sq;
   return ::testing::AssertionSuccess();
}

struct Truth {
   double zoom, rotDeg, dx, dy, chiDeg;
};

// The tolerances the library promises at 0.5 urad slope noise on 425 x 425
// raw maps of 0.02 mm (README): square plates, and disks, whose outline says
// nothing about the turn.
struct Tolerance {
   double shift, rotDeg, zoom, chiDeg;
};
const Tolerance kSquareTol = {0.006, 0.02, 1.2e-3, 0.012};
const Tolerance kDiskTol = {0.02, 0.16, 1.2e-3, 0.08};

/// Each of the five parameters' errors err (zoom, rotation in degrees, dx,
/// dy, chi in degrees) within its tolerance tol and within 3 of its
/// reported sigmas sig, each sigma positive and within the tolerance (an
/// uncertainty inflated to hide an error fails); out is the method's output.
void expectFound(const double err[5], const double sig[5], const double tol[5], const std::string &out)
{
   for (int p = 0; p < 5; ++p) {
      SCOPED_TRACE(p);
      EXPECT_LT(std::fabs(err[p]), tol[p]) << out;
      EXPECT_LT(std::fabs(err[p]), 3 * sig[p]) << out;
      EXPECT_GT(sig[p], 0) << out;
      EXPECT_LT(sig[p], tol[p]) << out;
   }
}

class AutoLineup : public ::testing::Test {
public:
   void TearDown() override { tst::closeAllFiles(); }

   /// Writes a pair and selects it in t.
   void pair(Tandem &t, const platepair::PairSetup &s)
   {
      dir = tst::tempDir();
      platepair::writePair(s, dir);
      t.select(0, (dir + "/member0.root").c_str());
      t.select(1, (dir + "/member1.root").c_str());
   }

   /// The square turned by 3 degrees (zoom 1.006, shift (0.16, -0.12) mm, chi
   /// 7 degrees) at `noise` urad, with `fraction` of the plate's pixels bad
   /// and (with scratch) a scratch in both maps (damage), selected in t.
   platepair::PairSetup damagedSquare(Tandem &t, double noise, unsigned seed, double fraction, bool scratch)
   {
      platepair::PairSetup s;
      s.disk = false;
      s.zoom = 1.006;
      s.rotDeg = 3;
      s.dx = 0.16;
      s.dy = -0.12;
      s.chiDeg = 7;
      s.noise = noise;
      s.seed = seed;
      pair(t, s);
      damage(dir + "/member0.root", fraction, scratch, 5);
      damage(dir + "/member1.root", fraction, scratch, 6);
      return s;
   }

   /// A plate of the given outline turned by 1.2 degrees (zoom 1.006, shift
   /// (dx, dy) mm, chi 2.5 degrees), laid at (ox, oy) on member 0's pixels
   /// and grown by `grow`: autolineup's rotation error and sigma (degrees).
   /// False (with a failure) when no summary line comes.
   bool placedTurn(platepair::Shape shape, double ox, double oy, double grow, unsigned seed, double &err,
                   double &sig, double dx = 0.16, double dy = -0.12)
   {
      platepair::PairSetup s;
      s.disk = false;
      s.shape = shape;
      s.zoom = 1.006;
      s.rotDeg = 1.2;
      s.dx = dx;
      s.dy = dy;
      s.chiDeg = 2.5;
      s.ox = ox;
      s.oy = oy;
      s.grow = grow;
      s.seed = seed;
      Tandem t("t", "placed");
      pair(t, s);
      const std::string out = tst::captureStdout([&] { t.autolineup("hmu"); });
      double v[5], sg[5];
      const bool ok = summaryOf(out, v, sg);
      EXPECT_TRUE(ok) << out;
      err = ok ? std::remainder(v[1] - s.rotDeg, 360) : 0;
      sig = ok ? sg[1] : 0;
      tst::closeAllFiles();
      return ok;
   }
   std::string dir;
};

struct Recovery {
   const char *what;
   bool disk;
   Truth truth;
   Truth start; // chi: start offset of both angles
   unsigned seed;
};

// From starts anywhere in the capture range (shifts up to 1 mm, turns up to
// 10 degrees, zooms 0.95 to 1.05, from the identity or from a transform in
// force) to the truth within the tolerances; the reported uncertainties
// cover the errors.
TEST_F(AutoLineup, RecoversTheTransformAndChi)
{
   const Recovery cases[] = {
      {"square, small, from identity", false, {1.006, 1.2, 0.16, -0.12, 2.5}, {1, 0, 0, 0, 0}, 11},
      {"square, far, from identity", false, {0.955, -9.0, -0.7, 0.65, -1.5}, {1, 0, 0, 0, 0}, 12},
      {"square, from a transform in force", false, {1.02, 3.0, 0.3, 0.2, 0.5}, {0.99, 8.0, -0.3, 0.5, 2.0}, 13},
      {"disk, far, from identity", true, {1.045, 9.0, 0.6, 0.7, 1.0}, {1, 0, 0, 0, 0}, 14},
      {"disk, from a transform in force", true, {1.006, 1.2, 0.16, -0.12, 2.5}, {1.03, -5.0, 0.5, -0.5, 1.0}, 15},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      platepair::PairSetup s;
      s.disk = c.disk;
      s.zoom = c.truth.zoom;
      s.rotDeg = c.truth.rotDeg;
      s.dx = c.truth.dx;
      s.dy = c.truth.dy;
      s.chiDeg = c.truth.chiDeg;
      s.seed = c.seed;
      Tandem t("t", "autolineup");
      pair(t, s);
      t.zoom(1, c.start.zoom);
      t.rotate(1, c.start.rotDeg, 1);
      t.shift(1, c.start.dx, c.start.dy);
      t.fChi[0] = t.fChi[1] = c.start.chiDeg * kDeg;
      double figure = 0;
      const std::string out = tst::captureStdout([&] { figure = t.autolineup(); });
      const Tolerance &tol = c.disk ? kDiskTol : kSquareTol;
      EXPECT_NEAR(t.fXshift[1], c.truth.dx, tol.shift) << out;
      EXPECT_NEAR(t.fYshift[1], c.truth.dy, tol.shift) << out;
      EXPECT_NEAR(t.fRotation[1] / kDeg, c.truth.rotDeg, tol.rotDeg) << out;
      EXPECT_NEAR(t.fXscale[1], c.truth.zoom, tol.zoom) << out;
      EXPECT_EQ(t.fXscale[1], t.fYscale[1]);
      EXPECT_NEAR(t.fChi[0] / kDeg, c.truth.chiDeg, tol.chiDeg) << out;
      EXPECT_EQ(t.fChi[0], t.fChi[1]);
      // the figure: the slope noise the fit left, near the 0.5 urad put in
      // (member 1's interpolation smooths some of it away)
      EXPECT_GT(figure, 0.35) << out;
      EXPECT_LT(figure, 0.55) << out;
      // the summary line: every value and its uncertainty; the errors lie
      // within 6 sigma (most within 2; the disk turned by 9 degrees and
      // zoomed by 1.045 lands 4.6 sigma off in rotation)
      std::smatch m;
      const std::regex line("autolineup: zoom (\\S+) \\+- (\\S+), rotation (\\S+) \\+- (\\S+) degrees, shift "
                            "\\((\\S+) \\+- (\\S+), (\\S+) \\+- (\\S+)\\) mm, chi offset (\\S+) \\+- (\\S+) degrees "
                            "\\(chi (\\S+), (\\S+) degrees\\), figure (\\S+) over (\\d+) loops, (\\d+) steps");
      ASSERT_TRUE(std::regex_search(out, m, line)) << out;
      EXPECT_NEAR(std::stod(m[1]), t.fXscale[1], 1e-6);
      EXPECT_NEAR(std::stod(m[3]), t.fRotation[1] / kDeg, 1e-4);
      EXPECT_NEAR(std::stod(m[5]), t.fXshift[1], 1e-5);
      EXPECT_NEAR(std::stod(m[7]), t.fYshift[1], 1e-5);
      EXPECT_NEAR(std::stod(m[9]), (t.fChi[0] / kDeg) - c.start.chiDeg, 1e-4);
      EXPECT_NEAR(std::stod(m[11]), t.fChi[0] / kDeg, 1e-4);
      EXPECT_NEAR(std::stod(m[13]), figure, 1e-3 * figure);
      const double errs[4] = {t.fXscale[1] - c.truth.zoom, t.fRotation[1] / kDeg - c.truth.rotDeg,
                              t.fXshift[1] - c.truth.dx, t.fChi[0] / kDeg - c.truth.chiDeg};
      const double sig[4] = {std::stod(m[2]), std::stod(m[4]), std::stod(m[6]), std::stod(m[10])};
      for (int k = 0; k < 4; ++k) {
         EXPECT_GT(sig[k], 0) << k;
         EXPECT_LT(std::fabs(errs[k]), 6 * sig[k] + 1e-7) << k << " " << out;
      }
      // member 1's image was discarded and is made anew from the new transform
      EXPECT_EQ(t.fImage[1], nullptr);
   }
}

// Dead or badly fitted pixels (1 % of the plate at +-500 urad) and a
// scratch (150 pixels, 200 urad) in both maps move nothing beyond the
// tolerances of a clean pair, and the summary line says what was set aside.
TEST_F(AutoLineup, BadPixelsAndScratchesAreSetAside)
{
   struct Case {
      const char *what;
      double fraction;
      bool scratch;
   };
   const Case cases[] = {{"1 % outliers", 0.01, false}, {"a scratch", 0, true}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Tandem t("t", "defects");
      damagedSquare(t, platepair::PairSetup().noise, 21, c.fraction, c.scratch);
      const std::string out = tst::captureStdout([&] { t.autolineup("hmu"); });
      double v[5], sig[5];
      ASSERT_TRUE(summaryOf(out, v, sig)) << out;
      EXPECT_NEAR(t.fRotation[1] / kDeg, 3, kSquareTol.rotDeg) << out;
      EXPECT_NEAR(t.fXshift[1], 0.16, kSquareTol.shift) << out;
      EXPECT_NEAR(t.fYshift[1], -0.12, kSquareTol.shift) << out;
      EXPECT_NEAR(t.fXscale[1], 1.006, kSquareTol.zoom) << out;
      EXPECT_NEAR(t.fChi[0] / kDeg, 7, kSquareTol.chiDeg) << out;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(out, m, std::regex("(\\d+) pixels set aside"))) << out;
      EXPECT_GE(std::stol(m[1]), c.scratch ? 280 : 1500) << out; // both maps' defects
   }
}

// A scratch's pixels are mended to the field beneath them, not to their
// neighbours on the scratch: at low noise, where a line lifted by the
// field's rise across its pixels (about 1 urad) would stand several times
// over the noise along the whole scratch (it put the zoom 3.5 to 5 sigma
// off), the scratched square comes out as a clean one does, every parameter
// within 3 sigma and the shift within 0.005 mm.
TEST_F(AutoLineup, AScratchIsMendedToTheFieldBeneathIt)
{
   struct Case {
      double noise;
      unsigned seed;
   };
   const Case cases[] = {{0.1, 41}, {0.2, 43}, {0.2, 44}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.seed);
      Tandem t("t", "scratch");
      const platepair::PairSetup s = damagedSquare(t, c.noise, c.seed, 0, true);
      const std::string out = tst::captureStdout([&] { t.autolineup("hmu"); });
      double v[5], sig[5];
      ASSERT_TRUE(summaryOf(out, v, sig)) << out;
      const double err[5] = {v[0] - s.zoom, v[1] - s.rotDeg, v[2] - s.dx, v[3] - s.dy, v[4] - s.chiDeg};
      const double tol[5] = {kSquareTol.zoom, 0.1, 0.005, 0.005, kSquareTol.chiDeg};
      expectFound(err, sig, tol, out);
   }
}

// The reported uncertainties are the errors' size: over seeds and the five
// parameters of a square plate the root mean square of error / sigma lies
// near 1; sigmas 3 times too large or too small leave it outside 0.35 to 2.2.
// On the same files the rotation and zoom come at least as close as OpenCV's
// findTransformECC (affine, on the hamp maps, from the identity;
// bench/peer_align.py) comes: its errors pinned per seed.
TEST_F(AutoLineup, UncertaintiesMatchTheErrorsAndEccIsNoCloser)
{
   struct Pinned {
      unsigned seed;
      double eccRotDeg, eccZoom; // |error| of ECC affine on these files
   };
   const Pinned pinned[] = {{2000, 0.00745, 0.00334}, {2031, 0.00990, 0.00335}, {2062, 0.00767, 0.00336}};
   double sum = 0;
   int n = 0;
   for (const Pinned &pin : pinned) {
      const unsigned seed = pin.seed;
      platepair::PairSetup s;
      s.disk = false;
      s.zoom = 1.006;
      s.rotDeg = 1.2;
      s.dx = 0.16;
      s.dy = -0.12;
      s.chiDeg = 2.5;
      s.seed = seed;
      Tandem t("t", "calibration");
      pair(t, s);
      const std::string out = tst::captureStdout([&] { t.autolineup("hmu"); });
      double v[5], sig[5];
      ASSERT_TRUE(summaryOf(out, v, sig)) << out;
      const double truth[5] = {1.006, 1.2, 0.16, -0.12, 2.5};
      EXPECT_LE(std::fabs(v[1] - truth[1]), pin.eccRotDeg) << out;
      EXPECT_LE(std::fabs(v[0] - truth[0]), pin.eccZoom) << out;
      ASSERT_TRUE(addSquaredPulls(v, sig, truth, sum)) << out;
      n += 5;
      tst::closeAllFiles();
   }
   const double rmsPull = std::sqrt(sum / n);
   EXPECT_GT(rmsPull, 0.35);
   EXPECT_LT(rmsPull, 2.2);
   RecordProperty("rms_pull", std::to_string(rmsPull));
}

// Raw maps finer than the work grid (a square plate on 1700 x 1700 raw
// pixels of 0.005 mm, binned 4 x 4 for the field) are outlined at their own
// pixels: the turn comes as close as OpenCV's findTransformECC comes on the
// same files (affine, on the hamp maps, from the identity; its errors pinned
// per seed), about ten times closer than an outline at the work grid's
// pixels places it, and every parameter within 3 of its sigmas.
TEST_F(AutoLineup, FinerRawMapsAreOutlinedAtTheirOwnPixels)
{
   struct Pinned {
      unsigned seed;
      double eccRotDeg; // |error| of ECC affine on these files
   };
   const Pinned pinned[] = {{2000, 0.00044}, {2031, 0.00018}};
   for (const Pinned &pin : pinned) {
      SCOPED_TRACE(pin.seed);
      platepair::PairSetup s;
      s.disk = false;
      s.zoom = 1.006;
      s.rotDeg = 1.2;
      s.dx = 0.16;
      s.dy = -0.12;
      s.chiDeg = 2.5;
      s.n = 1700;
      s.seed = pin.seed;
      Tandem t("t", "fine raw maps");
      pair(t, s);
      const std::string out = tst::captureStdout([&] { t.autolineup("hmu"); });
      double v[5], sig[5];
      ASSERT_TRUE(summaryOf(out, v, sig)) << out;
      const double truth[5] = {1.006, 1.2, 0.16, -0.12, 2.5};
      EXPECT_LE(std::fabs(v[1] - truth[1]), pin.eccRotDeg) << out;
      for (int p = 0; p < 5; ++p) {
         EXPECT_GT(sig[p], 0) << p << ": " << out;
         EXPECT_LE(std::fabs(v[p] - truth[p]), 3 * sig[p]) << p << ": " << out;
      }
      tst::closeAllFiles();
   }
}

// The reported sigmas are the errors' size, not a multiple of it: over
// independent noise seeds of small disk pairs (200 x 200 raw pixels), at
// 1 and at 2 urad (at 4 urad the zoom of so small a plate is no longer
// determined to 0.005 and is refused), with member 2's raw grid equal to
// member 1's and coarser (180 x 180, so its map is resampled and neighbouring loops are
// correlated), the rms of error / sigma over all five parameters lies
// between 1/2 and 2: sigmas three times too large (an rms near 1/3) or too
// small (near 3) fail, as would a noise taken for the model's or the other
// way round, which moves the two noises' cases apart.
TEST_F(AutoLineup, SigmasAreTheErrorsSizeOverSeedsNoisesAndGrids)
{
   struct Case {
      double noise;
      int n1;
   };
   const Case cases[] = {{1, 200}, {2, 200}, {1, 180}, {2, 180}};
   const double truth[5] = {1.006, 1.2, 0.16, -0.12, 2.5};
   double sum = 0, sumCase[4] = {};
   int n = 0;
   for (int c = 0; c < 4; ++c)
      for (unsigned seed : {300u + 62 * c, 331u + 62 * c}) {
         SCOPED_TRACE("noise " + std::to_string(cases[c].noise) + ", member 2 on " + std::to_string(cases[c].n1) +
                      " pixels, seed " + std::to_string(seed));
         platepair::PairSetup s;
         s.zoom = truth[0];
         s.rotDeg = truth[1];
         s.dx = truth[2];
         s.dy = truth[3];
         s.chiDeg = truth[4];
         s.noise = cases[c].noise;
         s.seed = seed;
         dir = tst::tempDir();
         s.n = 200;
         platepair::writeMember(s, 0, dir + "/member0.root");
         s.n = cases[c].n1;
         platepair::writeMember(s, 1, dir + "/member1.root");
         Tandem t("t", "sigmas");
         t.select(0, (dir + "/member0.root").c_str());
         t.select(1, (dir + "/member1.root").c_str());
         const std::string out = tst::captureStdout([&] { t.autolineup("hmu"); });
         double v[5], sig[5];
         ASSERT_TRUE(summaryOf(out, v, sig)) << out;
         double sq = 0;
         ASSERT_TRUE(addSquaredPulls(v, sig, truth, sq)) << out;
         sum += sq;
         sumCase[c] += sq;
         n += 5;
         tst::closeAllFiles();
      }
   const double rmsPull = std::sqrt(sum / n);
   EXPECT_GT(rmsPull, 0.5);
   EXPECT_LT(rmsPull, 2.0);
   RecordProperty("rms_pull", std::to_string(rmsPull));
   for (int c = 0; c < 4; ++c)
      RecordProperty("rms_pull_" + std::to_string(c), std::to_string(std::sqrt(sumCase[c] / 10)));
}

// A member coarser than the work grid: member 2 on 200 x 200 raw pixels
// against member 1's 425 x 425, so that its map is upsampled about twice on
// the work grid and its noise reaches the patterns' smoothed maps averaged
// over fewer independent pixels than the work grid's. At 1 urad on a disk
// (the field gives the turn) and on a square (the outline gives it) every
// move is determined (none is refused as open) and the rms of error / sigma
// over the five parameters lies between 1/2 and 2: patterns' noise counted
// as the field's information (sigmas too small, or the moves judged open)
// fails.
TEST_F(AutoLineup, SigmasAreTheErrorsSizeWithAMemberCoarserThanTheWorkGrid)
{
   const double truth[5] = {1.006, 1.2, 0.16, -0.12, 2.5};
   double sum = 0;
   int n = 0;
   for (bool disk : {true, false})
      for (unsigned seed : {500u, 531u, 562u}) {
         SCOPED_TRACE(std::string(disk ? "disk" : "square") + ", seed " + std::to_string(seed));
         platepair::PairSetup s;
         s.disk = disk;
         s.zoom = truth[0];
         s.rotDeg = truth[1];
         s.dx = truth[2];
         s.dy = truth[3];
         s.chiDeg = truth[4];
         s.noise = 1;
         s.seed = seed;
         dir = tst::tempDir();
         s.n = 425;
         platepair::writeMember(s, 0, dir + "/member0.root");
         s.n = 200;
         platepair::writeMember(s, 1, dir + "/member1.root");
         Tandem t("t", "coarse member");
         t.select(0, (dir + "/member0.root").c_str());
         t.select(1, (dir + "/member1.root").c_str());
         const std::string out = tst::captureStdout([&] { t.autolineup("hmu"); });
         double v[5], sig[5];
         ASSERT_TRUE(summaryOf(out, v, sig)) << out;
         ASSERT_TRUE(addSquaredPulls(v, sig, truth, sum)) << out;
         n += 5;
         tst::closeAllFiles();
      }
   const double rmsPull = std::sqrt(sum / n);
   EXPECT_GT(rmsPull, 0.5);
   EXPECT_LT(rmsPull, 2.0);
   RecordProperty("rms_pull", std::to_string(rmsPull));
}

// Fields that leave moves open. On a surface of second order (a sphere, a
// cylinder bend, a saddle) the gradient is linear, so a turn, a zoom and a
// chi offset each curl the combined field uniformly and the field fixes one
// combination of them (with shifts that make no curl at all, which the
// outline gives). A sphere z = a r^2 on a disk: a turn and a chi offset trade
// off and a zoom makes no curl, so the turn is open. A cylinder bend on a
// disk leaves two of turn, zoom and chi offset open, all three named; on a
// rectangle (turn from the outline) the zoom and the chi offset trade off.
// A saddle z = a (u^2 - v^2) is harmonic: no chi offset curls it. Each is
// refused in one line naming what is open, and nothing is changed; the bow
// with a bump on the same small grid, which fixes every move, still aligns
// within 3 reported sigma, so the refusals are the fields', not the grid's.
TEST_F(AutoLineup, NamesTheMovesTheFieldLeavesOpen)
{
   using F = platepair::Field;
   using S = platepair::Shape;
   struct Case {
      const char *what;
      S shape;
      bool disk;
      F field;
      const char *message; // a pattern of the named moves; "" when it aligns
      double noise = 0.5;  // urad on every raw pixel
      int n = 200;         // raw pixels per axis
   };
   const Case cases[] = {
      // On a disk the coarse turn search may find two turns alike before
      // the fit is judged: either refusal names the rotation.
      {"sphere on a disk", S::kDefault, true, F::kSphere, "(rotation, the zoom and the chi offset|rotation \\(turns -?[0-9.]+ and -?[0-9.]+ degrees fit it alike\\))"},
      {"cylinder on a disk", S::kDefault, true, F::kCylinder, "(rotation, the zoom and the chi offset|rotation \\(turns -?[0-9.]+ and -?[0-9.]+ degrees fit it alike\\))"},
      {"cylinder on a rectangle", S::kRectangle, false, F::kCylinder, "zoom and the chi offset"},
      // fine raw maps, binned to the work grid, hold less noise there: the
      // patterns' own approximations must not pass for information
      {"cylinder on a rectangle, 850 raw pixels", S::kRectangle, false, F::kCylinder, "zoom and the chi offset", 0.5, 850},
      {"saddle on a disk", S::kDefault, true, F::kSaddle, "(zoom and the chi offset|rotation \\(turns -?[0-9.]+ and -?[0-9.]+ degrees fit it alike\\))"},
      {"bow with a bump on a disk", S::kDefault, true, F::kBowBump, ""},
      {"bow with a bump on a disk, 850 raw pixels", S::kDefault, true, F::kBowBump, "", 0.5, 850},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      platepair::PairSetup s;
      s.shape = c.shape;
      s.disk = c.disk;
      s.field = c.field;
      s.n = c.n;
      s.zoom = 1.006;
      s.rotDeg = 1.2;
      s.dx = 0.16;
      s.dy = -0.12;
      s.chiDeg = 2.5;
      s.noise = c.noise;
      s.seed = 40;
      Tandem t("t", "open");
      pair(t, s);
      t.fChi[0] = t.fChi[1] = 0.01;
      const Tandem before(t);
      double r = 0;
      const std::string out = tst::captureStdout([&] { r = t.autolineup("hmu"); });
      if (*c.message == 0) {
         double v[5], sig[5];
         ASSERT_TRUE(summaryOf(out, v, sig)) << out;
         const double truth[5] = {s.zoom, s.rotDeg, s.dx, s.dy, s.chiDeg - 0.01 / kDeg};
         for (int p = 0; p < 5; ++p) {
            EXPECT_GT(sig[p], 0) << p << ": " << out;
            EXPECT_LE(std::fabs(v[p] - truth[p]), 3 * sig[p]) << p << ": " << out;
         }
         tst::closeAllFiles();
         continue;
      }
      EXPECT_EQ(r, -1);
      EXPECT_TRUE(std::regex_match(out, std::regex(std::string("Error in Tandem::autolineup - the field does not "
                                                               "determine the ") +
                                                   c.message + "; member 2's transform is left as it was\n")))
         << out;
      EXPECT_EQ(t.fChi[0], before.fChi[0]);
      EXPECT_EQ(t.fChi[1], before.fChi[1]);
      EXPECT_EQ(t.fRotation[1], before.fRotation[1]);
      EXPECT_EQ(t.fXshift[1], before.fXshift[1]);
      EXPECT_EQ(t.fYshift[1], before.fYshift[1]);
      EXPECT_EQ(t.fXscale[1], before.fXscale[1]);
      tst::closeAllFiles();
   }
}

// A square plate put back in its holder another way round (turned by 30,
// 90 or -150 degrees about its centre, and a little more) is found from the
// identity: the outline allows the quarter turns, the field picks one.
TEST_F(AutoLineup, FindsAnyTurnOfAnOutlinedPlate)
{
   for (double turn : {30.0, 90.0, -150.0}) {
      SCOPED_TRACE(turn);
      platepair::PairSetup s;
      s.disk = false;
      s.rotDeg = turn + 0.7;
      const double c = std::cos(s.rotDeg * kDeg), sn = std::sin(s.rotDeg * kDeg);
      s.dx = platepair::kXc - (c * platepair::kXc - sn * platepair::kYc) + 0.1;
      s.dy = platepair::kYc - (sn * platepair::kXc + c * platepair::kYc) - 0.05;
      s.zoom = 1.01;
      s.chiDeg = 2;
      s.seed = 31;
      Tandem t("t", "turned");
      pair(t, s);
      const std::string out = tst::captureStdout([&] { t.autolineup("hmu"); });
      double v[5], sig[5];
      ASSERT_TRUE(summaryOf(out, v, sig)) << out;
      EXPECT_NEAR(std::remainder(t.fRotation[1] / kDeg - s.rotDeg, 360), 0, kSquareTol.rotDeg) << out;
      EXPECT_NEAR(t.fXshift[1], s.dx, kSquareTol.shift) << out;
      EXPECT_NEAR(t.fYshift[1], s.dy, kSquareTol.shift) << out;
      EXPECT_NEAR(t.fXscale[1], 1.01, kSquareTol.zoom) << out;
      EXPECT_NEAR(t.fChi[0] / kDeg, 2, kSquareTol.chiDeg) << out;
      tst::closeAllFiles();
   }
}

// Outlines other than the square: a hexagon turned by 30 degrees (its sixfold
// outline allows the turns 30 + k 60, the field picks one) and a disk with one
// straight cut turned half round (the cut alone fixes the turn). Each
// parameter lands within the outlined plates' tolerances (looser than the
// square's: the outline's corners are fewer or blunter) and within 3 of its
// own sigmas, and no sigma exceeds the tolerance (an uncertainty inflated to
// hide an error fails).
TEST_F(AutoLineup, FindsOtherOutlinedPlates)
{
   struct Case {
      const char *what;
      platepair::Shape shape;
      double turn;
   };
   const Case cases[] = {
      {"hexagon turned 30 degrees", platepair::Shape::kHexagon, 30.0},
      {"flat-cut disk turned half round", platepair::Shape::kFlatDisk, 180.0},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      platepair::PairSetup s;
      s.disk = false;
      s.shape = k.shape;
      s.rotDeg = k.turn + 0.7;
      const double c = std::cos(s.rotDeg * kDeg), sn = std::sin(s.rotDeg * kDeg);
      s.zoom = 1.01;
      s.dx = platepair::kXc - s.zoom * (c * platepair::kXc - sn * platepair::kYc) + 0.1;
      s.dy = platepair::kYc - s.zoom * (sn * platepair::kXc + c * platepair::kYc) - 0.05;
      s.chiDeg = 2;
      s.seed = 37;
      Tandem t("t", "outlined");
      pair(t, s);
      const std::string out = tst::captureStdout([&] { t.autolineup("hmu"); });
      double v[5], sig[5];
      ASSERT_TRUE(summaryOf(out, v, sig)) << out;
      const double err[5] = {t.fXscale[1] - s.zoom, std::remainder(t.fRotation[1] / kDeg - s.rotDeg, 360),
                             t.fXshift[1] - s.dx, t.fYshift[1] - s.dy, t.fChi[0] / kDeg - s.chiDeg};
      const Tolerance kOutlineTol = {0.012, 0.08, 1.2e-3, 0.04};
      const double tol[5] = {kOutlineTol.zoom, kOutlineTol.rotDeg, kOutlineTol.shift, kOutlineTol.shift,
                             kOutlineTol.chiDeg};
      expectFound(err, sig, tol, out);
      tst::closeAllFiles();
   }
}

// A square with one corner cut off: the pixel steps offset each of its
// sides as a whole, and through the lever of a shortened side such an
// offset turns the outline. The outline fit takes those offsets as
// parameters of their own beside the moves, so the turn rests on what no
// offset can fake, and the chipped square's turn is known about as closely
// as the whole square's at the same placement on the pixels (an outline that
// only counted the offsets in its covariance reported 2 to 3 times the
// square's sigma), its error within 3 of that sigma.
TEST_F(AutoLineup, AChippedSquaresTurnIsKnownAsCloselyAsTheSquares)
{
   struct Placement {
      double ox, oy, grow;
      unsigned seed;
   };
   const Placement placements[] = {{0, 0, 1, 61}, {0.0071, -0.0043, 1.0021, 62}};
   for (const Placement &pl : placements) {
      double sigTurn[2] = {};
      for (int chipped = 0; chipped < 2; ++chipped) {
         SCOPED_TRACE(std::string(chipped ? "chipped" : "square") + ", seed " + std::to_string(pl.seed));
         double err, sig;
         if (!placedTurn(chipped ? platepair::Shape::kChipped : platepair::Shape::kDefault, pl.ox, pl.oy, pl.grow,
                         pl.seed, err, sig))
            continue;
         EXPECT_GT(sig, 0);
         EXPECT_LE(std::fabs(err), 3 * sig);
         sigTurn[chipped] = sig;
      }
      EXPECT_LT(sigTurn[1], 1.5 * sigTurn[0]) << "seed " << pl.seed;
   }
}

// A flat-cut disk's flat, 3.85 mm long at 1.2 degrees to member 1's pixels,
// is a staircase of about four steps there, and where the steps fall along
// the flat tilts the best line through them by a few hundredths of a degree,
// to one side or the other as the plate lies on the pixels. The outline is
// laid at the raw pixels' crossings with the edge, where each step's riser
// pins the edge to a small fraction of a pixel, with the edges' offsets
// fitted beside the turn: at three placements of both members' pixels (each
// of which turned the outline on the smoothed footprints 0.04 to 0.055
// degrees off, up to 3.3 of its sigma, to either side) the turn is within 3
// of its sigma and within 0.02 degrees.
TEST_F(AutoLineup, AFlatCutDisksTurnIsNotTiltedByItsFlatsPixelSteps)
{
   struct Placement {
      double ox, oy, grow, dx, dy;
      unsigned seed;
   };
   const Placement placements[] = {{0.00595, -0.00876, 1.00148, 0.15226, -0.12100, 932},
                                   {0.00549, -0.00572, 1.00270, 0.15605, -0.12234, 1552},
                                   {0.00793, 0.00591, 1.00302, 0.16685, -0.11347, 1707}};
   for (const Placement &pl : placements) {
      SCOPED_TRACE("seed " + std::to_string(pl.seed));
      double err, sig;
      if (!placedTurn(platepair::Shape::kFlatDisk, pl.ox, pl.oy, pl.grow, pl.seed, err, sig, pl.dx, pl.dy))
         continue;
      EXPECT_GT(sig, 0);
      EXPECT_LE(std::fabs(err), 3 * sig);
      EXPECT_LT(std::fabs(err), 0.02);
   }
}

// At 5 urad the field alone knows a hexagon's zoom to about 0.003: its
// outline, whose slanted edges run through every phase of the pixels, knows
// it to a few 1e-4 and now counts in the fit with its covariance, so the
// zoom comes within 0.0015 (ECC's error on such files is 6e-4) and within 3
// of its sigma, the sigma no longer the field's. Where member 2's raw map
// cuts the plate, the cut edge is the map's, not the plate's: its size does
// not count, and the zoom's sigma stays the field's.
TEST_F(AutoLineup, ANoisyOutlinedPlatesZoomComesFromItsOutline)
{
   struct Case {
      const char *what;
      double dx;       // member 2's shift in x (1.5 mm: its raw map ends inside the plate)
      bool whole;      // the plate lies inside both raw maps
      unsigned seed;
   };
   const Case cases[] = {
      {"whole, seed 51", 0.16, true, 51}, {"whole, seed 52", 0.16, true, 52}, {"cut by member 2's map", 1.5, false, 53}};
   for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      platepair::PairSetup s;
      s.disk = false;
      s.shape = platepair::Shape::kHexagon;
      s.noise = 5;
      s.zoom = 1.006;
      s.rotDeg = 1.2;
      s.dx = k.dx;
      s.dy = -0.12;
      s.chiDeg = 2.5;
      s.seed = k.seed;
      Tandem t("t", "noisy outline");
      pair(t, s);
      if (!k.whole) // a start within the capture range of the shift
         t.shift(1, k.dx - 0.05, 0);
      const std::string out = tst::captureStdout([&] { t.autolineup("hmu"); });
      double v[5], sig[5];
      ASSERT_TRUE(summaryOf(out, v, sig)) << out;
      const double err = v[0] - s.zoom;
      EXPECT_LE(std::fabs(err), 3 * sig[0]) << out;
      if (k.whole) {
         EXPECT_LT(std::fabs(err), 1.5e-3) << out;
         EXPECT_LT(sig[0], 1.5e-3) << out;
      } else {
         EXPECT_GT(sig[0], 2e-3) << out;
      }
      tst::closeAllFiles();
   }
}

// A disk put back in its holder another way round: its outline says nothing
// about the turn, so the field's misfit over the whole circle does. The bow
// with one bump turned by 90 degrees (and a mirrored member zoomed by 0.91
// and turned half round, from invert's start) is found from the identity within the disk's
// tolerances and 3 of its own sigmas, no sigma beyond the tolerance. A
// cylinder bend fits two turns alike (the turn that mirrors its axis about
// x fits with a chi offset): refused in one line naming the rotation and
// the two turns, one near the true one, and nothing changes.
TEST_F(AutoLineup, FindsAnyTurnOfADiskFromTheField)
{
   struct Case {
      const char *what;
      platepair::Field field;
      double turn, zoom;
      bool mirrored;
      const char *refusal; // the error line, a regular expression; null: found
   };
   const Case cases[] = {
      {"bow and bump turned 90 degrees", platepair::Field::kBowBump, 90.0, 1.01, false, nullptr},
      {"mirrored, zoomed 0.91, bow and bump turned half round", platepair::Field::kBowBump, 180.0, 0.91, true,
       nullptr},
      {"cylinder turned 90 degrees", platepair::Field::kCylinder, 90.0, 1.01, false,
       "Error in Tandem::autolineup - the field does not determine the rotation \\(turns (-?[0-9.]+) and (-?[0-9.]+) "
       "degrees fit it alike\\); member 2's transform is left as it was\n"},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      platepair::PairSetup s;
      s.disk = true;
      s.field = k.field;
      s.mirrorX = k.mirrored;
      s.zoom = k.zoom;
      s.rotDeg = k.turn + 0.7;
      const double c = std::cos(s.rotDeg * kDeg), sn = std::sin(s.rotDeg * kDeg), sx = k.mirrored ? -s.zoom : s.zoom;
      s.dx = platepair::kXc - (c * sx * platepair::kXc - sn * s.zoom * platepair::kYc) + 0.1;
      s.dy = platepair::kYc - (sn * sx * platepair::kXc + c * s.zoom * platepair::kYc) - 0.05;
      s.chiDeg = 2;
      s.seed = 43;
      Tandem t("t", "disk turned");
      pair(t, s);
      if (k.mirrored) {
         t.invert(1, 1, 0);
         t.shift(1, 8.5, 0);
      }
      Tandem before(t);
      double r = 0;
      const std::string out = tst::captureStdout([&] { r = t.autolineup("hmu"); });
      if (k.refusal) {
         EXPECT_EQ(r, -1);
         std::smatch m;
         ASSERT_TRUE(std::regex_match(out, m, std::regex(k.refusal))) << out;
         // the turns named are the field's: one near the true one (a chi offset
         // within its capture range can take up a few degrees of a cylinder's
         // turn), the other apart from it
         const double a = std::remainder(std::stod(m[1]) - s.rotDeg, 360),
                      b = std::remainder(std::stod(m[2]) - s.rotDeg, 360);
         EXPECT_LT(std::min(std::fabs(a), std::fabs(b)), 12.0) << out;
         EXPECT_GT(std::fabs(a - b), 15.0) << out;
         for (int i = 0; i < 2; ++i) { // nothing changed
            const double now[6] = {t.fXshift[i], t.fYshift[i], t.fRotation[i], t.fXscale[i], t.fYscale[i], t.fChi[i]};
            const double was[6] = {before.fXshift[i], before.fYshift[i], before.fRotation[i],
                                   before.fXscale[i], before.fYscale[i], before.fChi[i]};
            for (int f = 0; f < 6; ++f)
               EXPECT_EQ(now[f], was[f]) << i << " " << f;
         }
         tst::closeAllFiles();
         continue;
      }
      double v[5], sig[5];
      ASSERT_TRUE(summaryOf(out, v, sig)) << out;
      EXPECT_EQ(t.fXscale[1] < 0, k.mirrored) << out;
      const double err[5] = {std::fabs(t.fXscale[1]) - s.zoom, std::remainder(t.fRotation[1] / kDeg - s.rotDeg, 360),
                             t.fXshift[1] - s.dx, t.fYshift[1] - s.dy, t.fChi[0] / kDeg - s.chiDeg};
      const double tol[5] = {kDiskTol.zoom, kDiskTol.rotDeg, kDiskTol.shift, kDiskTol.shift, kDiskTol.chiDeg};
      expectFound(err, sig, tol, out);
      tst::closeAllFiles();
   }
}

// invert's mirroring stays: a member 1 measured with its x axis reversed is
// found with a negative x scale.
TEST_F(AutoLineup, KeepsTheMirroring)
{
   platepair::PairSetup s;
   s.disk = false;
   s.mirrorX = true;
   s.zoom = 1.01;
   s.rotDeg = -2;
   s.dx = 8.5 + 0.2;
   s.dy = 0.1;
   s.chiDeg = 1;
   Tandem t("t", "mirrored");
   pair(t, s);
   t.invert(1, 1, 0);
   t.shift(1, 8.5, 0);
   const std::string out = tst::captureStdout([&] { t.autolineup("hmu"); });
   EXPECT_LT(t.fXscale[1], 0) << out;
   EXPECT_GT(t.fYscale[1], 0) << out;
   EXPECT_NEAR(-t.fXscale[1], 1.01, kSquareTol.zoom) << out;
   EXPECT_NEAR(t.fYscale[1], 1.01, kSquareTol.zoom) << out;
   EXPECT_NEAR(t.fRotation[1] / kDeg, -2, kSquareTol.rotDeg) << out;
   EXPECT_NEAR(t.fXshift[1], 8.7, kSquareTol.shift) << out;
   EXPECT_NEAR(t.fYshift[1], 0.1, kSquareTol.shift) << out;
}

// Bad input: one error line naming the problem, every field as it was, and
// the stored image kept.
TEST_F(AutoLineup, BadInputChangesNothing)
{
   struct Case {
      const char *what;
      std::function<void(AutoLineup &, Tandem &)> setup;
      const char *name;
      const char *message; // the error line, a regular expression
   };
   platepair::PairSetup s; // a disk, member 1 as member 0
   const Case cases[] = {
      {"member 2 without a file",
       [&](AutoLineup &f, Tandem &t) {
          f.pair(t, s);
          t.fFilename[1] = "";
       },
       "hmu", "Error in Tandem::autolineup - member 2 has no file"},
      {"no such map", [&](AutoLineup &f, Tandem &t) { f.pair(t, s); }, "hmx",
       "Error in Tandem::autolineup - member 1's file .* has no 2-D map hmx"},
      {"footprints apart", [&](AutoLineup &f, Tandem &t) {
          f.pair(t, s);
          t.shift(1, 7.0, 0);
       },
       "hmu", "Error in Tandem::autolineup - the footprints do not overlap with the transform in force"},
      {"start outside the capture range",
       [&](AutoLineup &f, Tandem &t) {
          // zoomed by 1.15 about the plate's centre: the footprints overlap
          // and any turn would be found, but the zoom is beyond the capture
          // range
          platepair::PairSetup far = s;
          far.zoom = 1.15;
          far.dx = platepair::kXc * (1 - far.zoom);
          far.dy = platepair::kYc * (1 - far.zoom);
          f.pair(t, far);
       },
       "hmu", "Error in Tandem::autolineup - (the fit ends outside the capture range|the field fit did not "
              "converge).*"},
      {"a degenerate start", [&](AutoLineup &f, Tandem &t) {
          f.pair(t, s);
          t.zoom(1, 1e-300);
       },
       "hmu", "Error in Tandem::autolineup - member 2's scales \\(1e-300, 1e-300\\) lie outside 0.001 to 1000.*"},
      {"a stretched start", [&](AutoLineup &f, Tandem &t) {
          f.pair(t, s);
          t.stretch(1, 1.2);
       },
       "hmu", "Error in Tandem::autolineup - member 2 starts stretched .*"},
      {"a pixel that is not a number", [&](AutoLineup &f, Tandem &t) {
          f.pair(t, s);
          setPixel(f.dir + "/member1.root", 200, 210, NAN);
       },
       "hmu", "Error in Tandem::autolineup - member 2's map holds nan at bin \\(200, 210\\).*"},
      {"a file replaced on disk after select", [&](AutoLineup &f, Tandem &t) {
          f.pair(t, s);
          tst::closeAllFiles();
          FILE *o = std::fopen((f.dir + "/member1.root").c_str(), "w");
          std::fputs("not a ROOT file\n", o);
          std::fclose(o);
       },
       "hmu", "Error in Tandem::autolineup - unable to read input file .*member1.root as a ROOT file"},
      {"a chi offset beyond the capture range", [&](AutoLineup &f, Tandem &t) {
          // the turn is right and the outline square; only chi is 20 degrees off
          platepair::PairSetup sq = s;
          sq.disk = false;
          sq.chiDeg = 20;
          f.pair(t, sq);
       },
       "hmu", "Error in Tandem::autolineup - the fit ends outside the capture range .*chi (1[2-9]|2[0-9])\\.\\d+ degrees.*"},
      {"no footprint to find",
       [&](AutoLineup &f, Tandem &t) {
          f.dir = tst::tempDir();
          std::unique_ptr<TH2D> hmu(tst::makeMap("hmu", 50, 0, 8.5, 50, 0, 8.5, [](double x, double) { return x; }));
          tst::writeFile(f.dir + "/a.root", {hmu.get()});
          t.select(0, (f.dir + "/a.root").c_str());
          t.select(1, (f.dir + "/a.root").c_str());
       },
       "hmu", "Error in Tandem::autolineup - member 1 has no cleaning mask and no hamp and hbase maps"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Tandem t("t", "bad");
      c.setup(*this, t);
      t.fChi[0] = 0.01;
      t.fChi[1] = 0.02;
      tst::captureStdout([&] { delete t.getmap(1, "hmu"); });
      const Raster *image = t.fImage[1];
      Tandem before(t);
      const std::string out = tst::captureStdout([&] { EXPECT_EQ(t.autolineup(c.name), -1); });
      EXPECT_TRUE(std::regex_match(out, std::regex(std::string(c.message) + ".*\n"))) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
      EXPECT_EQ(t.fImage[1], image);
      for (int i = 0; i < 2; ++i) {
         EXPECT_EQ(t.fXshift[i], before.fXshift[i]);
         EXPECT_EQ(t.fYshift[i], before.fYshift[i]);
         EXPECT_EQ(t.fRotation[i], before.fRotation[i]);
         EXPECT_EQ(t.fXscale[i], before.fXscale[i]);
         EXPECT_EQ(t.fYscale[i], before.fYscale[i]);
         EXPECT_EQ(t.fChi[i], before.fChi[i]);
         EXPECT_EQ(t.fMapname[i], before.fMapname[i]);
      }
      tst::closeAllFiles();
   }
}

/// The pixels on both footprint maps (same grid) and on either.
void footprintOverlap(const Raster &f1, const Raster &f2, long &both, long &either)
{
   for (int j = 1; j <= f1.GetNbinsY(); ++j)
      for (int i = 1; i <= f1.GetNbinsX(); ++i) {
         const bool a = f1.GetBinContent(i, j) != 0, b = f2.GetBinContent(i, j) != 0;
         both += a && b;
         either += a || b;
      }
}

// With canvas "c1" the two footprints are shown as outlines in two colours
// over member 1's map; member 2's lies on member 1's.
TEST_F(AutoLineup, ShowsTheFootprintsInC1)
{
   gROOT->SetBatch(true);
   platepair::PairSetup s;
   s.disk = false;
   s.rotDeg = 4;
   s.dx = 0.3;
   s.dy = -0.2;
   s.zoom = 0.98;
   Tandem t("t", "shown");
   pair(t, s);
   std::unique_ptr<Raster> image(t.getmap(0, "hmu"));
   auto *c1 = new TCanvas("c1", "c1", 400, 400);
   auto *c2 = new TCanvas("c2", "c2", 400, 400);
   std::unique_ptr<Raster> before(t.getmap(1, "hmu"));
   t.fImage[1]->Draw("colz");
   tst::captureStdout([&] { t.autolineup("hmu"); });
   // "c2" shows member 2's image made anew with the transform found, not the
   // empty frame of the discarded one
   ASSERT_NE(t.fImage[1], nullptr);
   EXPECT_TRUE(c2->GetListOfPrimitives()->FindObject(t.fImage[1]));
   {
      std::unique_ptr<Raster> now(t.getmap(1, "hmu"));
      double moved = 0;
      for (int j = 1; j <= now->GetNbinsY(); ++j)
         for (int i = 1; i <= now->GetNbinsX(); ++i)
            moved += std::abs(now->GetBinContent(i, j) - before->GetBinContent(i, j));
      EXPECT_GT(moved, 0); // made with the new transform
   }
   // the empty frame a setter leaves (it discards the image) is filled too
   t.shift(1, 0.3, -0.2);
   ASSERT_EQ(t.fImage[1], nullptr);
   tst::captureStdout([&] { t.autolineup("hmu"); });
   ASSERT_NE(t.fImage[1], nullptr);
   EXPECT_TRUE(c2->GetListOfPrimitives()->FindObject(t.fImage[1]));
   delete c2;
   // the drawing order: the map, the two outlines, the legend (frame and title left out)
   std::vector<std::string> order;
   TList *prims = c1->GetListOfPrimitives();
   for (TObject *o : *prims)
      if (std::string(o->GetName()) != "TFrame" && std::string(o->GetName()) != "title")
         order.push_back(o->GetName());
   const std::vector<std::string> expected = {"hmu", "outline1", "outline2", "outlines"};
   EXPECT_EQ(order, expected);
   auto *o1 = dynamic_cast<TGraph *>(prims->FindObject("outline1"));
   auto *o2 = dynamic_cast<TGraph *>(prims->FindObject("outline2"));
   ASSERT_TRUE(o1 && o2);
   EXPECT_NE(o1->GetMarkerColor(), o2->GetMarkerColor());
   EXPECT_GT(o1->GetN(), 1000); // a square of 6 mm at 0.01 mm pixels: about 2400 edge pixels
   EXPECT_LT(o1->GetN(), 4000);
   prims = gDirectory->GetList();
   auto *f1 = dynamic_cast<Raster *>(prims->FindObject("footprint1"));
   auto *f2 = dynamic_cast<Raster *>(prims->FindObject("footprint2"));
   ASSERT_TRUE(f1 && f2);
   ASSERT_EQ(f1->GetNbinsX(), 850);
   long both = 0, either = 0;
   footprintOverlap(*f1, *f2, both, either);
   EXPECT_GT(either, 300000);
   EXPECT_GT(double(both) / either, 0.99); // the edges differ by a pixel at most
   const std::string png = tst::tempDir() + "/footprints.png";
   c1->SaveAs(png.c_str());
   EXPECT_GT(tst::readFile(png).size(), 1000u);
   delete c1;
}

// On a common grid finer than 850 pixels across, the footprints' picture is
// made on the same range binned to at most 850 (1700 by 2 here), so that it
// costs what it costs at 850; the outlines still meet.
TEST_F(AutoLineup, ShowsTheFootprintsOfFineGridsBinned)
{
   gROOT->SetBatch(true);
   platepair::PairSetup coarseRaw;
   coarseRaw.disk = false;
   coarseRaw.n = 212; // raw maps of 0.04 mm: quick to align
   coarseRaw.rotDeg = 2;
   coarseRaw.dx = 0.2;
   Tandem t("t", "fine");
   pair(t, coarseRaw);
   t.setresol(1700, 1700);
   auto *c1 = new TCanvas("c1", "c1", 400, 400);
   const std::string out = tst::captureStdout([&] { t.autolineup("hmu"); });
   ASSERT_NE(out.find("autolineup: zoom"), std::string::npos) << out;
   TList *prims = gDirectory->GetList();
   auto *f1 = dynamic_cast<Raster *>(prims->FindObject("footprint1"));
   auto *f2 = dynamic_cast<Raster *>(prims->FindObject("footprint2"));
   ASSERT_TRUE(f1 && f2);
   for (const Raster *f : {f1, f2}) {
      EXPECT_EQ(f->GetNbinsX(), 850);
      EXPECT_EQ(f->GetNbinsY(), 850);
      EXPECT_EQ(f->GetXaxis()->GetXmax(), 8.5);
      EXPECT_EQ(f->GetYaxis()->GetXmax(), 8.5);
   }
   long both = 0, either = 0;
   footprintOverlap(*f1, *f2, both, either);
   EXPECT_GT(either, 300000); // a square of 6 mm at 0.01 mm: 360000 pixels
   EXPECT_GT(double(both) / either, 0.98);
   auto *o1 = dynamic_cast<TGraph *>(c1->GetListOfPrimitives()->FindObject("outline1"));
   ASSERT_NE(o1, nullptr);
   EXPECT_GT(o1->GetN(), 1000);
   EXPECT_LT(o1->GetN(), 4000);
   delete c1;
}

} // namespace
