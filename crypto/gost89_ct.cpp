// The rounds of GOST 28147-89 in constant time, up to four blocks side by
// side, in three forms that give the same bytes:
//
//   VBMI      (AVX-512 VBMI with VL and BW) one byte permutation per S-box
//             row, zero-masked to the lanes of that row, on the sums and on
//             the sums shifted by four; the pieces meet in three-way
//             exclusive-ors and one rotation instruction.
//   SSSE3     the same rows by byte shuffles; each byte position's pair of
//             rows substitutes every byte and a mask keeps the position's
//             own.
//   portable  no vector instructions: each row as the algebraic normal form
//             of its four output bits, all eight nibbles of a word at once.
//
// What makes them constant time, by construction: a round is an addition,
// shifts by fixed counts, and, or, exclusive-or, multiplications by a
// constant, and shuffles or permutations whose index operand is the secret
// and whose table operand is an S-box row held in a register (or read from
// a fixed place of the prepared S-box). No instruction takes an address
// from the key, the data or a substituted value, and the only branches
// count rounds and lanes. The byte table of a context is read once per
// preparation at places fixed by row and entry number.
//
// Both halves of every lane stay in vector registers for all 32 rounds.
// Each half is kept with its value before the last rotation (y, with
// h = rol(y, 11)), so a round is y_b ^= S(a + k), b = rol(y_b, 11): the
// exclusive-or joins the substitution's sum and the rotation is done once.
#include <immintrin.h>

#include "crypto/crypto.h"

namespace quor::crypto {
namespace {

enum Form : uint32_t { kPortable = 0, kSsse3 = 1, kVbmi = 2 };

#if defined(QUOR_TEST_HOOKS)
int g_forcedForm = -1;   // Gost89TestForm
#endif

uint32_t ProcessorForm() {
    if (CpuHasAvx512Vbmi()) return kVbmi;
    if (CpuHasSsse3()) return kSsse3;
    return kPortable;
}

uint32_t ChosenForm() {
#if defined(QUOR_TEST_HOOKS)
    if (g_forcedForm >= 0) return static_cast<uint32_t>(g_forcedForm);
#endif
    return ProcessorForm();
}

// --- Portable form.

// The substitutes of the eight nibbles of x at once. e_k has all four bits
// of a nibble set where bit k of that nibble is, so a product (and) of e's
// is a monomial of every nibble's bits, and anf[m] selects the output bits
// whose row has monomial m: their exclusive-or is the substituted word. The
// monomials with bit 3 are those without it times e3.
inline uint32_t SubstitutePortable(uint32_t x, const uint32_t anf[16]) {
    constexpr uint32_t kBit0 = 0x11111111u;
    const uint32_t e0 = (x & kBit0) * 15, e1 = (x >> 1 & kBit0) * 15;
    const uint32_t e2 = (x >> 2 & kBit0) * 15, e3 = (x >> 3 & kBit0) * 15;
    const uint32_t e01 = e0 & e1, e02 = e0 & e2, e12 = e1 & e2, e012 = e01 & e2;
    const uint32_t low = anf[0] ^ (e0 & anf[1]) ^ (e1 & anf[2]) ^ (e01 & anf[3]) ^
                         (e2 & anf[4]) ^ (e02 & anf[5]) ^ (e12 & anf[6]) ^ (e012 & anf[7]);
    const uint32_t high = anf[8] ^ (e0 & anf[9]) ^ (e1 & anf[10]) ^ (e01 & anf[11]) ^
                          (e2 & anf[12]) ^ (e02 & anf[13]) ^ (e12 & anf[14]) ^ (e012 & anf[15]);
    return low ^ (e3 & high);
}

template <bool Decrypt>
void RunPortable(uint32_t* n1, uint32_t* n2, uint32_t lanes, const Gost89LaneKeys* keys,
                 const uint32_t anf[16]) {
    for (uint32_t l = 0; l < lanes; ++l) {
        uint32_t a = n1[l], b = n2[l];
        for (uint32_t r = 0; r < 32; r += 2) {
            b ^= std::rotl(SubstitutePortable(a + keys->k[kGost89KeyOrder[Decrypt][r]][l], anf), 11);
            a ^= std::rotl(SubstitutePortable(b + keys->k[kGost89KeyOrder[Decrypt][r + 1]][l], anf),
                           11);
        }
        n1[l] = b;
        n2[l] = a;
    }
}

// --- Vector forms: four lanes of 32-bit halves in one register.

// The SSSE3 rounds, written out for the eight vector registers like the
// VBMI ones below: x = h + k; every byte of x goes through the two rows of
// byte position j by byte shuffles (the low nibbles through row 2j, the
// high nibbles, shifted down, through row 2j + 1), and the mask of position
// j keeps the bytes that are at j. y ^= the four positions, and h becomes
// rol(y, 11). Registers 3 to 7 are the round's own.
struct Ssse3Masks {
    alignas(16) uint32_t nibble[4];
    alignas(16) uint32_t at[4][4];   // the bytes at position j of each lane
};
constexpr Ssse3Masks kSsse3Masks = {
    {0x0F0F0F0Fu, 0x0F0F0F0Fu, 0x0F0F0F0Fu, 0x0F0F0F0Fu},
    {{0xFFu, 0xFFu, 0xFFu, 0xFFu},
     {0xFF00u, 0xFF00u, 0xFF00u, 0xFF00u},
     {0xFF0000u, 0xFF0000u, 0xFF0000u, 0xFF0000u},
     {0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u}},
};

#define GOST_M128(p) "m"(*reinterpret_cast<const __m128i*>(p))

[[gnu::target("ssse3")]] [[gnu::always_inline]] inline void RoundSsse3(__m128i& h, __m128i& y,
                                                                      const uint32_t key[4],
                                                                      const Gost89Sbox* sb) {
    __asm__(
        "paddd %[k], %[h]\n\t"
        "movdqa %[h], %%xmm4\n\t"
        "psrld $4, %%xmm4\n\t"
        "pand %[nib], %[h]\n\t"
        "pand %[nib], %%xmm4\n\t"
        "movdqa %[r0], %%xmm5\n\t"
        "pshufb %[h], %%xmm5\n\t"
        "movdqa %[r1], %%xmm6\n\t"
        "pshufb %%xmm4, %%xmm6\n\t"
        "por %%xmm6, %%xmm5\n\t"
        "pand %[m0], %%xmm5\n\t"
        "movdqa %[r2], %%xmm6\n\t"
        "pshufb %[h], %%xmm6\n\t"
        "movdqa %[r3], %%xmm7\n\t"
        "pshufb %%xmm4, %%xmm7\n\t"
        "por %%xmm7, %%xmm6\n\t"
        "pand %[m1], %%xmm6\n\t"
        "pxor %%xmm6, %%xmm5\n\t"
        "movdqa %[r4], %%xmm6\n\t"
        "pshufb %[h], %%xmm6\n\t"
        "movdqa %[r5], %%xmm7\n\t"
        "pshufb %%xmm4, %%xmm7\n\t"
        "por %%xmm7, %%xmm6\n\t"
        "pand %[m2], %%xmm6\n\t"
        "movdqa %[r6], %%xmm7\n\t"
        "pshufb %[h], %%xmm7\n\t"
        "movdqa %[r7], %%xmm3\n\t"
        "pshufb %%xmm4, %%xmm3\n\t"
        "por %%xmm3, %%xmm7\n\t"
        "pand %[m3], %%xmm7\n\t"
        "pxor %%xmm7, %%xmm6\n\t"
        "pxor %%xmm5, %[y]\n\t"
        "pxor %%xmm6, %[y]\n\t"
        "movdqa %[y], %[h]\n\t"
        "movdqa %[y], %%xmm3\n\t"
        "pslld $11, %[h]\n\t"
        "psrld $21, %%xmm3\n\t"
        "por %%xmm3, %[h]"
        : [h] "+x"(h), [y] "+x"(y)
        : [k] GOST_M128(key), [nib] GOST_M128(kSsse3Masks.nibble),
          [m0] GOST_M128(kSsse3Masks.at[0]), [m1] GOST_M128(kSsse3Masks.at[1]),
          [m2] GOST_M128(kSsse3Masks.at[2]), [m3] GOST_M128(kSsse3Masks.at[3]),
          [r0] GOST_M128(sb->row[0]), [r1] GOST_M128(sb->row[1]), [r2] GOST_M128(sb->row[2]),
          [r3] GOST_M128(sb->row[3]), [r4] GOST_M128(sb->row[4]), [r5] GOST_M128(sb->row[5]),
          [r6] GOST_M128(sb->row[6]), [r7] GOST_M128(sb->row[7])
        : "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
}

// v rotated left by n on four lanes, outside the rounds.
[[gnu::target("ssse3")]] inline __m128i Rotate(__m128i v, int n) {
    return _mm_or_si128(_mm_sll_epi32(v, _mm_cvtsi32_si128(n)),
                        _mm_srl_epi32(v, _mm_cvtsi32_si128(32 - n)));
}

template <bool Decrypt>
[[gnu::target("ssse3")]] [[gnu::noinline]] void RunSsse3(uint32_t* n1, uint32_t* n2,
                                                        const Gost89LaneKeys* keys,
                                                        const Gost89Sbox* sb) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(n1));
    __m128i ya = Rotate(h, 21);
    __m128i yb = Rotate(_mm_loadu_si128(reinterpret_cast<const __m128i*>(n2)), 21);
#pragma GCC unroll 16
    for (uint32_t r = 0; r < 32; r += 2) {
        RoundSsse3(h, yb, keys->k[kGost89KeyOrder[Decrypt][r]], sb);      // h = N2 now
        RoundSsse3(h, ya, keys->k[kGost89KeyOrder[Decrypt][r + 1]], sb);  // h = N1 again
    }
    // The last round changed N2 in place of a swap: the first half of the
    // result is rol(yb), the second h.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(n1), Rotate(yb, 11));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(n2), h);
}

#define QUOR_VBMI gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi")

// A round by byte permutations, written out so that the i386's eight
// vector registers hold it with nothing spilled: h is the half that enters
// the round, y the other half before its last rotation. x = h + k; the
// permutation of row 2j looks up the low nibble of every byte of x (it
// reads index bits 0..3 only) and keeps, by its zero mask, the bytes at
// position j; row 2j + 1 does the same on x shifted right by four, whose
// bytes then start with the high nibbles. y ^= the eight pieces (three-way
// exclusive-ors), and h becomes rol(y, 11). Registers 3 to 7 are the
// round's own.
[[QUOR_VBMI]] [[gnu::always_inline]] inline void RoundVbmi(__m128i& h, __m128i& y,
                                                         const uint32_t key[4],
                                                         const Gost89Sbox* sb,
                                                         const __mmask16 at[4]) {
    __asm__(
        "vpaddd %[k], %[h], %%xmm3\n\t"
        "vpsrld $4, %%xmm3, %%xmm4\n\t"
        "vpermb %[r0], %%xmm3, %%xmm5%{%[m0]%}%{z%}\n\t"
        "vpermb %[r2], %%xmm3, %%xmm6%{%[m1]%}%{z%}\n\t"
        "vpermb %[r4], %%xmm3, %%xmm7%{%[m2]%}%{z%}\n\t"
        "vpermb %[r6], %%xmm3, %%xmm3%{%[m3]%}%{z%}\n\t"
        "vpternlogd $0x96, %%xmm7, %%xmm6, %%xmm5\n\t"
        "vpxor %%xmm3, %[y], %[y]\n\t"
        "vpermb %[r1], %%xmm4, %[h]%{%[m0]%}%{z%}\n\t"
        "vpermb %[r3], %%xmm4, %%xmm6%{%[m1]%}%{z%}\n\t"
        "vpermb %[r5], %%xmm4, %%xmm7%{%[m2]%}%{z%}\n\t"
        "vpermb %[r7], %%xmm4, %%xmm4%{%[m3]%}%{z%}\n\t"
        "vpternlogd $0x96, %[h], %%xmm5, %[y]\n\t"
        "vpternlogd $0x96, %%xmm4, %%xmm7, %%xmm6\n\t"
        "vpxor %%xmm6, %[y], %[y]\n\t"
        "vprold $11, %[y], %[h]"
        : [h] "+v"(h), [y] "+v"(y)
        : [k] GOST_M128(key),
          [r0] GOST_M128(sb->row[0]),
          [r1] GOST_M128(sb->row[1]),
          [r2] GOST_M128(sb->row[2]),
          [r3] GOST_M128(sb->row[3]),
          [r4] GOST_M128(sb->row[4]),
          [r5] GOST_M128(sb->row[5]),
          [r6] GOST_M128(sb->row[6]),
          [r7] GOST_M128(sb->row[7]), [m0] "Yk"(at[0]),
          [m1] "Yk"(at[1]), [m2] "Yk"(at[2]), [m3] "Yk"(at[3])
        : "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
}

template <bool Decrypt>
[[QUOR_VBMI]] [[gnu::noinline]] void RunVbmi(uint32_t* n1, uint32_t* n2,
                                             const Gost89LaneKeys* keys, const Gost89Sbox* sb) {
    const __mmask16 at[4] = {0x1111, 0x2222, 0x4444, static_cast<__mmask16>(0x8888)};
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(n1));
    __m128i ya = _mm_ror_epi32(h, 11);
    __m128i yb = _mm_ror_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(n2)), 11);
#pragma GCC unroll 16
    for (uint32_t r = 0; r < 32; r += 2) {
        RoundVbmi(h, yb, keys->k[kGost89KeyOrder[Decrypt][r]], sb, at);      // h = N2 now
        RoundVbmi(h, ya, keys->k[kGost89KeyOrder[Decrypt][r + 1]], sb, at);  // h = N1 again
    }
    // The last round changed N2 in place of a swap: the first half of the
    // result is rol(yb), the second h.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(n1), _mm_rol_epi32(yb, 11));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(n2), h);
}

#undef QUOR_VBMI
#undef GOST_M128

// The algebraic normal form of every row's output bits (Moebius transform
// of each truth table), as the masks SubstitutePortable takes.
void MakeAnf(uint32_t anf[16], const Gost89Sbox& sb) {
    for (int m = 0; m < 16; ++m) anf[m] = 0;
    for (int r = 0; r < 8; ++r) {
        for (int bit = 0; bit < 4; ++bit) {
            uint8_t c[16];
            const int shift = (r & 1) ? 4 + bit : bit;   // odd rows hold entries << 4
            for (int v = 0; v < 16; ++v) c[v] = (sb.row[r][v] >> shift) & 1;
            for (int k = 1; k < 16; k <<= 1)
                for (int v = 0; v < 16; ++v)
                    if (v & k) c[v] ^= c[v ^ k];
            for (int m = 0; m < 16; ++m) anf[m] |= uint32_t{c[m]} << (4 * r + bit);
        }
    }
}

}  // namespace

void Gost89PrepareSbox(Gost89Sbox* out, const Gost89Table* table) {
    // Row 2j is the low nibbles of table j's first sixteen entries, row
    // 2j + 1 the high nibbles of every sixteenth entry.
    for (int j = 0; j < 4; ++j) {
        for (int v = 0; v < 16; ++v) {
            out->row[2 * j][v] = table->t[j][v] & 0x0F;
            out->row[2 * j + 1][v] = table->t[j][v << 4] & 0xF0;
        }
    }
    out->form = ChosenForm();
    if (out->form == kPortable) MakeAnf(out->anf, *out);
}

void Gost89BroadcastKey(Gost89LaneKeys* out, const uint32_t key[8]) {
    for (int i = 0; i < 8; ++i)
        for (int l = 0; l < 4; ++l) out->k[i][l] = key[i];
}

void Gost89RunLanes(uint32_t* n1, uint32_t* n2, uint32_t lanes, const Gost89LaneKeys* keys,
                    const Gost89Sbox* sbox, bool decrypt) {
    switch (sbox->form) {
    case kVbmi:
        if (decrypt) RunVbmi<true>(n1, n2, keys, sbox);
        else RunVbmi<false>(n1, n2, keys, sbox);
        return;
    case kSsse3:
        if (decrypt) RunSsse3<true>(n1, n2, keys, sbox);
        else RunSsse3<false>(n1, n2, keys, sbox);
        return;
    default:
        if (decrypt) RunPortable<true>(n1, n2, lanes, keys, sbox->anf);
        else RunPortable<false>(n1, n2, lanes, keys, sbox->anf);
        return;
    }
}

Gost89Rounds::Gost89Rounds(const Gost89Ctx* ctx) {
    Gost89PrepareSbox(&sbox_, ctx->sboxTable);
    Gost89BroadcastKey(&keys_, ctx->keyWords);
}

Gost89Rounds::~Gost89Rounds() { platform::Wipe(&keys_, sizeof keys_); }

void Gost89Rounds::Encrypt(uint32_t n[2]) const {
    uint32_t n1[4] = {n[0]}, n2[4] = {n[1]};
    Run(n1, n2, 1, false);
    n[0] = n1[0];
    n[1] = n2[0];
    platform::Wipe(n1, sizeof n1);
    platform::Wipe(n2, sizeof n2);
}

#if defined(QUOR_TEST_HOOKS)
bool Gost89TestForm(int form) {
    const bool ok = form < 0 || form == kPortable || (form == kSsse3 && CpuHasSsse3()) ||
                    (form == kVbmi && CpuHasAvx512Vbmi());
    if (ok) g_forcedForm = form;
    return ok;
}
#endif

}  // namespace quor::crypto
