// Cleaning and cropping at full size: cleanup on a 1000 x 1000 "hamp" +
// "hbase" map whose threshold search takes a few hundred counting steps, the
// cost of one counting step done plainly (a copy of the map and Despeckle(0)
// on it), the search alone, and polycropper on the default 850 x 850 grid.
//
// Counters: "steps" is the number of island counts the search takes; for
// cleanup, "plain_ratio" is its time divided by steps x one plain counting
// step (measured here once, before the benchmarks run).
#include "Raster.h"
#include "MaskOps.h"
#include "RasterIslands.h"
#include "Tandem.h"
#include "support.h"

#include <TCanvas.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TH1D.h>
#include <TH2D.h>
#include <TList.h>
#include <TROOT.h>
#include <TRandom3.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

// A flat background of 50 over the occupied area (bins 21..980), six broad
// bumps peaking between 62 and 150, and a sprinkle of speckles. The edge
// level is 48; the coarse search climbs until the bumps stand apart, the fine
// one until the lowest bump goes (a few hundred steps in all).
std::unique_ptr<TH2D> sumMap(const char *name, double share)
{
   TDirectory::TContext keep(nullptr);
   auto h = std::make_unique<TH2D>(name, name, 1000, 0, 10, 1000, 0, 10);
   TRandom3 rnd(11);
   const double bumps[][4] = {{2.5, 2.5, 0.8, 100}, {7.0, 2.8, 0.7, 62},  {5.0, 5.0, 0.9, 150},
                              {2.6, 7.4, 0.6, 80},  {7.5, 7.5, 0.8, 120}, {5.0, 8.6, 0.4, 70}};
   for (int j = 21; j <= 980; ++j)
      for (int i = 21; i <= 980; ++i) {
         const double x = h->GetXaxis()->GetBinCenter(i), y = h->GetYaxis()->GetBinCenter(j);
         double v = 50;
         for (const auto &b : bumps) {
            const double r2 = ((x - b[0]) * (x - b[0]) + (y - b[1]) * (y - b[1])) / (b[2] * b[2]);
            v += (b[3] - 50) * std::exp(-r2);
         }
         if (rnd.Rndm() < 0.001)
            v += 300;
         h->SetBinContent(i, j, share * v);
      }
   return h;
}

const std::string &pairFile()
{
   static std::string path = [] {
      char tmpl[] = "/tmp/tandem-bench-XXXXXX";
      std::string dir = mkdtemp(tmpl);
      std::string p = dir + "/sum.root";
      std::unique_ptr<TH2D> amp = sumMap("hamp", 0.7), base = sumMap("hbase", 0.3);
      TDirectory::TContext keep(nullptr);
      // A smooth, nowhere zero "hmu" for the image that polycropper crops.
      TH2D mu("hmu", "mu", 1000, 0, 10, 1000, 0, 10);
      for (int j = 1; j <= 1000; ++j)
         for (int i = 1; i <= 1000; ++i)
            mu.SetBinContent(i, j, 100 + 20 * std::sin(i * 0.01) * std::cos(j * 0.01));
      TH2D blank("hblank", "blank", 1000, 0, 10, 1000, 0, 10);
      TFile f(p.c_str(), "RECREATE");
      blank.Write();
      amp->Write();
      base->Write();
      mu.Write();
      f.Close();
      // Kept apart from `path`, which is gone by the time atexit runs this.
      static const std::string *made = new std::string(dir);
      std::atexit([] {
         unlink((*made + "/sum.root").c_str());
         rmdir(made->c_str());
      });
      return p;
   }();
   return path;
}


// The sum as cleanup forms it, and its edge level (smallest mean of the rows
// and columns just inside the occupied area).
std::unique_ptr<Raster> theSum(double &edgeLevel)
{
   std::unique_ptr<TH2D> amp = sumMap("hamp", 0.7), base = sumMap("hbase", 0.3);
   amp->Add(base.get(), 1.0);
   TDirectory::TContext keep(nullptr);
   auto s = std::make_unique<Raster>(*amp);
   s->SetDirectory(nullptr);
   // The occupied area is bins 21..980, so the edge rows are 22 and 979.
   edgeLevel = 9999;
   for (TH1D *p : {s->ProjectionX("e1", 22, 22), s->ProjectionY("e2", 22, 22), s->ProjectionX("e3", 979, 979),
                   s->ProjectionY("e4", 979, 979)}) {
      const double mean = p->Integral() / p->GetNbinsX();
      if (mean < edgeLevel)
         edgeLevel = mean;
      delete p;
   }
   return s;
}

// Seconds for one plain counting step: a copy of the map, Despeckle(0).
double plainStepSeconds()
{
   static double seconds = [] {
      double level = 0;
      std::unique_ptr<Raster> s = theSum(level);
      s->Threshold(level + 2, 0.0);
      TDirectory::TContext keep(nullptr);
      const int n = 20;
      const auto t0 = std::chrono::steady_clock::now();
      for (int k = 0; k < n; ++k) {
         Raster copy(*s);
         benchmark::DoNotOptimize(copy.Despeckle(0));
      }
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
   }();
   return seconds;
}

long long searchSteps()
{
   double level = 0;
   std::unique_ptr<Raster> s = theSum(level);
   return analysis::SearchCleaningLevel(image::RasterIslands(*s), level).fCounts;
}

void BM_Cleanup(benchmark::State &state)
{
   gROOT->SetBatch(kTRUE);
   const long long steps = searchSteps();
   const double plain = plainStepSeconds();
   Tandem t("t", "t");
   t.select(0, pairFile().c_str());
   double total = 0;
   for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      Raster *m = t.cleanup(0);
      total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      state.PauseTiming();
      if (!m) {
         state.SkipWithError("cleanup failed");
         break;
      }
      delete m;
      tst::closeAllFiles();
      state.ResumeTiming();
   }
   state.counters["steps"] = static_cast<double>(steps);
   state.counters["plain_step_ms"] = plain * 1e3;
   state.counters["plain_ratio"] = total / state.iterations() / (steps * plain);
}

// The threshold search alone (sorting and union-find included).
void BM_Search(benchmark::State &state)
{
   double level = 0;
   std::unique_ptr<Raster> s = theSum(level);
   long long steps = 0;
   for (auto _ : state) {
      const analysis::CleaningLevel r = analysis::SearchCleaningLevel(image::RasterIslands(*s), level);
      steps = r.fCounts;
      benchmark::DoNotOptimize(r.fLevel);
   }
   state.counters["steps"] = static_cast<double>(steps);
}

// One counting step done plainly.
void BM_PlainCountingStep(benchmark::State &state)
{
   double level = 0;
   std::unique_ptr<Raster> s = theSum(level);
   s->Threshold(level + 2, 0.0);
   TDirectory::TContext keep(nullptr);
   for (auto _ : state) {
      Raster copy(*s);
      benchmark::DoNotOptimize(copy.Despeckle(0));
   }
}

// A pair showing member 0's 850 x 850 image in c1, as polycrop leaves it.
struct Shown {
   Tandem t{"t", "t"};
   TCanvas *c = nullptr;
   const char *map;
   explicit Shown(const char *name) : map(name)
   {
      gROOT->SetBatch(kTRUE);
      t.select(0, pairFile().c_str());
      c = t.select_canvas(0);
      show();
   }
   void show()
   {
      t.setmask(nullptr);
      delete t.getmap(0, map);
      tst::closeAllFiles();
      t.fImage[0]->SetStats(0);
      t.fImage[0]->Draw("colz");
      c->SetSelected(t.fImage[0]);
   }
};

// polycropper on the 850 x 850 grid for a ten-vertex polygon over most of the
// image, selected in c1 as the closing click leaves it. Producing the image
// again after each crop is not timed. With "hmu" its time includes painting
// the cropped image (canvas Update); with the all-zero "hblank" there is
// nothing to paint and the time is that of the crop itself.
void BM_Polycropper(benchmark::State &state, const char *map)
{
   Shown s(map);
   std::vector<std::pair<int, int>> polygon;
   for (int k = 0; k < 10; ++k) {
      const double a = 2 * 3.141592653589793 * k / 10;
      polygon.emplace_back(425 + static_cast<int>(380 * std::cos(a)), 425 + static_cast<int>(300 * std::sin(a)));
   }
   for (auto _ : state) {
      state.PauseTiming();
      s.show();
      s.t.fPolygon = polygon;
      state.ResumeTiming();
      s.t.polycropper(0);
   }
   if (!s.t.fMask)
      state.SkipWithError("no crop");
}

// One repaint of the canvas showing the 850 x 850 image with "colz".
void BM_PaintImage(benchmark::State &state)
{
   Shown s("hmu");
   for (auto _ : state) {
      s.c->Modified();
      s.c->Update();
   }
}

} // namespace

BENCHMARK(BM_Cleanup)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCountingStep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Polycropper, painted, "hmu")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Polycropper, blank, "hblank")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PaintImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
