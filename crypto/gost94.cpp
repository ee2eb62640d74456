// GOST R 34.10-94 over the prepared domain parameters: public keys,
// signatures of 32-byte digests, their verification, and the key two key
// holders share. Byte forms are little-endian numbers; every copy of a
// secret (x, k) and every product or power made from one is wiped before
// returning.

#include <cstring>

#include "crypto/crypto.h"

namespace quor::crypto {
namespace {

using platform::Wipe;

// The targets are little-endian: the byte image of a number is its words.
void Load(uint32_t* w, const uint8_t* bytes, uint32_t n) { std::memcpy(w, bytes, 4 * n); }
void Store(uint8_t* bytes, const uint32_t* w, uint32_t n) { std::memcpy(bytes, w, 4 * n); }

// Prepared numbers are followed by their three companion words; the record
// keeps them adjacent, and these views reach them through the first word.
const uint32_t* PrimeP(const Gost94Params* gp) { return &gp->p[0]; }
const uint32_t* PrimeQ(const Gost94Params* gp) { return &gp->q[0]; }
const uint32_t* QMinus2(const Gost94Params* gp) { return &gp->qMinus2[0]; }

// out = base^e mod p over 16 words, e of 8 words, in time independent of
// base and e.
void PowModP(uint32_t out[16], const uint32_t base[16], const uint32_t e[8],
             const Gost94Params* gp) {
    BnCopy(out, base, 16);
    BnModExpSecret(out, e, 8, PrimeP(gp), 16);
}

// out = x mod q for a secret x of 16 words below q x 2^256, in time
// independent of x.
void SecretModQ(uint32_t out[8], const uint32_t x[16], const Gost94Params* gp) {
    BnReduceSecret(out, x, PrimeQ(gp), 8);
}

// Reduces an n-word value modulo q into out (8 words); work has n + 1 words.
void ModQ(uint32_t out[8], uint32_t* work, uint32_t n, const Gost94Params* gp) {
    BnReduce(work, PrimeQ(gp), n, 8);
    BnCopy(out, work, 8);
}

// out = a x b mod q for 8-word a and b.
void MulModQ(uint32_t out[8], const uint32_t a[8], const uint32_t b[8], const Gost94Params* gp) {
    uint32_t t[16 + 1];
    BnCopy(t, a, 8);
    BnMul(t, b, 8);
    ModQ(out, t, 16, gp);
    Wipe(t, sizeof(t));
}

// Whether a number is zero, from every word alike: a walk that stops at the
// first nonzero word would show how many top words of a secret are zero.
bool IsZero(const uint32_t* a, uint32_t n) {
    uint32_t any = 0;
    for (uint32_t i = 0; i < n; ++i) any |= a[i];
    return any == 0;
}

// Draws of a secret, and of a signature's k, before the parameters are
// taken for unable to yield one. With sound parameters a draw is repeated
// with a probability near 2^-254, so the bound is never met; with q = 1 or
// a = 0 every draw is repeated, and the bound ends what would never end.
constexpr uint32_t kMaxDraws = 64;

// k uniform in [1, q-1]: 64 random bits more than q has (40 bytes for a
// 256-bit q), reduced modulo q, leave a bias below 2^-64; zero is drawn
// again, at most kMaxDraws times in all (false, k zero).
bool DrawSecret(uint32_t k[8], const Gost94Params* gp) {
    const uint32_t bits = BnBitLength(PrimeQ(gp), 8) + 64;
    uint32_t drawn[16];
    bool found = false;
    for (uint32_t draw = 0; draw < kMaxDraws && !found; ++draw) {
        BnZero(drawn, 16);
        RngRandom(drawn, 20);   // 40 bytes
        for (uint32_t i = 0; i < 10; ++i) {
            if (32 * i >= bits) drawn[i] = 0;
            else if (32 * i + 32 > bits) drawn[i] &= (1u << (bits & 31)) - 1;
        }
        BnZero(k, 8);
        SecretModQ(k, drawn, gp);
        found = !IsZero(k, 8);
    }
    Wipe(drawn, sizeof(drawn));
    return found;
}

}  // namespace

void Gost94PrepareParams(const uint8_t p[64], const uint8_t q[32], const uint8_t a[64],
                         Gost94Params* params) {
    uint32_t m[16 + 3];
    Load(m, p, 16);
    BnPrepareModulus(m, 16);
    BnCopy(params->p, m, 16);
    BnCopy(params->pAux, m + 16, 3);

    Load(params->a, a, 16);
    BnZero(params->spare, 3);

    Load(m, q, 8);
    BnPrepareModulus(m, 8);
    BnCopy(params->q, m, 8);
    BnCopy(params->qAux, m + 8, 3);

    Load(m, q, 8);
    BnDecrement(m, 8);
    BnDecrement(m, 8);
    BnPrepareExponent(m, 8);
    BnCopy(params->qMinus2, m, 8);
    BnCopy(params->qMinus2Aux, m + 8, 3);
}

bool Gost94ParamsSound(const uint8_t p[64], const uint8_t q[32], const uint8_t a[64]) {
    Gost94Params gp;
    Gost94PrepareParams(p, q, a, &gp);
    const uint32_t pBits = BnBitLength(gp.p, 16);
    const uint32_t qBits = BnBitLength(gp.q, 8);
    if ((gp.p[0] & 1) == 0 || pBits < 509 || (gp.q[0] & 1) == 0 || qBits < 255) return false;
    uint32_t one[16];
    BnSetWord(one, 1, 16);
    if (BnCompare(gp.a, one, 16) <= 0 || BnCompare(gp.a, gp.p, 16) >= 0) return false;

    uint32_t t[16 + 1];   // q divides p - 1
    BnCopy(t, gp.p, 16);
    BnDecrement(t, 16);
    BnReduce(t, PrimeQ(&gp), 16, 8);
    if (!IsZero(t, 8)) return false;

    PowModP(t, gp.a, gp.q, &gp);   // a has order q: a^q = 1 mod p (the windowed walk is the faster)
    return BnCompare(t, one, 16) == 0;
}

void Gost94GetParams(uint8_t p[64], uint8_t q[32], uint8_t a[64], const Gost94Params* params) {
    Store(p, params->p, 16);
    Store(q, params->q, 8);
    Store(a, params->a, 16);
}

bool Gost94RandomSecret(uint8_t secret[32], const Gost94Params* params) {
    uint32_t k[8];
    const bool drawn = DrawSecret(k, params);
    Store(secret, k, 8);
    Wipe(k, sizeof(k));
    return drawn;
}

void Gost94PublicKey(uint8_t x[32], uint8_t y[64], const Gost94Params* params) {
    uint32_t wide[16] = {};
    uint32_t xs[8];
    uint32_t power[16];
    Load(wide, x, 8);
    SecretModQ(xs, wide, params);
    if (IsZero(xs, 8)) BnSetWord(xs, 1, 8);
    PowModP(power, params->a, xs, params);
    Store(y, power, 16);
    Store(x, xs, 8);
    Wipe(wide, sizeof(wide));
    Wipe(xs, sizeof(xs));
    Wipe(power, sizeof(power));
}

bool Gost94Sign(uint8_t signature[64], const uint8_t digest[32], const uint8_t x[32],
                const Gost94Params* params) {
    uint32_t e[8 + 1];
    uint32_t k[8];
    uint32_t xs[8];
    uint32_t r[16 + 1];
    uint32_t t[16];
    uint32_t ke[16];
    uint32_t s[8];

    // e mod q in place of e: s is reduced modulo q in the end, so it is the
    // same signature, and a multiple of q (zero included) becomes 1.
    Load(e, digest, 8);
    ModQ(e, e, 8, params);
    if (IsZero(e, 8)) BnSetWord(e, 1, 8);
    Load(xs, x, 8);

    bool made = false;
    for (uint32_t draw = 0; draw < kMaxDraws && !made; ++draw) {
        if (!DrawSecret(k, params)) break;
        PowModP(r, params->a, k, params);
        ModQ(r, r, 16, params);
        if (IsZero(r, 8)) continue;

        // s = (x r + k e) mod q in two secret reductions: (x r mod q) + k e
        // stays below q x 2^256.
        BnProduct(t, xs, r, 8);
        SecretModQ(s, t, params);
        BnProduct(ke, k, e, 8);
        BnZero(t, 16);
        BnCopy(t, s, 8);
        BnAdd(t, ke, 16);
        SecretModQ(s, t, params);
        made = !IsZero(s, 8);
    }
    if (made) {
        Store(signature, r, 8);
        Store(signature + 32, s, 8);
    } else {
        std::memset(signature, 0, 64);
    }

    Wipe(k, sizeof(k));
    Wipe(xs, sizeof(xs));
    Wipe(r, sizeof(r));
    Wipe(t, sizeof(t));
    Wipe(ke, sizeof(ke));
    Wipe(s, sizeof(s));
    Wipe(e, sizeof(e));
    return made;
}

int32_t Gost94Verify(const uint8_t signature[64], const uint8_t digest[32], const uint8_t y[64],
                     const Gost94Params* params) {
    uint32_t r[8], s[8];
    Load(r, signature, 8);
    Load(s, signature + 32, 8);
    const uint32_t* q = params->q;
    if (IsZero(s, 8) || BnCompare(s, q, 8) >= 0 || IsZero(r, 8) || BnCompare(r, q, 8) >= 0)
        return -1;

    uint32_t v[8 + 1];
    Load(v, digest, 8);
    ModQ(v, v, 8, params);
    if (IsZero(v, 8)) BnSetWord(v, 1, 8);
    BnModExpSecret(v, QMinus2(params), 8, PrimeQ(params), 8);   // v = e^-1 mod q

    uint32_t z1[8], z2[8], qr[8];
    BnCopy(qr, q, 8);
    BnSub(qr, r, 8);
    MulModQ(z2, qr, v, params);
    MulModQ(z1, s, v, params);

    uint32_t ys[16], u[16 + 1];
    Load(ys, y, 16);
    BnModExpDual(u, params->a, z1, ys, z2, 8, PrimeP(params), 16);   // a^z1 y^z2 mod p
    BnReduce(u, PrimeQ(params), 16, 8);
    const int32_t result = BnCompare(r, u, 8);

    Wipe(v, sizeof(v));
    Wipe(z1, sizeof(z1));
    Wipe(z2, sizeof(z2));
    Wipe(u, sizeof(u));
    return result;
}

void Gost94SharedKey(uint8_t key[32], const uint8_t y[64], const uint8_t x[32],
                     const Gost94Params* params) {
    uint32_t xs[8];
    uint32_t power[16];
    uint32_t ys[16];
    Load(xs, x, 8);
    Load(ys, y, 16);
    PowModP(power, ys, xs, params);
    Store(key, power, 8);
    Wipe(xs, sizeof(xs));
    Wipe(power, sizeof(power));
}

}  // namespace quor::crypto
