// The canvases "c1" and "c2", the palettes and draw, through the real
// interpreter in batch mode; canvases are saved as PNG and read back.
#include "support.h"

#include <TH2D.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

// The text after "TAG " on the line that starts with it, or "(missing)".
std::string field(const std::string &out, const std::string &tag)
{
   std::istringstream in(out);
   std::string line;
   // Only the first matching line counts, so a tag printed twice yields its earlier text.
   // Requiring the match at position 0, with the space after the tag, keeps "P1" from matching a
   // line such as "P-1 255 ...".
   while (std::getline(in, line))
      if (line.rfind(tag + " ", 0) == 0)
         return line.substr(tag.size() + 1);
   // The sentinel makes a comparison fail with readable text. Where the field is parsed as
   // numbers, it fails the first extraction instead, which sets that variable to 0 and leaves the
   // later ones at their initial values.
   return "(missing)";
}

// A macro that counts, in a PNG, the pixels that are not white.
const char *kPngMacro = R"(#include <TImage.h>
#include <cstdio>
void pngstat(const char *tag, const char *file)
{
   TImage *im = TImage::Open(file);
   if (!im) { printf("%s unreadable\n", tag); return; }
   UInt_t *p = im->GetArgbArray();
   long coloured = 0;
   const long n = (long)im->GetWidth() * im->GetHeight();
   for (long k = 0; k < n; ++k)
      if ((p[k] & 0xffffff) != 0xffffff) ++coloured;
   printf("%s %u %u %ld\n", tag, im->GetWidth(), im->GetHeight(), coloured);
   delete im;
}
)";

// Each test sends a script to the interpreter through run, and the script prints its findings as
// tagged lines that field picks out of the captured output. Checks on live ROOT objects therefore
// happen inside the script as comparisons printed as 0 or 1, and the test compares the whole line
// with the expected row of values. SetUp supplies two ROOT files of maps and the PNG macro for the
// scripts to load.
class Display : public ::testing::Test {
protected:
   void SetUp() override
   {
      dir = tst::tempDir();
      // Both files hold a map named hmu, but with different contents: this one is non-zero for x
      // below 5, the next one for x above 3.5. Each fills 5 of the 8.5 units in x, about 59 % of
      // the map, well over the one fifth of coloured pixels asked for later.
      std::unique_ptr<TH2D> a(tst::makeMap("hmu", 170, 0, 8.5, 170, 0, 8.5,
                                           [](double x, double y) { return (x < 5) ? 1 + y : 0.0; }));
      std::unique_ptr<TH2D> b(tst::makeMap("hmu", 170, 0, 8.5, 170, 0, 8.5,
                                           [](double x, double) { return (x > 3.5) ? 10 + x : 0.0; }));
      // Written to b.root alone, so a member reading a.root has no map of this name.
      std::unique_ptr<TH2D> only(tst::makeMap("honly", 170, 0, 8.5, 170, 0, 8.5,
                                              [](double x, double y) { return x * y; }));
      tst::writeFile(dir + "/a.root", {a.get()});
      tst::writeFile(dir + "/b.root", {b.get(), only.get()});
      std::ofstream(dir + "/pngstat.C") << kPngMacro;
   }
   // The appended .q ends the session. It must stand on its own line, so the script passed in has
   // to end with a newline.
   tst::Run run(const std::string &lines) { return tst::runTandem("-b -l", lines + ".q\n", dir); }
   std::string dir;
};

TEST_F(Display, SelectCanvasMakesFirstCanvasOnceAndReusesIt)
{
   // The GL preference is switched off first, so that reading 1 afterwards shows select_canvas set
   // it. refc is built with the expected geometry, and sizes are compared with its GetWw and GetWh
   // instead of with literal numbers. Creating refc also makes it the current pad, so gPad == a
   // holds only if the second select_canvas(0) made c1 current again.
   auto r = run("Tandem t(\"t\", \"\");\n"
                "gStyle->SetCanvasPreferGL(false);\n"
                "TCanvas *a = t.select_canvas(0);\n"
                "printf(\"GL %d\\n\", (int)gStyle->GetCanvasPreferGL());\n"
                "TCanvas *refc = new TCanvas(\"refc\", \"refc\", 50, 50, 560, 500);\n"
                "TCanvas *b = t.select_canvas(0);\n"
                "printf(\"C1 %d %s %s %d %d %d %d\\n\", a == b, a->GetName(), a->GetTitle(), a->GetWw() == "
                "refc->GetWw(), a->GetWh() == refc->GetWh(), a->GetRightMargin() == 0.15f, gPad == a);\n"
                "printf(\"N %d\\n\", gROOT->GetListOfCanvases()->GetSize());\n"
                "TCanvas *c = t.select_canvas(1);\n"
                "printf(\"C2 %s %s %d %d %d %d %d %d\\n\", c->GetName(), c->GetTitle(), t.select_canvas(2) == c, "
                "t.select_canvas(-1) == c, gPad == c, c->GetWw() == refc->GetWw(), c->GetWh() == refc->GetWh(), "
                "c->GetRightMargin() == 0.15f);\n"
                "printf(\"N %d\\n\", gROOT->GetListOfCanvases()->GetSize());\n");
   // Stop here if the session failed, since the fields would then say little; the interpreter's
   // error text is shown instead.
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(field(r.out, "GL"), "1");
   EXPECT_EQ(field(r.out, "C1"), "1 c1 c1 1 1 1 1");
   EXPECT_EQ(field(r.out, "C2"), "c2 c2 1 1 1 1 1 1");
   // c1 and the reference, then c2: each canvas made once.
   EXPECT_NE(r.out.find("N 2\nC2 "), std::string::npos) << r.out;
   // The script prints two N lines and field would return only the first, so the counts are looked
   // for in the raw output.
   EXPECT_NE(r.out.find("\nN 3\n"), std::string::npos) << r.out;
}

TEST_F(Display, CanvasMadeByTheUserIsUsedUnchanged)
{
   // Title, margin and size all differ from what select_canvas gives a canvas it makes itself
   // (title c1, margin 0.15, the size of refc), so any resetting would show. The canvas "other" is
   // made current beforehand, so the last value proves that u was selected and not merely still
   // current.
   auto r = run("TCanvas *u = new TCanvas(\"c1\", \"mine\", 10, 10, 300, 200);\n"
                "u->SetRightMargin(0.3);\n"
                "UInt_t w = u->GetWw(), h = u->GetWh();\n"
                "TCanvas *other = new TCanvas(\"other\", \"other\", 10, 10, 300, 200);\n"
                "other->cd();\n"
                "Tandem t(\"t\", \"\");\n"
                "TCanvas *s = t.select_canvas(0);\n"
                "printf(\"U %d %s %d %d %.3f %d\\n\", s == u, s->GetTitle(), s->GetWw() == w, s->GetWh() == h, "
                "s->GetRightMargin(), gPad == u);\n");
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(field(r.out, "U"), "1 mine 1 1 0.300 1");
}

TEST_F(Display, ObjectNamedLikeACanvasIsPassedOver)
{
   // A histogram "c1" in the current directory is not taken for the canvas.
   auto r = run("TH1D *h = new TH1D(\"c1\", \"not a canvas\", 10, 0, 1);\n"
                "Tandem t(\"t\", \"\");\n"
                "TCanvas *c = t.select_canvas(0);\n"
                "printf(\"K %s %s %d %d\\n\", c->ClassName(), c->GetName(), (void *)c != (void *)h, "
                "t.select_canvas(0) == c);\n"
                "printf(\"H %s\\n\", h->GetTitle());\n");
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(field(r.out, "K"), "TCanvas c1 1 1");
   // The title is read after both select_canvas calls, so the histogram must have survived them.
   EXPECT_EQ(field(r.out, "H"), "not a canvas");
}

TEST_F(Display, PaletteIsBirdOpaqueOrHalfTransparent)
{
   std::string lines;
   // The flag becomes part of the tag, as in "P7" or "P-1". Colours 0 and 254 are the two ends of
   // a 255-colour palette, so the opacity is sampled at both.
   for (int flag : {0, 1, 7, -1, 0})
      lines += "Tandem::select_palette(" + std::to_string(flag) +
               ");\n"
               "printf(\"P" +
               std::to_string(flag) +
               " %d %.3f %.3f\\n\", gStyle->GetNumberOfColors(), "
               "gROOT->GetColor(gStyle->GetColorPalette(0))->GetAlpha(), "
               "gROOT->GetColor(gStyle->GetColorPalette(254))->GetAlpha());\n";
   // Palette 57 with full opacity has the same colours as kBird itself.
   lines += "Tandem::select_palette(0);\n"
            "TColor *mine = gROOT->GetColor(gStyle->GetColorPalette(100));\n"
            "float r1 = mine->GetRed(), g1 = mine->GetGreen(), b1 = mine->GetBlue();\n"
            "gStyle->SetPalette(kBird);\n"
            "TColor *bird = gROOT->GetColor(gStyle->GetColorPalette(100));\n"
            "printf(\"BIRD %d\\n\", r1 == bird->GetRed() && g1 == bird->GetGreen() && b1 == bird->GetBlue());\n";
   // In the script just built, the red, green and blue values are copied out before
   // SetPalette(kBird) replaces the current palette; the comparison is made at entry 100.
   auto r = run(lines);
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(field(r.out, "P0"), "255 1.000 1.000");
   EXPECT_EQ(field(r.out, "P1"), "255 0.500 0.500");
   // Flags other than 0 and 1, negative ones included, act like 1 and give an opacity of 0.5.
   EXPECT_EQ(field(r.out, "P7"), "255 0.500 0.500");
   EXPECT_EQ(field(r.out, "P-1"), "255 0.500 0.500");
   EXPECT_EQ(field(r.out, "BIRD"), "1");
}

TEST_F(Display, DrawShowsEachMembersOwnImageAndEndsInC2)
{
   // A draw option belongs to the link in the pad's list, not to the drawn object, so the script
   // walks the links to find the one holding fImage[0]. If none does, lk ends null and the last
   // value prints 0. The R line compares image pointers from before and after the second draw:
   // equal pointers mean the stored images were kept.
   auto r = run(".L pngstat.C\n"
                "Tandem t(\"t\", \"\");\n"
                "t.setresol(170, 170);\n"
                "t.select(0, \"a.root\");\n"
                "t.select(1, \"b.root\");\n"
                "t.draw(\"hmu\");\n"
                "TCanvas *c1 = (TCanvas *)gROOT->GetListOfCanvases()->FindObject(\"c1\");\n"
                "TCanvas *c2 = (TCanvas *)gROOT->GetListOfCanvases()->FindObject(\"c2\");\n"
                "TObjLink *lk = c1->GetListOfPrimitives()->FirstLink();\n"
                "while (lk && lk->GetObject() != t.fImage[0]) lk = lk->Next();\n"
                "printf(\"D %s %d %d %d %d\\n\", gPad->GetName(), "
                "c1->GetListOfPrimitives()->FindObject(t.fImage[0]) != 0, "
                "c2->GetListOfPrimitives()->FindObject(t.fImage[1]) != 0, "
                "c1->GetListOfPrimitives()->FindObject(t.fImage[1]) != 0, "
                "lk && TString(lk->GetOption()) == \"colz\");\n"
                "Raster *before0 = t.fImage[0], *before1 = t.fImage[1];\n"
                // Redrawing the stored images needs no production.
                "t.draw();\n"
                "printf(\"R %d %d %s\\n\", t.fImage[0] == before0, t.fImage[1] == before1, gPad->GetName());\n"
                "c1->SaveAs(\"c1.png\");\n"
                "c2->SaveAs(\"c2.png\");\n"
                "pngstat(\"PNG1\", \"c1.png\");\n"
                "pngstat(\"PNG2\", \"c2.png\");\n"
                // Discarded by a setter, an image is produced again from the
                // stored name.
                "t.shift(0, 0.5, 0);\n"
                "t.draw();\n"
                "printf(\"S %d %s %d\\n\", t.fImage[0] != 0, t.fMapname[0].Data(), "
                "c1->GetListOfPrimitives()->FindObject(t.fImage[0]) != 0);\n");
   ASSERT_EQ(r.status, 0) << r.err;
   // In order: c2 is the current pad, each image is in its own canvas, the second image is not
   // also in c1, and the first was drawn with "colz".
   EXPECT_EQ(field(r.out, "D"), "c2 1 1 0 1") << r.out;
   EXPECT_EQ(field(r.out, "R"), "1 1 c2");
   EXPECT_EQ(field(r.out, "S"), "1 hmu 1");
   // Both canvases were painted with a map over much of their area.
   for (const char *tag : {"PNG1", "PNG2"}) {
      std::istringstream png(field(r.out, tag));
      long w = 0, h = 0, coloured = 0;
      png >> w >> h >> coloured;
      EXPECT_GT(w, 500) << tag;
      // An image of 560 by 500 pixels, for example, needs more than 56000 pixels that are not
      // white. A missing or unreadable PNG leaves the width at 0 and already fails the check
      // above.
      EXPECT_GT(coloured, w * h / 5) << tag << " " << r.out;
   }
}

TEST_F(Display, DrawSkipsAMemberWithoutTheMap)
{
   // hist1 counts everything in c1 that inherits from TH1, which includes a Raster, so a leftover
   // or wrongly placed map would be noticed whatever its name.
   auto r = run(".L pngstat.C\n"
                "Tandem t(\"t\", \"\");\n"
                "t.setresol(170, 170);\n"
                "t.select(0, \"a.root\");\n"
                "t.select(1, \"b.root\");\n"
                "t.draw(\"honly\");\n"
                "TCanvas *c1 = (TCanvas *)gROOT->GetListOfCanvases()->FindObject(\"c1\");\n"
                "TCanvas *c2 = (TCanvas *)gROOT->GetListOfCanvases()->FindObject(\"c2\");\n"
                "int hist1 = 0; for (auto *o : *c1->GetListOfPrimitives()) if (o->InheritsFrom(\"TH1\")) ++hist1;\n"
                "printf(\"M %d %d %d %s %s\\n\", c1 != 0, hist1, t.fImage[0] == 0, "
                "c2->GetListOfPrimitives()->FindObject(t.fImage[1])->GetName(), gPad->GetName());\n"
                "c1->SaveAs(\"c1.png\");\n"
                "c2->SaveAs(\"c2.png\");\n"
                "pngstat(\"PNG1\", \"c1.png\");\n"
                "pngstat(\"PNG2\", \"c2.png\");\n");
   ASSERT_EQ(r.status, 0) << r.err;
   // c1 exists but holds no histogram, member 0 has no image, and member 1's map is in c2, which
   // ends as the current pad.
   EXPECT_EQ(field(r.out, "M"), "1 0 1 honly c2") << r.out;
   // No message of draw's own: getmap is silent about a missing map.
   EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
   std::istringstream png1(field(r.out, "PNG1")), png2(field(r.out, "PNG2"));
   // n1 starts at -1 because 0 is the value expected of a blank canvas: if the PNG1 line cannot be
   // parsed, n1 keeps -1 and the check fails instead of passing by accident. n2 can start at 0,
   // since its check needs a larger value.
   long w1 = 0, h1 = 0, n1 = -1, w2 = 0, h2 = 0, n2 = 0;
   png1 >> w1 >> h1 >> n1;
   png2 >> w2 >> h2 >> n2;
   EXPECT_EQ(n1, 0) << "c1 should be blank";
   EXPECT_GT(n2, w2 * h2 / 5);
}

} // namespace
