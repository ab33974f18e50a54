// The pair's console: its messages and the line reader of its dialogues.
#include "TandemConsole.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace {

void report(const char *kind, const char *method, const char *format, va_list args)
{
   std::printf("%s in Tandem::%s - ", kind, method);
   std::vprintf(format, args);
   std::putchar('\n');
   std::fflush(stdout);
}

} // namespace

namespace tandem_detail {

void error(const char *method, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   report("Error", method, format, args);
   va_end(args);
}

void warning(const char *method, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   report("Warning", method, format, args);
   va_end(args);
}

bool readLine(std::string &line)
{
   line.clear();
   bool any = false;
   for (;;) {
      char c;
      const ssize_t r = read(0, &c, 1);
      if (r == 1) {
         any = true;
         if (c == '\n')
            break;
         line += c;
      } else if (r < 0 && errno == EINTR) {
         continue;
      } else {
         break;
      }
   }
   if (!line.empty() && line.back() == '\r')
      line.pop_back();
   return any;
}

} // namespace tandem_detail
