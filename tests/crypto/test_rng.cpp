// The random generator: the output stage on a hand-filled record, the
// derivation from a caller's value, and the seeding, whose OS random words
// must separate two processes even when every measurement is the same.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/crypto.h"

using namespace quor::crypto;

namespace {

Gost89Table g_builtin;

RngGenerator HandFilled() {
    Gost89ExpandSbox(&g_builtin, kBuiltinSbox);
    RngGenerator g{};
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(3 * i + 1);
    Gost89SetKey(key, nullptr, &g.cipher, &g_builtin);
    g.T[0] = 0x01234567;
    g.T[1] = 0x89ABCDEF;
    g.V[0] = 0xDEADBEEF;
    g.V[1] = 0x00C0FFEE;
    return g;
}

// The output stage written out plainly: bit i of the word (from the top)
// is bit 0 of I = E(T ^ V), then V = E(I ^ T).
uint16_t ModelWord(RngGenerator* g) {
    uint16_t w = 0;
    for (int bit = 0; bit < 16; ++bit) {
        uint32_t blk[2] = {g->T[0] ^ g->V[0], g->T[1] ^ g->V[1]};
        uint8_t b[8];
        std::memcpy(b, blk, 8);
        Gost89EncryptBlock(b, &g->cipher);
        uint32_t i[2];
        std::memcpy(i, b, 8);
        w = static_cast<uint16_t>((w << 1) | (i[0] & 1));
        uint32_t v[2] = {i[0] ^ g->T[0], i[1] ^ g->T[1]};
        std::memcpy(b, v, 8);
        Gost89EncryptBlock(b, &g->cipher);
        std::memcpy(g->V, b, 8);
    }
    return w;
}

class RngFixed : public ::testing::Test {
protected:
    // Fixed measurements make seeding instant; the OS words stay real.
    void SetUp() override {
        RngTestFix(true, false);
        RngTestUnseed();
    }
    void TearDown() override {
        RngTestFix(false, false);
        RngTestUnseed();
    }
};

TEST(RngOutput, MatchesModelAndSplitsAcrossCalls) {
    RngGenerator one = HandFilled(), two = HandFilled(), model = HandFilled();
    uint8_t together[4], split[4];
    RngGenerateWords(together, 2, &one);
    RngGenerateWords(split, 1, &two);
    RngGenerateWords(split + 2, 1, &two);
    EXPECT_EQ(std::memcmp(together, split, 4), 0);
    EXPECT_EQ(std::memcmp(one.V, two.V, 8), 0);

    for (int k = 0; k < 2; ++k) {
        uint16_t w = ModelWord(&model);
        EXPECT_EQ(together[2 * k], w & 0xFF);   // little-endian, first bit in bit 7 of byte 1
        EXPECT_EQ(together[2 * k + 1], w >> 8);
    }
    EXPECT_EQ(std::memcmp(one.T, model.T, 8), 0);   // T never changes
}

TEST(RngOutput, WritesExactlyTwoBytesPerWord) {
    struct Case {
        uint32_t count;
    } cases[] = {{0}, {4}, {16}};
    for (const Case& c : cases) {
        RngGenerator g = HandFilled();
        std::vector<uint8_t> out(40, 0xA5);
        RngGenerateWords(out.data(), c.count, &g);
        for (size_t i = 2 * c.count; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xA5) << "count " << c.count << " byte " << i;
        RngGenerator fresh = HandFilled();
        if (c.count == 0) EXPECT_EQ(std::memcmp(g.V, fresh.V, 8), 0);
        else EXPECT_NE(std::memcmp(g.V, fresh.V, 8), 0);
    }
}

TEST(RngTime, BlockPacksTheUtcClock) {
    quor::platform::DateTime before{}, after{};
    uint32_t block[2];
    do {
        quor::platform::UtcTime(&before);
        RngTimeBlock(block);
        quor::platform::UtcTime(&after);
    } while (before.second != after.second);
    EXPECT_EQ(block[1], (uint32_t{after.year} << 4) | after.month);
    EXPECT_EQ(block[0] >> 27, after.day);
    EXPECT_EQ((block[0] >> 22) & 31, after.hour);
    EXPECT_EQ((block[0] >> 16) & 63, after.minute);
    EXPECT_EQ((block[0] >> 10) & 63, after.second);
    uint32_t ms = block[0] & 1023;
    EXPECT_TRUE(ms >= before.millisecond && ms <= after.millisecond);
}

TEST_F(RngFixed, CountZeroSeedsAndLaterCallsContinueTheState) {
    uint8_t none[2] = {0x5A, 0x5A};
    RngRandom(none, 0);
    EXPECT_EQ(none[0], 0x5A);
    EXPECT_EQ(none[1], 0x5A);
    RngGenerator copy = *RngTestGenerator();
    EXPECT_NE(copy.cipher.sboxTable, nullptr);

    uint8_t got[8], expect[8];
    RngRandom(got, 4);   // no second seeding: the state simply runs on
    RngGenerateWords(expect, 4, &copy);
    EXPECT_EQ(std::memcmp(got, expect, 8), 0);
}

TEST_F(RngFixed, FromSeedUsesItsOwnRecord) {
    uint8_t warm[2];
    RngRandom(warm, 1);
    uint32_t v[2];
    std::memcpy(v, RngTestGenerator()->V, 8);

    std::array<uint8_t, 32> a{}, b{}, c{};
    for (int i = 0; i < 32; ++i) a[i] = b[i] = c[i] = static_cast<uint8_t>(i);
    c[31] ^= 1;
    const std::array<uint8_t, 32> input = a;
    RngFromSeed(a.data());
    RngFromSeed(b.data());
    RngFromSeed(c.data());
    EXPECT_EQ(std::memcmp(RngTestGenerator()->V, v, 8), 0);
    EXPECT_NE(a, input);
    EXPECT_EQ(a, b);   // the time block is fixed here, so equal inputs agree
    EXPECT_NE(a, c);
}

// Seeds in a child process and returns its first 32 bytes.
std::array<uint8_t, 32> DrawInChild() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        uint8_t out[32];
        RngRandom(out, 16);
        ssize_t n = write(fds[1], out, sizeof(out));
        _exit(n == 32 ? 0 : 1);
    }
    close(fds[1]);
    std::array<uint8_t, 32> got{};
    EXPECT_EQ(read(fds[0], got.data(), 32), 32);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return got;
}

TEST_F(RngFixed, OsWordsSeparateProcessesWithEqualMeasurements) {
    // Ticks, ids, memory figures and time are forced equal in both children,
    // as if both were seeded in the same millisecond with reused ids.
    EXPECT_NE(DrawInChild(), DrawInChild());

    // Control: with the OS words fixed as well, the seeds coincide, so the
    // difference above comes from the OS words alone.
    RngTestFix(true, true);
    EXPECT_EQ(DrawInChild(), DrawInChild());
}

// The system's random source: when getrandom fails the words come from
// /dev/urandom; when no source gives them the generator is not ready (the
// seed would be the guessable measurements alone), and it becomes ready once
// the source works again. The three pauses of the seeding are made only
// when the source gave nothing.
TEST_F(RngFixed, ReadyOnlyWithWordsFromTheSystemSource) {
    using quor::platform::OsRandomFault;
    struct Case {
        OsRandomFault fault;
        bool wordsHad, ready;
        uint32_t pauses;
    } cases[] = {{OsRandomFault::None, true, true, 0},
                 {OsRandomFault::First, true, true, 0},
                 {OsRandomFault::Both, false, false, 3}};
    for (const Case& c : cases) {
        quor::platform::TestBreakOsRandom(c.fault);
        uint8_t words[16] = {};
        EXPECT_EQ(quor::platform::OsRandom(words, sizeof words), c.wordsHad);
        EXPECT_EQ(std::count(words, words + 16, 0) < 16, c.wordsHad);
        RngTestUnseed();
        const uint32_t before = RngTestPauses();
        EXPECT_EQ(RngReady(), c.ready) << static_cast<int>(c.fault);
        EXPECT_EQ(RngTestPauses() - before, c.pauses) << static_cast<int>(c.fault);
    }
    quor::platform::TestBreakOsRandom(OsRandomFault::None);
    EXPECT_TRUE(RngReady()) << "seeded again once the source is back";
}

TEST_F(RngFixed, ForkedChildDoesNotRepeatItsParent) {
    uint8_t warm[2];
    RngRandom(warm, 1);   // the parent is seeded before the fork
    std::array<uint8_t, 32> child = DrawInChild();
    std::array<uint8_t, 32> parent;
    RngRandom(parent.data(), 16);
    EXPECT_NE(child, parent);
}

}  // namespace
