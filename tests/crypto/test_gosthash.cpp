// GOST R 34.11-94: known answers with the test parameters, libgcrypt's
// GOSTR3411_94 (the same parameters) on non-empty messages, and feeding in
// pieces.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "support/hex.h"

namespace {

using namespace quor::crypto;

using quor::test::Hex;

class GostHashTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    void SetUp() override { Gost89ExpandSbox(&table_, kBuiltinSbox); }

    // Digest with the test parameters, fed in pieces of the given sizes
    // (cycled), or in one call when there are none.
    std::string Digest(const std::vector<uint8_t>& msg, const std::vector<uint32_t>& pieces = {},
                       const uint8_t* startVector = kZero, const Gost89Table* table = nullptr) {
        GostHashState st;
        GostHashStart(startVector, table ? table : &table_, &st);
        size_t at = 0;
        for (size_t i = 0; at < msg.size(); ++i) {
            uint32_t n = pieces.empty() ? static_cast<uint32_t>(msg.size()) : pieces[i % pieces.size()];
            if (n > msg.size() - at) n = static_cast<uint32_t>(msg.size() - at);
            GostHashUpdate(msg.data() + at, n, &st);
            at += n;
        }
        GostHashUpdate(nullptr, 0, &st);
        uint8_t d[32];
        GostHashFinish(d, &st);
        return Hex(d, 32);
    }

    static std::string Reference(const std::vector<uint8_t>& msg) {
        uint8_t d[32];
        gcry_md_hash_buffer(GCRY_MD_GOSTR3411_94, d, msg.data(), msg.size());
        return Hex(d, 32);
    }

    std::vector<uint8_t> Random(size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = static_cast<uint8_t>(rng_());
        return v;
    }

    static constexpr uint8_t kZero[32] = {};
    Gost89Table table_;
    std::mt19937 rng_{3411};
};

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(GostHashTest, KnownAnswers) {
    // The empty message compresses one all-zero final block.
    EXPECT_EQ(Digest({}), "891d358a84c6033cf17bac82d77bb5d6791695a08ffce3768d39fbcacf8b29bd");
    EXPECT_EQ(Digest(Bytes("abc")),
              "f3134348c44fb1b2a277729e2285ebb5cb5e0f29c975bc753b70497c06a4d51d");
}

TEST_F(GostHashTest, PublishedExamples) {
    const std::string path = std::string(QUOR_VECTORS_DIR) + "/gost3411-94.txt";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    int count = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t close = line.rfind('"');
        const size_t eq = line.find("= ", close);
        ASSERT_TRUE(line[0] == '"' && close > 0 && eq != std::string::npos) << line;
        const std::string msg = line.substr(1, close - 1);
        EXPECT_EQ(Digest(Bytes(msg)), line.substr(eq + 2)) << msg;
        ++count;
    }
    EXPECT_GT(count, 0);
}

// Lengths around the block size exercise the full block that waits for one
// more byte; the long ones the straight path over the caller's data.
TEST_F(GostHashTest, MatchesLibgcryptOnNonEmptyMessages) {
    for (size_t len : {1u, 2u, 31u, 32u, 33u, 63u, 64u, 65u, 96u, 97u, 255u, 1000u, 4096u, 4099u}) {
        const auto msg = Random(len);
        EXPECT_EQ(Digest(msg), Reference(msg)) << "length " << len;
    }
}

TEST_F(GostHashTest, PiecesGiveTheSameDigestAsOneCall) {
    const auto msg = Random(3000);
    const std::string whole = Digest(msg);
    EXPECT_EQ(whole, Reference(msg));
    const std::vector<std::vector<uint32_t>> splits = {
        {1}, {31}, {32}, {33}, {64, 1}, {7, 100, 3, 500}, {0, 32, 0, 65}};
    for (const auto& pieces : splits) EXPECT_EQ(Digest(msg, pieces), whole) << pieces[0];
}

TEST_F(GostHashTest, StartVectorAndTableChangeTheDigest) {
    const auto msg = Bytes("abc");
    uint8_t sv[32] = {};
    sv[31] = 1;
    EXPECT_NE(Digest(msg, {}, sv), Digest(msg));

    uint8_t packed[64];
    std::memcpy(packed, kBuiltinSbox, 64);
    std::swap(packed[0], packed[1]);   // swaps two entries of rows K1 and K2
    Gost89Table other;
    Gost89ExpandSbox(&other, packed);
    EXPECT_NE(Digest(msg, {}, kZero, &other), Digest(msg));
}

}  // namespace
