// Sharing independent pieces of work among threads, for the steps that a
// user waits for at the prompt (reading a large map, painting it). The
// number of threads follows the environment variable TANDEM_THREADS as the
// Raster transforms do (a number >= 1, read at every call), else the
// machine's cores. Every piece is computed by one thread from its own input
// into its own output, so results are the same whatever the thread count.
#ifndef TANDEM_IMAGE_THREADS_H
#define TANDEM_IMAGE_THREADS_H

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace image {

/// The threads for `pieces` pieces of work of which each thread should get
/// at least `minPieces`: TANDEM_THREADS when it is a number >= 1 (at most
/// 256), otherwise the machine's cores; never more than pieces / minPieces,
/// never fewer than 1.
int ThreadsFor(long pieces, long minPieces = 1);

/// Runs body(k) once for every k in 0 .. n - 1 on `threads` threads (the
/// calling one among them), the pieces handed out in turn. body must write
/// only what piece k owns. Returns when all are done.
template <class Body>
void ParallelFor(int n, int threads, Body body)
{
   threads = std::max(1, std::min(threads, n));
   if (threads <= 1) {
      for (int k = 0; k < n; ++k)
         body(k);
      return;
   }
   std::atomic<int> next{0};
   auto work = [&] {
      for (int k; (k = next++) < n;)
         body(k);
   };
   std::vector<std::thread> pool;
   pool.reserve(threads - 1);
   for (int t = 1; t < threads; ++t)
      pool.emplace_back(work);
   work();
   for (std::thread &t : pool)
      t.join();
}

} // namespace image

#endif
