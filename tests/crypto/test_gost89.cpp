// GOST 28147-89: simple replacement and gamma with feedback against
// libgcrypt's GOST28147 with the same test S-box, both gamma modes against a
// reference built on libgcrypt's block function, and the properties of the
// stream modes.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "support/gost_reference.h"

namespace {

using namespace quor::crypto;

// libgcrypt's name for the test parameters of GOST R 34.11-94, the rows of
// our built-in S-box.
constexpr char kTestSboxOid[] = "1.2.643.2.2.30.0";

struct Gcrypt {
    Gcrypt() {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
};

// libgcrypt GOST 28147-89 with the built-in S-box; keys and blocks are read
// as little-endian words there as here.
class RefCipher {
public:
    RefCipher(const uint8_t key[32], int mode) {
        static Gcrypt init;
        EXPECT_EQ(gcry_cipher_open(&h_, GCRY_CIPHER_GOST28147, mode, 0), 0u);
        EXPECT_EQ(gcry_cipher_ctl(h_, GCRYCTL_SET_SBOX, const_cast<char*>(kTestSboxOid), 0), 0u);
        EXPECT_EQ(gcry_cipher_setkey(h_, key, 32), 0u);
    }
    ~RefCipher() { gcry_cipher_close(h_); }
    void SetIv(const uint8_t iv[8]) { ASSERT_EQ(gcry_cipher_setiv(h_, iv, 8), 0u); }
    void Encrypt(uint8_t* p, size_t n) { ASSERT_EQ(gcry_cipher_encrypt(h_, p, n, nullptr, 0), 0u); }
    void Decrypt(uint8_t* p, size_t n) { ASSERT_EQ(gcry_cipher_decrypt(h_, p, n, nullptr, 0), 0u); }

private:
    gcry_cipher_hd_t h_ = nullptr;
};

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

class Gost89Test : public ::testing::Test {
protected:
    void SetUp() override { Gost89ExpandSbox(&table_, kBuiltinSbox); }

    std::vector<uint8_t> Random(size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = static_cast<uint8_t>(rng_());
        return v;
    }

    // A random S-box: eight random permutations of 0..15, packed.
    void RandomTable(Gost89Table* t) {
        uint8_t rows[8][16];
        for (auto& row : rows) {
            for (int i = 0; i < 16; ++i) row[i] = static_cast<uint8_t>(i);
            std::shuffle(row, row + 16, rng_);
        }
        uint8_t packed[64];
        for (int g = 0; g < 4; ++g)
            for (int i = 0; i < 16; ++i)
                packed[16 * g + i] = static_cast<uint8_t>(rows[2 * g + 1][i] << 4 | rows[2 * g][i]);
        Gost89ExpandSbox(t, packed);
    }

    Gost89Table table_;
    std::mt19937 rng_{20240607};
};

TEST_F(Gost89Test, BuiltinSboxHoldsTheTestRows) {
    const uint8_t k1[16] = {4, 10, 9, 2, 13, 8, 0, 14, 6, 11, 1, 12, 7, 15, 5, 3};
    const uint8_t k8[16] = {1, 15, 13, 0, 5, 7, 10, 4, 9, 2, 3, 14, 6, 11, 8, 12};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(kBuiltinSbox[i] & 0x0F, k1[i]) << i;
        EXPECT_EQ(kBuiltinSbox[48 + i] >> 4, k8[i]) << i;
        // T0 substitutes the low nibble by K1 and the high nibble by K2.
        EXPECT_EQ(table_.t[0][i << 4 | i] & 0x0F, k1[i]);
        EXPECT_EQ(table_.t[3][i << 4 | i] >> 4, k8[i]);
    }
    EXPECT_EQ(std::vector<uint8_t>(kBuiltinSbox, kBuiltinSbox + 4),
              (std::vector<uint8_t>{0xE4, 0xBA, 0x49, 0xC2}));
}

TEST_F(Gost89Test, SimpleReplacementMatchesLibgcrypt) {
    for (int trial = 0; trial < 64; ++trial) {
        const auto key = Random(32);
        const auto plain = Random(8 * 16);
        Gost89Ctx ctx;
        Gost89SetKey(key.data(), nullptr, &ctx, &table_);

        auto ours = plain, ref = plain;
        for (size_t i = 0; i < ours.size(); i += 8) Gost89EncryptBlock(&ours[i], &ctx);
        RefCipher gc(key.data(), GCRY_CIPHER_MODE_ECB);
        gc.Encrypt(ref.data(), ref.size());
        ASSERT_EQ(ours, ref) << "trial " << trial;

        for (size_t i = 0; i < ours.size(); i += 8) Gost89DecryptBlock(&ours[i], &ctx);
        gc.Decrypt(ref.data(), ref.size());
        ASSERT_EQ(ours, plain);
        ASSERT_EQ(ref, plain);
    }
}

TEST_F(Gost89Test, DecryptInvertsEncryptForAnyTable) {
    Gost89Table t;
    for (int trial = 0; trial < 32; ++trial) {
        RandomTable(&t);
        const auto key = Random(32);
        const auto block = Random(8);
        Gost89Ctx ctx;
        Gost89SetKey(key.data(), nullptr, &ctx, &t);
        auto b = block;
        Gost89EncryptBlock(b.data(), &ctx);
        EXPECT_NE(b, block);
        Gost89DecryptBlock(b.data(), &ctx);
        EXPECT_EQ(b, block);
    }
}

TEST_F(Gost89Test, FeedbackModeMatchesLibgcryptCfb) {
    const auto key = Random(32);
    const auto iv = Random(8);
    const auto plain = Random(8 * 40);

    Gost89Ctx ctx;
    Gost89SetKey(key.data(), iv.data(), &ctx, &table_);
    auto ours = plain;
    for (size_t i = 0; i < ours.size(); i += 8) Gost89CfbEncrypt(&ours[i], &ctx);

    RefCipher gc(key.data(), GCRY_CIPHER_MODE_CFB);
    gc.SetIv(iv.data());
    auto ref = plain;
    gc.Encrypt(ref.data(), ref.size());
    EXPECT_EQ(ours, ref);

    Gost89SetKey(key.data(), iv.data(), &ctx, &table_);
    for (size_t i = 0; i < ours.size(); i += 8) Gost89CfbDecrypt(&ours[i], &ctx);
    EXPECT_EQ(ours, plain);
}

struct GammaMode {
    const char* name;
    void (*call)(uint8_t*, Gost89Ctx*);
    bool chained;
};

class GammaModeTest : public Gost89Test, public ::testing::WithParamInterface<GammaMode> {};

TEST_P(GammaModeTest, GammaMatchesReferenceAndIsAnInvolution) {
    for (int trial = 0; trial < 8; ++trial) {
        const auto key = Random(32);
        const auto iv = Random(8);
        const size_t blocks = 33;
        const auto plain = Random(8 * blocks);

        Gost89Ctx ctx;
        Gost89SetKey(key.data(), iv.data(), &ctx, &table_);
        auto data = plain;
        for (size_t i = 0; i < data.size(); i += 8) GetParam().call(&data[i], &ctx);

        const auto gamma = quor::test::ref::Gamma(key.data(), iv.data(), blocks, GetParam().chained);
        for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i] ^ plain[i], gamma[i]) << i;

        Gost89SetKey(key.data(), iv.data(), &ctx, &table_);
        for (size_t i = 0; i < data.size(); i += 8) GetParam().call(&data[i], &ctx);
        EXPECT_EQ(data, plain);
    }
}

// The high word's addition carries back into bit 0: from a started register
// whose high word is all ones, adding c gives c (0xFFFFFFFF + c wraps to
// c - 1 and gains one), so the next gamma block is E(low + c', c).
TEST_P(GammaModeTest, HighWordCarryIsAddedBackIn) {
    const auto key = Random(32);
    Gost89Ctx ctx;
    Gost89SetKey(key.data(), nullptr, &ctx, &table_);
    ctx.gammaReg[0] = 0x12345678u;
    ctx.gammaReg[1] = 0xFFFFFFFFu;
    ctx.gammaStarted = 1;
    const bool chained = GetParam().chained;
    const uint32_t low = 0x12345678u + (chained ? 0x01010104u : 0x01010101u);
    const uint32_t high = chained ? 0x01010101u : 0x01010104u;

    uint8_t expected[8];
    PutLe32(expected, low);
    PutLe32(expected + 4, high);
    Gost89EncryptBlock(expected, &ctx);
    uint8_t block[8] = {};
    GetParam().call(block, &ctx);
    EXPECT_EQ(std::vector<uint8_t>(block, block + 8), std::vector<uint8_t>(expected, expected + 8));
    // The published mode keeps the counter, the chained one the gamma block.
    EXPECT_EQ(ctx.gammaReg[1], chained ? Le32(expected + 4) : high);
}

// Re-keying without a gamma value keeps the register and restarts the
// stream from it: the next call encrypts the register before counting.
TEST_P(GammaModeTest, RekeyWithoutGammaRestartsFromTheRegister) {
    const auto key = Random(32);
    const auto key2 = Random(32);
    const auto iv = Random(8);
    Gost89Ctx ctx;
    Gost89SetKey(key.data(), iv.data(), &ctx, &table_);
    uint8_t block[8] = {};
    GetParam().call(block, &ctx);
    GetParam().call(block, &ctx);
    uint8_t reg[8];
    PutLe32(reg, ctx.gammaReg[0]);
    PutLe32(reg + 4, ctx.gammaReg[1]);

    Gost89SetKey(key2.data(), nullptr, &ctx, nullptr);
    EXPECT_EQ(ctx.gammaStarted, 0u);
    EXPECT_EQ(ctx.sboxTable, &table_);
    uint8_t a[8] = {};
    GetParam().call(a, &ctx);

    Gost89Ctx fresh;
    Gost89SetKey(key2.data(), reg, &fresh, &table_);
    uint8_t b[8] = {};
    GetParam().call(b, &fresh);
    EXPECT_EQ(0, std::memcmp(a, b, 8));
}

INSTANTIATE_TEST_SUITE_P(Modes, GammaModeTest,
                         ::testing::Values(GammaMode{"Published", Gost89Gamma, false},
                                           GammaMode{"Chained", Gost89GammaChained, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Gost89Test, GammaModesDifferFromTheFirstBlock) {
    const auto key = Random(32);
    const auto iv = Random(8);
    Gost89Ctx published, chained;
    Gost89SetKey(key.data(), iv.data(), &published, &table_);
    Gost89SetKey(key.data(), iv.data(), &chained, &table_);
    for (int i = 0; i < 4; ++i) {
        uint8_t a[8] = {}, b[8] = {};
        Gost89Gamma(a, &published);
        Gost89GammaChained(b, &chained);
        EXPECT_NE(0, std::memcmp(a, b, 8)) << "block " << i;
    }
}

TEST_F(Gost89Test, SetKeyAcceptsTheContextsOwnKeyWords) {
    const auto key = Random(32);
    Gost89Ctx ctx;
    Gost89SetKey(key.data(), nullptr, &ctx, &table_);
    ctx.gammaStarted = 1;
    Gost89SetKey(ctx.keyWords, nullptr, &ctx, nullptr);
    EXPECT_EQ(0, std::memcmp(ctx.keyWords, key.data(), 32));
    EXPECT_EQ(ctx.gammaStarted, 0u);
}



// The buffer calls give the bytes and the register of the one-block calls in
// turn, for every mode, on random tables, keys, registers and lengths around
// the group sizes (eight blocks a group, short buffers on the one-block
// path), with AVX2 and on scalar code alone.
class Gost89BlocksTest : public Gost89Test, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        Gost89Test::SetUp();
        Gost89TestNoAvx2(GetParam());
    }
    void TearDown() override { Gost89TestNoAvx2(false); }
};

TEST_P(Gost89BlocksTest, BufferCallsMatchOneBlockCalls) {
    using OneBlock = void (*)(uint8_t*, Gost89Ctx*);
    using Buffer = void (*)(uint8_t*, uint32_t, Gost89Ctx*);
    struct Mode {
        const char* name;
        OneBlock one;
        Buffer many;
    } modes[] = {
        {"encrypt", [](uint8_t* b, Gost89Ctx* c) { Gost89EncryptBlock(b, c); },
         [](uint8_t* d, uint32_t n, Gost89Ctx* c) { Gost89EncryptBlocks(d, n, c); }},
        {"decrypt", [](uint8_t* b, Gost89Ctx* c) { Gost89DecryptBlock(b, c); },
         [](uint8_t* d, uint32_t n, Gost89Ctx* c) { Gost89DecryptBlocks(d, n, c); }},
        {"gamma", Gost89Gamma, Gost89GammaBlocks},
        {"gamma chained", Gost89GammaChained, Gost89GammaChainedBlocks},
        {"cfb encrypt", Gost89CfbEncrypt, Gost89CfbEncryptBlocks},
        {"cfb decrypt", Gost89CfbDecrypt, Gost89CfbDecryptBlocks},
    };
    Gost89Table table;
    for (int round = 0; round < 4; ++round) {
        RandomTable(&table);
        const auto key = Random(32), iv = Random(8);
        for (uint32_t blocks : {0u, 1u, 15u, 16u, 17u, 23u, 24u, 25u, 130u}) {
            const auto data = Random(8 * blocks);
            for (const Mode& m : modes) {
                for (uint32_t started : {0u, 1u}) {
                    Gost89Ctx one, many;
                    Gost89SetKey(key.data(), iv.data(), &one, &table);
                    one.gammaStarted = started;
                    many = one;
                    auto expect = data, got = data;
                    for (uint32_t i = 0; i < blocks; ++i) m.one(expect.data() + 8 * i, &one);
                    m.many(got.data(), blocks, &many);
                    ASSERT_EQ(got, expect) << m.name << " blocks " << blocks;
                    ASSERT_EQ(std::memcmp(&one, &many, sizeof one), 0) << m.name << " " << blocks;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Gost89BlocksTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Scalar" : "Avx2");
                         });

// The table form: a round as four byte lookups in the expanded table, the
// plain reading of the cipher, against which every constant-time form runs.
void TableEncrypt(uint8_t block[8], const uint8_t key[32], const Gost89Table& t, bool decrypt) {
    uint32_t n1 = Le32(block), n2 = Le32(block + 4);
    for (int r = 0; r < 32; ++r) {
        const uint32_t x = n1 + Le32(key + 4 * kGost89KeyOrder[decrypt][r]);
        const uint32_t y = t.t[0][x & 0xFF] | t.t[1][(x >> 8) & 0xFF] << 8 |
                           t.t[2][(x >> 16) & 0xFF] << 16 | uint32_t{t.t[3][x >> 24]} << 24;
        const uint32_t f = n2 ^ (y << 11 | y >> 21);
        if (r < 31) {
            n2 = n1;
            n1 = f;
        } else {
            n2 = f;
        }
    }
    PutLe32(block, n1);
    PutLe32(block + 4, n2);
}

// Every form of the rounds the processor can run (portable, SSSE3, AVX-512
// VBMI), with and without the AVX2 lanes, gives the table form's bytes: one
// block at a time and in buffers of every lane count, both directions, on
// random S-boxes, keys and data; the hash of a random message (libgcrypt's
// digest) and the generator's words on a fixed record agree in every form.
class Gost89FormTest : public Gost89Test, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        Gost89Test::SetUp();
        if (!Gost89TestForm(GetParam())) GTEST_SKIP() << "the processor lacks this form";
    }
    void TearDown() override {
        Gost89TestForm(-1);
        Gost89TestNoAvx2(false);
    }
};

TEST_P(Gost89FormTest, MatchesTheTableForm) {
    Gost89Table table;
    for (int trial = 0; trial < 24; ++trial) {
        RandomTable(&table);
        const auto key = Random(32);
        Gost89Ctx ctx;
        Gost89SetKey(key.data(), nullptr, &ctx, &table);
        for (bool noAvx2 : {false, true}) {
            Gost89TestNoAvx2(noAvx2);
            for (uint32_t blocks : {1u, 3u, 4u, 5u, 16u, 21u, 35u}) {
                for (bool decrypt : {false, true}) {
                    const auto data = Random(8 * blocks);
                    auto expect = data, one = data, many = data;
                    for (uint32_t i = 0; i < blocks; ++i) {
                        TableEncrypt(&expect[8 * i], key.data(), table, decrypt);
                        if (decrypt) Gost89DecryptBlock(&one[8 * i], &ctx);
                        else Gost89EncryptBlock(&one[8 * i], &ctx);
                    }
                    if (decrypt) Gost89DecryptBlocks(many.data(), blocks, &ctx);
                    else Gost89EncryptBlocks(many.data(), blocks, &ctx);
                    ASSERT_EQ(one, expect) << "trial " << trial << " blocks " << blocks;
                    ASSERT_EQ(many, expect) << "trial " << trial << " blocks " << blocks;
                }
            }
        }
    }
}

TEST_P(Gost89FormTest, HashAndGeneratorGiveTheSameBytes) {
    quor::test::ref::InitGcrypt();
    const uint8_t zero[32] = {};
    for (size_t n : {1u, 31u, 32u, 33u, 1000u}) {
        const auto msg = Random(n);
        GostHashState st;
        GostHashStart(zero, &table_, &st);
        GostHashUpdate(msg.data(), static_cast<uint32_t>(n), &st);
        uint8_t d[32];
        GostHashFinish(d, &st);
        const auto ref = quor::test::ref::Hash(msg.data(), n);
        EXPECT_EQ(0, std::memcmp(d, ref.data(), 32)) << n << " bytes";
    }
    // The generator's words, against the table form run by hand.
    RngGenerator g{};
    const auto key = Random(32);
    Gost89SetKey(key.data(), nullptr, &g.cipher, &table_);
    g.T[0] = 0x01234567u, g.T[1] = 0x89ABCDEFu, g.V[0] = 0x0BADF00Du, g.V[1] = 0xFEEDFACEu;
    uint32_t v[2] = {g.V[0], g.V[1]};
    uint8_t words[8];
    RngGenerateWords(words, 4, &g);
    for (int n = 0; n < 4; ++n) {
        uint32_t w = 0;
        for (int bit = 0; bit < 16; ++bit) {
            uint8_t i[8], nv[8];
            PutLe32(i, g.T[0] ^ v[0]);
            PutLe32(i + 4, g.T[1] ^ v[1]);
            TableEncrypt(i, key.data(), table_, false);
            PutLe32(nv, Le32(i) ^ g.T[0]);
            PutLe32(nv + 4, Le32(i + 4) ^ g.T[1]);
            TableEncrypt(nv, key.data(), table_, false);
            v[0] = Le32(nv);
            v[1] = Le32(nv + 4);
            w = (w << 1) | (Le32(i) & 1);
        }
        EXPECT_EQ(words[2 * n] | words[2 * n + 1] << 8, static_cast<int>(w)) << "word " << n;
    }
    EXPECT_EQ(g.V[0], v[0]);
    EXPECT_EQ(g.V[1], v[1]);
}

std::string FormName(const ::testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"Portable", "Ssse3", "Vbmi"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Forms, Gost89FormTest, ::testing::Values(0, 1, 2), FormName);

}  // namespace
