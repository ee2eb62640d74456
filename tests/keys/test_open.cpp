// Opening a context on a key directory built by the authority library:
// both installers' tables, the anchors up the chain, the clock in 2015 and
// in 2026, and the failures of every step.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "keys/keys.h"
#include "support/key_dir.h"

namespace {

using namespace quor;
using quor::test::Day;
using quor::test::KeyDirectory;
using quor::test::TestClock;

bool AllZero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != 0) return false;
    }
    return true;
}

struct Setting {
    int year;
    authority::Installer installer;
};

class OpenOnDirectory : public ::testing::TestWithParam<Setting> {};

TEST_P(OpenOnDirectory, EstablishesBothAnchorsAndClosesToZeros) {
    const Setting s = GetParam();
    TestClock clock(15, 6, s.year);
    authority::NetworkSetup setup;
    setup.installer = s.installer;
    KeyDirectory kd(s.year, setup);
    ASSERT_EQ(kd.net.status(), 0);

    QuorContext ctx{};
    ASSERT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), 0);
    EXPECT_EQ(ctx.workDate, Day(15, 6, s.year));
    EXPECT_EQ(ctx.authorityCertNo, kd.ca.record.certNo);
    EXPECT_EQ(ctx.rootCertNo, kd.root.record.certNo);
    EXPECT_EQ(0, std::memcmp(ctx.authorityPublicKey, kd.ca.record.publicKey, 64));
    EXPECT_EQ(0, std::memcmp(ctx.rootPublicKey, kd.root.record.publicKey, 64));

    // Users valid this year are found for use; the chain of each checks.
    CrtRecord r;
    EXPECT_EQ(keys::CrtFindForUse(kd.alice.record.keyName, ctx.workDate, &r, &ctx), 0);
    EXPECT_EQ(r.certNo, kd.alice.record.certNo);
    const CrtRecord* trusted = nullptr;
    EXPECT_EQ(keys::CrtGetTrusted(kd.bob.record.certNo, &trusted, &ctx), 0);
    ASSERT_NE(trusted, nullptr);
    EXPECT_EQ(trusted->certNo, kd.bob.record.certNo);

    QuorConfig cfg;
    std::memset(&cfg, 0xEE, sizeof cfg);
    ASSERT_EQ(QuorGetCurCfg(&cfg, &ctx), 0);
    EXPECT_EQ(0, std::memcmp(&cfg, &kd.net.Config(), 360));
    EXPECT_EQ(cfg.logEventWord, kd.net.Config().logEventWord);
    EXPECT_EQ(cfg.reserved1[0], 0xEE);   // left as it was

    EXPECT_EQ(QuorClose(&ctx), 0);
    EXPECT_TRUE(AllZero(&ctx, sizeof ctx));
    EXPECT_EQ(QuorClose(&ctx), QUOR_E_NOT_OPEN);
}

INSTANTIATE_TEST_SUITE_P(YearsAndInstallers, OpenOnDirectory,
                         ::testing::Values(Setting{2015, authority::Installer::Standard},
                                           Setting{2026, authority::Installer::Standard},
                                           Setting{2015, authority::Installer::Other},
                                           Setting{2026, authority::Installer::Other}));

TEST(Open, SelfIssuedAuthorityIsBothAnchors) {
    TestClock clock(1, 3, 2026);
    test::ScratchDir dir;
    authority::Network net(dir.path());
    const auto ca = net.Root(Day(1, 1, 2024), frame::kOpenEnd, 1, "AB");
    QuorContext ctx{};
    ASSERT_EQ(QuorOpen(net.ConfigPath().c_str(), dir.path().c_str(), &ctx), 0);
    EXPECT_EQ(ctx.authorityCertNo, ca.record.certNo);
    EXPECT_EQ(ctx.rootCertNo, ca.record.certNo);
    QuorClose(&ctx);
}

TEST(Open, FreshlyGeneratedParametersWork) {
    TestClock clock(1, 3, 2026);
    authority::NetworkSetup setup;
    setup.generateParams = true;
    setup.paramSeed = 7;
    KeyDirectory kd(2026, setup);
    EXPECT_NE(0, std::memcmp(kd.net.Config().p, authority::TestParams().p, 64));
    QuorContext ctx{};
    ASSERT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), 0);
    EXPECT_EQ(ctx.rootCertNo, kd.root.record.certNo);
    QuorClose(&ctx);
}

// The newest authority valid today wins, whatever the order in the table;
// without one valid today a record carrying the authority name stands in.
TEST(Open, ChoosesTheAuthorityByVersionAndFallsBackOnlyToItsName) {
    TestClock clock(1, 3, 2026);
    test::ScratchDir dir;
    authority::Network net(dir.path());
    const auto root = net.Root(Day(1, 1, 2020), frame::kOpenEnd);
    const auto v3 = net.NetworkAuthority(root, Day(1, 1, 2025), Day(31, 12, 2027), 3);
    const auto v5 = net.NetworkAuthority(root, Day(1, 1, 2025), frame::kOpenEnd, 5);
    const auto v9 = net.NetworkAuthority(root, Day(1, 1, 2030), frame::kOpenEnd, 9);   // not yet
    // Under a second root of a higher number, version 4 comes first in the
    // table's name order; the higher version still wins.
    const auto otherRoot = net.Root(Day(1, 1, 2020), frame::kOpenEnd, 1, "RU");
    const auto v4 = net.NetworkAuthority(otherRoot, Day(1, 1, 2025), frame::kOpenEnd, 4);
    QuorContext ctx{};
    ASSERT_EQ(QuorOpen(net.ConfigPath().c_str(), dir.path().c_str(), &ctx), 0);
    EXPECT_EQ(ctx.authorityCertNo, v5.record.certNo);
    EXPECT_EQ(ctx.rootCertNo, root.record.certNo);
    CrtInfo info;
    ASSERT_EQ(QuorCrtFF(&info, 0, v5.record.keyName, &ctx), 0);
    EXPECT_EQ(info.certNo, v4.record.certNo);   // first in name order
    QuorClose(&ctx);
    (void)v3;
    (void)v9;

    // Only an authority of the future exists: the fallback takes a record
    // named as the authority (the first in name order).
    test::ScratchDir dir2;
    authority::Network later(dir2.path());
    const auto root2 = later.Root(Day(1, 1, 2020), frame::kOpenEnd);
    const auto future = later.NetworkAuthority(root2, Day(1, 1, 2030), frame::kOpenEnd);
    ASSERT_EQ(QuorOpen(later.ConfigPath().c_str(), dir2.path().c_str(), &ctx), 0);
    EXPECT_EQ(ctx.authorityCertNo, future.record.certNo);
    QuorClose(&ctx);

    // No record of that name at all: a following record of another name is
    // no authority certificate.
    test::ScratchDir dir3;
    authority::Network none(dir3.path());
    const auto root3 = none.Root(Day(1, 1, 2020), frame::kOpenEnd);
    none.User("AC000001", root3, Day(1, 1, 2025), Day(1, 1, 2027));
    EXPECT_EQ(QuorOpen(none.ConfigPath().c_str(), dir3.path().c_str(), &ctx), QUOR_E_CERT_NOT_FOUND);
    EXPECT_EQ(ctx.workDate, 0);
}

TEST(Open, ChainFailuresEndTheOpen) {
    TestClock clock(1, 3, 2026);
    // Issuer missing.
    {
        test::ScratchDir dir;
        authority::Network net(dir.path());
        auto root = net.Issue(reinterpret_cast<const uint8_t*>("RT      "), nullptr, Day(1, 1, 2020),
                              frame::kOpenEnd, 1, authority::kNotWithdrawn, false);
        net.NetworkAuthority(root, Day(1, 1, 2024), frame::kOpenEnd);
        QuorContext ctx{};
        EXPECT_EQ(QuorOpen(net.ConfigPath().c_str(), dir.path().c_str(), &ctx), QUOR_E_CERT_NOT_FOUND);
    }
    // A signature that fails.
    {
        test::ScratchDir dir;
        authority::Network net(dir.path());
        const auto root = net.Root(Day(1, 1, 2020), frame::kOpenEnd);
        auto ca = net.NetworkAuthority(root, Day(1, 1, 2024), frame::kOpenEnd);
        ca.record.ownerText[0] ^= 1;   // body changed after signing
        ASSERT_EQ(net.Replace(ca.record), 0);
        QuorContext ctx{};
        EXPECT_EQ(QuorOpen(net.ConfigPath().c_str(), dir.path().c_str(), &ctx), QUOR_E_CRT_CONTENT);
    }
    // Two authorities that issued each other, both signatures valid: the
    // walk ends.
    {
        test::ScratchDir dir;
        authority::Network net(dir.path());
        net.IssuedByEachOther("AB", "CD", Day(1, 1, 2024), frame::kOpenEnd);
        ASSERT_EQ(net.status(), 0);
        QuorContext ctx{};
        EXPECT_EQ(QuorOpen(net.ConfigPath().c_str(), dir.path().c_str(), &ctx), QUOR_E_CRT_CONTENT);
        EXPECT_EQ(ctx.workDate, 0);
    }
}

class OpenFailure : public ::testing::Test {
protected:
    TestClock clock{1, 3, 2026};
    KeyDirectory kd{2026};
    QuorContext ctx{};

    std::vector<uint8_t> ConfigBytes() {
        std::ifstream in(kd.Config(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void WriteConfig(const std::vector<uint8_t>& bytes) {
        std::ofstream(kd.Config(), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // After a failed open: closed, nothing of the configuration left.
    void ExpectClosedAndClean() {
        EXPECT_EQ(ctx.workDate, 0);
        EXPECT_TRUE(AllZero(&ctx, sizeof ctx));
    }
};

TEST_F(OpenFailure, ConfigurationProblems) {
    EXPECT_EQ(QuorOpen((kd.Config() + ".missing").c_str(), kd.Path(), &ctx), QUOR_E_CONFIG_OPEN);
    auto bytes = ConfigBytes();
    ASSERT_EQ(bytes.size(), 384u);
    WriteConfig({bytes.begin(), bytes.begin() + 383});
    EXPECT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), QUOR_E_CONFIG_READ);
    bytes[100] ^= 0x40;
    WriteConfig(bytes);
    EXPECT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), QUOR_E_CONFIG_CONTENT);
    ExpectClosedAndClean();
}

// A configuration made with the build's key but with domain parameters
// that cannot serve: refused before anything of it is used.
TEST_F(OpenFailure, DomainParametersThatCannotServe) {
    const struct {
        const char* what;
        uint32_t offset;   // of the field's lowest byte in the record
        uint32_t width;
        uint8_t value;     // the field becomes this number
    } cases[] = {
        {"q = 1", offsetof(QuorConfig, q), 32, 1},
        {"q = 0", offsetof(QuorConfig, q), 32, 0},
        {"a = 0", offsetof(QuorConfig, a), 64, 0},
        {"a = 1", offsetof(QuorConfig, a), 64, 1},
        {"p = 3", offsetof(QuorConfig, p), 64, 3},
    };
    for (const auto& c : cases) {
        QuorConfig cfg = kd.net.Config();
        auto* field = reinterpret_cast<uint8_t*>(&cfg) + c.offset;
        std::memset(field, 0, c.width);
        field[0] = c.value;
        ASSERT_EQ(QuorSaveCfg(kd.Config().c_str(), &cfg, &ctx), 0);
        EXPECT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), QUOR_E_CONFIG_CONTENT) << c.what;
        ExpectClosedAndClean();
    }
    ASSERT_EQ(QuorSaveCfg(kd.Config().c_str(), &kd.net.Config(), &ctx), 0);
    EXPECT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), 0);
    QuorClose(&ctx);
}

TEST_F(OpenFailure, DirectoryNameOf248CharactersIsRefused) {
    const std::string d247(247, 'd'), d248(248, 'd');
    EXPECT_EQ(QuorOpen(kd.Config().c_str(), d248.c_str(), &ctx), QUOR_E_DIRECTORY_NAME);
    // 247 characters pass the length check and fail later, at the tables.
    EXPECT_EQ(QuorOpen(kd.Config().c_str(), d247.c_str(), &ctx), QUOR_E_CRT_OPEN);
    ExpectClosedAndClean();
}

TEST_F(OpenFailure, TablesMissingDamagedOrUnderAnotherKey) {
    namespace fs = std::filesystem;
    const std::string crt = authority::TablePath(kd.dir.path(), "CRT");
    const std::string ska = authority::TablePath(kd.dir.path(), "SKA");
    fs::rename(ska, ska + ".away");
    EXPECT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), QUOR_E_SKA_OPEN);
    ExpectClosedAndClean();
    fs::rename(ska + ".away", ska);

    // The SKA table's file in place of the CRT table: another file key.
    fs::copy_file(crt, crt + ".keep");
    fs::copy_file(ska, crt, fs::copy_options::overwrite_existing);
    EXPECT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), QUOR_E_CRT_OPEN);
    ExpectClosedAndClean();

    // A damaged page under the right key: the anchors cannot be read.
    fs::copy_file(crt + ".keep", crt, fs::copy_options::overwrite_existing);
    {
        std::fstream f(crt, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(4096);
        const char junk[64] = {'J', 'U', 'N', 'K'};
        f.write(junk, sizeof junk);
    }
    const int32_t s = QuorOpen(kd.Config().c_str(), kd.Path(), &ctx);
    EXPECT_TRUE(s == QUOR_E_PURGE || s == QUOR_E_CRT_TABLE || s == QUOR_E_CERT_NOT_FOUND ||
                s == QUOR_E_CRT_CONTENT)
        << s;
    ExpectClosedAndClean();
}

TEST_F(OpenFailure, NoWorkBufferGives200) {
    ASSERT_EQ(QuorSetBuf(nullptr, 0), -1);
    EXPECT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), QUOR_E_NOT_OPEN);
    ExpectClosedAndClean();
    static std::vector<uint8_t> buffer(512 * 1024);
    ASSERT_EQ(QuorSetBuf(buffer.data(), static_cast<uint32_t>(buffer.size())), 0);
    EXPECT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), 0);
    QuorClose(&ctx);
}

TEST(Open, WithoutDatabasesNeedsNoTablesAndLeavesAnchorsZero) {
    TestClock clock(1, 3, 2026);
    test::ScratchDir dir;
    authority::Network net(dir.path());
    std::filesystem::remove(authority::TablePath(dir.path(), "CRT"));
    std::filesystem::remove(authority::TablePath(dir.path(), "SKA"));
    QuorContext ctx{};
    ctx.noDatabases = 1;
    ASSERT_EQ(QuorOpen(net.ConfigPath().c_str(), dir.path().c_str(), &ctx), 0);
    EXPECT_EQ(ctx.authorityCertNo, 0u);
    EXPECT_EQ(ctx.rootCertNo, 0u);
    EXPECT_TRUE(std::filesystem::exists(test::DailyLogPath(dir.path(), "AB", "7 1 ", ctx.workDate)));
    EXPECT_EQ(QuorClose(&ctx), 0);
    EXPECT_EQ(ctx.noDatabases, 0u);
}

size_t OpenDescriptors() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.exists() ? 1 : 0;
    return n;
}

// An open of a record that is still open closes what the record holds
// first: no descriptor stays behind, the count of open contexts stays
// right, and the tables are free for a repair in the same process. A
// record the host never cleared is opened as it always was.
TEST(Open, ReopeningAnOpenRecordClosesWhatItHolds) {
    TestClock clock(1, 3, 2026);
    KeyDirectory kd(2026);
    QuorContext ctx{};
    ASSERT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), 0);
    const size_t descriptors = OpenDescriptors();
    const uint16_t contexts = frame::Module().openContexts;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), 0);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(frame::Module().openContexts, contexts);
    ASSERT_EQ(QuorClose(&ctx), 0);

    TblStatus st{};
    ASSERT_EQ(tblStart(&st), 0);
    const std::string crt = authority::TablePath(kd.dir.path(), "CRT");
    EXPECT_EQ(tblReindex(nullptr, crt.c_str(), kd.net.Config().crtFileKey, 0, nullptr, &st), 0);
    tblStop(&st);

    std::memset(&ctx, 0xA5, sizeof ctx);
    ctx.noDatabases = 0;
    ctx.memoryMode = 0;
    ASSERT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), 0);
    EXPECT_EQ(QuorClose(&ctx), 0);
    EXPECT_EQ(frame::Module().openContexts, contexts - 1);
}

TEST(Open, MemoryModeConfigurationAndModesAcrossOpenAndClose) {
    TestClock clock(1, 3, 2026);
    KeyDirectory kd(2026);
    uint8_t image[384];
    QuorContext ctx{};
    QuorSetFmode(1, &ctx);
    ASSERT_EQ(QuorSaveCfg(reinterpret_cast<const char*>(image), &kd.net.Config(), &ctx), 0);
    QuorSetPmode(1, &ctx);
    ASSERT_EQ(QuorOpen(reinterpret_cast<const char*>(image), kd.Path(), &ctx), 0);
    EXPECT_EQ(ctx.memoryMode, 1u);   // kept across the open
    EXPECT_EQ(ctx.perKeyLog, 0);     // cleared by it
    EXPECT_EQ(QuorClose(&ctx), 0);
    EXPECT_EQ(ctx.memoryMode, 0u);
}

TEST(Open, DelSecKeyAndContextChecks) {
    TestClock clock(1, 3, 2026);
    KeyDirectory kd(2026);
    QuorContext ctx{};
    const uint8_t* name = kd.alice.record.keyName;
    EXPECT_EQ(QuorDelSecKey(name, &ctx), QUOR_E_NOT_OPEN);
    EXPECT_EQ(QuorGetCurCfg(nullptr, &ctx), QUOR_E_NOT_OPEN);
    ASSERT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), 0);
    EXPECT_EQ(QuorDelSecKey(name, &ctx), QUOR_E_KEY_NOT_LOADED);
    LoadedKey& k = ctx.loadedKeys[1];
    k.validFrom = kd.alice.record.validFrom;
    k.validTo = kd.alice.record.validTo;
    k.certNo = kd.alice.record.certNo;
    std::memcpy(k.keyName, name, 8);
    std::memset(k.secretKey, 0x5A, 32);
    EXPECT_EQ(QuorDelSecKey(name, &ctx), 0);
    EXPECT_TRUE(AllZero(&k, sizeof k));
    EXPECT_EQ(QuorDelSecKey(name, &ctx), QUOR_E_KEY_NOT_LOADED);
    EXPECT_EQ(QuorClose(&ctx), 0);
    const auto log = test::ReadLog(test::DailyLogPath(kd.dir.path(), "AB", "7 1 ", Day(1, 3, 2026)));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].event, 2);
    EXPECT_EQ(0, std::memcmp(log[0].name1, name, 8));
    EXPECT_TRUE(test::DigestHolds(log[0]));
}

}  // namespace

namespace {

using namespace quor;
using quor::test::Day;
using quor::test::KeyDirectory;
using quor::test::TestClock;

// A CRT table whose records are not certificate-sized is refused before
// the engine moves its own record length through a 218-byte record.
TEST(OpenHostileTables, RecordLengthOtherThanTheModulesIsRefused) {
    TestClock clock(1, 3, 2026);
    KeyDirectory kd(2026);
    const std::string crt = authority::TablePath(kd.dir.path(), "CRT");
    ASSERT_EQ(tblErase(crt.c_str()), 0);
    TblDef def = authority::CrtTableDef(authority::Installer::Standard);
    def.recordLength = 400;
    TblStatus st{};
    ASSERT_EQ(tblStart(&st), 0);
    ASSERT_EQ(tblCreate(&def, crt.c_str(), kd.net.Config().crtFileKey, &st), 0);
    tblStop(&st);
    QuorContext ctx{};
    EXPECT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), QUOR_E_CRT_OPEN);
    EXPECT_EQ(ctx.workDate, 0);
}

// Read-only mode writes nothing: the open neither purges nor logs, and an
// expired record does not make it fail.
TEST(OpenReadOnly, NeitherPurgesNorLogs) {
    TestClock clock(15, 6, 2026);
    KeyDirectory kd(2026);
    const auto old = kd.net.User("AB000010", kd.ca, Day(1, 1, 2020), Day(31, 12, 2021));
    QuorSetRO(1);
    QuorContext ctx{};
    EXPECT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), 0);
    CrtRecord r;
    EXPECT_EQ(keys::CrtGetByNumber(old.record.certNo, &r, &ctx), 0);
    EXPECT_EQ(ProtWrite(nullptr, &r.issuer, "ro", &ctx), 0);
    EXPECT_EQ(QuorClose(&ctx), 0);
    QuorSetRO(0);
    EXPECT_FALSE(std::filesystem::exists(test::DailyLogPath(kd.dir.path(), "AB", "7 1 ", Day(15, 6, 2026))));
}

TEST(OpenConfig, RejectedEventWordComesBackAsTheDefaultMask) {
    TestClock clock(1, 3, 2026);
    authority::NetworkSetup setup;
    setup.logEventWord = 0xABC00000u;   // fails the acceptance test
    KeyDirectory kd(2026, setup);
    QuorContext ctx{};
    ASSERT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), 0);
    QuorConfig cfg{};
    ASSERT_EQ(QuorGetCurCfg(&cfg, &ctx), 0);
    EXPECT_EQ(0, std::memcmp(&cfg, &kd.net.Config(), 360));
    EXPECT_EQ(cfg.logEventWord, 0x300u);
    QuorClose(&ctx);
}

TEST(SignedObjects, CheckedBySignerWithNetworkAndAuthorityRules) {
    TestClock clock(1, 3, 2026);
    KeyDirectory kd(2026);
    QuorContext ctx{};
    ASSERT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), 0);
    // Alice's certificate as a signed object of the authority.
    const CrtRecord& a = kd.alice.record;
    EXPECT_EQ(keys::SignedObjectCheckBySigner(&a, sizeof a, QUOR_OBJ_CERT_FILE, true, &ctx), 0);
    EXPECT_EQ(keys::SignedObjectCheck(&a, sizeof a, QUOR_OBJ_CERT_FILE, kd.ca.record.publicKey, &ctx), 0);
    EXPECT_EQ(keys::SignedObjectCheck(&a, sizeof a, QUOR_OBJ_CERT_FILE, kd.bob.record.publicKey, &ctx),
              QUOR_OBJ_CERT_FILE + QUOR_KIND_CONTENT);
    // Signed by a user: refused where only an authority may sign.
    auto byUser = kd.net.Issue(reinterpret_cast<const uint8_t*>("AB000077"), &kd.bob, Day(1, 1, 2026),
                               Day(1, 1, 2027), 1, authority::kNotWithdrawn, false);
    EXPECT_EQ(keys::SignedObjectCheckBySigner(&byUser.record, sizeof(CrtRecord), QUOR_OBJ_CERT_FILE, true, &ctx),
              QUOR_OBJ_CERT_FILE + QUOR_KIND_CONTENT);
    EXPECT_EQ(keys::SignedObjectCheckBySigner(&byUser.record, sizeof(CrtRecord), QUOR_OBJ_CERT_FILE, false, &ctx), 0);
    // A damaged check value, then another network's block.
    CrtRecord c = a;
    c.issuer.check[0] ^= 1;
    EXPECT_EQ(keys::SignedObjectCheck(&c, sizeof c, QUOR_OBJ_CERT_FILE, kd.ca.record.publicKey, &ctx),
              QUOR_OBJ_CERT_FILE + QUOR_KIND_CONTENT);
    c = a;
    c.issuer.networkId ^= 1;
    keys::SignBlockCheckValue(c.issuer.check, c.issuer);
    EXPECT_EQ(keys::SignedObjectCheck(&c, sizeof c, QUOR_OBJ_CERT_FILE, kd.ca.record.publicKey, &ctx),
              QUOR_E_NETWORK_ID);
    QuorClose(&ctx);
}

// The check value is the digest's first two bytes over bytes 0..87: a
// change to any of them, or to the check value itself, shows.
TEST(SignedObjects, CheckValueCoversTheBlockUpToItself) {
    SignBlock b;
    auto* bytes = reinterpret_cast<uint8_t*>(&b);
    for (size_t i = 0; i < sizeof b; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
    keys::SignBlockCheckValue(b.check, b);
    uint8_t digest[16];
    QuorHash(digest, &b, offsetof(SignBlock, check));
    EXPECT_EQ(0, std::memcmp(digest, b.check, 2));
    EXPECT_TRUE(keys::SignBlockCheckHolds(b));
    for (size_t i = 0; i < sizeof b; ++i) {
        SignBlock changed = b;
        reinterpret_cast<uint8_t*>(&changed)[i] ^= 0x01;
        EXPECT_FALSE(keys::SignBlockCheckHolds(changed)) << "byte " << i;
    }
}

}  // namespace
