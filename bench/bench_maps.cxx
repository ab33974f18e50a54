// Map production and the alignment commands on a 1000 x 1000 raw map put on
// the default 850 x 850 grid: a cold production (file read, resampling,
// transform, masks), a production answered from the stored image, one image
// copy for comparison, the file read alone, and the computing part of one
// alignment command (no pause, no painting).
#include "Raster.h"
#include "Tandem.h"
#include "support.h"

#include <TDirectory.h>
#include <TFile.h>
#include <TH2D.h>
#include <TList.h>
#include <TRandom3.h>
#include <TROOT.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

struct Pair : Tandem {
   using Tandem::discardImage;
   using Tandem::lineup_command;
};

// A 1000 x 1000 map over [-0.5, 9] mm, smooth with some noise, as measured
// maps are; written once per process.
const std::string &rawFile()
{
   static std::string path = [] {
      char tmpl[] = "/tmp/tandem-bench-XXXXXX";
      std::string dir = mkdtemp(tmpl);
      std::string p = dir + "/raw.root";
      TDirectory::TContext keep(nullptr);
      TH2D h("hmu", "mu", 1000, -0.5, 9, 1000, -0.5, 9);
      TRandom3 rnd(7);
      for (int j = 1; j <= 1000; ++j)
         for (int i = 1; i <= 1000; ++i) {
            const double x = h.GetXaxis()->GetBinCenter(i), y = h.GetYaxis()->GetBinCenter(j);
            h.SetBinContent(i, j, 100 + 20 * std::sin(x) * std::cos(y) + rnd.Gaus(0, 1));
         }
      TFile f(p.c_str(), "RECREATE");
      h.Write();
      f.Close();
      std::atexit([] {
         unlink(rawFile().c_str());
         rmdir(rawFile().substr(0, rawFile().rfind('/')).c_str());
      });
      return p;
   }();
   return path;
}


// A pair with both members on the raw file, a typical transform and a
// display mask.
std::unique_ptr<Pair> makePair()
{
   auto t = std::make_unique<Pair>();
   t->select(0, rawFile().c_str());
   t->select(1, rawFile().c_str());
   for (int i = 0; i < 2; ++i) {
      t->fXscale[i] = 1.01;
      t->fYscale[i] = 0.99;
      t->fRotation[i] = 0.02;
      t->fXshift[i] = 0.05;
      t->fYshift[i] = -0.03;
   }
   TDirectory::TContext keep(nullptr);
   TH2D mask("mask", "", 850, 0, 8.5, 850, 0, 8.5);
   for (int j = 1; j <= 850; ++j)
      for (int i = 1; i <= 850; ++i)
         mask.SetBinContent(i, j, (i > 20 && j > 20) ? 1 : 0);
   t->fMask = new Raster(mask);
   t->fMask->SetDirectory(nullptr);
   return t;
}

void BM_GetmapCold(benchmark::State &state)
{
   auto t = makePair();
   for (auto _ : state) {
      Raster *m = t->getmap(0, "hmu");
      benchmark::DoNotOptimize(m);
      state.PauseTiming();
      if (!m) {
         state.SkipWithError("getmap failed");
         break;
      }
      delete m;
      t->discardImage(0);
      tst::closeAllFiles();
      state.ResumeTiming();
   }
}

// The reading part of a cold production alone: open, read the map, close.
void BM_FileRead(benchmark::State &state)
{
   rawFile();
   TDirectory::TContext keep(nullptr);
   for (auto _ : state) {
      std::unique_ptr<TFile> f(TFile::Open(rawFile().c_str()));
      auto *h = f->Get<TH2D>("hmu");
      benchmark::DoNotOptimize(h);
      f->Close();
   }
}

void BM_GetmapCached(benchmark::State &state)
{
   auto t = makePair();
   delete t->getmap(0, "hmu");
   for (auto _ : state) {
      Raster *m = t->getmap(0, "hmu");
      benchmark::DoNotOptimize(m);
      delete m;
   }
   tst::closeAllFiles();
}

void BM_ImageCopy(benchmark::State &state)
{
   auto t = makePair();
   delete t->getmap(0, "hmu");
   for (auto _ : state) {
      Raster *m = new Raster(*t->fImage[0]);
      benchmark::DoNotOptimize(m);
      delete m;
   }
   tst::closeAllFiles();
}

// One command and its opposite per iteration, so the image stays in place;
// "per_command" is the time of one command.
void BM_LineupCommand(benchmark::State &state, const char *there, const char *back)
{
   auto t = makePair();
   delete t->getmap(0, "hmu");
   delete t->getmap(1, "hmu");
   for (auto _ : state) {
      t->lineup_command(there);
      t->lineup_command(back);
   }
   state.counters["per_command"] =
      benchmark::Counter(2, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
   tst::closeAllFiles();
}

} // namespace

BENCHMARK(BM_GetmapCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetmapCached)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LineupCommand, shift, "r", "l")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LineupCommand, rotate, "p", "n")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LineupCommand, zoom, "i", "o")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LineupCommand, stretch, "s", "t")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LineupCommand, bright, "b", "f")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
