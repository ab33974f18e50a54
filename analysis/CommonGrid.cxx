// The common grid value and the memory the process can still have.
#include "CommonGrid.h"

#include <TDirectory.h>
#include <TH2D.h>

#include <climits>
#include <cstdarg>
#include <cmath>
#include <cstdio>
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

constexpr Long64_t kMaxCells = INT_MAX; // a ROOT histogram counts its cells in an int
constexpr double kBytesPerCell = sizeof(double);

} // namespace

std::string Format(const char *fmt, ...)
{
   char text[512];
   va_list ap;
   va_start(ap, fmt);
   std::vsnprintf(text, sizeof text, fmt, ap);
   va_end(ap);
   return text;
}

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

std::string FormatBytes(double bytes)
{
   if (bytes >= 1e9)
      return Format("%.1f GB", bytes / 1e9);
   if (bytes >= 1e6)
      return Format("%.1f MB", bytes / 1e6);
   if (bytes >= 1e3)
      return Format("%.1f kB", bytes / 1e3);
   return Format("%.0f B", bytes);
}

bool CommonGrid::CheckCounts(int nx, int ny, int maps, std::string *why)
{
   if (nx < 1 || ny < 1) {
      *why = Format("%s bin count %d is below 1", nx < 1 ? "x" : "y", nx < 1 ? nx : ny);
      return false;
   }
   const Long64_t cells = (Long64_t(nx) + 2) * (Long64_t(ny) + 2);
   const double perMap = kBytesPerCell * double(cells);
   if (cells > kMaxCells) {
      *why = Format("grid of %d x %d pixels needs %lld cells (%s a map), more than a map can hold (%lld cells)",
                    nx, ny, cells, FormatBytes(perMap).c_str(), kMaxCells);
      return false;
   }
   const Long64_t available = MemoryAvailable();
   if (available >= 0 && perMap * maps > double(available)) {
      *why = Format("grid of %d x %d pixels needs %s of memory (%d map%s of %s), only %s available", nx, ny,
                    FormatBytes(perMap * maps).c_str(), maps, maps == 1 ? "" : "s", FormatBytes(perMap).c_str(),
                    FormatBytes(double(available)).c_str());
      return false;
   }
   return true;
}

bool CommonGrid::CheckRange(const char *axis, double lower, double upper, std::string *why)
{
   if (!std::isfinite(upper)) {
      *why = Format("upper %s edge %g is not a finite number", axis, upper);
      return false;
   }
   if (!std::isfinite(lower)) {
      *why = Format("lower %s edge %g is not a finite number", axis, lower);
      return false;
   }
   if (!(lower < upper)) {
      *why = Format("lower %s edge %g is not below upper %s edge %g", axis, lower, axis, upper);
      return false;
   }
   return true;
}

bool CommonGrid::Make(int nx, int ny, double x0, double x1, double y0, double y1, int maps, CommonGrid *grid,
                      std::string *why)
{
   if (!CheckCounts(nx, ny, maps, why) || !CheckRange("x", x0, x1, why) || !CheckRange("y", y0, y1, why))
      return false;
   grid->fNx = nx;
   grid->fNy = ny;
   grid->fX0 = x0;
   grid->fX1 = x1;
   grid->fY0 = y0;
   grid->fY1 = y1;
   return true;
}

bool CommonGrid::Of(const int resol[2], const double xrange[2], const double yrange[2], int maps, CommonGrid *grid,
                    std::string *why)
{
   if (resol[0] < 1 || resol[1] < 1) {
      *why = Format("grid of %d x %d pixels has no pixels", resol[0], resol[1]);
      return false;
   }
   std::string range;
   if (!CheckRange("x", xrange[0], xrange[1], &range) || !CheckRange("y", yrange[0], yrange[1], &range)) {
      *why = Format("grid range [%g, %g] x [%g, %g] mm is empty", xrange[0], xrange[1], yrange[0],
                    yrange[1]);
      return false;
   }
   return Make(resol[0], resol[1], xrange[0], xrange[1], yrange[0], yrange[1], maps, grid, why);
}

std::unique_ptr<TH2D> CommonGrid::Histogram(const char *name, const char *title) const
{
   TDirectory::TContext detached(nullptr);
   auto h = std::make_unique<TH2D>(name, title, fNx, fX0, fX1, fNy, fY0, fY1);
   h->SetDirectory(nullptr);
   return h;
}

} // namespace analysis
