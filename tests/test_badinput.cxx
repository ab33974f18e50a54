// Bad input and long sessions: grids too large to hold, names that are not
// regular files, damaged files written by the tests, maps whose masks would
// turn into data, searches and masks that would blank every image, and the
// file descriptors of a long session.
#include "../sample/PlatePair.h"
#include "Raster.h"
#include "Tandem.h"
#include "TandemDisplay.h"
#include "support.h"

#include <TDirectory.h>
#include <TCanvas.h>
#include <TExec.h>
#include <TList.h>
#include <TFile.h>
#include <TH2D.h>
#include <TROOT.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TANDEM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TANDEM_ASAN 1
#endif
#endif

namespace {

std::unique_ptr<Raster> raster(const TH2D &h)
{
   TDirectory::TContext detached(nullptr);
   auto r = std::make_unique<Raster>(h);
   r->SetDirectory(nullptr);
   return r;
}

std::unique_ptr<TH2D> plate(const char *name, int n, const std::function<double(double, double)> &f)
{
   return std::unique_ptr<TH2D>(tst::makeMap(name, n, 0, 8.5, n, 0, 8.5, f));
}

// Runs fn in a child process (so that it may lower its own limits, or
// block) and returns the child's exit status: 99 when it died of a signal,
// 98 when it was still running after `seconds` and was killed.
int inChild(const std::function<int()> &fn, int seconds = 120)
{
   fflush(stdout);
   const pid_t pid = fork();
   if (pid == 0)
      _exit(fn());
   int status = 0;
   for (int k = 0; k < seconds * 10; ++k) {
      if (waitpid(pid, &status, WNOHANG) == pid)
         return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
      usleep(100000);
   }
   kill(pid, SIGKILL);
   waitpid(pid, &status, 0);
   return 98;
}

// Lowers the address-space limit to what the process uses plus `room`.
void limitMemory(long long room)
{
   long long vm = 0;
   std::ifstream in("/proc/self/status");
   std::string key;
   while (in >> key)
      if (key == "VmSize:") {
         in >> vm;
         break;
      }
   rlimit rl{};
   rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(vm * 1024 + room);
   setrlimit(RLIMIT_AS, &rl);
}

int openDescriptors()
{
   int n = 0;
   DIR *d = opendir("/proc/self/fd");
   while (dirent *e = readdir(d))
      n += e->d_name[0] != '.';
   closedir(d);
   return n;
}

class BadInput : public ::testing::Test {
protected:
   void SetUp() override
   {
      char buf[4096];
      ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
      oldCwd = buf;
      dir = tst::tempDir();
      ASSERT_EQ(chdir(dir.c_str()), 0);
      gROOT->cd();
   }
   void TearDown() override
   {
      tst::closeAllFiles();
      EXPECT_EQ(chdir(oldCwd.c_str()), 0);
   }
   // "hamp" or "hbase" on 300 x 300 pixels whose sum has a background of 50
   // with islands of 90, 120 and 70 (whose loss is where the search ends) and
   // a speckle: cleanup finds a mask of the first two.
   static std::unique_ptr<TH2D> cleaningMap(const char *name)
   {
      const bool amp = std::string(name) == "hamp";
      auto h = plate(name, 300, [](double, double) { return 0.0; });
      for (int y = 1; y <= 300; ++y)
         for (int x = 1; x <= 300; ++x) {
            auto in = [&](int x1, int x2, int y1, int y2) { return x >= x1 && x <= x2 && y >= y1 && y <= y2; };
            const double sum = in(200, 209, 200, 209) ? 200.0
                               : in(21, 140, 21, 140) ? 90.0
                               : in(161, 265, 21, 125) ? 120.0
                               : in(21, 130, 161, 270) ? 70.0
                               : in(11, 290, 11, 290)  ? 50.0
                                                       : 0.0;
            h->SetBinContent(x, y, sum == 0 ? 0.0 : amp ? sum - 20 : 20.0);
         }
      return h;
   }
   // A member file holding "hmu" (a ramp over the default grid) and the
   // cleaning maps "hamp" and "hbase".
   void writeGood(const std::string &name, int n = 85)
   {
      auto mu = plate("hmu", n, [](double x, double y) { return 1 + x + 2 * y; });
      auto amp = cleaningMap("hamp");
      auto base = cleaningMap("hbase");
      tst::writeFile(name, {mu.get(), amp.get(), base.get()});
   }
   std::string oldCwd, dir;
};

// ---- grids too large to hold ----------------------------------------------

TEST_F(BadInput, GridsThatCannotBeHeldAreRefusedBeforeAnythingGoes)
{
   writeGood("p.root");
   struct Case {
      int nx, ny;
      const char *text; // start of the message after "setresol - "
   };
   const Case cases[] = {
      {65536, 65536, "grid of 65536 x 65536 pixels needs 4295229444 cells (34.4 GB a map), more than a map can hold"},
      {2147483647, 1, "grid of 2147483647 x 1 pixels needs 6442450947 cells (51.5 GB a map), more than a map can hold"},
      {100000, 100000, "grid of 100000 x 100000 pixels needs 10000400004 cells (80.0 GB a map), more than a map"},
      {46000, 46000, "grid of 46000 x 46000 pixels needs "}, // within the cell limit, but 85 GB for a production
   };
   Tandem t("t", "t");
   t.select(0, "p.root");
   t.setresol(40, 40);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.nx);
      delete t.getmap(0, "hmu");
      Raster *image = t.fImage[0];
      ASSERT_NE(image, nullptr);
      const std::string out = tst::captureStdout([&] { t.setresol(c.nx, c.ny); });
      EXPECT_EQ(out.rfind(std::string("Error in Tandem::setresol - ") + c.text, 0), 0u) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
      EXPECT_EQ(t.fResol[0], 40);
      EXPECT_EQ(t.fResol[1], 40);
      EXPECT_EQ(t.fImage[0], image);
      // The same grid set straight into the public fields: production refuses it.
      t.fResol[0] = c.nx;
      t.fResol[1] = c.ny;
      t.fImage[0] = nullptr;
      Raster *m = nullptr;
      const std::string made = tst::captureStdout([&] { m = t.getmap(0, "hmu"); });
      EXPECT_EQ(m, nullptr);
      EXPECT_EQ(made.rfind(std::string("Error in Tandem::getmap - ") + c.text, 0), 0u) << made;
      const std::string masked = tst::captureStdout([&] { t.setmask(image); });
      EXPECT_EQ(masked.rfind("Error in Tandem::setmask - grid of ", 0), 0u) << masked;
      EXPECT_EQ(t.fMask, nullptr);
      t.fImage[0] = image;
      t.fResol[0] = t.fResol[1] = 40;
   }
}

// Under a memory limit a grid within the cell limit is refused for its
// memory, and a map too large for what is left fails with an error line.
TEST_F(BadInput, MemoryThatCannotBeHadGivesAnErrorLine)
{
#ifdef TANDEM_ASAN
   GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
#endif
   // A file map of 4000 x 4000 pixels: 128 MB once read.
   auto big = plate("hbig", 4000, [](double x, double y) { return 1 + x * y; });
   tst::writeFile("big.root", {big.get()});
   big.reset();
   writeGood("p.root");
   const int status = inChild([&] {
      Tandem t("t", "t");
      t.select(0, "p.root");
      t.select(1, "big.root");
      limitMemory(200LL << 20);
      const std::string grid = tst::captureStdout([&] { t.setresol(30000, 30000); });
      if (grid.rfind("Error in Tandem::setresol - grid of 30000 x 30000 pixels needs 216.0 GB of memory (30 maps of "
                     "7.2 GB), only ",
                     0) != 0)
         return 1;
      t.setresol(100, 100);
      Raster *m = nullptr;
      const std::string made = tst::captureStdout([&] { m = t.getmap(1, "hbig"); });
      if (m || made.find("Error in Tandem::getmap - ") == std::string::npos || t.fImage[1] || t.fMapname[1] != "")
         return 2;
      // What fits still works.
      std::unique_ptr<Raster> ok(t.getmap(0, "hmu"));
      return ok ? 0 : 3;
   });
   EXPECT_EQ(status, 0);
}

// The field of a plate of radius 3.5 mm on n x n pixels over [x0, x0 + 8.5]
// mm: the slopes of a bowl with a tilt, so that the height map is not flat.
std::unique_ptr<Raster> slopes(int component, int n, double x0 = 0)
{
   auto h = std::unique_ptr<TH2D>(tst::makeMap(component ? "my" : "mx", n, x0, x0 + 8.5, n, 0, 8.5,
                                               [=](double x, double y) {
                                                  const double u = x - x0 - 4.25, v = y - 4.25;
                                                  if (u * u + v * v > 3.5 * 3.5)
                                                     return 0.0;
                                                  return component ? -(2 * v + 0.3 * u) - 1 : -(4 * u + 0.3 * v) - 2;
                                               }));
   return raster(*h);
}

TEST_F(BadInput, FieldMethodsEndInOneLineWhenMemoryRunsOut)
{
#ifdef TANDEM_ASAN
   GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
#endif
   // 1200 x 1200 pixels: 11.6 MB a map. With room for 8 maps the inputs and
   // their masked copies fit, the potential does not.
   const int n = 1200;
   const double map = 8.0 * (n + 2) * (n + 2);
   auto x = slopes(0, n), y = slopes(1, n);
   const int status = inChild([&] {
      Tandem t("t", "t");
      t.fChi[0] = 0.01;
      limitMemory(static_cast<long long>(8 * map));
      // setresol counts what the heaviest method needs, so it refuses this grid
      const std::string grid = tst::captureStdout([&] { t.setresol(n, n); });
      if (grid.rfind("Error in Tandem::setresol - grid of 1200 x 1200 pixels needs ", 0) != 0 ||
          std::count(grid.begin(), grid.end(), '\n') != 1 || t.fResol[0] != 850)
         return 1;
      Raster *h = reinterpret_cast<Raster *>(1);
      std::string out = tst::captureStdout([&] { h = t.surface(x.get(), y.get()); });
      if (h || out != "Error in Tandem::surface - out of memory for the height map of 1200 x 1200 pixels\n")
         return 2;
      Raster *potential = nullptr;
      double f = 0;
      out = tst::captureStdout([&] { f = t.fitchi(x.get(), y.get(), &potential); });
      if (f != -1 || potential || t.fChi[0] != 0.01 || t.fChi[1] != 0 || gROOT->FindObject("mcurl") ||
          out != "Error in Tandem::fitchi - out of memory for the field of 1200 x 1200 pixels; chi angles left as "
                 "they were\n")
         return 3;
      out = tst::captureStdout([&] { h = t.zerocurl(x.get(), y.get(), &potential); });
      if (h || potential || out.rfind("Error in Tandem::zerocurl - out of memory", 0) != 0 ||
          std::count(out.begin(), out.end(), '\n') != 1)
         return 4;
      // the session goes on: a small field works under the same limit
      auto sx = slopes(0, 100), sy = slopes(1, 100);
      std::unique_ptr<Raster> ok(t.surface(sx.get(), sy.get()));
      return ok ? 0 : 5;
   });
   EXPECT_EQ(status, 0);
}

// autolineup under a memory limit: wherever between reading the maps and
// the fit the memory runs out, one error line and member 2's transform as it
// was; with the limit lifted the same pair aligns.
TEST_F(BadInput, AutolineupOutOfMemoryChangesNothing)
{
#ifdef TANDEM_ASAN
   GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
#endif
   platepair::PairSetup s;
   s.n = 200;
   s.rotDeg = 1;
   s.dx = 0.1;
   platepair::writePair(s, dir);
   int refused = 0;
   for (long long room : {1LL << 20, 4LL << 20, 16LL << 20}) {
      const int status = inChild([&] {
         Tandem t("t", "t");
         t.select(0, "member0.root");
         t.select(1, "member1.root");
         t.fXshift[1] = 0.05;
         limitMemory(room);
         double f = 0;
         const std::string out = tst::captureStdout([&] { f = t.autolineup("hmu"); });
         if (out.rfind("autolineup: ", 0) == 0)
            return 10; // it fitted within the room
         if (f != -1 || std::count(out.begin(), out.end(), '\n') != 1 ||
             out.rfind("Error in Tandem::autolineup - ", 0) != 0)
            return 1;
         if (t.fXshift[1] != 0.05 || t.fYshift[1] != 0 || t.fRotation[1] != 0 || t.fXscale[1] != 1 || t.fChi[0] != 0 ||
             t.fChi[1] != 0)
            return 2;
         return 0;
      });
      EXPECT_TRUE(status == 0 || status == 10) << "room " << room << ": status " << status;
      refused += status == 0;
   }
   EXPECT_GT(refused, 0) << "no room was small enough to refuse the alignment";
   Tandem t("t", "t");
   t.select(0, "member0.root");
   t.select(1, "member1.root");
   const std::string out = tst::captureStdout([&] { t.autolineup("hmu"); });
   EXPECT_EQ(out.rfind("autolineup: ", 0), 0u) << out;
}

TEST_F(BadInput, CopiesThatCannotBeHadChangeNothing)
{
#ifdef TANDEM_ASAN
   GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
#endif
   const int n = 1200;
   const double map = 8.0 * (n + 2) * (n + 2);
   const int status = inChild([&] {
      Tandem t("t", "t"), u("u", "u");
      t.fImage[0] = slopes(0, n).release();
      t.fImage[1] = slopes(1, n).release();
      t.fMask = slopes(0, n).release();
      t.fChi[0] = 0.5;
      u.fChi[0] = 0.25;
      limitMemory(static_cast<long long>(1.5 * map));
      std::string out = tst::captureStdout([&] { u.copy(t); });
      if (out != "Error in Tandem::copy - out of memory while copying the maps of pair t; this pair is left as it "
                 "was\n" ||
          u.fChi[0] != 0.25 || u.fImage[0] || u.fMask)
         return 1;
      Raster *m = reinterpret_cast<Raster *>(1);
      out = tst::captureStdout([&] { m = t.getmask(); });
      // one copy fits: the mask can be had, then not a second one beside it
      std::unique_ptr<Raster> first(m);
      out = tst::captureStdout([&] { m = t.getmask(); });
      return first && !m && out == "Error in Tandem::getmask - out of memory while copying the display mask\n" ? 0
                                                                                                                : 2;
   });
   EXPECT_EQ(status, 0);
}

TEST_F(BadInput, TheHeaviestMethodFitsWhereSetresolAcceptsTheGrid)
{
#ifdef TANDEM_ASAN
   GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
#endif
   // Under a limit just above what setresol counts (the inputs come on top),
   // the grid is accepted and the height map and the fit with its potential
   // are made: the count is not below what they take.
   const int n = 1000;
   const double map = 8.0 * (n + 2) * (n + 2);
   auto x = slopes(0, n), y = slopes(1, n);
   const int status = inChild([&] {
      Tandem t("t", "t");
      limitMemory(static_cast<long long>(31 * map));
      const std::string grid = tst::captureStdout([&] { t.setresol(n, n); });
      if (!grid.empty() || t.fResol[0] != n)
         return 1;
      std::unique_ptr<Raster> h(t.surface(x.get(), y.get()));
      if (!h)
         return 2;
      h.reset();
      Raster *potential = nullptr;
      std::string out = tst::captureStdout([&] { t.fitchi(x.get(), y.get(), &potential); });
      std::unique_ptr<Raster> p(potential);
      return p && out.find("Error") == std::string::npos ? 0 : 3;
   });
   EXPECT_EQ(status, 0);
}

// ---- the field methods' checks -------------------------------------------

// The maps' ranges count as well as their bin counts: equal counts over
// shifted ranges are refused by every method that takes two maps, naming both.
TEST_F(BadInput, FieldMapsOnOtherRangesAreRefused)
{
   auto x = slopes(0, 85), y = slopes(1, 85, 1.0);
   Tandem t("t", "t");
   const std::string want = "the maps' grids differ: [0, 8.5] x [0, 8.5] mm and [1, 9.5] x [0, 8.5] mm\n";
   struct Case {
      const char *method;
      std::function<bool()> refused;
   };
   Raster *out = nullptr;
   const std::vector<Case> cases = {
      {"uncurl", [&] { return t.uncurl(x.get(), y.get(), &out) == -1; }},
      {"fitchi", [&] { return t.fitchi(x.get(), y.get(), &out) == -1; }},
      {"surface", [&] { return t.surface(x.get(), y.get()) == nullptr; }},
      {"zerocurl", [&] { return t.zerocurl(x.get(), y.get(), &out) == nullptr; }},
      {"divergence", [&] { return t.divergence(x.get(), y.get()) == nullptr; }},
   };
   for (const Case &c : cases) {
      bool refused = false;
      const std::string got = tst::captureStdout([&] { refused = c.refused(); });
      EXPECT_TRUE(refused) << c.method;
      EXPECT_EQ(got, std::string("Error in Tandem::") + c.method + " - " + want);
      EXPECT_EQ(out, nullptr) << c.method;
   }
   EXPECT_EQ(t.fChi[0], 0);
   // Raster's own field operations check the same
   Raster target(*x);
   target.SetDirectory(nullptr);
   double r = 0;
   const std::string curl = tst::captureStdout([&] { r = target.Curl(x.get(), y.get()); });
   EXPECT_EQ(r, -1);
   EXPECT_EQ(curl, "Error in Raster::Curl - the y map covers [1, 9.5] x [0, 8.5] mm but this map covers [0, 8.5] x "
                   "[0, 8.5] mm\n");
   // rounding in the last digits is no difference
   auto z = slopes(1, 85, 1e-13);
   std::unique_ptr<Raster> h;
   const std::string same = tst::captureStdout([&] { h.reset(t.surface(x.get(), z.get())); });
   EXPECT_TRUE(h) << same;
}

TEST_F(BadInput, FitchiRefusesAnglesAndMapsItCannotUse)
{
   auto x = slopes(0, 85), y = slopes(1, 85);
   // maps without a common pixel, and maps sharing a line but no square
   auto left = raster(*plate("l", 85, [](double u, double) { return u < 4 ? 1.0 : 0.0; }));
   auto right = raster(*plate("r", 85, [](double u, double) { return u > 4.5 ? 1.0 : 0.0; }));
   auto line = raster(*plate("c", 85, [](double u, double) { return u > 4 && u < 4.1 ? 1.0 : 0.0; }));
   const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
   struct Case {
      double chi0, chi1;
      const Raster *a, *b;
      std::string line;
   };
   const std::vector<Case> cases = {
      {inf, 0, x.get(), y.get(), "chi angle inf rad of member 1 is not a finite number"},
      {0, nan, x.get(), y.get(), "chi angle nan rad of member 2 is not a finite number"},
      {0, 1e17, x.get(), y.get(), "chi angle 1e+17 rad of member 2 is beyond +-1000 rad (about 160 turns)"},
      {-2000, 0, x.get(), y.get(), "chi angle -2000 rad of member 1 is beyond +-1000 rad (about 160 turns)"},
      {0.1, 0.2, left.get(), right.get(), "the maps have no pixel where both are non-zero"},
      {0.1, 0.2, line.get(), line.get(),
       "the maps share 85 pixels but no square of four, so the curl does not depend on the chi offset"},
   };
   for (const Case &c : cases) {
      Tandem t("t", "t");
      t.fChi[0] = c.chi0;
      t.fChi[1] = c.chi1;
      Raster *out = nullptr;
      double f = 0;
      const std::string got = tst::captureStdout([&] { f = t.fitchi(c.a, c.b, &out); });
      EXPECT_EQ(got, "Error in Tandem::fitchi - " + c.line + "\n");
      EXPECT_EQ(f, -1);
      EXPECT_EQ(out, nullptr);
      // nothing stored: the same bits as before
      EXPECT_EQ(std::memcmp(&t.fChi[0], &c.chi0, sizeof(double)), 0) << c.line;
      EXPECT_EQ(std::memcmp(&t.fChi[1], &c.chi1, sizeof(double)), 0) << c.line;
   }
}

// Each fitchi leaves "mcurl", "gradx" and "grady" in the current directory;
// the next fit's replace them, so that repeated calls do not pile maps up,
// but a map the user renamed or took out of the directory, and the maps
// passed in, are left alone (uncurl and divergence leave theirs, as before).
TEST_F(BadInput, RepeatedFitsReplaceTheirMaps)
{
   auto x = slopes(0, 85), y = slopes(1, 85);
   Tandem t("t", "t");
   auto count = [](const char *name) {
      int n = 0;
      for (TObject *o : *gDirectory->GetList())
         n += std::string(o->GetName()) == name;
      return n;
   };
   tst::captureStdout([&] { t.fitchi(x.get(), y.get()); });
   auto *renamed = dynamic_cast<Raster *>(gDirectory->Get("mcurl"));
   ASSERT_NE(renamed, nullptr);
   renamed->SetName("mcurl_kept");
   auto *detached = dynamic_cast<Raster *>(gDirectory->Get("gradx"));
   ASSERT_NE(detached, nullptr);
   detached->SetDirectory(nullptr);
   const int before = gDirectory->GetList()->GetSize();
   for (int k = 0; k < 5; ++k)
      tst::captureStdout([&] { t.fitchi(x.get(), y.get()); });
   EXPECT_EQ(count("mcurl"), 1);
   EXPECT_EQ(count("gradx"), 1);
   EXPECT_EQ(count("grady"), 1);
   // a new mcurl and gradx beside the renamed one and the detached one
   // that left the directory; nothing more
   EXPECT_EQ(gDirectory->GetList()->GetSize(), before + 2);
   // the kept maps are whole
   EXPECT_EQ(std::string(renamed->GetName()), "mcurl_kept");
   EXPECT_EQ(renamed->GetNbinsX(), 85);
   EXPECT_EQ(detached->GetNbinsX(), 85);
   delete detached;
   // the maps of the last call may be the next call's input
   auto *gx = dynamic_cast<Raster *>(gDirectory->Get("gradx"));
   auto *gy = dynamic_cast<Raster *>(gDirectory->Get("grady"));
   ASSERT_TRUE(gx && gy);
   tst::captureStdout([&] { t.fitchi(gx, gy); });
   EXPECT_EQ(gx->GetNbinsX(), 85); // still alive: passed in, so not replaced
   EXPECT_EQ(gy->GetNbinsX(), 85);
   EXPECT_EQ(count("gradx"), 2);
#ifndef TANDEM_ASAN
   // 500 fits on 60 x 60 pixels: memory stays within 5 MB (each left 86 kB
   // of maps behind before they were replaced). Not under AddressSanitizer,
   // whose quarantine holds freed memory for a while.
   auto sx = slopes(0, 60), sy = slopes(1, 60);
   auto rss = [] {
      std::ifstream in("/proc/self/status");
      std::string key;
      long kb = 0;
      while (in >> key)
         if (key == "VmRSS:") {
            in >> kb;
            break;
         }
      return kb;
   };
   for (int k = 0; k < 20; ++k)
      tst::captureStdout([&] { t.fitchi(sx.get(), sy.get()); });
   const long start = rss();
   for (int k = 0; k < 500; ++k)
      tst::captureStdout([&] { t.fitchi(sx.get(), sy.get()); });
   EXPECT_LT(rss() - start, 5000) << "kB grown over 500 fits";
   EXPECT_EQ(count("mcurl"), 1);
#endif
   for (const char *name : {"mcurl", "gradx", "grady", "mcurl_kept"})
      while (TObject *o = gDirectory->GetList()->FindObject(name)) {
         gDirectory->Remove(o);
         delete o;
      }
}

TEST_F(BadInput, DrawsurfaceWithAnEmptyCentreRowSaysWhy)
{
   // a ring: the centroid's row holds pixels only left and right of the hole;
   // two pieces above and below the centre leave its row empty
   auto h = raster(*plate("msurf", 85, [](double, double y) { return std::fabs(y - 4.25) > 1 ? 5.0 : 0.0; }));
   TCanvas *c = reinterpret_cast<TCanvas *>(1);
   const std::string got = tst::captureStdout([&] { c = Tandem::drawsurface(h.get()); });
   EXPECT_EQ(c, nullptr);
   EXPECT_EQ(got, "Error in Tandem::drawsurface - map msurf has no non-zero pixel in row 43 (y = 4.25), the row of "
                  "its centroid, to draw a profile along\n");
}

TEST_F(BadInput, CurlRefusesAnUnknownFit)
{
   auto x = slopes(0, 40), y = slopes(1, 40);
   Raster target(*x);
   target.SetDirectory(nullptr);
   const std::vector<double> before(target.GetArray(), target.GetArray() + target.GetNcells());
   for (int fit : {-1, 2, 7}) {
      Raster *out = nullptr;
      double r = 0;
      const std::string got = tst::captureStdout([&] { r = target.Curl(x.get(), y.get(), &out, fit); });
      EXPECT_EQ(r, -1);
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(got, "Error in Raster::Curl - fit " + std::to_string(fit) +
                        " is neither kRobustFit (0) nor kLeastSquaresFit (1)\n");
   }
   EXPECT_EQ(std::vector<double>(target.GetArray(), target.GetArray() + target.GetNcells()), before);
}

// Random grids (bin counts, ranges, variable bins), masks (holes, lines,
// single pixels, nothing), NaN and infinite pixels, angles of any size, and
// maps read from damaged files, through fitchi, surface and drawsurface:
// every call either succeeds without an error line or prints exactly one
// error line, returns -1 or null and leaves the angles as they were.
TEST_F(BadInput, FieldMethodsOnRandomInputEndCleanly)
{
   gROOT->SetBatch(true);
   std::mt19937 rng(20261221);
   auto pick = [&](int n) { return static_cast<int>(rng() % n); };
   auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
   const double inf = std::numeric_limits<double>::infinity();
   const double chis[] = {0, 0.2, -1.5, 7, 999, 1001, 1e17, -inf, std::nan("")};
   // a damaged copy of a good member file, cut at a random length
   writeGood("good.root", 30);
   const std::string good = tst::readFile("good.root");
   auto makeMap = [&](int nx, int ny, double x0, double y0, bool variable, int pattern, double seed) {
      std::unique_ptr<TH2D> h;
      if (variable) {
         std::vector<double> edges(nx + 1);
         for (int k = 0; k <= nx; ++k)
            edges[k] = x0 + 8.0 * k / nx + (k > 0 && k < nx ? 0.3 * 8.0 / nx * std::sin(k) : 0);
         TDirectory::TContext detached(nullptr);
         h.reset(new TH2D("m", "", nx, edges.data(), ny, y0, y0 + 8));
      } else {
         h.reset(tst::makeMap("m", nx, x0, x0 + 8, ny, y0, y0 + 8, [](double, double) { return 0.0; }));
      }
      for (int j = 1; j <= ny; ++j)
         for (int i = 1; i <= nx; ++i) {
            const double x = h->GetXaxis()->GetBinCenter(i) - x0 - 4, y = h->GetYaxis()->GetBinCenter(j) - y0 - 4;
            bool on = true;
            switch (pattern) {
            case 0: on = x * x + y * y < 9; break;                     // disk
            case 1: on = x * x + y * y < 9 && x * x + y * y > 4; break; // ring
            case 2: on = std::fabs(y) < 0.1; break;                     // a line
            case 3: on = i == nx / 2 && j == ny / 2; break;             // one pixel
            case 4: on = false; break;                                  // nothing
            case 5: on = (i + j) % 2 == 0; break;                       // checkerboard
            default: on = std::fabs(x) > 1; break;                      // two pieces
            }
            if (on)
               h->SetBinContent(i, j, seed + 0.3 * x - 0.2 * y + 0.01 * std::sin(7 * i + 3 * j));
         }
      if (pick(8) == 0) // a bad pixel somewhere
         h->SetBinContent(1 + pick(nx), 1 + pick(ny), pick(2) ? std::nan("") : inf);
      return raster(*h);
   };
   int succeeded = 0, refused = 0;
   for (int k = 0; k < 60; ++k) {
      SCOPED_TRACE("case " + std::to_string(k));
      std::unique_ptr<Raster> x, y;
      if (pick(6) == 0) {
         // maps read from a damaged file, when anything can be read
         const std::string name = "cut" + std::to_string(k) + ".root";
         std::ofstream(name, std::ios::binary) << good.substr(0, good.size() * (0.3 + 0.7 * uniform(0, 1)));
         Tandem reader("r", "r");
         reader.setresol(30, 30);
         tst::captureStdout([&] {
            reader.select(0, name.c_str());
            reader.select(1, name.c_str());
            x.reset(reader.getmap(0, "hmu"));
            y.reset(reader.getmap(1, "hmu"));
         });
         tst::closeAllFiles();
      } else {
         const int nx = 2 + pick(40), ny = 2 + pick(40);
         const double x0 = pick(4) == 0 ? uniform(-1, 1) : 0;
         const bool variable = pick(5) == 0;
         const int pattern = pick(2) ? 0 : pick(7); // mostly a disk
         x = makeMap(nx, ny, x0, 0, variable, pattern, 1 + pick(3));
         // mostly the same grid; sometimes other counts, a shifted range or
         // other bin edges
         const int other = pick(8);
         y = makeMap(other == 0 ? nx + 1 : nx, ny, other == 1 ? x0 + 0.5 : x0, 0, other == 2 ? !variable : variable,
                     pick(4) ? pattern : pick(7), -1 - pick(3));
      }
      Tandem t("t", "t");
      t.fChi[0] = chis[pick(3) == 0 ? pick(9) : pick(5)];
      t.fChi[1] = chis[pick(3) == 0 ? pick(9) : pick(5)];
      const double chi0 = t.fChi[0], chi1 = t.fChi[1];
      auto sameAngles = [&] {
         return std::memcmp(&chi0, &t.fChi[0], sizeof chi0) == 0 && std::memcmp(&chi1, &t.fChi[1], sizeof chi1) == 0;
      };
      auto errorLines = [](const std::string &out) {
         return static_cast<int>(tst::linesContaining(out, "Error in ").size());
      };
      // surface: a map, or one error line; the pair unchanged either way
      Raster *h = nullptr;
      std::string out = tst::captureStdout([&] { h = t.surface(x.get(), y.get()); });
      std::unique_ptr<Raster> height(h);
      EXPECT_EQ(errorLines(out), h ? 0 : 1) << out;
      EXPECT_TRUE(sameAngles());
      if (height) {
         TCanvas *c = nullptr;
         out = tst::captureStdout([&] { c = Tandem::drawsurface(height.get()); });
         EXPECT_EQ(errorLines(out), c ? 0 : 1) << out;
      }
      // fitchi: a figure and finite angles, or one error line, -1 and the
      // angles as they were
      Raster *potential = nullptr;
      double f = 0;
      out = tst::captureStdout([&] { f = t.fitchi(x.get(), y.get(), &potential); });
      std::unique_ptr<Raster> keep(potential);
      if (f == -1) {
         ++refused;
         EXPECT_EQ(errorLines(out), 1) << out;
         EXPECT_EQ(out.find("fitchi trial"), std::string::npos);
         EXPECT_TRUE(sameAngles());
         EXPECT_EQ(potential, nullptr);
      } else {
         ++succeeded;
         EXPECT_EQ(errorLines(out), 0) << out;
         EXPECT_TRUE(std::isfinite(f) && f >= 0) << f;
         EXPECT_TRUE(std::isfinite(t.fChi[0]) && std::isfinite(t.fChi[1]));
         EXPECT_NE(potential, nullptr);
      }
   }
   // the cases reach both ends
   EXPECT_GT(succeeded, 5);
   EXPECT_GT(refused, 5);
   for (const char *name : {"mcurl", "gradx", "grady"})
      while (TObject *o = gDirectory->GetList()->FindObject(name)) {
         gDirectory->Remove(o);
         delete o;
      }
}

// ---- names that are not regular files, and names to expand ----------------

TEST_F(BadInput, OnlyRegularFilesAreCandidates)
{
   ASSERT_EQ(mkfifo("p.root", 0644), 0);
   ASSERT_EQ(mkdir("d.root", 0755), 0);
   for (const char *name : {"p.root", "d.root", "/dev/null"}) {
      SCOPED_TRACE(name);
      // In a child, so that an existence test that blocks (opening the FIFO
      // waits for a writer) fails the test instead of holding it.
      const int status = inChild(
         [&] {
            Tandem t("t", "t");
            const std::string out = tst::captureStdout([&] { t.select(0, name); });
            return out == std::string("Error in Tandem::open - unable to open input file ") + name + "\n" &&
                         t.fFilename[0].IsNull()
                      ? 0
                      : 1;
         },
         30);
      EXPECT_EQ(status, 0) << (status == 98 ? "the lookup blocked" : "wrong outcome");
   }
}

TEST_F(BadInput, NamesAreExpandedOnceAsRootExpandsThem)
{
   writeGood("x.root");
   const char *savedHome = std::getenv("HOME");
   const std::string home = savedHome ? savedHome : "";
   setenv("TANDEM_TEST_DIR", dir.c_str(), 1);
   setenv("HOME", dir.c_str(), 1);
   const char *savedPwd = std::getenv("PWD");
   const std::string pwd = savedPwd ? savedPwd : "";
   setenv("PWD", dir.c_str(), 1); // as a shell started here would have it
   struct Case {
      std::string name;
      bool found;
   };
   for (const Case &c : {Case{"$TANDEM_TEST_DIR/x.root", true}, Case{"$(TANDEM_TEST_DIR)/x.root", true},
                         Case{"$PWD/x.root", true}, Case{"~/x.root", true}, Case{"$TANDEM_NO_SUCH_VAR/x.root", false}}) {
      SCOPED_TRACE(c.name);
      Tandem t("t", "t");
      t.setresol(20, 20);
      const std::string out = tst::captureStdout([&] { t.select(0, c.name.c_str()); });
      if (!c.found) {
         EXPECT_EQ(out, "Error in Tandem::open - unable to open input file " + c.name + "\n");
         continue;
      }
      EXPECT_EQ(out, "");
      EXPECT_EQ(std::string(t.fFilename[0].Data()), dir + "/x.root");
      std::unique_ptr<Raster> m(t.getmap(0, "hmu"));
      EXPECT_NE(m, nullptr);
   }
   unsetenv("TANDEM_TEST_DIR");
   if (savedHome)
      setenv("HOME", home.c_str(), 1);
   if (savedPwd)
      setenv("PWD", pwd.c_str(), 1);
}

// ---- damaged and foreign files ----------------------------------------------

TEST_F(BadInput, DamagedFilesAreRefusedWithOneLineOfOurs)
{
   writeGood("good.root", 200);
   const std::string good = tst::readFile("good.root");
   ASSERT_GT(good.size(), 10000u);
   auto write = [](const std::string &name, const std::string &bytes) { std::ofstream(name, std::ios::binary) << bytes; };
   write("empty.root", "");
   write("half.root", good.substr(0, good.size() / 2));
   std::mt19937 rng(7);
   std::string noise(good.size(), '\0');
   for (char &c : noise)
      c = static_cast<char>(rng());
   write("random.root", noise);
   std::string flipped = good;
   for (size_t k = 3000; k + 3000 < flipped.size(); k += 997)
      flipped[k] = static_cast<char>(~flipped[k]);
   write("flipped.root", flipped);
   write("text.root", "not a ROOT file\n");
   // The records read only when a map is asked for: header and keys intact,
   // the compressed payload of the first map damaged.
   std::string payload = good;
   for (size_t k = 1000; k < 1100; ++k)
      payload[k] = static_cast<char>(payload[k] ^ 0x55);
   write("payload.root", payload);

   // Files that ROOT cannot open.
   for (const char *name : {"empty.root", "half.root", "random.root", "text.root"}) {
      SCOPED_TRACE(name);
      Tandem t("t", "t");
      t.setresol(20, 20);
      std::string out = tst::captureStdout([&] { t.select(0, name); });
      EXPECT_EQ(out, std::string("Error in Tandem::select - unable to read ") + name + " as a ROOT file\n");
      EXPECT_TRUE(t.fFilename[0].IsNull());
      // A member already pointing at it (the file spoilt after select).
      t.fFilename[0] = name;
      out = tst::captureStdout([&] { EXPECT_EQ(t.getmap(0, "hmu"), nullptr); });
      EXPECT_EQ(out, std::string("Error in Tandem::getmap - unable to read input file ") + name + " as a ROOT file\n");
      out = tst::captureStdout([&] { EXPECT_EQ(t.cleanup(0), nullptr); });
      EXPECT_EQ(out, std::string("Error in Tandem::cleanup - unable to read input file ") + name + " as a ROOT file\n");
      std::unique_ptr<Raster> m(raster(*plate("m", 10, [](double, double) { return 1.0; })));
      out = tst::captureStdout([&] { t.setclean(0, m.get()); });
      EXPECT_EQ(out, std::string("Error in Tandem::setclean - no raw images found! (") + name +
                        " is not a readable ROOT file)\n");
      EXPECT_EQ(t.fClean[0], nullptr);
   }
   // Files that open, with a map whose record cannot be read (ROOT says
   // "R__unzip: error -5" or the like).
   for (const char *name : {"payload.root", "flipped.root"}) {
      SCOPED_TRACE(name);
      Tandem t("t", "t");
      t.setresol(20, 20);
      EXPECT_EQ(tst::captureStdout([&] { t.select(0, name); }), "");
      const std::string out = tst::captureStdout([&] { EXPECT_EQ(t.getmap(0, "hmu"), nullptr); });
      EXPECT_EQ(out, std::string("Error in Tandem::getmap - unable to read map hmu from ") + name + "\n");
      EXPECT_EQ(t.fImage[0], nullptr);
      EXPECT_EQ(t.fMapname[0], "");
   }
}

TEST_F(BadInput, CleanupWithoutHmuReturnsNull)
{
   auto amp = cleaningMap("hamp");
   auto base = cleaningMap("hbase");
   tst::writeFile("nohmu.root", {amp.get(), base.get()});
   Tandem t("t", "t");
   t.select(0, "nohmu.root");
   Raster *m = reinterpret_cast<Raster *>(1);
   const std::string out = tst::captureStdout([&] { m = t.cleanup(0); });
   EXPECT_EQ(out, "Error in Tandem::setclean - no hmu image found!\n");
   EXPECT_EQ(m, nullptr);
   EXPECT_EQ(t.fClean[0], nullptr);
}

TEST_F(BadInput, RasterOperationsOnMapsWithoutBinsSayWhy)
{
   std::unique_ptr<Raster> good(raster(*plate("good", 10, [](double, double) { return 1.0; })));
   // A grid too large for ROOT's int cell count: its array matches no axis.
   std::unique_ptr<Raster> huge;
   {
      TDirectory::TContext detached(nullptr);
      TH2D h("empty", "", 65536, 0, 1, 65536, 0, 1);
      huge = raster(h);
   }
   Raster &empty = *huge;
   struct Case {
      std::function<void()> call;
      const char *line;
   };
   const Case cases[] = {
      {[&] { empty.Mask(good.get(), 0, 0.0); }, "Error in <Raster::Mask>: map \"empty\" has no bins\n"},
      {[&] { good->Mask(&empty, 0, 0.0); }, "Error in <Raster::Mask>: mask map \"empty\" has no bins\n"},
      {[&] { empty.Resample(good.get()); }, "Error in <Raster::Resample>: map \"empty\" has no bins\n"},
      {[&] { good->Resample(&empty); }, "Error in <Raster::Resample>: source map \"empty\" has no bins\n"},
   };
   for (const Case &c : cases)
      EXPECT_EQ(tst::captureStderr(c.call), c.line);
   EXPECT_EQ(tst::nonZeroPixels(*good), 100);
}

// ---- what the masks exclude stays excluded --------------------------------

TEST_F(BadInput, ExcludedPixelsStayZeroWhateverTheSigns)
{
   struct Case {
      const char *name;
      std::function<double(double, double)> f;
   };
   const Case cases[] = {
      {"slopes -99 to -1", [](double x, double) { return -99 + 98 * x / 8.5; }},
      {"both signs", [](double x, double y) { return x - y; }},
      {"positive", [](double x, double y) { return 1 + x + y; }},
   };
   // The cleaning mask keeps a disc of radius 3 mm.
   std::unique_ptr<Raster> disc(
      raster(*plate("disc", 85, [](double x, double y) { return std::hypot(x - 4.25, y - 4.25) < 3 ? 1.0 : 0.0; })));
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      auto mu = plate("hmu", 85, c.f);
      tst::writeFile("signs.root", {mu.get()});
      Tandem t("t", "t");
      t.select(0, "signs.root");
      t.setresol(85, 85);
      t.setclean(0, disc.get());
      std::unique_ptr<Raster> image(t.getmap(0, "hmu"));
      ASSERT_NE(image, nullptr);
      double lowest = INFINITY;
      for (int y = 1; y <= 85; ++y)
         for (int x = 1; x <= 85; ++x)
            if (disc->GetBinContent(x, y) != 0)
               lowest = std::min(lowest, mu->GetBinContent(x, y));
      const double shift = std::min(lowest, 0.0); // a positive map with zeros does not move
      for (int y = 1; y <= 85; ++y)
         for (int x = 1; x <= 85; ++x) {
            const double v = mu->GetBinContent(x, y); // a true 0 is excluded too
            const double expected = disc->GetBinContent(x, y) == 0 || v == 0 ? 0.0 : v - shift;
            ASSERT_NEAR(image->GetBinContent(x, y), expected, 1e-9) << x << "," << y;
         }
      EXPECT_LT(tst::nonZeroPixels(*image), tst::nonZeroPixels(*disc) + 1);
      EXPECT_GT(tst::nonZeroPixels(*image), tst::nonZeroPixels(*disc) - 90);
      tst::closeAllFiles();
   }
}

TEST_F(BadInput, ImagesWhoseIncludedPixelsAreEqualAreKept)
{
   struct Case {
      const char *name;
      int n;
      double value;
      bool frame; // a zero frame around the map (excluded pixels)
      bool warned;
   };
   const Case cases[] = {
      {"1 x 1", 1, 7.5, false, true},   {"3 x 3 equal", 3, -2.0, false, true}, {"negative plateau", 5, -4, true, true},
      {"positive plateau", 5, 4, true, false}, // the lowest content is already 0
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const int n = c.n;
      auto mu = std::unique_ptr<TH2D>(tst::makeMap("hmu", n, 0, 8.5, n, 0, 8.5, [&](double x, double y) {
         const double w = 8.5 / n;
         return c.frame && (x < w || y < w || x > 8.5 - w || y > 8.5 - w) ? 0.0 : c.value;
      }));
      tst::writeFile("flat.root", {mu.get()});
      Tandem t("t", "t");
      t.select(0, "flat.root");
      t.setresol(n, n);
      Raster *image = nullptr;
      const std::string out = tst::captureStdout([&] { image = t.getmap(0, "hmu"); });
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(tst::nonZeroPixels(*image), tst::nonZeroPixels(*mu));
      for (int b = 0; b < (n + 2) * (n + 2); ++b)
         ASSERT_EQ(image->GetBinContent(b), mu->GetBinContent(b)) << b;
      if (c.warned)
         EXPECT_EQ(out, "Warning in Tandem::getmap - every pixel of hmu holds " + std::string(Form("%g", c.value)) +
                           ": kept as it is, since moving the lowest content to 0 would blank the image\n");
      else
         EXPECT_EQ(out, "");
      delete image;
      tst::closeAllFiles();
   }
}

// ---- searches and masks that would blank every image ----------------------

TEST_F(BadInput, NothingThatBlanksEveryImageIsInstalled)
{
   // Amplitude 1000 on the plate, 10 off it, and no noise: the search runs
   // past the maximum.
   auto mu = plate("hmu", 120, [](double x, double y) { return 1 + x + y; });
   auto amp = plate("hamp", 120, [](double x, double y) { return std::hypot(x - 4.25, y - 4.25) < 3 ? 990 : 0; });
   auto base = plate("hbase", 120, [](double, double) { return 10; });
   tst::writeFile("clean.root", {mu.get(), amp.get(), base.get()});
   Tandem t("t", "t");
   t.select(0, "clean.root");
   t.setresol(30, 30);
   std::unique_ptr<Raster> half(raster(*plate("half", 120, [](double x, double) { return x > 4 ? 1.0 : 0.0; })));
   t.setclean(0, half.get());
   delete t.getmap(0, "hmu");
   Raster *clean = t.fClean[0], *image = t.fImage[0];
   ASSERT_TRUE(clean && image);

   Raster *m = reinterpret_cast<Raster *>(1);
   std::string out = tst::captureStdout([&] { m = t.cleanup(0); });
   EXPECT_EQ(m, nullptr);
   EXPECT_EQ(out.rfind("Error in Tandem::cleanup - no level leaves any of the sample: the search ended at ", 0), 0u)
      << out;
   EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
   EXPECT_EQ(t.fClean[0], clean);
   EXPECT_EQ(t.fImage[0], image);

   // setclean with masks that exclude every pixel: refused before anything goes.
   Raster empty;
   std::unique_ptr<Raster> zero(raster(*plate("zero", 10, [](double, double) { return 0.0; })));
   for (Raster *mask : {&empty, zero.get()}) {
      out = tst::captureStdout([&] { t.setclean(0, mask); });
      EXPECT_EQ(out, "Error in Tandem::setclean - mask " + std::string(mask->GetName()) +
                        " excludes every pixel; no cleaning mask installed\n");
      EXPECT_EQ(t.fClean[0], clean);
      EXPECT_EQ(t.fImage[0], image);
   }
   // One that misses the hmu grid altogether.
   std::unique_ptr<Raster> away(
      raster(*std::unique_ptr<TH2D>(tst::makeMap("away", 10, 20, 30, 10, 20, 30, [](double, double) { return 1; }))));
   out = tst::captureStdout([&] { t.setclean(0, away.get()); });
   EXPECT_EQ(out, "Error in Tandem::setclean - mask away excludes every pixel of the hmu grid; no cleaning mask "
                  "installed\n");
   EXPECT_EQ(t.fClean[0], nullptr);
}

// ---- a long session ---------------------------------------------------------

// Every production used to open the member's file again, so a session ran
// out of descriptors after about a thousand. With the limit lowered to a few
// more than the process holds, 2000 productions, then cleanup, select and
// writing a file must all still work, and the descriptors stay flat.
TEST_F(BadInput, DescriptorsStayFlatOverManyProductions)
{
   writeGood("a.root");
   writeGood("b.root");
   rlimit saved{};
   ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
   Tandem t("t", "t");
   t.setresol(20, 20);
   t.select(0, "a.root");
   t.select(1, "a.root");
   delete t.getmap(0, "hmu");
   const int before = openDescriptors();
   rlimit low = saved;
   low.rlim_cur = before + 40;
   ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
   int failures = 0;
   for (int k = 0; k < 2000; ++k) {
      // A new shift each time discards the image, so each request produces.
      t.shift(k % 2, 0.001 * (k % 7), 0.0);
      std::unique_ptr<Raster> m(t.getmap(k % 2, "hmu"));
      failures += !m;
   }
   EXPECT_EQ(failures, 0);
   EXPECT_LE(openDescriptors(), before + 1);
   std::unique_ptr<Raster> mask(t.cleanup(0));
   EXPECT_NE(mask, nullptr);
   t.select(1, "b.root");
   EXPECT_EQ(t.fFilename[1], "b.root");
   {
      std::unique_ptr<TH2D> h(plate("w", 4, [](double, double) { return 1.0; }));
      tst::writeFile("written.root", {h.get()});
   }
   TFile back("written.root");
   EXPECT_FALSE(back.IsZombie());
   back.Close();
   EXPECT_LE(openDescriptors(), before + 2);
   setrlimit(RLIMIT_NOFILE, &saved);
}

// A file is opened once per name and closed once no pair uses it.
// The overlay of two maps in "c1" (the alignment dialogue's and the
// automatic alignment's picture), shown again and again: the palette
// switches paint without the interpreter, so neither the canvas nor the
// session grows.
TEST_F(BadInput, OverlaysShownAgainAndAgainKeepMemoryFlat)
{
   gROOT->SetBatch(true);
   auto a = slopes(0, 60), b = slopes(1, 60, 0.5);
   auto *c = new TCanvas("c1", "c1", 560, 500);
   auto rss = [] {
      std::ifstream in("/proc/self/status");
      std::string key;
      long kb = 0;
      while (in >> key)
         if (key == "VmRSS:") {
            in >> kb;
            break;
         }
      return kb;
   };
   for (int k = 0; k < 50; ++k)
      tandem_detail::showOverlaid(*c, *a, *b);
   const long before = rss();
   const int primitives = c->GetListOfPrimitives()->GetSize();
   for (int k = 0; k < 500; ++k)
      tandem_detail::showOverlaid(*c, *a, *b);
#ifndef TANDEM_ASAN // whose quarantine holds freed memory for a while
   EXPECT_LT(rss() - before, 5000) << "kB grown over 500 overlays";
#else
   (void)before;
#endif
   EXPECT_EQ(c->GetListOfPrimitives()->GetSize(), primitives);
   std::vector<std::string> order;
   for (TObject *o : *c->GetListOfPrimitives())
      if (o->InheritsFrom(Raster::Class()) || o->InheritsFrom(TExec::Class()))
         order.push_back(std::string(o->ClassName()) + " " + o->GetName() + " " + o->GetTitle());
   const std::vector<std::string> want = {"Raster mx mx", "TExec pal2 Tandem::select_palette(1);", "Raster my my",
                                          "TExec pal1 Tandem::select_palette(0);"};
   EXPECT_EQ(order, want);
   delete c;
}

TEST_F(BadInput, FilesAreKeptWhileAPairUsesThem)
{
   writeGood("a.root");
   writeGood("b.root");
   auto isOpen = [](const char *name) { return gROOT->GetListOfFiles()->FindObject(name) != nullptr; };
   auto *t = new Tandem("t", "t");
   TFile *a = t->open("a.root");
   ASSERT_NE(a, nullptr);
   t->select(0, "a.root");
   EXPECT_EQ(t->open("a.root"), a);
   auto *u = new Tandem(*t); // the copy names a.root too
   t->select(0, "b.root");
   EXPECT_TRUE(isOpen("a.root"));
   EXPECT_TRUE(isOpen("b.root"));
   delete u;
   EXPECT_FALSE(isOpen("a.root"));
   delete t;
   EXPECT_FALSE(isOpen("b.root"));
   // A file replaced on disk is read anew.
   Tandem p("p", "p");
   p.setresol(20, 20);
   p.select(0, "a.root");
   std::unique_ptr<Raster> first(p.getmap(0, "hmu"));
   auto other = plate("hmu", 85, [](double x, double) { return 100 + x; });
   tst::writeFile("a.root", {other.get()});
   p.shift(0, 0, 0);
   std::unique_ptr<Raster> second(p.getmap(0, "hmu"));
   ASSERT_TRUE(first && second);
   EXPECT_NE(first->GetBinContent(5, 15), second->GetBinContent(5, 15));
}

// ---- zero zoom --------------------------------------------------------------

TEST_F(BadInput, ZeroZoomIsRefusedLikeAZeroStretch)
{
   writeGood("p.root");
   Tandem t("t", "t");
   t.select(0, "p.root");
   t.setresol(20, 20);
   t.zoom(0, 2);
   delete t.getmap(0, "hmu");
   Raster *image = t.fImage[0];
   for (double f : {0.0, -0.0}) {
      const std::string out = tst::captureStdout([&] { t.zoom(0, f); });
      EXPECT_EQ(out, std::string("Error in Tandem::zoom - factor ") + (std::signbit(f) ? "-0" : "0") +
                        " would flatten the image\n");
      EXPECT_EQ(t.fXscale[0], 2);
      EXPECT_EQ(t.fYscale[0], 2);
      EXPECT_EQ(t.fImage[0], image);
   }
   const std::string out = tst::captureStdout([&] { delete t.getmap(0, "hmu"); });
   EXPECT_EQ(out, "");
}

} // namespace
