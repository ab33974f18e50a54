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
// is blended here with what lies beneath it: the colours left by the maps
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

#include <Hoption.h>
#include <Hparam.h>
#include <TColor.h>
#include <TCanvas.h>
#include <THistPainter.h>
#include <TImage.h>
#include <TList.h>
#include <TROOT.h>
#include <TStyle.h>
#include <TVirtualPS.h>
#include <TVirtualPad.h>
#include <TVirtualX.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <emmintrin.h>

// The drawing options decoded by ROOT's histogram painter, for the
// histogram being painted.
extern Hoption_t Hoption;
extern Hparam_t Hparam;

namespace {

/// THistPainter's code for cartesian coordinates (Hoption.System).
constexpr int kCartesian = 1;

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

class RasterPainter : public THistPainter {
public:
   void PaintColorLevels(Option_t *option) override;

private:
   /// True when the picture can be made here (see the file's comment).
   bool handled() const;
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

void RasterPainter::PaintColorLevels(Option_t *option)
{
   if (!handled()) {
      THistPainter::PaintColorLevels(option);
      return;
   }
   // The colour scale, as ROOT's painter takes it.
   double zmin = fH->GetMinimum(), zmax = fH->GetMaximum();
   double dz = zmax - zmin;
   if (dz <= 0) {
      zmax += 0.1 * std::fabs(zmax);
      zmin -= 0.1 * std::fabs(zmin);
      dz = zmax - zmin;
   }
   const TObject *base = fH;
   if (Hoption.Same > 0 && Hoption.Same < 10) {
      // "same": the z range of the first 2-D map in the pad, written into
      // this one, as ROOT's painter does.
      for (TObject *o : *gPad->GetListOfPrimitives()) {
         if (!o->InheritsFrom(TH2::Class()))
            continue;
         TH2 *first = static_cast<TH2 *>(o);
         zmin = first->GetMinimum();
         zmax = first->GetMaximum();
         fH->SetMinimum(zmin);
         fH->SetMaximum(zmax);
         dz = zmax - zmin;
         break;
      }
   }
   const int ncolors = gStyle->GetNumberOfColors();
   int ndiv = fH->GetContour();
   if (ndiv == 0) {
      ndiv = gStyle->GetNumberContours();
      fH->SetContour(ndiv);
   }
   const int ndivz = std::abs(ndiv);
   fH->SetContour(ndiv);
   const double scale = dz ? ndivz / dz : 1.0;
   const bool dump = gVirtualPS != nullptr;
   std::vector<std::uint32_t> palette(ncolors > 0 ? ncolors : 1, 0xff000000u);
   for (int k = 0; k < ncolors; ++k)
      palette[k] = argbOf(gStyle->GetColorPalette(k), dump);

   // The frame in pixels of the output: pad pixels for a window, pixels of
   // the whole canvas for an image being written.
   auto px = [&](double x) { return dump ? gPad->XtoAbsPixel(x) : gPad->XtoPixel(x); };
   auto py = [&](double y) { return dump ? gPad->YtoAbsPixel(y) : gPad->YtoPixel(y); };
   const double ux0 = gPad->GetUxmin(), ux1 = gPad->GetUxmax(), uy0 = gPad->GetUymin(), uy1 = gPad->GetUymax();
   const int x0 = px(ux0), x1 = px(ux1), ytop = py(uy1), ybot = py(uy0);
   const int w = x1 - x0, h = ybot - ytop;
   if (w <= 0 || h <= 0) {
      if (Hoption.Zscale)
         PaintPalette();
      return;
   }
   // Each bin's box, clipped to the frame, in frame pixels.
   const int i0 = Hparam.xfirst, i1 = Hparam.xlast, j0 = Hparam.yfirst, j1 = Hparam.ylast;
   const int nbx = std::max(i1 - i0 + 1, 0), nby = std::max(j1 - j0 + 1, 0);
   std::vector<int> xlo(nbx), xhi(nbx), ylo(nby), yhi(nby);
   std::vector<char> xin(nbx), yin(nby);
   for (int b = 0; b < nbx; ++b) {
      const double lo = fXaxis->GetBinLowEdge(i0 + b), hi = lo + fXaxis->GetBinWidth(i0 + b);
      xin[b] = !(hi < ux0) && !(lo > ux1);
      int a = px(std::max(lo, ux0)) - x0, c = px(std::min(hi, ux1)) - x0;
      if (c - a < 1)
         c = a + 1;
      xlo[b] = a;
      xhi[b] = xin[b] ? c : a;
   }
   for (int b = 0; b < nby; ++b) {
      const double lo = fYaxis->GetBinLowEdge(j0 + b), hi = lo + fYaxis->GetBinWidth(j0 + b);
      yin[b] = !(hi < uy0) && !(lo > uy1);
      // rows grow downwards: the box covers [pixel of hi, pixel of lo)
      int top = py(std::min(hi, uy1)) - ytop, bottom = py(std::max(lo, uy0)) - ytop;
      if (bottom - top < 1)
         bottom = top + 1;
      ylo[b] = top;
      yhi[b] = yin[b] ? bottom : top;
   }
   const Coverage cx = cover(xlo, xhi, w), cy = cover(ylo, yhi, h);

   // The palette entry of bin (i, j), or -1 when the bin is not painted.
   const double *content = fH->InheritsFrom(TH2D::Class()) ? static_cast<TH2D *>(fH)->GetArray() : nullptr;
   const int stride = fXaxis->GetNbins() + 2;
   const bool zero = Hoption.Zero;
   // The palette entry of each contour level inside the scale, worked out
   // once (the same expression as below).
   std::vector<int> byLevel(ndivz + 1);
   for (int color = 0; color <= ndivz; ++color) {
      int k = int((color + 0.99) * float(ncolors) / float(ndivz));
      if (k > ncolors - 1)
         k = ncolors - 1;
      k = ncolors > 0 ? k % ncolors : 0;
      byLevel[color] = k < 0 ? 0 : k;
   }
   auto entry = [&](int bi, int bj) -> int {
      const int bin = (j0 + bj) * stride + (i0 + bi);
      const double z = content ? content[bin] : fH->GetBinContent(bin);
      if (z == 0 && zmin >= 0)
         return -1;
      if (z < zmin && !zero)
         return -1;
      if (std::isnan(z))
         return 0;
      const double level = 0.01 + (z - zmin) * scale;
      const int color = level >= 2e9 ? 2000000000 : level <= -2e9 ? -2000000000 : (int)level;
      if (color >= 0 && color < (int)byLevel.size())
         return byLevel[color];
      int k = int((color + 0.99) * float(ncolors) / float(ndivz));
      if (k > ncolors - 1)
         k = ncolors - 1;
      // what TStyle::GetColorPalette does with an index out of range
      k = ncolors > 0 ? k % ncolors : 0;
      return k < 0 ? 0 : k;
   };

   // What lies beneath: this repaint's earlier picture of the same frame
   // (for a map painted with "same"), otherwise the frame's fill.
   FramePicture &under = lastPicture();
   const bool same = Hoption.Same > 0;
   if (same) {
      for (TObject *o : *gPad->GetListOfPrimitives())
         if (o->InheritsFrom(TH2::Class()) && o != fH) {
            base = o;
            break;
         }
   }
   const bool stacked = same && under.pad == gPad && under.base == base && under.x0 == x0 && under.y0 == ytop &&
                        under.w == w && under.h == h;
   if (!stacked) {
      under.pad = gPad;
      under.base = base;
      under.x0 = x0;
      under.y0 = ytop;
      under.w = w;
      under.h = h;
      under.argb.assign((size_t)w * h, 0u);
   }
   Int_t fill = gPad->GetFrameFillColor();
   if (gPad->GetFrameFillStyle() == 0)
      fill = gPad->GetFillColor();
   const std::uint32_t background = argbOf(fill, dump) | 0xff000000u;

   // A pixel's colour over v, what lies beneath it: every box covering the
   // pixel is painted over it in ROOT's order (rows of bins upwards, each
   // from the left), so with an opaque palette the last one decides, and a
   // half-transparent one blends each box over the ones before. False when
   // no box covers it (v unchanged).
   bool opaque = true;
   for (std::uint32_t col : palette)
      opaque = opaque && (col >> 24) == 255;
   auto shade = [&](int c, int r, std::uint32_t &v) {
      const int rb0 = cy.first[r], rb1 = cy.last[r], cb0 = cx.first[c], cb1 = cx.last[c];
      if (opaque) {
         for (int bj = rb1; bj >= rb0; --bj)
            for (int bi = cb1; bi >= cb0; --bi) {
               const int k = entry(bi, bj);
               if (k >= 0) {
                  v = palette[k];
                  return true;
               }
            }
         return false;
      }
      bool painted = false;
      for (int bj = rb0; bj <= rb1; ++bj)
         for (int bi = cb0; bi <= cb1; ++bi) {
            const int k = entry(bi, bj);
            if (k >= 0) {
               v = over(palette[k], v);
               painted = true;
            }
         }
      return painted;
   };
   if (dump) {
      // Written into the image being saved, over what is there.
      TImage *canvas = static_cast<TImage *>(gVirtualPS->GetStream());
      canvas->BeginPaint();
      UInt_t *argb = canvas->GetArgbArray();
      const int cw = canvas->GetWidth(), ch = canvas->GetHeight();
      for (int r = std::max(0, -ytop); argb && r < h && ytop + r < ch; ++r)
         for (int c = std::max(0, -x0); c < w && x0 + c < cw; ++c) {
            UInt_t &p = argb[(size_t)(ytop + r) * cw + (x0 + c)];
            std::uint32_t v = p | 0xff000000u;
            if (shade(c, r, v))
               p = v;
         }
   } else if (!gROOT->IsBatch()) {
      // Copied into the window's pixmap: opaque where a bin paints, over the
      // colours of this repaint's earlier picture of the frame (or its
      // fill), transparent elsewhere.
      std::vector<unsigned char> bgra((size_t)w * h * 4, 0xff);
      TImage *img = TImage::Create();
      img->FromGLBuffer(bgra.data(), w, h);
      img->BeginPaint();
      UInt_t *argb = img->GetArgbArray();
      for (int r = 0; argb && r < h; ++r)
         for (int c = 0; c < w; ++c) {
            const size_t p = (size_t)r * w + c;
            std::uint32_t v = under.argb[p] ? under.argb[p] : background;
            const bool painted = shade(c, r, v);
            if (painted)
               under.argb[p] = v;
            argb[p] = painted ? v : 0u;
         }
      // Painted as it is (32-bit pixels): converting it back to ROOT's packed
      // form first would only cost time.
      const Window_t wid = (Window_t)gVirtualX->GetWindowID(gPad->GetPixmapID());
      img->PaintImage(wid, x0, ytop, 0, 0, w, h);
      delete img;
   }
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

void Raster::Paint(Option_t *option)
{
   const Painting painting(this);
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
   // hot loop: two lanes of compare-and-select per step (NaN fails both
   // tests, so it is never taken)
   const __m128d lim = _mm_set1_pd(bound);
   __m128d acc = _mm_set1_pd(start);
   double best = start;
   for (int j = j0; j <= j1; ++j) {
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
   return best;
}

/// True when the raw array holds the map's contents in the layout above.
bool plainContents(const TH2D &h)
{
   const TArrayD &a = h;
   return !h.GetBuffer() && a.GetArray() && a.GetSize() == (h.GetNbinsX() + 2) * (h.GetNbinsY() + 2);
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
