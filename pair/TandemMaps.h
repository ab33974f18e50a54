// Reading the members' files and maps for the pair's methods (defined in
// TandemMaps.cxx, beside map production). Not part of the public interface.
#ifndef TANDEM_TANDEMMAPS_H
#define TANDEM_TANDEMMAPS_H

#include <TH2D.h>
#include <TString.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

class Raster;
class TFile;
class Tandem;

namespace tandem_detail {

/// A detached TH2D with the grid (variable bins included), contents, name,
/// title and axis titles of h: a copy for a TH2D, a conversion of the
/// contents to doubles for the other 2-D histogram types (TH2F, TH2I, ...).
std::unique_ptr<TH2D> toDoubles(const TH2 &h);

/// Member i's input file, found and opened (or handed back, already open)
/// as by Tandem::open. Null when the member has no file (silently), when
/// none is found (open's "unable to open input file NAME"), or when ROOT
/// cannot read it (after ROOT's own lines): then, with a null `unreadable`,
/// "Error in Tandem::METHOD - unable to read input file NAME as a ROOT file"
/// is printed, otherwise nothing more and *unreadable receives NAME.
TFile *memberFile(const Tandem &t, int i, const char *method, std::string *unreadable = nullptr);

/// Reads the 2-D map `name` from file as a detached TH2D that the caller
/// owns (a TH2D read anew is taken as it is; another 2-D histogram type is
/// converted with toDoubles; an object already in the file's memory is
/// copied, never taken). Null when there is no such object (silently, and
/// *missing is set), or after one line "Error in Tandem::METHOD - ..." when
/// the object is not a 2-D histogram (TH2Poly included), when its key
/// exists but cannot be read (a damaged record), or when the file was
/// damaged and ROOT recovered it without that key.
///
/// A TH2D record is read with its compressed blocks decompressed on
/// several threads (image/Threads.h); the file is read and the object
/// streamed on the calling thread, and the map is the one ROOT's Get gives.
std::unique_ptr<TH2D> readMap(TFile *file, const char *name, const char *method, bool *missing = nullptr);

/// readMap, but the map is made a Raster (a TH2D record is streamed
/// straight into it; another type is converted), for map production, which
/// works on it in place. Per-bin errors are dropped, as Raster(TH2D) does.
std::unique_ptr<Raster> readRaster(TFile *file, const char *name, const char *method, bool *missing = nullptr);

/// Starts reading member i's map `name` (null: its stored name) ahead of
/// its production, when getmap would make it anew from a TH2D record in a
/// file that is open already: the record is read now and its blocks are
/// decompressed on other threads while the caller goes on (draw produces
/// member 0's image meanwhile); the next readMap or readRaster of that
/// record takes it. Silent; does nothing otherwise. Replaces any record
/// read ahead before for member i (one is kept per member). Holds the
/// record and its decompressed bytes (about two maps' worth) until taken or
/// dropped.
void ReadAhead(const Tandem &t, int i, const char *name);

/// Starts reading member i's maps `names` ahead, all at once, when its file
/// is open already: the TH2D records among them that are not in memory are
/// read now and decompressed side by side on other threads (each on a
/// thread of its own), so that maps a method then reads one after another
/// (autolineup's six) do not wait for each other's decompression; the next
/// readMap or readRaster of each takes it. Silent; does nothing for a
/// member whose file is not open, and reads none ahead when they would hold,
/// with those read ahead already, more than a quarter of the memory
/// available (analysis::MemoryAvailable): then each is read in its turn.
/// Adds to the records read ahead; each is held (its record and
/// decompressed bytes) until taken or dropped.
void ReadAheadMaps(const Tandem &t, int i, const std::vector<TString> &names);

/// Decompresses one of ROOT's compressed blocks of nin bytes (its 9-byte
/// header included) into nout bytes at out with libdeflate, when it is a
/// zlib block ("ZL", deflate, a zlib stream with its adler32) whose header
/// gives these sizes: the same bytes as R__unzip, some 2-3 times as fast.
/// False for any other block, on any error (a damaged stream, a wrong
/// checksum, another size), and always in a build without libdeflate
/// (haveFastInflate): out's nout bytes are then undefined, and the caller
/// decompresses the block with R__unzip. Thread-safe.
bool inflateBlock(const unsigned char *block, int nin, unsigned char *out, int nout);

/// True when the library was built with libdeflate (inflateBlock works).
bool haveFastInflate();

/// Drops the records read ahead that were not taken.
void DropReadAhead();

/// Reads the records of maps `names` of file (those readMap would stream
/// from a TH2D record) ahead, each record's blocks decompressed on threads
/// of its own while the others are read, so that a few maps read one after
/// the other keep the threads busy (a map of 3400 x 3400 pixels is six
/// blocks); the next readMap or readRaster of each takes its record.
/// Silent; replaces the records read ahead before; a record that cannot be
/// read so is left to readMap.
/// Holds the records and their decompressed bytes until taken or dropped.
void ReadMapsTogether(TFile *file, std::initializer_list<const char *> names);

} // namespace tandem_detail

#endif
