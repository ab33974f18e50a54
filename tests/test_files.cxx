// Finding input files along the location prefixes, and choosing a member's
// file: local files in a scratch working directory, and a real XRootD server
// (Debian's xrootd) on 127.0.0.1 for the remote entry.
#include "Raster.h"
#include "Tandem.h"
#include "support.h"

#include <TDirectory.h>
#include <TFile.h>
#include <TH2D.h>
#include <TROOT.h>

#include <XrdCl/XrdClDefaultEnv.hh>
#include <XrdCl/XrdClEnv.hh>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <dirent.h>

namespace {

namespace fs = std::filesystem;

const char *const kRemoteDir = "/Vantor/beamline/diamonds/cls-6-2019/results/";

// A ROOT file at path holding one map "hmu" whose title tells the copies apart.
void writeMapFile(const std::string &path, const char *title)
{
   std::unique_ptr<TH2D> h(tst::makeMap("hmu", 3, 0, 1, 3, 0, 1, [](double x, double y) { return 1 + x + y; }));
   h->SetTitle(title);
   tst::writeFile(path, {h.get()});
}

Raster *raster(const char *name)
{
   std::unique_ptr<TH2D> h(tst::makeMap(name, 2, 0, 1, 2, 0, 1, [](double, double) { return 1; }));
   TDirectory::TContext ctx(nullptr);
   auto *r = new Raster(*h);
   r->SetDirectory(nullptr);
   return r;
}

// Standard output and standard error of fn, separately.
std::pair<std::string, std::string> captureBoth(const std::function<void()> &fn)
{
   std::string err;
   std::string out = tst::captureStdout([&] {
      std::fflush(stderr);
      char tmpl[] = "/tmp/tandem-err-XXXXXX";
      int fd = mkstemp(tmpl);
      int saved = dup(2);
      dup2(fd, 2);
      fn();
      std::fflush(stderr);
      dup2(saved, 2);
      close(saved);
      close(fd);
      err = tst::readFile(tmpl);
      unlink(tmpl);
   });
   return {out, err};
}

std::string mapTitle(TFile *f)
{
   auto *h = f ? f->Get<TH2D>("hmu") : nullptr;
   return h ? h->GetTitle() : "<no map>";
}

// Runs each test in a scratch working directory with the search path as the
// library set it, and puts both back afterwards.
class Lookup : public testing::Test {
protected:
   void SetUp() override
   {
      saved_[0] = searchpath[0];
      saved_[1] = searchpath[1];
      savedN_ = nsearchpaths;
      char buf[4096];
      ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
      oldCwd_ = buf;
      dir_ = tst::tempDir();
      ASSERT_EQ(chdir(dir_.c_str()), 0);
      gROOT->cd();
   }
   void TearDown() override
   {
      searchpath[0] = saved_[0];
      searchpath[1] = saved_[1];
      nsearchpaths = savedN_;
      EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
      gROOT->cd();
   }
   std::string saved_[2];
   int savedN_ = 0;
   std::string oldCwd_, dir_;
};

TEST_F(Lookup, DefaultSearchPath)
{
   const char *host = std::getenv("TANDEM_XROOTD_HOST");
   std::string h = host && *host ? host : "localhost";
   EXPECT_EQ(searchpath[0], "");
   EXPECT_EQ(searchpath[1], "root://" + h + "/" + kRemoteDir);
   EXPECT_EQ(nsearchpaths, 2);
}

TEST_F(Lookup, NameInWorkingDirectory)
{
   writeMapFile(dir_ + "/a.root", "local a");
   Tandem t("t", "");
   TFile *f = nullptr;
   auto out = tst::captureStdout([&] { f = t.open("a.root"); });
   EXPECT_EQ(out, "");
   ASSERT_NE(f, nullptr);
   EXPECT_STREQ(f->GetName(), "a.root");
   EXPECT_FALSE(f->IsWritable());
   EXPECT_EQ(mapTitle(f), "local a");
   // open reads and changes no field of the pair
   EXPECT_TRUE(t.fFilename[0].IsNull());
   EXPECT_TRUE(t.fFilename[1].IsNull());
   // the file stays open in the framework's list
   EXPECT_NE(gROOT->GetListOfFiles()->FindObject(f), nullptr);
}

TEST_F(Lookup, AbsolutePathThroughTheFirstEntry)
{
   std::string sub = tst::tempDir();
   writeMapFile(sub + "/abs.root", "absolute");
   nsearchpaths = 1;
   Tandem t("t", "");
   t.select(1, (sub + "/abs.root").c_str());
   EXPECT_EQ(t.fFilename[1], sub + "/abs.root");
   EXPECT_TRUE(t.fFilename[0].IsNull());
}

TEST_F(Lookup, EntryWithoutSlashIsJoinedAsText)
{
   fs::create_directory(dir_ + "/sub");
   writeMapFile(dir_ + "/sub/pre_x.root", "prefixed");
   searchpath[1] = "sub/pre_";
   Tandem t("t", "");
   t.select(0, "x.root");
   EXPECT_EQ(t.fFilename[0], "sub/pre_x.root");
   // the full name is then found as passed, through entry 0 alone
   nsearchpaths = 1;
   TFile *f = t.open(t.fFilename[0]);
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(mapTitle(f), "prefixed");
}

TEST_F(Lookup, NumberOfEntriesTried)
{
   fs::create_directory(dir_ + "/second");
   writeMapFile(dir_ + "/second/only.root", "second entry");
   searchpath[1] = "second/";
   struct Case {
      int n;
      bool found;
   };
   for (Case c : {Case{0, false}, Case{-1, false}, Case{1, false}, Case{2, true}, Case{3, true}, Case{1000, true}}) {
      SCOPED_TRACE(c.n);
      nsearchpaths = c.n;
      Tandem t("t", "");
      TFile *f = nullptr;
      auto out = tst::captureStdout([&] { f = t.open("only.root"); });
      if (c.found) {
         EXPECT_EQ(out, "");
         ASSERT_NE(f, nullptr);
         EXPECT_STREQ(f->GetName(), "second/only.root");
      } else {
         EXPECT_EQ(out, "Error in Tandem::open - unable to open input file only.root\n");
         EXPECT_EQ(f, nullptr);
      }
   }
}

TEST_F(Lookup, FirstEntryWins)
{
   fs::create_directory(dir_ + "/second");
   writeMapFile(dir_ + "/twice.root", "first entry");
   writeMapFile(dir_ + "/second/twice.root", "second entry");
   searchpath[1] = "second/";
   Tandem t("t", "");
   EXPECT_EQ(mapTitle(t.open("twice.root")), "first entry");
}

TEST_F(Lookup, EmptyOrNullNameFindsNothingSilently)
{
   writeMapFile(dir_ + "/a.root", "a");
   Tandem t("t", "");
   t.fFilename[0] = "kept.root";
   TFile *f1 = reinterpret_cast<TFile *>(1), *f2 = f1;
   auto io = captureBoth([&] {
      f1 = t.open("");
      f2 = t.open(nullptr);
      t.select(0, "");
      t.select(0, nullptr);
   });
   EXPECT_EQ(io.first, "");
   EXPECT_EQ(io.second, "");
   EXPECT_EQ(f1, nullptr);
   EXPECT_EQ(f2, nullptr);
   EXPECT_EQ(t.fFilename[0], "kept.root");
}

TEST_F(Lookup, CurrentDirectoryIsLeftAlone)
{
   writeMapFile(dir_ + "/a.root", "a");
   std::ofstream(dir_ + "/junk.root") << "not a ROOT file\n";
   TDirectory *scratch = gROOT->mkdir("lookup_scratch");
   Tandem t("t", "");
   for (const char *name : {"a.root", "missing.root", "junk.root"}) {
      SCOPED_TRACE(name);
      scratch->cd();
      captureBoth([&] { t.open(name); });
      EXPECT_EQ(gDirectory, scratch);
   }
   gROOT->cd();
   gROOT->rmdir("lookup_scratch");
}

// A name that passes the existence test but is no ROOT file: the framework's
// own message, a null result, and select changes nothing.
TEST_F(Lookup, FoundButNotARootFile)
{
   std::ofstream(dir_ + "/junk.root") << "not a ROOT file\n";
   Tandem t("t", "");
   t.fFilename[0] = "kept.root";
   t.fImage[0] = raster("img");
   TFile *f = reinterpret_cast<TFile *>(1);
   auto io = captureBoth([&] {
      f = t.open("junk.root");
      t.select(0, "junk.root");
   });
   EXPECT_EQ(f, nullptr);
   EXPECT_EQ(io.first.find("Error in Tandem::open"), std::string::npos) << io.first;
   EXPECT_NE(io.second.find("junk.root"), std::string::npos) << io.second;
   EXPECT_EQ(t.fFilename[0], "kept.root");
   EXPECT_NE(t.fImage[0], nullptr);
}

TEST_F(Lookup, SelectDiscardsImageAndCleaningMaskOnly)
{
   writeMapFile(dir_ + "/a.root", "a");
   writeMapFile(dir_ + "/b.root", "b");
   Tandem t("t", "");
   t.fMask = raster("mask");
   t.fPolygon = {{1, 1}, {2, 3}};
   t.fMapname[0] = "hmu";
   t.shift(0, 0.5, -0.5);
   t.rotate(0, 10, 1);
   t.fFilename[1] = "other.root";
   t.fImage[1] = raster("img1");
   t.fClean[1] = raster("clean1");
   Raster *mask = t.fMask, *img1 = t.fImage[1], *clean1 = t.fClean[1];
   for (int round = 0; round < 2; ++round) { // the same file again still discards
      SCOPED_TRACE(round);
      t.fImage[0] = raster("img0");
      t.fClean[0] = raster("clean0");
      EXPECT_EQ(tst::captureStdout([&] { t.select(0, "a.root"); }), "");
      EXPECT_EQ(t.fFilename[0], "a.root");
      EXPECT_EQ(t.fImage[0], nullptr);
      EXPECT_EQ(t.fClean[0], nullptr);
      EXPECT_EQ(t.fMapname[0], "hmu");
      EXPECT_EQ(t.fXshift[0], 0.5);
      EXPECT_EQ(t.fYshift[0], -0.5);
      EXPECT_DOUBLE_EQ(t.fRotation[0], 10 * 0.017453292519943295);
      EXPECT_EQ(t.fMask, mask);
      EXPECT_EQ(t.fPolygon.size(), 2u);
      EXPECT_EQ(t.fImage[1], img1);
      EXPECT_EQ(t.fClean[1], clean1);
      EXPECT_EQ(t.fFilename[1], "other.root");
   }
   t.select(1, "b.root");
   EXPECT_EQ(t.fFilename[1], "b.root");
   EXPECT_EQ(t.fImage[1], nullptr);
   EXPECT_EQ(t.fClean[1], nullptr);
}

TEST_F(Lookup, FailedSelectChangesNothing)
{
   Tandem t("t", "");
   t.fFilename[1] = "kept.root";
   t.fImage[1] = raster("img");
   t.fClean[1] = raster("clean");
   Raster *img = t.fImage[1], *clean = t.fClean[1];
   nsearchpaths = 2;
   searchpath[1] = "nowhere/";
   EXPECT_EQ(tst::captureStdout([&] { t.select(1, "missing.root"); }),
             "Error in Tandem::open - unable to open input file missing.root\n");
   EXPECT_EQ(t.fFilename[1], "kept.root");
   EXPECT_EQ(t.fImage[1], img);
   EXPECT_EQ(t.fClean[1], clean);
}

// ---- the remote entry, served by a real XRootD server -----------------------

int freePort()
{
   int s = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   a.sin_port = 0;
   socklen_t len = sizeof a;
   int port = -1;
   if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
       getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      port = ntohs(a.sin_port);
   close(s);
   return port;
}

bool listening(int port)
{
   int s = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   a.sin_port = htons(port);
   bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
   close(s);
   return ok;
}

// One xrootd process for the whole suite, exporting a scratch tree that holds
// the results directory; stopped (its whole process group) at the end.
class Remote : public Lookup {
protected:
   static void SetUpTestSuite()
   {
      top_ = tst::tempDir();
      chmod(top_.c_str(), 0755); // the server may run as another user
      std::string exportRoot = top_ + "/export";
      results_ = exportRoot + kRemoteDir;
      fs::create_directories(results_);
      std::string run = top_ + "/run";
      fs::create_directories(run);
      bool asRoot = getuid() == 0; // xrootd refuses to run as root
      if (asRoot) {
         passwd *pw = getpwnam("nobody");
         if (pw && chown(run.c_str(), pw->pw_uid, pw->pw_gid) != 0)
            perror("chown");
      }
      port_ = freePort();
      std::string cfg = top_ + "/xrootd.cfg";
      std::ofstream(cfg) << "all.export /\n"
                         << "xrd.port " << port_ << "\n"
                         << "oss.localroot " << exportRoot << "\n"
                         << "all.adminpath " << run << "\n"
                         << "all.pidpath " << run << "\n";
      log_ = top_ + "/xrootd.log";
      // The server must load the system's XRootD libraries, not the ones that
      // come with ROOT (another version), so the library path is left out.
      std::vector<std::string> env;
      for (char **e = environ; *e; ++e)
         if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0)
            env.push_back(*e);
      std::vector<char *> envp;
      for (auto &e : env)
         envp.push_back(&e[0]);
      envp.push_back(nullptr);
      std::vector<std::string> args = {"xrootd", "-c", cfg, "-n", "tandemtest"};
      if (asRoot)
         args.insert(args.begin() + 1, {"-R", "nobody"});
      std::vector<char *> argv;
      for (auto &a : args)
         argv.push_back(&a[0]);
      argv.push_back(nullptr);
      pid_ = fork();
      if (pid_ == 0) {
         setpgid(0, 0);
         int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         dup2(fd, 1);
         dup2(fd, 2);
         if (chdir(run.c_str()) == 0)
            execvpe("xrootd", argv.data(), envp.data());
         _exit(127);
      }
      setpgid(pid_, pid_);
      for (int k = 0; k < 300 && !listening(port_); ++k) {
         int st;
         if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            break;
         }
         usleep(100000);
      }
   }
   static void TearDownTestSuite()
   {
      if (pid_ > 0) {
         kill(-pid_, SIGTERM);
         int st;
         for (int k = 0; k < 50 && waitpid(pid_, &st, WNOHANG) == 0; ++k)
            usleep(100000);
         kill(-pid_, SIGKILL);
         waitpid(pid_, &st, 0);
      }
      pid_ = -1;
   }
   void SetUp() override
   {
      Lookup::SetUp();
      ASSERT_GT(pid_, 0) << "xrootd (Debian package xrootd-server, see scripts/setup.sh) did not start:\n"
                         << tst::readFile(log_);
      ASSERT_TRUE(listening(port_));
      searchpath[1] = url(kRemoteDir);
   }
   // Files opened from the server are closed while it still runs.
   void TearDown() override
   {
      std::vector<TFile *> remote;
      for (TObject *o : *gROOT->GetListOfFiles())
         if (TString(o->GetName()).BeginsWith("root://"))
            remote.push_back(static_cast<TFile *>(o));
      for (TFile *f : remote) {
         f->Close();
         delete f;
      }
      Lookup::TearDown();
   }
   static std::string url(const std::string &path)
   {
      return "root://127.0.0.1:" + std::to_string(port_) + "/" + path;
   }
   static std::string top_, results_, log_;
   static int port_;
   static pid_t pid_;
};
std::string Remote::top_, Remote::results_, Remote::log_;
int Remote::port_ = -1;
pid_t Remote::pid_ = -1;

TEST_F(Remote, NameFoundOnlyOnTheServer)
{
   writeMapFile(results_ + "remote.root", "remote copy");
   Tandem t("t", "");
   t.fImage[1] = raster("img");
   auto io = captureBoth([&] { t.select(1, "remote.root"); });
   EXPECT_EQ(io.first, "");
   EXPECT_EQ(io.second, "");
   std::string full = url(std::string(kRemoteDir) + "remote.root");
   EXPECT_EQ(t.fFilename[1], full);
   EXPECT_EQ(t.fImage[1], nullptr);
   // the full URL is then found as passed, through entry 0 alone
   nsearchpaths = 1;
   TFile *f = t.open(t.fFilename[1]);
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(mapTitle(f), "remote copy");
}

TEST_F(Remote, LocalCopyIsPreferred)
{
   writeMapFile(results_ + "both.root", "remote copy");
   writeMapFile(dir_ + "/both.root", "local copy");
   Tandem t("t", "");
   TFile *f = t.open("both.root");
   ASSERT_NE(f, nullptr);
   EXPECT_STREQ(f->GetName(), "both.root");
   EXPECT_EQ(mapTitle(f), "local copy");
}

TEST_F(Remote, OneEntryDoesNotAskTheServer)
{
   writeMapFile(results_ + "serveronly.root", "remote copy");
   nsearchpaths = 1;
   Tandem t("t", "");
   EXPECT_EQ(tst::captureStdout([&] { t.select(0, "serveronly.root"); }),
             "Error in Tandem::open - unable to open input file serveronly.root\n");
   EXPECT_TRUE(t.fFilename[0].IsNull());
}

TEST_F(Remote, MissingRemoteFileFailsQuietly)
{
   Tandem t("t", "");
   TFile *f = reinterpret_cast<TFile *>(1);
   auto io = captureBoth([&] { f = t.open("absent.root"); });
   EXPECT_EQ(f, nullptr);
   EXPECT_EQ(io.first, "Error in Tandem::open - unable to open input file absent.root\n");
   EXPECT_EQ(io.second, "");
}

// The existence test asks the server about the file without reading it: a
// file that exists but cannot be read passes it, and only the framework's
// open then fails.
TEST_F(Remote, ExistenceIsAskedNotOpened)
{
   std::string path = results_ + "sealed.root";
   writeMapFile(path, "sealed");
   chmod(path.c_str(), 0);
   Tandem t("t", "");
   TDirectory *before = gDirectory;
   TFile *f = reinterpret_cast<TFile *>(1);
   auto io = captureBoth([&] { f = t.open("sealed.root"); });
   EXPECT_EQ(f, nullptr);
   EXPECT_EQ(io.first.find("unable to open input file"), std::string::npos) << io.first;
   EXPECT_NE(io.second, "");
   EXPECT_EQ(gDirectory, before);
}

TEST_F(Remote, RemoteOpenLeavesCurrentDirectory)
{
   writeMapFile(results_ + "dir.root", "remote copy");
   TDirectory *scratch = gROOT->mkdir("remote_scratch");
   scratch->cd();
   Tandem t("t", "");
   TFile *f = t.open("dir.root");
   EXPECT_NE(f, nullptr);
   EXPECT_EQ(gDirectory, scratch);
   gROOT->cd();
   gROOT->rmdir("remote_scratch");
}

// A host that refuses or does not exist fails with the message of open (the
// timeouts keep it to a few seconds; the test's own time limit guards that).
TEST_F(Remote, UnreachableHosts)
{
   int closed = tst::closedPort();
   ASSERT_GT(closed, 0);
   for (std::string entry : {"root://127.0.0.1:" + std::to_string(closed) + "/" + kRemoteDir,
                             std::string("root://no-such-host.invalid/") + kRemoteDir}) {
      SCOPED_TRACE(entry);
      searchpath[1] = entry;
      Tandem t("t", "");
      TFile *f = reinterpret_cast<TFile *>(1);
      auto io = captureBoth([&] { f = t.open("remote.root"); });
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(io.first, "Error in Tandem::open - unable to open input file remote.root\n");
   }
}

// The short timeouts bound the lookup only: after lookups that found a file
// on the server, found none there and met a refusing host, XrdCl's settings
// are the session's own again (here values other than XrdCl's defaults), and
// the library has put no XRD_* variable into the process's environment.
TEST_F(Remote, LookupLeavesTheClientsTimeoutsAsTheyWere)
{
   const char *const keys[] = {"ConnectionWindow", "ConnectionRetry", "RequestTimeout", "StreamTimeout"};
   const char *const shell[] = {"XRD_CONNECTIONWINDOW", "XRD_CONNECTIONRETRY", "XRD_REQUESTTIMEOUT",
                                "XRD_STREAMTIMEOUT", "XRD_TIMEOUTRESOLUTION"};
   for (const char *v : shell)
      if (std::getenv(v))
         GTEST_SKIP() << v << " is set in the environment, which XrdCl lets win";
   XrdCl::Env *env = XrdCl::DefaultEnv::GetEnv();
   int saved[4];
   for (int k = 0; k < 4; ++k)
      ASSERT_TRUE(env->GetInt(keys[k], saved[k])) << keys[k];
   const int session[4] = {77, 3, 321, 44};
   for (int k = 0; k < 4; ++k)
      ASSERT_TRUE(env->PutInt(keys[k], session[k])) << keys[k];
   writeMapFile(results_ + "timeouts.root", "remote copy");
   const int closed = tst::closedPort();
   ASSERT_GT(closed, 0);
   const std::string served = searchpath[1];
   const std::string refusing = "root://127.0.0.1:" + std::to_string(closed) + "/" + kRemoteDir;
   const std::pair<std::string, const char *> lookups[] = {
      {served, "timeouts.root"}, {served, "absent.root"}, {refusing, "timeouts.root"}};
   for (const auto &l : lookups) {
      searchpath[1] = l.first;
      Tandem t("t", "");
      TFile *f = nullptr;
      captureBoth([&] { f = t.open(l.second); });
      EXPECT_EQ(f != nullptr, l.first == served && std::string(l.second) == "timeouts.root") << l.first << l.second;
   }
   searchpath[1] = served;
   for (int k = 0; k < 4; ++k) {
      int now = -1;
      EXPECT_TRUE(env->GetInt(keys[k], now)) << keys[k];
      EXPECT_EQ(now, session[k]) << keys[k];
      env->PutInt(keys[k], saved[k]);
   }
   for (const char *v : shell)
      EXPECT_EQ(std::getenv(v), nullptr) << v;
}

} // namespace

// A lookup that asks an XRootD server starts XrdCl's threads (pollers, its
// task manager) with the signals sent to the process (a child's SIGCHLD,
// SIGALRM, SIGINT, ...) blocked, so that ROOT's handlers never run on them:
// one that ran on a poller while the process exited found ROOT's handlers
// torn down. The session's own mask is left as it was.
TEST_F(Lookup, RemoteLookupKeepsTheProcessSignalsOffXrootdThreads)
{
   sigset_t before;
   ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
   const int closed = tst::closedPort();
   ASSERT_GT(closed, 0);
   searchpath[1] = "root://127.0.0.1:" + std::to_string(closed) + "//nowhere/";
   nsearchpaths = 2;
   {
      Tandem t("t", "");
      captureBoth([&] { t.select(0, "absent.root"); });
   }
   sigset_t after;
   ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
   for (int sig = 1; sig < 32; ++sig)
      EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << "signal " << sig;
   // every thread but this one: XrdCl's (and any other the library started)
   std::vector<std::string> others;
   if (DIR *d = opendir("/proc/self/task")) {
      const std::string self = std::to_string(getpid());
      while (dirent *e = readdir(d))
         if (e->d_name[0] != '.' && self != e->d_name)
            others.push_back(e->d_name);
      closedir(d);
   }
   ASSERT_FALSE(others.empty()) << "the remote lookup starts XrdCl's threads";
   for (const std::string &tid : others) {
      std::ifstream status("/proc/self/task/" + tid + "/status");
      unsigned long long mask = 0;
      bool read = false;
      for (std::string line; std::getline(status, line);)
         if (line.rfind("SigBlk:", 0) == 0) {
            mask = std::stoull(line.substr(7), nullptr, 16);
            read = true;
         }
      if (!read)
         continue; // a thread that ended meanwhile
      for (int sig : {SIGCHLD, SIGALRM, SIGINT, SIGTERM, SIGPIPE, SIGUSR2, SIGWINCH, SIGURG})
         EXPECT_EQ((mask >> (sig - 1)) & 1ULL, 1ULL) << "thread " << tid << ", signal " << sig;
   }
}
