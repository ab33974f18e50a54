#ifndef TANDEM_ANALYSIS_CHOLESKY_H
#define TANDEM_ANALYSIS_CHOLESKY_H

#include <cmath>
#include <cstddef>
#include <vector>

namespace analysis {

/// The Cholesky factor of a symmetric positive-definite matrix: L (n x n,
/// row-major, lower triangle; zeros above) with L L^T = A, from A's upper
/// triangle (A n x n, row-major; the lower triangle is not read). False
/// (L then undefined) when A is not positive definite: a pivot is not
/// above 0, or NaN.
inline bool choleskyFactor(const std::vector<double> &A, int n, std::vector<double> &L)
{
   L.assign((size_t)n * n, 0.0);
   for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
         double s = A[(size_t)j * n + i];
         for (int k = 0; k < j; ++k)
            s -= L[(size_t)i * n + k] * L[(size_t)j * n + k];
         if (i == j) {
            if (!(s > 0))
               return false;
            L[(size_t)i * n + i] = std::sqrt(s);
         } else
            L[(size_t)i * n + j] = s / L[(size_t)j * n + j];
      }
   return true;
}

} // namespace analysis

#endif
