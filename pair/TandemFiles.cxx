// The members' input files: lookup along the location prefixes, one open
// file per name, and closing what no pair needs any more.
#include "TandemFiles.h"
#include "Tandem.h"
#include "Threads.h"

#include <TDirectory.h>
#include <TError.h>
#include <TFile.h>
#include <TList.h>
#include <TROOT.h>
#include <TSystem.h>

#include <XrdCl/XrdClConstants.hh>
#include <XrdCl/XrdClDefaultEnv.hh>
#include <XrdCl/XrdClEnv.hh>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <vector>

namespace tandem_detail {

namespace {

// What identifies a local file on disk, to notice that it was replaced.
struct DiskId {
   dev_t dev = 0;
   ino_t ino = 0;
   off_t size = 0;
   time_t mtime = 0;
   long mtimeNs = 0;
   bool operator==(const DiskId &o) const
   {
      return dev == o.dev && ino == o.ino && size == o.size && mtime == o.mtime && mtimeNs == o.mtimeNs;
   }
};

bool diskId(const std::string &name, DiskId &id)
{
   struct stat st;
   if (stat(name.c_str(), &st) != 0)
      return false;
   id.dev = st.st_dev;
   id.ino = st.st_ino;
   id.size = st.st_size;
   id.mtime = st.st_mtim.tv_sec;
   id.mtimeNs = st.st_mtim.tv_nsec;
   return true;
}

// A file this module opened.
struct Kept {
   std::string candidate; // the name tested and opened
   TFile *file;           // valid only while it is in gROOT's list of files
   std::string name;      // the file's own name (GetName) when it was opened
   bool local;
   DiskId id;
};

// Never destroyed: pairs may outlive static destruction order.
struct Registry {
   std::vector<Kept> kept;
   std::set<const Tandem *> pairs;
};
Registry &registry()
{
   static Registry *r = new Registry;
   return *r;
}

bool isRemote(const std::string &candidate)
{
   return candidate.compare(0, 7, "root://") == 0 || candidate.compare(0, 8, "xroot://") == 0;
}

// Runs fn with ROOT's messages below kFatal silenced.
template <class F>
auto quietly(F fn)
{
   const Int_t saved = gErrorIgnoreLevel;
   gErrorIgnoreLevel = std::max(saved, Int_t(kFatal));
   auto r = fn();
   gErrorIgnoreLevel = saved;
   return r;
}

std::string expanded(const std::string &candidate)
{
   TString s(candidate.c_str());
   const bool failed = quietly([&] { return gSystem->ExpandPathName(s); });
   return failed ? candidate : std::string(s.Data());
}

// XRootD's own defaults keep retrying a host that refuses or never answers
// for minutes, which would freeze the prompt in the middle of a file lookup.
// While one of these lives, XrdCl's settings are short, so that the lookup's
// existence test gives up after a few seconds; the settings in force before
// are put back when it ends, so other streams of the process keep their own.
// Settings the user gave in the environment (XRD_*) win: XrdCl refuses to
// override them. XrdCl reads a connection's window, retries and stream
// timeout when it first connects to a host, the request timeout for each
// request, and the check interval once, when its timer starts (on the
// process's first XRootD request, normally this lookup): that interval only
// checks the timeouts more often and shortens none.
class ShortXrootdTimeouts {
public:
   ShortXrootdTimeouts()
   {
      XrdCl::Env *env = XrdCl::DefaultEnv::GetEnv();
      for (const Setting &s : kSettings) {
         int before = s.xrootdDefault;
         env->GetInt(s.key, before);
         if (env->PutInt(s.key, s.value))
            fChanged.emplace_back(s.key, before);
      }
   }
   ~ShortXrootdTimeouts()
   {
      XrdCl::Env *env = XrdCl::DefaultEnv::GetEnv();
      for (const auto &c : fChanged)
         env->PutInt(c.first, c.second);
   }
   ShortXrootdTimeouts(const ShortXrootdTimeouts &) = delete;
   ShortXrootdTimeouts &operator=(const ShortXrootdTimeouts &) = delete;

private:
   struct Setting {
      const char *key;
      int value, xrootdDefault;
   };
   static constexpr Setting kSettings[] = {
      {"ConnectionWindow", 2, XrdCl::DefaultConnectionWindow},  // seconds to wait for one connection attempt
      {"ConnectionRetry", 1, XrdCl::DefaultConnectionRetry},    // attempts per host
      {"RequestTimeout", 5, XrdCl::DefaultRequestTimeout},      // seconds for one request to be answered
      {"StreamTimeout", 5, XrdCl::DefaultStreamTimeout},        // seconds of silence on an open stream
      {"TimeoutResolution", 1, XrdCl::DefaultTimeoutResolution} // how often the timeouts above are checked
   };
   std::vector<std::pair<std::string, int>> fChanged; // what was changed, and its value before
};

// Whether a file exists under candidate, printing nothing. Locally only a
// regular file counts, so that a FIFO cannot block the test; a remote
// candidate is asked of its XRootD server (a stat, without opening it).
bool exists(const std::string &candidate)
{
   if (!isRemote(candidate)) {
      struct stat st;
      return stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode);
   }
   FileStat_t st;
   // XrdCl starts its threads (pollers, task manager) at the first request,
   // and they inherit the caller's mask: with the process's signals blocked
   // meanwhile, ROOT's handlers never run on them (one that ran on a poller
   // while the process exited found ROOT's handlers torn down). A signal
   // arriving in the meantime waits until the lookup ends.
   const image::SignalsBlocked quiet;
   const ShortXrootdTimeouts shortTimeouts;
   return quietly([&] { return gSystem->GetPathInfo(candidate.c_str(), st); }) == 0;
}

bool rootAlive()
{
   return ROOT::Internal::gROOTLocal != nullptr && gROOT->GetListOfFiles() != nullptr;
}

bool inRootList(const TFile *f)
{
   for (TObject *o : *gROOT->GetListOfFiles())
      if (o == f)
         return true;
   return false;
}

// An open file of ROOT's list named `name`, or null.
TFile *openByName(const std::string &name)
{
   for (TObject *o : *gROOT->GetListOfFiles()) {
      auto *f = dynamic_cast<TFile *>(o);
      if (f && name == f->GetName() && f->IsOpen() && !f->IsZombie())
         return f;
   }
   return nullptr;
}

// Whether the file a record names is still the open one: in ROOT's list
// (not closed and deleted by someone else) and under the record's name (not
// another file that took the same address since).
bool alive(const Kept &k)
{
   return inRootList(k.file) && k.name == k.file->GetName();
}

void closeKept(std::vector<Kept>::iterator k)
{
   if (alive(*k)) {
      TDirectory::TContext keep;
      k->file->Close();
      delete k->file;
   }
   registry().kept.erase(k);
}

// The file to hand back for candidate, if one is open and still current.
TFile *reuse(const std::string &candidate)
{
   auto &kept = registry().kept;
   for (auto k = kept.begin(); k != kept.end(); ++k) {
      if (k->candidate != candidate)
         continue;
      if (!alive(*k)) { // closed by someone else
         kept.erase(k);
         break;
      }
      DiskId now;
      if (k->local && !(diskId(candidate, now) && now == k->id)) { // replaced on disk
         closeKept(k);
         break;
      }
      return k->file;
   }
   return openByName(candidate);
}

} // namespace

InputLookup OpenInput(const char *name)
{
   InputLookup r;
   if (!name || !*name)
      return r;
   r.fStatus = InputStatus::kMissing;
   const int n = nsearchpaths < 2 ? nsearchpaths : 2;
   for (int k = 0; k < n && r.fName.empty(); ++k) {
      const std::string candidate = expanded(searchpath[k] + name);
      if (exists(candidate))
         r.fName = candidate;
   }
   if (r.fName.empty())
      return r;
   if ((r.fFile = reuse(r.fName))) {
      r.fStatus = InputStatus::kOpen;
      return r;
   }
   Kept k{r.fName, nullptr, "", !isRemote(r.fName), {}};
   if (k.local)
      diskId(r.fName, k.id);
   {
      TDirectory::TContext ctx; // gDirectory is restored however the open goes
      // a remote open may start XrdCl's threads (see exists)
      std::unique_ptr<image::SignalsBlocked> quiet(k.local ? nullptr : new image::SignalsBlocked);
      k.file = TFile::Open(r.fName.c_str());
   }
   if (!k.file) {
      r.fStatus = InputStatus::kUnreadable;
      return r;
   }
   k.name = k.file->GetName();
   registry().kept.push_back(k);
   r.fFile = k.file;
   r.fStatus = InputStatus::kOpen;
   return r;
}

void ReleaseInput(const TString &name)
{
   if (name.IsNull() || !rootAlive())
      return;
   for (const Tandem *t : registry().pairs)
      if (t->fFilename[0] == name || t->fFilename[1] == name)
         return;
   auto &kept = registry().kept;
   for (auto k = kept.begin(); k != kept.end(); ++k)
      if (name == k->name.c_str() || name == k->candidate.c_str()) {
         closeKept(k);
         return;
      }
}

void RegisterPair(const Tandem *t)
{
   registry().pairs.insert(t);
}

void UnregisterPair(const Tandem *t)
{
   registry().pairs.erase(t);
}

} // namespace tandem_detail
