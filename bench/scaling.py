#!/usr/bin/env python3
"""How the pair's steps grow with the number of pixels.

The sample's plate (sample/make_sample.C: a bowed disk with a local bump,
member 1 shifted, turned and zoomed) is made with raw maps of N x N pixels
for every N, and the common grid is set to the same N x N: the same
map at every size. Each step runs in a process of its own (./tandem -b),
after the steps it needs (select both members; cleanup of both and the "hmu"
maps for fitchi, divergence and surface), which are not timed:

    cleanup     t.cleanup(0)
    getmap      t.getmap(0, "hmu") after cleanup (the first, uncached call)
    fitchi      t.fitchi(x, y) on the two "hmu" maps
    autolineup  t.autolineup("hmu") after cleanup, member 2 from the identity
    divergence  t.divergence(x, y)
    surface     t.surface(x, y)

For each step and size it prints the wall time of the step alone, the peak
resident memory of the process during the step (the high-water mark reset
just before it, /proc/self/clear_refs) and how much that is above the memory
held before the step, then the growth per 4x pixels (time at N over time at
N / 2: 4.0 is linear) and the target at 3400 x 3400 where there is one.

With --grid N the common grid stays N x N while the raw maps grow (what
grows with the detector alone, e.g. --grid 850 --steps autolineup,fitchi).

Usage: python bench/scaling.py [--sizes 425,850,1700,3400] [--steps ...] [--grid N]
Run with the project's environment (. scripts/env.sh).
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STEPS = ["cleanup", "getmap", "fitchi", "divergence", "surface", "autolineup"]
TARGET_3400 = {"cleanup": 3.0, "surface": 3.0, "autolineup": 10.0}  # seconds, grid to match
TARGET_GRID850 = {"autolineup": 2.0, "fitchi": 0.5}  # seconds at any raw size up to 1700, grid 850

STEP = r'''#include <TStopwatch.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
/// VmRSS or VmHWM of this process in MB.
double memoryMB(const char *key)
{
   std::ifstream in("/proc/self/status");
   std::string line;
   while (std::getline(in, line))
      if (line.rfind(key, 0) == 0)
         return std::atof(line.c_str() + std::strlen(key) + 1) / 1024.0;
   return -1;
}
void run_step(const char *dir, int n, const char *step)
{
   Tandem t("s", "scaling");
   t.setresol(n, n);
   t.select(0, Form("%s/member0.root", dir));
   t.select(1, Form("%s/member1.root", dir));
   const std::string s = step;
   Raster *x = nullptr, *y = nullptr;
   if (s != "cleanup") {
      t.cleanup(0);
      t.cleanup(1);
   }
   if (s != "cleanup" && s != "getmap" && s != "autolineup") {
      x = t.getmap(0, "hmu");
      y = t.getmap(1, "hmu");
   }
   const double before = memoryMB("VmRSS:");
   { std::ofstream("/proc/self/clear_refs") << "5"; } // resets the high-water mark
   TStopwatch w;
   w.Start();
   if (s == "cleanup")
      t.cleanup(0);
   else if (s == "getmap")
      t.getmap(0, "hmu");
   else if (s == "fitchi")
      t.fitchi(x, y);
   else if (s == "divergence")
      t.divergence(x, y);
   else if (s == "surface")
      t.surface(x, y);
   else if (s == "autolineup")
      t.autolineup("hmu");
   w.Stop();
   printf("@step %s %d %.4f %.1f %.1f\n", step, n, w.RealTime(), memoryMB("VmHWM:"), before);
}
'''


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="425,850,1700,3400")
    ap.add_argument("--steps", default=",".join(STEPS))
    ap.add_argument("--grid", type=int, default=0, help="common grid N x N for every size (0: the raw size)")
    args = ap.parse_args()
    sizes = [int(v) for v in args.sizes.split(",")]
    steps = args.steps.split(",")
    tandem = os.path.join(TOP, "tandem")
    res = {}
    with tempfile.TemporaryDirectory(prefix="tandem-scaling-") as tmp:
        with open(os.path.join(tmp, "run_step.C"), "w") as f:
            f.write(STEP)
        env = dict(os.environ)
        make = os.path.join(TOP, "sample", "make_sample.C")
        for n in sizes:
            d = os.path.join(tmp, str(n))
            os.makedirs(d)
            subprocess.run([tandem, "-b", "-l", "-q", f'{make}("{d}", {n})'], cwd=tmp, env=env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for s in steps:
                g = args.grid or n
                out = subprocess.run([tandem, "-b", "-l", "-q", f'run_step.C("{d}", {g}, "{s}")'], cwd=tmp,
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
                m = re.search(r"@step (\S+) (\d+) (\S+) (\S+) (\S+)", out)
                res[s, n] = tuple(float(v) for v in m.groups()[2:]) if m else None
    print("time of each step alone (s), peak resident memory during it (MB) and its rise above the memory held "
          "before; growth: time at N over time at N/2 (4.0 = linear per pixel)"
          + (f"; raw maps N x N, common grid {args.grid} x {args.grid}" if args.grid else ""))
    head = f"{'step':<11}" + "".join(f"{str(n) + '^2':>24}" for n in sizes) + "".join(
        f"{'x' + str(n):>8}" for n in sizes[1:]) + f"{'target':>9}"
    print(head)
    for s in steps:
        cells, growth = "", ""
        for k, n in enumerate(sizes):
            r = res.get((s, n))
            cells += f"{r[0]:>9.3f} s {r[1]:>6.0f} +{r[1] - r[2]:>5.0f} MB" if r else f"{'failed':>24}"
            if k:
                p = res.get((s, sizes[k - 1]))
                growth += f"{r[0] / p[0]:>8.1f}" if r and p and p[0] > 0 else f"{'-':>8}"
        if args.grid == 850:
            target = f"{TARGET_GRID850[s]:>7.1f} s" if s in TARGET_GRID850 else f"{'':>9}"
        else:
            target = f"{TARGET_3400[s]:>7.1f} s" if s in TARGET_3400 and 3400 in sizes and not args.grid else f"{'':>9}"
        print(f"{s:<11}{cells}{growth}{target}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
