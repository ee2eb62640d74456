// Files, sharing modes and byte-range locks in memory, for the fuzz build:
// the same interface and rules as platform/posix/files.cpp without a system
// call, so a fuzz target that lays its input into a table or key file runs
// at memory speed. Never part of the module.
//
// A name leads to a node (the bytes, their length); a handle leads to a node
// and holds a position, its sharing mode and its locks. As on POSIX a node
// lives while a name or a handle refers to it: a replace moves a name onto
// another node and the readers of the old one go on reading it. Sharing and
// range locks follow the posix layer: an exclusive opener conflicts with
// every other handle, ranges of two handles exclude each other, a read of a
// range another handle holds fails.
//
// Everything is fixed in size and static (no heap, like the rest of the
// platform layer): kNodes files of at most kNodeBytes each; a write past that
// fails as on a full disk. One thread only, as a fuzz target runs.
#include "platform/platform.h"

#include <cstring>

namespace quor::platform {
namespace {

constexpr int kNames = 64;
constexpr int kNodes = 64;
constexpr int kHandles = 128;
constexpr int kRanges = 256;
constexpr uint32_t kNodeBytes = 1u << 20;
constexpr uint32_t kNameBytes = 300;
constexpr FileId kFirstHandle = 3;   // handles look like descriptors, never 0

struct Node {
    bool used;
    uint32_t length;
    uint8_t bytes[kNodeBytes];
};

struct Name {
    int node;   // -1 = free entry
    char text[kNameBytes + 1];
};

struct Handle {
    int node;   // -1 = free
    uint32_t position;
    bool write;
    Share share;
};

struct Lock {
    FileId file;   // 0 = free
    uint32_t offset, length;
};

Node nodes[kNodes];
Name names[kNames];
Handle handles[kHandles];
Lock locks[kRanges];
bool ready = false;

void Ready() {
    if (ready) return;
    ready = true;
    for (Name& n : names) n.node = -1;
    for (Handle& h : handles) h.node = -1;
}

Name* FindName(const char* text) {
    for (Name& n : names)
        if (n.node >= 0 && std::strcmp(n.text, text) == 0) return &n;
    return nullptr;
}

Handle* HandleOf(FileId f) {
    Ready();
    if (f < kFirstHandle || f >= kFirstHandle + kHandles) return nullptr;
    Handle* h = &handles[f - kFirstHandle];
    return h->node >= 0 ? h : nullptr;
}

bool Referenced(int node) {
    for (const Name& n : names)
        if (n.node == node) return true;
    for (const Handle& h : handles)
        if (h.node == node) return true;
    return false;
}

void Release(int node) {
    if (node >= 0 && !Referenced(node)) nodes[node].used = false;
}

int NewNode() {
    for (int i = 0; i < kNodes; ++i) {
        if (!nodes[i].used) {
            nodes[i].used = true;
            nodes[i].length = 0;
            return i;
        }
    }
    return -1;
}

bool ShareConflicts(int node, Share share) {
    for (const Handle& h : handles)
        if (h.node == node && (share == Share::Exclusive || h.share == Share::Exclusive)) return true;
    return false;
}

OpenError NewHandle(int node, bool write, Share share, FileId* out) {
    if (ShareConflicts(node, share)) return OpenError::InUse;
    for (int i = 0; i < kHandles; ++i) {
        if (handles[i].node < 0) {
            handles[i] = Handle{node, 0, write, share};
            *out = kFirstHandle + i;
            return OpenError::None;
        }
    }
    return OpenError::Other;
}

// A new name for a new, empty node.
OpenError CreateNamed(const char* name, Share share, FileId* out) {
    if (std::strlen(name) > kNameBytes) return OpenError::Other;
    Name* entry = nullptr;
    for (Name& n : names) {
        if (n.node < 0) {
            entry = &n;
            break;
        }
    }
    const int node = entry != nullptr ? NewNode() : -1;
    if (node < 0) return OpenError::Other;
    entry->node = node;
    std::strcpy(entry->text, name);
    const OpenError e = NewHandle(node, true, share, out);
    if (e != OpenError::None) {
        entry->node = -1;
        Release(node);
    }
    return e;
}

// Makes the node at least `end` bytes long, the new bytes zero.
bool Extend(Node& n, uint64_t end) {
    if (end > kNodeBytes) return false;
    if (end > n.length) {
        std::memset(n.bytes + n.length, 0, static_cast<size_t>(end - n.length));
        n.length = static_cast<uint32_t>(end);
    }
    return true;
}

int32_t ReadNode(const Handle& h, uint32_t offset, void* buffer, uint32_t length) {
    const Node& n = nodes[h.node];
    if (length > 0x7FFFFFFFu) return -1;
    if (offset >= n.length) return 0;
    const uint32_t count = length < n.length - offset ? length : n.length - offset;
    std::memcpy(buffer, n.bytes + offset, count);
    return static_cast<int32_t>(count);
}

int32_t WriteNode(const Handle& h, uint32_t offset, const void* buffer, uint32_t length) {
    if (!h.write) return -1;
    Node& n = nodes[h.node];
    if (length == 0) return 0;
    if (!Extend(n, uint64_t{offset} + length)) return -1;
    std::memcpy(n.bytes + offset, buffer, length);
    return static_cast<int32_t>(length);
}

bool Overlap(const Lock& l, uint32_t offset, uint32_t length) {
    return offset < uint64_t{l.offset} + l.length && l.offset < uint64_t{offset} + length;
}

// Whether a handle other than f on f's node holds a range over the bytes.
bool OtherHolds(FileId f, uint32_t offset, uint32_t length) {
    const int node = handles[f - kFirstHandle].node;
    for (const Lock& l : locks) {
        if (l.file != 0 && l.file != f && handles[l.file - kFirstHandle].node == node &&
            Overlap(l, offset, length)) {
            return true;
        }
    }
    return false;
}

bool SystemLock(FileId f, uint32_t offset, uint32_t length) {
    if (OtherHolds(f, offset, length)) return false;
    for (Lock& l : locks) {
        if (l.file == 0) {
            l = Lock{f, offset, length};
            return true;
        }
    }
    return false;
}

bool SystemUnlock(FileId f, uint32_t offset, uint32_t length) {
    for (Lock& l : locks) {
        if (l.file == f && l.offset == offset && l.length == length) {
            l = Lock{};
            return true;
        }
    }
    return false;
}

}  // namespace

OpenError FileOpen(const char* name, Access access, Share share, FileId* out) {
    *out = 0;
    if (name == nullptr) return OpenError::Other;
    Ready();
    const Name* entry = FindName(name);
    if (entry == nullptr) return OpenError::Missing;
    return NewHandle(entry->node, access == Access::ReadWrite, share, out);
}

OpenError FileCreateNew(const char* name, Share share, FileId* out) {
    *out = 0;
    if (name == nullptr) return OpenError::Other;
    Ready();
    if (FindName(name) != nullptr) return OpenError::Exists;
    return CreateNamed(name, share, out);
}

OpenError FileCreate(const char* name, Share share, FileId* out) {
    *out = 0;
    if (name == nullptr) return OpenError::Other;
    Ready();
    const Name* entry = FindName(name);
    if (entry == nullptr) return CreateNamed(name, share, out);
    const OpenError e = NewHandle(entry->node, true, share, out);
    if (e == OpenError::None) nodes[entry->node].length = 0;
    return e;
}

int32_t FileRead(FileId f, void* buffer, uint32_t length) {
    QUOR_FAULT_POINT(kFaultRead, -1);
    Handle* h = HandleOf(f);
    if (h == nullptr) return -1;
    const int32_t got = ReadNode(*h, h->position, buffer, length);
    if (got > 0) h->position += static_cast<uint32_t>(got);
    return got;
}

int32_t FileWrite(FileId f, const void* buffer, uint32_t length) {
    QUOR_FAULT_POINT(kFaultWrite, -1);
    Handle* h = HandleOf(f);
    if (h == nullptr) return -1;
    const int32_t put = WriteNode(*h, h->position, buffer, length);
    if (put > 0) h->position += static_cast<uint32_t>(put);
    return put;
}

bool FileSeek(FileId f, uint32_t offset) {
    QUOR_FAULT_POINT(kFaultSeek, false);
    Handle* h = HandleOf(f);
    if (h == nullptr) return false;
    h->position = offset;
    return true;
}

int32_t FileReadAt(FileId f, uint32_t offset, void* buffer, uint32_t length) {
    QUOR_FAULT_POINT(kFaultRead, -1);
    const Handle* h = HandleOf(f);
    return h == nullptr ? -1 : ReadNode(*h, offset, buffer, length);
}

int32_t FileWriteAt(FileId f, uint32_t offset, const void* buffer, uint32_t length) {
    QUOR_FAULT_POINT(kFaultWrite, -1);
    const Handle* h = HandleOf(f);
    return h == nullptr ? -1 : WriteNode(*h, offset, buffer, length);
}

int32_t FileReadAtUnlocked(FileId f, uint32_t offset, void* buffer, uint32_t length) {
    QUOR_FAULT_POINT(kFaultRead, -1);
    const Handle* h = HandleOf(f);
    if (h == nullptr || (length != 0 && OtherHolds(f, offset, length))) return -1;
    return ReadNode(*h, offset, buffer, length);
}

bool FileLength(FileId f, uint32_t* length) {
    QUOR_FAULT_POINT(kFaultSeek, false);
    const Handle* h = HandleOf(f);
    if (h == nullptr) return false;
    *length = nodes[h->node].length;
    return true;
}

bool FileTruncate(FileId f, uint32_t length) {
    QUOR_FAULT_POINT(kFaultTruncate, false);
    const Handle* h = HandleOf(f);
    if (h == nullptr || !h->write) return false;
    Node& n = nodes[h->node];
    if (length < n.length) {
        n.length = length;
        return true;
    }
    return Extend(n, length);
}

void FileClose(FileId f) {
    if (HandleOf(f) == nullptr) return;
    held::Close(f, [](FileId fd) {
        for (Lock& l : locks)
            if (l.file == fd) l = Lock{};
        Handle& h = handles[fd - kFirstHandle];
        const int node = h.node;
        h.node = -1;
        Release(node);
    });
}

// As on the other systems, a file some handle has open is not deleted.
bool FileDelete(const char* name) {
    if (name == nullptr) return false;
    Ready();
    Name* entry = FindName(name);
    if (entry == nullptr) return false;
    for (const Handle& h : handles)
        if (h.node == entry->node) return false;
    const int node = entry->node;
    entry->node = -1;
    Release(node);
    return true;
}

bool FileFlush(FileId f) { return HandleOf(f) != nullptr; }

bool FileReplace(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return false;
    Ready();
    Name* source = FindName(from);
    if (source == nullptr || std::strlen(to) > kNameBytes) return false;
    if (std::strcmp(from, to) == 0) return true;
    Name* target = FindName(to);
    if (target != nullptr) {
        const int old = target->node;
        target->node = -1;
        Release(old);
    }
    std::strcpy(source->text, to);
    return true;
}

bool FilePlaceNew(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return false;
    Ready();
    Name* source = FindName(from);
    if (source == nullptr || std::strlen(to) > kNameBytes || FindName(to) != nullptr) return false;
    std::strcpy(source->text, to);
    return true;
}

bool FileReplaceHeld(FileId held, const char* from, const char* to) {
    const bool replaced = FileReplace(from, to);
    FileClose(held);
    return replaced;
}

OpenError FileOpenReplaceable(const char* name, Share share, FileId* out) {
    return FileOpen(name, Access::Read, share, out);
}

OpenError FileOpenLock(const char* name, FileId* out) {
    *out = 0;
    if (name == nullptr) return OpenError::Other;
    Ready();
    const Name* entry = FindName(name);
    if (entry == nullptr) return CreateNamed(name, Share::Shared, out);
    return NewHandle(entry->node, true, Share::Shared, out);
}

// The names directly inside a folder: those that begin with the folder and
// a separator ("" is the current folder) and hold no further separator.
bool FolderEntries(const char* folder, FolderVisitor visit, void* argument) {
    if (folder == nullptr || visit == nullptr) return false;
    Ready();
    size_t n = std::strlen(folder);
    while (n > 0 && folder[n - 1] == '/') --n;
    for (const Name& e : names) {
        if (e.node < 0) continue;
        const char* leaf = e.text;
        if (folder[0] != '\0') {
            if (std::strncmp(e.text, folder, n) != 0 || e.text[n] != '/') continue;
            leaf = e.text + n + 1;
        }
        if (leaf[0] == '\0' || std::strchr(leaf, '/') != nullptr) continue;
        if (!visit(leaf, argument)) break;
    }
    return true;
}

// A view is the node's own bytes, which every write changes at once; it is
// writable when asked for on a handle that may write.
bool FileMapView(FileId f, uint32_t length, uint32_t, Access access, FileView* out) {
    const Handle* h = HandleOf(f);
    *out = FileView{};
    if (h == nullptr || nodes[h->node].length < length) return false;
    *out = FileView{nodes[h->node].bytes, length, length, access == Access::ReadWrite && h->write};
    return true;
}

bool FileGrowView(FileId, uint32_t, FileView*) { return false; }

void FileUnmapView(FileView* view) { *view = FileView{}; }

bool FileLockRange(FileId f, uint32_t offset, uint32_t length) {
    if (HandleOf(f) == nullptr || length == 0) return false;
    return held::Lock(f, offset, length, SystemLock);
}

bool FileUnlockRange(FileId f, uint32_t offset, uint32_t length) {
    if (HandleOf(f) == nullptr || length == 0) return false;
    return held::Unlock(f, offset, length, SystemUnlock);
}

}  // namespace quor::platform
