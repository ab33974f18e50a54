// TandemFigures: the figures of merit of a plate as Tandem::figures finds
// them, in plain numbers that a macro, PyROOT or a ROOT tree reads directly.
//
// Units: heights nm, slopes urad (= nm/mm), lengths mm, radii m, curvatures
// 1/km, angles degrees. Radii and curvatures are positive for a bowl (concave
// up: heights rise away from the centre) and negative for a dome. Every
// figure X has its one-sigma uncertainty from the noise in XErr (NaN where
// the data give none). When the figures could not be made, fPixels is 0 and
// every other member is NaN.
#ifndef TANDEM_TANDEMFIGURES_H
#define TANDEM_TANDEMFIGURES_H

#include <TObject.h>

#include <cmath>

#include <vector>

class TandemFigures : public TObject {
public:
   TandemFigures();

   /// Prints the table Tandem::figures prints (one figure a line; every
   /// radius on a line that says "radius", in m).
   void Print(Option_t *option = "") const override;
   /// The Legendre coefficient of P_i(xi) P_j(eta) (nm), NaN when i + j is
   /// above fLegendreOrder; its error with err = true.
   double legendre(int i, int j, bool err = false) const;
   /// The Zernike coefficient (n, m) (nm), NaN when not fitted.
   double zernike(int n, int m, bool err = false) const;

   // ---- what was used
   double fPixels = 0;             // pixels used (0: no figures)
   double fXcentre = NAN, fYcentre = NAN;  // centre of the pixels used (mm); fits are in u = x - fXcentre, v = y - fYcentre
   double fChi0 = NAN, fChi1 = NAN;        // chi angles the maps were combined with (radians)
   double fSlopeNoise = NAN;         // slope noise per component from neighbour differences (urad)
   double fHeightNoise = NAN;        // rms height that slope noise leaves after integration (nm)
   // ---- best plane (slope fit): the maps' mean slopes
   double fTiltX = NAN, fTiltXErr = NAN, fTiltY = NAN, fTiltYErr = NAN; // urad
   // ---- best sphere
   double fSphereRadius = NAN, fSphereRadiusErr = NAN;       // m, bowl positive
   double fSphereCurvature = NAN, fSphereCurvatureErr = NAN; // 1/km
   // ---- best toroid: |fCurvature1| >= |fCurvature2|; a cylinder has fCurvature2 ~ 0
   double fToroidRadius1 = NAN, fToroidRadius1Err = NAN;   // m
   double fToroidRadius2 = NAN, fToroidRadius2Err = NAN;   // m
   double fToroidCurvature1 = NAN, fToroidCurvature1Err = NAN; // 1/km
   double fToroidCurvature2 = NAN, fToroidCurvature2Err = NAN; // 1/km
   double fToroidAxis = NAN, fToroidAxisErr = NAN; // degrees from +x (counter-clockwise) of the direction bent with radius 1, (-90, 90]
   // ---- residuals after each model: heights rms and PV (nm), slopes rms (urad)
   double fPlaneHeightRms = NAN, fPlaneHeightRmsErr = NAN, fPlaneHeightPV = NAN, fPlaneHeightPVErr = NAN;
   double fPlaneSlopeRmsX = NAN, fPlaneSlopeRmsXErr = NAN, fPlaneSlopeRmsY = NAN, fPlaneSlopeRmsYErr = NAN;
   double fSphereHeightRms = NAN, fSphereHeightRmsErr = NAN, fSphereHeightPV = NAN, fSphereHeightPVErr = NAN;
   double fSphereSlopeRmsX = NAN, fSphereSlopeRmsXErr = NAN, fSphereSlopeRmsY = NAN, fSphereSlopeRmsYErr = NAN;
   double fToroidHeightRms = NAN, fToroidHeightRmsErr = NAN, fToroidHeightPV = NAN, fToroidHeightPVErr = NAN;
   double fToroidSlopeRmsX = NAN, fToroidSlopeRmsXErr = NAN, fToroidSlopeRmsY = NAN, fToroidSlopeRmsYErr = NAN;
   // ---- power spectral densities of the toroid's residual, P(f) = A f^exponent (f in 1/mm)
   double fPsdHeightXExponent = NAN, fPsdHeightXExponentErr = NAN, fPsdHeightXAmplitude = NAN, fPsdHeightXAmplitudeErr = NAN; // nm^2 mm
   double fPsdHeightYExponent = NAN, fPsdHeightYExponentErr = NAN, fPsdHeightYAmplitude = NAN, fPsdHeightYAmplitudeErr = NAN; // nm^2 mm
   double fPsdSlopeXExponent = NAN, fPsdSlopeXExponentErr = NAN, fPsdSlopeXAmplitude = NAN, fPsdSlopeXAmplitudeErr = NAN;     // urad^2 mm
   double fPsdSlopeYExponent = NAN, fPsdSlopeYExponentErr = NAN, fPsdSlopeYAmplitude = NAN, fPsdSlopeYAmplitudeErr = NAN;     // urad^2 mm
   // ---- sub-areas: rms of the toroid's residual heights over squares of side fSubAreaSize
   double fSubAreaSize = NAN, fSubAreas = NAN;                   // mm, count
   double fSubAreaRmsMax = NAN, fSubAreaRmsMaxErr = NAN;         // nm
   double fSubAreaRmsMedian = NAN, fSubAreaRmsMedianErr = NAN;   // nm
   // ---- expansions (nm): Legendre over the bounding box, Zernike over the disk
   double fBoxX0 = NAN, fBoxX1 = NAN, fBoxY0 = NAN, fBoxY1 = NAN; // mm
   double fDiskRadius = NAN;                    // mm, about the centre
   int fLegendreOrder = 0, fZernikeOrder = 0;
   std::vector<int> fLegendreI, fLegendreJ;   // orders in x and y of each coefficient
   std::vector<double> fLegendre, fLegendreErr;
   std::vector<int> fZernikeN, fZernikeM;     // n and m of each coefficient
   std::vector<double> fZernike, fZernikeErr;

   ClassDefOverride(TandemFigures, 1) // figures of merit of a plate
};

#endif
