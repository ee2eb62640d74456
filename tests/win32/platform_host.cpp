// The Win32 platform layer through the real system calls, run under wine:
// sharing modes, range locks and reads of locked ranges, positioned I/O at
// the end of a file, lock files, temporaries, folder listings, process
// liveness, time and entropy. Prints one line per check and a closing
// "N passed, N failed" line.
#include "platform/platform.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace qp = quor::platform;
using qp::Access;
using qp::FileId;
using qp::OpenError;
using qp::Share;

namespace {

int passed, failed;

void Check(bool ok, const char* what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (ok) ++passed; else ++failed;
}

FileId OpenShared(const char* name) {
    FileId f = 0;
    return qp::FileOpen(name, Access::ReadWrite, Share::Shared, &f) == OpenError::None ? f : 0;
}

void Sharing(const char* name) {
    FileId f = 0, g = 0;
    Check(qp::FileOpen(name, Access::Read, Share::Shared, &f) == OpenError::Missing && f == 0,
          "opening a missing file reports Missing");
    Check(qp::FileOpen("no-such-dir\\x.bin", Access::Read, Share::Shared, &f) == OpenError::Missing,
          "a missing directory reports Missing");
    Check(qp::FileCreateNew(name, Share::Exclusive, &f) == OpenError::None && f > 0,
          "create-new makes the file");
    Check(qp::FileWrite(f, "0123456789abcdef", 16) == 16, "sequential write");
    Check(qp::FileCreateNew(name, Share::Shared, &g) == OpenError::Exists && g == 0,
          "create-new refuses an existing file (Exists)");
    Check(qp::FileOpen(name, Access::Read, Share::Shared, &g) == OpenError::InUse && g == 0,
          "an exclusive opener keeps out a shared one (InUse)");
    Check(qp::FileCreate(name, Share::Exclusive, &g) == OpenError::InUse,
          "create-or-truncate of a file in use reports InUse");
    qp::FileClose(f);
    uint32_t len = 0;
    f = OpenShared(name);
    g = OpenShared(name);
    Check(f > 0 && g > 0, "two shared openers coexist");
    Check(qp::FileLength(g, &len) && len == 16, "the file kept its bytes");
    FileId e = 0;
    Check(qp::FileOpen(name, Access::Read, Share::Exclusive, &e) == OpenError::InUse,
          "a shared opener keeps out an exclusive one");
    qp::FileClose(g);
    qp::FileClose(f);
}

void RangeLocks(const char* name) {
    FileId a = OpenShared(name), b = OpenShared(name);
    char buf[8] = {};
    Check(qp::FileLockRange(a, 4, 4), "lock a range");
    Check(!qp::FileLockRange(b, 6, 4), "another handle cannot lock an overlapping range");
    Check(!qp::FileLockRange(a, 4, 4), "the holding handle cannot lock the range again");
    Check(qp::FileLockRange(b, 8, 4), "an adjacent range is free");
    Check(qp::FileReadAtUnlocked(a, 4, buf, 4) == 4 && std::memcmp(buf, "4567", 4) == 0,
          "the holder reads its own range");
    Check(qp::FileReadAtUnlocked(b, 4, buf, 4) == -1, "a read of another handle's range fails");
    Check(qp::FileReadAt(b, 0, buf, 4) == 4, "a read outside it works");
    Check(!qp::FileUnlockRange(a, 4, 2), "an unlock must name the range exactly");
    Check(qp::FileUnlockRange(a, 4, 4), "unlock");
    Check(qp::FileLockRange(b, 4, 4), "after the unlock the other handle can lock");
    qp::FileClose(b);
    Check(qp::FileLockRange(a, 4, 8), "closing a handle releases its locks");
    qp::FileClose(a);
}

void PositionedIo(const char* name) {
    FileId f = OpenShared(name);
    char buf[16];
    std::memset(buf, 0x55, sizeof buf);
    Check(qp::FileWriteAt(f, 20, "XY", 2) == 2, "a write past the end");
    Check(qp::FileReadAt(f, 14, buf, 16) == 8 && std::memcmp(buf, "ef\0\0\0\0XY", 8) == 0,
          "a read over the end is short, the gap is zeros");
    Check(qp::FileReadAt(f, 100, buf, 4) == 0, "a read beyond the end moves nothing");
    uint32_t len = 0;
    Check(qp::FileTruncate(f, 3) && qp::FileLength(f, &len) && len == 3, "truncate");
    Check(qp::FileSeek(f, 1) && qp::FileRead(f, buf, 8) == 2 && std::memcmp(buf, "12", 2) == 0,
          "seek and a short sequential read");
    Check(!qp::FileDelete(name), "a file somebody has open is not deleted");
    qp::FileClose(f);
    Check(qp::FileDelete(name) && !qp::FileDelete(name), "delete");
}

// Views through sections: a writable one stores as WriteFile would, shows
// in ReadFile and other views at once; a read-only handle's view is
// read-only; a section has no room beyond the file.
void Views(const char* name) {
    FileId f = 0;
    static char page[8192];
    std::memset(page, 'p', sizeof page);
    Check(qp::FileCreateNew(name, Share::Shared, &f) == OpenError::None && qp::FileWriteAt(f, 0, page, 8192) == 8192,
          "a file of two pages");
    FileId r = 0;
    Check(qp::FileOpen(name, Access::Read, Share::Shared, &r) == OpenError::None, "a reading handle");
    qp::FileView w{}, ro{};
    Check(qp::FileMapView(f, 8192, 4 * 8192, Access::ReadWrite, &w) && w.writable && w.room == 8192,
          "a writable view, with no room beyond the file");
    Check(qp::FileMapView(r, 8192, 8192, Access::ReadWrite, &ro) && !ro.writable,
          "a reading handle's view is read-only");
    char buf[4] = {};
    Check(qp::FileViewWrite(w, 4094, "abcd", 4) == 4 && qp::FileReadAt(r, 4094, buf, 4) == 4 &&
              std::memcmp(buf, "abcd", 4) == 0 && std::memcmp(ro.base + 4094, "abcd", 4) == 0,
          "a store shows in reads and other views");
    Check(qp::FileViewWrite(ro, 0, "x", 1) == 0 && qp::FileViewWrite(w, 8190, "xyz", 3) == 0,
          "no store through a read-only view or beyond a view");
    Check(qp::FileWriteAt(f, 8192, page, 4096) == 4096 && !qp::FileGrowView(f, 12288, &w) && w.length == 8192,
          "a view does not grow in place");
    qp::FileUnmapView(&w);
    qp::FileUnmapView(&ro);
    qp::FileClose(r);
    qp::FileClose(f);
    Check(qp::FileDelete(name), "the file goes once the views are gone");
}

void TimeAndEntropy() {
    qp::DateTime utc{};
    qp::UtcTime(&utc);
    Check(utc.year >= 2020 && utc.month >= 1 && utc.month <= 12 && utc.millisecond < 1000,
          "UTC time is sane");
    uint32_t secs = qp::UnixSeconds();
    Check(secs > 1577836800u, "seconds since 1970 are after 2020");
    uint32_t t0 = qp::TickCount();
    qp::Pause(0);
    qp::Pause(30);
    Check(qp::TickCount() - t0 >= 20, "Pause(30) waits");
    volatile int32_t counter = 5;
    Check(qp::AtomicIncrement(&counter) == 6 && qp::AtomicDecrement(&counter) == 5, "atomics");
    qp::MemoryStatus ms{};
    qp::ReadMemoryStatus(&ms);
    Check(ms.length == 32 && ms.totalPhys != 0, "memory status");
    unsigned char a[64] = {}, b[64] = {};
    Check(qp::OsRandom(a, sizeof a) && qp::OsRandom(b, sizeof b) && std::memcmp(a, b, 64) != 0,
          "OsRandom fills");
}

// The second process of AcrossProcesses: holds a range lock on `table` and
// `other` open exclusively until told to finish.
int ChildMain(const char* table, const char* other) {
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, "quor-platform-ready");
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, "quor-platform-go");
    if (ready == nullptr || go == nullptr) return 3;
    FileId t = OpenShared(table), o = 0;
    bool ok = t > 0 && qp::FileLockRange(t, 36, 4) &&
              qp::FileOpen(other, Access::ReadWrite, Share::Exclusive, &o) == OpenError::None;
    SetEvent(ready);
    WaitForSingleObject(go, 30000);
    return ok ? 0 : 4;  // exits without closing: the system must drop both
}

void AcrossProcesses(const char* table, const char* other) {
    FileId f = 0;
    if (qp::FileCreate(table, Share::Shared, &f) != OpenError::None) return Check(false, "create");
    qp::FileWriteAt(f, 0, "................................................", 48);
    qp::FileClose(f);
    if (qp::FileCreate(other, Share::Shared, &f) != OpenError::None) return Check(false, "create");
    qp::FileClose(f);

    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "quor-platform-ready");
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, "quor-platform-go");
    char exe[MAX_PATH], cmd[3 * MAX_PATH + 16];
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    std::snprintf(cmd, sizeof cmd, "\"%s\" child \"%s\" \"%s\"", exe, table, other);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    bool started = CreateProcessA(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    Check(started && WaitForSingleObject(ready, 30000) == WAIT_OBJECT_0, "second process is ready");
    if (!started) return;

    FileId a = OpenShared(table);
    char buf[4];
    Check(!qp::FileLockRange(a, 36, 4), "a range locked in another process cannot be locked");
    Check(qp::FileReadAtUnlocked(a, 36, buf, 4) == -1, "nor read past its lock");
    Check(qp::FileLockRange(a, 32, 4), "the next range is free");
    Check(qp::FileOpen(other, Access::Read, Share::Shared, &f) == OpenError::InUse,
          "an exclusive opener in another process keeps us out");
    SetEvent(go);
    DWORD code = 1;
    WaitForSingleObject(pi.hProcess, 30000);
    GetExitCodeProcess(pi.hProcess, &code);
    Check(code == 0, "second process held its lock and its file");
    Check(qp::FileLockRange(a, 36, 4), "its locks died with it");
    Check(qp::FileOpen(other, Access::Read, Share::Exclusive, &f) == OpenError::None,
          "and so did its open file");
    qp::FileClose(f);
    qp::FileClose(a);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(ready);
    CloseHandle(go);
    qp::FileDelete(table);
    qp::FileDelete(other);
}

// Lock files, folder listings and process liveness, as the replace of a
// key file uses them.
void LockFilesAndLeftovers(const char* dir) {
    char lock[MAX_PATH], folder[MAX_PATH];
    std::snprintf(folder, sizeof folder, "%sqpl-folder", dir);
    std::snprintf(lock, sizeof lock, "%s\\key.LCK", folder);
    CreateDirectoryA(folder, nullptr);
    FileId a = 0, b = 0;
    Check(qp::FileOpenLock(lock, &a) == OpenError::None && qp::FileOpenLock(lock, &b) == OpenError::None,
          "a lock file is made, then opened by a second opener");
    Check(qp::FileLockRange(a, 0, 1) && !qp::FileLockRange(b, 0, 1), "its range is held by one of them");
    qp::FileClose(a);
    Check(qp::FileLockRange(b, 0, 1), "and passes on when the holder closes");
    qp::FileClose(b);
    Check(qp::FileOpenLock(folder, &a) == OpenError::Other && a == 0, "a folder is no lock file");

    int seen = 0;
    auto count = [](const char* entry, void* n) {
        if (std::strcmp(entry, "key.LCK") == 0) ++*static_cast<int*>(n);
        return true;
    };
    Check(qp::FolderEntries(folder, count, &seen) && seen == 1, "the folder lists its lock file once");
    qp::FileDelete(lock);
    RemoveDirectoryA(folder);
    Check(qp::ProcessAlive(GetCurrentProcessId()), "this process is alive");
    Check(!qp::ProcessAlive(3) && !qp::ProcessAlive(0), "ids no process has are not");
}

// A temporary beside a file carries this process's id and a drawn tail; a
// folder listing knows it for this process's, whatever case the base name
// is given in.
void Temporaries(const char* dir) {
    char target[MAX_PATH], made[MAX_PATH + 20], head[MAX_PATH + 20];
    std::snprintf(target, sizeof target, "%sqpl-small.key", dir);
    std::snprintf(head, sizeof head, "%s.~%08lX", target, static_cast<unsigned long>(GetCurrentProcessId()));
    FileId f = 0;
    Check(qp::FileCreateTemporary(target, Share::Exclusive, made, sizeof made, &f) == OpenError::None &&
              std::strlen(made) == std::strlen(head) + 8 && std::strncmp(made, head, std::strlen(head)) == 0,
          "a temporary is named from the target, the process id and 8 more digits");
    qp::FileClose(f);
    uint32_t pid = 0;
    const char* entry = made + std::strlen(dir);
    Check(qp::TemporaryWriter(entry, "QPL-SMALL.KEY", &pid) && pid == GetCurrentProcessId(),
          "its writer is read from its name, the base's case aside");
    Check(qp::FileDelete(made), "it was made");
}

}  // namespace

// A placed file takes a free name only: an existing file of that name,
// held open or not, stays as it is and so does the file to be placed.
void PlaceNew(const char* name) {
    char from[MAX_PATH + 8];
    std::snprintf(from, sizeof from, "%s.~new", name);
    FileId f = 0;
    Check(qp::FileCreateNew(from, Share::Exclusive, &f) == OpenError::None && qp::FileWrite(f, "new", 3) == 3,
          "the file to place");
    qp::FileClose(f);
    Check(qp::FilePlaceNew(from, name), "a free name is taken");
    Check(qp::FileOpen(from, Access::Read, Share::Shared, &f) == OpenError::Missing, "the old name is gone");
    Check(qp::FileCreateNew(from, Share::Exclusive, &f) == OpenError::None && qp::FileWrite(f, "other", 5) == 5,
          "a second file to place");
    qp::FileClose(f);
    Check(!qp::FilePlaceNew(from, name), "a taken name is refused");
    uint32_t len = 0;
    Check(qp::FileOpen(name, Access::Read, Share::Shared, &f) == OpenError::None && qp::FileLength(f, &len) &&
              len == 3,
          "the existing file is unchanged");
    qp::FileClose(f);
    Check(qp::FileDelete(from) && qp::FileDelete(name), "both files are still there");
}

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "child") == 0) return ChildMain(argv[2], argv[3]);
    char dir[MAX_PATH], name[MAX_PATH], table[MAX_PATH], other[MAX_PATH];
    if (!GetTempPathA(sizeof dir, dir) || !GetTempFileNameA(dir, "qpl", 0, name) ||
        !GetTempFileNameA(dir, "qpt", 0, table) || !GetTempFileNameA(dir, "qpo", 0, other))
        return 2;
    DeleteFileA(name);
    Sharing(name);
    RangeLocks(name);
    PositionedIo(name);
    PlaceNew(name);
    Views(name);
    AcrossProcesses(table, other);
    LockFilesAndLeftovers(dir);
    Temporaries(dir);
    TimeAndEntropy();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
