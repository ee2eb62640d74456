// The index: per key, the key pages that hold (key value, record address)
// entries in key order, and the data pages' lists. Search over it
// (search.cpp), the entries of a record in every key (entries.cpp), the
// weight-balanced page tree of each key (tree.cpp), page allocation and the
// page lists (pages.cpp), and the room list and slots of the data pages
// (room.cpp).
//
// Shape of one key:
//   - key pages in a doubly linked list in key order (header: first, last);
//   - the same pages in a binary tree over their key ranges (header: root)
//     whose in-order sequence is the list order;
//   - every page's balance (pages right minus pages left) within -1..1 after
//     each completed operation.
// Data pages form one list in physical order (header: first, last data
// page); those with a free slot form the room list (header: room head).
//
// Every call here requires the spin lock and H's view made current by a file
// lock or a checked read (lock.h); the changing ones (entries, pages, tree,
// room list) require that no other opener works on the table meanwhile (the
// writer flag, local mode, or a file held alone as by a reindex). Every page read is hostile (tbl.h,
// rule 3): pages are loaded through TblPageLoad with their kind, key and
// capacity checked, every link relied on is checked, and every walk is
// bounded by the file's page count; damage returns kDamaged, never a crash.
// A changing call that fails leaves its changes in dirty cache entries,
// possibly half made: the caller drops them (TblPageDrop) and reloads H's
// view, or keeps the writer flag when the file was already written.
#pragma once

#include "tbl/cache.h"

namespace quor::tbl {

// ===========================================================================
// Search (search.cpp)
// ===========================================================================

// Cursor of one search.
struct TblCursor {
    uint32_t position;   // key page * 4096 + entry, or the record address in physical order
    uint32_t record;     // record address of the entry
    CacheEntry* page;    // header entry of the page
    uint8_t keyValue[kKeyValueSize];
    int32_t match;       // -1 nothing found, 0 equal / at position, 1 nearest in direction
};

// Finds in key `key` the entry equal to `value` (comparison form), or with
// `position` != 0 the entry at that position (a record address for
// kPhysical). With direction +1 / -1 and no equal entry, the nearest entry
// above / below; with direction 0 only an equal one. kOk with c->match set
// (-1 for an empty table, nothing in that direction, or a physical address
// outside the file's slots); kBadKeyNumber for a value search in physical
// order; kDamaged or kReadFailed from the pages.
int32_t TblLocate(TblHandle* h, TblCursor* c, uint32_t position, const uint8_t* value,
                  int32_t key, int32_t direction);
// Moves the cursor of a located entry one entry on in `direction` (+1 / -1),
// across pages along the list: kOk; kNotFound past either end; kDamaged or
// kReadFailed from the pages.
int32_t TblStep(TblHandle* h, TblCursor* c, int32_t key, int32_t direction);

// What to fetch: by `value` (key >= 0, comparison form, kKeyValueSize
// bytes) or at `position` (position != 0: an entry position, or a record
// address for kPhysical). Direction 0 takes the equal entry; +1 / -1 the
// next entry above / below, or the equal one itself with `orEqual`.
struct TblFetchRequest {
    const uint8_t* value = nullptr;
    uint32_t position = 0;
    int32_t key = kPhysical;
    int32_t direction = 0;
    bool orEqual = false;
};
// Locates as TblLocate (stepping past an equal entry unless orEqual) and
// reads the record found into `record` (null: only its stamp). On kOk, H's
// current key, key value (key >= 0), position, record and stamp name the
// entry found. kNotFound when there is none; kDamaged for an entry naming no
// slot of the file (H unchanged); TblLocate's, TblStep's and
// TblRecordRead's codes otherwise.
int32_t TblFetch(TblHandle* h, void* record, const TblFetchRequest& request);
// TblLocate by value for a search that changes nothing (lookup.cpp): the
// key pages are read in place from H's view when the table is unscrambled
// and the view holds every page met; the cache holds only clean entries
// then (tbl.h, rule 2), so the file shows what it would. It also moves past
// an equal entry (direction != 0 without orEqual) as TblFetch does, so the
// cursor names the entry to take (c->page null). False when it cannot run
// (no view, a scrambled table, the cache off, a page beyond the view):
// nothing is set, the caller locates through the cache. Else true with
// *code kOk (c->match -1 for nothing found) or kDamaged.
bool TblLocateInView(TblHandle* h, TblCursor* c, const uint8_t* value, int32_t key, int32_t direction,
                     bool orEqual, int32_t* code);
// The whole of a search by value on a key without duplicates in one pass
// over H's view (lookup.cpp), under the spin lock: TblLocateInView, the
// record copied from the view, and the checked read's test (lock.cpp,
// invariant 8) before and after, with no reader share; in local mode
// without the test. True with *code set: kOk with H on the entry and the
// record read (as TblFetch), kNotFound, kDamaged or kReadFailed. False
// when the general path must answer (reads under a share, no view, a
// scrambled table, a page or the record beyond the view, a writer met or
// the counter moved): H and the caller's buffer are then as they were.
bool TblLookupInPlace(TblHandle* h, void* record, const uint8_t* value, int32_t key, int32_t direction,
                      bool orEqual, int32_t* code);

// ===========================================================================
// Key page directories (directory.cpp)
// ===========================================================================

// A directory of one key's pages: their page numbers in key order with the
// first four bytes of each page's lowest value, so that a lookup finds its
// page in a few cache lines instead of a descent that waits on one page
// header after another. It is a guess only: the page it names is checked as
// the descent checks a page and must bracket the value, else the descent
// runs. A directory serves one handle, key and state of the table (change
// counter, record and page counts, the view): when any of them moves it is
// emptied, and it is filled again only after as many lookups as it has
// pages, about what filling it costs. The directories are process-wide and
// require the spin lock.
inline constexpr uint32_t kDirectoryPages = 4096;
struct TblDirectory {
    const TblHandle* handle;
    const uint8_t* base;   // the view it was made from
    int32_t file;
    int32_t key;
    uint32_t counter;
    uint32_t records;
    uint32_t pages;        // the file's page count
    uint32_t uses;         // lookups met in this state
    uint32_t size;         // pages listed; 0 while empty
    bool filled;           // a fill ran in this state (one that failed is not retried)
    // Per page: the first four bytes of its lowest and highest value as
    // big-endian numbers, its number and its entry count.
    uint32_t low[kDirectoryPages];
    uint32_t high[kDirectoryPages];
    uint32_t page[kDirectoryPages];
    uint16_t count[kDirectoryPages];
};
// The directory of H's key `key` over the view at `base` for H's present
// state: the one it had, emptied if the state moved, or another one taken
// over. Counts the lookup.
TblDirectory* TblDirectoryOf(const TblHandle* h, int32_t key, const uint8_t* base);
// Whether the directory should be filled now.
bool TblDirectoryDue(const TblHandle* h, const TblDirectory& d);
// The index of the listed page whose lowest value's first four bytes are
// the greatest not above `first`, or -1 (an empty directory, or `first`
// below them all).
int32_t TblDirectoryFind(const TblDirectory& d, uint32_t first);
// Empties and wipes H's directories (the handle closes: they hold parts of
// its key values).
void TblDirectoryForget(const TblHandle* h);

// The step of an ordered scan (tblGetNext / tblGetPrev, direction +1 / -1)
// when it is plain: an unscrambled table, a step on H's page or onto its
// list neighbour, all of it inside H's view, read as one checked read (or
// in local mode). True with *code set (kOk, H on the entry and the record
// read, or kReadFailed); false when the general path must answer, H and
// the buffer then as they were (scan.cpp).
bool TblStepInPlace(TblHandle* h, void* record, int32_t direction, int32_t* code);

// ===========================================================================
// Entries of one record in every key (entries.cpp)
// ===========================================================================

// Per-record arrays over the keys.
using KeyValues = uint8_t[kMaxKeys][kKeyValueSize];
using Positions = uint32_t[kMaxKeys];
// A mask (optional, 4 x i16) picks the keys a call works on: a slot of 0 is
// skipped; null means all keys.

// The record's value of every key in the mask in comparison form, zeros
// after the key length; a duplicates key ends in H's current stamp. A
// segment reaching past the record reads as zeros. Keys outside the mask
// are left as they are.
void TblKeyValues(const TblHandle* h, const void* record, KeyValues out, const int16_t* mask = nullptr);
// Which keys have other values in records A and B under one stamp: changed[k]
// is 1 where a byte of key k's segments differs (comparison form is one to
// one), else 0 (every slot of the mask set). True when any key changed.
bool TblKeysChanged(const TblHandle* h, const void* a, const void* b, int16_t changed[kMaxKeys]);
// For every key in the mask, where `values[k]` stands or would stand:
// positions[k] is the first entry not below it (0: after the key's last
// entry). With expectPresent 0 an equal entry is kDuplicate; otherwise a
// missing one is kDamaged. TblLocate's codes otherwise.
int32_t TblFindAll(TblHandle* h, Positions positions, const KeyValues values,
                   const int16_t* mask, int32_t expectPresent);
// Puts the entry (values[k], address) into every key in the mask before the
// entry at positions[k] as TblFindAll gave it; positions[k] receives the new
// entry's position. A full page shares its entries with a list neighbour,
// or a new page is hung into the tree. kOk; kWriteFailed when no page could
// be added; kNoCache when the work stack overflowed; kDamaged or
// kReadFailed from the pages.
int32_t TblEntriesInsert(TblHandle* h, Positions positions, const KeyValues values,
                         const int16_t* mask, uint32_t address);
// Removes the entry at positions[k] from every key in the mask; a page that
// loses its last entry leaves the tree and goes to the free list. kOk;
// kNoCache, kDamaged or kReadFailed.
int32_t TblEntriesDelete(TblHandle* h, const Positions positions, const int16_t* mask);
// Sets the record address of the entry at positions[k] in every key to
// `address` (a record moved to another slot): kOk, kDamaged or kReadFailed.
int32_t TblEntriesRetarget(TblHandle* h, const Positions positions, uint32_t address);

// ===========================================================================
// Pages and lists (pages.cpp)
// ===========================================================================

// A fresh page for key k (kPhysical: a data page): the free list's head, or
// a page added at the end of the file (written as noise at once, H's page
// count grown). Header zeroed, kind set, dirty. Null when no page could be
// added or read, or when the free list's head is not a free page.
CacheEntry* TblPageAlloc(TblHandle* h, int32_t key);
// Takes a page out of its list (the data list, or its key's list) and puts
// it at the head of the free list, header zeroed. Requires a key page out of
// the tree (TblTreeUnhang) and a data page out of the room list. kOk;
// kDamaged for the null page or list neighbours of another kind; kReadFailed.
int32_t TblPageFree(TblHandle* h, CacheEntry* page);
// Makes x and y neighbours in key's list (kPhysical or a data page: the
// data list): x just before y for kSideLeft, just after it for kSideRight.
// The null page on either side stands for the list's end, which is then set
// in H's header copy. Marks both dirty; cannot fail.
void TblListLink(TblHandle* h, CacheEntry* x, CacheEntry* y, int32_t key, int32_t side);

// ===========================================================================
// The page tree of a key (tree.cpp)
// ===========================================================================

// Hangs x under y on `side` (kSideLeft / kSideRight): x's parent, side and
// key number set, y's child link set (to 0 when x is the null page). With y
// the null page, x becomes the key's root. Marks both dirty; cannot fail.
void TblTreeAttach(TblHandle* h, CacheEntry* x, CacheEntry* y, int32_t key, int32_t side);
// Hangs the new key page Q next to the full page P: as P's missing child,
// or under P's in-order neighbour on the lighter side, and links it into the
// key's list; *F tells whether Q follows P (1) or precedes it (0). The
// work stack is left holding the +1 that TblTreeBalance then applies. kOk;
// kNoCache, kDamaged or kReadFailed.
int32_t TblTreeHang(TblHandle* h, int32_t key, uint32_t pPage, uint32_t qPage, int32_t* F);
// Takes key page P (about to lose its only entry) out of the key's tree: its
// in-order neighbour on the heavier side takes its place. The work stack is
// left holding the -1s that TblTreeBalance then applies. kOk; kNoCache,
// kDamaged or kReadFailed.
int32_t TblTreeUnhang(TblHandle* h, int32_t key, CacheEntry* p);
// Runs the work stack until it is empty, bringing every balance on the way
// back within -1..1 by migrations. kOk; kNoCache when the stack overflowed;
// kDamaged for inconsistent links or a walk beyond what the file can hold;
// kReadFailed.
int32_t TblTreeBalance(TblHandle* h, int32_t key);

// ===========================================================================
// Room list and slots of the data pages (room.cpp)
// ===========================================================================

// Puts a data page with a free slot at the head of the room list: kOk;
// kDamaged when it is the head already or the head is no data page;
// kReadFailed.
int32_t TblRoomPush(TblHandle* h, CacheEntry* page);
// Takes a listed data page out of the room list (marked as not listed):
// kOk; kDamaged for a page not listed or neighbours that are no data pages;
// kReadFailed.
int32_t TblRoomRemove(TblHandle* h, CacheEntry* page);
// Frees the slot at `address` of data page `page`: the page's last record
// moves into it (its entries retargeted when indexUpdate), a page that was
// full joins the room list, an emptied page leaves it and is freed. kOk;
// kDamaged for an address not in use on that page; kReadFailed,
// kWriteFailed, or the codes of the calls above.
int32_t TblSlotRemove(TblHandle* h, CacheEntry* page, uint32_t address, bool indexUpdate);

// ===========================================================================
// Key pages as the index files load them
// ===========================================================================

// A key page of key k in use, or the null page for page 0. TblPageLoad
// passes free pages; a page reached through a key's links must really be a
// key page: kDamaged otherwise.
inline int32_t TblKeyPageLoad(TblHandle* h, uint32_t page, int32_t k, CacheEntry** out) {
    const int32_t code = TblPageLoad(h, page, k, out);
    if (code != kOk) return code;
    if (!IsNullPage(*out) && (*out)->head.key.kind != kKindKey) return kDamaged;
    return kOk;
}
// As TblKeyPageLoad, but the page must exist (page 0: kDamaged).
inline int32_t TblKeyPageLoadPresent(TblHandle* h, uint32_t page, int32_t k, CacheEntry** out) {
    if (page == 0) return kDamaged;
    return TblKeyPageLoad(h, page, k, out);
}

}  // namespace quor::tbl
