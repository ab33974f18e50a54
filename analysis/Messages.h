// The texts the analysis layer hands back to its callers: printf-style
// formatting into a string and byte counts. Nothing here prints.
#ifndef TANDEM_ANALYSIS_MESSAGES_H
#define TANDEM_ANALYSIS_MESSAGES_H

#include <string>

namespace analysis {

/// printf-style formatting into a string (for the texts that the computing
/// layer hands back); at most 511 characters are kept.
///   std::string why = Format("grid of %d x %d pixels", nx, ny);
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));

/// A byte count for messages: "512 B", "3.4 kB", "7.2 MB", "28.8 GB"
/// (decimal units, one decimal).
std::string FormatBytes(double bytes);

} // namespace analysis

#endif
