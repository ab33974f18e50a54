/*
 * Surrounds the tests with throwaway folders, ROOT maps and files, captured output and a way to
 * run the launcher as a separate process. Folders made by tempDir are remembered in one
 * process-wide list that an exit handler walks to delete them. runTandem builds on that: it passes
 * input and output through files in the working folder and reads them back with readFile, as the
 * descriptor capture does with its temporary file.
 */
#include "support.h"

#include <TFile.h>
#include <TH2D.h>
#include <TROOT.h>

#include <cstdio>
#include <cstdlib>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fstream>
#include <iostream>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace tst {

namespace {
std::vector<std::string> &dirs()
{
   static std::vector<std::string> d;
   return d;
}
void removeDirs()
{
   for (auto &d : dirs()) {
      std::string cmd = "rm -rf '" + d + "'";
      if (std::system(cmd.c_str()) != 0) {
      }
   }
}
} // namespace

std::string tempDir()
{
   char tmpl[] = "/tmp/tandem-test-XXXXXX";
   char *d = mkdtemp(tmpl);
   if (!d)
      throw std::runtime_error("mkdtemp failed");
   // Evaluating dirs() here constructs the static list before the handler is registered. Exit
   // undoes these in reverse order, so removeDirs still finds the list alive.
   if (dirs().empty())
      std::atexit(removeDirs);
   dirs().push_back(d);
   return d;
}

void writeFile(const std::string &path, const std::vector<const TObject *> &objects)
{
   // Opening the TFile makes it the current directory, which is where Write() puts the objects;
   // the caller's directory is restored at the end.
   TDirectory *saved = gDirectory;
   TFile f(path.c_str(), "RECREATE");
   for (auto *o : objects)
      o->Write();
   f.Close();
   saved->cd();
}

// No directory owns the returned map, so the caller must delete it.
TH2D *makeMap(const char *name, int nx, double x0, double x1, int ny, double y0, double y1,
              const std::function<double(double, double)> &fn)
{
   TDirectory::TContext ctx(nullptr); // not attached to any directory
   auto *h = new TH2D(name, name, nx, x0, x1, ny, y0, y1);
   for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i)
         h->SetBinContent(i, j, fn(h->GetXaxis()->GetBinCenter(i), h->GetYaxis()->GetBinCenter(j)));
   h->ResetStats();
   return h;
}

namespace {

// Runs fn with file descriptor `target` (1 or 2) sent to a temporary file;
// returns what was written there.
std::string captureFd(int target, const std::function<void()> &fn)
{
   // Text buffered before the switch must reach the real target, or it would show up in the
   // capture.
   std::fflush(stdout);
   std::fflush(stderr);
   std::cout.flush();
   std::cerr.flush();
   char tmpl[] = "/tmp/tandem-out-XXXXXX";
   int fd = mkstemp(tmpl);
   int saved = dup(target);
   dup2(fd, target);
   fn();
   // Flush again before restoring, otherwise output still buffered from fn would go to the
   // original descriptor.
   std::fflush(stdout);
   std::fflush(stderr);
   std::cout.flush();
   std::cerr.flush();
   dup2(saved, target);
   close(saved);
   close(fd);
   std::string s = readFile(tmpl);
   unlink(tmpl);
   return s;
}

} // namespace

std::string captureStdout(const std::function<void()> &fn)
{
   return captureFd(1, fn);
}

std::string captureStderr(const std::function<void()> &fn)
{
   return captureFd(2, fn);
}

int closedPort()
{
   int low = 32768;
   std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
   // The process id spreads the starting points of parallel test runs: with low 32768 and pid 4321
   // the search starts at 32446 and goes down.
   for (int port = low - 1 - getpid() % 1000; port > 1024; --port) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      // Only an explicit refusal counts; a successful connection means something listens there.
      // errno is read before close() can change it.
      bool refused = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
      close(s);
      if (refused)
         return port;
   }
   return -1;
}

// The overlay's width indexes all three pixel arrays, so the images must have equal sizes. Margins
// are fractions of the image, trimmed by 2 more pixels: width 400 with left margin 0.1 starts at x
// = 42. The mask drops alpha from the comparison.
const char *const kPngCompareMacro = R"(#include <TImage.h>
#include <cstdio>
void pngcompare(const char *tag, const char *o, const char *a, const char *b, double lm, double rm, double tm,
                double bm)
{
   TImage *io = TImage::Open(o), *ia = TImage::Open(a), *ib = TImage::Open(b);
   if (!io || !ia || !ib) { printf("%s unreadable\n", tag); return; }
   const int w = io->GetWidth(), h = io->GetHeight();
   UInt_t *po = io->GetArgbArray(), *pa = ia->GetArgbArray(), *pb = ib->GetArgbArray();
   long neither = 0, only1 = 0, only2 = 0;
   for (int y = int(h * tm) + 2; y < int(h * (1 - bm)) - 2; ++y)
      for (int x = int(w * lm) + 2; x < int(w * (1 - rm)) - 2; ++x) {
         const long k = (long)y * w + x;
         const UInt_t vo = po[k] & 0xffffff, va = pa[k] & 0xffffff, vb = pb[k] & 0xffffff;
         if (vo != va && vo != vb) ++neither;
         else if (va != vb && vo == va) ++only1;
         else if (va != vb && vo == vb) ++only2;
      }
   printf("%s %d %d %ld %ld %ld\n", tag, w, h, neither, only1, only2);
}
)";

void closeAllFiles()
{
   TDirectory::TContext keep(gDirectory);
   // Closing a file takes it off ROOT's list, so the loop below walks a copy.
   std::vector<TFile *> files;
   for (TObject *o : *gROOT->GetListOfFiles())
      files.push_back(static_cast<TFile *>(o));
   for (TFile *f : files) {
      f->Close();
      delete f;
   }
}

std::string readFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream s;
   s << in.rdbuf();
   return s.str();
}

Run runTandem(const std::string &args, const std::string &input, const std::string &cwd, int timeoutSec)
{
   std::string dir = cwd.empty() ? tempDir() : cwd;
   std::string in = dir + "/.stdin", out = dir + "/.stdout", err = dir + "/.stderr";
   {
      std::ofstream f(in, std::ios::binary);
      f << input;
   }
   // args is left unquoted so that the shell splits it into words. timeout sends KILL 5 seconds
   // after its first signal if the process is still running.
   std::string cmd = "cd '" + dir + "' && exec timeout -k 5 " + std::to_string(timeoutSec) + " '" +
                     TANDEM_SOURCE_DIR + "/tandem' " + args + " < '" + in + "' > '" + out + "' 2> '" + err + "'";
   int rc = std::system(cmd.c_str());
   Run r;
   r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
   // timeout exits with 124 when time runs out, and 137 (128 + 9) stands for a KILL.
   if (r.status == 124 || r.status == 137)
      r.status = -1;
   r.out = readFile(out);
   r.err = readFile(err);
   return r;
}

long nonZeroPixels(const TH2D &h)
{
   long k = 0;
   for (int y = 1; y <= h.GetNbinsY(); ++y)
      for (int x = 1; x <= h.GetNbinsX(); ++x)
         k += h.GetBinContent(x, y) != 0;
   return k;
}

int bash(const std::string &dir, const std::string &line)
{
   {
      std::ofstream f(dir + "/run.sh");
      f << line << "\n";
   }
   // This is the raw wait status: a script ending with exit code 1 gives 256 on Linux.
   return std::system(("bash '" + dir + "/run.sh'").c_str());
}

bool nonEmptyFile(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

std::vector<std::string> linesContaining(const std::string &text, const std::string &needle)
{
   std::vector<std::string> out;
   std::istringstream in(text);
   std::string line;
   while (std::getline(in, line)) {
      auto p = line.find(needle);
      if (p != std::string::npos)
         out.push_back(line.substr(p));
   }
   return out;
}

ThreadSetting::ThreadSetting()
{
   const char *was = std::getenv("TANDEM_THREADS");
   // Kept apart from the text, since an unset variable and an empty one must be restored
   // differently.
   fWasSet = was != nullptr;
   fWas = was ? was : "";
}

ThreadSetting::~ThreadSetting()
{
   if (fWasSet)
      setenv("TANDEM_THREADS", fWas.c_str(), 1);
   else
      unsetenv("TANDEM_THREADS");
}

void ThreadSetting::set(const char *threads)
{
   setenv("TANDEM_THREADS", threads, 1);
}

} // namespace tst
