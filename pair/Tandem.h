// Tandem: a pair of two-dimensional maps of one sample, member 0 and member 1,
// each read from its own ROOT file and put on one common pixel grid with the
// member's own transform (scale, rotation, shift) and the masks in force.
//
// Member indices are 0 and 1; texts shown to the user number them 1 and 2.
// Lengths are in mm; angles are stored in radians (positive counter-clockwise)
// and typed by the user in degrees. Failures are never thrown: a method prints
// one line "Error in Tandem::METHOD - ..." on standard output and returns early,
// with a null result where it returns a pointer. A member index other than 0 or
// 1 gets "Error in Tandem::METHOD - member index N is out of range" and changes
// nothing.
//
// The pair owns every map it stores (cleaning masks, display mask, current
// images); they are detached from ROOT's directories. Every map a method
// returns is a new object owned by the caller.
#ifndef TANDEM_TANDEM_H
#define TANDEM_TANDEM_H

#include <TNamed.h>
#include <TString.h>

#include "TandemFigures.h"

#include <string>
#include <utility>
#include <vector>

class Raster;
class TFile;
class TCanvas;
class TExec;

/// Location prefixes tried, in order, in front of an input file name: entry 0
/// is empty (the name as passed), entry 1 the remote results directory
/// "root://HOST//Vantor/beamline/diamonds/cls-6-2019/results/", HOST taken from
/// the environment variable TANDEM_XROOTD_HOST when the library loads
/// (default "localhost"). While the lookup asks a server whether a file
/// exists, XRootD's client has short timeouts (connection window 2 s, 1
/// retry, request and stream timeouts 5 s, checked every second) unless the
/// environment sets them (XRD_*), so an unreachable host fails a lookup in
/// seconds; the settings before are put back after the answer.
extern std::string searchpath[2];
/// How many entries of searchpath are tried (initially 2; 0 or less finds
/// nothing; more than 2 counts as 2).
extern int nsearchpaths;

class Tandem : public TNamed {
public:
   // ---- Pair record ------------------------------------------------------
   /// A pair with empty name and title and every field at its default.
   Tandem();
   /// A pair with no files and no maps, the default geometry and the grid
   /// 850 x 850 pixels over [0, 8.5] x [0, 8.5] mm.
   Tandem(const char *name, const char *title);
   /// Name and title of other (no unique id, no status bits), an empty
   /// polygon, then the copying step: every map is an independent copy.
   Tandem(const Tandem &other);
   /// Deletes the maps the pair holds; clears fPicking if it names this pair.
   ~Tandem() override;
   /// The copying step; name, title and polygon stay. Self-assignment (and
   /// copy(*this)) changes nothing.
   Tandem &operator=(const Tandem &other);
   /// The copying step of the copy constructor and of assignment: the file and
   /// map names, the geometry, the angles and the grid are taken from other;
   /// other's display mask and cleaning masks replace this pair's where other
   /// has them (kept otherwise); the current images become copies of other's
   /// (or none). Name, title and polygon are not copied. The maps are copied
   /// first: when memory runs out, one error line and nothing changes.
   void copy(const Tandem &other);

   // ---- Geometry parameters ----------------------------------------------
   // The setters print nothing on success. Each stores the new values and
   // then deletes the current images that depend on them (both members' for
   // the grid, member i's otherwise, even when the values are unchanged);
   // masks, file and map names and the polygon are left alone. Refused input
   // (an error line naming the value) changes and discards nothing; that
   // includes any NaN or infinite argument.

   /// Common grid: nx by ny pixels; a count below 1 is refused, and so is a
   /// grid whose maps cannot be had: more cells (nx + 2)(ny + 2) than a ROOT
   /// histogram holds, or more memory than the process can get for the maps
   /// that the heaviest method on the grid needs at once (30 maps of it: the
   /// height map of surface with the members' images and the caller's
   /// copies; the error line names the size and the memory).
   void setresol(int nx, int ny);
   /// Common x range [lower, upper]; note the upper edge comes first. A lower
   /// edge that is not below the upper one is refused (setxrange(0, 10) too).
   void setxrange(double upper, double lower);
   /// Common y range [lower, upper]; note the upper edge comes first. A lower
   /// edge that is not below the upper one is refused.
   void setyrange(double upper, double lower);
   /// Member i's shift in mm (replaces, never adds).
   void shift(int i, double dx, double dy);
   /// Sets (does not toggle) the mirroring of member i in x and in y: the x
   /// scale and the skew take a minus sign for a non-zero xflag, a plus sign
   /// otherwise; the y scale likewise for yflag, which also negates the skew.
   /// Signs are set on the sign bit, so a zero skew can become -0.
   void invert(int i, int xflag, int yflag);
   /// Member i's rotation: angle in degrees when degrees != 0, else radians;
   /// stored as fmod(angle, 2 pi), which keeps the sign (-2 pi, 2 pi).
   void rotate(int i, double angle, int degrees);
   /// Both scales of member i take factor (sign included). A factor of 0 is
   /// refused.
   void zoom(int i, double factor);
   /// Area-preserving stretch: x scale sqrt|factor|, y scale 1/sqrt|factor|,
   /// keeping each scale's sign (a zero scale counts as negative); the skew
   /// becomes 0. A factor of 0 is refused.
   void stretch(int i, double factor);

   // ---- Status report ----------------------------------------------------
   /// Prints the grid, the display mask and each member's file, map, cleaning
   /// mask, geometry, angles (in degrees) and current image, numbering the
   /// members 1 and 2; a member without a file gets one "(none)" line. Floating
   /// values use %lf. Changes nothing.
   void dump() const;

   // ---- File lookup and member selection ---------------------------------
   /// Finds name along the search path and opens it read-only; returns the
   /// file or null. Never changes gDirectory. Candidates are searchpath[k] +
   /// name for k below nsearchpaths, each expanded once as TFile::Open
   /// expands names ($VAR, ~); the first that exists is taken (locally only
   /// a regular file, so a FIFO cannot block; a root:// one by asking its
   /// server, without opening it and without printing). None found:
   /// "Error in Tandem::open - unable to open input file NAME". A file of
   /// that name already open is handed back (opened again if the file on
   /// disk was replaced), so each file is opened once; a file opened here
   /// for a member is closed when no pair names it in fFilename any more
   /// (select of another file, destruction of the pairs). A candidate that
   /// ROOT cannot open gives only ROOT's own lines and null. A null or empty
   /// name returns null silently. Reads and changes no field of the pair.
   TFile *open(const char *name);
   /// Makes the file found for name member i's input file (fFilename[i] is the
   /// opened file's name, the full candidate); discards the member's current
   /// image and cleaning mask, even for the same file again, and lets go of
   /// the file it used before. When nothing is opened, nothing changes (a
   /// damaged or foreign file: ROOT's lines and "Error in Tandem::select -
   /// unable to read NAME as a ROOT file").
   void select(int i, const char *name);

   // ---- Map production ---------------------------------------------------
   /// Member i's image of the map `name` on the common grid (null name: the
   /// map already produced). Returns a new copy that the caller owns, or null.
   /// The stored image answers a request for the map it was made from (exact,
   /// case-sensitive name) without reading the file; another name discards it
   /// first. Production: open the member's file, read the map (any 2-D
   /// histogram, taken as doubles; anything else is refused with an error
   /// line), apply the cleaning mask, resample onto the grid, Rescale, Rotate
   /// and Shift by the member's transform (the skew only warns when |skew| >
   /// 0.01), apply the display mask, copy name, title and axis titles, set 100
   /// contours and move the lowest content to 0: the lowest content is
   /// subtracted from the included (non-zero) pixels only, so that what the
   /// masks excluded stays 0; when that would blank the whole image (a 1 x 1
   /// map, or all included pixels equal) the image is kept as it is, with one
   /// warning. Failures return null; a failed production leaves fMapname[i]
   /// as it was. A grid that cannot be had, a damaged file (ROOT's lines and
   /// "Error in Tandem::getmap - unable to read ..."), or memory that runs
   /// out during production give one error line, never an abort.
   Raster *getmap(int i, const char *name = nullptr);

   // ---- Canvases, palettes and drawing -----------------------------------
   /// Finds or makes canvas "c1" (i == 0) or "c2" (any other i) and cd()s it.
   /// Sets gStyle's OpenGL preference on every call. A new canvas is made at
   /// (50, 50) for "c1", (1300, 50) for "c2", 560 x 500, right margin 0.15;
   /// an existing one is used unchanged. An object of that name that is not a
   /// canvas is passed over.
   TCanvas *select_canvas(int i);
   /// Palette 57 (kBird), opaque for flag 0, half-transparent (alpha 0.5)
   /// otherwise. Static, so canvases can run it as an interpreter command.
   static void select_palette(int flag);
   /// Draws member 0's image of `name` in "c1" and member 1's in "c2" (the
   /// pair's own images, option "colz"); a member whose map cannot be made is
   /// skipped. Leaves "c2" the current pad; does not Update.
   void draw(const char *name = nullptr);

   // ---- Interactive alignment --------------------------------------------
   /// Console dialogue that moves member 1's image onto member 0's. Both
   /// images must be stored (see draw). Shows image 1 alone in "c1", waits
   /// half a second (TANDEM_LINEUP_PAUSE_US, microseconds, overrides it),
   /// paints image 2 over it half-transparent, then reads one command a line
   /// (see the help text it prints) until q or the end of standard input.
   /// Each command changes member 1's image in place and its parameters to
   /// match; no image is discarded or produced.
   void lineup();

   // ---- Cleaning masks ---------------------------------------------------
   /// Builds member i's cleaning mask from the sum S = "hamp" + "hbase" of
   /// the member's file, read anew at every call, so two calls in a row give
   /// the same mask (the search is analysis::BuildCleaningMask). The edge level is the smallest mean (sum over the full
   /// row or column length; NaN means skipped; at most 9999) of the rows and
   /// columns just inside the occupied area, found from the projections
   /// "col1" and "row1" (NaN counts as occupied); the edge projections are
   /// "row1", "col1", "rowN" and "colN". The projections are made in a
   /// private directory and deleted, so a user's histograms of those names
   /// are left alone. With C0 the island count of S (Despeckle(0)), the
   /// level is raised from the edge level in coarse steps (0.1 when the edge
   /// level is 100 or less, else 1.0) while the count of S thresholded at it
   /// is below 1.2 C0, then in fine steps (0.05, else 0.1), at least one,
   /// until the count falls; S is thresholded at that level and islands of
   /// up to 10000 pixels are removed. Both searches end at the latest once
   /// the level passes the map's maximum (its largest finite content), or
   /// when a step no longer changes the level (a level of -inf, or one too
   /// large for the step), so that no map makes them endless. The counts of
   /// a whole ladder of the search's levels come from one pass over the map,
   /// its rows in bands joined on the threads of TANDEM_THREADS
   /// (RasterIslands::Prepare), with the same results as counting a
   /// thresholded copy at each step.
   /// The mask is installed with setclean, drawn in the member's canvas
   /// ("colz"), the member's image is discarded, and the map is returned
   /// (caller owns; it stays drawn until deleted). Returns null, changing
   /// nothing: with no file or one that cannot be opened (only open's
   /// message), without "hbase" or "hamp" (no message), when they are not
   /// 2-D histograms or differ in their numbers of bins (an error line), for
   /// an all-zero sum ("Error in Tandem::cleanup - map is empty!"), and when
   /// the search finds no level that leaves any of the sample (a map without
   /// noise: "Error in Tandem::cleanup - no level leaves any of the sample
   /// ..."), which would blank every image of the member. Returns null too
   /// when setclean fails (its message; no mask is installed then).
   Raster *cleanup(int i);
   /// Removes member i's cleaning mask (and then its image), and with a
   /// non-null m installs a new one: a map on the grid of the member's "hmu"
   /// map, all zero, filled from m by Resample, so that m's zero / non-zero
   /// pattern carries over. m is read and left to the caller; it may be one
   /// of the pair's own maps. Failures leave the member without a mask:
   /// "Error in Tandem::setclean - no raw images found!" when the file cannot
   /// be opened, "Error in Tandem::setclean - no hmu image found!" without
   /// "hmu"; the image survives them only when there was no mask before. A
   /// mask that excludes every pixel (all zero, a map without bins) is
   /// refused with an error line before anything changes; one that excludes
   /// every pixel of the "hmu" grid is not installed either.
   void setclean(int i, Raster *m);
   /// A new copy of member i's cleaning mask (caller owns), or null (also,
   /// after an error line, when memory runs out).
   Raster *getclean(int i);

   // ---- Display mask -----------------------------------------------------
   /// With a non-null m: a new display mask "hmask" ("mask image") on the
   /// common grid in force now, filled from m by Resample (m is read and
   /// left to the caller; it may be the mask in force), replaces the old one
   /// and both images are discarded; it stays on that grid when the grid
   /// changes later. An unusable grid (no pixels, empty range, more than can
   /// be had) and a mask that excludes every pixel of the grid get an error
   /// line and change nothing. A null m removes the mask and keeps both
   /// images.
   void setmask(const Raster *m);
   /// A new copy of the display mask (caller owns), or null (also, after an
   /// error line, when memory runs out).
   Raster *getmask();

   // ---- Polygon cropping -------------------------------------------------
   /// Shows member i's image (getmap(i, name); a null name needs a current
   /// image) in "c1" (member 0) or "c2", attaches the hook "polypicker" with
   /// the command "Tandem::polypicker(i);", empties fPolygon, prints the
   /// instructions and "waiting..." and makes this pair fPicking. Errors:
   /// "Error in Tandem::polycrop - no image found!" (null name, no image),
   /// "Error in Tandem::polycrop - image not available!" (getmap failed).
   void polycrop(int i, const char *name = nullptr);
   /// Run by canvas "c1" (i == 0) or "c2" at each event while picking. Over
   /// a Raster only: a left-button press adds the pressed bin to fPicking's
   /// polygon and prints "cropping polygon vertex N (bx,by)"; a middle-button
   /// release removes the hook, crops (polycropper) and ends the picking.
   /// An event with no canvas of that name does nothing; one that arrives
   /// while nothing is being picked (fPicking null, e.g. after the pair was
   /// destroyed or the polygon closed in the other canvas) silently removes
   /// the canvas's hook. A middle-button release while the member's image is
   /// no longer shown (discarded during picking, by a shift say) removes the
   /// hook, prints an error line, drops the polygon and clears fPicking.
   static void polypicker(int i);
   /// Turns fPolygon into a crop on the grid of the map selected in canvas
   /// "c1" (i == 0) or "c2" (analysis::CropToPolygon): the polygon's
   /// edges are walked bin by bin and cleared (an edge cut short only where
   /// it really crosses an earlier one), the smaller side of the boundary is
   /// cleared
   /// (Despeckle((nx ny - count - 1) / 2)), and the crop is inverted when a
   /// corner bin survived, so it is 1 inside the polygon. When the selected
   /// map is a member's current image, it is blanked outside the crop, the
   /// canvas is given a copy of it to show (the image itself is discarded
   /// next), and the crop, limited to the display mask in force, becomes the
   /// display mask (setmask). Without that canvas or a selected Raster, or
   /// when the crop limited to the display mask keeps no pixel (no vertex),
   /// it prints an error line and changes nothing.
   void polycropper(int i);

   // ---- Gradient-field analysis ------------------------------------------
   /// Console dialogue over a common chi offset. x is member 0's map (the
   /// measured x component), y member 1's; each is masked by the other's
   /// zeros. A trial with offset d (degrees, from the angles held at entry)
   /// combines them with chi0 = fChi[0] + d, chi1 = fChi[1] + d into
   /// x component -(cos chi0 X + sin chi0 Y) and y component
   /// sin chi1 X - cos chi1 Y, prints the angles, computes Curl (drawing
   /// "loopcurl" in "c1" when that canvas exists) and prompts for a new
   /// offset. An empty line or end of input accepts the trial shown: fChi
   /// takes its angles, the curl and component maps are left in the current
   /// directory as "mcurl", "gradx" and "grady", and its curl figure is
   /// returned. Anything else is read with strtod (0 when no number); an
   /// offset that is not finite, or whose angles in radians are not (1e308
   /// degrees), gets an error line and the prompt again. When out is not
   /// null, *out receives the accepted trial's robust potential (Curl), made
   /// once after acceptance, so a trial costs a curl. Null maps, grids with
   /// different bin counts or ranges (the ends, and the edges of variable
   /// bins, agreeing to 1e-6 of a bin), or a NaN where both maps are
   /// non-zero: one error line, -1 returned, nothing read or changed. Memory
   /// that runs out: one error line, -1, fChi left as it was.
   double uncurl(const Raster *x, const Raster *y, Raster **out = nullptr);
   /// A copy of x filled by Curl(x, y, out), in which each loop pixel k (from
   /// "looppixi"/"looppixj") is set to "loopcurl" bin k less the integer share
   /// (total * column) / n, total the loop total truncated toward zero (the
   /// product is formed in 64 bits). Caller owns it; it keeps x's name and
   /// stays attached. Bad maps as for uncurl: error line, null returned.
   Raster *zerocurl(const Raster *x, const Raster *y, Raster **out = nullptr);
   /// The divergence of the masked maps (independent of fChi) as a new map
   /// "mdiv", detached, caller owns; leaves the components combined with the
   /// stored fChi as "gradx" and "grady" in the current directory. Bad maps
   /// as for uncurl: error line, null returned.
   Raster *divergence(const Raster *x, const Raster *y);

   // ---- Chi fit and height map ---------------------------------------------
   /// The automatic form of uncurl: searches the common chi offset d
   /// (degrees, added to both angles held at entry) of smallest curl figure
   /// (analysis::searchChiOffset). It brackets the minimum from 0 (steps from
   /// 1 degree, growing by the golden ratio) and narrows it by Brent's method
   /// to 0.001 degree. The trials work on squares of one size in mm: maps
   /// finer than 425 pixels across are binned k x k first, so the answer
   /// does not depend on the common grid. Squares inconsistent with a
   /// gradient at the answer (beyond the surface's consistency cut: a
   /// scratch, bad pixels, dust) are set aside with every square sharing
   /// their pixels, and the search is run again until the set settles.
   /// Prints one line per trial, "fitchi trial N: chi=OFFSET, curl=FIGURE"
   /// (the figure of the search grid's kept squares: Raster::Curl's figure
   /// of the binned field when none is set aside), then "fitchi: chi offset
   /// D +- E degrees, curl=F; chi[0], chi[1] = A, B; S of M squares set
   /// aside" (D with 4 decimals, E with 2 significant digits, A, B in
   /// radians). E is a sandwich estimate: the scatter of the offset's score
   /// over tiles of 8 x 8 squares over the curvature of the summed squared
   /// curl, so correlated neighbouring squares are counted. After an
   /// autolineup, while both members' transforms are still the ones it
   /// stored (fAlignFor; a transform typed by hand or changed since drops
   /// it), E also holds what the alignment's own uncertainty passes into the
   /// offset: A = sqrt(J C J^T), C the stored covariance of member 2's zoom,
   /// rotation and shifts (fAlignCov, with their correlations) and J the
   /// offset's derivatives by them (analysis::chiSensitivity: how the answer
   /// follows y, member 2's map, moved by each); E = sqrt(E_fit^2 + A^2) and
   /// the line reads "... D +- E degrees (of which A from the alignment),
   /// curl=F; ..." (A with 2 significant digits). Without one, E is the
   /// fit's alone and the line is as above. Draws the figures
   /// against the offset in canvas "c2" (select_canvas(1); the minimum as a
   /// red star with E as its horizontal error bar). Ends as an accepted
   /// uncurl trial: fChi takes the angles, "mcurl", "gradx" and "grady" are
   /// left in the current directory (replacing, deleted, the ones the
   /// previous fitchi left there under those names; to keep one, rename it
   /// or SetDirectory(nullptr) it; the maps passed in are never deleted),
   /// *out (when out is not null) receives the trial's robust potential, and
   /// its curl figure (Raster::Curl's, on the maps' own grid) is returned.
   /// Bad maps as for uncurl (grids of other counts or ranges included),
   /// stored angles that are not finite or lie beyond +-1000 rad, maps with
   /// no pixel where both are non-zero or no square of four such pixels (the
   /// curl would not depend on the offset), no square left consistent, a
   /// field that does not determine the offset ("the field does not
   /// determine the chi offset ...": its curl hardly changes with the
   /// offset, as for a harmonic height, or E would exceed 1 degree), and
   /// memory that runs out: one error line, -1, nothing printed before it,
   /// nothing drawn or changed. Example: t.fitchi(x, y);
   double fitchi(const Raster *x, const Raster *y, Raster **out = nullptr);
   /// The sample's height map "msurf": the robust potential (as Raster::Curl
   /// hands it out) of the field that uncurl combines from x and y with the angles in fChi,
   /// over the plate, the support's largest island (a detached speck's
   /// constant of integration is free, so it is left out and gets 0), with
   /// the best-fit plane over it removed (the maps' offsets are a tilt) and 0
   /// elsewhere; in nm for slopes in urad and axes in mm
   /// (the z-axis title says so). A new map on x's grid, detached, no
   /// statistics box; the caller owns it. Makes no other map or histogram
   /// and changes nothing in the pair. Bad maps as for
   /// uncurl, an empty support (no pixel where both maps are non-zero) or
   /// angles that are not finite, or memory that runs out: one error line,
   /// null returned. Example: Raster *h = t.surface(x, y); h->Draw("colz");
   Raster *surface(const Raster *x, const Raster *y);
   /// Draws a height map (as surface makes it) in canvas "csurf" (made 1000 x
   /// 450 when missing, cleared otherwise): the colour map ("colz") on the
   /// left, and on the right its profile along x through the support's
   /// centroid (the row holding it), a graph "msurf_profile" of the row's
   /// non-zero pixels, owned by the canvas. Returns the canvas (the
   /// framework owns it) and makes the pad current before the call current
   /// again, so a later Draw goes where it went before rather than into
   /// "csurf" ("csurf" stays current when there was none, or it was one of
   /// "csurf"'s own pads). A null map, one with no
   /// non-zero pixel, or one whose centroid's row has none (a ring, two
   /// pieces): one error line, null. Static, so a canvas command or a
   /// script can call it. Example: Tandem::drawsurface(h)->SaveAs("msurf.png");
   static TCanvas *drawsurface(const Raster *h);

   // ---- Figures of merit and the plate report ------------------------------
   /// The figures a metrologist quotes for the plate (analysis/Figures.h):
   /// x and y as uncurl takes them (members 0 and 1 on the common grid),
   /// combined with the angles in fChi as surface combines them, the height
   /// map that surface makes, over its plate (or over the pixels where
   /// `region`, a map on x's grid, is non-zero). Best plane, sphere and
   /// toroid fitted to the slopes (radii in m, positive for a bowl: concave
   /// up, heights rising away from the centre; negative for a dome), the
   /// residual heights (rms, PV, nm) and slopes (rms in x and y, urad) after
   /// each, Legendre coefficients up to legendreOrder over the bounding box
   /// and Zernike up to zernikeOrder over the disk, the PSDs of the toroid's
   /// residual with their power-law fits, and the rms over sub-areas of side
   /// subArea mm; every figure with its uncertainty from the noise. Prints
   /// them as one table (each radius on a line that says "radius", in m) and
   /// returns them; stores nothing in the pair. Bad maps as for surface, a
   /// region on another grid, orders outside 0 to 10, subArea not positive,
   /// or too few pixels: one error line and a result with fPixels = 0.
   /// Example: TandemFigures f = t.figures(x, y); f.fSphereRadius
   TandemFigures figures(const Raster *x, const Raster *y, const Raster *region = nullptr, int legendreOrder = 4,
                         double subArea = 1.0, int zernikeOrder = 4);
   /// The plate report: canvas "creport" (made 1500 x 1000 when missing,
   /// cleared otherwise) with the height map, the residual height after the
   /// best toroid, the residual x and y slopes, the profiles of height and
   /// residual through the centre along x and y, the PSDs, and the table of
   /// figures; colour scales span the plate's values. Saved to `file` when it
   /// is not null or empty (any format TCanvas::SaveAs knows: .pdf, .png).
   /// Prints the table as figures does. Returns the canvas (the framework
   /// owns it), or null after one error line (as figures); the pad current
   /// before is current again, as drawsurface leaves it.
   /// Example: t.report(x, y, "plate.pdf");
   TCanvas *report(const Raster *x, const Raster *y, const char *file = nullptr, const Raster *region = nullptr);
   // ---- Automatic alignment ----------------------------------------------
   /// Finds member 1's zoom (fXscale[1] = fYscale[1] in magnitude; the
   /// mirroring set by invert is kept), rotation and shifts that bring its
   /// map onto member 0's, and the common chi offset, starting from the
   /// transform in force, and stores them: the transform in member 1's
   /// fields, the offset added to both fChi (as an accepted uncurl trial
   /// stores it), and the covariance of the zoom, rotation and shifts found
   /// (fAlignCov, with the transforms it holds for in fAlignFor), which
   /// fitchi passes into its uncertainty. Member 0's transform and the skew
   /// are left alone.
   /// name is the slope map (null: the map last drawn, else "hmu"). The
   /// footprints are the cleaning masks, or where a member has none, its
   /// "hamp" + "hbase" split at their histogram's Otsu level (largest island
   /// only). A coarse stage moves member 1's footprint onto member 0's
   /// (centroid, area, and the outline's turn unless it is round); the fine
   /// stage fits shift, turn, zoom and chi offset together to the curl of
   /// the field as uncurl combines it (PairAlignment.h), inside the display
   /// mask when one is set. Capture range: shifts up to 1 mm, turns up to 10
   /// degrees either way, zooms 0.95 to 1.05, chi offsets up to 10 degrees.
   /// Discards member 1's image (the next getmap makes it with the new
   /// transform), prints one summary line "autolineup: ..." with every value
   /// found and its one-sigma uncertainty, shows the two footprints in "c1"
   /// when that canvas exists (cleared first): member 1's stored image of
   /// the map (its footprint when it has none) with the outlines of member
   /// 1's footprint (red points, graph "outline1") and of member 2's as found
   /// (black, "outline2") and a legend; the maps "footprint1" and
   /// "footprint2" stay in the current directory (on the common grid, or,
   /// for a grid finer than 850 pixels across, on its range binned k x k to
   /// at most 850). It returns the fit's figure: the slope
   /// noise (map units per pixel) that the curl left corresponds to.
   /// Failures (a member without a file or map, no footprint, footprints
   /// that do not overlap, a fit that does not converge or ends outside the
   /// capture range, a field that leaves moves open: "the field does not
   /// determine the rotation, the zoom and the chi offset", every open move
   /// named) print one error line, change nothing and return -1.
   double autolineup(const char *name = nullptr);

   /// The pair whose cropping polygon is being picked, or null.
   static Tandem *fPicking;

protected:
   /// True for 0 and 1; otherwise prints the out-of-range line for `method`.
   static bool checkMember(const char *method, int i);
   /// Deletes member i's current image, if any.
   void discardImage(int i);
   /// What getmap(i, name) does to the pair, without the caller's copy:
   /// true when member i's image of that map (of the stored name for a null
   /// name) is stored afterwards, from the cache or made anew; false after
   /// getmap's messages otherwise. draw uses it, since it shows the stored
   /// image and would only delete the copy.
   bool storeImage(int i, const char *name);
   /// One command line of the alignment dialogue, carried out on member 1's
   /// image and parameters (or on image 1's brightness): the last character
   /// is the command, the text before it the multiplier (strtol; empty means
   /// 1). n and m both turn clockwise; a zoom or stretch whose factor would
   /// be 0 gets an error line and changes nothing, and so does a command for
   /// which memory runs out. An empty line changes
   /// nothing. Returns false for the command q (or when either image is
   /// missing), true otherwise. Paints nothing.
   bool lineup_command(const std::string &line);
   /// The transform or brightness change of lineup_command for a command
   /// letter and its multiplier m, on member 1's image and record (both
   /// images stored). The image is changed before the record, so memory that
   /// runs out (std::bad_alloc, reported by lineup_command) changes neither.
   void lineupStep(const std::string &line, char command, int m);

   // ---- Overlay of the two images ----------------------------------------
   /// Shows member 0's image alone in canvas "c1" ("colz", after `opaque`),
   /// waits `pause` microseconds, then paints member 1's image over it
   /// ("col same0", after `transparent`, followed by `opaque` again), as the
   /// alignment dialogue shows them: with the palettes of select_palette,
   /// image 2 blends over image 1 in a window and in saved pictures alike.
   /// Each step is painted once and the canvas is left unmodified. The
   /// switches are drawn in the canvas and stay there (the caller keeps
   /// them alive). Returns "c1", or null (drawing nothing) unless both
   /// images are stored.
   TCanvas *drawOverlay(TExec *opaque, TExec *transparent, unsigned pause = 0);


public:
   // The record's fields are public so that a user at the prompt can read
   // back an alignment (t.fXshift[1]) without a getter for each of them;
   // change them through the methods, which keep the stored images in step.
   TString fFilename[2];   // per member: selected input file, as opened
   TString fMapname[2];    // per member: map of the current image
   double fXshift[2];      // per member: x shift (mm)
   double fYshift[2];      // per member: y shift (mm)
   double fRotation[2];    // per member: rotation (radians)
   double fXscale[2];      // per member: x scale (negative mirrors)
   double fYscale[2];      // per member: y scale (negative mirrors)
   double fSkew[2];        // per member: x/y skew factor
   double fXrange[2];      // common grid: lower and upper x edge (mm)
   double fYrange[2];      // common grid: lower and upper y edge (mm)
   double fChi[2];         // per member: chi angle (radians)
   double fPhi[2];         // per member: phi angle (radians)
   int fResol[2];          // common grid: x and y bin counts
   Raster *fClean[2];      // per member: cleaning mask (owned)
   Raster *fMask;          // display mask on the common grid (owned)
   Raster *fImage[2];      // per member: current image (owned)
   std::vector<std::pair<int, int>> fPolygon; // cropping polygon vertices (bins)
   // What the last autolineup left for fitchi: the covariance of member 2's
   // zoom, rotation (rad), x and y shift (mm) it found (the reported sigmas
   // squared on the diagonal), and the members' transforms (sx, sy,
   // rotation, x shift, y shift, skew) it holds for. All 0 before an
   // autolineup and in files written before they were kept (version 2).
   double fAlignCov[4][4];  // autolineup: covariance of member 2's zoom, rotation, x and y shift
   double fAlignFor[2][6];  // autolineup: the members' transforms that fAlignCov holds for

   ClassDefOverride(Tandem, 3) // pair of 2-D maps of one sample
};

#endif
