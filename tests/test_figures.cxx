// The plate's figures of merit (analysis/Figures.h, Tandem::figures) on
// analytic plates measured with 0.5 urad of slope noise: a sphere, a toroid,
// a cylinder, a saddle, a sphere with a bump, a Legendre polynomial over a
// square plate and white noise on a flat one. The measured pair is made from
// the true slopes by the inverse of the chi combination, and goes through
// the pair's own height map (heightMap) and combination (combine), so what is
// checked is what a session gets.
#include "Figures.h"
#include "GradientField.h"
#include "Raster.h"
#include "Tandem.h"
#include "support.h"

#include <TH2D.h>
#include <TString.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

const double kPi = 3.141592653589793;
const double kChi0 = 0.25, kChi1 = -0.15; // the measured maps' chi angles
const int kN = 425;                       // pixels per side over [0, 8.5] mm
const double kXc = 4.25 + 0.013, kYc = 4.25 - 0.021; // the plate's centre, off the pixel grid

using Slopes = std::function<void(double u, double v, double &gx, double &gy)>;
using Inside = std::function<bool(double x, double y)>;

bool disk(double x, double y)
{
   return std::hypot(x - kXc, y - kYc) < 3.4;
}

/// The measured pair (members 0 and 1) of a plate with the true slopes s (of
/// u = x - kXc, v = y - kYc), noise urad on each field component, the
/// measured maps offset by `offset` urad (an offset is a tilt of the field).
struct Measured {
   std::unique_ptr<Raster> x, y;
};
Measured measure(const Slopes &s, const Inside &in, double noise, unsigned seed, double offset = 1500)
{
   const bool add = TH1::AddDirectoryStatus();
   TH1::AddDirectory(false);
   TH2D h("m", "m", kN, 0, 8.5, kN, 0, 8.5);
   TH1::AddDirectory(add);
   Measured m{std::make_unique<Raster>(h), std::make_unique<Raster>(h)};
   std::mt19937 rng(seed);
   std::normal_distribution<double> gauss(0, noise);
   const double det = std::cos(kChi0 - kChi1);
   for (int j = 1; j <= kN; ++j)
      for (int i = 1; i <= kN; ++i) {
         const double x = h.GetXaxis()->GetBinCenter(i), y = h.GetYaxis()->GetBinCenter(j);
         if (!in(x, y))
            continue;
         double gx, gy;
         s(x - kXc, y - kYc, gx, gy);
         gx += gauss(rng), gy += gauss(rng);
         // the field is x = -(cos chi0 X + sin chi0 Y), y = sin chi1 X - cos chi1 Y
         m.x->SetBinContent(i, j, (-std::cos(kChi1) * gx + std::sin(kChi0) * gy) / det + offset);
         m.y->SetBinContent(i, j, (-std::sin(kChi1) * gx - std::cos(kChi0) * gy) / det + offset);
      }
   return m;
}

/// The figures of a measured pair, through heightMap and combine.
struct PlateRun {
   std::unique_ptr<Raster> h, gx, gy;
   analysis::Figures f;
};
PlateRun figuresOf(const Measured &m, const analysis::FigureOptions &opt = analysis::FigureOptions())
{
   PlateRun r;
   const analysis::MaskedPair p(*m.x, *m.y);
   r.h.reset(analysis::heightMap(p, kChi0, kChi1));
   r.gx = std::make_unique<Raster>(*m.x);
   r.gy = std::make_unique<Raster>(*m.x);
   analysis::combine(p, kChi0, kChi1, *r.gx, *r.gy);
   r.f = analysis::figures(*r.h, *r.gx, *r.gy, opt);
   return r;
}

/// Slopes of the quadric z = (k1 s^2 + k2 t^2) / 2 (k in nm/mm^2 = 1/km),
/// s along the direction at angle a, t across it.
Slopes quadric(double R1, double R2, double deg)
{
   const double k1 = std::isinf(R2) && R1 == 0 ? 0 : 1000 / R1, k2 = std::isinf(R2) ? 0 : 1000 / R2;
   const double c = std::cos(deg * kPi / 180), sn = std::sin(deg * kPi / 180);
   return [=](double u, double v, double &gx, double &gy) {
      const double s = c * u + sn * v, t = -sn * u + c * v;
      gx = k1 * s * c - k2 * t * sn + 3;
      gy = k1 * s * sn + k2 * t * c - 2;
   };
}

/// The rms of the pulls, printed with what they are of.
double pullRms(const std::vector<double> &pulls, const char *what)
{
   double ss = 0;
   for (double p : pulls)
      ss += p * p;
   const double rms = std::sqrt(ss / pulls.size());
   std::printf("%s pulls: rms %.3f over %zu\n", what, rms, pulls.size());
   return rms;
}

} // namespace

// ---- Radii and axes ------------------------------------------------------------

TEST(Figures, RadiiAndAxisOfAnalyticPlates)
{
   struct Case {
      const char *name;
      double R1, R2, axis; // true radii (m) and axis (degrees); R2 inf: a cylinder
      bool sphere;         // R1 = R2: the sphere's radius is checked, the axis is not
   };
   const std::vector<Case> cases = {
      {"sphere 17 m", 17, 17, 0, true},
      {"toroid 12 and 25 m at 30 degrees", 12, 25, 30, false},
      {"cylinder 20 m at 60 degrees", 20, INFINITY, 60, false},
      {"saddle 15 and -30 m at -20 degrees", 15, -30, -20, false},
      {"dome -17 m", -17, -17, 0, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const PlateRun r = figuresOf(measure(quadric(c.R1, c.R2, c.axis), disk, 0.5, 7));
      const analysis::Figures &f = r.f;
      ASSERT_GT(f.pixels, 80000);
      std::printf("%s: sphere %.5f m, radii %.5f %.5g m, axis %.4f degrees\n", c.name, f.sphereRadius.value,
                  f.radius1.value, f.radius2.value, f.axis.value);
      if (c.sphere) {
         EXPECT_NEAR(f.sphereRadius.value, c.R1, 0.001 * std::fabs(c.R1));
         EXPECT_EQ(f.sphereRadius.value > 0, c.R1 > 0); // bowl positive, dome negative
         EXPECT_NEAR(f.radius1.value, c.R1, 0.001 * std::fabs(c.R1));
         EXPECT_NEAR(f.radius2.value, c.R1, 0.001 * std::fabs(c.R1));
         continue;
      }
      EXPECT_NEAR(f.radius1.value, c.R1, 0.001 * std::fabs(c.R1));
      if (std::isinf(c.R2)) {
         // the cylinder's second curvature is zero within its noise
         EXPECT_LT(std::fabs(f.curvature2.value), 4 * f.curvature2.error);
         EXPECT_GT(std::fabs(f.radius2.value), 1000 * c.R1);
      } else {
         EXPECT_NEAR(f.radius2.value, c.R2, 0.001 * std::fabs(c.R2));
      }
      EXPECT_NEAR(f.axis.value, c.axis, 0.5);
      // quadric plates leave only the noise: 0.5 urad in each slope
      for (int m : {analysis::kToroid}) {
         EXPECT_NEAR(f.residual[m].slopeRmsX.value, 0.5, 0.025);
         EXPECT_NEAR(f.residual[m].slopeRmsY.value, 0.5, 0.025);
      }
   }
}

TEST(Figures, UncertaintiesMatchTheScatterOverSeeds)
{
   // pulls (found - true) / error of the toroid's curvatures and axis and
   // of the sphere's curvature, over seeds: their rms is 1 for a calibrated
   // error (0.45 to 2.2 allowed, 3 x 4 pulls); and the errors are not zero
   std::vector<double> pulls;
   const double k1 = 1000.0 / 12, k2 = 1000.0 / 25;
   for (unsigned seed : {11u, 12u, 13u}) {
      const PlateRun r = figuresOf(measure(quadric(12, 25, 30), disk, 0.5, seed));
      const analysis::Figures &f = r.f;
      ASSERT_GT(f.curvature1.error, 0);
      pulls.push_back((f.curvature1.value - k1) / f.curvature1.error);
      pulls.push_back((f.curvature2.value - k2) / f.curvature2.error);
      pulls.push_back((f.axis.value - 30) / f.axis.error);
      // a sphere of 17 m: curvature 1000 / 17 per km
      const PlateRun s = figuresOf(measure(quadric(17, 17, 0), disk, 0.5, seed + 100));
      pulls.push_back((s.f.sphereCurvature.value - 1000.0 / 17) / s.f.sphereCurvature.error);
   }
   const double rms = pullRms(pulls, "curvature and axis");
   EXPECT_GT(rms, 0.45);
   EXPECT_LT(rms, 2.2);
}

// ---- Residuals ------------------------------------------------------------------

TEST(Figures, SphereWithABumpResidualsMatchTheTruth)
{
   // z = r^2 / (2 R) + 60 exp(-d^2 / (2 0.6^2)) nm, R = 17 m, bump off centre
   const double a = 500.0 / 17, A = 60, s2 = 0.36, bu = 0.9, bv = -0.7;
   auto height = [=](double u, double v) {
      return a * (u * u + v * v) + A * std::exp(-((u - bu) * (u - bu) + (v - bv) * (v - bv)) / (2 * s2));
   };
   Slopes slopes = [=](double u, double v, double &gx, double &gy) {
      const double e = A * std::exp(-((u - bu) * (u - bu) + (v - bv) * (v - bv)) / (2 * s2)) / s2;
      gx = 2 * a * u - e * (u - bu) + 5;
      gy = 2 * a * v - e * (v - bv) - 4;
   };
   const PlateRun r = figuresOf(measure(slopes, disk, 0.5, 21));
   const analysis::Figures &f = r.f;
   ASSERT_GT(f.pixels, 0);
   // the truth on the same pixels: the sphere fitted to the true slopes
   // (gx = b + 2 d u, gy = c + 2 d v), the plane fitted to the true heights
   // less the sphere's term, without noise
   double N[3][3] = {}, B[3] = {};
   std::vector<double> us, vs;
   for (int j = 1; j <= kN; ++j)
      for (int i = 1; i <= kN; ++i)
         if (r.h->GetBinContent(i, j) != 0) {
            us.push_back(r.h->GetXaxis()->GetBinCenter(i) - f.xc);
            vs.push_back(r.h->GetYaxis()->GetBinCenter(j) - f.yc);
         }
   auto solve3 = [](double M[3][3], double *b, double *x) {
      double m[3][4];
      for (int p = 0; p < 3; ++p) {
         for (int q = 0; q < 3; ++q)
            m[p][q] = M[p][q];
         m[p][3] = b[p];
      }
      for (int c = 0; c < 3; ++c)
         for (int p = 0; p < 3; ++p)
            if (p != c) {
               const double g = m[p][c] / m[c][c];
               for (int q = c; q < 4; ++q)
                  m[p][q] -= g * m[c][q];
            }
      for (int p = 0; p < 3; ++p)
         x[p] = m[p][3] / m[p][p];
   };
   const double dx = f.xc - kXc, dy = f.yc - kYc; // centre of the pixels against the plate's
   for (size_t k = 0; k < us.size(); ++k) {
      double gx, gy;
      slopes(us[k] + dx, vs[k] + dy, gx, gy);
      const double fx[3] = {1, 0, 2 * us[k]}, fy[3] = {0, 1, 2 * vs[k]};
      for (int p = 0; p < 3; ++p) {
         for (int q = 0; q < 3; ++q)
            N[p][q] += fx[p] * fx[q] + fy[p] * fy[q];
         B[p] += fx[p] * gx + fy[p] * gy;
      }
   }
   double sph[3];
   solve3(N, B, sph);
   double P[3][3] = {}, Q[3] = {};
   for (size_t k = 0; k < us.size(); ++k) {
      const double rr = height(us[k] + dx, vs[k] + dy) - sph[2] * (us[k] * us[k] + vs[k] * vs[k]);
      const double b[3] = {1, us[k], vs[k]};
      for (int p = 0; p < 3; ++p) {
         for (int q = 0; q < 3; ++q)
            P[p][q] += b[p] * b[q];
         Q[p] += b[p] * rr;
      }
   }
   double pl[3];
   solve3(P, Q, pl);
   double ss = 0, lo = 1e300, hi = -1e300, sx = 0, sy = 0;
   for (size_t k = 0; k < us.size(); ++k) {
      const double u = us[k], v = vs[k];
      const double rr = height(u + dx, v + dy) - sph[2] * (u * u + v * v) - (pl[0] + pl[1] * u + pl[2] * v);
      ss += rr * rr, lo = std::min(lo, rr), hi = std::max(hi, rr);
      double gx, gy;
      slopes(u + dx, v + dy, gx, gy);
      sx += std::pow(gx - sph[0] - 2 * sph[2] * u, 2), sy += std::pow(gy - sph[1] - 2 * sph[2] * v, 2);
   }
   const double n = us.size(), rms = std::sqrt(ss / n), pv = hi - lo;
   // the noise adds 0.5 urad to the slopes in quadrature
   const double srx = std::sqrt(sx / n + 0.25), sry = std::sqrt(sy / n + 0.25);
   const analysis::Residual &res = f.residual[analysis::kSphere];
   std::printf("sphere + bump: rms %.4f (true %.4f) nm, PV %.4f (true %.4f) nm, slopes %.4f %.4f (true %.4f %.4f) "
               "urad, R %.5f (true %.5f) m\n",
               res.heightRms.value, rms, res.heightPV.value, pv, res.slopeRmsX.value, res.slopeRmsY.value, srx, sry,
               f.sphereRadius.value, 500 / sph[2]);
   EXPECT_GT(rms, 5); // the bump is well above the noise
   EXPECT_NEAR(res.heightRms.value, rms, 0.05 * rms);
   EXPECT_NEAR(res.heightPV.value, pv, 0.05 * pv);
   EXPECT_NEAR(res.slopeRmsX.value, srx, 0.05 * srx);
   EXPECT_NEAR(res.slopeRmsY.value, sry, 0.05 * sry);
   EXPECT_NEAR(f.sphereRadius.value, 500 / sph[2], 0.001 * 17);
   // the bump is what the sphere leaves: the plane leaves more, heights and slopes
   EXPECT_GT(f.residual[analysis::kPlane].heightRms.value, 2 * rms);
   // the height noise is small beside the bump but not nothing
   EXPECT_GT(f.heightNoise, 0);
   EXPECT_LT(f.heightNoise, 0.05 * rms);
}

// ---- Expansions -----------------------------------------------------------------

TEST(Figures, LegendreCoefficientsOfAKnownPolynomialWithinTheirErrors)
{
   // a square plate of whole pixels: bins 61 to 360 (x and y), so the box is
   // [1.2, 7.2] mm; h = sum c_ij P_i(xi) P_j(eta) with the terms below
   const double x0 = 1.2, x1 = 7.2;
   auto square = [&](double x, double y) { return x > x0 && x < x1 && y > x0 && y < x1; };
   struct Term {
      int i, j;
      double c;
   };
   const std::vector<Term> terms = {{1, 0, 40}, {0, 1, -25}, {2, 0, 120}, {1, 1, -30}, {0, 2, 80},
                                    {3, 0, 6},  {2, 1, -4},  {0, 3, 9},   {4, 0, 2.5}, {2, 2, -3}};
   auto P = [](int n, double x, double &p, double &d) {
      double p0 = 1, p1 = x, d0 = 0, d1 = 1;
      if (n == 0) {
         p = 1, d = 0;
         return;
      }
      for (int k = 1; k < n; ++k) {
         const double p2 = ((2 * k + 1) * x * p1 - k * p0) / (k + 1), d2 = d0 + (2 * k + 1) * p1;
         p0 = p1, p1 = p2, d0 = d1, d1 = d2;
      }
      p = p1, d = d1;
   };
   const double s = 2 / (x1 - x0);
   Slopes slopes = [&](double u, double v, double &gx, double &gy) {
      const double xi = (u + kXc - x0) * s - 1, eta = (v + kYc - x0) * s - 1;
      gx = gy = 0;
      for (const Term &t : terms) {
         double pi, di, pj, dj;
         P(t.i, xi, pi, di);
         P(t.j, eta, pj, dj);
         gx += t.c * di * s * pj;
         gy += t.c * pi * dj * s;
      }
   };
   std::vector<double> pulls;
   for (unsigned seed : {31u, 32u, 33u}) {
      const PlateRun r = figuresOf(measure(slopes, square, 0.5, seed, 0));
      const analysis::Figures &f = r.f;
      ASSERT_GT(f.pixels, 0);
      EXPECT_NEAR(f.box[0], x0, 1e-9);
      EXPECT_NEAR(f.box[1], x1, 1e-9);
      ASSERT_EQ(f.legendre.size(), 15u); // i + j <= 4, piston included
      for (const analysis::Coefficient &c : f.legendre) {
         if (c.i == 0 && c.j == 0) {
            EXPECT_TRUE(std::isnan(c.c.error)); // the slopes do not fix the piston
            continue;
         }
         double truth = 0;
         for (const Term &t : terms)
            if (t.i == c.i && t.j == c.j)
               truth = t.c;
         ASSERT_GT(c.c.error, 0);
         const double pull = (c.c.value - truth) / c.c.error;
         EXPECT_LT(std::fabs(pull), 4.5) << c.i << "," << c.j << ": " << c.c.value << " +- " << c.c.error;
         pulls.push_back(pull);
      }
   }
   const double rms = pullRms(pulls, "Legendre");
   EXPECT_GT(rms, 0.6);
   EXPECT_LT(rms, 1.6);
}

TEST(Figures, ZernikeDefocusOfASphere)
{
   // z = a r^2 over the disk of radius D: Z(2,0) = 2 rho^2 - 1 takes a D^2 / 2,
   // every other term but the tilts nothing
   const double a = 500.0 / 17;
   const PlateRun r = figuresOf(measure(quadric(17, 17, 0), disk, 0.5, 41));
   const analysis::Figures &f = r.f;
   ASSERT_GT(f.disk, 3.3);
   ASSERT_LT(f.disk, 3.45);
   int seen = 0;
   for (const analysis::Coefficient &c : f.zernike) {
      if (c.i == 0 || c.i == 1)
         continue; // piston and tilts
      const double truth = c.i == 2 && c.j == 0 ? a * f.disk * f.disk / 2 : 0;
      EXPECT_NEAR(c.c.value, truth, 5 * c.c.error + 1e-6 * std::fabs(truth)) << c.i << "," << c.j;
      ++seen;
   }
   EXPECT_EQ(seen, 12); // n = 2, 3, 4: 3 + 4 + 5 terms
}

// ---- Spectra and sub-areas --------------------------------------------------------

TEST(Figures, SpectraOfWhiteSlopeNoise)
{
   // a flat plate with white slope noise sigma: the slope PSD is flat at
   // 2 sigma^2 d (one-sided). The heights of white slope noise integrated in
   // two dimensions have a 2-D PSD falling as 1 / k^2; a profile's 1-D PSD
   // is its integral over the other frequency, (2 / kx) atan(K / kx) with K
   // the Nyquist frequency: f^-1 at low frequency, f^-2 near Nyquist, so the
   // fitted exponent lies between -2 and -1
   const double sigma = 0.5, d = 8.5 / kN;
   const PlateRun r = figuresOf(measure(quadric(0, INFINITY, 0), disk, sigma, 51));
   const analysis::Figures &f = r.f;
   for (const analysis::Spectrum *s : {&f.psdSlopeX, &f.psdSlopeY}) {
      ASSERT_GT(s->segments, 100);
      EXPECT_NEAR(s->exponent.value, 0, 0.1);
      double mean = 0;
      for (double p : s->p)
         mean += p;
      mean /= s->p.size();
      EXPECT_NEAR(mean, 2 * sigma * sigma * d, 0.1 * 2 * sigma * sigma * d);
   }
   for (const analysis::Spectrum *s : {&f.psdHeightX, &f.psdHeightY}) {
      EXPECT_GT(s->exponent.value, -2);
      EXPECT_LT(s->exponent.value, -1.2);
      EXPECT_GT(s->exponent.error, 0);
   }
   EXPECT_NEAR(f.slopeNoise, sigma, 0.02);
   // the sub-areas of 1 mm: noise only, so the largest and the median are
   // of the height noise's size
   EXPECT_GT(f.subAreas, 20);
   EXPECT_GT(f.subRmsMedian.value, 0.2 * f.heightNoise);
   EXPECT_LT(f.subRmsMax.value, 3 * f.heightNoise);
}

TEST(Figures, RefusesWhatItCannotFit)
{
   const Measured m = measure(quadric(17, 17, 0), disk, 0.5, 61);
   PlateRun r = figuresOf(m);
   analysis::FigureOptions bad;
   bad.legendreOrder = 11;
   EXPECT_EQ(analysis::figures(*r.h, *r.gx, *r.gy, bad).pixels, 0);
   // a region of a few pixels only
   Raster region(*r.h);
   region.Reset("");
   region.SetBinContent(200, 200, 1);
   analysis::FigureOptions few;
   few.region = &region;
   EXPECT_EQ(analysis::figures(*r.h, *r.gx, *r.gy, few).pixels, 0);
   // a region keeps the fit to its pixels: the left half of the plate
   for (int j = 1; j <= kN; ++j)
      for (int i = 1; i <= kN / 2; ++i)
         region.SetBinContent(i, j, 1);
   const analysis::Figures half = analysis::figures(*r.h, *r.gx, *r.gy, few);
   EXPECT_GT(half.pixels, 0);
   EXPECT_LT(half.pixels, r.f.pixels / 2 + 1000);
   EXPECT_LT(half.xc, kXc - 1);
   EXPECT_NEAR(half.sphereRadius.value, 17, 0.017);
}

// ---- The pair's method ------------------------------------------------------------

TEST(Figures, TandemFiguresPrintsTheTableAndStoresNothing)
{
   const Measured m = measure(quadric(12, 25, 30), disk, 0.5, 71);
   Tandem t("t", "t");
   t.fChi[0] = kChi0, t.fChi[1] = kChi1;
   TandemFigures f;
   const std::string out = tst::captureStdout([&] { f = t.figures(m.x.get(), m.y.get()); });
   EXPECT_NE(out.find("toroid  radius 1 12"), std::string::npos) << out;
   EXPECT_NE(out.find(Form("toroid  radius 2 %.6g +- ", f.fToroidRadius2)), std::string::npos) << out;
   int radiusLines = 0;
   for (size_t p = 0; (p = out.find("radius", p)) != std::string::npos; ++p)
      ++radiusLines;
   EXPECT_GE(radiusLines, 3);
   EXPECT_NEAR(f.fToroidRadius1, 12, 0.012);
   EXPECT_NEAR(f.fToroidRadius2, 25, 0.025);
   EXPECT_NEAR(f.fToroidAxis, 30, 0.5);
   EXPECT_GT(f.fToroidRadius1Err, 0);
   EXPECT_NEAR(f.legendre(2, 0), f.fLegendre[3], 0);
   EXPECT_EQ(t.fChi[0], kChi0); // nothing changed
   EXPECT_EQ(t.fImage[0], nullptr);
   // a bad pair: one error line, no figures
   const std::string bad = tst::captureStdout([&] { f = t.figures(m.x.get(), nullptr); });
   EXPECT_EQ(bad, "Error in Tandem::figures - the y map is null\n");
   EXPECT_EQ(f.fPixels, 0);
   EXPECT_TRUE(std::isnan(f.fSphereRadius));
}
