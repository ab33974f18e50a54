// How much memory the process can still have (see MemoryProbe.h).
#include "MemoryProbe.h"

#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>

namespace analysis {

namespace {

// A "Key:   value kB" field of a /proc file, in bytes; -1 when missing.
Long64_t procField(const char *path, const char *key)
{
   std::ifstream in(path);
   std::string line;
   const std::string k = std::string(key) + ":";
   while (std::getline(in, line))
      if (line.compare(0, k.size(), k) == 0) {
         std::istringstream s(line.substr(k.size()));
         Long64_t kb = -1;
         s >> kb;
         return kb < 0 ? -1 : kb * 1024;
      }
   return -1;
}

// Room left under a resource limit, given what is in use; -1 when unlimited
// or unknown.
Long64_t roomUnder(int resource, Long64_t used)
{
   rlimit rl{};
   if (getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || used < 0)
      return -1;
   const Long64_t limit = rl.rlim_cur > static_cast<rlim_t>(LLONG_MAX) ? LLONG_MAX : Long64_t(rl.rlim_cur);
   return limit > used ? limit - used : 0;
}

Long64_t smallerKnown(Long64_t a, Long64_t b)
{
   if (a < 0)
      return b;
   if (b < 0)
      return a;
   return a < b ? a : b;
}

} // namespace

Long64_t MemoryAvailable()
{
   Long64_t system = procField("/proc/meminfo", "MemAvailable");
   const Long64_t swap = procField("/proc/meminfo", "SwapFree");
   if (system >= 0 && swap > 0)
      system += swap;
   const Long64_t as = roomUnder(RLIMIT_AS, procField("/proc/self/status", "VmSize"));
   const Long64_t data = roomUnder(RLIMIT_DATA, procField("/proc/self/status", "VmData"));
   return smallerKnown(system, smallerKnown(as, data));
}

} // namespace analysis
