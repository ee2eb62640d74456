// Views of the open tables' files: page and record reads and writes that a
// view covers are copies from and to memory, with no system call; what lies
// beyond a view (pages added since it was made) is read and written with
// positioned I/O.
//
// The views live in a module-wide table keyed by file, since the handle is
// the host's record; the spin lock guards the table and every access through
// a view, so a view is never remade while a read uses it. A handle has at
// most one view, made by the first read or change that wants one, released
// when the handle closes. A view covers at most the file's length, which no
// opener makes shorter while a handle is open (only a rebuild does, on a
// file it holds alone), so a store through a view never lands beyond the
// file's end; a file that grows is written at its end with positioned
// writes, and the view grows over the new pages (in its room where the
// system gives one, else when it is next remade).
//
// Writes through a writable view keep the order of positioned writes: each
// is fenced after every earlier write (FileViewWrite), and stores into a
// shared mapping are in the file as soon as they are made, as a positioned
// write is: a writer killed after a store has written it. A full disk
// cannot fail a store (see platform.h for why the view is made writable
// only where that holds).
#include "tbl/view.h"

#include "tbl/cache.h"
#include "tbl/lock.h"

namespace quor::tbl {

namespace {

struct ViewSlot {
    platform::FileId file;     // 0 = free
    platform::FileView view;
    uint32_t wanted;           // bytes asked for at the last remaking: the view's room
    uint32_t grown;            // bytes last asked of FileGrowView since then
};

// More tables than this open at once read beyond these views from the file.
constexpr uint32_t kViewSlots = 64;
ViewSlot g_views[kViewSlots];
uint32_t g_lastSlot = 0;
uint32_t g_slotsUsed = 0;   // no search while no handle has a view

ViewSlot* SlotOf(platform::FileId f) {
    if (g_views[g_lastSlot].file == f) return &g_views[g_lastSlot];
    if (g_slotsUsed == 0) return nullptr;
    for (uint32_t i = 0; i < kViewSlots; ++i) {
        if (g_views[i].file == f) {
            g_lastSlot = i;
            return &g_views[i];
        }
    }
    return nullptr;
}

ViewSlot* FreeSlot() {
    for (ViewSlot& s : g_views)
        if (s.file == 0) return &s;
    return nullptr;
}

// Bytes of H's file that its view should cover: the header and H's pages.
uint32_t Needed(const TblHandle* h) {
    const uint64_t bytes = (uint64_t{TblReachablePages(h)} + 1) * kPageSize;
    return bytes > 0xFFFFF000u ? 0xFFFFF000u : static_cast<uint32_t>(bytes);
}

}  // namespace

const platform::FileView* TblViewOf(const TblHandle* h) {
    ViewSlot* s = SlotOf(h->file);
    return s != nullptr && s->view.base != nullptr ? &s->view : nullptr;
}

void TblViewEnsure(TblHandle* h) {
    ViewSlot* s = SlotOf(h->file);
    const uint32_t need = Needed(h);
    if (s != nullptr && need <= s->view.length) return;
    if (s != nullptr && need <= s->wanted) {
        // Pages added since the view was made are shown in its room where
        // the system can (asked once for each page count), else read and
        // written with positioned I/O until the file has grown by an eighth.
        if (need > s->grown) {
            s->grown = need;
            platform::FileGrowView(h->file, need, &s->view);
        }
        return;
    }
    if (s == nullptr) {
        s = FreeSlot();
        if (s == nullptr) return;
        *s = ViewSlot{h->file, {}, 0, 0};
        ++g_slotsUsed;
    }
    // Remade only when the file grew by an eighth, which maps its pages
    // anew; the room takes the growth until then.
    s->wanted = need + need / 8;
    if (s->wanted < need) s->wanted = need;
    s->grown = 0;
    uint32_t length = 0;
    if (!platform::FileLength(h->file, &length)) return;
    length -= length % kPageSize;
    if (length > need) length = need;
    if (length <= s->view.length) return;
    platform::FileUnmapView(&s->view);
    // Read-only mode opens tables for reading: their views stay read-only.
    const auto access = TblSettings().readOnly != 0 ? platform::Access::Read : platform::Access::ReadWrite;
    platform::FileMapView(h->file, length, s->wanted, access, &s->view);
}

void TblViewRelease(const TblHandle* h) {
    ViewSlot* s = SlotOf(h->file);
    if (s == nullptr) return;
    platform::FileUnmapView(&s->view);
    *s = ViewSlot{};
    --g_slotsUsed;
}

bool TblReadExactly(const TblHandle* h, uint32_t offset, void* buffer, uint32_t length) {
    const platform::FileView* v = TblViewOf(h);
    if (v != nullptr) {
        const int32_t got = platform::FileViewRead(*v, offset, buffer, length);
        if (got != 0) return got == static_cast<int32_t>(length);
    }
    return platform::FileReadAt(h->file, offset, buffer, length) == static_cast<int32_t>(length);
}

namespace {

// Header words (the lock word, the change counter) are loaded whole by
// readers that hold no lock: through a view they are stored whole too.
bool Write(const TblHandle* h, uint32_t offset, const void* bytes, uint32_t length, bool words) {
    const platform::FileView* v = TblViewOf(h);
    if (v != nullptr) {
        const int32_t put = words ? platform::FileViewWriteWords(*v, offset, bytes, length)
                                  : platform::FileViewWrite(*v, offset, bytes, length);
        if (put != 0) return put == static_cast<int32_t>(length);
    }
    return platform::FileWriteAt(h->file, offset, bytes, length) == static_cast<int32_t>(length);
}

}  // namespace

bool TblWriteExactly(const TblHandle* h, uint32_t offset, const void* bytes, uint32_t length) {
    return Write(h, offset, bytes, length, false);
}

bool TblWriteWords(const TblHandle* h, uint32_t offset, const void* bytes, uint32_t length) {
    return Write(h, offset, bytes, length, true);
}

bool TblWriteWhole(const TblHandle* h, uint32_t offset, const void* bytes, uint32_t length) {
    __atomic_thread_fence(__ATOMIC_RELEASE);   // after the stores before it
    return platform::FileWriteAt(h->file, offset, bytes, length) == static_cast<int32_t>(length);
}

bool TblViewStores(const TblHandle* h, uint32_t offset, uint32_t length) {
    const platform::FileView* v = TblViewOf(h);
    return v != nullptr && v->writable && offset <= v->length && length <= v->length - offset;
}

bool TblHeaderWrite(const TblHandle* h, uint32_t offset, const void* bytes, uint32_t length) {
    SpinGuard spin;
    return TblHeaderWriteHeld(h, offset, bytes, length);
}

bool TblHeaderWriteHeld(const TblHandle* h, uint32_t offset, const void* bytes, uint32_t length) {
    return Write(h, offset, bytes, length, true);
}

int32_t TblHeaderWriteLiveHeld(TblHandle* h) {
    HeaderLive live;
    TblGiveLive(h, &live);
    return Write(h, kLiveOffset, &live, sizeof live, true) ? kOk : kWriteFailed;
}

int32_t TblHeaderWriteLive(TblHandle* h) {
    SpinGuard spin;
    return TblHeaderWriteLiveHeld(h);
}

}  // namespace quor::tbl
