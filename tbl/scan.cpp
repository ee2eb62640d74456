// The step of an ordered scan in one pass over the file's view. An ordered
// scan is a long run of steps to the neighbouring entry, nearly all on the
// page the last one ended on: such a step needs neither the page cache nor
// the general search. It reads the page's header and the entry where the
// view holds them, copies the record out of the view, and makes the checked
// read's test (lock.cpp, invariant 8) once, after the copy.
//
// Only the plain case is taken: an unscrambled table (the view then holds the
// pages as the cache would: no read call leaves a page dirty), a current
// position, a step that stays on its page or moves to the list neighbour,
// pages and record inside the view, the header as H knows it and no writer
// met. Everything else goes the general way, which then runs as if this had
// not been tried: the handle and the caller's buffer are as they were.
#include "tbl/index.h"
#include "tbl/lock.h"
#include "tbl/view.h"

namespace quor::tbl {

namespace {

// Records lie in insertion order, each step's on another page of the view:
// their cache misses overlap only when the lines are asked for this many
// entries ahead.
constexpr uint32_t kPrefetchAhead = 8;

// Copies a record: string moves of whole words, which for records of a few
// hundred bytes take about half the time of the library's copy in this
// 32-bit build.
void CopyRecord(uint8_t* to, const uint8_t* from, uint32_t n) {
#if defined(__GNUC__) && defined(__i386__)
    uint32_t words = n / 4;
    __asm__ __volatile__("rep movsl" : "+D"(to), "+S"(from), "+c"(words) : : "memory");
    // The odd bytes one by one: a string move costs its start-up time even
    // for none.
    for (uint32_t i = 0; i < n % 4; ++i) to[i] = from[i];
#else
    std::memcpy(to, from, n);
#endif
}

// A page of the list walked: where the view holds it, and its entry count.
struct ViewPage {
    uint32_t number;
    const uint8_t* bytes;
    uint32_t count;
};

// Page p as the general path would accept it for key k (kPhysical: a data
// page): inside H's file and the view, of the kind for k, with 1..capacity
// entries. False for anything else, left to the general path. Pages are
// read in place, as the checked read reads the header.
bool PageInView(const TblHandle* h, const platform::FileView& v, uint32_t p, int32_t k, ViewPage* out) {
    if (!TblPageInFile(h, p) || p >= v.length / kPageSize) return false;
    const uint8_t* bytes = v.base + p * kPageSize;
    const uint16_t kind = Load16(bytes + offsetof(DataPageHeader, kind));
    const uint32_t count = Load16(bytes + offsetof(DataPageHeader, count));
    uint32_t capacity = h->slotsPerPage;
    if (k < 0) {
        if (kind != kKindData) return false;
    } else {
        if (kind != kKindKey || Load16(bytes + offsetof(KeyPageHeader, keyNumber)) != static_cast<uint32_t>(k)) {
            return false;
        }
        capacity = h->entriesPerPage[k];
    }
    if (count == 0 || count > capacity) return false;
    *out = ViewPage{p, bytes, count};
    return true;
}

constexpr uint32_t kKeyWords = (kKeyValueSize + 3) / 4;

// Where the step lands: its entry position, the record address, and for a
// key the entry's key value (copied out of the view before the test).
struct Landing {
    uint32_t position;
    uint32_t record;
    uint32_t keyValue[kKeyWords];
};

// Copies a key value of L bytes (L <= kKeyValueSize) from an entry in whole
// words, zero beyond L as the comparison form wants. An entry is its L key
// bytes and a 4-byte record address, so the last word's read stays inside
// the entry; its bytes beyond L are masked off (little-endian words).
static_assert(kMaxKeyLength <= kKeyValueSize);
void CopyKeyValue(uint32_t (&to)[kKeyWords], const uint8_t* from, uint32_t L) {
#pragma GCC unroll 8
    for (uint32_t i = 0; i < kKeyWords; ++i) to[i] = 4 * i < L ? Load32(from + 4 * i) : 0;
    if (L % 4 != 0) to[L / 4] &= (uint32_t{1} << (8 * (L % 4))) - 1;
}

// Stores a key value taken by CopyKeyValue into a key value buffer.
void StoreKeyValue(uint8_t (&to)[kKeyValueSize], const uint32_t (&from)[kKeyWords]) {
#pragma GCC unroll 8
    for (uint32_t i = 0; i < kKeyValueSize / 4; ++i) std::memcpy(to + 4 * i, &from[i], 4);
    std::memcpy(to + kKeyValueSize / 4 * 4, &from[kKeyValueSize / 4], kKeyValueSize % 4);
}

// Finds the entry after (d > 0) or before (d < 0) H's position, on its page
// or on the list neighbour; false for anything the general path decides
// (the end of the list among them).
bool Land(const TblHandle* h, const platform::FileView& v, int32_t d, Landing* out) {
    const int32_t k = h->currentKey;
    ViewPage page{};
    if (!PageInView(h, v, AddressPage(h->currentPosition), k, &page)) return false;
    const uint32_t slot = AddressSlot(h->currentPosition);
    if (slot >= page.count) return false;   // damage, or in physical order a slot freed meanwhile
    uint32_t next = d > 0 ? slot + 1 : slot - 1;
    if (d > 0 ? next >= page.count : slot == 0) {
        const uint32_t link = Load32(page.bytes + (d > 0 ? offsetof(DataPageHeader, next) : offsetof(DataPageHeader, prev)));
        if (!PageInView(h, v, link, k, &page)) return false;
        next = d > 0 ? 0 : page.count - 1;
    }
    out->position = MakeAddress(page.number, next);
    if (k < 0) {
        out->record = out->position;
        return true;
    }
    const uint32_t L = h->keyLengths[k];
    const uint8_t* body = page.bytes + kKeyHeaderSize;
    out->record = EntryAddress(body, L, next);
    CopyKeyValue(out->keyValue, EntryAt(body, L, next), L);
    const uint32_t ahead = next + static_cast<uint32_t>(d) * kPrefetchAhead;
    if (ahead < page.count) TblPrefetchSlot(h, v, EntryAddress(body, L, ahead));
    return true;
}

}  // namespace

bool TblStepInPlace(TblHandle* h, void* record, int32_t direction, int32_t* code) {
    // Checked, or in local mode (one process, nothing to check against);
    // not when reads take a share.
    const bool checked = TblCheckedReads();
    if (!checked && TblSettings().local == 0) return false;
    if (h->scrambleWords[0] != 0 || h->currentPosition == 0 || h->headerCopy[kRecordCount] == 0) return false;
    const platform::FileView* v = TblViewOf(h);
    if (v == nullptr || v->length < kPageSize) return false;
    const uint32_t counter = h->headerCopy[kChangeCounter];
    if (checked && !TblViewQuiet(*v, counter)) return false;

    Landing at;
    if (!Land(h, *v, direction, &at)) return false;
    const uint32_t length = h->definition.recordLength;
    const uint32_t n = kStampSize + length;
    if (!TblSlotInFile(h, at.record)) return false;
    // The one read through the view's checks (its bounds, an injected read
    // fault), as the general path's record read; 0: not in the view.
    const uint8_t* from = nullptr;
    const int32_t got = platform::FileViewSpan(
        *v, SlotOffset(AddressPage(at.record), AddressSlot(at.record), length), n, &from);
    if (got == 0) return false;
    if (got < 0) {
        if (checked && !TblViewQuiet(*v, counter)) return false;
        *code = kReadFailed;
        return true;
    }
    auto* out = static_cast<uint8_t*>(record);
    uint32_t stamp[2];
    if (checked) {
        // Copied to a trial first, so that a discarded try leaves the
        // caller's buffer as it was; the trial then holds only what the
        // caller's buffer holds, and is wiped only when the try is discarded.
        uint8_t trial[kStampSize + kMaxRecordLength];
        CopyRecord(trial, from, out != nullptr ? n : kStampSize);
        if (!TblViewQuiet(*v, counter)) {
            platform::Wipe(trial, n);
            return false;
        }
        std::memcpy(stamp, trial, kStampSize);
        if (out != nullptr) CopyRecord(out, trial + kStampSize, length);
    } else {
        // Local mode: no writer of another process to check against, and the
        // spin lock keeps this process's writers out meanwhile.
        std::memcpy(stamp, from, kStampSize);
        if (out != nullptr) CopyRecord(out, from + kStampSize, length);
    }
    h->currentPosition = at.position;
    h->currentRecord = at.record;
    if (h->currentKey >= 0) StoreKeyValue(h->currentKeyValue, at.keyValue);
    h->currentStamp[0] = stamp[0];
    h->currentStamp[1] = stamp[1];
    *code = kOk;
    return true;
}

}  // namespace quor::tbl
