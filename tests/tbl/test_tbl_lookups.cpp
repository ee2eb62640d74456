// Searches by value once the key page directory serves them: every search
// answers as a model does, for values present, between entries and pages
// and beyond either end, through the table's own changes and another
// handle's, on a key whose values' first four bytes tell the pages apart,
// one where neighbouring pages share them, and one where all values begin
// alike (which the directory leaves to the descent).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "include/quor32.h"
#include "support/scratch_dir.h"
#include "support/tbl_model.h"
#include "tbl/index.h"
#include "tbl/view.h"

namespace quor::test {
namespace {

constexpr uint16_t kLength = 16;
constexpr int32_t kNotFound = 6;
constexpr uint32_t kRecords = 3000;
constexpr int32_t kKeys = 3;

// Record of number n: bytes 0..3 n, 4..7 n / 1000 (shared by 1000
// numbers, so by neighbouring pages of key 1), 8..11 n, all big-endian,
// 12..15 alike in every record. Key 0 is bytes 0..3, key 1 bytes 4..11,
// key 2 bytes 12..15 then 0..3: all sort as n.
void PutNumber(uint8_t* p, uint32_t n) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(n >> (24 - 8 * i));
}
uint32_t GetNumber(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
std::vector<uint8_t> Record(uint32_t n) {
    std::vector<uint8_t> r(kLength, 0xA5);
    PutNumber(r.data(), n);
    PutNumber(r.data() + 4, n / 1000);
    PutNumber(r.data() + 8, n);
    return r;
}
// The search value of key k for number n.
std::vector<uint8_t> Value(int32_t k, uint32_t n) {
    const std::vector<uint8_t> r = Record(n);
    if (k == 0) return std::vector<uint8_t>(r.begin(), r.begin() + 4);
    if (k == 1) return std::vector<uint8_t>(r.begin() + 4, r.begin() + 12);
    std::vector<uint8_t> v(r.begin() + 12, r.begin() + 16);
    v.insert(v.end(), r.begin(), r.begin() + 4);
    return v;
}

using Search = int32_t(QUOR_CALL*)(TblHandle*, void*, const void*, int32_t, TblStatus*);
struct SearchCase {
    const char* name;
    Search search;
    int direction;   // 0 equal, +1 above, -1 below
    bool orEqual;
};
const SearchCase kSearches[] = {
    {"eq", tblGetEq, 0, true}, {"gr", tblGetGr, +1, false}, {"greq", tblGetGrEq, +1, true},
    {"ls", tblGetLs, -1, false}, {"lseq", tblGetLsEq, -1, true},
};

// The number a search for n should find in `present`, or -1 for none.
int64_t Expected(const std::set<uint32_t>& present, uint32_t n, const SearchCase& s) {
    if (s.direction == 0) return present.count(n) ? int64_t(n) : -1;
    if (s.direction > 0) {
        const auto it = s.orEqual ? present.lower_bound(n) : present.upper_bound(n);
        return it == present.end() ? -1 : int64_t(*it);
    }
    auto it = s.orEqual ? present.upper_bound(n) : present.lower_bound(n);
    if (it == present.begin()) return -1;
    return int64_t(*--it);
}

class TblLookupTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_EQ(TblUseCache(1 << 20), 0);
        tblSetLocal(local() ? 1 : 0);
        ASSERT_EQ(tblStart(&st_), 0);
        path_ = dir_.File("lookups.tbl");
        def_ = TblMakeDef(kLength, {TblMakeKey(false, {{0, 4, 0}}), TblMakeKey(false, {{4, 8, 0}}),
                                    TblMakeKey(false, {{12, 4, 0}, {0, 4, 0}})});
        ASSERT_EQ(tblCreate(&def_, path_.c_str(), nullptr, &st_), 0);   // unscrambled: searches read in place
        ASSERT_EQ(tblOpen(&h_[0], path_.c_str(), nullptr, &st_), 0);
        std::vector<uint32_t> numbers;
        for (uint32_t i = 1; i <= kRecords; ++i) numbers.push_back(3 * i);
        std::shuffle(numbers.begin(), numbers.end(), rng_);
        for (uint32_t n : numbers) ASSERT_NO_FATAL_FAILURE(Insert(0, n));
    }
    void TearDown() override {
        tblStop(&st_);
        tblSetLocal(0);
    }
    bool local() const { return GetParam(); }

    void Insert(int hi, uint32_t n) {
        ASSERT_EQ(tblInsert(&h_[hi], Record(n).data(), &st_), 0) << n;
        present_.insert(n);
    }
    // Finds n on handle hi by key 0 and deletes it, or changes it to m.
    void Change(int hi, uint32_t n, int64_t m) {
        uint8_t found[kLength];
        ASSERT_EQ(tblGetEq(&h_[hi], found, Value(0, n).data(), 0, &st_), 0) << n;
        if (m < 0) {
            ASSERT_EQ(tblDelete(&h_[hi], &st_), 0) << n;
        } else {
            ASSERT_EQ(tblUpdate(&h_[hi], Record(uint32_t(m)).data(), &st_), 0) << n;
            present_.insert(uint32_t(m));
        }
        present_.erase(n);
    }

    // Enough equal lookups on every key for its directory to be made.
    void Warm(int hi) {
        uint8_t found[kLength];
        for (int32_t k = 0; k < kKeys; ++k)
            for (uint32_t n : present_) ASSERT_EQ(tblGetEq(&h_[hi], found, Value(k, n).data(), k, &st_), 0) << n;
    }
    bool DirectoryMade(int hi, int32_t k) {
        quor::tbl::SpinGuard guard;
        const platform::FileView* v = quor::tbl::TblViewOf(&h_[hi]);
        return v != nullptr && quor::tbl::TblDirectoryOf(&h_[hi], k, v->base)->size > 1;
    }

    // Every search on every key for every number from below the first to
    // beyond the last: present ones, those between them and those removed.
    void ExpectModel(int hi, const char* when) {
        const uint32_t top = *present_.rbegin() + 4;
        uint8_t found[kLength];
        for (int32_t k = 0; k < kKeys; ++k) {
            for (const SearchCase& s : kSearches) {
                for (uint32_t n = 0; n <= top; ++n) {
                    const int64_t want = Expected(present_, n, s);
                    const int32_t rc = s.search(&h_[hi], found, Value(k, n).data(), k, &st_);
                    if (want < 0) {
                        ASSERT_EQ(rc, kNotFound) << when << ", key " << k << ", " << s.name << " " << n;
                    } else {
                        ASSERT_EQ(rc, 0) << when << ", key " << k << ", " << s.name << " " << n;
                        ASSERT_EQ(GetNumber(found), want) << when << ", key " << k << ", " << s.name << " " << n;
                    }
                }
            }
        }
    }

    ScratchDir dir_;
    std::string path_;
    TblDef def_{};
    TblStatus st_{};
    TblHandle h_[2]{};
    std::set<uint32_t> present_;
    std::mt19937 rng_{5};
};

TEST_P(TblLookupTest, SearchesAnswerAsTheModelThroughTheTablesOwnChanges) {
    ASSERT_NO_FATAL_FAILURE(Warm(0));
    EXPECT_TRUE(DirectoryMade(0, 0));
    EXPECT_TRUE(DirectoryMade(0, 1));
    EXPECT_FALSE(DirectoryMade(0, 2)) << "its values all begin alike: the descent serves it";
    ASSERT_NO_FATAL_FAILURE(ExpectModel(0, "made"));
    // Deletes, and updates that move records to the far end of the keys
    // and into the gaps between numbers: pages lose entries, split, go.
    std::vector<uint32_t> numbers(present_.begin(), present_.end());
    std::shuffle(numbers.begin(), numbers.end(), rng_);
    for (uint32_t i = 0; i < numbers.size() / 2; ++i) {
        const int64_t to = i % 3 == 0 ? -1 : i % 3 == 1 ? int64_t(numbers[i]) + 1 : int64_t(20000 + i);
        ASSERT_NO_FATAL_FAILURE(Change(0, numbers[i], to));
    }
    ASSERT_NO_FATAL_FAILURE(ExpectModel(0, "changed"));
    ASSERT_NO_FATAL_FAILURE(Warm(0));
    ASSERT_NO_FATAL_FAILURE(ExpectModel(0, "made again"));
}

TEST_P(TblLookupTest, SearchesAnswerAsTheModelAfterAnotherHandlesChanges) {
    if (local()) GTEST_SKIP() << "two handles on one file take the lock protocol";
    ASSERT_EQ(tblOpen(&h_[1], path_.c_str(), nullptr, &st_), 0);
    ASSERT_NO_FATAL_FAILURE(Warm(0));
    ASSERT_TRUE(DirectoryMade(0, 0));
    // The other handle empties the low third of the numbers and refills it
    // with numbers between the old ones: handle 0's directory names pages
    // that now hold other values or are gone.
    const std::vector<uint32_t> numbers(present_.begin(), present_.end());
    for (uint32_t i = 0; i < numbers.size() / 3; ++i) ASSERT_NO_FATAL_FAILURE(Change(1, numbers[i], -1));
    for (uint32_t i = 0; i < numbers.size() / 3; ++i) ASSERT_NO_FATAL_FAILURE(Insert(1, numbers[i] + 2));
    ASSERT_NO_FATAL_FAILURE(ExpectModel(0, "other handle changed"));
}

INSTANTIATE_TEST_SUITE_P(Modes, TblLookupTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "local" : "locks"; });

}  // namespace
}  // namespace quor::test
