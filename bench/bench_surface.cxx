// Speed of the height map and of the automatic chi search at the default
// grid, 850 x 850 pixels, on the measured pair of a square plate whose rim
// mixes in background (tests/plates.h): Tandem::surface, Tandem::fitchi
// (from 7 degrees off), one uncurl trial with its maps and histograms, the
// figure-only trial the search takes, and Curl with the robust and the plain
// least-squares potential. The accuracy of the potentials, side by side with
// Frankot-Chellappa, is measured by bench/peer_surface.py.
// Run: build/bin/bench_surface --benchmark_repetitions=5 (see bench/field.sh).
#include "GradientField.h"
#include "Raster.h"
#include "Tandem.h"
#include "plates.h"

#include <TROOT.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

const double kChi0 = 0.3, kChi1 = -0.1, kOff = 7 * 3.141592653589793 / 180;

/// The measured pair, made with the angles (kChi0 + 7 deg, kChi1 + 7 deg).
const plates::Pair &pair()
{
   static plates::Pair p = [] {
      gROOT->SetBatch(true);
      return plates::make(plates::Outline::kSquare, kChi0 + kOff, kChi1 + kOff);
   }();
   return p;
}

/// Runs fn with standard output sent to /dev/null.
template <class F>
void quietly(F fn)
{
   fflush(stdout);
   const int saved = dup(1);
   FILE *null = std::fopen("/dev/null", "w");
   dup2(fileno(null), 1);
   fn();
   fflush(stdout);
   dup2(saved, 1);
   close(saved);
   std::fclose(null);
}

void BM_Surface(benchmark::State &state)
{
   const plates::Pair &p = pair();
   Tandem t("t", "t");
   t.fChi[0] = kChi0 + kOff;
   t.fChi[1] = kChi1 + kOff;
   for (auto _ : state) {
      std::unique_ptr<Raster> h(t.surface(p.x.get(), p.y.get()));
      benchmark::DoNotOptimize(h.get());
   }
}

void BM_Fitchi(benchmark::State &state)
{
   const plates::Pair &p = pair();
   int trials = 0;
   for (auto _ : state) {
      Tandem t("t", "t");
      t.fChi[0] = kChi0;
      t.fChi[1] = kChi1;
      quietly([&] { benchmark::DoNotOptimize(t.fitchi(p.x.get(), p.y.get())); });
      state.PauseTiming();
      for (const char *n : {"mcurl", "gradx", "grady"})
         delete gROOT->FindObject(n);
      state.ResumeTiming();
   }
   const analysis::MaskedPair m(*p.x, *p.y);
   trials = static_cast<int>(analysis::searchChiOffset(m, kChi0, kChi1).trials.size());
   state.counters["trials"] = trials;
}

/// One trial of the dialogue: the components, the curl map, the loop and
/// its histograms.
void BM_TrialWithMaps(benchmark::State &state)
{
   const plates::Pair &p = pair();
   const analysis::MaskedPair m(*p.x, *p.y);
   Raster mcurl(*p.x), gx(*p.x), gy(*p.x);
   const analysis::TrialMaps maps{&mcurl, &gx, &gy};
   double chi = 0.1;
   for (auto _ : state) {
      benchmark::DoNotOptimize(analysis::trialFigure(m, chi, chi, &maps));
      chi += 1e-3;
   }
}

/// One trial of the search: the figure alone.
void BM_TrialFigureOnly(benchmark::State &state)
{
   const plates::Pair &p = pair();
   const analysis::MaskedPair m(*p.x, *p.y);
   double chi = 0.1;
   for (auto _ : state) {
      benchmark::DoNotOptimize(analysis::trialFigure(m, chi, chi));
      chi += 1e-3;
   }
}

void BM_CurlWithPotential(benchmark::State &state)
{
   const plates::Pair &p = pair();
   Raster m(*p.x);
   for (auto _ : state) {
      Raster *pot = nullptr;
      benchmark::DoNotOptimize(m.Curl(p.x.get(), p.y.get(), &pot, static_cast<Int_t>(state.range(0))));
      delete pot;
   }
   state.SetLabel(state.range(0) == Raster::kRobustFit ? "robust" : "plain least squares");
}

} // namespace

BENCHMARK(BM_Surface)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Fitchi)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TrialWithMaps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrialFigureOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlWithPotential)->Arg(Raster::kRobustFit)->Arg(Raster::kLeastSquaresFit)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
