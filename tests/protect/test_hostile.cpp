// Hostile bytes from callers and files: signature blocks, temporary-key
// blocks and certificate files changed at random places. Every answer is
// one of the documented statuses, a changed signature block never
// verifies, and a failure leaves the caller's data and block as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "protect/protect.h"
#include "station.h"

namespace {

using namespace quor;
using quor::test::Day;
using quor::test::Name;
using quor::test::Station;

const uint8_t kAlice[8] = {'A', 'B', '0', '0', '0', '0', '0', '1'};
const uint8_t kBob[8] = {'A', 'B', '0', '0', '0', '0', '0', '2'};

// Changes 1 to 4 bytes of an image at random places.
template <typename T>
T Mutated(const T& original, std::mt19937& rng) {
    T out = original;
    auto* bytes = reinterpret_cast<uint8_t*>(&out);
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) bytes[rng() % sizeof out] ^= static_cast<uint8_t>(1 + rng() % 255);
    return out;
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        st.Load(st.kd.alice);
        st.Load(st.kd.bob);
    }
    Station st{2026};
    std::mt19937 rng{2026};
};

TEST_F(Hostile, ChangedSignatureBlocksNeverVerify) {
    const char doc[] = "hostile";
    SignBlock good{};
    ASSERT_EQ(QuorEnsign(&good, doc, 7, kBob, kAlice, nullptr, &st.ctx), 0);
    const std::set<int32_t> allowed = {QUOR_E_NETWORK_ID, QUOR_E_CERT_NOT_FOUND, QUOR_E_BAD_SIGNATURE,
                                       QUOR_E_SIGN_BLOCK, QUOR_E_CRT_CONTENT};
    for (int i = 0; i < 300; ++i) {
        const SignBlock b = Mutated(good, rng);
        if (std::memcmp(&b, &good, sizeof b) == 0) continue;
        const int32_t s = QuorCheck(&b, doc, 7, nullptr, nullptr, nullptr, nullptr, &st.ctx);
        EXPECT_TRUE(allowed.count(s)) << s;
        char line[88];
        const int32_t d = QuorCheckDat(&b, line, &st.ctx);
        EXPECT_TRUE(d == 0 || d == QUOR_E_SIGN_BLOCK || d == QUOR_E_CERT_NOT_FOUND || d == QUOR_E_CRT_CONTENT) << d;
    }
}

// The key material is not authenticated: a changed material opens to
// another key, which is the caller's to notice. Everything else refuses,
// and refusals leave data and blocks alone.
TEST_F(Hostile, ChangedTemporaryKeyBlocks) {
    std::vector<uint8_t> data(64, 0x42);
    protect::TempKeyBlock good;
    QuorCipherState cs{};
    ASSERT_EQ(QuorCrypt(reinterpret_cast<uint8_t*>(&good), data.data(), 64, kBob, kAlice, &cs, &st.ctx), 0);
    const std::set<int32_t> allowed = {0, QUOR_E_NETWORK_ID, QUOR_E_KEY_NOT_LOADED, QUOR_E_CERT_NOT_FOUND,
                                       QUOR_E_TEMPKEY_UNKNOWN, QUOR_E_SENDER_MISMATCH, QUOR_E_CRT_CONTENT,
                                       QUOR_E_SKA_TABLE};
    for (int i = 0; i < 200; ++i) {
        protect::TempKeyBlock b = Mutated(good, rng);
        std::vector<uint8_t> copy = data;
        QuorCipherState state{};
        const int32_t s = QuorDecrypt(reinterpret_cast<uint8_t*>(&b), copy.data(), 64, &state, &st.ctx);
        EXPECT_TRUE(allowed.count(s)) << s;
        if (s >= 200) EXPECT_EQ(copy, data);
        const protect::TempKeyBlock before = b;
        const int32_t f = QuorSendTempKey(reinterpret_cast<uint8_t*>(&b), kAlice, &st.ctx);
        EXPECT_TRUE(allowed.count(f)) << f;
        if (f >= 200) EXPECT_EQ(0, std::memcmp(&b, &before, sizeof b));
    }
}

TEST_F(Hostile, ArbitraryCertificateFilesAreRefusedWithAReceipt) {
    QuorSetFmode(1, &st.ctx);
    for (int i = 0; i < 100; ++i) {
        uint8_t file[308], receipt[80];
        for (auto& x : file) x = static_cast<uint8_t>(rng());
        std::memset(receipt, 0, sizeof receipt);
        EXPECT_EQ(QuorMail(reinterpret_cast<const char*>(file), reinterpret_cast<const char*>(receipt), &st.ctx),
                  QUOR_OBJ_CERT_FILE + QUOR_KIND_CONTENT);
        protect::ReceiptRecord r;
        std::memcpy(&r, receipt, sizeof r);
        EXPECT_EQ(r.status, QUOR_OBJ_CERT_FILE + QUOR_KIND_CONTENT);
    }
    QuorSetFmode(0, &st.ctx);
}

}  // namespace
