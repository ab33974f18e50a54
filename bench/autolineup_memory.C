// Memory over a long session of automatic alignments: a small generated pair
// (150 x 150 raw pixels and grid) with "c1" open, member 2 put back at the
// identity and aligned N times after 20 warm-up calls; prints the growth of
// the resident memory and the time per call.
//   ./tandem -b -l -q 'bench/autolineup_memory.C(500)'
#include "../sample/PlatePair.h"

void autolineup_memory(int n = 500)
{
   auto rss = [] {
      ProcInfo_t p;
      gSystem->GetProcInfo(&p);
      return p.fMemResident; // kB
   };
   const TString dir = gSystem->TempDirectory() + TString("/tandem-alignmem");
   gSystem->mkdir(dir, true);
   platepair::PairSetup s;
   s.n = 150;
   s.rotDeg = 1;
   s.dx = 0.1;
   s.chiDeg = 2;
   platepair::writePair(s, dir.Data());
   Tandem t("t", "repeated alignments");
   t.setresol(150, 150);
   t.select(0, dir + "/member0.root");
   t.select(1, dir + "/member1.root");
   t.draw("hmu");
   auto again = [&] {
      t.fXshift[1] = t.fYshift[1] = t.fRotation[1] = 0;
      t.fXscale[1] = t.fYscale[1] = 1;
      t.fChi[0] = t.fChi[1] = 0;
      t.autolineup("hmu");
   };
   std::cout.flush();
   const int saved = dup(1);
   freopen("/dev/null", "w", stdout); // the summary lines
   for (int k = 0; k < 20; ++k)
      again();
   const long before = rss();
   TStopwatch w;
   for (int k = 0; k < n; ++k)
      again();
   const double each = w.RealTime() / n;
   fflush(stdout);
   dup2(saved, 1);
   printf("autolineup with c1 open: resident memory grew %ld kB over %d calls (%.3f s a call); target < 5000 kB over 500\n",
          rss() - before, n, each);
}
