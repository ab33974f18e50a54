// The pair's console: its messages and the line reader of its dialogues.
#include "TandemConsole.h"

#include <vector>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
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

std::string shown(const std::string &input)
{
   constexpr size_t kShown = 40;
   return input.size() <= kShown ? input : input.substr(0, kShown) + "...";
}

namespace {

/// The interpreter reads its own commands from the same descriptor, a byte
/// per read(2) (ROOT's text input does not buffer), so a dialogue's line must
/// be taken without reading past its newline. Each kind of input gives a
/// way to read it in blocks all the same:
///  - a terminal in canonical mode hands out at most one line per read;
///  - a regular file is read in blocks and the offset put back just past the
///    newline;
///  - a pipe is looked at without consuming it (tee(2) into a private pipe),
///    and then exactly the bytes up to the newline are read;
///  - a socket is looked at with recv(MSG_PEEK).
/// Anything else (or a step that fails) is read a byte at a time.
constexpr size_t kBlock = 65536;

enum class Kind { kBytes, kTerminal, kFile, kPipe, kSocket };

Kind inputKind(int fd)
{
   struct stat st;
   if (fstat(fd, &st) != 0)
      return Kind::kBytes;
   if (isatty(fd)) {
      termios t;
      return tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) ? Kind::kTerminal : Kind::kBytes;
   }
   if (S_ISREG(st.st_mode))
      return lseek(fd, 0, SEEK_CUR) >= 0 ? Kind::kFile : Kind::kBytes;
   if (S_ISFIFO(st.st_mode))
      return Kind::kPipe;
   if (S_ISSOCK(st.st_mode))
      return Kind::kSocket;
   return Kind::kBytes;
}

/// read(2) retried on EINTR.
ssize_t readSome(int fd, char *buf, size_t n)
{
   for (;;) {
      const ssize_t r = read(fd, buf, n);
      if (r >= 0 || errno != EINTR)
         return r;
   }
}

/// Reads exactly n bytes (fewer only at the end of input or on an error);
/// returns how many were read.
size_t readExactly(int fd, char *buf, size_t n)
{
   size_t got = 0;
   while (got < n) {
      const ssize_t r = readSome(fd, buf + got, n - got);
      if (r <= 0)
         break;
      got += static_cast<size_t>(r);
   }
   return got;
}

/// Up to n bytes of what a pipe holds, copied without consuming them; -1
/// when the pipe cannot be looked at. Waits for input as read(2) does.
ssize_t peekPipe(int fd, char *buf, size_t n)
{
   static int priv[2] = {-1, -1};
   if (priv[0] < 0) {
      if (pipe2(priv, O_CLOEXEC) != 0) {
         priv[0] = priv[1] = -1;
         return -1;
      }
   }
   for (;;) {
      const ssize_t t = tee(fd, priv[1], n, 0);
      if (t < 0 && errno == EINTR)
         continue;
      if (t <= 0)
         return t;
      return static_cast<ssize_t>(readExactly(priv[0], buf, static_cast<size_t>(t)));
   }
}

/// Takes one chunk of the line: appends the bytes up to the newline (or all
/// that came) to line. Returns 1 when the newline was taken, 0 when more is
/// to come, -1 at the end of input (or on an error) with nothing taken, -2
/// when this way of reading failed before taking anything.
int takeChunk(int fd, Kind kind, std::vector<char> &buf, std::string &line)
{
   switch (kind) {
   case Kind::kTerminal: {
      const ssize_t r = readSome(fd, buf.data(), buf.size());
      if (r <= 0)
         return -1;
      const char *nl = static_cast<const char *>(std::memchr(buf.data(), '\n', r));
      line.append(buf.data(), nl ? nl - buf.data() : r);
      return nl ? 1 : 0;
   }
   case Kind::kFile: {
      const ssize_t r = readSome(fd, buf.data(), buf.size());
      if (r <= 0)
         return -1;
      const char *nl = static_cast<const char *>(std::memchr(buf.data(), '\n', r));
      if (!nl) {
         line.append(buf.data(), r);
         return 0;
      }
      const ssize_t used = nl - buf.data() + 1;
      if (used < r)
         lseek(fd, used - r, SEEK_CUR); // seekable: checked by inputKind
      line.append(buf.data(), used - 1);
      return 1;
   }
   case Kind::kPipe:
   case Kind::kSocket: {
      const ssize_t r = kind == Kind::kPipe ? peekPipe(fd, buf.data(), buf.size())
                                            : recv(fd, buf.data(), buf.size(), MSG_PEEK);
      if (r < 0)
         return -2;
      if (r == 0)
         return -1;
      const char *nl = static_cast<const char *>(std::memchr(buf.data(), '\n', r));
      const size_t want = nl ? static_cast<size_t>(nl - buf.data() + 1) : static_cast<size_t>(r);
      const size_t got = readExactly(fd, buf.data(), want);
      if (got == 0)
         return -1;
      const bool ended = nl && got == want;
      line.append(buf.data(), ended ? got - 1 : got);
      return ended ? 1 : 0;
   }
   case Kind::kBytes:
      break;
   }
   return -2;
}

} // namespace

bool readLine(std::string &line)
{
   line.clear();
   bool any = false;
   const Kind kind = inputKind(0);
   std::vector<char> buf(kind == Kind::kBytes ? 1 : kBlock);
   bool blocks = kind != Kind::kBytes;
   for (;;) {
      if (blocks) {
         const int r = takeChunk(0, kind, buf, line);
         if (r == -2) {
            blocks = false;
            continue;
         }
         if (r == -1)
            break;
         any = true;
         if (r == 1)
            break;
         continue;
      }
      char c;
      const ssize_t r = readSome(0, &c, 1);
      if (r != 1)
         break;
      any = true;
      if (c == '\n')
         break;
      line += c;
   }
   if (!line.empty() && line.back() == '\r')
      line.pop_back();
   return any;
}

} // namespace tandem_detail
