// An independent GOST toolkit for differential tests and benchmarks:
// GOST R 34.11-94 from libgcrypt (zero start vector, the test S-box),
// GOST R 34.10-94 signing, verification and the shared key on GMP's
// mpz_powm, and GOST 28147-89 simple replacement from libgcrypt with both
// gamma modes written from their definitions on libgcrypt's block function.
// Numbers are little-endian byte strings, as the module keeps them.
#pragma once

#include <gcrypt.h>
#include <gmp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "quor32.h"

namespace quor::test::ref {

using B32 = std::array<uint8_t, 32>;
using B64 = std::array<uint8_t, 64>;

inline void InitGcrypt() {
    static const bool done = [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)done;
}

struct Mpz {
    mpz_t v;
    Mpz() { mpz_init(v); }
    Mpz(const uint8_t* bytes, size_t n) : Mpz() { mpz_import(v, n, -1, 1, 0, 0, bytes); }
    ~Mpz() { mpz_clear(v); }
    Mpz(const Mpz&) = delete;
    Mpz& operator=(const Mpz&) = delete;
    void Export(uint8_t* out, size_t n) const {
        uint8_t tmp[160] = {};
        size_t count = 0;
        mpz_export(tmp, &count, -1, 1, 0, 0, v);
        std::memset(out, 0, n);
        std::memcpy(out, tmp, count < n ? count : n);
    }
};

// The group of a configuration: p, q, a.
struct Group {
    explicit Group(const QuorConfig& cfg) : p(cfg.p, 64), q(cfg.q, 32), a(cfg.a, 64) {}
    Mpz p, q, a;
};

// GOST R 34.11-94 of a non-empty message (libgcrypt's empty message
// differs).
inline B32 Hash(const void* data, size_t n) {
    InitGcrypt();
    B32 d;
    gcry_md_hash_buffer(GCRY_MD_GOSTR3411_94, d.data(), data, n);
    return d;
}

// constantTime: mpz_powm_sec for a^k, whose time does not follow k.
inline B64 Sign(const Group& g, const B32& digest, const B32& x, std::mt19937_64& rng,
                bool constantTime = false) {
    Mpz e(digest.data(), 32), xs(x.data(), 32), k, r, s, t;
    mpz_mod(e.v, e.v, g.q.v);
    if (mpz_sgn(e.v) == 0) mpz_set_ui(e.v, 1);
    B64 sig{};
    for (;;) {
        uint8_t kb[40];
        for (auto& b : kb) b = static_cast<uint8_t>(rng());
        mpz_import(k.v, sizeof kb, -1, 1, 0, 0, kb);
        mpz_mod(k.v, k.v, g.q.v);
        if (mpz_sgn(k.v) == 0) continue;
        if (constantTime) mpz_powm_sec(r.v, g.a.v, k.v, g.p.v);
        else mpz_powm(r.v, g.a.v, k.v, g.p.v);
        mpz_mod(r.v, r.v, g.q.v);
        if (mpz_sgn(r.v) == 0) continue;
        mpz_mul(s.v, xs.v, r.v);
        mpz_mul(t.v, k.v, e.v);
        mpz_add(s.v, s.v, t.v);
        mpz_mod(s.v, s.v, g.q.v);
        if (mpz_sgn(s.v) == 0) continue;
        break;
    }
    r.Export(sig.data(), 32);
    s.Export(sig.data() + 32, 32);
    return sig;
}

inline bool Verify(const Group& g, const uint8_t sig[64], const B32& digest, const uint8_t y[64]) {
    Mpz r(sig, 32), s(sig + 32, 32), e(digest.data(), 32), ys(y, 64), v, z1, z2, u1, u2;
    if (mpz_sgn(r.v) == 0 || mpz_cmp(r.v, g.q.v) >= 0) return false;
    if (mpz_sgn(s.v) == 0 || mpz_cmp(s.v, g.q.v) >= 0) return false;
    mpz_mod(e.v, e.v, g.q.v);
    if (mpz_sgn(e.v) == 0) mpz_set_ui(e.v, 1);
    mpz_invert(v.v, e.v, g.q.v);
    mpz_mul(z1.v, s.v, v.v);
    mpz_mod(z1.v, z1.v, g.q.v);
    mpz_sub(z2.v, g.q.v, r.v);
    mpz_mul(z2.v, z2.v, v.v);
    mpz_mod(z2.v, z2.v, g.q.v);
    mpz_powm(u1.v, g.a.v, z1.v, g.p.v);
    mpz_powm(u2.v, ys.v, z2.v, g.p.v);
    mpz_mul(u1.v, u1.v, u2.v);
    mpz_mod(u1.v, u1.v, g.p.v);
    mpz_mod(u1.v, u1.v, g.q.v);
    return mpz_cmp(u1.v, r.v) == 0;
}

// The low 256 bits of y^x mod p.
inline B32 SharedKey(const Group& g, const uint8_t y[64], const uint8_t x[32]) {
    Mpz ys(y, 64), xs(x, 32), k;
    mpz_powm(k.v, ys.v, xs.v, g.p.v);
    uint8_t full[64];
    k.Export(full, 64);
    B32 out;
    std::memcpy(out.data(), full, 32);
    return out;
}

// libgcrypt GOST 28147-89 with the test S-box of GOST R 34.11-94, which
// the test networks configure for the cipher.
class Cipher {
public:
    Cipher(const uint8_t key[32], int mode) {
        InitGcrypt();
        gcry_cipher_open(&h_, GCRY_CIPHER_GOST28147, mode, 0);
        gcry_cipher_ctl(h_, GCRYCTL_SET_SBOX, const_cast<char*>("1.2.643.2.2.30.0"), 0);
        gcry_cipher_setkey(h_, key, 32);
    }
    ~Cipher() { gcry_cipher_close(h_); }
    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;
    void SetIv(const uint8_t iv[8]) { gcry_cipher_setiv(h_, iv, 8); }
    void Encrypt(void* p, size_t n) { gcry_cipher_encrypt(h_, p, n, nullptr, 0); }
    void Decrypt(void* p, size_t n) { gcry_cipher_decrypt(h_, p, n, nullptr, 0); }

private:
    gcry_cipher_hd_t h_ = nullptr;
};

inline uint32_t Le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The gamma of both counter modes from their definitions: the published
// mode G(i) = E(N(i)), N(0) = E(S), N(i) = N(i-1) + (C2, C1); the chained
// mode feeds each gamma block back as the next register, constants
// swapped. The high word adds modulo 2^32 - 1.
inline std::vector<uint8_t> Gamma(const uint8_t key[32], const uint8_t iv[8], size_t blocks,
                                  bool chained) {
    Cipher c(key, GCRY_CIPHER_MODE_ECB);
    const uint32_t lowConst = chained ? 0x01010104u : 0x01010101u;
    const uint32_t highConst = chained ? 0x01010101u : 0x01010104u;
    uint8_t reg[8];
    std::memcpy(reg, iv, 8);
    c.Encrypt(reg, 8);
    std::vector<uint8_t> gamma;
    gamma.reserve(8 * blocks);
    for (size_t i = 0; i < blocks; ++i) {
        PutLe32(reg, Le32(reg) + lowConst);
        uint64_t high = uint64_t{Le32(reg + 4)} + highConst;
        if (high >= 0x100000000ull) high -= 0xFFFFFFFFull;
        PutLe32(reg + 4, static_cast<uint32_t>(high));
        uint8_t g[8];
        std::memcpy(g, reg, 8);
        c.Encrypt(g, 8);
        if (chained) std::memcpy(reg, g, 8);
        gamma.insert(gamma.end(), g, g + 8);
    }
    return gamma;
}

}  // namespace quor::test::ref
