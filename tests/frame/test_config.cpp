// The configuration file and the small-file routines: save and decrypt in
// memory and on disk, the file form checked with an independent cipher,
// damage detection, short and unwritable files, and the scrambler.
#include <gtest/gtest.h>

#include <gcrypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "quor_settings.h"
#include "support/scratch_dir.h"

namespace {

using quor::platform::OpenError;
using quor::platform::Share;

QuorConfig SampleConfig() {
    QuorConfig c{};
    auto* b = reinterpret_cast<uint8_t*>(&c);
    for (size_t i = 0; i < sizeof c; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    for (int i = 0; i < 64; ++i) c.cipherSbox[i] = quor::crypto::kBuiltinSbox[(i + 5) % 64];
    c.logEventWord = 0xABCAF000u;
    return c;
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        quor::platform::TestFaultDisarm();
    }
    std::string Path(const char* name) const { return dir_ + "/" + name; }
    static std::vector<uint8_t> Slurp(const std::string& path) {
        std::vector<uint8_t> out;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            int ch;
            while ((ch = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(ch));
            std::fclose(f);
        }
        return out;
    }
    static void Spit(const std::string& path, const std::vector<uint8_t>& bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!bytes.empty()) ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }
    quor::test::ScratchDir scratch_;
    std::string dir_ = scratch_.path();
};

// Saves in memory mode and returns the 384 file bytes.
std::vector<uint8_t> SaveToMemory(const QuorConfig& record) {
    std::vector<uint8_t> file(quor::frame::kConfigSize, 0xEE);
    QuorContext ctx{};
    QuorSetFmode(1, &ctx);
    EXPECT_EQ(QuorSaveCfg(reinterpret_cast<const char*>(file.data()), &record, &ctx), QUOR_OK);
    return file;
}

TEST(Config, MemoryModeRoundTripRestoresTheRecordAndItsDigest) {
    const QuorConfig plain = SampleConfig();
    std::vector<uint8_t> file = SaveToMemory(plain);
    EXPECT_NE(std::memcmp(file.data(), &plain, 368), 0);
    EXPECT_EQ(SaveToMemory(plain), file);   // deterministic

    QuorContext ctx{};
    ASSERT_EQ(quor::frame::ConfigDecrypt(file.data(), &ctx), QUOR_OK);
    EXPECT_EQ(std::memcmp(file.data(), &plain, 368), 0);
    uint8_t digest[16];
    QuorHash(digest, &plain, 368);
    EXPECT_EQ(std::memcmp(file.data() + 368, digest, 16), 0);

    Gost89Table expected;
    quor::crypto::Gost89ExpandSbox(&expected, plain.cipherSbox);
    EXPECT_EQ(std::memcmp(&ctx.cipherSboxTable, &expected, sizeof expected), 0);
}

TEST(Config, FileIsTheDigestedRecordEncryptedBlockByBlockUnderTheKeyTextDigest) {
    const QuorConfig plain = SampleConfig();
    std::vector<uint8_t> file = SaveToMemory(plain);

    uint8_t key[32];
    quor::crypto::XorMd4DigestWide(key, quor::settings::kConfigKeyText, 38);

    ASSERT_TRUE(gcry_check_version(nullptr));
    gcry_cipher_hd_t hd;
    ASSERT_EQ(gcry_cipher_open(&hd, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, 0), 0);
    ASSERT_EQ(gcry_cipher_setkey(hd, key, sizeof key), 0);
    ASSERT_EQ(gcry_cipher_ctl(hd, GCRYCTL_SET_SBOX, const_cast<char*>("1.2.643.2.2.30.0"), 0), 0);
    ASSERT_EQ(gcry_cipher_decrypt(hd, file.data(), file.size(), nullptr, 0), 0);
    gcry_cipher_close(hd);

    EXPECT_EQ(std::memcmp(file.data(), &plain, 368), 0);
    uint8_t digest[16];
    QuorHash(digest, &plain, 368);
    EXPECT_EQ(std::memcmp(file.data() + 368, digest, 16), 0);
}

TEST(Config, EverySingleByteChangeIsRefusedAndLeavesTheContextAlone) {
    const std::vector<uint8_t> file = SaveToMemory(SampleConfig());
    QuorContext ctx{};
    std::memset(&ctx.cipherSboxTable, 0x5A, sizeof ctx.cipherSboxTable);
    for (size_t i = 0; i < file.size(); ++i) {
        for (uint8_t flip : {0x01, 0x80}) {
            std::vector<uint8_t> damaged = file;
            damaged[i] ^= flip;
            ASSERT_EQ(quor::frame::ConfigDecrypt(damaged.data(), &ctx), QUOR_E_CONFIG_CONTENT)
                << "byte " << i;
        }
    }
    const auto* t = reinterpret_cast<const uint8_t*>(&ctx.cipherSboxTable);
    for (size_t i = 0; i < sizeof ctx.cipherSboxTable; ++i) ASSERT_EQ(t[i], 0x5A);
}

TEST_F(TempDir, FileRoundTripWithSharedReadAndExtraBytesIgnored) {
    const QuorConfig plain = SampleConfig();
    const std::string path = Path("QUOR.CFG");
    ASSERT_EQ(QuorSaveCfg(path.c_str(), &plain, nullptr), QUOR_OK);
    std::vector<uint8_t> bytes = Slurp(path);
    ASSERT_EQ(bytes.size(), 384u);
    EXPECT_EQ(bytes, SaveToMemory(plain));

    bytes.push_back(0x42);
    Spit(path, bytes);
    uint8_t record[384];
    ASSERT_EQ(quor::frame::ReadWholeFile(path.c_str(), record, 384, Share::Shared, QUOR_OBJ_CONFIG, 0),
              QUOR_OK);
    QuorContext ctx{};
    ASSERT_EQ(quor::frame::ConfigDecrypt(record, &ctx), QUOR_OK);
    EXPECT_EQ(std::memcmp(record, &plain, 368), 0);
}

TEST_F(TempDir, SavingOverAnOlderFileTruncatesIt) {
    const std::string path = Path("QUOR.CFG");
    Spit(path, std::vector<uint8_t>(1000, 0x11));
    const QuorConfig plain = SampleConfig();
    ASSERT_EQ(QuorSaveCfg(path.c_str(), &plain, nullptr), QUOR_OK);
    EXPECT_EQ(Slurp(path), SaveToMemory(plain));
}

TEST_F(TempDir, ReadFailuresComposeWithTheObjectCode) {
    uint8_t buffer[384];
    OpenError why = OpenError::None;
    EXPECT_EQ(quor::frame::ReadWholeFile(Path("missing").c_str(), buffer, 384, Share::Shared,
                                         QUOR_OBJ_CONFIG, 0, &why),
              QUOR_E_CONFIG_OPEN);
    EXPECT_EQ(why, OpenError::Missing);

    Spit(Path("short"), std::vector<uint8_t>(383, 1));
    EXPECT_EQ(quor::frame::ReadWholeFile(Path("short").c_str(), buffer, 384, Share::Shared,
                                         QUOR_OBJ_CONFIG, 0),
              QUOR_E_CONFIG_READ);
    Spit(Path("empty"), {});
    EXPECT_EQ(quor::frame::ReadWholeFile(Path("empty").c_str(), buffer, 360, Share::Exclusive,
                                         QUOR_OBJ_KEY_FILE, 0),
              QUOR_STATUS(QUOR_OBJ_KEY_FILE, QUOR_KIND_READ));
    EXPECT_EQ(quor::frame::ReadWholeFile(nullptr, buffer, 384, Share::Shared, QUOR_OBJ_CONFIG, 0),
              QUOR_E_CONFIG_OPEN);
}

TEST_F(TempDir, SaveFailuresAreReported) {
    const QuorConfig plain = SampleConfig();
    EXPECT_EQ(QuorSaveCfg(Path("no/such/dir/QUOR.CFG").c_str(), &plain, nullptr), QUOR_E_CONFIG_OPEN);
    EXPECT_EQ(QuorSaveCfg(dir_.c_str(), &plain, nullptr), QUOR_E_CONFIG_OPEN);   // a directory
    EXPECT_EQ(QuorSaveCfg(nullptr, &plain, nullptr), QUOR_E_CONFIG_OPEN);
    EXPECT_EQ(QuorSaveCfg(Path("QUOR.CFG").c_str(), nullptr, nullptr), QUOR_E_CONFIG_CONTENT);

    quor::platform::TestFaultArm(quor::platform::kFaultWrite, 1, true);
    EXPECT_EQ(QuorSaveCfg(Path("QUOR.CFG").c_str(), &plain, nullptr), QUOR_E_CONFIG_WRITE);
    quor::platform::TestFaultDisarm();

    // A later save repairs the file the failed one left behind.
    ASSERT_EQ(QuorSaveCfg(Path("QUOR.CFG").c_str(), &plain, nullptr), QUOR_OK);
    EXPECT_EQ(Slurp(Path("QUOR.CFG")), SaveToMemory(plain));
}

TEST_F(TempDir, WriteFailuresComposeWithTheObjectCode) {
    const uint8_t data[308] = {1, 2, 3};
    EXPECT_EQ(quor::frame::WriteWholeFile(Path("x/y.CRT").c_str(), data, 308, Share::Exclusive,
                                          QUOR_OBJ_CERT_FILE, 0),
              QUOR_STATUS(QUOR_OBJ_CERT_FILE, QUOR_KIND_OPEN));
    quor::platform::TestFaultArm(quor::platform::kFaultWrite, 1, true);
    EXPECT_EQ(quor::frame::WriteWholeFile(Path("y.CRT").c_str(), data, 308, Share::Exclusive,
                                          QUOR_OBJ_CERT_FILE, 0),
              QUOR_STATUS(QUOR_OBJ_CERT_FILE, QUOR_KIND_WRITE));
}

TEST(SmallFiles, MemoryModeCopiesToAndFromTheNamedBuffer) {
    uint8_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t target[8] = {};
    ASSERT_EQ(quor::frame::WriteWholeFile(reinterpret_cast<const char*>(target), source, 8,
                                          Share::Exclusive, QUOR_OBJ_RECEIPT, 1),
              QUOR_OK);
    EXPECT_EQ(std::memcmp(source, target, 8), 0);
    uint8_t back[8] = {};
    ASSERT_EQ(quor::frame::ReadWholeFile(reinterpret_cast<const char*>(target), back, 8,
                                         Share::Exclusive, QUOR_OBJ_RECEIPT, 1),
              QUOR_OK);
    EXPECT_EQ(std::memcmp(source, back, 8), 0);
}

TEST(SmallFiles, ScrambleTwiceIsIdentityAndOnZerosIsTheKeystream) {
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 1);
    const std::vector<uint8_t> original = data;
    quor::frame::XorScramble(data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_NE(data, original);
    quor::frame::XorScramble(data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(data, original);

    std::vector<uint8_t> zeros(600, 0);
    quor::frame::XorScramble(zeros.data(), static_cast<uint32_t>(zeros.size()));
    uint8_t k = quor::settings::kScrambleStart;
    for (size_t i = 0; i < zeros.size(); ++i) {
        ASSERT_EQ(zeros[i], k) << i;
        k = static_cast<uint8_t>(quor::settings::kScrambleMul * k + quor::settings::kScrambleAdd);
    }
}

}  // namespace
