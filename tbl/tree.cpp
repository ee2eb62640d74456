// The weight-balanced page tree of each key: hanging a new page in,
// taking an emptied one out, and the balancing walk (index.h).
//
// Tree upkeep runs off the work stack: an entry (node, stop, side, delta)
// says "delta pages appeared on `side` of `node`"; the walk applies it and
// climbs parent by parent until `stop` has been adjusted (stop 0: past the
// root). A node whose balance leaves -1..1 migrates: its in-order neighbour
// on the heavy side takes its place and the node itself becomes a leaf next
// to its other neighbour, which moves one page from the heavy to the light
// side while keeping the in-order sequence.
#include "tbl/index.h"

namespace quor::tbl {

namespace {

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

// Side field consistent with the parent link: 2 exactly for the root.
bool SideConsistent(const CacheEntry* e) {
    const uint16_t side = e->head.key.side;
    if (e->head.key.parent == 0) return side == kSideRoot;
    return side == kSideLeft || side == kSideRight;
}

// Upper bound on the steps of one balancing run: every walk climbs at most
// the tree's height, and a tree cannot hold more pages than the file.
uint32_t WalkBudget(const TblHandle* h) { return 64u * (TblReachablePages(h) + 2u); }

// One migration at R (balance beyond -1..1), stack entry `self` being the
// walk that found it.
int32_t Migrate(TblHandle* h, int32_t k, uint32_t rPage, uint32_t self) {
    CacheEntry* r = nullptr;
    int32_t code = TblKeyPageLoadPresent(h, rPage, k, &r);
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
    code = TblKeyPageLoad(h, ppPage, k, &pp);
    if (code == kOk) code = TblKeyPageLoadPresent(h, cPage, k, &c);
    if (code == kOk) code = TblKeyPageLoad(h, oPage, k, &o);
    if (code == kOk) code = TblKeyPageLoadPresent(h, nPage, k, &n);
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
        code = TblKeyPageLoad(h, ncPage, k, &nc);
        if (code == kOk) code = TblKeyPageLoadPresent(h, npPage, k, &np);
        if (code != kOk) return code;
        n = TblPageRefind(h, n, nPage, k);
        c = TblPageRefind(h, c, cPage, k);
        if (n == nullptr || c == nullptr) return kReadFailed;
        TblTreeAttach(h, nc, np, k, 1 - d);
        TblTreeAttach(h, c, n, k, d);
    } else if (!TblStackPush(nPage, nPage, static_cast<int16_t>(n->head.key.side), -1)) {
        return kNoCache;
    }

    n = TblPageRefind(h, n, nPage, k);
    o = TblPageRefind(h, o, oPage, k);
    pp = TblPageRefind(h, pp, ppPage, k);
    r = TblPageRefind(h, r, rPage, k);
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
        code = TblKeyPageLoadPresent(h, xPage, k, &x);
        if (code != kOk) return code;
        if (ChildOf(x, d) != 0) return kDamaged;
        r = TblPageRefind(h, r, rPage, k);
        if (r == nullptr) return kReadFailed;
        TblTreeAttach(h, r, x, k, d);
    }
    r = TblPageRefind(h, r, rPage, k);
    if (r == nullptr) return kReadFailed;
    const uint32_t rParent = r->head.key.parent;
    const int16_t rNewSide = static_cast<int16_t>(r->head.key.side);
    n = TblPageRefind(h, n, nPage, k);
    if (n == nullptr) return kReadFailed;
    TblCache().stack[self].node = n->head.key.parent;
    if (!TblStackPush(rParent, nPage, rNewSide, +1)) return kNoCache;
    return kOk;
}

}  // namespace

// F: the side of P that Q lands on in list order (0 before, 1 after); S:
// the side of the parent B that Q hangs on.
int32_t TblTreeHang(TblHandle* h, int32_t k, uint32_t pPage, uint32_t qPage, int32_t* F) {
    CacheEntry* p = nullptr;
    int32_t code = TblKeyPageLoadPresent(h, pPage, k, &p);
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
    code = TblKeyPageLoadPresent(h, bPage, k, &b);
    if (code != kOk) return code;
    if (ChildOf(b, S) != 0) return kDamaged;
    CacheEntry* m = nullptr;
    code = TblKeyPageLoad(h, NeighbourOf(b, S), k, &m);
    if (code != kOk) return code;
    CacheEntry* q = nullptr;
    code = TblKeyPageLoadPresent(h, qPage, k, &q);
    if (code != kOk) return code;
    b = TblPageRefind(h, b, bPage, k);
    if (b == nullptr) return kReadFailed;
    TblTreeAttach(h, q, b, k, S);
    TblListLink(h, q, b, k, S);
    TblListLink(h, m, q, k, S);
    TblStackClear();
    if (!TblStackPush(bPage, 0, static_cast<int16_t>(S), +1)) return kNoCache;
    return kOk;
}

int32_t TblTreeUnhang(TblHandle* h, int32_t k, CacheEntry* pe) {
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
    int32_t code = TblKeyPageLoad(h, ppPage, k, &pp);
    if (code == kOk) code = TblKeyPageLoad(h, cPage, k, &c);
    if (code == kOk) code = TblKeyPageLoad(h, oPage, k, &o);
    if (code != kOk) return code;

    if (cPage == 0) {
        if (oPage != 0) return kDamaged;
        pp = TblPageRefind(h, pp, ppPage, k);
        if (pp == nullptr) return kReadFailed;
        TblTreeAttach(h, TblNullPage(), pp, k, pSide);
        if (!TblStackPush(ppPage, 0, static_cast<int16_t>(pSide), -1)) return kNoCache;
        return kOk;
    }

    CacheEntry* n = nullptr;
    code = TblKeyPageLoadPresent(h, nPage, k, &n);
    if (code != kOk) return code;
    if (ChildOf(n, 1 - d) != 0) return kDamaged;
    n->head.key.balance = pBalance;
    MarkDirty(n);
    if (nPage != cPage) {
        const uint32_t ncPage = ChildOf(n, d);
        const uint32_t npPage = n->head.key.parent;
        CacheEntry* nc = nullptr;
        CacheEntry* np = nullptr;
        code = TblKeyPageLoad(h, ncPage, k, &nc);
        if (code == kOk) code = TblKeyPageLoadPresent(h, npPage, k, &np);
        if (code != kOk) return code;
        if (!TblStackPush(npPage, 0, static_cast<int16_t>(1 - d), -1)) return kNoCache;
        n = TblPageRefind(h, n, nPage, k);
        c = TblPageRefind(h, c, cPage, k);
        if (n == nullptr || c == nullptr) return kReadFailed;
        TblTreeAttach(h, nc, np, k, 1 - d);
        TblTreeAttach(h, c, n, k, d);
    } else if (!TblStackPush(nPage, 0, static_cast<int16_t>(d), -1)) {
        return kNoCache;
    }
    n = TblPageRefind(h, n, nPage, k);
    o = TblPageRefind(h, o, oPage, k);
    pp = TblPageRefind(h, pp, ppPage, k);
    if (n == nullptr || o == nullptr || pp == nullptr) return kReadFailed;
    TblTreeAttach(h, o, n, k, 1 - d);
    TblTreeAttach(h, n, pp, k, pSide);
    return kOk;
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
        const int32_t code = TblKeyPageLoadPresent(h, e->node, key, &r);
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

}  // namespace quor::tbl
