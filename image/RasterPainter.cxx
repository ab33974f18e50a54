// How a Raster paints its colour levels (options COL and COLZ): as one image
// of the frame's pixels instead of one filled box per bin.
//
// ROOT's painter fills a box for every non-empty bin; at 850 x 850 bins that
// is about 280,000 boxes, seconds per repaint at the prompt. The painter here
// is ROOT's own (THistPainter) but for the colour levels: it works out, for
// every pixel of the frame, the colour that the boxes would leave there (the
// same colour of the same palette, the same pixel edges, the same rule that
// a later box covers an earlier one and that empty bins are not painted),
// and puts that picture on the pad in one go. Axes, title, statistics box,
// colour scale and the object under the mouse are ROOT's, as before.
//
// Half-transparent palettes. Where a colour has an alpha below 1, the pixel
// takes the colour of the box painted last there, blended once (however
// many bins share the pixel) with what lies beneath it: the colours left by the maps
// painted before in the same frame during this repaint, or the frame's fill
// colour. So a map painted with "same" over another one shows through in a
// real X11 window too, where ROOT's boxes (and ROOT's images) are opaque,
// and the batch PNG is the same picture.
//
// Outputs. A window (X11): the picture is copied into the pad's pixmap, the
// pixels that no bin paints left alone. A PNG or other bitmap saved in batch
// (TImageDump): it is merged into the image being written. Without either
// (batch mode, no file being written) nothing needs to be drawn. Anything
// else (PostScript, PDF, SVG, OpenGL pads, log scales, polar coordinates,
// user contours, graphical cuts): ROOT's own box painting, unchanged.
#include "Raster.h"
#include "PaintRecord.h"
#include "PixelQuantiles.h"
#include "Threads.h"

#include <Hoption.h>
#include <Hparam.h>
#include <TColor.h>
#include <TCanvas.h>
#include <THistPainter.h>
#include <TImage.h>
#include <TList.h>
#include <TMath.h>
#include <TROOT.h>
#include <TStyle.h>
#include <TVirtualPS.h>
#include <TVirtualPad.h>
#include <TVirtualX.h>

#include <algorithm>
#include <cfloat>
#include <limits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <vector>

#include <emmintrin.h>

// The drawing options decoded by ROOT's histogram painter, for the
// histogram being painted.
extern Hoption_t Hoption;
extern Hparam_t Hparam;

namespace {

/// THistPainter's code for cartesian coordinates (Hoption.System).
constexpr int kCartesian = 1;

/// The rows of a map that one piece of a scan takes: pieces of a fixed
/// number of rows, so that how the pieces are combined (in their order)
/// does not depend on the number of threads.
constexpr int kScanRows = 32;

/// Pieces of at least this many pixels a thread: below it a thread costs
/// about what it saves.
constexpr long kScanPixels = 1L << 17;

/// True when the raw array holds h's contents as bins (i, j) at
/// j * (nx + 2) + i (no fill buffer, one cell per bin).
bool rawContents(const TH2D &h)
{
   const TArrayD &a = h;
   return !h.GetBuffer() && a.GetArray() && a.GetSize() == (h.GetNbinsX() + 2) * (h.GetNbinsY() + 2);
}

/// Runs piece(j0, j1, k) over the rows j .. jlast of a map nx pixels wide,
/// in pieces k of kScanRows rows (j0 to j1 inclusive), on as many threads
/// as the size warrants (image::ThreadsFor). Returns the number of pieces.
template <class Piece>
int scanRows(int j, int jlast, int nx, Piece piece)
{
   const int rows = std::max(0, jlast - j + 1);
   const int pieces = (rows + kScanRows - 1) / kScanRows;
   const long pixels = (long)rows * std::max(nx, 1);
   const int threads = image::ThreadsFor(pixels, kScanPixels);
   image::ParallelFor(pieces, threads, [&](int k) {
      const int j0 = j + k * kScanRows;
      piece(j0, std::min(jlast, j0 + kScanRows - 1), k);
   });
   return pieces;
}

/// The frame picture left by the colour levels painted last in a pad: each
/// pixel's colour as 0xAARRGGBB (alpha 0 where no bin was painted), row 0 at
/// the top. A map painted with "same" over it blends with these colours.
struct FramePicture {
   const TVirtualPad *pad = nullptr;
   const TObject *base = nullptr; // the map painted without "same"
   int x0 = 0, y0 = 0, w = 0, h = 0;
   std::vector<std::uint32_t> argb;
};

FramePicture &lastPicture()
{
   static FramePicture p;
   return p;
}

} // namespace

struct image::PaintRecord {
   FramePicture picture;
};

std::shared_ptr<const image::PaintRecord> image::KeepPaintRecord()
{
   auto r = std::make_shared<PaintRecord>();
   r->picture = lastPicture();
   return r;
}

void image::RestorePaintRecord(const PaintRecord &r)
{
   lastPicture() = r.picture;
}

namespace {

/// The pixels of one axis that each bin's box covers, as ROOT's box painting
/// makes them: from the pixel of the low edge up to (not including) that of
/// the high edge, at least one pixel wide. first[k] and last[k] are the
/// first and last bin whose box covers pixel k (first > last: none).
struct Coverage {
   std::vector<int> first, last;
};

/// lo[b] and hi[b] (b = 0 .. n - 1): bin b's pixel range [lo, hi); pixels
/// 0 .. npix - 1.
Coverage cover(const std::vector<int> &lo, const std::vector<int> &hi, int npix)
{
   Coverage c;
   c.first.assign(npix, 1 << 30);
   c.last.assign(npix, -1);
   for (int b = 0; b < (int)lo.size(); ++b)
      for (int p = std::max(lo[b], 0); p < std::min(hi[b], npix); ++p) {
         c.first[p] = std::min(c.first[p], b);
         c.last[p] = std::max(c.last[p], b);
      }
   return c;
}

/// One palette entry as it is painted, 8-bit channels and alpha: X11 takes
/// 16-bit channels (truncated) and keeps their top 8 bits; an image being
/// written (`dump`) takes the colour's hexadecimal form, truncated.
std::uint32_t argbOf(Int_t colorIndex, bool dump)
{
   const TColor *c = gROOT->GetColor(colorIndex);
   if (!c)
      return 0xff000000u;
   auto channel = [dump](float v) {
      const double u = std::min(std::max((double)v, 0.0), 1.0);
      return dump ? (std::uint32_t)(u * 255) : (std::uint32_t)std::floor(u * 65535.0) >> 8;
   };
   const double alpha = std::min(std::max((double)c->GetAlpha(), 0.0), 1.0);
   const std::uint32_t a = dump ? (std::uint32_t)(alpha * 255) : (std::uint32_t)std::lround(alpha * 255);
   return a << 24 | channel(c->GetRed()) << 16 | channel(c->GetGreen()) << 8 | channel(c->GetBlue());
}

/// src blended over the opaque colour dst with src's alpha; opaque. The
/// sums are divided by 256, as ROOT's images blend.
std::uint32_t over(std::uint32_t src, std::uint32_t dst)
{
   const std::uint32_t a = src >> 24;
   if (a == 255)
      return src;
   std::uint32_t out = 0xff000000u;
   for (int s = 0; s < 24; s += 8) {
      const std::uint32_t cs = (src >> s) & 0xff, cd = (dst >> s) & 0xff;
      out |= ((cs * a + cd * (255 - a)) >> 8) << s;
   }
   return out;
}

/// The pixels that bins first .. last of axis `a` cover on the frame, as
/// ROOT's boxes cover them: each box clipped to the frame's range [u0, u1],
/// from the pixel of its start up to (not including) that of its end, at
/// least one pixel wide; a bin wholly outside the range covers nothing.
/// `pixel` gives the frame pixel of a user coordinate; `downwards` for the
/// rows, whose pixels grow as the coordinate falls (a box starts at the
/// pixel of its high edge). npix pixels.
template <class Pixel>
Coverage coverAxis(const TAxis &a, int first, int last, double u0, double u1, bool downwards, int npix, Pixel pixel)
{
   const int n = std::max(last - first + 1, 0);
   std::vector<int> lo(n), hi(n);
   for (int b = 0; b < n; ++b) {
      const double low = a.GetBinLowEdge(first + b), high = low + a.GetBinWidth(first + b);
      const bool inside = !(high < u0) && !(low > u1);
      const double clippedLow = std::max(low, u0), clippedHigh = std::min(high, u1);
      const int start = pixel(downwards ? clippedHigh : clippedLow);
      int end = pixel(downwards ? clippedLow : clippedHigh);
      if (end - start < 1)
         end = start + 1;
      lo[b] = start;
      hi[b] = inside ? end : start;
   }
   return cover(lo, hi, npix);
}

/// The colour scale of a map as ROOT's painter takes it: [zmin, zmax] of
/// width dz.
struct ZRange {
   double zmin, zmax, dz;
};

/// How the contents become palette entries, as ROOT's box painting picks
/// them: the contour level of a content on the colour scale (ndivz levels
/// over the range), then the palette entry of that level (ncolors entries).
class LevelColours {
public:
   /// `zero`: bins below the scale are painted too (option 0).
   LevelColours(const ZRange &z, int ndivz, int ncolors, bool zero)
      : fZmin(z.zmin), fScale(z.dz ? ndivz / z.dz : 1.0), fZero(zero), fNcolors(ncolors), fNdivz(ndivz),
        fByLevel(ndivz + 1)
   {
      // the levels inside the scale, worked out once
      for (int level = 0; level <= ndivz; ++level)
         fByLevel[level] = entryOfLevel(level);
   }

   /// The palette entry of content z, or -1 when its bin is not painted.
   int entry(double z) const
   {
      if (z == 0 && fZmin >= 0)
         return -1;
      if (z < fZmin && !fZero)
         return -1;
      if (std::isnan(z))
         return 0;
      const double level = 0.01 + (z - fZmin) * fScale;
      const int color = level >= 2e9 ? 2000000000 : level <= -2e9 ? -2000000000 : (int)level;
      if (color >= 0 && color < (int)fByLevel.size())
         return fByLevel[color];
      return entryOfLevel(color);
   }

private:
   /// The palette entry of contour level `color`, as ROOT's painter takes
   /// it (and as TStyle::GetColorPalette folds an index out of range).
   int entryOfLevel(int color) const
   {
      int k = int((color + 0.99) * float(fNcolors) / float(fNdivz));
      if (k > fNcolors - 1)
         k = fNcolors - 1;
      k = fNcolors > 0 ? k % fNcolors : 0;
      return k < 0 ? 0 : k;
   }

   double fZmin, fScale;
   bool fZero;
   int fNcolors, fNdivz;
   std::vector<int> fByLevel;
};

/// The palette entry of each bin of a map, counted from the first bin
/// (i0, j0) painted; -1 for a bin that is not painted.
class BinColours {
public:
   BinColours(TH1 &h, int i0, int j0, const LevelColours &levels)
      : fH(h), fContent(h.InheritsFrom(TH2D::Class()) ? static_cast<TH2D &>(h).GetArray() : nullptr),
        fStride(h.GetXaxis()->GetNbins() + 2), fI0(i0), fJ0(j0), fLevels(levels)
   {
   }

   /// True when entry() only reads (the raw contents), so that threads may
   /// ask at once.
   bool readOnly() const { return fContent != nullptr; }

   int entry(int bi, int bj) const
   {
      const int bin = (fJ0 + bj) * fStride + (fI0 + bi);
      return fLevels.entry(fContent ? fContent[bin] : fH.GetBinContent(bin));
   }

private:
   TH1 &fH;
   const double *fContent; // the raw contents, when they are the bins' values
   int fStride, fI0, fJ0;
   const LevelColours &fLevels;
};

/// A pixel's colour over what lies beneath it: of the boxes covering the
/// pixel, the one ROOT paints last (rows of bins upwards, each from the
/// left) decides its colour, and that colour is put over what lies beneath
/// once: opaque, it replaces it; half-transparent, it blends with it once.
/// (Blending every covering box one after another would leave a map
/// beneath with a weight that shrinks with the number of bins per pixel,
/// so a fine grid would look opaque.)
class PixelShader {
public:
   PixelShader(const Coverage &columns, const Coverage &rows, const BinColours &bins,
               const std::vector<std::uint32_t> &palette)
      : fColumns(columns), fRows(rows), fBins(bins), fPalette(palette)
   {
   }

   /// True when shade() may be called from several threads at once.
   bool shared() const { return fBins.readOnly(); }

   /// Frame pixel (c, r) painted over v; false when no box covers it (v
   /// unchanged). Called for every pixel of the frame: kept simple.
   bool shade(int c, int r, std::uint32_t &v) const
   {
      const int rb0 = fRows.first[r], rb1 = fRows.last[r], cb0 = fColumns.first[c], cb1 = fColumns.last[c];
      for (int bj = rb1; bj >= rb0; --bj)
         for (int bi = cb1; bi >= cb0; --bi) {
            const int k = fBins.entry(bi, bj);
            if (k >= 0) {
               v = over(fPalette[k], v);
               return true;
            }
         }
      return false;
   }

private:
   const Coverage &fColumns, &fRows;
   const BinColours &fBins;
   const std::vector<std::uint32_t> &fPalette;
};

/// The style's palette as it is painted (argbOf), at least one entry.
std::vector<std::uint32_t> paletteColours(int ncolors, bool dump)
{
   std::vector<std::uint32_t> palette(ncolors > 0 ? ncolors : 1, 0xff000000u);
   for (int k = 0; k < ncolors; ++k)
      palette[k] = argbOf(gStyle->GetColorPalette(k), dump);
   return palette;
}

/// Where the current pad's frame lies in pixels of the output: pad pixels
/// for a window, pixels of the whole canvas for an image being written
/// (`dump`). (x0, ytop) is its top left pixel, w x h its size.
struct FramePixels {
   bool dump;
   double ux0, ux1, uy0, uy1; // the frame in user coordinates
   int x0, ytop, w, h;

   explicit FramePixels(bool toImage)
      : dump(toImage), ux0(gPad->GetUxmin()), ux1(gPad->GetUxmax()), uy0(gPad->GetUymin()), uy1(gPad->GetUymax())
   {
      x0 = px(ux0);
      ytop = py(uy1);
      w = px(ux1) - x0;
      h = py(uy0) - ytop;
   }
   int px(double x) const { return dump ? gPad->XtoAbsPixel(x) : gPad->XtoPixel(x); }
   int py(double y) const { return dump ? gPad->YtoAbsPixel(y) : gPad->YtoPixel(y); }
};

/// What lies beneath map h in frame f: when h is painted with "same" over
/// the map painted last in this frame during this repaint, that map's
/// picture; otherwise a fresh picture with no pixel painted (alpha 0).
FramePicture &pictureBeneath(const TObject *h, bool same, const FramePixels &f)
{
   const TObject *base = h; // the map painted without "same"
   if (same) {
      for (TObject *o : *gPad->GetListOfPrimitives())
         if (o->InheritsFrom(TH2::Class()) && o != h) {
            base = o;
            break;
         }
   }
   FramePicture &under = lastPicture();
   const bool stacked = same && under.pad == gPad && under.base == base && under.x0 == f.x0 && under.y0 == f.ytop &&
                        under.w == f.w && under.h == f.h;
   if (!stacked) {
      under.pad = gPad;
      under.base = base;
      under.x0 = f.x0;
      under.y0 = f.ytop;
      under.w = f.w;
      under.h = f.h;
      under.argb.assign((size_t)f.w * f.h, 0u);
   }
   return under;
}

/// The colour of the current pad's frame fill, opaque.
std::uint32_t frameBackground(bool dump)
{
   Int_t fill = gPad->GetFrameFillColor();
   if (gPad->GetFrameFillStyle() == 0)
      fill = gPad->GetFillColor();
   return argbOf(fill, dump) | 0xff000000u;
}

/// Runs rows(from, to) over the frame's rows r0 .. r1 - 1 (w pixels each),
/// in pieces of kFrameRows rows shared among threads: each pixel's colour
/// is worked out on its own (PixelShader), and a fine map makes every pixel
/// a read from another row of the map, which threads wait for side by side.
constexpr int kFrameRows = 8;
template <class Rows>
void frameRows(const PixelShader &shader, int r0, int r1, int w, Rows rows)
{
   const int pieces = std::max(0, (r1 - r0 + kFrameRows - 1) / kFrameRows);
   const int threads = shader.shared() ? image::ThreadsFor((long)(r1 - r0) * std::max(w, 1), 1L << 14) : 1;
   image::ParallelFor(pieces, threads, [&](int k) {
      const int from = r0 + k * kFrameRows;
      rows(from, std::min(r1, from + kFrameRows));
   });
}

/// Paints the frame into the image being written (TImageDump), over what is
/// there; the pixels outside the image are left out.
void paintIntoImage(const PixelShader &shader, const FramePixels &f)
{
   TImage *canvas = static_cast<TImage *>(gVirtualPS->GetStream());
   canvas->BeginPaint();
   UInt_t *argb = canvas->GetArgbArray();
   const int cw = canvas->GetWidth(), ch = canvas->GetHeight();
   if (!argb)
      return;
   const int r0 = std::max(0, -f.ytop), r1 = std::min(f.h, ch - f.ytop);
   frameRows(shader, r0, r1, f.w, [&](int from, int to) {
      for (int r = from; r < to; ++r)
         for (int c = std::max(0, -f.x0); c < f.w && f.x0 + c < cw; ++c) { // hot loop
            UInt_t &p = argb[(size_t)(f.ytop + r) * cw + (f.x0 + c)];
            std::uint32_t v = p | 0xff000000u;
            if (shader.shade(c, r, v))
               p = v;
         }
   });
}

/// Copies the frame into the window's pixmap: opaque where a bin paints,
/// over the colours of `under` (or `background` where it has none), which
/// keeps the result; transparent elsewhere.
void paintIntoWindow(const PixelShader &shader, const FramePixels &f, FramePicture &under, std::uint32_t background)
{
   const int w = f.w, h = f.h;
   std::vector<unsigned char> bgra((size_t)w * h * 4, 0xff);
   TImage *img = TImage::Create();
   img->FromGLBuffer(bgra.data(), w, h);
   img->BeginPaint();
   UInt_t *argb = img->GetArgbArray();
   if (argb)
      frameRows(shader, 0, h, w, [&](int from, int to) {
         for (int r = from; r < to; ++r)
            for (int c = 0; c < w; ++c) { // hot loop
               const size_t p = (size_t)r * w + c;
               std::uint32_t v = under.argb[p] ? under.argb[p] : background;
               const bool painted = shader.shade(c, r, v);
               if (painted)
                  under.argb[p] = v;
               argb[p] = painted ? v : 0u;
            }
      });
   // Painted as it is (32-bit pixels): converting it back to ROOT's packed
   // form first would only cost time.
   const Window_t wid = (Window_t)gVirtualX->GetWindowID(gPad->GetPixmapID());
   img->PaintImage(wid, f.x0, f.ytop, 0, 0, w, h);
   delete img;
}

bool includedRange(const TH2D &h, double &lo, double &hi);

/// True while a map is painted whose scale leaves out a few outlying
/// pixels (see PlateRange): its included pixels below the scale then take
/// the scale's lowest colour, as those above it take the highest.
bool &clipLow()
{
   static bool clip = false;
   return clip;
}

class RasterPainter : public THistPainter {
public:
   void PaintColorLevels(Option_t *option) override;
   /// The parameters of a 2-D paint (Hparam: the axes' bins and edges, the
   /// z range, the sum of the contents and the normalisation factor), as
   /// ROOT's painter sets them, for every paint of a map. On linear scales,
   /// without error bars, for contents held as the raw array (rawContents)
   /// and axis ranges inside the array, they are worked out here from the
   /// array: the same comparisons and the same sum, bin after bin in ROOT's
   /// order, so the same values bit for bit, without ROOT's two virtual
   /// calls per bin (a tenth of a second at 3400 x 3400 bins). Anything
   /// else is left to ROOT's own. Returns 1 (ROOT returns 0 only for a log
   /// scale it cannot set). Changes nothing but Hparam.
   Int_t TableInit() override;

private:
   /// True when the picture can be made here (see the file's comment).
   bool handled() const;
   /// The colour scale, as ROOT's painter takes it: the map's extremes (an
   /// empty range widened by a tenth either way); with "same", the z range
   /// of the first 2-D map in the pad, written into this map.
   ZRange zRange() const;
   /// The number of contour levels, the style's when the map has none
   /// (which the map then keeps); the map's levels are set anew.
   int contourLevels() const;
   /// Paints the map's picture of frame f with the colour scale z.
   void paintPicture(const ZRange &z, int ndivz, const FramePixels &f) const;
};

bool RasterPainter::handled() const
{
   if (Hoption.System != kCartesian || Hoption.Logx || Hoption.Logy || Hoption.Logz || fNcuts > 0)
      return false;
   if (fH->TestBit(TH1::kUserContour) || !gPad || gPad->GetGLDevice() != -1)
      return false;
   if (gStyle->GetImageScaling() != 1)
      return false;
   if (gVirtualPS) {
      // An image being written; only a whole canvas, whose pixels are the
      // image's (a single pad printed alone is placed at an offset of its
      // own).
      if (!gVirtualPS->InheritsFrom("TImageDump") || !gVirtualPS->GetStream())
         return false;
      const TImage *image = static_cast<TImage *>(gVirtualPS->GetStream());
      return image->GetWidth() == gPad->GetCanvas()->GetWw() && image->GetHeight() == gPad->GetCanvas()->GetWh();
   }
   return true;
}

Int_t RasterPainter::TableInit()
{
   const TH2D *map = dynamic_cast<const TH2D *>(fH);
   if (!map || fH->GetDimension() != 2 || !rawContents(*map) || Hoption.Logx || Hoption.Logy || Hoption.Logz ||
       Hoption.Error)
      return THistPainter::TableInit();
   const int x0 = fXaxis->GetFirst(), x1 = fXaxis->GetLast(), y0 = fYaxis->GetFirst(), y1 = fYaxis->GetLast();
   if (x0 < 0 || x1 > fXaxis->GetNbins() + 1 || y0 < 0 || y1 > fYaxis->GetNbins() + 1)
      return THistPainter::TableInit();
   const bool maximum = fH->GetMaximumStored() != -1111, minimum = fH->GetMinimumStored() != -1111;
   const Double_t margin = gStyle->GetHistTopMargin();

   Hparam.xfirst = x0;
   Hparam.xlast = x1;
   Hparam.xlowedge = fXaxis->GetBinLowEdge(x0);
   Hparam.xbinsize = fXaxis->GetBinWidth(x0);
   Hparam.xmin = Hparam.xlowedge;
   Hparam.xmax = fXaxis->GetBinLowEdge(x1) + fXaxis->GetBinWidth(x1);
   Hparam.yfirst = y0;
   Hparam.ylast = y1;
   Hparam.ylowedge = fYaxis->GetBinLowEdge(y0);
   Hparam.ybinsize = fYaxis->GetBinWidth(y0);
   if (!Hparam.ybinsize)
      Hparam.ybinsize = 1;
   Hparam.ymin = Hparam.ylowedge;
   Hparam.ymax = fYaxis->GetBinLowEdge(y1) + fYaxis->GetBinWidth(y1);

   // The extremes and the sum of the contents, in ROOT's order (rows
   // upwards, each from the left) and with its comparisons (TMath::Max and
   // Min), so that NaN and the sum's rounding come out as ROOT's.
   const Double_t bigp = TMath::Power(10, 32);
   Double_t zmax = -bigp, zmin = bigp, allchan = 0;
   const double *a = map->GetArray();
   const size_t stride = fXaxis->GetNbins() + 2;
   for (int j = y0; j <= y1; ++j) {
      const double *row = a + stride * j;
      for (int i = x0; i <= x1; ++i) { // hot loop
         const double c = row[i];
         zmax = TMath::Max(zmax, c);
         zmin = TMath::Min(zmin, c);
         allchan += c;
      }
   }
   if (maximum)
      zmax = fH->GetMaximumStored();
   if (minimum)
      zmin = fH->GetMinimumStored();
   // the normalisation factor: 1 unless the map has a norm of its own
   Hparam.allchan = allchan;
   Double_t factor = allchan;
   if (fH->GetNormFactor() > 0)
      factor = fH->GetNormFactor();
   if (allchan)
      factor /= allchan;
   if (factor == 0)
      factor = 1;
   Hparam.factor = factor;
   zmax = factor * zmax;
   zmin = factor * zmin;
   // a margin above the contents, and below them unless they start at 0
   if (!maximum)
      zmax += margin * (zmax - zmin);
   if (!minimum) {
      if (Hoption.MinimumZero) {
         if (zmin >= 0)
            zmin = 0;
         else
            zmin -= margin * (zmax - zmin);
      } else {
         const Double_t dzmin = margin * (zmax - zmin);
         if (zmin >= 0 && (zmin - dzmin <= 0))
            zmin = 0;
         else
            zmin -= dzmin;
      }
   }
   Hparam.zmin = zmin;
   Hparam.zmax = zmax;
   Hparam.baroffset = fH->GetBarOffset();
   Hparam.barwidth = fH->GetBarWidth();
   return 1;
}

ZRange RasterPainter::zRange() const
{
   ZRange z{fH->GetMinimum(), fH->GetMaximum(), 0};
   z.dz = z.zmax - z.zmin;
   if (z.dz <= 0) {
      z.zmax += 0.1 * std::fabs(z.zmax);
      z.zmin -= 0.1 * std::fabs(z.zmin);
      z.dz = z.zmax - z.zmin;
   }
   if (Hoption.Same > 0 && Hoption.Same < 10) {
      for (TObject *o : *gPad->GetListOfPrimitives()) {
         if (!o->InheritsFrom(TH2::Class()))
            continue;
         TH2 *first = static_cast<TH2 *>(o);
         z.zmin = first->GetMinimum();
         z.zmax = first->GetMaximum();
         // a map painted over the included pixels' range is overlaid on it
         double lo, hi;
         if (first->InheritsFrom(Raster::Class()) && includedRange(*static_cast<TH2D *>(first), lo, hi) && lo < hi) {
            if (first->GetMinimumStored() == -1111)
               z.zmin = lo;
            if (first->GetMaximumStored() == -1111)
               z.zmax = hi;
         }
         fH->SetMinimum(z.zmin);
         fH->SetMaximum(z.zmax);
         z.dz = z.zmax - z.zmin;
         break;
      }
   }
   return z;
}

int RasterPainter::contourLevels() const
{
   int ndiv = fH->GetContour();
   if (ndiv == 0) {
      ndiv = gStyle->GetNumberContours();
      fH->SetContour(ndiv);
   }
   fH->SetContour(ndiv);
   return std::abs(ndiv);
}

void RasterPainter::paintPicture(const ZRange &z, int ndivz, const FramePixels &f) const
{
   const int ncolors = gStyle->GetNumberOfColors();
   const std::vector<std::uint32_t> palette = paletteColours(ncolors, f.dump);
   // each bin's box, clipped to the frame, in frame pixels
   const Coverage columns = coverAxis(*fXaxis, Hparam.xfirst, Hparam.xlast, f.ux0, f.ux1, false, f.w,
                                      [&f](double x) { return f.px(x) - f.x0; });
   const Coverage rows = coverAxis(*fYaxis, Hparam.yfirst, Hparam.ylast, f.uy0, f.uy1, true, f.h,
                                   [&f](double y) { return f.py(y) - f.ytop; });
   const LevelColours levels(z, ndivz, ncolors, Hoption.Zero || clipLow());
   const BinColours bins(*fH, Hparam.xfirst, Hparam.yfirst, levels);
   const PixelShader shader(columns, rows, bins, palette);
   FramePicture &under = pictureBeneath(fH, Hoption.Same > 0, f);
   if (f.dump)
      paintIntoImage(shader, f);
   else if (!gROOT->IsBatch())
      paintIntoWindow(shader, f, under, frameBackground(false));
}

void RasterPainter::PaintColorLevels(Option_t *option)
{
   if (!handled()) {
      THistPainter::PaintColorLevels(option);
      return;
   }
   const ZRange z = zRange();
   const int ndivz = contourLevels();
   const FramePixels f(gVirtualPS != nullptr);
   if (f.w > 0 && f.h > 0)
      paintPicture(z, ndivz, f);
   if (Hoption.Zscale)
      PaintPalette();
}

} // namespace

namespace {

/// The map being painted, and the extremes asked of it meanwhile: ROOT's
/// painter asks for the minimum and maximum several times during one paint
/// (the colour scale, the contour levels, the palette axis), and painting
/// changes no content, so each is computed once per paint.
struct PaintMemo {
   const Raster *map = nullptr;
   struct Entry {
      bool more;
      double bound;
      int x0, x1, y0, y1;
      double value;
   };
   std::vector<Entry> entries;
};

PaintMemo &paintMemo()
{
   static PaintMemo m;
   return m;
}

/// Marks r as being painted for the lifetime of the object.
class Painting {
public:
   explicit Painting(const Raster *r) : fSaved(paintMemo().map)
   {
      paintMemo().map = r;
      paintMemo().entries.clear();
   }
   ~Painting()
   {
      paintMemo().map = fSaved;
      paintMemo().entries.clear();
   }

private:
   const Raster *fSaved;
};

} // namespace

namespace {

/// The smallest and largest finite non-zero content of h over the bins in
/// its axis ranges (the included pixels: a 0 is excluded). False when there
/// is none.
bool includedRange(const TH2D &h, double &lo, double &hi)
{
   const TAxis &ax = *h.GetXaxis(), &ay = *h.GetYaxis();
   lo = std::numeric_limits<double>::infinity(), hi = -lo;
   if (!rawContents(h)) {
      for (int j = ay.GetFirst(); j <= ay.GetLast(); ++j)
         for (int i = ax.GetFirst(); i <= ax.GetLast(); ++i) {
            const double v = h.GetBinContent(i, j);
            if (v != 0 && std::isfinite(v))
               lo = std::min(lo, v), hi = std::max(hi, v);
         }
      return lo <= hi;
   }
   // the smallest and largest of each piece of rows, then of the pieces
   const int i0 = ax.GetFirst(), i1 = ax.GetLast(), stride = ax.GetNbins() + 2;
   const double *a = h.GetArray();
   const double inf = std::numeric_limits<double>::infinity();
   std::vector<std::pair<double, double>> part((ay.GetLast() - ay.GetFirst()) / kScanRows + 2, {inf, -inf});
   scanRows(ay.GetFirst(), ay.GetLast(), i1 - i0 + 1, [&](int j0, int j1, int k) {
      double l = inf, u = -inf;
      for (int j = j0; j <= j1; ++j) {
         const double *row = a + (size_t)stride * j;
         for (int i = i0; i <= i1; ++i) { // hot loop
            const double v = row[i];
            if (v != 0 && std::isfinite(v))
               l = std::min(l, v), u = std::max(u, v);
         }
      }
      part[k] = {l, u};
   });
   for (const auto &p : part)
      lo = std::min(lo, p.first), hi = std::max(hi, p.second);
   return lo <= hi;
}

/// While a map is painted without a minimum or maximum of its own, its
/// colour scale runs over the included pixels' values, not from the
/// excluded pixels' 0: slopes of 1300 to 1800 urad get the whole palette.
/// When a few pixels lie far out (the full range more than 1.5 times that
/// of the 0.1 % to 99.9 % points, as a plate's rim mixing in background
/// gives), the scale runs over those points instead and the pixels beyond
/// take the end colours. Restores the unset values afterwards.
class PlateRange {
public:
   explicit PlateRange(Raster &r) : fMap(r)
   {
      const bool unsetMin = r.GetMinimumStored() == -1111, unsetMax = r.GetMaximumStored() == -1111;
      double lo, hi;
      if ((!unsetMin && !unsetMax) || !includedRange(r, lo, hi) || !(lo < hi))
         return;
      robust(r, lo, hi);
      fMin = unsetMin, fMax = unsetMax;
      if (fMin)
         r.SetMinimum(lo);
      if (fMax)
         r.SetMaximum(hi);
      fClip = clipLow();
      clipLow() = fMin && fRobust;
   }
   ~PlateRange()
   {
      if (fMin)
         fMap.SetMinimum(-1111);
      if (fMax)
         fMap.SetMaximum(-1111);
      if (fMin || fMax)
         clipLow() = fClip;
   }

private:
   /// Narrows [lo, hi] to the 0.1 % and 99.9 % points when the tails are long.
   void robust(const Raster &r, double &lo, double &hi)
   {
      double pa = 0, pb = 0;
      if (!image::PixelQuantiles(r, 1000, 1000, pa, pb))
         return;
      if (pa < pb && hi - lo > 1.5 * (pb - pa)) {
         lo = pa, hi = pb;
         fRobust = true;
      }
   }

   Raster &fMap;
   bool fMin = false, fMax = false, fRobust = false, fClip = false;
};

} // namespace

void Raster::Paint(Option_t *option)
{
   const Painting painting(this);
   // a map carries no statistics box (its "Entries" are pixels, and the box
   // would cover the colour scale)
   if (!TestBit(kNoStats))
      SetStats(false);
   const PlateRange range(*this);
   // ROOT makes a THistPainter on demand (or an OpenGL painter, which is
   // kept); the plain one is replaced by the one above.
   if (!fPainter || fPainter->IsA() == THistPainter::Class()) {
      if (!dynamic_cast<RasterPainter *>(fPainter)) {
         delete fPainter;
         fPainter = new RasterPainter;
         fPainter->SetHistogram(this);
      }
   }
   TH2D::Paint(option);
}

namespace {

/// The extreme content over the bins in the axis ranges: the largest below
/// `bound` (more = true) or the smallest above it; `start` when none.
double extreme(const TH2D &h, bool more, double bound, double start)
{
   const TAxis &ax = *h.GetXaxis(), &ay = *h.GetYaxis();
   const int i0 = ax.GetFirst(), i1 = ax.GetLast(), j0 = ay.GetFirst(), j1 = ay.GetLast();
   const int stride = ax.GetNbins() + 2;
   const double *a = h.GetArray();
   // each piece of rows on its own, then the pieces in their order
   std::vector<double> part(std::max(0, j1 - j0) / kScanRows + 2, start);
   scanRows(j0, j1, i1 - i0 + 1, [&](int r0, int r1, int k) {
      // hot loop: two lanes of compare-and-select per step (NaN fails both
      // tests, so it is never taken)
      const __m128d lim = _mm_set1_pd(bound);
      __m128d acc = _mm_set1_pd(start);
      double best = start;
      for (int j = r0; j <= r1; ++j) {
         const double *row = a + (size_t)stride * j;
         int i = i0;
         for (; i + 1 <= i1; i += 2) {
            const __m128d v = _mm_loadu_pd(row + i);
            const __m128d take = more ? _mm_and_pd(_mm_cmpgt_pd(v, acc), _mm_cmplt_pd(v, lim))
                                      : _mm_and_pd(_mm_cmplt_pd(v, acc), _mm_cmpgt_pd(v, lim));
            acc = _mm_or_pd(_mm_and_pd(take, v), _mm_andnot_pd(take, acc));
         }
         for (; i <= i1; ++i)
            if (more ? (row[i] > best && row[i] < bound) : (row[i] < best && row[i] > bound))
               best = row[i];
      }
      double lanes[2];
      _mm_storeu_pd(lanes, acc);
      for (double v : lanes)
         if (more ? v > best : v < best)
            best = v;
      part[k] = best;
   });
   double best = start;
   for (double v : part)
      if (more ? v > best : v < best)
         best = v;
   return best;
}

/// True when the raw array holds the map's contents in the layout above.
bool plainContents(const TH2D &h)
{
   return rawContents(h);
}

/// extreme() of h, remembered while h is being painted.
double remembered(const Raster &h, bool more, double bound, double start)
{
   PaintMemo &memo = paintMemo();
   if (memo.map != &h)
      return extreme(h, more, bound, start);
   const TAxis &ax = *h.GetXaxis(), &ay = *h.GetYaxis();
   const PaintMemo::Entry key = {more, bound, ax.GetFirst(), ax.GetLast(), ay.GetFirst(), ay.GetLast(), 0};
   for (const auto &e : memo.entries)
      if (e.more == key.more && e.bound == key.bound && e.x0 == key.x0 && e.x1 == key.x1 && e.y0 == key.y0 &&
          e.y1 == key.y1)
         return e.value;
   PaintMemo::Entry e = key;
   e.value = extreme(h, more, bound, start);
   memo.entries.push_back(e);
   return e.value;
}

} // namespace

Double_t Raster::GetMaximum(Double_t maxval) const
{
   if (fMaximum != -1111)
      return fMaximum;
   if (!plainContents(*this))
      return TH2D::GetMaximum(maxval);
   return remembered(*this, true, maxval, -FLT_MAX);
}

Double_t Raster::GetMinimum(Double_t minval) const
{
   if (fMinimum != -1111)
      return fMinimum;
   if (!plainContents(*this))
      return TH2D::GetMinimum(minval);
   return remembered(*this, false, minval, FLT_MAX);
}

namespace {

/// A key for each double that orders as the doubles do (for the values
/// compared here: no NaN, and -0 never occurs since 0 is left out): the
/// sign bit flipped for positive values, every bit for negative ones.
inline std::uint64_t orderKey(double v)
{
   std::uint64_t u;
   std::memcpy(&u, &v, sizeof u);
   return (u >> 63) ? ~u : (u | (1ull << 63));
}

inline double fromOrderKey(std::uint64_t k)
{
   const std::uint64_t u = (k >> 63) ? (k & ~(1ull << 63)) : ~k;
   double v;
   std::memcpy(&v, &u, sizeof v);
   return v;
}

/// The values of the included (non-zero, finite) pixels of m within its
/// axis ranges, as seen by a selection: exact order statistics found by
/// their keys (orderKey), 16 bits at a time, each step a count over the
/// pixels (shared among threads) of those whose key begins as the wanted
/// one's does. No copy of the values is made.
class KeySelect {
public:
   explicit KeySelect(const TH2D &m)
      : fA(m.GetArray()), fStride(m.GetXaxis()->GetNbins() + 2), fI0(m.GetXaxis()->GetFirst()),
        fI1(m.GetXaxis()->GetLast()), fJ0(m.GetYaxis()->GetFirst()), fJ1(m.GetYaxis()->GetLast())
   {
   }

   /// The number of included pixels, and how many of them have keys
   /// beginning with each 16 bits (the first count of ranks()).
   unsigned long count(std::vector<std::uint32_t> &top) const
   {
      std::vector<std::uint32_t> tables[2];
      scan([](std::vector<std::uint32_t> *t, std::uint64_t key) { ++t[0][key >> 48]; }, 65536, tables, 1);
      top = std::move(tables[0]);
      unsigned long n = 0;
      for (std::uint32_t c : top)
         n += c;
      return n;
   }

   /// The values of ranks r[0] and r[1] (from 0, below count()) among the
   /// included pixels (top: count()'s counts): the first 32 bits of their
   /// keys from those counts and one more,
   /// then the values that share them, collected and selected from.
   void ranks(const unsigned long r[2], const std::vector<std::uint32_t> &top, double out[2]) const
   {
      std::uint64_t prefix[2] = {0, 0};
      unsigned long rest[2] = {r[0], r[1]};
      for (int shift = 48; shift >= 32; shift -= 16) {
         const std::uint64_t mask = shift == 48 ? 0 : ~0ull << (shift + 16);
         std::vector<std::uint32_t> counts[2];
         if (shift == 48) {
            counts[0] = counts[1] = top;
         } else {
            scan(
               [&](std::vector<std::uint32_t> *tables, std::uint64_t key) {
                  for (int q = 0; q < 2; ++q)
                     if ((key & mask) == (prefix[q] & mask))
                        ++tables[q][(key >> shift) & 0xffff];
               },
               65536, counts, 2);
         }
         for (int q = 0; q < 2; ++q) {
            int d = 0;
            for (; d < 65535 && rest[q] >= counts[q][d]; ++d)
               rest[q] -= counts[q][d];
            prefix[q] |= (std::uint64_t)d << shift;
         }
      }
      // the values whose keys begin with each prefix, in any order: the
      // selection among them does not depend on it
      const std::uint64_t mask = ~0ull << 32;
      const int threads = scanThreads();
      std::vector<std::vector<double>> with[2];
      for (int q = 0; q < 2; ++q)
         with[q].resize(threads);
      image::ParallelFor(threads, threads, [&](int t) {
         forPieces(t, threads, [&](double v, std::uint64_t key) {
            for (int q = 0; q < 2; ++q)
               if ((key & mask) == prefix[q])
                  with[q][t].push_back(v);
         });
      });
      for (int q = 0; q < 2; ++q) {
         std::vector<double> v;
         for (const auto &part : with[q])
            v.insert(v.end(), part.begin(), part.end());
         std::nth_element(v.begin(), v.begin() + rest[q], v.end());
         out[q] = v[rest[q]];
      }
   }

private:
   int pieces() const { return (std::max(0, fJ1 - fJ0 + 1) + kScanRows - 1) / kScanRows; }

   int scanThreads() const
   {
      const long pixels = (long)std::max(0, fJ1 - fJ0 + 1) * std::max(fI1 - fI0 + 1, 1);
      return std::max(1, std::min(pieces(), image::ThreadsFor(pixels, kScanPixels)));
   }

   /// f(value, key) for every included pixel of the pieces t, t + threads,
   /// t + 2 threads, ... of the rows.
   template <class F>
   void forPieces(int t, int threads, F f) const
   {
      for (int k = t; k < pieces(); k += threads) {
         const int j0 = fJ0 + k * kScanRows, j1 = std::min(fJ1, j0 + kScanRows - 1);
         for (int j = j0; j <= j1; ++j) {
            const double *row = fA + (size_t)fStride * j;
            for (int i = fI0; i <= fI1; ++i) { // hot loop
               const double v = row[i];
               if (v != 0 && std::isfinite(v))
                  f(v, orderKey(v));
            }
         }
      }
   }

   /// `number` (1 or 2) tables of `size` counts: each thread counts into
   /// tables of its own through add(tables, key), and they are added up
   /// (counts add exactly in any order) into out[0] (and out[1]).
   template <class Add>
   void scan(Add add, size_t size, std::vector<std::uint32_t> out[2], int number) const
   {
      const int threads = scanThreads();
      std::vector<std::vector<std::uint32_t>> tables(2 * threads);
      image::ParallelFor(threads, threads, [&](int t) {
         std::vector<std::uint32_t> *mine = &tables[2 * t];
         for (int q = 0; q < number; ++q)
            mine[q].assign(size, 0);
         forPieces(t, threads, [&](double, std::uint64_t key) { add(mine, key); });
      });
      for (int q = 0; q < number; ++q) {
         out[q].assign(size, 0);
         for (int t = 0; t < threads; ++t)
            for (size_t d = 0; d < size; ++d)
               out[q][d] += tables[2 * t + q][d];
      }
   }

   const double *fA;
   int fStride, fI0, fI1, fJ0, fJ1;
};

} // namespace

bool image::PixelQuantiles(const TH2D &m, unsigned long per, unsigned long minPixels, double &lo, double &hi)
{
   if (rawContents(m)) {
      const KeySelect select(m);
      std::vector<std::uint32_t> top;
      const unsigned long n = select.count(top);
      if (n < std::max(minPixels, 2ul))
         return false;
      const unsigned long r[2] = {n / per, n - 1 - n / per};
      double v[2];
      select.ranks(r, top, v);
      lo = v[0];
      hi = v[1];
      return true;
   }
   const TAxis &ax = *m.GetXaxis(), &ay = *m.GetYaxis();
   std::vector<double> v;
   for (int j = ay.GetFirst(); j <= ay.GetLast(); ++j)
      for (int i = ax.GetFirst(); i <= ax.GetLast(); ++i) {
         const double c = m.GetBinContent(i, j);
         if (c != 0 && std::isfinite(c))
            v.push_back(c);
      }
   if (v.size() < std::max(minPixels, 2ul))
      return false;
   const size_t a = v.size() / per, b = v.size() - 1 - a;
   std::nth_element(v.begin(), v.begin() + a, v.end());
   lo = v[a];
   std::nth_element(v.begin(), v.begin() + b, v.end());
   hi = v[b];
   return true;
}
