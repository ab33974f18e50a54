// The potential of a measured gradient field on its support.
//
// Least squares. The potential phi minimises, over all pairs (p, q) of
// side-adjacent support pixels (the steps), w_pq ((phi_q - phi_p) / h - g_pq)^2,
// where h is the distance of the two centres, g_pq = (G_p + G_q) / 2 the mean
// of the two slopes along the step (the trapezoid rule) and w_pq the step's
// weight (1 for plain least squares). The normal equations are a weighted
// five-point Poisson problem A phi = b on the support with natural (Neumann)
// boundary: no step leaves the support. A is singular: phi is fixed up to one
// constant per island; the first pixel of each island is pinned (its
// diagonal doubled), which makes A definite and picks the solution that is 0
// there. The system is solved by flexible conjugate gradients preconditioned
// with one multigrid K-cycle (2 x 2 aggregation, Galerkin coarse operator
// halved, the pins carried to their aggregates; one red-black Gauss-Seidel
// sweep before and one in the opposite colour order after each coarse
// correction; on every coarse level but the coarsest, the correction is a
// conjugate-gradient step preconditioned by the next level's cycle, and a
// second one when the first left more than a quarter of the residual). A
// plain V-cycle over the same aggregates loses accuracy with every level;
// the K-cycle's Krylov steps rescale each level's correction. Without the
// pins the Krylov steps amplify the constants that rounding leaves in the
// corrections, and on large maps the outer iteration broke down after a few
// steps, far from the solution (at 3400 x 3400 pixels after 3 iterations,
// heights up to 8 nm off). The conjugate gradients stop at a residual of
// 1e-8 of the right-hand side's. At the end every island's mean is taken
// out, so every island's potential has mean zero.
//
// Threads. Every pass over a level's pixels shares its rows among the
// threads of the thread setting (Threads.h), in blocks of rows fixed by the
// grid alone; sums are formed block by block and the blocks' sums added in
// order, so the result is the same bit for bit whatever the threads. The
// residual is formed two rows at a time and summed onto the next level in
// the same pass (it is never stored on level 0), and level 0 keeps one byte
// of step flags per pixel (the weights by column and row), level 1 one byte
// of step counts (its weights by count, column and row): the conjugate
// gradients' arrays serve as level 0's solution and right-hand side. On the
// coarse levels the product with the operator and the dot products the
// Krylov steps need are formed in one pass, and the conjugate gradients form
// the next direction, its product with the operator and the last step's
// update of the solution in one pass (conjugateGradients). With the robust
// fit's own copy of the field (solvePotential's second form) the
// consistency test changes it in place, and it is freed before the solve.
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

#include "Threads.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <cstdint>
#include <cstring>


namespace image {
namespace {

// ---- Rows in blocks ---------------------------------------------------------------
//
// Every loop over a level's pixels runs over its rows in blocks of kBlockRows
// rows, shared among the threads of the thread setting (Threads.h) on levels
// of at least kParallelPixels pixels. A sum is formed block by block, each
// block's rows in ascending order, and the blocks' sums are then added in
// ascending order: the blocks are fixed by the level's size alone, so every
// sum, and with it the potential, is the same bit for bit whatever the number
// of threads.

constexpr int kBlockRows = 16;

/// Islands of fewer pixels than this stay out of the coarse levels and are
/// solved on level 0 alone by kAloneSweeps symmetric sweeps (see assemble).
constexpr long kCoarseIsland = 16;
constexpr int kAloneSweeps = 30;
constexpr long kParallelPixels = 1L << 17;

int blocksOf(int ny) { return (ny + kBlockRows - 1) / kBlockRows; }

/// body(j0, j1, block) for the rows j0 <= j < j1 of each block of the rows
/// 0 .. ny - 1 of a level nx pixels wide.
template <class Body>
void forRows(int nx, int ny, Body body)
{
   const int blocks = blocksOf(ny);
   const int threads = static_cast<long>(nx) * ny < kParallelPixels ? 1 : threadSetting();
   parallelBlocks(blocks, threads, [&](int b) { body(b * kBlockRows, std::min(ny, (b + 1) * kBlockRows), b); });
}

/// The sum of body(j0, j1) over the blocks, added in block order.
template <class Body>
double sumRows(int nx, int ny, Body body)
{
   std::vector<double> part(blocksOf(ny), 0.0);
   forRows(nx, ny, [&](int j0, int j1, int b) { part[b] = body(j0, j1); });
   double s = 0;
   for (double v : part)
      s += v;
   return s;
}

/// The four step weights of a pixel q (east, west, north, south) on a
/// coarse level: read from the arrays of east and north weights.
struct DenseSteps {
   const double *e, *n;
   int W;
   void operator()(int q, double &E, double &Wst, double &N, double &S) const
   {
      E = e[q];
      Wst = e[q - 1];
      N = n[q];
      S = n[q - W];
   }
};

/// The same on level 0, for the pixels of one row: each step's weight is 1 /
/// h^2 of its pixel spacing, so the level keeps one byte per pixel (bit 1: a
/// step to the east, bit 2: to the north), the east weights by column and
/// the north weights of the row and of the row below. The weights are the
/// same numbers as in arrays, read from an eighth of the memory.
struct PackedSteps {
   const unsigned char *st;
   const double *hE; // by framed column
   int W, rowStart;  // the framed row's first cell
   double hN, hS;    // the north weights of this row and of the row below
   void operator()(int q, double &E, double &Wst, double &N, double &S) const
   {
      const int c = q - rowStart;
      E = st[q] & 1 ? hE[c] : 0.0;
      Wst = st[q - 1] & 1 ? hE[c - 1] : 0.0;
      N = st[q] & 2 ? hN : 0.0;
      S = st[q - W] & 2 ? hS : 0.0;
   }
};

/// The same on level 1, for the pixels of one row. Its aggregates' steps
/// join two pairs of level-0 pixels in one column (east) or one row
/// (north), whose weights are the same number: a level-1 weight is 0, half
/// of it or all of it, by the number of level-0 steps it takes in (bits 1-2:
/// east, bits 3-4: north). The tables hold the three weights the Galerkin
/// sum gives (the same numbers as in arrays) by framed column and row.
struct CountedSteps {
   const unsigned char *st;
   const double *cE;     // three per framed column
   int W, rowStart;      // the framed row's first cell
   const double *cN, *cS; // the three north weights of this row and of the row below
   void operator()(int q, double &E, double &Wst, double &N, double &S) const
   {
      const int c = q - rowStart;
      E = cE[3 * c + (st[q] & 3)];
      Wst = cE[3 * (c - 1) + (st[q - 1] & 3)];
      N = cN[st[q] >> 2];
      S = cS[st[q - W] >> 2];
   }
};

/// One level of the multigrid hierarchy, on a framed array of (nx+2) x (ny+2).
/// The methods read the solution and right-hand side through X and B: the
/// level's own arrays x and b on the coarse levels, the conjugate gradients'
/// arrays on level 0 (which has no x, b or r of its own).
struct Level {
   int nx = 0, ny = 0, W = 0;
   // step weights to the east and north (coarse levels from 2 on); the diagonal
   // (their sum over the four sides) is formed where it is used, which reads
   // two arrays fewer than keeping it and its inverse
   std::vector<double> wE, wN;
   // level 0 (packed): the steps' bits and the weights by framed column and
   // row (PackedSteps)
   bool packed = false;
   std::vector<unsigned char> st;
   std::vector<double> hE, hN;
   // level 1 (counted): the steps' counts in st and the weights by count,
   // framed column and row (CountedSteps)
   bool counted = false;
   std::vector<double> cE, cN;
   std::vector<double> x, b, r; // solution, right-hand side, scratch (coarse levels)
   // The pins: cells whose diagonal carries an extra pinD (one cell of each
   // island on level 0, their aggregates on the coarse levels), sorted by
   // cell; the pins of row j are pinQ[pinRow[j] .. pinRow[j + 1]).
   std::vector<int> pinQ, pinRow;
   std::vector<double> pinD;
   // Level 0 only: the pixels of the small islands (fewer than
   // kCoarseIsland pixels), which the coarse levels leave out (sorted; those
   // of row j are aloneQ[aloneRow[j] .. aloneRow[j + 1])), and their flags.
   std::vector<int> aloneQ, aloneRow;
   std::vector<unsigned char> alone;
   std::vector<double> aloneD; // the extra diagonal of each (its pin's, or 0)
   double *X = nullptr;         // the solution
   const double *B = nullptr;   // the right-hand side
   double bnorm2 = 0;           // |b|^2 as the last restriction left it (coarse levels)
   void size(int nx_, int ny_, bool own, bool counts = false)
   {
      nx = nx_;
      ny = ny_;
      W = nx + 2;
      const size_t n = static_cast<size_t>(W) * (ny + 2);
      packed = !own;
      counted = own && counts;
      if (packed) {
         st.assign(n, 0);
         hE.assign(W, 0);
         hN.assign(ny + 2, 0);
      } else if (counted) {
         st.assign(n, 0);
         cE.assign(3 * static_cast<size_t>(W), 0);
         cN.assign(3 * static_cast<size_t>(ny + 2), 0);
      } else {
         wE.assign(n, 0);
         wN.assign(n, 0);
      }
      aloneRow.assign(ny + 1, 0);
      if (own) {
         for (std::vector<double> *v : {&x, &b, &r})
            v->assign(n, 0);
         bind();
      }
   }
   /// Sets the pins (sorted by cell, no cell twice) and their rows' index.
   void pin(std::vector<int> q, std::vector<double> d)
   {
      pinQ = std::move(q);
      pinD = std::move(d);
      indexRows(pinQ, pinRow);
   }
   /// row[j] = the first of the sorted cells q on row j or beyond, j = 0 .. ny.
   void indexRows(const std::vector<int> &q, std::vector<int> &row) const
   {
      row.assign(ny + 1, 0);
      size_t k = 0;
      for (int j = 0; j <= ny; ++j) {
         while (k < q.size() && q[k] / W - 1 < j)
            ++k;
         row[j] = static_cast<int>(k);
      }
   }
   /// Sets the pixels the coarse levels leave out (sorted by cell).
   void leaveOut(std::vector<int> q)
   {
      aloneQ = std::move(q);
      indexRows(aloneQ, aloneRow);
      alone.assign(aloneQ.empty() ? 0 : static_cast<size_t>(W) * (ny + 2), 0);
      aloneD.assign(aloneQ.size(), 0.0);
      for (size_t k = 0; k < aloneQ.size(); ++k) {
         alone[aloneQ[k]] = 1;
         const auto pin = std::lower_bound(pinQ.begin(), pinQ.end(), aloneQ[k]);
         if (pin != pinQ.end() && *pin == aloneQ[k])
            aloneD[k] = pinD[pin - pinQ.begin()];
      }
   }
   /// Solves A X = B on the small islands' pixels alone (they have no step to
   /// any other pixel), by kAloneSweeps symmetric Gauss-Seidel sweeps over
   /// them in cell order and back; their few pixels each take the sweeps'
   /// error down far below what a cycle leaves elsewhere.
   void settleAlone()
   {
      auto relax = [&](size_t k) {
         const int q = aloneQ[k];
         const double E = east(q), Wst = east(q - 1), N = north(q), S = north(q - W);
         const double d = E + Wst + N + S + aloneD[k];
         if (d > 0)
            X[q] = (B[q] + E * X[q + 1] + Wst * X[q - 1] + N * X[q + W] + S * X[q - W]) / d;
      };
      for (int s = 0; s < kAloneSweeps; ++s) {
         for (size_t k = 0; k < aloneQ.size(); ++k)
            relax(k);
         for (size_t k = aloneQ.size(); k-- > 0;)
            relax(k);
      }
   }
   /// The weights of the steps east and north of cell q.
   double east(int q) const
   {
      return packed ? (st[q] & 1 ? hE[q % W] : 0.0) : counted ? cE[3 * (q % W) + (st[q] & 3)] : wE[q];
   }
   double north(int q) const
   {
      return packed ? (st[q] & 2 ? hN[q / W] : 0.0) : counted ? cN[3 * (q / W) + (st[q] >> 2)] : wN[q];
   }
   /// The same as the coarse levels see them: 0 for a step of a small island.
   double coarseEast(int q) const { return alone.empty() || !alone[q] ? east(q) : 0.0; }
   double coarseNorth(int q) const { return alone.empty() || !alone[q] ? north(q) : 0.0; }
   /// body(steps) with the weight reader of row j (PackedSteps on level 0,
   /// DenseSteps on the coarse levels).
   template <class Body>
   void withSteps(int j, Body body) const
   {
      if (packed)
         body(PackedSteps{st.data(), hE.data(), W, (j + 1) * W, hN[j + 1], hN[j]});
      else if (counted)
         body(CountedSteps{st.data(), cE.data(), W, (j + 1) * W, cN.data() + 3 * (j + 1), cN.data() + 3 * j});
      else
         body(DenseSteps{wE.data(), wN.data(), W});
   }
   /// Points X and B at the level's own arrays (again, after a swap).
   void bind()
   {
      X = x.data();
      B = b.data();
   }
   long pixels() const { return static_cast<long>(nx) * ny; }
   template <class Body>
   void rows(Body body) const
   {
      forRows(nx, ny, body);
   }
   template <class Body>
   double sum(Body body) const
   {
      return sumRows(nx, ny, body);
   }
   /// u . v over the image pixels.
   double dot(const double *u, const double *v) const
   {
      return sum([&](int j0, int j1) {
         double s = 0;
         for (int q = (j0 + 1) * W; q < (j1 + 1) * W; ++q)
            s += u[q] * v[q];
         return s;
      });
   }
   /// (A v)_q at pixel q, without the pin's term, with the weight reader
   /// `steps` of q's row. Hot.
   template <class Steps>
   double Av(const Steps &steps, const double *v, int q) const
   {
      double E, Wst, N, S;
      steps(q, E, Wst, N, S);
      const double d = E + Wst + N + S;
      return d * v[q] - E * v[q + 1] - Wst * v[q - 1] - N * v[q + W] - S * v[q - W];
   }
   /// out = A v on the image pixels (the frame of out is left alone); returns
   /// v . out. Hot loop.
   double apply(const double *v, double *out) const
   {
      return sum([&](int j0, int j1) {
         double vAv = 0;
         for (int j = j0; j < j1; ++j) {
            const int q0 = (j + 1) * W + 1;
            withSteps(j, [&](const auto &steps) {
               for (int q = q0; q < q0 + nx; ++q) { // hot loop
                  out[q] = Av(steps, v, q);
                  vAv += v[q] * out[q];
               }
            });
         }
         for (int k = pinRow[j0]; k < pinRow[j1]; ++k) {
            const int q = pinQ[k];
            out[q] += pinD[k] * v[q];
            vAv += v[q] * (pinD[k] * v[q]);
         }
         return vAv;
      });
   }
   /// out = A v on the image pixels, as apply, in the same pass as the dot
   /// products of v with each of the M arrays `with`: returns {v . A v, v .
   /// with[0], ...}, each summed as apply and dot sum it (the frame cells,
   /// which dot also takes, hold zeros and add nothing). Hot loop.
   template <int M>
   std::array<double, M + 1> applyDots(const double *v, double *out, const std::array<const double *, M> &with) const
   {
      std::vector<std::array<double, M + 1>> part(blocksOf(ny));
      rows([&](int j0, int j1, int blk) {
         double vAv = 0;
         std::array<double, M> d{};
         for (int j = j0; j < j1; ++j) {
            const int q0 = (j + 1) * W + 1;
            withSteps(j, [&](const auto &steps) {
               for (int q = q0; q < q0 + nx; ++q) { // hot loop
                  out[q] = Av(steps, v, q);
                  vAv += v[q] * out[q];
                  for (int m = 0; m < M; ++m)
                     d[m] += v[q] * with[m][q];
               }
            });
         }
         for (int k = pinRow[j0]; k < pinRow[j1]; ++k) {
            const int q = pinQ[k];
            out[q] += pinD[k] * v[q];
            vAv += v[q] * (pinD[k] * v[q]);
         }
         part[blk][0] = vAv;
         for (int m = 0; m < M; ++m)
            part[blk][m + 1] = d[m];
      });
      std::array<double, M + 1> sums{};
      for (const auto &p : part)
         for (int m = 0; m <= M; ++m)
            sums[m] += p[m];
      return sums;
   }
   /// One Gauss-Seidel half-sweep on A X = B over the pixels of one colour
   /// of the chequerboard ((i + j) % 2 == colour) in row j. The pixels of one
   /// colour do not touch each other, so the loop carries no dependency.
   /// `fresh`: the pixels of the other colour are all 0 (the first half-sweep
   /// from zero), so they are not read. Hot loop.
   void sweepRow(int colour, int j, bool fresh = false)
   {
      withSteps(j, [&](const auto &steps) { sweepRow(steps, colour, j, fresh); });
   }
   template <class Steps>
   void sweepRow(const Steps &steps, int colour, int j, bool fresh)
   {
      const double *bb = B;
      double *v = X;
      const int q0 = (j + 1) * W + 1;
      double E, Wst, N, S;
      if (fresh) {
         for (int q = q0 + ((j + colour) & 1); q < q0 + nx; q += 2) {
            steps(q, E, Wst, N, S);
            const double d = E + Wst + N + S;
            v[q] = bb[q] * (d > 0 ? 1 / d : 0);
         }
      } else {
         for (int q = q0 + ((j + colour) & 1); q < q0 + nx; q += 2) {
            steps(q, E, Wst, N, S);
            const double d = E + Wst + N + S;
            v[q] = (bb[q] + E * v[q + 1] + Wst * v[q - 1] + N * v[q + W] + S * v[q - W]) * (d > 0 ? 1 / d : 0);
         }
      }
      // the row's pins of this colour again, with their extra diagonal (no
      // pixel of the other colour has read them yet)
      for (int k = pinRow[j]; k < pinRow[j + 1]; ++k) {
         const int q = pinQ[k];
         if (((q - q0 + j) & 1) != colour)
            continue;
         steps(q, E, Wst, N, S);
         const double d = E + Wst + N + S + pinD[k];
         const double s = fresh ? bb[q] : bb[q] + E * v[q + 1] + Wst * v[q - 1] + N * v[q + W] + S * v[q - W];
         v[q] = s * (1 / d);
      }
   }
   /// The half-sweep of colour `first` over all rows, then that of the other
   /// colour: the result of the two half-sweeps in turn. Within a block of
   /// rows the second colour's row j - 1 follows the first colour's row j,
   /// once all its neighbours of the first colour are done, while the rows are
   /// still in the cache; the second colour's first and last rows of every
   /// block, whose neighbours lie in the blocks beside it, follow once all
   /// blocks are through. `fresh`: X is 0 before the sweep (the pixels of
   /// both colours are overwritten, none is read before it is written).
   void sweep(int first, bool fresh = false)
   {
      const int second = 1 - first;
      rows([&](int j0, int j1, int) {
         for (int j = j0; j < j1; ++j) {
            sweepRow(first, j, fresh);
            if (j - 1 > j0)
               sweepRow(second, j - 1);
         }
      });
      rows([&](int j0, int j1, int) {
         sweepRow(second, j0);
         if (j1 - 1 > j0)
            sweepRow(second, j1 - 1);
      });
   }
};


/// The scale of the aggregates' Galerkin operator: halved, so that the
/// piecewise-constant correction is not too small on smooth errors.
constexpr double kCoarseScale = 0.5;

/// The conjugate gradients stop at a residual of this fraction of |b|: on the
/// sample's plate the heights are then within 5e-6 nm of those at 1e-10
/// at 850 and 3400 pixels a side (20, 18, 19 and 21 iterations at 425, 850,
/// 1700 and 3400), and a quadratic surface is exact to 1e-8 of its values.
constexpr double kTolerance = 1e-8;

/// A coarse level's second Krylov step is taken only when the first left
/// more than this fraction of the residual's norm (the K-cycle's usual test).
constexpr double kSecondStep = 0.25;

/// The multigrid preconditioner over the step weights set in level 0.
class Multigrid {
public:
   explicit Multigrid(std::vector<Level> &levels) : fL(levels) { build(); }

   /// Builds the coarse levels from level 0's weights.
   void build()
   {
      fL.resize(1);
      while (fL.back().nx > 2 || fL.back().ny > 2) {
         const Level &f = fL.back();
         Level c;
         c.size((f.nx + 1) / 2, (f.ny + 1) / 2, true, f.packed);
         if (c.counted) {
            // the weights of 0, 1 and 2 level-0 steps (kCoarseScale times
            // their sum, as below) by framed column and row: the east steps
            // of aggregate column I leave level-0 column 2I + 1, the north
            // steps of row J level-0 row 2J + 1
            for (int I = 0; I < c.nx; ++I) {
               const double a = f.hE[2 * I + 2];
               double *t = c.cE.data() + 3 * (I + 1);
               t[0] = kCoarseScale * (0.0 + 0.0);
               t[1] = kCoarseScale * (a + 0.0);
               t[2] = kCoarseScale * (a + a);
            }
            for (int J = 0; J < c.ny; ++J) {
               const double a = f.hN[2 * J + 2];
               double *t = c.cN.data() + 3 * (J + 1);
               t[0] = kCoarseScale * (0.0 + 0.0);
               t[1] = kCoarseScale * (a + 0.0);
               t[2] = kCoarseScale * (a + a);
            }
         }
         c.rows([&](int J0, int J1, int) {
            for (int J = J0; J < J1; ++J)
               for (int I = 0; I < c.nx; ++I) {
                  const int qc = (J + 1) * c.W + I + 1;
                  const int qf = (2 * J + 1) * f.W + 2 * I + 1; // child (2I, 2J)
                  // steps leaving the 2 x 2 aggregate to the east and to the north;
                  // children beyond an odd edge fall on the frame, whose weights are 0
                  if (c.counted) {
                     const int e = (f.coarseEast(qf + 1) != 0) + (f.coarseEast(qf + 1 + f.W) != 0);
                     const int n = (f.coarseNorth(qf + f.W) != 0) + (f.coarseNorth(qf + f.W + 1) != 0);
                     c.st[qc] = static_cast<unsigned char>(e | n << 2);
                     continue;
                  }
                  c.wE[qc] = kCoarseScale * (f.coarseEast(qf + 1) + f.coarseEast(qf + 1 + f.W));
                  c.wN[qc] = kCoarseScale * (f.coarseNorth(qf + f.W) + f.coarseNorth(qf + f.W + 1));
               }
         });
         // each pin goes to its aggregate, scaled as the steps are
         std::vector<std::pair<int, double>> pins;
         for (size_t k = 0; k < f.pinQ.size(); ++k) {
            if (!f.alone.empty() && f.alone[f.pinQ[k]])
               continue; // a small island's pin stays on level 0
            const int i = f.pinQ[k] % f.W - 1, j = f.pinQ[k] / f.W - 1;
            pins.emplace_back((j / 2 + 1) * c.W + i / 2 + 1, f.pinD[k]);
         }
         std::sort(pins.begin(), pins.end());
         std::vector<int> q;
         std::vector<double> d;
         for (const auto &p : pins) {
            if (!q.empty() && q.back() == p.first) {
               d.back() += p.second;
               continue;
            }
            q.push_back(p.first);
            d.push_back(p.second);
         }
         c.pin(std::move(q), std::move(d));
         fL.push_back(std::move(c));
         fL.back().bind(); // the move keeps the arrays; bound again all the same
      }
      fC1.assign(fL.size(), {});
      fV1.assign(fL.size(), {});
      for (size_t k = 1; k + 1 < fL.size(); ++k) {
         fC1[k].assign(fL[k].x.size(), 0.0);
         fV1[k].assign(fL[k].x.size(), 0.0);
      }
   }

   /// z = M r: one cycle from zero on level 0 with right-hand side r, written
   /// into z (whose frame must be 0). r is only read.
   void precondition(const double *r, double *z)
   {
      Level &F = fL[0];
      F.B = r;
      F.X = z;
      if (fL.size() == 1) // a grid of at most 2 x 2: sweeps alone
         coarsest(F);
      else
         cycle(0);
      F.B = nullptr;
      F.X = nullptr;
   }

private:
   /// L.X = one cycle from zero on level l for right-hand side L.B: a sweep,
   /// the residual summed over the aggregates to the next level (in one pass:
   /// the residual of two fine rows at a time, not kept), the next level's
   /// correction (coarse) added to every child, a sweep in the other colour
   /// order. Leaves L.B alone.
   void cycle(size_t l)
   {
      Level &L = fL[l];
      L.sweep(0, true);
      Level &C = fL[l + 1];
      std::vector<double> norm2(blocksOf(C.ny), 0.0); // |C.b|^2 by blocks
      C.rows([&](int J0, int J1, int blk) {
         static thread_local std::vector<double> rows;
         rows.assign(2 * static_cast<size_t>(L.nx + 1), 0.0);
         double *r0 = rows.data(), *r1 = r0 + L.nx + 1; // r0[nx], r1[nx]: beyond an odd edge, 0
         for (int J = J0; J < J1; ++J) {
            for (int jj = 0; jj < 2; ++jj) {
               const int j = 2 * J + jj;
               double *out = jj ? r1 : r0;
               if (j >= L.ny) { // beyond an odd edge: no residual
                  std::fill(out, out + L.nx, 0.0);
                  continue;
               }
               const int q0 = (j + 1) * L.W + 1;
               L.withSteps(j, [&](const auto &steps) {
                  for (int i = 0; i < L.nx; ++i) // hot loop
                     out[i] = L.B[q0 + i] - L.Av(steps, L.X, q0 + i);
               });
               for (int k = L.pinRow[j]; k < L.pinRow[j + 1]; ++k)
                  out[L.pinQ[k] - q0] -= L.pinD[k] * L.X[L.pinQ[k]];
               for (int k = L.aloneRow[j]; k < L.aloneRow[j + 1]; ++k)
                  out[L.aloneQ[k] - q0] = 0; // left out of the coarse levels
            }
            double *cb = C.b.data() + (J + 1) * C.W + 1;
            double s2 = 0;
            for (int I = 0; I < C.nx; ++I) {
               cb[I] = r0[2 * I] + r0[2 * I + 1] + r1[2 * I] + r1[2 * I + 1];
               s2 += cb[I] * cb[I];
            }
            norm2[blk] += s2;
         }
      });
      C.bnorm2 = 0;
      for (double v : norm2)
         C.bnorm2 += v;
      coarse(l + 1);
      L.rows([&](int j0, int j1, int) {
         for (int j = j0; j < j1; ++j) {
            double *x = L.X + (j + 1) * L.W + 1;
            const double *c = C.X + (j / 2 + 1) * C.W + 1;
            if (L.aloneRow[j] == L.aloneRow[j + 1]) {
               for (int i = 0; i < L.nx; ++i) // hot loop
                  x[i] += c[i / 2];
            } else { // a row with pixels of small islands, which take no correction
               const unsigned char *alone = L.alone.data() + (j + 1) * L.W + 1;
               for (int i = 0; i < L.nx; ++i)
                  if (!alone[i])
                     x[i] += c[i / 2];
            }
         }
      });
      L.sweep(1);
      if (!L.aloneQ.empty())
         L.settleAlone();
   }

   /// K.X from zero by a few symmetric sweeps (the coarsest level).
   static void coarsest(Level &K)
   {
      K.sweep(0, true);
      K.sweep(1);
      for (int s = 1; s < 10; ++s) {
         K.sweep(0);
         K.sweep(1);
      }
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
         coarsest(K);
         return;
      }
      std::vector<double> &c1 = fC1[k], &v1 = fV1[k];
      cycle(k);
      c1.swap(K.x);
      K.bind();
      const std::array<double, 2> a = K.applyDots<1>(c1.data(), v1.data(), {K.B});
      const double rho1 = a[0], alpha1 = a[1];
      if (!(rho1 > 0)) {
         std::fill(K.x.begin(), K.x.end(), 0.0);
         return;
      }
      const double t = alpha1 / rho1;
      const double left2 = K.sum([&](int j0, int j1) {
         double s2 = 0;
         for (int q = (j0 + 1) * K.W; q < (j1 + 1) * K.W; ++q) {
            K.b[q] -= t * v1[q];
            s2 += K.b[q] * K.b[q];
         }
         return s2;
      });
      if (left2 <= kSecondStep * kSecondStep * K.bnorm2) {
         // the first step took the residual down far enough: x = t c1
         K.rows([&](int j0, int j1, int) {
            for (int q = (j0 + 1) * K.W; q < (j1 + 1) * K.W; ++q)
               K.x[q] = t * c1[q];
         });
         return;
      }
      cycle(k); // K.x = c2 for the remaining residual
      const std::array<double, 3> second = K.applyDots<2>(K.X, K.r.data(), {v1.data(), K.B});
      const double beta = second[0], gamma = second[1], alpha2 = second[2];
      const double rho2 = beta - gamma * gamma / rho1;
      double a1 = t, a2 = 0;
      if (rho2 > 0) {
         a2 = alpha2 / rho2;
         a1 = t - gamma * a2 / rho1;
      }
      K.rows([&](int j0, int j1, int) {
         for (int q = (j0 + 1) * K.W; q < (j1 + 1) * K.W; ++q)
            K.x[q] = a1 * c1[q] + a2 * K.x[q];
      });
   }

   std::vector<Level> &fL;
   std::vector<std::vector<double>> fC1, fV1; // per coarse level: the first cycle's correction and A times it
};

/// A framed array's cells q0 <= q < q1 of the rows j0 <= j < j1 of a level nx
/// x ny pixels, the frame rows with the first and the last block.
void cellsOfRows(int nx, int ny, int j0, int j1, size_t &q0, size_t &q1)
{
   const size_t W = static_cast<size_t>(nx) + 2;
   q0 = j0 == 0 ? 0 : (j0 + 1) * W;
   q1 = j1 == ny ? (ny + 2) * W : (j1 + 1) * W;
}

/// Subtracts from v (the framed array of nx x ny pixels), on each island,
/// its mean over the island, and sets v to 0 off the islands. The sums run
/// in scan order; the subtraction shares its rows among the threads.
void removeIslandMeans(double *v, const std::vector<int> &label, size_t nIslands, int nx, int ny)
{
   const size_t n = label.size();
   std::vector<double> sum(nIslands + 1, 0.0);
   std::vector<long> count(nIslands + 1, 0);
   for (size_t q = 0; q < n; ++q)
      if (label[q]) {
         sum[label[q]] += v[q];
         ++count[label[q]];
      }
   for (size_t l = 1; l <= nIslands; ++l)
      if (count[l])
         sum[l] /= count[l];
   forRows(nx, ny, [&](int j0, int j1, int) {
      size_t q0, q1;
      cellsOfRows(nx, ny, j0, j1, q0, q1);
      for (size_t q = q0; q < q1; ++q)
         v[q] = label[q] ? v[q] - sum[label[q]] : 0.0;
   });
}

/// Level 0's step weights (1 / h^2 for each pair of side-adjacent support
/// pixels, to the east and north, 0 where there is no such step) and the
/// right-hand side of the normal equations: b_q = (n_south + e_west) - (e_q +
/// n_q) with e, n the steps' mean slopes over their lengths, gathered per
/// pixel (rows in parallel).
void assemble(const FieldGrid &g, Level &F, double *b)
{
   const int W = g.nx + 2;
   const unsigned char *in = g.in.data();
   // the step east of q (column i) and north of q (row j): mean slope over length
   auto east = [&](int q, int i) {
      return in[q] && in[q + 1] ? 0.5 * (g.X[q] + g.X[q + 1]) * (1 / (g.cx[i + 2] - g.cx[i + 1])) : 0.0;
   };
   auto north = [&](int q, int j) {
      return in[q] && in[q + W] ? 0.5 * (g.Y[q] + g.Y[q + W]) * (1 / (g.cy[j + 2] - g.cy[j + 1])) : 0.0;
   };
   for (int i = 0; i < g.nx; ++i) {
      const double h = 1 / (g.cx[i + 2] - g.cx[i + 1]);
      F.hE[i + 1] = h * h;
   }
   for (int j = 0; j < g.ny; ++j) {
      const double h = 1 / (g.cy[j + 2] - g.cy[j + 1]);
      F.hN[j + 1] = h * h;
   }
   F.rows([&](int j0, int j1, int) {
      size_t q0, q1;
      cellsOfRows(g.nx, g.ny, j0, j1, q0, q1);
      std::fill(b + q0, b + q1, 0.0); // the frame's cells and the pages, on the threads
      for (int j = j0; j < j1; ++j)
         for (int i = 0; i < g.nx; ++i) {
            const int q = (j + 1) * W + i + 1;
            F.st[q] = (in[q] && in[q + 1] ? 1 : 0) | (in[q] && in[q + W] ? 2 : 0);
            const double s = j > 0 ? north(q - W, j - 1) : 0.0, w = i > 0 ? east(q - 1, i - 1) : 0.0;
            b[q] = ((0.0 + s) + w) - (east(q, i) + north(q, j));
         }
   });
   removeIslandMeans(b, g.label, g.nIslands, g.nx, g.ny); // exact consistency despite rounding
   // The normal equations fix the potential only up to one constant per
   // island: the first pixel of each island (in scan order) is pinned, its
   // diagonal doubled, which makes every level's operator definite. With b
   // summing to zero over each island, the solution is then the one whose
   // pinned pixels are 0: one of the least-squares potentials, the same
   // after the islands' means are taken out. Without the pins, the cycles'
   // Krylov steps amplify the constants that rounding leaves in the
   // corrections until the outer iteration breaks down on large maps.
   std::vector<unsigned char> seen(g.nIslands + 1, 0);
   std::vector<int> q;
   std::vector<double> d;
   for (int j = 0; j < g.ny; ++j)
      for (int p = (j + 1) * W + 1; p <= (j + 1) * W + g.nx; ++p) {
         const int l = g.label[p];
         if (!l || seen[l])
            continue;
         seen[l] = 1;
         const double dp = F.east(p) + F.east(p - 1) + F.north(p) + F.north(p - W);
         if (dp > 0) { // a lone pixel has no step: nothing to fix
            q.push_back(p);
            d.push_back(dp);
         }
      }
   F.pin(std::move(q), std::move(d));
   // The small islands stay out of the coarse levels. A 2 x 2 aggregate
   // that holds a speck's pixel beside the plate's would otherwise carry the
   // speck's pin into the plate's coarse problem, which then holds the plate
   // at two places where level 0 holds it at one: the coarse corrections of
   // the plate's smoothest error come out wrong, and the iterations grow (at
   // 3400 x 3400 pixels on the sample's plate, with specks of 1 to 3 pixels
   // at its rim, 33 instead of 19). A small island's own error is left to
   // the sweeps, which take it out in a few iterations.
   std::vector<long> pixels(g.nIslands + 1, 0);
   for (int j = 0; j < g.ny; ++j)
      for (int p = (j + 1) * W + 1; p <= (j + 1) * W + g.nx; ++p)
         ++pixels[g.label[p]];
   std::vector<int> alone;
   for (int j = 0; j < g.ny; ++j)
      for (int p = (j + 1) * W + 1; p <= (j + 1) * W + g.nx; ++p)
         if (g.label[p] && pixels[g.label[p]] < kCoarseIsland)
            alone.push_back(p);
   F.leaveOut(std::move(alone));
}

/// Conjugate gradients on A phi = b from phi = 0, to a residual of tol |b| or
/// maxit iterations; r holds b and is left with the residual. Returns the
/// iterations taken.
///
/// From the second iteration on, the new direction p' = z + beta p, the
/// product A p' and the update phi += alpha p of the iteration before are
/// formed in one pass (nextDirection): p' goes to a second array, and A p'
/// takes the values of p' at a pixel's neighbours from z and p as it forms
/// them, the same numbers as from the stored p'. Three passes over z, p and
/// phi become one; the arithmetic is that of the separate passes.
int conjugateGradients(Level &F, Multigrid &mg, double *r, double *phi, double tol, int maxit)
{
   const size_t n = static_cast<size_t>(F.W) * (F.ny + 2);
   const int W = F.W, nx = F.nx;
   // z, p, the next p, A p and phi start at 0 everywhere (their frames stay
   // 0): the pages are first written on the threads, by rows, not zeroed in
   // one pass on this thread
   std::unique_ptr<double[]> zBuf(new double[n]), pBuf(new double[n]), qBuf(new double[n]), ApBuf(new double[n]);
   double *z = zBuf.get(), *p = pBuf.get(), *pNext = qBuf.get(), *Ap = ApBuf.get();
   F.rows([&](int j0, int j1, int) {
      size_t q0, q1;
      cellsOfRows(F.nx, F.ny, j0, j1, q0, q1);
      for (double *v : {z, p, pNext, Ap, phi})
         std::fill(v + q0, v + q1, 0.0);
   });
   const double bnorm = std::sqrt(F.dot(r, r));
   if (!(bnorm > 0))
      return 0;
   mg.precondition(r, z);
   F.rows([&](int j0, int j1, int) { std::copy(z + (j0 + 1) * W, z + (j1 + 1) * W, p + (j0 + 1) * W); });
   double rz = F.dot(r, z);
   // the step of the iteration before, not yet added to phi (0: none)
   double alphaLast = 0;
   // pAp = p' . A p' with p' = z + beta p into pNext, A p' into Ap, and phi
   // += alphaLast p; then p and pNext change places. Rows and pins in the
   // order of Level::apply. Hot loop.
   auto nextDirection = [&](double beta) {
      const double pAp = F.sum([&](int j0, int j1) {
         double vAv = 0;
         for (int j = j0; j < j1; ++j) {
            const int q0 = (j + 1) * W + 1;
            F.withSteps(j, [&](const auto &steps) {
               auto P = [&](int k) { return z[k] + beta * p[k]; };
               for (int q = q0; q < q0 + nx; ++q) { // hot loop
                  double E, Wst, N, S;
                  steps(q, E, Wst, N, S);
                  const double d = E + Wst + N + S, v = P(q);
                  pNext[q] = v;
                  Ap[q] = d * v - E * P(q + 1) - Wst * P(q - 1) - N * P(q + W) - S * P(q - W);
                  vAv += v * Ap[q];
                  phi[q] += alphaLast * p[q];
               }
            });
         }
         for (int k = F.pinRow[j0]; k < F.pinRow[j1]; ++k) {
            const int q = F.pinQ[k];
            Ap[q] += F.pinD[k] * pNext[q];
            vAv += pNext[q] * (F.pinD[k] * pNext[q]);
         }
         return vAv;
      });
      std::swap(p, pNext);
      alphaLast = 0;
      return pAp;
   };
   int it = 0;
   double beta = 0;
   bool first = true;
   while (it < maxit && rz > 0) {
      ++it;
      const double pAp = first ? F.apply(p, Ap) : nextDirection(beta);
      first = false;
      if (!(pAp > 0))
         break;
      const double alpha = rz / pAp;
      const double rr = F.sum([&](int j0, int j1) {
         double s = 0;
         for (int k = (j0 + 1) * W; k < (j1 + 1) * W; ++k) { // hot loop
            r[k] -= alpha * Ap[k];
            s += r[k] * r[k];
         }
         return s;
      });
      alphaLast = alpha;
      if (std::sqrt(rr) <= tol * bnorm)
         break;
      mg.precondition(r, z);
      // flexible (Polak-Ribiere) beta = z . (r - r_old) / rz, with
      // r - r_old = -alpha A p: the K-cycle is not a fixed linear operator.
      // Both dot products in one pass, each summed block by block.
      std::vector<double> zAp(blocksOf(F.ny), 0.0), rzNew(blocksOf(F.ny), 0.0);
      F.rows([&](int j0, int j1, int blk) {
         double s = 0, t = 0;
         for (int k = (j0 + 1) * W; k < (j1 + 1) * W; ++k) {
            s += z[k] * Ap[k];
            t += r[k] * z[k];
         }
         zAp[blk] = s;
         rzNew[blk] = t;
      });
      double szAp = 0, srz = 0;
      for (size_t k = 0; k < zAp.size(); ++k) {
         szAp += zAp[k];
         srz += rzNew[k];
      }
      beta = -alpha * szAp / rz;
      rz = srz;
   }
   // the last step
   if (alphaLast != 0)
      F.rows([&](int j0, int j1, int) {
         for (int k = (j0 + 1) * W; k < (j1 + 1) * W; ++k)
            phi[k] += alphaLast * p[k];
      });
   return it;
}

/// The median of v (the element of rank size / 2; v may be reordered). On
/// long lists of non-negative numbers (the curls' and slopes' magnitudes)
/// it is found by their bits, whose order as unsigned integers is that of the
/// numbers: the blocks of the list count their elements by the top 16 bits
/// on the pool's threads, the count finds the bin of the rank, and only that
/// bin's elements are ordered. The same element as nth_element's; a list
/// with a negative number or a NaN takes nth_element.
double median(std::vector<double> &v)
{
   if (v.empty())
      return 0;
   const size_t n = v.size(), k = n / 2;
   constexpr size_t kBins = 1 << 16, kLong = 1 << 20;
   if (n >= kLong) {
      // 16 blocks of counts (256 kB each) whatever the threads: the median
      // does not depend on how the list is cut
      const int blocks = 16;
      std::vector<std::vector<std::uint32_t>> count(blocks);
      std::vector<unsigned char> odd(blocks, 0);
      auto bits = [](double d) {
         std::uint64_t u;
         std::memcpy(&u, &d, sizeof u);
         return u;
      };
      parallelBlocks(blocks, threadSetting(), [&](int b) {
         std::vector<std::uint32_t> &c = count[b];
         c.assign(kBins, 0);
         bool bad = false;
         for (size_t q = n * b / blocks; q < n * (b + 1) / blocks; ++q) { // hot loop
            const std::uint64_t u = bits(v[q]);
            bad |= u >> 63 || !(v[q] == v[q]);
            ++c[u >> 48];
         }
         odd[b] = bad;
      });
      if (std::find(odd.begin(), odd.end(), 1) == odd.end()) {
         size_t below = 0, bin = 0;
         for (;; ++bin) {
            size_t inBin = 0;
            for (const auto &c : count)
               inBin += c[bin];
            if (below + inBin > k)
               break;
            below += inBin;
         }
         std::vector<double> in;
         for (double d : v)
            if (bits(d) >> 48 == bin)
               in.push_back(d);
         auto mid = in.begin() + (k - below);
         std::nth_element(in.begin(), mid, in.end());
         return *mid;
      }
   }
   auto mid = v.begin() + k;
   std::nth_element(v.begin(), mid, v.end());
   return *mid;
}

/// Gives the support pixels not kept the mean slopes of their kept side
/// neighbours, layer by layer outward; each filled pixel counts as kept for
/// the next layer. Returns the number of pixels that were not kept.
long fillDropped(const FieldGrid &g, std::vector<unsigned char> &kept, double *X, double *Y)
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
long dropInconsistent(const FieldGrid &g, double *X, double *Y)
{
   const int W = g.nx + 2;
   const size_t n = g.in.size();
   const unsigned char *in = g.in.data();
   // per-square curl at the square's lower-left pixel; NaN where no square.
   // Rows in parallel; each block's magnitudes and slopes are then written
   // in scan order at the block's place in the lists: the same lists as one
   // pass in scan order (nothing is allocated on the pool's threads).
   std::unique_ptr<double[]> curl(new double[n]);
   double *c = curl.get();
   const double none = std::nan("");
   std::fill(c, c + W, none);
   std::fill(c + static_cast<size_t>(g.ny + 1) * W, c + n, none);
   std::vector<size_t> first(blocksOf(g.ny) + 1, 0); // each block's squares, then where they start
   forRows(g.nx, g.ny, [&](int j0, int j1, int blk) {
      size_t count = 0;
      for (int j = j0; j < j1; ++j) {
         std::fill(c + (j + 1) * W, c + (j + 2) * W, none);
         if (j + 1 >= g.ny)
            continue;
         const double hy = g.cy[j + 2] - g.cy[j + 1];
         for (int i = 0; i + 1 < g.nx; ++i) {
            const int q = (j + 1) * W + i + 1;
            if (!(in[q] & in[q + 1] & in[q + W] & in[q + W + 1]))
               continue;
            const double hx = g.cx[i + 2] - g.cx[i + 1];
            c[q] = 0.5 * (((X[q] + X[q + 1]) - (X[q + W] + X[q + W + 1])) / hy +
                          ((Y[q + 1] + Y[q + W + 1]) - (Y[q] + Y[q + W])) / hx);
            ++count;
         }
      }
      first[blk + 1] = count;
   });
   for (size_t b = 1; b < first.size(); ++b)
      first[b] += first[b - 1];
   const size_t squares = first.back();
   if (squares == 0)
      return 0;
   std::vector<double> mag(squares), slope(squares);
   forRows(g.nx, g.ny, [&](int j0, int j1, int blk) {
      size_t k = first[blk];
      for (int j = j0; j < j1 && j + 1 < g.ny; ++j)
         for (int q = (j + 1) * W + 1; q < (j + 1) * W + g.nx; ++q)
            if (in[q] & in[q + 1] & in[q + W] & in[q + W + 1]) {
               mag[k] = std::fabs(c[q]);
               slope[k++] = std::fabs(X[q]) + std::fabs(Y[q]);
            }
   });
   // the mean width, summed in scan order
   double width = 0;
   for (int j = 0; j + 1 < g.ny; ++j)
      for (int i = 0, q = (j + 1) * W + 1; i + 1 < g.nx; ++i, ++q)
         if (in[q] & in[q + 1] & in[q + W] & in[q + W + 1])
            width += 0.5 * ((g.cx[i + 2] - g.cx[i + 1]) + (g.cy[j + 2] - g.cy[j + 1]));
   width /= mag.size();
   const double cut = consistencyCut(mag, slope, width);
   // kept: in a complete square and in no inconsistent one (the four squares
   // that hold a pixel have their lower-left corners at q, q - 1, q - W and
   // q - W - 1)
   std::vector<unsigned char> kept(n, 0);
   forRows(g.nx, g.ny, [&](int j0, int j1, int) {
      for (int j = j0; j < j1; ++j)
         for (int q = (j + 1) * W + 1; q <= (j + 1) * W + g.nx; ++q) {
            bool consistent = false, inconsistent = false;
            for (int d : {0, 1, W, W + 1}) {
               const double v = std::fabs(c[q - d]);
               consistent |= v <= cut;
               inconsistent |= v > cut;
            }
            kept[q] = consistent && !inconsistent;
         }
   });
   curl.reset();
   return fillDropped(g, kept, X, Y);
}

} // namespace

double consistencyCut(std::vector<double> &curls, std::vector<double> &slopes, double width)
{
   return std::max(6 * 1.4826 * median(curls), 1e-9 * median(slopes) / width);
}

namespace {

/// The solution into phi. X and Y, when given, hold the field (g's X and Y
/// are then not read), which the robust fit's consistency test changes in
/// place; they are freed once the system is assembled. The robust fit needs
/// them.
void solveField(FieldGrid g, Raster::EPotentialFit fit, double *phi, PotentialCost *cost,
                std::unique_ptr<double[]> &X, std::unique_ptr<double[]> &Y)
{
   const size_t n = g.in.size();
   if (X) {
      g.X = X.get();
      g.Y = Y.get();
   }
   if (fit == Raster::kRobustFit) {
      const long dropped = dropInconsistent(g, X.get(), Y.get());
      if (cost)
         cost->dropped = dropped;
   }
   std::vector<Level> levels(1);
   levels[0].size(g.nx, g.ny, false);
   std::unique_ptr<double[]> b(new double[n]);
   assemble(g, levels[0], b.get());
   // the slopes are only needed to assemble the system: freed before the
   // solve
   g.X = g.Y = nullptr;
   X.reset();
   Y.reset();
   Multigrid mg(levels);
   const int its = conjugateGradients(levels[0], mg, b.get(), phi, kTolerance, 500);
   if (cost)
      cost->iterations = its;
   removeIslandMeans(phi, g.label, g.nIslands, g.nx, g.ny);
}

} // namespace

void solvePotential(const FieldGrid &g, Raster::EPotentialFit fit, double *phi, PotentialCost *cost)
{
   std::unique_ptr<double[]> X, Y;
   if (fit == Raster::kRobustFit) {
      // copies of the slopes that the test may change, made on the threads
      const size_t n = g.in.size();
      X.reset(new double[n]);
      Y.reset(new double[n]);
      forRows(g.nx, g.ny, [&](int j0, int j1, int) {
         size_t q0, q1;
         cellsOfRows(g.nx, g.ny, j0, j1, q0, q1);
         std::copy(g.X + q0, g.X + q1, X.get() + q0);
         std::copy(g.Y + q0, g.Y + q1, Y.get() + q0);
      });
   }
   solveField(g, fit, phi, cost, X, Y);
}

void solvePotential(const FieldGrid &g, std::unique_ptr<double[]> X, std::unique_ptr<double[]> Y,
                    Raster::EPotentialFit fit, double *phi, PotentialCost *cost)
{
   solveField(g, fit, phi, cost, X, Y);
}

std::vector<double> solvePotential(const FieldGrid &g, Raster::EPotentialFit fit, PotentialCost *cost)
{
   std::vector<double> phi(g.in.size());
   solvePotential(g, fit, phi.data(), cost);
   return phi;
}

} // namespace image
