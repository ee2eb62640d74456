// Index search and navigation: locating a key value or a position, stepping
// to the neighbouring entry, fetching the record found, and the search
// operations behind the exports (by value, ends, steps, position, direct).
//
// A search descends the key's page tree reading only page headers (lowest
// and highest value per page); only the page chosen has its body read and
// bisected. Every page reached is checked for its kind, key and count, and
// the descent is bounded by the file's page count.
#include "tbl/tbl.h"

#include "tbl/index.h"
#include "tbl/view.h"

namespace quor::tbl {

namespace {

// A page of key k in use, or a data page for k = -1 (free pages refused:
// they are reached only through damaged links).
int32_t LoadInUse(TblHandle* h, uint32_t page, int32_t k, CacheEntry** out) {
    if (page == 0) return kDamaged;
    const int32_t code = TblPageLoad(h, page, k, out);
    if (code != kOk) return code;
    const CacheEntry* e = *out;
    if (e->head.data.kind != (k < 0 ? kKindData : kKindKey) || e->head.data.count == 0) return kDamaged;
    return kOk;
}

// Fills the cursor from entry i of key page e.
int32_t TakeEntry(TblHandle* h, TblCursor* c, CacheEntry* e, int32_t k, uint32_t i) {
    const uint8_t* body = nullptr;
    if (TblBodyBytes(h, e, &body) != kOk) return kReadFailed;
    const uint32_t L = h->keyLengths[k];
    std::memset(c->keyValue, 0, sizeof c->keyValue);
    std::memcpy(c->keyValue, EntryAt(body, L, i), L);
    c->record = EntryAddress(body, L, i);
    c->position = MakeAddress(e->page, i);
    c->page = e;
    return kOk;
}

// The first (d > 0) or last (d < 0) entry of a key page, match 1.
int32_t TakeEnd(TblHandle* h, TblCursor* c, CacheEntry* e, int32_t k, int32_t d) {
    const int32_t code = TakeEntry(h, c, e, k, d > 0 ? 0u : e->head.key.count - 1u);
    if (code == kOk) c->match = 1;
    return code;
}

// Nearest entry on the list neighbour of page e in direction d (none: match
// stays -1).
int32_t TakeNeighbourEnd(TblHandle* h, TblCursor* c, CacheEntry* e, int32_t k, int32_t d) {
    const uint32_t next = d > 0 ? e->head.key.next : e->head.key.prev;
    if (next == 0) return kOk;
    CacheEntry* n = nullptr;
    const int32_t code = LoadInUse(h, next, k, &n);
    if (code != kOk) return code;
    return TakeEnd(h, c, n, k, d);
}

// Bisects the chosen page for v: equal entry (match 0), else the nearest in
// direction d (match 1), else nothing for d = 0.
int32_t SearchPage(TblHandle* h, TblCursor* c, CacheEntry* e, const uint8_t* v, int32_t k, int32_t d) {
    const uint8_t* body = nullptr;
    if (TblBodyBytes(h, e, &body) != kOk) return kReadFailed;
    const uint32_t L = h->keyLengths[k];
    const uint32_t count = e->head.key.count;
    // First entry not below v.
    uint32_t lo = 0;
    uint32_t hi = count;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (TblCompare(EntryAt(body, L, mid), v, L) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo < count && TblCompare(EntryAt(body, L, lo), v, L) == 0) {
        const int32_t code = TakeEntry(h, c, e, k, lo);
        if (code == kOk) c->match = 0;
        return code;
    }
    if (d == 0) return kOk;
    // The page's range holds v, so the neighbour is normally inside it; a
    // page whose stored range disagrees with its entries falls back to the
    // list neighbour.
    if (d > 0) {
        if (lo < count) {
            const int32_t code = TakeEntry(h, c, e, k, lo);
            if (code == kOk) c->match = 1;
            return code;
        }
        return TakeNeighbourEnd(h, c, e, k, d);
    }
    if (lo > 0) {
        const int32_t code = TakeEntry(h, c, e, k, lo - 1);
        if (code == kOk) c->match = 1;
        return code;
    }
    return TakeNeighbourEnd(h, c, e, k, d);
}

// Locate at a known position (the handle's own or a caller's address).
int32_t LocateAt(TblHandle* h, TblCursor* c, uint32_t a, int32_t k) {
    const uint32_t page = AddressPage(a);
    const uint32_t slot = AddressSlot(a);
    if (k < 0) {
        // An address outside the file's slots names no record.
        if (!TblSlotInFile(h, a)) return kOk;
        CacheEntry* e = nullptr;
        const int32_t code = TblPageLoad(h, page, kPhysical, &e);
        if (code != kOk) return code;
        if (e->head.data.kind != kKindData && e->head.data.kind != kKindFree) return kDamaged;
        c->page = e;
        c->position = a;
        c->record = a;
        c->match = 0;
        return kOk;
    }
    CacheEntry* e = nullptr;
    const int32_t code = LoadInUse(h, page, k, &e);
    if (code != kOk) return code;
    if (slot >= e->head.key.count) return kDamaged;
    const int32_t taken = TakeEntry(h, c, e, k, slot);
    if (taken == kOk) c->match = 0;
    return taken;
}

// Locate at an entry position that a step leaves at once: the page and the
// entry's presence are checked as LocateAt does, the entry's body is not
// read (TblStep reads the one it moves to).
int32_t LocateForStep(TblHandle* h, TblCursor* c, uint32_t a, int32_t k) {
    c->match = -1;
    c->page = nullptr;
    if (h->headerCopy[kRecordCount] == 0) return kOk;
    CacheEntry* e = nullptr;
    const int32_t code = LoadInUse(h, AddressPage(a), k, &e);
    if (code != kOk) return code;
    if (AddressSlot(a) >= e->head.key.count) return kDamaged;
    c->page = e;
    c->position = a;
    c->match = 0;
    return kOk;
}

// Makes the entry found H's position and reads its record (TblFetch's
// end). An index entry naming no slot of the file is damage; nothing
// changes then.
int32_t TakeFound(TblHandle* h, void* record, const TblCursor& c, int32_t key) {
    if (!TblSlotInFile(h, c.record)) return kDamaged;
    h->currentKey = key;
    if (key >= 0) std::memcpy(h->currentKeyValue, c.keyValue, kKeyValueSize);
    h->currentPosition = c.position;
    h->currentRecord = c.record;
    return TblRecordRead(h, c.record, record);
}

// TblFetch by value, with the key pages read in place where the view
// allows it (TblLocateInView).
int32_t FetchByValue(TblHandle* h, void* record, const uint8_t* v, int32_t k, int32_t direction, bool orEqual) {
    TblCursor c{};
    int32_t code = kOk;
    if (!TblLocateInView(h, &c, v, k, direction, orEqual, &code)) {
        return TblFetch(h, record, {.value = v, .key = k, .direction = direction, .orEqual = orEqual});
    }
    if (code != kOk) return code;
    if (c.match < 0) return kNotFound;
    return TakeFound(h, record, c, k);
}

// Common tail of every search export: status, handle and key checks.
int32_t CheckCall(TblStatus* st, const TblHandle* h, int32_t key) {
    if (!TblStarted(st)) return kNotStarted;
    if (!TblHandleOpen(h, st)) return kNotOpen;
    if (key < kPhysical || key >= static_cast<int32_t>(h->definition.keyCount)) return kBadKeyNumber;
    return kOk;
}

// What a search changes in the handle.
struct Navigation {
    int32_t key;
    uint32_t position;
    uint32_t record;
    uint32_t stamp[2];
    uint8_t keyValue[kKeyValueSize];
};

Navigation SaveNavigation(const TblHandle* h) {
    Navigation n{h->currentKey, h->currentPosition, h->currentRecord, {h->currentStamp[0], h->currentStamp[1]}, {}};
    std::memcpy(n.keyValue, h->currentKeyValue, kKeyValueSize);
    return n;
}

void RestoreNavigation(TblHandle* h, const Navigation& n) {
    h->currentKey = n.key;
    h->currentPosition = n.position;
    h->currentRecord = n.record;
    h->currentStamp[0] = n.stamp[0];
    h->currentStamp[1] = n.stamp[1];
    std::memcpy(h->currentKeyValue, n.keyValue, kKeyValueSize);
}

// Tries of a checked read before a call takes a reader share; each failed
// one met a writer.
constexpr uint32_t kCheckedTries = 3;

// One checked read of `search` (spin lock held): true when it met no
// writer, with its code in *code. The search works on a copy of the
// caller's record; a discarded try leaves the handle's navigation and the
// caller's buffer as they were, and drops H's pages, which it may have read
// while a writer changed them.
template <typename Search>
bool TryChecked(TblHandle* h, void* record, Search& search, int32_t* code) {
    TblViewEnsure(h);
    if (!TblCheckedBegin(h)) return false;
    const Navigation saved = SaveNavigation(h);
    const uint32_t length = h->definition.recordLength;
    uint8_t trial[kMaxRecordLength];
    if (record != nullptr) std::memcpy(trial, record, length);
    const int32_t result = search(record != nullptr ? trial : nullptr);
    const bool valid = TblCheckedValid(h);
    if (valid) {
        if (record != nullptr) std::memcpy(record, trial, length);
        *code = result;
    } else {
        RestoreNavigation(h, saved);
        TblPageDrop(h, -1);
    }
    if (record != nullptr) platform::Wipe(trial, length);   // may hold the caller's record
    return valid;
}

// Runs `search` (a function of the record buffer) as a checked read, and
// when that keeps meeting writers under the shared file lock and the
// in-process lock. In read-only mode no share can be taken: the checked
// read is tried until the guard's time limit, then the call is busy
// (kTimeout).
template <typename Search>
int32_t UnderShared(TblHandle* h, void* record, Search search) {
    if (TblCheckedReads()) {
        uint32_t deadline = 0;
        for (uint32_t attempt = 1;; ++attempt) {
            int32_t code = kOk;
            {
                SpinGuard guard;
                if (TryChecked(h, record, search, &code)) return code;
            }
            if (!TblReadOnly()) {
                if (attempt >= kCheckedTries) break;
                continue;
            }
            if (attempt == 1) deadline = platform::UnixSeconds() + TblCheckedLimit();
            if (platform::UnixSeconds() > deadline) return kTimeout;
            platform::Pause(TblCheckedPause());
        }
    }
    int32_t code = TblLockShared(h);
    if (code != kOk) return code;
    {
        SpinGuard guard;
        TblViewEnsure(h);
        code = search(record);
    }
    const int32_t released = TblUnlockShared(h);
    return code != kOk ? code : released;
}

// The five value searches: direction and or-equal per search, and for a
// duplicates key the stamp bytes that make the search land before or after
// every record of equal segment values.
struct SearchShape {
    int32_t direction;
    bool orEqual;
    uint8_t stampFill;
};

SearchShape ShapeOf(TblSearch how) {
    switch (how) {
        case TblSearch::Eq: return {0, false, 0x00};
        case TblSearch::Gr: return {+1, false, 0xFF};
        case TblSearch::GrEq: return {+1, true, 0x00};
        case TblSearch::Ls: return {-1, false, 0x00};
        case TblSearch::LsEq: return {-1, true, 0x00};
    }
    return {0, false, 0x00};
}

// Equal search on a duplicates key: the first entry not below (value,
// stamp 0), which must share the value's segment bytes.
int32_t FirstOfEqual(TblHandle* h, void* record, const uint8_t* v, int32_t k, uint32_t u) {
    const int32_t code = FetchByValue(h, record, v, k, +1, true);
    if (code != kOk) return code;
    return TblCompare(h->currentKeyValue, v, u) == 0 ? kOk : kNotFound;
}

int32_t SearchDuplicates(TblHandle* h, void* record, const uint8_t* v, int32_t k, TblSearch how) {
    const uint32_t u = static_cast<uint32_t>(h->keyLengths[k]) - kStampSize;
    const SearchShape shape = ShapeOf(how);
    switch (how) {
        case TblSearch::Eq: return FirstOfEqual(h, record, v, k, u);
        case TblSearch::LsEq: {
            const int32_t code = FirstOfEqual(h, record, v, k, u);
            if (code != kNotFound) return code;
            return FetchByValue(h, record, v, k, -1, false);
        }
        default:
            return FetchByValue(h, record, v, k, shape.direction, shape.orEqual);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Locate, step, fetch
// ---------------------------------------------------------------------------

int32_t TblLocate(TblHandle* h, TblCursor* c, uint32_t position, const uint8_t* value, int32_t key,
                  int32_t direction) {
    c->match = -1;
    c->page = nullptr;
    if (h->headerCopy[kRecordCount] == 0) return kOk;
    if (position != 0) return LocateAt(h, c, position, key);
    if (key < 0) return kBadKeyNumber;
    uint32_t page = h->keyRoots[key][kKeyRoot];
    if (page == 0) return kDamaged;

    const uint32_t L = h->keyLengths[key];
    const uint32_t limit = TblReachablePages(h);
    CacheEntry* e = nullptr;
    int32_t side = 0;   // last comparison: < 0 below the page's range, > 0 above
    for (uint32_t depth = 0;; ++depth) {
        if (depth > limit) return kDamaged;   // a cycle in the tree
        const int32_t code = LoadInUse(h, page, key, &e);
        if (code != kOk) return code;
        uint32_t child = 0;
        if (TblCompare(value, e->head.key.low, L) < 0) {
            side = -1;
            child = e->head.key.left;
        } else if (TblCompare(value, e->head.key.high, L) <= 0) {
            return SearchPage(h, c, e, value, key, direction);
        } else {
            side = +1;
            child = e->head.key.right;
        }
        if (child == 0) break;
        page = child;
    }

    // Fell off the tree beside page e: v lies between e and its neighbour.
    if (direction == 0) return kOk;
    if ((side > 0) == (direction > 0)) return TakeNeighbourEnd(h, c, e, key, direction);
    return TakeEnd(h, c, e, key, direction);
}

int32_t TblStep(TblHandle* h, TblCursor* c, int32_t key, int32_t direction) {
    uint32_t page = AddressPage(c->position);
    uint32_t slot = AddressSlot(c->position);
    // The cursor's page is normally still resident: no second cache lookup.
    CacheEntry* e = nullptr;
    int32_t code = kOk;
    if (c->page != nullptr && !IsNullPage(c->page) && c->page->page == page) {
        e = TblPageRefind(h, c->page, page, key);
        if (e == nullptr) return kReadFailed;
        if (e != c->page) code = TblPageCheck(h, e);
    } else {
        code = TblPageLoad(h, page, key, &e);
    }
    if (code != kOk) return code;
    if (IsNullPage(e)) return kDamaged;
    const int64_t next = static_cast<int64_t>(slot) + direction;
    if (next >= 0 && next < static_cast<int64_t>(e->head.data.count)) {
        slot = static_cast<uint32_t>(next);
    } else {
        const uint32_t link = direction > 0 ? e->head.data.next : e->head.data.prev;
        if (link == 0) return kNotFound;
        code = LoadInUse(h, link, key, &e);
        if (code != kOk) return code;
        page = link;
        slot = direction > 0 ? 0u : e->head.data.count - 1u;
    }
    if (key < 0) {
        c->page = e;
        c->position = MakeAddress(page, slot);
        c->record = c->position;
        return kOk;
    }
    return TakeEntry(h, c, e, key, slot);
}

int32_t TblFetch(TblHandle* h, void* record, const TblFetchRequest& request) {
    const int32_t key = request.key;
    const int32_t direction = request.direction;
    TblCursor c{};
    // A step from a known entry moves on at once: the entry it starts from
    // is only checked to be there, not taken.
    const bool step = request.position != 0 && key >= 0 && direction != 0 && !request.orEqual;
    int32_t code = step ? LocateForStep(h, &c, request.position, key)
                        : TblLocate(h, &c, request.position, request.value, key, direction);
    if (code != kOk) return code;
    if (c.match < 0) return kNotFound;
    if (c.match == 0 && direction != 0 && !request.orEqual) {
        code = TblStep(h, &c, key, direction);
        if (code != kOk) return code;
    }
    return TakeFound(h, record, c, key);
}

// ---------------------------------------------------------------------------
// The search operations
// ---------------------------------------------------------------------------

int32_t TblGetByValue(TblHandle* h, void* record, const void* value, int32_t key, TblSearch how,
                      TblStatus* st) {
    if (key < 0) return kBadKeyNumber;   // refused before anything else, not recorded
    int32_t code = CheckCall(st, h, key);
    if (code == kOk && value == nullptr) code = kBadKeyNumber;
    if (code != kOk) return TblRecordCode(st, code);

    const uint32_t L = h->keyLengths[key];
    const bool duplicates = h->definition.keys[key].duplicates != 0;
    if (duplicates && L <= kStampSize) return TblRecordCode(st, kDamaged);
    uint8_t v[kKeyValueSize] = {};
    std::memcpy(v, value, L);
    TblComparisonForm(h, key, v);
    const SearchShape shape = ShapeOf(how);
    if (duplicates) std::memset(v + L - kStampSize, shape.stampFill, kStampSize);

    if (!duplicates) {
        SpinGuard guard;
        if (TblLookupInPlace(h, record, v, key, shape.direction, shape.orEqual, &code)) {
            return TblRecordCode(st, code);
        }
    }
    code = UnderShared(h, record, [&](void* out) {
        if (duplicates) return SearchDuplicates(h, out, v, key, how);
        return FetchByValue(h, out, v, key, shape.direction, shape.orEqual);
    });
    return TblRecordCode(st, code);
}

int32_t TblGetEnd(TblHandle* h, void* record, int32_t key, bool last, TblStatus* st) {
    int32_t code = CheckCall(st, h, key);
    if (code != kOk) return TblRecordCode(st, code);
    code = UnderShared(h, record, [&](void* out) {
        if (h->headerCopy[kRecordCount] == 0) return kNotFound;
        const uint32_t page = key < 0 ? h->headerCopy[last ? kLastData : kFirstData]
                                      : h->keyRoots[key][last ? kKeyLast : kKeyFirst];
        CacheEntry* e = nullptr;
        const int32_t loaded = LoadInUse(h, page, key, &e);
        if (loaded != kOk) return loaded;
        const uint32_t slot = last ? e->head.data.count - 1u : 0u;
        return TblFetch(h, out, {.position = MakeAddress(page, slot), .key = key});
    });
    return TblRecordCode(st, code);
}

int32_t TblGetStep(TblHandle* h, void* record, int32_t direction, TblStatus* st) {
    int32_t code = CheckCall(st, h, h != nullptr ? h->currentKey : 0);
    if (code != kOk) return TblRecordCode(st, code);
    {
        // The spin lock stays on the in-place step too: the view it reads is
        // the process's view of the file, which another handle's call may
        // remake (unmap and map again) when the file grows.
        SpinGuard guard;
        if (TblStepInPlace(h, record, direction, &code)) return TblRecordCode(st, code);
    }
    code = UnderShared(h, record, [&](void* out) {
        // Read after the lock: the change check may have cleared the position.
        return TblFetch(h, out, {.value = h->currentKeyValue, .position = h->currentPosition,
                                 .key = h->currentKey, .direction = direction});
    });
    return TblRecordCode(st, code);
}

int32_t TblGetPosition(TblHandle* h, uint32_t* address, TblStatus* st) {
    int32_t code = CheckCall(st, h, h != nullptr ? h->currentKey : 0);
    if (code != kOk) return TblRecordCode(st, code);
    TblCursor c{};
    {
        SpinGuard guard;
        code = TblLocate(h, &c, h->currentPosition, h->currentKeyValue, h->currentKey, 0);
    }
    // Without the file lock the view may be stale: a position whose entry
    // another opener removed (its page freed or shortened) is not found,
    // not damage.
    if (code == kDamaged || (code == kOk && c.match != 0)) code = kNotFound;
    if (code == kOk && address != nullptr) *address = c.record;
    return TblRecordCode(st, code);
}

int32_t TblGetDirect(TblHandle* h, void* record, uint32_t address, TblStatus* st) {
    int32_t code = CheckCall(st, h, kPhysical);
    if (code == kOk && address == 0) code = kBadKeyNumber;
    if (code != kOk) return TblRecordCode(st, code);
    code = UnderShared(h, record, [&](void* out) {
        return TblFetch(h, out, {.position = address, .key = kPhysical});
    });
    return TblRecordCode(st, code);
}

}  // namespace quor::tbl
