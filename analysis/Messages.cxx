// Texts the analysis hands back (see Messages.h).
#include "Messages.h"

#include <cstdarg>
#include <cstdio>

namespace analysis {

std::string Format(const char *fmt, ...)
{
   char text[512];
   va_list ap;
   va_start(ap, fmt);
   // Longer text is cut to fit and still ends in a zero byte.
   std::vsnprintf(text, sizeof text, fmt, ap);
   va_end(ap);
   return text;
}

std::string FormatBytes(double bytes)
{
   // Each test is only a lower bound, so the largest unit goes first: 3400 fails two and gives
   // "3.4 kB".
   if (bytes >= 1e9)
      return Format("%.1f GB", bytes / 1e9);
   if (bytes >= 1e6)
      return Format("%.1f MB", bytes / 1e6);
   if (bytes >= 1e3)
      return Format("%.1f kB", bytes / 1e3);
   return Format("%.0f B", bytes);
}

} // namespace analysis
