// Speed of the gradient-field analysis at the default grid, 850 x 850 pixels
// over 8.5 mm: one trial of the uncurl dialogue (without the console), Curl
// without and with the potential, and Divergence. The maps are the measured
// pair of a smooth surface on a disc-shaped support, as a sample gives them.
// Run: build/bin/bench_field --benchmark_repetitions=5 (see bench/field.sh).
#include "Raster.h"

#include <TH1.h>
#include <TH2D.h>
#include <TROOT.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace {

const int kN = 850;

struct Pair {
   std::unique_ptr<Raster> x, y;
};

/// The measured maps: the gradient of a smooth surface turned by 5 degrees,
/// on a disc of radius 3.8 mm, zero outside.
const Pair &pair()
{
   static Pair p = [] {
      TH1::AddDirectory(false);
      TH2D h("h", "h", kN, 0, 8.5, kN, 0, 8.5);
      Pair q{std::make_unique<Raster>(h), std::make_unique<Raster>(h)};
      const double a = 5 * 3.141592653589793 / 180;
      for (int j = 1; j <= kN; ++j)
         for (int i = 1; i <= kN; ++i) {
            const double u = h.GetXaxis()->GetBinCenter(i) - 4.25, v = h.GetYaxis()->GetBinCenter(j) - 4.25;
            if (u * u + v * v > 3.8 * 3.8)
               continue;
            const double gx = std::cos(u) * std::cos(0.7 * v) + 0.6 * u + 4;
            const double gy = -0.7 * std::sin(u) * std::sin(0.7 * v) + 0.2 * u + 5;
            q.x->SetBinContent(i, j, std::cos(a) * gx - std::sin(a) * gy);
            q.y->SetBinContent(i, j, std::sin(a) * gx + std::cos(a) * gy);
         }
      TH1::AddDirectory(true);
      return q;
   }();
   return p;
}

/// The computing part of one uncurl trial: reset both components, the four
/// additions, the curl, the lookup of the loop histogram.
void BM_UncurlTrial(benchmark::State &state)
{
   const Pair &p = pair();
   Raster mcurl(*p.x), gx(*p.x), gy(*p.x);
   double chi = 0.1;
   for (auto _ : state) {
      gx.Reset("");
      gy.Reset("");
      gx.Add(p.x.get(), -std::cos(chi));
      gx.Add(p.y.get(), -std::sin(chi));
      gy.Add(p.y.get(), -std::cos(chi));
      gy.Add(p.x.get(), std::sin(chi));
      benchmark::DoNotOptimize(mcurl.Curl(&gx, &gy, nullptr));
      benchmark::DoNotOptimize(gROOT->FindObject("loopcurl"));
      chi += 1e-3;
   }
}

void BM_Curl(benchmark::State &state)
{
   const Pair &p = pair();
   Raster m(*p.x);
   for (auto _ : state)
      benchmark::DoNotOptimize(m.Curl(p.x.get(), p.y.get(), nullptr));
}

void BM_CurlWithPotential(benchmark::State &state)
{
   const Pair &p = pair();
   Raster m(*p.x);
   for (auto _ : state) {
      Raster *pot = nullptr;
      benchmark::DoNotOptimize(m.Curl(p.x.get(), p.y.get(), &pot));
      delete pot;
   }
}

void BM_Divergence(benchmark::State &state)
{
   const Pair &p = pair();
   Raster m(*p.x);
   for (auto _ : state)
      benchmark::DoNotOptimize(m.Divergence(p.x.get(), p.y.get()));
}

} // namespace

BENCHMARK(BM_UncurlTrial)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlWithPotential)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Divergence)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
