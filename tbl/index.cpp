// Index maintenance: key values of a record, finding and changing its entries
// in every key, the key pages' lists and their weight-balanced page tree, and
// page allocation for the whole engine.
//
// Shape of one key:
//   - key pages in a doubly linked list in key order (header: first, last);
//   - the same pages in a binary tree over their key ranges (header: root)
//     whose in-order sequence is the list order;
//   - every page's balance (pages right minus pages left) within -1..1 after
//     each completed operation.
// A full page first passes entries to a list neighbour with room; only when
// neither has room is a new page made and hung into the tree next to it. A
// page leaves the key when its last entry goes; pages never merge.
//
// Tree upkeep runs off the work stack: an entry (node, stop, side, delta)
// says "delta pages appeared on `side` of `node`"; the walk applies it and
// climbs parent by parent until `stop` has been adjusted (stop 0: past the
// root). A node whose balance leaves -1..1 migrates: its in-order neighbour
// on the heavy side takes its place and the node itself becomes a leaf next
// to its other neighbour, which moves one page from the heavy to the light
// side while keeping the in-order sequence.
//
// Every page read here is hostile: pages are loaded through TblPageLoad with
// their kind, key and capacity checked, every link that the algorithms rely
// on is checked, and every walk is bounded by the file's page count.
#include "tbl/tbl.h"

namespace quor::tbl {

namespace {

// ---------------------------------------------------------------------------
// Small helpers over key-page headers
// ---------------------------------------------------------------------------

uint32_t ChildOf(const CacheEntry* e, int32_t side) {
    return side == kSideLeft ? e->head.key.left : e->head.key.right;
}

void SetChild(CacheEntry* e, int32_t side, uint32_t page) {
    if (side == kSideLeft) {
        e->head.key.left = page;
    } else {
        e->head.key.right = page;
    }
}

// List neighbour: previous page for side 0, next page for side 1.
uint32_t NeighbourOf(const CacheEntry* e, int32_t side) {
    return side == kSideLeft ? e->head.data.prev : e->head.data.next;
}

// A key page of key k in use (the null page for 0). TblPageLoad passes free
// pages; a page reached through a key's links must really be a key page.
int32_t LoadKey(TblHandle* h, uint32_t page, int32_t k, CacheEntry** out) {
    const int32_t code = TblPageLoad(h, page, k, out);
    if (code != kOk) return code;
    if (!IsNullPage(*out) && (*out)->head.key.kind != kKindKey) return kDamaged;
    return kOk;
}

// As LoadKey, but the page must exist.
int32_t LoadKeyPresent(TblHandle* h, uint32_t page, int32_t k, CacheEntry** out) {
    if (page == 0) return kDamaged;
    return LoadKey(h, page, k, out);
}

// Finds an entry again after other loads (TblPageRefind; a cheap pointer
// test when it is still resident). Null on a read failure.
CacheEntry* Again(TblHandle* h, CacheEntry* e, uint32_t page, int32_t k) {
    return TblPageRefind(h, e, page, k);
}

// Side field consistent with the parent link: 2 exactly for the root.
bool SideConsistent(const CacheEntry* e) {
    const uint16_t side = e->head.key.side;
    if (e->head.key.parent == 0) return side == kSideRoot;
    return side == kSideLeft || side == kSideRight;
}

bool InMask(const int16_t* mask, uint32_t k) { return mask == nullptr || mask[k] != 0; }

// Upper bound on the steps of one balancing run: every walk climbs at most
// the tree's height, and a tree cannot hold more pages than the file.
uint32_t WalkBudget(const TblHandle* h) { return 64u * (TblReachablePages(h) + 2u); }

// ---------------------------------------------------------------------------
// Sharing entries between a full page and its receiver
// ---------------------------------------------------------------------------

// P holds E entries and receives one more at index s; Q holds E - free and
// lies before P (F = 0) or after it (F = 1). Finds how many of P's entries
// move to Q so that the two counts, the new entry included, differ by at
// most one, and on which side the new entry lands.
bool ShareOut(int32_t E, int32_t free, int32_t s, int32_t F, int32_t* mOut, bool* toQOut) {
    int32_t m = free / 2;
    for (int32_t round = 0; round < 2 * E + 8; ++round) {
        int32_t a = E - m;
        int32_t b = E - free + m;
        const bool toQ = F == 1 ? (s > a || (s == a && a > b)) : (s < m || (s == m && a > b));
        if (toQ) {
            ++b;
        } else {
            ++a;
        }
        if (a - b > 1) {
            ++m;
            continue;
        }
        if (a > E || b > E) {
            m += (a > E ? 1 : 0) - (b > E ? 1 : 0);
            continue;
        }
        if (m < 0 || m > E) return false;
        *mOut = m;
        *toQOut = toQ;
        return true;
    }
    return false;
}

// Moves m entries from P to Q (F = 1: P's last m to Q's front; F = 0: P's
// first m after Q's entries) and keeps both pages' lowest / highest values.
int32_t MoveEntries(TblHandle* h, int32_t k, uint32_t pPage, uint32_t qPage, int32_t F, int32_t m) {
    const uint32_t L = h->keyLengths[k];
    const uint32_t size = L + 4;
    CacheEntry* p = nullptr;
    CacheEntry* q = nullptr;
    int32_t code = LoadKeyPresent(h, pPage, k, &p);
    if (code == kOk) code = LoadKeyPresent(h, qPage, k, &q);
    if (code != kOk) return code;
    p = Again(h, p, pPage, k);
    if (p == nullptr) return kReadFailed;
    CacheBody* pb = nullptr;
    CacheBody* qb = nullptr;
    if (TblBodyLoad(h, p, &pb) != kOk || TblBodyLoad(h, q, &qb) != kOk) return kReadFailed;
    const uint32_t pc = p->head.key.count;
    const uint32_t qc = q->head.key.count;
    const uint32_t E = h->entriesPerPage[k];
    if (static_cast<uint32_t>(m) > pc || qc + static_cast<uint32_t>(m) > E) return kDamaged;
    const uint32_t a = pc - static_cast<uint32_t>(m);
    const uint32_t moved = static_cast<uint32_t>(m) * size;
    if (F == 1) {
        std::memmove(qb->bytes + moved, qb->bytes, qc * size);
        std::memcpy(qb->bytes, pb->bytes + a * size, moved);
        if (a > 0) std::memcpy(p->head.key.high, EntryAt(pb->bytes, L, a - 1), L);
        std::memcpy(q->head.key.low, qb->bytes, L);
        if (qc == 0) std::memcpy(q->head.key.high, EntryAt(qb->bytes, L, m - 1), L);
    } else {
        std::memcpy(qb->bytes + qc * size, pb->bytes, moved);
        std::memmove(pb->bytes, pb->bytes + moved, a * size);
        if (a > 0) std::memcpy(p->head.key.low, pb->bytes, L);
        std::memcpy(q->head.key.high, EntryAt(qb->bytes, L, qc + m - 1), L);
        if (qc == 0) std::memcpy(q->head.key.low, qb->bytes, L);
    }
    p->head.key.count = static_cast<uint16_t>(a);
    q->head.key.count = static_cast<uint16_t>(qc + m);
    MarkBodyDirty(p, pb);
    MarkBodyDirty(q, qb);
    return kOk;
}

// A new key page Q next to full page P: as P's missing child, or under P's
// in-order neighbour on the lighter side. Sets *F (Q before or after P) and
// leaves one +1 on the work stack for the walk that records the new page.
int32_t PlaceNewPage(TblHandle* h, int32_t k, uint32_t pPage, uint32_t qPage, int32_t* F) {
    CacheEntry* p = nullptr;
    int32_t code = LoadKeyPresent(h, pPage, k, &p);
    if (code != kOk) return code;
    uint32_t bPage = pPage;
    int32_t S = kSideLeft;
    if (p->head.key.left == 0) {
        S = kSideLeft;
        *F = 0;
    } else if (p->head.key.right == 0) {
        S = kSideRight;
        *F = 1;
    } else if (p->head.key.balance > 0) {
        bPage = p->head.key.prev;
        S = kSideRight;
        *F = 0;
    } else {
        bPage = p->head.key.next;
        S = kSideLeft;
        *F = 1;
    }
    CacheEntry* b = nullptr;
    code = LoadKeyPresent(h, bPage, k, &b);
    if (code != kOk) return code;
    if (ChildOf(b, S) != 0) return kDamaged;
    CacheEntry* m = nullptr;
    code = LoadKey(h, NeighbourOf(b, S), k, &m);
    if (code != kOk) return code;
    CacheEntry* q = nullptr;
    code = LoadKeyPresent(h, qPage, k, &q);
    if (code != kOk) return code;
    b = Again(h, b, bPage, k);
    if (b == nullptr) return kReadFailed;
    TblTreeAttach(h, q, b, k, S);
    TblListLink(h, q, b, k, S);
    TblListLink(h, m, q, k, S);
    TblStackClear();
    if (!TblStackPush(bPage, 0, static_cast<int16_t>(S), +1)) return kNoCache;
    return kOk;
}

// Step 3 of an insertion into a full page: finds or makes a receiver, shares
// the entries out and tells where the new entry goes (*target, *s).
int32_t MakeRoom(TblHandle* h, int32_t k, uint32_t pPage, uint32_t* target, uint32_t* s) {
    const int32_t E = h->entriesPerPage[k];
    CacheEntry* p = nullptr;
    int32_t code = LoadKeyPresent(h, pPage, k, &p);
    if (code != kOk) return code;
    const uint32_t prev = p->head.key.prev;
    const uint32_t next = p->head.key.next;

    uint32_t qPage = 0;
    int32_t F = 0;
    int32_t free = 0;
    bool fresh = false;
    for (int32_t side = kSideLeft; side <= kSideRight && qPage == 0; ++side) {
        const uint32_t n = side == kSideLeft ? prev : next;
        if (n == 0) continue;
        CacheEntry* q = nullptr;
        code = LoadKeyPresent(h, n, k, &q);
        if (code != kOk) return code;
        const int32_t room = E - q->head.key.count;
        if (room > 0) {
            qPage = n;
            F = side;
            free = room;
        }
    }
    if (qPage == 0) {
        CacheEntry* q = TblPageAlloc(h, k);
        if (q == nullptr) return kWriteFailed;
        qPage = q->page;
        free = E;
        fresh = true;
        code = PlaceNewPage(h, k, pPage, qPage, &F);
        if (code != kOk) return code;
    }

    int32_t m = 0;
    bool toQ = false;
    if (!ShareOut(E, free, static_cast<int32_t>(*s), F, &m, &toQ)) return kDamaged;
    if (m > 0) {
        code = MoveEntries(h, k, pPage, qPage, F, m);
        if (code != kOk) return code;
    }
    const uint32_t a = static_cast<uint32_t>(E - m);
    const uint32_t b = static_cast<uint32_t>(E - free + m);
    if (F == 1) {
        if (toQ) {
            *target = qPage;
            *s -= a;
        }
    } else {
        *s -= static_cast<uint32_t>(m);
        if (toQ) {
            *target = qPage;
            *s += b;
        }
    }
    if (fresh) return TblTreeBalance(h, k);
    return kOk;
}

// Puts one entry (value v, record r) into key k before the entry at
// position *q (0: after the key's last entry); *q receives its position.
int32_t InsertEntry(TblHandle* h, int32_t k, uint32_t* q, const uint8_t* v, uint32_t r) {
    const uint32_t L = h->keyLengths[k];
    const uint32_t E = h->entriesPerPage[k];
    const bool append = *q == 0;
    uint32_t pPage = append ? h->keyRoots[k][kKeyLast] : AddressPage(*q);
    uint32_t s = append ? 0 : AddressSlot(*q);
    if (append && pPage == 0) {
        // The key's first page.
        if (h->keyRoots[k][kKeyFirst] != 0 || h->keyRoots[k][kKeyRoot] != 0 || h->headerCopy[kRecordCount] != 0) {
            return kDamaged;
        }
        CacheEntry* n = TblPageAlloc(h, k);
        if (n == nullptr) return kWriteFailed;
        n->head.key.side = kSideRoot;
        pPage = n->page;
        h->keyRoots[k][kKeyFirst] = h->keyRoots[k][kKeyLast] = h->keyRoots[k][kKeyRoot] = pPage;
    }
    CacheEntry* p = nullptr;
    int32_t code = LoadKeyPresent(h, pPage, k, &p);
    if (code != kOk) return code;
    const uint32_t count = p->head.key.count;
    if (append) {
        s = count;
    } else if (s > count) {
        return kDamaged;
    }
    uint32_t target = pPage;
    if (count >= E) {
        code = MakeRoom(h, k, pPage, &target, &s);
        if (code != kOk) return code;
    }

    CacheEntry* t = nullptr;
    code = LoadKeyPresent(h, target, k, &t);
    if (code != kOk) return code;
    CacheBody* body = nullptr;
    if (TblBodyLoad(h, t, &body) != kOk) return kReadFailed;
    const uint32_t old = t->head.key.count;
    if (old >= E || s > old) return kDamaged;
    const uint32_t size = L + 4;
    std::memmove(body->bytes + (s + 1) * size, body->bytes + s * size, (old - s) * size);
    std::memcpy(EntryAt(body->bytes, L, s), v, L);
    SetEntryAddress(body->bytes, L, s, r);
    if (s == 0) std::memcpy(t->head.key.low, v, L);
    if (s == old) std::memcpy(t->head.key.high, v, L);
    t->head.key.count = static_cast<uint16_t>(old + 1);
    MarkBodyDirty(t, body);
    *q = MakeAddress(target, s);
    return kOk;
}

// Takes page P (its only entry just removed) out of key k's tree: its
// in-order neighbour on the heavier side takes its place, then the walk
// pushed here corrects the balances above.
int32_t UnhangPage(TblHandle* h, int32_t k, CacheEntry* pe) {
    TblStackClear();
    if (!SideConsistent(pe)) return kDamaged;
    const int32_t d = pe->head.key.balance > 0 ? 1 : 0;
    const int32_t pSide = pe->head.key.side;
    const int16_t pBalance = pe->head.key.balance;
    const uint32_t ppPage = pe->head.key.parent;
    const uint32_t cPage = ChildOf(pe, d);
    const uint32_t oPage = ChildOf(pe, 1 - d);
    const uint32_t nPage = NeighbourOf(pe, d);
    CacheEntry* pp = nullptr;
    CacheEntry* c = nullptr;
    CacheEntry* o = nullptr;
    int32_t code = LoadKey(h, ppPage, k, &pp);
    if (code == kOk) code = LoadKey(h, cPage, k, &c);
    if (code == kOk) code = LoadKey(h, oPage, k, &o);
    if (code != kOk) return code;

    if (cPage == 0) {
        if (oPage != 0) return kDamaged;
        pp = Again(h, pp, ppPage, k);
        if (pp == nullptr) return kReadFailed;
        TblTreeAttach(h, TblNullPage(), pp, k, pSide);
        if (!TblStackPush(ppPage, 0, static_cast<int16_t>(pSide), -1)) return kNoCache;
        return kOk;
    }

    CacheEntry* n = nullptr;
    code = LoadKeyPresent(h, nPage, k, &n);
    if (code != kOk) return code;
    if (ChildOf(n, 1 - d) != 0) return kDamaged;
    n->head.key.balance = pBalance;
    MarkDirty(n);
    if (nPage != cPage) {
        const uint32_t ncPage = ChildOf(n, d);
        const uint32_t npPage = n->head.key.parent;
        CacheEntry* nc = nullptr;
        CacheEntry* np = nullptr;
        code = LoadKey(h, ncPage, k, &nc);
        if (code == kOk) code = LoadKeyPresent(h, npPage, k, &np);
        if (code != kOk) return code;
        if (!TblStackPush(npPage, 0, static_cast<int16_t>(1 - d), -1)) return kNoCache;
        n = Again(h, n, nPage, k);
        c = Again(h, c, cPage, k);
        if (n == nullptr || c == nullptr) return kReadFailed;
        TblTreeAttach(h, nc, np, k, 1 - d);
        TblTreeAttach(h, c, n, k, d);
    } else if (!TblStackPush(nPage, 0, static_cast<int16_t>(d), -1)) {
        return kNoCache;
    }
    n = Again(h, n, nPage, k);
    o = Again(h, o, oPage, k);
    pp = Again(h, pp, ppPage, k);
    if (n == nullptr || o == nullptr || pp == nullptr) return kReadFailed;
    TblTreeAttach(h, o, n, k, 1 - d);
    TblTreeAttach(h, n, pp, k, pSide);
    return kOk;
}

// Removes entry s of key k's page P; a page losing its last entry leaves
// the key.
int32_t DeleteEntry(TblHandle* h, int32_t k, uint32_t position) {
    const uint32_t L = h->keyLengths[k];
    const uint32_t pPage = AddressPage(position);
    const uint32_t s = AddressSlot(position);
    CacheEntry* p = nullptr;
    int32_t code = LoadKeyPresent(h, pPage, k, &p);
    if (code != kOk) return code;
    const uint32_t count = p->head.key.count;
    if (s >= count) return kDamaged;
    if (count > 1) {
        CacheBody* body = nullptr;
        if (TblBodyLoad(h, p, &body) != kOk) return kReadFailed;
        const uint32_t size = L + 4;
        std::memmove(body->bytes + s * size, body->bytes + (s + 1) * size, (count - 1 - s) * size);
        if (s == count - 1) std::memcpy(p->head.key.high, EntryAt(body->bytes, L, s - 1), L);
        if (s == 0) std::memcpy(p->head.key.low, body->bytes, L);
        p->head.key.count = static_cast<uint16_t>(count - 1);
        MarkBodyDirty(p, body);
        return kOk;
    }
    code = UnhangPage(h, k, p);
    if (code != kOk) return code;
    p = Again(h, p, pPage, k);
    if (p == nullptr) return kReadFailed;
    code = TblPageFree(h, p);
    if (code != kOk) return code;
    return TblTreeBalance(h, k);
}

// One migration at R (balance beyond -1..1), stack entry `self` being the
// walk that found it.
int32_t Migrate(TblHandle* h, int32_t k, uint32_t rPage, uint32_t self) {
    CacheEntry* r = nullptr;
    int32_t code = LoadKeyPresent(h, rPage, k, &r);
    if (code != kOk) return code;
    if (!SideConsistent(r)) return kDamaged;
    const int32_t d = r->head.key.balance < -1 ? 0 : 1;
    const int32_t rSide = r->head.key.side;
    const int16_t rBalance = r->head.key.balance;
    const uint32_t ppPage = r->head.key.parent;
    const uint32_t cPage = ChildOf(r, d);
    const uint32_t oPage = ChildOf(r, 1 - d);
    const uint32_t nPage = NeighbourOf(r, d);
    const uint32_t xPage = NeighbourOf(r, 1 - d);
    CacheEntry* pp = nullptr;
    CacheEntry* c = nullptr;
    CacheEntry* o = nullptr;
    CacheEntry* n = nullptr;
    code = LoadKey(h, ppPage, k, &pp);
    if (code == kOk) code = LoadKeyPresent(h, cPage, k, &c);
    if (code == kOk) code = LoadKey(h, oPage, k, &o);
    if (code == kOk) code = LoadKeyPresent(h, nPage, k, &n);
    if (code != kOk) return code;
    if (ChildOf(n, 1 - d) != 0) return kDamaged;

    if (nPage != cPage) {
        if (!TblStackPush(n->head.key.parent, nPage, static_cast<int16_t>(n->head.key.side), -1)) {
            return kNoCache;
        }
        const uint32_t ncPage = ChildOf(n, d);
        const uint32_t npPage = n->head.key.parent;
        CacheEntry* nc = nullptr;
        CacheEntry* np = nullptr;
        code = LoadKey(h, ncPage, k, &nc);
        if (code == kOk) code = LoadKeyPresent(h, npPage, k, &np);
        if (code != kOk) return code;
        n = Again(h, n, nPage, k);
        c = Again(h, c, cPage, k);
        if (n == nullptr || c == nullptr) return kReadFailed;
        TblTreeAttach(h, nc, np, k, 1 - d);
        TblTreeAttach(h, c, n, k, d);
    } else if (!TblStackPush(nPage, nPage, static_cast<int16_t>(n->head.key.side), -1)) {
        return kNoCache;
    }

    n = Again(h, n, nPage, k);
    o = Again(h, o, oPage, k);
    pp = Again(h, pp, ppPage, k);
    r = Again(h, r, rPage, k);
    if (n == nullptr || o == nullptr || pp == nullptr || r == nullptr) return kReadFailed;
    TblTreeAttach(h, o, n, k, 1 - d);
    TblTreeAttach(h, n, pp, k, rSide);
    r->head.key.left = 0;
    r->head.key.right = 0;
    n->head.key.balance = rBalance;
    r->head.key.balance = 0;
    MarkDirty(r);
    MarkDirty(n);

    if (oPage == 0) {
        TblTreeAttach(h, r, n, k, 1 - d);
    } else {
        CacheEntry* x = nullptr;
        code = LoadKeyPresent(h, xPage, k, &x);
        if (code != kOk) return code;
        if (ChildOf(x, d) != 0) return kDamaged;
        r = Again(h, r, rPage, k);
        if (r == nullptr) return kReadFailed;
        TblTreeAttach(h, r, x, k, d);
    }
    r = Again(h, r, rPage, k);
    if (r == nullptr) return kReadFailed;
    const uint32_t rParent = r->head.key.parent;
    const int16_t rNewSide = static_cast<int16_t>(r->head.key.side);
    n = Again(h, n, nPage, k);
    if (n == nullptr) return kReadFailed;
    TblCache().stack[self].node = n->head.key.parent;
    if (!TblStackPush(rParent, nPage, rNewSide, +1)) return kNoCache;
    return kOk;
}

}  // namespace

// ---------------------------------------------------------------------------
// Key values and entries
// ---------------------------------------------------------------------------

void TblKeyValues(const TblHandle* h, const void* record, KeyValues out) {
    const uint8_t* rec = static_cast<const uint8_t*>(record);
    const uint32_t length = h->definition.recordLength;
    const uint32_t keys = h->definition.keyCount < kMaxKeys ? h->definition.keyCount : kMaxKeys;
    for (uint32_t k = 0; k < keys; ++k) {
        const TblKeyDef& def = h->definition.keys[k];
        uint8_t* v = out[k];
        std::memset(v, 0, kKeyValueSize);
        uint32_t at = 0;
        const uint32_t segments = def.segmentCount < kMaxSegments ? def.segmentCount : kMaxSegments;
        for (uint32_t i = 0; i < segments; ++i) {
            const uint32_t offset = def.segments[i].offset;
            for (uint32_t j = 0; j < def.segments[i].length && at < kKeyValueSize; ++j, ++at) {
                // A segment reaching past the record reads as zeros.
                v[at] = offset + j < length ? rec[offset + j] : 0;
            }
        }
        if (def.duplicates != 0 && at + kStampSize <= kKeyValueSize) {
            Store32(v + at, h->currentStamp[0]);
            Store32(v + at + 4, h->currentStamp[1]);
        }
        TblComparisonForm(h, static_cast<int32_t>(k), v);
    }
}

int32_t TblFindAll(TblHandle* h, Positions positions, const KeyValues values, const int16_t* mask,
                   int32_t expectPresent) {
    for (uint32_t k = 0; k < h->definition.keyCount && k < kMaxKeys; ++k) {
        if (!InMask(mask, k)) continue;
        TblCursor c{};
        const int32_t code = TblLocate(h, &c, 0, values[k], static_cast<int32_t>(k), +1);
        if (code != kOk) return code;
        positions[k] = c.match >= 0 ? c.position : 0;
        if (expectPresent == 0 && c.match == 0) return kDuplicate;
        if (expectPresent != 0 && c.match != 0) return kDamaged;
    }
    return kOk;
}

int32_t TblEntriesInsert(TblHandle* h, Positions positions, const KeyValues values,
                         const int16_t* mask, uint32_t address) {
    for (uint32_t k = 0; k < h->definition.keyCount && k < kMaxKeys; ++k) {
        if (!InMask(mask, k)) continue;
        const int32_t code = InsertEntry(h, static_cast<int32_t>(k), &positions[k], values[k], address);
        if (code != kOk) return code;
    }
    return kOk;
}

int32_t TblEntriesDelete(TblHandle* h, const Positions positions, const int16_t* mask) {
    for (uint32_t k = 0; k < h->definition.keyCount && k < kMaxKeys; ++k) {
        if (!InMask(mask, k)) continue;
        const int32_t code = DeleteEntry(h, static_cast<int32_t>(k), positions[k]);
        if (code != kOk) return code;
    }
    return kOk;
}

int32_t TblEntriesRetarget(TblHandle* h, const Positions positions, uint32_t address) {
    for (uint32_t k = 0; k < h->definition.keyCount && k < kMaxKeys; ++k) {
        const int32_t key = static_cast<int32_t>(k);
        CacheEntry* p = nullptr;
        int32_t code = LoadKeyPresent(h, AddressPage(positions[k]), key, &p);
        if (code != kOk) return code;
        if (AddressSlot(positions[k]) >= p->head.key.count) return kDamaged;
        CacheBody* body = nullptr;
        if (TblBodyLoad(h, p, &body) != kOk) return kReadFailed;
        SetEntryAddress(body->bytes, h->keyLengths[k], AddressSlot(positions[k]), address);
        MarkBodyDirty(p, body);
    }
    return kOk;
}

// ---------------------------------------------------------------------------
// Pages and lists
// ---------------------------------------------------------------------------

CacheEntry* TblPageAlloc(TblHandle* h, int32_t key) {
    uint32_t page = h->headerCopy[kFreeHead];
    const bool fromFreeList = page != 0;
    if (!fromFreeList) {
        // A damaged view's count of 0xFFFFFFFF would wrap round to page 0.
        if (h->headerCopy[kPageCount] >= kMaxPageCount) return nullptr;
        page = h->headerCopy[kPageCount] + 1;
        if (TblWriteNoisePage(h->file, h->scrambleWords[0], h->scrambleWords[1], page, 0) != kOk) {
            return nullptr;
        }
        h->headerCopy[kPageCount] = page;
    }
    CacheEntry* e = nullptr;
    if (TblPageLoad(h, page, key, &e) != kOk || IsNullPage(e)) return nullptr;
    if (fromFreeList) {
        // A damaged free list must not hand out a page in use.
        if (e->head.free.kind != kKindFree) return nullptr;
        h->headerCopy[kFreeHead] = e->head.free.next;
    }
    // A data page has no body; a stale one must never be written over its slots.
    if (key < 0) TblBodyDetach(e);
    std::memset(e->head.bytes, 0, sizeof e->head.bytes);
    if (key < 0) {
        e->keyNumber = kNoKey;
        e->head.data.kind = kKindData;
    } else {
        e->keyNumber = static_cast<uint16_t>(key);
        e->head.key.kind = kKindKey;
        e->head.key.keyNumber = static_cast<uint16_t>(key);
    }
    MarkDirty(e);
    return e;
}

int32_t TblPageFree(TblHandle* h, CacheEntry* page) {
    if (IsNullPage(page)) return kDamaged;
    const uint32_t self = page->page;
    const int32_t key = page->keyNumber == kNoKey ? kPhysical : static_cast<int32_t>(page->keyNumber);
    const uint32_t prev = page->head.data.prev;
    const uint32_t next = page->head.data.next;
    CacheEntry* a = nullptr;
    CacheEntry* b = nullptr;
    int32_t code = TblPageLoad(h, prev, key, &a);
    if (code == kOk) code = TblPageLoad(h, next, key, &b);
    if (code != kOk) return code;
    const uint16_t kind = key < 0 ? kKindData : kKindKey;
    if ((!IsNullPage(a) && a->head.data.kind != kind) || (!IsNullPage(b) && b->head.data.kind != kind)) {
        return kDamaged;
    }
    a = Again(h, a, prev, key);
    if (a == nullptr) return kReadFailed;
    TblListLink(h, a, b, key, kSideLeft);
    page = Again(h, page, self, key);
    if (page == nullptr) return kReadFailed;
    std::memset(page->head.bytes, 0, sizeof page->head.bytes);
    page->head.free.next = h->headerCopy[kFreeHead];
    h->headerCopy[kFreeHead] = self;
    page->dirty = 1;
    return kOk;
}

void TblListLink(TblHandle* h, CacheEntry* x, CacheEntry* y, int32_t key, int32_t side) {
    const bool dataList = key < 0 || key >= static_cast<int32_t>(kMaxKeys) ||
                          (!IsNullPage(x) && x->keyNumber == kNoKey) ||
                          (!IsNullPage(y) && y->keyNumber == kNoKey);
    // The list's two ends live in the packed handle: set them through it.
    auto setEnd = [&](bool firstEnd, uint32_t page) {
        if (dataList) {
            h->headerCopy[firstEnd ? kFirstData : kLastData] = page;
        } else {
            h->keyRoots[key][firstEnd ? kKeyFirst : kKeyLast] = page;
        }
    };
    const bool before = side == kSideLeft;
    if (IsNullPage(x)) {
        setEnd(before, y->page);
    } else {
        if (before) {
            x->head.data.next = y->page;
        } else {
            x->head.data.prev = y->page;
        }
        MarkDirty(x);
    }
    if (IsNullPage(y)) {
        setEnd(!before, x->page);
    } else {
        if (before) {
            y->head.data.prev = x->page;
        } else {
            y->head.data.next = x->page;
        }
        MarkDirty(y);
    }
}

void TblTreeAttach(TblHandle* h, CacheEntry* x, CacheEntry* y, int32_t key, int32_t side) {
    if (!IsNullPage(x)) {
        x->head.key.side = static_cast<uint16_t>(side);
        x->head.key.parent = y->page;
        x->head.key.keyNumber = static_cast<uint16_t>(key);
        MarkDirty(x);
    }
    if (IsNullPage(y)) {
        h->keyRoots[key][kKeyRoot] = x->page;
    } else if (side == kSideLeft || side == kSideRight) {
        SetChild(y, side, x->page);
        MarkDirty(y);
    }
}

int32_t TblTreeBalance(TblHandle* h, int32_t key) {
    uint32_t budget = WalkBudget(h);
    Cache& cache = TblCache();
    while (!TblStackEmpty()) {
        if (budget-- == 0) return kDamaged;
        const uint32_t self = cache.stackTop - 1;
        StackEntry* e = &cache.stack[self];
        if (e->node == 0) {
            TblStackPop();
            continue;
        }
        CacheEntry* r = nullptr;
        const int32_t code = LoadKeyPresent(h, e->node, key, &r);
        if (code != kOk) return code;
        MarkDirty(r);
        if (e->side == kSideLeft) {
            r->head.key.balance = static_cast<int16_t>(r->head.key.balance - e->delta);
        } else if (e->side == kSideRight) {
            r->head.key.balance = static_cast<int16_t>(r->head.key.balance + e->delta);
        }
        if (e->node == e->stop) {
            TblStackPop();
            continue;
        }
        e->side = static_cast<int16_t>(r->head.key.side);
        if (r->head.key.balance >= -1 && r->head.key.balance <= 1) {
            e->node = r->head.key.parent;
            continue;
        }
        const int32_t migrated = Migrate(h, key, r->page, self);
        if (migrated != kOk) return migrated;
    }
    return kOk;
}

// ---------------------------------------------------------------------------
// Room list and slots
// ---------------------------------------------------------------------------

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
    page = Again(h, page, self, kPhysical);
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
    a = Again(h, a, nextPage, kPhysical);
    page = Again(h, page, self, kPhysical);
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
        page = Again(h, page, self, kPhysical);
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
