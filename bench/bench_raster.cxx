// Raster's pixel operations at 850 x 850 pixels (Resample from 1000 x 1000),
// and a plain copy of the same image as the memory-speed reference; the
// transforms and the copies also at 425, 1700 and 3400 pixels a side (each
// against a plain copy of its own size), to show how they scale.
//
// The input maps are read from $TANDEM_BENCH_DATA (raw float64 files, row by
// row from the lowest y, written by bench/peer_raster.py so that the peer
// runs on the same data); without it, the same kind of maps are made here.
// Each iteration starts from the original contents (restored untimed).
#include "Raster.h"

#include <benchmark/benchmark.h>

#include <TDirectory.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kN = 850, kBig = 1000;
constexpr double kSize = 8.5; // mm

std::vector<double> make(const char *name, int n);

/// Raw maps by name: "map850", "map1000", "mask850", "add850", "speckle850".
std::vector<double> loadOrMake(const char *name, int n)
{
   std::vector<double> v((size_t)n * n);
   if (const char *dir = std::getenv("TANDEM_BENCH_DATA")) {
      const std::string path = std::string(dir) + "/" + name + ".f64";
      FILE *f = std::fopen(path.c_str(), "rb");
      if (!f || std::fread(v.data(), sizeof(double), v.size(), f) != v.size()) {
         std::fprintf(stderr, "bench_raster: cannot read %s\n", path.c_str());
         std::exit(2);
      }
      std::fclose(f);
      return v;
   }
   return make(name, n);
}

/// The same kind of map, made here.
std::vector<double> make(const char *name, int n)
{
   std::vector<double> v((size_t)n * n);
   std::mt19937 g(std::hash<std::string>()(name));
   std::normal_distribution<double> noise(0, 1);
   for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
         const double x = (i + 0.5) * kSize / n, y = (j + 0.5) * kSize / n;
         const double r = std::hypot(x - 4.25, y - 4.25);
         double val = 1 + 0.5 * std::sin(2 * M_PI * x / 3) * std::cos(2 * M_PI * y / 4) + 0.1 * noise(g);
         if (!std::strcmp(name, "mask850"))
            val = r < 3.5 ? 1 : 0;
         if (!std::strcmp(name, "speckle850"))
            val = val + 0.2 * noise(g) > 1.05 ? val : 0;
         v[(size_t)j * n + i] = r < 3.9 ? val : 0;
      }
   return v;
}

/// A Raster over [0, 8.5] mm square holding the raw map.
std::unique_ptr<Raster> raster(const std::vector<double> &v, int n, const char *name)
{
   TDirectory::TContext ctx(nullptr);
   TH2D h(name, name, n, 0, kSize, n, 0, kSize);
   auto r = std::make_unique<Raster>(h);
   double *a = r->GetArray();
   for (int j = 0; j < n; ++j)
      std::memcpy(a + (size_t)(n + 2) * (j + 1) + 1, v.data() + (size_t)j * n, sizeof(double) * n);
   r->ResetStats();
   return r;
}

struct Data {
   std::vector<double> map = loadOrMake("map850", kN), big = loadOrMake("map1000", kBig),
                       mask = loadOrMake("mask850", kN), add = loadOrMake("add850", kN),
                       speckle = loadOrMake("speckle850", kN);
   std::unique_ptr<Raster> rMap = raster(map, kN, "map"), rBig = raster(big, kBig, "big"),
                           rMask = raster(mask, kN, "mask"), rAdd = raster(add, kN, "add"),
                           rSpeckle = raster(speckle, kN, "speckle");
};

Data &data()
{
   static Data d;
   return d;
}

/// Runs op on a working copy of `from`, restoring its contents (untimed)
/// before every iteration.
template <class Op>
void run(benchmark::State &state, const Raster &from, Op op)
{
   Raster work(from);
   work.SetDirectory(nullptr);
   const int n = from.GetNcells();
   // One untimed run first: the transforms' working image is made once per
   // thread and size, like any buffer a long session has already.
   op(work);
   for (auto _ : state) {
      state.PauseTiming();
      std::memcpy(work.GetArray(), from.GetArray(), sizeof(double) * n);
      state.ResumeTiming();
      op(work);
      benchmark::ClobberMemory();
   }
}

void BM_Copy(benchmark::State &state)
{
   const std::vector<double> &src = data().map;
   std::vector<double> dst(src.size());
   for (auto _ : state) {
      std::memcpy(dst.data(), src.data(), sizeof(double) * src.size());
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
   }
}

void BM_Shift(benchmark::State &state)
{
   run(state, *data().rMap, [](Raster &r) { r.Shift(0.1234, -0.0567, 0.0); });
}
void BM_Rotate(benchmark::State &state)
{
   run(state, *data().rMap, [](Raster &r) { r.Rotate(0, 4.25, 4.25, 0.3); });
}
void BM_Rescale(benchmark::State &state)
{
   run(state, *data().rMap, [](Raster &r) { r.Rescale(1.1, 0.95, 1.0); });
}
void BM_Resample(benchmark::State &state)
{
   run(state, *data().rMap, [](Raster &r) { r.Resample(data().rBig.get()); });
}
void BM_Threshold(benchmark::State &state)
{
   run(state, *data().rMap, [](Raster &r) { r.Threshold(1.0, 0.0); });
}
/// A typical clean-up: the level below which 5 % of the plate's pixels lie
/// (the excluded pixels, 0 already, stay 0), taken from the map itself.
void BM_ThresholdFew(benchmark::State &state)
{
   std::vector<double> inside;
   for (double v : data().map)
      if (v != 0)
         inside.push_back(v);
   std::nth_element(inside.begin(), inside.begin() + inside.size() / 20, inside.end());
   const double level = inside.empty() ? 0.0 : inside[inside.size() / 20];
   run(state, *data().rMap, [level](Raster &r) { r.Threshold(level, 0.0); });
}
void BM_Flood(benchmark::State &state)
{
   const double inf = std::numeric_limits<double>::infinity();
   run(state, *data().rMap, [inf](Raster &r) { benchmark::DoNotOptimize(r.Flood(2.0, -inf, -inf, inf, inf)); });
}
void BM_Mask(benchmark::State &state)
{
   run(state, *data().rMap, [](Raster &r) { r.Mask(data().rMask.get(), 0, 0.0); });
}
void BM_Add(benchmark::State &state)
{
   run(state, *data().rMap, [](Raster &r) { r.Add(data().rAdd.get(), 0.5); });
}
void BM_Despeckle0(benchmark::State &state)
{
   int islands = 0;
   run(state, *data().rSpeckle, [&](Raster &r) { islands = r.Despeckle(0); });
   state.counters["islands"] = islands;
}
void BM_Despeckle50(benchmark::State &state)
{
   int left = 0;
   run(state, *data().rSpeckle, [&](Raster &r) { left = r.Despeckle(50); });
   state.counters["islands"] = left;
}

/// A map of n x n pixels over the same 8.5 mm (made here; the sizes other
/// than 850 have no peer), kept per size.
const Raster &sized(int n)
{
   static std::map<int, std::unique_ptr<Raster>> maps;
   auto &m = maps[n];
   if (!m) {
      const std::string name = n == kN ? "map850" : "sized" + std::to_string(n);
      m = raster(n == kN ? data().map : make(name.c_str(), n), n, name.c_str());
   }
   return *m;
}

void BM_CopyN(benchmark::State &state)
{
   const Raster &m = sized((int)state.range(0));
   std::vector<double> dst(m.GetNcells());
   for (auto _ : state) {
      std::memcpy(dst.data(), m.GetArray(), sizeof(double) * dst.size());
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
   }
   state.counters["pixels"] = (double)state.range(0) * state.range(0);
}
/// The copy a cached getmap hands out: Raster's copy constructor.
void BM_RasterCopyN(benchmark::State &state)
{
   const Raster &m = sized((int)state.range(0));
   TDirectory::TContext none(nullptr);
   for (auto _ : state) {
      Raster copy(m);
      benchmark::DoNotOptimize(copy.GetArray());
   }
   state.counters["pixels"] = (double)state.range(0) * state.range(0);
}
void BM_ShiftN(benchmark::State &state)
{
   run(state, sized((int)state.range(0)), [](Raster &r) { r.Shift(0.1234, -0.0567, 0.0); });
}
void BM_RotateN(benchmark::State &state)
{
   run(state, sized((int)state.range(0)), [](Raster &r) { r.Rotate(0, 4.25, 4.25, 0.3); });
}
void BM_RescaleN(benchmark::State &state)
{
   run(state, sized((int)state.range(0)), [](Raster &r) { r.Rescale(1.1, 0.95, 1.0); });
}
/// Resample from a map of 1000/850 times the pixels a side.
void BM_ResampleN(benchmark::State &state)
{
   const int n = (int)state.range(0), big = n * kBig / kN;
   static std::map<int, std::unique_ptr<Raster>> sources;
   auto &src = sources[n];
   if (!src)
      src = raster(n == kN ? data().big : make(("big" + std::to_string(big)).c_str(), big), big, "source");
   const Raster *from = src.get();
   run(state, sized(n), [from](Raster &r) { r.Resample(from); });
}

} // namespace

BENCHMARK(BM_CopyN)->Arg(425)->Arg(850)->Arg(1700)->Arg(3400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RasterCopyN)->Arg(425)->Arg(850)->Arg(1700)->Arg(3400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShiftN)->Arg(425)->Arg(850)->Arg(1700)->Arg(3400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RotateN)->Arg(425)->Arg(850)->Arg(1700)->Arg(3400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RescaleN)->Arg(425)->Arg(850)->Arg(1700)->Arg(3400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleN)->Arg(425)->Arg(850)->Arg(1700)->Arg(3400)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shift)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rotate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rescale)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Threshold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThresholdFew)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flood)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mask)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Add)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Despeckle0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Despeckle50)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
