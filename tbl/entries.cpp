// The entries of one record in every key: its key values, finding where
// they stand, inserting and removing them, retargeting them to a moved
// record (index.h).
//
// A full page first passes entries to a list neighbour with room; only when
// neither has room is a new page made and hung into the tree next to it
// (TblTreeHang). A page leaves the key when its last entry goes
// (TblTreeUnhang); pages never merge.
#include "tbl/index.h"

namespace quor::tbl {

namespace {

bool InMask(const int16_t* mask, uint32_t k) { return mask == nullptr || mask[k] != 0; }

// Whether n bytes differ: a word at a time, as key segments are short.
bool Differ(const uint8_t* a, const uint8_t* b, uint32_t n) {
    uint32_t d = 0;
    for (; n >= 4; a += 4, b += 4, n -= 4) d |= Load32(a) ^ Load32(b);
    for (; n > 0; ++a, ++b, --n) d |= static_cast<uint32_t>(*a ^ *b);
    return d != 0;
}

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
    int32_t code = TblKeyPageLoadPresent(h, pPage, k, &p);
    if (code == kOk) code = TblKeyPageLoadPresent(h, qPage, k, &q);
    if (code != kOk) return code;
    p = TblPageRefind(h, p, pPage, k);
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

// Step 3 of an insertion into a full page: finds or makes a receiver, shares
// the entries out and tells where the new entry goes (*target, *s).
int32_t MakeRoom(TblHandle* h, int32_t k, uint32_t pPage, uint32_t* target, uint32_t* s) {
    const int32_t E = h->entriesPerPage[k];
    CacheEntry* p = nullptr;
    int32_t code = TblKeyPageLoadPresent(h, pPage, k, &p);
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
        code = TblKeyPageLoadPresent(h, n, k, &q);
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
        code = TblTreeHang(h, k, pPage, qPage, &F);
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
    int32_t code = TblKeyPageLoadPresent(h, pPage, k, &p);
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
    code = TblKeyPageLoadPresent(h, target, k, &t);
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

// Removes entry s of key k's page P; a page losing its last entry leaves
// the key.
int32_t DeleteEntry(TblHandle* h, int32_t k, uint32_t position) {
    const uint32_t L = h->keyLengths[k];
    const uint32_t pPage = AddressPage(position);
    const uint32_t s = AddressSlot(position);
    CacheEntry* p = nullptr;
    int32_t code = TblKeyPageLoadPresent(h, pPage, k, &p);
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
    code = TblTreeUnhang(h, k, p);
    if (code != kOk) return code;
    p = TblPageRefind(h, p, pPage, k);
    if (p == nullptr) return kReadFailed;
    code = TblPageFree(h, p);
    if (code != kOk) return code;
    return TblTreeBalance(h, k);
}

}  // namespace

void TblKeyValues(const TblHandle* h, const void* record, KeyValues out, const int16_t* mask) {
    const uint8_t* rec = static_cast<const uint8_t*>(record);
    const uint32_t length = h->definition.recordLength;
    const uint32_t keys = h->definition.keyCount < kMaxKeys ? h->definition.keyCount : kMaxKeys;
    for (uint32_t k = 0; k < keys; ++k) {
        if (!InMask(mask, k)) continue;
        const TblKeyDef& def = h->definition.keys[k];
        uint8_t* v = out[k];
        uint32_t at = 0;
        const uint32_t segments = def.segmentCount < kMaxSegments ? def.segmentCount : kMaxSegments;
        for (uint32_t i = 0; i < segments; ++i) {
            const uint32_t offset = def.segments[i].offset;
            const uint32_t n = def.segments[i].length < kKeyValueSize - at ? def.segments[i].length
                                                                           : kKeyValueSize - at;
            if (offset + n <= length) {
                std::memcpy(v + at, rec + offset, n);
            } else {
                // A segment reaching past the record reads as zeros.
                for (uint32_t j = 0; j < n; ++j) v[at + j] = offset + j < length ? rec[offset + j] : 0;
            }
            at += n;
        }
        if (def.duplicates != 0 && at + kStampSize <= kKeyValueSize) {
            Store32(v + at, h->currentStamp[0]);
            Store32(v + at + 4, h->currentStamp[1]);
            at += kStampSize;
        }
        std::memset(v + at, 0, kKeyValueSize - at);
        TblComparisonForm(h, static_cast<int32_t>(k), v);
    }
}

bool TblKeysChanged(const TblHandle* h, const void* a, const void* b, int16_t changed[kMaxKeys]) {
    const uint8_t* x = static_cast<const uint8_t*>(a);
    const uint8_t* y = static_cast<const uint8_t*>(b);
    const uint32_t length = h->definition.recordLength;
    const uint32_t keys = h->definition.keyCount < kMaxKeys ? h->definition.keyCount : kMaxKeys;
    bool any = false;
    for (uint32_t k = 0; k < kMaxKeys; ++k) changed[k] = 0;
    for (uint32_t k = 0; k < keys; ++k) {
        const TblKeyDef& def = h->definition.keys[k];
        const uint32_t segments = def.segmentCount < kMaxSegments ? def.segmentCount : kMaxSegments;
        bool differ = false;
        for (uint32_t i = 0; i < segments; ++i) {
            const uint32_t offset = def.segments[i].offset;
            const uint32_t n = def.segments[i].length;
            // Bytes past the record read as zeros in both.
            const uint32_t inRecord = offset >= length ? 0 : n < length - offset ? n : length - offset;
            differ = differ || Differ(x + offset, y + offset, inRecord);
        }
        changed[k] = differ ? 1 : 0;
        any = any || differ;
    }
    return any;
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
        int32_t code = TblKeyPageLoadPresent(h, AddressPage(positions[k]), key, &p);
        if (code != kOk) return code;
        if (AddressSlot(positions[k]) >= p->head.key.count) return kDamaged;
        CacheBody* body = nullptr;
        if (TblBodyLoad(h, p, &body) != kOk) return kReadFailed;
        SetEntryAddress(body->bytes, h->keyLengths[k], AddressSlot(positions[k]), address);
        MarkBodyDirty(p, body);
    }
    return kOk;
}

}  // namespace quor::tbl
