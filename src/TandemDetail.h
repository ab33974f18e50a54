// Helpers that the pair's source files share; not part of the public
// interface (no dictionary is made for them).
#ifndef TANDEM_TANDEMDETAIL_H
#define TANDEM_TANDEMDETAIL_H

#include <TH2D.h>

#include <memory>
#include <string>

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
/// The newline is not kept, nor a carriage return or blanks before it (lines
/// written on other systems end in CR LF). Returns false at the end of input
/// (or on a read error) when nothing was read; a last line without a newline
/// still counts as a line.
bool readLine(std::string &line);

/// A detached TH2D with the grid (variable bins included), contents, name,
/// title and axis titles of h: a copy for a TH2D, a conversion of the
/// contents to doubles for the other 2-D histogram types (TH2F, TH2I, ...).
std::unique_ptr<TH2D> toDoubles(const TH2 &h);

/// True when the pair's common grid can hold a map; otherwise prints
/// "Error in Tandem::METHOD - ..." naming the bad grid and returns false.
bool gridUsable(const Tandem &t, const char *method);

} // namespace tandem_detail

#endif
