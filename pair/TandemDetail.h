// Helpers that the pair's source files share; not part of the public
// interface (no dictionary is made for them).
#ifndef TANDEM_TANDEMDETAIL_H
#define TANDEM_TANDEMDETAIL_H

#include <TH2D.h>

#include <memory>
#include <string>

class TCanvas;
class TVirtualPad;
class TFile;
class Tandem;

namespace tandem_detail {

/// Pi, and the factor from degrees to radians.
constexpr double kPi = 3.141592653589793;
constexpr double kDegree = kPi / 180;

/// The one way the pair reports a failure: prints
/// "Error in Tandem::METHOD - MESSAGE" (MESSAGE formatted as by printf) and a
/// newline on standard output, and flushes it so that it stays in order with
/// the dialogues' prompts.
void error(const char *method, const char *format, ...) __attribute__((format(printf, 2, 3)));
/// The same for "Warning in Tandem::METHOD - MESSAGE".
void warning(const char *method, const char *format, ...) __attribute__((format(printf, 2, 3)));

/// Reads one line of a console dialogue from standard input, byte by byte so
/// that nothing after the newline is taken from the interpreter's own input.
/// The newline is not kept, nor a carriage return just before it (lines
/// written on other systems end in CR LF); other characters, blanks
/// included, are the caller's to interpret. Returns false at the end of input
/// (or on a read error) when nothing was read; a last line without a newline
/// still counts as a line.
bool readLine(std::string &line);

/// A detached TH2D with the grid (variable bins included), contents, name,
/// title and axis titles of h: a copy for a TH2D, a conversion of the
/// contents to doubles for the other 2-D histogram types (TH2F, TH2I, ...).
std::unique_ptr<TH2D> toDoubles(const TH2 &h);

/// Member i's input file, found and opened (or handed back, already open)
/// as by Tandem::open. Null when the member has no file (silently), when
/// none is found (open's "unable to open input file NAME"), or when ROOT
/// cannot read it (after ROOT's own lines): then, with a null `unreadable`,
/// "Error in Tandem::METHOD - unable to read input file NAME as a ROOT file"
/// is printed, otherwise nothing more and *unreadable receives NAME.
TFile *memberFile(const Tandem &t, int i, const char *method, std::string *unreadable = nullptr);

/// Reads the 2-D map `name` from file as a detached TH2D that the caller
/// owns (a TH2D read anew is taken as it is; another 2-D histogram type is
/// converted with toDoubles; an object already in the file's memory is
/// copied, never taken). Null when there is no such object (silently, and
/// *missing is set), or after one line "Error in Tandem::METHOD - ..." when
/// the object is not a 2-D histogram (TH2Poly included), when its key
/// exists but cannot be read (a damaged record), or when the file was
/// damaged and ROOT recovered it without that key.
std::unique_ptr<TH2D> readMap(TFile *file, const char *name, const char *method, bool *missing = nullptr);

/// Makes `was` (the pad current before a method drew into a canvas of its
/// own, taken as null when it was a pad of that canvas) current again, so
/// that a user's next Draw goes where it went before, not into the
/// method's canvas. A null `was` leaves the method's canvas current: no pad
/// at all would be worse, since ROOT's TCanvas destructor skips closing a
/// canvas (and leaks its painter) while gPad is null.
void restorePad(TVirtualPad *was);

/// Canvas "c1" (i == 0) or "c2" (any other i), looked up by name: gROOT's
/// registry first, then its list of canvases, since some other object of
/// that name may come first. Null when there is none.
TCanvas *findCanvas(int i);

} // namespace tandem_detail

#endif
