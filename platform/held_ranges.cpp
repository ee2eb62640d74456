// The byte ranges each open handle holds locked. The system keeps its own
// record, but POSIX lets a handle lock a range it holds again and unlock
// ranges it never locked, and neither system tells a caller whether a lock
// over a range is its own; this table gives both implementations those
// answers. Its size bounds how many ranges the whole process holds at one
// moment: the engine holds at most two per handle for one short step each,
// and one more for the life of a handle that has written; a full table only
// makes a lock attempt fail (the engine tries again, or does without). Holds
// kept for a handle's life may not take the last kShortRoom entries, so
// many long holds can never starve the short ones every call needs.
#include "platform/platform.h"

namespace quor::platform::held {
namespace {

struct Range {
    FileId file;  // 0 = free slot
    uint32_t offset;
    uint32_t length;
};

constexpr int kMaxRanges = 128;
constexpr int kShortRoom = 32;
Range ranges[kMaxRanges];
volatile bool busy = false;

class TableLock {
public:
    TableLock() {
        while (__atomic_test_and_set(&busy, __ATOMIC_ACQUIRE)) Pause(0);
    }
    ~TableLock() { __atomic_clear(&busy, __ATOMIC_RELEASE); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
};

bool Meets(const Range& r, FileId f, uint32_t offset, uint32_t length) {
    return r.file == f && offset < uint64_t{r.offset} + r.length &&
           r.offset < uint64_t{offset} + length;
}

}  // namespace

bool Lock(FileId f, uint32_t offset, uint32_t length, SystemLock lock) {
    TableLock guard;
    Range* free = nullptr;
    for (Range& r : ranges) {
        if (Meets(r, f, offset, length)) return false;
        if (r.file == 0 && free == nullptr) free = &r;
    }
    if (free == nullptr || !lock(f, offset, length)) return false;
    *free = Range{f, offset, length};
    return true;
}

bool Unlock(FileId f, uint32_t offset, uint32_t length, SystemLock unlock) {
    TableLock guard;
    for (Range& r : ranges) {
        if (r.file == f && r.offset == offset && r.length == length) {
            if (!unlock(f, offset, length)) return false;
            r = Range{};
            return true;
        }
    }
    return false;
}

bool Overlaps(FileId f, uint32_t offset, uint32_t length, uint32_t* start) {
    TableLock guard;
    for (const Range& r : ranges) {
        if (Meets(r, f, offset, length)) {
            if (start != nullptr) *start = r.offset;
            return true;
        }
    }
    return false;
}

static int FreeEntries() {
    TableLock guard;
    int free = 0;
    for (const Range& r : ranges) free += r.file == 0 ? 1 : 0;
    return free;
}

void Close(FileId f, void (*close)(FileId f)) {
    TableLock guard;
    for (Range& r : ranges)
        if (r.file == f) r = Range{};
    close(f);
}

}  // namespace quor::platform::held

namespace quor::platform {
bool FileHoldsRange(FileId f, uint32_t offset, uint32_t length, uint32_t* start) {
    return held::Overlaps(f, offset, length, start);
}

// Another thread may take entries between the count and the lock: the room
// left is a margin, not an exact bound.
bool FileLockRangeKept(FileId f, uint32_t offset, uint32_t length) {
    return held::FreeEntries() > held::kShortRoom && FileLockRange(f, offset, length);
}
}  // namespace quor::platform
