// Exponentiation, signing and verification beside GMP's mpz_powm with the
// same sizes (512-bit modulus, 256-bit exponent): a signature costs one
// powm, a verification two. The component rows time the pieces of one
// exponentiation step beside GMP's low-level counterparts: a 512-bit
// square and product (mpn_sqr, mpn_mul_n) and the reduction of a 1024-bit
// product modulo p (mpn_tdiv_qr, GMP's schoolbook division, which also
// writes the quotient).

#include <gmp.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "bench/ratio_reporter.h"
#include "crypto/crypto.h"

using namespace quor::crypto;

namespace {

const char kP[] =
    "EE8172AE8996608FB69359B89EB82A69854510E2977A4D63BC97322CE5DC3386"
    "EA0A12B343E9190F23177539845839786BB0C345D165976EF2195EC9B1C379E3";
const char kQ[] = "98915E7EC8265EDFCDA31E88F24809DDB064BDC7285DD50D7289F0AC6F49DD2D";
const char kA[] =
    "9E96031500C8774A869582D4AFDE2127AFAD2538B4B6270A6F7C8837B50D50F2"
    "06755984A49E509304D648BE2AB5AAB18EBE2CD46AC3D8495B142AA6CE23E21C";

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

void ModExpQuor(benchmark::State& state) {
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

void ModExpRef(benchmark::State& state) {
    Fixture& f = Data();
    for (auto _ : state) {
        mpz_powm(f.out, f.base, f.exponent, f.gp);
        benchmark::DoNotOptimize(f.out);
    }
}

void SignQuor(benchmark::State& state) {
    Fixture& f = Data();
    for (auto _ : state) {
        Gost94Sign(f.signature, f.digest, f.x, &f.params);
        benchmark::DoNotOptimize(f.signature);
    }
}

// One powm with a fresh 256-bit exponent, as a signature's a^k mod p.
void SignRef(benchmark::State& state) {
    Fixture& f = Data();
    for (auto _ : state) {
        mpz_powm(f.out, f.ga, f.exponent, f.gp);
        benchmark::DoNotOptimize(f.out);
    }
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

void VerifyRef(benchmark::State& state) {
    Fixture& f = Data();
    for (auto _ : state) {
        mpz_powm(f.out, f.ga, f.exponent, f.gp);
        mpz_powm(f.out, f.base, f.exponent2, f.gp);
        benchmark::DoNotOptimize(f.out);
    }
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
BENCHMARK(SignQuor)->Name("gost94_sign/quor");
BENCHMARK(SignRef)->Name("gost94_sign/ref");
BENCHMARK(VerifyQuor)->Name("gost94_verify/quor");
BENCHMARK(VerifyRef)->Name("gost94_verify/ref");
BENCHMARK(ReduceQuor)->Name("reduce_1024_mod_512/quor");
BENCHMARK(ReduceRef)->Name("reduce_1024_mod_512/ref");
BENCHMARK(SquareQuor)->Name("square_512/quor");
BENCHMARK(SquareRef)->Name("square_512/ref");
BENCHMARK(MulQuor)->Name("mul_512/quor");
BENCHMARK(MulRef)->Name("mul_512/ref");

QUOR_BENCH_MAIN();
