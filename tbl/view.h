// Views of the open tables' files (view.cpp): reads and writes that a view
// covers are copies from and to memory, with no system call; what lies
// beyond a view (pages added since it was made) is read and written with
// positioned I/O. A handle that may write has a writable view where the
// system gives one (platform.h: where a store can never need new space),
// else a read-only one. A view is an optimisation only: without one (no
// slot free, the mapping refused) every read and write goes to the file as
// before, with the same result.
//
// Everything here requires the spin lock (cache.h), TblHeaderWrite
// excepted: it guards the table of views and every access through one, so
// a view is never remade while a read or write uses it.
#pragma once

#include "tbl/format.h"

namespace quor::tbl {

// H's view of its file, or null.
const platform::FileView* TblViewOf(const TblHandle* h);
// Makes H's view, or remakes it once H's pages have outgrown it by an
// eighth; never fails (without a view H reads from the file).
void TblViewEnsure(TblHandle* h);
// Gives up H's view; requires H's file still open (called before it closes).
void TblViewRelease(const TblHandle* h);
// Reads `length` bytes at `offset` of H's file, from its view where that
// covers them, else with a positioned read: true when all were read.
bool TblReadExactly(const TblHandle* h, uint32_t offset, void* buffer, uint32_t length);
// Writes `length` bytes at `offset` of H's file, into its view where that is
// writable and covers them, else with a positioned write: true when all were
// written. Either way a write shows to every opener only after every earlier
// write of H (the order the crash and checked-read rules rely on: pages,
// then the live part, then the lock word).
bool TblWriteExactly(const TblHandle* h, uint32_t offset, const void* bytes, uint32_t length);
// Whether H's view takes a write of these bytes with no system call.
bool TblViewStores(const TblHandle* h, uint32_t offset, uint32_t length);
// Header bytes (the lock word, the live part) written as TblWriteExactly
// does, each aligned word whole (readers without a lock load them whole),
// from the lock protocol: takes the spin lock for the write, so it requires
// it not held.
bool TblHeaderWrite(const TblHandle* h, uint32_t offset, const void* bytes, uint32_t length);
// Writes H's header copy and key roots to header bytes 40..115 (the live
// part) as TblHeaderWrite does: kOk or kWriteFailed. Takes the spin lock;
// TblHeaderWriteLiveHeld runs with it held.
int32_t TblHeaderWriteLive(TblHandle* h);
int32_t TblHeaderWriteLiveHeld(TblHandle* h);

}  // namespace quor::tbl
