// The texts of quor32_text.h: the password as the key-file calls take it,
// and which file names are the module's operations logs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quor32_text.h"

namespace {

uint16_t Day(int d, int m, int y) { return static_cast<uint16_t>((y - 1980) << 9 | m << 5 | d); }

std::string Password(const char* text) {
    uint8_t out[32];
    std::memset(out, 0xEE, sizeof out);
    quor32_password(out, text);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

TEST(Password, TextIsCutAtItsEndOr32AndPaddedWithSpaces) {
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"abc", "abc" + std::string(29, ' ')},
        {"", std::string(32, ' ')},
        {nullptr, std::string(32, ' ')},
        {"abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz012345"},
        {"abcdefghijklmnopqrstuvwxyz012345-and-more", "abcdefghijklmnopqrstuvwxyz012345"},
        {"a b ", "a b " + std::string(28, ' ')},
    };
    for (const auto& c : cases) EXPECT_EQ(Password(c.text), c.bytes) << (c.text ? c.text : "(null)");
}

TEST(LogNames, OnlyNamesTheModuleMakesAreLogNames) {
    const struct {
        const char* name;
        int log;
    } cases[] = {
        {"AB7_1_05.C8&", 1},   {"ABAB_C31.16&", 1},  {"^B123456.33&", 1},  {"^B12 456.C9&", 1},
        {"AB7_1_05.C8", 0},    {"AB7_1_05.C8&x", 0}, {"AB7 1 05.C8&", 0},  {"AB7_1_00.C8&", 0},
        {"AB7_1_32.C8&", 0},   {"AB7_1_0A.C8&", 0},  {"AB7_1_05.D8&", 0},  {"AB7_1_05.08&", 0},
        {"AB7_1_05.c8&", 0},   {"AB7_1_05.CX&", 0},  {"AB7_1_05-C8&", 0},  {"AB7_1_05.C8#", 0},
        {"^B123456.3X&", 0},   {"^B123456.D3&", 0},  {"CRT.TBL", 0},       {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(quor32_is_log_name(c.name), c.log) << c.name;
}

// Every name the builders make for a day of any month and year digit is
// taken for a log name again.
TEST(LogNames, EveryNameMadeIsRecognised) {
    const uint8_t net[2] = {'A', 'B'}, station[4] = {'7', ' ', '1', ' '};
    const uint8_t key[8] = {'A', 'B', '1', '2', '3', '4', '5', '6'};
    char name[QUOR_LOG_NAME_LENGTH + 1] = {};
    for (int year = 2020; year < 2030; ++year) {
        for (int month = 1; month <= 12; ++month) {
            for (int day = 1; day <= 31; ++day) {
                const uint16_t date = Day(day, month, year);
                quor32_log_name_daily(name, net, station, date);
                ASSERT_TRUE(quor32_is_log_name(name)) << name;
                quor32_log_name_key(name, key, date);
                ASSERT_TRUE(quor32_is_log_name(name)) << name;
            }
        }
    }
}

}  // namespace
