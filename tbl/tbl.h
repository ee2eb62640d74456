// The record-database engine: what it offers the other rooms. The file
// format (records, constants, scrambler), the cache buffer and the lock
// settings come through the narrow headers included here; the lifecycle,
// record and repair operations are declared below. Inside the engine each
// part has its own header:
//
//   tbl/format.h   file layout as packed records, sizes, status names,
//                  scrambler and noise, header page     (format.cpp)
//   tbl/cache.h    page cache in the host's buffer, record I/O, spin lock,
//                  work area and work stack             (cache.cpp)
//   tbl/view.h     views of the files, reads and writes
//                  through them                         (view.cpp)
//   tbl/lock.h     lock word protocol, change check, checked reads
//                                                        (lock.cpp)
//   tbl/index.h    search, entries, page tree, page allocation and lists,
//                  room list                            (search.cpp,
//                  entries.cpp, tree.cpp, pages.cpp, room.cpp)
//   tbl/tbl.h      lifecycle (lifecycle.cpp), record operations (search.cpp,
//                  records.cpp), repair (reindex.cpp)
//
// Rules every engine operation keeps:
//   1. File lock first (TblLock*), then the in-process lock (TblSpinAcquire);
//      released in the reverse order. The spin lock is never held while
//      waiting for a file lock.
//   2. Dirty cache entries exist only inside one operation and all belong to
//      that operation's handle: it writes them (TblPageFlushAll) or drops
//      them (TblPageDrop) before it releases its locks. An entry is marked
//      dirty only between getting it (TblPageGet, TblPageLoad, TblPageRefind,
//      TblPageBody) and the next TblPageFlushAll, which looks only at the
//      entries handed out since they were last clean.
//   3. Every page is hostile: load it with TblPageLoad (page number within the
//      handle's page count, kind for its purpose, count within capacity) and
//      stop with the code it gives. Follow links by loading them; the null
//      page (page 0) stands for "none".
//   4. Entries may be evicted by later loads: keep page numbers, and find an
//      entry again with TblPageRefind when other pages were loaded since.
//
// The lifecycle, record and repair operations below are the internal forms
// of the tbl* exports (include/quor32.h gives each export's codes): `st` is
// never null here (the exports pick the engine's own record), and each
// records its code in `st` and returns it. Each takes the locks it needs
// itself: call them with no lock held.
#pragma once

#include "tbl/cache.h"
#include "tbl/format.h"
#include "tbl/lock.h"

namespace quor::tbl {

// ===========================================================================
// Status records and handles (lifecycle.cpp)
// ===========================================================================

// The engine's own status record for a null pointer.
TblStatus* TblStatusOf(TblStatus* st);
// Records `code` in the status record and returns it.
inline int32_t TblRecordCode(TblStatus* st, int32_t code) { st->status = code; return code; }
inline bool TblStarted(const TblStatus* st) { return st->started != 0; }
inline bool TblIsOpen(const TblHandle* h) { return h->file > 0; }
// H is open and in S's open list. Checked before any call follows H's links
// or uses its descriptor: a handle the host never opened (zeros, garbage, a
// copy) would otherwise have its links followed and a foreign descriptor used.
bool TblHandleOpen(const TblHandle* h, const TblStatus* st);

// Links H at the head of the status record's open list, sets current key
// kPhysical and the open flag, and drops stale cached pages of H's file
// number. Requires the spin lock.
void TblHandleLink(TblHandle* h, TblStatus* st);
// Drops H's pages, closes its file and unlinks it; never fails. Takes the
// spin lock itself: call it with the spin lock released.
void TblHandleClose(TblHandle* h, TblStatus* st);

// ===========================================================================
// Lifecycle (lifecycle.cpp)
// ===========================================================================

// kOk, or kNoCache while the cache is off.
int32_t TblStart(TblStatus* st);
// Closes every handle of the open list; a stopped record stays stopped.
void TblStop(TblStatus* st);
// Builds the table whole under a temporary name and gives it `name` only if
// that is still free. kOk; kNotStarted; kCreateFailed (read-only mode, no
// name, the name taken, the file not made); kDamaged (no definition, or a
// record longer than kMaxRecordLength); TblBuildHeader's codes; kWriteFailed.
int32_t TblCreate(const TblDef* def, const char* name, const uint8_t* fileKey, TblStatus* st);
// Builds a new table in place of a file of that name that holds nothing a
// table could lose (empty, a header cut short, or a header under this file
// key that no change ever reached), while nobody else has it open: kOk;
// kOpenFailed when it is missing or open elsewhere; kCreateFailed when it
// holds more than that, or the new table could not be put in its place.
int32_t TblRecreate(const TblDef* def, const char* name, const uint8_t* fileKey, TblStatus* st);
// Deletes the file: 0, or -1 for no name or a file that could not be deleted
// (not recorded in any status record).
int32_t TblErase(const char* name);
// Opens and checks the table: kOk with H open and linked; otherwise H is
// closed: kNotStarted; kOpenFailed (H still open here, no name, the file
// not opened); TblHeaderIdentify's, TblLockShared's and TblHeaderCheck's
// codes; kTimeout when in read-only mode no quiet header could be read.
int32_t TblOpen(TblHandle* h, const char* name, const uint8_t* fileKey, TblStatus* st);
// kOk (a handle that is not open is no error); kNotStarted; kNotOpen for a
// handle that looks open but is not in this record's list (left untouched).
int32_t TblClose(TblHandle* h, TblStatus* st);
// H's definition into `out` (free pages 0): kOk or kNotStarted.
int32_t TblStat(TblHandle* h, TblDef* out, TblStatus* st);
// The record count as the file holds it now, or -1 with kNotStarted,
// kNotOpen or kReadFailed recorded.
int32_t TblNumRec(TblHandle* h, TblStatus* st);

// ===========================================================================
// Record operations (search.cpp, records.cpp)
// ===========================================================================

// The five searches by key value.
enum class TblSearch { Eq, Gr, GrEq, Ls, LsEq };

// Searches and steps run as checked reads, or under a reader share when
// those keep meeting writers (in read-only mode they only retry, then
// kTimeout). Each common refusal comes first: kNotStarted, kNotOpen,
// kBadKeyNumber for a key out of range. Then kOk with the record read and
// H's position on it, kNotFound, or the index's and the lock's codes.

// By value (kBadKeyNumber also for kPhysical, not recorded, and for no value).
int32_t TblGetByValue(TblHandle* h, void* record, const void* value, int32_t key, TblSearch how,
                      TblStatus* st);
// The first or last record in key order (kPhysical: physical order).
int32_t TblGetEnd(TblHandle* h, void* record, int32_t key, bool last, TblStatus* st);
// The record after (+1) or before (-1) H's position in its current key.
int32_t TblGetStep(TblHandle* h, void* record, int32_t direction, TblStatus* st);
// The record address of H's position: kOk, or kNotFound when its entry is
// gone (read without a file lock: damage there is taken for a stale view).
int32_t TblGetPosition(TblHandle* h, uint32_t* address, TblStatus* st);
// The record at a record address (0: kBadKeyNumber).
int32_t TblGetDirect(TblHandle* h, void* record, uint32_t address, TblStatus* st);

// Changes run under the writer flag (records.cpp): refusals (kDuplicate,
// kNotFound for no current record) come before anything changes; on any
// later failure H's unwritten pages are dropped and, once the file was
// written, the writer flag stays for the stale rule (lock.cpp, invariant 3).
int32_t TblInsert(TblHandle* h, const void* record, TblStatus* st);
int32_t TblUpdate(TblHandle* h, const void* record, TblStatus* st);
int32_t TblDelete(TblHandle* h, TblStatus* st);

// ===========================================================================
// Repair (reindex.cpp)
// ===========================================================================

// tblReindex: repairs the file in place, optionally under a new definition;
// `out` (optional) receives the key count and four flags (0 kept, 0xFFFF
// rebuilt). The rebuild of a table whose writer died is TblRebuildInPlace
// (lock.h).
int32_t TblReindex(const TblDef* def, const char* name, const uint8_t* fileKey, int32_t verify,
                   uint16_t* out, TblStatus* st);

}  // namespace quor::tbl
