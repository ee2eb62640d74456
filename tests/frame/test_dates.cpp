// Dates and stamps: the date text of QuorSetDate, day numbers against an
// independent calendar, the calendar and unique stamps under a fixed clock,
// and the digit conversions.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "frame/frame.h"
#include "platform/platform.h"

namespace {

using quor::frame::Module;
using quor::platform::DateTime;

// Julian day number from the standard library's proleptic Gregorian calendar.
int32_t ReferenceDayNumber(int year, unsigned month, unsigned day) {
    using namespace std::chrono;
    const sys_days d{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
    return static_cast<int32_t>(d.time_since_epoch().count()) + 2440588;
}

class FixedClock : public ::testing::Test {
protected:
    void Set(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0) {
        DateTime t{y, mo, d, h, mi, s, 0};
        quor::platform::TestSetLocalTime(&t);
    }
    void TearDown() override { quor::platform::TestSetLocalTime(nullptr); }
};

struct DateTextCase {
    const char* text;
    int32_t status;
    uint16_t packed;
};

TEST(DateText, AcceptsFixedPositionsAndRefusesTheRestLeavingLogDate) {
    const DateTextCase cases[] = {
        {"01.01.1980", QUOR_OK, 0x0021},
        {"31/12/2107", QUOR_OK, 0xFF9F},
        {"15-06-2024", QUOR_OK, quor::frame::PackDate(15, 6, 2024)},
        {"01x01y2108 and more", QUOR_OK, 0x0021},   // years after 2107 wrap
        {"31.01.3000", QUOR_OK, quor::frame::PackDate(31, 1, 3000)},
        {"31.02.2000", QUOR_OK, quor::frame::PackDate(31, 2, 2000)},   // day not checked against month
        {"1.1.2000", QUOR_E_DATE, 0},
        {"00.01.2000", QUOR_E_DATE, 0},
        {"32.01.2000", QUOR_E_DATE, 0},
        {"01.00.2000", QUOR_E_DATE, 0},
        {"01.13.2000", QUOR_E_DATE, 0},
        {"01.01.1979", QUOR_E_DATE, 0},
        {"01.01.3001", QUOR_E_DATE, 0},
        {"01.01.200", QUOR_E_DATE, 0},    // ends inside the year
        {"01", QUOR_E_DATE, 0},           // ends at a separator position
        {"", QUOR_E_DATE, 0},
        {"0a.01.2000", QUOR_E_DATE, 0},
        {"01.01.20 0", QUOR_E_DATE, 0},
    };
    for (const auto& c : cases) {
        Module().logDate = 0x1234;
        EXPECT_EQ(QuorSetDate(c.text), c.status) << c.text;
        EXPECT_EQ(Module().logDate, c.status == QUOR_OK ? c.packed : 0x1234) << c.text;
    }
    Module().logDate = 0x1234;
    EXPECT_EQ(QuorSetDate(nullptr), QUOR_E_DATE);
    EXPECT_EQ(Module().logDate, 0x1234);
    Module().logDate = 0;
}

TEST(DayNumbers, KnownValues) {
    EXPECT_EQ(quor::frame::DayNumber(0x0021), 2444240);
    EXPECT_EQ(quor::frame::DayNumber(quor::frame::PackDate(29, 2, 2024)), 2460370);
    EXPECT_EQ(quor::frame::DayNumber(quor::frame::PackDate(1, 1, 2000)), 2451545);
    EXPECT_EQ(quor::frame::DateFromDayNumber(2460370), quor::frame::PackDate(29, 2, 2024));
}

TEST(DayNumbers, RoundTripOverTheWholePackedRange) {
    const int32_t first = ReferenceDayNumber(1980, 1, 1);
    const int32_t last = ReferenceDayNumber(2107, 12, 31);
    uint16_t previous = 0;
    for (int32_t n = first; n <= last; ++n) {
        const uint16_t d = quor::frame::DateFromDayNumber(n);
        ASSERT_GT(d, previous) << n;   // packed dates order chronologically
        const int year = 1980 + (d >> 9);
        const unsigned month = (d >> 5) & 15, day = d & 31;
        ASSERT_EQ(ReferenceDayNumber(year, month, day), n) << year << "-" << month << "-" << day;
        ASSERT_EQ(quor::frame::DayNumber(d), n);
        previous = d;
    }
    EXPECT_EQ(previous, quor::frame::kLastPackedDate);
}

TEST(DayNumbers, ArithmeticPastTheRangeStopsAtItsEnds) {
    const int32_t first = quor::frame::DayNumber(quor::frame::kFirstPackedDate);
    const int32_t last = quor::frame::DayNumber(quor::frame::kLastPackedDate);
    for (int32_t n : {first - 1, first - 65535, -1, 0, INT32_MIN}) {
        EXPECT_EQ(quor::frame::DateFromDayNumber(n), quor::frame::kFirstPackedDate) << n;
    }
    for (int32_t n : {last + 1, last + 65535, INT32_MAX}) {
        EXPECT_EQ(quor::frame::DateFromDayNumber(n), quor::frame::kLastPackedDate) << n;
    }
}

TEST_F(FixedClock, TodayPackedReadsTheLocalDate) {
    Set(2024, 2, 29, 23, 59, 59);
    EXPECT_EQ(quor::frame::TodayPacked(), quor::frame::PackDate(29, 2, 2024));
}

TEST_F(FixedClock, NowStampCountsThirtyOneDayMonthsFrom1990) {
    struct Case {
        DateTime t;
        uint32_t stamp;
    } cases[] = {
        {{1990, 1, 1, 0, 0, 0, 0}, 0x80000000u},
        {{1990, 1, 2, 0, 0, 5, 0}, 0x80015185u},
        {{1990, 2, 1, 0, 0, 0, 0}, 0x80000000u + 31 * 86400},
        {{1989, 12, 31, 23, 59, 59, 0}, 0xFFFFFFFFu},
        {{2056, 10, 25, 3, 14, 6, 0}, 0xFFFFFFFEu},   // the last second that fits 31 bits
        {{2056, 10, 25, 3, 14, 8, 0}, 0xFFFFFFFFu},   // the count no longer fits
        {{2056, 12, 31, 23, 59, 59, 0}, 0xFFFFFFFFu},
        {{2057, 1, 1, 0, 0, 0, 0}, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        quor::platform::TestSetLocalTime(&c.t);
        EXPECT_EQ(quor::frame::NowStamp(), c.stamp) << c.t.year << "-" << c.t.month << "-" << c.t.day;
    }
}

TEST_F(FixedClock, UniqueStampsDifferSixtyFourTimesASecondThenRepeat) {
    Set(2024, 6, 15, 12, 30, 45);
    const uint32_t now = quor::frame::NowStamp();
    std::set<uint32_t> seen;
    const uint32_t firstStamp = quor::frame::UniqueStamp();
    seen.insert(firstStamp);
    for (int i = 1; i < 64; ++i) {
        const uint32_t s = quor::frame::UniqueStamp();
        EXPECT_EQ(s >> 6, (now * 64u) >> 6);   // NowStamp x 64, counter in the low bits
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(quor::frame::UniqueStamp(), firstStamp);
    EXPECT_EQ(firstStamp, now * 64u + Module().stampCounter);
}

TEST(Digits, HexAndDecimalForms) {
    char hex[8];
    quor::frame::HexDigits8(hex, 0x1A2B3C4Du);
    EXPECT_EQ(std::string(hex, 8), "1A2B3C4D");
    quor::frame::HexDigits8(hex, 0xFu);
    EXPECT_EQ(std::string(hex, 8), "0000000F");
    EXPECT_EQ(quor::frame::HexDigit(0x1Cu), 'C');
    EXPECT_EQ(quor::frame::DecimalDigit(1234u), '4');
    char dec[5];
    quor::frame::DecimalDigits(dec, 12345, 3);
    EXPECT_EQ(std::string(dec, 3), "345");
    quor::frame::DecimalDigits(dec, 7, 4);
    EXPECT_EQ(std::string(dec, 4), "0007");
    quor::frame::DecimalDigits(dec, 65535, 5);
    EXPECT_EQ(std::string(dec, 5), "65535");
}

}  // namespace
