// Engine lifecycle: starting and stopping a status record, creating, erasing,
// opening and closing tables, and what a handle reports about its table.
//
// A status record is stopped (started 0) until TblStart, which needs the
// cache; TblStop closes every handle of its open list. A handle is closed
// (file 0, unlinked) until TblOpen succeeds, open and linked until TblClose.
//
//   state            call        next state
//   handle closed    TblOpen     open, linked at the head of the open list
//                                (closed again on any failure)
//   handle open      TblClose    closed: pages dropped unwritten, unlinked
//   status started   TblStop     stopped, its open list empty
#include "tbl/tbl.h"

namespace quor::tbl {

namespace {

TblStatus g_status{};

// Upper bound of the open-list walk of TblStop: a list damaged by its host
// cannot make it loop.
constexpr uint32_t kMaxOpenHandles = 65536;

void Unlink(TblHandle* h, TblStatus* st) {
    if (h->previous != nullptr) {
        h->previous->next = h->next;
    } else if (st->openList == h) {
        st->openList = h->next;
    }
    if (h->next != nullptr) h->next->previous = h->previous;
    h->next = nullptr;
    h->previous = nullptr;
    h->openFlag = 0;
}

bool Listed(const TblHandle* h, const TblStatus* st) {
    const TblHandle* e = st->openList;
    for (uint32_t n = 0; e != nullptr && n < kMaxOpenHandles; ++n, e = e->next) {
        if (e == h) return true;
    }
    return false;
}

}  // namespace

bool TblHandleOpen(const TblHandle* h, const TblStatus* st) {
    return h != nullptr && TblIsOpen(h) && Listed(h, st);
}

TblStatus* TblStatusOf(TblStatus* st) { return st != nullptr ? st : &g_status; }

int32_t TblStart(TblStatus* st) {
    if (TblStarted(st)) return TblRecordCode(st, kOk);
    if (!TblCacheOn()) return TblRecordCode(st, kNoCache);
    st->openList = nullptr;
    st->started = 1;
    return TblRecordCode(st, kOk);
}

void TblStop(TblStatus* st) {
    if (!TblStarted(st)) return;
    for (uint32_t n = 0; st->openList != nullptr && n < kMaxOpenHandles; ++n) {
        TblHandle* h = st->openList;
        TblClose(h, st);
        if (st->openList == h) st->openList = h->next;   // a head without its open flag
    }
    st->openList = nullptr;
    st->started = 0;
}

int32_t TblErase(const char* name) {
    if (name == nullptr) return -1;
    return platform::FileDelete(name) ? 0 : -1;
}

namespace {

// Steps of TblCreate after the file exists, under the spin lock.
int32_t WriteNewTable(platform::FileId f, const TblDef* def, const uint8_t* fileKey) {
    uint16_t words[2];
    platform::WipeOnExit<uint16_t[2]> wipeWords(words);   // derived from the file key
    TblScrambleWords(fileKey, words);
    uint8_t* area = TblWorkArea();
    int32_t code = TblBuildHeader(def, words[0], words[1], area);
    if (code != kOk) return code;
    auto* header = reinterpret_cast<HeaderPage*>(area);
    const uint32_t pages = def->freePages;
    header->live.pageCount = pages;
    header->live.freeHead = pages > 0 ? 1 : 0;
    if (platform::FileWriteAt(f, 0, area, kPageSize) != static_cast<int32_t>(kPageSize)) {
        return kWriteFailed;
    }
    for (uint32_t i = 1; i <= pages; ++i) {
        code = TblWriteNoisePage(f, words[0], words[1], i, i < pages ? i + 1 : 0);
        if (code != kOk) return code;
    }
    return kOk;
}

}  // namespace

int32_t TblCreate(const TblDef* def, const char* name, const uint8_t* fileKey, TblStatus* st) {
    if (!TblStarted(st)) return TblRecordCode(st, kNotStarted);
    if (TblSettings().readOnly != 0) return TblRecordCode(st, kCreateFailed);
    if (def == nullptr || def->recordLength > kMaxRecordLength) return TblRecordCode(st, kDamaged);
    if (name == nullptr) return TblRecordCode(st, kCreateFailed);

    platform::FileId f = 0;
    if (platform::FileCreateNew(name, platform::Share::Exclusive, &f) != platform::OpenError::None) {
        return TblRecordCode(st, kCreateFailed);
    }
    int32_t code;
    {
        SpinGuard spin;
        code = WriteNewTable(f, def, fileKey);
    }
    platform::FileClose(f);
    if (code != kOk) platform::FileDelete(name);
    return TblRecordCode(st, code);
}

void TblHandleLink(TblHandle* h, TblStatus* st) {
    h->previous = nullptr;
    h->next = st->openList;
    if (st->openList != nullptr) st->openList->previous = h;
    st->openList = h;
    h->currentKey = kPhysical;
    h->openFlag = 1;
    TblPageDrop(h, -1);
}

void TblHandleClose(TblHandle* h, TblStatus* st) {
    if (TblIsOpen(h)) {
        {
            SpinGuard spin;
            TblPageDrop(h, -1);
            TblViewRelease(h);
        }
        platform::FileClose(h->file);
        h->file = 0;
    }
    if (h->openFlag != 0) Unlink(h, st);
}

namespace {

// Checks the header and links H. In read-only mode no share keeps writers
// out meanwhile: the header counts only when read between two looks that
// find the writer flag clear and the change counter the same; else it is
// read again, until the guard's time limit (then 18).
int32_t CheckHeader(TblHandle* h, TblStatus* st) {
    uint32_t deadline = 0;
    for (uint32_t attempt = 1;; ++attempt) {
        {
            SpinGuard spin;
            const bool readOnly = TblReadOnly();
            uint32_t before = 0;
            uint32_t after = 0;
            if (!readOnly || TblHeaderQuiet(h, &before)) {
                const int32_t code = TblHeaderCheck(h, false, nullptr);
                if (!readOnly || (TblHeaderQuiet(h, &after) && after == before)) {
                    if (code == kOk) TblHandleLink(h, st);
                    return code;
                }
            }
        }
        if (attempt == 1) deadline = platform::UnixSeconds() + TblCheckedLimit();
        if (platform::UnixSeconds() > deadline) return kTimeout;
        platform::Pause(TblCheckedPause());
    }
}

}  // namespace

int32_t TblOpen(TblHandle* h, const char* name, const uint8_t* fileKey, TblStatus* st) {
    if (!TblStarted(st)) return TblRecordCode(st, kNotStarted);
    // Zeroing a handle still in the list would loop the list on itself and
    // leak its descriptor: an open handle must be closed first.
    if (Listed(h, st)) return TblRecordCode(st, kOpenFailed);
    std::memset(h, 0, sizeof *h);
    TblScrambleWords(fileKey, h->scrambleWords);
    if (name == nullptr) return TblRecordCode(st, kOpenFailed);

    const auto access = TblSettings().readOnly != 0 ? platform::Access::Read : platform::Access::ReadWrite;
    platform::FileId f = 0;
    if (platform::FileOpen(name, access, platform::Share::Shared, &f) != platform::OpenError::None || f <= 0) {
        return TblRecordCode(st, kOpenFailed);
    }
    h->file = f;

    int32_t code = TblHeaderIdentify(h);
    if (code == kOk) code = TblLockShared(h);
    if (code != kOk) {
        TblHandleClose(h, st);
        return TblRecordCode(st, code);
    }
    code = CheckHeader(h, st);
    const int32_t released = TblUnlockShared(h);
    if (code == kOk) code = released;
    if (code != kOk) {
        TblHandleClose(h, st);
        return TblRecordCode(st, code);
    }
    return TblRecordCode(st, kOk);
}

int32_t TblClose(TblHandle* h, TblStatus* st) {
    if (!TblStarted(st)) return TblRecordCode(st, kNotStarted);
    if (Listed(h, st)) {
        TblHandleClose(h, st);
    } else if (TblIsOpen(h) || h->openFlag != 0) {
        return TblRecordCode(st, kNotOpen);   // never opened here: its links and descriptor are not ours
    }
    return kOk;
}

int32_t TblStat(TblHandle* h, TblDef* out, TblStatus* st) {
    if (!TblStarted(st)) return TblRecordCode(st, kNotStarted);
    std::memcpy(out, &h->definition, sizeof *out);
    out->freePages = 0;
    return TblRecordCode(st, kOk);
}

int32_t TblNumRec(TblHandle* h, TblStatus* st) {
    if (!TblStarted(st)) {
        TblRecordCode(st, kNotStarted);
        return -1;
    }
    if (!TblHandleOpen(h, st)) {
        TblRecordCode(st, kNotOpen);
        return -1;
    }
    uint8_t bytes[4];
    if (platform::FileReadAt(h->file, kLiveOffset, bytes, 4) != 4) {
        TblRecordCode(st, kReadFailed);
        return -1;
    }
    TblRecordCode(st, kOk);
    return static_cast<int32_t>(Load32(bytes));
}

}  // namespace quor::tbl
