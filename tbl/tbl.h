// The record-database engine's internal interface: the file format, the
// scrambler and noise, the page cache in the host's buffer, record I/O, the
// in-process lock, the work area and work stack, the file lock protocol, the
// lifecycle, and the search / record / index operations built on them.
//
// Who writes what:
//   tbl/format.cpp     scrambler, noise, derived sizes, comparison form,
//                      header build / check / live-part I/O
//   tbl/cache.cpp      page cache, record I/O, spin lock, work area and stack
//   tbl/lock.cpp       lock word protocol, change check, pause settings,
//                      reads checked against the header in place of a share
//   tbl/view.cpp       read-only views of the files, reads through them
//   tbl/lifecycle.cpp  start / stop / create / erase / open / close / stat
//   (section "Search, records and index" at the end: search.cpp, records.cpp,
//    index.cpp, reindex.cpp)
//
// Rules every engine operation keeps:
//   1. File lock first (TblLock*), then the in-process lock (TblSpinAcquire);
//      released in the reverse order. The spin lock is never held while
//      waiting for a file lock.
//   2. Dirty cache entries exist only inside one operation and all belong to
//      that operation's handle: it writes them (TblPageFlushAll) or drops
//      them (TblPageDrop) before it releases its locks. An entry is marked
//      dirty only between getting it (TblPageGet, TblPageLoad, TblPageRefind,
//      TblPageBody) and the next TblPageFlushAll, which looks only at the
//      entries handed out since they were last clean.
//   3. Every page is hostile: load it with TblPageLoad (page number within the
//      handle's page count, kind for its purpose, count within capacity) and
//      stop with the code it gives. Follow links by loading them; the null
//      page (page 0) stands for "none".
//   4. Entries may be evicted by later loads: keep page numbers, and find an
//      entry again with TblPageRefind when other pages were loaded since.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quor32.h"
#include "platform/platform.h"

namespace quor::tbl {

// ===========================================================================
// Sizes and limits
// ===========================================================================

inline constexpr uint32_t kPageSize = 4096;
inline constexpr uint32_t kPageShift = 12;           // address = page << 12 | slot
inline constexpr uint32_t kSlotMask = 0xFFF;
inline constexpr uint32_t kKeyValueSize = 26;        // every key value buffer
inline constexpr uint32_t kMaxKeyLength = 26;
inline constexpr uint32_t kMaxKeys = 4;
inline constexpr uint32_t kMaxSegments = 4;
inline constexpr uint32_t kStampSize = 8;
inline constexpr uint32_t kDataHeaderSize = 20;      // data page header unit
inline constexpr uint32_t kKeyHeaderSize = 84;       // key page header unit
inline constexpr uint32_t kKeyBodySize = 4012;       // key page bytes 84..4095
inline constexpr uint32_t kDataRoom = 4076;          // slot room of a data page
inline constexpr uint32_t kMaxRecordLength = 4076;   // tblCreate refuses more
inline constexpr uint32_t kLiveOffset = 40;          // header bytes 40..115
inline constexpr uint32_t kLiveSize = 76;
inline constexpr uint32_t kLockWordOffset = 36;      // guard range 36..39
inline constexpr uint32_t kWaiterOffset = 32;        // waiter range 32..35
inline constexpr uint32_t kChangeCounterOffset = 44;
// Held by a writer while its flag is set (see lock.cpp): past the last byte
// any page of a 32-bit file can have, so no data transfer ever meets it.
inline constexpr uint32_t kLivenessOffset = 0xFFFFFFF0u;
inline constexpr uint32_t kLivenessSize = 4;
// The most pages after the header that a file of 32-bit size can hold. A
// view claiming more (a damaged header taken in by the change check) would
// name pages whose offsets wrap round onto other pages, the header among them.
inline constexpr uint32_t kMaxPageCount = 0xFFFFFFFFu / kPageSize - 1;
static_assert((kMaxPageCount + 1) * uint64_t{kPageSize} <= kLivenessOffset);
// Reader slots: a reader of this module holds one byte of them while its
// share is counted, so a count that no live reader holds can be told from
// readers still inside. Past every page too, below the liveness range.
inline constexpr uint32_t kReaderSlotsOffset = 0xFFFFFF00u;
inline constexpr uint32_t kReaderSlots = 32;
static_assert((kMaxPageCount + 1) * uint64_t{kPageSize} <= kReaderSlotsOffset);
static_assert(kReaderSlotsOffset + kReaderSlots <= kLivenessOffset);

inline constexpr uint16_t kKindFree = 0;
inline constexpr uint16_t kKindData = 0x5044;        // bytes 'D' 'P'
inline constexpr uint16_t kKindKey = 0x504B;         // bytes 'K' 'P'

inline constexpr int32_t kPhysical = -1;             // key number of physical order
inline constexpr uint16_t kNoKey = 0xFFFF;           // entry key number for data/free pages
inline constexpr uint16_t kNoBody = 0xFFFF;
inline constexpr uint16_t kNoEntry = 0xFFFF;         // body owner: free
inline constexpr uint32_t kOutOfRoomList = 0xFFFFFFFFu;

inline constexpr uint16_t kSideLeft = 0;
inline constexpr uint16_t kSideRight = 1;
inline constexpr uint16_t kSideRoot = 2;

// Page cache partition.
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

// Engine status codes (the public names, for brevity inside the engine).
inline constexpr int32_t kOk = TBL_OK;
inline constexpr int32_t kNoCache = TBL_E_NO_CACHE;         // also stack overflow
inline constexpr int32_t kNotStarted = TBL_E_NOT_STARTED;
inline constexpr int32_t kNotTable = TBL_E_NOT_TABLE;
inline constexpr int32_t kNotOpen = TBL_E_NOT_OPEN;
inline constexpr int32_t kDuplicate = TBL_E_DUPLICATE;
inline constexpr int32_t kNotFound = TBL_E_NOT_FOUND;
inline constexpr int32_t kCreateFailed = TBL_E_CREATE;
inline constexpr int32_t kOpenFailed = TBL_E_OPEN;
inline constexpr int32_t kReadFailed = TBL_E_READ;
inline constexpr int32_t kWriteFailed = TBL_E_WRITE;
inline constexpr int32_t kDamaged = TBL_E_DAMAGED;
inline constexpr int32_t kTimeout = TBL_E_TIMEOUT;
inline constexpr int32_t kTooManySegments = TBL_E_SEGMENTS;
inline constexpr int32_t kTooManyKeys = TBL_E_KEYS;
inline constexpr int32_t kKeyTooLong = TBL_E_KEY_LENGTH;
inline constexpr int32_t kBadKeyNumber = TBL_E_KEY_NUMBER;
inline constexpr int32_t kWrongFileKey = TBL_E_FILE_KEY;

// ===========================================================================
// Little-endian loads and stores, record addresses
// ===========================================================================

inline uint16_t Load16(const void* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t Load32(const void* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline void Store16(void* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void Store32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }

constexpr uint32_t AddressPage(uint32_t a) { return a >> kPageShift; }
constexpr uint32_t AddressSlot(uint32_t a) { return a & kSlotMask; }
constexpr uint32_t MakeAddress(uint32_t page, uint32_t slot) { return (page << kPageShift) | slot; }

// ===========================================================================
// On-disk format
// ===========================================================================
#pragma pack(push, 1)

// Per key in the header's live part: first, last and root key page.
struct KeyRoot {
    uint32_t first;
    uint32_t last;
    uint32_t root;
};
static_assert(sizeof(KeyRoot) == 12);

// Header bytes 40..115, rewritten by every completed modification.
//   off size
//    0   4  record count
//    4   4  change counter
//    8   4  page count N (pages after the header)
//   12   4  free-list head
//   16   4  room-list head
//   20   4  first data page
//   24   4  last data page
//   28  48  key roots, 12 bytes per key
struct HeaderLive {
    uint32_t recordCount;
    uint32_t changeCounter;
    uint32_t pageCount;
    uint32_t freeHead;
    uint32_t roomHead;
    uint32_t firstData;
    uint32_t lastData;
    KeyRoot keys[kMaxKeys];
};
static_assert(sizeof(HeaderLive) == kLiveSize);
static_assert(offsetof(HeaderLive, keys) == 28);

// Key descriptor in the header: the TblKeyDef widened to 28 segments.
//   off size
//    0   1  segment count 0..4
//    1   1  duplicates flag
//    2 112  28 segment entries (the first `segment count` used, rest zero)
struct KeyDescriptor {
    uint8_t segmentCount;
    uint8_t duplicates;
    TblSegment segments[28];
};
static_assert(sizeof(KeyDescriptor) == 114);

// Header page (page 0), stored unscrambled except the marker.
//   off  size
//     0    32  signature "TBL file - table store, rev A" CR LF NUL
//    32     4  marker (3 characters and NUL), scrambled with chaining value 0
//    36     2  lock word: reader count
//    38     2  lock word: writer flag
//    40    76  live part (HeaderLive)
//   116   336  reserved, zero
//   452     2  record length
//   454     1  number of keys 0..4
//   455     1  reserved
//   456   456  4 key descriptors of 114 bytes
//   912  3184  reserved, zero
struct HeaderPage {
    char signature[32];
    uint8_t marker[4];
    uint16_t readers;
    uint16_t writer;
    HeaderLive live;
    uint8_t reserved1[336];
    uint16_t recordLength;
    uint8_t keyCount;
    uint8_t reserved2;
    KeyDescriptor keys[kMaxKeys];
    uint8_t reserved3[3184];
};
static_assert(sizeof(HeaderPage) == kPageSize);
static_assert(offsetof(HeaderPage, marker) == 32);
static_assert(offsetof(HeaderPage, readers) == kLockWordOffset);
static_assert(offsetof(HeaderPage, live) == kLiveOffset);
static_assert(offsetof(HeaderPage, reserved1) == 116);
static_assert(offsetof(HeaderPage, recordLength) == 452);
static_assert(offsetof(HeaderPage, keyCount) == 454);
static_assert(offsetof(HeaderPage, keys) == 456);
static_assert(offsetof(HeaderPage, reserved3) == 912);

// The 32 signature bytes.
extern const char kSignature[32];

// Lock word (header bytes 36..39).
struct LockWord {
    uint16_t readers;
    uint16_t writer;
};
static_assert(sizeof(LockWord) == 4);

// Data page header (kind "DP"), one scramble unit of 20 bytes.
//   off size
//    0   2  kind "DP"
//    2   2  used slots
//    4   4  previous data page (0 = first)
//    8   4  next data page (0 = last)
//   12   4  previous in the room list (0 = head; all ones = not listed)
//   16   4  next in the room list (0 = end; all ones = not listed)
//   20  ..  slot s at 20 + s * (R + 8): 8-byte stamp, then R record bytes
struct DataPageHeader {
    uint16_t kind;
    uint16_t count;
    uint32_t prev;
    uint32_t next;
    uint32_t roomPrev;
    uint32_t roomNext;
};
static_assert(sizeof(DataPageHeader) == kDataHeaderSize);

// Key page header (kind "KP"), one scramble unit of 84 bytes.
//   off size
//    0   2  kind "KP"
//    2   2  number of entries (at least 1 while in use)
//    4   4  previous key page in key order (0 = first)
//    8   4  next key page in key order (0 = last)
//   12   4  left child in the page tree
//   16   4  right child
//   20   4  parent (0 for the root)
//   24   2  balance: pages right minus pages left (i16)
//   26   2  side: 0 left child, 1 right child, 2 root
//   28   2  key number
//   30   2  zero
//   32  26  lowest key value (entry 0)
//   58  26  highest key value (last entry)
//   84 4012 entries of L + 4 bytes: key value (comparison form), u32 address
struct KeyPageHeader {
    uint16_t kind;
    uint16_t count;
    uint32_t prev;
    uint32_t next;
    uint32_t left;
    uint32_t right;
    uint32_t parent;
    int16_t balance;
    uint16_t side;
    uint16_t keyNumber;
    uint16_t zero;
    uint8_t low[kKeyValueSize];
    uint8_t high[kKeyValueSize];
};
static_assert(sizeof(KeyPageHeader) == kKeyHeaderSize);
static_assert(offsetof(KeyPageHeader, balance) == 24);
static_assert(offsetof(KeyPageHeader, keyNumber) == 28);
static_assert(offsetof(KeyPageHeader, low) == 32);
static_assert(offsetof(KeyPageHeader, high) == 58);

// Free page header (kind 0): bytes 4..7 link to the next free page, the
// other header bytes are zero. Its unit is 20 bytes when the page was added
// to the file, 84 when it was freed later.
struct FreePageHeader {
    uint16_t kind;
    uint16_t zero;
    uint32_t next;
    uint8_t rest[76];
};
static_assert(sizeof(FreePageHeader) == kKeyHeaderSize);

// The first 84 bytes of any page, in the views of its kinds. Data and key
// pages share kind, count, prev and next at the same offsets.
union PageHead {
    uint8_t bytes[kKeyHeaderSize];
    DataPageHeader data;
    KeyPageHeader key;
    FreePageHeader free;
};
static_assert(sizeof(PageHead) == kKeyHeaderSize);

// Record stamp, stored unscrambled before each record.
struct RecordStamp {
    uint32_t time;      // seconds since 1970 at insertion
    uint32_t counter;   // change counter at insertion
};
static_assert(sizeof(RecordStamp) == kStampSize);

#pragma pack(pop)

// Indexes into TblHandle::headerCopy (header bytes 40..67).
enum HeaderField : uint32_t {
    kRecordCount = 0,
    kChangeCounter = 1,
    kPageCount = 2,
    kFreeHead = 3,
    kRoomHead = 4,
    kFirstData = 5,
    kLastData = 6,
};
// Indexes into TblHandle::keyRoots[k].
enum KeyRootField : uint32_t { kKeyFirst = 0, kKeyLast = 1, kKeyRoot = 2 };

// How many pages H's view can reach: its page count, capped at what a
// 32-bit offset reaches. Every walk over links is bounded by it.
inline uint32_t TblReachablePages(const TblHandle* h) {
    const uint32_t n = h->headerCopy[kPageCount];
    return n < kMaxPageCount ? n : kMaxPageCount;
}
// Page p is one of the pages 1..N that H can reach.
inline bool TblPageInFile(const TblHandle* h, uint32_t page) {
    return page != 0 && page <= TblReachablePages(h);
}
// Address a names a slot of one of H's pages within a data page's capacity,
// so that no address from a damaged index reads or writes another page.
inline bool TblSlotInFile(const TblHandle* h, uint32_t address) {
    return TblPageInFile(h, address >> kPageShift) && (address & kSlotMask) < h->slotsPerPage;
}

// ===========================================================================
// Derived sizes, key values (format.cpp)
// ===========================================================================

// floor(4076 / (R + 8)); 0 means the record length is unusable.
constexpr uint16_t SlotsPerPage(uint32_t recordLength) {
    return static_cast<uint16_t>(kDataRoom / (recordLength + 8));
}
// floor(4012 / (L + 4)).
constexpr uint16_t EntriesPerPage(uint32_t keyLength) {
    return static_cast<uint16_t>(kKeyBodySize / (keyLength + 4));
}
// Sum of the segment lengths, plus 8 with the duplicates flag (not capped).
uint32_t KeyLength(const TblKeyDef& key);

// File offset of slot `slot` of data page `page` (its stamp comes first).
inline uint32_t SlotOffset(uint32_t page, uint32_t slot, uint32_t recordLength) {
    return page * kPageSize + kDataHeaderSize + slot * (recordLength + kStampSize);
}

// Puts a key value of key k (segments concatenated as in the record, then
// the 8 stamp bytes for a duplicates key) into comparison form in place:
// each segment reversed (flag bit 0) then complemented (bit 1); the stamp
// reversed as one 8-byte unit. Bytes beyond the key length are untouched.
void TblComparisonForm(const TblHandle* h, int32_t key, uint8_t value[kKeyValueSize]);

// Unsigned byte-wise comparison over the key length: <0, 0, >0.
inline int TblCompare(const uint8_t* a, const uint8_t* b, uint32_t length) {
    return std::memcmp(a, b, length);
}

// A key page's entry i in a body of key length L.
inline uint8_t* EntryAt(uint8_t* body, uint32_t keyLength, uint32_t i) {
    return body + i * (keyLength + 4);
}
inline uint32_t EntryAddress(const uint8_t* body, uint32_t keyLength, uint32_t i) {
    return Load32(body + i * (keyLength + 4) + keyLength);
}
inline void SetEntryAddress(uint8_t* body, uint32_t keyLength, uint32_t i, uint32_t a) {
    Store32(body + i * (keyLength + 4) + keyLength, a);
}

// ===========================================================================
// Scrambler and noise (format.cpp)
// ===========================================================================

// The two scramble words of a file key (null: both 0, scrambling off).
void TblScrambleWords(const uint8_t* fileKey, uint16_t words[2]);
// One unit in place, n bytes, chaining value v; a final odd byte is kept.
void TblScramble(void* unit, uint32_t n, uint16_t a, uint16_t b, uint16_t v);
void TblDescramble(void* unit, uint32_t n, uint16_t a, uint16_t b, uint16_t v);
// The same with the handle's words.
void TblScrambleUnit(const TblHandle* h, void* unit, uint32_t n, uint32_t page);
void TblDescrambleUnit(const TblHandle* h, void* unit, uint32_t n, uint32_t page);

// Next 16-bit noise word (process-wide generator, seeded with the time).
uint16_t TblNoiseWord();
// Fills a 4096-byte page image with noise words.
void TblNoiseFill(uint8_t* page);
// Writes a new page `page` to the file through the work area: noise, first
// 20 bytes zero with `nextFree` at bytes 4..7, that unit scrambled with
// chaining value `page`. 0, 12 (seek) or 14 (write). Caller holds the spin
// lock.
int32_t TblWriteNoisePage(platform::FileId file, uint16_t a, uint16_t b, uint32_t page,
                          uint32_t nextFree);

// ===========================================================================
// Header (format.cpp)
// ===========================================================================

// Builds a fresh 4096-byte header in `area` from D: signature, scrambled
// marker, record length, key count (above 4: 20), descriptors (a key with
// more than 4 segments: 19). Live part all zero.
int32_t TblBuildHeader(const TblDef* def, uint16_t a, uint16_t b, uint8_t* area);

// Reads header bytes 0..35 of H's open file and checks the signature and the
// marker under H's scramble words: 0, 12, 3 or 23. Writes nothing and needs
// no lock (neither field changes after creation), so an open runs it before
// its first write: a file that is not a table is never written.
int32_t TblHeaderIdentify(const TblHandle* h);

// Reads and checks the header of H's open file into the work area, as
// stored, and fills H's header copy, key roots, definition and derived
// sizes. Codes in order: 12, 3, 23, 16 (page count), 16 (slots), 20, 19, 21.
// With `tolerateCount` a page count that disagrees with the file size is not
// an error: H takes the count from the size and *countWrong is set. Caller
// holds the spin lock.
int32_t TblHeaderCheck(TblHandle* h, bool tolerateCount, bool* countWrong);

// Derives slots per page, key lengths and entries per page from H's
// definition: 16 (no slot), 20, 19, 21.
int32_t TblDeriveSizes(TblHandle* h);

// Copies header bytes 40..115, as read, into H's header copy and key roots.
void TblTakeLive(TblHandle* h, const HeaderLive& live);
// The reverse: H's header copy and key roots as header bytes 40..115.
void TblGiveLive(const TblHandle* h, HeaderLive* live);
// Reads header bytes 40..115 into H's header copy and key roots (12).
int32_t TblHeaderReload(TblHandle* h);
// Writes H's header copy and key roots to header bytes 40..115 (12, 14).
int32_t TblHeaderWriteLive(TblHandle* h);

// ===========================================================================
// Page cache (cache.cpp)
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
};
Cache& TblCache();

// tblSetBuf: partitions the buffer (0), or -1 for a null buffer or one below
// 13416 bytes (the cache is then off). Uses at most 13,118,715 bytes.
int32_t TblSetBuffer(void* buffer, uint32_t size);
inline bool TblCacheOn() { return TblCache().bodyCount != 0; }

// The in-process spin lock over the cache, work area and work stack.
void TblSpinAcquire();
void TblSpinRelease();
class SpinGuard {
public:
    SpinGuard() { TblSpinAcquire(); }
    ~SpinGuard() { TblSpinRelease(); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;
};

inline uint8_t* TblWorkArea() { return TblCache().work; }

// The null page: a static all-zero entry standing for page 0.
CacheEntry* TblNullPage();
inline bool IsNullPage(const CacheEntry* e) { return e->page == 0; }

// The header entry of page p for key k (-1 for data and free pages): the
// null page for p = 0; none (null) on a read or write-back failure or a page
// beyond H's page count.
CacheEntry* TblPageGet(TblHandle* h, uint32_t page, int32_t key);
// The body of a key page's entry (read on first use); none on failure.
CacheBody* TblPageBody(TblHandle* h, CacheEntry* e);
// Kind check for the purpose the entry was loaded for, and the count within
// the capacity for that kind: 0 or 16.
int32_t TblPageCheck(const TblHandle* h, const CacheEntry* e);
// `e` if it still holds that page of H for key k, else TblPageGet.
CacheEntry* TblPageRefind(TblHandle* h, CacheEntry* e, uint32_t page, int32_t key);
// Get and check in one: *out is set on 0; 16 for a page beyond the page
// count or of the wrong kind, 12 when it cannot be read.
int32_t TblPageLoad(TblHandle* h, uint32_t page, int32_t key, CacheEntry** out);
// Body of a checked key page entry: 0 or 12.
int32_t TblBodyLoad(TblHandle* h, CacheEntry* e, CacheBody** out);
// Frees the body attached to e, if any, without writing it.
void TblBodyDetach(CacheEntry* e);
// Writes back every dirty entry of H in index order: 0, or 14 (12 for a
// failed seek) at the first failure.
int32_t TblPageFlushAll(TblHandle* h);
// Releases every entry of H (of key k only when k >= 0) without writing.
void TblPageDrop(TblHandle* h, int32_t key);

inline void MarkDirty(CacheEntry* e) { if (!IsNullPage(e)) e->dirty = 1; }
// Marks a body and its header entry dirty.
inline void MarkBodyDirty(CacheEntry* e, CacheBody* b) { b->dirty = 1; MarkDirty(e); }

// Reads the slot at address a: the stamp into H's current stamp, then the
// record (descrambled) into `record` when given. 0 or 12; 16 for an address
// whose page is beyond the file or whose slot is beyond the page's capacity.
int32_t TblRecordRead(TblHandle* h, uint32_t address, void* record);
// Writes H's current stamp and the record (scrambled through the work area)
// at address a. 0, 14 (write), or 16 for an address outside the file as
// above.
int32_t TblRecordWrite(TblHandle* h, uint32_t address, const void* record);

// Work stack (process-wide, in the buffer), guarded by the spin lock.
void TblStackClear();
// False when the stack is full; a node of 0 pushes nothing and succeeds.
bool TblStackPush(uint32_t node, uint32_t stop, int16_t side, int16_t delta);
inline bool TblStackEmpty() { return TblCache().stackTop == 0; }
inline StackEntry* TblStackTop() { return &TblCache().stack[TblCache().stackTop - 1]; }
inline void TblStackPop() { --TblCache().stackTop; }

// ===========================================================================
// File views (view.cpp); everything here runs under the spin lock
// ===========================================================================

// H's view of its file, or null.
const platform::FileView* TblViewOf(const TblHandle* h);
// Makes H's view, or remakes it once H's pages have outgrown it; without a
// view H reads from the file as before.
void TblViewEnsure(TblHandle* h);
// Gives up H's view (before its file closes).
void TblViewRelease(const TblHandle* h);
// Reads `length` bytes at `offset` of H's file, from its view where that
// covers them, else with a positioned read: true when all were read.
bool TblReadExactly(const TblHandle* h, uint32_t offset, void* buffer, uint32_t length);

// ===========================================================================
// File locking (lock.cpp)
// ===========================================================================

// Lock wait settings, in order: guard limit s, guard pause ms, stale writer
// s, writer-flag pause ms, readers limit s, reader-count pause ms, yield s,
// yield pause ms.
struct Settings {
    int32_t readOnly;
    int32_t local;
    uint16_t pause[8];
};
Settings& TblSettings();

void TblSetPause(const uint16_t settings[8]);
int32_t TblSetLocal(int32_t flag);
int32_t TblSetReadOnly(int32_t flag);   // also sets local mode

// Each returns 0, 12, 14 or 18; in local mode 0 at once. These and
// TblRefresh take the spin lock briefly themselves (to drop pages): call
// them with the spin lock released.
int32_t TblLockShared(TblHandle* h);
int32_t TblLockExclusive(TblHandle* h);
int32_t TblUnlockShared(TblHandle* h);
int32_t TblUnlockExclusive(TblHandle* h);
// The release after a completed change: writes H's live header part (its
// view, change counter advanced) with the cleared lock word in one write.
// 0, 12, 14 or 18; in local mode only the live part is written.
int32_t TblUnlockExclusiveLive(TblHandle* h);
// Leaves the writer flag set after a change that failed half-way, for the
// stale rule to clear (this handle's next call included): only the liveness
// range is let go.
void TblAbandonExclusive(TblHandle* h);
// Change check: when the file's change counter differs from H's copy,
// clears H's position and record, drops H's pages and reloads H's view.
// 0 or 12.
int32_t TblRefresh(TblHandle* h);

// Reads checked against the header in place of a reader share. A writer
// sets the writer flag before it changes a page and moves the change counter
// before it clears the flag; so a read that saw the flag clear and the same
// counter before and after its work met no writer, and what it read is what
// the table held at that counter. Both run under the spin lock.
//
// TblCheckedBegin: false when a writer is inside or the header cannot be
// read. When the counter moved since H's last call, H takes the file's view
// first (read the same checked way), as the change check does.
bool TblCheckedBegin(TblHandle* h);
// True when no writer entered and the counter stayed H's since the begin.
bool TblCheckedValid(const TblHandle* h);
// The writer flag read clear, and the change counter read after it: what
// the header is read between to know that no writer was inside meanwhile.
bool TblHeaderQuiet(const TblHandle* h, uint32_t* counter);
// Whether read calls try the checked read first: always but in local mode
// without read-only mode (one process, nothing to check against).
bool TblCheckedReads();
// Read-only mode: the checked read is the only way (no lock word is
// written); pause between its tries and the time limit of the tries (the
// guard's settings).
bool TblReadOnly();
uint32_t TblCheckedPause();
uint32_t TblCheckedLimit();
#if defined(QUOR_TEST_HOOKS)
// Read calls take a reader share at once, for tests that need a reader
// inside its shared section.
void TblTestSharesOnly(bool on);
#endif

// ===========================================================================
// Status records and lifecycle (lifecycle.cpp)
// ===========================================================================

// The engine's own status record for a null pointer.
TblStatus* TblStatusOf(TblStatus* st);
// Records `code` in the status record and returns it.
inline int32_t TblRecordCode(TblStatus* st, int32_t code) { st->status = code; return code; }
inline bool TblStarted(const TblStatus* st) { return st->started != 0; }
inline bool TblIsOpen(const TblHandle* h) { return h->file > 0; }
// H is open and in S's open list. Checked before any call follows H's links
// or uses its descriptor: a handle the host never opened (zeros, garbage, a
// copy) would otherwise have its links followed and a foreign descriptor used.
bool TblHandleOpen(const TblHandle* h, const TblStatus* st);
// Owner number of H's pages in the cache.
inline uint16_t TblFileNumber(const TblHandle* h) { return static_cast<uint16_t>(h->file); }

// The internal forms of the lifecycle exports; `st` is never null here.
int32_t TblStart(TblStatus* st);
void TblStop(TblStatus* st);
int32_t TblCreate(const TblDef* def, const char* name, const uint8_t* fileKey, TblStatus* st);
// Builds a new table in place of a file of that name that holds nothing a
// table could lose (empty, a header cut short, or a header under this file
// key that no change ever reached), while nobody else has it open: 0; 10
// when it is missing or open elsewhere; 8 when it holds more than that, or
// the new table could not be put in its place.
int32_t TblRecreate(const TblDef* def, const char* name, const uint8_t* fileKey, TblStatus* st);
int32_t TblErase(const char* name);
int32_t TblOpen(TblHandle* h, const char* name, const uint8_t* fileKey, TblStatus* st);
int32_t TblClose(TblHandle* h, TblStatus* st);
int32_t TblStat(TblHandle* h, TblDef* out, TblStatus* st);
int32_t TblNumRec(TblHandle* h, TblStatus* st);

// Links H at the head of the status record's open list, sets current key
// -1 and the open flag, and drops stale cached pages of H's file number.
// Caller holds the spin lock.
void TblHandleLink(TblHandle* h, TblStatus* st);
// Drops H's pages, closes its file and unlinks it; never fails. Takes the
// spin lock itself: call it with the spin lock released.
void TblHandleClose(TblHandle* h, TblStatus* st);

// ===========================================================================
// Search, records and index
// (the engine-index files; declarations kept here as the shared interface)
// ===========================================================================

// Cursor of one search.
struct TblCursor {
    uint32_t position;   // key page * 4096 + entry, or the record address in physical order
    uint32_t record;     // record address of the entry
    CacheEntry* page;    // header entry of the page
    CacheBody* body;     // its body (key pages)
    uint8_t keyValue[kKeyValueSize];
    int32_t match;       // -1 nothing found, 0 equal / at position, 1 nearest in direction
};

// Per-record arrays over the keys.
using KeyValues = uint8_t[kMaxKeys][kKeyValueSize];
using Positions = uint32_t[kMaxKeys];
// Mask: optional 4 x i16; a slot of 0 is skipped; null means all keys.

int32_t TblLocate(TblHandle* h, TblCursor* c, uint32_t position, const uint8_t* value,
                  int32_t key, int32_t direction);
int32_t TblStep(TblHandle* h, TblCursor* c, int32_t key, int32_t direction);
int32_t TblFetch(TblHandle* h, void* record, const uint8_t* value, uint8_t* keyValueOut,
                 uint32_t position, int32_t key, int32_t direction, int32_t orEqual);

void TblKeyValues(const TblHandle* h, const void* record, KeyValues out);
int32_t TblFindAll(TblHandle* h, Positions positions, const KeyValues values,
                   const int16_t* mask, int32_t expectPresent);
int32_t TblEntriesInsert(TblHandle* h, Positions positions, const KeyValues values,
                         const int16_t* mask, uint32_t address);
int32_t TblEntriesDelete(TblHandle* h, const Positions positions, const int16_t* mask);
int32_t TblEntriesRetarget(TblHandle* h, const Positions positions, uint32_t address);

// A fresh page for key k (-1 = data page), header zeroed, kind set, dirty;
// null when no page could be added or read.
CacheEntry* TblPageAlloc(TblHandle* h, int32_t key);
int32_t TblPageFree(TblHandle* h, CacheEntry* page);
void TblListLink(TblHandle* h, CacheEntry* x, CacheEntry* y, int32_t key, int32_t side);
void TblTreeAttach(TblHandle* h, CacheEntry* x, CacheEntry* y, int32_t key, int32_t side);
int32_t TblTreeBalance(TblHandle* h, int32_t key);

// Room list and slots of data pages.
// Push returns 0, 12 or 16 (it loads the current head page).
int32_t TblRoomPush(TblHandle* h, CacheEntry* page);
int32_t TblRoomRemove(TblHandle* h, CacheEntry* page);
int32_t TblSlotRemove(TblHandle* h, CacheEntry* page, uint32_t address, bool indexUpdate);

// ---------------------------------------------------------------------------
// Additions of the search / records / index files
// ---------------------------------------------------------------------------

// tblReindex (reindex.cpp): repairs the file in place, optionally under a
// new definition; `out` (optional) receives the key count and four flags
// (0 kept, 0xFFFF rebuilt). `st` is never null here.
int32_t TblReindex(const TblDef* def, const char* name, const uint8_t* fileKey, int32_t verify,
                   uint16_t* out, TblStatus* st);
// Rebuilds, in place, the table that the open handle's file is: as a
// reindex without verification, through the handle's descriptor, while the
// caller holds the table's writer flag with no reader inside. The lock word
// is left as it is; the change counter moves on, so every opener drops its
// view. 0, or the code of the run that failed (16 when records kept
// duplicating one another). Takes the spin lock itself.
int32_t TblRebuildInPlace(const TblHandle* open);

// The five searches by key value.
enum class TblSearch { Eq, Gr, GrEq, Ls, LsEq };

// Internal forms of the record exports (search.cpp, records.cpp); `st` is
// never null here.
int32_t TblGetByValue(TblHandle* h, void* record, const void* value, int32_t key, TblSearch how,
                      TblStatus* st);
int32_t TblGetEnd(TblHandle* h, void* record, int32_t key, bool last, TblStatus* st);
int32_t TblGetStep(TblHandle* h, void* record, int32_t direction, TblStatus* st);
int32_t TblGetPosition(TblHandle* h, uint32_t* address, TblStatus* st);
int32_t TblGetDirect(TblHandle* h, void* record, uint32_t address, TblStatus* st);
int32_t TblInsert(TblHandle* h, const void* record, TblStatus* st);
int32_t TblUpdate(TblHandle* h, const void* record, TblStatus* st);
int32_t TblDelete(TblHandle* h, TblStatus* st);

}  // namespace quor::tbl
