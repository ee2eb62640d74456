// Record insert, update and delete.
//
// One modification runs:  locked -> checked (nothing changed) -> changing ->
// written -> unlocked.
//   1. The exclusive file lock, then the in-process lock.
//   2. Checks that can refuse the call (duplicate values, missing entries)
//      run before anything changes.
//   3. Changes go to cached pages (and the record straight to its slot);
//      TblPageFlushAll writes the pages; the release then writes the
//      header's live part with the change counter advanced by one, and after
//      it the cleared lock word (lock.cpp, invariant 8; in local mode, which
//      has no lock word, only the live part).
//   4. On failure the handle's cached pages are dropped unwritten and its
//      view is read again from the file; once the table has begun to change
//      the writer flag is kept (lock.cpp, invariant 3), so every opener
//      waits for it to go stale before touching a table that may be
//      half-changed.
#include "tbl/tbl.h"

#include "tbl/index.h"
#include "tbl/view.h"

namespace quor::tbl {

namespace {

// What a failed call must undo.
struct Progress {
    bool cacheTouched = false;   // dirty entries may exist
    bool tableChanged = false;   // the file or its pages may differ from before
};

// Wipes the record read into a buffer, its length only, on every path.
class WipeRecordOnExit {
public:
    WipeRecordOnExit(uint8_t* record, const TblHandle* h) : record_(record), length_(h->definition.recordLength) {}
    ~WipeRecordOnExit() { platform::Wipe(record_, length_ < kDataRoom ? length_ : kDataRoom); }
    // Nothing was read into the buffer: no wipe.
    void Spare() { length_ = 0; }
    WipeRecordOnExit(const WipeRecordOnExit&) = delete;
    WipeRecordOnExit& operator=(const WipeRecordOnExit&) = delete;

private:
    uint8_t* record_;
    uint32_t length_;
};

// Forgets every unwritten change of H and takes the file's view again, as
// when another opener's change is noticed. Runs under the in-process lock.
void DiscardChanges(TblHandle* h) {
    TblPageDrop(h, -1);
    if (TblHeaderReload(h) != kOk) {
        // The view could not be read again: make the next change check
        // reload it, whatever the file's counter is.
        h->headerCopy[kChangeCounter] = ~h->headerCopy[kChangeCounter];
    }
    h->currentPosition = 0;
    h->currentRecord = 0;
}

// Runs a modification under both locks and finishes it.
template <typename Change>
int32_t Modify(TblHandle* h, const void* record, bool needsRecord, TblStatus* st, Change change) {
    if (!TblStarted(st)) return TblRecordCode(st, kNotStarted);
    if (!TblHandleOpen(h, st)) return TblRecordCode(st, kNotOpen);
    if (needsRecord && record == nullptr) return TblRecordCode(st, kBadKeyNumber);
    int32_t code = TblLockExclusive(h);
    if (code != kOk) return TblRecordCode(st, code);
    Progress progress;
    {
        SpinGuard guard;
        TblViewEnsure(h);   // the change's pages and record are written through it
        code = change(&progress);
        if (code != kOk && (progress.cacheTouched || progress.tableChanged)) DiscardChanges(h);
    }
    if (code == kOk) {
        code = TblUnlockExclusiveLive(h);
        if (code != kOk) {
            SpinGuard guard;
            DiscardChanges(h);
        }
        return TblRecordCode(st, code);
    }
    if (progress.tableChanged) {
        TblAbandonExclusive(h);
    } else {
        TblUnlockExclusive(h);
    }
    return TblRecordCode(st, code);
}

// The tests of the current record's data page: a direct address naming no
// record is no current record (kNotFound); under a key it is damage.
int32_t CheckCurrentSlot(const TblHandle* h, const PageHead& page) {
    if (page.data.kind != kKindData || AddressSlot(h->currentRecord) >= page.data.count) {
        return h->currentKey < 0 ? kNotFound : kDamaged;
    }
    return kOk;
}

// RefindCurrent by position with the pages read in H's view, as TblFetch
// and TblPageLoad would read them through the cache: it runs before the
// change touches a page, when the cache holds no dirty entry. The record
// is not copied: *record points at it in the view, valid while the spin
// lock is held and until its slot is written. True with *code set; false
// when the view cannot answer (the general path then runs, nothing
// changed).
bool RefindInView(TblHandle* h, const uint8_t** record, int32_t* code) {
    const platform::FileView* v = TblViewOf(h);
    const int32_t k = h->currentKey;
    uint32_t address = h->currentPosition;
    if (v == nullptr || address == 0 || k >= static_cast<int32_t>(kMaxKeys)) return false;
    const PageHead* head = nullptr;
    const uint8_t* entry = nullptr;   // the current entry, under a key
    if (k >= 0) {
        if (!TblPageHeadInView(h, *v, AddressPage(address), k, &head, code)) return false;
        if (*code != kOk) return true;
        const uint32_t slot = AddressSlot(address);
        if (head->key.kind != kKindKey || slot >= head->key.count) {
            *code = kDamaged;
            return true;
        }
        const uint8_t* body = head->bytes + kKeyHeaderSize;
        entry = EntryAt(body, h->keyLengths[k], slot);
        address = EntryAddress(body, h->keyLengths[k], slot);
        if (!TblSlotInFile(h, address)) {
            *code = kDamaged;
            return true;
        }
    } else if (!TblSlotInFile(h, address)) {
        *code = kNotFound;
        return true;
    }
    const uint32_t length = h->definition.recordLength;
    const uint32_t offset = SlotOffset(AddressPage(address), AddressSlot(address), length);
    if (offset > v->length || kStampSize + length > v->length - offset) return false;
    int32_t pageCode = kOk;
    if (!TblPageHeadInView(h, *v, AddressPage(address), kPhysical, &head, &pageCode)) return false;
    if (pageCode == kOk && k < 0 && head->data.kind != kKindData && head->data.kind != kKindFree) {
        pageCode = kDamaged;
    }
    if (pageCode != kOk) {
        *code = pageCode;
        return true;
    }
    if (entry != nullptr) {
        std::memset(h->currentKeyValue, 0, kKeyValueSize);
        std::memcpy(h->currentKeyValue, entry, h->keyLengths[k]);
    }
    h->currentRecord = address;
    h->currentStamp[0] = Load32(v->base + offset);
    h->currentStamp[1] = Load32(v->base + offset + 4);
    *record = v->base + offset + kStampSize;
    *code = CheckCurrentSlot(h, *head);
    return true;
}

// Finds the current record again (by position, or by the current key value
// when the position was cleared) and reads it with its stamp: *record
// points at it, in H's view or in `buffer` (kDataRoom bytes, which the
// caller wipes).
// A direct address may name a slot that no longer holds a record (beyond
// its page's count, or on a freed page): that is no current record, and
// changing it would corrupt the entries of the record that moved out of it.
int32_t RefindCurrent(TblHandle* h, uint8_t* buffer, const uint8_t** record) {
    if (h->headerCopy[kRecordCount] == 0) return kNotFound;
    if (h->currentKey < 0 && h->currentPosition == 0) return kNotFound;
    int32_t code = kOk;
    if (RefindInView(h, record, &code)) return code;
    *record = buffer;
    code = TblFetch(h, buffer, {.value = h->currentKeyValue, .position = h->currentPosition,
                                .key = h->currentKey});
    if (code != kOk) return code;
    CacheEntry* page = nullptr;
    code = TblPageLoad(h, AddressPage(h->currentRecord), kPhysical, &page);
    if (code != kOk) return code;
    return CheckCurrentSlot(h, page->head);
}

// Writes the pages of a completed change and advances the handle's view; the
// live header part follows with the release (TblUnlockExclusiveLive).
int32_t Complete(TblHandle* h, int32_t recordDelta) {
    const int32_t code = TblPageFlushAll(h);
    if (code != kOk) return code;
    h->headerCopy[kRecordCount] += static_cast<uint32_t>(recordDelta);
    h->headerCopy[kChangeCounter] += 1;
    return kOk;
}

// Chooses the slot of a new record: the room list's head page, else a new
// data page at the end of the data-page list.
int32_t ChooseSlot(TblHandle* h, Progress* progress, uint32_t* address) {
    const uint32_t slots = h->slotsPerPage;
    const uint32_t head = h->headerCopy[kRoomHead];
    progress->cacheTouched = true;
    if (head != 0) {
        CacheEntry* p = nullptr;
        const int32_t code = TblPageLoad(h, head, kPhysical, &p);
        if (code != kOk) return code;
        if (p->head.data.kind != kKindData || p->head.data.count >= slots) return kDamaged;
        *address = MakeAddress(head, p->head.data.count);
        p->head.data.count = static_cast<uint16_t>(p->head.data.count + 1);
        MarkDirty(p);
        return p->head.data.count == slots ? TblRoomRemove(h, p) : kOk;
    }
    progress->tableChanged = true;
    CacheEntry* p = TblPageAlloc(h, kPhysical);
    if (p == nullptr) return kReadFailed;
    const uint32_t page = p->page;
    p->head.data.count = 1;
    if (slots > 1) {
        const int32_t code = TblRoomPush(h, p);
        if (code != kOk) return code;
    } else {
        p->head.data.roomPrev = kOutOfRoomList;
        p->head.data.roomNext = kOutOfRoomList;
    }
    const uint32_t lastPage = h->headerCopy[kLastData];
    if (lastPage != 0) {
        CacheEntry* last = nullptr;
        const int32_t code = TblPageLoad(h, lastPage, kPhysical, &last);
        if (code != kOk) return code;
        if (last->head.data.kind != kKindData) return kDamaged;
        last->head.data.next = page;
        MarkDirty(last);
    }
    p = TblPageRefind(h, p, page, kPhysical);
    if (p == nullptr) return kReadFailed;
    p->head.data.prev = lastPage;
    MarkDirty(p);
    h->headerCopy[kLastData] = page;
    if (h->headerCopy[kFirstData] == 0) h->headerCopy[kFirstData] = page;
    *address = MakeAddress(page, 0);
    return kOk;
}

int32_t InsertLocked(TblHandle* h, const void* record, Progress* progress) {
    h->currentStamp[0] = platform::UnixSeconds();
    h->currentStamp[1] = h->headerCopy[kChangeCounter];
    KeyValues values;
    TblKeyValues(h, record, values);
    Positions positions{};
    int32_t code = TblFindAll(h, positions, values, nullptr, 0);
    if (code != kOk) return code;

    uint32_t address = 0;
    code = ChooseSlot(h, progress, &address);
    if (code != kOk) return code;
    progress->tableChanged = true;
    code = TblRecordWrite(h, address, record);
    if (code == kOk) code = TblEntriesInsert(h, positions, values, nullptr, address);
    if (code != kOk) return code;

    const int32_t k = h->currentKey;
    code = Complete(h, +1);
    if (code != kOk) return code;
    h->currentRecord = address;
    if (k >= 0 && k < static_cast<int32_t>(h->definition.keyCount)) {
        h->currentPosition = positions[k];
        std::memcpy(h->currentKeyValue, values[k], kKeyValueSize);
    } else {
        h->currentPosition = address;
    }
    return kOk;
}

int32_t UpdateLocked(TblHandle* h, const void* record, Progress* progress) {
    uint8_t buffer[kDataRoom];
    WipeRecordOnExit wipeOld(buffer, h);
    const uint8_t* old = nullptr;
    int32_t code = RefindCurrent(h, buffer, &old);
    if (old != buffer) wipeOld.Spare();
    if (code != kOk) return code;

    // Only the keys whose values change are worked on. New values carry
    // the old stamp: an update keeps it.
    int16_t changed[kMaxKeys];
    if (!TblKeysChanged(h, record, old, changed)) {
        // No entry moves: the record's slot is the whole change.
        progress->tableChanged = true;
        code = TblRecordWrite(h, h->currentRecord, record);
        return code == kOk ? Complete(h, 0) : code;
    }
    KeyValues newValues;
    KeyValues oldValues;
    TblKeyValues(h, record, newValues, changed);
    TblKeyValues(h, old, oldValues, changed);
    Positions positions{};
    code = TblFindAll(h, positions, newValues, changed, 0);
    if (code == kOk) code = TblFindAll(h, positions, oldValues, changed, 1);
    if (code != kOk) return code;

    progress->cacheTouched = true;
    progress->tableChanged = true;
    const uint32_t address = h->currentRecord;
    code = TblEntriesDelete(h, positions, changed);
    if (code != kOk) return code;
    // Counted out for now, so that a key that lost its only page is empty
    // for the insertion below.
    h->headerCopy[kRecordCount] -= 1;
    code = TblRecordWrite(h, address, record);
    if (code == kOk) code = TblFindAll(h, positions, newValues, changed, 0);
    if (code == kOk) code = TblEntriesInsert(h, positions, newValues, changed, address);
    if (code == kOk) {
        h->headerCopy[kRecordCount] += 1;
        code = Complete(h, 0);
    }
    if (code != kOk) return code;

    const int32_t k = h->currentKey;
    if (k >= 0 && k < static_cast<int32_t>(kMaxKeys) && changed[k] != 0) {
        h->currentPosition = positions[k];
        std::memcpy(h->currentKeyValue, newValues[k], kKeyValueSize);
    }
    return kOk;
}

int32_t DeleteLocked(TblHandle* h, Progress* progress) {
    uint8_t buffer[kDataRoom];
    WipeRecordOnExit wipeOld(buffer, h);
    const uint8_t* old = nullptr;
    int32_t code = RefindCurrent(h, buffer, &old);
    if (old != buffer) wipeOld.Spare();
    if (code != kOk) return code;
    KeyValues values;
    TblKeyValues(h, old, values);
    Positions positions{};
    code = TblFindAll(h, positions, values, nullptr, 1);
    if (code != kOk) return code;
    const uint32_t address = h->currentRecord;
    CacheEntry* page = nullptr;
    code = TblPageLoad(h, AddressPage(address), kPhysical, &page);
    if (code != kOk) return code;
    if (page->head.data.kind != kKindData) return kDamaged;

    progress->cacheTouched = true;
    progress->tableChanged = true;
    code = TblSlotRemove(h, page, address, true);
    if (code == kOk) code = TblEntriesDelete(h, positions, nullptr);
    if (code == kOk) code = Complete(h, -1);
    if (code != kOk) return code;
    // Key and key value stay: stepping goes on from the deleted record's place.
    h->currentPosition = 0;
    h->currentRecord = 0;
    return kOk;
}

}  // namespace

int32_t TblInsert(TblHandle* h, const void* record, TblStatus* st) {
    return Modify(h, record, true, st, [&](Progress* progress) {
        // Every failed insert drops its cache and view, even before a change.
        progress->cacheTouched = true;
        return InsertLocked(h, record, progress);
    });
}

int32_t TblUpdate(TblHandle* h, const void* record, TblStatus* st) {
    return Modify(h, record, true, st, [&](Progress* progress) { return UpdateLocked(h, record, progress); });
}

int32_t TblDelete(TblHandle* h, TblStatus* st) {
    return Modify(h, nullptr, false, st, [&](Progress* progress) { return DeleteLocked(h, progress); });
}

}  // namespace quor::tbl
