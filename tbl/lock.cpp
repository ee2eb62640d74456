// Locking between the openers of one table: a many-readers-or-one-writer
// lock word in header bytes 36..39, changed only while the guard range
// (the same bytes) is byte-range locked, with timed polling waits, writer
// preference, a stale-writer rule, and the change check that makes an
// opener forget its cached view when another one has changed the table.
//
// Invariants (stated here once; the code and lock.h name them by number):
//   1. The lock word is read and written only with the guard held; the guard
//      is held for one read and at most one write (never across a pause,
//      except the short retry of a failed write).
//   2. A set writer flag keeps new readers out; the writer then waits only
//      for readers already inside.
//   3. A writer flag whose change counter has not moved for the stale time is
//      taken to be left by a dead writer and is cleared, unless its writer
//      is alive: while it holds the flag, a writer of this module also holds
//      the liveness range (beyond any page), which the system releases when
//      the writer dies. A held liveness range makes the waiter give up
//      (kTimeout).
//   4. The waiter range (bytes 32..35) is held only by an opener waiting for
//      the guard, and only when the yield wait is on; a releasing opener
//      pauses while it sees the range held.
//   5. Nothing is held between engine calls; the spin lock of the cache is
//      taken only after these locks and only briefly here (to drop pages).
//   6. Local mode (and read-only mode, which sets it) turns all of it off.
//   7. While its share is counted, a reader of this module holds one byte of
//      the reader slots. A count that outlasts the readers limit while no
//      slot is held was left by readers that died inside: the waiting writer
//      clears it and goes on, where it would otherwise give up (kTimeout) on
//      every call until a rebuild. A held slot is a live reader: the writer
//      gives up as before.
//   8. A release after a change writes the live part, the moved counter
//      with it, before the lock word that clears the flag: a read that holds
//      no share relies on that order (TblCheckedBegin / TblCheckedValid).
//
// States of a table's lock word (n readers counted, flag f), and what moves
// it. The word changes only under the guard (inv. 1); "waits" polls with
// the guard released between tries.
//
//   state                  event                              next state            by
//   Free     (n=0, f=0)    a reader enters                    Shared                TblLockShared
//   Shared   (n>0, f=0)    a reader enters / leaves           Shared / Free         TblLockShared / TblUnlockShared
//   Free                   a writer enters                    Exclusive             TblLockExclusive
//   Shared                 a writer enters (inv. 2)           Draining              TblLockExclusive
//   Draining (n>0, f=1)    the last reader leaves             Exclusive             TblUnlockShared
//   Draining               readers limit, no slot held        Exclusive (n cleared) ClearDeadReaders
//                          (inv. 7)
//   Draining               readers limit, a slot held         Shared, kTimeout      TblLockExclusive
//                          (inv. 7)
//   Exclusive (n=0, f=1)   release, nothing changed           Free                  TblUnlockExclusive
//   Exclusive              release after a change (inv. 8)    Free                  TblUnlockExclusiveLive
//   Exclusive / Draining   change failed half-way, writer     Stale                 TblAbandonExclusive,
//                          died, or guard lost on release                           the system, Unlock
//   Stale (f=1, liveness   stale time passed, counter         Exclusive, rebuilt,   RepairAfterDeadWriter
//     range free)          unmoved (inv. 3)                   then Free
//   Draining / Exclusive   a reader or writer enters          waits; kTimeout when  WaitNoLiveWriter
//                                                             the stale time passes
//                                                             and the writer lives
//
// A handle's own part: out (nothing held, inv. 5) -> share (a reader
// slot held) or flag (the liveness range held) -> out. Any failure of a
// TblLock* call returns the handle out, except where lock.h says the flag
// stays for the stale rule.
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

// The liveness range: held by this handle from setting the writer flag to
// clearing it. A failed lock (a live writer that has not released it yet)
// only leaves this writer to the stale rule.
void HoldLiveness(TblHandle* h) { platform::FileLockRange(h->file, kLivenessOffset, kLivenessSize); }
void DropLiveness(TblHandle* h) { platform::FileUnlockRange(h->file, kLivenessOffset, kLivenessSize); }

// Whether the writer of a set flag is alive: another handle holds the range.
bool WriterAlive(TblHandle* h) {
    if (!platform::FileLockRange(h->file, kLivenessOffset, kLivenessSize)) return true;
    DropLiveness(h);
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

bool WriteLockWord(TblHandle* h, const LockWord& w) {
    return TblHeaderWrite(h, kLockWordOffset, &w, sizeof w);
}

bool ReadCounter(TblHandle* h, uint32_t* counter) {
    uint8_t bytes[4];
    if (platform::FileReadAt(h->file, kChangeCounterOffset, bytes, 4) != 4) return false;
    *counter = Load32(bytes);
    return true;
}

// Header bytes 36..115 read in one transfer: the lock word and the live part.
#pragma pack(push, 1)
struct LockAndLive {
    LockWord word;
    HeaderLive live;
};
#pragma pack(pop)
static_assert(sizeof(LockAndLive) == 80);

// Takes the guard and reads the lock word: kOk (guard held), kTimeout or
// kReadFailed. With `live`, bytes 40..115 come in the same read (one system
// call in place of two): while the writer flag read with them is 0 and the
// guard is held, no opener can be changing them, so they equal what a later
// read under the same guard would return.
int32_t LockGuard(TblHandle* h, LockWord* w, HeaderLive* live = nullptr) {
    const uint32_t deadline = Deadline(kGuardLimit);
    bool waiter = false;
    int32_t code = kOk;
    while (!platform::FileLockRange(h->file, kLockWordOffset, 4)) {
        if (g_settings.pause[kYieldTime] != 0 && !waiter) {
            waiter = platform::FileLockRange(h->file, kWaiterOffset, 4);
        }
        if (Passed(deadline)) {
            code = kTimeout;
            break;
        }
        platform::Pause(g_settings.pause[kGuardPause]);
    }
    if (waiter) platform::FileUnlockRange(h->file, kWaiterOffset, 4);
    if (code != kOk) return code;
    if (live != nullptr) {
        LockAndLive both;
        if (platform::FileReadAt(h->file, kLockWordOffset, &both, sizeof both) != static_cast<int32_t>(sizeof both)) {
            UnlockGuard(h);
            return kReadFailed;
        }
        *w = both.word;
        *live = both.live;
        return kOk;
    }
    if (platform::FileReadAt(h->file, kLockWordOffset, w, sizeof *w) != static_cast<int32_t>(sizeof *w)) {
        UnlockGuard(h);
        return kReadFailed;
    }
    return kOk;
}

// Internal to the wait: the flag was left by a writer that is dead; the
// guard is held and *w is the lock word read under it.
constexpr int32_t kDeadWriter = -1;

// Waits until no writer holds the flag; returns with the guard held and the
// lock word in *w, or kDeadWriter for a stale flag. *liveRead tells whether
// *live holds header bytes 40..115 read together with a writer flag of 0.
int32_t WaitNoLiveWriter(TblHandle* h, LockWord* w, HeaderLive* live, bool* liveRead) {
    *liveRead = false;
    int32_t code = LockGuard(h, w, live);
    if (code != kOk) return code;
    if (w->writer == 0) {
        *liveRead = true;
        return kOk;
    }
    uint32_t before = 0;
    if (!ReadCounter(h, &before)) {
        UnlockGuard(h);
        return kReadFailed;
    }
    const uint32_t deadline = Deadline(kStaleTime);
    for (;;) {
        UnlockGuard(h);
        platform::Pause(g_settings.pause[kWriterPause]);
        code = LockGuard(h, w, live);
        if (code != kOk) return code;
        *liveRead = w->writer == 0;
        if (Passed(deadline) && w->writer != 0) {
            uint32_t now = 0;
            if (!ReadCounter(h, &now)) {
                UnlockGuard(h);
                return kReadFailed;
            }
            if (now != before || WriterAlive(h)) {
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
int32_t RepairAfterDeadWriter(TblHandle* h, const LockWord& w) {
    HoldLiveness(h);
    UnlockGuard(h);
    int32_t code = w.readers == 0 ? kOk : WaitReadersGone(h);
    if (code == kOk) code = TblRebuildInPlace(h);
    if (code != kOk) {
        DropLiveness(h);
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

int32_t TblLockExclusive(TblHandle* h) {
    if (g_settings.local != 0) return kOk;
    LockWord w;
    HeaderLive live;
    bool liveRead = false;
    int32_t code = WaitNoWriter(h, &w, &live, &liveRead);
    if (code != kOk) return code;
    w.writer = 1;
    HoldLiveness(h);   // before the flag shows, so no waiter sees it unguarded
    code = WriteLockWord(h, w) ? RefreshAfterLock(h, live, liveRead) : kWriteFailed;
    if (code != kOk) {
        w.writer = 0;
        WriteLockWord(h, w);
        UnlockGuard(h);
        DropLiveness(h);
        return code;
    }
    UnlockGuard(h);
    if (w.readers == 0) return kOk;

    const uint32_t deadline = Deadline(kReadersLimit);
    for (;;) {
        platform::Pause(g_settings.pause[kReadersPause]);
        code = LockGuard(h, &w);
        if (code != kOk) {
            DropLiveness(h);   // the flag stays, for the stale rule (invariant 3)
            return code;
        }
        if (w.readers != 0 && Passed(deadline)) {
            code = ClearDeadReaders(h, &w);
            if (code != kOk) {
                w.writer = 0;   // withdraw: the readers stay inside too long
                WriteLockWord(h, w);
                UnlockGuard(h);
                DropLiveness(h);
                return code;
            }
        }
        UnlockGuard(h);
        if (w.readers == 0) return kOk;
    }
}

namespace {

enum class Release : uint8_t { Shared, Exclusive, ExclusiveWithLive };

// Writes the lock word after a release; with the live part, that goes
// first, in a write of its own (invariant 8): one write of both would give
// no order between its bytes.
bool WriteRelease(TblHandle* h, const LockWord& w, bool withLive) {
    if (withLive && TblHeaderWriteLive(h) != kOk) return false;
    return WriteLockWord(h, w);
}

int32_t Unlock(TblHandle* h, Release how) {
    const bool withLive = how == Release::ExclusiveWithLive;
    if (g_settings.local != 0) return withLive ? TblHeaderWriteLive(h) : kOk;
    const bool exclusive = how != Release::Shared;
    LockWord w;
    const int32_t code = LockGuard(h, &w);
    if (code != kOk) {
        if (exclusive) DropLiveness(h);   // the flag stays, for the stale rule (invariant 3)
        // The pages of the change are written: its live part must follow
        // them even without the guard, or the table would not match them.
        if (withLive && TblHeaderWriteLive(h) != kOk) return kWriteFailed;
        return code;
    }
    if (exclusive) {
        if (w.writer != 0) w = LockWord{0, 0};
    } else if (w.readers != 0) {
        --w.readers;
    }
    const int32_t result = WriteRelease(h, w, withLive) ? kOk : kWriteFailed;
    UnlockGuard(h);
    if (exclusive) DropLiveness(h);
    else DropReaderSlot(h);
    Yield(h);
    return result;
}

}  // namespace

void TblAbandonExclusive(TblHandle* h) {
    if (g_settings.local == 0) DropLiveness(h);
}

int32_t TblUnlockShared(TblHandle* h) { return Unlock(h, Release::Shared); }
int32_t TblUnlockExclusive(TblHandle* h) { return Unlock(h, Release::Exclusive); }
int32_t TblUnlockExclusiveLive(TblHandle* h) { return Unlock(h, Release::ExclusiveWithLive); }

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

