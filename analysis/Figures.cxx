// The figures of a plate (Figures.h): slope fits by normal equations, the
// height side of each model, expansions, spectra and sub-areas.
#include "Figures.h"
#include "Cholesky.h"

#include <TString.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

namespace analysis {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kPi = 3.141592653589793;

/// Normal equations of a linear least-squares fit of the gradient of
/// sum_k c_k f_k to the slope pair (gx, gy): A = sum (fx fx^T + fy fy^T),
/// b = sum (fx gx + fy gy), gg = sum (gx^2 + gy^2), n pixels.
struct Normal {
   int K;
   std::vector<double> A, b;
   double gg = 0;
   long n = 0;
   explicit Normal(int k) : K(k), A((size_t)k * k, 0.0), b(k, 0.0) {}
   void add(const double *__restrict fx, const double *__restrict fy, double gx, double gy)
   {
      double *__restrict M = A.data();
      for (int a = 0; a < K; ++a) {
         const double xa = fx[a], ya = fy[a];
         double *__restrict row = M + (size_t)a * K;
#pragma GCC ivdep
         for (int c = a; c < K; ++c)
            row[c] += xa * fx[c] + ya * fy[c];
         b[a] += xa * gx + ya * gy;
      }
      gg += gx * gx + gy * gy;
      ++n;
   }
   /// Solves; coef the solution, cov its covariance s^2 A^-1 with s^2 the
   /// residual sum of squares over 2 n - K. False when A is not positive
   /// definite.
   bool solve(std::vector<double> &coef, std::vector<double> &cov) const
   {
      // Cholesky of the upper triangle, then the inverse
      std::vector<double> L;
      if (!choleskyFactor(A, K, L))
         return false;
      // inverse of L, then A^-1 = L^-T L^-1
      std::vector<double> Li((size_t)K * K, 0.0);
      for (int i = 0; i < K; ++i) {
         Li[(size_t)i * K + i] = 1 / L[(size_t)i * K + i];
         for (int j = 0; j < i; ++j) {
            double s = 0;
            for (int k = j; k < i; ++k)
               s -= L[(size_t)i * K + k] * Li[(size_t)k * K + j];
            Li[(size_t)i * K + j] = s / L[(size_t)i * K + i];
         }
      }
      cov.assign((size_t)K * K, 0.0);
      for (int i = 0; i < K; ++i)
         for (int j = 0; j < K; ++j) {
            double s = 0;
            for (int k = std::max(i, j); k < K; ++k)
               s += Li[(size_t)k * K + i] * Li[(size_t)k * K + j];
            cov[(size_t)i * K + j] = s;
         }
      coef.assign(K, 0.0);
      for (int i = 0; i < K; ++i)
         for (int j = 0; j < K; ++j)
            coef[i] += cov[(size_t)i * K + j] * b[j];
      // residual sum of squares: gg - 2 c.b + c.A.c = gg - c.b at the solution
      double rss = gg;
      for (int i = 0; i < K; ++i)
         rss -= coef[i] * b[i];
      const double s2 = std::max(rss, 0.0) / std::max<double>(2.0 * n - K, 1);
      for (double &c : cov)
         c *= s2;
      return true;
   }
};

/// Gradients of the shape terms of model m at (u, v): plane (u, v), sphere
/// (u, v, u^2 + v^2), toroid (u, v, u^2, u v, v^2). Returns the count.
int modelGradient(int m, double u, double v, double *fx, double *fy)
{
   fx[0] = 1, fy[0] = 0, fx[1] = 0, fy[1] = 1;
   if (m == kPlane)
      return 2;
   if (m == kSphere) {
      fx[2] = 2 * u, fy[2] = 2 * v;
      return 3;
   }
   fx[2] = 2 * u, fy[2] = 0;
   fx[3] = v, fy[3] = u;
   fx[4] = 0, fy[4] = 2 * v;
   return 5;
}

/// The shape terms of model m beyond the plane (heights, nm).
double modelShape(int m, const std::vector<double> &c, double u, double v)
{
   if (m == kPlane)
      return 0;
   if (m == kSphere)
      return c[2] * (u * u + v * v);
   return c[2] * u * u + c[3] * u * v + c[4] * v * v;
}

/// Legendre P_0..P_n and derivatives at x.
void legendre(int n, double x, double *p, double *d)
{
   p[0] = 1, d[0] = 0;
   if (n >= 1)
      p[1] = x, d[1] = 1;
   for (int k = 1; k < n; ++k) {
      p[k + 1] = ((2 * k + 1) * x * p[k] - k * p[k - 1]) / (k + 1);
      d[k + 1] = d[k - 1] + (2 * k + 1) * p[k];
   }
}

double factorial(int n)
{
   double f = 1;
   for (int k = 2; k <= n; ++k)
      f *= k;
   return f;
}

/// The Zernike terms (n, m) of radial order 1..order, each with its radial
/// polynomial's coefficients by power of rho.
struct ZernikeTerm {
   int n, m;
   std::vector<double> c; // c[p]: coefficient of rho^p
};
std::vector<ZernikeTerm> zernikeTerms(int order)
{
   std::vector<ZernikeTerm> t;
   for (int n = 1; n <= order; ++n)
      for (int m = -n; m <= n; m += 2) {
         ZernikeTerm z{n, m, std::vector<double>(n + 1, 0.0)};
         const int am = std::abs(m);
         for (int k = 0; k <= (n - am) / 2; ++k)
            z.c[n - 2 * k] = (k % 2 ? -1 : 1) * factorial(n - k) /
                             (factorial(k) * factorial((n + am) / 2 - k) * factorial((n - am) / 2 - k));
         t.push_back(z);
      }
   return t;
}

/// Values f and gradients (fa, fb, in units of the disk's radius) of the
/// terms t (radial orders up to order) at the normalised position (a, b):
/// the angle's multiples by recurrence, the powers of rho once.
void zernikeAll(const std::vector<ZernikeTerm> &t, int order, double a, double b, double *f, double *fa, double *fb)
{
   double r = std::sqrt(a * a + b * b);
   if (r < 1e-12)
      r = 1e-12, a = r, b = 0; // the terms are smooth there; any direction will do
   const double ca = a / r, sb = b / r;
   double cm[12], sm[12], rp[12];
   cm[0] = 1, sm[0] = 0, rp[0] = 1;
   for (int k = 1; k <= order; ++k) {
      cm[k] = cm[k - 1] * ca - sm[k - 1] * sb;
      sm[k] = sm[k - 1] * ca + cm[k - 1] * sb;
      rp[k] = rp[k - 1] * r;
   }
   for (size_t k = 0; k < t.size(); ++k) {
      const ZernikeTerm &z = t[k];
      double R = 0, dR = 0;
      for (int p = z.n % 2; p <= z.n; p += 2) // the radial terms have the parity of n
         R += z.c[p] * rp[p], dR += p ? p * z.c[p] * rp[p - 1] : 0;
      const int am = std::abs(z.m);
      const double T = z.m >= 0 ? cm[am] : sm[am];
      const double dT = z.m >= 0 ? -am * sm[am] : am * cm[am];
      f[k] = R * T;
      // d/da = R' (a / r) T - R T' b / r^2, d/db = R' (b / r) T + R T' a / r^2
      fa[k] = dR * ca * T - R * dT * sb / r;
      fb[k] = dR * sb * T + R * dT * ca / r;
   }
}

std::vector<std::pair<int, int>> legendreTerms(int order);

/// The Legendre fit of order n to the slopes, accumulated row by row: the
/// terms P_a(xi) P_b(eta) are products, so the normal matrix's entry for
/// (a, b), (c, d) is the sum over rows of P_b P_d times the row's sum of
/// P_a' P_c' (x slopes) plus P_b' P_d' times the row's sum of P_a P_c (y
/// slopes): (n + 1)^2 products a pixel instead of K^2. Terms as legendreTerms.
struct SeparableLegendre {
   int n;
   double sx, sy; // d xi / dx, d eta / dy
   std::vector<std::pair<int, int>> terms;
   Normal eq;
   std::vector<double> S0, S1, Bx, By, P, sum; // per row; sum: of each term over the pixels
   std::vector<double> p, d;
   SeparableLegendre(int order, double sxi, double seta)
      : n(order), sx(sxi), sy(seta), terms(legendreTerms(order)), eq((int)terms.size()), S0((n + 1) * (n + 1)),
        S1((n + 1) * (n + 1)), Bx(n + 1), By(n + 1), P(n + 1), sum(terms.size(), 0.0), p(n + 1), d(n + 1)
   {
   }
   /// One pixel of the row at xi with slopes gx, gy.
   void add(double xi, double gx, double gy)
   {
      legendre(n, xi, p.data(), d.data());
      for (int a = 0; a <= n; ++a) {
         const double pa = p[a], da = d[a] * sx;
         for (int c = a; c <= n; ++c) {
            S0[a * (n + 1) + c] += pa * p[c];
            S1[a * (n + 1) + c] += da * d[c] * sx;
         }
         Bx[a] += da * gx;
         By[a] += pa * gy;
         P[a] += pa;
      }
      eq.gg += gx * gx + gy * gy;
      ++eq.n;
   }
   /// Ends the row at eta: its sums go into the normal equations.
   void endRow(double eta)
   {
      std::vector<double> q(n + 1), e(n + 1);
      legendre(n, eta, q.data(), e.data());
      for (double &x : e)
         x *= sy;
      const int K = (int)terms.size();
      auto at = [&](const std::vector<double> &S, int a, int c) { return a <= c ? S[a * (n + 1) + c] : S[c * (n + 1) + a]; };
      for (int k = 0; k < K; ++k) {
         const int a = terms[k].first, b = terms[k].second;
         for (int l = k; l < K; ++l) {
            const int c = terms[l].first, dd = terms[l].second;
            eq.A[(size_t)k * K + l] += q[b] * q[dd] * at(S1, a, c) + e[b] * e[dd] * at(S0, a, c);
         }
         eq.b[k] += q[b] * Bx[a] + e[b] * By[a];
         sum[k] += q[b] * P[a];
      }
      std::fill(S0.begin(), S0.end(), 0.0);
      std::fill(S1.begin(), S1.end(), 0.0);
      std::fill(Bx.begin(), Bx.end(), 0.0);
      std::fill(By.begin(), By.end(), 0.0);
      std::fill(P.begin(), P.end(), 0.0);
   }
};

/// Solves M X = R for X (M k x k, R k x r, row-major) by Gauss-Jordan with
/// partial pivoting; false when M is singular.
bool solveMany(std::vector<double> M, std::vector<double> &R, int k, int r)
{
   for (int c = 0; c < k; ++c) {
      int piv = c;
      for (int a = c + 1; a < k; ++a)
         if (std::fabs(M[(size_t)a * k + c]) > std::fabs(M[(size_t)piv * k + c]))
            piv = a;
      if (M[(size_t)piv * k + c] == 0)
         return false;
      for (int b = 0; b < k; ++b)
         std::swap(M[(size_t)c * k + b], M[(size_t)piv * k + b]);
      for (int b = 0; b < r; ++b)
         std::swap(R[(size_t)c * r + b], R[(size_t)piv * r + b]);
      for (int a = 0; a < k; ++a) {
         if (a == c)
            continue;
         const double g = M[(size_t)a * k + c] / M[(size_t)c * k + c];
         if (g == 0)
            continue;
         for (int b = c; b < k; ++b)
            M[(size_t)a * k + b] -= g * M[(size_t)c * k + b];
         for (int b = 0; b < r; ++b)
            R[(size_t)a * r + b] -= g * R[(size_t)c * r + b];
      }
   }
   for (int c = 0; c < k; ++c)
      for (int b = 0; b < r; ++b)
         R[(size_t)c * r + b] /= M[(size_t)c * k + c];
   return true;
}

/// The matrix T (row-major, (K + 1) x (K + 1), piston first in both) with
/// zernike = T legendre for the same polynomial of total degree n: Legendre
/// over the box (xi = (x - x0) sxi - 1, eta likewise), Zernike over the disk
/// of radius D about (xc, yc). Both bases span the polynomials of degree n,
/// so T is exact; it is found by sampling both on a grid inside the disk
/// and solving the (well-conditioned: the Zernike terms are orthogonal
/// there) least-squares problem.
std::vector<double> legendreToZernike(int n, const std::vector<ZernikeTerm> &zt, double x0, double sxi, double y0,
                                      double seta, double xc, double yc, double D)
{
   const auto lt = legendreTerms(n);
   const int K = (int)lt.size() + 1, G = 4 * (n + 1) + 1;
   std::vector<double> ZZ((size_t)K * K, 0.0), ZL((size_t)K * K, 0.0), z(K), l(K), zf(K), za(K), zb(K), px(n + 1),
      dx(n + 1), py(n + 1), dy(n + 1);
   for (int gj = 0; gj < G; ++gj)
      for (int gi = 0; gi < G; ++gi) {
         const double a = -1 + 2.0 * (gi + 0.5) / G, b = -1 + 2.0 * (gj + 0.5) / G;
         if (a * a + b * b > 1)
            continue;
         zernikeAll(zt, n, a, b, zf.data(), za.data(), zb.data());
         z[0] = 1;
         for (int k = 1; k < K; ++k)
            z[k] = zf[k - 1];
         legendre(n, (xc + D * a - x0) * sxi - 1, px.data(), dx.data());
         legendre(n, (yc + D * b - y0) * seta - 1, py.data(), dy.data());
         l[0] = 1;
         for (int k = 1; k < K; ++k)
            l[k] = px[lt[k - 1].first] * py[lt[k - 1].second];
         for (int p = 0; p < K; ++p)
            for (int q = 0; q < K; ++q) {
               ZZ[(size_t)p * K + q] += z[p] * z[q];
               ZL[(size_t)p * K + q] += z[p] * l[q];
            }
      }
   if (!solveMany(ZZ, ZL, K, K))
      return {};
   return ZL;
}

/// In-place radix-2 FFT of x (size a power of two).
void fft(std::vector<std::complex<double>> &x)
{
   const size_t n = x.size();
   for (size_t i = 1, j = 0; i < n; ++i) {
      size_t bit = n >> 1;
      for (; j & bit; bit >>= 1)
         j ^= bit;
      j ^= bit;
      if (i < j)
         std::swap(x[i], x[j]);
   }
   // the twiddle factors once per length, products written out (std::complex's
   // operator* checks for infinities at every call)
   std::vector<double> wr(n / 2), wi(n / 2);
   for (size_t len = 2; len <= n; len <<= 1) {
      const size_t h = len / 2;
      for (size_t k = 0; k < h; ++k) {
         const double a = -2 * kPi * k / len;
         wr[k] = std::cos(a), wi[k] = std::sin(a);
      }
      for (size_t i = 0; i < n; i += len)
         for (size_t k = 0; k < h; ++k) {
            const double pr = x[i + k].real(), pi = x[i + k].imag();
            const double xr = x[i + k + h].real(), xi = x[i + k + h].imag();
            const double qr = xr * wr[k] - xi * wi[k], qi = xr * wi[k] + xi * wr[k];
            x[i + k] = {pr + qr, pi + qi};
            x[i + k + h] = {pr - qr, pi - qi};
         }
   }
}

/// The averaged one-sided PSD of the profiles of r (framed array, row
/// stride W) along x (alongX) or y over the used pixels: for each row (or
/// column), the longest run of used pixels; the segment length L is the
/// largest power of two not above the median run (at least 16); every run of
/// at least L gives its centred segment of L pixels, mean removed, Hann
/// window. P_k = 2 d |X_k|^2 / sum w^2 at f_k = k / (L d), k = 1 .. L/2 - 1;
/// then the power-law fit of log10 P against log10 f.
Spectrum spectrum(const std::vector<double> &r, const std::vector<unsigned char> &used, int nx, int ny, int W,
                  bool alongX, double d)
{
   Spectrum s;
   s.exponent = s.amplitude = {kNaN, kNaN};
   const int lines = alongX ? ny : nx, len = alongX ? nx : ny;
   auto at = [&](int line, int k) { return alongX ? (size_t)line * W + k : (size_t)k * W + line; };
   std::vector<std::pair<int, int>> runs(lines + 1, {0, 0}); // start, length
   std::vector<int> lengths;
   for (int l = 1; l <= lines; ++l) {
      int best = 0, start = 0;
      for (int k = 1; k <= len;) {
         if (!used[at(l, k)]) {
            ++k;
            continue;
         }
         int e = k;
         while (e <= len && used[at(l, e)])
            ++e;
         if (e - k > best)
            best = e - k, start = k;
         k = e;
      }
      runs[l] = {start, best};
      if (best >= 16)
         lengths.push_back(best);
   }
   if (lengths.empty())
      return s;
   std::nth_element(lengths.begin(), lengths.begin() + lengths.size() / 2, lengths.end());
   const int median = lengths[lengths.size() / 2];
   int L = 16;
   while (2 * L <= median)
      L *= 2;
   std::vector<double> w(L), P(L / 2, 0.0);
   double ww = 0;
   for (int k = 0; k < L; ++k) {
      w[k] = 0.5 - 0.5 * std::cos(2 * kPi * (k + 0.5) / L);
      ww += w[k] * w[k];
   }
   std::vector<std::complex<double>> buf(L);
   for (int l = 1; l <= lines; ++l) {
      if (runs[l].second < L)
         continue;
      const int k0 = runs[l].first + (runs[l].second - L) / 2;
      double mean = 0;
      for (int k = 0; k < L; ++k)
         mean += r[at(l, k0 + k)];
      mean /= L;
      for (int k = 0; k < L; ++k)
         buf[k] = w[k] * (r[at(l, k0 + k)] - mean);
      fft(buf);
      for (int k = 1; k < L / 2; ++k)
         P[k] += std::norm(buf[k]);
      ++s.segments;
   }
   double sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
   int m = 0;
   for (int k = 1; k < L / 2; ++k) {
      const double f = k / (L * d), p = 2 * d * P[k] / (ww * s.segments);
      s.f.push_back(f);
      s.p.push_back(p);
      if (p > 0) {
         const double lx = std::log10(f), ly = std::log10(p);
         sx += lx, sy += ly, sxx += lx * lx, sxy += lx * ly, syy += ly * ly;
         ++m;
      }
   }
   if (m < 3)
      return s;
   const double det = m * sxx - sx * sx;
   const double beta = (m * sxy - sx * sy) / det, alpha = (sy - beta * sx) / m;
   const double rss = std::max(syy - alpha * sy - beta * sxy, 0.0), s2 = rss / (m - 2);
   s.exponent = {beta, std::sqrt(s2 * m / det)};
   const double amp = std::pow(10.0, alpha);
   s.amplitude = {amp, amp * std::log(10.0) * std::sqrt(s2 * sxx / det)};
   return s;
}

/// Everything the passes share: the pixels used and their coordinates.
struct Grid {
   int nx, ny, W;
   std::vector<double> x, y; // bin centres, framed index
   std::vector<unsigned char> used;
   long n = 0;
   double xc = 0, yc = 0;
   int i0, i1, j0, j1; // bounding box in bins
};

bool makeGrid(const Raster &h, const Raster &gx, const Raster &gy, const FigureOptions &opt, Grid &g)
{
   g.nx = h.GetNbinsX(), g.ny = h.GetNbinsY(), g.W = g.nx + 2;
   for (const Raster *m : {&gx, &gy, opt.region})
      if (m && (m->GetNbinsX() != g.nx || m->GetNbinsY() != g.ny))
         return false;
   g.x.resize(g.nx + 2), g.y.resize(g.ny + 2);
   for (int i = 0; i <= g.nx + 1; ++i)
      g.x[i] = h.GetXaxis()->GetBinCenter(i);
   for (int j = 0; j <= g.ny + 1; ++j)
      g.y[j] = h.GetYaxis()->GetBinCenter(j);
   g.used.assign((size_t)g.W * (g.ny + 2), 0);
   const double *H = h.GetArray(), *X = gx.GetArray(), *Y = gy.GetArray();
   const double *R = opt.region ? opt.region->GetArray() : nullptr;
   double sx = 0, sy = 0;
   g.i0 = g.nx + 1, g.i1 = 0, g.j0 = g.ny + 1, g.j1 = 0;
   for (int j = 1; j <= g.ny; ++j)
      for (int i = 1; i <= g.nx; ++i) {
         const size_t q = (size_t)j * g.W + i;
         if (H[q] == 0 || (R && R[q] == 0) || !std::isfinite(H[q]) || !std::isfinite(X[q]) || !std::isfinite(Y[q]))
            continue;
         g.used[q] = 1;
         ++g.n;
         sx += g.x[i], sy += g.y[j];
         g.i0 = std::min(g.i0, i), g.i1 = std::max(g.i1, i), g.j0 = std::min(g.j0, j), g.j1 = std::max(g.j1, j);
      }
   if (g.n == 0)
      return false;
   g.xc = sx / g.n, g.yc = sy / g.n;
   return true;
}

/// The Legendre terms (i, j), 1 <= i + j <= order, in order of i + j, then j.
std::vector<std::pair<int, int>> legendreTerms(int order)
{
   std::vector<std::pair<int, int>> t;
   for (int s = 1; s <= order; ++s)
      for (int j = 0; j <= s; ++j)
         t.push_back({s - j, j});
   return t;
}

/// The plane a + b u + c v fitted to r over the used pixels (moments of u
/// and v given), as (a, b, c).
struct PlaneMoments {
   double n = 0, u = 0, v = 0, uu = 0, uv = 0, vv = 0;
};
void planeFit(const PlaneMoments &m, double r, double ru, double rv, double p[3])
{
   // 3 x 3 by Cramer's rule
   const double A[3][3] = {{m.n, m.u, m.v}, {m.u, m.uu, m.uv}, {m.v, m.uv, m.vv}}, B[3] = {r, ru, rv};
   auto det3 = [](const double M[3][3]) {
      return M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) - M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0]) +
             M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0]);
   };
   const double D = det3(A);
   for (int k = 0; k < 3; ++k) {
      double M[3][3];
      for (int a = 0; a < 3; ++a)
         for (int b = 0; b < 3; ++b)
            M[a][b] = b == k ? B[a] : A[a][b];
      p[k] = D != 0 ? det3(M) / D : 0;
   }
}

/// The height-side plane of each model: (a, b, c) fitted to h - shape.
void heightPlanes(const Raster &h, const Grid &g, const Figures &f, double planes[3][3])
{
   const double *H = h.GetArray();
   PlaneMoments m;
   double s[3][3] = {};
   for (int j = 1; j <= g.ny; ++j) {
      const double v = g.y[j] - g.yc;
      for (int i = 1; i <= g.nx; ++i) {
         const size_t q = (size_t)j * g.W + i;
         if (!g.used[q])
            continue;
         const double u = g.x[i] - g.xc;
         m.n += 1, m.u += u, m.v += v, m.uu += u * u, m.uv += u * v, m.vv += v * v;
         for (int k = 0; k < 3; ++k) {
            const double r = H[q] - modelShape(k, f.coef[k], u, v);
            s[k][0] += r, s[k][1] += r * u, s[k][2] += r * v;
         }
      }
   }
   for (int k = 0; k < 3; ++k)
      planeFit(m, s[k][0], s[k][1], s[k][2], planes[k]);
}

/// The residuals of model m at (u, v): height h less the shape and the
/// height plane, slopes (gx, gy) less the model's gradient.
void residualAt(int m, const Figures &f, const double planes[3][3], double u, double v, double h, double gx,
                double gy, double &r, double &ex, double &ey)
{
   r = h - modelShape(m, f.coef[m], u, v) - (planes[m][0] + planes[m][1] * u + planes[m][2] * v);
   double fx[5], fy[5];
   const int K = modelGradient(m, u, v, fx, fy);
   ex = gx, ey = gy;
   for (int k = 0; k < K; ++k)
      ex -= f.coef[m][k] * fx[k], ey -= f.coef[m][k] * fy[k];
}

} // namespace

double integratedNoise(double sigma, double pixel, int nx, int ny, int lowest)
{
   if (nx < 1 || ny < 1)
      return 0;
   std::vector<double> ex(nx), ey(ny);
   for (int p = 0; p < nx; ++p)
      ex[p] = 4 * std::pow(std::sin(kPi * p / (2.0 * nx)), 2);
   for (int q = 0; q < ny; ++q)
      ey[q] = 4 * std::pow(std::sin(kPi * q / (2.0 * ny)), 2);
   double t = 0;
   for (int q = 0; q < ny; ++q)
      for (int p = 0; p < nx; ++p)
         if (p + q > lowest)
            t += 1 / (ex[p] + ey[q]);
   return sigma * pixel * std::sqrt(t / ((double)nx * ny));
}

Figures figures(const Raster &h, const Raster &gx, const Raster &gy, const FigureOptions &opt)
{
   Figures f;
   if (opt.legendreOrder < 0 || opt.legendreOrder > 10 || opt.zernikeOrder < 0 || opt.zernikeOrder > 10)
      return f;
   Grid g;
   if (!makeGrid(h, gx, gy, opt, g))
      return f;
   const auto lterms = legendreTerms(opt.legendreOrder);
   const auto zterms = zernikeTerms(opt.zernikeOrder);
   const size_t most = std::max<size_t>({5, lterms.size(), zterms.size()});
   if (g.n < (long)(3 * most + 3))
      return f;
   const double *H = h.GetArray(), *X = gx.GetArray(), *Y = gy.GetArray();
   f.xc = g.xc, f.yc = g.yc;
   f.pixel = h.GetXaxis()->GetBinWidth(1);
   const double bx0 = h.GetXaxis()->GetBinLowEdge(g.i0), bx1 = h.GetXaxis()->GetBinUpEdge(g.i1);
   const double by0 = h.GetYaxis()->GetBinLowEdge(g.j0), by1 = h.GetYaxis()->GetBinUpEdge(g.j1);
   f.box[0] = bx0, f.box[1] = bx1, f.box[2] = by0, f.box[3] = by1;
   const double sxi = 2 / (bx1 - bx0), seta = 2 / (by1 - by0);
   // the disk: farthest pixel centre plus half a pixel diagonal
   double r2 = 0;
   for (int j = g.j0; j <= g.j1; ++j)
      for (int i = g.i0; i <= g.i1; ++i)
         if (g.used[(size_t)j * g.W + i])
            r2 = std::max(r2, std::pow(g.x[i] - g.xc, 2) + std::pow(g.y[j] - g.yc, 2));
   f.disk = std::sqrt(r2) + 0.5 * std::hypot(h.GetXaxis()->GetBinWidth(1), h.GetYaxis()->GetBinWidth(1));

   // ---- pass 1: the slope fits' normal equations, the noise from neighbours
   Normal models[3] = {Normal(2), Normal(3), Normal(5)};
   // the Legendre fit, and the one of the Zernike order when it differs
   // (the Zernike coefficients are the same polynomial in the other basis)
   const int lo = opt.legendreOrder, zo = opt.zernikeOrder;
   SeparableLegendre leg(lo, sxi, seta), zleg(zo != lo ? zo : 0, sxi, seta);
   std::vector<double> fx(most), fy(most);
   double hsum = 0, dd = 0;
   long nd = 0;
   for (int j = 1; j <= g.ny; ++j) {
      const double v = g.y[j] - g.yc;
      for (int i = 1; i <= g.nx; ++i) {
         const size_t q = (size_t)j * g.W + i;
         if (!g.used[q])
            continue;
         const double u = g.x[i] - g.xc, sx = X[q], sy = Y[q];
         for (int m = 0; m < 3; ++m) {
            modelGradient(m, u, v, fx.data(), fy.data());
            models[m].add(fx.data(), fy.data(), sx, sy);
         }
         const double xi = (g.x[i] - bx0) * sxi - 1;
         if (lo > 0)
            leg.add(xi, sx, sy);
         if (zo != lo && zo > 0)
            zleg.add(xi, sx, sy);
         hsum += H[q];
         // second differences: blind to the shape's slope and curvature,
         // 6 sigma^2 for independent noise
         if (g.used[q + 1] && g.used[q - 1]) {
            dd += std::pow(X[q + 1] - 2 * sx + X[q - 1], 2) + std::pow(Y[q + 1] - 2 * sy + Y[q - 1], 2);
            nd += 2;
         }
         if (g.used[q + g.W] && g.used[q - g.W]) {
            dd += std::pow(X[q + g.W] - 2 * sx + X[q - g.W], 2) + std::pow(Y[q + g.W] - 2 * sy + Y[q - g.W], 2);
            nd += 2;
         }
      }
      const double eta = (g.y[j] - by0) * seta - 1;
      if (lo > 0)
         leg.endRow(eta);
      if (zo != lo && zo > 0)
         zleg.endRow(eta);
   }
   for (int m = 0; m < 3; ++m)
      if (!models[m].solve(f.coef[m], f.cov[m]))
         return Figures();
   f.pixels = g.n;
   f.slopeNoise = nd ? std::sqrt(dd / nd / 6) : kNaN;
   f.heightNoise = integratedNoise(f.slopeNoise, f.pixel, g.i1 - g.i0 + 1, g.j1 - g.j0 + 1);

   // ---- the surfaces' figures
   auto sd = [](const std::vector<double> &cov, int K, int a) { return std::sqrt(cov[(size_t)a * K + a]); };
   f.tiltX = {f.coef[kPlane][0], sd(f.cov[kPlane], 2, 0)};
   f.tiltY = {f.coef[kPlane][1], sd(f.cov[kPlane], 2, 1)};
   {
      // curvature 2 d nm/mm^2 = 2 d 1e-3 /m = 2 d / km
      const double d = f.coef[kSphere][2], e = sd(f.cov[kSphere], 3, 2);
      f.sphereCurvature = {2 * d, 2 * e};
      f.sphereRadius = {500 / d, 500 * e / (d * d)};
   }
   {
      const std::vector<double> &c = f.coef[kToroid], &C = f.cov[kToroid];
      const double p = c[2], qq = c[3], r = c[4];
      // Hessian [[2p, q], [q, 2r]]; theta the direction of the larger eigenvalue
      const double X0 = p - r, Y0 = qq, rad = std::hypot(X0, Y0);
      double theta = 0.5 * std::atan2(Y0, X0);
      const double kp = (p + r) + rad, km = (p + r) - rad; // eigenvalues of the Hessian (2 p ... ) / 1
      double k1 = kp, k2 = km;
      if (std::fabs(km) > std::fabs(kp)) {
         k1 = km, k2 = kp;
         theta += kPi / 2;
      }
      while (theta > kPi / 2)
         theta -= kPi;
      while (theta <= -kPi / 2)
         theta += kPi;
      // derivatives with respect to (p, q, r): k1 = e1^T H e1 with e1 = (cos, sin)
      const double cs = std::cos(theta), sn = std::sin(theta);
      const double g1[3] = {2 * cs * cs, 2 * cs * sn, 2 * sn * sn}, g2[3] = {2 * sn * sn, -2 * cs * sn, 2 * cs * cs};
      const double den = rad > 0 ? 2 * rad * rad : kNaN; // d theta = (X dY - Y dX) / (2 (X^2 + Y^2))
      const double gt[3] = {-Y0 / den, X0 / den, Y0 / den};
      auto var = [&](const double *a, const double *b) {
         double s = 0;
         for (int x = 0; x < 3; ++x)
            for (int y = 0; y < 3; ++y)
               s += a[x] * b[y] * C[(size_t)(x + 2) * 5 + (y + 2)];
         return s;
      };
      const double e1 = std::sqrt(var(g1, g1)), e2 = std::sqrt(var(g2, g2)), et = std::sqrt(var(gt, gt));
      f.curvature1 = {k1, e1};
      f.curvature2 = {k2, e2};
      f.radius1 = {1000 / k1, 1000 * e1 / (k1 * k1)};
      f.radius2 = {1000 / k2, 1000 * e2 / (k2 * k2)};
      f.axis = {theta * 180 / kPi, et * 180 / kPi};
   }
   // ---- expansions
   // each fit with its piston from the heights: the full coefficient vector
   // (piston first) and its covariance (the piston's row and column 0)
   auto solveFull = [&](const SeparableLegendre &L, std::vector<double> &c, std::vector<double> &cov) {
      const int K = (int)L.terms.size();
      c.assign(K + 1, 0.0);
      cov.assign((size_t)(K + 1) * (K + 1), 0.0);
      c[0] = hsum / g.n;
      if (K == 0)
         return true;
      std::vector<double> x, C;
      if (!L.eq.solve(x, C))
         return false;
      for (int k = 0; k < K; ++k) {
         c[k + 1] = x[k];
         c[0] -= x[k] * L.sum[k] / g.n;
         for (int l = 0; l < K; ++l)
            cov[(size_t)(k + 1) * (K + 1) + l + 1] = C[(size_t)k * K + l];
      }
      return true;
   };
   std::vector<double> lc, lcov, zl, zlcov;
   const bool lok = solveFull(leg, lc, lcov);
   const bool zlok = zo == lo ? lok : solveFull(zleg, zl, zlcov);
   const std::vector<double> &zlc = zo == lo ? lc : zl, &zlcv = zo == lo ? lcov : zlcov;
   // the Zernike coefficients: T times the Legendre ones, covariance T C T^T
   const int KZ = (int)zterms.size() + 1;
   std::vector<double> zc, zcov;
   std::vector<double> TZ = zlok ? legendreToZernike(zo, zterms, bx0, sxi, by0, seta, f.xc, f.yc, f.disk)
                                : std::vector<double>();
   const bool zok = !TZ.empty();
   if (zok) {
      zc.assign(KZ, 0.0);
      zcov.assign((size_t)KZ * KZ, 0.0);
      std::vector<double> TC((size_t)KZ * KZ, 0.0);
      for (int a = 0; a < KZ; ++a)
         for (int b = 0; b < KZ; ++b) {
            zc[a] += TZ[(size_t)a * KZ + b] * zlc[b];
            for (int k = 0; k < KZ; ++k)
               TC[(size_t)a * KZ + b] += TZ[(size_t)a * KZ + k] * zlcv[(size_t)k * KZ + b];
         }
      for (int a = 0; a < KZ; ++a)
         for (int b = 0; b < KZ; ++b)
            for (int k = 0; k < KZ; ++k)
               zcov[(size_t)a * KZ + b] += TC[(size_t)a * KZ + k] * TZ[(size_t)b * KZ + k];
   }

   // ---- pass 2: height planes, then the residuals
   double planes[3][3];
   heightPlanes(h, g, f, planes);
   const size_t total = (size_t)g.W * (g.ny + 2);
   std::vector<double> rh(total, 0.0), rx(total, 0.0), ry(total, 0.0);
   double hs[3] = {}, hmin[3], hmax[3], xs[3] = {}, ys[3] = {};
   std::fill(hmin, hmin + 3, std::numeric_limits<double>::infinity());
   std::fill(hmax, hmax + 3, -std::numeric_limits<double>::infinity());
   for (int j = 1; j <= g.ny; ++j) {
      const double v = g.y[j] - g.yc;
      for (int i = 1; i <= g.nx; ++i) {
         const size_t q = (size_t)j * g.W + i;
         if (!g.used[q])
            continue;
         const double u = g.x[i] - g.xc;
         for (int m = 0; m < 3; ++m) {
            double r, ex, ey;
            residualAt(m, f, planes, u, v, H[q], X[q], Y[q], r, ex, ey);
            hs[m] += r * r;
            hmin[m] = std::min(hmin[m], r);
            hmax[m] = std::max(hmax[m], r);
            xs[m] += ex * ex, ys[m] += ey * ey;
            if (m == kToroid)
               rh[q] = r, rx[q] = ex, ry[q] = ey;
         }
      }
   }
   const double n = (double)g.n;
   const double pvNoise = 2 * f.heightNoise * std::sqrt(2 * std::log(n));
   for (int m = 0; m < 3; ++m) {
      Residual &r = f.residual[m];
      r.heightRms = {std::sqrt(hs[m] / n), f.heightNoise};
      r.heightPV = {hmax[m] - hmin[m], pvNoise};
      const double sxr = std::sqrt(xs[m] / n), syr = std::sqrt(ys[m] / n);
      r.slopeRmsX = {sxr, sxr / std::sqrt(2 * n)};
      r.slopeRmsY = {syr, syr / std::sqrt(2 * n)};
   }
   if (lok) {
      const size_t K = lterms.size() + 1;
      f.legendre.push_back({0, 0, {lc[0], kNaN}});
      for (size_t k = 1; k < K; ++k)
         f.legendre.push_back({lterms[k - 1].first, lterms[k - 1].second, {lc[k], std::sqrt(lcov[k * K + k])}});
   }
   if (zok) {
      f.zernike.push_back({0, 0, {zc[0], kNaN}});
      for (int k = 1; k < KZ; ++k)
         f.zernike.push_back({zterms[k - 1].n, zterms[k - 1].m, {zc[k], std::sqrt(zcov[(size_t)k * KZ + k])}});
   }

   // ---- spectra of the toroid's residual
   f.psdHeightX = spectrum(rh, g.used, g.nx, g.ny, g.W, true, f.pixel);
   f.psdHeightY = spectrum(rh, g.used, g.nx, g.ny, g.W, false, h.GetYaxis()->GetBinWidth(1));
   f.psdSlopeX = spectrum(rx, g.used, g.nx, g.ny, g.W, true, f.pixel);
   f.psdSlopeY = spectrum(ry, g.used, g.nx, g.ny, g.W, false, h.GetYaxis()->GetBinWidth(1));

   // ---- sub-areas
   const int T = std::max(1, (int)std::lround(opt.subArea / f.pixel));
   f.subArea = T * f.pixel;
   std::vector<double> rms;
   for (int tj = g.j0; tj + T - 1 <= g.j1; tj += T)
      for (int ti = g.i0; ti + T - 1 <= g.i1; ti += T) {
         double s = 0, ss = 0;
         bool whole = true;
         for (int j = tj; j < tj + T && whole; ++j)
            for (int i = ti; i < ti + T; ++i) {
               const size_t q = (size_t)j * g.W + i;
               if (!g.used[q]) {
                  whole = false;
                  break;
               }
               s += rh[q], ss += rh[q] * rh[q];
            }
         if (!whole)
            continue;
         const double m = (double)T * T;
         rms.push_back(std::sqrt(std::max(ss / m - (s / m) * (s / m), 0.0)));
      }
   f.subAreas = (int)rms.size();
   if (rms.empty()) {
      f.subRmsMax = f.subRmsMedian = {kNaN, kNaN};
   } else {
      std::sort(rms.begin(), rms.end());
      f.subRmsMax = {rms.back(), f.heightNoise};
      f.subRmsMedian = {rms[rms.size() / 2], f.heightNoise};
   }
   return f;
}

void residualMaps(const Raster &h, const Raster &gx, const Raster &gy, const FigureOptions &opt, const Figures &f,
                  Model m, Raster *&height, Raster *&slopeX, Raster *&slopeY)
{
   height = slopeX = slopeY = nullptr;
   Grid g;
   if (f.pixels == 0 || !makeGrid(h, gx, gy, opt, g))
      return;
   double planes[3][3];
   heightPlanes(h, g, f, planes);
   const char *names[3] = {"plane", "sphere", "toroid"};
   height = new Raster(h), slopeX = new Raster(h), slopeY = new Raster(h);
   for (Raster *r : {height, slopeX, slopeY}) {
      r->SetDirectory(nullptr);
      r->Reset("");
      r->SetStats(0);
   }
   const double *X = gx.GetArray(), *Y = gy.GetArray(), *H = h.GetArray();
   for (int j = 1; j <= g.ny; ++j)
      for (int i = 1; i <= g.nx; ++i) {
         const size_t q = (size_t)j * g.W + i;
         if (!g.used[q])
            continue;
         const double u = g.x[i] - g.xc, v = g.y[j] - g.yc;
         double r, ex, ey;
         residualAt(m, f, planes, u, v, H[q], X[q], Y[q], r, ex, ey);
         // a residual of exactly 0 would read as excluded; the smallest
         // double keeps the pixel on the map
         height->SetBinContent(i, j, r != 0 ? r : 1e-300);
         slopeX->SetBinContent(i, j, ex != 0 ? ex : 1e-300);
         slopeY->SetBinContent(i, j, ey != 0 ? ey : 1e-300);
      }
   height->SetName("resheight");
   height->SetTitle(Form("residual height after the best %s;x (mm);y (mm);height (nm)", names[m]));
   slopeX->SetName("resslopex");
   slopeX->SetTitle(Form("residual x slope after the best %s;x (mm);y (mm);x slope (#murad)", names[m]));
   slopeY->SetName("resslopey");
   slopeY->SetTitle(Form("residual y slope after the best %s;x (mm);y (mm);y slope (#murad)", names[m]));
   for (Raster *r : {height, slopeX, slopeY}) {
      r->GetZaxis()->SetTitleOffset(1.5);
      r->ResetStats();
   }
}

} // namespace analysis
