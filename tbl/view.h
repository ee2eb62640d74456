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
// Writes `length` bytes at `offset` of H's file in one positioned write,
// never through the view, in the same order as TblWriteExactly: for the
// bytes the repair after a killed writer trusts whole (a record's slot),
// which must then be wholly old or wholly new. A kill can stop a store into
// a mapping half-way; it cannot split one write call.
bool TblWriteWhole(const TblHandle* h, uint32_t offset, const void* bytes, uint32_t length);
// TblWriteExactly with each aligned 4-byte word stored whole into the view:
// a killed writer leaves every word old or new (a data page's header, whose
// first word, kind and count, the repair trusts).
bool TblWriteWords(const TblHandle* h, uint32_t offset, const void* bytes, uint32_t length);
// Whether H's view takes a write of these bytes with no system call.
bool TblViewStores(const TblHandle* h, uint32_t offset, uint32_t length);
// Header bytes (the lock word, the live part) written as TblWriteExactly
// does, each aligned word whole (readers without a lock load them whole),
// from the lock protocol: takes the spin lock for the write, so it requires
// it not held.
bool TblHeaderWrite(const TblHandle* h, uint32_t offset, const void* bytes, uint32_t length);
// TblHeaderWrite with the spin lock held.
bool TblHeaderWriteHeld(const TblHandle* h, uint32_t offset, const void* bytes, uint32_t length);
// Writes H's header copy and key roots to header bytes 40..115 (the live
// part) as TblHeaderWrite does: kOk or kWriteFailed. Takes the spin lock;
// TblHeaderWriteLiveHeld runs with it held.
int32_t TblHeaderWriteLive(TblHandle* h);
int32_t TblHeaderWriteLiveHeld(TblHandle* h);

// What a checked read tests of the header through a view: no writer inside
// and the change counter still `counter` (the writer flag first, lock.cpp,
// invariant 8). For the in-place reads, which hold the view already.
inline bool TblViewQuiet(const platform::FileView& v, uint32_t counter) {
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    const uint16_t writer =
        __atomic_load_n(reinterpret_cast<const uint16_t*>(v.base + kLockWordOffset + 2), __ATOMIC_ACQUIRE);
    const uint32_t now =
        __atomic_load_n(reinterpret_cast<const uint32_t*>(v.base + kChangeCounterOffset), __ATOMIC_ACQUIRE);
    return writer == 0 && now == counter;
}

// Asks for the cache line at p. The compiler emits no prefetch for the
// i686 baseline, but every processor since the Pentium Pro runs the
// instruction (a hint: a no-op on those that lack it).
inline void TblPrefetch(const uint8_t* p) {
#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
    __asm__ __volatile__("prefetcht0 %0" : : "m"(*p));
#else
    __builtin_prefetch(p);
#endif
}

// Asks for the lines of the slot (stamp and record) at a record address
// when the view holds it, so that its misses overlap the work before its
// read; nothing for an address outside H's file or the view.
inline void TblPrefetchSlot(const TblHandle* h, const platform::FileView& v, uint32_t address) {
    if (!TblSlotInFile(h, address)) return;
    const uint32_t length = kStampSize + h->definition.recordLength;
    const uint32_t offset = SlotOffset(AddressPage(address), AddressSlot(address), h->definition.recordLength);
    if (offset > v.length || length > v.length - offset) return;
    const uint32_t n = length < 512 ? length : 512;
    const uint8_t* slot = v.base + offset;
    for (uint32_t o = 0; o < n; o += 64) TblPrefetch(slot + o);
    TblPrefetch(slot + n - 1);
}

}  // namespace quor::tbl
