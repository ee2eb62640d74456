// Table file format: the scrambler, the noise generator, derived sizes and
// comparison form of key values, and the header page (build, check, live
// part).
#include "tbl/format.h"

#include "quor_settings.h"

namespace quor::tbl {

const char kSignature[32] = "TBL file - table store, rev A\r\n";
static_assert(sizeof("TBL file - table store, rev A\r\n") == 32);

// ---------------------------------------------------------------------------
// Scrambler
// ---------------------------------------------------------------------------

void TblScrambleWords(const uint8_t* fileKey, uint16_t words[2]) {
    if (fileKey == nullptr) {
        words[0] = 0;
        words[1] = 0;
        return;
    }
    const uint32_t w = (Load32(fileKey) + settings::kTableMixConstant) ^ Load32(fileKey + 4);
    words[0] = static_cast<uint16_t>((w & 0xFFFF) | 1);
    words[1] = static_cast<uint16_t>(((w >> 16) | 1) & ~2u);
}

void TblScramble(void* unit, uint32_t n, uint16_t a, uint16_t b, uint16_t v) {
    if (a == 0) return;
    auto* p = static_cast<uint8_t*>(unit);
    uint16_t d = b;
    for (uint32_t i = 0; i + 1 < n; i += 2) {
        v = static_cast<uint16_t>(v ^ Load16(p + i));
        d = static_cast<uint16_t>(static_cast<uint32_t>(d - a) * b);   // unsigned: no int overflow
        Store16(p + i, static_cast<uint16_t>(v ^ d));
    }
}

void TblDescramble(void* unit, uint32_t n, uint16_t a, uint16_t b, uint16_t v) {
    if (a == 0) return;
    auto* p = static_cast<uint8_t*>(unit);
    uint16_t d = b;
    for (uint32_t i = 0; i + 1 < n; i += 2) {
        d = static_cast<uint16_t>(static_cast<uint32_t>(d - a) * b);   // unsigned: no int overflow
        const uint16_t t = static_cast<uint16_t>(Load16(p + i) ^ d);
        Store16(p + i, static_cast<uint16_t>(t ^ v));
        v = t;
    }
}

void TblScrambleUnit(const TblHandle* h, void* unit, uint32_t n, uint32_t page) {
    TblScramble(unit, n, h->scrambleWords[0], h->scrambleWords[1], static_cast<uint16_t>(page));
}

void TblDescrambleUnit(const TblHandle* h, void* unit, uint32_t n, uint32_t page) {
    TblDescramble(unit, n, h->scrambleWords[0], h->scrambleWords[1], static_cast<uint16_t>(page));
}

// ---------------------------------------------------------------------------
// Noise
// ---------------------------------------------------------------------------

namespace {
uint32_t g_noise = 0;   // 0: not seeded yet
}  // namespace

uint16_t TblNoiseWord() {
    if (g_noise == 0) g_noise = platform::UnixSeconds();
    g_noise = g_noise * 22695477u + 1u;
    return static_cast<uint16_t>(g_noise >> 16);
}

void TblNoiseFill(uint8_t* page) {
    for (uint32_t i = 0; i < kPageSize; i += 2) Store16(page + i, TblNoiseWord());
}

int32_t TblWriteNoisePage(platform::FileId file, uint16_t a, uint16_t b, uint32_t page,
                          uint32_t nextFree, uint8_t* area) {
    TblNoiseFill(area);
    std::memset(area, 0, kDataHeaderSize);
    Store32(area + 4, nextFree);
    TblScramble(area, kDataHeaderSize, a, b, static_cast<uint16_t>(page));
    if (page > kMaxPageCount) return kReadFailed;   // no 32-bit offset: a failed seek
    const int32_t n = platform::FileWriteAt(file, page * kPageSize, area, kPageSize);
    return n == static_cast<int32_t>(kPageSize) ? kOk : kWriteFailed;
}

// ---------------------------------------------------------------------------
// Sizes and key values
// ---------------------------------------------------------------------------

uint32_t KeyLength(const TblKeyDef& key) {
    uint32_t length = 0;
    const uint32_t count = key.segmentCount < kMaxSegments ? key.segmentCount : kMaxSegments;
    for (uint32_t s = 0; s < count; ++s) length += key.segments[s].length;
    return length + (key.duplicates != 0 ? kStampSize : 0);
}

namespace {

// Reverses n bytes in place: the widths of keys as numbers in one swap.
void Reverse(uint8_t* p, uint32_t n) {
    if (n == 4) {
        Store32(p, __builtin_bswap32(Load32(p)));
    } else if (n == 2) {
        Store16(p, static_cast<uint16_t>(Load16(p) << 8 | Load16(p) >> 8));
    } else if (n == kStampSize) {
        const uint32_t low = Load32(p);
        Store32(p, __builtin_bswap32(Load32(p + 4)));
        Store32(p + 4, __builtin_bswap32(low));
    } else {
        for (uint32_t i = 0, j = n; i + 1 < j; ++i, --j) {
            const uint8_t t = p[i];
            p[i] = p[j - 1];
            p[j - 1] = t;
        }
    }
}

void Complement(uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(~p[i]);
}

}  // namespace

void TblComparisonForm(const TblHandle* h, int32_t key, uint8_t value[kKeyValueSize]) {
    if (key < 0 || key >= static_cast<int32_t>(kMaxKeys)) return;
    const TblKeyDef& def = h->definition.keys[key];
    const uint32_t count = def.segmentCount < kMaxSegments ? def.segmentCount : kMaxSegments;
    uint32_t at = 0;
    for (uint32_t s = 0; s < count; ++s) {
        const uint32_t n = def.segments[s].length;
        if (at + n > kKeyValueSize) return;   // never for a checked definition
        const uint8_t flags = def.segments[s].flags;
        if (flags & 1) Reverse(value + at, n);
        if (flags & 2) Complement(value + at, n);
        at += n;
    }
    if (def.duplicates != 0 && at + kStampSize <= kKeyValueSize) Reverse(value + at, kStampSize);
}

// ---------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------

int32_t TblBuildHeader(const TblDef* def, uint16_t a, uint16_t b, uint8_t* area) {
    HeaderPage header;
    std::memset(&header, 0, sizeof header);
    std::memcpy(header.signature, kSignature, sizeof header.signature);
    std::memcpy(header.marker, settings::kTableMarker, sizeof header.marker);
    TblScramble(header.marker, sizeof header.marker, a, b, 0);
    header.recordLength = def->recordLength;
    if (def->keyCount > kMaxKeys) return kTooManyKeys;
    header.keyCount = def->keyCount;
    for (uint32_t k = 0; k < def->keyCount; ++k) {
        const TblKeyDef& key = def->keys[k];
        if (key.segmentCount > kMaxSegments) return kTooManySegments;
        header.keys[k].segmentCount = key.segmentCount;
        header.keys[k].duplicates = key.duplicates;
        std::memcpy(header.keys[k].segments, key.segments, key.segmentCount * sizeof(TblSegment));
    }
    std::memcpy(area, &header, sizeof header);
    return kOk;
}

int32_t TblDeriveSizes(TblHandle* h) {
    const TblDef& def = h->definition;
    h->slotsPerPage = SlotsPerPage(def.recordLength);
    if (h->slotsPerPage == 0) return kDamaged;
    if (def.keyCount > kMaxKeys) return kTooManyKeys;
    for (uint32_t k = 0; k < kMaxKeys; ++k) {
        h->keyLengths[k] = 0;
        h->entriesPerPage[k] = 0;
    }
    for (uint32_t k = 0; k < def.keyCount; ++k) {
        const TblKeyDef& key = def.keys[k];
        if (key.segmentCount > kMaxSegments) return kTooManySegments;
        const uint32_t length = KeyLength(key);
        if (length > kMaxKeyLength) return kKeyTooLong;
        // A segment outside the record would make key values from bytes
        // beyond the caller's record buffer.
        for (uint32_t s = 0; s < key.segmentCount; ++s) {
            if (uint32_t{key.segments[s].offset} + key.segments[s].length > def.recordLength) {
                return kDamaged;
            }
        }
        h->keyLengths[k] = static_cast<uint8_t>(length);
        h->entriesPerPage[k] = EntriesPerPage(length);
    }
    return kOk;
}

void TblTakeLive(TblHandle* h, const HeaderLive& live) {
    h->headerCopy[kRecordCount] = live.recordCount;
    h->headerCopy[kChangeCounter] = live.changeCounter;
    h->headerCopy[kPageCount] = live.pageCount;
    h->headerCopy[kFreeHead] = live.freeHead;
    h->headerCopy[kRoomHead] = live.roomHead;
    h->headerCopy[kFirstData] = live.firstData;
    h->headerCopy[kLastData] = live.lastData;
    for (uint32_t k = 0; k < kMaxKeys; ++k) {
        h->keyRoots[k][kKeyFirst] = live.keys[k].first;
        h->keyRoots[k][kKeyLast] = live.keys[k].last;
        h->keyRoots[k][kKeyRoot] = live.keys[k].root;
    }
}

void TblGiveLive(const TblHandle* h, HeaderLive* live) {
    live->recordCount = h->headerCopy[kRecordCount];
    live->changeCounter = h->headerCopy[kChangeCounter];
    live->pageCount = h->headerCopy[kPageCount];
    live->freeHead = h->headerCopy[kFreeHead];
    live->roomHead = h->headerCopy[kRoomHead];
    live->firstData = h->headerCopy[kFirstData];
    live->lastData = h->headerCopy[kLastData];
    for (uint32_t k = 0; k < kMaxKeys; ++k) {
        live->keys[k].first = h->keyRoots[k][kKeyFirst];
        live->keys[k].last = h->keyRoots[k][kKeyLast];
        live->keys[k].root = h->keyRoots[k][kKeyRoot];
    }
}

namespace {

bool ReadExactly(platform::FileId f, uint32_t offset, void* buffer, uint32_t length) {
    return platform::FileReadAt(f, offset, buffer, length) == static_cast<int32_t>(length);
}

}  // namespace

namespace {

// Signature and marker of header bytes 0..35 as stored: kOk, kNotTable or
// kWrongFileKey. The marker is descrambled in a copy, so the image stays as
// stored.
int32_t Identify(const TblHandle* h, const HeaderPage* header) {
    if (std::memcmp(header->signature, kSignature, sizeof kSignature) != 0) return kNotTable;
    uint8_t marker[sizeof header->marker];
    std::memcpy(marker, header->marker, sizeof marker);
    TblDescramble(marker, sizeof marker, h->scrambleWords[0], h->scrambleWords[1], 0);
    return std::memcmp(marker, settings::kTableMarker, sizeof marker) == 0 ? kOk : kWrongFileKey;
}

}  // namespace

int32_t TblHeaderIdentify(const TblHandle* h) {
    uint8_t bytes[kLockWordOffset];
    if (!ReadExactly(h->file, 0, bytes, sizeof bytes)) return kReadFailed;
    return Identify(h, reinterpret_cast<const HeaderPage*>(bytes));   // packed: any alignment
}

int32_t TblHeaderCheck(TblHandle* h, bool tolerateCount, bool* countWrong, uint8_t* area) {
    if (countWrong != nullptr) *countWrong = false;
    std::memset(area, 0, kPageSize);
    auto* header = reinterpret_cast<HeaderPage*>(area);   // packed: any alignment

    uint32_t size = 0;
    if (!platform::FileLength(h->file, &size)) return kReadFailed;
    if (!ReadExactly(h->file, 0, area, kLockWordOffset)) return kReadFailed;
    const int32_t identity = Identify(h, header);
    if (identity != kOk) return identity;

    if (!ReadExactly(h->file, kLiveOffset, area + kLiveOffset, kPageSize - kLiveOffset)) {
        return kReadFailed;
    }
    TblTakeLive(h, header->live);
    const uint32_t pages = size / kPageSize - 1;   // size >= 4096 after the read above
    if (size % kPageSize != 0 || pages != header->live.pageCount) {
        if (!tolerateCount) return kDamaged;
        if (countWrong != nullptr) *countWrong = true;
    }
    h->headerCopy[kPageCount] = pages;

    // The definition image: record length, key count, a zero byte, keys.
    TblDef& def = h->definition;
    std::memset(&def, 0, sizeof def);
    def.recordLength = header->recordLength;
    def.keyCount = header->keyCount;
    if (SlotsPerPage(def.recordLength) == 0) return kDamaged;
    if (def.keyCount > kMaxKeys) return kTooManyKeys;
    for (uint32_t k = def.keyCount; k < kMaxKeys; ++k) {
        for (uint32_t f = 0; f < 3; ++f) h->keyRoots[k][f] = 0;
    }
    for (uint32_t k = 0; k < def.keyCount; ++k) {
        // Counts above 4 are refused by TblDeriveSizes, key by key in order.
        const KeyDescriptor& d = header->keys[k];
        def.keys[k].segmentCount = d.segmentCount;
        def.keys[k].duplicates = d.duplicates;
        const uint32_t n = d.segmentCount < kMaxSegments ? d.segmentCount : kMaxSegments;
        std::memcpy(def.keys[k].segments, d.segments, n * sizeof(TblSegment));
    }
    return TblDeriveSizes(h);
}

int32_t TblHeaderReload(TblHandle* h) {
    HeaderLive live;
    if (!ReadExactly(h->file, kLiveOffset, &live, sizeof live)) return kReadFailed;
    TblTakeLive(h, live);
    return kOk;
}

}  // namespace quor::tbl
