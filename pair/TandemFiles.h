// The members' input files: finding a name along the location prefixes,
// opening it once and keeping it while a pair needs it. Prints nothing of its
// own (a failed open prints only ROOT's messages); the pair's methods say what
// failed.
#ifndef TANDEM_TANDEMFILES_H
#define TANDEM_TANDEMFILES_H

#include <TString.h>

#include <string>

class TFile;
class Tandem;

namespace tandem_detail {

/// What a lookup found.
enum class InputStatus {
   kNoName,     // null or empty name: nothing was looked for
   kMissing,    // no candidate exists
   kUnreadable, // a candidate exists but ROOT could not open it as a ROOT file
   kOpen        // fFile is the open file
};

struct InputLookup {
   InputStatus fStatus = InputStatus::kNoName;
   TFile *fFile = nullptr; // the open file (kOpen only); it stays open
   std::string fName;      // the candidate found (kUnreadable, kOpen)
};

/// Looks name up along searchpath (entries 0 .. nsearchpaths - 1, at most
/// 2): each candidate searchpath[k] + name is expanded once as TFile::Open
/// expands names ($VAR, $(VAR), ~, ~user: TSystem::ExpandPathName) and the
/// expanded name is what is tested and opened. A local candidate passes
/// when it is a regular file (stat; a FIFO, a device or a directory never
/// passes, so the test cannot block), a root:// or xroot:// one when its
/// server knows the file; the test prints nothing. The first that passes is
/// taken. When a file of that name is already open in ROOT's list of files
/// it is handed back (a file this module opened is opened again when the
/// file on disk was replaced since: another inode, size or time); otherwise
/// it is opened read-only with TFile::Open. gDirectory is left as it was.
///   InputLookup in = OpenInput("sample.root");
///   if (in.fStatus == InputStatus::kOpen) in.fFile->Get("hmu");
InputLookup OpenInput(const char *name);

/// Tells that a pair no longer uses the input file `name` (a member's
/// former fFilename). When no living pair names it in fFilename any more
/// and this module opened it, the file is closed and deleted. Files opened
/// by others (a user's TFile of the same name) are never closed here.
void ReleaseInput(const TString &name);

/// The living pairs, whose fFilename fields keep files open: every
/// constructor registers its pair, the destructor unregisters it.
void RegisterPair(const Tandem *t);
void UnregisterPair(const Tandem *t);

} // namespace tandem_detail

#endif
