// Certificate files: QuorSendCrt writes the certificate of a loaded key
// under its hexadecimal number (or into the caller's buffer), and
// CrtCheckFile accepts an authority's file and a file with the 0xFF
// trailer through the record's own issuer block, never a record a
// non-authority signed.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/user_dir.h"

namespace {

using namespace quor;
using quor::test::Day;
using quor::test::DaysFrom;
using quor::test::Slurp;
using quor::test::UserDirectory;

const uint16_t kToday = Day(15, 6, 2026);

keys::CrtFile Unscrambled(std::string bytes) {
    keys::CrtFile f{};
    if (bytes.size() != sizeof f) return f;
    frame::XorScramble(bytes.data(), sizeof f);
    std::memcpy(&f, bytes.data(), sizeof f);
    return f;
}

TEST(CertFile, SendWritesTheLoadedKeysCertificateUnderItsNumber) {
    UserDirectory u(kToday);
    uint8_t name[8];
    ASSERT_EQ(QuorLoadSecKey(u.KeyFile(), u.Password(), name, u.ctx.get()), 0);
    char fileName[13];
    std::memset(fileName, 'x', sizeof fileName);
    ASSERT_EQ(QuorSendCrt(u.kd.Path(), name, fileName, u.ctx.get()), 0);
    char expected[13];
    std::snprintf(expected, sizeof expected, "%08X.CRT", u.user.key.record.certNo);
    EXPECT_STREQ(fileName, expected);
    EXPECT_EQ(std::strlen(fileName), 12u);
    const keys::CrtFile f = Unscrambled(Slurp(u.Path(fileName)));
    EXPECT_EQ(0, std::memcmp(&f.record, &u.user.key.record, sizeof f.record));
    const auto* trailer = reinterpret_cast<const uint8_t*>(&f.trailer);
    EXPECT_EQ(std::count(trailer, trailer + 90, 0xFF), 90);
    EXPECT_EQ(keys::CrtCheckFile(f, u.ctx.get()), 0);

    // In memory mode the scrambled bytes go to the buffer and no file.
    uint8_t buffer[308];
    QuorSetFmode(1, u.ctx.get());
    std::filesystem::remove(u.Path(fileName));
    ASSERT_EQ(QuorSendCrt(reinterpret_cast<const char*>(buffer), name, nullptr, u.ctx.get()), 0);
    QuorSetFmode(0, u.ctx.get());
    EXPECT_FALSE(std::filesystem::exists(u.Path(fileName)));
    const keys::CrtFile m = Unscrambled(std::string(reinterpret_cast<char*>(buffer), 308));
    EXPECT_EQ(0, std::memcmp(&m.record, &u.user.key.record, sizeof m.record));

    const uint8_t unknown[8] = {'A', 'B', '9', '9', '9', '9', '9', '9'};
    EXPECT_EQ(QuorSendCrt(u.kd.Path(), unknown, nullptr, u.ctx.get()), QUOR_E_KEY_NOT_LOADED);
    const uint8_t free[8] = {};
    EXPECT_EQ(QuorSendCrt(u.kd.Path(), free, nullptr, u.ctx.get()), QUOR_E_KEY_NOT_LOADED);
    EXPECT_EQ(QuorSendCrt((u.kd.Path() + std::string(260, 'x')).c_str(), name, nullptr, u.ctx.get()), 4303);
}

TEST(CertFile, SmallNumbersKeepTheirLeadingZeros) {
    test::TestClock clock(15, 6, 2026);
    test::ScratchDir dir;
    authority::Network net(dir.path());
    const auto root = net.Root(Day(1, 1, 2020), frame::kOpenEnd);
    const auto ca = net.NetworkAuthority(root, Day(1, 1, 2024), frame::kOpenEnd);
    while (net.NextNumber() < 170) {
    }
    const auto pw = authority::PasswordOf("pw");
    const auto user = authority::Register(net, "AB000171", ca, root, DaysFrom(kToday, -1), DaysFrom(kToday, 99),
                                          pw, dir.path() + "/U.KEY");
    ASSERT_EQ(user.key.record.certNo, 171u);
    QuorContext ctx{};
    ASSERT_EQ(QuorOpen(net.ConfigPath().c_str(), dir.path().c_str(), &ctx), 0);
    uint8_t name[8];
    ASSERT_EQ(QuorLoadSecKey(user.keyFile.c_str(), pw.data(), name, &ctx), 0);
    char fileName[13];
    ASSERT_EQ(QuorSendCrt(dir.path().c_str(), name, fileName, &ctx), 0);
    EXPECT_STREQ(fileName, "000000AB.CRT");
    QuorClose(&ctx);
}

TEST(CertFile, AcceptanceNeedsAnAuthority) {
    UserDirectory u(kToday);
    // An authority's file: its trailer signs the record.
    uint8_t m[32] = {};
    ASSERT_EQ(KeyGenX(u.KeyFile(), u.kd.Path(), "secret", m, u.ctx.get()), 0);
    const auto certified = authority::Certify(u.kd.net, u.Path("AB000010.REQ"), u.kd.ca, kToday,
                                              DaysFrom(kToday, 400), u.kd.Path());
    ASSERT_EQ(certified.status, 0);
    keys::CrtFile f = Unscrambled(Slurp(certified.file));
    EXPECT_EQ(f.trailer.signerCertNo, u.kd.ca.record.certNo);
    EXPECT_EQ(keys::CrtCheckFile(f, u.ctx.get()), 0);
    f.trailer.signature[5] ^= 1;
    EXPECT_EQ(keys::CrtCheckFile(f, u.ctx.get()), 20687) << "a damaged trailer is not passed over";

    // A file of ours: the 0xFF trailer, and the record's own issuer block.
    const auto pending = u.kd.net.Issue(u.user.keyName, &u.kd.ca, kToday, DaysFrom(kToday, 9), 7,
                                        authority::kNotWithdrawn, false);
    f.record = pending.record;
    std::memset(&f.trailer, 0xFF, sizeof f.trailer);
    EXPECT_EQ(keys::CrtCheckFile(f, u.ctx.get()), 0);

    // A record signed by a user is refused, trailer or not.
    const auto byUser = u.kd.net.Issue(reinterpret_cast<const uint8_t*>("AB000099"), &u.kd.alice, kToday,
                                       DaysFrom(kToday, 9), 1, authority::kNotWithdrawn, false);
    f.record = byUser.record;
    EXPECT_EQ(keys::CrtCheckFile(f, u.ctx.get()), 20687);
    // A changed record no longer verifies.
    f.record = pending.record;
    f.record.validTo ^= 1;
    EXPECT_EQ(keys::CrtCheckFile(f, u.ctx.get()), 20687);

    QuorContext closed{};
    EXPECT_EQ(keys::CrtCheckFile(f, &closed), QUOR_E_NOT_OPEN);
}

}  // namespace
