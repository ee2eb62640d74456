// The page cache in the host's buffer: header entries and key-page bodies in
// two pools with their own use clocks, held descrambled and written back
// scrambled; record I/O through the work area; the in-process spin lock and
// the work stack of the page-tree balancing.
//
// Buffer layout (from its start): work area 4096 | bodies 4020 each |
// header entries 100 each | work stack 40 x 12.
//
// States: a header entry is free (owner 0), clean or dirty; a body is free
// (owner entry 0xFFFF), attached clean or attached dirty. A dirty entry
// always belongs to the handle of the running operation.
//
// Finding pages. The cache is defined by scans in index order (the first
// entry holding the page is the hit; the victim is the first free entry,
// else the smallest stamp, the first of equal ones). A large buffer holds
// thousands of entries, so those scans are answered by an index in
// module-wide storage instead: a hash of (owner, page) over the entries in
// use, a set of free items that yields the lowest free index, and a list of
// the items in use ordered by (stamp, index) whose head is the smallest
// stamp. Every change of an item's state or stamp goes through the index,
// which is rebuilt from the pools when TblSetBuffer partitions the buffer
// and re-sorted when stamps are renumbered.
#include "tbl/cache.h"

#include "tbl/view.h"

#include <algorithm>

namespace quor::tbl {

namespace {

Cache g_cache{};
int32_t g_spin = 0;
CacheEntry g_nullPage{};

constexpr uint32_t kRenumberFloor = 0xFFFFFFF7u;   // the nine newest stamps keep their order

// ---------------------------------------------------------------------------
// The index over the pools
// ---------------------------------------------------------------------------

constexpr uint16_t kNil = 0xFFFF;
// The largest partition (kMaxCacheSize) has 65534 entries and 1632 bodies.
constexpr uint32_t kIndexEntries = 65535;
constexpr uint32_t kIndexBodies = 2048;
constexpr uint32_t kBucketCount = 65536;

// A set of item indexes that yields its members in ascending order; a
// summary bit per word of 32 items keeps the search short.
template <uint32_t N>
struct BitSet {
    static constexpr uint32_t kWords = (N + 31) / 32;
    static constexpr uint32_t kSummaryWords = (kWords + 31) / 32;
    uint32_t bits[kWords];
    uint32_t summary[kSummaryWords];

    void Reset() {
        std::memset(bits, 0, sizeof bits);
        std::memset(summary, 0, sizeof summary);
    }
    bool Has(uint32_t i) const { return (bits[i / 32] >> (i % 32) & 1u) != 0; }
    void Add(uint32_t i) {
        bits[i / 32] |= 1u << (i % 32);
        summary[i / 1024] |= 1u << (i / 32 % 32);
    }
    void Remove(uint32_t i) {
        bits[i / 32] &= ~(1u << (i % 32));
        if (bits[i / 32] == 0) summary[i / 1024] &= ~(1u << (i / 32 % 32));
    }
    // The smallest member not below `from`, kNil when none.
    uint32_t NextFrom(uint32_t from) const {
        if (from >= kWords * 32) return kNil;
        uint32_t w = from / 32;
        const uint32_t inWord = bits[w] & (~0u << (from % 32));
        if (inWord != 0) return w * 32 + static_cast<uint32_t>(__builtin_ctz(inWord));
        ++w;
        for (uint32_t s = w / 32; s < kSummaryWords; ++s) {
            uint32_t mask = summary[s];
            if (s == w / 32) mask &= w % 32 == 0 ? ~0u : ~0u << (w % 32);
            if (mask == 0) continue;
            const uint32_t word = s * 32 + static_cast<uint32_t>(__builtin_ctz(mask));
            return word * 32 + static_cast<uint32_t>(__builtin_ctz(bits[word]));
        }
        return kNil;
    }
};

// The items of one pool: which are free (lowest index first) and the list of
// those in use in (stamp, index) order.
template <uint32_t N>
struct PoolIndex {
    BitSet<N> free;
    uint16_t older[N];
    uint16_t newer[N];
    uint16_t oldest;
    uint16_t newest;

    void Reset(uint32_t count) {
        free.Reset();
        for (uint32_t i = 0; i < count; ++i) free.Add(i);
        oldest = kNil;
        newest = kNil;
    }
    bool IsFree(uint32_t i) const { return free.Has(i); }
    void MarkFree(uint32_t i) { free.Add(i); }
    void MarkUsed(uint32_t i) { free.Remove(i); }
    uint32_t LowestFree() const { return free.NextFrom(0); }
    void Unlink(uint32_t i) {
        const uint16_t o = older[i];
        const uint16_t n = newer[i];
        if (o != kNil) newer[o] = n; else oldest = n;
        if (n != kNil) older[n] = o; else newest = o;
    }
    void Append(uint32_t i) {
        older[i] = newest;
        newer[i] = kNil;
        if (newest != kNil) newer[newest] = static_cast<uint16_t>(i); else oldest = static_cast<uint16_t>(i);
        newest = static_cast<uint16_t>(i);
    }
};

struct Index {
    PoolIndex<kIndexEntries> entries;
    PoolIndex<kIndexBodies> bodies;
    uint16_t bucket[kBucketCount];      // first entry of the chain, kNil = none
    uint16_t chain[kIndexEntries];      // next entry in the same bucket
    // Entries handed out since they were last seen clean: only these can be
    // dirty, since callers mark an entry dirty only between getting it
    // (TblPageGet, TblPageRefind, TblPageBody) and the next TblPageFlushAll.
    BitSet<kIndexEntries> handedOut;
    uint32_t shift;                     // 32 - log2(buckets in use)
    uint16_t scratch[kIndexEntries];    // for re-sorting a list
};
Index g_index;

uint32_t BucketOf(uint16_t owner, uint32_t page) {
    return (page * 0x9E3779B1u + owner * 0x7FEB352Du) >> g_index.shift;
}

void HashInsert(uint32_t i) {
    const CacheEntry& e = g_cache.entries[i];
    const uint32_t b = BucketOf(e.owner, e.page);
    g_index.chain[i] = g_index.bucket[b];
    g_index.bucket[b] = static_cast<uint16_t>(i);
}

void HashRemove(uint32_t i) {
    const CacheEntry& e = g_cache.entries[i];
    uint16_t* link = &g_index.bucket[BucketOf(e.owner, e.page)];
    while (*link != kNil) {
        if (*link == i) {
            *link = g_index.chain[i];
            return;
        }
        link = &g_index.chain[*link];
    }
}

// The lowest-index entry in use that holds page p of owner o, as the scan in
// index order would meet it first.
CacheEntry* HashFind(uint16_t owner, uint32_t page) {
    uint32_t found = kNil;
    for (uint32_t i = g_index.bucket[BucketOf(owner, page)]; i != kNil; i = g_index.chain[i]) {
        const CacheEntry& e = g_cache.entries[i];
        if (e.page == page && e.owner == owner && i < found) found = i;
    }
    return found == kNil ? nullptr : &g_cache.entries[found];
}

uint32_t EntryStamp(uint32_t i) { return g_cache.entries[i].stamp; }
uint32_t BodyStamp(uint32_t i) { return g_cache.bodies[i].stamp; }

// Puts the items in use back into (stamp, index) order, after stamps were
// changed other than by advancing the clock.
template <uint32_t N>
void Resort(PoolIndex<N>& pool, uint32_t count, uint32_t (*stampOf)(uint32_t)) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!pool.IsFree(i)) g_index.scratch[n++] = static_cast<uint16_t>(i);
    }
    std::sort(g_index.scratch, g_index.scratch + n, [stampOf](uint16_t a, uint16_t b) {
        const uint32_t sa = stampOf(a);
        const uint32_t sb = stampOf(b);
        return sa != sb ? sa < sb : a < b;
    });
    pool.oldest = kNil;
    pool.newest = kNil;
    for (uint32_t k = 0; k < n; ++k) pool.Append(g_index.scratch[k]);
}

// Item i (in use) was just stamped: it becomes the newest. A stamp that
// does not exceed the previous newest one (a clock set back) re-sorts.
template <uint32_t N>
void Touched(PoolIndex<N>& pool, uint32_t i, uint32_t count, uint32_t (*stampOf)(uint32_t)) {
    if (pool.newest != i) {
        pool.Unlink(i);
        pool.Append(i);
    }
    const uint16_t before = pool.older[i];
    if (before == kNil) return;
    const uint32_t sb = stampOf(before);
    const uint32_t si = stampOf(i);
    if (sb > si || (sb == si && before > i)) Resort(pool, count, stampOf);
}

void IndexReset() {
    g_index.entries.Reset(g_cache.entryCount);
    g_index.bodies.Reset(g_cache.bodyCount);
    uint32_t bits = 4;
    while ((1u << bits) < g_cache.entryCount && bits < 16) ++bits;
    g_index.shift = 32 - bits;
    std::memset(g_index.bucket, 0xFF, sizeof g_index.bucket);
    g_index.handedOut.Reset();
}

// An entry starts to hold a page (owner and page set, not yet stamped).
void EntryTaken(uint32_t i) {
    g_index.entries.MarkUsed(i);
    HashInsert(i);
    g_index.entries.Append(i);
}

// An entry stops holding a page (owner and page still the ones indexed).
void EntryGivenUp(uint32_t i) {
    g_index.handedOut.Remove(i);
    if (g_index.entries.IsFree(i)) return;
    HashRemove(i);
    g_index.entries.Unlink(i);
    g_index.entries.MarkFree(i);
}

void BodyTaken(uint32_t i) {
    g_index.bodies.MarkUsed(i);
    g_index.bodies.Append(i);
}

void BodyGivenUp(uint32_t i) {
    if (g_index.bodies.IsFree(i)) return;
    g_index.bodies.Unlink(i);
    g_index.bodies.MarkFree(i);
}

uint16_t KeyNumberOf(int32_t key) {
    return key < 0 ? kNoKey : static_cast<uint16_t>(key);
}

uint32_t EntryIndex(const CacheEntry* e) {
    return static_cast<uint32_t>(e - g_cache.entries);
}

void FreeBody(uint32_t index) {
    CacheBody& b = g_cache.bodies[index];
    BodyGivenUp(index);
    if (b.ownerEntry != kNoEntry && b.ownerEntry < g_cache.entryCount) {
        g_cache.entries[b.ownerEntry].body = kNoBody;
    }
    b.ownerEntry = kNoEntry;
    b.dirty = 0;
}

void ReleaseEntry(CacheEntry* e) {
    EntryGivenUp(EntryIndex(e));
    if (e->body != kNoBody && e->body < g_cache.bodyCount) FreeBody(e->body);
    e->body = kNoBody;
    e->owner = 0;
    e->dirty = 0;
}

// Writes a dirty body of H's page; the buffer then holds scrambled bytes, so
// the body is released either way.
int32_t WriteBody(TblHandle* h, uint32_t index) {
    CacheBody& b = g_cache.bodies[index];
    int32_t code = kOk;
    if (b.dirty != 0 && b.ownerEntry < g_cache.entryCount) {
        const uint32_t page = g_cache.entries[b.ownerEntry].page;
        TblScrambleUnit(h, b.bytes, kKeyBodySize, page);
        if (!TblWriteExactly(h, page * kPageSize + kKeyHeaderSize, b.bytes, kKeyBodySize)) {
            code = kWriteFailed;
        }
        FreeBody(index);
    }
    return code;
}

// A dirty key page whose body is dirty too: header unit and body are the
// whole page, so both go out in one write that leaves the page as the two
// writes would. The body is released as after any write-back of it.
int32_t WriteWholePage(TblHandle* h, CacheEntry* e) {
    CacheBody& b = g_cache.bodies[e->body];
    uint8_t image[kPageSize];
    std::memcpy(image, e->head.bytes, kKeyHeaderSize);
    TblScrambleUnit(h, image, kKeyHeaderSize, e->page);
    TblScrambleUnit(h, b.bytes, kKeyBodySize, e->page);
    std::memcpy(image + kKeyHeaderSize, b.bytes, kKeyBodySize);
    FreeBody(e->body);
    e->dirty = 0;
    return TblWriteExactly(h, e->page * kPageSize, image, kPageSize) ? kOk : kWriteFailed;
}

// Writes back a dirty entry in use: its dirty body first, then 20 header
// bytes for a data page or 84 for any other kind (as one write of the whole
// page where that saves a system call: not into a view, which takes both
// stores with none and no image to build). Dirty entries of another handle
// cannot exist; should one appear it is discarded, never written to the
// wrong file.
int32_t WriteBack(TblHandle* h, CacheEntry* e) {
    if (e->dirty == 0 || e->owner == 0) return kOk;
    if (e->owner != TblFileNumber(h)) {
        ReleaseEntry(e);
        return kOk;
    }
    const uint32_t n = e->head.data.kind == kKindData ? kDataHeaderSize : kKeyHeaderSize;
    const bool withBody = e->body != kNoBody && e->body < g_cache.bodyCount;
    if (withBody && n == kKeyHeaderSize && g_cache.bodies[e->body].dirty != 0 &&
        g_cache.bodies[e->body].ownerEntry == EntryIndex(e) && !TblViewStores(h, e->page * kPageSize, kPageSize)) {
        return WriteWholePage(h, e);
    }
    int32_t code = kOk;
    if (withBody) code = WriteBody(h, e->body);
    PageHead copy;
    std::memcpy(&copy, &e->head, sizeof copy);
    TblScrambleUnit(h, copy.bytes, n, e->page);
    // A data page's first word (kind and count) is what the repair trusts
    // beside the records: it is stored whole.
    const bool written = n == kDataHeaderSize ? TblWriteWords(h, e->page * kPageSize, copy.bytes, n)
                                              : TblWriteExactly(h, e->page * kPageSize, copy.bytes, n);
    if (!written) code = kWriteFailed;
    e->dirty = 0;
    return code;
}

// Clock wrap: the nine newest entries become 0..8, every other is released.
int32_t Renumber(TblHandle* h) {
    int32_t code = kOk;
    for (uint32_t i = 0; i < g_cache.entryCount; ++i) {
        CacheEntry* e = &g_cache.entries[i];
        if (e->stamp >= kRenumberFloor) {
            e->stamp -= kRenumberFloor;
            continue;
        }
        const int32_t c = WriteBack(h, e);
        if (code == kOk) code = c;
        ReleaseEntry(e);
        e->stamp = 0;
    }
    g_cache.headerClock = 9;
    Resort(g_index.entries, g_cache.entryCount, EntryStamp);
    return code;
}

// Reads page p's header unit into entry e (20 bytes for a data page, else 84).
bool ReadHead(TblHandle* h, CacheEntry* e, uint32_t page, int32_t key) {
    const uint32_t n = key < 0 ? kDataHeaderSize : kKeyHeaderSize;
    std::memset(&e->head, 0, sizeof e->head);
    if (!TblReadExactly(h, page * kPageSize, e->head.bytes, n)) return false;
    TblDescrambleUnit(h, e->head.bytes, n, page);
    return true;
}

}  // namespace

Cache& TblCache() { return g_cache; }

int32_t TblSetBuffer(void* buffer, uint32_t size) {
    g_cache = Cache{};   // clocks 0, no bodies: the cache is off
    if (buffer == nullptr || size < kMinCacheSize) return kBadBuffer;
    auto* base = static_cast<uint8_t*>(buffer);
    std::memset(base, 0, size);
    if (size > kMaxCacheSize) size = kMaxCacheSize;
    const uint32_t extra = size - kMinCacheSize;
    const uint32_t bodies = extra / 2 / kBodySize;
    const uint32_t entries = (extra - bodies * kBodySize) / kEntrySize;
    g_cache.buffer = base;
    g_cache.size = size;
    g_cache.work = base;
    g_cache.bodies = reinterpret_cast<CacheBody*>(base + kWorkAreaSize);
    g_cache.bodyCount = kMinBodies + bodies;
    g_cache.entries = reinterpret_cast<CacheEntry*>(base + kWorkAreaSize + g_cache.bodyCount * kBodySize);
    g_cache.entryCount = kMinEntries + entries;
    g_cache.stack = reinterpret_cast<StackEntry*>(reinterpret_cast<uint8_t*>(g_cache.entries) +
                                                  g_cache.entryCount * kEntrySize);
    for (uint32_t i = 0; i < g_cache.bodyCount; ++i) g_cache.bodies[i].ownerEntry = kNoEntry;
    for (uint32_t i = 0; i < g_cache.entryCount; ++i) g_cache.entries[i].body = kNoBody;
    IndexReset();
    return 0;
}

// ---------------------------------------------------------------------------
// Spin lock and work stack
// ---------------------------------------------------------------------------

// A test-and-set lock: the acquire is one interlocked exchange (0 free, 1
// held), spinning on plain loads while it is held; the release is a store
// with release order, which needs no interlocked instruction. Process-wide
// only: no other process ever sees it.
void TblSpinAcquire() {
    while (__atomic_exchange_n(&g_spin, 1, __ATOMIC_ACQUIRE) != 0) {
        while (__atomic_load_n(&g_spin, __ATOMIC_RELAXED) != 0) {}
    }
}

void TblSpinRelease() { __atomic_store_n(&g_spin, 0, __ATOMIC_RELEASE); }

void TblStackClear() { g_cache.stackTop = 0; }

bool TblStackPush(uint32_t node, uint32_t stop, int16_t side, int16_t delta) {
    if (node == 0) return true;
    if (g_cache.stackTop >= kStackEntries) return false;
    g_cache.stack[g_cache.stackTop++] = StackEntry{node, stop, side, delta};
    return true;
}

// ---------------------------------------------------------------------------
// Pages
// ---------------------------------------------------------------------------

CacheEntry* TblNullPage() {
    // Re-zeroed on every use, so that no stray store into it can survive.
    std::memset(&g_nullPage, 0, sizeof g_nullPage);
    g_nullPage.keyNumber = kNoKey;
    g_nullPage.body = kNoBody;
    return &g_nullPage;
}

CacheEntry* TblPageGet(TblHandle* h, uint32_t page, int32_t key) {
    if (page == 0) return TblNullPage();
    if (g_cache.bodyCount == 0 || !TblPageInFile(h, page)) return nullptr;
    if (g_cache.headerClock == 0xFFFFFFFFu && Renumber(h) != kOk) return nullptr;

    const uint16_t owner = TblFileNumber(h);
    CacheEntry* hit = HashFind(owner, page);
    CacheEntry* victim = nullptr;

    // A page held for another purpose is read again for this one: a
    // 20-byte data-page image cannot serve as a key page, and a key page's
    // capacity depends on the key it was loaded for.
    if (hit != nullptr && hit->keyNumber != KeyNumberOf(key)) victim = hit, hit = nullptr;

    if (hit == nullptr) {
        if (victim == nullptr) {
            uint32_t v = g_index.entries.LowestFree();
            if (v == kNil) v = g_index.entries.oldest;
            victim = &g_cache.entries[v];
        }
        if (WriteBack(h, victim) != kOk) {
            ReleaseEntry(victim);
            return nullptr;
        }
        ReleaseEntry(victim);
        if (!ReadHead(h, victim, page, key)) return nullptr;
        victim->page = page;
        victim->owner = owner;
        victim->keyNumber = KeyNumberOf(key);
        victim->body = kNoBody;
        victim->dirty = 0;
        EntryTaken(EntryIndex(victim));
        hit = victim;
    }
    hit->stamp = ++g_cache.headerClock;
    Touched(g_index.entries, EntryIndex(hit), g_cache.entryCount, EntryStamp);
    g_index.handedOut.Add(EntryIndex(hit));
    return hit;
}

CacheBody* TblPageBody(TblHandle* h, CacheEntry* e) {
    if (IsNullPage(e) || g_cache.bodyCount == 0) return nullptr;
    if (g_cache.bodyClock == 0xFFFFFFFFu) {
        g_cache.bodyClock = 0;
        for (uint32_t i = 0; i < g_cache.bodyCount; ++i) g_cache.bodies[i].stamp = 0;
        Resort(g_index.bodies, g_cache.bodyCount, BodyStamp);
    }
    const uint32_t self = EntryIndex(e);
    if (e->body == kNoBody || e->body >= g_cache.bodyCount ||
        g_cache.bodies[e->body].ownerEntry != self) {
        e->body = kNoBody;
        uint32_t victim = g_index.bodies.LowestFree();
        if (victim == kNil) victim = g_index.bodies.oldest;
        if (WriteBody(h, victim) != kOk) return nullptr;
        FreeBody(victim);
        CacheBody& b = g_cache.bodies[victim];
        if (!TblReadExactly(h, e->page * kPageSize + kKeyHeaderSize, b.bytes, kKeyBodySize)) {
            return nullptr;
        }
        TblDescrambleUnit(h, b.bytes, kKeyBodySize, e->page);
        b.ownerEntry = static_cast<uint16_t>(self);
        b.dirty = 0;
        BodyTaken(victim);
        e->body = static_cast<uint16_t>(victim);
    }
    g_index.handedOut.Add(self);   // the caller may mark it dirty
    CacheBody& b = g_cache.bodies[e->body];
    b.stamp = ++g_cache.bodyClock;
    Touched(g_index.bodies, e->body, g_cache.bodyCount, BodyStamp);
    return &b;
}

namespace {

// TblPageCheck of a page head loaded for key number k (kNoKey: physical).
int32_t CheckHead(const TblHandle* h, const PageHead& head, uint16_t k) {
    const uint16_t kind = head.data.kind;
    if (kind == kKindFree) return kOk;
    if (kind == kKindData) {
        if (k != kNoKey) return kDamaged;
        return head.data.count <= h->slotsPerPage ? kOk : kDamaged;
    }
    if (kind == kKindKey) {
        if (k >= kMaxKeys || k != head.key.keyNumber) return kDamaged;
        return head.key.count <= h->entriesPerPage[k] ? kOk : kDamaged;
    }
    return kDamaged;
}

}  // namespace

int32_t TblPageCheck(const TblHandle* h, const CacheEntry* e) {
    return IsNullPage(e) ? kOk : CheckHead(h, e->head, e->keyNumber);
}

CacheEntry* TblPageRefind(TblHandle* h, CacheEntry* e, uint32_t page, int32_t key) {
    if (page == 0) return TblNullPage();
    if (e != nullptr && !IsNullPage(e) && e->owner == TblFileNumber(h) && e->page == page &&
        e->keyNumber == KeyNumberOf(key)) {
        g_index.handedOut.Add(EntryIndex(e));
        return e;
    }
    return TblPageGet(h, page, key);
}

int32_t TblPageLoad(TblHandle* h, uint32_t page, int32_t key, CacheEntry** out) {
    if (page != 0 && !TblPageInFile(h, page)) return kDamaged;
    CacheEntry* e = TblPageGet(h, page, key);
    if (e == nullptr) return kReadFailed;
    const int32_t code = TblPageCheck(h, e);
    if (code != kOk) return code;
    *out = e;
    return kOk;
}

bool TblPageHeadInView(const TblHandle* h, const platform::FileView& v, uint32_t page, int32_t key,
                       const PageHead** out, int32_t* code) {
    if (h->scrambleWords[0] != 0 || g_cache.bodyCount == 0) return false;
    if (!TblPageInFile(h, page)) {
        *code = kDamaged;
        return true;
    }
    if (page >= v.length / kPageSize) return false;
    const auto* head = reinterpret_cast<const PageHead*>(v.base + page * kPageSize);
    *code = CheckHead(h, *head, KeyNumberOf(key));
    *out = head;
    return true;
}

int32_t TblBodyLoad(TblHandle* h, CacheEntry* e, CacheBody** out) {
    CacheBody* b = TblPageBody(h, e);
    if (b == nullptr) return kReadFailed;
    *out = b;
    return kOk;
}

int32_t TblBodyBytes(TblHandle* h, CacheEntry* e, const uint8_t** out) {
    const bool attached = e->body != kNoBody && e->body < g_cache.bodyCount &&
                          g_cache.bodies[e->body].ownerEntry == EntryIndex(e);
    const platform::FileView* v = TblViewOf(h);
    if (!attached && h->scrambleWords[0] == 0 && !IsNullPage(e) && v != nullptr) {
        const int32_t got = platform::FileViewSpan(*v, e->page * kPageSize + kKeyHeaderSize, kKeyBodySize, out);
        if (got < 0) return kReadFailed;
        if (got > 0) return kOk;
    }
    CacheBody* b = nullptr;
    if (TblBodyLoad(h, e, &b) != kOk) return kReadFailed;
    *out = b->bytes;
    return kOk;
}

void TblBodyDetach(CacheEntry* e) {
    if (e->body != kNoBody && e->body < g_cache.bodyCount) FreeBody(e->body);
    e->body = kNoBody;
}

int32_t TblPageFlushAll(TblHandle* h) {
    // Index order over the entries that can be dirty: the same writes, in
    // the same order, as a pass over every entry.
    // An update that changed no key dirties no page: no walk at all.
    if (!g_cache.dirtied) return kOk;
    const uint16_t owner = TblFileNumber(h);
    bool othersDirty = false;
    for (uint32_t i = g_index.handedOut.NextFrom(0); i < g_cache.entryCount;
         i = g_index.handedOut.NextFrom(i + 1)) {
        CacheEntry* e = &g_cache.entries[i];
        if (e->owner == owner && e->dirty != 0) {
            const int32_t code = WriteBack(h, e);
            if (code != kOk) return code;
        }
        if (e->dirty == 0) g_index.handedOut.Remove(i);
        else othersDirty = true;
    }
    g_cache.dirtied = othersDirty;
    return kOk;
}

void TblPageDrop(TblHandle* h, int32_t key) {
    const uint16_t owner = TblFileNumber(h);
    for (uint32_t i = 0; i < g_cache.entryCount; ++i) {
        CacheEntry* e = &g_cache.entries[i];
        if (e->owner != owner || (key >= 0 && e->keyNumber != KeyNumberOf(key))) continue;
        ReleaseEntry(e);
    }
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

namespace {

// A slot inside H's view: stamp and record are copied straight to where
// they go, with no staging copy to wipe. False when the view does not hold
// the slot (nothing read).
bool RecordFromView(TblHandle* h, uint32_t offset, uint32_t length, uint32_t page, void* record,
                    int32_t* code) {
    const platform::FileView* v = TblViewOf(h);
    if (v == nullptr || offset > v->length || kStampSize + length > v->length - offset) return false;
    if (platform::FileViewRead(*v, offset + kStampSize, record, length) != static_cast<int32_t>(length)) {
        *code = kReadFailed;
        return true;
    }
    h->currentStamp[0] = Load32(v->base + offset);
    h->currentStamp[1] = Load32(v->base + offset + 4);
    TblDescrambleUnit(h, record, length, page);
    *code = kOk;
    return true;
}

}  // namespace

int32_t TblRecordRead(TblHandle* h, uint32_t address, void* record) {
    if (!TblSlotInFile(h, address)) return kDamaged;
    const uint32_t length = h->definition.recordLength;
    const uint32_t page = AddressPage(address);
    const uint32_t offset = SlotOffset(page, AddressSlot(address), length);
    int32_t code = kOk;
    if (record != nullptr && RecordFromView(h, offset, length, page, record, &code)) return code;
    uint8_t slot[kStampSize + kDataRoom];
    const uint32_t n = record != nullptr ? kStampSize + length : kStampSize;
    if (!TblReadExactly(h, offset, slot, n)) return kReadFailed;
    h->currentStamp[0] = Load32(slot);
    h->currentStamp[1] = Load32(slot + 4);
    if (record != nullptr) {
        TblDescrambleUnit(h, slot + kStampSize, length, page);
        std::memcpy(record, slot + kStampSize, length);
    }
    platform::Wipe(slot, n);   // may hold the caller's record
    return kOk;
}

int32_t TblRecordWrite(TblHandle* h, uint32_t address, const void* record) {
    if (!TblSlotInFile(h, address)) return kDamaged;
    const uint32_t length = h->definition.recordLength;
    const uint32_t page = AddressPage(address);
    uint8_t* area = TblWorkArea();
    std::memmove(area + kStampSize, record, length);   // the record may be in the work area
    Store32(area, h->currentStamp[0]);
    Store32(area + 4, h->currentStamp[1]);
    TblScrambleUnit(h, area + kStampSize, length, page);
    // The record's slot goes out in one write: a killed writer leaves it old
    // or new, never cut, and the repair trusts it.
    if (!TblWriteWhole(h, SlotOffset(page, AddressSlot(address), length), area, kStampSize + length)) {
        return kWriteFailed;
    }
    return kOk;
}

}  // namespace quor::tbl
