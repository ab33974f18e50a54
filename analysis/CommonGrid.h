// The pair's common pixel grid as a checked value. Part of the analysis layer: nothing here prints,
// draws or reads input; failures come back as texts for the caller to show.
#ifndef TANDEM_ANALYSIS_COMMONGRID_H
#define TANDEM_ANALYSIS_COMMONGRID_H

#include <Rtypes.h>

#include <memory>
#include <string>

class TH2D;

namespace analysis {

/// The common grid: nx x ny pixels over [x0, x1] x [y0, y1] mm. Every value
/// of the type is usable (at least one pixel each way, finite ranges with the
/// lower edge below the upper one, a cell count that one ROOT histogram can
/// hold); the only way to get one is Make (or Of), which checks all of it.
class CommonGrid {
public:
   /// Pixels per production: the new image, its grid template, the one
   /// buffer of a geometric transform, the copy handed to the caller and
   /// the other member's image, which lives at the same time.
   static constexpr int kProductionMaps = 5;
   /// Maps of the grid that the heaviest method on it needs at once: the
   /// height map (Tandem::surface, and fitchi, uncurl and zerocurl when they
   /// hand out a potential) peaks at 26 maps of its grid while the potential
   /// is solved (its peak resident size at 1000 x 1000 pixels; the test
   /// SurfaceMemory in tests/test_badinput.cxx runs it under a limit of
   /// this many maps), beside the two members' images and the caller's two copies of them.
   static constexpr int kHeaviestMaps = 30;

   /// Checks bin counts: both at least 1 ("x bin count 0 is below 1"), a cell
   /// count (nx + 2)(ny + 2), taken in 64 bits, of at most 2147483647 (what a
   /// ROOT histogram can address), and `maps` maps of 8 bytes a cell within
   /// MemoryAvailable(). Returns true when they pass; otherwise false with
   /// *why naming the size and the memory it needs, for example
   /// "grid of 30000 x 30000 pixels needs 36.0 GB of memory (5 maps of
   /// 7.2 GB), only 22.9 GB available". Allocates nothing.
   static bool CheckCounts(int nx, int ny, int maps, std::string *why);
   /// Checks one axis range: both edges finite ("upper x edge nan is not a
   /// finite number") and lower < upper ("lower x edge 10 is not below upper
   /// x edge 0"). `axis` is "x" or "y". Returns true when it passes.
   static bool CheckRange(const char *axis, double lower, double upper, std::string *why);

   /// Makes a grid from its parts after CheckCounts and both CheckRange;
   /// returns false (grid untouched, *why set) when any fails.
   ///   CommonGrid g; std::string why;
   ///   if (CommonGrid::Make(850, 850, 0, 8.5, 0, 8.5, 1, &g, &why)) { auto h = g.Histogram("hmap", ""); }
   static bool Make(int nx, int ny, double x0, double x1, double y0, double y1, int maps, CommonGrid *grid,
                    std::string *why);
   /// The grid of bin counts resol = {nx, ny} over xrange and yrange (the
   /// pair's public fields fResol, fXrange and fYrange, which a user may
   /// have set directly), checked as by Make; the texts for
   /// an empty grid or range are "grid of 0 x 850 pixels has no pixels" and
   /// "grid range [9, 8.5] x [0, 8.5] mm is empty".
   static bool Of(const int resol[2], const double xrange[2], const double yrange[2], int maps, CommonGrid *grid,
                  std::string *why);

   int Nx() const { return fNx; }
   int Ny() const { return fNy; }

   /// A new TH2D with this grid and the given name and title, attached to no
   /// directory. May throw std::bad_alloc (the caller reports it).
   std::unique_ptr<TH2D> Histogram(const char *name, const char *title) const;

private:
   int fNx = 1, fNy = 1;
   double fX0 = 0, fX1 = 1, fY0 = 0, fY1 = 1;
};

} // namespace analysis

#endif
