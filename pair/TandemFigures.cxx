// The plate's figures of merit (Tandem::figures) and its one-page report
// (Tandem::report): the computing is analysis/Figures.h; here the maps are
// checked and combined, the table printed and the report drawn.
#include "Tandem.h"
#include "TandemFigures.h"
#include "Figures.h"
#include "GradientField.h"
#include "Raster.h"
#include "PixelQuantiles.h"
#include "TandemConsole.h"
#include "TandemDisplay.h"

#include <TCanvas.h>
#include <TGraph.h>
#include <TLegend.h>
#include <TMultiGraph.h>
#include <TPad.h>
#include <TPaveText.h>
#include <TROOT.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

// Turns two slope maps and the pair's current chi angles into a flat record of numbers with
// errors, and shows that record as text or as a page of plots. The figures and report methods
// share one path: plateMaps checks the input and does the computing, fill copies the outcome into
// a TandemFigures, and tableLines words it for both the console and the page. A PlateMaps on the
// stack carries the intermediate maps and the fit results between these steps and frees the maps
// when the method returns. Whatever the report's canvas goes on showing is therefore a separate
// heap object handed to the canvas. The chi angles are read and not changed, so a fit of them has
// to come before these calls.
ClassImp(TandemFigures);

namespace {

using tandem_detail::error;
// Marks a coefficient that was not fitted; NaN cannot be mistaken for a fitted value of zero.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

/// The maps' checks of the field methods, with their error lines.
bool pairUsable(const char *method, const Raster *x, const Raster *y)
{
   const analysis::FieldFault f = analysis::checkPair(x, y);
   // Any map number other than 1 reads as "y", so this word has a meaning just in the cases that
   // name a single map.
   const char *which = f.map == 1 ? "x" : "y";
   switch (f.kind) {
   case analysis::FieldFault::kNone:
      return true;
   case analysis::FieldFault::kNull:
      error(method, "the %s map is null", which);
      break;
   case analysis::FieldFault::kNoPixels:
      error(method, "the %s map has no pixels", which);
      break;
   case analysis::FieldFault::kShape:
      error(method, "the maps' grids differ: %d x %d and %d x %d bins", x->GetNbinsX(), x->GetNbinsY(),
            y->GetNbinsX(), y->GetNbinsY());
      break;
   case analysis::FieldFault::kNonFinite:
      error(method, "the %s map holds %g at bin (%d, %d)", which, f.value, f.i, f.j);
      break;
   }
   return false;
}

/// The maps figures() reads: the height map and the two slope components.
struct PlateMaps {
   // Owned here, so an early return from a failed check frees whatever was already built.
   std::unique_ptr<Raster> h, gx, gy;
   // Kept beside the results because report hands the same options to residualMaps, which has to
   // see the region and orders the fits were made with.
   analysis::FigureOptions opt;
   analysis::Figures f;
};

/// Checks, combines and computes; false after one error line for `method`.
bool plateMaps(const char *method, const Tandem &t, const Raster *x, const Raster *y, const Raster *region,
               int legendreOrder, int zernikeOrder, double subArea, PlateMaps &p)
{
   // Has to come first: the checks below dereference x, which may be null until this has passed.
   if (!pairUsable(method, x, y))
      return false;
   if (!std::isfinite(t.fChi[0]) || !std::isfinite(t.fChi[1])) {
      error(method, "chi angles %g, %g are not finite", t.fChi[0], t.fChi[1]);
      return false;
   }
   // A null region is allowed and sets no limit. A given one must have as many bins each way as
   // the maps: a 100 x 80 region for 100 x 90 maps is refused.
   if (region && (region->GetNbinsX() != x->GetNbinsX() || region->GetNbinsY() != x->GetNbinsY())) {
      error(method, "the region's grid (%d x %d bins) is not the maps' (%d x %d)", region->GetNbinsX(),
            region->GetNbinsY(), x->GetNbinsX(), x->GetNbinsY());
      return false;
   }
   // Both ends are allowed: order 0 and order 10 pass, -1 and 11 are refused.
   if (legendreOrder < 0 || legendreOrder > 10 || zernikeOrder < 0 || zernikeOrder > 10) {
      error(method, "orders %d (Legendre) and %d (Zernike) must lie between 0 and 10", legendreOrder, zernikeOrder);
      return false;
   }
   // Written as a negated comparison so that NaN is refused along with zero and negative sides;
   // infinity passes the first test and is caught by the second.
   if (!(subArea > 0) || !std::isfinite(subArea)) {
      error(method, "sub-area side %g mm is not a positive length", subArea);
      return false;
   }
   const analysis::MaskedPair m(*x, *y);
   // A null height map is the sign that no pixel is non-zero in both inputs, so it is tested
   // before anything reads it.
   p.h.reset(analysis::heightMap(m, t.fChi[0], t.fChi[1]));
   if (!p.h) {
      error(method, "the maps have no pixel where both are non-zero");
      return false;
   }
   // The slope maps start as copies of x to take over its grid; combine then fills them from the
   // masked pair at the current angles.
   p.gx.reset(new Raster(*x));
   p.gy.reset(new Raster(*x));
   // Taken out of the current directory so that the unique_ptr is the one owner; otherwise closing
   // that directory would delete the maps a second time.
   p.gx->SetDirectory(nullptr);
   p.gy->SetDirectory(nullptr);
   analysis::combine(m, t.fChi[0], t.fChi[1], *p.gx, *p.gy);
   // Just the pointer is stored, so the caller's region has to live as long as p is used.
   p.opt.region = region;
   p.opt.legendreOrder = legendreOrder;
   p.opt.zernikeOrder = zernikeOrder;
   p.opt.subArea = subArea;
   p.f = analysis::figures(*p.h, *p.gx, *p.gy, p.opt);
   // A zero pixel count is how the computing reports that the fits could not be made. Refusing it
   // here means a filled record has a non-zero fPixels, which Print relies on.
   if (p.f.pixels == 0) {
      error(method, "too few pixels on the plate%s for the fits", region ? " and in the region" : "");
      return false;
   }
   return true;
}

// Splits one computed quantity into its pair of flat fields, so a value and its error are stored
// together.
void put(double &v, double &e, const analysis::Value &x)
{
   v = x.value;
   e = x.error;
}

// Copies the results into the flat record. The orders come from the caller because they are the
// ones requested, and the angles are stored so that the record tells which chi the numbers belong
// to.
TandemFigures fill(const analysis::Figures &f, const Tandem &t, int legendreOrder, int zernikeOrder)
{
   TandemFigures r;
   r.fPixels = (double)f.pixels;
   r.fXcentre = f.xc, r.fYcentre = f.yc;
   r.fChi0 = t.fChi[0], r.fChi1 = t.fChi[1];
   r.fSlopeNoise = f.slopeNoise, r.fHeightNoise = f.heightNoise;
   put(r.fTiltX, r.fTiltXErr, f.tiltX);
   put(r.fTiltY, r.fTiltYErr, f.tiltY);
   put(r.fSphereRadius, r.fSphereRadiusErr, f.sphereRadius);
   put(r.fSphereCurvature, r.fSphereCurvatureErr, f.sphereCurvature);
   put(r.fToroidRadius1, r.fToroidRadius1Err, f.radius1);
   put(r.fToroidRadius2, r.fToroidRadius2Err, f.radius2);
   put(r.fToroidCurvature1, r.fToroidCurvature1Err, f.curvature1);
   put(r.fToroidCurvature2, r.fToroidCurvature2Err, f.curvature2);
   put(r.fToroidAxis, r.fToroidAxisErr, f.axis);
   // Addresses of r's own fields, one row per fitted shape and four value and error pairs per row.
   // The rows must follow the order of f.residual (plane, sphere, toroid) and the columns the
   // order of the put calls below; a swapped entry would compile and file a number under the wrong
   // name.
   double *res[3][8] = {
      {&r.fPlaneHeightRms, &r.fPlaneHeightRmsErr, &r.fPlaneHeightPV, &r.fPlaneHeightPVErr, &r.fPlaneSlopeRmsX,
       &r.fPlaneSlopeRmsXErr, &r.fPlaneSlopeRmsY, &r.fPlaneSlopeRmsYErr},
      {&r.fSphereHeightRms, &r.fSphereHeightRmsErr, &r.fSphereHeightPV, &r.fSphereHeightPVErr, &r.fSphereSlopeRmsX,
       &r.fSphereSlopeRmsXErr, &r.fSphereSlopeRmsY, &r.fSphereSlopeRmsYErr},
      {&r.fToroidHeightRms, &r.fToroidHeightRmsErr, &r.fToroidHeightPV, &r.fToroidHeightPVErr, &r.fToroidSlopeRmsX,
       &r.fToroidSlopeRmsXErr, &r.fToroidSlopeRmsY, &r.fToroidSlopeRmsYErr}};
   for (int m = 0; m < 3; ++m) {
      const analysis::Residual &x = f.residual[m];
      put(*res[m][0], *res[m][1], x.heightRms);
      put(*res[m][2], *res[m][3], x.heightPV);
      put(*res[m][4], *res[m][5], x.slopeRmsX);
      put(*res[m][6], *res[m][7], x.slopeRmsY);
   }
   put(r.fPsdHeightXExponent, r.fPsdHeightXExponentErr, f.psdHeightX.exponent);
   put(r.fPsdHeightXAmplitude, r.fPsdHeightXAmplitudeErr, f.psdHeightX.amplitude);
   put(r.fPsdHeightYExponent, r.fPsdHeightYExponentErr, f.psdHeightY.exponent);
   put(r.fPsdHeightYAmplitude, r.fPsdHeightYAmplitudeErr, f.psdHeightY.amplitude);
   put(r.fPsdSlopeXExponent, r.fPsdSlopeXExponentErr, f.psdSlopeX.exponent);
   put(r.fPsdSlopeXAmplitude, r.fPsdSlopeXAmplitudeErr, f.psdSlopeX.amplitude);
   put(r.fPsdSlopeYExponent, r.fPsdSlopeYExponentErr, f.psdSlopeY.exponent);
   put(r.fPsdSlopeYAmplitude, r.fPsdSlopeYAmplitudeErr, f.psdSlopeY.amplitude);
   r.fSubAreaSize = f.subArea, r.fSubAreas = f.subAreas;
   put(r.fSubAreaRmsMax, r.fSubAreaRmsMaxErr, f.subRmsMax);
   put(r.fSubAreaRmsMedian, r.fSubAreaRmsMedianErr, f.subRmsMedian);
   // The box is ordered x low, x high, y low, y high, not corner by corner.
   r.fBoxX0 = f.box[0], r.fBoxX1 = f.box[1], r.fBoxY0 = f.box[2], r.fBoxY1 = f.box[3];
   r.fDiskRadius = f.disk;
   r.fLegendreOrder = legendreOrder, r.fZernikeOrder = zernikeOrder;
   // The four vectors are parallel: entry k of each belongs to the same term. They must be pushed
   // together, since the lookups and the table use one index for all of them.
   for (const auto &c : f.legendre) {
      r.fLegendreI.push_back(c.i), r.fLegendreJ.push_back(c.j);
      r.fLegendre.push_back(c.c.value), r.fLegendreErr.push_back(c.c.error);
   }
   for (const auto &c : f.zernike) {
      r.fZernikeN.push_back(c.i), r.fZernikeM.push_back(c.j);
      r.fZernike.push_back(c.c.value), r.fZernikeErr.push_back(c.c.error);
   }
   return r;
}

/// "bowl", "dome", or "flat within the noise" for a curvature and its error.
const char *bend(double k, double e)
{
   // The sign counts as decided beyond two errors. With k = 0.5 and e = 0.3 the limit is 0.6, so
   // the answer is flat; k = -0.8 with the same error gives "dome". The negated test sends a NaN
   // to "flat" as well.
   if (!(std::fabs(k) > 2 * e))
      return "flat within the noise: the sign is not decided";
   return k > 0 ? "bowl" : "dome";
}

/// The table's lines, each ending in a newline.
std::vector<std::string> tableLines(const TandemFigures &r)
{
   std::vector<std::string> l;
   // Formats one line into a fixed buffer; text beyond 511 characters is cut off, not overrun. The
   // arguments are not matched to the format by type, so changing a field's type means changing
   // its conversion too.
   auto add = [&](const char *fmt, auto... a) {
      char buf[512];
      std::snprintf(buf, sizeof buf, fmt, a...);
      l.push_back(buf);
   };
   // The pixel count goes through %.0f because the field is a double; the sub-area count below is
   // printed the same way.
   add("figures over %.0f pixels, centre (%.3f, %.3f) mm; slope noise %.3g urad, height noise %.3g nm", r.fPixels,
       r.fXcentre, r.fYcentre, r.fSlopeNoise, r.fHeightNoise);
   add("plane   mean slopes x %.4g +- %.2g urad, y %.4g +- %.2g urad", r.fTiltX, r.fTiltXErr, r.fTiltY, r.fTiltYErr);
   add("sphere  radius %.6g +- %.2g m (%s), curvature %.5g +- %.2g 1/km", r.fSphereRadius, r.fSphereRadiusErr,
       bend(r.fSphereCurvature, r.fSphereCurvatureErr), r.fSphereCurvature, r.fSphereCurvatureErr);
   add("toroid  radius 1 %.6g +- %.2g m (%s), curvature %.5g +- %.2g 1/km", r.fToroidRadius1, r.fToroidRadius1Err,
       bend(r.fToroidCurvature1, r.fToroidCurvature1Err), r.fToroidCurvature1, r.fToroidCurvature1Err);
   add("toroid  radius 2 %.6g +- %.2g m (%s), curvature %.5g +- %.2g 1/km", r.fToroidRadius2, r.fToroidRadius2Err,
       bend(r.fToroidCurvature2, r.fToroidCurvature2Err), r.fToroidCurvature2, r.fToroidCurvature2Err);
   add("toroid  axis of radius 1 at %.3f +- %.2g degrees from x", r.fToroidAxis, r.fToroidAxisErr);
   // Padded to six characters so that the three residual lines stay in column.
   const char *names[3] = {"plane ", "sphere", "toroid"};
   // The same row and column order as the address table in fill; the two have to be changed
   // together.
   const double res[3][8] = {
      {r.fPlaneHeightRms, r.fPlaneHeightRmsErr, r.fPlaneHeightPV, r.fPlaneHeightPVErr, r.fPlaneSlopeRmsX,
       r.fPlaneSlopeRmsXErr, r.fPlaneSlopeRmsY, r.fPlaneSlopeRmsYErr},
      {r.fSphereHeightRms, r.fSphereHeightRmsErr, r.fSphereHeightPV, r.fSphereHeightPVErr, r.fSphereSlopeRmsX,
       r.fSphereSlopeRmsXErr, r.fSphereSlopeRmsY, r.fSphereSlopeRmsYErr},
      {r.fToroidHeightRms, r.fToroidHeightRmsErr, r.fToroidHeightPV, r.fToroidHeightPVErr, r.fToroidSlopeRmsX,
       r.fToroidSlopeRmsXErr, r.fToroidSlopeRmsY, r.fToroidSlopeRmsYErr}};
   for (int m = 0; m < 3; ++m) {
      const double *v = res[m];
      add("after %s  height rms %.4g +- %.2g nm, PV %.4g +- %.2g nm; slope rms x %.4g +- %.2g urad, y %.4g +- %.2g "
          "urad",
          names[m], v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
   }
   add("PSD of the toroid's residual, P = A f^b (f in 1/mm): heights x b = %.3g +- %.2g, A = %.3g nm^2 mm; "
       "heights y b = %.3g +- %.2g, A = %.3g nm^2 mm",
       r.fPsdHeightXExponent, r.fPsdHeightXExponentErr, r.fPsdHeightXAmplitude, r.fPsdHeightYExponent,
       r.fPsdHeightYExponentErr, r.fPsdHeightYAmplitude);
   add("PSD slopes x b = %.3g +- %.2g, A = %.3g urad^2 mm; slopes y b = %.3g +- %.2g, A = %.3g urad^2 mm",
       r.fPsdSlopeXExponent, r.fPsdSlopeXExponentErr, r.fPsdSlopeXAmplitude, r.fPsdSlopeYExponent,
       r.fPsdSlopeYExponentErr, r.fPsdSlopeYAmplitude);
   add("sub-areas of %.3g mm (%.0f): rms largest %.4g nm, median %.4g nm (+- %.2g nm)", r.fSubAreaSize, r.fSubAreas,
       r.fSubAreaRmsMax, r.fSubAreaRmsMedian, r.fSubAreaRmsMaxErr);
   std::string s;
   // Terms are gathered until the text passes 90 characters or the list ends, then go out as one
   // line with the box repeated. A line may thus exceed 90 by up to one term, and an empty list
   // gives no line. Emptying s also makes the next term start without a comma.
   for (size_t k = 0; k < r.fLegendre.size(); ++k) {
      char buf[96];
      // The indices are joined by a bare comma and the terms by a comma and a space, so wrap,
      // which looks for the latter, does not split a pair such as (2,1).
      std::snprintf(buf, sizeof buf, "%s(%d,%d) %.4g +- %.2g", s.empty() ? "" : ", ", r.fLegendreI[k],
                    r.fLegendreJ[k], r.fLegendre[k], r.fLegendreErr[k]);
      s += buf;
      if (s.size() > 90 || k + 1 == r.fLegendre.size()) {
         add("Legendre over [%.3f, %.3f] x [%.3f, %.3f] mm (nm): %s", r.fBoxX0, r.fBoxX1, r.fBoxY0, r.fBoxY1,
             s.c_str());
         s.clear();
      }
   }
   for (size_t k = 0; k < r.fZernike.size(); ++k) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%s(%d,%d) %.4g +- %.2g", s.empty() ? "" : ", ", r.fZernikeN[k], r.fZernikeM[k],
                    r.fZernike[k], r.fZernikeErr[k]);
      s += buf;
      if (s.size() > 90 || k + 1 == r.fZernike.size()) {
         add("Zernike over the disk of %.3f mm (nm): %s", r.fDiskRadius, s.c_str());
         s.clear();
      }
   }
   return l;
}

/// Sets the colour range of map m to its non-zero pixels' values, from the
/// 0.2 % to the 99.8 % point, so that a few rim pixels do not flatten the
/// plate's colours; m is a copy for the picture, and its pixels beyond are
/// set to the ends (painted in the end colours).
void plateRange(Raster &m)
{
   double a = 0, b = 0;
   // Without usable quantiles the map keeps its own colour range.
   if (!image::PixelQuantiles(m, 500, 2, a, b))
      return;
   // Also leaves a map of one constant value alone, since equal ends would give a range of no
   // width.
   if (!(a < b))
      return;
   // pixels beyond the ends would not be painted at all: they take the end values
   for (int j = 1; j <= m.GetNbinsY(); ++j)
      for (int i = 1; i <= m.GetNbinsX(); ++i) {
         const double c = m.GetBinContent(i, j);
         // Zero means no data here and stays zero. With ends -3 and 5, a pixel of 9 becomes 5 and
         // one of -7 becomes -3, while 0 and non-finite pixels are left as they are.
         if (c != 0 && std::isfinite(c) && (c < a || c > b))
            m.SetBinContent(i, j, c < a ? a : b);
      }
   m.SetMinimum(a);
   m.SetMaximum(b);
}

/// Line s cut into pieces of at most `width` characters at ", " or "; "
/// (continuations indented).
std::vector<std::string> wrap(std::string s, size_t width)
{
   std::vector<std::string> out;
   while (s.size() > width) {
      size_t cut = std::string::npos;
      // The last separator that fits wins. Its mark is kept on the piece, so with width 64 the
      // largest cut is 62 and the piece has 63 characters.
      for (size_t p = 0; p + 2 <= width && p + 1 < s.size(); ++p)
         if ((s[p] == ',' || s[p] == ';') && s[p + 1] == ' ')
            cut = p;
      // Text with no usable separator goes out whole, even if too long. The lower limit of 8 also
      // guarantees an end: a continuation drops cut + 2 characters and gains 4 of indent, so each
      // round shortens the text by at least 6.
      if (cut == std::string::npos || cut < 8)
         break;
      out.push_back(s.substr(0, cut + 1));
      s = "    " + s.substr(cut + 2);
   }
   out.push_back(s);
   return out;
}

} // namespace

TandemFigures::TandemFigures() = default;

void TandemFigures::Print(Option_t *) const
{
   // A record made by fill has pixels, so a count of zero marks the empty record that figures
   // returns after a failed check.
   if (fPixels == 0) {
      printf("figures: none (no pixels)\n");
      return;
   }
   for (const std::string &s : tableLines(*this))
      printf("%s\n", s.c_str());
   fflush(stdout);
}

// Searches the parallel vectors for the term (i, j) and returns its coefficient, or its error when
// err is set. A term outside the fitted set gives NaN.
double TandemFigures::legendre(int i, int j, bool err) const
{
   for (size_t k = 0; k < fLegendre.size(); ++k)
      if (fLegendreI[k] == i && fLegendreJ[k] == j)
         return err ? fLegendreErr[k] : fLegendre[k];
   return kNaN;
}

// Works as legendre does, with the pair (n, m) as the key.
double TandemFigures::zernike(int n, int m, bool err) const
{
   for (size_t k = 0; k < fZernike.size(); ++k)
      if (fZernikeN[k] == n && fZernikeM[k] == m)
         return err ? fZernikeErr[k] : fZernike[k];
   return kNaN;
}

TandemFigures Tandem::figures(const Raster *x, const Raster *y, const Raster *region, int legendreOrder,
                              double subArea, int zernikeOrder)
{
   PlateMaps p;
   // On failure the error line is already out, and the caller gets a default record instead of an
   // exception or a null.
   if (!plateMaps("figures", *this, x, y, region, legendreOrder, zernikeOrder, subArea, p))
      return TandemFigures();
   TandemFigures r = fill(p.f, *this, legendreOrder, zernikeOrder);
   r.Print();
   return r;
}

TCanvas *Tandem::report(const Raster *x, const Raster *y, const char *file, const Raster *region)
{
   PlateMaps p;
   // The page has fixed settings: both expansions to order 4 and sub-areas of 1 mm.
   if (!plateMaps("report", *this, x, y, region, 4, 4, 1.0, p))
      return nullptr;
   const TandemFigures r = fill(p.f, *this, 4, 4);
   r.Print();
   Raster *rh, *rx, *ry;
   // Needs the fits in p.f, so it has to follow plateMaps. The three maps it hands back are then
   // given to the canvas below.
   analysis::residualMaps(*p.h, *p.gx, *p.gy, p.opt, p.f, analysis::kToroid, rh, rx, ry);
   // A copy, for two reasons: p.h is freed on return while the canvas lives on, and plateRange
   // alters pixel values, whereas the height profiles below read the unaltered p.h.
   auto *h = new Raster(*p.h);
   h->SetDirectory(nullptr);
   h->SetTitle("height map;x (mm);y (mm);height (nm)");
   h->SetName("report_height");
   rh->SetName("report_resheight");
   rx->SetName("report_resslopex");
   ry->SetName("report_resslopey");
   for (Raster *m : {h, rh, rx, ry}) {
      m->SetStats(0);
      m->SetContour(100);
      m->GetZaxis()->SetTitleOffset(1.4);
      plateRange(*m);
      // Hands the map to the pad it is drawn in, which deletes it when cleared, so a repeated
      // report does not pile up maps.
      m->SetBit(kCanDelete);
   }
   TVirtualPad *was = gPad;
   auto *c = dynamic_cast<TCanvas *>(gROOT->GetListOfCanvases()->FindObject("creport"));
   if (was && c && was->GetCanvas() == c)
      was = nullptr; // a pad of the report's canvas, about to be cleared
   if (!c)
      c = new TCanvas("creport", "plate report", 1500, 1000);
   // Deletes what an earlier report left in this canvas. A canvas pointer kept from that call
   // stays valid but now shows the new plate.
   c->Clear();
   c->Divide(3, 3);
   Raster *maps[4] = {h, rh, rx, ry};
   for (int k = 0; k < 4; ++k) {
      // Pads count from 1, row by row: 1 to 4 take the maps, 5 and 6 the profiles, 7 the spectra,
      // 8 and 9 the table. The cd must come before the margins, because gPad is whichever pad is
      // current.
      c->cd(k + 1);
      gPad->SetRightMargin(0.2);
      gPad->SetLeftMargin(0.12);
      maps[k]->Draw("colz");
   }
   // profiles through the centre: height and residual along x and along y
   const int ci = p.h->GetXaxis()->FindBin(r.fXcentre), cj = p.h->GetYaxis()->FindBin(r.fYcentre);
   // Walks row cj for a profile along x or column ci for one along y. Zero bins are left out as no
   // data, so the drawn line runs straight across a gap.
   auto profile = [&](const Raster &m, bool alongX, int colour, const char *name) {
      auto *g = new TGraph();
      const int n = alongX ? m.GetNbinsX() : m.GetNbinsY();
      for (int k = 1; k <= n; ++k) {
         const double v = alongX ? m.GetBinContent(k, cj) : m.GetBinContent(ci, k);
         if (v != 0)
            g->AddPoint(alongX ? m.GetXaxis()->GetBinCenter(k) : m.GetYaxis()->GetBinCenter(k), v);
      }
      g->SetName(name);
      g->SetTitle(name);
      g->SetLineColor(colour);
      g->SetMarkerColor(colour);
      g->SetLineWidth(2);
      return g;
   };
   for (int k = 0; k < 2; ++k) {
      c->cd(5 + k);
      gPad->SetLeftMargin(0.15);
      const bool alongX = k == 0;
      auto *mg = new TMultiGraph(alongX ? "report_profilex" : "report_profiley",
                                 alongX ? Form("profiles along x through y = %.3f mm;x (mm);height (nm)", r.fYcentre)
                                        : Form("profiles along y through x = %.3f mm;y (mm);height (nm)", r.fXcentre));
      TGraph *a = profile(*p.h, alongX, kBlue + 1, "height");
      TGraph *b = profile(*rh, alongX, kRed + 1, "residual after the toroid");
      if (a->GetN())
         mg->Add(a, "L");
      if (b->GetN())
         mg->Add(b, "L");
      // The bit is set on the multigraph alone because it owns the graphs added to it; setting it
      // on them too would have them deleted twice.
      mg->SetBit(kCanDelete);
      mg->Draw("A");
      auto *leg = new TLegend(0.45, 0.78, 0.89, 0.89);
      leg->AddEntry(a, "height", "l");
      leg->AddEntry(b, "residual after the toroid", "l");
      leg->SetBit(kCanDelete);
      leg->Draw();
   }
   // the spectra
   c->cd(7);
   // On two logarithmic axes a power law P = A f^b is a straight line of slope b: with b = -2, ten
   // times the frequency gives a hundredth of the PSD.
   gPad->SetLogx();
   gPad->SetLogy();
   gPad->SetLeftMargin(0.15);
   auto *ps = new TMultiGraph("report_psd", "PSD of the toroid's residual;spatial frequency (1/mm);PSD (nm^{2} mm, #murad^{2} mm)");
   const analysis::Spectrum *sp[4] = {&p.f.psdHeightX, &p.f.psdHeightY, &p.f.psdSlopeX, &p.f.psdSlopeY};
   const char *spn[4] = {"heights along x (nm^{2} mm)", "heights along y (nm^{2} mm)", "x slopes along x (#murad^{2} mm)",
                         "y slopes along y (#murad^{2} mm)"};
   const int spc[4] = {kBlue + 1, kAzure + 7, kRed + 1, kOrange + 7};
   auto *pleg = new TLegend(0.4, 0.7, 0.89, 0.89);
   for (int k = 0; k < 4; ++k) {
      // Skipping by index keeps each remaining spectrum with its own colour and legend text.
      if (sp[k]->f.empty())
         continue;
      // TGraph copies the arrays, so the curves outlive p.f.
      auto *g = new TGraph((int)sp[k]->f.size(), sp[k]->f.data(), sp[k]->p.data());
      g->SetLineColor(spc[k]);
      g->SetLineWidth(2);
      ps->Add(g, "L");
      pleg->AddEntry(g, spn[k], "l");
   }
   ps->SetBit(kCanDelete);
   pleg->SetBit(kCanDelete);
   // The list is null until a graph is added; with no spectrum at all the pad stays blank.
   if (ps->GetListOfGraphs()) {
      ps->Draw("A");
      pleg->Draw();
   }
   // the table over the last two pads
   c->cd(8);
   auto *t1 = new TPaveText(0.02, 0.02, 0.98, 0.98, "NDC");
   c->cd(9);
   auto *t2 = new TPaveText(0.02, 0.02, 0.98, 0.98, "NDC");
   // the table, wrapped, half in each pad
   std::vector<std::string> lines;
   // Wrapped first and divided afterwards, so the halves are counted in lines as they will appear.
   for (const std::string &l : tableLines(r))
      for (const std::string &w : wrap(l, 64))
         lines.push_back(w);
   // An odd count puts the extra line in the first pad: of 31 lines, 16 go to t1 and 15 to t2.
   for (size_t k = 0; k < lines.size(); ++k)
      (k < (lines.size() + 1) / 2 ? t1 : t2)->AddText(lines[k].c_str());
   for (TPaveText *t : {t1, t2}) {
      t->SetTextAlign(12);
      t->SetTextFont(82);
      t->SetTextSize(std::min(0.04, 0.9 / std::max<size_t>(1, (lines.size() + 1) / 2)));
      t->SetFillColor(0);
      t->SetBorderSize(1);
      t->SetBit(kCanDelete);
   }
   c->cd(8);
   t1->Draw();
   c->cd(9);
   t2->Draw();
   c->cd();
   c->Update();
   // A null or empty name leaves the report on screen only. ROOT picks the output format from the
   // name's extension.
   if (file && *file)
      c->SaveAs(file);
   tandem_detail::restorePad(was);
   return c;
}
