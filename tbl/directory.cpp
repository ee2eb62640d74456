// Key page directories for lookups (index.h): a few process-wide slots,
// each holding one key's pages in key order, reused in turn.
#include "tbl/index.h"

namespace quor::tbl {

namespace {

constexpr uint32_t kDirectories = 4;
TblDirectory g_directories[kDirectories];
uint32_t g_nextTaken = 0;   // the slot a new key takes over next
uint32_t g_last = 0;        // the slot of the last lookup, looked at first

bool SameState(const TblDirectory& d, const TblHandle* h, const uint8_t* base) {
    return d.file == h->file && d.base == base && d.counter == h->headerCopy[kChangeCounter] &&
           d.records == h->headerCopy[kRecordCount] && d.pages == h->headerCopy[kPageCount];
}

void Empty(TblDirectory* d) {
    if (d->size != 0) {
        platform::Wipe(d->low, d->size * sizeof d->low[0]);
        platform::Wipe(d->high, d->size * sizeof d->high[0]);
        d->size = 0;
    }
    d->uses = 0;
    d->filled = false;
}

}  // namespace

TblDirectory* TblDirectoryOf(const TblHandle* h, int32_t key, const uint8_t* base) {
    TblDirectory* d = &g_directories[g_last];
    for (uint32_t i = 0; i < kDirectories && (d->handle != h || d->key != key); ++i) {
        d = &g_directories[i];
        g_last = i;
    }
    if (d->handle != h || d->key != key) {
        g_last = g_nextTaken;
        d = &g_directories[g_nextTaken];
        g_nextTaken = (g_nextTaken + 1) % kDirectories;
        Empty(d);
        d->handle = h;
        d->key = key;
    }
    if (!SameState(*d, h, base)) {
        Empty(d);
        d->base = base;
        d->file = h->file;
        d->counter = h->headerCopy[kChangeCounter];
        d->records = h->headerCopy[kRecordCount];
        d->pages = h->headerCopy[kPageCount];
    }
    if (d->uses != UINT32_MAX) ++d->uses;
    return d;
}

bool TblDirectoryDue(const TblHandle* h, const TblDirectory& d) {
    if (d.filled) return false;
    // About as many lookups as the key has pages when they are full, and
    // never when even full pages would be more than a directory lists.
    const uint32_t capacity = h->entriesPerPage[d.key] != 0 ? h->entriesPerPage[d.key] : 1;
    const uint32_t fewest = d.records / capacity;
    return fewest < kDirectoryPages && d.uses > fewest + 16;
}

int32_t TblDirectoryFind(const TblDirectory& d, uint32_t first) {
    if (d.size == 0 || d.low[0] > first) return -1;
    // Bisection by selection, not branches: which half holds the answer is
    // a coin toss no branch predictor guesses.
    const uint32_t* low = d.low;
    uint32_t at = 0;
    for (uint32_t n = d.size; n > 1;) {
        const uint32_t half = n / 2;
        at = low[at + half] <= first ? at + half : at;
        n -= half;
    }
    return static_cast<int32_t>(at);
}

void TblDirectoryForget(const TblHandle* h) {
    for (TblDirectory& d : g_directories) {
        if (d.handle != h) continue;
        Empty(&d);
        d.handle = nullptr;
    }
}

}  // namespace quor::tbl
