// PlatePair: generated pairs of measurement files of one crystal plate, as a
// beamline measurement gives them, for the sample, the tests and the
// benchmarks. Header only (ROOT's TH2D, TFile and TRandom3), so that compiled
// code and ROOT macros include the same generator.
//
// The plate (by default a disk of radius 3 mm or a square of side 6 mm; also
// an ellipse, a rectangle, a hexagon, a disk with one straight cut and a
// square with a chipped corner, all centred at (4.25, 4.25) mm) is by default
// bowed with a local Gaussian bump; other surfaces are a bow with three bumps,
// a cylinder bend, a sphere and a saddle. Its surface z(x, y) (nm, x and y in
// mm) has the slopes gx = dz/dx and gy = dz/dy (urad).
// Member 0 measures the x slope, member 1 the y slope, both mixed by the
// chi angle chi:
//     hmu0 = offset - (cos chi gx - sin chi gy)
//     hmu1 = offset - (sin chi gx + cos chi gy)
// so that -(cos chi hmu0 + sin chi hmu1) and sin chi hmu0 - cos chi hmu1 give
// the gradient back (up to a constant), as Tandem combines the maps.
//
// Member 1 is measured in a frame of its own: its raw pixel at position q
// sees the plate at T(q) = R(theta) (S q) + d, S = diag(s, s) (diag(-s, s) when
// mirrored), which is the transform that
// Tandem's getmap applies to it (Rescale by s, Rotate by theta, Shift by d):
// with member 1's fields set to (s, theta, d), its image lies on member 0's.
//
// Each file holds "hmu", "hamp" (peak amplitude: the plate stands out from a
// noisy background, with a few specks of noise outside it) and "hbase"
// (baseline), on a square raw grid with axes titled in mm. Fixed seeds give
// the same files on every run.
#ifndef TANDEM_PLATEPAIR_H
#define TANDEM_PLATEPAIR_H

#include <TDirectory.h>
#include <TFile.h>
#include <TH2D.h>
#include <TRandom3.h>

#include <cmath>
#include <string>

namespace platepair {

/// The plate's outline (all centred at (kXc, kYc)). kDefault is the disk or
/// the square that PairSetup::disk picks.
enum class Shape {
   kDefault,
   kEllipse,   // semi-axes 3.2 mm (x) and 2.3 mm (y)
   kRectangle, // 6.4 mm (x) by 4.4 mm (y)
   kHexagon,   // regular, circumradius 3.1 mm, corners on the x axis
   kFlatDisk,  // disk of radius 3 mm cut straight 2.3 mm below its centre
   kChipped,   // square of side 6 mm, its (+x, +y) corner cut off 1.2 mm along each side
};

/// The plate's surface.
enum class Field {
   kBowBump,    // bow with one Gaussian bump (height, slope)
   kThreeBumps, // the same bow with three bumps
   kCylinder,   // a bend about an axis at 25 degrees to x: z = k w^2, w across the axis
   kSphere,     // z = k r^2 about the plate's centre (rotation-symmetric)
   kSaddle,     // z = k (u^2 - v^2) about the plate's centre (harmonic: no curl at any chi)
};

/// What a generated pair looks like and the truth it hides.
struct PairSetup {
   bool disk = true;      // disk of radius 3 mm, else a square of side 6 mm (when shape is kDefault)
   Shape shape = Shape::kDefault;
   Field field = Field::kBowBump;
   double zoom = 1;       // member 1: scale s
   double rotDeg = 0;     // member 1: rotation theta (degrees)
   double dx = 0, dy = 0; // member 1: shift d (mm)
   double chiDeg = 0;     // chi angle of both members (degrees)
   double noise = 0.5;    // Gaussian noise on every slope pixel (urad)
   double offset = 1500;  // offset of the measured peak position (urad)
   bool mirrorX = false;  // member 1's raw x axis runs the other way (scale -s in x)
   int n = 425;           // raw pixels per axis, over [0, 8.5] mm
   unsigned seed = 1;     // member m uses seed + m
   // Where the plate lies on member 0's pixels: member 0's raw pixel at q
   // sees the plate at q + (ox, oy) (so member 1's true shift becomes d -
   // (ox, oy)), and the outline is grown by the factor grow about its
   // centre (both members; the surface is not). Their defaults put the
   // outlines' edges on rows of pixel centres or pixel borders; a fraction
   // of a pixel in (ox, oy) and in the outline's width puts them anywhere.
   double ox = 0, oy = 0, grow = 1;
};

// The plate's surface.
const double kXc = 4.25, kYc = 4.25, kRadius = 3.0, kHalfSide = 3.0;
const double kBow = 30; // nm / mm^2
const double kBumpX = 5.2, kBumpY = 3.6, kBumpA = 40, kBumpS = 0.45; // mm, nm, mm

inline double height(double x, double y)
{
   const double u = x - kXc, v = y - kYc, bx = x - kBumpX, by = y - kBumpY;
   return kBow * (u * u + 0.8 * v * v + 0.15 * u * v) +
          kBumpA * std::exp(-(bx * bx + by * by) / (2 * kBumpS * kBumpS));
}

inline void slope(double x, double y, double &gx, double &gy)
{
   const double u = x - kXc, v = y - kYc, bx = x - kBumpX, by = y - kBumpY;
   const double g = kBumpA * std::exp(-(bx * bx + by * by) / (2 * kBumpS * kBumpS)) / (kBumpS * kBumpS);
   gx = kBow * (2 * u + 0.15 * v) - g * bx;
   gy = kBow * (1.6 * v + 0.15 * u) - g * by;
}

// The other surfaces: the three-bump bow's two further bumps, the bend of the
// cylinder and the curvature of the sphere and the saddle.
const double kBump2X = 2.9, kBump2Y = 5.3, kBump2A = -30, kBump2S = 0.6; // mm, nm, mm
const double kBump3X = 4.6, kBump3Y = 6.1, kBump3A = 25, kBump3S = 0.35;
const double kCylAxisDeg = 25, kCurv = 30; // degrees, nm / mm^2

/// The slopes (urad) of the surface `field` at (x, y) mm; kBowBump is slope().
inline void slopeOf(Field field, double x, double y, double &gx, double &gy)
{
   const double u = x - kXc, v = y - kYc;
   switch (field) {
   case Field::kBowBump: slope(x, y, gx, gy); return;
   case Field::kThreeBumps: {
      slope(x, y, gx, gy);
      const double b[2][4] = {{kBump2X, kBump2Y, kBump2A, kBump2S}, {kBump3X, kBump3Y, kBump3A, kBump3S}};
      for (const auto &k : b) {
         const double bx = x - k[0], by = y - k[1];
         const double g = k[2] * std::exp(-(bx * bx + by * by) / (2 * k[3] * k[3])) / (k[3] * k[3]);
         gx -= g * bx;
         gy -= g * by;
      }
      return;
   }
   case Field::kCylinder: { // w = -u sin a + v cos a across the axis at angle a
      const double a = kCylAxisDeg * M_PI / 180, w = -u * std::sin(a) + v * std::cos(a);
      gx = -2 * kCurv * w * std::sin(a);
      gy = 2 * kCurv * w * std::cos(a);
      return;
   }
   case Field::kSphere:
      gx = 2 * kCurv * u;
      gy = 2 * kCurv * v;
      return;
   case Field::kSaddle:
      gx = 2 * kCurv * u;
      gy = -2 * kCurv * v;
      return;
   }
}

inline bool onPlate(const PairSetup &s, double x, double y)
{
   const double u = x - kXc, v = y - kYc;
   switch (s.shape) {
   case Shape::kDefault: break;
   case Shape::kEllipse: return (u / 3.2) * (u / 3.2) + (v / 2.3) * (v / 2.3) < 1;
   case Shape::kRectangle: return std::fabs(u) < 3.2 && std::fabs(v) < 2.2;
   case Shape::kHexagon: { // inside the three pairs of sides, normals at 30, 90, 150 degrees
      const double apothem = 3.1 * std::cos(M_PI / 6);
      for (double a : {M_PI / 6, M_PI / 2, 5 * M_PI / 6})
         if (std::fabs(u * std::cos(a) + v * std::sin(a)) >= apothem)
            return false;
      return true;
   }
   case Shape::kFlatDisk: return std::hypot(u, v) < kRadius && v > -2.3;
   case Shape::kChipped: return std::fabs(u) < kHalfSide && std::fabs(v) < kHalfSide && u + v < 2 * kHalfSide - 1.2;
   }
   if (s.disk)
      return std::hypot(x - kXc, y - kYc) < kRadius;
   return std::fabs(x - kXc) < kHalfSide && std::fabs(y - kYc) < kHalfSide;
}

/// The radius of the circle about the plate's centre that holds the whole
/// plate (the specks of noise keep 0.3 mm outside it).
inline double outerRadius(const PairSetup &s)
{
   switch (s.shape) {
   case Shape::kDefault: break;
   case Shape::kEllipse: return 3.2;
   case Shape::kRectangle: return std::hypot(3.2, 2.2);
   case Shape::kHexagon: return 3.1;
   case Shape::kFlatDisk: return kRadius;
   case Shape::kChipped: return kHalfSide * std::sqrt(2.0);
   }
   return kRadius * (s.disk ? 1.0 : std::sqrt(2.0));
}

/// Writes member m's file (hmu, hamp, hbase) at path.
inline void writeMember(const PairSetup &s, int member, const std::string &path)
{
   const int n = s.n;
   const double lo = 0, hi = 8.5;
   TRandom3 rnd(s.seed + member);
   TDirectory *saved = gDirectory;
   TFile f(path.c_str(), "RECREATE");
   TH2D hmu("hmu", member == 0 ? "x slope (urad)" : "y slope (urad)", n, lo, hi, n, lo, hi);
   TH2D hamp("hamp", "peak amplitude", n, lo, hi, n, lo, hi);
   TH2D hbase("hbase", "baseline", n, lo, hi, n, lo, hi);
   const double chi = s.chiDeg * M_PI / 180, c = std::cos(chi), sn = std::sin(chi);
   const double th = s.rotDeg * M_PI / 180, ct = std::cos(th), st = std::sin(th);
   const double sx = s.mirrorX ? -s.zoom : s.zoom;
   for (int j = 1; j <= n; ++j) {
      for (int i = 1; i <= n; ++i) {
         const double qx = hmu.GetXaxis()->GetBinCenter(i), qy = hmu.GetYaxis()->GetBinCenter(j);
         double x = qx + s.ox, y = qy + s.oy;
         if (member == 1) { // where this raw pixel sees the plate
            x = ct * sx * qx - st * s.zoom * qy + s.dx;
            y = st * sx * qx + ct * s.zoom * qy + s.dy;
         }
         double mu, amp;
         // the outline tested at the point grow brings there (the point itself when not grown)
         const bool grown = s.grow != 1;
         if (onPlate(s, grown ? kXc + (x - kXc) / s.grow : x, grown ? kYc + (y - kYc) / s.grow : y)) {
            double gx, gy;
            slopeOf(s.field, x, y, gx, gy);
            const double m = member == 0 ? -(c * gx - sn * gy) : -(sn * gx + c * gy);
            mu = s.offset + m + rnd.Gaus(0, s.noise);
            amp = 900 + rnd.Gaus(0, 25);
         } else {
            mu = s.offset + rnd.Gaus(0, 400); // no crystal: the fit finds nothing sensible
            amp = 40 + rnd.Gaus(0, 10);
         }
         hmu.SetBinContent(i, j, mu);
         hamp.SetBinContent(i, j, amp);
         hbase.SetBinContent(i, j, 100 + rnd.Gaus(0, 5));
      }
   }
   // A few specks of noise outside the plate: small clusters of high amplitude.
   for (int k = 0; k < 25; ++k) {
      int i, j;
      double x, y;
      do {
         i = 3 + rnd.Integer(n - 6);
         j = 3 + rnd.Integer(n - 6);
         x = hmu.GetXaxis()->GetBinCenter(i);
         y = hmu.GetYaxis()->GetBinCenter(j);
         if (member == 0) {
            x += s.ox;
            y += s.oy;
         } else {
            const double qx = x, qy = y;
            x = ct * sx * qx - st * s.zoom * qy + s.dx;
            y = st * sx * qx + ct * s.zoom * qy + s.dy;
         }
      } while (std::hypot(x - kXc, y - kYc) < outerRadius(s) * s.grow + 0.3);
      const int w = 1 + rnd.Integer(3);
      for (int a = 0; a < w; ++a)
         for (int b = 0; b < w; ++b)
            hamp.SetBinContent(i + a, j + b, 850 + rnd.Gaus(0, 50));
   }
   for (TH2D *h : {&hmu, &hamp, &hbase}) {
      h->GetXaxis()->SetTitle("x (mm)");
      h->GetYaxis()->SetTitle("y (mm)");
      h->GetYaxis()->SetTitleOffset(1.3);
      h->SetStats(0);
      h->ResetStats();
      h->Write();
   }
   f.Close();
   if (saved)
      saved->cd();
}

/// Writes dir/member0.root and dir/member1.root (dir must exist).
inline void writePair(const PairSetup &s, const std::string &dir)
{
   writeMember(s, 0, dir + "/member0.root");
   writeMember(s, 1, dir + "/member1.root");
}

} // namespace platepair

#endif
