// The parameters that a map's painter sets before it paints (the axes' bins
// and edges, the z range, the sum of the contents and the normalisation
// factor: ROOT's Hparam), against those of ROOT's own histogram painter on
// the same map with the same options, field by field, for a table of maps
// and options. Through the real interpreter, in batch (so a ui test: the
// sanitizer build leaves the uninstrumented interpreter out).
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// table(tag, r, option): "TAB TAG OWN | FIELDS | FIELDS", the fields of
// Hparam after TableInit of the map's own painter and of ROOT's, each run
// on Hparam filled with the same junk first (so a field that one of them
// leaves alone shows too), with TableInit's return value. OWN is 1 when the
// map's painter is not ROOT's plain one.
const char *kMacro = R"(#include <Hoption.h>
#include <Hparam.h>
#include <THistPainter.h>
#include <TCanvas.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <typeinfo>
extern Hoption_t Hoption;
extern Hparam_t Hparam;
std::string fields(int ok)
{
   const Hparam_t &p = Hparam;
   const double d[] = {p.xbinsize, p.xlowedge, p.xmin, p.xmax, p.ybinsize, p.ylowedge, p.ymin, p.ymax,
                       p.zbinsize, p.zlowedge, p.zmin, p.zmax, p.factor, p.allchan, p.baroffset, p.barwidth};
   const int n[] = {p.xfirst, p.xlast, p.yfirst, p.ylast, p.zfirst, p.zlast};
   std::string s = std::to_string(ok);
   char text[64];
   for (double v : d) {
      snprintf(text, sizeof text, " %a", v);
      s += text;
   }
   for (int v : n)
      s += " " + std::to_string(v);
   return s;
}
// (a log scale's TableInit may set the map's minimum: it is put back)
std::string tableOf(THistPainter *p, TH1 *h, const char *option)
{
   const double lo = h->GetMinimumStored(), hi = h->GetMaximumStored();
   p->MakeChopt(option);
   std::memset(&Hparam, 0x5a, sizeof Hparam);
   const int ok = p->TableInit();
   h->SetMinimum(lo);
   h->SetMaximum(hi);
   return fields(ok);
}
void table(const char *tag, Raster *r, const char *option)
{
   TCanvas *c = (TCanvas *)gROOT->GetListOfCanvases()->FindObject("ctab");
   if (!c)
      c = new TCanvas("ctab", "ctab", 50, 50, 560, 500);
   c->cd();
   r->Draw(option);
   c->Update(); // the map's painter is made at its first paint
   THistPainter *own = dynamic_cast<THistPainter *>(r->GetPainter());
   THistPainter plain;
   plain.SetHistogram(r);
   const std::string a = tableOf(own, r, option), b = tableOf(&plain, r, option);
   printf("TAB %s %d | %s | %s\n", tag, own && typeid(*own) != typeid(THistPainter), a.c_str(), b.c_str());
}
// a map of nx x ny bins: a ramp on a disk, zero outside (kind 0), a ramp
// through zero (kind 1), all zeros (kind 2)
Raster *tablemap(const char *name, int nx, int ny, int kind)
{
   TDirectory::TContext keep(nullptr);
   TH2D h(name, name, nx, 0, 8.5, ny, -1, 3);
   for (int j = 0; j <= ny + 1; ++j)
      for (int i = 0; i <= nx + 1; ++i) {
         const double x = h.GetXaxis()->GetBinCenter(i), y = h.GetYaxis()->GetBinCenter(j);
         double v = 0;
         if (kind == 0 && std::hypot(x - 4.25, y - 1) < 1.8)
            v = 1300 + 17.1 * x + 3.3 * y * y;
         if (kind == 1)
            v = 0.37 * (x - 3) + 0.51 * y;
         h.SetBinContent(i, j, v);
      }
   Raster *r = new Raster(h);
   r->SetDirectory(nullptr);
   return r;
}
)";

TEST(PaintTable, SameParametersAsRootsPainter)
{
   struct Case {
      const char *tag;
      std::string setup; // lines run on Raster *r before the table
      const char *option;
   };
   const std::vector<Case> cases = {
      {"DISK", "", "colz"},
      {"DISKCOL", "", "col"},
      {"MAXSET", "r->SetMaximum(1400);", "colz"},
      {"MINSET", "r->SetMinimum(1310);", "colz"},
      {"BOTHSET", "r->SetMinimum(1310); r->SetMaximum(1400);", "colz"},
      {"THROUGHZERO", "r = tablemap(\"m1\", 90, 70, 1);", "colz"},
      {"ZEROS", "r = tablemap(\"m2\", 40, 30, 2);", "colz"},
      {"NAN", "r->SetBinContent(20, 20, std::nan(\"\")); r->SetBinContent(3, 3, std::nan(\"\"));", "colz"},
      {"NANFIRST", "r->SetBinContent(1, 1, std::nan(\"\"));", "colz"},
      {"RANGES", "r->GetXaxis()->SetRange(5, 17); r->GetYaxis()->SetRange(9, 60);", "colz"},
      {"ONEROW", "r->GetYaxis()->SetRange(33, 33);", "colz"},
      {"FLOWS", "r->GetXaxis()->SetRange(0, 91); r->GetYaxis()->SetRange(0, 71);", "colz"},
      {"NORM", "r->SetNormFactor(10);", "colz"},
      {"MINZERO", "gStyle->SetHistMinimumZero(true);", "colz"},
      {"MINZERONEG", "r = tablemap(\"m3\", 90, 70, 1); gStyle->SetHistMinimumZero(true);", "colz"},
      {"MARGIN", "gStyle->SetHistTopMargin(0.2);", "colz"},
      {"SAME", "r->Draw(\"colz\");", "col same0"},
      {"ERRORS", "", "colz e"},
      {"LOGZ", "gPad->SetLogz(1);", "colz"},
      {"LOGX", "gPad->SetLogx(1);", "colz"},
      {"UNEVEN", "{ double e[6] = {0, 1, 1.5, 4, 4.2, 8.5}; TH2D h(\"u\", \"\", 5, e, 4, -1, 3);"
                 " for (int k = 0; k < 42; ++k) h.SetBinContent(k, 1 + 0.3 * k); r = new Raster(h); }",
       "colz"},
   };
   std::string input = ".L macros.C\n";
   for (const auto &c : cases)
      input += std::string("{\ngStyle->SetHistMinimumZero(false); gStyle->SetHistTopMargin(0.05);\n") +
               "new TCanvas(\"ctab\", \"ctab\", 50, 50, 560, 500);\n"
               "Raster *r = tablemap(\"m0\", 90, 70, 0);\n" + c.setup + "\ntable(\"" + c.tag + "\", r, \"" +
               c.option + "\");\ndelete gROOT->GetListOfCanvases()->FindObject(\"ctab\");\n}\n";
   const std::string dir = tst::tempDir();
   std::ofstream(dir + "/macros.C") << kMacro;
   auto r = tst::runTandem("-b -l", input + ".q\n", dir, 300);
   ASSERT_EQ(r.status, 0) << r.err;
   for (const auto &c : cases) {
      const std::string tag = c.tag;
      const auto lines = tst::linesContaining(r.out, "TAB " + tag + " ");
      ASSERT_EQ(lines.size(), 1u) << tag << "\n" << r.out << r.err;
      std::istringstream in(lines[0].substr(5 + tag.size()));
      int own = 0;
      std::string bar, mine, roots;
      in >> own >> bar;
      std::getline(in, mine, '|');
      std::getline(in, roots);
      EXPECT_EQ(own, 1) << tag << ": the map's own painter was not in place";
      EXPECT_EQ(bar, "|") << lines[0];
      // 23 fields and the return value, the same bit for bit
      EXPECT_EQ(std::count(roots.begin(), roots.end(), ' '), 23) << lines[0];
      EXPECT_EQ(mine.substr(1, mine.size() - 2), roots.substr(1)) << tag;
   }
}

} // namespace
