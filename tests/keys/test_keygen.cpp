// Key generation: the pending key and its request, the request repeated
// for the same pending key, material that is guessable yielding a key that
// is not, KeyGen's callback, the request name's refusals, and no key
// without the system's random source.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "crypto/crypto.h"
#include "support/user_dir.h"

namespace {

using namespace quor;
using quor::test::Day;
using quor::test::DaysFrom;
using quor::test::Slurp;
using quor::test::Spit;
using quor::test::UserDirectory;

const uint16_t kToday = Day(15, 6, 2026);

keys::CertRequest ReadRequest(const std::string& path) {
    keys::CertRequest req{};
    const std::string bytes = Slurp(path);
    if (bytes.size() == sizeof req) std::memcpy(&req, bytes.data(), sizeof req);
    return req;
}

std::string RequestPath(UserDirectory& u) { return u.Path("AB000010.REQ"); }

TEST(KeyGen, PendingKeyGoesToTheFreeSlotWithItsSignedRequest) {
    UserDirectory u(kToday);
    ASSERT_EQ(u.openStatus, 0);
    uint8_t material[32];
    for (int i = 0; i < 32; ++i) material[i] = static_cast<uint8_t>(2 * i);
    ASSERT_EQ(KeyGenX(u.KeyFile(), u.kd.Path(), "secret", material, u.ctx.get()), 0);
    EXPECT_EQ(std::count(material, material + 32, 0), 32) << "the caller's material is wiped";

    const keys::KeyFile image = u.Image();
    EXPECT_EQ(image.currentSlot, 0);
    EXPECT_EQ(image.slots[1].version, 2u);   // one above the highest in the file
    EXPECT_EQ(image.slots[1].certNo, 0u);
    const keys::CertRequest req = ReadRequest(RequestPath(u));
    EXPECT_EQ(0, std::memcmp(req.keyName, "AB000010", 8));
    EXPECT_EQ(req.keyVersion, 2u);
    uint8_t secret[32], publicKey[64];
    std::memcpy(secret, image.slots[1].secretKey, 32);
    crypto::Gost94PublicKey(secret, publicKey, &u.ctx->signParams);
    EXPECT_EQ(0, std::memcmp(req.publicKey, publicKey, 64));
    EXPECT_EQ(0, std::memcmp(req.block.addressee, "AB      ", 8));
    // A signed object of 174 bytes, by the request key's certificate.
    EXPECT_EQ(req.block.signerCertNo, u.user.requestKey.record.certNo);
    EXPECT_EQ(keys::SignedObjectCheck(&req, sizeof req, QUOR_OBJ_REQUEST, u.user.requestKey.record.publicKey,
                                      u.ctx.get()),
              0);
    EXPECT_EQ(keys::SignedObjectCheckBySigner(&req, sizeof req, QUOR_OBJ_REQUEST, false, u.ctx.get()), 0);

    // Unanswered, a second call repeats the request for the same key.
    uint8_t other[32];
    std::memset(other, 0x5A, 32);
    ASSERT_EQ(KeyGenX(u.KeyFile(), u.kd.Path(), "secret", other, u.ctx.get()), 0);
    const keys::CertRequest again = ReadRequest(RequestPath(u));
    EXPECT_EQ(again.keyVersion, 2u);
    EXPECT_EQ(0, std::memcmp(again.publicKey, req.publicKey, 64));
    EXPECT_NE(again.block.stamp, req.block.stamp);
    EXPECT_EQ(0, std::memcmp(u.Image().slots[1].secretKey, image.slots[1].secretKey, 32));
}

// The material an event pattern yields is guessable; the key must not be:
// the same material on two copies of one key file gives two other keys,
// and neither is the material itself.
TEST(KeyGen, GuessableMaterialDoesNotGiveAGuessableKey) {
    UserDirectory u(kToday);
    const std::string original = Slurp(u.KeyFile());
    uint8_t pattern[32];
    for (int i = 0; i < 32; ++i) pattern[i] = static_cast<uint8_t>(2 * i);
    uint8_t plain[32], plainPublic[64];
    std::memcpy(plain, pattern, 32);
    crypto::Gost94PublicKey(plain, plainPublic, &u.ctx->signParams);

    std::vector<std::string> keysMade;
    for (int run = 0; run < 2; ++run) {
        Spit(u.KeyFile(), original);
        uint8_t material[32];
        std::memcpy(material, pattern, 32);
        ASSERT_EQ(KeyGenX(u.KeyFile(), u.kd.Path(), "secret", material, u.ctx.get()), 0);
        const keys::CertRequest req = ReadRequest(RequestPath(u));
        EXPECT_NE(0, std::memcmp(req.publicKey, plainPublic, 64));
        keysMade.emplace_back(reinterpret_cast<const char*>(req.publicKey), 64);
    }
    EXPECT_NE(keysMade[0], keysMade[1]);
}

int32_t QUOR_CDECL StopAtOnce(uint32_t) { return -1; }

struct Alternating {
    int calls = 0;
};
int32_t QUOR_CDECL AlternateZeroOne(uint32_t arg) {
    auto* a = reinterpret_cast<Alternating*>(static_cast<uintptr_t>(arg));
    return a->calls++ % 2;
}

TEST(KeyGen, CallbackStopsOrFeedsTheMaterial) {
    UserDirectory u(kToday);
    const std::string before = Slurp(u.KeyFile());
    EXPECT_EQ(KeyGen(u.KeyFile(), u.kd.Path(), "secret", StopAtOnce, 0, u.ctx.get()), -1);
    EXPECT_EQ(Slurp(u.KeyFile()), before);
    EXPECT_FALSE(std::filesystem::exists(RequestPath(u)));

    Alternating a;
    EXPECT_EQ(KeyGen(u.KeyFile(), u.kd.Path(), "secret", AlternateZeroOne,
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&a)), u.ctx.get()),
              0);
    EXPECT_EQ(a.calls, 64);
    EXPECT_EQ(u.Image().slots[1].version, 2u);
}

// A short text is padded with spaces, a long one cut to 32 characters.
TEST(KeyGen, PasswordTextIsPaddedOrCut) {
    UserDirectory u(kToday);
    const auto exact = authority::PasswordOf("abcdefghijklmnopqrstuvwxyz012345");
    ASSERT_EQ(QuorChangePsw(u.KeyFile(), u.Password(), exact.data(), u.ctx.get()), 0);
    uint8_t m[32] = {};
    EXPECT_EQ(KeyGenX(u.KeyFile(), u.kd.Path(), "abcdefghijklmnopqrstuvwxyz012345-and-more", m, u.ctx.get()), 0);
    EXPECT_EQ(KeyGenX(u.KeyFile(), u.kd.Path(), "abc", m, u.ctx.get()), QUOR_E_PASSWORD);
    const auto abc = authority::PasswordOf("abc");
    ASSERT_EQ(QuorChangePsw(u.KeyFile(), exact.data(), abc.data(), u.ctx.get()), 0);
    EXPECT_EQ(KeyGenX(u.KeyFile(), u.kd.Path(), "abc", m, u.ctx.get()), 0);
}

// Request names that would lead outside the directory, or paths beyond the
// 260-byte buffers, are refused before the key file changes.
TEST(KeyGen, RequestNamesThatCannotBeWrittenAreRefused) {
    UserDirectory u(kToday);
    uint8_t m[32] = {};
    const std::string longDir = u.kd.Path() + std::string("/") + std::string(250, 'd');
    EXPECT_EQ(KeyGenX(u.KeyFile(), longDir.c_str(), "secret", m, u.ctx.get()), 4324);
    EXPECT_EQ(KeyGenX(u.KeyFile(), nullptr, "secret", m, u.ctx.get()), 4324);
    // Request folders that take no file: refused before the key file
    // changes, and nothing is left in them.
    Spit(u.Path("plain"), "not a folder");
    ASSERT_EQ(mkfifo(u.Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(u.Path("AB000010.REQ").c_str(), 0700), 0);   // the request's name is a folder
    const std::string before = Slurp(u.KeyFile());
    for (const char* folder : {"missing", "plain", "fifo"}) {
        EXPECT_EQ(KeyGenX(u.KeyFile(), u.Path(folder).c_str(), "secret", m, u.ctx.get()), 4324) << folder;
        EXPECT_TRUE(Slurp(u.KeyFile()) == before) << folder;
    }
    EXPECT_EQ(KeyGenX(u.KeyFile(), u.kd.Path(), "secret", m, u.ctx.get()), 4324);
    EXPECT_TRUE(Slurp(u.KeyFile()) == before);
    ASSERT_EQ(rmdir(u.Path("AB000010.REQ").c_str()), 0);
    EXPECT_EQ(Slurp(u.Path("plain")), "not a folder");
    EXPECT_EQ(KeyGenX(u.KeyFile(), u.kd.Path(), "secret", m, u.ctx.get()), 0);
    EXPECT_EQ(ReadRequest(RequestPath(u)).keyVersion, 2u);
    EXPECT_EQ(u.Image().slots[1].version, 2u);

    const auto bad = authority::Register(u.kd.net, "AB/../01", u.kd.ca, u.kd.root, DaysFrom(kToday, -1),
                                         DaysFrom(kToday, 100), u.password, u.Path("BAD.KEY"));
    const std::string badBefore = Slurp(bad.keyFile);
    EXPECT_EQ(KeyGenX(bad.keyFile.c_str(), u.kd.Path(), "secret", m, u.ctx.get()), 4324);
    EXPECT_EQ(Slurp(bad.keyFile), badBefore);
}

TEST(KeyGen, MemoryModeWritesTheRequestIntoTheCallersBuffer) {
    UserDirectory u(kToday);
    std::string keyFile = Slurp(u.KeyFile());
    uint8_t request[174] = {};
    uint8_t m[32] = {};
    QuorSetFmode(1, u.ctx.get());
    const std::string unchanged = keyFile;
    EXPECT_EQ(KeyGenX(keyFile.data(), nullptr, "secret", m, u.ctx.get()), 4324);
    EXPECT_EQ(keyFile, unchanged);
    ASSERT_EQ(KeyGenX(keyFile.data(), reinterpret_cast<const char*>(request), "secret", m, u.ctx.get()), 0);
    QuorSetFmode(0, u.ctx.get());
    keys::CertRequest req;
    std::memcpy(&req, request, sizeof req);
    EXPECT_EQ(req.keyVersion, 2u);
    EXPECT_EQ(keys::SignedObjectCheckBySigner(&req, sizeof req, QUOR_OBJ_REQUEST, false, u.ctx.get()), 0);
    EXPECT_FALSE(std::filesystem::exists(RequestPath(u)));
}

TEST(KeyGen, NoKeyWithoutTheSystemsRandomSource) {
    UserDirectory u(kToday);
    const std::string before = Slurp(u.KeyFile());
    platform::TestBreakOsRandom(platform::OsRandomFault::Both);
    crypto::RngTestUnseed();
    uint8_t m[32] = {};
    const int32_t s = KeyGenX(u.KeyFile(), u.kd.Path(), "secret", m, u.ctx.get());
    platform::TestBreakOsRandom(platform::OsRandomFault::None);
    EXPECT_EQ(s, QUOR_E_NO_RANDOM);
    EXPECT_EQ(Slurp(u.KeyFile()), before);
    EXPECT_TRUE(crypto::RngReady());
}

// A context whose parameters yield no secret (changed in the host's record
// after the open, which refuses such a configuration): key generation and
// signing end with 20683, the key file as it was and no request written.
TEST(KeyGen, ParametersThatYieldNoSecretEndIt) {
    const struct {
        const char* what;
        bool qOfOne;
    } cases[] = {{"q = 1", true}, {"a = 0", false}};
    for (const auto& c : cases) {
        UserDirectory u(kToday);
        uint8_t name[8];
        ASSERT_EQ(QuorLoadSecKey(u.KeyFile(), u.Password(), name, u.ctx.get()), 0);
        const std::string before = Slurp(u.KeyFile());
        uint8_t p[64], q[32], a[64];
        crypto::Gost94GetParams(p, q, a, &u.ctx->signParams);
        if (c.qOfOne) {
            std::memset(q, 0, 32);
            q[0] = 1;
        } else {
            std::memset(a, 0, 64);
        }
        crypto::Gost94PrepareParams(p, q, a, &u.ctx->signParams);
        uint8_t m[32] = {};
        EXPECT_EQ(KeyGenX(u.KeyFile(), u.kd.Path(), "secret", m, u.ctx.get()), QUOR_E_CONFIG_CONTENT) << c.what;
        EXPECT_EQ(Slurp(u.KeyFile()), before) << c.what;
        EXPECT_FALSE(std::filesystem::exists(RequestPath(u))) << c.what;
        SignBlock b;
        EXPECT_EQ(QuorEnsign(&b, "doc", 3, nullptr, name, nullptr, u.ctx.get()), QUOR_E_CONFIG_CONTENT) << c.what;
    }
}

}  // namespace
