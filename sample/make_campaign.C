// Writes a small generated measurement campaign: nplates pairs of input files,
// DIR/pNN/member0.root and DIR/pNN/member1.root, each pair a plate of
// PlatePair.h on a raw grid of n x n pixels, with member 1's transform and the
// chi angle varying from plate to plate (inside the automatic alignment's
// capture range), and DIR/truth.csv with the true values of each plate.
//
//   ./tandem -b -l -q 'sample/make_campaign.C("out/campaign", 6, 120)'
//
// Fixed seeds: the same files on every run.
#include "PlatePair.h"

#include <TSystem.h>

#include <cmath>
#include <cstdio>
#include <string>

void make_campaign(const char *dir = "out/campaign", int nplates = 6, int n = 120)
{
   gSystem->mkdir(dir, kTRUE);
   const std::string d(dir);
   FILE *t = std::fopen((d + "/truth.csv").c_str(), "w");
   std::fprintf(t, "plate,xshift_mm,yshift_mm,rotation_deg,zoom,chi_deg\n");
   for (int k = 0; k < nplates; ++k) {
      platepair::PairSetup s;
      s.n = n;
      s.disk = k % 3 != 2;
      s.dx = 0.12 * std::sin(1.7 * k + 0.3);
      s.dy = -0.10 * std::cos(1.3 * k + 0.5);
      s.rotDeg = 1.5 * std::sin(0.9 * k + 1.1);
      s.zoom = 1 + 0.006 * std::cos(0.7 * k);
      s.chiDeg = 2.0 + 1.5 * std::sin(1.1 * k);
      s.noise = 0.3;
      s.seed = 5000 + 2 * k;
      char name[32];
      std::snprintf(name, sizeof name, "p%02d", k + 1);
      const std::string pd = d + "/" + name;
      gSystem->mkdir(pd.c_str(), kTRUE);
      platepair::writePair(s, pd);
      std::fprintf(t, "%s,%.6f,%.6f,%.6f,%.6f,%.6f\n", name, s.dx, s.dy, s.rotDeg, s.zoom, s.chiDeg);
   }
   std::fclose(t);
   std::printf("campaign of %d plates written to %s\n", nplates, dir);
}
