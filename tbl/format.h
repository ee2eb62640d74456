// The table file format: sizes and limits, the byte layout of every page as
// packed records checked at compile time, the engine's status names, the
// scrambler and noise, derived sizes and the comparison form of key values,
// and the header page (build, check, live part). Everything here is what a
// file holds or how its bytes are read; nothing keeps state but the noise
// generator. Another reader of the files (the table checker) reads them
// through these records and this scrambler.
//
// A file is a header page (page 0) and N pages after it, 4096 bytes each:
//
//   page 0        HeaderPage: signature, marker, lock word, live part,
//                 record length, key count, 4 key descriptors
//   pages 1..N    each one of
//                   "DP" data page: DataPageHeader (20), then slots of
//                        RecordStamp (8) + R record bytes
//                   "KP" key page:  KeyPageHeader (84), then entries of
//                        key value (L) + record address (4)
//                   free page:      FreePageHeader, the rest noise
//
// Scramble units, each with the page number as chaining value: a page's
// header (20 bytes for data pages, 84 for key pages), each slot's record
// bytes, and a key page's entries (bytes 84..4095) as one. Stamps, the
// header page (but its marker, chained from 0) and noise are stored as they
// are.
// A record address is page << 12 | slot.
//
// Implemented in format.cpp. What needs a page-sized buffer is given one by
// the caller (the cache's work area, under the spin lock).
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
// The shared liveness range: held by a writer of this module while a flag
// of 1 is set (lock.cpp, invariant 3): past the last byte any page of a
// 32-bit file can have, so no data transfer ever meets it.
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
// Writer bytes: a handle of this module that writes holds one of them from
// its first exclusive lock until it closes, and its writer flag names it
// (kWriterFlagFirst + the byte's index; lock.cpp, invariant 3). Past every
// page too, below the reader slots.
inline constexpr uint32_t kWriterBytesOffset = 0xFFFFFE00u;
inline constexpr uint32_t kWriterBytes = 256;
inline constexpr uint16_t kWriterFlagShared = 1;   // the shared liveness range
inline constexpr uint16_t kWriterFlagFirst = 2;    // writer byte 0
static_assert((kMaxPageCount + 1) * uint64_t{kPageSize} <= kWriterBytesOffset);
static_assert(kWriterBytesOffset + kWriterBytes <= kReaderSlotsOffset);
static_assert(kWriterFlagFirst + kWriterBytes <= 0xFFFFu);

inline constexpr uint16_t kKindFree = 0;
inline constexpr uint16_t kKindData = 0x5044;        // bytes 'D' 'P'
inline constexpr uint16_t kKindKey = 0x504B;         // bytes 'K' 'P'

inline constexpr int32_t kPhysical = -1;             // key number of physical order
inline constexpr uint32_t kOutOfRoomList = 0xFFFFFFFFu;

inline constexpr uint16_t kSideLeft = 0;
inline constexpr uint16_t kSideRight = 1;
inline constexpr uint16_t kSideRoot = 2;

// Engine status codes (the public names, for brevity inside the engine).
inline constexpr int32_t kBadBuffer = TBL_E_BUFFER;         // tblSetBuf only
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
// Derived sizes and key values
// ===========================================================================

// floor(4076 / (R + 8)); 0 means the record length is unusable.
constexpr uint16_t SlotsPerPage(uint32_t recordLength) {
    return static_cast<uint16_t>(kDataRoom / (recordLength + 8));
}
// floor(4012 / (L + 4)).
constexpr uint16_t EntriesPerPage(uint32_t keyLength) {
    return static_cast<uint16_t>(kKeyBodySize / (keyLength + 4));
}
// Sum of the segment lengths (at most 4 segments counted), plus 8 with the
// duplicates flag; not capped at kMaxKeyLength.
uint32_t KeyLength(const TblKeyDef& key);

// File offset of slot `slot` of data page `page` (its stamp comes first).
inline uint32_t SlotOffset(uint32_t page, uint32_t slot, uint32_t recordLength) {
    return page * kPageSize + kDataHeaderSize + slot * (recordLength + kStampSize);
}

// Puts a key value of key k (segments concatenated as in the record, then
// the 8 stamp bytes for a duplicates key) into comparison form in place:
// each segment reversed (flag bit 0) then complemented (bit 1); the stamp
// reversed as one 8-byte unit. Bytes beyond the key length are untouched.
// Requires H's definition to be checked (TblDeriveSizes); a key number
// outside 0..3 leaves the value as it is.
void TblComparisonForm(const TblHandle* h, int32_t key, uint8_t value[kKeyValueSize]);

// Unsigned byte-wise comparison over the key length: <0, 0, >0. Four bytes
// at a time as big-endian words: keys are short, and a call of memcmp costs
// more than the comparison.
inline int TblCompare(const uint8_t* a, const uint8_t* b, uint32_t length) {
    for (; length >= 4; a += 4, b += 4, length -= 4) {
        const uint32_t x = __builtin_bswap32(Load32(a));
        const uint32_t y = __builtin_bswap32(Load32(b));
        if (x != y) return x < y ? -1 : 1;
    }
    for (; length > 0; ++a, ++b, --length) {
        if (*a != *b) return *a < *b ? -1 : 1;
    }
    return 0;
}

// A key page's entry i in a body of key length L (i below the page's
// capacity: the caller checks it against the page's count).
inline uint8_t* EntryAt(uint8_t* body, uint32_t keyLength, uint32_t i) {
    return body + i * (keyLength + 4);
}
inline const uint8_t* EntryAt(const uint8_t* body, uint32_t keyLength, uint32_t i) {
    return body + i * (keyLength + 4);
}
inline uint32_t EntryAddress(const uint8_t* body, uint32_t keyLength, uint32_t i) {
    return Load32(body + i * (keyLength + 4) + keyLength);
}
inline void SetEntryAddress(uint8_t* body, uint32_t keyLength, uint32_t i, uint32_t a) {
    Store32(body + i * (keyLength + 4) + keyLength, a);
}

// ===========================================================================
// Scrambler and noise
// ===========================================================================

// The two scramble words of a file key (null: both 0, scrambling off).
void TblScrambleWords(const uint8_t* fileKey, uint16_t words[2]);
// One unit in place, n bytes, chaining value v; a final odd byte is kept.
// With a = 0 (no file key) the bytes stay as they are.
void TblScramble(void* unit, uint32_t n, uint16_t a, uint16_t b, uint16_t v);
void TblDescramble(void* unit, uint32_t n, uint16_t a, uint16_t b, uint16_t v);
// The same with the handle's words, chained from the page number.
void TblScrambleUnit(const TblHandle* h, void* unit, uint32_t n, uint32_t page);
void TblDescrambleUnit(const TblHandle* h, void* unit, uint32_t n, uint32_t page);

// Next 16-bit noise word (process-wide generator, seeded with the time).
uint16_t TblNoiseWord();
// Fills a 4096-byte page image with noise words.
void TblNoiseFill(uint8_t* page);
// Writes a new page `page` to the file through the 4096-byte `area`:
// noise, first 20 bytes zero with `nextFree` at bytes 4..7, that unit
// scrambled with chaining value `page`. kOk; kReadFailed for a page beyond
// any 32-bit offset (a failed seek); kWriteFailed when the page was not
// written whole.
int32_t TblWriteNoisePage(platform::FileId file, uint16_t a, uint16_t b, uint32_t page,
                          uint32_t nextFree, uint8_t* area);

// ===========================================================================
// Header page
// ===========================================================================

// Builds a fresh 4096-byte header in `area` from D: signature, scrambled
// marker, record length, key count, descriptors; live part all zero. kOk;
// kTooManyKeys for more than 4 keys, kTooManySegments for a key with more
// than 4 segments (`area` is then not written).
int32_t TblBuildHeader(const TblDef* def, uint16_t a, uint16_t b, uint8_t* area);

// Reads header bytes 0..35 of H's open file and checks the signature and the
// marker under H's scramble words: kOk, kReadFailed, kNotTable or
// kWrongFileKey. Writes nothing and needs no lock (neither field changes
// after creation), so an open runs it before its first write: a file that
// is not a table is never written.
int32_t TblHeaderIdentify(const TblHandle* h);

// Reads and checks the header of H's open file into the 4096-byte `area`,
// as stored, and fills H's header copy, key roots, definition and derived
// sizes. Codes in the order they are checked: kReadFailed, kNotTable, kWrongFileKey, kDamaged (page count
// against the file size), then TblDeriveSizes's. With `tolerateCount` a page
// count that disagrees with the file size is not an error: H takes the
// count from the size and *countWrong is set.
int32_t TblHeaderCheck(TblHandle* h, bool tolerateCount, bool* countWrong, uint8_t* area);

// Derives slots per page, key lengths and entries per page from H's
// definition. Codes in order: kDamaged (no slot fits a page), kTooManyKeys,
// then per key kTooManySegments, kKeyTooLong, kDamaged (a segment reaching
// past the record).
int32_t TblDeriveSizes(TblHandle* h);

// Copies header bytes 40..115, as read, into H's header copy and key roots.
void TblTakeLive(TblHandle* h, const HeaderLive& live);
// The reverse: H's header copy and key roots as header bytes 40..115.
void TblGiveLive(const TblHandle* h, HeaderLive* live);
// Reads header bytes 40..115 into H's header copy and key roots: kOk or
// kReadFailed (H's copy then unchanged).
int32_t TblHeaderReload(TblHandle* h);
// Writing H's header copy back: TblHeaderWriteLive (view.h).

}  // namespace quor::tbl
