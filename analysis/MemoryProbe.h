// How much memory the process can still have, for refusing work that would
// not fit before it is tried. Reads /proc and the resource limits; prints
// nothing.
#ifndef TANDEM_ANALYSIS_MEMORYPROBE_H
#define TANDEM_ANALYSIS_MEMORYPROBE_H

#include <Rtypes.h>

namespace analysis {

/// Bytes of memory the process can still get: the smaller of what the
/// system has to give (MemAvailable plus SwapFree in /proc/meminfo) and the
/// room left under the process's address-space and data-size limits
/// (RLIMIT_AS against VmSize, RLIMIT_DATA against VmData). -1 when none of
/// these can be read (then no limit is assumed).
///   if (bytes > analysis::MemoryAvailable()) ... refuse ...
Long64_t MemoryAvailable();

} // namespace analysis

#endif
