// Raster's copies (constructor and assignment copy the contents in one block)
// against ROOT's own copy of the same map, compared as the bytes ROOT writes
// for each; and the transforms' reused working buffer.
#include "Raster.h"
#include "support.h"

#include <TBufferFile.h>
#include <TDirectory.h>
#include <TH2D.h>
#include <TROOT.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// What ROOT writes for an object: equal bytes, equal settings and contents.
std::string bytes(const TObject &o)
{
   TBufferFile b(TBuffer::kWrite);
   b.WriteObjectAny(&o, o.IsA());
   return std::string(b.Buffer(), b.Length());
}

std::unique_ptr<Raster> sample(const std::function<void(TH2D &)> &dress)
{
   std::unique_ptr<TH2D> h(tst::makeMap("m", 60, 0, 6, 40, -2, 2, [](double x, double y) {
      return std::hypot(x - 3, y) < 1.8 ? 1 + x * y : 0.0;
   }));
   dress(*h);
   TDirectory::TContext none(nullptr);
   auto r = std::make_unique<Raster>(*h);
   r->SetDirectory(nullptr);
   return r;
}

struct Dress {
   const char *what;
   std::function<void(TH2D &)> apply;
};

const std::vector<Dress> &dresses()
{
   static const std::vector<Dress> d = {
      {"plain", [](TH2D &) {}},
      {"titles and attributes",
       [](TH2D &h) {
          h.SetTitle("a title");
          h.GetXaxis()->SetTitle("x (mm)");
          h.GetYaxis()->SetTitleOffset(1.7f);
          h.SetLineColor(4);
          h.SetFillStyle(3004);
          h.SetMarkerSize(2);
          h.SetOption("colz");
       }},
      {"display range and contours",
       [](TH2D &h) {
          h.SetMaximum(3);
          h.SetMinimum(-1);
          h.SetContour(37);
       }},
      {"axis range", [](TH2D &h) { h.GetXaxis()->SetRange(5, 30); }},
      {"variable bins",
       [](TH2D &h) {
          std::vector<double> xe(61);
          for (int k = 0; k <= 60; ++k)
             xe[k] = 0.1 * k * k / 6;
          h.GetXaxis()->Set(60, xe.data());
       }},
      {"entries and statistics", [](TH2D &h) { h.SetEntries(12345); }},
   };
   return d;
}

TEST(RasterCopy, CopiesAreRootsCopiesByteForByte)
{
   for (const auto &d : dresses()) {
      auto m = sample(d.apply);
      const std::string before = bytes(*m);
      TDirectory::TContext none(nullptr);
      // ROOT's copy of the same map (the TH2D path), as a Raster.
      Raster reference(static_cast<const TH2D &>(*m));
      Raster copy(*m);
      EXPECT_EQ(bytes(copy), bytes(reference)) << d.what;
      EXPECT_EQ(bytes(*m), before) << d.what << ": the source changed";
      EXPECT_NE(copy.GetArray(), m->GetArray()) << d.what;
      // Assignment onto maps of another size and of the same size.
      Raster small(*sample(dresses()[0].apply));
      small.SetBins(3, 0, 1, 2, 0, 1);
      small = *m;
      EXPECT_EQ(bytes(small), bytes(reference)) << d.what;
      Raster same(*m);
      same.Scale(2);
      same = *m;
      EXPECT_EQ(bytes(same), bytes(reference)) << d.what;
      // The copy is independent of the source.
      copy.SetBinContent(30, 20, -7);
      EXPECT_NE(m->GetBinContent(30, 20), -7) << d.what;
   }
}

TEST(RasterCopy, CopyJoinsTheCurrentDirectoryAsRootsDoes)
{
   auto m = sample(dresses()[0].apply);
   TDirectory::TContext here(gROOT);
   std::unique_ptr<Raster> copy(new Raster(*m));
   std::unique_ptr<Raster> reference(new Raster(static_cast<const TH2D &>(*m)));
   EXPECT_EQ(copy->GetDirectory(), reference->GetDirectory());
   EXPECT_EQ(gROOT->GetList()->FindObject(copy.get()) != nullptr,
             gROOT->GetList()->FindObject(reference.get()) != nullptr);
}

TEST(RasterCopy, TransformsGiveTheSameResultWhateverRanBefore)
{
   // The transforms keep one working image per thread and swap it with the
   // map's array: maps transformed one after another, of the same size or
   // not, must each get what a transform of their own gives, keep their
   // own arrays, and a zero frame.
   struct Op {
      const char *what;
      std::function<void(Raster &)> run;
   } ops[] = {
      {"shift", [](Raster &r) { r.Shift(0.237, -0.11, 0.5); }},
      {"whole-pixel shift", [](Raster &r) { r.Shift(0.3, 0.2, 0); }},
      {"rescale", [](Raster &r) { r.Rescale(1.1, 0.9, 2); }},
      {"rotate", [](Raster &r) { r.Rotate(1, 0.1, 0, 0.4); }},
   };
   auto m = sample(dresses()[0].apply);
   auto other = sample(dresses()[4].apply); // another grid (variable bins)
   for (const auto &op : ops) {
      Raster alone(*m);
      op.run(alone);
      const std::string want = bytes(alone);
      Raster a(*m), b(*m), c(*other);
      op.run(a);
      op.run(c);
      op.run(b);
      op.run(c);
      EXPECT_EQ(bytes(a), want) << op.what;
      EXPECT_EQ(bytes(b), want) << op.what;
      EXPECT_NE(a.GetArray(), b.GetArray()) << op.what;
      EXPECT_NE(a.GetArray(), c.GetArray()) << op.what;
      b.SetBinContent(10, 10, 99);
      EXPECT_EQ(bytes(a), want) << op.what;
      for (int j = 0; j <= a.GetNbinsY() + 1; ++j)
         for (int i : {0, a.GetNbinsX() + 1})
            EXPECT_EQ(a.GetBinContent(i, j), 0.0) << op.what;
   }
}

} // namespace
