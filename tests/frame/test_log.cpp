// The operations log: file names, the information text, the event mask,
// read-only mode, ProtWrite and the record digest.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>

#include "quor32_text.h"
#include "support/key_dir.h"

namespace {

using namespace quor;
using quor::test::Day;
using quor::test::TestClock;

TEST(LogNames, DailyAndPerKey) {
    char name[13] = {};
    const uint8_t net[2] = {'A', 'B'};
    const uint8_t station[4] = {'7', ' ', '1', ' '};
    quor32_log_name_daily(name, net, station, Day(5, 12, 1998));
    EXPECT_STREQ(name, "AB7_1_05.C8&");
    const uint8_t station2[4] = {'A', 'B', ' ', 'C'};
    quor32_log_name_daily(name, net, station2, Day(31, 1, 2026));
    EXPECT_STREQ(name, "ABAB_C31.16&");
    quor32_log_name_key(name, reinterpret_cast<const uint8_t*>("AB123456"), Day(1, 3, 2003));
    EXPECT_STREQ(name, "^B123456.33&");
}

TEST(LogNames, DirectoryJoin) {
    char out[frame::kNameBuffer];
    const char sep = platform::kPathSeparator;
    ASSERT_TRUE(frame::DirectoryFileName(out, "", "CRT", ".TBL"));
    EXPECT_STREQ(out, "CRT.TBL");
    ASSERT_TRUE(frame::DirectoryFileName(out, "keys", "CRT", ".TBL"));
    EXPECT_EQ(std::string(out), std::string("keys") + sep + "CRT.TBL");
    const std::string ends = std::string("keys") + sep;
    ASSERT_TRUE(frame::DirectoryFileName(out, ends.c_str(), "SKA", ".TBL"));
    EXPECT_EQ(std::string(out), ends + "SKA.TBL");
    const std::string d247(247, 'd');
    // 247 characters, a separator and a log name: 260 characters and the NUL.
    ASSERT_TRUE(frame::DirectoryFileName(out, d247.c_str(), "AB7_1_05.C8&", nullptr));
    EXPECT_EQ(std::strlen(out), 260u);
    const std::string d251(251, 'd');
    EXPECT_FALSE(frame::DirectoryFileName(out, d251.c_str(), "AB7_1_05.C8&", nullptr));
}

// A context open without tables: only the log.
class Log : public ::testing::Test {
protected:
    void SetUp() override {
        setup.logEventWord = 0;   // rejected: the default mask 0x300
        net = std::make_unique<authority::Network>(dir.path(), setup);
        ctx.noDatabases = 1;
        ASSERT_EQ(QuorOpen(net->ConfigPath().c_str(), dir.path().c_str(), &ctx), 0);
    }
    void TearDown() override {
        QuorClose(&ctx);
        QuorSetRO(0);
    }
    std::vector<LogRecord> Records() {
        return test::ReadLog(test::DailyLogPath(dir.path(), "AB", "7 1 ", Day(9, 9, 2026)));
    }

    TestClock clock{9, 9, 2026};
    test::ScratchDir dir;
    authority::NetworkSetup setup;
    std::unique_ptr<authority::Network> net;
    QuorContext ctx{};
};

TEST_F(Log, InformationTextIsPaddedAndConsumedByOneRecord) {
    EXPECT_EQ(QuorProtInfo("abcdefghijklmnopqrstuvwxyz0123", &ctx), ctx.logInfo);
    EXPECT_EQ(0, std::memcmp(ctx.logInfo, "abcdefghijklmnopqr", 18));
    QuorProtInfo("hello", &ctx);
    ASSERT_EQ(frame::LogWrite(QUOR_EVENT_KEY_LOADED, 0, nullptr, nullptr, 1, 2, 3, &ctx), 0);
    ASSERT_EQ(frame::LogWrite(QUOR_EVENT_KEY_LOADED, 0, nullptr, nullptr, 4, 5, 6, &ctx), 0);
    const auto log = Records();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(0, std::memcmp(log[0].info, "hello             ", 18));
    const uint8_t zeros[18] = {};
    EXPECT_EQ(0, std::memcmp(log[1].info, zeros, 18));
    EXPECT_EQ(log[0].number1, 1u);
    EXPECT_EQ(log[0].number3, 3);
    EXPECT_EQ(log[1].number2, 5u);
}

TEST_F(Log, MaskLeavesOutMaskedSuccessesOnly) {
    QuorProtInfo("kept", &ctx);
    // The default mask 0x300 holds the bits of the two temporary-key events.
    const auto write = [&](uint16_t event, uint16_t status) {
        return frame::LogWrite(event, status, nullptr, nullptr, 0, 0, 0, &ctx);
    };
    ASSERT_EQ(write(QUOR_EVENT_TEMPKEY_WRAPPED, 0), 0);       // masked success
    ASSERT_EQ(write(QUOR_EVENT_TEMPKEY_UNWRAPPED, 199), 0);   // still a success
    ASSERT_EQ(write(QUOR_EVENT_LAST + 1, 300), 0);            // no such event
    EXPECT_EQ(0, std::memcmp(ctx.logInfo, "kept", 4));        // not consumed
    ASSERT_EQ(write(QUOR_EVENT_TEMPKEY_WRAPPED, 222), 0);     // failure: written
    ASSERT_EQ(write(QUOR_EVENT_KEY_LOADED, 4), 0);            // a load's warning
    const auto log = Records();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].event, 9);
    EXPECT_EQ(log[0].status, 222);
    EXPECT_EQ(0, std::memcmp(log[0].info, "kept", 4));
    EXPECT_EQ(log[1].status, 4);
}

// The names stand for the numbers the files hold: readers of stored logs
// (the tool, other programs) go by the numbers, and so does the mask.
TEST_F(Log, EventNamesAreTheNumbersTheRecordsHold) {
    const struct {
        uint16_t event;
        uint16_t stored;
    } events[] = {
        {QUOR_EVENT_KEY_LOADED, 1},         {QUOR_EVENT_KEY_UNLOADED, 2},
        {QUOR_EVENT_CERT_RECEIVED, 3},      {QUOR_EVENT_SLOT_REFRESHED, 4},
        {QUOR_EVENT_AUTHORITY_REFRESHED, 5}, {QUOR_EVENT_SIGNATURE_MADE, 6},
        {QUOR_EVENT_SIGNATURE_CHECKED, 7},  {QUOR_EVENT_KEY_GENERATED, 8},
        {QUOR_EVENT_TEMPKEY_WRAPPED, 9},    {QUOR_EVENT_TEMPKEY_UNWRAPPED, 10},
    };
    static_assert(QUOR_EVENT_LAST == 10);
    ctx.logEventMask = 0;
    for (const auto& e : events) ASSERT_EQ(frame::LogWrite(e.event, 0, nullptr, nullptr, e.stored, 0, 0, &ctx), 0);
    const auto log = Records();
    ASSERT_EQ(log.size(), std::size(events));
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].event, events[i].stored);
        EXPECT_EQ(log[i].number1, events[i].stored);
    }
}

TEST_F(Log, ProtWriteRecordsTheBlockAndEveryDigestHolds) {
    SignBlock b{};
    b.signerCertNo = 0x01020304;
    b.stamp = 0xA0B0C0D0;
    b.signDate = Day(8, 9, 2026);
    std::memcpy(b.addressee, "CD000009", 8);
    const uint8_t* name = reinterpret_cast<const uint8_t*>("AB000001");
    ASSERT_EQ(ProtWrite(name, &b, "host note", &ctx), 0);
    ASSERT_EQ(ProtWrite(name, &b, "host notf", &ctx), 0);
    EXPECT_EQ(ProtWrite(name, nullptr, "x", &ctx), QUOR_E_LOG_WRITE);
    auto log = Records();
    ASSERT_EQ(log.size(), 2u);
    const LogRecord& r = log[0];
    EXPECT_EQ(r.event, QUOR_EVENT_SIGNATURE_MADE);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(0, std::memcmp(r.name1, name, 8));
    EXPECT_EQ(0, std::memcmp(r.name2, "CD000009", 8));
    EXPECT_EQ(r.number1, 0x01020304u);
    EXPECT_EQ(r.number2, 0xA0B0C0D0u);
    EXPECT_EQ(r.number3, Day(8, 9, 2026));
    EXPECT_EQ(r.stamp & 0x80000000u, 0x80000000u);
    EXPECT_TRUE(test::DigestHolds(log[0]));
    EXPECT_TRUE(test::DigestHolds(log[1]));
    EXPECT_NE(0, std::memcmp(log[0].digest, log[1].digest, 16));   // one byte apart
    log[0].number1 ^= 0x100;                                        // changed afterwards
    EXPECT_FALSE(test::DigestHolds(log[0]));
}

TEST_F(Log, ClosedLogMakesWritesFailAndReadOnlyWritesNothing) {
    ASSERT_EQ(frame::LogClose(&ctx), 0);
    SignBlock b{};
    EXPECT_EQ(ProtWrite(nullptr, &b, nullptr, &ctx), QUOR_E_LOG_WRITE);
    QuorSetRO(1);
    EXPECT_EQ(ProtWrite(nullptr, &b, nullptr, &ctx), 0);
    EXPECT_EQ(frame::LogClose(&ctx), 0);
    QuorSetRO(0);
    // A reopen opens the existing file instead of creating it anew.
    ASSERT_EQ(frame::LogOpen(dir.path().c_str(), ctx.networkCode, ctx.stationCode, ctx.workDate, &ctx), 0);
    EXPECT_EQ(ProtWrite(nullptr, &b, nullptr, &ctx), 0);
    EXPECT_EQ(Records().size(), 1u);
}

TEST_F(Log, CloseReportsALogThatWouldNotCloseAndStillClearsTheRecord) {
    tblStop(&ctx.dbStatus);   // the engine no longer knows the context's tables
    EXPECT_EQ(QuorClose(&ctx), QUOR_E_LOG_CLOSE);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&ctx);
    size_t nonZero = 0;
    for (size_t i = 0; i < sizeof ctx; ++i) nonZero += bytes[i] != 0;
    EXPECT_EQ(nonZero, 0u);
}

TEST_F(Log, PerKeyNamesRefuseBytesThatLeaveTheDirectory) {
    ASSERT_EQ(frame::LogClose(&ctx), 0);
    const uint8_t bad[8] = {'A', 'B', '1', '/', '.', '.', '/', 'x'};
    EXPECT_NE(frame::LogOpen(dir.path().c_str(), bad, nullptr, ctx.workDate, &ctx), 0);
    const uint8_t good[8] = {'A', 'B', '1', '2', '3', '4', '5', '6'};
    ASSERT_EQ(frame::LogOpen(dir.path().c_str(), good, nullptr, Day(1, 3, 2003), &ctx), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.File("^B123456.33&")));
}

// The daily name is made of the configuration's network and station codes:
// a code byte that could lead the name out of the key directory, or hide
// in it, makes the open fail with 4321 and nothing is created anywhere.
TEST(LogNames, DailyNamesRefuseCodeBytesThatLeaveTheDirectory) {
    namespace fs = std::filesystem;
    TestClock clock{9, 9, 2026};
    const struct {
        const char* what;
        char network[2];
        char station[4];
    } cases[] = {
        {"dots and a slash", {'.', '.'}, {'/', 'x', 'y', 'z'}},
        {"a backslash", {'A', 'B'}, {'\\', 'x', 'y', 'z'}},
        {"a drive colon", {'C', ':'}, {'7', ' ', '1', ' '}},
        {"a zero byte", {'A', '\0'}, {'7', ' ', '1', ' '}},
        {"a control byte", {'A', 'B'}, {'7', '\n', '1', ' '}},
    };
    for (const auto& c : cases) {
        test::ScratchDir dir;
        const std::string keys = dir.File("keys");
        fs::create_directory(keys);
        authority::NetworkSetup setup;
        std::memcpy(setup.networkCode, c.network, 2);
        std::memcpy(setup.stationCode, c.station, 4);
        authority::Network net(keys, setup);
        ASSERT_EQ(net.status(), 0) << c.what;
        QuorContext ctx{};
        ctx.noDatabases = 1;
        EXPECT_EQ(QuorOpen(net.ConfigPath().c_str(), keys.c_str(), &ctx), QUOR_E_LOG_OPEN) << c.what;
        size_t entries = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) entries += e.is_regular_file();
        EXPECT_EQ(entries, 3u) << c.what << ": only the configuration and the two tables";
    }
}

}  // namespace
