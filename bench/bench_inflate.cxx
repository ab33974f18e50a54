// Decompression of one of ROOT's zlib blocks of a map record (the largest
// ROOT writes: 16 MB out), on one thread: ROOT's R__unzip against the
// library's inflateBlock (libdeflate), the same bytes. A 1440 x 1440 map,
// smooth with noise as measured maps are, written by ROOT at its default
// zlib level. Run with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true so that both see the same load.
#include "TandemMaps.h"

#include <RZip.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TH2D.h>
#include <TKey.h>
#include <TRandom3.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

// The first compressed block of the map's record: its bytes (ROOT's 9-byte
// header first) and its decompressed size.
struct Block {
   std::vector<unsigned char> bytes;
   int nout = 0;
};

const Block &block()
{
   static Block b = [] {
      Block r;
      char tmpl[] = "/tmp/tandem-bench-XXXXXX";
      const std::string dir = mkdtemp(tmpl), path = dir + "/raw.root";
      {
         TDirectory::TContext keep(nullptr);
         TH2D h("hmu", "mu", 1440, -0.5, 9, 1440, -0.5, 9);
         TRandom3 rnd(7);
         for (int j = 1; j <= 1440; ++j)
            for (int i = 1; i <= 1440; ++i) {
               const double x = h.GetXaxis()->GetBinCenter(i), y = h.GetYaxis()->GetBinCenter(j);
               h.SetBinContent(i, j, 100 + 20 * std::sin(x) * std::cos(y) + rnd.Gaus(0, 1));
            }
         TFile f(path.c_str(), "RECREATE", "", 101);
         h.Write();
      }
      TFile f(path.c_str());
      TKey *key = f.GetKey("hmu");
      std::vector<unsigned char> record(key->GetNbytes());
      if (f.ReadBuffer(reinterpret_cast<char *>(record.data()), key->GetSeekKey(), key->GetNbytes()))
         std::abort();
      int nin = 0, nout = 0;
      if (R__unzip_header(&nin, record.data() + key->GetKeylen(), &nout) != 0)
         std::abort();
      r.bytes.assign(record.begin() + key->GetKeylen(), record.begin() + key->GetKeylen() + nin);
      r.nout = nout;
      unlink(path.c_str());
      rmdir(dir.c_str());
      return r;
   }();
   return b;
}

void BM_BlockRUnzip(benchmark::State &state)
{
   const Block &b = block();
   std::vector<unsigned char> out(b.nout);
   for (auto _ : state) {
      int nin = (int)b.bytes.size(), nout = b.nout, got = 0;
      R__unzip(&nin, const_cast<unsigned char *>(b.bytes.data()), &nout, out.data(), &got);
      if (got != b.nout)
         state.SkipWithError("R__unzip failed");
      benchmark::DoNotOptimize(out.data());
   }
   state.SetBytesProcessed(state.iterations() * (int64_t)b.nout);
}

void BM_BlockLibdeflate(benchmark::State &state)
{
   const Block &b = block();
   if (!tandem_detail::haveFastInflate()) {
      state.SkipWithError("built without libdeflate");
      return;
   }
   std::vector<unsigned char> out(b.nout);
   for (auto _ : state) {
      if (!tandem_detail::inflateBlock(b.bytes.data(), (int)b.bytes.size(), out.data(), b.nout))
         state.SkipWithError("inflateBlock refused the block");
      benchmark::DoNotOptimize(out.data());
   }
   state.SetBytesProcessed(state.iterations() * (int64_t)b.nout);
}

} // namespace

BENCHMARK(BM_BlockRUnzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlockLibdeflate)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
