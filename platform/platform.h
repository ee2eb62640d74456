// The module's only view of the operating system: files with sharing modes,
// byte-range locks, positioned I/O, time, ids, pauses, atomics, entropy
// measurements and the secure wipe. One implementation for Win32
// (platform/win32) and one for POSIX (platform/posix); everything above this
// layer is the same on both.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor::platform {

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

// An open file. Valid files are positive numbers, so a record field that
// holds one can use "0 or less" for "not open" (a POSIX descriptor 0 is
// moved elsewhere before it is handed out).
using FileId = int32_t;

enum class Access : uint8_t { Read, ReadWrite };

// Exclusive: no other opener may read or write while this one is open.
// Shared: others may open it for reading and writing too.
enum class Share : uint8_t { Exclusive, Shared };

// Exists: FileCreateNew found the name taken (by a file, a folder, a link).
enum class OpenError : uint8_t { None, Missing, InUse, Other, Exists };

// Opens an existing file. A rename or delete of it in progress elsewhere,
// which on Windows refuses other openers for a moment, is waited out.
OpenError FileOpen(const char* name, Access access, Share share, FileId* out);
// Creates a new file for reading and writing; fails with Exists if the name
// is taken, whatever by: a symbolic link is never followed, so what the new
// handle writes lands in a file this call made (owner-only on POSIX).
OpenError FileCreateNew(const char* name, Share share, FileId* out);
// Creates a file for reading and writing, truncating an existing one.
OpenError FileCreate(const char* name, Share share, FileId* out);

// Sequential I/O at the file position. Results are the byte count moved,
// or -1 on failure.
int32_t FileRead(FileId f, void* buffer, uint32_t length);
int32_t FileWrite(FileId f, const void* buffer, uint32_t length);
bool FileSeek(FileId f, uint32_t offset);

// Positioned I/O; the result is the byte count moved, or -1 on failure.
// Whether it moves the file position differs between systems: seek before
// sequential I/O that follows it on the same handle.
int32_t FileReadAt(FileId f, uint32_t offset, void* buffer, uint32_t length);
int32_t FileWriteAt(FileId f, uint32_t offset, const void* buffer, uint32_t length);

// A positioned read that fails (-1) when another handle holds a byte-range
// lock over any of the bytes, as every read of such a range does on Windows.
int32_t FileReadAtUnlocked(FileId f, uint32_t offset, void* buffer, uint32_t length);

bool FileLength(FileId f, uint32_t* length);
bool FileTruncate(FileId f, uint32_t length);
void FileClose(FileId f);
bool FileDelete(const char* name);

// Small files are replaced whole, never rewritten in place: the new bytes
// go to a file beside the old one, reach the disk, and take the old one's
// name in one step. FileFlush: the file's data is on the disk (fsync,
// FlushFileBuffers). FileReplace: `from` takes the name `to`, replacing it
// (rename; MoveFileExW with replace and write-through) and the directory
// entry is made durable where the system allows; false leaves both files as
// they were. On Windows a name some handle has open cannot be replaced:
// FileReplace waits a few short moments for a reader to let go, then fails.
// FileOpenReplaceable opens an existing file for reading as FileOpen does,
// with delete sharing on Windows, so the only thing a replace must wait
// for is the end of the read; on POSIX a rename never waits for readers.
bool FileFlush(FileId f);
bool FileReplace(const char* from, const char* to);
// `from` takes the name `to` only if no file of that name exists; it never
// replaces one, even one that appears meanwhile (link and unlink, or a rename
// that refuses to replace; MoveFileExW without replace). False leaves `from`
// where it was: the name was taken, or the move could not be made.
bool FilePlaceNew(const char* from, const char* to);
// `from` replaces `to`, which `held` holds open exclusively, and `held` is
// closed: no other opener can slip in between the holder's last look at the
// old file and the replace (POSIX renames while holding it; Windows, which
// cannot replace a name held open, closes it just before the move). False
// when the replace failed; `held` is closed in either case.
bool FileReplaceHeld(FileId held, const char* from, const char* to);
OpenError FileOpenReplaceable(const char* name, Share share, FileId* out);

// Views of a file. A view shows bytes [0, length) of the file through the
// system's mapping, which both systems keep one with positioned writes of
// any handle: a write shows in every view at once, with no call, and a store
// into a writable view shows in every view and every positioned read at
// once, as a positioned write would. The file must be at least `length`
// bytes long when the view is made, and the engine never lets it shrink
// below a view. A view outlives neither its file handle nor FileUnmapView.
struct FileView {
    const uint8_t* base;   // null: no view
    uint32_t length;       // bytes shown
    uint32_t room;         // address space taken (at least length)
    bool writable;         // FileViewWrite stores into it
};
// Makes a view. Where the system can map beyond a file's end (POSIX) it
// takes `room` bytes of address space (at least length), so that the view
// can grow over pages added later with no new mapping (FileGrowView);
// elsewhere room is length. Asked for with ReadWrite (on a handle opened so)
// the view is
// writable where a store into it can never fail. A store cannot return an
// error: where the system would need new space to keep it (a page with no
// blocks behind it, a file system that writes every change to new blocks)
// a full disk would stop the process (SIGBUS, an in-page exception). So a
// view is writable only over a file with blocks behind every byte it
// shows on a file system that overwrites those blocks in place (Linux:
// ext2/3/4 or tmpfs, no hole below `length`; Windows: a file neither sparse
// nor compressed); elsewhere it is read-only and writes go to the file.
bool FileMapView(FileId f, uint32_t length, uint32_t room, Access access, FileView* out);
// Shows bytes [0, length) of the file in the view, in its room, with no new
// mapping: true when they lie in the room and the file is that long (and
// for a writable view, has blocks behind every byte); else false, the view
// as it was. Always false where room is length.
bool FileGrowView(FileId f, uint32_t length, FileView* view);
void FileUnmapView(FileView* view);
// Copies bytes of a view as FileReadAt would read them: the byte count, 0
// when the range is not inside the view (the caller then reads the file),
// -1 for an injected read fault.
int32_t FileViewRead(const FileView& view, uint32_t offset, void* buffer, uint32_t length);
// Where those bytes lie in the view, as FileViewRead would copy them: the
// same count (0: not inside, -1: an injected read fault), *out set on success.
int32_t FileViewSpan(const FileView& view, uint32_t offset, uint32_t length, const uint8_t** out);
// Stores bytes into a writable view as FileWriteAt would write them, with
// no call: the byte count, 0 when the view is not writable or the range not
// inside it (the caller then writes the file), -1 for an injected write
// fault (counted as a FileWriteAt). The stores follow every earlier write of
// the thread, through a view or the file (a release fence comes first).
int32_t FileViewWrite(const FileView& view, uint32_t offset, const void* buffer, uint32_t length);
// The same for words that readers load whole (the words of a header): with
// offset and length multiples of 4, each aligned word is stored in one piece.
int32_t FileViewWriteWords(const FileView& view, uint32_t offset, const void* buffer, uint32_t length);

// Non-blocking byte-range locks, owned by the handle: two handles of one
// process exclude each other, and closing the handle releases its locks.
// As with LockFile, a handle cannot lock a range overlapping one it already
// holds, an unlock must name a range locked exactly so, and a length of 0 is
// refused.
bool FileLockRange(FileId f, uint32_t offset, uint32_t length);
bool FileUnlockRange(FileId f, uint32_t offset, uint32_t length);
// Whether this handle holds a range overlapping the given one (from this
// process's own record: no system call); with `start`, where such a range
// begins.
bool FileHoldsRange(FileId f, uint32_t offset, uint32_t length, uint32_t* start = nullptr);
// FileLockRange for a hold kept long (for a handle's life): refused while
// the process's table of held ranges is nearly full, so that long holds
// never leave the short ones of every call without room.
bool FileLockRangeKept(FileId f, uint32_t offset, uint32_t length);

// Opens a lock file for reading and writing, shared: an existing regular
// file, or a new one (owner-only on POSIX). Never through a symbolic link
// or another reparse point. The caller locks a range of it; the file stays.
OpenError FileOpenLock(const char* name, FileId* out);

// Temporary files beside a target (platform/temporary.cpp): the target's
// name, ".~", the writer's process id and a tail from the system's random
// source (8 hexadecimal digits each, upper case; a per-process count where
// the source cannot be read), so that nobody can take ahead every name a
// writer will try, and a later writer can tell whether the one that left a
// temporary is still alive.
inline constexpr uint32_t kTemporarySuffix = 2 + 8 + 8;
// Creates a new file for reading and writing under such a name, as
// FileCreateNew does (exclusively, never through a link, owner-only on
// POSIX); a name found taken is passed over for a fresh draw, a few dozen
// times. The name goes to `name` (room bytes; "" on failure). Other when it
// would not fit; Exists when every name drawn was taken.
OpenError FileCreateTemporary(const char* target, Share share, char* name, uint32_t room, FileId* out);
// Whether a folder entry is such a temporary of base (of any base with
// base null), or one of the 4-digit count older builds ended the name
// with; its writer's process id then goes to pid.
bool TemporaryWriter(const char* entry, const char* base, uint32_t* pid);

// Calls visit with the name of each entry of a folder ("" is the current
// one), "." and ".." left out, until visit returns false. False when the
// folder cannot be listed. Entries added or removed meanwhile may be seen
// or not.
using FolderVisitor = bool (*)(const char* entry, void* argument);
bool FolderEntries(const char* folder, FolderVisitor visit, void* argument);

// Used only inside this layer (platform/held_ranges.cpp): the ranges each
// handle holds, kept beside the system's own record so both implementations
// give the rules above and can tell a handle's own lock from another's.
namespace held {
using SystemLock = bool (*)(FileId f, uint32_t offset, uint32_t length);
// Refuses a range overlapping one f holds; else calls lock and, when it
// succeeds, records the range.
bool Lock(FileId f, uint32_t offset, uint32_t length, SystemLock lock);
// Calls unlock only for a range f holds exactly so, and forgets it on success.
bool Unlock(FileId f, uint32_t offset, uint32_t length, SystemLock unlock);
// Whether f holds a range overlapping the given one; its start to *start.
bool Overlaps(FileId f, uint32_t offset, uint32_t length, uint32_t* start);
// Forgets every range of f, then calls close(f) while no other thread can
// record a range for a reused handle value.
void Close(FileId f, void (*close)(FileId f));
}  // namespace held

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
constexpr bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }
inline constexpr bool kNamesIgnoreCase = true;
#else
inline constexpr char kPathSeparator = '/';
constexpr bool IsPathSeparator(char c) { return c == '/'; }
inline constexpr bool kNamesIgnoreCase = false;
#endif

// ---------------------------------------------------------------------------
// Time, ids, waits, counters
// ---------------------------------------------------------------------------

struct DateTime {
    uint16_t year, month, day, hour, minute, second, millisecond;
};

void LocalTime(DateTime* out);
void UtcTime(DateTime* out);
uint32_t UnixSeconds();
uint32_t TickCount();   // milliseconds since an arbitrary start, wrapping
uint32_t ProcessId();
uint32_t ThreadId();
// Whether a process of that id may be running: false only when the system
// says there is none (an id no process can have included).
bool ProcessAlive(uint32_t pid);

// Waits ms milliseconds; 0 gives up the rest of the time slice.
void Pause(uint32_t ms);

int32_t AtomicIncrement(volatile int32_t* value);   // returns the value after the change
int32_t AtomicDecrement(volatile int32_t* value);   // returns the value after the change

// ---------------------------------------------------------------------------
// Entropy measurements for the random generator's seed
// ---------------------------------------------------------------------------

// The memory figures of the system, in the shape of Win32 MEMORYSTATUS.
struct MemoryStatus {
    uint32_t length;
    uint32_t memoryLoad;
    uint32_t totalPhys;
    uint32_t availPhys;
    uint32_t totalPageFile;
    uint32_t availPageFile;
    uint32_t totalVirtual;
    uint32_t availVirtual;
};

void ReadMemoryStatus(MemoryStatus* out);
uint32_t ProcessHeapHandle();
// Fills the buffer from the operating system's cryptographic random source
// (getrandom, or /dev/urandom where that call fails; BCryptGenRandom).
// Returns false when no source gave the words (the buffer is then zeros).
bool OsRandom(void* buffer, uint32_t length);

// ---------------------------------------------------------------------------
// Secrets
// ---------------------------------------------------------------------------

// Overwrites memory with zeros in a way the optimiser cannot remove.
void Wipe(void* p, size_t n);

// Whether n bytes are equal, in a time that depends on n only: for
// comparing digests and values that stand behind a secret.
bool EqualSecret(const void* a, const void* b, size_t n);

// Wipes an object when the scope ends, whatever path leaves it.
template <typename T>
class WipeOnExit {
public:
    explicit WipeOnExit(T& object) : object_(object) {}
    ~WipeOnExit() { Wipe(&object_, sizeof(T)); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    T& object_;
};

// ---------------------------------------------------------------------------
// Test hooks: present only in the static library that tests link.
// ---------------------------------------------------------------------------
#if defined(QUOR_TEST_HOOKS)
// Breaks the system's random source for OsRandom: its first source only
// (POSIX then reads /dev/urandom), or every source.
enum class OsRandomFault : uint8_t { None, First, Both };
void TestBreakOsRandom(OsRandomFault fault);
// Replaces the local date and time that LocalTime reports (null restores the
// real clock). Used by tests of dates, expiry and log rotation.
void TestSetLocalTime(const DateTime* fixed);
// The imposed local time, if any (for LocalTime itself).
bool TestFixedLocalTime(DateTime* out);
// The last tail FileCreateTemporary drew without the random source (its
// per-process count).
uint32_t TestTemporaryFallbackCount();

// File fault injector (platform/fault.cpp). Every file function counts its
// calls by kind; once armed, the n-th counted call among the chosen kinds
// fails as the real call would (-1 or false), and with `sticky` so does every
// later one of those kinds, as if the disk had gone away. The file functions
// call TestFaultHit first thing (one line each, see QUOR_FAULT_POINT).
enum FaultKind : uint32_t {
    kFaultRead = 1,      // FileRead, FileReadAt, FileReadAtUnlocked, FileViewRead, FileViewSpan
    kFaultWrite = 2,     // FileWrite, FileWriteAt, FileViewWrite
    kFaultSeek = 4,      // FileSeek, FileLength
    kFaultTruncate = 8,  // FileTruncate
    kFaultAny = 15,
};
// Arms the injector: counting restarts at 0 and call number n (1-based) of
// the kinds in `kinds` fails. n = 0 disarms it but keeps counting.
void TestFaultArm(uint32_t kinds, uint32_t n, bool sticky);
// Stops the process (SIGSTOP, where the system has it) at the n-th call of
// the kinds instead of failing it: the call goes through once it continues.
void TestFaultStopAt(uint32_t kinds, uint32_t n);
void TestFaultDisarm();
// Calls of the armed kinds counted since the last arming.
uint32_t TestFaultCount();
// Whether the injector has made at least one call fail since arming.
bool TestFaultFired();
// Counts one call of `kind`; true when that call must fail.
bool TestFaultHit(FaultKind kind);
#define QUOR_FAULT_POINT(kind, failure) \
    do { if (::quor::platform::TestFaultHit(::quor::platform::kind)) return failure; } while (0)
#else
#define QUOR_FAULT_POINT(kind, failure) do { } while (0)
#endif

}  // namespace quor::platform
