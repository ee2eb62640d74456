// Document protection through the exports beside the same steps on GMP and
// libgcrypt, in one run on one key directory:
//   sign, verify        a block over a hashed 1 KiB document: the header
//                       hashed after a copy of the state, then the signature
//                       (mpz_powm, and mpz_powm_sec, whose time does not
//                       follow the nonce as the module's does not) or its
//                       check (two mpz_powm);
//   encrypt_<size>      a whole stream under a fresh temporary key: the
//                       recipient's certificate checked, the shared key, the
//                       key material wrapped, the data encrypted (CFB);
//   decrypt_<size>      the block opened (shared key, unwrap), the data
//                       decrypted (CFB decryption);
//   gamma_1MiB, ungamma_1MiB   the steps alone against CFB on a set key;
//   ensign_1000B        QuorEnsign over a 1000-byte document (start, steps,
//                       block) against libgcrypt's digest and the GMP steps;
//   hash_1MiB_steps_of_N   QuorStart and QuorStep in steps of N bytes, the
//                       road signing takes, against libgcrypt's GOST
//                       R 34.11-94 written in the same steps.
// The network hashes from zero so that libgcrypt's GOST R 34.11-94 is the
// same hash. Successful operations are masked out of the operations log:
// the rows measure the cryptography, not the log's table writes.
#include <gcrypt.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "authority/authority.h"
#include "bench/ratio_reporter.h"
#include "crypto/crypto.h"
#include "frame/frame.h"
#include "tests/support/gost_reference.h"

namespace {

using namespace quor;
namespace ref = quor::test::ref;

uint16_t DaysFromToday(int days) {
    return frame::DateFromDayNumber(frame::DayNumber(frame::TodayPacked()) + days);
}

std::string TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quor-bench-XXXXXX").string();
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

authority::NetworkSetup ZeroStart() {
    authority::NetworkSetup s;
    s.zeroStartVector = true;
    return s;
}

struct Station {
    Station()
        : dir(TempDir()),
          net(dir, ZeroStart()),
          root(net.Root(DaysFromToday(-2000), frame::kOpenEnd)),
          ca(net.NetworkAuthority(root, DaysFromToday(-1000), frame::kOpenEnd)),
          alice(net.User("AB000001", ca, DaysFromToday(-100), DaysFromToday(300))),
          bob(net.User("AB000002", ca, DaysFromToday(-100), DaysFromToday(300))),
          group(net.Config()) {
        QuorOpen(net.ConfigPath().c_str(), dir.c_str(), &ctx);
        Load(0, alice);
        Load(1, bob);
        ctx.logEventMask = 0x3FF;
        doc.resize(1024);
        for (size_t i = 0; i < doc.size(); ++i) doc[i] = static_cast<uint8_t>(i * 37 + 1);
        QuorStart(&hash, &ctx);
        QuorStep(doc.data(), static_cast<uint32_t>(doc.size()), &hash, &ctx);
        gcry_md_open(&refHash, GCRY_MD_GOSTR3411_94, 0);
        gcry_md_write(refHash, doc.data(), doc.size());
    }
    ~Station() {
        gcry_md_close(refHash);
        QuorClose(&ctx);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void Load(int slot, const authority::Issued& user) {
        LoadedKey& k = ctx.loadedKeys[slot];
        k.validFrom = user.record.validFrom;
        k.validTo = user.record.validTo;
        k.certNo = user.record.certNo;
        std::memcpy(k.keyName, user.record.keyName, 8);
        std::memcpy(k.secretKey, user.key.secret, 32);
        ctx.authorityFrom = ca.record.validFrom;
        ctx.authorityTo = ca.record.validTo;
    }
    // The reference digest of the document followed by a block header.
    ref::B32 RefDigest(const SignBlock& b) {
        gcry_md_hd_t h = nullptr;
        gcry_md_copy(&h, refHash);
        gcry_md_write(h, &b, 24);
        ref::B32 d;
        std::memcpy(d.data(), gcry_md_read(h, GCRY_MD_GOSTR3411_94), 32);
        gcry_md_close(h);
        return d;
    }

    std::string dir;
    authority::Network net;
    authority::Issued root, ca, alice, bob;
    ref::Group group;
    QuorContext ctx{};
    std::vector<uint8_t> doc;
    GostHashState hash;
    gcry_md_hd_t refHash = nullptr;
    std::mt19937_64 rng{3410};
};

void Bytes(benchmark::State& state, size_t n) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

Station& St() {
    ref::InitGcrypt();
    static Station s;
    return s;
}

void BM_SignQuor(benchmark::State& state) {
    Station& s = St();
    SignBlock b{};
    for (auto _ : state) {
        if (QuorEnsignGet(&b, nullptr, s.alice.record.keyName, &s.hash, &s.ctx) != 0) state.SkipWithError("sign");
        benchmark::DoNotOptimize(b);
    }
}

// The block header and the secret key the reference signs with.
struct RefSigner {
    explicit RefSigner(const Station& s) {
        b.networkId = s.ctx.networkId;
        b.signerCertNo = s.alice.record.certNo;
        std::memcpy(x.data(), s.alice.key.secret, 32);
    }
    SignBlock b{};
    ref::B32 x;
};

void BM_SignRef(benchmark::State& state, bool constantTime) {
    Station& s = St();
    RefSigner r(s);
    SignBlock& b = r.b;
    const ref::B32& x = r.x;
    for (auto _ : state) {
        ++b.stamp;
        const auto sig = ref::Sign(s.group, s.RefDigest(b), x, s.rng, constantTime);
        std::memcpy(b.signature, sig.data(), 64);
        benchmark::DoNotOptimize(b);
    }
}

void BM_EnsignQuor(benchmark::State& state) {
    Station& s = St();
    SignBlock b{};
    GostHashState hash;
    for (auto _ : state) {
        if (QuorEnsign(&b, s.doc.data(), 1000, nullptr, s.alice.record.keyName, &hash, &s.ctx) != 0)
            state.SkipWithError("ensign");
        benchmark::DoNotOptimize(b);
    }
}

void BM_EnsignRef(benchmark::State& state) {
    Station& s = St();
    RefSigner r(s);
    SignBlock& b = r.b;
    const ref::B32& x = r.x;
    for (auto _ : state) {
        ++b.stamp;
        gcry_md_hd_t h = nullptr;
        gcry_md_open(&h, GCRY_MD_GOSTR3411_94, 0);
        gcry_md_write(h, s.doc.data(), 1000);
        gcry_md_write(h, &b, 24);
        ref::B32 d;
        std::memcpy(d.data(), gcry_md_read(h, GCRY_MD_GOSTR3411_94), 32);
        gcry_md_close(h);
        const auto sig = ref::Sign(s.group, d, x, s.rng, false);
        std::memcpy(b.signature, sig.data(), 64);
        benchmark::DoNotOptimize(b);
    }
}

void BM_HashQuor(benchmark::State& state, uint32_t piece) {
    Station& s = St();
    std::vector<uint8_t> data(1 << 20, 0x42);
    GostHashState hash;
    for (auto _ : state) {
        QuorStart(&hash, &s.ctx);
        for (uint32_t at = 0; at < data.size(); at += piece) QuorStep(data.data() + at, piece, &hash, &s.ctx);
        benchmark::DoNotOptimize(hash);
    }
    Bytes(state, data.size());
}

void BM_HashRef(benchmark::State& state, uint32_t piece) {
    std::vector<uint8_t> data(1 << 20, 0x42);
    for (auto _ : state) {
        gcry_md_hd_t h = nullptr;
        gcry_md_open(&h, GCRY_MD_GOSTR3411_94, 0);
        for (uint32_t at = 0; at < data.size(); at += piece) gcry_md_write(h, data.data() + at, piece);
        benchmark::DoNotOptimize(gcry_md_read(h, GCRY_MD_GOSTR3411_94));
        gcry_md_close(h);
    }
    Bytes(state, data.size());
}

SignBlock SignedBlock() {
    Station& s = St();
    SignBlock b{};
    QuorEnsignGet(&b, nullptr, s.alice.record.keyName, &s.hash, &s.ctx);
    return b;
}

void BM_VerifyQuor(benchmark::State& state) {
    Station& s = St();
    const SignBlock b = SignedBlock();
    for (auto _ : state) {
        if (QuorCheckGet(&b, nullptr, nullptr, nullptr, &s.hash, &s.ctx) != 0) state.SkipWithError("verify");
    }
}

void BM_VerifyRef(benchmark::State& state) {
    Station& s = St();
    const SignBlock b = SignedBlock();
    for (auto _ : state) {
        if (!ref::Verify(s.group, b.signature, s.RefDigest(b), s.alice.record.publicKey))
            state.SkipWithError("verify");
    }
}

void BM_EncryptQuor(benchmark::State& state, size_t n) {
    Station& s = St();
    std::vector<uint8_t> data(n, 0x5A);
    uint8_t block[68];
    QuorCipherState cs;
    for (auto _ : state) {
        if (QuorCrypt(block, data.data(), static_cast<uint32_t>(n), s.bob.record.keyName,
                      s.alice.record.keyName, &cs, &s.ctx) != 0) {
            state.SkipWithError("encrypt");
        }
    }
    Bytes(state, n);
}

// The same steps: the recipient's certificate checked against the
// authority's key, the shared key, the material wrapped, CFB over the data.
void BM_EncryptRef(benchmark::State& state, size_t n) {
    Station& s = St();
    std::vector<uint8_t> data(n, 0x5A);
    const CrtRecord& cert = s.bob.record;
    uint8_t material[40] = {1, 2, 3};
    gcry_cipher_hd_t h = nullptr;
    gcry_cipher_open(&h, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_CFB, 0);
    gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>("1.2.643.2.2.30.0"), 0);
    for (auto _ : state) {
        const ref::B32 d = ref::Hash(&cert, sizeof cert - 66);
        if (!ref::Verify(s.group, cert.issuer.signature, d, s.ca.record.publicKey)) state.SkipWithError("cert");
        gcry_randomize(material, sizeof material, GCRY_STRONG_RANDOM);
        const auto shared = ref::SharedKey(s.group, cert.publicKey, s.alice.key.secret);
        uint8_t wrapped[40];
        std::memcpy(wrapped, material, 40);
        ref::Cipher(shared.data(), GCRY_CIPHER_MODE_ECB).Encrypt(wrapped, 40);
        gcry_cipher_setkey(h, material, 32);
        gcry_cipher_setiv(h, material + 32, 8);
        gcry_cipher_encrypt(h, data.data(), n, nullptr, 0);
        benchmark::DoNotOptimize(wrapped);
    }
    gcry_cipher_close(h);
    Bytes(state, n);
}

void BM_DecryptQuor(benchmark::State& state, size_t n) {
    Station& s = St();
    std::vector<uint8_t> data(n, 0x5A);
    uint8_t block[68];
    QuorCipherState cs;
    QuorCrypt(block, data.data(), static_cast<uint32_t>(n), s.bob.record.keyName, s.alice.record.keyName,
              &cs, &s.ctx);
    for (auto _ : state) {
        if (QuorDecrypt(block, data.data(), static_cast<uint32_t>(n), &cs, &s.ctx) != 0)
            state.SkipWithError("decrypt");
    }
    Bytes(state, n);
}

void BM_DecryptRef(benchmark::State& state, size_t n) {
    Station& s = St();
    std::vector<uint8_t> data(n, 0x5A);
    uint8_t wrapped[40] = {9, 8, 7};
    gcry_cipher_hd_t h = nullptr;
    gcry_cipher_open(&h, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_CFB, 0);
    gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>("1.2.643.2.2.30.0"), 0);
    for (auto _ : state) {
        const auto shared = ref::SharedKey(s.group, s.alice.record.publicKey, s.bob.key.secret);
        uint8_t material[40];
        std::memcpy(material, wrapped, 40);
        ref::Cipher(shared.data(), GCRY_CIPHER_MODE_ECB).Decrypt(material, 40);
        gcry_cipher_setkey(h, material, 32);
        gcry_cipher_setiv(h, material + 32, 8);
        gcry_cipher_decrypt(h, data.data(), n, nullptr, 0);
    }
    gcry_cipher_close(h);
    Bytes(state, n);
}

constexpr size_t kMiB = 1 << 20;

void BM_GammaQuor(benchmark::State& state, bool decrypt) {
    Station& s = St();
    std::vector<uint8_t> data(kMiB, 0x33);
    QuorCipherState cs;
    uint8_t block[68];
    QuorCrypt(block, data.data(), 8, s.bob.record.keyName, s.alice.record.keyName, &cs, &s.ctx);
    // Decryption runs on a state its start keyed: the chained gamma.
    if (decrypt) QuorDecryptStart(block, &cs, &s.ctx);
    for (auto _ : state) {
        if (decrypt) QuorDecryptStep(data.data(), kMiB, &cs, &s.ctx);
        else QuorCryptStep(data.data(), kMiB, &cs, &s.ctx);
    }
    Bytes(state, kMiB);
}

void BM_GammaRef(benchmark::State& state, bool decrypt) {
    std::vector<uint8_t> data(kMiB, 0x33);
    const uint8_t key[32] = {5, 6, 7}, iv[8] = {1};
    gcry_cipher_hd_t h = nullptr;
    gcry_cipher_open(&h, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_CFB, 0);
    gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>("1.2.643.2.2.30.0"), 0);
    gcry_cipher_setkey(h, key, 32);
    gcry_cipher_setiv(h, iv, 8);
    for (auto _ : state) {
        if (decrypt) gcry_cipher_decrypt(h, data.data(), kMiB, nullptr, 0);
        else gcry_cipher_encrypt(h, data.data(), kMiB, nullptr, 0);
    }
    gcry_cipher_close(h);
    Bytes(state, kMiB);
}

const bool registered = [] {
    benchmark::RegisterBenchmark("sign/quor", BM_SignQuor);
    benchmark::RegisterBenchmark("sign/ref", BM_SignRef, false);
    benchmark::RegisterBenchmark("sign/ref_powm_sec", BM_SignRef, true);
    benchmark::RegisterBenchmark("ensign_1000B/quor", BM_EnsignQuor);
    benchmark::RegisterBenchmark("ensign_1000B/ref", BM_EnsignRef);
    for (uint32_t piece : {1u << 20, 4096u, 512u}) {
        const std::string name = "hash_1MiB_steps_of_" + std::to_string(piece);
        benchmark::RegisterBenchmark((name + "/quor").c_str(), BM_HashQuor, piece);
        benchmark::RegisterBenchmark((name + "/ref").c_str(), BM_HashRef, piece);
    }
    benchmark::RegisterBenchmark("verify/quor", BM_VerifyQuor);
    benchmark::RegisterBenchmark("verify/ref", BM_VerifyRef);
    for (size_t kib : {4, 64, 1024}) {
        const std::string size = std::to_string(kib) + "KiB";
        benchmark::RegisterBenchmark(("encrypt_" + size + "/quor").c_str(), BM_EncryptQuor, kib * 1024);
        benchmark::RegisterBenchmark(("encrypt_" + size + "/ref").c_str(), BM_EncryptRef, kib * 1024);
        benchmark::RegisterBenchmark(("decrypt_" + size + "/quor").c_str(), BM_DecryptQuor, kib * 1024);
        benchmark::RegisterBenchmark(("decrypt_" + size + "/ref").c_str(), BM_DecryptRef, kib * 1024);
    }
    benchmark::RegisterBenchmark("gamma_1MiB/quor", BM_GammaQuor, false);
    benchmark::RegisterBenchmark("gamma_1MiB/ref", BM_GammaRef, false);
    benchmark::RegisterBenchmark("ungamma_1MiB/quor", BM_GammaQuor, true);
    benchmark::RegisterBenchmark("ungamma_1MiB/ref", BM_GammaRef, true);
    return true;
}();

}  // namespace

QUOR_BENCH_MAIN();
