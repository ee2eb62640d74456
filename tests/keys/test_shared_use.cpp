// Several processes, each with its own context on one key directory,
// append to one operations log and purge at once. Afterwards every record
// is there exactly once with a digest that holds, and every table passes
// the structure checker.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <vector>

#include "keys/keys.h"
#include "quor_settings.h"
#include "support/key_dir.h"
#include "tools/tbl_checker.h"

namespace {

using namespace quor;
using quor::test::Day;
using quor::test::KeyDirectory;
using quor::test::TestClock;

constexpr int kProcesses = 4;
constexpr int kRecords = 40;
constexpr int kAttempts = 50;

// One worker: open, write its records (number1 = worker, number2 = index),
// purge, close. The exit status says what failed.
int Worker(const KeyDirectory& kd, int worker) {
    static std::vector<uint8_t> buffer(256 * 1024);
    if (QuorSetBuf(buffer.data(), static_cast<uint32_t>(buffer.size())) != 0) return 10;
    QuorContext ctx{};
    int32_t s = QuorOpen(kd.Config().c_str(), kd.Path(), &ctx);
    for (int a = 0; s != 0 && a < kAttempts; ++a) s = QuorOpen(kd.Config().c_str(), kd.Path(), &ctx);
    if (s != 0) return 11;
    const uint16_t cutoff = frame::PurgeCutoff(ctx.workDate, 90);
    for (int i = 0; i < kRecords; ++i) {
        SignBlock b{};
        b.signerCertNo = static_cast<uint32_t>(worker);
        b.stamp = static_cast<uint32_t>(i);
        int32_t w = ProtWrite(kd.alice.record.keyName, &b, "shared", &ctx);
        for (int a = 0; w != 0 && a < kAttempts; ++a) w = ProtWrite(kd.alice.record.keyName, &b, "shared", &ctx);
        if (w != 0) return 12;
        if (i % 10 == worker) {
            int32_t p = keys::CrtPurge(cutoff, &ctx);
            for (int a = 0; p == TBL_E_TIMEOUT && a < kAttempts; ++a) p = keys::CrtPurge(cutoff, &ctx);
            if (p != 0) return 13;
        }
    }
    return QuorClose(&ctx) == 0 ? 0 : 14;
}

TEST(SharedUse, ProcessesAppendToOneLogAndPurgeAtOnce) {
    TestClock clock(20, 5, 2026);
    KeyDirectory kd(2026);
    std::vector<uint32_t> expired;
    for (int i = 0; i < 30; ++i) {
        char name[9];
        std::snprintf(name, sizeof name, "AB2%05d", i);
        expired.push_back(kd.net.User(name, kd.ca, Day(1, 1, 2020), Day(1, 1 + i % 12, 2021)).record.certNo);
    }
    ASSERT_EQ(kd.net.status(), 0);

    std::vector<pid_t> children;
    std::fflush(nullptr);
    for (int w = 0; w < kProcesses; ++w) {
        const pid_t pid = fork();
        if (pid == 0) _exit(Worker(kd, w));
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    const std::string logPath = test::DailyLogPath(kd.dir.path(), "AB", "7 1 ", Day(20, 5, 2026));
    const auto log = test::ReadLog(logPath);
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (const LogRecord& r : log) {
        EXPECT_TRUE(test::DigestHolds(r));
        EXPECT_EQ(r.event, 6);
        EXPECT_TRUE(seen.insert({r.number1, r.number2}).second) << "twice: " << r.number1 << "/" << r.number2;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kRecords));
    EXPECT_EQ(log.size(), static_cast<size_t>(kProcesses * kRecords));

    const auto& cfg = kd.net.Config();
    EXPECT_EQ(tblcheck::TblCheckFile(logPath, reinterpret_cast<const uint8_t*>(settings::kLogFileKey)), "");
    EXPECT_EQ(tblcheck::TblCheckFile(authority::TablePath(kd.dir.path(), "CRT"), cfg.crtFileKey), "");
    EXPECT_EQ(tblcheck::TblCheckFile(authority::TablePath(kd.dir.path(), "SKA"), cfg.skaFileKey), "");

    QuorContext ctx{};
    ASSERT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), 0);
    CrtRecord r;
    for (uint32_t n : expired) EXPECT_EQ(keys::CrtGetByNumber(n, &r, &ctx), QUOR_E_CERT_NOT_FOUND);
    EXPECT_EQ(keys::CrtGetByNumber(kd.bob.record.certNo, &r, &ctx), 0);
    QuorClose(&ctx);
}

}  // namespace
