// The common grid value.
#include "CommonGrid.h"
#include "MemoryProbe.h"
#include "Messages.h"

#include <TDirectory.h>
#include <TH2D.h>

#include <climits>
#include <cmath>
#include <string>

namespace analysis {

namespace {

constexpr Long64_t kMaxCells = INT_MAX; // a ROOT histogram counts its cells in an int
// A TH2D stores one double per cell; errors kept through Sumw2 would come on top and are not
// counted here.
constexpr double kBytesPerCell = sizeof(double);

} // namespace

bool CommonGrid::CheckCounts(int nx, int ny, int maps, std::string *why)
{
   if (nx < 1 || ny < 1) {
      *why = Format("%s bin count %d is below 1", nx < 1 ? "x" : "y", nx < 1 ? nx : ny);
      return false;
   }
   // The 2 added per axis are the underflow and overflow bins. Widening before the addition keeps
   // a bin count near INT_MAX from overflowing, and the product of two such counts still fits 64
   // bits. The largest square grid to pass the next test is 46338 x 46338: 46340 squared is
   // 2147395600, while 46341 squared exceeds INT_MAX.
   const Long64_t cells = (Long64_t(nx) + 2) * (Long64_t(ny) + 2);
   const double perMap = kBytesPerCell * double(cells);
   if (cells > kMaxCells) {
      *why = Format("grid of %d x %d pixels needs %lld cells (%s a map), more than a map can hold (%lld cells)",
                    nx, ny, cells, FormatBytes(perMap).c_str(), kMaxCells);
      return false;
   }
   const Long64_t available = MemoryAvailable();
   // A negative answer from the probe skips this test, so the grid then passes on its cell count
   // alone.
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
   // Both edges are finite by now, so this rejects just reversed and equal edges.
   if (!(lower < upper)) {
      *why = Format("lower %s edge %g is not below upper %s edge %g", axis, lower, axis, upper);
      return false;
   }
   return true;
}

bool CommonGrid::Make(int nx, int ny, double x0, double x1, double y0, double y1, int maps, CommonGrid *grid,
                      std::string *why)
{
   // The first failing check stops the chain, so *why holds its text and the grid keeps its old
   // values.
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
   // Receives the per-axis text, which is dropped in favour of one naming both ranges.
   std::string range;
   if (!CheckRange("x", xrange[0], xrange[1], &range) || !CheckRange("y", yrange[0], yrange[1], &range)) {
      *why = Format("grid range [%g, %g] x [%g, %g] mm is empty", xrange[0], xrange[1], yrange[0],
                    yrange[1]);
      return false;
   }
   // Make repeats the checks above; what can still fail is the cell count or the memory.
   return Make(resol[0], resol[1], xrange[0], xrange[1], yrange[0], yrange[1], maps, grid, why);
}

std::unique_ptr<TH2D> CommonGrid::Histogram(const char *name, const char *title) const
{
   // With no current directory during construction, ROOT does not register the histogram, so the
   // unique_ptr is its sole owner and an equal name elsewhere does not clash. The previous
   // directory returns at scope exit.
   TDirectory::TContext detached(nullptr);
   auto h = std::make_unique<TH2D>(name, title, fNx, fX0, fX1, fNy, fY0, fY1);
   h->SetDirectory(nullptr);
   return h;
}

} // namespace analysis
