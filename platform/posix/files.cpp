// Files, sharing modes and byte-range locks on POSIX.
//
// Sharing modes. Windows refuses an open that conflicts with the sharing
// mode of a handle already open. Here every open takes an open-file-
// description lock (F_OFD_SETLK) on one byte far beyond any data
// (kShareByte, above every 32-bit file offset): Exclusive takes it as a write
// lock, Shared as a read lock. Two shared openers coexist; an exclusive one
// conflicts with every other opener, in this process or another, and the
// conflicting open reports InUse. A write lock needs a descriptor open for
// writing, so an exclusive open for reading opens the file for reading and
// writing when the file allows it; a file we may not write falls back to a
// read-only descriptor with the shared (read) lock, which still keeps out
// every writer and every exclusive opener.
//
// Byte-range locks are OFD write locks too: they belong to the handle, two
// handles of one process exclude each other, and closing the handle drops
// them. OFD locks of one handle do not conflict with each other, whereas
// LockFile fails on a range the same handle already holds, and UnlockFile
// only releases a range locked exactly so. The table of held ranges
// (held_ranges.cpp) keeps those rules, so that a handle used by two threads
// is still serialised by its lock.
//
// Reads and writes retry on EINTR and loop over short transfers until the
// whole length has moved, the end of the file is reached (reads) or an error
// occurs: callers treat one call as one transfer of the whole length, as a
// ReadFile/WriteFile of a regular file is.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "platform/platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

static_assert(sizeof(off_t) == 8, "the sharing lock lies beyond 32-bit offsets");

namespace quor::platform {
namespace {

constexpr off_t kShareByte = off_t{1} << 40;
constexpr int32_t kMaxTransfer = 0x7FFFFFFF;

// ---------------------------------------------------------------------------
// Descriptor helpers.
// ---------------------------------------------------------------------------

bool SetOfdLock(int fd, short type, off_t start, off_t length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    lock.l_pid = 0;  // required for OFD locks
    int rc;
    do {
        rc = fcntl(fd, F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Descriptor 0 is never handed out: FileId 0 means "not open".
int MoveOffZero(int fd) {
    if (fd != 0) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved;
}

// Every file the module creates is its owner's only: tables, logs, key and
// configuration files hold what others must not read.
constexpr mode_t kNewFileMode = 0600;

int OpenRaw(const char* name, int flags) {
    int fd;
    do {
        // O_NONBLOCK only so that naming a FIFO cannot hang the open; it is
        // cleared again below and means nothing for a regular file.
        fd = open(name, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, kNewFileMode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

OpenError ErrorFromErrno(int e) {
    return (e == ENOENT || e == ENOTDIR) ? OpenError::Missing : OpenError::Other;
}

enum class Then : uint8_t { Keep, Truncate, OwnerOnly };

// Finishes an open: only regular files, blocking I/O, descriptor above 0,
// the sharing lock, and for a create-or-truncate the truncation, which comes
// only after the lock so that a file held by another opener is left alone.
OpenError Finish(int fd, short shareLock, Then then, FileId* out) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return OpenError::Other;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        close(fd);
        return OpenError::Other;
    }
    fd = MoveOffZero(fd);
    if (fd < 0) return OpenError::Other;
    if (!SetOfdLock(fd, shareLock, kShareByte, 1)) {
        int e = errno;
        close(fd);
        return (e == EAGAIN || e == EACCES) ? OpenError::InUse : OpenError::Other;
    }
    // The umask may have taken bits off the creation mode: a new file gets
    // exactly owner read and write.
    if (then == Then::OwnerOnly && fchmod(fd, kNewFileMode) != 0) {
        close(fd);
        return OpenError::Other;
    }
    if (then == Then::Truncate) {
        int rc;
        do {
            rc = ftruncate(fd, 0);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            close(fd);
            return OpenError::Other;
        }
    }
    *out = fd;
    return OpenError::None;
}

short ShareLockType(Share share) { return share == Share::Exclusive ? F_WRLCK : F_RDLCK; }

bool ValidFile(FileId f) { return f > 0; }

}  // namespace

OpenError FileOpen(const char* name, Access access, Share share, FileId* out) {
    *out = 0;
    if (name == nullptr) return OpenError::Other;
    short lockType = ShareLockType(share);
    int fd;
    if (access == Access::ReadWrite) {
        fd = OpenRaw(name, O_RDWR);
    } else if (share == Share::Exclusive) {
        fd = OpenRaw(name, O_RDWR);
        if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
            fd = OpenRaw(name, O_RDONLY);
            lockType = F_RDLCK;
        }
    } else {
        fd = OpenRaw(name, O_RDONLY);
    }
    if (fd < 0) return ErrorFromErrno(errno);
    return Finish(fd, lockType, Then::Keep, out);
}

OpenError FileCreateNew(const char* name, Share share, FileId* out) {
    *out = 0;
    if (name == nullptr) return OpenError::Other;
    // O_EXCL alone already refuses a name that is a link; O_NOFOLLOW says so.
    int fd = OpenRaw(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
    if (fd < 0) return errno == EEXIST ? OpenError::Exists : ErrorFromErrno(errno);
    return Finish(fd, ShareLockType(share), Then::OwnerOnly, out);
}

// Made owner-only when this call creates it; an existing file keeps its
// mode. A link at the name fails with ELOOP in either step.
OpenError FileOpenLock(const char* name, FileId* out) {
    *out = 0;
    if (name == nullptr) return OpenError::Other;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = OpenRaw(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
        if (fd >= 0) return Finish(fd, F_RDLCK, Then::OwnerOnly, out);
        if (errno != EEXIST) return ErrorFromErrno(errno);
        fd = OpenRaw(name, O_RDWR | O_NOFOLLOW);
        if (fd >= 0) return Finish(fd, F_RDLCK, Then::Keep, out);
        if (errno != ENOENT) return ErrorFromErrno(errno);
        // Deleted between the two steps: create it again.
    }
    return OpenError::Other;
}

OpenError FileCreate(const char* name, Share share, FileId* out) {
    *out = 0;
    if (name == nullptr) return OpenError::Other;
    // A new file is made owner-only; an existing one keeps its mode and is
    // truncated once it is held.
    int fd = OpenRaw(name, O_RDWR | O_CREAT | O_EXCL);
    if (fd >= 0) return Finish(fd, ShareLockType(share), Then::OwnerOnly, out);
    if (errno != EEXIST) return ErrorFromErrno(errno);
    fd = OpenRaw(name, O_RDWR);
    if (fd < 0) return ErrorFromErrno(errno);
    return Finish(fd, ShareLockType(share), Then::Truncate, out);
}

int32_t FileRead(FileId f, void* buffer, uint32_t length) {
    QUOR_FAULT_POINT(kFaultRead, -1);
    if (!ValidFile(f) || length > static_cast<uint32_t>(kMaxTransfer)) return -1;
    auto* p = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        ssize_t got = read(f, p + done, length - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return done == 0 ? -1 : static_cast<int32_t>(done);
        if (got == 0) break;  // end of file
        done += static_cast<uint32_t>(got);
    }
    return static_cast<int32_t>(done);
}

int32_t FileWrite(FileId f, const void* buffer, uint32_t length) {
    QUOR_FAULT_POINT(kFaultWrite, -1);
    if (!ValidFile(f) || length > static_cast<uint32_t>(kMaxTransfer)) return -1;
    const auto* p = static_cast<const unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        ssize_t put = write(f, p + done, length - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return done == 0 ? -1 : static_cast<int32_t>(done);
        done += static_cast<uint32_t>(put);
    }
    return static_cast<int32_t>(done);
}

bool FileSeek(FileId f, uint32_t offset) {
    QUOR_FAULT_POINT(kFaultSeek, false);
    if (!ValidFile(f)) return false;
    return lseek(f, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

namespace {

int32_t ReadAt(FileId f, uint32_t offset, void* buffer, uint32_t length) {
    if (!ValidFile(f) || length > static_cast<uint32_t>(kMaxTransfer)) return -1;
    auto* p = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        ssize_t got = pread(f, p + done, length - done, static_cast<off_t>(offset) + done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return done == 0 ? -1 : static_cast<int32_t>(done);
        if (got == 0) break;
        done += static_cast<uint32_t>(got);
    }
    return static_cast<int32_t>(done);
}

}  // namespace

int32_t FileReadAt(FileId f, uint32_t offset, void* buffer, uint32_t length) {
    QUOR_FAULT_POINT(kFaultRead, -1);
    return ReadAt(f, offset, buffer, length);
}

int32_t FileWriteAt(FileId f, uint32_t offset, const void* buffer, uint32_t length) {
    QUOR_FAULT_POINT(kFaultWrite, -1);
    if (!ValidFile(f) || length > static_cast<uint32_t>(kMaxTransfer)) return -1;
    // The last byte written must still have a 32-bit offset.
    if (length != 0 && uint64_t{offset} + length - 1 > 0xFFFFFFFFull) return -1;
    const auto* p = static_cast<const unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        ssize_t put = pwrite(f, p + done, length - done, static_cast<off_t>(offset) + done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return done == 0 ? -1 : static_cast<int32_t>(done);
        done += static_cast<uint32_t>(put);
    }
    return static_cast<int32_t>(done);
}

int32_t FileReadAtUnlocked(FileId f, uint32_t offset, void* buffer, uint32_t length) {
    QUOR_FAULT_POINT(kFaultRead, -1);
    if (!ValidFile(f)) return -1;
    if (length != 0) {
        // Would a read lock over the range conflict? Only a write lock of
        // another handle does; our own handle's locks never conflict.
        struct flock probe {};
        probe.l_type = F_RDLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = static_cast<off_t>(offset);
        probe.l_len = static_cast<off_t>(length);
        probe.l_pid = 0;
        int rc;
        do {
            rc = fcntl(f, F_OFD_GETLK, &probe);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0 || probe.l_type != F_UNLCK) return -1;
    }
    return ReadAt(f, offset, buffer, length);
}

bool FileLength(FileId f, uint32_t* length) {
    QUOR_FAULT_POINT(kFaultSeek, false);
    if (!ValidFile(f)) return false;
    struct stat st {};
    if (fstat(f, &st) != 0 || st.st_size < 0 || st.st_size > off_t{0xFFFFFFFF}) return false;
    *length = static_cast<uint32_t>(st.st_size);
    return true;
}

bool FileTruncate(FileId f, uint32_t length) {
    QUOR_FAULT_POINT(kFaultTruncate, false);
    if (!ValidFile(f)) return false;
    int rc;
    do {
        rc = ftruncate(f, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

void FileClose(FileId f) {
    if (!ValidFile(f)) return;
    // Closing the last descriptor of the description drops its locks. No
    // retry on EINTR: Linux has closed the descriptor in any case.
    held::Close(f, [](FileId fd) { close(fd); });
}

// As on Windows, a file some handle has open is not deleted: deleting it
// here would leave that opener writing into a file nobody can find again.
// The exclusive sharing lock is held across the unlink, so no opener can
// slip in between the check and the deletion.
bool FileDelete(const char* name) {
    if (name == nullptr) return false;
    // A link is removed itself: nothing is opened through it.
    int fd = OpenRaw(name, O_RDWR | O_NOFOLLOW);
    if (fd < 0) return unlink(name) == 0;  // not a writable file: let unlink decide
    bool free = SetOfdLock(fd, F_WRLCK, kShareByte, 1);
    bool deleted = free && unlink(name) == 0;
    close(fd);
    return deleted;
}

bool FileFlush(FileId f) {
    if (!ValidFile(f)) return false;
    int rc;
    do {
        rc = fsync(f);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

namespace {

// Makes a rename in the folder of `name` durable; a folder that cannot be
// opened or synced (some file systems refuse) leaves the rename done all
// the same.
void SyncFolderOf(const char* name) {
    char folder[512];
    size_t n = 0, cut = 0;
    for (; name[n] != '\0'; ++n) {
        if (n + 1 >= sizeof folder) return;
        folder[n] = name[n];
        if (name[n] == '/') cut = n + 1;
    }
    if (cut == 0) {
        folder[0] = '.';
        cut = 1;
    }
    folder[cut] = '\0';
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

}  // namespace

bool FileReplace(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return false;
    if (rename(from, to) != 0) return false;
    SyncFolderOf(to);
    return true;
}

bool FilePlaceNew(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return false;
    // A hard link is made only under a free name; the temporary name then
    // goes. Where the file system has no hard links, a rename that refuses
    // to replace does the same in one step.
    if (link(from, to) == 0) {
        unlink(from);
        SyncFolderOf(to);
        return true;
    }
    if (errno == EEXIST) return false;
#if defined(RENAME_NOREPLACE)
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        SyncFolderOf(to);
        return true;
    }
#endif
    return false;
}

bool FileReplaceHeld(FileId held, const char* from, const char* to) {
    const bool replaced = FileReplace(from, to);
    FileClose(held);
    return replaced;
}

OpenError FileOpenReplaceable(const char* name, Share share, FileId* out) {
    return FileOpen(name, Access::Read, share, out);
}

// The entries come from getdents64 into a buffer on the stack: the C
// library's opendir would take its buffer from the heap. Each record is
// u64 inode, s64 offset, u16 record length, u8 type, then the name.
bool FolderEntries(const char* folder, FolderVisitor visit, void* argument) {
    if (folder == nullptr || visit == nullptr) return false;
    int fd;
    do {
        fd = open(folder[0] == '\0' ? "." : folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    alignas(8) char records[4096];
    constexpr long kNameAt = 19;
    bool listed = true;
    for (bool more = true; more;) {
        const long got = syscall(SYS_getdents64, fd, records, sizeof records);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            listed = got == 0;
            break;
        }
        for (long at = 0; at + kNameAt < got && more;) {
            uint16_t length = 0;
            std::memcpy(&length, records + at + 16, sizeof length);
            if (length <= kNameAt || at + length > got) break;
            const char* entry = records + at + kNameAt;
            if (std::strcmp(entry, ".") != 0 && std::strcmp(entry, "..") != 0) more = visit(entry, argument);
            at += length;
        }
    }
    close(fd);
    return listed;
}

bool FileLockRange(FileId f, uint32_t offset, uint32_t length) {
    if (!ValidFile(f) || length == 0) return false;  // l_len 0 would mean "to infinity"
    return held::Lock(f, offset, length, [](FileId fd, uint32_t off, uint32_t len) {
        return SetOfdLock(fd, F_WRLCK, static_cast<off_t>(off), static_cast<off_t>(len));
    });
}

bool FileUnlockRange(FileId f, uint32_t offset, uint32_t length) {
    if (!ValidFile(f) || length == 0) return false;
    return held::Unlock(f, offset, length, [](FileId fd, uint32_t off, uint32_t len) {
        return SetOfdLock(fd, F_UNLCK, static_cast<off_t>(off), static_cast<off_t>(len));
    });
}

namespace {

constexpr unsigned long kExtMagic = 0xEF53;        // ext2, ext3, ext4
constexpr unsigned long kTmpfsMagic = 0x01021994;

// Whether bytes [from, to) of f have blocks behind them: no hole below `to`.
// SEEK_HOLE moves the file position: it is put back.
bool NoHole(int fd, uint32_t from, uint32_t to) {
    const off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0) return false;
    const off_t hole = lseek(fd, static_cast<off_t>(from), SEEK_HOLE);
    const bool restored = lseek(fd, position, SEEK_SET) == position;
    return restored && hole >= static_cast<off_t>(to);
}

// Whether a store into a shared mapping of bytes [0, length) of f can never
// need new space: on these file systems a page with blocks behind it is
// written back over them, and below `length` there is no hole (every page
// of a table was written whole by a positioned write when it was added).
// Elsewhere (a copy-on-write file system, a network one, a sparse file) the
// first store into a page may need a block, and on a full disk the store
// would stop the process with SIGBUS where a positioned write fails.
bool StoresNeedNoSpace(int fd, uint32_t length) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return false;
    const auto type = static_cast<unsigned long>(fs.f_type);
    return (type == kExtMagic || type == kTmpfsMagic) && NoHole(fd, 0, length);
}

void* Map(int fd, uint32_t length, int protection) {
    return mmap(nullptr, length, protection, MAP_SHARED, fd, 0);
}

}  // namespace

// A shared mapping: the page cache behind it is the one pwrite fills, so
// every write of any process shows in it, and its stores show in every
// read and mapping of the file at once. Its pages beyond the file's end are
// never touched (they would raise SIGBUS) until the file has grown over them.
bool FileMapView(FileId f, uint32_t length, uint32_t room, Access access, FileView* out) {
    *out = FileView{};
    if (!ValidFile(f) || length == 0) return false;
    if (room < length) room = length;
    bool writable = access == Access::ReadWrite && StoresNeedNoSpace(f, length);
    const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
    void* p = Map(f, room, protection);
    if (p == MAP_FAILED && writable) {
        writable = false;   // a descriptor opened for reading only, or the system refused
        p = Map(f, room, PROT_READ);
    }
    if (p == MAP_FAILED && room > length) p = Map(f, room = length, PROT_READ);   // no address space
    if (p == MAP_FAILED) return false;
    *out = FileView{static_cast<const uint8_t*>(p), length, room, writable};
    return true;
}

bool FileGrowView(FileId f, uint32_t length, FileView* view) {
    if (!ValidFile(f) || view->base == nullptr || length > view->room) return false;
    if (length <= view->length) return true;
    struct stat st {};
    if (fstat(f, &st) != 0 || st.st_size < static_cast<off_t>(length)) return false;
    if (view->writable && !NoHole(f, view->length, length)) return false;
    view->length = length;
    return true;
}

void FileUnmapView(FileView* view) {
    if (view->base != nullptr) munmap(const_cast<uint8_t*>(view->base), view->room);
    *view = FileView{};
}

}  // namespace quor::platform
