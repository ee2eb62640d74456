// Page allocation for the whole engine and the page lists: a fresh page
// from the free list or the end of the file, a page given back to the free
// list, two pages made list neighbours (index.h).
#include "tbl/index.h"

namespace quor::tbl {

CacheEntry* TblPageAlloc(TblHandle* h, int32_t key) {
    uint32_t page = h->headerCopy[kFreeHead];
    const bool fromFreeList = page != 0;
    if (!fromFreeList) {
        // A damaged view's count of 0xFFFFFFFF would wrap round to page 0.
        if (h->headerCopy[kPageCount] >= kMaxPageCount) return nullptr;
        page = h->headerCopy[kPageCount] + 1;
        const int32_t written = TblWriteNoisePage(h->file, h->scrambleWords[0], h->scrambleWords[1], page, 0,
                                                  TblWorkArea());
        if (written != kOk) return nullptr;
        h->headerCopy[kPageCount] = page;
    }
    CacheEntry* e = nullptr;
    if (TblPageLoad(h, page, key, &e) != kOk || IsNullPage(e)) return nullptr;
    if (fromFreeList) {
        // A damaged free list must not hand out a page in use.
        if (e->head.free.kind != kKindFree) return nullptr;
        h->headerCopy[kFreeHead] = e->head.free.next;
    }
    // A data page has no body; a stale one must never be written over its slots.
    if (key < 0) TblBodyDetach(e);
    std::memset(e->head.bytes, 0, sizeof e->head.bytes);
    if (key < 0) {
        e->keyNumber = kNoKey;
        e->head.data.kind = kKindData;
    } else {
        e->keyNumber = static_cast<uint16_t>(key);
        e->head.key.kind = kKindKey;
        e->head.key.keyNumber = static_cast<uint16_t>(key);
    }
    MarkDirty(e);
    return e;
}

int32_t TblPageFree(TblHandle* h, CacheEntry* page) {
    if (IsNullPage(page)) return kDamaged;
    const uint32_t self = page->page;
    const int32_t key = page->keyNumber == kNoKey ? kPhysical : static_cast<int32_t>(page->keyNumber);
    const uint32_t prev = page->head.data.prev;
    const uint32_t next = page->head.data.next;
    CacheEntry* a = nullptr;
    CacheEntry* b = nullptr;
    int32_t code = TblPageLoad(h, prev, key, &a);
    if (code == kOk) code = TblPageLoad(h, next, key, &b);
    if (code != kOk) return code;
    const uint16_t kind = key < 0 ? kKindData : kKindKey;
    if ((!IsNullPage(a) && a->head.data.kind != kind) || (!IsNullPage(b) && b->head.data.kind != kind)) {
        return kDamaged;
    }
    a = TblPageRefind(h, a, prev, key);
    if (a == nullptr) return kReadFailed;
    TblListLink(h, a, b, key, kSideLeft);
    page = TblPageRefind(h, page, self, key);
    if (page == nullptr) return kReadFailed;
    std::memset(page->head.bytes, 0, sizeof page->head.bytes);
    page->head.free.next = h->headerCopy[kFreeHead];
    h->headerCopy[kFreeHead] = self;
    MarkDirty(page);
    return kOk;
}

void TblListLink(TblHandle* h, CacheEntry* x, CacheEntry* y, int32_t key, int32_t side) {
    const bool dataList = key < 0 || key >= static_cast<int32_t>(kMaxKeys) ||
                          (!IsNullPage(x) && x->keyNumber == kNoKey) ||
                          (!IsNullPage(y) && y->keyNumber == kNoKey);
    // The list's two ends live in the packed handle: set them through it.
    auto setEnd = [&](bool firstEnd, uint32_t page) {
        if (dataList) {
            h->headerCopy[firstEnd ? kFirstData : kLastData] = page;
        } else {
            h->keyRoots[key][firstEnd ? kKeyFirst : kKeyLast] = page;
        }
    };
    const bool before = side == kSideLeft;
    if (IsNullPage(x)) {
        setEnd(before, y->page);
    } else {
        if (before) {
            x->head.data.next = y->page;
        } else {
            x->head.data.prev = y->page;
        }
        MarkDirty(x);
    }
    if (IsNullPage(y)) {
        setEnd(!before, x->page);
    } else {
        if (before) {
            y->head.data.prev = x->page;
        } else {
            y->head.data.next = x->page;
        }
        MarkDirty(y);
    }
}

}  // namespace quor::tbl
