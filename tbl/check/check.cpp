// The table checker's walk. In this order: the header and its definition,
// the data-page list, the room list, the free list, each key's page list,
// entries and page tree, that every page is on exactly one list, and that
// records and index entries correspond one to one. Pages are read one at a
// time as the walk reaches them; every walk is bounded by the page count.
#include "tbl/check/check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "quor_settings.h"
#include "tbl/tbl.h"

namespace quor::tbl::check {

static_assert(kHeaderPageSize == sizeof(HeaderPage));

namespace {

std::string Fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// A collection's size as a page count (every walk is bounded by a 32-bit one).
template <class C>
uint32_t Count(const C& c) {
    return static_cast<uint32_t>(c.size());
}

bool AllZero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + n, [](uint8_t x) { return x == 0; });
}

// The file, read a piece of a page at a time.
class Pages {
public:
    explicit Pages(const std::string& path) : f_(path, std::ios::binary) {
        if (f_) f_.seekg(0, std::ios::end), size_ = static_cast<uint64_t>(f_.tellg());
    }
    bool open() const { return !f_.fail(); }
    uint64_t size() const { return size_; }
    // n bytes of page p from `offset` in it: true when all were read.
    bool Read(uint32_t page, uint32_t offset, void* out, uint32_t n) {
        f_.clear();
        f_.seekg(static_cast<std::streamoff>(page) * kPageSize + offset);
        f_.read(static_cast<char*>(out), n);
        return static_cast<uint32_t>(f_.gcount()) == n;
    }

private:
    std::ifstream f_;
    uint64_t size_ = 0;
};

// A key value in comparison form, key-length bytes.
using KeyValue = std::string;

class Checker {
public:
    Checker(const std::string& path, const uint8_t* fileKey, Report* report) : file_(path), path_(path), r_(report) {
        TblScrambleWords(fileKey, words_);
    }

    std::string Run() {
        if (!file_.open()) return "cannot read " + path_;
        std::string v;
        if (!(v = Header()).empty()) return v;
        if (!(v = DataList()).empty()) return v;
        if (!(v = RoomList()).empty()) return v;
        if (!(v = FreeList()).empty()) return v;
        for (uint32_t k = 0; k < def().keyCount; ++k)
            if (!(v = Key(k)).empty()) return v;
        if (!(v = Coverage()).empty()) return v;
        return Records();
    }

private:
    const TblDef& def() const { return handle_.definition; }

    // The first n bytes of page p's header unit, descrambled (a prefix of a
    // unit descrambles alone: the chain runs forward).
    bool Head(uint32_t p, void* out, uint32_t n) {
        if (!file_.Read(p, 0, out, n)) return false;
        TblDescramble(out, n, words_[0], words_[1], static_cast<uint16_t>(p));
        return true;
    }

    bool InRange(uint32_t p) const { return p >= 1 && p <= n_; }

    // Claims page p for a list; a page may belong to one list only.
    std::string Claim(uint32_t p, const std::string& list) {
        auto [it, fresh] = owner_.emplace(p, list);
        if (!fresh) return Fmt("page %u is on the %s and on the %s", p, it->second.c_str(), list.c_str());
        return {};
    }

    std::string Header() {
        if (file_.size() < kPageSize || file_.size() % kPageSize)
            return Fmt("file size %llu is not a whole number of pages", static_cast<unsigned long long>(file_.size()));
        HeaderPage h;
        if (!file_.Read(0, 0, &h, sizeof h)) return "cannot read the header page";
        if (std::memcmp(h.signature, kSignature, sizeof h.signature)) return "signature mismatch";
        uint8_t marker[sizeof h.marker];
        std::memcpy(marker, h.marker, sizeof marker);
        TblDescramble(marker, sizeof marker, words_[0], words_[1], 0);
        if (std::memcmp(marker, settings::kTableMarker, sizeof marker))
            return "header marker does not descramble to its text (wrong file key?)";
        r_->readers = h.readers;
        r_->writer = h.writer;
        live_ = h.live;
        n_ = live_.pageCount;
        if (n_ != file_.size() / kPageSize - 1)
            return Fmt("page count %u, file holds %llu pages", n_,
                       static_cast<unsigned long long>(file_.size() / kPageSize - 1));
        if (!AllZero(h.reserved1, sizeof h.reserved1)) return "reserved header bytes 116..451 not zero";
        if (h.reserved2) return "reserved header byte 455 not zero";
        if (!AllZero(h.reserved3, sizeof h.reserved3)) return "reserved header bytes 912..4095 not zero";

        TblDef& d = handle_.definition;
        d.recordLength = h.recordLength;
        d.keyCount = h.keyCount;
        if (d.keyCount > kMaxKeys) return Fmt("%u keys", d.keyCount);
        slots_ = SlotsPerPage(d.recordLength);
        if (slots_ < 1) return Fmt("record length %u leaves no slot", d.recordLength);
        for (uint32_t k = 0; k < kMaxKeys; ++k) {
            const KeyDescriptor& kd = h.keys[k];
            if (k >= d.keyCount) {
                if (!AllZero(&kd, sizeof kd)) return Fmt("descriptor of unused key %u not zero", k);
                if (!AllZero(&live_.keys[k], sizeof live_.keys[k])) return Fmt("page links of unused key %u not zero", k);
                continue;
            }
            TblKeyDef& key = d.keys[k];
            key.segmentCount = kd.segmentCount;
            key.duplicates = kd.duplicates;
            if (key.segmentCount > kMaxSegments) return Fmt("key %u has %u segments", k, kd.segmentCount);
            if (!AllZero(kd.segments + key.segmentCount, sizeof kd.segments - key.segmentCount * sizeof(TblSegment)))
                return Fmt("unused segment entries of key %u not zero", k);
            for (uint32_t s = 0; s < key.segmentCount; ++s) {
                TblSegment& seg = key.segments[s];
                seg = kd.segments[s];
                if (seg.flags & ~3u) return Fmt("key %u segment %u has flags 0x%02x", k, s, seg.flags);
                if (seg.offset + seg.length > d.recordLength)
                    return Fmt("key %u segment %u lies outside the record", k, s);
            }
            keyLength_[k] = KeyLength(key);
            if (keyLength_[k] > kMaxKeyLength) return Fmt("key %u is %u bytes long", k, keyLength_[k]);
            entries_[k] = EntriesPerPage(keyLength_[k]);
        }
        return {};
    }

    std::string DataList() {
        uint32_t prev = 0, steps = 0;
        for (uint32_t p = live_.firstData; p; ++steps) {
            if (steps >= n_) return "data-page list does not end (loop)";
            if (!InRange(p)) return Fmt("data-page list links to page %u of %u", p, n_);
            std::string v = Claim(p, "data-page list");
            if (!v.empty()) return v;
            DataPageHeader h;
            if (!Head(p, &h, sizeof h)) return Fmt("cannot read page %u", p);
            if (h.kind != kKindData) return Fmt("page %u on the data-page list is not DP", p);
            if (h.count < 1 || h.count > slots_)
                return Fmt("data page %u holds %u records (capacity %u)", p, h.count, slots_);
            if (h.prev != prev) return Fmt("data page %u: previous %u, expected %u", p, h.prev, prev);
            const bool full = h.count == slots_;
            if (full && (h.roomPrev != kOutOfRoomList || h.roomNext != kOutOfRoomList))
                return Fmt("full data page %u carries room links %08x/%08x", p, h.roomPrev, h.roomNext);
            if (!full && (h.roomPrev == kOutOfRoomList || h.roomNext == kOutOfRoomList))
                return Fmt("data page %u with room is marked outside the room list", p);
            if (!full) wantRoom_.insert(p);
            dataPages_.push_back(p);
            dataCount_[p] = h.count;
            dataRecords_ += h.count;
            prev = p;
            p = h.next;
        }
        if (prev != live_.lastData) return Fmt("last data page is %u, header says %u", prev, live_.lastData);
        r_->dataPages = static_cast<uint32_t>(dataPages_.size());
        return {};
    }

    std::string RoomList() {
        uint32_t prev = 0, steps = 0;
        std::set<uint32_t> seen;
        for (uint32_t p = live_.roomHead; p; ++steps) {
            if (steps >= n_) return "room list does not end (loop)";
            if (!dataCount_.count(p)) return Fmt("room list holds page %u, not a data page", p);
            if (!seen.insert(p).second) return Fmt("room list holds page %u twice", p);
            if (!wantRoom_.count(p)) return Fmt("room list holds full data page %u", p);
            DataPageHeader h;
            if (!Head(p, &h, sizeof h)) return Fmt("cannot read page %u", p);
            if (h.roomPrev != prev) return Fmt("room list page %u: previous %u, expected %u", p, h.roomPrev, prev);
            prev = p;
            p = h.roomNext;
        }
        if (seen.size() != wantRoom_.size())
            return Fmt("room list holds %u pages, %u data pages have room", Count(seen), Count(wantRoom_));
        return {};
    }

    std::string FreeList() {
        uint32_t steps = 0;
        for (uint32_t p = live_.freeHead; p; ++steps) {
            if (steps >= n_) return "free list does not end (loop)";
            if (!InRange(p)) return Fmt("free list links to page %u of %u", p, n_);
            std::string v = Claim(p, "free list");
            if (!v.empty()) return v;
            // A free page's unit is 20 or 84 bytes; its first 20 are the same in both.
            FreePageHeader h;
            if (!Head(p, &h, kDataHeaderSize)) return Fmt("cannot read page %u", p);
            if (h.kind != kKindFree || h.zero || !AllZero(h.rest, kDataHeaderSize - offsetof(FreePageHeader, rest)))
                return Fmt("free page %u has a non-zero header", p);
            ++r_->freePages;
            p = h.next;
        }
        return {};
    }

    std::string Key(uint32_t k) {
        const uint32_t L = keyLength_[k];
        const KeyRoot links = live_.keys[k];
        const std::string list = Fmt("page list of key %u", k);
        if (!links.first || !links.last || !links.root) {
            if (links.first || links.last || links.root)
                return Fmt("key %u: first %u, last %u, root %u", k, links.first, links.last, links.root);
            if (live_.recordCount) return Fmt("key %u has no pages but the table holds %u records", k, live_.recordCount);
            return {};
        }
        // The page list in key order, with its entries.
        std::vector<uint32_t> order;
        std::map<uint32_t, KeyPageHeader> heads;
        uint8_t body[kKeyBodySize];
        uint32_t prev = 0, steps = 0, entries = 0;
        KeyValue lastKey;
        for (uint32_t p = links.first; p; ++steps) {
            if (steps >= n_) return Fmt("%s does not end (loop)", list.c_str());
            if (!InRange(p)) return Fmt("%s links to page %u of %u", list.c_str(), p, n_);
            std::string v = Claim(p, list);
            if (!v.empty()) return v;
            KeyPageHeader& h = heads[p];
            if (!Head(p, &h, sizeof h) || !file_.Read(p, kKeyHeaderSize, body, sizeof body))
                return Fmt("cannot read page %u", p);
            TblDescramble(body, sizeof body, words_[0], words_[1], static_cast<uint16_t>(p));
            if (h.kind != kKindKey) return Fmt("page %u on the %s is not KP", p, list.c_str());
            if (h.keyNumber != k) return Fmt("key page %u names key %u, listed under key %u", p, h.keyNumber, k);
            if (h.zero) return Fmt("key page %u: bytes 30..31 not zero", p);
            if (h.count < 1 || h.count > entries_[k])
                return Fmt("key page %u holds %u entries (capacity %u)", p, h.count, entries_[k]);
            if (h.prev != prev) return Fmt("key page %u: previous %u, expected %u", p, h.prev, prev);
            for (uint32_t i = 0; i < h.count; ++i) {
                const uint8_t* e = EntryAt(body, L, i);
                KeyValue kv(reinterpret_cast<const char*>(e), L);
                if (entries && lastKey >= kv)
                    return Fmt("key %u: entry %u of page %u is not above the entry before it", k, i, p);
                lastKey = kv;
                const uint32_t addr = EntryAddress(body, L, i);
                if (!entryOf_[k].emplace(kv, addr).second) return Fmt("key %u holds a key value twice", k);
                if (!addrSeen_[k].insert(addr).second)
                    return Fmt("key %u: two entries name record address %08x", k, addr);
                ++entries;
            }
            if (TblCompare(h.low, EntryAt(body, L, 0), L))
                return Fmt("key page %u: lowest key differs from entry 0", p);
            if (TblCompare(h.high, EntryAt(body, L, h.count - 1u), L))
                return Fmt("key page %u: highest key differs from its last entry", p);
            order.push_back(p);
            prev = p;
            p = h.next;
        }
        if (prev != links.last) return Fmt("key %u: last page is %u, header says %u", k, prev, links.last);
        if (entries != live_.recordCount)
            return Fmt("key %u holds %u entries for %u records", k, entries, live_.recordCount);
        r_->keyPages[k] = static_cast<uint32_t>(order.size());
        return Tree(k, links.root, order, heads);
    }

    // Parent links, sides, weights and balances of key k's page tree, and an
    // in-order sequence equal to the page list.
    std::string Tree(uint32_t k, uint32_t root, const std::vector<uint32_t>& order,
                     const std::map<uint32_t, KeyPageHeader>& heads) {
        auto page = [&](uint32_t p) -> const KeyPageHeader* {
            auto it = heads.find(p);
            return it == heads.end() ? nullptr : &it->second;
        };
        const KeyPageHeader* rp = page(root);
        if (!rp) return Fmt("key %u: root %u is not on its page list", k, root);
        if (rp->side != kSideRoot || rp->parent)
            return Fmt("key %u: root %u has side %u, parent %u", k, root, rp->side, rp->parent);
        // Pre-order with a visited set: each page once, children after parents.
        std::vector<uint32_t> pre, stack{root};
        std::map<uint32_t, uint32_t> depth{{root, 1}};
        std::set<uint32_t> seen{root};
        while (!stack.empty()) {
            const uint32_t p = stack.back();
            stack.pop_back();
            pre.push_back(p);
            const KeyPageHeader* kp = page(p);
            for (uint16_t s : {kSideLeft, kSideRight}) {
                const uint32_t c = s == kSideRight ? kp->right : kp->left;
                if (!c) continue;
                const KeyPageHeader* cp = page(c);
                if (!cp) return Fmt("key %u: page %u has child %u not on the page list", k, p, c);
                if (!seen.insert(c).second) return Fmt("key %u: page %u is reached twice in the tree", k, c);
                if (cp->parent != p) return Fmt("key %u: page %u has parent %u, child of %u", k, c, cp->parent, p);
                if (cp->side != s)
                    return Fmt("key %u: page %u has side %u, is the %s child", k, c, cp->side,
                               s == kSideRight ? "right" : "left");
                depth[c] = depth[p] + 1;
                r_->treeDepth[k] = std::max(r_->treeDepth[k], depth[c]);
                stack.push_back(c);
            }
        }
        r_->treeDepth[k] = std::max<uint32_t>(r_->treeDepth[k], 1);
        if (pre.size() != order.size()) return Fmt("key %u: tree holds %u pages, list %u", k, Count(pre), Count(order));
        std::map<uint32_t, int> weight;
        for (auto it = pre.rbegin(); it != pre.rend(); ++it) {
            const KeyPageHeader* kp = page(*it);
            const int l = kp->left ? weight[kp->left] : 0, r = kp->right ? weight[kp->right] : 0;
            weight[*it] = l + r + 1;
            if (kp->balance != r - l)
                return Fmt("key %u: page %u has balance %d, subtrees differ by %d", k, *it, kp->balance, r - l);
            if (r - l < -1 || r - l > 1) return Fmt("key %u: page %u is out of balance (%d)", k, *it, r - l);
        }
        // In-order walk (bounded: every page was seen once above).
        std::vector<uint32_t> in, st;
        for (uint32_t p = root; p || !st.empty();) {
            while (p) {
                st.push_back(p);
                p = page(p)->left;
            }
            p = st.back();
            st.pop_back();
            in.push_back(p);
            p = page(p)->right;
        }
        for (size_t i = 0; i < in.size(); ++i)
            if (in[i] != order[i]) return Fmt("key %u: in-order page %u is %u, list has %u", k, static_cast<uint32_t>(i), in[i], order[i]);
        return {};
    }

    std::string Coverage() {
        for (uint32_t p = 1; p <= n_; ++p)
            if (!owner_.count(p)) return Fmt("page %u is on no list", p);
        return {};
    }

    // Key k's value of a record in comparison form: its segments as in the
    // record, then the stamp for a duplicates key.
    KeyValue ValueOf(uint32_t k, const uint8_t* record, const RecordStamp& stamp) const {
        const TblKeyDef& key = def().keys[k];
        uint8_t v[kKeyValueSize] = {};
        uint32_t at = 0;
        for (uint32_t s = 0; s < key.segmentCount; ++s) {
            std::memcpy(v + at, record + key.segments[s].offset, key.segments[s].length);
            at += key.segments[s].length;
        }
        if (key.duplicates) std::memcpy(v + at, &stamp, sizeof stamp);
        TblComparisonForm(&handle_, static_cast<int32_t>(k), v);
        return KeyValue(reinterpret_cast<const char*>(v), keyLength_[k]);
    }

    std::string Records() {
        if (dataRecords_ != live_.recordCount)
            return Fmt("data pages hold %u records, header says %u", dataRecords_, live_.recordCount);
        const uint32_t R = def().recordLength;
        uint8_t page[kPageSize];
        for (uint32_t p : dataPages_) {
            if (!file_.Read(p, 0, page, sizeof page)) return Fmt("cannot read page %u", p);
            for (uint32_t s = 0; s < dataCount_[p]; ++s) {
                uint8_t* slot = page + SlotOffset(0, s, R);
                // No bound on the stamp counter: tblReindex restarts the
                // change counter at 1, and older records keep their stamps.
                RecordStamp stamp;
                std::memcpy(&stamp, slot, sizeof stamp);
                uint8_t* record = slot + kStampSize;
                TblDescramble(record, R, words_[0], words_[1], static_cast<uint16_t>(p));
                const uint32_t address = MakeAddress(p, s);
                for (uint32_t k = 0; k < def().keyCount; ++k) {
                    auto it = entryOf_[k].find(ValueOf(k, record, stamp));
                    if (it == entryOf_[k].end()) return Fmt("record at %08x has no entry in key %u", address, k);
                    if (it->second != address)
                        return Fmt("key %u entry of the record at %08x names %08x", k, address, it->second);
                }
            }
        }
        r_->records = live_.recordCount;
        return {};
    }

    Pages file_;
    std::string path_;
    Report* r_;
    uint16_t words_[2] = {};
    TblHandle handle_{};           // the definition, for the comparison form
    HeaderLive live_{};
    uint32_t n_ = 0, slots_ = 0, dataRecords_ = 0;
    uint32_t keyLength_[kMaxKeys] = {}, entries_[kMaxKeys] = {};
    std::map<uint32_t, std::string> owner_;
    std::vector<uint32_t> dataPages_;
    std::map<uint32_t, uint32_t> dataCount_;
    std::set<uint32_t> wantRoom_;
    std::map<KeyValue, uint32_t> entryOf_[kMaxKeys];
    std::set<uint32_t> addrSeen_[kMaxKeys];
};

}  // namespace

Report CheckFile(const std::string& path, const uint8_t* fileKey) {
    Report report;
    report.violation = Checker(path, fileKey, &report).Run();
    return report;
}

Figures FiguresOf(const TblHandle& h) {
    Figures f;
    f.records = h.headerCopy[kRecordCount];
    f.changeCounter = h.headerCopy[kChangeCounter];
    f.pageCount = h.headerCopy[kPageCount];
    f.slotsPerPage = h.slotsPerPage;
    for (uint32_t k = 0; k < kMaxKeys; ++k) {
        f.keyLength[k] = h.keyLengths[k];
        f.entriesPerPage[k] = h.entriesPerPage[k];
    }
    return f;
}

}  // namespace quor::tbl::check
