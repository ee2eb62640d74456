// Locking between the openers of one table: a many-readers-or-one-writer
// lock word in header bytes 36..39, changed only while the guard range
// (the same bytes) is byte-range locked, with timed polling waits, writer
// preference, a stale-writer rule, and the change check that makes an
// opener forget its cached view when another one has changed the table.
//
// Invariants (stated here once; the code and lock.h name them by number):
//   1. The lock word is read and written only with the guard held; the guard
//      is held for one read and at most one write (never across a pause,
//      except the short retry of a failed write). One write goes without it:
//      the release from the Exclusive state (no reader counted, the flag set
//      by this handle). There no other opener writes the word: readers and
//      writers see the flag and wait, writing nothing; a shared release
//      writes only to lower a count, which is 0; the stale rule clears the
//      flag only once the range it names is free, and the owner holds that
//      range until after its write. So the owner writes the live part and
//      then the cleared word (inv. 8) with no guard; only where the system
//      refuses that write (Windows, while another handle holds the guard) is
//      it made again under the guard. Wherever another opener may write the
//      word (a release from Draining, a withdrawal, a share) the guard stays.
//   2. A set writer flag keeps new readers out; the writer then waits only
//      for readers already inside.
//   3. A writer flag whose change counter has not moved for the stale time is
//      taken to be left by a dead writer and is cleared, unless its writer
//      is alive: the flag's value names a range that a writer of this module
//      holds while its flag is set, and that the system releases when the
//      writer dies. A flag of kWriterFlagFirst + i names writer byte i, which
//      its handle takes at its first exclusive lock and holds until it
//      closes; any other value (1, as a writer knowing only "nonzero" sets
//      it) names the shared liveness range, which a writer of this module
//      holds for one change only, when no writer byte was free. A held range
//      makes the waiter give up (kTimeout). A handle takes a writer byte only
//      with the guard held and the flag read clear, or while taking over a
//      dead writer's flag, which it rewrites to name its own byte before the
//      guard goes: so no set flag names a byte taken after the flag was set.
//      A handle that leaves its flag to the stale rule lets its range go.
//   4. The waiter range (bytes 32..35) is held only by an opener waiting for
//      the guard, and only when the yield wait is on; a releasing opener
//      pauses while it sees the range held.
//   5. Nothing is held between engine calls but a writer byte (inv. 3); the
//      spin lock of the cache is taken only after these locks and only
//      briefly here (to drop pages, to read the header through the view).
//   6. Local mode (and read-only mode, which sets it) turns all of it off.
//   7. While its share is counted, a reader of this module holds one byte of
//      the reader slots. A count that outlasts the readers limit while no
//      slot is held was left by readers that died inside: the waiting writer
//      clears it and goes on, where it would otherwise give up (kTimeout) on
//      every call until a rebuild. A held slot is a live reader: the writer
//      gives up as before.
//   8. A release after a change writes the live part, the moved counter
//      with it, before the lock word that clears the flag: a read that holds
//      no share relies on that order (TblCheckedBegin / TblCheckedValid), and
//      so does an opener that reads the live part beside a clear flag under
//      the guard (it reads the word first, the live part after it).
//
// States of a table's lock word (n readers counted, flag f), and what moves
// it. The word changes only under the guard (inv. 1) but for the release
// from Exclusive; "waits" polls with the guard released between tries.
//
//   state                  event                              next state            by
//   Free     (n=0, f=0)    a reader enters                    Shared                TblLockShared
//   Shared   (n>0, f=0)    a reader enters / leaves           Shared / Free         TblLockShared / TblUnlockShared
//   Free                   a writer enters                    Exclusive             TblLockExclusive
//   Shared                 a writer enters (inv. 2)           Draining              TblLockExclusive
//   Draining (n>0, f set)  the last reader leaves             Exclusive             TblUnlockShared
//   Draining               readers limit, no slot held        Exclusive (n cleared) ClearDeadReaders
//                          (inv. 7)
//   Draining               readers limit, a slot held         Shared, kTimeout      TblLockExclusive
//                          (inv. 7)
//   Exclusive (n=0, f set) release, nothing changed           Free (no guard)       TblUnlockExclusive
//   Exclusive              release after a change (inv. 8)    Free (no guard)       TblUnlockExclusiveLive
//   Exclusive / Draining   change failed half-way, writer     Stale                 TblAbandonExclusive,
//                          died, or a release write failed                          the system, Unlock
//   Stale (f set, its      stale time passed, counter         Exclusive, rebuilt,   RepairAfterDeadWriter
//     range free)          unmoved (inv. 3)                   then Free
//   Draining / Exclusive   a reader or writer enters          waits; kTimeout when  WaitNoLiveWriter
//                                                             the stale time passes
//                                                             and the writer lives
//
// A handle's own part: out (nothing held but its writer byte, inv. 5) ->
// share (a reader slot held) or flag (its writer byte, or the shared
// liveness range, held) -> out. Any failure of a TblLock* call returns the
// handle out, except where lock.h says the flag stays for the stale rule.
#include "tbl/lock.h"

#include "tbl/cache.h"
#include "tbl/view.h"

namespace quor::tbl {

namespace {

enum PauseIndex : uint32_t {
    kGuardLimit = 0,
    kGuardPause = 1,
    kStaleTime = 2,
    kWriterPause = 3,
    kReadersLimit = 4,
    kReadersPause = 5,
    kYieldTime = 6,
    kYieldPause = 7,
};

Settings g_settings{0, 0, {2, 2, 5, 20, 5, 20, 0, 0}};

uint32_t Deadline(uint32_t index) { return platform::UnixSeconds() + g_settings.pause[index]; }
bool Passed(uint32_t deadline) { return platform::UnixSeconds() > deadline; }

void UnlockGuard(TblHandle* h) { platform::FileUnlockRange(h->file, kLockWordOffset, 4); }

// The shared liveness range, behind a flag of kWriterFlagShared (inv. 3).
void HoldLiveness(TblHandle* h) { platform::FileLockRange(h->file, kLivenessOffset, kLivenessSize); }
void DropLiveness(TblHandle* h) { platform::FileUnlockRange(h->file, kLivenessOffset, kLivenessSize); }

// This handle's writer byte (inv. 3): its index, or -1 while it holds none.
int32_t OwnWriterByte(const TblHandle* h) {
    uint32_t at = 0;
    if (!platform::FileHoldsRange(h->file, kWriterBytesOffset, kWriterBytes, &at)) return -1;
    return static_cast<int32_t>(at - kWriterBytesOffset);
}

// The flag value this handle sets, with the guard held and the flag read
// clear or taken over (inv. 3): kWriterFlagFirst + its writer byte, taken
// now if it holds none yet; with every byte taken, kWriterFlagShared and
// the shared liveness range for this change (also when the process holds so
// many ranges that a kept one is refused). Held before the flag shows,
// so no waiter ever sees the flag unbacked.
uint16_t TakeWriterFlag(TblHandle* h) {
    int32_t own = OwnWriterByte(h);
    for (uint32_t i = 0; own < 0 && i < kWriterBytes; ++i) {
        if (platform::FileLockRangeKept(h->file, kWriterBytesOffset + i, 1)) own = static_cast<int32_t>(i);
    }
    if (own >= 0) return static_cast<uint16_t>(kWriterFlagFirst + own);
    HoldLiveness(h);
    return kWriterFlagShared;
}

// The flag is clear again: only the shared range, held for one change, goes.
void EndWriterFlag(TblHandle* h) { DropLiveness(h); }

void DropWriterByte(TblHandle* h) {
    const int32_t own = OwnWriterByte(h);
    if (own >= 0) platform::FileUnlockRange(h->file, kWriterBytesOffset + static_cast<uint32_t>(own), 1);
}

// The flag stays for the stale rule: whatever backs it goes, the writer
// byte too (taken again at the next exclusive lock).
void LeaveWriterFlag(TblHandle* h) {
    DropWriterByte(h);
    DropLiveness(h);
}

// Whether the writer of a set flag is alive: another handle holds the
// range the flag names.
bool WriterAlive(TblHandle* h, uint16_t flag) {
    const bool byte = flag >= kWriterFlagFirst && uint32_t{flag} - kWriterFlagFirst < kWriterBytes;
    const uint32_t offset = byte ? kWriterBytesOffset + (flag - kWriterFlagFirst) : kLivenessOffset;
    const uint32_t length = byte ? 1 : kLivenessSize;
    if (!platform::FileLockRange(h->file, offset, length)) return true;
    platform::FileUnlockRange(h->file, offset, length);
    return false;
}

// A reader slot for this handle's share: false when all are taken.
bool HoldReaderSlot(TblHandle* h) {
    for (uint32_t i = 0; i < kReaderSlots; ++i)
        if (platform::FileLockRange(h->file, kReaderSlotsOffset + i, 1)) return true;
    return false;
}

void DropReaderSlot(TblHandle* h) {
    for (uint32_t i = 0; i < kReaderSlots; ++i) {
        if (platform::FileHoldsRange(h->file, kReaderSlotsOffset + i, 1)) {
            platform::FileUnlockRange(h->file, kReaderSlotsOffset + i, 1);
            return;
        }
    }
}

// Whether a live reader of this module holds a share: a slot that another
// handle holds. Asked only once the readers limit has passed.
bool ReaderAlive(TblHandle* h) {
    for (uint32_t i = 0; i < kReaderSlots; ++i) {
        if (!platform::FileLockRange(h->file, kReaderSlotsOffset + i, 1)) return true;
        platform::FileUnlockRange(h->file, kReaderSlotsOffset + i, 1);
    }
    return false;
}

// Writes header bytes of H's file: the one way the lock word goes out.
bool WriteHeaderBytes(TblHandle* h, uint32_t offset, const void* bytes, uint32_t length) {
    return TblHeaderWrite(h, offset, bytes, length);
}

bool WriteLockWord(TblHandle* h, const LockWord& w) { return WriteHeaderBytes(h, kLockWordOffset, &w, sizeof w); }
// The same with the spin lock held.
bool WriteLockWordHeld(TblHandle* h, const LockWord& w) {
    return TblHeaderWriteHeld(h, kLockWordOffset, &w, sizeof w);
}

bool ReadCounter(TblHandle* h, uint32_t* counter) {
    uint8_t bytes[4];
    if (platform::FileReadAt(h->file, kChangeCounterOffset, bytes, 4) != 4) return false;
    *counter = Load32(bytes);
    return true;
}

// Reads the lock word under the guard and, with `live`, the live part after
// it (*gotLive). From H's view (made here when H has none yet): the word
// with an acquire load, then the live part, so that the live part a release
// wrote before its word (invariant 8) is the one read beside it. Without a
// view only the word is read: one positioned read of both would give no
// order between their bytes, and the change check reads the live part
// later. kOk or kReadFailed.
int32_t ReadLockWord(TblHandle* h, LockWord* w, HeaderLive* live, bool* gotLive) {
    *gotLive = false;
    {
        SpinGuard spin;
        if (TblViewOf(h) == nullptr) TblViewEnsure(h);
        const platform::FileView* v = TblViewOf(h);
        const uint8_t* at = nullptr;
        const uint32_t length = sizeof *w + (live != nullptr ? sizeof *live : 0);
        const int32_t n = v != nullptr ? platform::FileViewSpan(*v, kLockWordOffset, length, &at) : 0;
        if (n < 0) return kReadFailed;
        if (n != 0) {
            const uint32_t word = __atomic_load_n(reinterpret_cast<const uint32_t*>(at), __ATOMIC_ACQUIRE);
            std::memcpy(w, &word, sizeof *w);
            if (live != nullptr) std::memcpy(live, at + sizeof *w, sizeof *live);
            *gotLive = live != nullptr;
            return kOk;
        }
    }
    const int32_t n = platform::FileReadAt(h->file, kLockWordOffset, w, sizeof *w);
    return n == static_cast<int32_t>(sizeof *w) ? kOk : kReadFailed;
}

// Takes the guard and reads the lock word: kOk (guard held), kTimeout or
// kReadFailed. With `live`, the live part as ReadLockWord reads it.
int32_t LockGuard(TblHandle* h, LockWord* w, HeaderLive* live = nullptr, bool* gotLive = nullptr) {
    bool waiter = false;
    int32_t code = kOk;
    // The clock is read only once the guard is found taken: nearly always
    // the first try gets it.
    if (!platform::FileLockRange(h->file, kLockWordOffset, 4)) {
        const uint32_t deadline = Deadline(kGuardLimit);
        do {
            if (g_settings.pause[kYieldTime] != 0 && !waiter) {
                waiter = platform::FileLockRange(h->file, kWaiterOffset, 4);
            }
            if (Passed(deadline)) {
                code = kTimeout;
                break;
            }
            platform::Pause(g_settings.pause[kGuardPause]);
        } while (!platform::FileLockRange(h->file, kLockWordOffset, 4));
    }
    if (waiter) platform::FileUnlockRange(h->file, kWaiterOffset, 4);
    if (code != kOk) return code;
    bool got = false;
    code = ReadLockWord(h, w, live, &got);
    if (code != kOk) UnlockGuard(h);
    if (gotLive != nullptr) *gotLive = got;
    return code;
}

// Internal to the wait: the flag was left by a writer that is dead; the
// guard is held and *w is the lock word read under it.
constexpr int32_t kDeadWriter = -1;

// Waits until no writer holds the flag; returns with the guard held and the
// lock word in *w, or kDeadWriter for a stale flag. *liveRead tells whether
// *live holds header bytes 40..115 read together with a writer flag of 0.
int32_t WaitNoLiveWriter(TblHandle* h, LockWord* w, HeaderLive* live, bool* liveRead) {
    bool got = false;
    int32_t code = LockGuard(h, w, live, &got);
    *liveRead = got && w->writer == 0;
    if (code != kOk || w->writer == 0) return code;
    uint32_t before = 0;
    if (!ReadCounter(h, &before)) {
        UnlockGuard(h);
        return kReadFailed;
    }
    const uint32_t deadline = Deadline(kStaleTime);
    for (;;) {
        UnlockGuard(h);
        platform::Pause(g_settings.pause[kWriterPause]);
        code = LockGuard(h, w, live, &got);
        *liveRead = got && w->writer == 0;
        if (code != kOk) return code;
        if (Passed(deadline) && w->writer != 0) {
            uint32_t now = 0;
            if (!ReadCounter(h, &now)) {
                UnlockGuard(h);
                return kReadFailed;
            }
            if (now != before || WriterAlive(h, w->writer)) {
                UnlockGuard(h);
                return kTimeout;
            }
            return kDeadWriter;
        }
        if (w->writer == 0) return kOk;
    }
}

// After the readers limit, with the guard held: a count no live reader
// holds is cleared (kOk, invariant 7; kWriteFailed when it cannot be
// written); else the readers are inside too long (kTimeout).
constexpr int32_t kBusy = -1;   // inside this file only: go on waiting
int32_t ClearDeadReaders(TblHandle* h, LockWord* w) {
    if (ReaderAlive(h)) return kTimeout;
    w->readers = 0;
    return WriteLockWord(h, *w) ? kOk : kWriteFailed;
}

// Waits for the readers inside to leave while this handle holds the flag
// (the guard released): kOk, ClearDeadReaders's code after the readers
// limit, or the guard's code.
int32_t WaitReadersGone(TblHandle* h) {
    const uint32_t deadline = Deadline(kReadersLimit);
    for (;;) {
        platform::Pause(g_settings.pause[kReadersPause]);
        LockWord w;
        const int32_t code = LockGuard(h, &w);
        if (code != kOk) return code;
        const int32_t gone = w.readers == 0 ? kOk : Passed(deadline) ? ClearDeadReaders(h, &w) : kBusy;
        UnlockGuard(h);
        if (gone != kBusy) return gone;
    }
}

// A writer died holding the flag, perhaps in the middle of a change: the
// table's pages, lists and keys may not match its header. This handle takes
// the flag over (guard held on entry, released here), waits for readers
// already inside, and rebuilds the table in place before anybody goes on
// over it; the release then clears the flag. When the rebuild cannot be
// made, the flag stays for the next caller to try again, and the code
// tells the caller that the table needs a repair.
int32_t RepairAfterDeadWriter(TblHandle* h, LockWord w) {
    w.writer = TakeWriterFlag(h);   // the flag names this handle now (invariant 3)
    const bool taken = WriteLockWord(h, w);
    UnlockGuard(h);
    int32_t code = !taken ? kWriteFailed : w.readers == 0 ? kOk : WaitReadersGone(h);
    if (code == kOk) code = TblRebuildInPlace(h);
    if (code != kOk) {
        LeaveWriterFlag(h);
        return code;
    }
    return TblUnlockExclusive(h);
}

// Waits until no writer holds the flag, repairing after a dead one; returns
// with the guard held and the lock word in *w. *liveRead as above; after a
// repair it is read anew.
int32_t WaitNoWriter(TblHandle* h, LockWord* w, HeaderLive* live, bool* liveRead) {
    for (;;) {
        const int32_t code = WaitNoLiveWriter(h, w, live, liveRead);
        if (code != kDeadWriter) return code;
        if (const int32_t repaired = RepairAfterDeadWriter(h, *w); repaired != kOk) return repaired;
    }
}

// The yield after a release: give an opener waiting for the guard the
// chance to take it first.
void Yield(TblHandle* h) {
    if (g_settings.pause[kYieldTime] == 0) return;
    const uint32_t deadline = Deadline(kYieldTime);
    uint8_t probe[4];
    while (platform::FileReadAtUnlocked(h->file, kWaiterOffset, probe, 4) != 4 && !Passed(deadline)) {
        platform::Pause(g_settings.pause[kYieldPause]);
    }
}

}  // namespace

Settings& TblSettings() { return g_settings; }

void TblSetPause(const uint16_t settings[8]) {
    std::memcpy(g_settings.pause, settings, sizeof g_settings.pause);
}

int32_t TblSetLocal(int32_t flag) {
    g_settings.local = flag;
    return flag;
}

int32_t TblSetReadOnly(int32_t flag) {
    g_settings.readOnly = flag;
    g_settings.local = flag;
    return flag;
}

namespace {

// The change check on header bytes 40..115 already read: when the change
// counter moved, H forgets its position, record and cached pages and takes
// the file's view.
void RefreshFrom(TblHandle* h, const HeaderLive& live) {
    if (live.changeCounter == h->headerCopy[kChangeCounter]) return;
    h->currentPosition = 0;
    h->currentRecord = 0;
    {
        SpinGuard spin;
        TblPageDrop(h, -1);
    }
    TblTakeLive(h, live);
}

// The change check after the lock word was written: with the live part read
// under the guard beside a writer flag of 0 it needs no further read.
int32_t RefreshAfterLock(TblHandle* h, const HeaderLive& live, bool liveRead) {
    if (!liveRead) return TblRefresh(h);
    RefreshFrom(h, live);
    return kOk;
}

}  // namespace

int32_t TblRefresh(TblHandle* h) {
    if (g_settings.local != 0) return kOk;
    HeaderLive live;
    if (platform::FileReadAt(h->file, kLiveOffset, &live, sizeof live) != static_cast<int32_t>(sizeof live)) {
        return kReadFailed;
    }
    RefreshFrom(h, live);
    return kOk;
}

int32_t TblLockShared(TblHandle* h) {
    if (g_settings.local != 0) return kOk;
    LockWord w;
    HeaderLive live;
    bool liveRead = false;
    int32_t code = WaitNoWriter(h, &w, &live, &liveRead);
    if (code != kOk) return code;
    if (!HoldReaderSlot(h)) {
        UnlockGuard(h);
        return kTimeout;   // every slot taken: too many readers at once
    }
    ++w.readers;
    code = WriteLockWord(h, w) ? RefreshAfterLock(h, live, liveRead) : kWriteFailed;
    if (code != kOk) {
        --w.readers;   // the share is not kept
        WriteLockWord(h, w);
        DropReaderSlot(h);
    }
    UnlockGuard(h);
    return code;
}

namespace {

// Withdraws this handle's flag, guard held (released here): nothing
// changed. When the word cannot be written the flag may stay, for the
// stale rule.
void Withdraw(TblHandle* h, LockWord w) {
    w.writer = 0;
    const bool written = WriteLockWord(h, w);
    UnlockGuard(h);
    if (written) EndWriterFlag(h);
    else LeaveWriterFlag(h);
}

}  // namespace

int32_t TblLockExclusive(TblHandle* h) {
    if (g_settings.local != 0) return kOk;
    LockWord w;
    HeaderLive live;
    bool liveRead = false;
    int32_t code = WaitNoWriter(h, &w, &live, &liveRead);
    if (code != kOk) return code;
    w.writer = TakeWriterFlag(h);
    code = WriteLockWord(h, w) ? RefreshAfterLock(h, live, liveRead) : kWriteFailed;
    if (code != kOk) {
        Withdraw(h, w);
        return code;
    }
    UnlockGuard(h);
    if (w.readers == 0) return kOk;

    const uint32_t deadline = Deadline(kReadersLimit);
    for (;;) {
        platform::Pause(g_settings.pause[kReadersPause]);
        code = LockGuard(h, &w);
        if (code != kOk) {
            LeaveWriterFlag(h);   // the flag stays, for the stale rule (invariant 3)
            return code;
        }
        if (w.readers != 0 && Passed(deadline)) {
            code = ClearDeadReaders(h, &w);
            if (code != kOk) {
                Withdraw(h, w);   // the readers stay inside too long
                return code;
            }
        }
        UnlockGuard(h);
        if (w.readers == 0) return kOk;
    }
}

namespace {

// The release of a reader share, under the guard. The word is written only
// to lower a count: a release finding none must not write back a word
// that a writer releasing without the guard has cleared (invariant 1). On
// a guard that cannot be had the share stays counted and its slot goes, so
// that a writer can clear the count (invariant 7).
int32_t UnlockShare(TblHandle* h) {
    LockWord w;
    const int32_t code = LockGuard(h, &w);
    if (code != kOk) {
        DropReaderSlot(h);
        return code;
    }
    bool written = true;
    if (w.readers != 0) {
        --w.readers;
        written = WriteLockWord(h, w);
    }
    UnlockGuard(h);
    DropReaderSlot(h);
    Yield(h);
    return written ? kOk : kWriteFailed;
}

// The cleared word written again under the guard, after the write without
// it failed: Windows refuses a write into a range another handle holds
// locked, and the guard range is the word itself.
int32_t ClearUnderGuard(TblHandle* h) {
    LockWord w;
    const int32_t code = LockGuard(h, &w);
    if (code != kOk) return code;
    const bool written = WriteLockWord(h, LockWord{0, 0});
    UnlockGuard(h);
    return written ? kOk : kWriteFailed;
}

// The release of the flag, from the Exclusive state: without the guard
// (invariant 1). With the live part, that goes first, in a write of its
// own (invariant 8): one write of both would give no order between its
// bytes. When the live part or the word cannot be written the flag stays
// for the stale rule.
int32_t UnlockFlag(TblHandle* h, bool withLive) {
    bool liveWritten = true;
    bool cleared = false;
    {
        SpinGuard spin;   // one hold for both writes
        liveWritten = !withLive || TblHeaderWriteLiveHeld(h) == kOk;
        cleared = liveWritten && WriteLockWordHeld(h, LockWord{0, 0});
    }
    int32_t code = !liveWritten ? kWriteFailed : kOk;
    if (liveWritten && !cleared) code = ClearUnderGuard(h);
    if (code == kOk) EndWriterFlag(h);
    else LeaveWriterFlag(h);
    Yield(h);
    return code;
}

}  // namespace

void TblAbandonExclusive(TblHandle* h) {
    if (g_settings.local == 0) LeaveWriterFlag(h);
}

int32_t TblUnlockShared(TblHandle* h) { return g_settings.local != 0 ? kOk : UnlockShare(h); }
int32_t TblUnlockExclusive(TblHandle* h) { return g_settings.local != 0 ? kOk : UnlockFlag(h, false); }
int32_t TblUnlockExclusiveLive(TblHandle* h) {
    return g_settings.local != 0 ? TblHeaderWriteLive(h) : UnlockFlag(h, true);
}

void TblLockClose(TblHandle* h) { DropWriterByte(h); }
// ---------------------------------------------------------------------------
// Checked reads
// ---------------------------------------------------------------------------
//
// Why invariant 8 is enough. The writer's order: flag set (W1), pages (W2),
// live part with the counter moved (W3), flag clear (W4). A read takes flag and counter (R1), works
// (R2), then takes the flag and after it the counter (R3). If R2 overlapped
// W2, R3's flag came after W1, so it is set unless it came after W4, and then
// R3's counter came after W3 while R1's came before it: they differ. The
// loads are ordered with acquire loads and fences; the header words are
// aligned, so each is one load. Through the view these are plain memory
// reads; without one they are positioned reads, the flag's before the
// counter's at the end.

namespace {

struct HeaderWords {
    uint16_t writer;
    uint32_t counter;
};

bool ReadWordsAt(const TblHandle* h, uint32_t offset, void* out, uint32_t length) {
    return platform::FileReadAt(h->file, offset, out, length) == static_cast<int32_t>(length);
}

// Writer flag, then change counter.
bool ReadWords(const TblHandle* h, HeaderWords* w) {
    const platform::FileView* v = TblViewOf(h);
    if (v != nullptr) {
        const auto* base = v->base;
        w->writer = __atomic_load_n(reinterpret_cast<const uint16_t*>(base + kLockWordOffset + 2), __ATOMIC_ACQUIRE);
        w->counter = __atomic_load_n(reinterpret_cast<const uint32_t*>(base + kChangeCounterOffset), __ATOMIC_ACQUIRE);
        return true;
    }
    LockWord word;
    uint8_t counter[4];
    if (!ReadWordsAt(h, kLockWordOffset, &word, sizeof word)) return false;
    if (!ReadWordsAt(h, kChangeCounterOffset, counter, sizeof counter)) return false;
    w->writer = word.writer;
    w->counter = Load32(counter);
    return true;
}

// The live part as of one counter value, with no writer inside.
bool ReadLiveChecked(const TblHandle* h, const HeaderWords& before, HeaderLive* live) {
    if (!TblReadExactly(h, kLiveOffset, live, sizeof *live)) return false;
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    HeaderWords after;
    if (!ReadWords(h, &after)) return false;
    return after.writer == 0 && after.counter == before.counter && live->changeCounter == before.counter;
}

}  // namespace

bool TblCheckedBegin(TblHandle* h) {
    HeaderWords w;
    if (!ReadWords(h, &w) || w.writer != 0) return false;
    if (w.counter == h->headerCopy[kChangeCounter]) return true;
    HeaderLive live;
    if (!ReadLiveChecked(h, w, &live)) return false;
    // Another opener changed the table: forget position, record and pages,
    // take its view, as the change check does.
    h->currentPosition = 0;
    h->currentRecord = 0;
    TblPageDrop(h, -1);
    TblTakeLive(h, live);
    TblViewEnsure(h);
    return true;
}

bool TblHeaderQuiet(const TblHandle* h, uint32_t* counter) {
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    HeaderWords w;
    if (!ReadWords(h, &w) || w.writer != 0) return false;
    *counter = w.counter;
    return true;
}

bool TblCheckedValid(const TblHandle* h) {
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    HeaderWords w;
    return ReadWords(h, &w) && w.writer == 0 && w.counter == h->headerCopy[kChangeCounter];
}

#if defined(QUOR_TEST_HOOKS)
namespace {
bool g_sharesOnly = false;
}
void TblTestSharesOnly(bool on) { g_sharesOnly = on; }
bool TblCheckedReads() { return !g_sharesOnly && (g_settings.local == 0 || g_settings.readOnly != 0); }
#else
bool TblCheckedReads() { return g_settings.local == 0 || g_settings.readOnly != 0; }
#endif
bool TblReadOnly() { return g_settings.readOnly != 0; }
uint32_t TblCheckedPause() { return g_settings.pause[kGuardPause]; }
uint32_t TblCheckedLimit() { return g_settings.pause[kGuardLimit]; }

}  // namespace quor::tbl

