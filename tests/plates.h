// Measured slope pairs of plates with a known height, for the surface tests
// and benchmarks: the slopes of a bowed plate with a Gaussian bump on the
// default grid (850 x 850 pixels over [0, 8.5] mm), in urad, heights in nm.
//
// The outline is a square turned by 1.5 degrees or a disk, each with a chip
// bitten out of its rim, placed off the pixel grid so that the rim cuts
// pixels. Each pixel's footprint is a square 1.5 pixels wide about its
// centre; a pixel is on the support when the plate covers at least 2 % of its
// footprint, and its slopes then mix the plate's (weight: the covered
// fraction) with the background's (-260, 190) urad, as a measurement of a
// partly illuminated rim does. Noise of 0.5 urad rms is added to each
// component. The field is turned into the two measured maps with the chi
// angles given, so that combining them with those angles gives it back.
#ifndef TANDEM_TESTS_PLATES_H
#define TANDEM_TESTS_PLATES_H

#include "Raster.h"

#include <TH1.h>
#include <TH2D.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace plates {

enum class Outline { kSquare, kDisk };

const int kN = 850;
const double kSize = 8.5, kCentre = 4.25;

/// The true height in nm at (x, y) mm: a bow of 25 nm/mm^2, a bump of
/// 120 nm (sigma 0.6 mm) and a tilt.
inline double height(double x, double y)
{
   const double u = x - kCentre, v = y - kCentre;
   const double du = u - 0.8, dv = v + 0.5;
   return 25 * (u * u + v * v) + 120 * std::exp(-(du * du + dv * dv) / (2 * 0.36)) + 4 * u - 6 * v;
}
inline void slopes(double x, double y, double &gx, double &gy)
{
   const double u = x - kCentre, v = y - kCentre;
   const double du = u - 0.8, dv = v + 0.5;
   const double b = 120 * std::exp(-(du * du + dv * dv) / (2 * 0.36)) / 0.36;
   gx = 50 * u - b * du + 4;
   gy = 50 * v - b * dv - 6;
}

/// Signed distance (mm) from (x, y) to the outline, positive inside.
inline double inside(Outline o, double x, double y)
{
   const double u = x - kCentre - 0.0031, v = y - kCentre + 0.0047;
   double d;
   if (o == Outline::kSquare) {
      const double a = 1.5 * 3.141592653589793 / 180, c = std::cos(a), s = std::sin(a);
      const double p = c * u + s * v, q = -s * u + c * v;
      d = 3.3 - std::max(std::fabs(p), std::fabs(q));
   } else {
      d = 3.45 - std::hypot(u, v);
   }
   // the chip: a disk of radius 0.25 mm centred on the rim at the upper left
   const double cu = o == Outline::kSquare ? -3.3 : -3.45 / std::sqrt(2.0);
   const double cv = o == Outline::kSquare ? 1.2 : 3.45 / std::sqrt(2.0);
   return std::min(d, std::hypot(u - cu, v - cv) - 0.25);
}

struct Pair {
   std::unique_ptr<Raster> x, y; // the measured maps
   std::unique_ptr<Raster> depth; // inside(), at the pixel centres, on the support; 0 off it
};

/// The measured pair of a plate, with chi angles chi0, chi1 and noise of
/// `noise` urad rms (seeded, so the same every time).
inline Pair make(Outline o, double chi0, double chi1, double noise = 0.5, int n = kN)
{
   const bool add = TH1::AddDirectoryStatus();
   TH1::AddDirectory(false);
   TH2D h("plate", "plate", n, 0, kSize, n, 0, kSize);
   Pair p{std::make_unique<Raster>(h), std::make_unique<Raster>(h), std::make_unique<Raster>(h)};
   TH1::AddDirectory(add);
   p.x->SetName("xmeas");
   p.y->SetName("ymeas");
   std::mt19937 rng(o == Outline::kSquare ? 17 : 29);
   std::normal_distribution<double> gauss(0, noise);
   const double pix = kSize / n, det = std::cos(chi0 - chi1);
   const int kSub = 6; // footprint samples per side
   for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) {
         const double x = (i - 0.5) * pix, y = (j - 0.5) * pix;
         const double d = inside(o, x, y);
         if (d < -1.5 * pix)
            continue;
         double cover = 1;
         if (d < 1.5 * pix) {
            int in = 0;
            for (int a = 0; a < kSub; ++a)
               for (int b = 0; b < kSub; ++b)
                  in += inside(o, x + 1.5 * pix * ((a + 0.5) / kSub - 0.5), y + 1.5 * pix * ((b + 0.5) / kSub - 0.5)) > 0;
            cover = double(in) / (kSub * kSub);
         }
         if (cover < 0.02)
            continue;
         double gx, gy;
         slopes(x, y, gx, gy);
         gx = cover * gx + (1 - cover) * -260 + gauss(rng);
         gy = cover * gy + (1 - cover) * 190 + gauss(rng);
         // solve [-cos chi0, -sin chi0; sin chi1, -cos chi1] (X, Y) = (gx, gy)
         p.x->SetBinContent(i, j, (-std::cos(chi1) * gx + std::sin(chi0) * gy) / det);
         p.y->SetBinContent(i, j, (-std::sin(chi1) * gx - std::cos(chi0) * gy) / det);
         p.depth->SetBinContent(i, j, d);
      }
   return p;
}

/// How well a height map h matches the true height over the pixels where
/// `depth` (from make) is non-zero and at least minDepth: the rms of
/// h - height - (a + b x + c y) with a, b, c fitted, and the scale s of the
/// fit h ~ a + b x + c y + s height.
struct Match {
   double rms = -1, scale = 0;
   long pixels = 0;
};
inline Match match(const TH2D &h, const TH2D &depth, double minDepth)
{
   // normal equations of the two fits, on centred coordinates
   double A[4][4] = {}, r[4] = {}, hh = 0;
   Match m;
   const int nx = h.GetNbinsX(), ny = h.GetNbinsY();
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) {
         const double d = depth.GetBinContent(i, j);
         if (d == 0 || d < minDepth)
            continue;
         const double x = h.GetXaxis()->GetBinCenter(i), y = h.GetYaxis()->GetBinCenter(j);
         const double f[4] = {1, x - kCentre, y - kCentre, height(x, y)};
         const double v = h.GetBinContent(i, j);
         for (int a = 0; a < 4; ++a) {
            for (int b = 0; b < 4; ++b)
               A[a][b] += f[a] * f[b];
            r[a] += f[a] * v;
         }
         hh += v * v;
         ++m.pixels;
      }
   if (m.pixels < 4)
      return m;
   // solve a k x k leading block (Gauss-Jordan) for the right-hand side rhs
   auto solve = [&](int k, const double *rhs, double *sol) {
      double M[4][5];
      for (int a = 0; a < k; ++a) {
         for (int b = 0; b < k; ++b)
            M[a][b] = A[a][b];
         M[a][k] = rhs[a];
      }
      for (int c = 0; c < k; ++c)
         for (int a = 0; a < k; ++a)
            if (a != c) {
               const double f = M[a][c] / M[c][c];
               for (int b = c; b <= k; ++b)
                  M[a][b] -= f * M[c][b];
            }
      for (int a = 0; a < k; ++a)
         sol[a] = M[a][k] / M[a][a];
   };
   double full[4];
   solve(4, r, full);
   m.scale = full[3];
   // h - height fitted by a plane: rhs r - A[.][3], residual from the sums
   double rhs[3], plane[3];
   for (int a = 0; a < 3; ++a)
      rhs[a] = r[a] - A[a][3];
   solve(3, rhs, plane);
   // |e|^2 = |h - H|^2 - plane . rhs, |h - H|^2 = hh - 2 r3 + A33
   double ee = hh - 2 * r[3] + A[3][3];
   for (int a = 0; a < 3; ++a)
      ee -= plane[a] * rhs[a];
   m.rms = std::sqrt(std::max(ee, 0.0) / m.pixels);
   return m;
}

} // namespace plates

#endif
