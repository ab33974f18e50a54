// The pair at the real interpreter prompt: the status report, the search-path
// globals changed by the user, the remote host setting and the XRootD
// timeouts that the library sets when the environment does not.
#include "Raster.h"
#include "Tandem.h"
#include "support.h"

#include <TH2D.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Restores an environment variable when the test ends.
class EnvGuard {
public:
   // The guard records the variable's state here, so it has to be constructed before the test's
   // first setenv or unsetenv.
   explicit EnvGuard(const char *name) : name_(name)
   {
      // getenv points into the environment itself, which a later setenv may change, so the text is
      // copied into value_. A null result must not reach the std::string assignment.
      const char *v = std::getenv(name);
      had_ = v != nullptr;
      if (had_)
         value_ = v;
   }
   // Runs on every way out of the test's scope, including the early return of a failed ASSERT.
   ~EnvGuard()
   {
      if (had_)
         setenv(name_.c_str(), value_.c_str(), 1);
      else
         unsetenv(name_.c_str());
   }

private:
   std::string name_, value_;
   // Tells a variable that was unset from one that was set to an empty string: value_ is empty in
   // both cases, but the first is removed again and the second is put back as empty.
   bool had_ = false;
};

// The expected text is searched as one contiguous block, so the order of the report's lines
// counts, while other output before or after it is allowed.
TEST(PairPrompt, StatusReportOfAFreshPair)
{
   auto r = tst::runTandem("-b -l", "Tandem t(\"t\", \"test\"); t.dump();\n.q\n");
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_NE(r.out.find("Contents of Tandem t: test\n"
                        "   images are 850 x 850 pixels\n"
                        "              [0.000000, 8.500000] mm horizontal\n"
                        "              [0.000000, 8.500000] mm vertical\n"
                        "   mask is disabled\n"
                        "   tandem member 1: (none)\n"
                        "   tandem member 2: (none)\n"),
             std::string::npos)
      << r.out << r.err;
}

TEST(PairPrompt, UserChangesTheSearchPath)
{
   std::string dir = tst::tempDir();
   // a.root exists only in sub/, so the bare name cannot be opened from the session's directory
   // dir.
   std::filesystem::create_directory(dir + "/sub");
   std::unique_ptr<TH2D> h(tst::makeMap("hmu", 2, 0, 1, 2, 0, 1, [](double, double) { return 1; }));
   tst::writeFile(dir + "/sub/a.root", {h.get()});
   // The first select runs with no search entries and must fail. A count of 2 then takes in entry
   // 1, whose text is put directly before the name: "sub/" + "a.root" gives "sub/a.root", hence
   // the trailing slash.
   auto r = tst::runTandem("-b -l",
                           "Tandem t(\"t\", \"test\");\n"
                           "nsearchpaths = 0;\n"
                           "t.select(0, \"a.root\");\n"
                           "nsearchpaths = 2;\n"
                           "searchpath[1] = \"sub/\";\n"
                           "t.select(0, \"a.root\");\n"
                           "printf(\"[%s]\\n\", t.fFilename[0].Data());\n"
                           "t.rotate(0, -30, 1); t.shift(0, 0.5, 0); t.dump();\n"
                           ".q\n",
                           dir);
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_NE(r.out.find("Error in Tandem::open - unable to open input file a.root\n"), std::string::npos) << r.out;
   EXPECT_NE(r.out.find("[sub/a.root]\n"), std::string::npos) << r.out << r.err;
   // The report gives the shift before the rotation, although the script rotates first.
   EXPECT_NE(r.out.find("   tandem member 1: sub/a.root \n"
                        "      cleaning mask (none)\n"
                        "      shifted (0.500000, 0.000000) mm\n"
                        "      rotated -30.000000 degrees\n"),
             std::string::npos)
      << r.out;
}

// The remote host is read from TANDEM_XROOTD_HOST when the library loads.
TEST(PairPrompt, RemoteHostSetting)
{
   // Declared outside the loop because every case changes the variable; the caller's value comes
   // back once, after the last case.
   EnvGuard guard("TANDEM_XROOTD_HOST");
   struct Case {
      const char *value; // null: unset
      const char *entry;
   };
   // An empty value and an unset variable must both give the localhost entry.
   for (Case c : {Case{"data.example.org", "root://data.example.org//Vantor/beamline/diamonds/cls-6-2019/results/"},
                  Case{"", "root://localhost//Vantor/beamline/diamonds/cls-6-2019/results/"},
                  Case{nullptr, "root://localhost//Vantor/beamline/diamonds/cls-6-2019/results/"}}) {
      SCOPED_TRACE(c.value ? c.value : "(unset)");
      // Set before the session starts, since the new process gets its copy of the environment at
      // that moment.
      if (c.value)
         setenv("TANDEM_XROOTD_HOST", c.value, 1);
      else
         unsetenv("TANDEM_XROOTD_HOST");
      // The angle brackets make the match cover the whole entry, so extra text at either end fails
      // the test.
      auto r = tst::runTandem("-b -l", "printf(\"<%s>\\n\", searchpath[1].c_str());\n.q\n");
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find(std::string("<") + c.entry + ">\n"), std::string::npos) << r.out << r.err;
   }
}

// Plain ROOT without the launcher's environment: loading the library and a
// lookup leave the process's XRD_* variables as they were (unset, or what the
// user set), and a lookup that falls through to a host refusing connections
// ends with the message of open instead of XRootD's minutes of retrying (the
// lookup's own short timeouts; the child is killed after 90 s).
TEST(PairPrompt, LookupLeavesTheXrootdEnvironmentAlone)
{
   struct Case {
      const char *preset; // shell assignment made before ROOT starts
      // The five values in the order that show prints them: a window of 3 and a request timeout of
      // 4 land in the first and third places.
      const char *values;
   };
   for (Case c : {Case{"", "[(null) (null) (null) (null) (null)]"},
                  Case{"export XRD_CONNECTIONWINDOW=3 XRD_REQUESTTIMEOUT=4", "[3 (null) 4 (null) (null)]"}}) {
      SCOPED_TRACE(c.values);
      std::string dir = tst::tempDir();
      int port = tst::closedPort();
      ASSERT_GT(port, 0);
      std::string url = "root://127.0.0.1:" + std::to_string(port) +
                        "//Vantor/beamline/diamonds/cls-6-2019/results/";
      // Used twice in the script, before and after the lookup, so that the two printed lines can
      // be compared.
      const std::string show = "printf(\"[%s %s %s %s %s]\\n\", gSystem->Getenv(\"XRD_CONNECTIONWINDOW\"), "
                               "gSystem->Getenv(\"XRD_CONNECTIONRETRY\"), gSystem->Getenv(\"XRD_REQUESTTIMEOUT\"), "
                               "gSystem->Getenv(\"XRD_STREAMTIMEOUT\"), gSystem->Getenv(\"XRD_TIMEOUTRESOLUTION\"));\n";
      // The temporary stream is closed at the end of the statement, so the script is complete on
      // disk before the shell reads it.
      std::ofstream(dir + "/in") << show << "searchpath[1] = \"" << url << "\";\n"
                                 << "Tandem t(\"t\", \"\");\n"
                                 << "TFile *f = t.open(\"remote.root\");\n"
                                 << "printf(\"null %d\\n\", f == nullptr);\n"
                                 << show << ".q\n";
      // The order matters: env.sh is sourced first, then the unset clears whatever XRD_* values it
      // or the caller left, and only then is the preset applied. With exec, the status of timeout
      // becomes that of the script.
      std::ofstream(dir + "/run.sh") << "cd '" << dir << "' || exit 99\n"
                                     << ". '" << TANDEM_SOURCE_DIR << "/scripts/env.sh'\n"
                                     << "unset XRD_CONNECTIONWINDOW XRD_CONNECTIONRETRY XRD_REQUESTTIMEOUT "
                                        "XRD_STREAMTIMEOUT XRD_TIMEOUTRESOLUTION\n"
                                     << c.preset << "\n"
                                     << "exec timeout -k 5 90 root -b -l -e 'gSystem->Load(\"libTandem\");' "
                                        "< in > out 2> err\n";
      // system returns a wait status, not an exit code, so it is unpacked below; a session stopped
      // by timeout exits non-zero and fails there.
      int rc = std::system(("bash '" + dir + "/run.sh'").c_str());
      EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "status " << rc;
      std::string out = tst::readFile(dir + "/out");
      const size_t first = out.find(c.values);
      EXPECT_NE(first, std::string::npos) << out << tst::readFile(dir + "/err");
      // Starting one past the first match finds the second printing, the one made after the
      // lookup.
      EXPECT_NE(out.find(c.values, first + 1), std::string::npos) << "after the lookup:\n" << out;
      EXPECT_NE(out.find("Error in Tandem::open - unable to open input file remote.root\n"), std::string::npos)
         << out << tst::readFile(dir + "/err");
      // The comparison prints 1 when open returned a null pointer, and the line also shows that
      // the session went on after the error.
      EXPECT_NE(out.find("null 1\n"), std::string::npos) << out;
   }
}

} // namespace
