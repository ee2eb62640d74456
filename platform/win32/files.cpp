// Files, sharing modes and byte-range locks on Win32: the system's own
// CreateFileA share modes and LockFile/UnlockFile, which already behave as
// the layer promises (a conflicting open fails with a sharing violation, a
// range lock belongs to its handle, reads of a range another handle has
// locked fail, closing the handle drops its locks). The table of held ranges
// (held_ranges.cpp) records each handle's locks so that a read of a locked
// range can tell its own lock from another's.
//
// Handles are synchronous, so ReadFile/WriteFile on a regular file move the
// whole length unless the end of the file or an error comes first; the loops
// below only guard against a short count all the same.
#include "platform/platform.h"

#include <windows.h>

namespace quor::platform {
namespace {

constexpr uint32_t kMaxTransfer = 0x7FFFFFFF;

HANDLE AsHandle(FileId f) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(f)); }

bool ValidFile(FileId f) { return f > 0; }

OpenError ErrorFromLast() {
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return OpenError::Missing;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return OpenError::InUse;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return OpenError::Exists;
        default:
            return OpenError::Other;
    }
}

OpenError OpenWith(const char* name, DWORD access, Share share, DWORD disposition, FileId* out,
                   DWORD extraShare = 0, DWORD flags = 0) {
    *out = 0;
    if (name == nullptr) return OpenError::Other;
    DWORD shareMode = (share == Share::Exclusive ? 0 : (FILE_SHARE_READ | FILE_SHARE_WRITE)) | extraShare;
    HANDLE h = CreateFileA(name, access, shareMode, nullptr, disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return ErrorFromLast();
    // A 32-bit process's handles are small positive numbers; anything else
    // could not be told apart from "not open" in a FileId.
    intptr_t value = reinterpret_cast<intptr_t>(h);
    if (value <= 0 || value > 0x7FFFFFFF) {
        CloseHandle(h);
        return OpenError::Other;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return OpenError::Other;
    }
    *out = static_cast<FileId>(value);
    return OpenError::None;
}

OVERLAPPED At(uint32_t offset) {
    OVERLAPPED ov{};
    ov.Offset = offset;
    ov.OffsetHigh = 0;
    return ov;
}

int32_t ReadAt(FileId f, uint32_t offset, void* buffer, uint32_t length) {
    if (!ValidFile(f) || length > kMaxTransfer) return -1;
    auto* p = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        OVERLAPPED ov = At(offset + done);
        DWORD got = 0;
        if (!ReadFile(AsHandle(f), p + done, length - done, &got, &ov)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return done == 0 ? -1 : static_cast<int32_t>(done);
        }
        if (got == 0) break;
        done += got;
    }
    return static_cast<int32_t>(done);
}

// A rename holds the file it moves open with delete access for a moment
// after the name has changed (MoveFileExW opens it so, renames, closes), as
// a delete does before the file goes: an opener that does not share delete
// is refused meanwhile with a sharing violation, though the file is whole
// and in place. Whether such a holder is all that stands in the way shows
// from an open with delete sharing added; that is waited out, for at most
// kDeleteHolderWaitMs, while a holder of the file itself is reported at once.
constexpr uint32_t kDeleteHolderWaitMs = 2000;
constexpr uint32_t kDeleteHolderPauseMaxMs = 16;

bool OnlyDeleteHolders(const char* name, DWORD rights, Share share) {
    FileId probe = 0;
    if (OpenWith(name, rights, share, OPEN_EXISTING, &probe, FILE_SHARE_DELETE) != OpenError::None) return false;
    CloseHandle(AsHandle(probe));
    return true;
}

}  // namespace

OpenError FileOpen(const char* name, Access access, Share share, FileId* out) {
    DWORD rights = access == Access::ReadWrite ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
    const uint32_t start = TickCount();
    for (uint32_t pause = 0;; pause = pause == 0 ? 1 : (pause < kDeleteHolderPauseMaxMs ? 2 * pause : pause)) {
        const OpenError e = OpenWith(name, rights, share, OPEN_EXISTING, out);
        if (e != OpenError::InUse || TickCount() - start >= kDeleteHolderWaitMs ||
            !OnlyDeleteHolders(name, rights, share)) {
            return e;
        }
        Pause(pause);
    }
}

// CREATE_NEW fails on any existing entry, a symbolic link included.
OpenError FileCreateNew(const char* name, Share share, FileId* out) {
    return OpenWith(name, GENERIC_READ | GENERIC_WRITE, share, CREATE_NEW, out);
}

// A reparse point at the name is opened itself, not followed; it is no
// disk file of ours and is refused below.
OpenError FileOpenLock(const char* name, FileId* out) {
    const OpenError e = OpenWith(name, GENERIC_READ | GENERIC_WRITE, Share::Shared, OPEN_ALWAYS, out,
                                 FILE_SHARE_DELETE, FILE_FLAG_OPEN_REPARSE_POINT);
    if (e != OpenError::None) return e;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(AsHandle(*out), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(AsHandle(*out));
        *out = 0;
        return OpenError::Other;
    }
    return OpenError::None;
}

OpenError FileCreate(const char* name, Share share, FileId* out) {
    return OpenWith(name, GENERIC_READ | GENERIC_WRITE, share, CREATE_ALWAYS, out);
}

int32_t FileRead(FileId f, void* buffer, uint32_t length) {
    QUOR_FAULT_POINT(kFaultRead, -1);
    if (!ValidFile(f) || length > kMaxTransfer) return -1;
    auto* p = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        DWORD got = 0;
        if (!ReadFile(AsHandle(f), p + done, length - done, &got, nullptr))
            return done == 0 ? -1 : static_cast<int32_t>(done);
        if (got == 0) break;  // end of file
        done += got;
    }
    return static_cast<int32_t>(done);
}

int32_t FileWrite(FileId f, const void* buffer, uint32_t length) {
    QUOR_FAULT_POINT(kFaultWrite, -1);
    if (!ValidFile(f) || length > kMaxTransfer) return -1;
    const auto* p = static_cast<const unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        DWORD put = 0;
        if (!WriteFile(AsHandle(f), p + done, length - done, &put, nullptr) || put == 0)
            return done == 0 ? -1 : static_cast<int32_t>(done);
        done += put;
    }
    return static_cast<int32_t>(done);
}

bool FileSeek(FileId f, uint32_t offset) {
    QUOR_FAULT_POINT(kFaultSeek, false);
    if (!ValidFile(f)) return false;
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    return SetFilePointerEx(AsHandle(f), to, nullptr, FILE_BEGIN) != 0;
}

int32_t FileReadAt(FileId f, uint32_t offset, void* buffer, uint32_t length) {
    QUOR_FAULT_POINT(kFaultRead, -1);
    return ReadAt(f, offset, buffer, length);
}

int32_t FileWriteAt(FileId f, uint32_t offset, const void* buffer, uint32_t length) {
    QUOR_FAULT_POINT(kFaultWrite, -1);
    if (!ValidFile(f) || length > kMaxTransfer) return -1;
    if (length != 0 && uint64_t{offset} + length - 1 > 0xFFFFFFFFull) return -1;
    const auto* p = static_cast<const unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        OVERLAPPED ov = At(offset + done);
        DWORD put = 0;
        if (!WriteFile(AsHandle(f), p + done, length - done, &put, &ov) || put == 0)
            return done == 0 ? -1 : static_cast<int32_t>(done);
        done += put;
    }
    return static_cast<int32_t>(done);
}

int32_t FileReadAtUnlocked(FileId f, uint32_t offset, void* buffer, uint32_t length) {
    QUOR_FAULT_POINT(kFaultRead, -1);
    if (!ValidFile(f)) return -1;
    // Windows itself refuses a read of bytes another handle has locked, but
    // not every implementation of the calls does (wine reads them). Probe
    // first: if the range can be locked, nobody holds any of it. If it
    // cannot, and none of it is this handle's own lock, another handle holds
    // it; with an own lock in the way the system's read decides.
    if (length != 0) {
        if (LockFile(AsHandle(f), offset, 0, length, 0)) {
            UnlockFile(AsHandle(f), offset, 0, length, 0);
        } else if (!held::Overlaps(f, offset, length, nullptr)) {
            return -1;
        }
    }
    return ReadAt(f, offset, buffer, length);
}

bool FileLength(FileId f, uint32_t* length) {
    QUOR_FAULT_POINT(kFaultSeek, false);
    if (!ValidFile(f)) return false;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(AsHandle(f), &size) || size.QuadPart < 0 || size.QuadPart > 0xFFFFFFFFll)
        return false;
    *length = static_cast<uint32_t>(size.QuadPart);
    return true;
}

bool FileTruncate(FileId f, uint32_t length) {
    QUOR_FAULT_POINT(kFaultTruncate, false);
    if (!ValidFile(f)) return false;
    LARGE_INTEGER to{};
    to.QuadPart = length;
    return SetFilePointerEx(AsHandle(f), to, nullptr, FILE_BEGIN) && SetEndOfFile(AsHandle(f));
}

void FileClose(FileId f) {
    if (ValidFile(f)) held::Close(f, [](FileId h) { CloseHandle(AsHandle(h)); });
}

bool FileDelete(const char* name) { return name != nullptr && DeleteFileA(name) != 0; }

bool FileFlush(FileId f) { return ValidFile(f) && FlushFileBuffers(AsHandle(f)) != 0; }

namespace {

// A name of the system's code page as UTF-16; false when it does not fit.
bool Wide(const char* name, wchar_t* out, int room) {
    return MultiByteToWideChar(CP_ACP, 0, name, -1, out, room) > 0;
}

}  // namespace

// A name another handle has open cannot be replaced, delete sharing or not
// (the system deletes the old file only when its last handle closes). The
// module's own readers hold a small file for one read only: a few short
// retries wait them out, while a file held open elsewhere still fails.
constexpr int kReplaceAttempts = 8;
constexpr uint32_t kReplaceRetryMs = 15;

bool FileReplace(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return false;
    wchar_t wideFrom[2 * MAX_PATH], wideTo[2 * MAX_PATH];
    if (!Wide(from, wideFrom, 2 * MAX_PATH) || !Wide(to, wideTo, 2 * MAX_PATH)) return false;
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(wideFrom, wideTo, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) return true;
        const DWORD e = GetLastError();
        if (attempt == kReplaceAttempts || (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION)) return false;
        Pause(kReplaceRetryMs);
    }
}

bool FilePlaceNew(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return false;
    wchar_t wideFrom[2 * MAX_PATH], wideTo[2 * MAX_PATH];
    if (!Wide(from, wideFrom, 2 * MAX_PATH) || !Wide(to, wideTo, 2 * MAX_PATH)) return false;
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name exists.
    return MoveFileExW(wideFrom, wideTo, MOVEFILE_WRITE_THROUGH) != 0;
}

bool FileReplaceHeld(FileId held, const char* from, const char* to) {
    FileClose(held);
    return FileReplace(from, to);
}

OpenError FileOpenReplaceable(const char* name, Share share, FileId* out) {
    return OpenWith(name, GENERIC_READ, share, OPEN_EXISTING, out, FILE_SHARE_DELETE);
}

bool FolderEntries(const char* folder, FolderVisitor visit, void* argument) {
    if (folder == nullptr || visit == nullptr) return false;
    char pattern[2 * MAX_PATH];
    const size_t n = lstrlenA(folder);
    if (n + 3 > sizeof pattern) return false;
    CopyMemory(pattern, folder, n);
    size_t at = n;
    if (n != 0 && !IsPathSeparator(folder[n - 1]) && folder[n - 1] != ':') pattern[at++] = '\\';
    pattern[at++] = '*';
    pattern[at] = '\0';
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    bool more = true;
    do {
        const char* entry = found.cFileName;
        const bool dots = entry[0] == '.' && (entry[1] == '\0' || (entry[1] == '.' && entry[2] == '\0'));
        if (!dots) more = visit(entry, argument);
    } while (more && FindNextFileA(search, &found));
    FindClose(search);
    return true;
}

bool FileLockRange(FileId f, uint32_t offset, uint32_t length) {
    if (!ValidFile(f) || length == 0) return false;
    return held::Lock(f, offset, length, [](FileId h, uint32_t off, uint32_t len) {
        return LockFile(AsHandle(h), off, 0, len, 0) != 0;
    });
}

bool FileUnlockRange(FileId f, uint32_t offset, uint32_t length) {
    if (!ValidFile(f) || length == 0) return false;
    return held::Unlock(f, offset, length, [](FileId h, uint32_t off, uint32_t len) {
        return UnlockFile(AsHandle(h), off, 0, len, 0) != 0;
    });
}

namespace {

// Whether a store into a view of the file can never need new space: the
// clusters behind a file that is neither sparse nor compressed are written
// back in place. In a sparse or compressed file the first store into a page
// may need clusters, and on a full disk it would raise an in-page exception
// where WriteFile fails.
bool StoresNeedNoSpace(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return false;
    return (info.dwFileAttributes & (FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_COMPRESSED)) == 0;
}

void* MapSection(HANDLE file, uint32_t length, DWORD protect, DWORD access) {
    HANDLE section = CreateFileMappingA(file, nullptr, protect, 0, length, nullptr);
    if (section == nullptr) return nullptr;
    void* p = MapViewOfFile(section, access, 0, 0, length);
    CloseHandle(section);
    return p;
}

}  // namespace

// A section of the file, mapped whole: its pages are the system file
// cache's own, which WriteFile of every handle fills and which every
// ReadFile reads. The section handle can go at once; the view keeps the
// section alive.
// A section never reaches beyond the file's end (one that did would make the
// file longer), so a view has no room to grow in.
bool FileMapView(FileId f, uint32_t length, uint32_t, Access access, FileView* out) {
    *out = FileView{};
    if (!ValidFile(f) || length == 0) return false;
    bool writable = access == Access::ReadWrite && StoresNeedNoSpace(AsHandle(f));
    void* p = writable ? MapSection(AsHandle(f), length, PAGE_READWRITE, FILE_MAP_WRITE) : nullptr;
    if (p == nullptr) {
        writable = false;   // a handle opened for reading only, or the system refused
        p = MapSection(AsHandle(f), length, PAGE_READONLY, FILE_MAP_READ);
    }
    if (p == nullptr) return false;
    *out = FileView{static_cast<const uint8_t*>(p), length, length, writable};
    return true;
}

bool FileGrowView(FileId, uint32_t, FileView*) { return false; }

void FileUnmapView(FileView* view) {
    if (view->base != nullptr) UnmapViewOfFile(view->base);
    *view = FileView{};
}

}  // namespace quor::platform

