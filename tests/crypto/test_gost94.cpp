// GOST R 34.10-94 signature arithmetic on the standard's test parameters,
// with every verification also recomputed independently with GMP.

#include <gmp.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "crypto/crypto.h"

using namespace quor::crypto;

namespace {

using B32 = std::array<uint8_t, 32>;
using B64 = std::array<uint8_t, 64>;

struct Mpz {
    mpz_t v;
    Mpz() { mpz_init(v); }
    template <size_t N>
    explicit Mpz(const std::array<uint8_t, N>& b) : Mpz() {
        mpz_import(v, N, -1, 1, 0, 0, b.data());
    }
    ~Mpz() { mpz_clear(v); }
    Mpz(const Mpz&) = delete;
    template <size_t N>
    std::array<uint8_t, N> Bytes() const {
        std::array<uint8_t, N> out{};
        uint8_t tmp[256] = {};
        size_t count = 0;
        mpz_export(tmp, &count, -1, 1, 0, 0, v);
        std::memcpy(out.data(), tmp, count < N ? count : N);
        return out;
    }
};

class Gost94Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::ifstream in(std::string(QUOR_VECTORS_DIR) + "/gost94-params.txt");
        loaded = static_cast<bool>(in);
        if (!loaded) return;
        std::map<std::string, std::string> values;
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            size_t eq = line.find(" = ");
            if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 3);
        }
        mpz_set_str(gp.v, values["p"].c_str(), 16);
        mpz_set_str(gq.v, values["q"].c_str(), 16);
        mpz_set_str(ga.v, values["a"].c_str(), 16);
        p = gp.Bytes<64>();
        q = gq.Bytes<32>();
        a = ga.Bytes<64>();
        Gost94PrepareParams(p.data(), q.data(), a.data(), &params);
    }

    // A failure inside SetUpTestSuite would only skip the tests: fail each.
    void SetUp() override { ASSERT_TRUE(loaded) << "missing gost94-params.txt"; }

    static inline bool loaded = false;
    static inline Mpz gp, gq, ga;
    static inline B64 p, a;
    static inline B32 q;
    static inline Gost94Params params;
    std::mt19937 rng{94};

    B32 Random32() {
        B32 b;
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        return b;
    }

    // The verification equation computed with GMP alone.
    static bool GmpVerifies(const B64& sig, const B32& digest, const B64& y) {
        B32 rb, sb;
        std::memcpy(rb.data(), sig.data(), 32);
        std::memcpy(sb.data(), sig.data() + 32, 32);
        Mpz r(rb), s(sb), e(digest), gy(y), v, z1, z2, u1, u2, u;
        if (mpz_sgn(r.v) == 0 || mpz_cmp(r.v, gq.v) >= 0) return false;
        if (mpz_sgn(s.v) == 0 || mpz_cmp(s.v, gq.v) >= 0) return false;
        mpz_mod(e.v, e.v, gq.v);
        if (mpz_sgn(e.v) == 0) mpz_set_ui(e.v, 1);
        mpz_invert(v.v, e.v, gq.v);
        mpz_mul(z1.v, s.v, v.v);
        mpz_mod(z1.v, z1.v, gq.v);
        mpz_sub(z2.v, gq.v, r.v);
        mpz_mul(z2.v, z2.v, v.v);
        mpz_mod(z2.v, z2.v, gq.v);
        mpz_powm(u1.v, ga.v, z1.v, gp.v);
        mpz_powm(u2.v, gy.v, z2.v, gp.v);
        mpz_mul(u.v, u1.v, u2.v);
        mpz_mod(u.v, u.v, gp.v);
        mpz_mod(u.v, u.v, gq.v);
        return mpz_cmp(u.v, r.v) == 0;
    }

    static B64 Sign(const B32& digest, const B32& x) {
        B64 sig;
        Gost94Sign(sig.data(), digest.data(), x.data(), &params);
        return sig;
    }
    static int32_t Verify(const B64& sig, const B32& digest, const B64& y) {
        return Gost94Verify(sig.data(), digest.data(), y.data(), &params);
    }
    static B64 PublicKey(B32& x) {
        B64 y;
        Gost94PublicKey(x.data(), y.data(), &params);
        return y;
    }
};

TEST_F(Gost94Test, ParamsRoundTripAndQMinus2) {
    B64 p2, a2;
    B32 q2;
    Gost94GetParams(p2.data(), q2.data(), a2.data(), &params);
    EXPECT_EQ(p2, p);
    EXPECT_EQ(q2, q);
    EXPECT_EQ(a2, a);
    Mpz qm2;
    mpz_sub_ui(qm2.v, gq.v, 2);
    B32 expect = qm2.Bytes<32>();
    EXPECT_EQ(std::memcmp(params.qMinus2, expect.data(), 32), 0);
    EXPECT_EQ(params.qMinus2Aux[0], 255u);   // bits below the top bit of q - 2
}

TEST_F(Gost94Test, SignVerifyRoundTripsAndAgreeWithGmp) {
    for (int i = 0; i < 8; ++i) {
        B32 x = Random32(), digest = Random32();
        B64 y = PublicKey(x);
        Mpz gx(x), gy, expect;
        mpz_powm(expect.v, ga.v, gx.v, gp.v);
        ASSERT_EQ(y, expect.Bytes<64>());
        ASSERT_LT(mpz_cmp(gx.v, gq.v), 0);

        B64 sig = Sign(digest, x);
        EXPECT_EQ(Verify(sig, digest, y), 0);
        EXPECT_TRUE(GmpVerifies(sig, digest, y));
    }
}

TEST_F(Gost94Test, AnyChangedByteIsRejected) {
    B32 x = Random32(), digest = Random32();
    B64 y = PublicKey(x);
    B64 sig = Sign(digest, x);
    for (size_t pos : {0u, 17u, 31u, 32u, 50u, 63u}) {
        B64 bad = sig;
        bad[pos] ^= 0x01;
        EXPECT_NE(Verify(bad, digest, y), 0) << "signature byte " << pos;
        EXPECT_FALSE(GmpVerifies(bad, digest, y));
    }
    for (size_t pos : {0u, 15u, 31u}) {
        B32 other = digest;
        other[pos] ^= 0x80;
        EXPECT_NE(Verify(sig, other, y), 0) << "digest byte " << pos;
    }
    B64 otherY = y;
    otherY[3] ^= 1;
    EXPECT_NE(Verify(sig, digest, otherY), 0);
}

TEST_F(Gost94Test, OutOfRangeSignatureValuesGiveMinusOne) {
    B32 x = Random32(), digest = Random32();
    B64 y = PublicKey(x);
    B64 good = Sign(digest, x);
    B32 zero{}, ones;
    ones.fill(0xFF);
    Mpz qPlus1;
    mpz_add_ui(qPlus1.v, gq.v, 1);
    struct Case {
        const char* name;
        bool setR;
        B32 value;
    } cases[] = {{"r = 0", true, zero},           {"s = 0", false, zero},
                 {"r = q", true, q},              {"s = q", false, q},
                 {"r = q + 1", true, qPlus1.Bytes<32>()}, {"s = 2^256 - 1", false, ones}};
    for (const Case& c : cases) {
        B64 sig = good;
        std::memcpy(sig.data() + (c.setR ? 0 : 32), c.value.data(), 32);
        EXPECT_EQ(Verify(sig, digest, y), -1) << c.name;
    }
}

TEST_F(Gost94Test, CraftedUnitExponentsJudgedOnTheirMerits) {
    // With e = 5: r = q - 5 gives z2 = (q - r) / e = 1; s = 5 gives z1 = 1.
    B32 x = Random32();
    B64 y = PublicKey(x);
    B32 digest{};
    digest[0] = 5;
    Mpz r, s;
    mpz_sub_ui(r.v, gq.v, 5);
    mpz_set_ui(s.v, 5);
    B64 sig;
    B32 rb = r.Bytes<32>(), sb = s.Bytes<32>();
    std::memcpy(sig.data(), rb.data(), 32);
    std::memcpy(sig.data() + 32, sb.data(), 32);
    EXPECT_EQ(Verify(sig, digest, y) == 0, GmpVerifies(sig, digest, y));
    EXPECT_NE(Verify(sig, digest, y), 0);
}

TEST_F(Gost94Test, DigestThatIsAMultipleOfQSignsAsOne) {
    B32 x = Random32();
    B64 y = PublicKey(x);
    B32 one{};
    one[0] = 1;
    B32 zero{};
    for (const B32& digest : {zero, q}) {
        B64 sig = Sign(digest, x);
        EXPECT_EQ(Verify(sig, digest, y), 0);
        EXPECT_EQ(Verify(sig, one, y), 0);   // the same equation as e = 1
        EXPECT_TRUE(GmpVerifies(sig, one, y));
    }
}

TEST_F(Gost94Test, PublicKeyNormalisesTheSecretKey) {
    B32 zero{};
    B32 qPlus5;
    {
        Mpz v;
        mpz_add_ui(v.v, gq.v, 5);
        qPlus5 = v.Bytes<32>();
    }
    B32 one{}, five{};
    one[0] = 1;
    five[0] = 5;
    struct Case {
        B32 x, normalised;
    } cases[] = {{zero, one}, {q, one}, {qPlus5, five}};
    for (const Case& c : cases) {
        B32 x = c.x;
        B64 y = PublicKey(x);
        EXPECT_EQ(x, c.normalised);
        Mpz gx(c.normalised), expect;
        mpz_powm(expect.v, ga.v, gx.v, gp.v);
        EXPECT_EQ(y, expect.Bytes<64>());
    }
    B32 x = zero;
    EXPECT_EQ(PublicKey(x), a);   // x = 1 gives y = a
}

TEST_F(Gost94Test, SharedKeyIsSymmetricAndUsesXUnreduced) {
    B32 xa = Random32(), xb = Random32();
    B64 ya = PublicKey(xa), yb = PublicKey(xb);
    B32 kab, kba;
    Gost94SharedKey(kab.data(), yb.data(), xa.data(), &params);
    Gost94SharedKey(kba.data(), ya.data(), xb.data(), &params);
    EXPECT_EQ(kab, kba);

    // Outside the subgroup the exponent's reduction would show: y = 2, x > q.
    B64 two{};
    two[0] = 2;
    B32 big;
    big.fill(0xFE);
    B32 key;
    Gost94SharedKey(key.data(), two.data(), big.data(), &params);
    Mpz g2(two), gx(big), expect;
    mpz_powm(expect.v, g2.v, gx.v, gp.v);
    B64 full = expect.Bytes<64>();
    EXPECT_EQ(std::memcmp(key.data(), full.data(), 32), 0);
}

TEST_F(Gost94Test, TwoSignaturesOfOneDigestDifferAndBothVerify) {
    B32 x = Random32(), digest = Random32();
    B64 y = PublicKey(x);
    B64 first = Sign(digest, x), second = Sign(digest, x);
    EXPECT_NE(first, second);
    EXPECT_EQ(Verify(first, digest, y), 0);
    EXPECT_EQ(Verify(second, digest, y), 0);
}

// Secrets drawn modulo q are uniform in [1, q-1]: 32 bytes reduced modulo q
// (q is about 0.6 x 2^256) put 81% of the draws below 2^256 - q, where a
// uniform draw puts (2^256 - q) / (q - 1), about 68%. Checked on the helper
// and on the nonces of signatures (recovered as k = (s - x r) / e mod q),
// with the generator's inputs fixed so that the run repeats exactly.
TEST_F(Gost94Test, SecretsAndNoncesAreUniformBelowQ) {
    RngTestFix(true, true);
    RngTestUnseed();
    Mpz bound, expected, total;
    mpz_ui_pow_ui(bound.v, 2, 256);
    mpz_sub(bound.v, bound.v, gq.v);   // 2^256 - q
    const double uniform = mpz_get_d(bound.v) / (mpz_get_d(gq.v) - 1);

    B32 x = Random32(), digest = Random32();
    B64 y = PublicKey(x);
    Mpz gx(x), e(digest), eInv;
    mpz_mod(e.v, e.v, gq.v);
    mpz_invert(eInv.v, e.v, gq.v);
    auto fromHelper = [] {
        B32 k;
        Gost94RandomSecret(k.data(), &params);
        return k;
    };
    auto fromSignature = [&] {
        B64 sig = Sign(digest, x);
        B32 rb, sb;
        std::memcpy(rb.data(), sig.data(), 32);
        std::memcpy(sb.data(), sig.data() + 32, 32);
        Mpz r(rb), s(sb), k;
        mpz_mul(k.v, gx.v, r.v);
        mpz_sub(k.v, s.v, k.v);
        mpz_mul(k.v, k.v, eInv.v);
        mpz_mod(k.v, k.v, gq.v);
        return k.Bytes<32>();
    };
    struct Source {
        const char* name;
        std::function<B32()> draw;
        int count;
    } sources[] = {{"Gost94RandomSecret", fromHelper, 4000}, {"Gost94Sign", fromSignature, 2000}};
    for (const Source& src : sources) {
        int below = 0;
        for (int i = 0; i < src.count; ++i) {
            Mpz k(src.draw());
            ASSERT_GT(mpz_sgn(k.v), 0) << src.name;
            ASSERT_LT(mpz_cmp(k.v, gq.v), 0) << src.name;
            below += mpz_cmp(k.v, bound.v) < 0;
        }
        const double fraction = static_cast<double>(below) / src.count;
        EXPECT_NEAR(fraction, uniform, 0.035) << src.name;   // 4 standard deviations
    }
    RngTestFix(false, false);
    RngTestUnseed();
}

// A q far below 256 bits (parameters are taken as stored): the secrets are
// still in [1, q-1] and spread over it.
TEST_F(Gost94Test, SecretsBelowAShortQ) {
    B32 shortQ{};
    Mpz gShort;
    mpz_ui_pow_ui(gShort.v, 2, 61);
    mpz_sub_ui(gShort.v, gShort.v, 1);   // 2^61 - 1, a prime
    shortQ = gShort.Bytes<32>();
    Gost94Params shortParams;
    Gost94PrepareParams(p.data(), shortQ.data(), a.data(), &shortParams);
    int upper = 0;
    for (int i = 0; i < 1000; ++i) {
        B32 k;
        Gost94RandomSecret(k.data(), &shortParams);
        Mpz gk(k), twice;
        ASSERT_GT(mpz_sgn(gk.v), 0);
        ASSERT_LT(mpz_cmp(gk.v, gShort.v), 0);
        mpz_mul_2exp(twice.v, gk.v, 1);
        upper += mpz_cmp(twice.v, gShort.v) > 0;
    }
    EXPECT_NEAR(upper / 1000.0, 0.5, 0.07);
}

}  // namespace

namespace {

// Domain parameters are checked before they serve: each of these would
// make draws endless (q of 1, a of 0) or signatures meaningless, and is
// refused; the test set passes.
TEST_F(Gost94Test, ParametersThatCannotServeAreRefused) {
    EXPECT_TRUE(Gost94ParamsSound(p.data(), q.data(), a.data()));
    enum What { kP, kQ, kA };
    struct Case {
        const char* what;
        What field;
        std::function<void(mpz_t)> change;
    } cases[] = {
        {"q = 0", kQ, [](mpz_t v) { mpz_set_ui(v, 0); }},
        {"q = 1", kQ, [](mpz_t v) { mpz_set_ui(v, 1); }},
        {"q even", kQ, [](mpz_t v) { mpz_add_ui(v, v, 1); }},
        {"q not dividing p - 1", kQ, [](mpz_t v) { mpz_add_ui(v, v, 2); }},
        {"q of 61 bits", kQ, [](mpz_t v) { mpz_ui_pow_ui(v, 2, 61); mpz_sub_ui(v, v, 1); }},
        {"p even", kP, [](mpz_t v) { mpz_add_ui(v, v, 1); }},
        {"p of 504 bits", kP, [](mpz_t v) { mpz_fdiv_q_2exp(v, v, 8); mpz_setbit(v, 0); }},
        {"a = 0", kA, [](mpz_t v) { mpz_set_ui(v, 0); }},
        {"a = 1", kA, [](mpz_t v) { mpz_set_ui(v, 1); }},
        {"a = p", kA, [](mpz_t v) { mpz_set(v, gp.v); }},
        {"a + p", kA, [](mpz_t v) { mpz_add(v, v, gp.v); }},
        {"a of another order", kA, [](mpz_t v) { mpz_set_ui(v, 2); }},
    };
    for (const Case& c : cases) {
        Mpz v;
        mpz_set(v.v, c.field == kP ? gp.v : c.field == kQ ? gq.v : ga.v);
        c.change(v.v);
        B64 pp = p, aa = a;
        B32 qq = q;
        if (c.field == kP) pp = v.Bytes<64>();
        if (c.field == kQ) qq = v.Bytes<32>();
        if (c.field == kA) aa = v.Bytes<64>();
        EXPECT_FALSE(Gost94ParamsSound(pp.data(), qq.data(), aa.data())) << c.what;
    }
}

// Where parameters yield no secret the draws end, and say so.
TEST_F(Gost94Test, DrawsEndOnParametersThatYieldNothing) {
    B32 one{}, x = Random32(), digest = Random32();
    one[0] = 1;
    B64 zero{};
    Gost94Params qOfOne, aOfZero;
    Gost94PrepareParams(p.data(), one.data(), a.data(), &qOfOne);
    Gost94PrepareParams(p.data(), q.data(), zero.data(), &aOfZero);
    B32 k;
    k.fill(0x5A);
    EXPECT_FALSE(Gost94RandomSecret(k.data(), &qOfOne));
    EXPECT_EQ(k, B32{});
    for (const Gost94Params* gp94 : {&qOfOne, &aOfZero}) {
        B64 sig;
        sig.fill(0x5A);
        EXPECT_FALSE(Gost94Sign(sig.data(), digest.data(), x.data(), gp94));
        EXPECT_EQ(sig, B64{});
    }
    B64 sig;
    EXPECT_TRUE(Gost94Sign(sig.data(), digest.data(), x.data(), &params));
}

}  // namespace
