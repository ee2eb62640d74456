// A process killed at any moment while it rewrites a key file leaves the
// old image or the new one, never a short or empty file: a child loads the
// key (with a write-back), changes the password and renews in a loop, and
// is killed with SIGKILL at random moments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "crypto/crypto.h"
#include "support/user_dir.h"

namespace {

using namespace quor;
using quor::test::Day;
using quor::test::Slurp;
using quor::test::UserDirectory;

const uint16_t kToday = Day(15, 6, 2026);

// Every event masked: successes are not logged, so the child writes no
// table and the kills land in key file and request writes.
authority::NetworkSetup Quiet() {
    authority::NetworkSetup setup;
    setup.logEventWord = 0xABC503FFu;
    return setup;
}

[[noreturn]] void RewriteForever(const UserDirectory& u, const authority::Password pws[2], const char* texts[2]) {
    // A forked child seeds its generator afresh, and the seeding's pauses
    // (about a second) would take most of its short life: the measurements
    // are fixed, the system's random words still seed it.
    crypto::RngTestFix(true, false);
    QuorContext ctx{};
    if (QuorOpen(u.kd.Config().c_str(), u.kd.Path(), &ctx) != 0) _exit(3);
    for (uint32_t round = 0;; ++round) {
        keys::KeyFile image{};
        int cur = keys::KeyFileRead(&image, u.KeyFile(), pws[0].data(), &ctx) == 0 ? 0 : 1;
        if (cur == 1 && keys::KeyFileRead(&image, u.KeyFile(), pws[1].data(), &ctx) != 0) _exit(4);
        // A stale authority number makes the load take the authority over
        // and write the file back.
        image.authorityCertNo = 0x7FFF0000u + round;
        if (keys::KeyFileWrite(image, u.KeyFile(), pws[cur].data(), &ctx) != 0) _exit(5);
        uint8_t name[8];
        if (QuorLoadSecKey(u.KeyFile(), pws[cur].data(), name, &ctx) >= 200) _exit(6);
        if (QuorChangePsw(u.KeyFile(), pws[cur].data(), pws[1 - cur].data(), &ctx) != 0) _exit(7);
        uint8_t material[32] = {};
        if (KeyGenX(u.KeyFile(), u.kd.Path(), texts[1 - cur], material, &ctx) != 0) _exit(8);
    }
}

TEST(CrashSafety, KilledRewritesLeaveTheOldOrTheNewKeyFile) {
    UserDirectory u(kToday, Quiet());
    ASSERT_EQ(u.openStatus, 0);
    const char* texts[2] = {"secret", "second"};
    const authority::Password pws[2] = {authority::PasswordOf(texts[0]), authority::PasswordOf(texts[1])};
    const keys::KeyFile original = u.Image();
    QuorClose(u.ctx.get());

    std::mt19937 rng(20260615);
    std::uniform_int_distribution<int> delayMs(3, 40);
    int rounds = 0, opened[2] = {0, 0};
    for (; rounds < 40; ++rounds) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) RewriteForever(u, pws, texts);
        usleep(static_cast<useconds_t>(delayMs(rng) * 1000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << WEXITSTATUS(status);

        ASSERT_EQ(Slurp(u.KeyFile()).size(), 360u) << "round " << rounds;
        QuorContext ctx{};
        ASSERT_EQ(QuorOpen(u.kd.Config().c_str(), u.kd.Path(), &ctx), 0);
        keys::KeyFile image{};
        int which = 0;
        int32_t s = keys::KeyFileRead(&image, u.KeyFile(), pws[0].data(), &ctx);
        if (s == QUOR_E_PASSWORD) {
            which = 1;
            s = keys::KeyFileRead(&image, u.KeyFile(), pws[1].data(), &ctx);
        }
        QuorClose(&ctx);
        ASSERT_EQ(s, 0) << "round " << rounds;
        ++opened[which];
        // Slot 0 keeps the registered key through every rewrite.
        EXPECT_EQ(0, std::memcmp(&image.slots[0], &original.slots[0], sizeof image.slots[0]));
        EXPECT_EQ(0, std::memcmp(image.keyName, original.keyName, 8));
        const std::string request = u.Path("AB000010.REQ");
        if (std::filesystem::exists(request)) EXPECT_EQ(std::filesystem::file_size(request), 174u);
    }
    // The kills met the file under both passwords.
    EXPECT_GT(opened[0], 0);
    EXPECT_GT(opened[1], 0);
}

}  // namespace
