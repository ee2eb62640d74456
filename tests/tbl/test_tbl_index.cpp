// Index maintenance internals: key values in comparison form with their
// stamps, how full key pages pass entries to neighbours or split, where new
// pages hang in the page tree, that pages never merge, and that the tree is
// weight-balanced after every single insert and delete, with the smallest
// cache (8 headers, 2 bodies) as well as a roomy one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "include/quor32.h"
#include "support/tbl_files.h"
#include "support/tbl_model.h"
#include "tbl/index.h"
#include "tbl/tbl.h"

namespace quor::test {
namespace {

using quor::tbl::CacheEntry;
using quor::tbl::KeyValues;

// ---------------------------------------------------------------------------
// Key values
// ---------------------------------------------------------------------------

struct KeyValueCase {
    const char* name;
    TblKeyDef key;
    std::vector<uint8_t> expected;   // key value in comparison form
};

std::ostream& operator<<(std::ostream& os, const KeyValueCase& c) { return os << c.name; }

// Record bytes 0..9 are 0x10..0x19; the stamp is time 0x01020304, counter
// 0x0A0B0C0D.
class TblKeyValueTest : public testing::TestWithParam<KeyValueCase> {};

TEST_P(TblKeyValueTest, BuildsComparisonForm) {
    const KeyValueCase& c = GetParam();
    TblHandle h{};
    h.definition = TblMakeDef(10, {c.key});
    h.currentStamp[0] = 0x01020304;
    h.currentStamp[1] = 0x0A0B0C0D;
    uint8_t record[10];
    for (int i = 0; i < 10; ++i) record[i] = uint8_t(0x10 + i);
    KeyValues out;
    quor::tbl::TblKeyValues(&h, record, out);
    EXPECT_EQ(std::vector<uint8_t>(out[0], out[0] + c.expected.size()), c.expected);
}

const KeyValueCase kKeyValues[] = {
    {"plain", TblMakeKey(false, {{2, 3, 0}}), {0x12, 0x13, 0x14}},
    {"reversed", TblMakeKey(false, {{2, 3, 1}}), {0x14, 0x13, 0x12}},
    {"complemented", TblMakeKey(false, {{2, 2, 2}}), {0xED, 0xEC}},
    {"reversed_then_complemented", TblMakeKey(false, {{0, 2, 3}}), {0xEE, 0xEF}},
    {"segments_in_segment_order", TblMakeKey(false, {{8, 2, 0}, {1, 1, 0}}), {0x18, 0x19, 0x11}},
    {"stamp_reversed_as_one_unit", TblMakeKey(true, {{0, 1, 2}}),
     {0xEF, 0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x02, 0x03, 0x04}},
    {"segment_past_record_reads_zeros", TblMakeKey(false, {{8, 4, 0}}), {0x18, 0x19, 0x00, 0x00}},
    {"number_reversed", TblMakeKey(false, {{4, 4, 1}}), {0x17, 0x16, 0x15, 0x14}},
    {"short_reversed", TblMakeKey(false, {{6, 2, 1}}), {0x17, 0x16}},
    {"number_reversed_then_complemented", TblMakeKey(false, {{0, 4, 3}}), {0xEC, 0xED, 0xEE, 0xEF}},
    {"reversed_past_record", TblMakeKey(false, {{8, 4, 1}}), {0x00, 0x00, 0x19, 0x18}},
};

INSTANTIATE_TEST_SUITE_P(Segments, TblKeyValueTest, testing::ValuesIn(kKeyValues),
                         [](const auto& info) { return std::string(info.param.name); });

// Which keys an update changes: a byte inside one of a key's segments
// (the bytes past the record read as zeros in both records).
TEST(TblKeysChanged, NamesTheKeysWhoseSegmentsDiffer) {
    TblHandle h{};
    h.definition = TblMakeDef(10, {TblMakeKey(false, {{0, 2, 0}}), TblMakeKey(true, {{4, 1, 0}, {8, 4, 1}}),
                                   TblMakeKey(false, {{2, 2, 2}})});
    const struct {
        uint32_t byte;
        std::vector<int16_t> changed;
    } cases[] = {
        {0, {1, 0, 0, 0}}, {1, {1, 0, 0, 0}}, {3, {0, 0, 1, 0}}, {4, {0, 1, 0, 0}},
        {9, {0, 1, 0, 0}}, {5, {0, 0, 0, 0}}, {7, {0, 0, 0, 0}},
    };
    uint8_t a[10];
    for (int i = 0; i < 10; ++i) a[i] = uint8_t(0x10 + i);
    for (const auto& c : cases) {
        uint8_t b[10];
        std::memcpy(b, a, sizeof b);
        b[c.byte] ^= 0x80;
        int16_t changed[4] = {9, 9, 9, 9};
        const bool any = quor::tbl::TblKeysChanged(&h, a, b, changed);
        EXPECT_EQ(std::vector<int16_t>(changed, changed + 4), c.changed) << "byte " << c.byte;
        EXPECT_EQ(any, c.changed != std::vector<int16_t>(4, 0)) << "byte " << c.byte;
    }
}

TEST(TblKeyValueOrder, DuplicatesSortByCounterThenTime) {
    TblHandle h{};
    h.definition = TblMakeDef(4, {TblMakeKey(true, {{0, 4, 0}})});
    const uint8_t record[4] = {1, 2, 3, 4};
    auto value = [&](uint32_t time, uint32_t counter) {
        h.currentStamp[0] = time;
        h.currentStamp[1] = counter;
        KeyValues out;
        quor::tbl::TblKeyValues(&h, record, out);
        return std::vector<uint8_t>(out[0], out[0] + 12);
    };
    EXPECT_LT(value(900, 2), value(100, 3)) << "counter first";
    EXPECT_LT(value(100, 3), value(101, 3)) << "then time";
    EXPECT_LT(value(0xFFFFFFFF, 0x100), value(0, 0x101)) << "counter compares by value";
}

// ---------------------------------------------------------------------------
// Key pages and the page tree
// ---------------------------------------------------------------------------

// 26-byte unique key (133 entries per page, the smallest pages there are)
// at offset 0 holding a big-endian number, and a 4-byte duplicates key
// (group = number / 7) at offset 26.
constexpr uint16_t kRecordLength = 32;
constexpr uint32_t kPerPage = 133;

struct PageInfo {
    uint32_t page;
    uint32_t count;
    uint32_t parent;
    uint16_t side;
};

class TblIndexTest : public testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        ASSERT_EQ(TblUseCache(GetParam()), 0);
        tblSetLocal(1);
        ASSERT_EQ(tblStart(&st_), 0);
        path_ = dir_.File("index.tbl");
        def_ = TblMakeDef(kRecordLength, {TblMakeKey(false, {{0, 26, 0}}), TblMakeKey(true, {{26, 4, 0}})});
        ASSERT_EQ(tblCreate(&def_, path_.c_str(), key_, &st_), 0);
        ASSERT_EQ(tblOpen(&h_, path_.c_str(), key_, &st_), 0);
    }
    void TearDown() override {
        tblStop(&st_);
        tblSetLocal(0);
    }

    static std::vector<uint8_t> Record(uint32_t n) {
        std::vector<uint8_t> r(kRecordLength, 0);
        for (int i = 0; i < 4; ++i) r[22 + i] = uint8_t(n >> (24 - 8 * i));
        const uint32_t group = n / 7;
        for (int i = 0; i < 4; ++i) r[26 + i] = uint8_t(group >> (24 - 8 * i));
        r[30] = uint8_t(n);
        return r;
    }
    int32_t Insert(uint32_t n) { return tblInsert(&h_, Record(n).data(), &st_); }
    int32_t Delete(uint32_t n) {
        const auto r = Record(n);
        uint8_t found[kRecordLength];
        const int32_t rc = tblGetEq(&h_, found, r.data(), 0, &st_);
        return rc != 0 ? rc : tblDelete(&h_, &st_);
    }

    // Key k's pages in list order, read through the engine's cache.
    std::vector<PageInfo> Pages(int32_t k) {
        std::vector<PageInfo> out;
        quor::tbl::SpinGuard guard;
        uint32_t page = h_.keyRoots[k][quor::tbl::kKeyFirst];
        while (page != 0 && out.size() <= h_.headerCopy[quor::tbl::kPageCount]) {
            CacheEntry* e = nullptr;
            if (quor::tbl::TblPageLoad(&h_, page, k, &e) != 0) break;
            out.push_back({page, e->head.key.count, e->head.key.parent, e->head.key.side});
            page = e->head.key.next;
        }
        return out;
    }

    // Structure verdict from the independent reader, plus the tree-depth
    // bound a weight-balanced tree keeps.
    void ExpectSound(const std::string& when) {
        const TblCheckReport r = TblCheckFileReport(path_, key_);
        ASSERT_EQ(r.violation, "") << when;
        for (int k = 0; k < 2; ++k) {
            if (r.keyPages[k] == 0) continue;
            const uint32_t bound = uint32_t(std::floor(std::log2(double(r.keyPages[k])))) + 1;
            ASSERT_LE(r.treeDepth[k], bound) << when << ", key " << k << ", " << r.keyPages[k] << " pages";
        }
    }

    ScratchDir dir_;
    std::string path_;
    uint8_t key_[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    TblDef def_{};
    TblStatus st_{};
    TblHandle h_{};
};

// Inserting at one end always hits the end page; neighbour moves keep every
// page but the two at that end full, and a split happens only when every
// page is full, so n records take exactly ceil(n / 133) pages.
TEST_P(TblIndexTest, OrderedInsertsPackThePages) {
    for (const bool ascending : {true, false}) {
        SCOPED_TRACE(ascending ? "ascending" : "descending");
        const uint32_t total = 9 * kPerPage + 5;
        size_t before = 0;
        for (uint32_t i = 0; i < total; ++i) {
            const uint32_t n = ascending ? 100000 + i : 100000 - i;
            ASSERT_EQ(Insert(n), 0) << i;
            auto pages = Pages(0);
            ASSERT_EQ(pages.size(), (i + 1 + kPerPage - 1) / kPerPage) << "after " << i + 1;
            if (!ascending) std::reverse(pages.begin(), pages.end());
            for (size_t j = 0; j + 2 < pages.size(); ++j) ASSERT_EQ(pages[j].count, kPerPage) << i;
            if (pages.size() != before) ExpectSound("after insert " + std::to_string(i));
            before = pages.size();
        }
        for (uint32_t i = 0; i < total; ++i) ASSERT_EQ(Delete(ascending ? 100000 + i : 100000 - i), 0);
        EXPECT_TRUE(Pages(0).empty());
    }
}

// Three full pages: root P (the middle one) with both children and both
// neighbours full. A value inside P makes a new page, hung as the left
// child of P's next page (P's balance is 0), between P and it in the list.
TEST_P(TblIndexTest, NewPageHangsUnderTheNeighbourOnTheLighterSide) {
    for (uint32_t i = 0; i < 3 * kPerPage; ++i) ASSERT_EQ(Insert(2 * i), 0);
    const auto before = Pages(0);
    ASSERT_EQ(before.size(), 3u);
    for (const PageInfo& p : before) ASSERT_EQ(p.count, kPerPage);
    ASSERT_EQ(before[1].side, quor::tbl::kSideRoot);

    ASSERT_EQ(Insert(2 * 200 + 1), 0);
    const auto after = Pages(0);
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0].page, before[0].page);
    EXPECT_EQ(after[1].page, before[1].page);
    EXPECT_EQ(after[3].page, before[2].page);
    EXPECT_EQ(after[2].parent, before[2].page);
    EXPECT_EQ(after[2].side, quor::tbl::kSideLeft);
    EXPECT_EQ(after[1].count + after[2].count, kPerPage + 1) << "shared out";
    EXPECT_LE(std::max(after[1].count, after[2].count) - std::min(after[1].count, after[2].count), 1u);
    ExpectSound("after the split");
}

// Deleting entries never merges pages: the middle page keeps its one last
// entry, and only removing that takes it off the key onto the free list.
TEST_P(TblIndexTest, PagesLeaveOnlyWithTheirLastEntry) {
    for (uint32_t i = 0; i < 3 * kPerPage; ++i) ASSERT_EQ(Insert(i), 0);
    for (uint32_t i = kPerPage; i < 2 * kPerPage; ++i) {
        if (i != 200) ASSERT_EQ(Delete(i), 0) << i;
    }
    auto pages = Pages(0);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[1].count, 1u);
    const uint32_t middle = pages[1].page;
    ASSERT_EQ(Delete(200), 0);
    pages = Pages(0);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(h_.headerCopy[quor::tbl::kFreeHead], middle);
    ExpectSound("after the page left");

    for (uint32_t i = 0; i < 3 * kPerPage; ++i) {
        if (i < kPerPage || i >= 2 * kPerPage) ASSERT_EQ(Delete(i), 0) << i;
    }
    TblHeaderView header;
    ASSERT_TRUE(TblReadHeader(path_, &header));
    EXPECT_EQ(header.records, 0u);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(header.keyPages[k][0] | header.keyPages[k][1] | header.keyPages[k][2], 0u) << k;
    }
    ExpectSound("empty again");
}

// Deleting from one end empties pages one at a time from that end; each
// departure unhangs a page and rebalances the tree.
TEST_P(TblIndexTest, DeletingFromOneEndRebalancesAsPagesLeave) {
    const uint32_t total = 10 * kPerPage;
    for (uint32_t i = 0; i < total; ++i) ASSERT_EQ(Insert(i * 3), 0);
    auto pages = Pages(0);
    for (uint32_t i = 0; i < total; ++i) {
        const uint32_t n = (i % 2 == 0) ? i / 2 : total - 1 - i / 2;   // both ends in turn
        ASSERT_EQ(Delete(n * 3), 0) << i;
        const auto now = Pages(0);
        // The smallest record is on the first page, the largest on the last.
        const PageInfo& end = (i % 2 == 0) ? pages.front() : pages.back();
        ASSERT_EQ(now.size(), pages.size() - (end.count == 1 ? 1 : 0)) << i;
        for (const PageInfo& p : now) ASSERT_GT(p.count, 0u);
        if (now.size() != pages.size()) ExpectSound("after delete " + std::to_string(i));
        pages = now;
    }
}

// Random inserts, updates and deletes over both keys; the whole structure
// is checked after every step.
TEST_P(TblIndexTest, TreeStaysBalancedAfterEveryStep) {
    std::mt19937 rng(GetParam());
    std::set<uint32_t> present;
    for (int step = 0; step < 2500; ++step) {
        const bool grow = step < 1800;
        const uint32_t n = rng() % 4000;
        const bool have = present.count(n) != 0;
        const int action = int(rng() % 10);
        if (!have && (grow || action < 3)) {
            ASSERT_EQ(Insert(n), 0) << step;
            present.insert(n);
        } else if (have && action < 2) {
            // Move the record to another unique value (both keys change).
            const uint32_t to = 4000 + rng() % 4000;
            if (present.count(to) != 0) continue;
            uint8_t found[kRecordLength];
            ASSERT_EQ(tblGetEq(&h_, found, Record(n).data(), 0, &st_), 0);
            ASSERT_EQ(tblUpdate(&h_, Record(to).data(), &st_), 0) << step;
            present.erase(n);
            present.insert(to);
        } else if (have && (!grow || action < 4)) {
            ASSERT_EQ(Delete(n), 0) << step;
            present.erase(n);
        } else {
            continue;
        }
        ExpectSound("step " + std::to_string(step));
        ASSERT_EQ(uint32_t(tblNumRec(&h_, &st_)), present.size());
    }
    // Key order walk equals the model.
    std::vector<uint32_t> walked;
    uint8_t r[kRecordLength];
    for (int32_t rc = tblGetFst(&h_, r, 0, &st_); rc == 0; rc = tblGetNext(&h_, r, &st_)) {
        walked.push_back(uint32_t(r[22]) << 24 | uint32_t(r[23]) << 16 | uint32_t(r[24]) << 8 | r[25]);
    }
    EXPECT_EQ(walked, std::vector<uint32_t>(present.begin(), present.end()));
}

// A migration that finds the work stack full ends the balancing with 1
// (the operation's status), never writing beyond the 40 entries.
TEST_P(TblIndexTest, FullWorkStackEndsBalancingWithOne) {
    for (uint32_t i = 0; i < 3 * kPerPage; ++i) ASSERT_EQ(Insert(i), 0);
    const auto pages = Pages(0);
    ASSERT_EQ(pages.size(), 3u);
    const uint32_t root = pages[1].page;
    {
        quor::tbl::SpinGuard guard;
        quor::tbl::TblStackClear();
        // 39 walks that only visit a page, below one that unbalances the root.
        for (uint32_t i = 0; i + 1 < quor::tbl::kStackEntries; ++i) {
            ASSERT_TRUE(quor::tbl::TblStackPush(root, root, quor::tbl::kSideRoot, 0));
        }
        ASSERT_TRUE(quor::tbl::TblStackPush(root, 0, quor::tbl::kSideRight, +2));
        EXPECT_EQ(quor::tbl::TblTreeBalance(&h_, 0), TBL_E_NO_CACHE);
        EXPECT_EQ(quor::tbl::TblCache().stackTop, quor::tbl::kStackEntries);
        quor::tbl::TblStackClear();
        quor::tbl::TblPageDrop(&h_, -1);
    }
    ExpectSound("nothing written");
}

INSTANTIATE_TEST_SUITE_P(Caches, TblIndexTest, testing::Values(quor::tbl::kMinCacheSize, 65536u),
                         [](const auto& info) { return "cache_" + std::to_string(info.param); });

// An update writes only what it changes, under the lock protocol, in a
// plain and in a scrambled table: with no key's bytes changed, the record's
// bytes in its slot and the header's live part and nothing else; with one
// key's bytes changed, that key's entry moves and the other key's pages
// stay as they were.
class TblUpdateScopeTest : public TblIndexTest {
protected:
    void SetUp() override {
        ASSERT_EQ(TblUseCache(65536), 0);
        ASSERT_EQ(tblStart(&st_), 0);
        path_ = dir_.File("scope.tbl");
        def_ = TblMakeDef(kRecordLength, {TblMakeKey(false, {{0, 26, 0}}), TblMakeKey(true, {{26, 4, 0}})});
        ASSERT_EQ(tblCreate(&def_, path_.c_str(), FileKey(), &st_), 0);
        ASSERT_EQ(tblOpen(&h_, path_.c_str(), FileKey(), &st_), 0);
    }
    void TearDown() override { tblStop(&st_); }
    const uint8_t* FileKey() const { return GetParam() != 0 ? key_ : nullptr; }
};

TEST_P(TblUpdateScopeTest, AnUpdateWritesOnlyWhatItChanges) {
    for (uint32_t n = 0; n < 400; ++n) ASSERT_EQ(Insert(n), 0) << n;
    uint8_t found[kRecordLength];
    ASSERT_EQ(tblGetEq(&h_, found, Record(123).data(), 0, &st_), 0);
    uint32_t address = 0;
    ASSERT_EQ(tblGetPos(&h_, &address, &st_), 0);
    const size_t slot = size_t(address >> 12) * 4096 + 20 + size_t(address & 0xFFF) * (kRecordLength + 8);

    const auto before = TblReadFileBytes(path_);
    auto r = Record(123);
    r[31] = 0xA5;   // no key's byte
    ASSERT_EQ(tblUpdate(&h_, r.data(), &st_), 0);
    const auto after = TblReadFileBytes(path_);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        const bool live = i >= 40 && i < 116;
        const bool record = i >= slot + 8 && i < slot + 8 + kRecordLength;
        if (!live && !record) ASSERT_EQ(after[i], before[i]) << "byte " << i;
    }
    ASSERT_EQ(tblGetEq(&h_, found, r.data(), 0, &st_), 0);
    EXPECT_EQ(std::vector<uint8_t>(found, found + kRecordLength), r);

    const auto key0 = Pages(0);
    r[29] ^= 0x40;   // the group, key 1 only: no record holds the new value
    ASSERT_EQ(tblUpdate(&h_, r.data(), &st_), 0);
    const auto moved = TblReadFileBytes(path_);
    for (const PageInfo& p : key0) {
        ASSERT_TRUE(std::equal(moved.begin() + p.page * 4096, moved.begin() + (p.page + 1) * 4096,
                               after.begin() + p.page * 4096))
            << "key 0 page " << p.page;
    }
    ASSERT_EQ(TblCheckFileReport(path_, FileKey()).violation, "");
    uint8_t group[12] = {};   // the value of a duplicates key has room for its stamp
    std::memcpy(group, r.data() + 26, 4);
    ASSERT_EQ(tblGetEq(&h_, found, group, 1, &st_), 0);
    EXPECT_EQ(std::vector<uint8_t>(found, found + kRecordLength), r);
}

INSTANTIATE_TEST_SUITE_P(Tables, TblUpdateScopeTest, testing::Values(0u, 1u),
                         [](const auto& info) { return info.param != 0 ? "scrambled" : "plain"; });

// ---------------------------------------------------------------------------
// Failed modifications
// ---------------------------------------------------------------------------

// With the lock protocol on: 4-byte key 0, 26-byte key 1 whose only page
// holds its full 133 entries, two data pages (the second with room).
class TblFailedChangeTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(TblUseCache(65536), 0);
        tblSetLocal(0);
        const uint16_t quick[8] = {2, 1, 0, 5, 1, 5, 0, 0};
        tblSetPause(quick);
        ASSERT_EQ(tblStart(&st_), 0);
        path_ = dir_.File("fail.tbl");
        def_ = TblMakeDef(32, {TblMakeKey(false, {{0, 4, 1}}), TblMakeKey(false, {{4, 26, 0}})});
        ASSERT_EQ(tblCreate(&def_, path_.c_str(), nullptr, &st_), 0);
        ASSERT_EQ(tblOpen(&h_, path_.c_str(), nullptr, &st_), 0);
        for (uint32_t n = 0; n < kPerPage; ++n) ASSERT_EQ(tblInsert(&h_, Record(n).data(), &st_), 0);
    }
    void TearDown() override {
        tblStop(&st_);
        const uint16_t defaults[8] = {2, 2, 5, 20, 5, 20, 0, 0};
        tblSetPause(defaults);
    }
    static std::vector<uint8_t> Record(uint32_t n) {
        std::vector<uint8_t> r(32, 0);
        std::memcpy(r.data(), &n, 4);
        for (int i = 0; i < 4; ++i) r[26 + i] = uint8_t(n >> (24 - 8 * i));
        return r;
    }

    ScratchDir dir_;
    std::string path_;
    TblDef def_{};
    TblStatus st_{};
    TblHandle h_{};
};

TEST_F(TblFailedChangeTest, RefusedInsertChangesNothingAndReleasesTheLock) {
    uint8_t r[32];
    ASSERT_EQ(tblGetEq(&h_, r, Record(40).data() + 4, 1, &st_), 0);
    const auto before = TblReadFileBytes(path_);
    EXPECT_EQ(tblInsert(&h_, Record(7).data(), &st_), TBL_E_DUPLICATE);
    EXPECT_EQ(TblReadFileBytes(path_), before);
    EXPECT_EQ(h_.currentPosition, 0u);
    EXPECT_EQ(h_.currentRecord, 0u);
    // Navigation goes on from the current key value.
    ASSERT_EQ(tblGetNext(&h_, r, &st_), 0);
    EXPECT_EQ(std::vector<uint8_t>(r, r + 32), Record(41));
}

TEST_F(TblFailedChangeTest, FailureAfterTheChangeBeganDropsItsPagesAndKeepsTheWriterFlag) {
    // A free list that names a data page: the split key 1 needs refuses it.
    ASSERT_EQ(tblClose(&h_, &st_), 0);
    auto bytes = TblReadFileBytes(path_);
    const uint32_t pages = uint32_t(bytes.size() / kTblPageSize) - 1;
    ASSERT_EQ(pages, 4u);
    uint32_t firstData = 0;
    std::memcpy(&firstData, &bytes[60], 4);
    std::memcpy(&bytes[52], &firstData, 4);
    ASSERT_TRUE(TblWriteFileBytes(path_, bytes));
    ASSERT_EQ(tblOpen(&h_, path_.c_str(), nullptr, &st_), 0);

    EXPECT_EQ(tblInsert(&h_, Record(500).data(), &st_), TBL_E_WRITE);
    const auto after = TblReadFileBytes(path_);
    ASSERT_EQ(after.size(), bytes.size());
    TblHeaderView header;
    ASSERT_TRUE(TblReadHeader(path_, &header));
    EXPECT_NE(header.writer, 0) << "writer flag kept";
    EXPECT_TRUE(std::equal(bytes.begin() + 40, bytes.begin() + 4096, after.begin() + 40)) << "header";
    for (uint32_t p = 1; p <= pages; ++p) {
        const size_t at = p * kTblPageSize;
        const bool dataPage = std::memcmp(&bytes[at], "DP", 2) == 0;
        // Data pages: only a slot beyond the count may have been written.
        const size_t same = dataPage ? 20 : kTblPageSize;
        EXPECT_TRUE(std::equal(bytes.begin() + at, bytes.begin() + at + same, after.begin() + at)) << "page " << p;
    }
    EXPECT_EQ(h_.headerCopy[quor::tbl::kRecordCount], kPerPage);
    EXPECT_EQ(h_.currentRecord, 0u);
    const quor::tbl::Cache& cache = quor::tbl::TblCache();
    for (uint32_t i = 0; i < cache.entryCount; ++i) {
        EXPECT_NE(cache.entries[i].owner, quor::tbl::TblFileNumber(&h_)) << "entry " << i << " kept";
    }

    // Repaired free list: the next opener waits out the stale flag and works.
    ASSERT_EQ(tblClose(&h_, &st_), 0);
    auto repaired = TblReadFileBytes(path_);
    std::memset(&repaired[52], 0, 4);
    ASSERT_TRUE(TblWriteFileBytes(path_, repaired));
    ASSERT_EQ(tblOpen(&h_, path_.c_str(), nullptr, &st_), 0);
    ASSERT_EQ(tblInsert(&h_, Record(500).data(), &st_), 0);
    EXPECT_EQ(TblCheckFile(path_, nullptr), "");
    EXPECT_EQ(tblNumRec(&h_, &st_), int32_t(kPerPage + 1));
}

}  // namespace
}  // namespace quor::test

namespace quor::test {
namespace {

// A delete moves the page's last record into the freed slot. The moved
// record keeps its stamp and its entries follow it; its old address still
// reads (whatever the slot holds), but it is no current record to change.
TEST_F(TblFailedChangeTest, MovedRecordKeepsItsStampAndItsOldSlotCannotBeChanged) {
    // Records 0..100 fill data page 1; 101..132 are on page 2.
    uint8_t r[32];
    ASSERT_EQ(tblGetLst(&h_, r, -1, &st_), 0);
    uint32_t lastAddress = 0;
    ASSERT_EQ(tblGetPos(&h_, &lastAddress, &st_), 0);
    const std::vector<uint8_t> moved(r, r + 32);
    const uint32_t stamp[2] = {h_.currentStamp[0], h_.currentStamp[1]};
    const uint32_t page = lastAddress >> 12;
    ASSERT_EQ(tblGetDrc(&h_, r, (page << 12) | 2, &st_), 0);
    ASSERT_EQ(tblDelete(&h_, &st_), 0);

    // The moved record now answers at slot 2, through both keys.
    uint32_t value = 0;
    std::memcpy(&value, moved.data(), 4);
    ASSERT_EQ(tblGetEq(&h_, r, &value, 0, &st_), 0);
    EXPECT_EQ(std::vector<uint8_t>(r, r + 32), moved);
    uint32_t address = 0;
    ASSERT_EQ(tblGetPos(&h_, &address, &st_), 0);
    EXPECT_EQ(address, (page << 12) | 2);
    EXPECT_EQ(h_.currentStamp[0], stamp[0]);
    EXPECT_EQ(h_.currentStamp[1], stamp[1]);
    ASSERT_EQ(tblGetEq(&h_, r, moved.data() + 4, 1, &st_), 0);
    ASSERT_EQ(tblGetPos(&h_, &address, &st_), 0);
    EXPECT_EQ(address, (page << 12) | 2);

    // The stale slot reads, but neither update nor delete touches the table.
    ASSERT_EQ(tblGetDrc(&h_, r, lastAddress, &st_), 0);
    const auto before = TblReadFileBytes(path_);
    EXPECT_EQ(tblUpdate(&h_, Record(900).data(), &st_), TBL_E_NOT_FOUND);
    EXPECT_EQ(tblDelete(&h_, &st_), TBL_E_NOT_FOUND);
    EXPECT_EQ(TblReadFileBytes(path_), before);
    EXPECT_EQ(TblCheckFile(path_, nullptr), "");
    // Addresses outside a page's slots name nothing.
    EXPECT_EQ(tblGetDrc(&h_, r, (page << 12) | 101, &st_), TBL_E_NOT_FOUND);
    EXPECT_EQ(tblGetDrc(&h_, r, 0, &st_), TBL_E_KEY_NUMBER);
}

}  // namespace
}  // namespace quor::test
