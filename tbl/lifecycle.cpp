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

#include "tbl/index.h"
#include "tbl/view.h"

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
        code = TblWriteNoisePage(f, words[0], words[1], i, i < pages ? i + 1 : 0, area);
        if (code != kOk) return code;
    }
    return kOk;
}

}  // namespace

namespace {

// The name a new table is built under: a temporary beside it
// (platform::FileCreateTemporary), in the table's folder so that putting it
// in place stays one step.
constexpr uint32_t kTempRoom = 1024;

bool CreateTemp(char (&temp)[kTempRoom], const char* name, platform::FileId* f) {
    return platform::FileCreateTemporary(name, platform::Share::Exclusive, temp, kTempRoom, f) ==
           platform::OpenError::None;
}

// What refuses a create before any file is touched: kNotStarted,
// kCreateFailed or kDamaged.
int32_t CreateRefusal(const TblDef* def, const char* name, const TblStatus* st) {
    if (!TblStarted(st)) return kNotStarted;
    if (TblSettings().readOnly != 0) return kCreateFailed;
    if (def == nullptr || def->recordLength > kMaxRecordLength) return kDamaged;
    return name == nullptr ? kCreateFailed : kOk;
}

// Writes the whole new table to f and puts it to the disk.
int32_t WriteTempTable(platform::FileId f, const TblDef* def, const uint8_t* fileKey) {
    int32_t code;
    {
        SpinGuard spin;
        code = WriteNewTable(f, def, fileKey);
    }
    if (code == kOk && !platform::FileFlush(f)) code = kWriteFailed;
    return code;
}

}  // namespace

// A new table is built whole under a temporary name and only then given its
// name, and only if that name is still free: no other opener ever meets a
// table half made, and an existing file is never touched (kCreateFailed).
int32_t TblCreate(const TblDef* def, const char* name, const uint8_t* fileKey, TblStatus* st) {
    if (const int32_t refused = CreateRefusal(def, name, st); refused != kOk) return TblRecordCode(st, refused);

    char temp[kTempRoom];
    platform::FileId f = 0;
    if (!CreateTemp(temp, name, &f)) return TblRecordCode(st, kCreateFailed);
    int32_t code = WriteTempTable(f, def, fileKey);
    platform::FileClose(f);
    if (code == kOk && !platform::FilePlaceNew(temp, name)) code = kCreateFailed;
    if (code != kOk) platform::FileDelete(temp);
    return TblRecordCode(st, code);
}

namespace {

bool AllZero(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

// Whether the file H holds keeps nothing a table could lose: it is empty;
// shorter than a header and either all zeros or the start of a header; a
// zero header page with at most one page after it; or this table's header
// (signature and marker under H's file key) with no change ever made.
bool HoldsNothing(const TblHandle* h) {
    uint32_t size = 0;
    if (!platform::FileLength(h->file, &size)) return false;
    if (size == 0) return true;
    HeaderPage header;
    auto* bytes = reinterpret_cast<uint8_t*>(&header);
    const uint32_t n = size < kPageSize ? size : kPageSize;
    if (platform::FileReadAt(h->file, 0, bytes, n) != static_cast<int32_t>(n)) return false;
    if (AllZero(bytes, n)) return size <= 2 * kPageSize;
    if (size < kPageSize) return std::memcmp(bytes, kSignature, n < sizeof kSignature ? n : sizeof kSignature) == 0;
    return TblHeaderIdentify(h) == kOk && header.live.recordCount == 0 && header.live.changeCounter == 0;
}

}  // namespace

int32_t TblRecreate(const TblDef* def, const char* name, const uint8_t* fileKey, TblStatus* st) {
    if (const int32_t refused = CreateRefusal(def, name, st); refused != kOk) return TblRecordCode(st, refused);

    // Held exclusively from the look to the replace: nobody else has it open.
    platform::FileId old = 0;
    if (platform::FileOpen(name, platform::Access::ReadWrite, platform::Share::Exclusive, &old) !=
        platform::OpenError::None) {
        return TblRecordCode(st, kOpenFailed);
    }
    TblHandle probe{};
    platform::WipeOnExit<TblHandle> wipeProbe(probe);   // holds the scramble words
    probe.file = old;
    TblScrambleWords(fileKey, probe.scrambleWords);
    char temp[kTempRoom];
    platform::FileId f = 0;
    if (!HoldsNothing(&probe) || !CreateTemp(temp, name, &f)) {
        platform::FileClose(old);
        return TblRecordCode(st, kCreateFailed);
    }
    int32_t code = WriteTempTable(f, def, fileKey);
    platform::FileClose(f);
    if (code != kOk) {
        platform::FileClose(old);
    } else if (!platform::FileReplaceHeld(old, temp, name)) {
        code = kCreateFailed;
    }
    if (code != kOk) platform::FileDelete(temp);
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
            TblDirectoryForget(h);
        }
        TblLockClose(h);
        platform::FileClose(h->file);
        h->file = 0;
    }
    if (h->openFlag != 0) Unlink(h, st);
}

namespace {

// Checks the header and links H. In read-only mode no share keeps writers
// out meanwhile: the header counts only when read between two looks that
// find the writer flag clear and the change counter the same; else it is
// read again, until the guard's time limit (then kTimeout).
int32_t CheckHeader(TblHandle* h, TblStatus* st) {
    uint32_t deadline = 0;
    for (uint32_t attempt = 1;; ++attempt) {
        {
            SpinGuard spin;
            const bool readOnly = TblReadOnly();
            uint32_t before = 0;
            uint32_t after = 0;
            if (!readOnly || TblHeaderQuiet(h, &before)) {
                const int32_t code = TblHeaderCheck(h, false, nullptr, TblWorkArea());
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
