// The page cache in the host's buffer: header entries and key-page bodies,
// held descrambled and written back scrambled; record I/O through the work
// area; the in-process spin lock; the work stack of the page-tree
// balancing. Implemented in cache.cpp.
//
// Buffer layout (from its start), laid out by TblSetBuffer:
//   work area 4096 | bodies 4020 each | header entries 100 each | stack 40 x 12
//
// The pools, the work area and the work stack are process-wide: every call
// on them requires the spin lock (tbl.h, rule 1), TblSetBuffer excepted
// (the host calls it between engine calls).
//
// Pages are handed out as header entries (CacheEntry). After any later load
// (TblPageGet, TblPageLoad, TblPageRefind, TblPageBody, TblBodyLoad) an
// entry may hold another page: keep page numbers and find entries again
// with TblPageRefind (tbl.h, rule 4).
#pragma once

#include "tbl/format.h"

namespace quor::tbl {

// ===========================================================================
// Partition of the buffer
// ===========================================================================

inline constexpr uint32_t kWorkAreaSize = 4096;
inline constexpr uint32_t kBodySize = 4020;
inline constexpr uint32_t kEntrySize = 100;
inline constexpr uint32_t kStackEntries = 40;
inline constexpr uint32_t kStackEntrySize = 12;
inline constexpr uint32_t kMinBodies = 2;
inline constexpr uint32_t kMinEntries = 8;
inline constexpr uint32_t kMinCacheSize = 13416;     // work + 2 bodies + 8 entries + stack
// Beyond this many bytes the header entries could not be named by 16-bit
// indexes (65535 is "none"); the rest of a larger buffer is left unused.
inline constexpr uint32_t kMaxCacheSize = 13118715;
static_assert(kWorkAreaSize + kMinBodies * kBodySize + kMinEntries * kEntrySize +
                  kStackEntries * kStackEntrySize == kMinCacheSize);

inline constexpr uint16_t kNoKey = 0xFFFF;           // entry key number for data/free pages
inline constexpr uint16_t kNoBody = 0xFFFF;          // entry without a body
inline constexpr uint16_t kNoEntry = 0xFFFF;         // body owner: free

// ===========================================================================
// Records of the buffer
// ===========================================================================
#pragma pack(push, 1)

// Header entry (100 bytes).
//   off size
//    0   4  use stamp (header clock at the last access)
//    4   4  page number
//    8   2  owner: low 16 bits of the handle's file; 0 = free
//   10   2  key number loaded for; 0xFFFF = data or free page
//   12   2  attached body index; 0xFFFF = none
//   14   2  dirty flag
//   16  84  the page's first 84 bytes, descrambled (20 meaningful for "DP")
struct CacheEntry {
    uint32_t stamp;
    uint32_t page;
    uint16_t owner;
    uint16_t keyNumber;
    uint16_t body;
    uint16_t dirty;
    PageHead head;
};
static_assert(sizeof(CacheEntry) == kEntrySize);
static_assert(offsetof(CacheEntry, head) == 16);

// Body buffer (4020 bytes).
//   off  size
//     0     4  use stamp (body clock)
//     4     2  owner header entry index; 0xFFFF = free
//     6     2  dirty flag
//     8  4012  key page bytes 84..4095, descrambled
struct CacheBody {
    uint32_t stamp;
    uint16_t ownerEntry;
    uint16_t dirty;
    uint8_t bytes[kKeyBodySize];
};
static_assert(sizeof(CacheBody) == kBodySize);

// Work stack entry (12 bytes): `delta` pages were added on `side` of
// `node`; apply it there and go on upwards until `stop` has been adjusted
// (stop 0: until past the root).
struct StackEntry {
    uint32_t node;
    uint32_t stop;
    int16_t side;
    int16_t delta;
};
static_assert(sizeof(StackEntry) == kStackEntrySize);

#pragma pack(pop)

// ===========================================================================
// The cache
// ===========================================================================

// The process-wide cache laid out in the host's buffer by TblSetBuffer.
struct Cache {
    uint8_t* buffer;        // null: the cache is off
    uint32_t size;          // bytes used of the host's buffer
    uint8_t* work;          // 4096-byte work area
    CacheBody* bodies;
    CacheEntry* entries;
    StackEntry* stack;
    uint32_t bodyCount;     // 0: the cache is off
    uint32_t entryCount;
    uint32_t headerClock;
    uint32_t bodyClock;
    uint32_t stackTop;
    bool dirtied;           // an entry was marked dirty since the last whole flush
};
Cache& TblCache();

// tblSetBuf: partitions the buffer: kOk, or kBadBuffer for a null buffer or
// one below 13416 bytes (the cache is then off). Uses at most 13,118,715
// bytes; every page held before is forgotten. Requires that no operation is
// running (the host calls it between engine calls).
int32_t TblSetBuffer(void* buffer, uint32_t size);
inline bool TblCacheOn() { return TblCache().bodyCount != 0; }

// ===========================================================================
// The in-process spin lock over the cache, work area and work stack
// ===========================================================================

// Never held while waiting for a file lock (tbl.h, rule 1), never taken twice.
void TblSpinAcquire();
void TblSpinRelease();
class SpinGuard {
public:
    SpinGuard() { TblSpinAcquire(); }
    ~SpinGuard() { TblSpinRelease(); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;
};

// The 4096-byte work area: page images and records on their way to the file.
inline uint8_t* TblWorkArea() { return TblCache().work; }

// ===========================================================================
// Pages
// ===========================================================================

// Owner number of H's pages in the cache.
inline uint16_t TblFileNumber(const TblHandle* h) { return static_cast<uint16_t>(h->file); }

// The null page: a static all-zero entry standing for page 0, zeroed again
// at every call, so a store into it never survives.
CacheEntry* TblNullPage();
inline bool IsNullPage(const CacheEntry* e) { return e->page == 0; }

// The header entry of page p for key k (kPhysical for data and free pages):
// the null page for p = 0. Null when the cache is off, p is beyond H's page
// count, or a write-back of the evicted entry or the read fails. Unchecked:
// the entry's kind and count are what the file holds (see TblPageLoad).
CacheEntry* TblPageGet(TblHandle* h, uint32_t page, int32_t key);
// The body (bytes 84..4095) of a key page's entry, read on first use; null
// for the null page, or when a write-back or the read fails.
CacheBody* TblPageBody(TblHandle* h, CacheEntry* e);
// Kind check for the purpose the entry was loaded for (a data page only for
// kPhysical, a key page only for its own key; free pages and the null page
// pass) and the count within the capacity for that kind: kOk or kDamaged.
int32_t TblPageCheck(const TblHandle* h, const CacheEntry* e);
// `e` if it still holds that page of H for key k, else TblPageGet.
CacheEntry* TblPageRefind(TblHandle* h, CacheEntry* e, uint32_t page, int32_t key);
// Get and check in one (tbl.h, rule 3): *out is set on kOk only; kDamaged
// for a page beyond the page count or failing TblPageCheck, kReadFailed
// when it cannot be read (or the cache is off).
int32_t TblPageLoad(TblHandle* h, uint32_t page, int32_t key, CacheEntry** out);
// TblPageLoad's check of page `page` for key k made on the page's head in
// view V of H's file, with no cache lookup and no copy: where the cache
// holds no dirty entry of H, as before a change has begun, an unscrambled
// view shows each page as the cache holds it. True with *code set (kOk and
// *out at the head in the view, or kDamaged for a page beyond the page
// count or failing TblPageCheck); false when the view cannot answer (a
// scrambled table, the cache off, the page beyond the view). A data page's
// head is its first 20 bytes only.
bool TblPageHeadInView(const TblHandle* h, const platform::FileView& v, uint32_t page, int32_t key,
                       const PageHead** out, int32_t* code);
// Body of a checked key page entry: kOk (*out set) or kReadFailed.
int32_t TblBodyLoad(TblHandle* h, CacheEntry* e, CacheBody** out);
// The body bytes of a checked key page entry for reading only: kOk (*out
// set) or kReadFailed. A page of an unscrambled table with no body in the
// cache is read where H's view holds it, with no copy (the file then holds
// its newest image: a body leaves the cache only written back); else as
// TblBodyLoad. Valid until the next load or the spin lock's release.
int32_t TblBodyBytes(TblHandle* h, CacheEntry* e, const uint8_t** out);
// Frees the body attached to e, if any, without writing it.
void TblBodyDetach(CacheEntry* e);
// Writes back every dirty entry of H in index order (its dirty body first,
// or header and body in one write): kOk, or kWriteFailed at the first
// failure, the entries after it left dirty. Nothing to walk when no entry
// was marked dirty since the last flush that left none.
int32_t TblPageFlushAll(TblHandle* h);
// Releases every entry of H (of key k only when k >= 0) without writing.
void TblPageDrop(TblHandle* h, int32_t key);

// Marks an entry handed out since the last TblPageFlushAll dirty (tbl.h,
// rule 2); the null page is never dirty.
inline void MarkDirty(CacheEntry* e) {
    if (IsNullPage(e)) return;
    e->dirty = 1;
    TblCache().dirtied = true;
}
// Marks a body and its header entry dirty.
inline void MarkBodyDirty(CacheEntry* e, CacheBody* b) { b->dirty = 1; MarkDirty(e); }

// ===========================================================================
// Records
// ===========================================================================

// Reads the slot at address a: the stamp into H's current stamp, then the
// record (descrambled) into `record` when given. kOk or kReadFailed;
// kDamaged for an address whose page is beyond the file or whose slot is
// beyond a data page's capacity (TblSlotInFile), nothing read.
int32_t TblRecordRead(TblHandle* h, uint32_t address, void* record);
// Writes H's current stamp and the record (scrambled through the work area;
// `record` may lie in it) at address a. kOk, kWriteFailed, or kDamaged for
// an address outside the file as above, nothing written.
int32_t TblRecordWrite(TblHandle* h, uint32_t address, const void* record);

// ===========================================================================
// Work stack of the page-tree balancing (index.h, TblTreeBalance)
// ===========================================================================

void TblStackClear();
// False when the stack is full (the caller then fails with kNoCache); a node
// of 0 pushes nothing and succeeds.
bool TblStackPush(uint32_t node, uint32_t stop, int16_t side, int16_t delta);
inline bool TblStackEmpty() { return TblCache().stackTop == 0; }
inline StackEntry* TblStackTop() { return &TblCache().stack[TblCache().stackTop - 1]; }
inline void TblStackPop() { --TblCache().stackTop; }

}  // namespace quor::tbl
