// The authority side's own choices: first secret keys drawn uniformly below
// q, and certificates signed by the module's signature code over the issuer
// block as the authority set it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "crypto/crypto.h"
#include "gost94_test_params.h"
#include "keys/keys.h"
#include "support/key_dir.h"

namespace {

using namespace quor;
using quor::test::Day;
using quor::test::KeyDirectory;
using quor::test::TestClock;

// Whether a little-endian 32-byte value is below another.
bool Below(const uint8_t* a, const uint8_t* b) {
    for (int i = 31; i >= 0; --i) {
        if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
}

// The old draw kept every key below 2^254, about 42 % of [1, q-1] for the
// test set's q (about 0.596 x 2^256). Uniform keys lie above 2^254 with
// probability 1 - 2^254/q = 0.58 and above 2^255 with 0.16; of 512 draws,
// about 297 and 82 (standard deviations 11 and 8). The bounds are eight
// deviations on each side: a uniform draw falls outside them with a chance
// below 10^-14, a draw kept below 2^254 always does.
TEST(FirstKeys, UniformInOneToQMinusOne) {
    test::ScratchDir dir;
    authority::Network net(dir.path());
    ASSERT_EQ(net.status(), 0);
    const uint8_t* q = gost94_test::kQ;
    double top = 0;   // q / 2^256, from its top eight bytes
    for (int i = 31; i >= 24; --i) top = top * 256 + q[i];
    top /= 18446744073709551616.0;
    const int draws = 512;
    const double p254 = 1 - 0.25 / top, p255 = 1 - 0.5 / top;
    const auto deviation = [&](double p) { return std::sqrt(draws * p * (1 - p)); };

    int over254 = 0, over255 = 0;
    const uint8_t zero[32] = {};
    for (int i = 0; i < draws; ++i) {
        const authority::KeyPair k = net.NewKey();
        ASSERT_TRUE(Below(k.secret, q));
        ASSERT_TRUE(Below(zero, k.secret));
        over254 += k.secret[31] >= 0x40;
        over255 += k.secret[31] >= 0x80;
    }
    EXPECT_NEAR(over254, draws * p254, 8 * deviation(p254)) << "keys above 2^254";
    EXPECT_NEAR(over255, draws * p255, 8 * deviation(p255)) << "keys above 2^255";
}

// A certificate keeps the issuer block the authority wrote (stamp, signing
// date = valid-from, expiry = valid-to), also when it is signed anew for a
// withdrawal; the module checks its check value and signature.
TEST(Certificates, SignedOverTheIssuerBlockAsSet) {
    const int year = 2026;
    TestClock clock(15, 6, year);
    KeyDirectory kd(year);
    QuorContext ctx{};
    ASSERT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), 0);
    const CrtRecord issued = kd.alice.record;
    EXPECT_EQ(issued.issuer.signDate, issued.validFrom);
    EXPECT_EQ(issued.issuer.expiry, issued.validTo);
    EXPECT_EQ(issued.issuer.signerCertNo, kd.ca.record.certNo);
    EXPECT_EQ(keys::CrtCheckSignature(issued, kd.ca.record.publicKey, &ctx), QUOR_OK);

    ASSERT_EQ(kd.net.Withdraw(kd.alice, Day(1, 6, year)), 0);
    CrtRecord withdrawn;
    ASSERT_EQ(kd.net.Lookup(issued.certNo, &withdrawn), 0);
    EXPECT_EQ(withdrawn.withdrawn, Day(1, 6, year));
    EXPECT_EQ(0, std::memcmp(&withdrawn.issuer, &issued.issuer, offsetof(SignBlock, signature)));
    EXPECT_NE(0, std::memcmp(withdrawn.issuer.signature, issued.issuer.signature, 64));
    EXPECT_EQ(keys::CrtCheckSignature(withdrawn, kd.ca.record.publicKey, &ctx), QUOR_OK);

    CrtRecord changed = withdrawn;
    changed.withdrawn = 0xFFFF;
    EXPECT_EQ(keys::CrtCheckSignature(changed, kd.ca.record.publicKey, &ctx), QUOR_E_CRT_CONTENT);
    QuorClose(&ctx);
}

}  // namespace
