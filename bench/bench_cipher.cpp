// GOST 28147-89 and GOST R 34.11-94 throughput beside libgcrypt, on the same
// 64 KiB buffer in the same run: simple replacement against ECB, the gamma
// modes against CFB encryption, decryption with feedback against CFB
// decryption. Both sides use the test S-box of
// GOST R 34.11-94 (libgcrypt: "1.2.643.2.2.30.0").
#include <gcrypt.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/ratio_reporter.h"
#include "crypto/crypto.h"

namespace {

using namespace quor::crypto;

constexpr size_t kBufferSize = 64 * 1024;
constexpr char kTestSboxOid[] = "1.2.643.2.2.30.0";

struct Fixture {
    Gost89Table table;
    uint8_t key[32];
    uint8_t iv[8];
    std::vector<uint8_t> buffer;

    Fixture() : buffer(kBufferSize) {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        Gost89ExpandSbox(&table, kBuiltinSbox);
        for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x5A ^ (i * 29));
        for (int i = 0; i < 8; ++i) iv[i] = static_cast<uint8_t>(i * 17 + 3);
        for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 131 + 7);
    }
};

Fixture& Data() {
    static Fixture f;
    return f;
}

gcry_cipher_hd_t OpenGcrypt(int mode) {
    Fixture& f = Data();
    gcry_cipher_hd_t h = nullptr;
    gcry_cipher_open(&h, GCRY_CIPHER_GOST28147, mode, 0);
    gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(kTestSboxOid), 0);
    gcry_cipher_setkey(h, f.key, sizeof f.key);
    if (mode != GCRY_CIPHER_MODE_ECB) gcry_cipher_setiv(h, f.iv, sizeof f.iv);
    return h;
}

void Finish(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferSize);
}

// The module's buffer calls over the whole buffer, as libgcrypt gets it.
template <void (*Blocks)(uint8_t*, uint32_t, const Gost89Ctx*)>
void BM_ReplaceQuor(benchmark::State& state) {
    Fixture& f = Data();
    Gost89Ctx ctx;
    Gost89SetKey(f.key, nullptr, &ctx, &f.table);
    for (auto _ : state) {
        Blocks(f.buffer.data(), kBufferSize / 8, &ctx);
        benchmark::DoNotOptimize(f.buffer.data());
    }
    Finish(state);
}

template <int Mode, bool Decrypt>
void BM_Ref(benchmark::State& state) {
    Fixture& f = Data();
    gcry_cipher_hd_t h = OpenGcrypt(Mode);
    for (auto _ : state) {
        if (Mode != GCRY_CIPHER_MODE_ECB) gcry_cipher_setiv(h, f.iv, sizeof f.iv);
        if (Decrypt) gcry_cipher_decrypt(h, f.buffer.data(), kBufferSize, nullptr, 0);
        else gcry_cipher_encrypt(h, f.buffer.data(), kBufferSize, nullptr, 0);
        benchmark::DoNotOptimize(f.buffer.data());
    }
    gcry_cipher_close(h);
    Finish(state);
}

template <void (*Blocks)(uint8_t*, uint32_t, Gost89Ctx*)>
void BM_StreamQuor(benchmark::State& state) {
    Fixture& f = Data();
    Gost89Ctx ctx;
    for (auto _ : state) {
        Gost89SetKey(f.key, f.iv, &ctx, &f.table);
        Blocks(f.buffer.data(), kBufferSize / 8, &ctx);
        benchmark::DoNotOptimize(f.buffer.data());
    }
    Finish(state);
}

// The buffer call on four lanes at a time only (no AVX2), for comparison.
void BM_EcbScalar(benchmark::State& state) {
    Gost89TestNoAvx2(true);
    BM_ReplaceQuor<Gost89EncryptBlocks>(state);
    Gost89TestNoAvx2(false);
}

// One call per block, as the one-block interface is used.
void BM_EcbOneBlock(benchmark::State& state) {
    Fixture& f = Data();
    Gost89Ctx ctx;
    Gost89SetKey(f.key, nullptr, &ctx, &f.table);
    for (auto _ : state) {
        for (size_t i = 0; i < kBufferSize; i += 8) Gost89EncryptBlock(&f.buffer[i], &ctx);
        benchmark::DoNotOptimize(f.buffer.data());
    }
    Finish(state);
}

// One block through the rounds, each call on the one before's result (the
// latency the chained gamma, encryption with feedback and the generator
// see), in one form: 0 portable, 1 SSSE3, 2 AVX-512 VBMI. Time per block
// over 32 is the time of one round.
void BM_RoundsForm(benchmark::State& state) {
    if (!Gost89TestForm(static_cast<int>(state.range(0)))) {
        state.SkipWithError("the processor lacks this form");
        return;
    }
    Fixture& f = Data();
    Gost89Ctx ctx;
    Gost89SetKey(f.key, nullptr, &ctx, &f.table);
    {
        const Gost89Rounds rounds(&ctx);
        uint32_t n1[4] = {1}, n2[4] = {2};
        for (auto _ : state) {
            rounds.Run(n1, n2, 1, false);
            benchmark::DoNotOptimize(n1);
        }
    }
    Gost89TestForm(-1);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_HashQuor(benchmark::State& state) {
    Fixture& f = Data();
    const uint8_t startVector[32] = {};
    GostHashState st;
    uint8_t digest[32];
    for (auto _ : state) {
        GostHashStart(startVector, &f.table, &st);
        GostHashUpdate(f.buffer.data(), kBufferSize, &st);
        GostHashFinish(digest, &st);
        benchmark::DoNotOptimize(digest);
    }
    Finish(state);
}

void BM_HashRef(benchmark::State& state) {
    Fixture& f = Data();
    uint8_t digest[32];
    for (auto _ : state) {
        gcry_md_hash_buffer(GCRY_MD_GOSTR3411_94, digest, f.buffer.data(), kBufferSize);
        benchmark::DoNotOptimize(digest);
    }
    Finish(state);
}

void BM_XorMd4Quor(benchmark::State& state) {
    Fixture& f = Data();
    uint8_t digest[16];
    for (auto _ : state) {
        XorMd4Digest(digest, f.buffer.data(), kBufferSize);
        benchmark::DoNotOptimize(digest);
    }
    Finish(state);
}

}  // namespace

BENCHMARK(BM_ReplaceQuor<Gost89EncryptBlocks>)->Name("gost89_ecb_64k/quor");
BENCHMARK(BM_Ref<GCRY_CIPHER_MODE_ECB, false>)->Name("gost89_ecb_64k/ref");
BENCHMARK(BM_ReplaceQuor<Gost89DecryptBlocks>)->Name("gost89_ecb_decrypt_64k/quor");
BENCHMARK(BM_Ref<GCRY_CIPHER_MODE_ECB, true>)->Name("gost89_ecb_decrypt_64k/ref");
BENCHMARK(BM_StreamQuor<Gost89GammaBlocks>)->Name("gost89_gamma_64k_vs_cfb/quor");
BENCHMARK(BM_Ref<GCRY_CIPHER_MODE_CFB, false>)->Name("gost89_gamma_64k_vs_cfb/ref");
BENCHMARK(BM_StreamQuor<Gost89CfbDecryptBlocks>)->Name("gost89_cfb_decrypt_64k/quor");
BENCHMARK(BM_Ref<GCRY_CIPHER_MODE_CFB, true>)->Name("gost89_cfb_decrypt_64k/ref");
BENCHMARK(BM_StreamQuor<Gost89GammaChainedBlocks>)->Name("gost89_gamma_chained_64k_vs_cfb/quor");
BENCHMARK(BM_Ref<GCRY_CIPHER_MODE_CFB, false>)->Name("gost89_gamma_chained_64k_vs_cfb/ref");
BENCHMARK(BM_StreamQuor<Gost89CfbEncryptBlocks>)->Name("gost89_cfb_64k/quor");
BENCHMARK(BM_Ref<GCRY_CIPHER_MODE_CFB, false>)->Name("gost89_cfb_64k/ref");
BENCHMARK(BM_EcbScalar)->Name("gost89_ecb_64k_scalar_lanes");
BENCHMARK(BM_EcbOneBlock)->Name("gost89_ecb_64k_one_call_per_block");
BENCHMARK(BM_RoundsForm)->Name("gost89_one_block_form")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_HashQuor)->Name("gostr3411_94_64k/quor");
BENCHMARK(BM_HashRef)->Name("gostr3411_94_64k/ref");
// No library offers XOR-MD4; its throughput is shown on its own.
BENCHMARK(BM_XorMd4Quor)->Name("xormd4_64k");

QUOR_BENCH_MAIN();
