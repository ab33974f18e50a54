// What a person sees in the saved pictures: a map's colours span the plate's
// values (not the background's 0), maps carry no statistics box, and the
// plate report's panels have titles and axis titles with units. The pictures
// are painted in batch and read back as PNG.
#include "GradientField.h"
#include "Raster.h"
#include "Tandem.h"
#include "support.h"

#include <TCanvas.h>
#include <TH2D.h>
#include <TImage.h>
#include <TList.h>
#include <TPaveStats.h>
#include <TROOT.h>
#include <TSystem.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <string>

namespace {

/// A slope map as a session holds it: a disk of 1300 to 1800 urad, 0 outside.
std::unique_ptr<Raster> slopeMap(const char *name, int n = 200)
{
   const bool add = TH1::AddDirectoryStatus();
   TH1::AddDirectory(false);
   TH2D h(name, "x slope;x (mm);y (mm);slope (#murad)", n, 0, 8.5, n, 0, 8.5);
   TH1::AddDirectory(add);
   for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) {
         const double x = h.GetXaxis()->GetBinCenter(i), y = h.GetYaxis()->GetBinCenter(j);
         if (std::hypot(x - 4.25, y - 4.25) < 3.4)
            h.SetBinContent(i, j, 1550 + 250 * (x - 4.25) / 3.4);
      }
   h.SetContour(100);
   return std::make_unique<Raster>(h);
}

/// The distinct colours of the PNG at path inside the box [x0, x1) x [y0, y1)
/// (fractions of the width and height from the top left).
size_t colours(const std::string &path, double x0, double x1, double y0, double y1)
{
   std::unique_ptr<TImage> im(TImage::Open(path.c_str()));
   if (!im)
      return 0;
   const UInt_t w = im->GetWidth(), h = im->GetHeight();
   const UInt_t *p = im->GetArgbArray();
   std::set<UInt_t> seen;
   for (UInt_t j = (UInt_t)(y0 * h); j < (UInt_t)(y1 * h); ++j)
      for (UInt_t i = (UInt_t)(x0 * w); i < (UInt_t)(x1 * w); ++i)
         seen.insert(p[j * w + i] & 0xffffff);
   return seen.size();
}

bool hasStats(TVirtualPad *pad)
{
   for (TObject *o : *pad->GetListOfPrimitives()) {
      if (o->InheritsFrom(TPaveStats::Class()))
         return true;
      if (o->InheritsFrom(TH1::Class()) && static_cast<TH1 *>(o)->GetListOfFunctions()->FindObject("stats"))
         return true;
   }
   return false;
}

} // namespace

TEST(Pictures, ColoursSpanThePlateAndMapsHaveNoStatisticsBox)
{
   gROOT->SetBatch(true);
   const std::string dir = tst::tempDir();
   std::unique_ptr<Raster> m = slopeMap("hmu_pic");
   TCanvas c("cpic", "pic", 560, 500);
   c.SetRightMargin(0.15);
   m->Draw("colz");
   c.SaveAs((dir + "/map.png").c_str());
   // the plate (the frame's middle) shows most of the palette's 100 levels;
   // a scale from 0 would give it about a quarter of them
   const size_t n = colours(dir + "/map.png", 0.3, 0.7, 0.3, 0.7);
   EXPECT_GT(n, 60u);
   EXPECT_FALSE(hasStats(&c));
   // a few outlying rim pixels (0.05 %) do not flatten the plate's colours
   std::unique_ptr<Raster> o = slopeMap("hmu_out");
   for (int k = 0; k < 10; ++k) {
      o->SetBinContent(40 + k, 100, 300);
      o->SetBinContent(160 - k, 100, 2600);
   }
   o->Draw("colz");
   c.SaveAs((dir + "/outliers.png").c_str());
   EXPECT_GT(colours(dir + "/outliers.png", 0.3, 0.7, 0.3, 0.7), 60u);
   // a range the user sets is kept, and painting leaves the map's own unset
   m->SetMinimum(0);
   m->Draw("colz");
   c.SaveAs((dir + "/map0.png").c_str());
   EXPECT_LT(colours(dir + "/map0.png", 0.3, 0.7, 0.3, 0.7), n / 2 + 5);
   std::unique_ptr<Raster> k = slopeMap("hmu_pic2");
   k->Draw("colz");
   c.SaveAs((dir + "/map2.png").c_str());
   EXPECT_EQ(k->GetMinimumStored(), -1111);
   EXPECT_EQ(k->GetMaximumStored(), -1111);
   // a histogram keeps its statistics box
   TH1D hist("hist_pic", "values;slope (#murad);pixels", 50, 1300, 1800);
   hist.SetDirectory(nullptr);
   hist.Fill(1500);
   hist.Draw();
   c.SaveAs((dir + "/hist.png").c_str());
   EXPECT_NE(hist.GetListOfFunctions()->FindObject("stats"), nullptr);
}

TEST(Pictures, PlateReportShowsTitledMapsOverThePlatesValues)
{
   gROOT->SetBatch(true);
   // a toroid with a bump measured with chi angles 0 (the field is the negated maps)
   const int n = 200;
   std::unique_ptr<Raster> x = slopeMap("xr", n), y = slopeMap("yr", n);
   std::mt19937 rng(3);
   std::normal_distribution<double> g(0, 0.5);
   for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) {
         if (x->GetBinContent(i, j) == 0)
            continue;
         const double u = x->GetXaxis()->GetBinCenter(i) - 4.25, v = x->GetYaxis()->GetBinCenter(j) - 4.25;
         const double e = 80 * std::exp(-((u - 1) * (u - 1) + v * v) / 0.5);
         x->SetBinContent(i, j, 1500 - (80 * u - e * (u - 1) * 4 + g(rng)));
         y->SetBinContent(i, j, 1500 - (40 * v - e * v * 4 + g(rng)));
      }
   Tandem t("t", "t");
   t.fChi[0] = t.fChi[1] = 0;
   const std::string dir = tst::tempDir(), file = dir + "/report.png";
   TCanvas before("cbefore", "the user's canvas", 300, 300);
   TCanvas *c = nullptr;
   tst::captureStdout([&] { c = t.report(x.get(), y.get(), file.c_str()); });
   ASSERT_NE(c, nullptr);
   EXPECT_FALSE(gSystem->AccessPathName(file.c_str()));
   EXPECT_EQ(gPad, &before); // the next Draw goes where it went before, not into the report
   int maps = 0;
   for (int k = 1; k <= 9; ++k) {
      TVirtualPad *pad = c->GetPad(k);
      ASSERT_NE(pad, nullptr);
      EXPECT_FALSE(hasStats(pad)) << k;
      for (TObject *o : *pad->GetListOfPrimitives()) {
         auto *r = dynamic_cast<Raster *>(o);
         if (!r)
            continue;
         ++maps;
         EXPECT_STRNE(r->GetTitle(), "") << k;
         EXPECT_NE(std::string(r->GetXaxis()->GetTitle()).find("(mm)"), std::string::npos) << k;
         EXPECT_NE(std::string(r->GetYaxis()->GetTitle()).find("(mm)"), std::string::npos) << k;
         const std::string z = r->GetZaxis()->GetTitle();
         EXPECT_TRUE(z.find("(nm)") != std::string::npos || z.find("(#murad)") != std::string::npos) << z;
         // the colour range lies within the plate's values, not down to the background's 0
         double lo = 1e300, hi = -1e300;
         for (int j = 1; j <= n; ++j)
            for (int i = 1; i <= n; ++i)
               if (const double v = r->GetBinContent(i, j)) {
                  lo = std::min(lo, v);
                  hi = std::max(hi, v);
               }
         EXPECT_GE(r->GetMinimum(), lo) << k;
         EXPECT_LE(r->GetMaximum(), hi) << k;
         EXPECT_GT(r->GetMaximum() - r->GetMinimum(), 0.5 * (hi - lo)) << k;
      }
   }
   EXPECT_EQ(maps, 4);
   // the height map's panel (top left third) is painted with many colours
   EXPECT_GT(colours(file, 0.05, 0.28, 0.05, 0.28), 40u);
}
