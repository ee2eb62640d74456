// The page cache answers hits and victims through an index (hash, free set,
// use-ordered lists); these tests run random page traffic over several
// handles and check every answer against a plain scan of the pools in index
// order, which is how the cache is defined: the hit is the first entry
// holding the page, the victim the first free entry, else the smallest stamp
// (the first of equal ones); bodies likewise.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tbl/tbl.h"
#include "tests/support/tbl_model.h"

namespace {

using namespace quor::tbl;
using quor::test::TblMakeDef;
using quor::test::ScratchDir;
using quor::test::TblUseCache;

constexpr uint32_t kPages = 200;
constexpr int kHandles = 3;
constexpr uint32_t kRenumberFloor = 0xFFFFFFF7u;

// The entry a plain scan says TblPageGet(owner, page, key) returns.
const CacheEntry* ScanEntry(uint16_t owner, uint32_t page, int32_t key) {
    const Cache& c = TblCache();
    const bool wrap = c.headerClock == 0xFFFFFFFFu;   // renumbering comes first
    auto freeAfter = [&](const CacheEntry& e) { return e.owner == 0 || (wrap && e.stamp < kRenumberFloor); };
    const CacheEntry* firstFree = nullptr;
    const CacheEntry* oldest = nullptr;
    for (uint32_t i = 0; i < c.entryCount; ++i) {
        const CacheEntry& e = c.entries[i];
        if (!freeAfter(e) && e.owner == owner && e.page == page) return &e;   // hit, or reloaded in place
        if (freeAfter(e)) {
            if (firstFree == nullptr) firstFree = &e;
        } else if (oldest == nullptr || e.stamp < oldest->stamp) {
            oldest = &e;
        }
    }
    (void)key;
    return firstFree != nullptr ? firstFree : oldest;
}

// The body a plain scan says TblPageBody(e) returns.
const CacheBody* ScanBody(const CacheEntry* e) {
    const Cache& c = TblCache();
    const uint32_t self = static_cast<uint32_t>(e - c.entries);
    if (e->body < c.bodyCount && c.bodies[e->body].ownerEntry == self) return &c.bodies[e->body];
    const bool wrap = c.bodyClock == 0xFFFFFFFFu;   // every stamp becomes 0 first
    const CacheBody* oldest = nullptr;
    for (uint32_t i = 0; i < c.bodyCount; ++i) {
        const CacheBody& b = c.bodies[i];
        if (b.ownerEntry == kNoEntry) return &b;
        if (oldest == nullptr || (!wrap && b.stamp < oldest->stamp)) oldest = &b;
    }
    return oldest;
}

struct Case {
    const char* name;
    uint32_t firstSize;
    uint32_t secondSize;    // tblSetBuf again halfway
    bool clockPokes;        // clocks set near their wrap, and set back
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class TblCacheIndex : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ASSERT_EQ(TblUseCache(GetParam().firstSize), 0);
        tblSetLocal(1);
        ASSERT_EQ(tblStart(&st_), 0);
        path_ = dir_.File("pages.tbl");
        TblDef def = TblMakeDef(16, {TblKeyDef{1, 0, {{0, 4, 0}}}, TblKeyDef{1, 0, {{4, 4, 0}}}},
                                static_cast<uint8_t>(kPages));
        ASSERT_EQ(tblCreate(&def, path_.c_str(), key_, &st_), 0);
        for (TblHandle& h : h_) ASSERT_EQ(tblOpen(&h, path_.c_str(), key_, &st_), 0);
    }
    void TearDown() override {
        tblStop(&st_);
        tblSetLocal(0);
    }

    // One random step; compares the cache's answer with the scan's.
    void Step(std::mt19937& rng, std::vector<CacheEntry*>& held) {
        TblHandle* h = &h_[rng() % kHandles];
        const uint32_t what = rng() % 100;
        Cache& c = TblCache();
        if (what < 60) {
            const uint32_t page = 1 + rng() % kPages;
            const int32_t key = static_cast<int32_t>(rng() % 3) - 1;
            const CacheEntry* expected = ScanEntry(TblFileNumber(h), page, key);
            CacheEntry* got = TblPageGet(h, page, key);
            ASSERT_NE(got, nullptr);
            ASSERT_EQ(got, expected) << "page " << page << " key " << key;
            ASSERT_EQ(got->page, page);
            ASSERT_EQ(got->owner, TblFileNumber(h));
            held.push_back(got);
        } else if (what < 80 && !held.empty()) {
            CacheEntry* e = held[rng() % held.size()];
            if (e->owner == 0 || e->keyNumber == kNoKey) return;
            TblHandle* owner = nullptr;
            for (TblHandle& x : h_) if (TblFileNumber(&x) == e->owner) owner = &x;
            const CacheBody* expected = ScanBody(e);
            CacheBody* got = TblPageBody(owner, e);
            ASSERT_NE(got, nullptr);
            ASSERT_EQ(got, expected);
            if (rng() % 3 == 0) MarkBodyDirty(e, got);
        } else if (what < 88 && !held.empty()) {
            // Entries are marked dirty only by the handle that got them last.
            CacheEntry* e = held[rng() % held.size()];
            TblHandle* owner = nullptr;
            for (TblHandle& x : h_) if (TblFileNumber(&x) == e->owner) owner = &x;
            if (owner == nullptr) return;
            CacheEntry* again = TblPageRefind(owner, e, e->page, e->keyNumber == kNoKey ? -1 : e->keyNumber);
            ASSERT_EQ(again, e);
            MarkDirty(again);
        } else if (what < 95) {
            ASSERT_EQ(TblPageFlushAll(h), 0);
            for (uint32_t i = 0; i < c.entryCount; ++i) {
                ASSERT_FALSE(c.entries[i].owner == TblFileNumber(h) && c.entries[i].dirty != 0) << "entry " << i;
            }
            // Held entries stay: one refound after this flush and marked
            // dirty must be written by the next one.
        } else if (what < 97) {
            // Another handle's dirty entries would be written by their owner's
            // flush; flush all of them before one handle's pages are dropped.
            for (TblHandle& x : h_) ASSERT_EQ(TblPageFlushAll(&x), 0);
            TblPageDrop(h, static_cast<int32_t>(rng() % 3) - 1);
            held.clear();
        } else if (GetParam().clockPokes) {
            switch (rng() % 3) {
                case 0: c.headerClock = 0xFFFFFFFFu - rng() % 12; break;
                case 1: c.bodyClock = 0xFFFFFFFFu - rng() % 6; break;
                default: c.headerClock = rng() % 64; break;   // set back: stamps repeat
            }
        }
    }

    ScratchDir dir_;
    std::string path_;
    uint8_t key_[8] = {3, 1, 4, 1, 5, 9, 2, 6};
    TblStatus st_{};
    TblHandle h_[kHandles]{};
};

TEST_P(TblCacheIndex, HitsAndVictimsMatchAPlainScan) {
    std::mt19937 rng(0x5eed + GetParam().firstSize);
    std::vector<CacheEntry*> held;
    SpinGuard spin;
    for (int i = 0; i < 6000 && !HasFailure(); ++i) {
        if (i == 3000) {
            for (TblHandle& x : h_) ASSERT_EQ(TblPageFlushAll(&x), 0);
            held.clear();
            // A new partition discards the cache; the index starts again.
            ASSERT_EQ(TblUseCache(GetParam().secondSize), 0);
            ASSERT_EQ(TblPageGet(&h_[0], 7, 0), &TblCache().entries[0]);
        }
        ASSERT_NO_FATAL_FAILURE(Step(rng, held)) << "step " << i;
    }
    for (TblHandle& x : h_) ASSERT_EQ(TblPageFlushAll(&x), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TblCacheIndex,
                         ::testing::Values(Case{"minimum_then_64k", 13416, 65536, false},
                                           Case{"64k_then_minimum_with_clock_pokes", 65536, 13416, true},
                                           Case{"large_with_clock_pokes", 1 << 20, 21456, true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
