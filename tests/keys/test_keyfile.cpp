// Key files: reading and writing under both password methods, the checks
// in their order (outer digest, identity, password), QuorSecKeyInfo,
// QuorChangePsw, memory mode, a failed write that leaves the old file, and
// paths with no key file behind them, beside which nothing is made.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "crypto/crypto.h"
#include "support/user_dir.h"

namespace {

using namespace quor;
using quor::test::Day;
using quor::test::Slurp;
using quor::test::Spit;
using quor::test::UserDirectory;

const uint16_t kToday = Day(15, 6, 2026);

// Whether the stored file's secret area decrypts under the given method.
bool OpensUnder(keys::PasswordMethod method, const std::string& path, const uint8_t* pw,
                const QuorContext* ctx) {
    std::string bytes = Slurp(path);
    if (bytes.size() != 360) return false;
    frame::XorScramble(bytes.data(), 360);
    keys::KeyFile image;
    std::memcpy(&image, bytes.data(), 360);
    uint8_t key[32];
    keys::PasswordKey(key, image.keyName, pw, method, ctx);
    Gost89Ctx cipher;
    crypto::Gost89SetKey(key, nullptr, &cipher, &ctx->cipherSboxTable);
    auto* area = reinterpret_cast<uint8_t*>(&image) + 160;
    crypto::Gost89DecryptBlocks(area, 23, &cipher);
    uint8_t digest[16];
    QuorHash(digest, area, 168);
    return std::memcmp(digest, area + 168, 16) == 0;
}

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(KeyFile, InfoReportsSlotsAndAuthority) {
    UserDirectory u(kToday);
    ASSERT_EQ(u.openStatus, 0);
    ASSERT_FALSE(u.user.keyFile.empty());
    KeyInfo s0, s1, ca;
    std::memset(&s1, 0xEE, sizeof s1);
    ASSERT_EQ(QuorSecKeyInfo(u.KeyFile(), u.Password(), &s0, &s1, &ca, u.ctx.get()), 0);
    EXPECT_EQ(s0.certNo, u.user.key.record.certNo);
    EXPECT_EQ(s0.validFrom, u.user.key.record.validFrom);
    EXPECT_EQ(s0.validTo, u.user.key.record.validTo);
    EXPECT_EQ(0, std::memcmp(s0.keyName, "AB000010", 8));
    EXPECT_EQ(s1.certNo, 0u);
    EXPECT_EQ(0, std::memcmp(s1.keyName, "        ", 8));
    EXPECT_EQ(ca.certNo, u.kd.ca.record.certNo);
    EXPECT_EQ(ca.validTo, frame::kOpenEnd);
    EXPECT_EQ(0, std::memcmp(ca.keyName, "AB      ", 8));
    // Null outputs are skipped; nothing is loaded.
    EXPECT_EQ(QuorSecKeyInfo(u.KeyFile(), u.Password(), nullptr, nullptr, nullptr, u.ctx.get()), 0);
    EXPECT_EQ(u.ctx->loadedKeys[0].validFrom, 0);

    QuorContext closed{};
    EXPECT_EQ(QuorSecKeyInfo(u.KeyFile(), u.Password(), &s0, &s1, &ca, &closed), QUOR_E_NOT_OPEN);
}

// Damage is seen before the password: a changed byte anywhere gives 20682
// with the right password and with a wrong one.
TEST(KeyFile, OneChangedByteIsDamageBeforeAnyPasswordTest) {
    UserDirectory u(kToday);
    const std::string good = Slurp(u.KeyFile());
    ASSERT_EQ(good.size(), 360u);
    const auto wrong = authority::PasswordOf("wrong");
    for (size_t at : {0u, 7u, 144u, 158u, 200u, 343u, 344u, 359u}) {
        std::string bad = good;
        bad[at] ^= 0x01;
        Spit(u.KeyFile(), bad);
        KeyInfo info;
        EXPECT_EQ(QuorSecKeyInfo(u.KeyFile(), u.Password(), &info, nullptr, nullptr, u.ctx.get()), 20682) << at;
        EXPECT_EQ(QuorSecKeyInfo(u.KeyFile(), wrong.data(), &info, nullptr, nullptr, u.ctx.get()), 20682) << at;
    }
    Spit(u.KeyFile(), good.substr(0, 359));
    EXPECT_EQ(QuorSecKeyInfo(u.KeyFile(), u.Password(), nullptr, nullptr, nullptr, u.ctx.get()), 12490);
    EXPECT_EQ(QuorSecKeyInfo(u.Path("NONE.KEY").c_str(), u.Password(), nullptr, nullptr, nullptr, u.ctx.get()),
              4298);
}

// A current-slot index other than 0 or 1, with a digest made to fit, is
// refused as damage rather than read past the two slots.
TEST(KeyFile, CurrentSlotIndexOutsideTheSlotsIsDamage) {
    UserDirectory u(kToday);
    std::string bytes = Slurp(u.KeyFile());
    frame::XorScramble(bytes.data(), 360);
    bytes[158] = 2;
    QuorHash(reinterpret_cast<uint8_t*>(bytes.data()) + 344, bytes.data(), 344);
    frame::XorScramble(bytes.data(), 360);
    Spit(u.KeyFile(), bytes);
    EXPECT_EQ(QuorSecKeyInfo(u.KeyFile(), u.Password(), nullptr, nullptr, nullptr, u.ctx.get()), 20682);
}

TEST(KeyFile, IdentityOfAnotherNetworkOrStationIsRefusedInOrder) {
    UserDirectory u(kToday);
    const keys::KeyFile good = u.Image();
    ASSERT_EQ(u.readStatus, 0);
    struct Case {
        void (*change)(keys::KeyFile&);
        int32_t status;
    } cases[] = {
        {[](keys::KeyFile& k) { k.networkId ^= 1; k.stationCode[0] ^= 1; }, QUOR_E_NETWORK_ID},
        {[](keys::KeyFile& k) { k.networkCode[1] = 'X'; k.stationCode[0] ^= 1; }, QUOR_E_NETWORK_CODE},
        {[](keys::KeyFile& k) { k.stationCode[3] = '9'; }, QUOR_E_STATION_CODE},
    };
    const auto wrong = authority::PasswordOf("wrong");
    for (const Case& c : cases) {
        keys::KeyFile k = good;
        c.change(k);
        ASSERT_EQ(u.Write(k), 0);
        EXPECT_EQ(QuorSecKeyInfo(u.KeyFile(), u.Password(), nullptr, nullptr, nullptr, u.ctx.get()), c.status);
        EXPECT_EQ(QuorSecKeyInfo(u.KeyFile(), wrong.data(), nullptr, nullptr, nullptr, u.ctx.get()), c.status);
    }
}

TEST(KeyFile, WrongPasswordLeavesTheFileAsItWas) {
    UserDirectory u(kToday);
    const std::string before = Slurp(u.KeyFile());
    const auto wrong = authority::PasswordOf("wrong");
    const auto other = authority::PasswordOf("other");
    uint8_t name[8];
    EXPECT_EQ(QuorSecKeyInfo(u.KeyFile(), wrong.data(), nullptr, nullptr, nullptr, u.ctx.get()), QUOR_E_PASSWORD);
    EXPECT_EQ(QuorChangePsw(u.KeyFile(), wrong.data(), other.data(), u.ctx.get()), QUOR_E_PASSWORD);
    EXPECT_EQ(QuorLoadSecKey(u.KeyFile(), wrong.data(), name, u.ctx.get()), QUOR_E_PASSWORD);
    EXPECT_EQ(Slurp(u.KeyFile()), before);
}

TEST(KeyFile, ChangedPasswordOpensAndTheOldOneNoLonger) {
    UserDirectory u(kToday);
    const keys::KeyFile before = u.Image();
    const auto next = authority::PasswordOf("next one");
    ASSERT_EQ(QuorChangePsw(u.KeyFile(), u.Password(), next.data(), u.ctx.get()), 0);
    EXPECT_EQ(QuorSecKeyInfo(u.KeyFile(), u.Password(), nullptr, nullptr, nullptr, u.ctx.get()), QUOR_E_PASSWORD);
    const keys::KeyFile after = u.Image(next.data());
    ASSERT_EQ(u.readStatus, 0);
    // The same plain content under the new password, and no temporary file
    // left beside it.
    EXPECT_EQ(0, std::memcmp(&before, &after, 328));
    for (const std::string& f : FilesIn(u.kd.Path())) EXPECT_EQ(f.find(".~"), std::string::npos) << f;
}

// Written before 01.09.2004 a key file is under method A; read later it
// opens all the same, and the first write from that day on is method B.
TEST(KeyFile, MethodAFileIsRewrittenUnderMethodB) {
    UserDirectory u(kToday);
    const keys::KeyFile image = u.Image();
    u.clock.Set(31, 8, 2004);
    ASSERT_EQ(u.Write(image), 0);
    EXPECT_TRUE(OpensUnder(keys::PasswordMethod::A, u.KeyFile(), u.Password(), u.ctx.get()));
    EXPECT_FALSE(OpensUnder(keys::PasswordMethod::B, u.KeyFile(), u.Password(), u.ctx.get()));
    u.clock.Set(1, 9, 2004);
    EXPECT_EQ(keys::KeyFileChangePassword(u.KeyFile(), u.Password(), u.Password(), u.ctx.get()), 0);
    EXPECT_FALSE(OpensUnder(keys::PasswordMethod::A, u.KeyFile(), u.Password(), u.ctx.get()));
    EXPECT_TRUE(OpensUnder(keys::PasswordMethod::B, u.KeyFile(), u.Password(), u.ctx.get()));
    u.clock.Set(15, 6, 2026);
    const keys::KeyFile back = u.Image();
    ASSERT_EQ(u.readStatus, 0);
    EXPECT_EQ(0, std::memcmp(&image, &back, 328));
}

TEST(KeyFile, MemoryModeReadsAndWritesTheCallersBuffer) {
    UserDirectory u(kToday);
    std::string buffer = Slurp(u.KeyFile());
    QuorSetFmode(1, u.ctx.get());
    KeyInfo s0;
    ASSERT_EQ(QuorSecKeyInfo(buffer.data(), u.Password(), &s0, nullptr, nullptr, u.ctx.get()), 0);
    EXPECT_EQ(s0.certNo, u.user.key.record.certNo);
    const auto next = authority::PasswordOf("in memory");
    ASSERT_EQ(QuorChangePsw(buffer.data(), u.Password(), next.data(), u.ctx.get()), 0);
    EXPECT_EQ(QuorSecKeyInfo(buffer.data(), next.data(), nullptr, nullptr, nullptr, u.ctx.get()), 0);
    QuorSetFmode(0, u.ctx.get());
    // The file itself was not touched.
    EXPECT_EQ(QuorSecKeyInfo(u.KeyFile(), u.Password(), nullptr, nullptr, nullptr, u.ctx.get()), 0);
}

// A write that fails part way leaves the old file whole and no temporary
// file behind.
TEST(KeyFile, FailedWriteKeepsTheOldFile) {
    UserDirectory u(kToday);
    const std::string before = Slurp(u.KeyFile());
    const auto listing = FilesIn(u.kd.Path());
    const auto next = authority::PasswordOf("next");
    platform::TestFaultArm(platform::kFaultWrite, 1, true);
    EXPECT_EQ(QuorChangePsw(u.KeyFile(), u.Password(), next.data(), u.ctx.get()), 16586);
    platform::TestFaultDisarm();
    EXPECT_EQ(Slurp(u.KeyFile()), before);
    // Nothing is left but the key file's lock file, which stays.
    auto withLock = listing;
    withLock.push_back("USER.KEY.LCK");
    std::sort(withLock.begin(), withLock.end());
    EXPECT_EQ(FilesIn(u.kd.Path()), withLock);
    EXPECT_EQ(QuorSecKeyInfo(u.KeyFile(), u.Password(), nullptr, nullptr, nullptr, u.ctx.get()), 0);
    // A folder that does not exist cannot take the new file.
    EXPECT_EQ(keys::KeyFileWrite(u.Image(), u.Path("none/USER.KEY").c_str(), u.Password(), u.ctx.get()), 4298);
}

// A path with no key file behind it (missing, a folder, a link to a
// device, a FIFO) fails as the read of it does, and nothing is made beside
// it: no lock file, no temporary, the folder lists the same names.
TEST(KeyFile, NothingIsMadeBesideAKeyFileThatIsNotThere) {
    UserDirectory u(kToday);
    ASSERT_EQ(u.openStatus, 0);
    ASSERT_EQ(mkdir(u.Path("FOLDER.KEY").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/dev/zero", u.Path("ZERO.KEY").c_str()), 0);
    ASSERT_EQ(mkfifo(u.Path("FIFO.KEY").c_str(), 0600), 0);
    const auto listing = FilesIn(u.kd.Path());
    const auto next = authority::PasswordOf("next");
    for (const char* name : {"MISSING.KEY", "FOLDER.KEY", "ZERO.KEY", "FIFO.KEY"}) {
        const std::string path = u.Path(name);
        uint8_t keyName[8];
        uint8_t material[32] = {};
        EXPECT_EQ(QuorLoadSecKey(path.c_str(), u.Password(), keyName, u.ctx.get()), 4298) << name;
        EXPECT_EQ(QuorChangePsw(path.c_str(), u.Password(), next.data(), u.ctx.get()), 4298) << name;
        EXPECT_EQ(KeyGenX(path.c_str(), u.kd.Path(), "secret", material, u.ctx.get()), 4298) << name;
        EXPECT_EQ(FilesIn(u.kd.Path()), listing) << name;
    }
}

}  // namespace
