// Several processes, each with its own context on one key directory,
// append to one operations log and purge at once. Afterwards every record
// is there exactly once with a digest that holds, and every table passes
// the structure checker. Two processes changing one key file at once never
// undo each other's acknowledged changes, and a key file held too long is
// refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "keys/keys.h"
#include "quor_settings.h"
#include "support/key_dir.h"
#include "support/user_dir.h"
#include "support/tbl_files.h"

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
    EXPECT_EQ(test::TblCheckFile(logPath, reinterpret_cast<const uint8_t*>(settings::kLogFileKey)), "");
    EXPECT_EQ(test::TblCheckFile(authority::TablePath(kd.dir.path(), "CRT"), cfg.crtFileKey), "");
    EXPECT_EQ(test::TblCheckFile(authority::TablePath(kd.dir.path(), "SKA"), cfg.skaFileKey), "");

    QuorContext ctx{};
    ASSERT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), 0);
    CrtRecord r;
    for (uint32_t n : expired) EXPECT_EQ(keys::CrtGetByNumber(n, &r, &ctx), QUOR_E_CERT_NOT_FOUND);
    EXPECT_EQ(keys::CrtGetByNumber(kd.bob.record.certNo, &r, &ctx), 0);
    QuorClose(&ctx);
}

// One process changes the password back and forth while another renews
// the key (a read, a change and a replace under the password it read
// with). A renewal that read the file before a password change and
// replaced it after would put the old password back: the next change,
// made with the password last acknowledged, would then fail with 215.
TEST(SharedUse, ConcurrentChangesOfOneKeyFileUndoNothing) {
    test::UserDirectory u(Day(15, 6, 2026));
    ASSERT_EQ(u.openStatus, 0);
    const char* texts[2] = {"secret", "second"};
    const authority::Password pws[2] = {authority::PasswordOf(texts[0]), authority::PasswordOf(texts[1])};
    const auto seconds = std::chrono::seconds(3);

    int report[2];
    ASSERT_EQ(pipe(report), 0);
    std::fflush(nullptr);
    const pid_t changer = fork();
    if (changer == 0) {
        QuorContext ctx{};
        if (QuorOpen(u.kd.Config().c_str(), u.kd.Path(), &ctx) != 0) _exit(2);
        int cur = 0, changes = 0, undone = 0;
        for (auto end = std::chrono::steady_clock::now() + seconds; std::chrono::steady_clock::now() < end;) {
            const int32_t s = QuorChangePsw(u.KeyFile(), pws[cur].data(), pws[1 - cur].data(), &ctx);
            if (s == 0 || s == QUOR_E_PASSWORD) cur = 1 - cur;   // 215: the file went back to the other one
            if (s == 0) ++changes;
            if (s == QUOR_E_PASSWORD) ++undone;
            if (s != 0 && s != QUOR_E_PASSWORD && s != 4298) _exit(3);
            // A breath between changes, as between a person's: a process that
            // takes the lock again at once can keep a waiting one out for its
            // whole wait (the lock promises no order among waiters).
            usleep(2000);
        }
        const int counts[3] = {changes, undone, cur};
        _exit(write(report[1], counts, sizeof counts) == sizeof counts ? 0 : 4);
    }
    const pid_t renewer = fork();
    if (renewer == 0) {
        crypto::RngTestFix(true, false);
        QuorContext ctx{};
        if (QuorOpen(u.kd.Config().c_str(), u.kd.Path(), &ctx) != 0) _exit(2);
        int renewals = 0;
        for (auto end = std::chrono::steady_clock::now() + seconds; std::chrono::steady_clock::now() < end;) {
            uint8_t material[32] = {};
            int32_t s = KeyGenX(u.KeyFile(), u.kd.Path(), texts[renewals % 2], material, &ctx);
            if (s == QUOR_E_PASSWORD) s = KeyGenX(u.KeyFile(), u.kd.Path(), texts[1 - renewals % 2], material, &ctx);
            if (s == 0) ++renewals;
            if (s != 0 && s != QUOR_E_PASSWORD && s != 4298) _exit(3);
            usleep(2000);
        }
        _exit(renewals > 0 ? 0 : 5);
    }
    close(report[1]);
    int counts[3] = {0, -1, 0};
    EXPECT_EQ(read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
    close(report[0]);
    for (pid_t pid : {changer, renewer}) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_GT(counts[0], 10) << "password changes acknowledged";
    EXPECT_EQ(counts[1], 0) << "acknowledged changes undone";
    u.Image(pws[counts[2]].data());
    EXPECT_EQ(u.readStatus, 0) << "the key file opens with the password last set";
}

// A key file whose lock another writer holds is waited for a bounded time,
// then refused with 4298 and left as it is; a holder that lets go within
// the wait is waited out. Where no lock file can be made, writers refuse
// and a load (which may run from a write-protected medium) goes on.
TEST(SharedUse, AHeldKeyFileIsWaitedForThenRefused) {
    test::UserDirectory u(Day(15, 6, 2026));
    ASSERT_EQ(u.openStatus, 0);
    const std::string lockFile = std::string(u.KeyFile()) + ".LCK";
    platform::FileId held = 0;
    ASSERT_EQ(platform::FileOpenLock(lockFile.c_str(), &held), platform::OpenError::None);
    ASSERT_TRUE(platform::FileLockRange(held, 0, 1));
    const std::string before = test::Slurp(u.KeyFile());
    const auto next = authority::PasswordOf("next");
    EXPECT_EQ(QuorChangePsw(u.KeyFile(), u.Password(), next.data(), u.ctx.get()), 4298);
    EXPECT_TRUE(test::Slurp(u.KeyFile()) == before);

    std::thread holder([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        platform::FileClose(held);
    });
    uint8_t material[32] = {};
    EXPECT_EQ(KeyGenX(u.KeyFile(), u.kd.Path(), "secret", material, u.ctx.get()), 0);
    holder.join();

    ASSERT_EQ(std::remove(lockFile.c_str()), 0);
    ASSERT_EQ(mkdir(lockFile.c_str(), 0700), 0);
    EXPECT_EQ(QuorChangePsw(u.KeyFile(), u.Password(), next.data(), u.ctx.get()), 4298);
    uint8_t name[8];
    const int32_t load = QuorLoadSecKey(u.KeyFile(), u.Password(), name, u.ctx.get());
    EXPECT_TRUE(load >= 0 && load < 200) << load;
}

}  // namespace
