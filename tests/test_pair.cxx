// The pair record: defaults, copying and ownership of the stored maps, the
// geometry setters and their discarding, the status report and streaming.
#include "Raster.h"
#include "Tandem.h"
#include "support.h"

#include <TClass.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TROOT.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Used to turn radians into degrees in the checks below. Doubled, it is the bound that a stored
// rotation must stay under in magnitude.
const double kPi = 3.141592653589793;

// A small detached map whose every pixel holds `value`.
Raster *raster(const char *name, const char *title, double value, int n = 4)
{
   // The source histogram is needed only until the Raster has been built from it, so the smart
   // pointer frees it on return.
   std::unique_ptr<TH2D> h(tst::makeMap(name, n, 0, 1, n, 0, 1, [value](double, double) { return value; }));
   // A histogram built while a directory is current is registered there, and that directory would
   // later delete it. With no current directory the new map belongs to nobody but the caller. The
   // context puts the old directory back on return.
   TDirectory::TContext ctx(nullptr);
   // Returned as a raw pointer that the caller must own. The tests store it in a pair, whose
   // destructor then deletes it.
   auto *r = new Raster(*h);
   r->SetDirectory(nullptr);
   r->SetTitle(title);
   return r;
}

// One pixel stands for the whole map, because raster() fills every pixel alike. The map needs at
// least 2 columns and 3 rows. CopiesAreIndependent writes to this same bin, so the two must stay
// in step.
double content(const TH2D *h) { return h->GetBinContent(2, 3); }

// A pair holding every kind of map and a polygon, with distinct values.
void fill(Tandem &t)
{
   // The map pointers are overwritten without freeing what was there, so pass a pair that holds no
   // maps yet. From here on the pair owns the maps. The pixel values are 7 for the mask, 10 and 11
   // for the cleaning masks and 20 and 21 for the images, so a map that lands in the wrong slot
   // shows up.
   t.fMask = raster("mask", "display mask", 7);
   for (int i = 0; i < 2; ++i) {
      t.fClean[i] = raster(i ? "clean2" : "clean1", "cleaning", 10 + i);
      t.fImage[i] = raster(i ? "img2" : "img1", "image", 20 + i);
      t.fFilename[i] = i ? "b.root" : "a.root";
      t.fMapname[i] = "hmu";
      // Fields are written directly because the geometry setters discard the current images, which
      // were stored just above. The values differ between fields and between members (x shifts
      // 0.25 and 1.25, y shifts -0.5 and -1.5), so a swapped index or field fails a comparison.
      t.fXshift[i] = 0.25 + i;
      t.fYshift[i] = -0.5 - i;
      t.fRotation[i] = 0.1 * (i + 1);
      t.fXscale[i] = 1.5 + i;
      t.fYscale[i] = -2 - i;
      t.fSkew[i] = 0.01 * (i + 1);
      t.fChi[i] = 0.3 + i;
      t.fPhi[i] = 0.7 + i;
   }
   // Stored ranges hold the lower edge first, whereas setxrange and setyrange take the upper edge
   // first.
   t.fXrange[0] = -1;
   t.fXrange[1] = 4;
   t.fYrange[0] = -2;
   t.fYrange[1] = 5;
   // Index 0 is the x bin count and index 1 the y bin count. The "setresol unchanged" case in
   // DiscardRules repeats exactly these two numbers.
   t.fResol[0] = 40;
   t.fResol[1] = 30;
   // Three points, so a polygon size of 3 later means it was left alone, while a copied pair has 0
   // points.
   t.fPolygon = {{1, 2}, {3, 4}, {5, 1}};
}

// Every field that the copying step carries over is equal in a and b.
void expectSameRecord(const Tandem &a, const Tandem &b)
{
   // Exact comparison is right here, since copying and streaming must not round anything. Name,
   // title, polygon and maps are left out because copy construction, assignment and streaming each
   // treat them differently; the tests check those themselves.
   for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(a.fFilename[i], b.fFilename[i]);
      EXPECT_EQ(a.fMapname[i], b.fMapname[i]);
      EXPECT_EQ(a.fXshift[i], b.fXshift[i]);
      EXPECT_EQ(a.fYshift[i], b.fYshift[i]);
      EXPECT_EQ(a.fRotation[i], b.fRotation[i]);
      EXPECT_EQ(a.fXscale[i], b.fXscale[i]);
      EXPECT_EQ(a.fYscale[i], b.fYscale[i]);
      EXPECT_EQ(a.fSkew[i], b.fSkew[i]);
      EXPECT_EQ(a.fChi[i], b.fChi[i]);
      EXPECT_EQ(a.fPhi[i], b.fPhi[i]);
      EXPECT_EQ(a.fXrange[i], b.fXrange[i]);
      EXPECT_EQ(a.fYrange[i], b.fYrange[i]);
      EXPECT_EQ(a.fResol[i], b.fResol[i]);
   }
}

// b's map is a distinct, detached copy of a's with the same name and content.
void expectCopyOf(const Raster *a, const Raster *b)
{
   // A failed ASSERT leaves only this helper, not the calling test. It keeps the lines below from
   // reading through a null pointer.
   ASSERT_NE(a, nullptr);
   ASSERT_NE(b, nullptr);
   // If both pairs held the same pointer, each destructor would delete it.
   EXPECT_NE(a, b);
   EXPECT_STREQ(a->GetName(), b->GetName());
   EXPECT_STREQ(a->GetTitle(), b->GetTitle());
   EXPECT_EQ(content(a), content(b));
   // A copy attached to a directory would have two owners, the directory and the pair.
   EXPECT_EQ(b->GetDirectory(), nullptr);
}

// The same expectations run over a default-made and a named pair, so the two constructors cannot
// drift apart in their initial values.
TEST(PairRecord, DefaultsOfBothConstructors)
{
   Tandem d;
   Tandem n("t", "test");
   EXPECT_STREQ(d.GetName(), "");
   EXPECT_STREQ(d.GetTitle(), "");
   EXPECT_STREQ(n.GetName(), "t");
   EXPECT_STREQ(n.GetTitle(), "test");
   for (const Tandem *t : {&d, &n}) {
      for (int i = 0; i < 2; ++i) {
         EXPECT_TRUE(t->fFilename[i].IsNull());
         EXPECT_TRUE(t->fMapname[i].IsNull());
         EXPECT_EQ(t->fXshift[i], 0);
         EXPECT_EQ(t->fYshift[i], 0);
         EXPECT_EQ(t->fRotation[i], 0);
         // Scales are factors, so their neutral value is 1, while shifts, angles and skew are
         // neutral at 0.
         EXPECT_EQ(t->fXscale[i], 1);
         EXPECT_EQ(t->fYscale[i], 1);
         EXPECT_EQ(t->fSkew[i], 0);
         EXPECT_EQ(t->fChi[i], 0);
         EXPECT_EQ(t->fPhi[i], 0);
         // With the default range of 0 to 8.5 mm, 850 bins make pixels of 0.01 mm.
         EXPECT_EQ(t->fResol[i], 850);
         EXPECT_EQ(t->fClean[i], nullptr);
         EXPECT_EQ(t->fImage[i], nullptr);
      }
      EXPECT_EQ(t->fXrange[0], 0);
      EXPECT_EQ(t->fXrange[1], 8.5);
      EXPECT_EQ(t->fYrange[0], 0);
      EXPECT_EQ(t->fYrange[1], 8.5);
      EXPECT_EQ(t->fMask, nullptr);
      EXPECT_TRUE(t->fPolygon.empty());
      // no alignment's covariance is kept before an autolineup
      for (int p = 0; p < 4; ++p)
         for (int q = 0; q < 4; ++q)
            EXPECT_EQ(t->fAlignCov[p][q], 0);
      for (int i = 0; i < 2; ++i)
         for (int k = 0; k < 6; ++k)
            EXPECT_EQ(t->fAlignFor[i][k], 0);
   }
   // version 3 keeps the alignment's covariance (fAlignCov, fAlignFor)
   EXPECT_EQ(Tandem::Class()->GetClassVersion(), 3);
   // Looked up in ROOT's class description, so this also shows that the base class is known to the
   // dictionary and not just to the compiler.
   EXPECT_TRUE(Tandem::Class()->InheritsFrom("TNamed"));
}

// The framework makes and deletes pairs by their class description, one at a
// time or as arrays.
TEST(PairRecord, FrameworkMakesAndDeletesPairs)
{
   // The lookup by name succeeds only when a dictionary for the class is available to the test
   // program.
   TClass *cl = TClass::GetClass("Tandem");
   ASSERT_NE(cl, nullptr);
   auto *one = static_cast<Tandem *>(cl->New());
   ASSERT_NE(one, nullptr);
   EXPECT_EQ(one->fResol[1], 850);
   // Gives the destructor called through the class description a map to free, so that path is
   // exercised with an owned object.
   one->fImage[0] = raster("img", "image", 1);
   // Runs the destructor and also releases the memory, so the pointer must not be used afterwards.
   cl->Destructor(one);
   auto *many = static_cast<Tandem *>(cl->NewArray(3));
   ASSERT_NE(many, nullptr);
   for (int k = 0; k < 3; ++k)
      EXPECT_EQ(many[k].fXrange[1], 8.5);
   // The map sits in the last element, so the array delete has to reach all three destructors to
   // free it.
   many[2].fMask = raster("mask", "mask", 1);
   cl->DeleteArray(many);
}

TEST(PairRecord, CopyOfAnEmptyPairHoldsNoMaps)
{
   Tandem a("a", "first");
   // A non-default shift makes sure the comparison below cannot pass merely because both pairs
   // still hold their defaults.
   a.shift(1, 0.5, 0.25);
   Tandem b(a);
   EXPECT_STREQ(b.GetName(), "a");
   EXPECT_STREQ(b.GetTitle(), "first");
   expectSameRecord(a, b);
   EXPECT_EQ(b.fMask, nullptr);
   for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(b.fClean[i], nullptr);
      EXPECT_EQ(b.fImage[i], nullptr);
   }
}

TEST(PairRecord, CopyConstructorCopiesMapsButNotThePolygon)
{
   Tandem a("a", "first");
   fill(a);
   // A non-zero ID on the source lets the test tell a fresh ID of 0 in the copy from one that was
   // carried over.
   a.SetUniqueID(99);
   Tandem b(a);
   EXPECT_STREQ(b.GetName(), "a");
   EXPECT_STREQ(b.GetTitle(), "first");
   EXPECT_EQ(b.GetUniqueID(), 0u);
   // Copying drops the polygon, unlike streaming, which brings it back (see StreamingRoundTrip).
   EXPECT_TRUE(b.fPolygon.empty());
   expectSameRecord(a, b);
   expectCopyOf(a.fMask, b.fMask);
   for (int i = 0; i < 2; ++i) {
      expectCopyOf(a.fClean[i], b.fClean[i]);
      expectCopyOf(a.fImage[i], b.fImage[i]);
   }
}

// Deleting either pair, or changing one pair's map, leaves the other's maps
// intact (the sanitizer build also catches a double free here).
TEST(PairRecord, CopiesAreIndependent)
{
   // Both orders of destruction are tried, since a shared map could go unnoticed in one order and
   // fail in the other.
   for (bool deleteSource : {true, false}) {
      auto *a = new Tandem("a", "first");
      fill(*a);
      auto *b = new Tandem(*a);
      Tandem *gone = deleteSource ? a : b;
      Tandem *kept = deleteSource ? b : a;
      // Writes to the very bin that content() reads. If the pairs shared pixel storage, the kept
      // pair would show -1 instead of 20.
      gone->fImage[0]->SetBinContent(2, 3, -1);
      delete gone;
      EXPECT_EQ(content(kept->fMask), 7);
      for (int i = 0; i < 2; ++i) {
         EXPECT_EQ(content(kept->fClean[i]), 10 + i);
         EXPECT_EQ(content(kept->fImage[i]), 20 + i);
      }
      delete kept;
   }
}

// Assignment differs from copy construction: the target keeps its own identity (name, title,
// polygon) and takes over the numeric fields, file and map names, and copies of the maps.
TEST(PairRecord, AssignmentKeepsTargetNameTitleAndPolygon)
{
   Tandem src("src", "source");
   fill(src);
   Tandem dst("dst", "target");
   // One point against the source's three, so keeping, clearing and copying the polygon give three
   // different results.
   dst.fPolygon = {{9, 9}};
   // The target starts with an image of its own, which the assignment has to replace by a copy of
   // the source's.
   dst.fImage[0] = raster("old", "old image", 1);
   Tandem &r = (dst = src);
   EXPECT_EQ(&r, &dst);
   EXPECT_STREQ(dst.GetName(), "dst");
   EXPECT_STREQ(dst.GetTitle(), "target");
   ASSERT_EQ(dst.fPolygon.size(), 1u);
   EXPECT_EQ(dst.fPolygon[0], std::make_pair(9, 9));
   expectSameRecord(src, dst);
   expectCopyOf(src.fMask, dst.fMask);
   for (int i = 0; i < 2; ++i) {
      expectCopyOf(src.fClean[i], dst.fClean[i]);
      expectCopyOf(src.fImage[i], dst.fImage[i]);
   }
}

// A source without a display mask or cleaning mask keeps the target's; one
// without a current image leaves the target without one.
TEST(PairRecord, AssignmentFromAPairWithoutMaps)
{
   Tandem src("src", "source");
   // Only the second cleaning mask exists in the source, so within one assignment slot 1 is
   // replaced while slot 0 is kept.
   src.fClean[1] = raster("srcclean", "cleaning", 5);
   Tandem dst("dst", "target");
   fill(dst);
   // The addresses are remembered because "kept" means the same object, not an equal copy made
   // anew.
   Raster *mask = dst.fMask, *clean0 = dst.fClean[0];
   dst = src;
   EXPECT_EQ(dst.fMask, mask);
   EXPECT_EQ(dst.fClean[0], clean0);
   EXPECT_EQ(content(dst.fClean[0]), 10);
   expectCopyOf(src.fClean[1], dst.fClean[1]);
   EXPECT_EQ(dst.fImage[0], nullptr);
   EXPECT_EQ(dst.fImage[1], nullptr);
   // Plain fields are overwritten even by empty or default values: the file name "a.root" becomes
   // empty and the x bin count goes from 40 back to 850.
   EXPECT_TRUE(dst.fFilename[0].IsNull());
   EXPECT_EQ(dst.fResol[0], 850);
}

// Assigning a pair to itself must not free the maps before copying them. Unchanged addresses show
// that nothing was replaced, and the pixel read shows that the image is still alive.
TEST(PairRecord, SelfAssignmentChangesNothing)
{
   Tandem t("t", "test");
   fill(t);
   // A snapshot for the field comparison only; being a copy, it has no polygon, so the polygon's
   // size is checked on its own below.
   Tandem before(t);
   Raster *mask = t.fMask, *clean = t.fClean[1], *image = t.fImage[0];
   Tandem &alias = t;
   t = alias;
   // Calling copy() directly means the self case has to hold there too, not only in the assignment
   // operator.
   t.copy(alias);
   EXPECT_EQ(t.fMask, mask);
   EXPECT_EQ(t.fClean[1], clean);
   EXPECT_EQ(t.fImage[0], image);
   EXPECT_EQ(content(t.fImage[0]), 20);
   EXPECT_EQ(t.fPolygon.size(), 3u);
   expectSameRecord(before, t);
}

// Maps handed to a caller earlier stay valid when the pair goes.
TEST(PairRecord, DestroyingAPairLeavesCallersCopiesAlone)
{
   auto *t = new Tandem("t", "test");
   fill(*t);
   // A copy with its own storage, detached on the next line, so neither the pair nor a directory
   // owns it. Member 1's image holds 20 + 1 = 21.
   std::unique_ptr<Raster> mine(new Raster(*t->fImage[1]));
   mine->SetDirectory(nullptr);
   delete t;
   EXPECT_EQ(content(mine.get()), 21);
}

// fPicking is shared by all pairs and is not owned. A destructor may clear it only when it points
// at the pair being destroyed; otherwise deleting b would end picking on a, and not clearing it
// for a would leave a dangling pointer.
TEST(PairRecord, DestroyingThePickingPairClearsThePointer)
{
   auto *a = new Tandem("a", "");
   auto *b = new Tandem("b", "");
   Tandem::fPicking = a;
   delete b;
   EXPECT_EQ(Tandem::fPicking, a);
   delete a;
   EXPECT_EQ(Tandem::fPicking, nullptr);
}

TEST(PairRecord, StreamingRoundTrip)
{
   std::string path = tst::tempDir() + "/pair.root";
   Tandem t("t", "streamed");
   fill(t);
   // The comma expression frees the map first and then yields null, so the pair neither leaks it
   // nor keeps a dead pointer.
   t.fImage[1] = (delete t.fImage[1], nullptr); // one null map field too
   // Opening a TFile makes it the current directory, so the previous one is saved and restored
   // after each block.
   TDirectory *cwd = gDirectory;
   {
      TFile f(path.c_str(), "RECREATE");
      // The object goes into the current directory, which is f, under the key "pair". Its own name
      // stays "t", as the check after reading shows.
      t.Write("pair");
      f.Close();
   }
   cwd->cd();
   // Declared outside the block because the pair has to outlive the file it is read from.
   Tandem *back = nullptr;
   {
      TFile f(path.c_str());
      back = f.Get<Tandem>("pair");
      ASSERT_NE(back, nullptr);
      // Closing a file deletes the histograms attached to it. Maps that had not been detached on
      // reading would be gone here, and the checks below would read freed memory.
      f.Close(); // the maps must not belong to the file
   }
   cwd->cd();
   EXPECT_STREQ(back->GetName(), "t");
   EXPECT_STREQ(back->GetTitle(), "streamed");
   expectSameRecord(t, *back);
   EXPECT_EQ(back->fPolygon, t.fPolygon);
   expectCopyOf(t.fMask, back->fMask);
   for (int i = 0; i < 2; ++i)
      expectCopyOf(t.fClean[i], back->fClean[i]);
   expectCopyOf(t.fImage[0], back->fImage[0]);
   EXPECT_EQ(back->fImage[1], nullptr);
   EXPECT_TRUE(back->fMask->InheritsFrom("Raster"));
   // Looks at all 16 pixels, whereas expectCopyOf samples a single one.
   for (int j = 1; j <= 4; ++j)
      for (int i = 1; i <= 4; ++i)
         EXPECT_EQ(back->fClean[1]->GetBinContent(i, j), 11);
   // The read pair owns its maps: deleting it frees them once.
   delete back;
}

// ---- geometry setters -------------------------------------------------------

// Which current images a setter leaves in place, and that masks, names and
// the polygon are never touched.
TEST(Geometry, DiscardRules)
{
   // One row per setter call: the call itself, and whether each member's image must survive it.
   // Grid changes drop both images, while a change to one member drops only that member's.
   struct Case {
      const char *what;
      std::function<void(Tandem &)> op;
      bool keeps0, keeps1;
   };
   // The ranges take the upper edge first, so setxrange(8.5, 0) is accepted and setxrange(0, 10)
   // is refused. Setting the resolution to the 40 x 30 it already has still discards both images.
   const std::vector<Case> cases = {
      {"setresol", [](Tandem &t) { t.setresol(100, 50); }, false, false},
      {"setresol unchanged", [](Tandem &t) { t.setresol(40, 30); }, false, false},
      {"setxrange", [](Tandem &t) { t.setxrange(8.5, 0); }, false, false},
      {"setyrange", [](Tandem &t) { t.setyrange(3, -3); }, false, false},
      {"shift 0", [](Tandem &t) { t.shift(0, 0.1, 0); }, false, true},
      {"shift 1", [](Tandem &t) { t.shift(1, 0.1, 0); }, true, false},
      {"invert 1", [](Tandem &t) { t.invert(1, 0, 0); }, true, false},
      {"rotate 0", [](Tandem &t) { t.rotate(0, 10, 1); }, false, true},
      {"zoom 1", [](Tandem &t) { t.zoom(1, 2); }, true, false},
      {"stretch 0", [](Tandem &t) { t.stretch(0, 4); }, false, true},
      // refused input changes nothing, so nothing is discarded
      {"setresol 0", [](Tandem &t) { t.setresol(0, 10); }, true, true},
      {"setxrange reversed", [](Tandem &t) { t.setxrange(0, 10); }, true, true},
      {"stretch 0 factor", [](Tandem &t) { t.stretch(1, 0); }, true, true},
      {"member 2", [](Tandem &t) { t.shift(2, 1, 1); }, true, true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Tandem t("t", "test");
      fill(t);
      // Addresses are taken before the call, so a map that was replaced by an equal one would also
      // fail. A discarded image's address is only compared, never read.
      Raster *mask = t.fMask, *clean0 = t.fClean[0], *clean1 = t.fClean[1];
      Raster *img0 = t.fImage[0], *img1 = t.fImage[1];
      // Capturing the output keeps the error lines of the refused rows out of the test log; their
      // wording is checked in BadInputIsRefused.
      tst::captureStdout([&] { c.op(t); });
      EXPECT_EQ(t.fImage[0], c.keeps0 ? img0 : nullptr);
      EXPECT_EQ(t.fImage[1], c.keeps1 ? img1 : nullptr);
      EXPECT_EQ(t.fMask, mask);
      EXPECT_EQ(t.fClean[0], clean0);
      EXPECT_EQ(t.fClean[1], clean1);
      EXPECT_EQ(t.fFilename[1], "b.root");
      EXPECT_EQ(t.fMapname[0], "hmu");
      EXPECT_EQ(t.fPolygon.size(), 3u);
   }
}

TEST(Geometry, GridSetters)
{
   Tandem t("t", "test");
   // Accepted input prints nothing.
   EXPECT_EQ(tst::captureStdout([&] { t.setresol(400, 300); }), "");
   EXPECT_EQ(t.fResol[0], 400);
   EXPECT_EQ(t.fResol[1], 300);
   // the upper edge comes first
   t.setxrange(10, 2);
   EXPECT_EQ(t.fXrange[0], 2);
   EXPECT_EQ(t.fXrange[1], 10);
   // The upper edge may be negative too: only the order of the two edges matters, and -4.5 is
   // below -1.
   t.setyrange(-1, -4.5);
   EXPECT_EQ(t.fYrange[0], -4.5);
   EXPECT_EQ(t.fYrange[1], -1);
   t.setxrange(8.5, 0);
   EXPECT_EQ(t.fXrange[0], 0);
   EXPECT_EQ(t.fXrange[1], 8.5);
}

// Two shifts by 0.1 leave 0.1, not 0.2, because a shift is an absolute setting. The last pair of
// values replaces both coordinates together.
TEST(Geometry, ShiftReplacesNeverAdds)
{
   Tandem t("t", "test");
   t.shift(1, 0.1, 0);
   t.shift(1, 0.1, 0);
   EXPECT_EQ(t.fXshift[1], 0.1);
   EXPECT_EQ(t.fYshift[1], 0);
   t.shift(1, -2, 3.5);
   EXPECT_EQ(t.fXshift[1], -2);
   EXPECT_EQ(t.fYshift[1], 3.5);
   EXPECT_EQ(t.fXshift[0], 0);
}

// invert sets signs from the flags (it never toggles), zero included.
TEST(Geometry, InvertTable)
{
   // The member's scales and skew before the call, the two flags, and the values wanted
   // afterwards.
   struct Case {
      double xs, ys, skew;
      int xf, yf;
      double wantXs, wantYs, wantSkew;
   };
   // Each scale keeps its magnitude and becomes negative when its flag is set. The skew keeps its
   // magnitude and is negative when exactly one flag is set. For example, scales 2 and 3 with skew
   // -0.2 and flags 7 and -1 count as both mirrored, giving -2, -3 and +0.2.
   const std::vector<Case> cases = {
      {1, 1, 0.2, 1, 0, -1, 1, -0.2},
      {-1, 1, -0.2, 1, 0, -1, 1, -0.2},   // twice is the same as once
      {-2, -3, -0.2, 0, 0, 2, 3, 0.2},    // both flags off removes mirroring
      {2, 3, 0.2, 0, 1, 2, -3, -0.2},
      {2, 3, 0.2, 1, 1, -2, -3, 0.2},     // both flags: skew positive
      {2, 3, -0.2, 7, -1, -2, -3, 0.2},   // any non-zero flag counts
      {1, 1, 0.0, 1, 0, -1, 1, -0.0},     // zero skew becomes -0
      {1, 1, -0.0, 0, 1, 1, -1, -0.0},
      {1, 1, -0.0, 1, 1, -1, -1, 0.0},
      {0.0, 0.0, 0.0, 1, 1, -0.0, -0.0, 0.0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << c.xs << " " << c.ys << " " << c.skew << " flags " << c.xf << c.yf);
      Tandem t("t", "");
      t.fXscale[1] = c.xs;
      t.fYscale[1] = c.ys;
      t.fSkew[1] = c.skew;
      t.invert(1, c.xf, c.yf);
      EXPECT_EQ(t.fXscale[1], c.wantXs);
      EXPECT_EQ(t.fYscale[1], c.wantYs);
      EXPECT_EQ(t.fSkew[1], c.wantSkew);
      // The value checks above cannot tell -0 from 0, as the two compare equal, so the sign bits
      // are compared separately. The sign of a zero skew is visible in the status report.
      EXPECT_EQ(std::signbit(t.fXscale[1]), std::signbit(c.wantXs));
      EXPECT_EQ(std::signbit(t.fYscale[1]), std::signbit(c.wantYs));
      EXPECT_EQ(std::signbit(t.fSkew[1]), std::signbit(c.wantSkew));
      EXPECT_EQ(t.fXscale[0], 1); // the other member is left alone
   }
}

TEST(Geometry, RotateTable)
{
   // The angle passed in, the flag that says whether it is in degrees, and the rotation that must
   // be stored.
   struct Case {
      double angle;
      int degrees;
      double want; // radians
   };
   const double deg = 0.017453292519943295;
   // Whole turns are removed but the sign of the input stays: 400 degrees is stored as 40 and -400
   // as -40, not 320. Without the degrees flag, 7 radians becomes 7 - 2 pi, about 0.717.
   const std::vector<Case> cases = {
      {400, 1, std::fmod(400 * deg, 6.283185307179586)},
      {-30, 1, -30 * deg},
      {360, 1, 0},
      {720, 1, 0},
      {-400, 1, std::fmod(-400 * deg, 6.283185307179586)},
      {1, 0, 1},
      {7, 0, 7 - 6.283185307179586},
      {-7, 0, -7 + 6.283185307179586},
      {0.5, 7, 0.5 * deg}, // any non-zero flag means degrees
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << c.angle << " flag " << c.degrees);
      Tandem t("t", "");
      t.rotate(0, c.angle, c.degrees);
      EXPECT_DOUBLE_EQ(t.fRotation[0], c.want);
      // Tells a stored +0 from -0 after whole turns, which the value check treats as equal.
      EXPECT_EQ(std::signbit(t.fRotation[0]), std::signbit(c.want));
      EXPECT_LT(std::fabs(t.fRotation[0]), 2 * kPi);
   }
   Tandem t("t", "");
   t.rotate(1, 400, 1);
   // The conversion back to degrees rounds, so the 40 is checked within a small tolerance.
   EXPECT_NEAR(180 * t.fRotation[1] / kPi, 40, 1e-12);
}

// stretch(f) sets the scales to the root of |f| and its inverse, keeping only the signs of the old
// scales; zoom(f) sets both scales to f and forgets the old signs as well.
TEST(Geometry, ZoomAndStretchTable)
{
   struct Case {
      const char *what;
      std::function<void(Tandem &)> op;
      double xs, ys;
   };
   // Traced for "mirrored y": the old y scale is -3 and the factor 0.25, so x becomes 0.5 and y
   // becomes -1 / 0.5 = -2; the old magnitude 3 plays no part. Since each call replaces the
   // scales, the order of zoom and stretch matters: the last one wins.
   const std::vector<Case> cases = {
      {"stretch 4", [](Tandem &t) { t.stretch(0, 4); }, 2, 0.5},
      {"stretch -4", [](Tandem &t) { t.stretch(0, -4); }, 2, 0.5},
      {"mirrored x", [](Tandem &t) { t.fXscale[0] = -1; t.stretch(0, 4); }, -2, 0.5},
      {"mirrored y", [](Tandem &t) { t.fYscale[0] = -3; t.stretch(0, 0.25); }, 0.5, -2},
      {"zero scale counts as negative", [](Tandem &t) { t.fXscale[0] = 0; t.stretch(0, 4); }, -2, 0.5},
      {"stretch after zoom", [](Tandem &t) { t.zoom(0, 2); t.stretch(0, 4); }, 2, 0.5},
      {"zoom after stretch", [](Tandem &t) { t.stretch(0, 4); t.zoom(0, 2); }, 2, 2},
      {"zoom -1", [](Tandem &t) { t.zoom(0, -1); }, -1, -1},
      {"zoom replaces mirroring", [](Tandem &t) { t.invert(0, 1, 1); t.zoom(0, 3); }, 3, 3},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Tandem t("t", "");
      t.fSkew[0] = 0.3;
      c.op(t);
      EXPECT_DOUBLE_EQ(t.fXscale[0], c.xs);
      EXPECT_DOUBLE_EQ(t.fYscale[0], c.ys);
   }
   Tandem t("t", "");
   t.fSkew[1] = 0.3;
   // A factor of 9 gives scales 3 and 1/3, whose product is 1, so the image's area is kept. The
   // skew set before is reset to 0.
   t.stretch(1, 9);
   EXPECT_EQ(t.fSkew[1], 0);
   EXPECT_DOUBLE_EQ(t.fXscale[1] * t.fYscale[1], 1);
}

// Refused input: one error line naming the bad value, nothing changed.
TEST(Geometry, BadInputIsRefused)
{
   struct Case {
      std::function<void(Tandem &)> op;
      const char *line;
   };
   // A local that the lambdas using it have to capture by value, as the cases are run later from
   // the table.
   const double inf = INFINITY;
   // Range calls list the upper edge first, so setxrange(0, 10) reports 10 as the lower edge.
   // Equal edges are refused as well, since they would leave an empty range. NaN and infinity have
   // a message of their own that names the edge at fault, and a factor of -0 is refused like 0 but
   // printed with its sign.
   const std::vector<Case> cases = {
      {[](Tandem &t) { t.setresol(0, 10); }, "Error in Tandem::setresol - x bin count 0 is below 1\n"},
      {[](Tandem &t) { t.setresol(10, -3); }, "Error in Tandem::setresol - y bin count -3 is below 1\n"},
      {[](Tandem &t) { t.setxrange(0, 10); },
       "Error in Tandem::setxrange - lower x edge 10 is not below upper x edge 0\n"},
      {[](Tandem &t) { t.setxrange(2.5, 2.5); },
       "Error in Tandem::setxrange - lower x edge 2.5 is not below upper x edge 2.5\n"},
      {[](Tandem &t) { t.setyrange(1, 3); },
       "Error in Tandem::setyrange - lower y edge 3 is not below upper y edge 1\n"},
      {[](Tandem &t) { t.setyrange(NAN, 0); }, "Error in Tandem::setyrange - upper y edge nan is not a finite number\n"},
      {[inf](Tandem &t) { t.setxrange(1, -inf); },
       "Error in Tandem::setxrange - lower x edge -inf is not a finite number\n"},
      {[](Tandem &t) { t.stretch(0, 0); }, "Error in Tandem::stretch - factor 0 would flatten the image\n"},
      {[](Tandem &t) { t.stretch(1, -0.0); }, "Error in Tandem::stretch - factor -0 would flatten the image\n"},
      {[](Tandem &t) { t.stretch(1, NAN); }, "Error in Tandem::stretch - factor nan is not a finite number\n"},
      {[inf](Tandem &t) { t.rotate(0, inf, 1); }, "Error in Tandem::rotate - angle inf is not a finite number\n"},
      {[](Tandem &t) { t.zoom(0, NAN); }, "Error in Tandem::zoom - factor nan is not a finite number\n"},
      {[](Tandem &t) { t.shift(1, 0, NAN); }, "Error in Tandem::shift - y shift nan is not a finite number\n"},
      {[](Tandem &t) { t.shift(2, 1, 1); }, "Error in Tandem::shift - member index 2 is out of range\n"},
      {[](Tandem &t) { t.invert(-1, 1, 1); }, "Error in Tandem::invert - member index -1 is out of range\n"},
      {[](Tandem &t) { t.rotate(5, 30, 1); }, "Error in Tandem::rotate - member index 5 is out of range\n"},
      {[](Tandem &t) { t.zoom(2, 2); }, "Error in Tandem::zoom - member index 2 is out of range\n"},
      {[](Tandem &t) { t.stretch(-7, 4); }, "Error in Tandem::stretch - member index -7 is out of range\n"},
      {[](Tandem &t) { t.select(3, "x.root"); }, "Error in Tandem::select - member index 3 is out of range\n"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.line);
      Tandem t("t", "test");
      fill(t);
      Tandem before(t);
      Raster *img0 = t.fImage[0], *img1 = t.fImage[1];
      // The whole captured output has to match, so a second line or a missing line end fails too.
      EXPECT_EQ(tst::captureStdout([&] { c.op(t); }), c.line);
      expectSameRecord(before, t);
      // The images must be the same objects as before: refused input may not discard them, though
      // accepted input would.
      EXPECT_EQ(t.fImage[0], img0);
      EXPECT_EQ(t.fImage[1], img1);
   }
}

// ---- status report ----------------------------------------------------------

const char *const kFresh = "Contents of Tandem t: test\n"
                           "   images are 850 x 850 pixels\n"
                           "              [0.000000, 8.500000] mm horizontal\n"
                           "              [0.000000, 8.500000] mm vertical\n"
                           "   mask is disabled\n"
                           "   tandem member 1: (none)\n"
                           "   tandem member 2: (none)\n";

// A member without a file name is reported as a single "(none)" line, with no geometry below it,
// even though its scales and shifts have values.
TEST(StatusReport, FreshPair)
{
   Tandem t("t", "test");
   EXPECT_EQ(tst::captureStdout([&] { t.dump(); }), kFresh);
}

// setresol takes the x count first, but the report prints the y count first, so 400 by 300 reads
// "300 x 400".
TEST(StatusReport, YCountComesFirst)
{
   Tandem t("t", "test");
   t.setresol(400, 300);
   EXPECT_EQ(tst::captureStdout([&] { t.dump(); }), "Contents of Tandem t: test\n"
                                                     "   images are 300 x 400 pixels\n"
                                                     "              [0.000000, 8.500000] mm horizontal\n"
                                                     "              [0.000000, 8.500000] mm vertical\n"
                                                     "   mask is disabled\n"
                                                     "   tandem member 1: (none)\n"
                                                     "   tandem member 2: (none)\n");
}

TEST(StatusReport, MemberWithFileAndNoMap)
{
   Tandem t("pair", "two maps");
   // The map name stays empty, so the report prints the file name with a trailing space and no
   // parentheses. That space is part of the expected text.
   t.fFilename[1] = "sample.root";
   t.setxrange(4.25, -1.5);
   EXPECT_EQ(tst::captureStdout([&] { t.dump(); }), "Contents of Tandem pair: two maps\n"
                                                     "   images are 850 x 850 pixels\n"
                                                     "              [-1.500000, 4.250000] mm horizontal\n"
                                                     "              [0.000000, 8.500000] mm vertical\n"
                                                     "   mask is disabled\n"
                                                     "   tandem member 1: (none)\n"
                                                     "   tandem member 2: sample.root \n"
                                                     "      cleaning mask (none)\n"
                                                     "      shifted (0.000000, 0.000000) mm\n"
                                                     "      rotated 0.000000 degrees\n"
                                                     "      rescaled by (1.000000, 1.000000)\n"
                                                     "      x/y skew factor 0.000000\n"
                                                     "      chi angle 0.000000 degrees\n"
                                                     "      phi angle 0.000000 degrees\n"
                                                     "      current image: (none)\n");
}

// The report shows angles in degrees though they are stored in radians, so the 400 degrees put in
// come out as 40 after the whole turn is removed, and pi / 4 prints as 45.
TEST(StatusReport, RotationsAndNegativeZeroSkew)
{
   Tandem t("t", "test");
   t.fFilename[0] = "a.root";
   t.fFilename[1] = "root://host//dir/b.root";
   t.rotate(0, 400, 1);
   t.rotate(1, -30, 1);
   // Also makes the x scale -1. The report prints the skew's sign even for zero, hence the
   // "-0.000000" expected for the second member.
   t.invert(1, 1, 0); // zero skew becomes -0
   t.fChi[0] = kPi / 4;
   EXPECT_EQ(tst::captureStdout([&] { t.dump(); }), "Contents of Tandem t: test\n"
                                                     "   images are 850 x 850 pixels\n"
                                                     "              [0.000000, 8.500000] mm horizontal\n"
                                                     "              [0.000000, 8.500000] mm vertical\n"
                                                     "   mask is disabled\n"
                                                     "   tandem member 1: a.root \n"
                                                     "      cleaning mask (none)\n"
                                                     "      shifted (0.000000, 0.000000) mm\n"
                                                     "      rotated 40.000000 degrees\n"
                                                     "      rescaled by (1.000000, 1.000000)\n"
                                                     "      x/y skew factor 0.000000\n"
                                                     "      chi angle 45.000000 degrees\n"
                                                     "      phi angle 0.000000 degrees\n"
                                                     "      current image: (none)\n"
                                                     "   tandem member 2: root://host//dir/b.root \n"
                                                     "      cleaning mask (none)\n"
                                                     "      shifted (0.000000, 0.000000) mm\n"
                                                     "      rotated -30.000000 degrees\n"
                                                     "      rescaled by (-1.000000, 1.000000)\n"
                                                     "      x/y skew factor -0.000000\n"
                                                     "      chi angle 0.000000 degrees\n"
                                                     "      phi angle 0.000000 degrees\n"
                                                     "      current image: (none)\n");
}

// Covers the optional parts of the report in their filled form: mask name, map names in
// parentheses, cleaning masks and current images, each with its title where one is shown. Angles
// are converted, so a rotation of 0.1 radians reads 5.729578 degrees.
TEST(StatusReport, PairWithMasksMapAndImages)
{
   Tandem t("t", "test");
   fill(t);
   t.fXshift[0] = 0.1234567; // six decimals, rounded
   EXPECT_EQ(tst::captureStdout([&] { t.dump(); }), "Contents of Tandem t: test\n"
                                                     "   images are 30 x 40 pixels\n"
                                                     "              [-1.000000, 4.000000] mm horizontal\n"
                                                     "              [-2.000000, 5.000000] mm vertical\n"
                                                     "   mask is enabled (mask)\n"
                                                     "   tandem member 1: a.root (hmu)\n"
                                                     "      cleaning mask clean1 (cleaning)\n"
                                                     "      shifted (0.123457, -0.500000) mm\n"
                                                     "      rotated 5.729578 degrees\n"
                                                     "      rescaled by (1.500000, -2.000000)\n"
                                                     "      x/y skew factor 0.010000\n"
                                                     "      chi angle 17.188734 degrees\n"
                                                     "      phi angle 40.107046 degrees\n"
                                                     "      current image: img1 (image)\n"
                                                     "   tandem member 2: b.root (hmu)\n"
                                                     "      cleaning mask clean2 (cleaning)\n"
                                                     "      shifted (1.250000, -1.500000) mm\n"
                                                     "      rotated 11.459156 degrees\n"
                                                     "      rescaled by (2.500000, -3.000000)\n"
                                                     "      x/y skew factor 0.020000\n"
                                                     "      chi angle 74.484513 degrees\n"
                                                     "      phi angle 97.402825 degrees\n"
                                                     "      current image: img2 (image)\n");
   // A copy reports the same text although it lacks the polygon, which the report does not show.
   Tandem copy(t);
   EXPECT_EQ(tst::captureStdout([&] { t.dump(); }), tst::captureStdout([&] { copy.dump(); }));
}

} // namespace
