// Signing and verification of detached blocks on a station built by the
// authority library: the warning bits, every failure status and its log
// record, the description line, and blocks exchanged with a reference
// built from libgcrypt's GOST R 34.11-94 and GMP in both directions.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "protect/protect.h"
#include "support/gost_reference.h"
#include "support/hex.h"
#include "station.h"

namespace {

using namespace quor;
using quor::test::Day;
using quor::test::Name;
using quor::test::Station;

const uint8_t kAlice[8] = {'A', 'B', '0', '0', '0', '0', '0', '1'};

std::vector<uint8_t> Document(size_t n, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> d(n);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    return d;
}

class Signing : public ::testing::Test {
protected:
    void SetUp() override { st.Load(st.kd.alice); }

    int32_t Sign(SignBlock* b, const std::vector<uint8_t>& data, const uint8_t* addressee = nullptr,
                 const uint8_t* key = kAlice) {
        return QuorEnsign(b, data.data(), static_cast<uint32_t>(data.size()), addressee, key,
                          nullptr, &st.ctx);
    }
    SignBlock Signed(const uint8_t* addressee = nullptr) {
        SignBlock b{};
        EXPECT_EQ(Sign(&b, doc, addressee), 0);
        return b;
    }
    int32_t Check(const SignBlock& b, const uint8_t* expected = nullptr, uint8_t* name = nullptr,
                  uint8_t* owner = nullptr, const std::vector<uint8_t>* data = nullptr) {
        const auto& d = data != nullptr ? *data : doc;
        return QuorCheck(&b, d.data(), static_cast<uint32_t>(d.size()), expected, name, owner,
                         nullptr, &st.ctx);
    }
    // A block changed after signing, with its check value made good again.
    static void Reseal(SignBlock* b) { keys::SignBlockCheckValue(b->check, *b); }

    Station st{2026};
    std::vector<uint8_t> doc = Document(1000);
};

TEST_F(Signing, WarningBitsOfGoodSignatures) {
    struct Case {
        const char* what;
        const char* addressee;
        const char* expected;
        int checkedDaysLater;
        int32_t bits;
    } cases[] = {
        {"fresh", nullptr, nullptr, 0, 0},
        {"expected addressee equal", "AB000002", "AB000002", 0, 0},
        {"expected addressee differs", "AB000002", "AB000003", 0, protect::kOtherAddressee},
        {"block without addressee, one expected", nullptr, "AB000002", 0, protect::kOtherAddressee},
        {"no addressee expected", "AB000002", nullptr, 0, 0},
        {"expected addressee empty", "AB000002", "", 0, 0},
        {"last day of the period", nullptr, nullptr, 30, 0},
        {"a day after expiry", nullptr, nullptr, 31, protect::kAfterExpiry},
        {"a day before the signing date", nullptr, nullptr, -1, protect::kBeforeSigningDate},
    };
    for (const Case& c : cases) {
        st.SetDate(st.Today());
        const SignBlock b = Signed(c.addressee ? Name(c.addressee) : nullptr);
        st.SetDate(st.DaysFromToday(c.checkedDaysLater));
        EXPECT_EQ(Check(b, c.expected ? Name(c.expected) : nullptr), c.bits) << c.what;
    }
}

TEST_F(Signing, WithdrawnSignerIsAGoodSignatureWithBit0x10) {
    ASSERT_EQ(st.kd.net.Withdraw(st.kd.alice, st.DaysFromToday(-1)), 0);
    EXPECT_EQ(Check(Signed()), protect::kSignerWithdrawn);
}

TEST_F(Signing, BlockFieldsAndCheckValue) {
    const uint8_t noName[8] = {0};
    for (const uint8_t* addressee : {static_cast<const uint8_t*>(nullptr), noName}) {
        const SignBlock b = Signed(addressee);
        EXPECT_EQ(0, std::memcmp(b.addressee, noName, 8));
        EXPECT_EQ(b.networkId, st.ctx.networkId);
        EXPECT_EQ(b.signerCertNo, st.kd.alice.record.certNo);
        EXPECT_EQ(b.signDate, st.Today());
        EXPECT_EQ(b.expiry, st.DaysFromToday(30));
        uint8_t digest[16];
        QuorHash(digest, &b, 88);
        EXPECT_EQ(0, std::memcmp(digest, b.check, 2));
    }
    // A key that ends before the signature period does ends the signature.
    st.ctx.loadedKeys[0].validTo = st.DaysFromToday(10);
    EXPECT_EQ(Signed().expiry, st.DaysFromToday(10));
}

TEST_F(Signing, OneStateGivesSeveralBlocksAndPiecesEqualOneCall) {
    GostHashState state;
    ASSERT_EQ(QuorStart(&state, &st.ctx), 0);
    const uint32_t pieces[] = {1, 7, 32, 33, 100, 64};
    size_t at = 0;
    for (size_t i = 0; at < doc.size(); ++i) {
        const uint32_t n = std::min<uint32_t>(pieces[i % 6], static_cast<uint32_t>(doc.size() - at));
        QuorStep(doc.data() + at, n, &state, &st.ctx);
        at += n;
    }
    SignBlock one{}, two{};
    ASSERT_EQ(QuorEnsignGet(&one, nullptr, kAlice, &state, &st.ctx), 0);
    ASSERT_EQ(QuorEnsignGet(&two, nullptr, kAlice, &state, &st.ctx), 0);
    EXPECT_NE(one.stamp, two.stamp);
    EXPECT_NE(0, std::memcmp(one.signature, two.signature, 64));
    EXPECT_EQ(Check(one), 0);
    EXPECT_EQ(QuorCheckGet(&two, nullptr, nullptr, nullptr, &state, &st.ctx), 0);

    // The empty document, with and without a step of length 0.
    const std::vector<uint8_t> empty;
    SignBlock b{};
    ASSERT_EQ(QuorStart(nullptr, &st.ctx), 0);
    ASSERT_EQ(QuorEnsignGet(&b, nullptr, kAlice, nullptr, &st.ctx), 0);
    EXPECT_EQ(Check(b, nullptr, nullptr, nullptr, &empty), 0);
    ASSERT_EQ(Sign(&b, empty), 0);
    EXPECT_EQ(Check(b, nullptr, nullptr, nullptr, &empty), 0);
    EXPECT_EQ(Check(b), QUOR_E_BAD_SIGNATURE);
}

TEST_F(Signing, OutputsOnlyForAVerifiedSignature) {
    const SignBlock b = Signed();
    uint8_t name[8], owner[40];
    std::memset(name, 0xEE, 8);
    std::memset(owner, 0xEE, 40);
    const auto other = Document(1000, 2);
    EXPECT_EQ(Check(b, nullptr, name, owner, &other), QUOR_E_BAD_SIGNATURE);
    EXPECT_EQ(name[0], 0xEE);
    EXPECT_EQ(owner[39], 0xEE);
    EXPECT_EQ(Check(b, nullptr, name, owner), 0);
    EXPECT_EQ(0, std::memcmp(name, kAlice, 8));
    EXPECT_EQ(0, std::memcmp(owner, st.kd.alice.record.ownerText, 40));
}

// Each failure of a check and the log record it leaves: a damaged block
// without names or numbers, the others with the signer's name once the
// certificate is found and "????????" before.
TEST_F(Signing, VerificationFailuresAndTheirLogRecords) {
    const authority::Issued broken = st.Tampered("AB000009");
    st.Load(broken);
    struct Case {
        const char* what;
        int32_t status;
        const char* logName;   // null: no names in the record
        void (*spoil)(SignBlock*, QuorContext*);
        const char* signer = "AB000001";
    } cases[] = {
        {"damaged check value", QUOR_E_SIGN_BLOCK, nullptr, [](SignBlock* b, QuorContext*) { b->check[1] ^= 1; }},
        {"damaged header", QUOR_E_SIGN_BLOCK, nullptr, [](SignBlock* b, QuorContext*) { b->stamp ^= 1; }},
        {"another network", QUOR_E_NETWORK_ID, "????????",
         [](SignBlock*, QuorContext* ctx) { ctx->networkId ^= 0x100; }},
        {"unknown signer", QUOR_E_CERT_NOT_FOUND, "????????",
         [](SignBlock* b, QuorContext*) { b->signerCertNo = 999; Reseal(b); }},
        {"altered signature", QUOR_E_BAD_SIGNATURE, "AB000001",
         [](SignBlock* b, QuorContext*) { b->signature[40] ^= 1; Reseal(b); }},
        {"altered signing date", QUOR_E_BAD_SIGNATURE, "AB000001",
         [](SignBlock* b, QuorContext*) { b->signDate -= 1; Reseal(b); }},
        {"signer's chain broken", QUOR_E_CRT_CONTENT, "????????", nullptr, "AB000009"},
    };
    for (const Case& c : cases) {
        const uint32_t realNetwork = st.ctx.networkId;
        SignBlock b{};
        // A block of another network is made there and checked here: its
        // signature and check value are good.
        if (c.status == QUOR_E_NETWORK_ID) c.spoil(&b, &st.ctx);
        ASSERT_EQ(Sign(&b, doc, Name("AB000002"), Name(c.signer)), 0) << c.what;
        st.ctx.networkId = realNetwork;
        if (c.spoil != nullptr && c.status != QUOR_E_NETWORK_ID) c.spoil(&b, &st.ctx);
        const size_t before = st.Events(7).size();
        EXPECT_EQ(Check(b), c.status) << c.what;
        const auto records = st.Events(7);
        ASSERT_EQ(records.size(), before + 1) << c.what;
        const LogRecord& r = records.back();
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_TRUE(test::DigestHolds(r));
        if (c.logName == nullptr) {
            const uint8_t zeros[16] = {};
            EXPECT_EQ(0, std::memcmp(r.name1, zeros, 16)) << c.what;
            EXPECT_EQ(r.number1 | r.number2 | r.number3, 0u) << c.what;
        } else {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.name1), 8), c.logName) << c.what;
            EXPECT_EQ(0, std::memcmp(r.name2, "AB000002", 8)) << c.what;
            EXPECT_EQ(r.number1, b.signerCertNo) << c.what;
            EXPECT_EQ(r.number2, b.stamp) << c.what;
            EXPECT_EQ(r.number3, b.signDate) << c.what;
        }
    }
    EXPECT_EQ(QuorCheckGet(nullptr, nullptr, nullptr, nullptr, nullptr, &st.ctx), QUOR_E_SIGN_BLOCK);
}

TEST_F(Signing, SigningStatusesAndLogRecord) {
    SignBlock b{};
    const uint8_t freeEntry[8] = {};
    EXPECT_EQ(Sign(&b, doc, nullptr, Name("AB000002")), QUOR_E_KEY_NOT_LOADED);
    EXPECT_EQ(Sign(&b, doc, nullptr, freeEntry), QUOR_E_KEY_NOT_LOADED);
    EXPECT_EQ(Sign(&b, doc, nullptr, nullptr), QUOR_E_KEY_NOT_LOADED);

    ASSERT_EQ(Sign(&b, doc, Name("AB000002")), 0);
    const auto records = st.Events(6);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, 0);
    EXPECT_EQ(0, std::memcmp(records[0].name1, kAlice, 8));
    EXPECT_EQ(0, std::memcmp(records[0].name2, "AB000002", 8));
    EXPECT_EQ(records[0].number1, b.signerCertNo);
    EXPECT_EQ(records[0].number2, b.stamp);
    EXPECT_EQ(records[0].number3, b.signDate);

    // A log that cannot be written: the block is made all the same.
    st.BreakLog();
    SignBlock logless{};
    EXPECT_EQ(Sign(&logless, doc), QUOR_E_LOG_WRITE);
    EXPECT_EQ(Check(logless), QUOR_E_LOG_WRITE);
    st.MendLog();
    EXPECT_EQ(Check(logless), 0);

    // The key's last day passed: the daily check refuses.
    st.SetDate(frame::DateFromDayNumber(frame::DayNumber(st.kd.alice.record.validTo) + 1));
    EXPECT_EQ(Sign(&b, doc), QUOR_E_DATE);
    EXPECT_EQ(QuorStart(nullptr, &st.ctx), QUOR_E_DATE);
    EXPECT_EQ(Check(logless), QUOR_E_DATE);
}

TEST_F(Signing, ClosedContextAndNoRandomSource) {
    SignBlock b = Signed();
    QuorContext closed{};
    EXPECT_EQ(QuorStart(nullptr, &closed), QUOR_E_NOT_OPEN);
    EXPECT_EQ(QuorEnsignGet(&b, nullptr, kAlice, nullptr, &closed), QUOR_E_NOT_OPEN);
    EXPECT_EQ(QuorCheckGet(&b, nullptr, nullptr, nullptr, nullptr, &closed), QUOR_E_NOT_OPEN);

    platform::TestBreakOsRandom(platform::OsRandomFault::Both);
    crypto::RngTestUnseed();
    SignBlock untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    SignBlock out = untouched;
    EXPECT_EQ(Sign(&out, doc), QUOR_E_NO_RANDOM);
    EXPECT_EQ(0, std::memcmp(&out, &untouched, sizeof out));
    platform::TestBreakOsRandom(platform::OsRandomFault::None);
    EXPECT_EQ(Sign(&out, doc), 0);
}

// A hash state never started (the default one of a fresh context, a
// zeroed one of the caller's) has nothing to sign or check: 200, as for a
// state QuorStart could not start, and the caller's block stays as it was.
TEST_F(Signing, StateNeverStartedIsRefused) {
    GostHashState own{};
    SignBlock good{};
    ASSERT_EQ(QuorEnsign(&good, doc.data(), static_cast<uint32_t>(doc.size()), nullptr, kAlice, &own, &st.ctx), 0);
    const struct {
        const char* what;
        GostHashState* state;
    } cases[] = {{"the fresh context's default state", nullptr}, {"a zeroed state", &own}};
    for (const auto& c : cases) {
        if (c.state != nullptr) std::memset(c.state, 0, sizeof *c.state);
        SignBlock out;
        std::memset(&out, 0x5A, sizeof out);
        const SignBlock untouched = out;
        EXPECT_EQ(QuorEnsignGet(&out, nullptr, kAlice, c.state, &st.ctx), QUOR_E_NOT_OPEN) << c.what;
        EXPECT_EQ(0, std::memcmp(&out, &untouched, sizeof out)) << c.what;
        EXPECT_EQ(QuorCheckGet(&good, nullptr, nullptr, nullptr, c.state, &st.ctx), QUOR_E_NOT_OPEN) << c.what;
        QuorStep(doc.data(), static_cast<uint32_t>(doc.size()), c.state, &st.ctx);
    }
    EXPECT_EQ(Check(good), 0);
}

// A block signed on 5 March 2001, described field by field.
TEST(CheckDat, DescriptionLine) {
    Station st(2001);
    st.Load(st.kd.alice);
    st.SetDate(Day(5, 3, 2001));
    SignBlock b{};
    const char text[] = "document";
    ASSERT_EQ(QuorEnsign(&b, text, 8, Name("AB000002"), kAlice, nullptr, &st.ctx), 0);
    char line[100];
    std::memset(line, 0x7E, sizeof line);
    ASSERT_EQ(QuorCheckDat(&b, line, &st.ctx), 0);

    char hex[2][9];
    std::snprintf(hex[0], 9, "%08X", b.signerCertNo);
    std::snprintf(hex[1], 9, "%08X", b.stamp);
    // The authority library writes the key name into the owner text and
    // pads it with spaces.
    std::string want = std::string("05/03/2001:") + hex[0] + ":" + hex[1] + ":" + "AB000001" +
                       std::string(32, ' ') + ":AB000001:AB000002";
    ASSERT_EQ(want.size(), 87u);
    EXPECT_EQ(std::string(line, 87), want);
    EXPECT_EQ(line[87], '\0');
    EXPECT_EQ(line[88], 0x7E);

    // Owner text up to its first NUL, padded; the addressee raw (zeros).
    authority::Issued named = st.kd.net.Issue(Name("AB000005"), &st.kd.ca, Day(1, 1, 2000),
                                              Day(31, 12, 2002), 1, authority::kNotWithdrawn, false);
    std::memset(named.record.ownerText, 0, 40);
    std::memcpy(named.record.ownerText, "Ivanov I.I.", 11);
    st.kd.net.Sign(&named.record, st.kd.ca.key);
    ASSERT_EQ(st.kd.net.Store(named.record), 0);
    st.Load(named);
    ASSERT_EQ(QuorEnsign(&b, text, 8, nullptr, Name("AB000005"), nullptr, &st.ctx), 0);
    ASSERT_EQ(QuorCheckDat(&b, line, &st.ctx), 0);
    EXPECT_EQ(std::string(line + 29, 41), "Ivanov I.I." + std::string(29, ' ') + ":");
    EXPECT_EQ(std::string(line + 79, 9), std::string(9, '\0'));

    b.check[0] ^= 1;
    EXPECT_EQ(QuorCheckDat(&b, line, &st.ctx), QUOR_E_SIGN_BLOCK);
    b.check[0] ^= 1;
    b.signerCertNo = 999;
    keys::SignBlockCheckValue(b.check, b);
    EXPECT_EQ(QuorCheckDat(&b, line, &st.ctx), QUOR_E_CERT_NOT_FOUND);
}

// The hash starts from zero so that libgcrypt's GOST R 34.11-94 is the
// reference hash.
class Interop : public ::testing::Test {
protected:
    static authority::NetworkSetup ZeroStart() {
        authority::NetworkSetup s;
        s.zeroStartVector = true;
        return s;
    }
    void SetUp() override { st.Load(st.kd.alice); }

    // Digest of the document followed by the block's first 24 bytes.
    static test::ref::B32 RefDigest(const std::vector<uint8_t>& doc, const SignBlock& b) {
        std::vector<uint8_t> m = doc;
        const auto* h = reinterpret_cast<const uint8_t*>(&b);
        m.insert(m.end(), h, h + 24);
        return test::ref::Hash(m.data(), m.size());
    }

    Station st{2026, ZeroStart()};
    test::ref::Group group{st.kd.net.Config()};
    std::mt19937_64 rng{3410};
};

TEST_F(Interop, ModuleBlocksVerifyWithTheReference) {
    for (size_t n : {1u, 31u, 32u, 33u, 1000u}) {
        const auto doc = Document(n, static_cast<uint32_t>(n));
        SignBlock b{};
        ASSERT_EQ(QuorEnsign(&b, doc.data(), static_cast<uint32_t>(n), nullptr, kAlice, nullptr, &st.ctx), 0);
        EXPECT_TRUE(test::ref::Verify(group, b.signature, RefDigest(doc, b), st.kd.alice.record.publicKey)) << n;
        // Not merely anything verifies: another document does not.
        EXPECT_FALSE(test::ref::Verify(group, b.signature, RefDigest(Document(n, 99), b),
                                       st.kd.alice.record.publicKey));
    }
}

TEST_F(Interop, ReferenceBlocksVerifyInTheModule) {
    for (size_t n : {1u, 64u, 777u}) {
        const auto doc = Document(n, static_cast<uint32_t>(n) + 5);
        SignBlock b{};
        b.networkId = st.ctx.networkId;
        b.signerCertNo = st.kd.alice.record.certNo;
        b.stamp = 0x12345678u + static_cast<uint32_t>(n);
        b.signDate = st.Today();
        b.expiry = st.DaysFromToday(5);
        std::memcpy(b.addressee, "AB000002", 8);
        test::ref::B32 x;
        std::memcpy(x.data(), st.kd.alice.key.secret, 32);
        const auto sig = test::ref::Sign(group, RefDigest(doc, b), x, rng);
        std::memcpy(b.signature, sig.data(), 64);
        keys::SignBlockCheckValue(b.check, b);
        EXPECT_EQ(QuorCheck(&b, doc.data(), static_cast<uint32_t>(n), Name("AB000002"), nullptr,
                            nullptr, nullptr, &st.ctx), 0) << n;
        b.signature[0] ^= 1;
        keys::SignBlockCheckValue(b.check, b);
        EXPECT_EQ(QuorCheck(&b, doc.data(), static_cast<uint32_t>(n), nullptr, nullptr, nullptr,
                            nullptr, &st.ctx), QUOR_E_BAD_SIGNATURE);
    }
}

}  // namespace
