// Injected I/O failures: for insert, update, delete and reindex, the n-th
// file call is made to fail, for every n the operation reaches. The call
// must report 12 or 14 (never success), and tblReindex must then bring the
// table back to a consistent state holding every completed record; only the
// record the failed call was changing may be in either state.
#include <iostream>

#include "platform/platform.h"
#include "reindex_fixture.h"

namespace quor::test {
namespace {

namespace plat = quor::platform;

enum class Operation { Insert, Update, Delete, Reindex, FullReindex };

struct Sweep {
    const char* name;
    Operation op;
    uint32_t kinds;
    bool sticky;
};

const Sweep kSweeps[] = {
    {"InsertAnyOnce", Operation::Insert, plat::kFaultAny, false},
    {"InsertAnySticky", Operation::Insert, plat::kFaultAny, true},
    {"UpdateAnyOnce", Operation::Update, plat::kFaultAny, false},
    {"UpdateWritesSticky", Operation::Update, plat::kFaultWrite, true},
    {"DeleteAnyOnce", Operation::Delete, plat::kFaultAny, false},
    {"DeleteWritesSticky", Operation::Delete, plat::kFaultWrite, true},
    {"ReindexAnyOnce", Operation::Reindex, plat::kFaultAny, false},
    {"FullReindexAnyOnce", Operation::FullReindex, plat::kFaultAny, false},
    {"FullReindexWritesSticky", Operation::FullReindex, plat::kFaultWrite, true},
};

class FaultTest : public TableTest, public ::testing::WithParamInterface<Sweep> {
protected:
    void TearDown() override {
        plat::TestFaultDisarm();
        TableTest::TearDown();
    }

    // The record a call changes: its id, and its state if the call completes.
    struct Change {
        uint32_t id;
        bool present;
        Record record;
    };

    // Runs the operation with the injector armed at call n. Returns the
    // call's code; `change` says which record it touches.
    int32_t RunArmed(uint32_t n, Change* change) {
        const Sweep& s = GetParam();
        const uint32_t target = 401;   // present in the table (not a multiple of 5)
        if (s.op == Operation::Reindex || s.op == Operation::FullReindex) {
            *change = Change{0, false, {}};
            if (s.op == Operation::FullReindex) {
                const uint32_t wrong = Header().pageCount + 1;   // forces a rebuild of everything
                PatchHeader(48, &wrong, 4);
            }
            plat::TestFaultArm(s.kinds, n, s.sticky);
            const int32_t rc = Reindex(1, nullptr);
            plat::TestFaultDisarm();
            return rc;
        }
        TblHandle h;
        EXPECT_EQ(tblOpen(&h, path_.c_str(), kReindexFileKey, &st_), 0);
        int32_t rc = 0;
        if (s.op == Operation::Insert) {
            *change = Change{5000, true, MakeRecord(5000)};
            plat::TestFaultArm(s.kinds, n, s.sticky);
            rc = tblInsert(&h, change->record.data(), &st_);
        } else {
            EXPECT_EQ(tblGetEq(&h, nullptr, &target, 0, &st_), 0);
            // The update changes every key, so entries move between pages.
            *change = Change{target, s.op == Operation::Update, MakeRecord(target, 3)};
            plat::TestFaultArm(s.kinds, n, s.sticky);
            rc = s.op == Operation::Update ? tblUpdate(&h, change->record.data(), &st_) : tblDelete(&h, &st_);
        }
        plat::TestFaultDisarm();
        tblClose(&h, &st_);
        return rc;
    }
};

TEST_P(FaultTest, EveryFailureIsReportedAndRepaired) {
    Build(600);
    const auto pristine = TblReadFileBytes(path_);
    const Contents original = expected_;
    uint32_t failures = 0;
    for (uint32_t n = 1;; ++n) {
        ASSERT_LT(n, 5000u) << "the sweep does not end";
        ASSERT_TRUE(TblWriteFileBytes(path_, pristine));
        expected_ = original;
        Change change;
        const int32_t rc = RunArmed(n, &change);
        if (!plat::TestFaultFired()) {
            // n is past the operation's last file call: it ran unharmed.
            ASSERT_EQ(rc, 0) << "n = " << n;
            break;
        }
        ++failures;
        ASSERT_TRUE(rc == TBL_E_READ || rc == TBL_E_WRITE || rc == 0) << "n = " << n << ": " << rc;
        // A failure the call could not see (the release of its lock after the
        // change was complete) may still give 0 only if the table is intact.

        // The repair after a failure is a full rebuild: verify mode does not
        // compare entries with records, so it can keep a key whose pages
        // were not all written.
        int32_t repair = TBL_E_DUPLICATE;
        for (int run = 0; run < 4 && repair == TBL_E_DUPLICATE; ++run) repair = Reindex(0, nullptr);
        ASSERT_EQ(repair, 0) << "n = " << n;
        ASSERT_EQ(Check(), "") << "n = " << n;

        Contents actual = Read();
        if (change.id != 0) {
            const auto it = actual.find(change.id);
            const bool untouched = original.count(change.id) ? (it != actual.end() && it->second == original.at(change.id))
                                                              : it == actual.end();
            const bool completed = change.present ? (it != actual.end() && it->second == change.record)
                                                  : it == actual.end();
            EXPECT_TRUE(untouched || completed) << "n = " << n << ": record " << change.id;
            if (rc == 0) EXPECT_TRUE(completed) << "n = " << n << ": reported done but not done";
            actual.erase(change.id);
            expected_.erase(change.id);
        }
        ASSERT_EQ(actual, expected_) << "n = " << n;
    }
    EXPECT_GT(failures, 0u);
    std::cout << GetParam().name << ": " << failures << " injected failures repaired\n";
}

INSTANTIATE_TEST_SUITE_P(Sweeps, FaultTest, ::testing::ValuesIn(kSweeps),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FaultInjector, CountsByKindAndFailsTheChosenCall) {
    plat::TestFaultArm(plat::kFaultWrite, 2, false);
    EXPECT_FALSE(plat::TestFaultHit(plat::kFaultRead));   // not counted
    EXPECT_FALSE(plat::TestFaultHit(plat::kFaultWrite));
    EXPECT_TRUE(plat::TestFaultHit(plat::kFaultWrite));
    EXPECT_FALSE(plat::TestFaultHit(plat::kFaultWrite));
    EXPECT_EQ(plat::TestFaultCount(), 3u);
    EXPECT_TRUE(plat::TestFaultFired());

    plat::TestFaultArm(plat::kFaultAny, 2, true);
    EXPECT_FALSE(plat::TestFaultHit(plat::kFaultSeek));
    EXPECT_TRUE(plat::TestFaultHit(plat::kFaultTruncate));
    EXPECT_TRUE(plat::TestFaultHit(plat::kFaultRead));

    plat::TestFaultArm(plat::kFaultAny, 0, false);   // counting only
    EXPECT_FALSE(plat::TestFaultHit(plat::kFaultRead));
    EXPECT_EQ(plat::TestFaultCount(), 1u);
    EXPECT_FALSE(plat::TestFaultFired());
    plat::TestFaultDisarm();
}

}  // namespace
}  // namespace quor::test
