// tblReindex: repairs a table file in place and can give it a new key set.
//
// It trusts the records on the data pages and rebuilds what it cannot
// verify: the data-page list with the room list, the free list, and the key
// pages of each key. In verify mode it first walks those lists and keeps
// what passes; otherwise everything is rebuilt. The file is opened with no
// sharing, the lock protocol is bypassed and the lock word cleared, so a
// table left locked by a dead process is recovered as well.
//
// A run, in order:
//   open exclusive -> spin lock -> size (cut a partial last page) -> header
//   -> lock word cleared -> new definition -> drop cached pages -> verify
//   -> data rebuild | free-list rebuild -> header written -> key pages of
//   rebuilt keys freed -> records re-indexed -> live header (change counter
//   advanced) and pages written -> spin lock released -> close.
//
// Every walk is bounded: verification walks share one page-visit counter
// that may not exceed the page count, and the rebuilds visit pages 1..N.
// Pages changed before a failure and not yet written are discarded at the
// close; a further run repairs what was written.
#include "tbl/tbl.h"

#include "tbl/index.h"
#include "tbl/view.h"

namespace quor::tbl {
namespace {

constexpr uint16_t kRebuild = 0xFFFF;
constexpr uint16_t kKeep = 0;
// In read-only mode tables are open for reading only, and a change fails as
// its first write does; reindex is refused with the same code, before it opens
// anything.
constexpr int32_t kReadOnlyRefusal = kWriteFailed;

// State of one run.
struct Run {
    TblHandle* h;
    HeaderPage* header;               // the header as it will be written
    uint16_t keyFlags[kMaxKeys];      // kRebuild or kKeep
    bool rebuildData;                 // data-page list and room list
    bool rebuildFree;
    uint32_t visits;                  // pages seen by all verification walks
    uint32_t oldCounter;              // the header's change counter
    uint32_t topStamp;                // highest stamp counter of a record read
    bool inPlace;                     // under the lock of an open table: its lock word is not written
};

uint32_t PageCount(const TblHandle* h) { return h->headerCopy[kPageCount]; }

bool Visit(Run& r) { return ++r.visits <= PageCount(r.h); }

// ---------------------------------------------------------------------------
// Opening: size, header, lock word, definition
// ---------------------------------------------------------------------------

// The file size must be at least one page; a partial last page is cut off,
// but only from a file that the signature and marker show to be this table.
int32_t CutToWholePages(TblHandle* h) {
    uint32_t size = 0;
    if (!platform::FileLength(h->file, &size)) return kReadFailed;
    if (size < kPageSize) return kDamaged;
    const int32_t code = TblHeaderIdentify(h);
    if (code != kOk) return code;
    if (size % kPageSize != 0 && !platform::FileTruncate(h->file, size - size % kPageSize)) {
        return kWriteFailed;
    }
    return kOk;
}

// Reads and checks the header as an open does, into the run's header copy.
// A page count that disagrees with the size turns verification off.
int32_t LoadHeader(Run& r, TblStatus* st, int32_t* verify) {
    bool countWrong = false;
    uint8_t* area = TblWorkArea();
    const int32_t code = TblHeaderCheck(r.h, true, &countWrong, area);
    if (code != kOk) return code;
    std::memcpy(r.header, area, sizeof *r.header);
    r.oldCounter = r.h->headerCopy[kChangeCounter];
    TblHandleLink(r.h, st);
    if (countWrong) *verify = 0;
    return kOk;
}

// The lock word is read (so a file that cannot be read fails here) and
// cleared in the header that will be written.
int32_t ClearLockWord(Run& r) {
    LockWord word;
    if (platform::FileReadAt(r.h->file, kLockWordOffset, &word, sizeof word) !=
        static_cast<int32_t>(sizeof word)) {
        return kReadFailed;
    }
    r.header->readers = 0;
    r.header->writer = 0;
    return kOk;
}

// The caller's definition with the bytes that carry no meaning zeroed: the
// initial-free-pages byte, keys beyond the count, segments beyond each count.
TblDef Normalised(const TblDef& in) {
    TblDef d = in;
    d.freePages = 0;
    for (uint32_t k = 0; k < kMaxKeys; ++k) {
        if (k >= d.keyCount && d.keyCount <= kMaxKeys) {
            std::memset(&d.keys[k], 0, sizeof d.keys[k]);
            continue;
        }
        for (uint32_t s = d.keys[k].segmentCount; s < kMaxSegments; ++s) {
            std::memset(&d.keys[k].segments[s], 0, sizeof(TblSegment));
        }
    }
    return d;
}

// A new definition: same record length, header rebuilt from it (keeping the
// live part, which is written from the handle anyway), sizes derived again.
// A changed key set turns verification off. Nothing has been written yet.
int32_t ApplyDefinition(Run& r, const TblDef& given, int32_t* verify) {
    TblHandle* h = r.h;
    const TblDef d = Normalised(given);
    if (d.recordLength != h->definition.recordLength) return kDamaged;
    const HeaderLive live = r.header->live;
    int32_t code = TblBuildHeader(&d, h->scrambleWords[0], h->scrambleWords[1],
                                  reinterpret_cast<uint8_t*>(r.header));
    if (code != kOk) return code;
    r.header->live = live;
    if (d.keyCount != h->definition.keyCount ||
        std::memcmp(d.keys, h->definition.keys, d.keyCount * sizeof(TblKeyDef)) != 0) {
        *verify = 0;
    }
    h->definition = d;
    code = TblDeriveSizes(h);
    if (code != kOk) return code;
    for (uint32_t k = d.keyCount; k < kMaxKeys; ++k) {
        for (uint32_t f = 0; f < 3; ++f) h->keyRoots[k][f] = 0;
    }
    return kOk;
}

// ---------------------------------------------------------------------------
// Verification
// ---------------------------------------------------------------------------

// The room list must hold exactly the `withRoom` pages of the data list that
// have a free slot, each once, with consistent back links.
bool VerifyRoomList(Run& r, uint32_t withRoom) {
    TblHandle* h = r.h;
    uint32_t prev = 0;
    uint32_t page = h->headerCopy[kRoomHead];
    for (uint32_t seen = 0; page != 0; ++seen) {
        if (seen == withRoom) return false;
        CacheEntry* e = nullptr;
        if (TblPageLoad(h, page, kPhysical, &e) != kOk) return false;
        const DataPageHeader& d = e->head.data;
        if (d.kind != kKindData || d.count == 0 || d.count >= h->slotsPerPage || d.roomPrev != prev) {
            return false;
        }
        prev = page;
        page = d.roomNext;
        if (seen + 1 == withRoom && page == 0) return true;
    }
    return withRoom == 0;
}

// The data-page list from the first to the last data page, its counts adding
// up to the record count; then the room list.
bool VerifyData(Run& r) {
    TblHandle* h = r.h;
    const uint32_t records = h->headerCopy[kRecordCount];
    uint32_t page = h->headerCopy[kFirstData];
    if (page == 0 && records != 0) return false;
    uint32_t prev = 0;
    uint32_t sum = 0;
    uint32_t withRoom = 0;
    while (page != 0) {
        if (!Visit(r)) return false;
        CacheEntry* e = nullptr;
        if (TblPageLoad(h, page, kPhysical, &e) != kOk) return false;
        const DataPageHeader& d = e->head.data;
        if (d.kind != kKindData || d.prev != prev || d.count == 0) return false;
        if (d.count < h->slotsPerPage) {
            ++withRoom;
        } else if (d.roomPrev != kOutOfRoomList || d.roomNext != kOutOfRoomList) {
            return false;
        }
        sum += d.count;
        prev = page;
        page = d.next;
    }
    return prev == h->headerCopy[kLastData] && sum == records && VerifyRoomList(r, withRoom);
}

bool VerifyFree(Run& r) {
    TblHandle* h = r.h;
    uint32_t page = h->headerCopy[kFreeHead];
    while (page != 0) {
        if (!Visit(r)) return false;
        CacheEntry* e = nullptr;
        if (TblPageLoad(h, page, kPhysical, &e) != kOk) return false;
        if (e->head.free.kind != kKindFree) return false;
        page = e->head.free.next;
    }
    return true;
}

// One key page's entries: entry 0 equals the lowest value, every entry is
// above the one before it (across pages too), addresses name a slot of a
// page of the file, the last entry equals the highest value.
bool VerifyEntries(Run& r, const CacheEntry* e, const CacheBody* b, uint32_t key,
                   uint8_t* last, bool* haveLast) {
    const TblHandle* h = r.h;
    const uint32_t length = h->keyLengths[key];
    const KeyPageHeader& kp = e->head.key;
    for (uint32_t i = 0; i < kp.count; ++i) {
        const uint8_t* entry = b->bytes + i * (length + 4);
        if (i == 0 && TblCompare(entry, kp.low, length) != 0) return false;
        if (*haveLast && TblCompare(entry, last, length) <= 0) return false;
        if (!TblSlotInFile(h, Load32(entry + length))) return false;
        std::memcpy(last, entry, length);
        *haveLast = true;
    }
    return TblCompare(last, kp.high, length) == 0;
}

// Key k's page list from its first to its last page, its entries adding up
// to the record count. The page tree is not looked at.
bool VerifyKey(Run& r, uint32_t key) {
    TblHandle* h = r.h;
    uint8_t last[kKeyValueSize] = {};
    bool haveLast = false;
    uint32_t prev = 0;
    uint32_t sum = 0;
    uint32_t page = h->keyRoots[key][kKeyFirst];
    while (page != 0) {
        if (!Visit(r)) return false;
        CacheEntry* e = nullptr;
        CacheBody* b = nullptr;
        if (TblPageLoad(h, page, static_cast<int32_t>(key), &e) != kOk) return false;
        const KeyPageHeader& kp = e->head.key;
        if (kp.kind != kKindKey || kp.prev != prev || kp.count == 0) return false;
        if (TblBodyLoad(h, e, &b) != kOk || !VerifyEntries(r, e, b, key, last, &haveLast)) return false;
        sum += kp.count;
        prev = page;
        page = kp.next;
    }
    return prev == h->keyRoots[key][kKeyLast] && sum == h->headerCopy[kRecordCount];
}

void Verify(Run& r) {
    if (!VerifyData(r)) return;
    r.rebuildData = false;
    if (VerifyFree(r)) r.rebuildFree = false;
    for (uint32_t k = 0; k < r.h->definition.keyCount; ++k) {
        if (VerifyKey(r, k)) r.keyFlags[k] = kKeep;
    }
}

// ---------------------------------------------------------------------------
// Rebuilding the lists
// ---------------------------------------------------------------------------

// Gives the page a zero header and pushes it onto the free list.
void PushFree(TblHandle* h, CacheEntry* e) {
    std::memset(e->head.bytes, 0, sizeof e->head.bytes);
    e->head.free.next = h->headerCopy[kFreeHead];
    h->headerCopy[kFreeHead] = e->page;
    MarkDirty(e);
}

// Sets the next link of data page `page` (data list) or its room-next link.
int32_t LinkForward(TblHandle* h, uint32_t page, uint32_t next, bool room) {
    CacheEntry* e = TblPageGet(h, page, kPhysical);
    if (e == nullptr) return kReadFailed;
    if (room) {
        e->head.data.roomNext = next;
    } else {
        e->head.data.next = next;
    }
    MarkDirty(e);
    return kOk;
}

// In place only: a delete moves its page's last record into the freed slot
// and then lowers the count, so a writer killed between the two leaves that
// record twice on the page, stamp and all, which no two inserts can give.
// The copy in the last slot goes, as the delete would have done: without a
// unique key nothing else would tell the two apart.
int32_t DropMovedCopy(TblHandle* h, CacheEntry* e) {
    DataPageHeader& d = e->head.data;
    if (d.count < 2 || d.count > h->slotsPerPage) return kOk;
    uint8_t page[kPageSize];   // as stored: the records stay scrambled
    if (platform::FileReadAt(h->file, e->page * kPageSize, page, kPageSize) != static_cast<int32_t>(kPageSize)) {
        return kReadFailed;
    }
    const uint32_t size = kStampSize + h->definition.recordLength;
    const uint8_t* slots = page + kDataHeaderSize;
    const uint8_t* last = slots + (d.count - 1u) * size;
    for (uint32_t s = 0; s + 1 < d.count; ++s) {
        if (std::memcmp(slots + s * size, last, size) == 0) {
            d.count = static_cast<uint16_t>(d.count - 1);
            MarkDirty(e);
            break;
        }
    }
    return kOk;
}

// Every page 1..N in order: data pages holding records form the new data
// list and room list, every other page goes onto the free list. A data page
// claiming more records than fit keeps the slots that exist; one claiming
// none is free.
int32_t RebuildData(Run& r) {
    TblHandle* h = r.h;
    const uint16_t slots = h->slotsPerPage;
    h->headerCopy[kFreeHead] = 0;
    h->headerCopy[kRoomHead] = 0;
    h->headerCopy[kFirstData] = 0;
    uint32_t lastData = 0;
    uint32_t lastRoom = 0;
    for (uint32_t p = 1; p <= PageCount(h); ++p) {
        CacheEntry* e = TblPageGet(h, p, kPhysical);
        if (e == nullptr) return kReadFailed;
        MarkDirty(e);
        if (e->head.data.kind != kKindData || e->head.data.count == 0) {
            PushFree(h, e);
            continue;
        }
        if (r.inPlace) {
            if (const int32_t code = DropMovedCopy(h, e); code != kOk) return code;
        }
        const bool full = e->head.data.count >= slots;
        int32_t code = lastData == 0 ? kOk : LinkForward(h, lastData, p, false);
        if (code == kOk && !full && lastRoom != 0) code = LinkForward(h, lastRoom, p, true);
        if (code != kOk) return code;
        e = TblPageRefind(h, e, p, kPhysical);
        if (e == nullptr) return kReadFailed;
        DataPageHeader& d = e->head.data;
        if (full) d.count = slots;
        d.prev = lastData;
        d.next = 0;
        if (lastData == 0) h->headerCopy[kFirstData] = p;
        lastData = p;
        if (full) {
            d.roomPrev = kOutOfRoomList;
            d.roomNext = kOutOfRoomList;
        } else {
            d.roomPrev = lastRoom;
            d.roomNext = 0;
            if (lastRoom == 0) h->headerCopy[kRoomHead] = p;
            lastRoom = p;
        }
        MarkDirty(e);
    }
    h->headerCopy[kLastData] = lastData;
    r.rebuildData = false;
    r.rebuildFree = false;
    for (uint16_t& f : r.keyFlags) f = kRebuild;
    return kOk;
}

// Every page that is neither a data page nor a key page goes onto a new free
// list: pages of kind 0, and pages of no known kind, which would otherwise be
// on no list at all.
int32_t RebuildFree(Run& r) {
    TblHandle* h = r.h;
    h->headerCopy[kFreeHead] = 0;
    for (uint32_t p = 1; p <= PageCount(h); ++p) {
        CacheEntry* e = TblPageGet(h, p, kPhysical);
        if (e == nullptr) return kReadFailed;
        const uint16_t kind = e->head.free.kind;
        if (kind != kKindData && kind != kKindKey) PushFree(h, e);
    }
    r.rebuildFree = false;
    return kOk;
}

// ---------------------------------------------------------------------------
// Header, key pages, re-indexing
// ---------------------------------------------------------------------------

// The whole header; this clears the lock word in the file (in place, the
// lock word is left out: it belongs to the lock held meanwhile). The change
// counter keeps its old value until the run is complete.
int32_t WriteHeader(Run& r) {
    r.h->headerCopy[kChangeCounter] = r.oldCounter;
    TblGiveLive(r.h, &r.header->live);
    const auto* bytes = reinterpret_cast<const uint8_t*>(r.header);
    if (r.inPlace) {
        const uint32_t rest = sizeof *r.header - kLiveOffset;
        const bool written = platform::FileWriteAt(r.h->file, 0, bytes, kLockWordOffset) ==
                                 static_cast<int32_t>(kLockWordOffset) &&
                             platform::FileWriteAt(r.h->file, kLiveOffset, bytes + kLiveOffset, rest) ==
                                 static_cast<int32_t>(rest);
        return written ? kOk : kWriteFailed;
    }
    const int32_t n = platform::FileWriteAt(r.h->file, 0, bytes, sizeof *r.header);
    return n == static_cast<int32_t>(sizeof *r.header) ? kOk : kWriteFailed;
}

bool Rebuilt(const Run& r, uint32_t key) {
    return key >= r.h->definition.keyCount || r.keyFlags[key] == kRebuild;
}

// Frees every key page of a key to rebuild or of a key number beyond the
// key count, then clears those keys' first, last and root pages.
int32_t FreeKeyPages(Run& r) {
    TblHandle* h = r.h;
    for (uint32_t p = 1; p <= PageCount(h); ++p) {
        CacheEntry* e = TblPageGet(h, p, 0);   // the full 84-byte header
        if (e == nullptr) return kReadFailed;
        if (e->head.key.kind == kKindKey && Rebuilt(r, e->head.key.keyNumber)) PushFree(h, e);
    }
    for (uint32_t k = 0; k < kMaxKeys; ++k) {
        if (!Rebuilt(r, k)) continue;
        for (uint32_t f = 0; f < 3; ++f) h->keyRoots[k][f] = 0;
    }
    return kOk;
}

// A record duplicating an earlier one in a key without the duplicates flag:
// it leaves its page (the page's last record takes its slot; no index is
// touched), the changed pages are written, and the run ends with 5. The
// header is left as it is, so the next run finds the record count wrong,
// rebuilds everything and goes on with the repair.
int32_t RemoveDuplicate(TblHandle* h, uint32_t page, uint32_t address) {
    CacheEntry* e = nullptr;
    int32_t code = TblPageLoad(h, page, kPhysical, &e);
    if (code == kOk) code = TblSlotRemove(h, e, address, false);
    if (code == kOk) code = TblPageFlushAll(h);
    return code == kOk ? kDuplicate : code;
}

// Enters one record into the keys to rebuild.
int32_t IndexRecord(Run& r, const int16_t* mask, uint32_t page, uint32_t slot, uint8_t* record) {
    TblHandle* h = r.h;
    const uint32_t address = MakeAddress(page, slot);
    int32_t code = TblRecordRead(h, address, record);
    if (code != kOk) return code;
    if (h->currentStamp[1] > r.topStamp) r.topStamp = h->currentStamp[1];
    KeyValues values;
    Positions positions = {};
    TblKeyValues(h, record, values);
    code = TblFindAll(h, positions, values, mask, 0);
    if (code == kDuplicate) return RemoveDuplicate(h, page, address);
    if (code == kOk) code = TblEntriesInsert(h, positions, values, mask, address);
    if (code == kOk) ++h->headerCopy[kRecordCount];
    return code;
}

// Walks the data pages in list order and enters every record into the keys
// to rebuild, counting the records again. With nothing to rebuild only the
// counts are added up.
int32_t Reinsert(Run& r) {
    TblHandle* h = r.h;
    int16_t mask[kMaxKeys] = {};
    bool any = false;
    for (uint32_t k = 0; k < h->definition.keyCount; ++k) {
        mask[k] = r.keyFlags[k] == kRebuild ? -1 : 0;
        any = any || mask[k] != 0;
    }
    uint8_t record[kDataRoom];
    platform::WipeOnExit<uint8_t[kDataRoom]> wipe(record);
    h->headerCopy[kRecordCount] = 0;
    uint32_t page = h->headerCopy[kFirstData];
    for (uint32_t steps = 0; page != 0; ++steps) {
        if (steps == PageCount(h)) return kDamaged;
        CacheEntry* e = nullptr;
        int32_t code = TblPageLoad(h, page, kPhysical, &e);
        if (code == kOk && e->head.data.kind != kKindData) code = kDamaged;
        if (code != kOk) return code;
        if (!any) {
            h->headerCopy[kRecordCount] += e->head.data.count;
            page = e->head.data.next;
            continue;
        }
        for (uint32_t s = 0;; ++s) {
            code = TblPageLoad(h, page, kPhysical, &e);
            if (code != kOk) return code;
            if (s >= e->head.data.count) break;
            code = IndexRecord(r, mask, page, s, record);
            if (code != kOk) return code;
        }
        page = e->head.data.next;
    }
    return kOk;
}

// The live header, then every changed page. The change counter moves past
// its old value and past every stamp counter met: duplicates keys end their
// values with the stamp, and a counter that started again from 1 would give
// a new record the stamp of an old one inserted in the same second, so that
// a key allowing duplicates would refuse it as a duplicate.
int32_t Finish(Run& r) {
    TblHandle* h = r.h;
    h->headerCopy[kChangeCounter] = (r.oldCounter > r.topStamp ? r.oldCounter : r.topStamp) + 1;
    const int32_t code = TblHeaderWriteLiveHeld(h);
    return code != kOk ? code : TblPageFlushAll(h);
}

// Steps after the file is open and the spin lock held.
int32_t RunLocked(Run& r, const TblDef* def, int32_t verify, uint16_t* out, TblStatus* st) {
    int32_t code = CutToWholePages(r.h);
    if (code == kOk) code = LoadHeader(r, st, &verify);
    if (code != kOk) return code;
    if (out != nullptr) {
        for (uint32_t k = 0; k < kMaxKeys; ++k) out[1 + k] = kRebuild;
    }
    code = ClearLockWord(r);
    if (code == kOk && def != nullptr) code = ApplyDefinition(r, *def, &verify);
    if (code != kOk) return code;
    TblPageDrop(r.h, -1);

    if (verify != 0) Verify(r);
    if (r.rebuildData) code = RebuildData(r);
    if (code == kOk && r.rebuildFree) code = RebuildFree(r);
    if (code == kOk) code = WriteHeader(r);
    if (code == kOk) code = FreeKeyPages(r);
    if (code == kOk) code = Reinsert(r);
    if (code == kOk) code = Finish(r);
    if (code == kOk && out != nullptr) {
        out[0] = r.h->definition.keyCount;
        for (uint32_t k = 0; k < kMaxKeys; ++k) out[1 + k] = r.keyFlags[k];
    }
    return code;
}

}  // namespace

int32_t TblReindex(const TblDef* def, const char* name, const uint8_t* fileKey, int32_t verify,
                   uint16_t* out, TblStatus* st) {
    if (!TblStarted(st)) return TblRecordCode(st, kNotStarted);
    if (TblSettings().readOnly != 0) return TblRecordCode(st, kReadOnlyRefusal);
    TblHandle h;
    platform::WipeOnExit<TblHandle> wipeHandle(h);   // holds the scramble words
    std::memset(&h, 0, sizeof h);
    TblScrambleWords(fileKey, h.scrambleWords);

    platform::FileId file = 0;
    if (name == nullptr ||
        platform::FileOpen(name, platform::Access::ReadWrite, platform::Share::Exclusive, &file) !=
            platform::OpenError::None) {
        return TblRecordCode(st, kOpenFailed);
    }
    h.file = file;

    HeaderPage header;
    Run run{&h, &header, {kRebuild, kRebuild, kRebuild, kRebuild}, true, true, 0, 0, 0, false};
    TblSpinAcquire();
    const int32_t code = RunLocked(run, def, verify, out, st);
    TblSpinRelease();
    TblHandleClose(&h, st);
    return TblRecordCode(st, code);
}

namespace {

// A rebuild that removes a record duplicating another (kDuplicate) is run
// again; a dead writer leaves at most one such record per change it was
// making.
constexpr int kInPlaceRuns = 8;

}  // namespace

int32_t TblRebuildInPlace(const TblHandle* open) {
    TblHandle h;
    platform::WipeOnExit<TblHandle> wipeHandle(h);   // holds the scramble words
    HeaderPage header;
    int32_t code = kDuplicate;
    TblSpinAcquire();
    for (int run = 0; run < kInPlaceRuns && code == kDuplicate; ++run) {
        std::memset(&h, 0, sizeof h);
        h.file = open->file;
        std::memcpy(h.scrambleWords, open->scrambleWords, sizeof h.scrambleWords);
        TblStatus own{};   // the private handle's open list, never the host's
        own.started = 1;
        Run r{&h, &header, {kRebuild, kRebuild, kRebuild, kRebuild}, true, true, 0, 0, 0, true};
        code = RunLocked(r, nullptr, 0, nullptr, &own);
        TblPageDrop(&h, -1);   // unwritten pages of a failed run go; the file stays open
    }
    TblSpinRelease();
    return code == kDuplicate ? kDamaged : code;
}

}  // namespace quor::tbl
