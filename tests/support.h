// Shared test fixtures: temporary folders, ROOT files written by the tests,
// standard-output and standard-error capture, and running the real ./tandem launcher.
#ifndef TANDEM_TEST_SUPPORT_H
#define TANDEM_TEST_SUPPORT_H

#include <functional>
#include <string>
#include <vector>

class TH2D;
class TObject;

namespace tst {

/// A fresh folder under /tmp, removed at process exit.
std::string tempDir();

/// Writes the given objects into a new ROOT file at path (overwriting it).
void writeFile(const std::string &path, const std::vector<const TObject *> &objects);

/// A TH2D named `name` with nx x ny bins over [x0, x1] x [y0, y1] whose
/// pixel (i, j) (1-based bins) holds f(x, y) at the bin centre.
TH2D *makeMap(const char *name, int nx, double x0, double x1, int ny, double y0, double y1,
              const std::function<double(double, double)> &f);

/// Sets TANDEM_THREADS for a test (set() as often as it likes) and puts the
/// variable back as it found it when it goes out of scope, also when an
/// assertion ends the test early.
class ThreadSetting {
public:
   ThreadSetting();
   ~ThreadSetting();
   ThreadSetting(const ThreadSetting &) = delete;
   ThreadSetting &operator=(const ThreadSetting &) = delete;
   void set(const char *threads);

private:
   bool fWasSet;
   std::string fWas;
};

/// Runs fn with file descriptor 1 redirected and returns what it printed
/// (C stdio and std::cout are flushed around it).
std::string captureStdout(const std::function<void()> &fn);
/// The same for file descriptor 2 (C stdio's stderr and std::cerr), where
/// ROOT's error handler writes "Error in <Raster::METHOD>: ..." lines.
std::string captureStderr(const std::function<void()> &fn);

struct Run {
   int status = -1;      // exit status, or -1 when killed by the timeout
   std::string out;      // standard output
   std::string err;      // standard error
};

/// Runs `TANDEM_SOURCE_DIR/tandem args` in directory cwd (default: a temp
/// folder) with `input` on standard input; kills it after timeoutSec.
Run runTandem(const std::string &args, const std::string &input, const std::string &cwd = "",
              int timeoutSec = 120);

/// A local TCP port that refuses connections, taken below the range the
/// kernel hands out as source ports; -1 when none is found.
int closedPort();

/// A ROOT macro defining pngcompare(tag, overlay, a, b, left, right, top,
/// bottom margins): it compares an overlay PNG with the two images drawn
/// alone, pixel by pixel inside the frame, and prints
/// "TAG W H NEITHER ONLY1 ONLY2" (pixels like neither image, like image 1
/// only and like image 2 only, where the two alone differ).
extern const char *const kPngCompareMacro;

/// Closes and deletes every open ROOT file (the pair never closes the files
/// it opens), so that a test can overwrite one; keeps gDirectory.
void closeAllFiles();

/// The number of pixels (bins 1..nx, 1..ny) of h that are not 0 (NaN counts).
long nonZeroPixels(const TH2D &h);

/// Reads a whole file; empty when it does not exist.
std::string readFile(const std::string &path);

/// Runs a shell command line with bash (the project's scripts are bash), from
/// a script written into dir; returns std::system's status.
int bash(const std::string &dir, const std::string &line);

/// True when path exists and is not empty.
bool nonEmptyFile(const std::string &path);

/// The rest of each line of text from the first occurrence of needle on, for
/// the lines that hold it, in order.
std::vector<std::string> linesContaining(const std::string &text, const std::string &needle);

} // namespace tst

#endif
