// Locking between the openers of one table (lock.cpp): the lock word in
// header bytes 36..39 (many readers or one writer), its guard range, the
// writer bytes that keep a flag alive, the readers' slots, the change
// check, and reads checked against the header in place of a reader share. The
// protocol's invariants (numbered) and its state table stand at the top of
// lock.cpp; the contracts below name them by number.
//
// Calling rules: the lock calls are made with the spin lock released (they
// take it briefly themselves, to drop pages) and before it is taken (tbl.h,
// rule 1); the checked reads run under it. In local mode every lock call
// returns kOk at once and writes no lock word (invariant 6).
#pragma once

#include "tbl/format.h"

namespace quor::tbl {

// ===========================================================================
// Settings (process-wide)
// ===========================================================================

// Lock wait settings, in order: guard limit s, guard pause ms, stale writer
// s, writer-flag pause ms, readers limit s, reader-count pause ms, yield s,
// yield pause ms.
struct Settings {
    int32_t readOnly;
    int32_t local;
    uint16_t pause[8];
};
Settings& TblSettings();

void TblSetPause(const uint16_t settings[8]);
// Each returns the flag it was given.
int32_t TblSetLocal(int32_t flag);
int32_t TblSetReadOnly(int32_t flag);   // also sets local mode

// ===========================================================================
// The lock word
// ===========================================================================

// Takes a reader share: waits while a writer holds the flag (invariant 2),
// repairing after a dead one (invariant 3), holds a reader slot (invariant
// 7) and counts the share, then runs the change check. kOk with the share
// held; otherwise nothing is held: kTimeout (a live writer stayed past the
// stale time, the guard's limit passed, or every reader slot is taken),
// kReadFailed or kWriteFailed on the lock word or header, or the code of a
// repair that failed.
int32_t TblLockShared(TblHandle* h);
// Takes the writer flag: waits as TblLockShared, sets the flag naming this
// handle's writer byte, taken at its first call and held until the handle
// closes (invariant 3), runs the change check, then waits for the readers
// inside to leave (clearing a dead readers' count, invariant 7). kOk with
// the flag held and no reader inside; kTimeout, kReadFailed or
// kWriteFailed otherwise. A failure before the readers' wait, or readers
// staying past the limit, withdraws the flag; a guard that cannot be had
// during the readers' wait leaves the flag to the stale rule.
int32_t TblLockExclusive(TblHandle* h);
// Gives up H's share: kOk, or kTimeout / kReadFailed / kWriteFailed when
// the guard or the lock word failed; the share may then stay counted, a
// count that a writer clears once no slot holds it (invariant 7).
int32_t TblUnlockShared(TblHandle* h);
// Clears the writer flag of H's TblLockExclusive without writing the live
// part (nothing changed), without the guard (invariant 1): kOk; or
// kWriteFailed, or the guard's kTimeout / kReadFailed where the word had to
// be written under it, with the flag left to the stale rule.
int32_t TblUnlockExclusive(TblHandle* h);
// The release after a completed change: writes H's live header part (its
// view, the change counter advanced) and then the cleared lock word, in that
// order (invariant 8), without the guard (invariant 1). Codes as for
// TblUnlockExclusive. In local mode only the live part is written.
int32_t TblUnlockExclusiveLive(TblHandle* h);
// Leaves the writer flag set after a change that failed half-way, for the
// stale rule to clear (this handle's next call included): only the range
// the flag names is let go, the writer byte with it (invariant 3).
void TblAbandonExclusive(TblHandle* h);
// Lets go of H's writer byte before its file closes.
void TblLockClose(TblHandle* h);
// Change check: when the file's change counter differs from H's copy,
// clears H's position and record, drops H's pages and takes the file's live
// part. kOk or kReadFailed (H unchanged).
int32_t TblRefresh(TblHandle* h);

// What the protocol calls above it (reindex.cpp): rebuilds, in place, the
// table that the open handle's file is, as a reindex without verification,
// through the handle's descriptor, while the caller holds the table's
// writer flag with no reader inside. The lock word is left as it is; the
// change counter moves on, so every opener drops its view. kOk, or the code
// of the run that failed (kDamaged when records kept duplicating one
// another). Takes the spin lock itself.
int32_t TblRebuildInPlace(const TblHandle* open);

// ===========================================================================
// Checked reads (invariant 8), under the spin lock
// ===========================================================================

// False when a writer is inside or the header cannot be read. When the
// counter moved since H's last call, H takes the file's live part first
// (read the same checked way) and forgets its position, record and pages,
// as the change check does.
bool TblCheckedBegin(TblHandle* h);
// True when no writer entered and the counter stayed H's since the begin:
// what was read meanwhile is what the table held at that counter.
bool TblCheckedValid(const TblHandle* h);
// The writer flag read clear, and the change counter read after it: what
// the header is read between to know that no writer was inside meanwhile.
bool TblHeaderQuiet(const TblHandle* h, uint32_t* counter);
// Whether read calls try the checked read first: always but in local mode
// without read-only mode (one process, nothing to check against).
bool TblCheckedReads();
// Read-only mode: the checked read is the only way (no lock word is
// written); pause between its tries and the time limit of the tries (the
// guard's settings).
bool TblReadOnly();
uint32_t TblCheckedPause();
uint32_t TblCheckedLimit();
#if defined(QUOR_TEST_HOOKS)
// Read calls take a reader share at once, for tests that need a reader
// inside its shared section.
void TblTestSharesOnly(bool on);
#endif

}  // namespace quor::tbl
