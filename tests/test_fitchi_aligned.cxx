// fitchi after autolineup: the chi offset's uncertainty holds what the
// alignment's own uncertainty passes into it. On generated pairs written to
// real ROOT files (sample/PlatePair.h: a bowed disk with a bump, member 2
// zoomed, turned and shifted): the offset's derivatives by member 2's moves
// against the offsets fitchi finds on maps made with the moved transform,
// the uncertainty against the errors over noise seeds, a transform typed by
// hand that keeps the fit's uncertainty alone, and the record that keeps the
// covariance (copies, files, files of the class's version 2).
#include "../sample/PlatePair.h"
#include "GradientField.h"
#include "Raster.h"
#include "Tandem.h"
#include "TandemRecord.h"
#include "support.h"

#include <TFile.h>
#include <TROOT.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>

namespace {

const double kDeg = M_PI / 180;

/// The sample's plate on coarser raw maps (212 pixels over 8.5 mm) and a
/// common grid of 425 pixels, so that a pair aligns in a fraction of a
/// second: chi 2.5 degrees, member 2 zoomed 1.006, turned 1.2 degrees and
/// shifted (0.16, -0.12) mm.
platepair::PairSetup plate(unsigned seed, double noise = 0.5)
{
   platepair::PairSetup s;
   s.disk = true;
   s.n = 212;
   s.chiDeg = 2.5;
   s.zoom = 1.006;
   s.rotDeg = 1.2;
   s.dx = 0.16;
   s.dy = -0.12;
   s.noise = noise;
   s.seed = seed;
   return s;
}

/// A pair of the plate's files in a new directory, selected in t, on a
/// common grid of `grid` pixels across, with both cleaning masks.
void select(Tandem &t, const platepair::PairSetup &s, int grid = 425)
{
   const std::string dir = tst::tempDir();
   platepair::writePair(s, dir);
   t.setresol(grid, grid);
   t.select(0, (dir + "/member0.root").c_str());
   t.select(1, (dir + "/member1.root").c_str());
   for (int i = 0; i < 2; ++i)
      tst::captureStdout([&] { delete t.cleanup(i); });
}

/// fitchi's last line: offset D, uncertainty E and, when the line has it,
/// the part A from the alignment (-1 otherwise); beside it the uncertainty
/// of the search alone on the same maps from the same angles.
struct FitLine {
   bool ok = false;
   double offset = 0, error = 0, fromAlignment = -1, bare = 0;
   std::string line;
};

FitLine fitchi(Tandem &t)
{
   std::unique_ptr<Raster> x(t.getmap(0, "hmu")), y(t.getmap(1, "hmu"));
   FitLine f;
   f.bare = analysis::searchChiOffset(analysis::MaskedPair(*x, *y), t.fChi[0], t.fChi[1]).error;
   std::string out;
   out = tst::captureStdout([&] { t.fitchi(x.get(), y.get()); });
   std::smatch m;
   const std::regex line("fitchi: chi offset (\\S+) \\+- (\\S+) degrees( \\(of which (\\S+) from the alignment\\))?, "
                         "curl=\\S+; chi\\[0\\], chi\\[1\\] = \\S+, \\S+; \\d+ of \\d+ squares set aside");
   if (std::regex_search(out, m, line)) {
      f.ok = true;
      f.offset = std::stod(m[1]);
      f.error = std::stod(m[2]);
      if (m[3].matched)
         f.fromAlignment = std::stod(m[4]);
      f.line = m[0];
   } else {
      f.line = out;
   }
   for (const char *n : {"mcurl", "gradx", "grady", "loopcurl", "looppixi", "looppixj"})
      while (TObject *o = gDirectory->GetList()->FindObject(n))
         delete o;
   return f;
}

/// The offset (degrees) that the search finds on member 1's and member 2's
/// images of t as they are now, from t's angles, to 1e-5 degree.
double searched(Tandem &t)
{
   std::unique_ptr<Raster> x(t.getmap(0, "hmu")), y(t.getmap(1, "hmu"));
   const analysis::MaskedPair m(*x, *y);
   return analysis::searchChiOffset(m, t.fChi[0], t.fChi[1], 1e-5).offset;
}

class FitchiAligned : public ::testing::Test {
public:
   void TearDown() override { tst::closeAllFiles(); }
};

} // namespace

// The derivatives of the offset by member 2's zoom, rotation and shifts
// (chiSensitivity, from the image's gradient) against central differences
// of the offset that the search finds on images made anew with the moved
// transform (getmap resamples the raw map). The turn, which moves the
// answer most, agrees within 10 %; every move's derivative, times about
// one sigma of that move, within a tenth of what a one-sigma turn does (the
// scale on which they add up in the uncertainty; smoothing the image before
// its gradient, say, misses the zoom and the shifts by more).
TEST_F(FitchiAligned, DerivativesFollowTheImagesMadeWithMovedTransforms)
{
   Tandem t("t", "derivatives");
   const platepair::PairSetup s = plate(31);
   select(t, s);
   // the true transform and chi, typed in
   t.zoom(1, s.zoom);
   t.rotate(1, s.rotDeg, 1);
   t.shift(1, s.dx, s.dy);
   t.fChi[0] = t.fChi[1] = s.chiDeg * kDeg;
   std::unique_ptr<Raster> x(t.getmap(0, "hmu")), y(t.getmap(1, "hmu"));
   const analysis::MaskedPair m(*x, *y);
   const analysis::ChiSearch found = analysis::searchChiOffset(m, t.fChi[0], t.fChi[1], 1e-5);
   double J[4];
   ASSERT_TRUE(analysis::chiSensitivity(m, t.fChi[0], t.fChi[1], found, tandem_detail::transformOf(t, 1), J));
   struct Move {
      const char *what;
      double step;          // the move's size in its unit
      double sigma;         // about one sigma of the move as autolineup finds it here
      std::function<void(Tandem &, double)> apply; // member 2's transform moved by e
   };
   const Move moves[4] = {
      {"zoom", 0.003, 1e-3, [&](Tandem &p, double e) { p.zoom(1, s.zoom + e); }},
      {"rotation", 0.3 * kDeg, 0.06 * kDeg, [&](Tandem &p, double e) { p.rotate(1, s.rotDeg * kDeg + e, 0); }},
      {"x shift", 0.02, 0.006, [&](Tandem &p, double e) { p.shift(1, s.dx + e, s.dy); }},
      {"y shift", 0.02, 0.006, [&](Tandem &p, double e) { p.shift(1, s.dx, s.dy + e); }},
   };
   double numeric[4];
   for (int k = 0; k < 4; ++k) {
      Tandem moved(t);
      moves[k].apply(moved, moves[k].step);
      const double up = searched(moved);
      moves[k].apply(moved, -moves[k].step);
      const double down = searched(moved);
      numeric[k] = (up - down) / (2 * moves[k].step);
      std::printf("%-8s analytic %+.5g, numeric %+.5g degrees per unit (%+.4f degrees per sigma)\n", moves[k].what,
                  J[k], numeric[k], numeric[k] * moves[k].sigma);
   }
   const double rotationScale = std::fabs(numeric[1] * moves[1].sigma);
   ASSERT_GT(rotationScale, 1e-3); // the turn moves the answer: the comparison below can fail
   EXPECT_NEAR(J[1], numeric[1], 0.1 * std::fabs(numeric[1]));
   for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(moves[k].what);
      EXPECT_NEAR(J[k] * moves[k].sigma, numeric[k] * moves[k].sigma, 0.1 * rotationScale);
   }
}

// Over independent noise seeds, after autolineup from the identity, the
// error of the chi angle that fitchi stores scatters as its uncertainty E
// says: the rms of error / E lies within a factor 2 of 1 either way (fails
// when E is 3 times too large or too small), and E exceeds by a tenth at
// least the search's own uncertainty on the same maps (on this square the
// alignment's part is about as large as the search's), combined with it in
// quadrature as the line says.
TEST_F(FitchiAligned, UncertaintyAfterAutolineupCoversTheErrorOverSeeds)
{
   const int kSeeds = 6;
   double sum = 0, sumBare = 0;
   for (int seed = 1; seed <= kSeeds; ++seed) {
      platepair::PairSetup s = plate(300 + 7 * seed);
      s.disk = false;
      Tandem t("t", "seeds");
      select(t, s, 212); // the raw grid: quick, and the search needs no binning
      std::string out = tst::captureStdout([&] { t.autolineup("hmu"); });
      ASSERT_NE(out.find("autolineup: zoom"), std::string::npos) << out;
      const FitLine f = fitchi(t);
      ASSERT_TRUE(f.ok) << f.line;
      ASSERT_GT(f.fromAlignment, 0) << f.line;
      const double bare = f.bare;
      EXPECT_GT(f.error, 1.1 * bare) << f.line;
      EXPECT_NEAR(f.error, std::hypot(bare, f.fromAlignment), 0.05 * f.error) << f.line; // 2 digits each
      const double err = t.fChi[0] / kDeg - s.chiDeg;
      std::printf("seed %d: error %+.4f, E %.3g (of which %.3g from the alignment, %.3g the fit's)\n", seed, err,
                  f.error, f.fromAlignment, bare);
      sum += (err / f.error) * (err / f.error);
      sumBare += (err / bare) * (err / bare);
      tst::closeAllFiles();
   }
   const double rms = std::sqrt(sum / kSeeds), rmsBare = std::sqrt(sumBare / kSeeds);
   std::printf("rms of error / E %.3f; against the fit's part alone %.3f\n", rms, rmsBare);
   EXPECT_GT(rms, 0.5);
   EXPECT_LT(rms, 2.0);
}

// A transform that autolineup did not leave: fitchi's uncertainty is the
// search's alone and the line has no alignment part. Typed by hand on a
// fresh pair; or changed after an autolineup, by a setter or through the
// public fields (both members count). A copy of an aligned pair, and an
// aligned pair written to a file and read back, keep the alignment's part.
TEST_F(FitchiAligned, OnlyTheTransformsAutolineupLeftCarryItsUncertainty)
{
   const platepair::PairSetup s = plate(41);
   Tandem aligned("aligned", "");
   select(aligned, s);
   std::string out = tst::captureStdout([&] { aligned.autolineup("hmu"); });
   ASSERT_NE(out.find("autolineup: zoom"), std::string::npos) << out;
   const std::string path = tst::tempDir() + "/aligned.root";
   {
      TDirectory::TContext keep(nullptr);
      TFile f(path.c_str(), "RECREATE");
      aligned.Write("pair");
   }
   struct Case {
      const char *what;
      std::function<void(Tandem &)> change; // applied to a copy of the aligned pair
      bool part;                            // the line has the alignment's part
   };
   const Case cases[] = {
      {"the aligned pair's copy", [](Tandem &) {}, true},
      {"read back from its file",
       [&](Tandem &t) {
          TDirectory::TContext keep(nullptr);
          TFile f(path.c_str());
          std::unique_ptr<Tandem> back(f.Get<Tandem>("pair"));
          ASSERT_NE(back, nullptr);
          for (int p = 0; p < 4; ++p)
             for (int q = 0; q < 4; ++q)
                EXPECT_EQ(back->fAlignCov[p][q], t.fAlignCov[p][q]);
          t = *back; // the copy keeps what the file held
       },
       true},
      {"member 2 shifted by hand", [](Tandem &t) { t.shift(1, t.fXshift[1] + 0.01, t.fYshift[1]); }, false},
      {"member 2 turned through its field", [](Tandem &t) { t.fRotation[1] += 1e-4; }, false},
      {"member 1 zoomed by hand", [](Tandem &t) { t.zoom(0, 1.001); }, false},
      {"a fresh pair with the true transform typed in",
       [&](Tandem &t) {
          Tandem fresh("fresh", "");
          select(fresh, s);
          fresh.zoom(1, s.zoom);
          fresh.rotate(1, s.rotDeg, 1);
          fresh.shift(1, s.dx, s.dy);
          fresh.fChi[0] = fresh.fChi[1] = s.chiDeg * kDeg;
          t = fresh;
       },
       false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Tandem t(aligned);
      c.change(t);
      const FitLine f = fitchi(t);
      ASSERT_TRUE(f.ok) << f.line;
      if (c.part) {
         EXPECT_GT(f.fromAlignment, 0) << f.line;
         EXPECT_GT(f.error, 1.1 * f.bare) << f.line;
      } else {
         EXPECT_EQ(f.fromAlignment, -1) << f.line;
         EXPECT_NEAR(f.error, f.bare, 0.05 * f.bare) << f.line; // the search's own, printed to 2 digits
      }
   }
}

// A pair written by the class's version 2 (before the alignment's
// covariance was kept; tests/data/pair_v2.root) reads back with its record
// and no alignment's uncertainty.
TEST(PairFileVersions, VersionTwoFilesReadWithoutTheAlignmentsCovariance)
{
   TDirectory::TContext keep(nullptr);
   TFile f(TANDEM_SOURCE_DIR "/tests/data/pair_v2.root");
   ASSERT_FALSE(f.IsZombie());
   std::unique_ptr<Tandem> t(f.Get<Tandem>("pair"));
   ASSERT_NE(t, nullptr);
   EXPECT_STREQ(t->GetTitle(), "written by class version 2");
   EXPECT_EQ(t->fResol[0], 40);
   EXPECT_EQ(t->fResol[1], 30);
   EXPECT_EQ(t->fXrange[1], 4.0);
   EXPECT_EQ(t->fXshift[1], 0.125);
   EXPECT_EQ(t->fYshift[1], -0.25);
   EXPECT_NEAR(t->fRotation[1], 1.5 * kDeg, 1e-15);
   EXPECT_EQ(t->fXscale[1], 1.01);
   EXPECT_EQ(t->fChi[1], 0.03);
   for (int p = 0; p < 4; ++p)
      for (int q = 0; q < 4; ++q)
         EXPECT_EQ(t->fAlignCov[p][q], 0.0);
   EXPECT_FALSE(tandem_detail::alignmentHolds(*t));
   EXPECT_EQ(Tandem::Class_Version(), 3);
}
