// The byte ranges each open handle holds locked. The system keeps its own
// record, but POSIX lets a handle lock a range it holds again and unlock
// ranges it never locked, and neither system tells a caller whether a lock
// over a range is its own; this table gives both implementations those
// answers. Its size bounds how many ranges the whole process holds at one
// moment: the engine holds at most two per handle for one short step each,
// and one more for the life of a handle that has written; a full table only
// makes a lock attempt fail (the engine tries again, or does without). Holds
// kept for a handle's life may not take the last kShortRoom entries, so
// many long holds can never starve the short ones every call needs. The
// entries in use are kept together at the front of the table, so every
// walk covers only the few ranges held, not the whole table.
#include "platform/platform.h"

namespace quor::platform::held {
namespace {

struct Range {
    FileId file;
    uint32_t offset;
    uint32_t length;
};

constexpr int kMaxRanges = 128;
constexpr int kShortRoom = 32;
Range ranges[kMaxRanges];   // ranges[0..used) are held
int used = 0;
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

// The ranges held, as one span to walk.
struct Held {
    Range* begin() const { return ranges; }
    Range* end() const { return ranges + used; }
};

// Frees entry r: the last entry in use takes its place.
void Remove(Range* r) { *r = ranges[--used]; }

}  // namespace

bool Lock(FileId f, uint32_t offset, uint32_t length, SystemLock lock) {
    TableLock guard;
    for (const Range& r : Held{}) {
        if (Meets(r, f, offset, length)) return false;
    }
    if (used == kMaxRanges || !lock(f, offset, length)) return false;
    ranges[used++] = Range{f, offset, length};
    return true;
}

bool Unlock(FileId f, uint32_t offset, uint32_t length, SystemLock unlock) {
    TableLock guard;
    for (Range& r : Held{}) {
        if (r.file == f && r.offset == offset && r.length == length) {
            if (!unlock(f, offset, length)) return false;
            Remove(&r);
            return true;
        }
    }
    return false;
}

bool Overlaps(FileId f, uint32_t offset, uint32_t length, uint32_t* start) {
    TableLock guard;
    for (const Range& r : Held{}) {
        if (Meets(r, f, offset, length)) {
            if (start != nullptr) *start = r.offset;
            return true;
        }
    }
    return false;
}

static int FreeEntries() {
    TableLock guard;
    return kMaxRanges - used;
}

void Close(FileId f, void (*close)(FileId f)) {
    TableLock guard;
    for (int i = used - 1; i >= 0; --i)
        if (ranges[i].file == f) Remove(&ranges[i]);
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
