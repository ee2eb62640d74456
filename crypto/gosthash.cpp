// GOST R 34.11-94 over a caller-owned state: 256-bit blocks, the step
// function built on GOST 28147-89 simple replacement, the length and control
// sums, and a final block that is compressed even for an empty message.
//
// 256-bit numbers are 32-byte little-endian values; message bytes fill a
// block least significant byte first.
#include <bit>
#include <cstring>

#include "crypto/crypto.h"

namespace quor::crypto {
namespace {

// The constant C3 of the key generation, least significant byte first.
constexpr uint8_t kC3[32] = {
    0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
    0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF,
};

// The four encryptions of a step are independent: they run side by side in
// the four lanes of the constant-time rounds, each lane with its own key.
// This is simple replacement exactly as Gost89EncryptBlock does it. The
// keys and the data are secret whenever the message is, so nothing here
// looks anything up by them.

// s = E_K1(h1) E_K2(h2) E_K3(h3) E_K4(h4) for the 8-byte blocks hj of h.
void EncryptFour(uint8_t s[32], const uint8_t h[32], const Gost89LaneKeys* keys,
                 const Gost89Sbox* sbox) {
    uint32_t n1[4], n2[4];
    for (int l = 0; l < 4; ++l) {
        n1[l] = Load32(h + 8 * l);
        n2[l] = Load32(h + 8 * l + 4);
    }
    Gost89RunLanes(n1, n2, 4, keys, sbox, false);
    for (int l = 0; l < 4; ++l) {
        Store32(s + 8 * l, n1[l]);
        Store32(s + 8 * l + 4, n2[l]);
    }
    platform::Wipe(n1, sizeof n1);
    platform::Wipe(n2, sizeof n2);
}

// acc = acc + x modulo 2^256.
void Add256(uint8_t acc[32], const uint8_t x[32]) {
    uint32_t carry = 0;
    for (int i = 0; i < 32; i += 4) {
        const uint64_t s = uint64_t{Load32(acc + i)} + Load32(x + i) + carry;
        Store32(acc + i, static_cast<uint32_t>(s));
        carry = static_cast<uint32_t>(s >> 32);
    }
}

// acc = acc + v modulo 2^256, for a small v.
void AddSmall256(uint8_t acc[32], uint32_t v) {
    for (int i = 0; i < 32 && v != 0; i += 4) {
        const uint64_t s = uint64_t{Load32(acc + i)} + v;
        Store32(acc + i, static_cast<uint32_t>(s));
        v = static_cast<uint32_t>(s >> 32);
    }
}

// Key generation works on 256-bit values as eight little-endian words;
// 8-byte block yi is the word pair (2i - 2, 2i - 1).
struct KeyWork {
    uint32_t u[8], v[8];
    uint32_t keys[4][8];
    Gost89LaneKeys lanes;   // the same keys, word i of key j at lanes.k[i][j]
};

// y = A(y): (y1, y2, y3, y4) -> (y2, y3, y4, y1 ^ y2).
inline void TransformA(uint32_t y[8]) {
    const uint32_t t0 = y[0] ^ y[2], t1 = y[1] ^ y[3];
    for (int i = 0; i < 6; ++i) y[i] = y[i + 2];
    y[6] = t0;
    y[7] = t1;
}

// y = A(A(y)): (y1, y2, y3, y4) -> (y3, y4, y1 ^ y2, y2 ^ y3).
inline void TransformAA(uint32_t y[8]) {
    const uint32_t a0 = y[0] ^ y[2], a1 = y[1] ^ y[3];
    const uint32_t b0 = y[2] ^ y[4], b1 = y[3] ^ y[5];
    for (int i = 0; i < 4; ++i) y[i] = y[i + 4];
    y[4] = a0;
    y[5] = a1;
    y[6] = b0;
    y[7] = b1;
}

// Transposes the 4 x 4 byte matrix whose rows are r0..r3 (byte k of a row
// is column k): afterwards row k holds the old column k.
inline void Transpose4x4(uint32_t& r0, uint32_t& r1, uint32_t& r2, uint32_t& r3) {
    uint32_t t = ((r0 >> 8) ^ r1) & 0x00FF00FFu;
    r1 ^= t;
    r0 ^= t << 8;
    t = ((r2 >> 8) ^ r3) & 0x00FF00FFu;
    r3 ^= t;
    r2 ^= t << 8;
    t = ((r0 >> 16) ^ r2) & 0x0000FFFFu;
    r2 ^= t;
    r0 ^= t << 16;
    t = ((r1 >> 16) ^ r3) & 0x0000FFFFu;
    r3 ^= t;
    r1 ^= t << 16;
}

// key = P(u ^ v): key byte i + 4k = W byte 8i + k, so key word k gathers W
// bytes k, 8 + k, 16 + k and 24 + k: column k of the matrix with rows
// w0, w2, w4, w6 for k < 4, of the one with rows w1, w3, w5, w7 above.
inline void KeyFromUV(uint32_t key[8], const uint32_t u[8], const uint32_t v[8]) {
    uint32_t a0 = u[0] ^ v[0], a1 = u[2] ^ v[2], a2 = u[4] ^ v[4], a3 = u[6] ^ v[6];
    uint32_t b0 = u[1] ^ v[1], b1 = u[3] ^ v[3], b2 = u[5] ^ v[5], b3 = u[7] ^ v[7];
    Transpose4x4(a0, a1, a2, a3);
    Transpose4x4(b0, b1, b2, b3);
    key[0] = a0;
    key[1] = a1;
    key[2] = a2;
    key[3] = a3;
    key[4] = b0;
    key[5] = b1;
    key[6] = b2;
    key[7] = b3;
}

// The mixing stage H = psi^61(H ^ psi(M ^ psi^12(S))). psi shifts the
// sixteen 16-bit words down by one and appends w0^w1^w2^w3^w12^w15, so
// repeated psi is a linear recurrence over the words. It runs here two words
// at a time on 32-bit pairs q = (w[2i], w[2i+1]), a window of eight pairs.

// Two psi steps: the pair (w16, w17) that follows the window q[0..7].
inline uint32_t Psi2Next(const uint32_t* q) {
    const uint32_t z = q[0] ^ q[1];                          // w0^w2, w1^w3
    const uint32_t t = z ^ q[6] ^ (z >> 16) ^ (q[7] >> 16);  // w16, w1^w3^w13
    return t ^ ((q[1] ^ q[2] ^ t) << 16);                    // w17 = ^ w2^w4^w16
}

// One psi step on the window q[0..7] in place, realigning the pairs.
inline void Psi1(uint32_t* q) {
    const uint32_t z = q[0] ^ q[1];
    const uint32_t w16 = (z ^ (z >> 16) ^ q[6] ^ (q[7] >> 16)) & 0xFFFFu;
    for (int i = 0; i < 7; ++i) q[i] = q[i] >> 16 | q[i + 1] << 16;
    q[7] = q[7] >> 16 | w16 << 16;
}

// psi^k as a map of words: output word i is the exclusive-or of the input
// words j whose bit j is set in mask[i] (psi only moves and combines whole
// words, so its powers do too).
struct PsiPower {
    uint16_t mask[16];
};

constexpr PsiPower MakePsiPower(int k) {
    PsiPower p{};
    for (int i = 0; i < 16; ++i) p.mask[i] = static_cast<uint16_t>(1u << i);
    for (int step = 0; step < k; ++step) {
        const uint16_t next =
            p.mask[0] ^ p.mask[1] ^ p.mask[2] ^ p.mask[3] ^ p.mask[12] ^ p.mask[15];
        for (int i = 0; i < 15; ++i) p.mask[i] = p.mask[i + 1];
        p.mask[15] = next;
    }
    return p;
}

constexpr PsiPower kPsi60 = MakePsiPower(60);

// out = psi^60(in) on sixteen words: every output word at once from the
// input words, with no chain of one step waiting on the one before.
[[gnu::always_inline]] inline void Psi60(uint16_t out[16], const uint16_t in[16]) {
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        uint16_t v = 0;
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j)
            if ((kPsi60.mask[i] >> j) & 1) v ^= in[j];
        out[i] = v;
    }
}

// The mixing stage's values, wiped by the step that owns them.
struct MixWork {
    uint32_t q[8 + 6];
    uint16_t words[16], out[16];
};

void Mix(uint8_t h[32], const uint8_t m[32], const uint8_t s[32], MixWork& w) {
    uint32_t* q = w.q;
    uint16_t* words = w.words;
    uint16_t* out = w.out;
    for (int i = 0; i < 8; ++i) q[i] = Load32(s + 4 * i);
    for (int i = 0; i < 6; ++i) q[8 + i] = Psi2Next(q + i);   // psi^12: q[6..13]
    uint32_t* y = q + 6;
    for (int i = 0; i < 8; ++i) y[i] ^= Load32(m + 4 * i);
    Psi1(y);
    for (int i = 0; i < 8; ++i) y[i] ^= Load32(h + 4 * i);
    Psi1(y);                                                   // psi^61 = psi^60 psi
    std::memcpy(words, y, 32);
    Psi60(out, words);
    std::memcpy(h, out, 32);
}

// H = f(H, M); M may be any 32 bytes outside H (the waiting block, L, Sigma
// or caller data). The four keys are made first and the four blocks of H
// encrypted together into S (the state's last work value); U, V, the keys
// and the mixing values are locals wiped on return. The state's cipher
// context is left keyed with K4, as after keying it with each Kj in turn.
void HashStep(GostHashState* st, const uint8_t m[32], const Gost89Sbox* sbox) {
    struct {
        KeyWork kw;
        MixWork mix;
    } work;
    platform::WipeOnExit guard(work);
    KeyWork& kw = work.kw;
    for (int i = 0; i < 8; ++i) {
        kw.u[i] = Load32(st->H + 4 * i);
        kw.v[i] = Load32(m + 4 * i);
    }
    KeyFromUV(kw.keys[0], kw.u, kw.v);
    for (int j = 1; j < 4; ++j) {
        TransformA(kw.u);
        if (j == 2) {
            for (int i = 0; i < 8; ++i) kw.u[i] ^= Load32(kC3 + 4 * i);
        }
        TransformAA(kw.v);
        KeyFromUV(kw.keys[j], kw.u, kw.v);
    }
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) kw.lanes.k[i][j] = kw.keys[j][i];
    uint8_t* s = st->work[3];
    EncryptFour(s, st->H, &kw.lanes, sbox);
    Gost89SetKey(kw.keys[3], nullptr, &st->cipher, nullptr);
    Mix(st->H, m, s, work.mix);
}

// Compresses one full 32-byte block of the message.
void HashBlock(GostHashState* st, const uint8_t m[32], const Gost89Sbox* sbox) {
    AddSmall256(st->L, 256);
    Add256(st->Sigma, m);
    HashStep(st, m, sbox);
}

}  // namespace

void GostHashStart(const uint8_t startVector[32], const Gost89Table* table, GostHashState* st) {
    std::memcpy(st->H, startVector, 32);
    std::memset(st->Sigma, 0, 32);
    std::memset(st->L, 0, 32);
    st->fill = 0;
    Gost89SetTable(&st->cipher, table);
}

void GostHashUpdate(const void* data, uint32_t length, GostHashState* st) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // A full block waits until a further byte arrives, so the final block is
    // never empty unless the whole message is.
    if (st->fill > 32) st->fill = 32;
    if (length == 0) return;
    Gost89Sbox sbox;
    Gost89PrepareSbox(&sbox, st->cipher.sboxTable);
    while (length > 0) {
        if (st->fill == 32) {
            HashBlock(st, st->block, &sbox);
            st->fill = 0;
        }
        if (st->fill == 0) {
            // Whole blocks straight from the caller, keeping the last one back.
            while (length > 32) {
                HashBlock(st, p, &sbox);
                p += 32;
                length -= 32;
            }
        }
        const uint32_t n = length < 32 - st->fill ? length : 32 - st->fill;
        std::memcpy(st->block + st->fill, p, n);
        st->fill += n;
        p += n;
        length -= n;
    }
}

void GostHashFinish(uint8_t digest[32], GostHashState* st) {
    const uint32_t fill = st->fill > 32 ? 32 : st->fill;
    std::memset(st->block + fill, 0, 32 - fill);
    AddSmall256(st->L, 8 * fill);
    Add256(st->Sigma, st->block);
    Gost89Sbox sbox;
    Gost89PrepareSbox(&sbox, st->cipher.sboxTable);
    HashStep(st, st->block, &sbox);
    HashStep(st, st->L, &sbox);
    HashStep(st, st->Sigma, &sbox);
    std::memcpy(digest, st->H, 32);
}

}  // namespace quor::crypto
