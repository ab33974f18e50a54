// Map production: a member's named map, read from its input file, put on the
// common grid with the member's cleaning mask, transform and the display mask,
// and kept as the member's current image, which also serves as a cache for
// repeated requests of the same map.
#include "Tandem.h"
#include "Raster.h"
#include "TandemMaps.h"
#include "TandemConsole.h"
#include "TandemRecord.h"
#include "MaskOps.h"
#include "TandemFiles.h"
#include "CommonGrid.h"
#include "MemoryProbe.h"
#include "Messages.h"
#include "Threads.h"

#include <TAxis.h>
#include <TDirectory.h>
#include <TFile.h>
#include <TH2.h>
#include <TH2D.h>
#include <TBufferFile.h>
#include <TH2Poly.h>
#include <TKey.h>
#include <TList.h>
#include <TROOT.h>
#include <TSystem.h>
#include <TUUID.h>
#include <RZip.h>
#ifdef TANDEM_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/mman.h>

using analysis::CommonGrid;
using tandem_detail::InputLookup;
using tandem_detail::InputStatus;
using tandem_detail::error;
using tandem_detail::toDoubles;
using tandem_detail::warning;

namespace {

/// Access to the cell count of a histogram (TH1::fNcells, protected), for
/// handing a template's settings to a new map without its contents.
struct CellCount : TH1 {
   static Int_t TH1::*member() { return &CellCount::fNcells; }
};

/// An array of n zeros, made with new[] (as TArrayD makes its own), from
/// `cells` when it holds n already (the array of an image of the same grid
/// being replaced, whose memory is mapped already) or new; cleared on
/// several threads, since the first touch of a fresh array of 92 MB costs
/// some 20,000 page faults.
double *zeros(Long64_t n, std::unique_ptr<double[]> cells)
{
   double *a = cells ? cells.release() : new double[n];
   constexpr Long64_t kPiece = 1 << 20;
   const int pieces = (int)((n + kPiece - 1) / kPiece);
   image::ParallelFor(pieces, image::ThreadsFor(pieces, 4), [a, n](int k) {
      const Long64_t from = k * kPiece, to = std::min(n, from + kPiece);
      std::memset(a + from, 0, sizeof(double) * (to - from));
   });
   return a;
}

/// The new image of map production: a detached map with the settings of
/// the grid template (a TH2D named "hmap", title "", on the common grid of
/// t) and every content 0, as Raster(template) makes it. The template is
/// made with one bin each way and then given the grid's axes (the calls
/// TH2D's constructor makes), so that neither it nor the copy needs an
/// array of the grid's size besides the image's own (zeros(n, cells)).
std::unique_ptr<Raster> gridImage(const Tandem &t, const CommonGrid &grid, std::unique_ptr<double[]> cells)
{
   TDirectory::TContext detached(nullptr);
   TH2D templ("hmap", "", 1, t.fXrange[0], t.fXrange[1], 1, t.fYrange[0], t.fYrange[1]);
   templ.SetDirectory(nullptr);
   templ.GetXaxis()->Set(grid.Nx(), t.fXrange[0], t.fXrange[1]);
   templ.GetYaxis()->Set(grid.Ny(), t.fYrange[0], t.fYrange[1]);
   const Long64_t n = (Long64_t(grid.Nx()) + 2) * (Long64_t(grid.Ny()) + 2);
   // The image is made from the template with its few cells hidden (so
   // that ROOT copies no contents), then gets the grid's cells.
   TArrayD &own = templ;
   double *few = own.fArray;
   const Int_t nfew = own.fN, cellsBefore = templ.*CellCount::member();
   own.fArray = nullptr;
   own.fN = 0;
   templ.*CellCount::member() = 0;
   std::unique_ptr<Raster> image;
   try {
      image = std::make_unique<Raster>(templ);
   } catch (...) {
      own.fArray = few;
      own.fN = nfew;
      templ.*CellCount::member() = cellsBefore;
      throw;
   }
   own.fArray = few;
   own.fN = nfew;
   templ.*CellCount::member() = cellsBefore;
   (*image).*CellCount::member() = (Int_t)n;
   image->Adopt((Int_t)n, zeros(n, std::move(cells)));
   image->Sumw2(kFALSE);
   image->SetDirectory(nullptr);
   return image;
}

/// The content array of `image` when it holds exactly n cells, taken from
/// it (the image is left with none, to be deleted); null otherwise.
std::unique_ptr<double[]> takeCells(Raster *image, Long64_t n)
{
   if (!image)
      return nullptr;
   TArrayD &a = *image;
   if (!a.fArray || a.fN != n)
      return nullptr;
   std::unique_ptr<double[]> cells(a.fArray);
   a.fArray = nullptr;
   a.fN = 0;
   (*image).*CellCount::member() = 0;
   return cells;
}

// The image of the map `work` (member i's raw map, read for this production
// and changed by it) for member i of t on `grid`: the cleaning mask, the
// resampling, the member's transform, the display mask, the texts and the
// lift of the lowest content to 0. May throw std::bad_alloc.
std::unique_ptr<Raster> imageOf(const Tandem &t, int i, Raster &work, const CommonGrid &grid,
                                std::unique_ptr<double[]> cells)
{
   // Temporaries are kept out of the current directory, where they would
   // displace a user's object of the same name.
   TDirectory::TContext detached(nullptr);
   work.SetDirectory(nullptr);
   if (t.fClean[i])
      work.Mask(t.fClean[i], 0, 0.0);

   std::unique_ptr<Raster> image = gridImage(t, grid, std::move(cells));
   image->SetName(work.GetName());
   image->SetTitle(work.GetTitle());

   image->Resample(&work);
   if (std::fabs(t.fSkew[i]) > 0.01)
      warning("getmap", "plotting with skew is not currently supported, ignoring x/y skew=%lf", t.fSkew[i]);
   analysis::ProduceThrough(*image, tandem_detail::transformOf(t, i));
   if (t.fMask)
      image->Mask(t.fMask, 0, 0.0);

   image->GetXaxis()->SetTitle(work.GetXaxis()->GetTitle());
   image->GetYaxis()->SetTitle(work.GetYaxis()->GetTitle());
   image->GetYaxis()->SetTitleOffset(work.GetYaxis()->GetTitleOffset());
   image->SetContour(100);
   double lowest = 0;
   if (analysis::LiftToZero(*image, &lowest) == analysis::Lift::kKept)
      warning("getmap", "every pixel of %s holds %g: kept as it is, since moving the lowest content to 0 would "
                        "blank the image",
              work.GetName(), lowest);
   return image;
}

// Builds member i's image of the map n and stores it in t.fImage[i] (which
// must be empty), in the array `cells` when it has the grid's size. Returns
// false, with t unchanged, when the grid cannot be had, the file cannot be
// opened or the map cannot be read or made.
bool produce(Tandem &t, int i, const TString &n, std::unique_ptr<double[]> cells)
{
   CommonGrid grid;
   std::string why;
   if (!CommonGrid::Of(t.fResol, t.fXrange, t.fYrange, CommonGrid::kProductionMaps, &grid, &why)) {
      error("getmap", "%s", why.c_str());
      return false;
   }
   TFile *file = tandem_detail::memberFile(t, i, "getmap");
   if (!file)
      return false;
   try {
      std::unique_ptr<Raster> source = tandem_detail::readRaster(file, n, "getmap");
      if (!source)
         return false;
      const Long64_t need = 2 * sizeof(double) * ((Long64_t(source->GetNbinsX()) + 2) * (source->GetNbinsY() + 2));
      const Long64_t available = analysis::MemoryAvailable();
      if (available >= 0 && need > available) {
         error("getmap", "map %s of %d x %d pixels needs %s of memory to be worked on, only %s available", n.Data(),
               source->GetNbinsX(), source->GetNbinsY(), analysis::FormatBytes(double(need)).c_str(),
               analysis::FormatBytes(double(available)).c_str());
         return false;
      }
      std::unique_ptr<Raster> image = imageOf(t, i, *source, grid, std::move(cells));
      t.fMapname[i] = n;
      t.fImage[i] = image.release();
      return true;
   } catch (const std::bad_alloc &) {
      error("getmap", "out of memory while producing map %s of member %d on the grid of %d x %d pixels", n.Data(),
            i + 1, grid.Nx(), grid.Ny());
      return false;
   }
}

// The caller's copy of a stored image; null (after an error line) when it
// cannot be had.
Raster *copyOf(const Raster &image)
{
   try {
      return new Raster(image);
   } catch (const std::bad_alloc &) {
      error("getmap", "out of memory while copying map %s", image.GetName());
      return nullptr;
   }
}

} // namespace

bool Tandem::storeImage(int i, const char *name)
{
   if (!checkMember("getmap", i))
      return false;
   TString n;
   std::unique_ptr<double[]> cells;
   if (name) {
      if (fMapname[i] == name) {
         if (fImage[i])
            return true;
      } else {
         // the image being replaced lends its array to the next one
         cells = takeCells(fImage[i], (Long64_t(fResol[0]) + 2) * (Long64_t(fResol[1]) + 2));
         discardImage(i);
      }
      n = name;
   } else {
      if (fImage[i])
         return true;
      if (fMapname[i].IsNull()) {
         error("getmap", "map name is missing!");
         return false;
      }
      n = fMapname[i];
   }
   return produce(*this, i, n, std::move(cells));
}

Raster *Tandem::getmap(int i, const char *name)
{
   if (!storeImage(i, name))
      return nullptr;
   return copyOf(*fImage[i]);
}

// ---- Helpers shared with the other parts of the pair ------------------------

namespace tandem_detail {

TFile *memberFile(const Tandem &t, int i, const char *method, std::string *unreadable)
{
   const InputLookup in = OpenInput(t.fFilename[i]);
   if (in.fStatus == InputStatus::kMissing)
      error("open", "unable to open input file %s", t.fFilename[i].Data());
   if (in.fStatus == InputStatus::kUnreadable) {
      if (unreadable)
         *unreadable = in.fName;
      else
         error(method, "unable to read input file %s as a ROOT file", in.fName.c_str());
   }
   return in.fFile;
}

namespace {

/// A buffer of n bytes for a map's record, mapped from the system with
/// transparent huge pages asked for (where the system grants them on
/// request): a fresh buffer of 90 MB otherwise costs some 20,000 page
/// faults, about 0.1 s, before a byte is read into it.
class RecordBuffer {
public:
   explicit RecordBuffer(size_t n) : fSize(n)
   {
      void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED)
         throw std::bad_alloc();
      fData = static_cast<char *>(p);
#ifdef MADV_HUGEPAGE
      madvise(p, n, MADV_HUGEPAGE);
#endif
   }
   ~RecordBuffer() { munmap(fData, fSize); }
   RecordBuffer(const RecordBuffer &) = delete;
   RecordBuffer &operator=(const RecordBuffer &) = delete;
   char *data() const { return fData; }
   unsigned char *bytes() const { return reinterpret_cast<unsigned char *>(fData); }

private:
   char *fData;
   size_t fSize;
};

/// One compressed block of a record: where it starts in the record, where
/// its bytes go in the object's buffer, and both sizes.
struct Block {
   long from, to;
   int nin, nout;
};

} // namespace

bool haveFastInflate()
{
#ifdef TANDEM_HAVE_LIBDEFLATE
   return true;
#else
   return false;
#endif
}

bool inflateBlock(const unsigned char *block, int nin, unsigned char *out, int nout)
{
#ifdef TANDEM_HAVE_LIBDEFLATE
   // ROOT's block header: "ZL", the method (8, deflate), then the sizes of
   // the compressed data and of the output, 3 bytes each, little-endian.
   constexpr int kHeader = 9;
   if (!block || !out || nin <= kHeader + 6 || nout <= 0 || block[0] != 'Z' || block[1] != 'L' || block[2] != 8)
      return false;
   const long inSize = block[3] | (block[4] << 8) | ((long)block[5] << 16);
   const long outSize = block[6] | (block[7] << 8) | ((long)block[8] << 16);
   if (inSize != nin - kHeader || outSize != nout)
      return false;
   // The data are a zlib stream: its 2-byte header (deflate, a window of at
   // most 32 kB, no preset dictionary, a multiple of 31), the deflate
   // stream, and the adler32 of the output, which libdeflate checks.
   const unsigned cmf = block[kHeader], flg = block[kHeader + 1];
   if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (flg & 0x20) || ((cmf << 8) | flg) % 31 != 0)
      return false;
   // A decompressor is some 10 kB, small beside a block (up to 16 MB): one
   // per call keeps the threads that decompress side by side apart.
   libdeflate_decompressor *d = libdeflate_alloc_decompressor();
   if (!d)
      return false;
   size_t got = 0;
   const libdeflate_result r =
      libdeflate_zlib_decompress(d, block + kHeader, (size_t)(nin - kHeader), out, (size_t)nout, &got);
   libdeflate_free_decompressor(d);
   return r == LIBDEFLATE_SUCCESS && got == (size_t)nout;
#else
   (void)block, (void)nin, (void)out, (void)nout;
   return false;
#endif
}

namespace {

/// The algorithms whose decompression keeps no state between calls, so
/// that blocks can be decompressed side by side: zlib, LZMA, LZ4, ZSTD.
bool independentBlock(const unsigned char *header)
{
   const char a = (char)header[0], b = (char)header[1];
   return (a == 'Z' && b == 'L') || (a == 'X' && b == 'Z') || (a == 'L' && b == '4') || (a == 'Z' && b == 'S');
}

/// A TH2D record read from its file with its compressed blocks (ROOT cuts
/// a record into blocks of at most 16 MB) being decompressed on other
/// threads: a 3400 x 3400 map is six blocks, about 1.5 s on one core. Made
/// by Start on the calling thread, which reads the file; Finish waits for
/// the blocks and streams the object into a map, on the calling thread too.
class PendingRecord {
public:
   /// Null, with nothing printed, when the record of `key` is not
   /// compressed, not in independent blocks, or cannot be read.
   static std::unique_ptr<PendingRecord> Start(TFile &file, const TKey &key)
   {
      const int keylen = key.GetKeylen(), nbytes = key.GetNbytes(), objlen = key.GetObjlen();
      if (keylen <= 0 || objlen <= nbytes - keylen || nbytes <= keylen || objlen <= 0)
         return nullptr;
      std::unique_ptr<PendingRecord> p(new PendingRecord(file, key));
      p->fRecord = std::make_unique<RecordBuffer>(nbytes);
      if (file.ReadBuffer(p->fRecord->data(), key.GetSeekKey(), nbytes))
         return nullptr;
      long from = keylen, to = keylen;
      constexpr long kHeader = 9; // ROOT's block header
      while (to < keylen + (long)objlen) {
         if (from + kHeader > nbytes || !independentBlock(p->fRecord->bytes() + from))
            return nullptr;
         int nin = 0, nout = 0;
         if (R__unzip_header(&nin, p->fRecord->bytes() + from, &nout) != 0 || nin <= kHeader || nout <= 0 ||
             from + nin > nbytes || to + nout > keylen + (long)objlen)
            return nullptr;
         p->fBlocks.push_back({from, to, nin, nout});
         from += nin;
         to += nout;
      }
      p->fObject = std::make_unique<RecordBuffer>(keylen + (size_t)objlen);
      std::memcpy(p->fObject->data(), p->fRecord->data(), keylen);
      PendingRecord *self = p.get();
      auto prepare = [self] {
         self->unzipAll();
         self->fRecord.reset();
         if (self->fWhole)
            self->prepareCells();
      };
      try {
         const image::SignalsBlocked quiet; // the process's signals stay off the worker
         p->fWorker = std::thread(prepare);
      } catch (...) { // no thread (std::system_error) or no memory for it: done here
         prepare();
      }
      return p;
   }

   ~PendingRecord()
   {
      wait();
      delete[] fCells;
   }
   PendingRecord(const PendingRecord &) = delete;
   PendingRecord &operator=(const PendingRecord &) = delete;

   /// The member whose map this is, when ReadAhead or ReadAheadMaps read
   /// it (-1 for ReadMapsTogether).
   int fMember = -1;

   /// The bytes held: the record and the object's decompressed buffer.
   Long64_t Bytes() const { return (Long64_t)fNbytes + fKeylen + fObjlen; }

   /// True when this is the record of key in file: the same open file (the
   /// same object, still in ROOT's list of files, with the identifier that
   /// ROOT wrote into it, so that another file opened later at the address
   /// of one closed since is not taken for it) and the same key (place,
   /// sizes, cycle and date). The file read from is only compared, never
   /// used: it may have been closed and deleted since.
   bool Of(const TFile &file, const TKey &key) const
   {
      return &file == fFile && file.GetUUID() == fUUID && key.GetSeekKey() == fSeek && key.GetNbytes() == fNbytes &&
             key.GetObjlen() == fObjlen && key.GetKeylen() == fKeylen && key.GetCycle() == fCycle &&
             key.GetDatime().Get() == fDatime && inRootList(file);
   }

   /// Streams the record into `into` as TKey::ReadObj would (the same bytes,
   /// the same streamer), with `file` (the open file the record is of, see
   /// Of) as the buffer's parent. False, `into` untouched, when a block
   /// could not be decompressed.
   bool Finish(TFile &file, TH2D &into)
   {
      wait();
      fRecord.reset();
      if (!fWhole)
         return false;
      if (fCells) {
         // the contents' array, its pages mapped already, which the
         // streamer keeps when the record's array has its size
         into.TArrayD::Adopt(fNcells, fCells);
         fCells = nullptr;
      }
      TBufferFile buffer(TBuffer::kRead, fKeylen + fObjlen, fObject->data(), kFALSE);
      buffer.SetParent(&file);
      buffer.SetBufferOffset(sizeof(Int_t));
      const Version_t keyVersion = buffer.ReadVersion();
      buffer.SetBufferOffset(fKeylen);
      if (keyVersion > 1)
         buffer.MapObject(&into, TH2D::Class());
      into.TH2D::Streamer(buffer);
      if (gROOT->GetForceStyle())
         into.UseCurrentStyle();
      return true;
   }

private:
   PendingRecord(TFile &file, const TKey &key)
      : fFile(&file), fUUID(file.GetUUID()), fSeek(key.GetSeekKey()), fNbytes(key.GetNbytes()),
        fKeylen(key.GetKeylen()), fObjlen(key.GetObjlen()), fCycle(key.GetCycle()), fDatime(key.GetDatime().Get())
   {
   }

   static bool inRootList(const TFile &file)
   {
      TSeqCollection *files = gROOT->GetListOfFiles();
      return files && files->FindObject(&file) && file.IsOpen();
   }

   void wait()
   {
      if (fWorker.joinable())
         fWorker.join();
   }

   /// Decompresses block k into the object's buffer: a zlib block with
   /// libdeflate (inflateBlock), anything else, or a zlib block libdeflate
   /// refuses, with ROOT's R__unzip, which then writes every byte anew.
   void unzip(int k)
   {
      const Block &b = fBlocks[k];
      if (inflateBlock(fRecord->bytes() + b.from, b.nin, fObject->bytes() + b.to, b.nout))
         return;
      int nin = b.nin, nout = b.nout, got = 0;
      R__unzip(&nin, fRecord->bytes() + b.from, &nout, fObject->bytes() + b.to, &got);
      if (got != b.nout)
         fWhole = false;
   }

   /// The map's contents are the last thing in its record: the number of
   /// cells n (4 bytes, big-endian), then n doubles. prepareCells finds the
   /// n that fits and makes an array of n doubles with every page written
   /// (on several threads: a fresh array of 92 MB costs some 20,000 page
   /// faults, about 0.05 s, when the streamer first fills it on the calling
   /// thread). Should the guess be wrong, the streamer makes an array of its
   /// own as before (TArrayD::Set keeps one of the right size only), so the
   /// map is the same either way.
   void prepareCells()
   {
      const unsigned char *end = fObject->bytes() + fKeylen + (size_t)fObjlen;
      const long most = ((long)fObjlen - 4) / 8;
      long n = 0;
      for (long k = most; k > 0 && k > most - 65536 && !n; --k) {
         const unsigned char *at = end - 8 * k - 4;
         const unsigned long v = (unsigned long)at[0] << 24 | (unsigned long)at[1] << 16 | at[2] << 8 | at[3];
         if (v == (unsigned long)k)
            n = k;
      }
      if (n < (1L << 20) || n > INT_MAX)
         return; // small maps are not worth it
      fCells = new (std::nothrow) double[n];
      if (!fCells)
         return;
      fNcells = (int)n;
      constexpr long kPiece = 1L << 20;
      const int pieces = (int)((n + kPiece - 1) / kPiece);
      onThreads(pieces, [this, n](int k) {
         const long from = k * kPiece, to = std::min(n, from + kPiece);
         std::memset(fCells + from, 0, sizeof(double) * (to - from));
      });
   }

   /// Runs piece(k) for k = 0 .. n - 1 on threads of its own (see unzipAll).
   template <class Piece>
   static void onThreads(int n, Piece piece)
   {
      std::atomic<int> next{0};
      auto work = [n, &next, &piece] {
         for (int k = next++; k < n; k = next++)
            piece(k);
      };
      std::vector<std::thread> helpers;
      const int threads = image::ThreadsFor(n);
      {
         const image::SignalsBlocked quiet; // the process's signals stay off the helpers
         for (int t = 1; t < threads; ++t) {
            try {
               helpers.emplace_back(work);
            } catch (...) { // no thread (std::system_error) or no memory for it
               break;
            }
         }
      }
      work();
      for (auto &h : helpers)
         h.join();
   }

   /// Decompresses every block, on threads of its own (as many as the
   /// thread setting allows, one block each at a time), not the library's
   /// pool: the pool runs one job at a time and runs a second caller's
   /// alone, so a record decompressed there would leave the kernels that
   /// make member 0's image meanwhile (and another record read at the same
   /// time) on one thread. A thread that cannot be started is done without.
   void unzipAll()
   {
      onThreads((int)fBlocks.size(), [this](int k) { unzip(k); });
   }

   const TFile *fFile; // compared only (Of): it may be closed and deleted meanwhile
   TUUID fUUID;
   Long64_t fSeek;
   int fNbytes, fKeylen, fObjlen;
   Short_t fCycle;
   UInt_t fDatime;
   std::unique_ptr<RecordBuffer> fRecord, fObject;
   std::vector<Block> fBlocks;
   std::atomic<bool> fWhole{true};
   double *fCells = nullptr; // prepareCells' array, until Finish hands it on
   int fNcells = 0;
   std::thread fWorker;
};

/// The records read ahead (ReadAhead, ReadAheadMaps, ReadMapsTogether),
/// each until a read of that map takes it.
std::vector<std::unique_ptr<PendingRecord>> &readAhead()
{
   static std::vector<std::unique_ptr<PendingRecord>> p;
   return p;
}

/// Member i's file when it is open already (null otherwise), so that a read
/// ahead opens nothing and prints nothing before the file's turn.
TFile *openAlready(const Tandem &t, int i)
{
   if (i < 0 || i > 1 || t.fFilename[i].IsNull())
      return nullptr;
   TFile *open = nullptr;
   const int paths = nsearchpaths < 2 ? nsearchpaths : 2;
   for (int k = 0; k < paths && !open; ++k) {
      TString candidate((searchpath[k] + t.fFilename[i].Data()).c_str());
      gSystem->ExpandPathName(candidate);
      if (auto *f = dynamic_cast<TFile *>(gROOT->GetListOfFiles()->FindObject(candidate)))
         open = f;
   }
   if (!open || OpenInput(t.fFilename[i]).fFile != open)
      return nullptr;
   return open;
}

/// Starts reading the record of member i's map n of the open file ahead
/// (adding it to readAhead) when it is a TH2D record not in memory; silent
/// otherwise.
void startReadAhead(TFile &open, const TString &n, int i)
{
   if (n.Index(";") != kNPOS || n.Index("/") != kNPOS)
      return;
   if (open.GetList() && open.GetList()->FindObject(n))
      return;
   TKey *key = open.GetKey(n);
   if (!key || std::strcmp(key->GetClassName(), "TH2D") != 0)
      return;
   try {
      if (std::unique_ptr<PendingRecord> p = PendingRecord::Start(open, *key)) {
         p->fMember = i;
         readAhead().push_back(std::move(p));
      }
   } catch (const std::bad_alloc &) {
      // read as usual when its turn comes
   }
}

/// Reads the record of `key` into `into` (PendingRecord, or the record
/// read ahead or together when it is that one). False, with nothing printed
/// and `into` untouched, when the record cannot be read this way: the
/// caller then reads it through ROOT.
bool readBlocks(TFile &file, const TKey &key, TH2D &into)
{
   std::unique_ptr<PendingRecord> p;
   auto &ahead = readAhead();
   for (auto r = ahead.begin(); r != ahead.end() && !p; ++r)
      if ((*r)->Of(file, key)) {
         p = std::move(*r);
         ahead.erase(r);
         break;
      }
   if (!p)
      p = PendingRecord::Start(file, key);
   return p && p->Finish(file, into);
}

/// h as a Map: itself for a TH2D, a Raster made from it otherwise.
template <class Map>
std::unique_ptr<Map> converted(std::unique_ptr<TH2D> h);

template <>
std::unique_ptr<TH2D> converted<TH2D>(std::unique_ptr<TH2D> h)
{
   return h;
}

template <>
std::unique_ptr<Raster> converted<Raster>(std::unique_ptr<TH2D> h)
{
   TDirectory::TContext detached(nullptr);
   auto r = std::make_unique<Raster>(*h);
   r->SetDirectory(nullptr);
   return r;
}

/// Map `name` of file read as readMap describes, as a new detached object
/// of type Map (TH2D, or Raster for map production): a TH2D record that
/// is not in memory yet is streamed straight into it (readBlocks),
/// anything else is read through ROOT and converted.
template <class Map>
std::unique_ptr<Map> readAs(TFile *file, const char *name, const char *method, bool *missing)
{
   if (missing)
      *missing = false;
   // An object already in memory is the file's (or a user's who read it):
   // it is copied, never taken. One read now is this function's own.
   TObject *before = file->GetList() ? file->GetList()->FindObject(name) : nullptr;
   if (!before && !std::strchr(name, ';') && !std::strchr(name, '/')) {
      TKey *key = file->GetKey(name);
      if (key && std::strcmp(key->GetClassName(), "TH2D") == 0) {
         TDirectory::TContext detached(nullptr);
         auto map = std::make_unique<Map>();
         map->SetDirectory(nullptr);
         if (readBlocks(*file, *key, *map)) {
            // as a map that ROOT read into the file's directory and that
            // was then taken out of it
            map->SetBit(kMustCleanup);
            map->SetDirectory(nullptr);
            map->Sumw2(kFALSE);
            return map;
         }
      }
   }
   TObject *obj = file->Get(name);
   if (!obj) {
      if (file->GetListOfKeys() && file->GetListOfKeys()->FindObject(name))
         error(method, "unable to read map %s from %s", name, file->GetName());
      else if (file->TestBit(TFile::kRecovered))
         error(method, "no map %s in %s, a damaged file that ROOT could only partly recover", name, file->GetName());
      else if (missing)
         *missing = true;
      return nullptr;
   }
   const bool own = obj != before;
   if (!obj->InheritsFrom(TH2::Class()) || obj->InheritsFrom(TH2Poly::Class())) {
      error(method, "object %s in %s is not a 2-D histogram", name, file->GetName());
      if (own)
         delete obj;
      return nullptr;
   }
   std::unique_ptr<Map> map;
   if (own && obj->IsA() == TH2D::Class()) {
      std::unique_ptr<TH2D> h(static_cast<TH2D *>(obj));
      h->SetDirectory(nullptr);
      map = converted<Map>(std::move(h));
   } else {
      map = converted<Map>(toDoubles(*static_cast<TH2 *>(obj)));
      if (own)
         delete obj;
   }
   return map;
}

} // namespace

std::unique_ptr<TH2D> readMap(TFile *file, const char *name, const char *method, bool *missing)
{
   return readAs<TH2D>(file, name, method, missing);
}

std::unique_ptr<Raster> readRaster(TFile *file, const char *name, const char *method, bool *missing)
{
   return readAs<Raster>(file, name, method, missing);
}

void ReadAhead(const Tandem &t, int i, const char *name)
{
   if (i < 0 || i > 1)
      return;
   // one record ahead per member: draw reads both members' ahead
   auto &ahead = readAhead();
   ahead.erase(std::remove_if(ahead.begin(), ahead.end(), [i](const auto &r) { return r->fMember == i; }),
               ahead.end());
   if (t.fFilename[i].IsNull())
      return;
   // what getmap would make anew
   TString n;
   if (name) {
      if (t.fMapname[i] == name && t.fImage[i])
         return;
      n = name;
   } else {
      if (t.fImage[i] || t.fMapname[i].IsNull())
         return;
      n = t.fMapname[i];
   }
   if (TFile *open = openAlready(t, i))
      startReadAhead(*open, n, i);
}

void ReadAheadMaps(const Tandem &t, int i, const std::vector<TString> &names)
{
   TFile *open = openAlready(t, i);
   if (!open)
      return;
   // the records and their decompressed bytes, with those already ahead,
   // held at once: only within a quarter of the memory available
   Long64_t need = 0;
   for (const auto &p : readAhead())
      need += p->Bytes();
   for (const TString &n : names)
      if (TKey *key = open->GetKey(n))
         need += (Long64_t)key->GetNbytes() + key->GetKeylen() + key->GetObjlen();
   const Long64_t available = analysis::MemoryAvailable();
   if (available >= 0 && need > available / 4)
      return;
   for (const TString &n : names)
      startReadAhead(*open, n, i);
}

void DropReadAhead()
{
   readAhead().clear();
}

void ReadMapsTogether(TFile *file, std::initializer_list<const char *> names)
{
   readAhead().clear();
   if (!file)
      return;
   for (const char *name : names)
      startReadAhead(*file, name, -1);
}

std::unique_ptr<TH2D> toDoubles(const TH2 &h)
{
   TDirectory::TContext detached(nullptr);
   if (const auto *d = dynamic_cast<const TH2D *>(&h))
      return std::make_unique<TH2D>(*d);
   const TAxis *ax = h.GetXaxis();
   const TAxis *ay = h.GetYaxis();
   auto d = std::make_unique<TH2D>(h.GetName(), h.GetTitle(), ax->GetNbins(), ax->GetXmin(), ax->GetXmax(),
                                   ay->GetNbins(), ay->GetXmin(), ay->GetXmax());
   if (ax->GetXbins()->GetSize() > 0 || ay->GetXbins()->GetSize() > 0) {
      std::vector<double> xe(ax->GetNbins() + 1), ye(ay->GetNbins() + 1);
      for (int k = 0; k <= ax->GetNbins(); ++k)
         xe[k] = ax->GetBinLowEdge(k + 1);
      for (int k = 0; k <= ay->GetNbins(); ++k)
         ye[k] = ay->GetBinLowEdge(k + 1);
      d->SetBins(ax->GetNbins(), xe.data(), ay->GetNbins(), ye.data());
   }
   const Long64_t ncells = (Long64_t(ax->GetNbins()) + 2) * (Long64_t(ay->GetNbins()) + 2);
   for (Long64_t b = 0; b < ncells; ++b)
      d->SetBinContent(b, h.GetBinContent(b));
   d->GetXaxis()->SetTitle(ax->GetTitle());
   d->GetYaxis()->SetTitle(ay->GetTitle());
   d->GetYaxis()->SetTitleOffset(ay->GetTitleOffset());
   d->SetEntries(h.GetEntries());
   return d;
}

} // namespace tandem_detail
