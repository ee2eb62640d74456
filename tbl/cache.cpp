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
#include "tbl/tbl.h"

namespace quor::tbl {

namespace {

Cache g_cache{};
volatile int32_t g_spin = -1;
CacheEntry g_nullPage{};

constexpr uint32_t kRenumberFloor = 0xFFFFFFF7u;   // the nine newest stamps keep their order

uint16_t KeyNumberOf(int32_t key) {
    return key < 0 ? kNoKey : static_cast<uint16_t>(key);
}

uint32_t EntryIndex(const CacheEntry* e) {
    return static_cast<uint32_t>(e - g_cache.entries);
}

bool ReadExactly(platform::FileId f, uint32_t offset, void* buffer, uint32_t length) {
    return platform::FileReadAt(f, offset, buffer, length) == static_cast<int32_t>(length);
}

bool WriteExactly(platform::FileId f, uint32_t offset, const void* buffer, uint32_t length) {
    return platform::FileWriteAt(f, offset, buffer, length) == static_cast<int32_t>(length);
}

void FreeBody(uint32_t index) {
    CacheBody& b = g_cache.bodies[index];
    if (b.ownerEntry != kNoEntry && b.ownerEntry < g_cache.entryCount) {
        g_cache.entries[b.ownerEntry].body = kNoBody;
    }
    b.ownerEntry = kNoEntry;
    b.dirty = 0;
}

void ReleaseEntry(CacheEntry* e) {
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
        if (!WriteExactly(h->file, page * kPageSize + kKeyHeaderSize, b.bytes, kKeyBodySize)) {
            code = kWriteFailed;
        }
        FreeBody(index);
    }
    return code;
}

// Writes back a dirty entry in use: its dirty body first, then 20 header
// bytes for a data page or 84 for any other kind. Dirty entries of another
// handle cannot exist; should one appear it is discarded, never written to
// the wrong file.
int32_t WriteBack(TblHandle* h, CacheEntry* e) {
    if (e->dirty == 0 || e->owner == 0) return kOk;
    if (e->owner != TblFileNumber(h)) {
        ReleaseEntry(e);
        return kOk;
    }
    int32_t code = kOk;
    if (e->body != kNoBody && e->body < g_cache.bodyCount) code = WriteBody(h, e->body);
    PageHead copy;
    std::memcpy(&copy, &e->head, sizeof copy);
    const uint32_t n = copy.data.kind == kKindData ? kDataHeaderSize : kKeyHeaderSize;
    TblScrambleUnit(h, copy.bytes, n, e->page);
    if (!WriteExactly(h->file, e->page * kPageSize, copy.bytes, n)) code = kWriteFailed;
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
    return code;
}

// Reads page p's header unit into entry e (20 bytes for a data page, else 84).
bool ReadHead(TblHandle* h, CacheEntry* e, uint32_t page, int32_t key) {
    const uint32_t n = key < 0 ? kDataHeaderSize : kKeyHeaderSize;
    std::memset(&e->head, 0, sizeof e->head);
    if (!ReadExactly(h->file, page * kPageSize, e->head.bytes, n)) return false;
    TblDescrambleUnit(h, e->head.bytes, n, page);
    return true;
}

}  // namespace

Cache& TblCache() { return g_cache; }

int32_t TblSetBuffer(void* buffer, uint32_t size) {
    g_cache = Cache{};   // clocks 0, no bodies: the cache is off
    if (buffer == nullptr || size < kMinCacheSize) return -1;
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
    return 0;
}

// ---------------------------------------------------------------------------
// Spin lock and work stack
// ---------------------------------------------------------------------------

void TblSpinAcquire() {
    while (platform::AtomicIncrement(&g_spin) != 0) platform::AtomicDecrement(&g_spin);
}

void TblSpinRelease() { platform::AtomicDecrement(&g_spin); }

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
    if (g_cache.bodyCount == 0 || page > h->headerCopy[kPageCount]) return nullptr;
    if (g_cache.headerClock == 0xFFFFFFFFu && Renumber(h) != kOk) return nullptr;

    const uint16_t owner = TblFileNumber(h);
    CacheEntry* hit = nullptr;
    CacheEntry* victim = nullptr;
    CacheEntry* oldest = nullptr;
    for (uint32_t i = 0; i < g_cache.entryCount; ++i) {
        CacheEntry* e = &g_cache.entries[i];
        if (e->owner == owner && e->page == page) {
            hit = e;
            break;
        }
        if (e->owner == 0) {
            if (victim == nullptr) victim = e;
        } else if (oldest == nullptr || e->stamp < oldest->stamp) {
            oldest = e;
        }
    }

    // A page held for another purpose is read again for this one: a
    // 20-byte data-page image cannot serve as a key page, and a key page's
    // capacity depends on the key it was loaded for.
    if (hit != nullptr && hit->keyNumber != KeyNumberOf(key)) victim = hit, hit = nullptr;

    if (hit == nullptr) {
        if (victim == nullptr) victim = oldest;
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
        hit = victim;
    }
    hit->stamp = ++g_cache.headerClock;
    return hit;
}

CacheBody* TblPageBody(TblHandle* h, CacheEntry* e) {
    if (IsNullPage(e) || g_cache.bodyCount == 0) return nullptr;
    if (g_cache.bodyClock == 0xFFFFFFFFu) {
        g_cache.bodyClock = 0;
        for (uint32_t i = 0; i < g_cache.bodyCount; ++i) g_cache.bodies[i].stamp = 0;
    }
    const uint32_t self = EntryIndex(e);
    if (e->body == kNoBody || e->body >= g_cache.bodyCount ||
        g_cache.bodies[e->body].ownerEntry != self) {
        e->body = kNoBody;
        uint32_t victim = g_cache.bodyCount;
        for (uint32_t i = 0; i < g_cache.bodyCount; ++i) {
            if (g_cache.bodies[i].ownerEntry == kNoEntry) {
                victim = i;
                break;
            }
            if (victim == g_cache.bodyCount || g_cache.bodies[i].stamp < g_cache.bodies[victim].stamp) {
                victim = i;
            }
        }
        if (WriteBody(h, victim) != kOk) return nullptr;
        FreeBody(victim);
        CacheBody& b = g_cache.bodies[victim];
        if (!ReadExactly(h->file, e->page * kPageSize + kKeyHeaderSize, b.bytes, kKeyBodySize)) {
            return nullptr;
        }
        TblDescrambleUnit(h, b.bytes, kKeyBodySize, e->page);
        b.ownerEntry = static_cast<uint16_t>(self);
        b.dirty = 0;
        e->body = static_cast<uint16_t>(victim);
    }
    CacheBody& b = g_cache.bodies[e->body];
    b.stamp = ++g_cache.bodyClock;
    return &b;
}

int32_t TblPageCheck(const TblHandle* h, const CacheEntry* e) {
    if (IsNullPage(e)) return kOk;
    const uint16_t kind = e->head.data.kind;
    if (kind == kKindFree) return kOk;
    if (kind == kKindData) {
        if (e->keyNumber != kNoKey) return kDamaged;
        return e->head.data.count <= h->slotsPerPage ? kOk : kDamaged;
    }
    if (kind == kKindKey) {
        const uint16_t k = e->keyNumber;
        if (k >= kMaxKeys || k != e->head.key.keyNumber) return kDamaged;
        return e->head.key.count <= h->entriesPerPage[k] ? kOk : kDamaged;
    }
    return kDamaged;
}

CacheEntry* TblPageRefind(TblHandle* h, CacheEntry* e, uint32_t page, int32_t key) {
    if (page == 0) return TblNullPage();
    if (e != nullptr && !IsNullPage(e) && e->owner == TblFileNumber(h) && e->page == page &&
        e->keyNumber == KeyNumberOf(key)) {
        return e;
    }
    return TblPageGet(h, page, key);
}

int32_t TblPageLoad(TblHandle* h, uint32_t page, int32_t key, CacheEntry** out) {
    if (page > h->headerCopy[kPageCount]) return kDamaged;
    CacheEntry* e = TblPageGet(h, page, key);
    if (e == nullptr) return kReadFailed;
    const int32_t code = TblPageCheck(h, e);
    if (code != kOk) return code;
    *out = e;
    return kOk;
}

int32_t TblBodyLoad(TblHandle* h, CacheEntry* e, CacheBody** out) {
    CacheBody* b = TblPageBody(h, e);
    if (b == nullptr) return kReadFailed;
    *out = b;
    return kOk;
}

int32_t TblPageFlushAll(TblHandle* h) {
    const uint16_t owner = TblFileNumber(h);
    for (uint32_t i = 0; i < g_cache.entryCount; ++i) {
        CacheEntry* e = &g_cache.entries[i];
        if (e->owner != owner || e->dirty == 0) continue;
        const int32_t code = WriteBack(h, e);
        if (code != kOk) return code;
    }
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

// The slot must lie on a page of the file and within the page's capacity,
// so that no address from a damaged index reads or writes another page.
bool SlotInFile(const TblHandle* h, uint32_t address) {
    const uint32_t page = AddressPage(address);
    return page != 0 && page <= h->headerCopy[kPageCount] && AddressSlot(address) < h->slotsPerPage;
}

}  // namespace

int32_t TblRecordRead(TblHandle* h, uint32_t address, void* record) {
    if (!SlotInFile(h, address)) return kDamaged;
    const uint32_t length = h->definition.recordLength;
    const uint32_t page = AddressPage(address);
    uint8_t slot[kStampSize + kDataRoom];
    const uint32_t n = record != nullptr ? kStampSize + length : kStampSize;
    if (!ReadExactly(h->file, SlotOffset(page, AddressSlot(address), length), slot, n)) {
        return kReadFailed;
    }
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
    if (!SlotInFile(h, address)) return kDamaged;
    const uint32_t length = h->definition.recordLength;
    const uint32_t page = AddressPage(address);
    uint8_t* area = TblWorkArea();
    std::memmove(area + kStampSize, record, length);   // the record may be in the work area
    Store32(area, h->currentStamp[0]);
    Store32(area + 4, h->currentStamp[1]);
    TblScrambleUnit(h, area + kStampSize, length, page);
    if (!WriteExactly(h->file, SlotOffset(page, AddressSlot(address), length), area,
                      kStampSize + length)) {
        return kWriteFailed;
    }
    return kOk;
}

}  // namespace quor::tbl
