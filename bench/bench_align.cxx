// Automatic alignment: how fast autolineup is at 850 x 850 (Google
// Benchmark), and how close it comes to the truth on generated pairs.
//
//   bench_align [benchmark flags]        timings
//   bench_align --accuracy DIR [N [NOISE]]  errors against the truth on the
//        pairs of the table below (N noise realisations each, default 1;
//        slope noise NOISE urad, default 0.5);
//        also writes the pairs to DIR/<case>-<k>/ with truth.txt, for the
//        peers (bench/peer_align.py) to read the same files.
//   bench_align --cases DIR [SEEDS [NAME [--placed]]]  the case table (only the cases
//        whose name holds NAME when given, or with NAME "=a,b" the cases a
//        and b; "" for all) (outlines, fields, far turns,
//        defects, noise, unequal raw grids, zooms, chi): error and reported sigma of every
//        parameter per case and seed (default 3), and the coverage; with
//        --placed every seed also lays the plate anywhere on both members'
//        pixels (see placed), so the outlines' pixel steps vary from seed to
//        seed as they do from plate to plate
//   bench_align --figures DIR            uncurl's figure (rms of the per-pixel
//        curl) and the mean curl over the loop along a rotation scan
//   bench_align --time N DIR...          autolineup's wall time on pair folders
//        already written (member0.root, member1.root, e.g. by --cases): N runs
//        of each, folders alternating, the median per folder and the
//        transform found in full (to compare two builds' answers)
#include "../sample/PlatePair.h"
#include "Raster.h"
#include "PairAlignment.h"
#include "Tandem.h"
#include "support.h"

#include <TError.h>
#include <cstdint>
#include <TFile.h>
#include <TH1.h>
#include <TROOT.h>
#include <TRandom3.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using analysis::AffineMap;
using analysis::MemberTransform;
using analysis::AlignInput;
using analysis::AlignLimits;
using analysis::AlignResult;
using analysis::AlignPair;
using analysis::FootprintFromSum;
using analysis::MemberGeometry;
using analysis::WarpThrough;

namespace {

struct Case {
   const char *name;
   bool disk;
   double zoom, rotDeg, dx, dy, chiDeg;
};

// Member 1 zoomed, turned and shifted; the starting transform is always the
// identity, so these are also the distances the alignment has to cover.
const Case kCases[] = {
   {"square-small", false, 1.006, 1.2, 0.16, -0.12, 2.5},
   {"square-far", false, 0.96, -8.0, -0.7, 0.6, -1.5},
   {"disk-small", true, 1.006, 1.2, 0.16, -0.12, 2.5},
   {"disk-far", true, 1.04, 8.0, 0.6, 0.7, 1.0},
};

platepair::PairSetup setupOf(const Case &c, unsigned seed, double noise = 0.5)
{
   platepair::PairSetup s;
   s.disk = c.disk;
   s.zoom = c.zoom;
   s.rotDeg = c.rotDeg;
   s.dx = c.dx;
   s.dy = c.dy;
   s.chiDeg = c.chiDeg;
   s.noise = noise;
   s.seed = seed;
   return s;
}

std::string writeCase(const std::string &dir, const Case &c, int k, double noise)
{
   const std::string d = dir + "/" + c.name + "-" + std::to_string(k);
   std::string cmd = "mkdir -p '" + d + "'";
   if (std::system(cmd.c_str()) != 0)
      return "";
   const platepair::PairSetup s = setupOf(c, 1000 + 17 * k, noise);
   platepair::writePair(s, d);
   FILE *t = std::fopen((d + "/truth.txt").c_str(), "w");
   std::fprintf(t, "disk %d\nxshift_mm %.9f\nyshift_mm %.9f\nrotation_deg %.9f\nzoom %.9f\nchi_deg %.9f\n",
                (int)c.disk, c.dx, c.dy, c.rotDeg, c.zoom, c.chiDeg);
   std::fclose(t);
   return d;
}

struct Found {
   double figure, zoom, rotDeg, dx, dy, chiDeg, seconds;
   double centre = 0; // how far the found transform puts the plate's centre from the true place (mm)
};

/// The distance between where the found and the true transforms put the
/// raw position that truly shows the plate's centre.
double centreError(const Case &c, const Found &f)
{
   const AffineMap truth = MemberTransform{c.zoom, c.zoom, c.rotDeg * M_PI / 180, c.dx, c.dy}.Map();
   const AffineMap found = MemberTransform{f.zoom, f.zoom, f.rotDeg * M_PI / 180, f.dx, f.dy}.Map();
   double qx, qy, px, py;
   truth.Inverse().Apply(platepair::kXc, platepair::kYc, qx, qy);
   found.Apply(qx, qy, px, py);
   return std::hypot(px - platepair::kXc, py - platepair::kYc);
}

Found align(const std::string &d)
{
   Tandem t("bench", "autolineup");
   t.select(0, (d + "/member0.root").c_str());
   t.select(1, (d + "/member1.root").c_str());
   const auto t0 = std::chrono::steady_clock::now();
   Found f;
   std::string out = tst::captureStdout([&] { f.figure = t.autolineup("hmu"); });
   f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
   tst::closeAllFiles();
   f.zoom = t.fXscale[1];
   f.rotDeg = t.fRotation[1] * 180 / M_PI;
   f.dx = t.fXshift[1];
   f.dy = t.fYshift[1];
   f.chiDeg = t.fChi[0] * 180 / M_PI;
   if (f.figure < 0 || std::getenv("ALIGN_VERBOSE"))
      std::printf("   %s", out.c_str());
   return f;
}

int accuracy(const std::string &dir, int reps, double noise)
{
   std::printf("autolineup on generated pairs (noise %.2f urad, identity start), errors found - true:\n", noise);
   std::printf("%-14s %4s %11s %11s %11s %11s %11s %11s %8s %7s\n", "case", "k", "dx (mm)", "dy (mm)",
               "rot (deg)", "zoom", "chi (deg)", "centre (mm)", "figure", "time s");
   for (const Case &c : kCases) {
      std::vector<double> e[6];
      for (int k = 0; k < reps; ++k) {
         const std::string d = writeCase(dir, c, k, noise);
         const Found f = align(d);
         if (FILE *o = std::fopen((d + "/found.txt").c_str(), "w")) { // for the peers' table
            std::fprintf(o, "xshift_mm %.9f\nyshift_mm %.9f\nrotation_deg %.9f\nzoom %.9f\nchi_deg %.9f\nseconds %.6f\n",
                         f.dx, f.dy, f.rotDeg, f.zoom, f.chiDeg, f.seconds);
            std::fclose(o);
         }
         const double err[6] = {f.dx - c.dx,         f.dy - c.dy,          f.rotDeg - c.rotDeg,
                                f.zoom - c.zoom,     f.chiDeg - c.chiDeg,  centreError(c, f)};
         for (int p = 0; p < 6; ++p)
            e[p].push_back(err[p]);
         std::printf("%-14s %4d %11.6f %11.6f %11.5f %11.6f %11.5f %11.6f %8.4f %7.3f\n", c.name, k, err[0], err[1],
                     err[2], err[3], err[4], err[5], f.figure, f.seconds);
      }
      if (reps > 1) {
         std::printf("%-14s %4s", c.name, "rms");
         for (int p = 0; p < 6; ++p) {
            double s = 0;
            for (double v : e[p])
               s += v * v;
            std::printf(" %11.6f", std::sqrt(s / reps));
         }
         std::printf("\n");
      }
   }
   return 0;
}

// ---- Case table: defects, noise, grids; error against reported sigma ---------------

/// A case of the table: the pair (shape, transform, chi, noise, member 1's
/// raw grid) and a defect put into both maps after they are written.
struct TableCase {
   const char *name;
   bool disk;
   double zoom, rotDeg, dx, dy, chiDeg, noise;
   int n1;             // member 1's raw pixels per axis (425: equal grids)
   double outliers;    // fraction of the plate's pixels set to +-500 urad off
   bool scratch;       // a line of about 150 pixels, 200 urad off
   int n0 = 425;       // member 0's raw pixels per axis
   platepair::Shape shape = platepair::Shape::kDefault; // else the outline (disk picks the default's)
   platepair::Field field = platepair::Field::kBowBump;
};

using S = platepair::Shape;
using F = platepair::Field;

const TableCase kTable[] = {
   {"disk", true, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 425, 0, false},
   {"square", false, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 425, 0, false},
   {"disk-noise0.25", true, 1.006, 1.2, 0.16, -0.12, 2.5, 0.25, 425, 0, false},
   {"disk-noise2", true, 1.006, 1.2, 0.16, -0.12, 2.5, 2, 425, 0, false},
   {"disk-noise5", true, 1.006, 1.2, 0.16, -0.12, 2.5, 5, 425, 0, false},
   {"square-noise5", false, 1.006, 1.2, 0.16, -0.12, 2.5, 5, 425, 0, false},
   {"disk-grid400", true, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 400, 0, false},
   {"square-grid400", false, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 400, 0, false},
   {"disk-zoom0.95", true, 0.95, -3.0, 0.3, 0.2, 7.0, 0.5, 425, 0, false},
   {"square-zoom1.05", false, 1.05, 3.0, -0.3, 0.2, -8.0, 0.5, 425, 0, false},
   {"disk-chi9.5", true, 1.0, 2.0, 0.1, 0.1, 9.5, 0.5, 425, 0, false},
   {"square-turn90", false, 1.006, 90.7, 8.68, -0.07, 2.5, 0.5, 425, 0, false},
   {"square-turn180", false, 0.98, 179.0, 8.39, 8.44, -3.0, 0.5, 425, 0, false},
   {"square-turn-150", false, 1.02, -150.0, 5.94, 10.07, 4.0, 0.5, 425, 0, false},
   {"disk-turn90", true, 1.006, 90.7, 8.68, -0.07, 2.5, 0.5, 425, 0, false},
   {"disk-turn180", true, 0.98, 179.0, 8.39, 8.44, -3.0, 0.5, 425, 0, false},
   {"disk-turn-150", true, 1.02, -150.0, 5.94, 10.07, 4.0, 0.5, 425, 0, false},
   {"disk-noise5-turn90", true, 1.006, 90.7, 8.6774, -0.0229, 2.5, 5, 425, 0, false, 425, S::kDefault},
   {"disk-zoom0.9-turn180", true, 0.9, 179, 8.2412, 7.9577, -3, 0.5, 425, 0, false, 425, S::kDefault},
   {"disk-3bumps-scratch-turn-150", true, 1.02, -150, 5.9367, 10.1217, 4, 0.5, 425, 0, true, 425, S::kDefault, F::kThreeBumps},
   {"disk-raw850", true, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 850, 0, false, 850},
   {"square-raw1700", false, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 1700, 0, false, 1700},
   // coarse raw maps (200 x 200 pixels of 0.0425 mm: the work grid is the raw grid), and
   // member 1 coarser than member 0 (its raw grid coarser than the work grid)
   {"disk-raw200", true, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 200, 0, false, 200},
   {"disk-raw200-noise1", true, 1.006, 1.2, 0.16, -0.12, 2.5, 1, 200, 0, false, 200},
   {"disk-raw200-noise4", true, 1.006, 1.2, 0.16, -0.12, 2.5, 4, 200, 0, false, 200},
   {"square-raw200", false, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 200, 0, false, 200},
   {"square-raw200-noise1", false, 1.006, 1.2, 0.16, -0.12, 2.5, 1, 200, 0, false, 200},
   {"square-raw200-noise4", false, 1.006, 1.2, 0.16, -0.12, 2.5, 4, 200, 0, false, 200},
   {"disk-raw200-grid170", true, 1.006, 1.2, 0.16, -0.12, 2.5, 1, 170, 0, false, 200},
   {"disk-grid200", true, 1.006, 1.2, 0.16, -0.12, 2.5, 1, 200, 0, false, 425},
   {"square-grid200", false, 1.006, 1.2, 0.16, -0.12, 2.5, 1, 200, 0, false, 425},
   {"disk-noise1", true, 1.006, 1.2, 0.16, -0.12, 2.5, 1, 425, 0, false},
   {"disk-noise3.5", true, 1.006, 1.2, 0.16, -0.12, 2.5, 3.5, 425, 0, false},
   {"disk-outliers0.1%", true, 1.006, 3.0, 0.16, -0.12, 7.0, 0.5, 425, 0.001, false},
   {"disk-outliers1%", true, 1.006, 3.0, 0.16, -0.12, 7.0, 0.5, 425, 0.01, false},
   {"square-outliers1%", false, 1.006, 3.0, 0.16, -0.12, 7.0, 0.5, 425, 0.01, false},
   {"disk-scratch", true, 1.006, 3.0, 0.16, -0.12, 7.0, 0.5, 425, 0, true},
   {"square-scratch", false, 1.006, 3.0, 0.16, -0.12, 7.0, 0.5, 425, 0, true},
   // other outlines (bow with one bump)
   {"ellipse", false, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 425, 0, false, 425, S::kEllipse},
   {"rectangle", false, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 425, 0, false, 425, S::kRectangle},
   {"hexagon", false, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 425, 0, false, 425, S::kHexagon},
   {"flatdisk", false, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 425, 0, false, 425, S::kFlatDisk},
   {"chipped", false, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 425, 0, false, 425, S::kChipped},
   // turns far from the start, about the plate's centre (plus a small shift)
   {"hexagon-turn30", false, 1.006, 30.0, 2.7851, -1.6404, 2.5, 0.5, 425, 0, false, 425, S::kHexagon},
   {"rectangle-turn90", false, 0.995, 90.0, 8.5288, 0.1213, -3.0, 0.5, 425, 0, false, 425, S::kRectangle},
   {"flatdisk-turn180", false, 1.01, 180.0, 8.4425, 8.5925, 4.0, 0.5, 425, 0, false, 425, S::kFlatDisk},
   {"chipped-turn-150", false, 1.0, -150.0, 5.9056, 10.1556, 1.5, 0.5, 425, 0, false, 425, S::kChipped},
   {"ellipse-turn60", false, 1.006, 60.0, 5.9349, -1.6704, 2.5, 0.5, 425, 0, false, 425, S::kEllipse},
   // other fields
   {"disk-3bumps", true, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 425, 0, false, 425, S::kDefault, F::kThreeBumps},
   {"disk-cylinder", true, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 425, 0, false, 425, S::kDefault, F::kCylinder},
   {"disk-sphere", true, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 425, 0, false, 425, S::kDefault, F::kSphere},
   {"disk-saddle", true, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 425, 0, false, 425, S::kDefault, F::kSaddle},
   {"square-sphere", false, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 425, 0, false, 425, S::kDefault, F::kSphere},
   {"hexagon-saddle", false, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 425, 0, false, 425, S::kHexagon, F::kSaddle},
   {"rectangle-cylinder", false, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 425, 0, false, 425, S::kRectangle, F::kCylinder},
   {"rectangle-cylinder-raw1700", false, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 1700, 0, false, 1700, S::kRectangle, F::kCylinder},
   {"square-sphere-raw1700", false, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 1700, 0, false, 1700, S::kDefault, F::kSphere},
   {"ellipse-3bumps", false, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 425, 0, false, 425, S::kEllipse, F::kThreeBumps},
   // defects, zooms, noise, grids and chi on the other outlines and fields
   {"disk-3bumps-scratch", true, 1.006, 3.0, 0.16, -0.12, 7.0, 0.5, 425, 0, true, 425, S::kDefault, F::kThreeBumps},
   {"hexagon-outliers1%", false, 1.006, 3.0, 0.16, -0.12, 7.0, 0.5, 425, 0.01, false, 425, S::kHexagon},
   {"flatdisk-scratch", false, 1.006, 3.0, 0.16, -0.12, 7.0, 0.5, 425, 0, true, 425, S::kFlatDisk},
   {"chipped-outliers0.1%", false, 1.006, 3.0, 0.16, -0.12, 7.0, 0.5, 425, 0.001, false, 425, S::kChipped},
   {"ellipse-zoom0.95", false, 0.95, -3.0, 0.3, 0.2, 7.0, 0.5, 425, 0, false, 425, S::kEllipse},
   {"hexagon-zoom1.05", false, 1.05, 3.0, -0.3, 0.2, -8.0, 0.5, 425, 0, false, 425, S::kHexagon},
   {"hexagon-noise5", false, 1.006, 1.2, 0.16, -0.12, 2.5, 5, 425, 0, false, 425, S::kHexagon},
   {"flatdisk-noise2", false, 1.006, 1.2, 0.16, -0.12, 2.5, 2, 425, 0, false, 425, S::kFlatDisk},
   {"rectangle-grid400", false, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 400, 0, false, 425, S::kRectangle},
   {"hexagon-grid400", false, 1.006, 1.2, 0.16, -0.12, 2.5, 0.5, 400, 0, false, 425, S::kHexagon},
   {"flatdisk-chi-8", false, 1.0, -2.0, 0.1, -0.1, -8.0, 0.5, 425, 0, false, 425, S::kFlatDisk},
   {"chipped-chi9.5", false, 1.0, 2.0, 0.1, 0.1, 9.5, 0.5, 425, 0, false, 425, S::kChipped},
};

/// Puts the case's defect into the map hmu of the file at path (member m):
/// outliers at random plate pixels, or a scratch along a slanted line.
void damage(const TableCase &c, const std::string &path, unsigned seed)
{
   if (c.outliers == 0 && !c.scratch)
      return;
   TFile f(path.c_str(), "UPDATE");
   auto *h = dynamic_cast<TH2D *>(f.Get("hmu"));
   auto *amp = dynamic_cast<TH2D *>(f.Get("hamp"));
   if (!h || !amp)
      return;
   TRandom3 rnd(seed);
   const int n = h->GetNbinsX();
   if (c.outliers > 0) {
      std::vector<std::pair<int, int>> plate;
      for (int j = 1; j <= n; ++j)
         for (int i = 1; i <= n; ++i)
            if (amp->GetBinContent(i, j) > 500)
               plate.push_back({i, j});
      const long k = std::lround(c.outliers * plate.size());
      for (long q = 0; q < k; ++q) {
         const auto &p = plate[rnd.Integer(plate.size())];
         h->SetBinContent(p.first, p.second, h->GetBinContent(p.first, p.second) + (rnd.Rndm() < 0.5 ? -500 : 500));
      }
   }
   if (c.scratch) // from (2.6, 3.0) mm 3 mm long at 30 degrees, one pixel wide
      for (int q = 0; q < 150; ++q) {
         const double x = 2.6 + q * 0.02 * std::cos(0.5236), y = 3.0 + q * 0.02 * std::sin(0.5236);
         const int i = h->GetXaxis()->FindFixBin(x), j = h->GetYaxis()->FindFixBin(y);
         if (amp->GetBinContent(i, j) > 500)
            h->SetBinContent(i, j, h->GetBinContent(i, j) + 200);
      }
   h->Write("hmu", TObject::kOverwrite);
   f.Close();
}

/// What the summary line reports: value and sigma of zoom, rotation
/// (degrees), dx, dy (mm) and the chi offset (degrees), and the counts set aside.
struct Reported {
   bool ok = false;
   double v[5] = {}, sig[5] = {};
   std::string tail;
};

Reported parseSummary(const std::string &out)
{
   Reported r;
   const char *p = std::strstr(out.c_str(), "autolineup: zoom");
   if (!p)
      return r;
   r.ok = std::sscanf(p,
                      "autolineup: zoom %lf +- %lf, rotation %lf +- %lf degrees, shift (%lf +- %lf, %lf +- %lf) mm, "
                      "chi offset %lf +- %lf",
                      &r.v[0], &r.sig[0], &r.v[1], &r.sig[1], &r.v[2], &r.sig[2], &r.v[3], &r.sig[3], &r.v[4],
                      &r.sig[4]) == 10;
   const char *t = std::strstr(p, " steps");
   if (t)
      r.tail = std::string(t + 6, std::strcspn(t + 6, "\n"));
   return r;
}

/// Whether the case called name is among those that `only` selects: the
/// names that hold it, or with a leading '=' the names of its
/// comma-separated list exactly.
bool selected(const char *name, const char *only)
{
   if (only[0] != '=')
      return std::strstr(name, only) != nullptr;
   const std::string list = std::string(",") + (only + 1) + ",";
   return list.find(std::string(",") + name + ",") != std::string::npos;
}

/// Seed k of a case: FNV-1a of the case's name spread in steps of 1024, so that
/// no two cases share the noise of any of their seeds (k < 31; members and
/// defects add 0, 1, 5000 and 7000).
unsigned caseSeed(const char *name, int k)
{
   std::uint32_t h = 2166136261u;
   for (const char *p = name; *p; ++p)
      h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
   return 2000u + (h % 1000003u) * 1024u + 31u * static_cast<unsigned>(k);
}

/// Seed k's placement of the plate on both members' raw pixels (of sides
/// h0 and h1 mm): on member 0's a shift of up to half a pixel along each
/// axis and a growth of the outline by up to a pixel across its 6 mm, on
/// member 1's a shift of up to half of its pixel (member 1's transform
/// moves with it, and the truth with the transform), drawn from the seed.
/// At the table's own placement the edges lie on rows of pixel centres or on
/// pixel borders, alike at opposite sides, so every seed sees the same pixel
/// steps and the outline's error is one fixed offset; placed at random, the
/// steps are those of a plate put anywhere. (Member 1 kept its place on its
/// own pixels before, so its steps were the same in every seed: a flat-cut
/// disk's tilt by member 1's steps read as a one-sided turn.)
void placed(platepair::PairSetup &s, double h0, double h1)
{
   TRandom3 rnd(s.seed + 9000);
   s.ox = (rnd.Rndm() - 0.5) * h0;
   s.oy = (rnd.Rndm() - 0.5) * h0;
   s.grow = 1 + rnd.Rndm() * h0 / 6;
   s.dx += (rnd.Rndm() - 0.5) * h1;
   s.dy += (rnd.Rndm() - 0.5) * h1;
}

/// The case table: for each case and seed, the error and reported sigma of
/// every parameter; then the coverage over all (fraction within 1, 2, 3
/// sigma). With anywhere, each seed's plate is placed (see placed).
int caseTable(const std::string &dir, int seeds, const char *only, bool anywhere)
{
   static const char *const names[5] = {"zoom", "rot deg", "dx mm", "dy mm", "chi deg"};
   std::printf("autolineup from the identity, chi from 0: error / reported sigma per parameter%s\n",
               anywhere ? " (each seed's plate placed anywhere on both members' pixels)" : "");
   std::printf("%-18s %3s", "case", "k");
   for (const char *nm : names)
      std::printf(" %20s", nm);
   std::printf("  %-s\n", "time s, set aside");
   long within[3] = {}, total = 0;
   std::vector<double> pulls[5];
   for (const TableCase &c : kTable) {
      if (only && only[0] && !selected(c.name, only))
         continue;
      for (int k = 0; k < seeds; ++k) {
         const std::string d = dir + "/" + c.name + "-" + std::to_string(k);
         if (std::system(("mkdir -p '" + d + "'").c_str()) != 0)
            return 1;
         platepair::PairSetup s;
         s.disk = c.disk;
         s.shape = c.shape;
         s.field = c.field;
         s.zoom = c.zoom;
         s.rotDeg = c.rotDeg;
         s.dx = c.dx;
         s.dy = c.dy;
         s.chiDeg = c.chiDeg;
         s.noise = c.noise;
         // Every case draws its own noise: the seeds mix in the case's name, so the
         // cases' errors are independent of one another (the coverage counts them
         // as independent), and seed k of a case is the same in every run.
         s.seed = caseSeed(c.name, k);
         if (anywhere)
            placed(s, 8.5 / c.n0, 8.5 / c.n1);
         s.n = c.n0;
         platepair::writeMember(s, 0, d + "/member0.root");
         s.n = c.n1;
         platepair::writeMember(s, 1, d + "/member1.root");
         damage(c, d + "/member0.root", s.seed + 5000);
         damage(c, d + "/member1.root", s.seed + 7000);
         // zoom, rotation, shifts (member 1's shift as member 0's raw pixels see it), chi
         const double truth[5] = {c.zoom, c.rotDeg, s.dx - s.ox, s.dy - s.oy, c.chiDeg};
         if (FILE *t = std::fopen((d + "/truth.txt").c_str(), "w")) {
            std::fprintf(t, "disk %d\nxshift_mm %.9f\nyshift_mm %.9f\nrotation_deg %.9f\nzoom %.9f\nchi_deg %.9f\n",
                         (int)c.disk, truth[2], truth[3], truth[1], truth[0], truth[4]);
            std::fclose(t);
         }
         Tandem t("bench", "cases");
         t.select(0, (d + "/member0.root").c_str());
         t.select(1, (d + "/member1.root").c_str());
         const auto t0 = std::chrono::steady_clock::now();
         const std::string out = tst::captureStdout([&] { t.autolineup("hmu"); });
         const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
         tst::closeAllFiles();
         const Reported r = parseSummary(out);
         std::printf("%-18s %3d", c.name, k);
         if (!r.ok) {
            std::printf(" %s", out.c_str());
            continue;
         }
         if (FILE *o = std::fopen((d + "/found.txt").c_str(), "w")) {
            std::fprintf(o, "xshift_mm %.9f\nyshift_mm %.9f\nrotation_deg %.9f\nzoom %.9f\nchi_deg %.9f\nseconds %.6f\n",
                         r.v[2], r.v[3], r.v[1], r.v[0], r.v[4], secs);
            std::fclose(o);
         }
         for (int p = 0; p < 5; ++p) {
            double e = r.v[p] - truth[p];
            if (p == 1) // a turn of 180 degrees is reported as -180
               e = std::remainder(e, 360.0);
            const double z = r.sig[p] > 0 ? e / r.sig[p] : INFINITY;
            std::printf(" %9.2e/%8.2e%s", e, r.sig[p], std::fabs(z) > 3 ? "!" : " ");
            pulls[p].push_back(z);
            for (int q = 0; q < 3; ++q)
               within[q] += std::fabs(z) <= q + 1;
            ++total;
         }
         std::printf("  %.2f%s\n", secs, r.tail.c_str());
      }
   }
   std::printf("\ncoverage over %ld (case, seed, parameter) errors: within 1 sigma %.1f %%, 2 sigma %.1f %%, "
               "3 sigma %.1f %% (normal: 68.3, 95.4, 99.7)\n",
               total, 100.0 * within[0] / std::max(1L, total), 100.0 * within[1] / std::max(1L, total),
               100.0 * within[2] / std::max(1L, total));
   std::printf("rms of error/sigma per parameter (1 when honest):");
   for (int p = 0; p < 5; ++p) {
      double ss = 0;
      for (double z : pulls[p])
         ss += z * z;
      std::printf("  %s %.2f", names[p], pulls[p].empty() ? 0.0 : std::sqrt(ss / pulls[p].size()));
   }
   std::printf("\n");
   return 0;
}

// ---- Figures along a rotation scan ------------------------------------------------

/// Member 1 of a disk pair turned by d degrees about the plate's centre from
/// its true transform, chi at the truth: the root mean square of the
/// per-pixel curl (Raster::Curl's figure, uncurl's) and the mean curl over
/// the loop (its circulation over the enclosed area), inside a display mask
/// of radius 2.8 mm; two noise realisations.
int figures(const std::string &dir)
{
   std::printf("figures with member 1 turned by d about the plate's centre (disk, 0.5 urad noise, chi true):\n");
   std::printf("%6s %9s %12s %14s\n", "seed", "d (deg)", "rms curl", "mean curl");
   for (unsigned seed : {21u, 22u}) {
      const Case c = kCases[2];
      platepair::PairSetup s = setupOf(c, seed);
      platepair::writePair(s, dir);
      Tandem t("t", "figures");
      t.select(0, (dir + "/member0.root").c_str());
      t.select(1, (dir + "/member1.root").c_str());
      std::unique_ptr<TH2D> disk(tst::makeMap("m", 850, 0, 8.5, 850, 0, 8.5, [](double x, double y) {
         return std::hypot(x - platepair::kXc, y - platepair::kYc) < 2.8 ? 1.0 : 0.0;
      }));
      Raster mask(*disk);
      tst::captureStdout([&] { t.setmask(&mask); });
      t.fChi[0] = t.fChi[1] = c.chiDeg * M_PI / 180;
      const AffineMap truth = MemberTransform{c.zoom, c.zoom, c.rotDeg * M_PI / 180, c.dx, c.dy}.Map();
      for (double d : {-0.3, -0.2, -0.1, 0.0, 0.1, 0.2, 0.3}) {
         // R(d) about the centre after the true transform
         const double a = d * M_PI / 180, cs = std::cos(a), sn = std::sin(a);
         AffineMap turn;
         turn.axx = cs;
         turn.axy = -sn;
         turn.ayx = sn;
         turn.ayy = cs;
         turn.bx = platepair::kXc - (cs * platepair::kXc - sn * platepair::kYc);
         turn.by = platepair::kYc - (sn * platepair::kXc + cs * platepair::kYc);
         const AffineMap m = turn.After(truth);
         t.zoom(1, c.zoom);
         t.rotate(1, c.rotDeg + d, 1);
         t.shift(1, m.bx, m.by);
         std::unique_ptr<Raster> x(t.getmap(0, "hmu")), y(t.getmap(1, "hmu"));
         Raster X(*x), Y(*y);
         X.SetDirectory(nullptr);
         Y.SetDirectory(nullptr);
         X.Mask(&Y, 0, 0);
         Y.Mask(&X, 0, 0);
         Raster gx(*x), gy(*x), curl(*x);
         for (Raster *r : {&gx, &gy, &curl})
            r->SetDirectory(nullptr);
         gx.Reset("");
         gy.Reset("");
         const double ch = t.fChi[0];
         gx.Add(&X, -std::cos(ch));
         gx.Add(&Y, -std::sin(ch));
         gy.Add(&Y, -std::cos(ch));
         gy.Add(&X, std::sin(ch));
         const double rms = curl.Curl(&gx, &gy);
         TH1 *loop = (TH1 *)gROOT->FindObject("loopcurl");
         double area = 0;
         for (int j = 1; j <= X.GetNbinsY(); ++j)
            for (int i = 1; i <= X.GetNbinsX(); ++i)
               area += X.GetBinContent(i, j) != 0;
         area *= X.GetXaxis()->GetBinWidth(1) * X.GetYaxis()->GetBinWidth(1);
         std::printf("%6u %+9.2f %12.4f %14.5f\n", seed, d, rms, loop->GetBinContent(loop->GetNbinsX()) / area);
      }
      tst::closeAllFiles();
   }
   return 0;
}

// ---- Timing ---------------------------------------------------------------------

std::string benchDir(bool disk)
{
   static std::string dirs[2];
   std::string &d = dirs[disk];
   if (d.empty()) {
      d = tst::tempDir();
      platepair::PairSetup s = setupOf(kCases[disk ? 2 : 0], 7);
      platepair::writePair(s, d);
   }
   return d;
}

void BM_autolineup(benchmark::State &state)
{
   const std::string d = benchDir(state.range(0) != 0);
   Tandem t("bench", "autolineup");
   t.select(0, (d + "/member0.root").c_str());
   t.select(1, (d + "/member1.root").c_str());
   for (auto _ : state) {
      t.shift(1, 0, 0);
      t.rotate(1, 0, 1);
      t.zoom(1, 1);
      t.fChi[0] = t.fChi[1] = 0;
      double fig = 0;
      tst::captureStdout([&] { fig = t.autolineup("hmu"); });
      benchmark::DoNotOptimize(fig);
   }
   tst::closeAllFiles();
}
BENCHMARK(BM_autolineup)->Arg(0)->Arg(1)->ArgName("disk")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

/// autolineup's wall time on the pair folders dirs (each run from the
/// identity on fresh Tandems), reps runs of each with the folders taken in
/// turn, so that a change of the machine's load falls on all of them alike;
/// prints the median and the range per folder.
int timeFolders(int reps, const std::vector<std::string> &dirs)
{
   std::vector<std::vector<double>> secs(dirs.size());
   std::vector<Found> found(dirs.size());
   for (int r = 0; r < reps; ++r)
      for (size_t d = 0; d < dirs.size(); ++d) {
         found[d] = align(dirs[d]);
         secs[d].push_back(found[d].seconds);
      }
   for (size_t d = 0; d < dirs.size(); ++d) {
      std::vector<double> &v = secs[d];
      std::sort(v.begin(), v.end());
      const Found &f = found[d];
      std::printf("%-40s median %.3f s over %d runs (%.3f to %.3f)\n   found zoom %.17g rot %.17g deg dx %.17g "
                  "dy %.17g chi %.17g deg figure %.17g\n",
                  dirs[d].c_str(), v[v.size() / 2], reps, v.front(), v.back(), f.zoom, f.rotDeg, f.dx, f.dy,
                  f.chiDeg, f.figure);
   }
   return 0;
}

int main(int argc, char **argv)
{
   gErrorIgnoreLevel = kWarning;
   TH1::AddDirectory(false);
   if (argc >= 3 && std::strcmp(argv[1], "--accuracy") == 0) {
      const int reps = argc >= 4 ? std::atoi(argv[3]) : 1;
      const double noise = argc >= 5 ? std::atof(argv[4]) : 0.5;
      return accuracy(argv[2], std::max(1, reps), noise);
   }
   if (argc >= 3 && std::strcmp(argv[1], "--cases") == 0)
      return caseTable(argv[2], argc >= 4 ? std::max(1, std::atoi(argv[3])) : 3, argc >= 5 ? argv[4] : nullptr,
                       argc >= 6 && std::strcmp(argv[5], "--placed") == 0);
   if (argc >= 4 && std::strcmp(argv[1], "--time") == 0)
      return timeFolders(std::max(1, std::atoi(argv[2])), std::vector<std::string>(argv + 3, argv + argc));
   if (argc >= 3 && std::strcmp(argv[1], "--figures") == 0)
      return figures(argv[2]);
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks();
   return 0;
}
