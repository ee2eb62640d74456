// The daily upkeep with the test clock: the first call after midnight.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "keys/keys.h"
#include "support/key_dir.h"

namespace {

using namespace quor;
using quor::test::Day;
using quor::test::KeyDirectory;
using quor::test::TestClock;

// What a key load leaves in the context: the key and the authority dates
// of its key file.
void InstallKey(QuorContext* ctx, const authority::Issued& user, const authority::Issued& ca) {
    LoadedKey& k = ctx->loadedKeys[0];
    k.validFrom = user.record.validFrom;
    k.validTo = user.record.validTo;
    k.certNo = user.record.certNo;
    std::memcpy(k.keyName, user.record.keyName, 8);
    ctx->authorityFrom = ca.record.validFrom;
    ctx->authorityTo = ca.record.validTo;
}

class DailyUpkeep : public ::testing::TestWithParam<int> {};

TEST_P(DailyUpkeep, NewDayWithoutKeyFailsWithKeyRotatesAndPurges) {
    const int y = GetParam();
    TestClock clock(1, 3, y, 23);
    KeyDirectory kd(y);
    const uint16_t day1 = Day(1, 3, y), day2 = Day(2, 3, y);
    // Expired exactly the retention period before day 1: kept on day 1,
    // older than the retention period on day 2.
    const uint16_t edge = frame::DateFromDayNumber(frame::DayNumber(day1) - 90);
    auto expiring = kd.net.User("AB000007", kd.ca, Day(1, 1, y - 3), edge);

    QuorContext bare{}, keyed{};
    ASSERT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &bare), 0);
    ASSERT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &keyed), 0);
    CrtRecord r;
    ASSERT_EQ(keys::CrtGetByNumber(expiring.record.certNo, &r, &keyed), 0);
    InstallKey(&keyed, kd.alice, kd.ca);

    clock.Set(2, 3, y, 0, 1);
    QuorConfig cfg;
    EXPECT_EQ(QuorGetCurCfg(&cfg, &bare), QUOR_E_DATE);
    EXPECT_EQ(QuorGetCurCfg(&cfg, &bare), QUOR_E_DATE);   // and again
    EXPECT_EQ(bare.workDate, day1);

    ASSERT_EQ(QuorGetCurCfg(&cfg, &keyed), 0);
    EXPECT_EQ(keyed.workDate, day2);
    EXPECT_EQ(keys::CrtGetByNumber(expiring.record.certNo, &r, &keyed), QUOR_E_CERT_NOT_FOUND);
    EXPECT_EQ(keys::CrtGetByNumber(kd.alice.record.certNo, &r, &keyed), 0);
    // The log moved to the new day's file: the unload's record lands there.
    const std::string newLog = test::DailyLogPath(kd.dir.path(), "AB", "7 1 ", day2);
    EXPECT_TRUE(std::filesystem::exists(newLog));
    ASSERT_EQ(QuorDelSecKey(kd.alice.record.keyName, &keyed), 0);
    const auto records = test::ReadLog(newLog);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, 2);
    EXPECT_TRUE(test::ReadLog(test::DailyLogPath(kd.dir.path(), "AB", "7 1 ", day1)).empty());

    // A loaded key that ends before the new day fails the check as well.
    InstallKey(&keyed, kd.alice, kd.ca);
    keyed.loadedKeys[0].validTo = day2;
    clock.Set(3, 3, y, 0, 1);
    EXPECT_EQ(QuorCrtFF(nullptr, 0, nullptr, &keyed), QUOR_E_DATE);
    EXPECT_EQ(QuorClose(&bare), 0);
    EXPECT_EQ(QuorClose(&keyed), 0);
}

INSTANTIATE_TEST_SUITE_P(Years, DailyUpkeep, ::testing::Values(2015, 2026));

}  // namespace
