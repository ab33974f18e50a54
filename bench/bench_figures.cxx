// Speed of the plate's figures at the default grid, 850 x 850 pixels, on the
// measured pair of a square plate whose rim mixes in background
// (tests/plates.h): analysis::figures alone (the fits, expansions, spectra
// and sub-areas on a height map already made), with Legendre order 4 and 8,
// and Tandem::figures (the height map and the combination included, the
// table printed to /dev/null). The same figures by numpy on the same arrays
// are bench/peer_figures.py. Run: build/bin/bench_figures (see bench/figures.sh).
#include "Figures.h"
#include "GradientField.h"
#include "Raster.h"
#include "Tandem.h"
#include "plates.h"

#include <TROOT.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

const double kChi0 = 0.3, kChi1 = -0.1;

struct Maps {
   plates::Pair p;
   std::unique_ptr<Raster> h, gx, gy;
};

const Maps &maps()
{
   static Maps m = [] {
      gROOT->SetBatch(true);
      Maps r{plates::make(plates::Outline::kSquare, kChi0, kChi1), nullptr, nullptr, nullptr};
      const analysis::MaskedPair mp(*r.p.x, *r.p.y);
      r.h.reset(analysis::heightMap(mp, kChi0, kChi1));
      r.gx = std::make_unique<Raster>(*r.p.x);
      r.gy = std::make_unique<Raster>(*r.p.x);
      analysis::combine(mp, kChi0, kChi1, *r.gx, *r.gy);
      return r;
   }();
   return m;
}

void BM_FiguresAnalysis(benchmark::State &state)
{
   const Maps &m = maps();
   analysis::FigureOptions opt;
   opt.legendreOrder = static_cast<int>(state.range(0));
   long pixels = 0;
   for (auto _ : state) {
      const analysis::Figures f = analysis::figures(*m.h, *m.gx, *m.gy, opt);
      pixels = f.pixels;
      benchmark::DoNotOptimize(f.radius1.value);
   }
   state.counters["pixels"] = static_cast<double>(pixels);
   state.SetLabel(opt.legendreOrder == 4 ? "Legendre 4, Zernike 4" : "Legendre 8, Zernike 4");
}

void BM_TandemFigures(benchmark::State &state)
{
   const Maps &m = maps();
   Tandem t("t", "t");
   t.fChi[0] = kChi0;
   t.fChi[1] = kChi1;
   for (auto _ : state) {
      fflush(stdout);
      const int saved = dup(1);
      FILE *null = std::fopen("/dev/null", "w");
      dup2(fileno(null), 1);
      const TandemFigures f = t.figures(m.p.x.get(), m.p.y.get());
      fflush(stdout);
      dup2(saved, 1);
      close(saved);
      std::fclose(null);
      benchmark::DoNotOptimize(f.fToroidRadius1);
   }
   state.SetLabel("height map included");
}

} // namespace

BENCHMARK(BM_FiguresAnalysis)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TandemFigures)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
