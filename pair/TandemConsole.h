// The pair's console (defined in TandemConsole.cxx): its error and warning
// lines and the line reader of its dialogues. Not part of the public
// interface.
#ifndef TANDEM_TANDEMCONSOLE_H
#define TANDEM_TANDEMCONSOLE_H

#include <string>

namespace tandem_detail {

/// The one way the pair reports a failure: prints
/// "Error in Tandem::METHOD - MESSAGE" (MESSAGE formatted as by printf) and a
/// newline on standard output, and flushes it so that it stays in order with
/// the dialogues' prompts.
void error(const char *method, const char *format, ...) __attribute__((format(printf, 2, 3)));
/// The same for "Warning in Tandem::METHOD - MESSAGE".
void warning(const char *method, const char *format, ...) __attribute__((format(printf, 2, 3)));

/// Reads one line of a console dialogue from standard input without taking
/// anything after its newline from the interpreter's own input (which reads
/// the same descriptor). It reads in blocks where the input allows it (a
/// terminal in canonical mode, a regular file, a pipe or a socket, see
/// TandemConsole.cxx), otherwise byte by byte.
/// The newline is not kept, nor a carriage return just before it (lines
/// written on other systems end in CR LF); other characters, blanks
/// included, are the caller's to interpret. Returns false at the end of input
/// (or on a read error) when nothing was read; a last line without a newline
/// still counts as a line.
bool readLine(std::string &line);

/// The longest piece of a user's input that an error line repeats: longer
/// input is shown as its first 40 characters and "...".
std::string shown(const std::string &input);


} // namespace tandem_detail

#endif
