// PlatePair: generated pairs of measurement files of one crystal plate, as a
// beamline measurement gives them, for the sample, the tests and the
// benchmarks. Header only (ROOT's TH2D, TFile and TRandom3), so that compiled
// code and ROOT macros include the same generator.
//
// The plate (a disk of radius 3 mm or a square of side 6 mm, centred at
// (4.25, 4.25) mm) is bowed with a local Gaussian bump. Its surface z(x, y)
// (nm, x and y in mm) has the slopes gx = dz/dx and gy = dz/dy (urad).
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

/// What a generated pair looks like and the truth it hides.
struct PairSetup {
   bool disk = true;      // disk of radius 3 mm, else a square of side 6 mm
   double zoom = 1;       // member 1: scale s
   double rotDeg = 0;     // member 1: rotation theta (degrees)
   double dx = 0, dy = 0; // member 1: shift d (mm)
   double chiDeg = 0;     // chi angle of both members (degrees)
   double noise = 0.5;    // Gaussian noise on every slope pixel (urad)
   double offset = 1500;  // offset of the measured peak position (urad)
   bool mirrorX = false;  // member 1's raw x axis runs the other way (scale -s in x)
   int n = 425;           // raw pixels per axis, over [0, 8.5] mm
   unsigned seed = 1;     // member m uses seed + m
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

inline bool onPlate(const PairSetup &s, double x, double y)
{
   if (s.disk)
      return std::hypot(x - kXc, y - kYc) < kRadius;
   return std::fabs(x - kXc) < kHalfSide && std::fabs(y - kYc) < kHalfSide;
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
         double x = qx, y = qy;
         if (member == 1) { // where this raw pixel sees the plate
            x = ct * sx * qx - st * s.zoom * qy + s.dx;
            y = st * sx * qx + ct * s.zoom * qy + s.dy;
         }
         double mu, amp;
         if (onPlate(s, x, y)) {
            double gx, gy;
            slope(x, y, gx, gy);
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
         if (member == 1) {
            const double qx = x, qy = y;
            x = ct * sx * qx - st * s.zoom * qy + s.dx;
            y = st * sx * qx + ct * s.zoom * qy + s.dy;
         }
      } while (std::hypot(x - kXc, y - kYc) < kRadius * (s.disk ? 1.0 : std::sqrt(2.0)) + 0.3);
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
