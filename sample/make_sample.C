// Writes a realistic pair of input files for one crystal plate, as a beamline
// measurement would give them, and the true values beside them.
//
//   root -b -l -q 'sample/make_sample.C("out/sample")'
//
// The plate is a bowed disk with a local bump. Its surface z(x, y) (nm, x and
// y in mm) has the slopes gx = dz/dx and gy = dz/dy, in microradians. Member
// 0's file measures the x slope, member 1's the y slope, both mixed by the
// chi angle chi (the same for both members):
//     hmu0 = offset - (cos chi gx - sin chi gy)
//     hmu1 = offset - (sin chi gx + cos chi gy)
// so that -(cos chi hmu0 + sin chi hmu1) and sin chi hmu0 - cos chi hmu1 give
// the gradient back (up to a constant). The measured peak position carries a
// positive offset, as the raw "mu" angle of a rocking curve does.
//
// Member 1's maps are taken in a frame of their own: its raw pixel at
// position q shows the plate at T(q) = R(theta) (s q) + d, the transform that
// the alignment has to find (shift d, rotation theta about the origin, zoom s).
//
// Each file holds "hmu", "hamp" (peak amplitude: the plate stands out from a
// noisy background, with a few specks of noise outside it) and "hbase" (the
// baseline), on a 0.02 mm raw grid with axes titled in mm. Fixed seeds: the
// output is the same on every run.
#include <TFile.h>
#include <TH2D.h>
#include <TMath.h>
#include <TRandom3.h>
#include <TSystem.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace sample {

// The truth.
const double kChiDeg = 2.5;           // chi angle of both members (degrees)
const double kShiftX = 0.16;          // member 1: shift (mm)
const double kShiftY = -0.12;
const double kRotDeg = 1.2;           // member 1: rotation (degrees)
const double kZoom = 1.006;           // member 1: scale
const double kOffset = 1500;          // offset of the measured peak position (urad)

// The plate: a disk of radius 3 mm, bowed (z = k r^2) with a Gaussian bump.
const double kXc = 4.25, kYc = 4.25, kRadius = 3.0;
const double kBow = 30;               // nm / mm^2
const double kBumpX = 5.2, kBumpY = 3.6, kBumpA = 40, kBumpS = 0.45; // mm, nm, mm

double height(double x, double y)
{
   double u = x - kXc, v = y - kYc;
   double bx = x - kBumpX, by = y - kBumpY;
   return kBow * (u * u + 0.8 * v * v + 0.15 * u * v) +
          kBumpA * std::exp(-(bx * bx + by * by) / (2 * kBumpS * kBumpS));
}

void slope(double x, double y, double &gx, double &gy)
{
   double u = x - kXc, v = y - kYc;
   double bx = x - kBumpX, by = y - kBumpY;
   double g = kBumpA * std::exp(-(bx * bx + by * by) / (2 * kBumpS * kBumpS)) / (kBumpS * kBumpS);
   gx = kBow * (2 * u + 0.15 * v) - g * bx;
   gy = kBow * (1.6 * v + 0.15 * u) - g * by;
}

bool onPlate(double x, double y) { return std::hypot(x - kXc, y - kYc) < kRadius; }

void writeMember(int member, const std::string &path, unsigned seed)
{
   const int n = 425;
   const double lo = 0, hi = 8.5;
   TRandom3 rnd(seed);
   TFile f(path.c_str(), "RECREATE");
   TH2D hmu("hmu", member == 0 ? "x slope (urad)" : "y slope (urad)", n, lo, hi, n, lo, hi);
   TH2D hamp("hamp", "peak amplitude", n, lo, hi, n, lo, hi);
   TH2D hbase("hbase", "baseline", n, lo, hi, n, lo, hi);
   double chi = kChiDeg * TMath::DegToRad(), c = std::cos(chi), s = std::sin(chi);
   double th = kRotDeg * TMath::DegToRad(), ct = std::cos(th), st = std::sin(th);
   for (int j = 1; j <= n; ++j) {
      for (int i = 1; i <= n; ++i) {
         double qx = hmu.GetXaxis()->GetBinCenter(i), qy = hmu.GetYaxis()->GetBinCenter(j);
         double x = qx, y = qy;
         if (member == 1) { // where this raw pixel sees the plate
            x = ct * kZoom * qx - st * kZoom * qy + kShiftX;
            y = st * kZoom * qx + ct * kZoom * qy + kShiftY;
         }
         double mu, amp;
         if (onPlate(x, y)) {
            double gx, gy;
            slope(x, y, gx, gy);
            double m = member == 0 ? -(c * gx - s * gy) : -(s * gx + c * gy);
            mu = kOffset + m + rnd.Gaus(0, 0.3);
            amp = 900 + rnd.Gaus(0, 25);
         } else {
            mu = kOffset + rnd.Gaus(0, 400); // no crystal: the fit finds nothing sensible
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
      do {
         i = 3 + rnd.Integer(n - 6);
         j = 3 + rnd.Integer(n - 6);
      } while (std::hypot(hmu.GetXaxis()->GetBinCenter(i) - kXc, hmu.GetYaxis()->GetBinCenter(j) - kYc) <
               kRadius + 0.3);
      int w = 1 + rnd.Integer(3);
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
}

} // namespace sample

void make_sample(const char *dir = "out/sample")
{
   gSystem->mkdir(dir, kTRUE);
   std::string d(dir);
   sample::writeMember(0, d + "/member0.root", 4101);
   sample::writeMember(1, d + "/member1.root", 4102);
   FILE *t = std::fopen((d + "/truth.txt").c_str(), "w");
   std::fprintf(t, "# true values of the sample pair (member 1 against member 0)\n");
   std::fprintf(t, "xshift_mm %.6f\nyshift_mm %.6f\nrotation_deg %.6f\nzoom %.6f\nchi_deg %.6f\n",
                sample::kShiftX, sample::kShiftY, sample::kRotDeg, sample::kZoom, sample::kChiDeg);
   std::fclose(t);
   std::printf("sample written to %s (member0.root, member1.root, truth.txt)\n", dir);
}
