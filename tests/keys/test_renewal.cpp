// The key renewal lifecycle over simulated days of 2026, with one context
// kept open across them: register, load (a key that signs), the warning
// asks for a new key, KeyGenX writes the pending key and its request, the
// authority certifies it and the certificate comes in as mail does, the
// next load completes the slot and, once it is valid, switches to it and
// archives the old key; a certificate withdrawn later erases its slot.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "support/user_dir.h"
#include "tbl/tbl.h"

namespace {

using namespace quor;
using quor::test::Day;
using quor::test::DaysFrom;
using quor::test::Slurp;

// Signs a digest with the loaded key and checks it with the certificate.
int32_t SignsFor(const CrtRecord& cert, QuorContext* ctx) {
    const LoadedKey* key = frame::LoadedKeyFind(cert.keyName, ctx);
    if (key == nullptr || key->certNo != cert.certNo) return -1;
    uint8_t object[16 + sizeof(SignBlock)] = "renewal document";
    GostHashState hash;
    crypto::GostHashStart(ctx->hashStartVector, &ctx->hashSboxTable, &hash);
    crypto::GostHashUpdate(object, 16, &hash);
    SignBlock block;
    keys::SignBlockMake(&block, key->validTo, key->certNo, nullptr, key->secretKey, hash, ctx);
    std::memcpy(object + 16, &block, sizeof block);
    return keys::SignedObjectCheck(object, sizeof object, 204, cert.publicKey, ctx);
}

// The certificate file arrives: checked, then stored as mail stores it.
int32_t Receive(const std::string& file, QuorContext* ctx) {
    const std::string bytes = authority::ReadCertificateFile(file);
    if (bytes.size() != sizeof(keys::CrtFile)) return -1;
    keys::CrtFile f;
    std::memcpy(&f, bytes.data(), sizeof f);
    if (const int32_t s = keys::CrtCheckFile(f, ctx); s != 0) return s;
    return keys::CrtStoreReceived(f.record, ctx);
}

std::vector<uint16_t> Events(const std::vector<LogRecord>& log) {
    std::vector<uint16_t> out;
    for (const LogRecord& r : log) out.push_back(r.event);
    return out;
}

TEST(Renewal, KeyLifecycleOverSeveralDays) {
    authority::NetworkSetup setup;
    setup.warningDays = 30;
    test::TestClock clock(1, 3, 2026);
    test::KeyDirectory kd(2026, setup);
    const auto pw = authority::PasswordOf("renew me");
    const std::string keyFile = kd.dir.File("AB000010.KEY");
    const auto user = authority::Register(kd.net, "AB000010", kd.ca, kd.root, Day(1, 1, 2026), Day(25, 3, 2026),
                                          pw, keyFile);
    ASSERT_EQ(kd.net.status(), 0);
    QuorContext ctx{};
    ASSERT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), 0);
    uint8_t name[8];

    // 1 March: the key signs; 24 days left within a 30-day warning period
    // and no other key: generate one.
    ASSERT_EQ(QuorLoadSecKey(keyFile.c_str(), pw.data(), name, &ctx), QUOR_WARN_NEW_KEY);
    EXPECT_EQ(QuorDaysLeft(&ctx), 24);
    EXPECT_EQ(SignsFor(user.key.record, &ctx), 0);
    uint8_t material[32];
    for (int i = 0; i < 32; ++i) material[i] = static_cast<uint8_t>(2 * i);
    ASSERT_EQ(KeyGenX(keyFile.c_str(), kd.Path(), "renew me", material, &ctx), 0);
    ASSERT_EQ(QuorLoadSecKey(keyFile.c_str(), pw.data(), name, &ctx), QUOR_WARN_KEY_PENDING);

    // The authority certifies the request from 10 March; the file comes in.
    const auto renewed = authority::Certify(kd.net, kd.dir.File("AB000010.REQ"), kd.ca, Day(10, 3, 2026),
                                            Day(31, 12, 2026), kd.Path());
    ASSERT_EQ(renewed.status, 0);
    EXPECT_EQ(renewed.cert.record.keyVersion, 2u);

    // 5 March: the load completes the slot; not valid yet, the old key stays.
    clock.Set(5, 3, 2026);
    ASSERT_EQ(Receive(renewed.file, &ctx), 0);
    ASSERT_EQ(QuorLoadSecKey(keyFile.c_str(), pw.data(), name, &ctx), 0);
    EXPECT_EQ(QuorSecKeyUpdate(&ctx), 1);
    EXPECT_EQ(ctx.loadedKeys[0].certNo, user.key.record.certNo);
    KeyInfo s0, s1;
    ASSERT_EQ(QuorSecKeyInfo(keyFile.c_str(), pw.data(), &s0, &s1, nullptr, &ctx), 0);
    EXPECT_EQ(s1.certNo, renewed.cert.record.certNo);
    EXPECT_EQ(s1.validFrom, Day(10, 3, 2026));

    // 10 March: the new key is valid and newer: the load switches to it,
    // archives the old one and reports the change.
    clock.Set(10, 3, 2026);
    ASSERT_EQ(QuorLoadSecKey(keyFile.c_str(), pw.data(), name, &ctx), 0);
    EXPECT_EQ(QuorSecKeyUpdate(&ctx), 1);
    EXPECT_EQ(ctx.loadedKeys[0].certNo, renewed.cert.record.certNo);
    EXPECT_EQ(QuorDaysLeft(&ctx), frame::DayNumber(Day(31, 12, 2026)) - frame::DayNumber(Day(10, 3, 2026)));
    EXPECT_EQ(SignsFor(renewed.cert.record, &ctx), 0);
    ASSERT_EQ(QuorSecKeyInfo(keyFile.c_str(), pw.data(), &s0, &s1, nullptr, &ctx), 0);
    EXPECT_EQ(s0.certNo, 0u);
    EXPECT_EQ(0, std::memcmp(s0.keyName, "        ", 8));
    keys::SkaRecord archived;
    uint8_t value[tbl::kKeyValueSize] = {};
    tbl::Store32(value, user.key.record.certNo);
    ASSERT_EQ(tbl::TblGetByValue(&ctx.skaTable, &archived, value, 0, tbl::TblSearch::Eq, &ctx.dbStatus), 0);
    Gost89Ctx cipher;
    crypto::Gost89SetKey(user.archiveKey, nullptr, &cipher, &ctx.cipherSboxTable);
    crypto::Gost89DecryptBlocks(archived.secretKey, 4, &cipher);
    EXPECT_EQ(0, std::memcmp(archived.secretKey, user.key.key.secret, 32));
    EXPECT_EQ(archived.validTo, Day(25, 3, 2026));
    // The next load changes nothing.
    ASSERT_EQ(QuorLoadSecKey(keyFile.c_str(), pw.data(), name, &ctx), 0);
    EXPECT_EQ(QuorSecKeyUpdate(&ctx), 0);

    // 20 July: another renewal, certified and received; the authority then
    // withdraws that certificate, and the next load erases its slot and
    // keeps the key in use.
    clock.Set(20, 7, 2026);
    ASSERT_EQ(KeyGenX(keyFile.c_str(), kd.Path(), "renew me", material, &ctx), 0);
    const auto third = authority::Certify(kd.net, kd.dir.File("AB000010.REQ"), kd.ca, Day(1, 8, 2026),
                                          Day(31, 12, 2027), kd.Path());
    ASSERT_EQ(third.status, 0);
    EXPECT_EQ(third.cert.record.keyVersion, 3u);
    ASSERT_EQ(Receive(third.file, &ctx), 0);
    ASSERT_EQ(QuorLoadSecKey(keyFile.c_str(), pw.data(), name, &ctx), 0);
    ASSERT_EQ(QuorSecKeyInfo(keyFile.c_str(), pw.data(), &s0, nullptr, nullptr, &ctx), 0);
    EXPECT_EQ(s0.certNo, third.cert.record.certNo);
    authority::Issued withdrawn = third.cert;
    ASSERT_EQ(kd.net.Withdraw(withdrawn, Day(21, 7, 2026)), 0);
    clock.Set(21, 7, 2026);
    ASSERT_EQ(QuorLoadSecKey(keyFile.c_str(), pw.data(), name, &ctx), 0);
    EXPECT_EQ(ctx.slotsDiscarded, 1u);
    EXPECT_EQ(QuorSecKeyUpdate(&ctx), 1);
    EXPECT_EQ(ctx.loadedKeys[0].certNo, renewed.cert.record.certNo);
    ASSERT_EQ(QuorSecKeyInfo(keyFile.c_str(), pw.data(), &s0, &s1, nullptr, &ctx), 0);
    EXPECT_EQ(s0.certNo, 0u);
    EXPECT_EQ(s1.certNo, renewed.cert.record.certNo);

    // Each day's log tells the story: loads (1), slot changes (4), key
    // generation (8). KeyGenX makes no daily check, so July's first key
    // generation still goes to the log the context last moved to.
    const auto march10 = test::ReadLog(test::DailyLogPath(kd.Path(), "AB", "7 1 ", Day(10, 3, 2026)));
    EXPECT_EQ(Events(march10), (std::vector<uint16_t>{1, 1, 8}));
    const auto march1 = test::ReadLog(test::DailyLogPath(kd.Path(), "AB", "7 1 ", Day(1, 3, 2026)));
    EXPECT_EQ(Events(march1), (std::vector<uint16_t>{1, 8, 1}));
    const auto march5 = test::ReadLog(test::DailyLogPath(kd.Path(), "AB", "7 1 ", Day(5, 3, 2026)));
    EXPECT_EQ(Events(march5), (std::vector<uint16_t>{4, 1}));
    QuorClose(&ctx);
}

}  // namespace
