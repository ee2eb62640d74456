// Packed dates, day numbers, calendar and unique stamps, the date text of
// QuorSetDate and the digit conversions names are built with.
#include "frame/frame.h"

namespace quor::frame {

namespace {

constexpr int32_t kFirstDayNumber = 2444240;   // 01.01.1980
constexpr int32_t kLastDayNumber = 2490990;    // 31.12.2107
constexpr uint64_t kStampLimit = 0x80000000u;

bool ReadDigits(const char* text, uint32_t count, uint32_t* out) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    *out = value;
    return true;
}

}  // namespace

uint16_t TodayPacked() {
    platform::DateTime now{};
    platform::LocalTime(&now);
    return PackDate(now.day, now.month, now.year);
}

int32_t DayNumber(uint16_t date) {
    int32_t y = 1980 + (date >> 9);
    int32_t m = (date >> 5) & 15;
    const int32_t t = date & 31;
    if (m > 2) {
        m -= 3;
    } else {
        m += 9;
        y -= 1;
    }
    return (153 * m + 2) / 5 + (146097 * (y / 100)) / 4 + (1461 * (y % 100)) / 4 + t + 1721119;
}

uint16_t DateFromDayNumber(int32_t dayNumber) {
    if (dayNumber < kFirstDayNumber) return kFirstPackedDate;
    if (dayNumber > kLastDayNumber) return kLastPackedDate;
    const int32_t j = 4 * dayNumber - 6884477;
    const int32_t c = j / 146097;
    const int32_t r = ((j % 146097) / 4) * 4 + 3;
    const int32_t yy = r / 1461;
    const int32_t t = ((r % 1461) + 4) / 4 * 5 - 3;
    const int32_t mm = t / 153;
    const int32_t day = (t % 153 + 5) / 5;
    int32_t year = 100 * c + yy;
    int32_t month;
    if (mm < 10) {
        month = mm + 3;
    } else {
        month = mm - 9;
        year += 1;
    }
    return PackDate(static_cast<uint32_t>(day), static_cast<uint32_t>(month),
                    static_cast<uint32_t>(year));
}

uint32_t NowStamp() {
    platform::DateTime now{};
    platform::LocalTime(&now);
    if (now.year < 1990 || now.month < 1 || now.day < 1) return 0xFFFFFFFFu;
    const uint64_t count =
        ((((static_cast<uint64_t>(now.year - 1990) * 12 + now.month - 1) * 31 + now.day - 1) * 24 +
          now.hour) * 60 + now.minute) * 60 + now.second;
    // The calendar's 31-day months run past 31 bits late in 2056.
    if (count >= kStampLimit) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(count | kStampLimit);
}

uint32_t UniqueStamp() {
    ModuleValues& m = Module();
    m.stampCounter = static_cast<uint16_t>((m.stampCounter + 1) % 64);
    return NowStamp() * 64u + m.stampCounter;
}

int32_t ParseDateText(const char* text, uint16_t* out) {
    if (text == nullptr || out == nullptr) return QUOR_E_DATE;
    // The text must reach position 9: a terminator anywhere before it ends
    // the string, separator positions included, and nothing past it is read.
    for (uint32_t i = 0; i < 10; ++i) {
        if (text[i] == '\0') return QUOR_E_DATE;
    }
    uint32_t day = 0, month = 0, year = 0;
    if (!ReadDigits(text, 2, &day) || !ReadDigits(text + 3, 2, &month) ||
        !ReadDigits(text + 6, 4, &year)) {
        return QUOR_E_DATE;
    }
    if (day < 1 || day > 31 || month < 1 || month > 12 || year < 1980 || year > 3000) {
        return QUOR_E_DATE;
    }
    *out = PackDate(day, month, year);
    return QUOR_OK;
}

void HexDigits8(char out[8], uint32_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = HexDigit(value);
        value >>= 4;
    }
}

void DecimalDigits(char* out, uint16_t value, uint32_t count) {
    uint32_t v = value;
    for (uint32_t i = count; i > 0; --i) {
        out[i - 1] = DecimalDigit(v);
        v /= 10;
    }
}

}  // namespace quor::frame
