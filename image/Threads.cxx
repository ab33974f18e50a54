// The thread count of image/Threads.h.
#include "Threads.h"

#include <cstdlib>

int image::ThreadsFor(long pieces, long minPieces)
{
   int n = 0;
   if (const char *e = std::getenv("TANDEM_THREADS")) {
      char *end = nullptr;
      const long v = std::strtol(e, &end, 10);
      if (end != e && *end == '\0' && v >= 1)
         n = (int)std::min(v, 256L);
   }
   if (n == 0)
      n = (int)std::max(1u, std::thread::hardware_concurrency());
   const long most = std::max(1L, pieces / std::max(1L, minPieces));
   return (int)std::min<long>(n, most);
}
