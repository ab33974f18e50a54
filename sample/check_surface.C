// Compares a height map of the sample pair (as Tandem::surface makes it) with
// the plate's true surface (PlatePair.h): the true height, scaled and with a
// constant and a tilt added, is fitted to the map by least squares over the
// support (the map's non-zero pixels), and the rms of what is left is given
// over the whole support and over its interior (pixels at least 0.3 mm,
// Chebyshev distance, inside the support's edge).
//
//   .L sample/check_surface.C
//   check_surface(msurf);   // prints "surface vs truth: rms ... nm (whole), ... nm (interior), scale ..."
#include "PlatePair.h"

#include <TH2D.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace checksurface {

// Least-squares fit of h = a + b x + c y + s t over the pixels flagged in use;
// returns the rms of the residual over them and sets *scale to s.
double fitResidual(const TH2D &h, const std::vector<char> &use, double *scale)
{
   const int nx = h.GetNbinsX(), ny = h.GetNbinsY();
   double A[4][5] = {};
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) {
         if (!use[(j - 1) * nx + (i - 1)])
            continue;
         const double x = h.GetXaxis()->GetBinCenter(i), y = h.GetYaxis()->GetBinCenter(j);
         const double f[4] = {1, x, y, platepair::height(x, y)}, z = h.GetBinContent(i, j);
         for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c)
               A[r][c] += f[r] * f[c];
            A[r][4] += f[r] * z;
         }
      }
   // Gauss-Jordan elimination with partial pivoting on the 4 x 4 normal equations.
   for (int c = 0; c < 4; ++c) {
      int p = c;
      for (int r = c + 1; r < 4; ++r)
         if (std::fabs(A[r][c]) > std::fabs(A[p][c]))
            p = r;
      for (int k = 0; k < 5; ++k)
         std::swap(A[c][k], A[p][k]);
      if (A[c][c] == 0)
         return NAN;
      for (int r = 0; r < 4; ++r) {
         if (r == c)
            continue;
         const double m = A[r][c] / A[c][c];
         for (int k = c; k < 5; ++k)
            A[r][k] -= m * A[c][k];
      }
   }
   double q[4];
   for (int r = 0; r < 4; ++r)
      q[r] = A[r][4] / A[r][r];
   *scale = q[3];
   double s2 = 0;
   long n = 0;
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) {
         if (!use[(j - 1) * nx + (i - 1)])
            continue;
         const double x = h.GetXaxis()->GetBinCenter(i), y = h.GetYaxis()->GetBinCenter(j);
         const double d = h.GetBinContent(i, j) - (q[0] + q[1] * x + q[2] * y + q[3] * platepair::height(x, y));
         s2 += d * d;
         ++n;
      }
   return n ? std::sqrt(s2 / n) : NAN;
}

} // namespace checksurface

void check_surface(const TH2D *h, double inset_mm = 0.3)
{
   if (!h) {
      std::printf("check_surface: no height map\n");
      return;
   }
   const int nx = h->GetNbinsX(), ny = h->GetNbinsY();
   std::vector<char> whole(nx * ny), inner(nx * ny);
   // A summed-area table of the support answers "is the whole box around this
   // pixel on the support" in four lookups.
   std::vector<long> sat((nx + 1) * (ny + 1), 0);
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) {
         whole[(j - 1) * nx + (i - 1)] = h->GetBinContent(i, j) != 0;
         sat[j * (nx + 1) + i] = whole[(j - 1) * nx + (i - 1)] + sat[(j - 1) * (nx + 1) + i] +
                                 sat[j * (nx + 1) + i - 1] - sat[(j - 1) * (nx + 1) + i - 1];
      }
   const int r = (int)std::lround(inset_mm / h->GetXaxis()->GetBinWidth(1));
   for (int j = 1 + r; j <= ny - r; ++j)
      for (int i = 1 + r; i <= nx - r; ++i) {
         const long in = sat[(j + r) * (nx + 1) + i + r] - sat[(j - r - 1) * (nx + 1) + i + r] -
                         sat[(j + r) * (nx + 1) + i - r - 1] + sat[(j - r - 1) * (nx + 1) + i - r - 1];
         inner[(j - 1) * nx + (i - 1)] = in == (long)(2 * r + 1) * (2 * r + 1);
      }
   double sw = 0, si = 0;
   const double rw = checksurface::fitResidual(*h, whole, &sw);
   const double ri = checksurface::fitResidual(*h, inner, &si);
   std::printf("surface vs truth: rms %.4f nm (whole support), %.4f nm (%.1f mm inside), scale %.5f\n", rw, ri,
               inset_mm, sw);
}
