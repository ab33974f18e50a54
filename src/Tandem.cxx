/*
 * Sets up a pair of members with neutral transforms and no maps, and holds the file search list
 * shared by the process. Helpers report a member index other than 0 or 1 and free a member's
 * image.
 */
#include "Tandem.h"
#include "Raster.h"

#include <cstdio>
#include <cstdlib>

ClassImp(Tandem);

static std::string remoteEntry()
{
   const char *host = std::getenv("TANDEM_XROOTD_HOST");
   return std::string("root://") + (host && *host ? host : "localhost") +
          "//Vantor/beamline/diamonds/cls-6-2019/results/";
}

// The environment is read once, during static initialisation; changing the variable later does not
// alter this entry.
std::string searchpath[2] = {"", remoteEntry()};
int nsearchpaths = 2;
Tandem *Tandem::fPicking = nullptr;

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
}
Tandem::Tandem(const Tandem &o) : Tandem(o.GetName(), o.GetTitle()) { copy(o); }
Tandem::~Tandem() {}
Tandem &Tandem::operator=(const Tandem &o) { copy(o); return *this; }
void Tandem::copy(const Tandem &) {}
void Tandem::setresol(int, int) {}
void Tandem::setxrange(double, double) {}
void Tandem::setyrange(double, double) {}
void Tandem::shift(int, double, double) {}
void Tandem::invert(int, int, int) {}
void Tandem::rotate(int, double, int) {}
void Tandem::zoom(int, double) {}
void Tandem::stretch(int, double) {}
void Tandem::dump() const {}
TFile *Tandem::open(const char *) { return nullptr; }
void Tandem::select(int, const char *) {}
bool Tandem::checkMember(const char *method, int i)
{
   if (i == 0 || i == 1)
      return true;
   printf("Error in Tandem::%s - member index %d is out of range\n", method, i);
   return false;
}

void Tandem::discardImage(int i)
{
   // Deleting null does nothing, so repeated calls are harmless; i is not checked here and must be
   // 0 or 1.
   delete fImage[i];
   fImage[i] = nullptr;
}
