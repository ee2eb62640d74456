// The whole road with real key files: two registered users load their keys
// with QuorLoadSecKey, sign and verify, encrypt and forward; after the
// recipient's key is renewed (a newer slot, the old key archived by the
// load), a block addressed to the old certificate still opens, with 16.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protect/protect.h"
#include "support/user_dir.h"

namespace {

using namespace quor;
using quor::test::Day;
using quor::test::DaysFrom;
using quor::test::UserDirectory;

const uint16_t kToday = Day(15, 6, 2026);

class KeyFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(u.openStatus, 0);
        bob = authority::Register(u.kd.net, "AB000011", u.kd.ca, u.kd.root, DaysFrom(kToday, -100),
                                  DaysFrom(kToday, 300), u.password, u.Path("BOB.KEY"));
        ASSERT_EQ(u.kd.net.status(), 0);
        uint8_t name[8];
        ASSERT_EQ(QuorLoadSecKey(u.KeyFile(), u.Password(), name, u.ctx.get()), 0);
        ASSERT_EQ(QuorLoadSecKey(bob.keyFile.c_str(), u.Password(), name, u.ctx.get()), 0);
    }

    // Bob's key file gets a newer key in slot 1, usable from today.
    void RenewBob() {
        const authority::Issued next = u.kd.net.Issue(bob.keyName, &u.kd.ca, kToday, DaysFrom(kToday, 400), 2);
        keys::KeyFile image{};
        ASSERT_EQ(keys::KeyFileRead(&image, bob.keyFile.c_str(), u.Password(), u.ctx.get()), 0);
        keys::KeySlot& s = image.slots[1];
        s = {};
        s.version = next.record.keyVersion;
        std::memcpy(s.secretKey, next.key.secret, 32);
        s.certNo = next.record.certNo;
        s.validFrom = next.record.validFrom;
        s.validTo = next.record.validTo;
        ASSERT_EQ(keys::KeyFileWrite(image, bob.keyFile.c_str(), u.Password(), u.ctx.get()), 0);
        uint8_t name[8];
        ASSERT_EQ(QuorLoadSecKey(bob.keyFile.c_str(), u.Password(), name, u.ctx.get()), 0);
        ASSERT_EQ(QuorSecKeyUpdate(u.ctx.get()), 1);
        renewedNo = next.record.certNo;
    }

    UserDirectory u{kToday};
    authority::Registered bob;
    uint32_t renewedNo = 0;
};

TEST_F(KeyFiles, SignAndVerifyWithLoadedKeys) {
    const char doc[] = "payment order 17";
    SignBlock b{};
    ASSERT_EQ(QuorEnsign(&b, doc, sizeof doc, bob.keyName, u.user.keyName, nullptr, u.ctx.get()), 0);
    uint8_t signer[8];
    EXPECT_EQ(QuorCheck(&b, doc, sizeof doc, bob.keyName, signer, nullptr, nullptr, u.ctx.get()), 0);
    EXPECT_EQ(0, std::memcmp(signer, u.user.keyName, 8));
    EXPECT_EQ(b.signerCertNo, u.user.key.record.certNo);
}

TEST_F(KeyFiles, BlockToARenewedKeyOpensWithTheArchivedOne) {
    std::vector<uint8_t> data(256);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    const auto plain = data;
    uint8_t block[68];
    QuorCipherState s{};
    ASSERT_EQ(QuorCrypt(block, data.data(), 256, bob.keyName, u.user.keyName, &s, u.ctx.get()), 0);

    RenewBob();
    auto copy = data;
    EXPECT_EQ(QuorDecrypt(block, copy.data(), 256, &s, u.ctx.get()), protect::kOpenedArchived);
    EXPECT_EQ(copy, plain);

    // Forwarded with the archived key: the new block is sent by Bob's
    // current key and opens at the first user's with 0.
    uint8_t forwarded[68];
    std::memcpy(forwarded, block, 68);
    ASSERT_EQ(QuorSendTempKey(forwarded, u.user.keyName, u.ctx.get()), protect::kOpenedArchived);
    protect::TempKeyBlock f;
    std::memcpy(&f, forwarded, 68);
    EXPECT_EQ(f.senderCertNo, renewedNo);
    copy = data;
    EXPECT_EQ(QuorDecrypt(forwarded, copy.data(), 256, &s, u.ctx.get()), 0);
    EXPECT_EQ(copy, plain);
}

}  // namespace
