// The potential of a measured gradient field on its support.
//
// Least squares. The potential phi minimises, over all pairs (p, q) of
// side-adjacent support pixels (the steps), w_pq ((phi_q - phi_p) / h - g_pq)^2,
// where h is the distance of the two centres, g_pq = (G_p + G_q) / 2 the mean
// of the two slopes along the step (the trapezoid rule) and w_pq the step's
// weight (1 for plain least squares). The normal equations are a weighted
// five-point Poisson problem A phi = b on the support with natural (Neumann)
// boundary: no step leaves the support. A is singular: phi is fixed up to one
// constant per island. The system is solved by flexible conjugate gradients
// preconditioned with one multigrid K-cycle (2 x 2 aggregation, Galerkin
// coarse operator halved, one red-black Gauss-Seidel sweep before and one in
// the opposite colour order after each coarse correction; on every coarse
// level but the coarsest, the correction is two conjugate-gradient steps
// each preconditioned by the next level's cycle). A plain V-cycle over the
// same aggregates loses accuracy with every level (21, 33, 49 iterations at
// 425, 850, 1700 pixels on the sample's plate); the K-cycle's Krylov steps
// rescale each level's correction, so the iterations stay at 13 to 19 from
// 425 to 3400 pixels, at about twice the work of a V-cycle. The iterates stay free of the per-island
// constants; they are still projected out at the end, so every island's
// potential has mean zero.
//
// Robust fit. Plain least squares lets every step pull with its residual, so
// the few hundred pixels of a rim whose footprint takes in background
// (slopes hundreds of urad off) bend the whole solution. The robust fit first
// tests the field for consistency: an exact gradient has no curl, so a square
// of four support pixels whose curl lies beyond 6 robust standard deviations
// of all squares' curls (1.4826 times their median absolute curl, the noise's
// scale; at least 1e-9 of the median slope over the mean pixel width, so that
// an exact gradient's rounding never counts) holds a slope that no surface
// explains. Its four pixels are dropped, and so are support pixels that lie
// in no complete square (their slopes cannot be tested). The dropped pixels
// keep their place in the support; they take the mean slopes of their kept
// side neighbours, layer by layer outward (a dropped pixel with no kept
// pixel in reach keeps its own slopes), and the potential of that field is
// the least-squares one. One solve, like plain least squares. A smooth
// surface measured with noise loses no pixel; an error that leaves no curl
// (the same slope error along a straight rim's normal) goes undetected, but
// such an error only shifts the rim pixels' own heights.
//
// Measured on bowed plates with a rim of partly covered pixels mixing in
// background (tests/plates.h), against Huber reweighting of the step
// residuals: the consistency test gives the smallest errors, at the cost of
// one solve instead of five to eight.
#include "RasterPotential.h"

#include <algorithm>
#include <cmath>


namespace image {
namespace {

/// u . v over whole arrays (frames included, where both are 0).
double dot(const std::vector<double> &u, const std::vector<double> &v)
{
   double s = 0;
   for (size_t k = 0; k < u.size(); ++k)
      s += u[k] * v[k];
   return s;
}

/// One level of the multigrid hierarchy, on a framed array of (nx+2) x (ny+2).
struct Level {
   int nx = 0, ny = 0, W = 0;
   // step weights to the east and north; the diagonal (their sum over the
   // four sides) is formed where it is used, which reads two arrays fewer
   // than keeping it and its inverse
   std::vector<double> wE, wN;
   std::vector<double> x, b, r;            // solution, right-hand side, residual
   void size(int nx_, int ny_)
   {
      nx = nx_;
      ny = ny_;
      W = nx + 2;
      const size_t n = static_cast<size_t>(W) * (ny + 2);
      for (std::vector<double> *v : {&wE, &wN, &x, &b, &r})
         v->assign(n, 0);
   }
   /// out = A v on the image pixels (the frame of out is left alone); returns
   /// v . out. Hot loop.
   double apply(const double *v, double *out) const
   {
      const double *e = wE.data(), *n = wN.data();
      double vAv = 0;
      for (int j = 0; j < ny; ++j) {
         const int q0 = (j + 1) * W + 1;
         for (int q = q0; q < q0 + nx; ++q) {
            const double d = e[q] + e[q - 1] + n[q] + n[q - W];
            out[q] = d * v[q] - e[q] * v[q + 1] - e[q - 1] * v[q - 1] - n[q] * v[q + W] - n[q - W] * v[q - W];
            vAv += v[q] * out[q];
         }
      }
      return vAv;
   }
   /// r = b - A x on the image pixels. Hot loop.
   void residual()
   {
      const double *e = wE.data(), *n = wN.data(), *v = x.data();
      for (int j = 0; j < ny; ++j) {
         const int q0 = (j + 1) * W + 1;
         for (int q = q0; q < q0 + nx; ++q) {
            const double d = e[q] + e[q - 1] + n[q] + n[q - W];
            r[q] = b[q] - (d * v[q] - e[q] * v[q + 1] - e[q - 1] * v[q - 1] - n[q] * v[q + W] - n[q - W] * v[q - W]);
         }
      }
   }
   /// One Gauss-Seidel half-sweep on A x = b over the pixels of one colour
   /// of the chequerboard ((i + j) % 2 == colour) in row j. The pixels of one
   /// colour do not touch each other, so the loop carries no dependency.
   /// Hot loop.
   void sweepRow(int colour, int j)
   {
      const double *e = wE.data(), *n = wN.data(), *bb = b.data();
      double *v = x.data();
      const int q0 = (j + 1) * W + 1;
      for (int q = q0 + ((j + colour) & 1); q < q0 + nx; q += 2) {
         const double d = e[q] + e[q - 1] + n[q] + n[q - W];
         v[q] = (bb[q] + e[q] * v[q + 1] + e[q - 1] * v[q - 1] + n[q] * v[q + W] + n[q - W] * v[q - W]) *
                (d > 0 ? 1 / d : 0);
      }
   }
   /// The half-sweep of colour `first` over all rows, then that of the other
   /// colour, in one pass: the second colour's row j - 1 follows the first
   /// colour's row j, once all its neighbours of the first colour are done
   /// (and before any of them reads it again), so the result is that of the
   /// two half-sweeps in turn while the rows are still in the cache.
   void sweep(int first)
   {
      for (int j = 0; j <= ny; ++j) {
         if (j < ny)
            sweepRow(first, j);
         if (j > 0)
            sweepRow(1 - first, j - 1);
      }
   }
};

/// The scale of the aggregates' Galerkin operator: halved, so that the
/// piecewise-constant correction is not too small on smooth errors.
constexpr double kCoarseScale = 0.5;

/// The multigrid preconditioner over the step weights set in level 0.
class Multigrid {
public:
   explicit Multigrid(std::vector<Level> &levels) : fL(levels) { build(); }

   /// Rebuilds the coarse levels after level 0's weights changed.
   void build()
   {
      fL.resize(1);
      while (fL.back().nx > 2 || fL.back().ny > 2) {
         const Level &f = fL.back();
         Level c;
         c.size((f.nx + 1) / 2, (f.ny + 1) / 2);
         for (int J = 0; J < c.ny; ++J)
            for (int I = 0; I < c.nx; ++I) {
               const int qc = (J + 1) * c.W + I + 1;
               const int qf = (2 * J + 1) * f.W + 2 * I + 1; // child (2I, 2J)
               // steps leaving the 2 x 2 aggregate to the east and to the north;
               // children beyond an odd edge fall on the frame, whose weights are 0
               c.wE[qc] = kCoarseScale * (f.wE[qf + 1] + f.wE[qf + 1 + f.W]);
               c.wN[qc] = kCoarseScale * (f.wN[qf + f.W] + f.wN[qf + f.W + 1]);
            }
         fL.push_back(std::move(c));
      }
      fC1.assign(fL.size(), {});
      fV1.assign(fL.size(), {});
      for (size_t k = 1; k + 1 < fL.size(); ++k) {
         fC1[k].assign(fL[k].x.size(), 0.0);
         fV1[k].assign(fL[k].x.size(), 0.0);
      }
   }

   /// z = M r: one V-cycle from zero on level 0 with right-hand side r. r is
   /// lent to level 0 for the cycle (swapped in and out, unchanged); z takes
   /// level 0's solution by a swap. Neither is copied.
   void precondition(std::vector<double> &r, std::vector<double> &z)
   {
      fL[0].b.swap(r);
      if (fL.size() == 1) { // a grid of at most 2 x 2: sweeps alone
         coarse(0);
         fL[0].b.swap(r);
         z.swap(fL[0].x);
         return;
      }
      cycle(0);
      fL[0].b.swap(r);
      z.swap(fL[0].x);
   }

private:
   /// L.x = one cycle from zero on level l for right-hand side L.b: a sweep,
   /// the residual summed over the aggregates to the next level, the next
   /// level's correction (coarse) added to every child, a sweep in the other
   /// colour order. Leaves L.b alone.
   void cycle(size_t l)
   {
      Level &L = fL[l];
      std::fill(L.x.begin(), L.x.end(), 0.0);
      L.sweep(0);
      L.residual();
      Level &C = fL[l + 1];
      for (int J = 0; J < C.ny; ++J)
         for (int I = 0; I < C.nx; ++I) {
            const int qf = (2 * J + 1) * L.W + 2 * I + 1;
            C.b[(J + 1) * C.W + I + 1] = L.r[qf] + L.r[qf + 1] + L.r[qf + L.W] + L.r[qf + L.W + 1];
         }
      coarse(l + 1);
      for (int j = 0; j < L.ny; ++j) {
         double *x = L.x.data() + (j + 1) * L.W + 1;
         const double *c = C.x.data() + (j / 2 + 1) * C.W + 1;
         for (int i = 0; i < L.nx; ++i)
            x[i] += c[i / 2];
      }
      L.sweep(1);
   }

   /// K.x = the correction on coarse level k for right-hand side K.b. On the
   /// coarsest level a few symmetric sweeps; above it two steps of
   /// conjugate gradients, each preconditioned by one cycle (the K-cycle):
   /// the Krylov step rescales and combines the two cycles' corrections so
   /// that the error each level leaves does not compound over the levels,
   /// and the outer iterations stay the same in number at every size.
   /// K.b is overwritten.
   void coarse(size_t k)
   {
      Level &K = fL[k];
      if (k + 1 == fL.size()) {
         std::fill(K.x.begin(), K.x.end(), 0.0);
         for (int s = 0; s < 10; ++s) {
            K.sweep(0);
            K.sweep(1);
         }
         return;
      }
      std::vector<double> &c1 = fC1[k], &v1 = fV1[k];
      cycle(k);
      c1.swap(K.x);
      const double rho1 = K.apply(c1.data(), v1.data());
      const double alpha1 = dot(c1, K.b);
      if (!(rho1 > 0)) {
         std::fill(K.x.begin(), K.x.end(), 0.0);
         return;
      }
      const double t = alpha1 / rho1;
      for (size_t q = 0; q < K.b.size(); ++q)
         K.b[q] -= t * v1[q];
      cycle(k); // K.x = c2 for the remaining residual
      const double beta = K.apply(K.x.data(), K.r.data());
      const double gamma = dot(K.x, v1), alpha2 = dot(K.x, K.b);
      const double rho2 = beta - gamma * gamma / rho1;
      double a1 = t, a2 = 0;
      if (rho2 > 0) {
         a2 = alpha2 / rho2;
         a1 = t - gamma * a2 / rho1;
      }
      for (size_t q = 0; q < K.x.size(); ++q)
         K.x[q] = a1 * c1[q] + a2 * K.x[q];
   }

   std::vector<Level> &fL;
   std::vector<std::vector<double>> fC1, fV1; // per coarse level: the first cycle's correction and A times it
};

/// Subtracts from v, on each island, its mean over the island.
void removeIslandMeans(std::vector<double> &v, const std::vector<int> &label, size_t nIslands)
{
   std::vector<double> sum(nIslands + 1, 0.0);
   std::vector<long> count(nIslands + 1, 0);
   for (size_t q = 0; q < v.size(); ++q)
      if (label[q]) {
         sum[label[q]] += v[q];
         ++count[label[q]];
      }
   for (size_t l = 1; l <= nIslands; ++l)
      if (count[l])
         sum[l] /= count[l];
   for (size_t q = 0; q < v.size(); ++q)
      v[q] = label[q] ? v[q] - sum[label[q]] : 0.0;
}

/// The steps of the support: per pixel q, the inverse length of the step to
/// its east (q + 1) and north (q + W) neighbour (0 when there is none) and
/// the mean slope along it.
struct Steps {
   std::vector<double> invE, invN, gE, gN;
   explicit Steps(const FieldGrid &g)
   {
      const int W = g.nx + 2;
      const size_t n = g.in.size();
      invE.assign(n, 0);
      invN.assign(n, 0);
      gE.assign(n, 0);
      gN.assign(n, 0);
      for (int j = 0; j < g.ny; ++j)
         for (int i = 0; i < g.nx; ++i) {
            const int q = (j + 1) * W + i + 1;
            if (!g.in[q])
               continue;
            if (g.in[q + 1]) {
               invE[q] = 1 / (g.cx[i + 2] - g.cx[i + 1]);
               gE[q] = 0.5 * (g.X[q] + g.X[q + 1]);
            }
            if (g.in[q + W]) {
               invN[q] = 1 / (g.cy[j + 2] - g.cy[j + 1]);
               gN[q] = 0.5 * (g.Y[q] + g.Y[q + W]);
            }
         }
   }
};

/// Level 0's step weights (1 / h^2) and the right-hand side of the normal
/// equations.
void assemble(const FieldGrid &g, const Steps &s, Level &F, std::vector<double> &b)
{
   const int W = g.nx + 2;
   b.assign(g.in.size(), 0.0);
   for (int j = 0; j < g.ny; ++j)
      for (int q = (j + 1) * W + 1; q <= (j + 1) * W + g.nx; ++q) {
         F.wE[q] = s.invE[q] * s.invE[q];
         F.wN[q] = s.invN[q] * s.invN[q];
         const double e = s.gE[q] * s.invE[q], n = s.gN[q] * s.invN[q];
         b[q] -= e + n;
         b[q + 1] += e;
         b[q + W] += n;
      }
   removeIslandMeans(b, g.label, g.nIslands); // exact consistency despite rounding
}

/// Conjugate gradients on A phi = b from the given phi, to a residual of
/// tol |b| or maxit iterations; returns the iterations taken.
int conjugateGradients(Level &F, Multigrid &mg, const std::vector<double> &b, std::vector<double> &phi, double tol,
                       int maxit)
{
   const size_t n = b.size();
   std::vector<double> r(n, 0.0), z(n), p(n), Ap(n, 0.0);
   F.apply(phi.data(), Ap.data());
   for (size_t k = 0; k < n; ++k)
      r[k] = b[k] - Ap[k];
   const double bnorm = std::sqrt(dot(b, b));
   if (!(bnorm > 0) || std::sqrt(dot(r, r)) <= tol * bnorm)
      return 0;
   mg.precondition(r, z);
   p = z;
   double rz = dot(r, z);
   int it = 0;
   while (it < maxit && rz > 0) {
      ++it;
      const double pAp = F.apply(p.data(), Ap.data());
      if (!(pAp > 0))
         break;
      const double alpha = rz / pAp;
      double rr = 0;
      for (size_t k = 0; k < n; ++k) { // hot loop
         phi[k] += alpha * p[k];
         r[k] -= alpha * Ap[k];
         rr += r[k] * r[k];
      }
      if (std::sqrt(rr) <= tol * bnorm)
         break;
      mg.precondition(r, z);
      // flexible (Polak-Ribiere) beta = z . (r - r_old) / rz, with
      // r - r_old = -alpha A p: the K-cycle is not a fixed linear operator
      const double beta = -alpha * dot(z, Ap) / rz;
      rz = dot(r, z);
      for (size_t k = 0; k < n; ++k)
         p[k] = z[k] + beta * p[k];
   }
   return it;
}

/// The median of v (reordered).
double median(std::vector<double> &v)
{
   if (v.empty())
      return 0;
   auto mid = v.begin() + v.size() / 2;
   std::nth_element(v.begin(), mid, v.end());
   return *mid;
}

/// Gives the support pixels not kept the mean slopes of their kept side
/// neighbours, layer by layer outward; each filled pixel counts as kept for
/// the next layer. Returns the number of pixels that were not kept.
long fillDropped(const FieldGrid &g, std::vector<unsigned char> &kept, std::vector<double> &X, std::vector<double> &Y)
{
   const int W = g.nx + 2;
   const size_t n = g.in.size();
   std::vector<int> front, later;
   for (size_t q = 0; q < n; ++q)
      if (g.in[q] && !kept[q])
         front.push_back(static_cast<int>(q));
   const long dropped = static_cast<long>(front.size());
   // fill layer by layer: a pixel next to a kept one takes their mean slopes
   // and is kept for the next layer
   std::vector<int> filled;
   std::vector<double> fx, fy;
   while (!front.empty()) {
      filled.clear();
      fx.clear();
      fy.clear();
      later.clear();
      for (int q : front) {
         double sx = 0, sy = 0;
         int m = 0;
         for (int d : {1, -1, W, -W})
            if (kept[q + d] && g.in[q + d]) {
               sx += X[q + d];
               sy += Y[q + d];
               ++m;
            }
         if (m) {
            filled.push_back(q);
            fx.push_back(sx / m);
            fy.push_back(sy / m);
         } else {
            later.push_back(q);
         }
      }
      if (filled.empty())
         break; // the rest has no kept pixel in reach
      for (size_t k = 0; k < filled.size(); ++k) {
         X[filled[k]] = fx[k];
         Y[filled[k]] = fy[k];
         kept[filled[k]] = 1;
      }
      front.swap(later);
   }
   return dropped;
}

/// The consistency test of the robust fit (see the top of this file): drops
/// the pixels of inconsistent squares and those in no complete square, and
/// gives them their kept neighbours' mean slopes in X and Y (copies of the
/// field's arrays). Returns the number of pixels dropped.
long dropInconsistent(const FieldGrid &g, std::vector<double> &X, std::vector<double> &Y)
{
   const int W = g.nx + 2;
   const size_t n = g.in.size();
   // per-square curl at the square's lower-left pixel; NaN where no square
   std::vector<double> c(n, std::nan("")), mag, slope;
   double width = 0;
   for (int j = 0; j + 1 < g.ny; ++j)
      for (int i = 0; i + 1 < g.nx; ++i) {
         const int q = (j + 1) * W + i + 1;
         if (!(g.in[q] & g.in[q + 1] & g.in[q + W] & g.in[q + W + 1]))
            continue;
         const double hx = g.cx[i + 2] - g.cx[i + 1], hy = g.cy[j + 2] - g.cy[j + 1];
         c[q] = 0.5 * (((X[q] + X[q + 1]) - (X[q + W] + X[q + W + 1])) / hy +
                       ((Y[q + 1] + Y[q + W + 1]) - (Y[q] + Y[q + W])) / hx);
         mag.push_back(std::fabs(c[q]));
         slope.push_back(std::fabs(X[q]) + std::fabs(Y[q]));
         width += 0.5 * (hx + hy);
      }
   if (mag.empty())
      return 0;
   width /= mag.size();
   const double cut = consistencyCut(mag, slope, width);
   // kept: in a complete square and in no inconsistent one
   std::vector<unsigned char> kept(n, 0);
   for (size_t q = 0; q < n; ++q)
      if (std::fabs(c[q]) <= cut)
         kept[q] = kept[q + 1] = kept[q + W] = kept[q + W + 1] = 1;
   for (size_t q = 0; q < n; ++q)
      if (std::fabs(c[q]) > cut)
         kept[q] = kept[q + 1] = kept[q + W] = kept[q + W + 1] = 0;
   return fillDropped(g, kept, X, Y);
}

} // namespace

double consistencyCut(std::vector<double> &curls, std::vector<double> &slopes, double width)
{
   return std::max(6 * 1.4826 * median(curls), 1e-9 * median(slopes) / width);
}

std::vector<double> solvePotential(const FieldGrid &field, Raster::EPotentialFit fit, PotentialCost *cost)
{
   std::vector<double> X, Y;
   FieldGrid g = field;
   if (fit == Raster::kRobustFit) {
      X.assign(field.X, field.X + field.in.size());
      Y.assign(field.Y, field.Y + field.in.size());
      const long dropped = dropInconsistent(field, X, Y);
      if (cost)
         cost->dropped = dropped;
      g.X = X.data();
      g.Y = Y.data();
   }
   std::vector<Level> levels(1);
   levels[0].size(g.nx, g.ny);
   std::vector<double> b, phi(g.in.size(), 0.0);
   {
      // the steps (and the robust fit's slopes) are only needed to assemble
      // the system: image-sized arrays freed before the solve
      const Steps s(g);
      assemble(g, s, levels[0], b);
   }
   g.X = g.Y = nullptr;
   std::vector<double>().swap(X);
   std::vector<double>().swap(Y);
   Multigrid mg(levels);
   const int its = conjugateGradients(levels[0], mg, b, phi, 1e-10, 500);
   if (cost)
      cost->iterations = its;
   removeIslandMeans(phi, g.label, g.nIslands);
   return phi;
}

} // namespace image
