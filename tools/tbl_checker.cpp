// Structure checker for table files. Reads the file whole, descrambles each
// page by its kind and checks, in this order: header and definition, the
// data-page list, the room list, the free list, every key's page list and
// page tree and entries, that every page is on exactly one list, and that
// records and index entries correspond one to one. Every walk is bounded by
// the page count; the first violation found is reported.
#include "tools/tbl_checker.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "quor_settings.h"

namespace quor::tblcheck {
namespace {

constexpr char kSignature[32] = "TBL file - table store, rev A\r\n";
constexpr uint32_t kNoRoom = 0xFFFFFFFFu;

uint16_t Load16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
           (uint32_t(p[3]) << 24);
}
int16_t LoadI16(const uint8_t* p) { return int16_t(Load16(p)); }

std::string Fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// The definition as read from the header.
struct Def {
    TblDef def{};
    int keyLength[4] = {};
    uint32_t slots = 0;
    uint32_t entries[4] = {};
};

// A descrambled key page.
struct KeyPage {
    uint8_t head[84];
    uint8_t body[4012];
    uint16_t count() const { return Load16(head + 2); }
    uint32_t prev() const { return Load32(head + 4); }
    uint32_t next() const { return Load32(head + 8); }
    uint32_t left() const { return Load32(head + 12); }
    uint32_t right() const { return Load32(head + 16); }
    uint32_t parent() const { return Load32(head + 20); }
    int16_t balance() const { return LoadI16(head + 24); }
    uint16_t side() const { return Load16(head + 26); }
};

class Checker {
public:
    Checker(const std::vector<uint8_t>& file, const uint8_t* key, TblCheckReport* report)
        : f_(file), w_(TblWordsFromKey(key)), r_(report) {}

    std::string Run() {
        std::string v;
        if (!(v = Header()).empty()) return v;
        if (!(v = DataList()).empty()) return v;
        if (!(v = RoomList()).empty()) return v;
        if (!(v = FreeList()).empty()) return v;
        for (int k = 0; k < d_.def.keyCount; ++k)
            if (!(v = Key(k)).empty()) return v;
        if (!(v = Coverage()).empty()) return v;
        return Records();
    }

private:
    const uint8_t* Page(uint32_t p) const { return f_.data() + size_t(p) * kTblPageSize; }

    // First 20 bytes of page p, descrambled (a prefix of every header unit).
    void Head20(uint32_t p, uint8_t out[20]) const {
        std::memcpy(out, Page(p), 20);
        TblDescrambleUnit(out, 20, w_, uint16_t(p));
    }

    void LoadKeyPage(uint32_t p, KeyPage* kp) const {
        std::memcpy(kp->head, Page(p), 84);
        TblDescrambleUnit(kp->head, 84, w_, uint16_t(p));
        std::memcpy(kp->body, Page(p) + 84, 4012);
        TblDescrambleUnit(kp->body, 4012, w_, uint16_t(p));
    }

    bool InRange(uint32_t p) const { return p >= 1 && p <= n_; }

    // Claims page p for a list; a page may belong to one list only.
    std::string Claim(uint32_t p, const std::string& list) {
        auto [it, fresh] = owner_.emplace(p, list);
        if (!fresh) return Fmt("page %u is on the %s and on the %s", p, it->second.c_str(),
                               list.c_str());
        return {};
    }

    std::string Header() {
        if (f_.size() < kTblPageSize || f_.size() % kTblPageSize)
            return Fmt("file size %zu is not a whole number of pages", f_.size());
        const uint8_t* h = Page(0);
        if (std::memcmp(h, kSignature, 32)) return "signature mismatch";
        uint8_t marker[4];
        std::memcpy(marker, h + 32, 4);
        TblDescrambleUnit(marker, 4, w_, 0);
        if (std::memcmp(marker, quor::settings::kTableMarker, 4))
            return "header marker does not descramble to its text (wrong file key?)";
        if (Load16(h + 36) || Load16(h + 38))
            return Fmt("lock word not zero: readers %u, writer %u", Load16(h + 36), Load16(h + 38));
        n_ = Load32(h + 48);
        if (n_ != f_.size() / kTblPageSize - 1)
            return Fmt("page count %u, file holds %zu pages", n_, f_.size() / kTblPageSize - 1);
        records_ = Load32(h + 40);
        counter_ = Load32(h + 44);
        freeHead_ = Load32(h + 52);
        roomHead_ = Load32(h + 56);
        firstData_ = Load32(h + 60);
        lastData_ = Load32(h + 64);
        if (!AllZero(h + 116, 336)) return "reserved header bytes 116..451 not zero";
        if (h[455]) return "reserved header byte 455 not zero";
        if (!AllZero(h + 912, 3184)) return "reserved header bytes 912..4095 not zero";

        d_.def.recordLength = Load16(h + 452);
        d_.def.keyCount = h[454];
        if (d_.def.keyCount > 4) return Fmt("%u keys", d_.def.keyCount);
        d_.slots = 4076 / (d_.def.recordLength + 8u);
        if (d_.slots < 1) return Fmt("record length %u leaves no slot", d_.def.recordLength);
        for (int k = 0; k < 4; ++k) {
            const uint8_t* kd = h + 456 + 114 * k;
            const uint8_t* roots = h + 68 + 12 * k;
            if (k >= d_.def.keyCount) {
                if (!AllZero(kd, 114)) return Fmt("descriptor of unused key %d not zero", k);
                if (!AllZero(roots, 12)) return Fmt("page links of unused key %d not zero", k);
                continue;
            }
            TblKeyDef& key = d_.def.keys[k];
            key.segmentCount = kd[0];
            key.duplicates = kd[1];
            if (key.segmentCount > 4) return Fmt("key %d has %u segments", k, kd[0]);
            if (!AllZero(kd + 2 + 4 * key.segmentCount, 112 - 4 * key.segmentCount))
                return Fmt("unused segment entries of key %d not zero", k);
            for (int s = 0; s < key.segmentCount; ++s) {
                TblSegment& seg = key.segments[s];
                seg.offset = Load16(kd + 2 + 4 * s);
                seg.length = kd[4 + 4 * s];
                seg.flags = kd[5 + 4 * s];
                if (seg.flags & ~3u) return Fmt("key %d segment %d has flags 0x%02x", k, s, seg.flags);
                if (seg.offset + seg.length > d_.def.recordLength)
                    return Fmt("key %d segment %d lies outside the record", k, s);
            }
            d_.keyLength[k] = TblKeyLength(d_.def, k);
            if (d_.keyLength[k] > 26) return Fmt("key %d is %d bytes long", k, d_.keyLength[k]);
            d_.entries[k] = 4012 / (d_.keyLength[k] + 4u);
            for (int i = 0; i < 3; ++i) keyLinks_[k][i] = Load32(roots + 4 * i);
        }
        return {};
    }

    std::string DataList() {
        uint32_t prev = 0, steps = 0;
        for (uint32_t p = firstData_; p; ++steps) {
            if (steps >= n_) return "data-page list does not end (loop)";
            if (!InRange(p)) return Fmt("data-page list links to page %u of %u", p, n_);
            std::string v = Claim(p, "data-page list");
            if (!v.empty()) return v;
            uint8_t h[20];
            Head20(p, h);
            if (h[0] != 'D' || h[1] != 'P') return Fmt("page %u on the data-page list is not DP", p);
            uint16_t count = Load16(h + 2);
            if (count < 1 || count > d_.slots)
                return Fmt("data page %u holds %u records (capacity %u)", p, count, d_.slots);
            if (Load32(h + 4) != prev) return Fmt("data page %u: previous %u, expected %u", p, Load32(h + 4), prev);
            uint32_t rp = Load32(h + 12), rn = Load32(h + 16);
            bool full = count == d_.slots;
            if (full && (rp != kNoRoom || rn != kNoRoom))
                return Fmt("full data page %u carries room links %08x/%08x", p, rp, rn);
            if (!full && (rp == kNoRoom || rn == kNoRoom))
                return Fmt("data page %u with room is marked outside the room list", p);
            if (!full) wantRoom_.insert(p);
            dataPages_.push_back(p);
            dataCount_[p] = count;
            dataRecords_ += count;
            prev = p;
            p = Load32(h + 8);
        }
        if (prev != lastData_) return Fmt("last data page is %u, header says %u", prev, lastData_);
        r_->dataPages = uint32_t(dataPages_.size());
        return {};
    }

    std::string RoomList() {
        uint32_t prev = 0, steps = 0;
        std::set<uint32_t> seen;
        for (uint32_t p = roomHead_; p; ++steps) {
            if (steps >= n_) return "room list does not end (loop)";
            if (!dataCount_.count(p)) return Fmt("room list holds page %u, not a data page", p);
            if (!seen.insert(p).second) return Fmt("room list holds page %u twice", p);
            if (!wantRoom_.count(p)) return Fmt("room list holds full data page %u", p);
            uint8_t h[20];
            Head20(p, h);
            if (Load32(h + 12) != prev) return Fmt("room list page %u: previous %u, expected %u", p, Load32(h + 12), prev);
            prev = p;
            p = Load32(h + 16);
        }
        if (seen.size() != wantRoom_.size())
            return Fmt("room list holds %zu pages, %zu data pages have room", seen.size(), wantRoom_.size());
        return {};
    }

    std::string FreeList() {
        uint32_t steps = 0;
        for (uint32_t p = freeHead_; p; ++steps) {
            if (steps >= n_) return "free list does not end (loop)";
            if (!InRange(p)) return Fmt("free list links to page %u of %u", p, n_);
            std::string v = Claim(p, "free list");
            if (!v.empty()) return v;
            uint8_t h[20];
            Head20(p, h);
            if (!AllZero(h, 4) || !AllZero(h + 8, 12)) return Fmt("free page %u has a non-zero header", p);
            ++r_->freePages;
            p = Load32(h + 4);
        }
        return {};
    }

    int Compare(const uint8_t* a, const uint8_t* b, int len) const { return std::memcmp(a, b, len); }

    std::string Key(int k) {
        const int L = d_.keyLength[k];
        const uint32_t first = keyLinks_[k][0], last = keyLinks_[k][1], root = keyLinks_[k][2];
        const std::string list = Fmt("page list of key %d", k);
        if (!first || !last || !root) {
            if (first || last || root) return Fmt("key %d: first %u, last %u, root %u", k, first, last, root);
            if (records_) return Fmt("key %d has no pages but the table holds %u records", k, records_);
            return {};
        }
        // The page list in key order, with its entries.
        std::vector<uint32_t> order;
        std::map<uint32_t, KeyPage> pages;
        uint32_t prev = 0, steps = 0, entries = 0;
        std::string lastKey;
        for (uint32_t p = first; p; ++steps) {
            if (steps >= n_) return Fmt("%s does not end (loop)", list.c_str());
            if (!InRange(p)) return Fmt("%s links to page %u of %u", list.c_str(), p, n_);
            std::string v = Claim(p, list);
            if (!v.empty()) return v;
            KeyPage& kp = pages[p];
            LoadKeyPage(p, &kp);
            if (kp.head[0] != 'K' || kp.head[1] != 'P') return Fmt("page %u on the %s is not KP", p, list.c_str());
            if (Load16(kp.head + 28) != k) return Fmt("key page %u names key %u, listed under key %d", p, Load16(kp.head + 28), k);
            if (Load16(kp.head + 30)) return Fmt("key page %u: bytes 30..31 not zero", p);
            uint16_t c = kp.count();
            if (c < 1 || c > d_.entries[k]) return Fmt("key page %u holds %u entries (capacity %u)", p, c, d_.entries[k]);
            if (kp.prev() != prev) return Fmt("key page %u: previous %u, expected %u", p, kp.prev(), prev);
            for (uint16_t i = 0; i < c; ++i) {
                const uint8_t* e = kp.body + i * (L + 4);
                std::string kv(reinterpret_cast<const char*>(e), L);
                if (entries && Compare(reinterpret_cast<const uint8_t*>(lastKey.data()), e, L) >= 0)
                    return Fmt("key %d: entry %u of page %u is not above the entry before it", k, i, p);
                lastKey = kv;
                uint32_t addr = Load32(e + L);
                if (!entryOf_[k].emplace(kv, addr).second)
                    return Fmt("key %d holds a key value twice", k);
                if (!addrSeen_[k].insert(addr).second)
                    return Fmt("key %d: two entries name record address %08x", k, addr);
                ++entries;
            }
            if (Compare(kp.head + 32, kp.body, L)) return Fmt("key page %u: lowest key differs from entry 0", p);
            if (Compare(kp.head + 58, kp.body + (c - 1) * (L + 4), L))
                return Fmt("key page %u: highest key differs from its last entry", p);
            order.push_back(p);
            prev = p;
            p = kp.next();
        }
        if (prev != last) return Fmt("key %d: last page is %u, header says %u", k, prev, last);
        if (entries != records_) return Fmt("key %d holds %u entries for %u records", k, entries, records_);
        r_->keyPages[k] = uint32_t(order.size());
        return Tree(k, root, order, pages);
    }

    // Parent links, sides, weights and balances of key k's page tree, and an
    // in-order sequence equal to the page list.
    std::string Tree(int k, uint32_t root, const std::vector<uint32_t>& order,
                     const std::map<uint32_t, KeyPage>& pages) {
        auto page = [&](uint32_t p) -> const KeyPage* {
            auto it = pages.find(p);
            return it == pages.end() ? nullptr : &it->second;
        };
        const KeyPage* rp = page(root);
        if (!rp) return Fmt("key %d: root %u is not on its page list", k, root);
        if (rp->side() != 2 || rp->parent()) return Fmt("key %d: root %u has side %u, parent %u", k, root, rp->side(), rp->parent());
        // Pre-order with a visited set: each page once, children after parents.
        std::vector<uint32_t> pre, stack{root};
        std::map<uint32_t, uint32_t> depth{{root, 1}};
        std::set<uint32_t> seen{root};
        while (!stack.empty()) {
            uint32_t p = stack.back();
            stack.pop_back();
            pre.push_back(p);
            const KeyPage* kp = page(p);
            for (int s = 0; s < 2; ++s) {
                uint32_t c = s ? kp->right() : kp->left();
                if (!c) continue;
                const KeyPage* cp = page(c);
                if (!cp) return Fmt("key %d: page %u has child %u not on the page list", k, p, c);
                if (!seen.insert(c).second) return Fmt("key %d: page %u is reached twice in the tree", k, c);
                if (cp->parent() != p) return Fmt("key %d: page %u has parent %u, child of %u", k, c, cp->parent(), p);
                if (cp->side() != s) return Fmt("key %d: page %u has side %u, is the %s child", k, c, cp->side(), s ? "right" : "left");
                depth[c] = depth[p] + 1;
                r_->treeDepth[k] = std::max(r_->treeDepth[k], depth[c]);
                stack.push_back(c);
            }
        }
        r_->treeDepth[k] = std::max<uint32_t>(r_->treeDepth[k], 1);
        if (pre.size() != order.size())
            return Fmt("key %d: tree holds %zu pages, list %zu", k, pre.size(), order.size());
        std::map<uint32_t, int> weight;
        for (auto it = pre.rbegin(); it != pre.rend(); ++it) {
            const KeyPage* kp = page(*it);
            int l = kp->left() ? weight[kp->left()] : 0, r = kp->right() ? weight[kp->right()] : 0;
            weight[*it] = l + r + 1;
            if (kp->balance() != r - l)
                return Fmt("key %d: page %u has balance %d, subtrees differ by %d", k, *it, kp->balance(), r - l);
            if (r - l < -1 || r - l > 1) return Fmt("key %d: page %u is out of balance (%d)", k, *it, r - l);
        }
        // In-order walk (bounded: every page was seen once above).
        std::vector<uint32_t> in, st;
        for (uint32_t p = root; p || !st.empty();) {
            while (p) {
                st.push_back(p);
                p = page(p)->left();
            }
            p = st.back();
            st.pop_back();
            in.push_back(p);
            p = page(p)->right();
        }
        for (size_t i = 0; i < in.size(); ++i)
            if (in[i] != order[i]) return Fmt("key %d: in-order page %zu is %u, list has %u", k, i, in[i], order[i]);
        return {};
    }

    std::string Coverage() {
        for (uint32_t p = 1; p <= n_; ++p)
            if (!owner_.count(p)) return Fmt("page %u is on no list", p);
        return {};
    }

    std::string Records() {
        if (dataRecords_ != records_)
            return Fmt("data pages hold %u records, header says %u", dataRecords_, records_);
        const uint32_t R = d_.def.recordLength;
        std::vector<uint8_t> rec(R);
        for (uint32_t p : dataPages_) {
            for (uint32_t s = 0; s < dataCount_[p]; ++s) {
                const uint8_t* slot = Page(p) + 20 + s * (R + 8);
                uint32_t time = Load32(slot), counter = Load32(slot + 4);
                // No bound on the stamp counter: tblReindex restarts the
                // change counter at 1, and older records keep their stamps.
                std::memcpy(rec.data(), slot + 8, R);
                TblDescrambleUnit(rec.data(), R, w_, uint16_t(p));
                for (int k = 0; k < d_.def.keyCount; ++k) {
                    std::string kv = TblKeyValue(d_.def, k, rec.data(), time, counter);
                    auto it = entryOf_[k].find(kv);
                    if (it == entryOf_[k].end())
                        return Fmt("record at %08x has no entry in key %d", p * 4096 + s, k);
                    if (it->second != p * 4096 + s)
                        return Fmt("key %d entry of the record at %08x names %08x", k, p * 4096 + s, it->second);
                }
            }
        }
        r_->records = records_;
        return {};
    }

    const std::vector<uint8_t>& f_;
    TblWords w_;
    TblCheckReport* r_;
    Def d_;
    uint32_t n_ = 0, records_ = 0, counter_ = 0, freeHead_ = 0, roomHead_ = 0;
    uint32_t firstData_ = 0, lastData_ = 0, dataRecords_ = 0;
    uint32_t keyLinks_[4][3] = {};
    std::map<uint32_t, std::string> owner_;
    std::vector<uint32_t> dataPages_;
    std::map<uint32_t, uint32_t> dataCount_;
    std::set<uint32_t> wantRoom_;
    std::map<std::string, uint32_t> entryOf_[4];
    std::set<uint32_t> addrSeen_[4];
};

void ComparisonFormInPlace(const TblDef& def, int k, uint8_t* v) {
    const TblKeyDef& key = def.keys[k];
    int at = 0;
    for (int s = 0; s < key.segmentCount && s < 4; ++s) {
        const TblSegment& seg = key.segments[s];
        if (seg.flags & 1)
            for (int i = 0, j = seg.length - 1; i < j; ++i, --j) std::swap(v[at + i], v[at + j]);
        if (seg.flags & 2)
            for (int i = 0; i < seg.length; ++i) v[at + i] = uint8_t(~v[at + i]);
        at += seg.length;
    }
    if (key.duplicates)
        for (int i = 0, j = 7; i < j; ++i, --j) std::swap(v[at + i], v[at + j]);
}

}  // namespace

TblWords TblWordsFromKey(const uint8_t* key) {
    TblWords w;
    if (!key) return w;
    uint32_t a = Load32(key), b = Load32(key + 4);
    uint32_t x = (a + quor::settings::kTableMixConstant) ^ b;
    w.a = uint16_t((x & 0xFFFF) | 1);
    w.b = uint16_t(((x >> 16) | 1) & ~2u);
    return w;
}

void TblScrambleUnit(uint8_t* p, size_t n, TblWords w, uint16_t v) {
    if (!w.a) return;
    uint16_t d = w.b;
    for (size_t i = 0; i + 1 < n; i += 2) {
        uint16_t word = Load16(p + i);
        v ^= word;
        d = uint16_t((d - w.a) * w.b);
        uint16_t out = v ^ d;
        p[i] = uint8_t(out);
        p[i + 1] = uint8_t(out >> 8);
    }
}

void TblDescrambleUnit(uint8_t* p, size_t n, TblWords w, uint16_t v) {
    if (!w.a) return;
    uint16_t d = w.b;
    for (size_t i = 0; i + 1 < n; i += 2) {
        uint16_t c = Load16(p + i);
        d = uint16_t((d - w.a) * w.b);
        uint16_t t = c ^ d;
        uint16_t out = t ^ v;
        p[i] = uint8_t(out);
        p[i + 1] = uint8_t(out >> 8);
        v = t;
    }
}

int TblKeyLength(const TblDef& def, int k) {
    const TblKeyDef& key = def.keys[k];
    int len = key.duplicates ? 8 : 0;
    for (int s = 0; s < key.segmentCount && s < 4; ++s) len += key.segments[s].length;
    return len;
}

std::string TblKeyValue(const TblDef& def, int k, const uint8_t* record, uint32_t time,
                        uint32_t counter) {
    const TblKeyDef& key = def.keys[k];
    std::string v;
    for (int s = 0; s < key.segmentCount && s < 4; ++s)
        v.append(reinterpret_cast<const char*>(record + key.segments[s].offset), key.segments[s].length);
    if (key.duplicates) {
        uint8_t stamp[8];
        for (int i = 0; i < 4; ++i) {
            stamp[i] = uint8_t(time >> (8 * i));
            stamp[4 + i] = uint8_t(counter >> (8 * i));
        }
        v.append(reinterpret_cast<const char*>(stamp), 8);
    }
    ComparisonFormInPlace(def, k, reinterpret_cast<uint8_t*>(v.data()));
    return v;
}

std::string TblComparisonForm(const TblDef& def, int k, const uint8_t* value) {
    std::string v(reinterpret_cast<const char*>(value), TblKeyLength(def, k));
    ComparisonFormInPlace(def, k, reinterpret_cast<uint8_t*>(v.data()));
    return v;
}

std::vector<uint8_t> TblReadFileBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return bytes;
}

bool TblWriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

bool TblReadHeader(const std::string& path, TblHeaderView* out) {
    uint8_t h[116];
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    bool ok = std::fread(h, 1, sizeof h, f) == sizeof h;
    std::fclose(f);
    if (!ok) return false;
    out->readers = Load16(h + 36);
    out->writer = Load16(h + 38);
    out->records = Load32(h + 40);
    out->changeCounter = Load32(h + 44);
    out->pageCount = Load32(h + 48);
    out->freeHead = Load32(h + 52);
    out->roomHead = Load32(h + 56);
    out->firstData = Load32(h + 60);
    out->lastData = Load32(h + 64);
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 3; ++i) out->keyPages[k][i] = Load32(h + 68 + 12 * k + 4 * i);
    return true;
}

TblCheckReport TblCheckFileReport(const std::string& path, const uint8_t* fileKey) {
    TblCheckReport report;
    std::vector<uint8_t> bytes = TblReadFileBytes(path);
    if (bytes.empty()) {
        report.violation = "cannot read " + path;
        return report;
    }
    report.violation = Checker(bytes, fileKey, &report).Run();
    return report;
}

std::string TblCheckFile(const std::string& path, const uint8_t* fileKey) {
    return TblCheckFileReport(path, fileKey).violation;
}

}  // namespace quor::tblcheck
