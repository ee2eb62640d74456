// Multi-precision arithmetic checked against GMP on random and edge inputs.

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "gost94_test_params.h"

using namespace quor::crypto;

namespace {

using Words = std::vector<uint32_t>;

struct Mpz {
    mpz_t v;
    Mpz() { mpz_init(v); }
    explicit Mpz(const Words& w) : Mpz() { Set(w); }
    ~Mpz() { mpz_clear(v); }
    Mpz(const Mpz&) = delete;
    void Set(const Words& w) { mpz_import(v, w.size(), -1, 4, 0, 0, w.data()); }
    Words Get(size_t n) const {
        Words w(n + mpz_size(v) * 2 + 1, 0);
        size_t count = 0;
        mpz_export(w.data(), &count, -1, 4, 0, 0, v);
        w.resize(n);
        return w;
    }
};

class BignumTest : public ::testing::Test {
protected:
    std::mt19937 rng{20240611};

    Words Random(size_t n) {
        Words w(n);
        for (auto& x : w) x = rng();
        return w;
    }
    // A random modulus of exactly `bits` significant bits in n words.
    Words RandomModulus(uint32_t bits, size_t n) {
        Words m = Random(n);
        for (size_t i = 0; i < n; ++i) {
            if (32 * i >= bits) m[i] = 0;
            else if (32 * (i + 1) > bits) m[i] &= (1u << (bits % 32)) - 1;
        }
        m[(bits - 1) / 32] |= 1u << ((bits - 1) % 32);
        return m;
    }
    static Words Prepared(Words m) {
        size_t n = m.size();
        m.resize(n + 3);
        BnPrepareModulus(m.data(), static_cast<uint32_t>(n));
        return m;
    }
    // x mod m with BnReduce (x gets its extra word), compared with GMP.
    void ExpectReduces(const Words& x, const Words& m) {
        Words pm = Prepared(m);
        Words r = x;
        r.push_back(0xDEADBEEF);   // the extra word must come back 0
        BnReduce(r.data(), pm.data(), static_cast<uint32_t>(x.size()),
                 static_cast<uint32_t>(m.size()));
        Mpz gx(x), gm(m), gr;
        mpz_mod(gr.v, gx.v, gm.v);
        ASSERT_EQ(r, gr.Get(x.size() + 1)) << "xn " << x.size() << " mn " << m.size();
    }
};

// Moduli of the test parameter set, in hexadecimal.
constexpr const char* kP = quor::gost94_test::kPHex;
constexpr const char* kQ = quor::gost94_test::kQHex;

Words FromHex(const char* hex, size_t n) {
    Mpz z;
    mpz_set_str(z.v, hex, 16);
    return z.Get(n);
}

TEST_F(BignumTest, ReduceMatchesGmpForEverySizeInUse) {
    struct Case {
        size_t xn;
        const char* modulus;
        size_t mn;
    } cases[] = {{8, kQ, 8}, {16, kQ, 8}, {17, kQ, 8}, {32, kP, 16}};
    for (const Case& c : cases) {
        Words m = FromHex(c.modulus, c.mn);
        for (int i = 0; i < 3000; ++i) ExpectReduces(Random(c.xn), m);
        // Values whose top digits sit just around the modulus' multiples.
        Words x(c.xn, 0xFFFFFFFF);
        ExpectReduces(x, m);
    }
}

TEST_F(BignumTest, ReduceMatchesGmpForModuliOfEveryShape) {
    // Odd and even digit counts, top digits of 1 to 16 bits, short inputs.
    for (uint32_t bits = 33; bits <= 512; bits += 7) {
        size_t mn = (bits + 31) / 32;
        for (int i = 0; i < 40; ++i) {
            Words m = RandomModulus(bits, mn);
            ExpectReduces(Random(2 * mn), m);
            ExpectReduces(Random(mn + 1 + rng() % mn), m);
        }
    }
}

TEST_F(BignumTest, ReduceEdgeValues) {
    Words m = FromHex(kP, 16);
    Words mMinus1 = m;
    BnDecrement(mMinus1.data(), 16);
    Words mPlus1 = m;
    BnIncrement(mPlus1.data(), 16);
    Words shorter(16, 0);
    shorter[0] = 12345;
    Words squareish(32, 0);   // (m - 1)^2, the largest product of reduced values
    {
        Mpz a(mMinus1), s;
        mpz_mul(s.v, a.v, a.v);
        squareish = s.Get(32);
    }
    for (const Words& x : {m, mMinus1, mPlus1, shorter, Words(16, 0), squareish})
        ExpectReduces(x, m);

    // A value shorter than m is left unchanged, however long its buffer.
    Words r = {7, 0, 0, 0, 0};
    Words pm = Prepared(FromHex(kQ, 8));
    BnReduce(r.data(), pm.data(), 4, 8);
    EXPECT_EQ(r, (Words{7, 0, 0, 0, 0}));
}

TEST_F(BignumTest, NormalisedModulusWithTopBitsTwoTo31) {
    // Top 32 significant bits 1000...0, with 16, 15 and 1 bits in the top
    // digit (shift is the top digit's bit count before normalisation).
    struct Case {
        uint32_t bits;
        uint32_t shift;
    } cases[] = {{512, 16}, {495, 15}, {497, 1}, {256, 16}, {33, 1}};
    for (const Case& c : cases) {
        size_t mn = (c.bits + 31) / 32;
        Words m(mn, 0);
        m[(c.bits - 1) / 32] = 1u << ((c.bits - 1) % 32);
        m[0] |= 1;   // below the top 32 bits for every size here
        Words pm = Prepared(m);
        EXPECT_EQ(pm[mn + 2], 0x80000000u) << c.bits;
        EXPECT_EQ(pm[mn + 1], c.shift - 1) << c.bits;
        EXPECT_EQ(pm[mn], 2 * ((c.bits + 15) / 16)) << c.bits;
        for (int i = 0; i < 500; ++i) ExpectReduces(Random(2 * mn), m);
        Words ones(2 * mn, 0xFFFFFFFF);
        ExpectReduces(ones, m);
    }
}

// Reductions against 8- and 16-word moduli take the MULX/ADCX/ADOX pass
// where the CPU has it, otherwise the plain pass; each path is checked on
// the values that reach its corners: add-backs (x = r x m - 1 leaves a
// remainder just below m at every step), all-ones values, top digits of
// 16 and 1 bits, the normalised modulus.
class BignumReducePath : public BignumTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { BnTestPortableReduce(GetParam()); }
    void TearDown() override { BnTestPortableReduce(false); }
};

TEST_P(BignumReducePath, MatchesGmp) {
    Words normal512(16, 0), normal256(8, 0);
    normal512[15] = 0x80000000u;
    normal256[7] = 0x80000000u;
    normal512[0] = normal256[0] = 1;
    struct Case {
        size_t xn;
        Words m;
    } cases[] = {{32, FromHex(kP, 16)},        {16, FromHex(kQ, 8)},       {17, FromHex(kQ, 8)},
                 {8, FromHex(kQ, 8)},          {32, normal512},            {16, normal256},
                 {32, RandomModulus(512, 16)}, {32, RandomModulus(497, 16)}, {17, RandomModulus(241, 8)}};
    for (const Case& c : cases) {
        const size_t mn = c.m.size();
        for (int i = 0; i < 300; ++i) ExpectReduces(Random(c.xn), c.m);
        for (int i = 0; i < 300; ++i) {
            Words x = Random(c.xn - mn);   // r x m - 1
            x.resize(c.xn, 0);
            Mpz gr(x), gm(c.m), gx;
            mpz_mul(gx.v, gr.v, gm.v);
            mpz_sub_ui(gx.v, gx.v, 1);
            ExpectReduces(gx.Get(c.xn), c.m);
        }
        ExpectReduces(Words(c.xn, 0xFFFFFFFF), c.m);
        ExpectReduces(c.m, c.m);
    }
}

TEST_P(BignumReducePath, ModExpMatchesGmp) {
    Words p = FromHex(kP, 16), pp = Prepared(p);
    for (int i = 0; i < 10; ++i) {
        Words base = Random(16), e = Random(8);
        Mpz gb(base), ge(e), gm(p), r;
        mpz_powm(r.v, gb.v, ge.v, gm.v);
        e.resize(11);
        BnPrepareExponent(e.data(), 8);
        BnModExp(base.data(), e.data(), pp.data(), 16, 8, 16);
        EXPECT_EQ(base, r.Get(16));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, BignumReducePath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Portable" : "Native";
                         });

// The secret arithmetic (Montgomery, fixed windows) on each of its passes:
// plain, SSE2, MULX/ADCX/ADOX.
class BignumSecretPass : public BignumTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        if (GetParam() == 2 && !(quor::crypto::CpuHasMulxAdx()))
            GTEST_SKIP() << "no MULX/ADX on this processor";
        BnTestMontgomeryPass(GetParam());
    }
    void TearDown() override { BnTestMontgomeryPass(-1); }

    // Moduli in use, random odd ones of full length and a few bits short
    // (p may have 509 bits), and the extremes.
    std::vector<Words> Moduli() {
        std::vector<Words> ms = {FromHex(kP, 16), FromHex(kQ, 8)};
        for (uint32_t n : {8u, 16u}) {
            for (uint32_t bits : {32 * n, 32 * n - 3, 32 * n - 40}) {
                Words m = RandomModulus(bits, n);
                m[0] |= 1;
                ms.push_back(m);
            }
            Words top(n, 0);   // 2^(32n-1) + 1: the smallest such modulus
            top[0] = 1;
            top[n - 1] = 0x80000000u;
            ms.push_back(top);
            ms.push_back(Words(n, 0xFFFFFFFFu));
        }
        return ms;
    }
};

TEST_P(BignumSecretPass, ModExpMatchesGmpOnRandomAndEdgeValues) {
    for (const Words& m : Moduli()) {
        const size_t n = m.size();
        Words pm = Prepared(m);
        Words one(n, 0), mMinus1 = m;
        one[0] = 1;
        mMinus1[0] -= 1;
        Words q = FromHex(kQ, 8), qMinus1 = q;
        qMinus1[0] -= 1;
        qMinus1.resize(n, 0);
        std::vector<Words> bases = {Words(n, 0), one,  mMinus1, m, Words(n, 0xFFFFFFFFu),
                                    qMinus1,     Random(n), Random(n)};
        std::vector<Words> exps = {Words(8, 0), Words{1, 0, 0, 0, 0, 0, 0, 0},
                                   Words{2, 0, 0, 0, 0, 0, 0, 0}, Words(8, 0xFFFFFFFFu),
                                   FromHex(kQ, 8), Random(8), Random(8)};
        for (const Words& base : bases) {
            for (const Words& e : exps) {
                Mpz gb(base), ge(e), gm(m), r;
                mpz_powm(r.v, gb.v, ge.v, gm.v);
                Words a = base;
                BnModExpSecret(a.data(), e.data(), 8, pm.data(), static_cast<uint32_t>(n));
                ASSERT_EQ(a, r.Get(n)) << "n " << n;
            }
        }
        for (int i = 0; i < 20; ++i) {   // exponents of other lengths
            Words base = Random(n), e = Random(1 + rng() % 16);
            Mpz gb(base), ge(e), gm(m), r;
            mpz_powm(r.v, gb.v, ge.v, gm.v);
            BnModExpSecret(base.data(), e.data(), static_cast<uint32_t>(e.size()), pm.data(),
                           static_cast<uint32_t>(n));
            ASSERT_EQ(base, r.Get(n)) << "n " << n << " en " << e.size();
        }
    }
}

TEST_P(BignumSecretPass, DualExpMatchesGmp) {
    for (const Words& m : Moduli()) {
        const size_t n = m.size();
        Words pm = Prepared(m);
        std::vector<Words> exps = {Words(8, 0), Words{1, 0, 0, 0, 0, 0, 0, 0},
                                   Words(8, 0xFFFFFFFFu), Random(8), Random(8)};
        for (const Words& e1 : exps) {
            for (const Words& e2 : exps) {
                Words a = Random(n), b = Random(n), out(n);
                Mpz ga(a), gb(b), g1(e1), g2(e2), gm(m), r1, r2;
                mpz_powm(r1.v, ga.v, g1.v, gm.v);
                mpz_powm(r2.v, gb.v, g2.v, gm.v);
                mpz_mul(r1.v, r1.v, r2.v);
                mpz_mod(r1.v, r1.v, gm.v);
                BnModExpDual(out.data(), a.data(), e1.data(), b.data(), e2.data(), 8, pm.data(),
                             static_cast<uint32_t>(n));
                ASSERT_EQ(out, r1.Get(n)) << "n " << n;
            }
        }
    }
}

TEST_P(BignumSecretPass, ReduceMatchesGmpBelowModulusTimesR) {
    for (const Words& m : Moduli()) {
        const size_t n = m.size();
        Words pm = Prepared(m);
        Mpz gm(m), limit;
        mpz_mul_2exp(limit.v, gm.v, 32 * n);   // m x R
        Mpz top;
        mpz_sub_ui(top.v, limit.v, 1);
        std::vector<Words> xs = {Words(2 * n, 0), top.Get(2 * n)};
        Words mWide = m;
        mWide.resize(2 * n, 0);
        xs.push_back(mWide);
        for (int i = 0; i < 200; ++i) {
            Mpz x(Random(2 * n));
            mpz_mod(x.v, x.v, limit.v);
            xs.push_back(x.Get(2 * n));
        }
        for (const Words& x : xs) {
            Mpz gx(x), r;
            mpz_mod(r.v, gx.v, gm.v);
            Words out(n, 0xAAAAAAAAu);
            BnReduceSecret(out.data(), x.data(), pm.data(), static_cast<uint32_t>(n));
            ASSERT_EQ(out, r.Get(n)) << "n " << n;
        }
    }
}

// An even modulus has no Montgomery form: the numbers come from the binary
// method, fully reduced.
TEST_F(BignumTest, SecretArithmeticOnAnEvenModulusGivesTheSameNumbers) {
    for (uint32_t n : {8u, 16u}) {
        Words m = RandomModulus(32 * n - 3, n);
        m[0] &= ~1u;
        Words pm = Prepared(m);
        for (int i = 0; i < 5; ++i) {
            Words base = Random(n), e = i == 0 ? Words{1, 0, 0, 0, 0, 0, 0, 0} : Random(8);
            Mpz gb(base), ge(e), gm(m), r;
            mpz_powm(r.v, gb.v, ge.v, gm.v);
            BnModExpSecret(base.data(), e.data(), 8, pm.data(), n);
            EXPECT_EQ(base, r.Get(n));
            Words x = Random(2 * n), out(n);
            Mpz gx(x), gr;
            mpz_mod(gr.v, gx.v, gm.v);
            BnReduceSecret(out.data(), x.data(), pm.data(), n);
            EXPECT_EQ(out, gr.Get(n));
            Words b = Random(n), f = Random(8), dual(n);   // base^e x b^f
            Mpz gbb(b), gf(f), g2;
            mpz_powm(g2.v, gbb.v, gf.v, gm.v);
            mpz_mul(g2.v, g2.v, r.v);
            mpz_mod(g2.v, g2.v, gm.v);
            Words base0 = gb.Get(n);
            BnModExpDual(dual.data(), base0.data(), e.data(), b.data(), f.data(), 8, pm.data(), n);
            EXPECT_EQ(dual, g2.Get(n));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Passes, BignumSecretPass, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == 0   ? "Plain"
                                                : info.param == 1 ? "Sse2"
                                                                  : "MulxAdx");
                         });

TEST_F(BignumTest, PrepareModulusReciprocal) {
    Words m = FromHex(kP, 16);
    Words pm = Prepared(m);
    Mpz gm(m);
    uint32_t bits = static_cast<uint32_t>(mpz_sizeinbase(gm.v, 2));
    Mpz y, r;
    mpz_tdiv_q_2exp(y.v, gm.v, bits - 32);
    mpz_ui_pow_ui(r.v, 2, 63);
    mpz_tdiv_q(r.v, r.v, y.v);
    mpz_add_ui(r.v, r.v, 1);
    EXPECT_EQ(pm[16], 64u);
    EXPECT_EQ(pm[17], 16u);
    EXPECT_EQ(pm[18], mpz_get_ui(r.v));
}

TEST_F(BignumTest, MulMatchesGmpIncludingSquaring) {
    for (uint32_t n : {1u, 5u, 8u, 16u}) {
        for (int i = 0; i < 200; ++i) {
            Words a = Random(n), b = Random(n);
            if (i == 0) a.assign(n, 0xFFFFFFFF), b.assign(n, 0xFFFFFFFF);
            Mpz ga(a), gb(b), gp, gs;
            mpz_mul(gp.v, ga.v, gb.v);
            mpz_mul(gs.v, ga.v, ga.v);

            Words prod = a;
            prod.resize(2 * n, 0xAAAAAAAA);
            BnMul(prod.data(), b.data(), n);
            EXPECT_EQ(prod, gp.Get(2 * n)) << n;

            Words sq = a;
            sq.resize(2 * n, 0xAAAAAAAA);
            BnMul(sq.data(), sq.data(), n);
            EXPECT_EQ(sq, gs.Get(2 * n)) << n;
        }
    }
}

TEST_F(BignumTest, DivideMatchesGmp) {
    for (int i = 0; i < 200; ++i) {
        size_t n = 1 + rng() % 4, extra = rng() % 4;
        Words m = Random(n);
        m[n - 1] >>= rng() % 32;
        if (BnWordLength(m.data(), n) == 0) m[0] = 1;
        Words a = Random(n + extra);
        Mpz ga(a), gm(m), gq;
        mpz_tdiv_q(gq.v, ga.v, gm.v);
        BnDivide(a.data(), m.data(), n, extra);
        EXPECT_EQ(a, gq.Get(n + extra));
    }
    Words zero(3, 0), m = {5};
    BnDivide(zero.data(), m.data(), 1, 2);
    EXPECT_EQ(zero, Words(3, 0));
}

TEST_F(BignumTest, ModExpMatchesGmp) {
    Words p = FromHex(kP, 16), q = FromHex(kQ, 8);
    Words pp = Prepared(p), pq = Prepared(q);
    auto modexp = [&](Words base, Words e, const Words& prepared, uint32_t n) {
        uint32_t en = static_cast<uint32_t>(e.size());
        e.resize(en + 3);
        BnPrepareExponent(e.data(), en);
        BnModExp(base.data(), e.data(), prepared.data(), n, en, n);
        return base;
    };
    auto reference = [](const Words& base, const Words& e, const Words& m) {
        Mpz gb(base), ge(e), gm(m), r;
        mpz_powm(r.v, gb.v, ge.v, gm.v);
        return r.Get(m.size());
    };
    for (int i = 0; i < 30; ++i) {
        Words base = Random(16), e = Random(8);
        e[7] >>= rng() % 32;
        EXPECT_EQ(modexp(base, e, pp, 16), reference(base, e, p));
        Words base8 = Random(8);
        EXPECT_EQ(modexp(base8, e, pq, 8), reference(base8, e, q));
    }

    Words base = Random(16);
    Words one(16, 0);
    one[0] = 1;
    EXPECT_EQ(modexp(base, Words(8, 0), pp, 16), one);          // e = 0
    EXPECT_EQ(modexp(base, Words{1, 0, 0, 0}, pp, 16), base);   // e = 1, base left as given
    EXPECT_EQ(modexp(base, Words{2}, pp, 16), reference(base, Words{2}, p));
    EXPECT_EQ(modexp(base, Words{0x80000000u, 0, 0}, pp, 16),
              reference(base, Words{0x80000000u}, p));
}

TEST(BignumWords, CarryBorrowAndLengths) {
    Words a(16, 0xFFFFFFFF), b(16, 0);
    b[0] = 2;
    EXPECT_EQ(BnAdd(a.data(), b.data(), 16), 1u);   // sum above 2^512
    EXPECT_EQ(a[0], 1u);
    EXPECT_EQ(a[15], 0u);

    Words small = {1, 0}, big = {0, 1};
    EXPECT_EQ(BnSub(small.data(), big.data(), 2), -1);
    EXPECT_EQ(small, (Words{1, 0xFFFFFFFF}));   // wrapped modulo 2^64
    Words c = {5, 1}, d = {6, 0};
    EXPECT_EQ(BnSub(c.data(), d.data(), 2), 0);
    EXPECT_EQ(c, (Words{0xFFFFFFFF, 0}));

    Words zero(4, 0);
    EXPECT_EQ(BnWordLength(zero.data(), 4), 0u);
    EXPECT_EQ(BnBitLength(zero.data(), 4), 0u);
    Words v = {0, 0, 0x10, 0};
    EXPECT_EQ(BnWordLength(v.data(), 4), 3u);
    EXPECT_EQ(BnBitLength(v.data(), 4), 69u);
    EXPECT_EQ(BnCompare(v.data(), zero.data(), 4), 1);
    EXPECT_EQ(BnCompare(zero.data(), v.data(), 4), -1);
    EXPECT_EQ(BnCompare(v.data(), v.data(), 4), 0);

    Words w = {0xFFFFFFFF, 0xFFFFFFFF};
    EXPECT_EQ(BnIncrement(w.data(), 2), 1u);
    EXPECT_EQ(w, (Words{0, 0}));
    EXPECT_EQ(BnDecrement(w.data(), 2), -1);
    EXPECT_EQ(w, (Words{0xFFFFFFFF, 0xFFFFFFFF}));
    EXPECT_EQ(BnShiftLeft1(w.data(), 2), 1u);
    EXPECT_EQ(w, (Words{0xFFFFFFFE, 0xFFFFFFFF}));
    Words r = {3, 1};
    EXPECT_EQ(BnShiftRight1(r.data(), 2), 1u);
    EXPECT_EQ(r, (Words{0x80000001u, 0}));
}

}  // namespace
