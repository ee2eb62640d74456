// Searches by value read in place: the key pages of a lookup straight from
// H's view of the file, with no cache lookup and no copy.
//
// Why the view may stand for the cache: outside a change the cache holds
// only clean entries (tbl.h, rule 2), and a clean entry is what the file
// holds, so in an unscrambled table the view shows every page as the
// cache would. Under a checked read a writer may be changing the pages
// meanwhile: every field that bounds a later read is loaded once and
// checked as TblPageLoad checks a cached page, so damaged or half-written
// bytes give kDamaged or a wrong entry, never a read outside the view, and
// the checked read then throws the try away.
#include "tbl/index.h"
#include "tbl/view.h"

namespace quor::tbl {

namespace {

// One load of a page field: the compiler may not load it again later.
inline uint32_t Field16(const uint8_t* p) { return __atomic_load_n(reinterpret_cast<const uint16_t*>(p), __ATOMIC_RELAXED); }
inline uint32_t Field32(const uint8_t* p) { return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_RELAXED); }

// A key page as it lies in the view, its count checked.
struct InPlacePage {
    uint32_t page;
    const uint8_t* bytes;   // the page's 4096 bytes
    uint32_t count;         // 1..capacity of the key
};

enum class Got { Page, Damaged, Outside };

// Key page `page` of key k in use (as LoadInUse asks of a cached one), or
// Outside when the view does not hold it.
Got LoadInPlace(const TblHandle* h, const platform::FileView& v, uint32_t page, int32_t k, InPlacePage* out) {
    if (!TblPageInFile(h, page)) return Got::Damaged;
    if (page >= v.length / kPageSize) return Got::Outside;
    const uint8_t* p = v.base + page * kPageSize;
    const uint32_t count = Field16(p + offsetof(KeyPageHeader, count));
    if (Field16(p + offsetof(KeyPageHeader, kind)) != kKindKey || count == 0 ||
        Field16(p + offsetof(KeyPageHeader, keyNumber)) != static_cast<uint32_t>(k) ||
        count > h->entriesPerPage[k]) {
        return Got::Damaged;
    }
    *out = InPlacePage{page, p, count};
    return Got::Page;
}

// First entry of page e not below v.
uint32_t FirstNotBelow(const InPlacePage& e, const uint8_t* v, uint32_t L) {
    const uint8_t* body = e.bytes + kKeyHeaderSize;
    uint32_t lo = 0;
    uint32_t hi = e.count;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (TblCompare(EntryAt(body, L, mid), v, L) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace

bool TblLocateInView(TblHandle* h, TblCursor* c, const uint8_t* value, int32_t key, int32_t direction,
                     bool orEqual, int32_t* code) {
    const platform::FileView* view = TblViewOf(h);
    if (view == nullptr || h->scrambleWords[0] != 0 || !TblCacheOn() || key < 0) return false;
    const platform::FileView v = *view;
    c->match = -1;
    c->page = nullptr;
    *code = kOk;
    if (h->headerCopy[kRecordCount] == 0) return true;
    *code = kDamaged;
    const uint32_t L = h->keyLengths[key];
    const uint32_t limit = TblReachablePages(h);

    // Descend to the page whose range holds the value, or the page beside
    // which it falls off the tree (the value then lies before its first
    // entry or after its last).
    InPlacePage e{};
    uint32_t at = 0;        // first entry not below the value
    bool equal = false;
    uint32_t page = h->keyRoots[key][kKeyRoot];
    for (uint32_t depth = 0;; ++depth) {
        if (depth > limit) return true;   // a cycle in the tree
        const Got got = LoadInPlace(h, v, page, key, &e);
        if (got != Got::Page) return got == Got::Damaged;
        const uint8_t* head = e.bytes;
        uint32_t child = 0;
        if (TblCompare(value, head + offsetof(KeyPageHeader, low), L) < 0) {
            at = 0;
            child = Field32(head + offsetof(KeyPageHeader, left));
        } else if (TblCompare(value, head + offsetof(KeyPageHeader, high), L) <= 0) {
            at = FirstNotBelow(e, value, L);
            equal = at < e.count && TblCompare(EntryAt(e.bytes + kKeyHeaderSize, L, at), value, L) == 0;
            break;
        } else {
            at = e.count;
            child = Field32(head + offsetof(KeyPageHeader, right));
        }
        if (child == 0) break;
        page = child;
    }

    // The entry to take: the equal one, or the nearest in the direction
    // (past an equal one unless orEqual), on this page or at the near end
    // of its list neighbour.
    int64_t i = at;
    if (direction == 0) {
        if (!equal) {
            *code = kOk;
            return true;
        }
    } else if (direction > 0) {
        if (equal && !orEqual) ++i;
    } else if (!(equal && orEqual)) {
        --i;
    }
    if (i < 0 || i >= static_cast<int64_t>(e.count)) {
        const uint32_t next = Field32(e.bytes + (direction > 0 ? offsetof(KeyPageHeader, next)
                                                               : offsetof(KeyPageHeader, prev)));
        if (next == 0) {
            *code = kOk;
            return true;
        }
        const Got got = LoadInPlace(h, v, next, key, &e);
        if (got != Got::Page) return got == Got::Damaged;
        i = direction > 0 ? 0 : e.count - 1;
    }
    const uint8_t* body = nullptr;
    if (platform::FileViewSpan(v, e.page * kPageSize + kKeyHeaderSize, kKeyBodySize, &body) <= 0) {
        *code = kReadFailed;
        return true;
    }
    const uint32_t slot = static_cast<uint32_t>(i);
    std::memset(c->keyValue, 0, sizeof c->keyValue);
    std::memcpy(c->keyValue, EntryAt(body, L, slot), L);
    c->record = EntryAddress(body, L, slot);
    c->position = MakeAddress(e.page, slot);
    c->match = equal && (direction == 0 || orEqual) ? 0 : 1;
    *code = kOk;
    return true;
}

}  // namespace quor::tbl
