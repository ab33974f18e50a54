// The pair record: construction, copying and ownership of the stored maps,
// the geometry setters, the status report, and finding input files along the
// location prefixes.
#include "Tandem.h"
#include "Raster.h"
#include "MaskOps.h"
#include "TandemConsole.h"
#include "Units.h"
#include "TandemFiles.h"
#include "TandemRecord.h"
#include "CommonGrid.h"

#include <TDirectory.h>
#include <TFile.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <cstdio>
#include <cstdlib>

ClassImp(Tandem);

namespace {

// The remote results directory; the host comes from TANDEM_XROOTD_HOST when
// the library loads, "localhost" when it is unset or empty.
std::string remoteEntry()
{
   const char *host = std::getenv("TANDEM_XROOTD_HOST");
   return std::string("root://") + (host && *host ? host : "localhost") +
          "//Vantor/beamline/diamonds/cls-6-2019/results/";
}

// A copy of m that belongs to no directory, not even for a moment (a
// histogram copy would otherwise join gDirectory, and a file's list there).
Raster *detachedCopy(const Raster *m)
{
   return m ? analysis::DetachedCopy(*m).release() : nullptr;
}

// Non-finite values would turn every later image into garbage; they are
// refused where they enter.
bool checkFinite(const char *method, const char *what, double v)
{
   if (std::isfinite(v))
      return true;
   tandem_detail::error(method, "%s %g is not a finite number", what, v);
   return false;
}

constexpr double kTwoPi = 2 * image::kPi;

} // namespace

using analysis::CommonGrid;
using tandem_detail::InputStatus;
using tandem_detail::error;
using image::kDegree;
using image::kPi;

std::string searchpath[2] = {"", remoteEntry()};
int nsearchpaths = 2;
Tandem *Tandem::fPicking = nullptr;

// ---- Pair record ---------------------------------------------------------

namespace tandem_detail {

analysis::MemberTransform transformOf(const Tandem &t, int i)
{
   analysis::MemberTransform m;
   m.sx = t.fXscale[i];
   m.sy = t.fYscale[i];
   m.theta = t.fRotation[i];
   m.dx = t.fXshift[i];
   m.dy = t.fYshift[i];
   m.skew = t.fSkew[i];
   return m;
}

void storeTransform(Tandem &t, int i, const analysis::MemberTransform &m)
{
   t.fXscale[i] = m.sx;
   t.fYscale[i] = m.sy;
   t.fRotation[i] = m.theta;
   t.fXshift[i] = m.dx;
   t.fYshift[i] = m.dy;
   t.fSkew[i] = m.skew;
}

namespace {
/// Member i's transform as the six values fAlignFor keeps.
void transformValues(const Tandem &t, int i, double v[6])
{
   const double w[6] = {t.fXscale[i], t.fYscale[i], t.fRotation[i], t.fXshift[i], t.fYshift[i], t.fSkew[i]};
   std::copy(w, w + 6, v);
}
} // namespace

void keepAlignment(Tandem &t, const double cov[4][4])
{
   std::copy(&cov[0][0], &cov[0][0] + 16, &t.fAlignCov[0][0]);
   for (int i = 0; i < 2; ++i)
      transformValues(t, i, t.fAlignFor[i]);
}

void forgetAlignment(Tandem &t)
{
   std::fill(&t.fAlignCov[0][0], &t.fAlignCov[0][0] + 16, 0.0);
   std::fill(&t.fAlignFor[0][0], &t.fAlignFor[0][0] + 12, 0.0);
}

bool alignmentHolds(const Tandem &t)
{
   bool any = false;
   for (int p = 0; p < 4; ++p)
      any = any || t.fAlignCov[p][p] > 0;
   if (!any)
      return false;
   for (int i = 0; i < 2; ++i) {
      double v[6];
      transformValues(t, i, v);
      for (int k = 0; k < 6; ++k)
         if (!(v[k] == t.fAlignFor[i][k]))
            return false;
   }
   return true;
}

} // namespace tandem_detail

Tandem::Tandem() : Tandem("", "") {}

Tandem::Tandem(const char *name, const char *title) : TNamed(name, title)
{
   for (int i = 0; i < 2; ++i) {
      fXshift[i] = fYshift[i] = fRotation[i] = fSkew[i] = fChi[i] = fPhi[i] = 0;
      fXscale[i] = fYscale[i] = 1;
      fClean[i] = fImage[i] = nullptr;
      fResol[i] = 850;
   }
   fXrange[0] = fYrange[0] = 0;
   fXrange[1] = fYrange[1] = 8.5;
   fMask = nullptr;
   tandem_detail::forgetAlignment(*this);
   tandem_detail::RegisterPair(this);
}

// Only the name and title of the framework object are taken over (no unique
// id, no status bits); everything else comes through the copying step.
Tandem::Tandem(const Tandem &o) : Tandem(o.GetName(), o.GetTitle())
{
   copy(o);
}

Tandem::~Tandem()
{
   for (int i = 0; i < 2; ++i) {
      delete fClean[i];
      delete fImage[i];
      fClean[i] = fImage[i] = nullptr;
   }
   delete fMask;
   fMask = nullptr;
   // A canvas still picking a polygon for this pair must not reach it.
   if (fPicking == this)
      fPicking = nullptr;
   // The member files close once no other pair uses them.
   tandem_detail::UnregisterPair(this);
   tandem_detail::ReleaseInput(fFilename[0]);
   tandem_detail::ReleaseInput(fFilename[1]);
}

Tandem &Tandem::operator=(const Tandem &o)
{
   copy(o);
   return *this;
}

void Tandem::copy(const Tandem &o)
{
   if (&o == this)
      return;
   // The copies are made first, so that memory that runs out changes nothing.
   std::unique_ptr<Raster> mask, clean[2], image[2];
   try {
      mask.reset(detachedCopy(o.fMask));
      for (int i = 0; i < 2; ++i) {
         clean[i].reset(detachedCopy(o.fClean[i]));
         image[i].reset(detachedCopy(o.fImage[i]));
      }
   } catch (const std::bad_alloc &) {
      tandem_detail::error("copy", "out of memory while copying the maps of pair %s; this pair is left as it was",
                           o.GetName());
      return;
   }
   if (mask) {
      delete fMask;
      fMask = mask.release();
   }
   const TString formerFiles[2] = {fFilename[0], fFilename[1]};
   for (int i = 0; i < 2; ++i) {
      fFilename[i] = o.fFilename[i];
      fMapname[i] = o.fMapname[i];
      fXshift[i] = o.fXshift[i];
      fYshift[i] = o.fYshift[i];
      fRotation[i] = o.fRotation[i];
      fXscale[i] = o.fXscale[i];
      fYscale[i] = o.fYscale[i];
      fSkew[i] = o.fSkew[i];
      fChi[i] = o.fChi[i];
      fPhi[i] = o.fPhi[i];
      fXrange[i] = o.fXrange[i];
      fYrange[i] = o.fYrange[i];
      fResol[i] = o.fResol[i];
      if (clean[i]) {
         delete fClean[i];
         fClean[i] = clean[i].release();
      }
      delete fImage[i];
      fImage[i] = image[i].release();
   }
   std::copy(&o.fAlignCov[0][0], &o.fAlignCov[0][0] + 16, &fAlignCov[0][0]);
   std::copy(&o.fAlignFor[0][0], &o.fAlignFor[0][0] + 12, &fAlignFor[0][0]);
   for (const TString &name : formerFiles)
      tandem_detail::ReleaseInput(name);
}

// ---- Geometry parameters -------------------------------------------------

void Tandem::setresol(int nx, int ny)
{
   // A grid whose maps cannot be had is refused here, before any image goes:
   // counted for the heaviest method on the grid, so that every method can
   // run on it.
   std::string why;
   if (!CommonGrid::CheckCounts(nx, ny, CommonGrid::kHeaviestMaps, &why)) {
      error("setresol", "%s", why.c_str());
      return;
   }
   fResol[0] = nx;
   fResol[1] = ny;
   discardImage(0);
   discardImage(1);
}

// The range setters: the upper edge comes first in the call.
namespace {
bool setRange(const char *method, const char *axis, double upper, double lower, double range[2])
{
   std::string why;
   if (!CommonGrid::CheckRange(axis, lower, upper, &why)) {
      error(method, "%s", why.c_str());
      return false;
   }
   range[0] = lower;
   range[1] = upper;
   return true;
}
} // namespace

void Tandem::setxrange(double upper, double lower)
{
   if (!setRange("setxrange", "x", upper, lower, fXrange))
      return;
   discardImage(0);
   discardImage(1);
}

void Tandem::setyrange(double upper, double lower)
{
   if (!setRange("setyrange", "y", upper, lower, fYrange))
      return;
   discardImage(0);
   discardImage(1);
}

void Tandem::shift(int i, double dx, double dy)
{
   if (!checkMember("shift", i) || !checkFinite("shift", "x shift", dx) || !checkFinite("shift", "y shift", dy))
      return;
   fXshift[i] = dx;
   fYshift[i] = dy;
   discardImage(i);
}

// Sets the signs (on the sign bit, so zero becomes -0.0 too); magnitudes stay.
void Tandem::invert(int i, int xflag, int yflag)
{
   if (!checkMember("invert", i))
      return;
   fXscale[i] = std::copysign(fXscale[i], xflag ? -1.0 : 1.0);
   fSkew[i] = std::copysign(fSkew[i], xflag ? -1.0 : 1.0);
   fYscale[i] = std::copysign(fYscale[i], yflag ? -1.0 : 1.0);
   if (yflag)
      fSkew[i] = -fSkew[i];
   discardImage(i);
}

// fmod keeps the sign of the angle: the result lies in (-2 pi, 2 pi).
void Tandem::rotate(int i, double angle, int degrees)
{
   if (!checkMember("rotate", i) || !checkFinite("rotate", "angle", angle))
      return;
   if (degrees)
      angle *= kDegree;
   fRotation[i] = std::fmod(angle, kTwoPi);
   discardImage(i);
}

// A scale factor for zoom and stretch: finite, and not 0, which would
// collapse the image onto a line.
namespace {
bool checkFactor(const char *method, double factor)
{
   if (!checkFinite(method, "factor", factor))
      return false;
   if (factor == 0) {
      error(method, "factor %g would flatten the image", factor);
      return false;
   }
   return true;
}
} // namespace

void Tandem::zoom(int i, double factor)
{
   if (!checkMember("zoom", i) || !checkFactor("zoom", factor))
      return;
   fXscale[i] = factor;
   fYscale[i] = factor;
   discardImage(i);
}

// The magnitudes become sqrt|factor| and its inverse (product 1); each scale
// keeps its sign, an old scale of zero counting as negative.
void Tandem::stretch(int i, double factor)
{
   if (!checkMember("stretch", i) || !checkFactor("stretch", factor))
      return;
   double s = std::sqrt(std::fabs(factor));
   fXscale[i] = fXscale[i] > 0 ? s : -s;
   fYscale[i] = fYscale[i] > 0 ? 1 / s : -1 / s;
   fSkew[i] = 0;
   discardImage(i);
}

// ---- Status report -------------------------------------------------------

void Tandem::dump() const
{
   printf("Contents of Tandem %s: %s\n", GetName(), GetTitle());
   printf("   images are %d x %d pixels\n", fResol[1], fResol[0]);
   printf("              [%lf, %lf] mm horizontal\n", fXrange[0], fXrange[1]);
   printf("              [%lf, %lf] mm vertical\n", fYrange[0], fYrange[1]);
   if (fMask)
      printf("   mask is enabled (%s)\n", fMask->GetName());
   else
      puts("   mask is disabled");
   for (int i = 0; i < 2; ++i) {
      int k = i + 1;
      if (fFilename[i].IsNull()) {
         printf("   tandem member %d: (none)\n", k);
         continue;
      }
      printf("   tandem member %d: %s ", k, fFilename[i].Data());
      if (fMapname[i].IsNull())
         putchar('\n');
      else
         printf("(%s)\n", fMapname[i].Data());
      printf("      cleaning mask ");
      if (fClean[i])
         printf("%s (%s)\n", fClean[i]->GetName(), fClean[i]->GetTitle());
      else
         puts("(none)");
      printf("      shifted (%lf, %lf) mm\n", fXshift[i], fYshift[i]);
      printf("      rotated %lf degrees\n", 180 * fRotation[i] / kPi);
      printf("      rescaled by (%lf, %lf)\n", fXscale[i], fYscale[i]);
      printf("      x/y skew factor %lf\n", fSkew[i]);
      printf("      chi angle %lf degrees\n", 180 * fChi[i] / kPi);
      printf("      phi angle %lf degrees\n", 180 * fPhi[i] / kPi);
      printf("      current image: ");
      if (fImage[i])
         printf("%s (%s)\n", fImage[i]->GetName(), fImage[i]->GetTitle());
      else
         puts("(none)");
   }
}

// ---- File lookup and member selection -----------------------------------

TFile *Tandem::open(const char *name)
{
   const tandem_detail::InputLookup in = tandem_detail::OpenInput(name);
   if (in.fStatus == InputStatus::kMissing)
      error("open", "unable to open input file %s", name);
   return in.fFile;
}

void Tandem::select(int i, const char *name)
{
   if (!checkMember("select", i))
      return;
   const tandem_detail::InputLookup in = tandem_detail::OpenInput(name);
   if (in.fStatus == InputStatus::kMissing)
      error("open", "unable to open input file %s", name);
   if (in.fStatus == InputStatus::kUnreadable)
      error("select", "unable to read %s as a ROOT file", in.fName.c_str());
   if (!in.fFile)
      return;
   const TString former = fFilename[i];
   fFilename[i] = in.fFile->GetName();
   discardImage(i);
   delete fClean[i];
   fClean[i] = nullptr;
   if (former != fFilename[i])
      tandem_detail::ReleaseInput(former);
}

bool Tandem::checkMember(const char *method, int i)
{
   if (i == 0 || i == 1)
      return true;
   error(method, "member index %d is out of range", i);
   return false;
}

void Tandem::discardImage(int i)
{
   delete fImage[i];
   fImage[i] = nullptr;
}
