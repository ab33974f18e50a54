// How Raster paints, against ROOT's own painting of the same histogram: each
// case draws a plain TH2D copy (ROOT's box per bin) and the Raster itself
// (one picture of the frame) in the same canvas, in batch, saves both as PNG
// and compares them pixel by pixel. The TH2D is first given what a map gets
// by itself (no statistics box, the colour scale over its non-zero bins).
// Through the real interpreter.
#include "support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// pixdiff(tag, a, b): "TAG W H DIFFERENT LARGEST" (pixels whose colour
// differs, and the largest difference of a channel); coloured(tag, a):
// "TAG N" pixels that are neither white nor grey.
const char *kMacro = R"(#include <TImage.h>
#include <cstdio>
#include <cstdlib>
void pixdiff(const char *tag, const char *a, const char *b)
{
   TImage *ia = TImage::Open(a), *ib = TImage::Open(b);
   if (!ia || !ib || ia->GetWidth() != ib->GetWidth() || ia->GetHeight() != ib->GetHeight()) {
      printf("%s unreadable\n", tag);
      return;
   }
   UInt_t *pa = ia->GetArgbArray(), *pb = ib->GetArgbArray();
   long n = 0;
   int largest = 0;
   const long size = (long)ia->GetWidth() * ia->GetHeight();
   for (long k = 0; k < size; ++k)
      if ((pa[k] & 0xffffff) != (pb[k] & 0xffffff)) {
         ++n;
         for (int s = 0; s < 24; s += 8)
            largest = std::max(largest, std::abs(int((pa[k] >> s) & 255) - int((pb[k] >> s) & 255)));
      }
   printf("%s %u %u %ld %d\n", tag, ia->GetWidth(), ia->GetHeight(), n, largest);
}
void coloured(const char *tag, const char *a)
{
   TImage *ia = TImage::Open(a);
   UInt_t *p = ia->GetArgbArray();
   long n = 0;
   for (long k = 0; k < (long)ia->GetWidth() * ia->GetHeight(); ++k) {
      const UInt_t v = p[k];
      if (((v >> 16) & 255) != ((v >> 8) & 255) || ((v >> 8) & 255) != (v & 255)) ++n;
   }
   printf("%s %ld\n", tag, n);
}
// What a Raster does by itself before it paints, done to the plain TH2D: no
// statistics box, and a colour scale over the non-zero bins (in the axis
// ranges) where no minimum or maximum is set.
void asmap(TH2D *t)
{
   t->SetStats(0);
   double lo = 1e300, hi = -1e300;
   for (int j = t->GetYaxis()->GetFirst(); j <= t->GetYaxis()->GetLast(); ++j)
      for (int i = t->GetXaxis()->GetFirst(); i <= t->GetXaxis()->GetLast(); ++i) {
         const double v = t->GetBinContent(i, j);
         if (v != 0 && std::isfinite(v)) { lo = std::min(lo, v); hi = std::max(hi, v); }
      }
   if (!(lo < hi)) return;
   if (t->GetMinimumStored() == -1111) t->SetMinimum(lo);
   if (t->GetMaximumStored() == -1111) t->SetMaximum(hi);
}
// A map of n x n bins over 8.5 mm: a ramp on a disk (zero outside), or a
// ramp through zero everywhere (negative values, so empty bins are painted).
TH2D *testmap(const char *name, int n, int kind)
{
   TDirectory::TContext keep(nullptr);
   TH2D *h = new TH2D(name, name, n, 0, 8.5, n, 0, 8.5);
   for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) {
         const double x = h->GetXaxis()->GetBinCenter(i), y = h->GetYaxis()->GetBinCenter(j);
         const double r = std::hypot(x - 4.25 - kind, y - 4.25);
         double v = 0;
         if (kind == 2) v = x - 3 + 0.5 * y;
         else if (r < 3 - kind) v = 1 + x + 2 * y + 0.3 * std::sin(3 * x);
         h->SetBinContent(i, j, v);
      }
   h->SetContour(100);
   h->ResetStats();
   return h;
}
)";

struct Case {
   const char *tag;
   std::string setup; // lines run on TH2D *h1, *h2 (and the canvas c)
   std::string draw;  // lines that draw OBJ1 and OBJ2 (replaced by the TH2D or the Raster copies)
};

std::string replaceAll(std::string s, const std::string &from, const std::string &to)
{
   for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
   return s;
}

TEST(Render, RasterPaintsWhatRootsPainterPaints)
{
   const std::string pal = "TExec *p1 = new TExec(\"p1\", \"Tandem::select_palette(0);\");\n"
                           "TExec *p2 = new TExec(\"p2\", \"Tandem::select_palette(1);\");\n";
   const std::vector<Case> cases = {
      {"DISK170", "", "OBJ1->Draw(\"colz\");\n"},
      {"DISK850", "h1 = testmap(\"h1b\", 850, 0);\n", "OBJ1->Draw(\"colz\");\n"},
      {"NEGATIVE", "h1 = testmap(\"h1c\", 170, 2);\n", "OBJ1->Draw(\"colz\");\n"},
      {"BRIGHTER", "h1->SetMaximum(0.7 * h1->GetMaximum());\n", "OBJ1->Draw(\"colz\");\n"},
      {"FLOOR", "h1->SetMinimum(4);\n", "OBJ1->Draw(\"colz\");\n"},
      {"NOSCALE", "h1->SetContour(20);\n", "OBJ1->Draw(\"col\");\n"},
      {"ZOOMED", "h1->GetXaxis()->SetRangeUser(2.1, 6.3); h1->GetYaxis()->SetRangeUser(1, 7.7);\n",
       "OBJ1->Draw(\"colz\");\n"},
      {"WIDE", "c->SetCanvasSize(900, 300);\n", "OBJ1->Draw(\"colz\");\n"},
      // A half-transparent map over another at no more than one bin per
      // screen pixel. (Where several bins share a pixel, ROOT blends every
      // box over the ones before, so the map beneath all but vanishes;
      // Raster blends the pixel once: tests/test_ui_window.cxx checks that
      // blend at the default 850 grid, on the screen and in the saved PNG.)
      {"OVERLAY", pal, "p1->Draw(); OBJ1->Draw(\"colz\"); p2->Draw(); OBJ2->Draw(\"col same0\"); p1->Draw();\n"},
      {"SAMERANGE", "", "OBJ1->Draw(\"colz\"); OBJ2->Draw(\"col same\");\n"},
   };
   std::string input = ".L macros.C\n";
   for (const auto &c : cases) {
      const std::string t = c.tag;
      input += "{\nTH2D *h1 = testmap(\"h1\", 170, 0), *h2 = testmap(\"h2\", 170, 1);\n"
               "TCanvas *c = new TCanvas(\"c" + t + "\", \"c\", 50, 50, 560, 500);\nc->SetRightMargin(0.15f);\n" +
               c.setup + "TH2D *t1 = new TH2D(*h1), *t2 = new TH2D(*h2);\nasmap(t1); asmap(t2);\n" +
               "Raster *r1 = new Raster(*h1), *r2 = new Raster(*h2);\n" +
               "Tandem::select_palette(0);\n" + replaceAll(replaceAll(c.draw, "OBJ1", "t1"), "OBJ2", "t2") +
               "c->SaveAs(\"" + t + "_root.png\");\nTandem::select_palette(0);\n" +
               replaceAll(replaceAll(c.draw, "OBJ1", "r1"), "OBJ2", "r2") + "c->SaveAs(\"" + t +
               "_raster.png\");\npixdiff(\"" + t + "\", \"" + t + "_root.png\", \"" + t + "_raster.png\");\n" +
               "coloured(\"COL" + t + "\", \"" + t + "_raster.png\");\n}\n";
   }
   const std::string dir = tst::tempDir();
   std::ofstream(dir + "/macros.C") << kMacro;
   auto r = tst::runTandem("-b -l", input + ".q\n", dir, 600);
   ASSERT_EQ(r.status, 0) << r.err;
   for (const auto &c : cases) {
      const std::string tag = c.tag;
      const auto at = r.out.find("\n" + tag + " ");
      ASSERT_NE(at, std::string::npos) << tag << "\n" << r.out << r.err;
      std::istringstream in(r.out.substr(at + tag.size() + 2));
      long w = 0, h = 0, different = -1, largest = -1;
      in >> w >> h >> different >> largest;
      EXPECT_GT(w, 250) << tag;
      // The same picture, pixel for pixel.
      EXPECT_EQ(different, 0) << tag << " (largest channel difference " << largest << ")";
      // ...and a picture with a map in it, not an empty frame.
      const auto cat = r.out.find("\nCOL" + tag + " ");
      ASSERT_NE(cat, std::string::npos) << tag;
      EXPECT_GT(std::stol(r.out.substr(cat + tag.size() + 5)), w * h / 20) << tag;
   }
}

TEST(Render, MinimumAndMaximumAreRootsOnes)
{
   // Raster's one-pass extremes against TH2D's, for the cases that decide
   // them: values set, NaN, bounds, axis ranges.
   std::string input = "{\nTH2D h(\"h\", \"\", 40, 0, 4, 30, 0, 3);\n"
                       "for (int j = 1; j <= 30; ++j) for (int i = 1; i <= 40; ++i) "
                       "h.SetBinContent(i, j, std::sin(i * 0.7 + j * 0.3) * (i + j));\n"
                       "h.SetBinContent(7, 7, std::nan(\"\")); h.SetBinContent(0, 0, 1e9); h.SetBinContent(41, 31, -1e9);\n"
                       "Raster r(h);\n"
                       "auto both = [&](const char *tag) { printf(\"EXT %s %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\\n\", "
                       "tag, r.GetMaximum(), h.GetMaximum(), r.GetMinimum(), h.GetMinimum(), r.GetMaximum(20), "
                       "h.GetMaximum(20), r.GetMinimum(-5), h.GetMinimum(-5)); };\n"
                       "both(\"plain\");\n"
                       "h.GetXaxis()->SetRange(5, 17); r.GetXaxis()->SetRange(5, 17); both(\"xrange\");\n"
                       "h.GetYaxis()->SetRange(3, 3); r.GetYaxis()->SetRange(3, 3); both(\"onerow\");\n"
                       "h.SetMaximum(2.5); r.SetMaximum(2.5); h.SetMinimum(-1); r.SetMinimum(-1); both(\"set\");\n"
                       "}\n";
   auto r = tst::runTandem("-b -l", input + ".q\n");
   ASSERT_EQ(r.status, 0) << r.err;
   int lines = 0;
   std::istringstream in(r.out);
   for (std::string line; std::getline(in, line);) {
      if (line.rfind("EXT ", 0) != 0)
         continue;
      ++lines;
      std::istringstream v(line.substr(4));
      std::string tag;
      double a[8];
      v >> tag;
      for (double &x : a)
         v >> x;
      ASSERT_FALSE(v.fail()) << line;
      for (int k = 0; k < 8; k += 2)
         EXPECT_EQ(a[k], a[k + 1]) << line << " value " << k / 2;
   }
   EXPECT_EQ(lines, 4) << r.out;
}

} // namespace
