// The room list of the data pages (those with a free slot, the one that
// last gained room first) and the removal of a record's slot (index.h).
#include "tbl/index.h"

namespace quor::tbl {

namespace {

// A data page reached through a list or a record address.
int32_t LoadData(TblHandle* h, uint32_t page, CacheEntry** out) {
    const int32_t code = TblPageLoad(h, page, kPhysical, out);
    if (code != kOk) return code;
    if (!IsNullPage(*out) && (*out)->head.data.kind != kKindData) return kDamaged;
    return kOk;
}

}  // namespace

int32_t TblRoomPush(TblHandle* h, CacheEntry* page) {
    const uint32_t self = page->page;
    const uint32_t headPage = h->headerCopy[kRoomHead];
    if (headPage == self) return kDamaged;
    CacheEntry* head = nullptr;
    const int32_t code = LoadData(h, headPage, &head);
    if (code != kOk) return code;
    page = TblPageRefind(h, page, self, kPhysical);
    if (page == nullptr) return kReadFailed;
    page->head.data.roomNext = headPage;
    page->head.data.roomPrev = 0;
    MarkDirty(page);
    if (!IsNullPage(head)) {
        head->head.data.roomPrev = self;
        MarkDirty(head);
    }
    h->headerCopy[kRoomHead] = self;
    return kOk;
}

int32_t TblRoomRemove(TblHandle* h, CacheEntry* page) {
    const uint32_t self = page->page;
    const uint32_t nextPage = page->head.data.roomNext;
    const uint32_t prevPage = page->head.data.roomPrev;
    if (nextPage == kOutOfRoomList || prevPage == kOutOfRoomList) return kDamaged;
    CacheEntry* a = nullptr;
    CacheEntry* b = nullptr;
    int32_t code = LoadData(h, nextPage, &a);
    if (code == kOk) code = LoadData(h, prevPage, &b);
    if (code != kOk) return code;
    a = TblPageRefind(h, a, nextPage, kPhysical);
    page = TblPageRefind(h, page, self, kPhysical);
    if (a == nullptr || page == nullptr) return kReadFailed;
    if (!IsNullPage(a)) {
        a->head.data.roomPrev = prevPage;
        MarkDirty(a);
    }
    if (!IsNullPage(b)) {
        b->head.data.roomNext = nextPage;
        MarkDirty(b);
    } else {
        h->headerCopy[kRoomHead] = nextPage;
    }
    page->head.data.roomPrev = kOutOfRoomList;
    page->head.data.roomNext = kOutOfRoomList;
    MarkDirty(page);
    return kOk;
}

int32_t TblSlotRemove(TblHandle* h, CacheEntry* page, uint32_t address, bool indexUpdate) {
    const uint32_t self = page->page;
    const uint32_t slot = AddressSlot(address);
    const uint32_t count = page->head.data.count;
    if (AddressPage(address) != self || count == 0 || slot >= count) return kDamaged;
    const uint32_t c = count - 1;
    page->head.data.count = static_cast<uint16_t>(c);
    MarkDirty(page);
    int32_t code = kOk;
    if (c == 0) {
        if (h->slotsPerPage > 1) code = TblRoomRemove(h, page);
        if (code != kOk) return code;
        page = TblPageRefind(h, page, self, kPhysical);
        if (page == nullptr) return kReadFailed;
        return TblPageFree(h, page);
    }
    if (c + 1 == h->slotsPerPage) {
        code = TblRoomPush(h, page);
        if (code != kOk) return code;
    }
    if (slot == c) return kOk;

    // The page's last record moves into the freed slot, keeping its stamp.
    uint8_t record[kDataRoom];
    const uint32_t from = MakeAddress(self, c);
    code = TblRecordRead(h, from, record);
    Positions positions{};
    if (code == kOk && indexUpdate) {
        KeyValues values;
        TblKeyValues(h, record, values);
        code = TblFindAll(h, positions, values, nullptr, 1);
    }
    if (code == kOk) code = TblRecordWrite(h, address, record);
    if (code == kOk && indexUpdate) code = TblEntriesRetarget(h, positions, address);
    platform::Wipe(record, h->definition.recordLength);
    return code;
}

}  // namespace quor::tbl
