// Exponentiation, signing and verification beside GMP with the same sizes
// (512-bit modulus, 256-bit exponent). The module's secret exponentiation
// is compared with mpz_powm and with the constant-time mpz_powm_sec; a
// signature and a verification are compared with the same steps built on
// GMP (the nonce drawn from the module's generator on both sides). The
// component rows time the pieces of one exponentiation step beside GMP's
// low-level counterparts: a 512-bit square and product (mpn_sqr,
// mpn_mul_n) and the reduction of a 1024-bit product modulo p
// (mpn_tdiv_qr). The weight rows time the secret exponentiation for
// exponents with 1, 128 and 256 bits set; their medians should agree. The
// check of domain parameters that every open makes is compared with the
// same checks on GMP.

#include <gmp.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "bench/ratio_reporter.h"
#include "crypto/crypto.h"
#include "gost94_test_params.h"

using namespace quor::crypto;

namespace {

// The test parameter set, in hexadecimal.
constexpr const char* kP = quor::gost94_test::kPHex;
constexpr const char* kQ = quor::gost94_test::kQHex;
constexpr const char* kA = quor::gost94_test::kAHex;

void ToBytes(const char* hex, uint8_t* out, size_t n) {
    mpz_t z;
    mpz_init_set_str(z, hex, 16);
    std::memset(out, 0, n);
    mpz_export(out, nullptr, -1, 1, 0, 0, z);
    mpz_clear(z);
}

struct Fixture {
    uint8_t p[64], q[32], a[64], x[32], y[64], digest[32], signature[64];
    Gost94Params params;
    mpz_t gp, gq, ga, base, exponent, exponent2, out;

    Fixture() {
        ToBytes(kP, p, 64);
        ToBytes(kQ, q, 32);
        ToBytes(kA, a, 64);
        Gost94PrepareParams(p, q, a, &params);
        std::mt19937 rng(7);
        for (auto& b : x) b = static_cast<uint8_t>(rng());
        for (auto& b : digest) b = static_cast<uint8_t>(rng());
        Gost94PublicKey(x, y, &params);
        Gost94Sign(signature, digest, x, &params);   // seeds the generator once
        mpz_inits(gp, gq, ga, base, exponent, exponent2, out, nullptr);
        mpz_set_str(gp, kP, 16);
        mpz_set_str(gq, kQ, 16);
        mpz_set_str(ga, kA, 16);
        mpz_import(base, 64, -1, 1, 0, 0, y);
        mpz_import(exponent, 32, -1, 1, 0, 0, x);
        mpz_import(exponent2, 32, -1, 1, 0, 0, digest);
        mpz_mod(exponent2, exponent2, gq);
    }
};

Fixture& Data() {
    static Fixture f;
    return f;
}

// The prepared modulus p with its companion words, as the record keeps it.
const uint32_t* PrimeP(Fixture& f) { return &f.params.p[0]; }

// The secret exponentiation of the public key's base, y, to the exponent e.
void TimeModExpSecret(benchmark::State& state, Fixture& f, const uint32_t e[8]) {
    uint32_t r[16];
    for (auto _ : state) {
        std::memcpy(r, f.y, 64);
        BnModExpSecret(r, e, 8, PrimeP(f), 16);
        benchmark::DoNotOptimize(r);
    }
}

void ModExpQuor(benchmark::State& state) {
    Fixture& f = Data();
    uint32_t e[8];
    std::memcpy(e, f.x, 32);
    TimeModExpSecret(state, f, e);
}

void ModExpRef(benchmark::State& state) {
    Fixture& f = Data();
    for (auto _ : state) {
        mpz_powm(f.out, f.base, f.exponent, f.gp);
        benchmark::DoNotOptimize(f.out);
    }
}

void ModExpSecRef(benchmark::State& state) {
    Fixture& f = Data();
    for (auto _ : state) {
        mpz_powm_sec(f.out, f.base, f.exponent, f.gp);
        benchmark::DoNotOptimize(f.out);
    }
}

// The variable-time exponentiation of the verification's inverse, on the
// same operands, for comparison.
void ModExpBinary(benchmark::State& state) {
    Fixture& f = Data();
    uint32_t m[16 + 3], e[8 + 3], b[16], r[16];
    std::memcpy(m, f.params.p, sizeof(f.params.p));
    BnPrepareModulus(m, 16);
    std::memcpy(e, f.x, 32);
    BnPrepareExponent(e, 8);
    std::memcpy(b, f.y, 64);
    for (auto _ : state) {
        std::memcpy(r, b, 64);
        BnModExp(r, e, m, 16, 8, 16);
        benchmark::DoNotOptimize(r);
    }
}

// The secret exponentiation on each of its ways: 0 plain product scanning,
// 1 the same with SSE2 table reads, 2 REDC on MULX/ADCX/ADOX.
void ModExpPass(benchmark::State& state) {
    Fixture& f = Data();
    const int pass = static_cast<int>(state.range(0));
    if (pass == 2 && !(quor::crypto::CpuHasMulxAdx())) {
        state.SkipWithError("no MULX/ADX");
        return;
    }
    BnTestMontgomeryPass(pass);
    uint32_t e[8];
    std::memcpy(e, f.x, 32);
    TimeModExpSecret(state, f, e);
    BnTestMontgomeryPass(-1);
}

// Exponents of 256 bits with 1 (the top bit), 128 and 256 bits set.
void ModExpWeight(benchmark::State& state) {
    Fixture& f = Data();
    const int weight = static_cast<int>(state.range(0));
    uint32_t e[8] = {};
    std::mt19937 rng(weight);
    int set = 0;
    e[7] = 0x80000000u;
    for (set = 1; set < weight;) {
        const uint32_t bit = rng() % 255;
        if ((e[bit >> 5] >> (bit & 31)) & 1) continue;
        e[bit >> 5] |= 1u << (bit & 31);
        ++set;
    }
    TimeModExpSecret(state, f, e);
}

void SignQuor(benchmark::State& state) {
    Fixture& f = Data();
    for (auto _ : state) {
        Gost94Sign(f.signature, f.digest, f.x, &f.params);
        benchmark::DoNotOptimize(f.signature);
    }
}

// The same steps on GMP: k from 40 generator bytes reduced modulo q,
// r = (a^k mod p) mod q with mpz_powm_sec, s = (x r + k e) mod q. With
// ownGenerator false the 40 bytes come from a standard engine instead, so
// the row compares the module's whole signature, its generator included,
// with GMP's arithmetic alone.
template <bool ownGenerator>
void SignRef(benchmark::State& state) {
    Fixture& f = Data();
    uint8_t drawn[40];
    std::mt19937 engine(7);
    mpz_t k, r, s, t;
    mpz_inits(k, r, s, t, nullptr);
    for (auto _ : state) {
        if (ownGenerator) {
            RngRandom(drawn, 20);
        } else {
            for (auto& b : drawn) b = static_cast<uint8_t>(engine());
        }
        mpz_import(k, 40, -1, 1, 0, 0, drawn);
        mpz_mod(k, k, f.gq);
        mpz_powm_sec(r, f.ga, k, f.gp);
        mpz_mod(r, r, f.gq);
        mpz_mul(s, f.exponent, r);
        mpz_mul(t, k, f.exponent2);
        mpz_add(s, s, t);
        mpz_mod(s, s, f.gq);
        benchmark::DoNotOptimize(s);
    }
    mpz_clears(k, r, s, t, nullptr);
}

void VerifyQuor(benchmark::State& state) {
    Fixture& f = Data();
    Gost94Sign(f.signature, f.digest, f.x, &f.params);
    for (auto _ : state) {
        int32_t r = Gost94Verify(f.signature, f.digest, f.y, &f.params);
        if (r != 0) state.SkipWithError("signature does not verify");
        benchmark::DoNotOptimize(r);
    }
}

// The same steps on GMP: v = e^(q-2) mod q, z1 = s v, z2 = (q - r) v,
// u = (a^z1 y^z2 mod p) mod q, compared with r.
void VerifyRef(benchmark::State& state) {
    Fixture& f = Data();
    mpz_t r, s, v, z1, z2, u, w, qm2;
    mpz_inits(r, s, v, z1, z2, u, w, qm2, nullptr);
    mpz_import(r, 32, -1, 1, 0, 0, f.signature);
    mpz_import(s, 32, -1, 1, 0, 0, f.signature + 32);
    mpz_sub_ui(qm2, f.gq, 2);
    for (auto _ : state) {
        mpz_powm(v, f.exponent2, qm2, f.gq);
        mpz_mul(z1, s, v);
        mpz_mod(z1, z1, f.gq);
        mpz_sub(z2, f.gq, r);
        mpz_mul(z2, z2, v);
        mpz_mod(z2, z2, f.gq);
        mpz_powm(u, f.ga, z1, f.gp);
        mpz_powm(w, f.base, z2, f.gp);
        mpz_mul(u, u, w);
        mpz_mod(u, u, f.gp);
        mpz_mod(u, u, f.gq);
        if (mpz_cmp(u, r) != 0) state.SkipWithError("signature does not verify");
        benchmark::DoNotOptimize(u);
    }
    mpz_clears(r, s, v, z1, z2, u, w, qm2, nullptr);
}

// The check of a configuration's domain parameters at the open beside the
// same checks on GMP: sizes and parity, q dividing p - 1, 1 < a < p,
// a^q = 1 mod p.
void ParamsCheckQuor(benchmark::State& state) {
    Fixture& f = Data();
    for (auto _ : state) {
        bool sound = Gost94ParamsSound(f.p, f.q, f.a);
        if (!sound) state.SkipWithError("parameters refused");
        benchmark::DoNotOptimize(sound);
    }
}

void ParamsCheckRef(benchmark::State& state) {
    Fixture& f = Data();
    mpz_t t;
    mpz_init(t);
    for (auto _ : state) {
        bool sound = mpz_odd_p(f.gp) && mpz_sizeinbase(f.gp, 2) >= 509 && mpz_odd_p(f.gq) &&
                     mpz_sizeinbase(f.gq, 2) >= 255 && mpz_cmp_ui(f.ga, 1) > 0 && mpz_cmp(f.ga, f.gp) < 0;
        mpz_sub_ui(t, f.gp, 1);
        sound = sound && mpz_divisible_p(t, f.gq);
        mpz_powm(t, f.ga, f.gq, f.gp);
        sound = sound && mpz_cmp_ui(t, 1) == 0;
        if (!sound) state.SkipWithError("parameters refused");
        benchmark::DoNotOptimize(sound);
    }
    mpz_clear(t);
}

// A 1024-bit product of two values below p, as one exponentiation step
// leaves it.
struct Product {
    uint32_t m[16 + 3], x[33];
    mp_limb_t gx[32], gm[16];

    Product() {
        Fixture& f = Data();
        std::memcpy(m, f.params.p, sizeof(f.params.p));
        BnPrepareModulus(m, 16);
        std::memcpy(x, f.y, 64);
        BnMul(x, x, 16);
        x[32] = 0;
        static_assert(sizeof(mp_limb_t) == 4, "a 32-bit build");
        std::memcpy(gx, x, 128);
        std::memcpy(gm, m, 64);
    }
};

void ReduceQuor(benchmark::State& state) {
    Product p;
    uint32_t r[33];
    for (auto _ : state) {
        std::memcpy(r, p.x, sizeof(r));
        BnReduce(r, p.m, 32, 16);
        benchmark::DoNotOptimize(r);
    }
}

void ReduceRef(benchmark::State& state) {
    Product p;
    mp_limb_t q[17], r[16];
    for (auto _ : state) {
        mpn_tdiv_qr(q, r, 0, p.gx, 32, p.gm, 16);
        benchmark::DoNotOptimize(r);
    }
}

void SquareQuor(benchmark::State& state) {
    Product p;
    uint32_t r[32];
    for (auto _ : state) {
        std::memcpy(r, p.x, 64);
        BnMul(r, r, 16);
        benchmark::DoNotOptimize(r);
    }
}

void SquareRef(benchmark::State& state) {
    Product p;
    mp_limb_t r[32];
    for (auto _ : state) {
        mpn_sqr(r, p.gx, 16);
        benchmark::DoNotOptimize(r);
    }
}

void MulQuor(benchmark::State& state) {
    Product p;
    uint32_t r[32];
    for (auto _ : state) {
        std::memcpy(r, p.x, 64);
        BnMul(r, p.x + 16, 16);
        benchmark::DoNotOptimize(r);
    }
}

void MulRef(benchmark::State& state) {
    Product p;
    mp_limb_t r[32];
    for (auto _ : state) {
        mpn_mul_n(r, p.gx, p.gx + 16, 16);
        benchmark::DoNotOptimize(r);
    }
}

}  // namespace

BENCHMARK(ModExpQuor)->Name("modexp_512_256/quor");
BENCHMARK(ModExpRef)->Name("modexp_512_256/ref");
BENCHMARK(ModExpQuor)->Name("modexp_512_256_vs_powm_sec/quor");
BENCHMARK(ModExpSecRef)->Name("modexp_512_256_vs_powm_sec/ref");
BENCHMARK(ModExpPass)->Name("modexp_512_256_pass")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(ModExpBinary)->Name("modexp_512_256_binary_variable_time");
BENCHMARK(ModExpWeight)->Name("modexp_512_256_weight")->Arg(1)->Arg(128)->Arg(256)
    ->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(SignQuor)->Name("gost94_sign/quor");
BENCHMARK(SignRef<true>)->Name("gost94_sign/ref");
BENCHMARK(SignQuor)->Name("gost94_sign_vs_gmp_alone/quor");
BENCHMARK(SignRef<false>)->Name("gost94_sign_vs_gmp_alone/ref");
BENCHMARK(VerifyQuor)->Name("gost94_verify/quor");
BENCHMARK(VerifyRef)->Name("gost94_verify/ref");
BENCHMARK(ParamsCheckQuor)->Name("gost94_params_check/quor");
BENCHMARK(ParamsCheckRef)->Name("gost94_params_check/ref");
BENCHMARK(ReduceQuor)->Name("reduce_1024_mod_512/quor");
BENCHMARK(ReduceRef)->Name("reduce_1024_mod_512/ref");
BENCHMARK(SquareQuor)->Name("square_512/quor");
BENCHMARK(SquareRef)->Name("square_512/ref");
BENCHMARK(MulQuor)->Name("mul_512/quor");
BENCHMARK(MulRef)->Name("mul_512/ref");

QUOR_BENCH_MAIN();
