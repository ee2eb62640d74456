// GOST 28147-89 over buffers of whole blocks: the same bytes as the
// one-block calls in turn, faster.
//
// Independent blocks (simple replacement, the published gamma's counter
// values, decryption with feedback, whose inputs are all known ciphertext)
// run four side by side in the constant-time rounds' lanes, or sixteen at
// once in AVX2 lanes. The chained gamma and encryption with feedback depend
// block on block and run one at a time. The S-box rows and the key are made
// ready once per call.

#include <immintrin.h>

#include "crypto/crypto.h"

namespace quor::crypto {

namespace {

constexpr uint32_t kLanes = 4;       // blocks in one set of the rounds' lanes
constexpr uint32_t kAvxLanes = 16;

#if defined(QUOR_TEST_HOOKS)
bool g_noAvx2 = false;   // Gost89TestNoAvx2
#endif

bool HasAvx2() {
#if defined(QUOR_TEST_HOOKS)
    if (g_noAvx2) return false;
#endif
    return CpuHasAvx2();
}

// The S-box rows as AVX2 byte-shuffle tables: lo[j] maps the low nibble of
// byte j of a sum to its substitute, hi[j] the high nibble (already in the
// high nibble), each 16-byte table twice, once per 128-bit lane.
struct ShuffleTables {
    alignas(32) uint8_t lo[4][32];
    alignas(32) uint8_t hi[4][32];
};

void MakeShuffleTables(ShuffleTables* st, const Gost89Sbox& sbox) {
    for (uint32_t j = 0; j < 4; ++j) {
        for (uint32_t v = 0; v < 32; ++v) {
            st->lo[j][v] = sbox.row[2 * j][v & 15];
            st->hi[j][v] = sbox.row[2 * j + 1][v & 15];
        }
    }
}

// The substitutes of every byte of the sums as if each were at position j.
[[gnu::target("avx2")]] [[gnu::always_inline]] inline __m256i RowAvx2(const ShuffleTables* st,
                                                                    int j, __m256i lo,
                                                                    __m256i hi) {
    const __m256i tl = _mm256_load_si256(reinterpret_cast<const __m256i*>(st->lo[j]));
    const __m256i th = _mm256_load_si256(reinterpret_cast<const __m256i*>(st->hi[j]));
    return _mm256_or_si256(_mm256_shuffle_epi8(tl, lo), _mm256_shuffle_epi8(th, hi));
}

// One round's function of eight halves in AVX2 lanes, in constant time by
// construction: each nibble is substituted by a byte shuffle whose table is
// its row, held in a register, and whose index is the nibble; the four byte
// positions of a word are joined by blends under fixed masks, then rotated
// by fixed shifts. No address and no branch depends on the sums.
[[gnu::target("avx2")]] [[gnu::always_inline]] inline __m256i RoundAvx2(__m256i n, uint32_t key,
                                                                      const ShuffleTables* st) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i x = _mm256_add_epi32(n, _mm256_set1_epi32(static_cast<int>(key)));
    const __m256i lo = _mm256_and_si256(x, nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
    __m256i t = _mm256_blendv_epi8(RowAvx2(st, 0, lo, hi), RowAvx2(st, 1, lo, hi),
                                   _mm256_set1_epi32(0x0000FF00));
    t = _mm256_blendv_epi8(t, RowAvx2(st, 2, lo, hi), _mm256_set1_epi32(0x00FF0000));
    t = _mm256_blendv_epi8(t, RowAvx2(st, 3, lo, hi),
                           _mm256_set1_epi32(static_cast<int>(0xFF000000u)));
    return _mm256_or_si256(_mm256_slli_epi32(t, 11), _mm256_srli_epi32(t, 21));
}

// Sixteen blocks in two sets of AVX2 lanes: n1 and n2 hold the halves of
// blocks 0..15. Two sets keep one busy while the other waits.
template <bool Decrypt>
[[gnu::target("avx2")]] [[gnu::noinline]] void RoundsAvx2(uint32_t* n1, uint32_t* n2,
                                                          const uint32_t* k,
                                                          const ShuffleTables* st) {
    __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n1));
    __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n2));
    __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n1 + 8));
    __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n2 + 8));
#pragma GCC unroll 32
    for (uint32_t r = 0; r < 32; r += 2) {
        const uint32_t ki = k[kGost89KeyOrder[Decrypt][r]], kj = k[kGost89KeyOrder[Decrypt][r + 1]];
        b0 = _mm256_xor_si256(b0, RoundAvx2(a0, ki, st));
        b1 = _mm256_xor_si256(b1, RoundAvx2(a1, ki, st));
        a0 = _mm256_xor_si256(a0, RoundAvx2(b0, kj, st));
        a1 = _mm256_xor_si256(a1, RoundAvx2(b1, kj, st));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(n1), b0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(n2), a0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(n1 + 8), b1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(n2 + 8), a1);
}

// What one buffer call runs on: the rounds with their rows and key and,
// with AVX2, the rows as shuffle tables.
struct Tables {
    Gost89Rounds rounds;
    ShuffleTables shuffle;
    bool avx2;

    explicit Tables(const Gost89Ctx* ctx) : rounds(ctx), avx2(HasAvx2()) {
        if (avx2) MakeShuffleTables(&shuffle, rounds.Sbox());
    }
};

// A group of blocks' halves, as the buffer loops fill it.
struct Group {
    uint32_t n1[kAvxLanes], n2[kAvxLanes];
};

// Encrypts (or decrypts) the first `count` blocks of the group.
template <bool Decrypt>
void RunGroup(Group* g, uint32_t count, const Gost89Ctx* ctx, const Tables& tb) {
    if (tb.avx2 && count == kAvxLanes) {
        RoundsAvx2<Decrypt>(g->n1, g->n2, ctx->keyWords, &tb.shuffle);
        return;
    }
    for (uint32_t l = 0; l < count; l += kLanes)
        tb.rounds.Run(g->n1 + l, g->n2 + l, count - l < kLanes ? count - l : kLanes, Decrypt);
}

inline uint32_t Take(uint32_t blocks, uint32_t done) {
    return blocks - done < kAvxLanes ? blocks - done : kAvxLanes;
}

template <bool Decrypt>
void ReplaceBlocks(uint8_t* data, uint32_t blocks, const Gost89Ctx* ctx) {
    const Tables tb(ctx);
    Group g;
    for (uint32_t done = 0; done < blocks;) {
        const uint32_t count = Take(blocks, done);
        uint8_t* p = data + 8 * done;
        for (uint32_t l = 0; l < count; ++l) {
            g.n1[l] = Load32(p + 8 * l);
            g.n2[l] = Load32(p + 8 * l + 4);
        }
        RunGroup<Decrypt>(&g, count, ctx, tb);
        for (uint32_t l = 0; l < count; ++l) {
            Store32(p + 8 * l, g.n1[l]);
            Store32(p + 8 * l + 4, g.n2[l]);
        }
        done += count;
    }
    platform::Wipe(&g, sizeof(g));
}

inline void XorInto(uint8_t* p, uint32_t g1, uint32_t g2) {
    Store32(p, Load32(p) ^ g1);
    Store32(p + 4, Load32(p + 4) ^ g2);
}

}  // namespace

void Gost89EncryptBlocks(uint8_t* data, uint32_t blocks, const Gost89Ctx* ctx) {
    if (blocks != 0) ReplaceBlocks<false>(data, blocks, ctx);
}

void Gost89DecryptBlocks(uint8_t* data, uint32_t blocks, const Gost89Ctx* ctx) {
    if (blocks != 0) ReplaceBlocks<true>(data, blocks, ctx);
}

void Gost89GammaBlocks(uint8_t* data, uint32_t blocks, Gost89Ctx* ctx) {
    if (blocks == 0) return;
    if (ctx->gammaStarted == 0) {   // the first block starts the register
        Gost89Gamma(data, ctx);
        data += 8;
        --blocks;
    }
    const Tables tb(ctx);
    Group g;
    for (uint32_t done = 0; done < blocks;) {
        const uint32_t count = Take(blocks, done);
        for (uint32_t l = 0; l < count; ++l) {
            ctx->gammaReg[0] += 0x01010101u;
            ctx->gammaReg[1] = Gost89AddEndAround(ctx->gammaReg[1], 0x01010104u);
            g.n1[l] = ctx->gammaReg[0];
            g.n2[l] = ctx->gammaReg[1];
        }
        RunGroup<false>(&g, count, ctx, tb);
        uint8_t* p = data + 8 * done;
        for (uint32_t l = 0; l < count; ++l) XorInto(p + 8 * l, g.n1[l], g.n2[l]);
        done += count;
    }
    platform::Wipe(&g, sizeof(g));
}

void Gost89CfbDecryptBlocks(uint8_t* data, uint32_t blocks, Gost89Ctx* ctx) {
    if (blocks == 0) return;
    const Tables tb(ctx);
    Group g;
    for (uint32_t done = 0; done < blocks;) {
        const uint32_t count = Take(blocks, done);
        uint8_t* p = data + 8 * done;
        // Each block's gamma is the encryption of the ciphertext before it.
        g.n1[0] = ctx->gammaReg[0];
        g.n2[0] = ctx->gammaReg[1];
        for (uint32_t l = 1; l < count; ++l) {
            g.n1[l] = Load32(p + 8 * l - 8);
            g.n2[l] = Load32(p + 8 * l - 4);
        }
        ctx->gammaReg[0] = Load32(p + 8 * count - 8);
        ctx->gammaReg[1] = Load32(p + 8 * count - 4);
        RunGroup<false>(&g, count, ctx, tb);
        for (uint32_t l = 0; l < count; ++l) XorInto(p + 8 * l, g.n1[l], g.n2[l]);
        done += count;
    }
    platform::Wipe(&g, sizeof(g));
}

// One register block after another: lane 0 of the rounds.
struct Chain {
    uint32_t n1[kLanes], n2[kLanes];
};

void Gost89GammaChainedBlocks(uint8_t* data, uint32_t blocks, Gost89Ctx* ctx) {
    if (blocks == 0) return;
    const Gost89Rounds rounds(ctx);
    Chain c{{ctx->gammaReg[0]}, {ctx->gammaReg[1]}};
    platform::WipeOnExit<Chain> wipe(c);
    if (ctx->gammaStarted == 0) {
        ctx->gammaStarted = 1;
        rounds.Run(c.n1, c.n2, 1, false);
    }
    for (uint32_t i = 0; i < blocks; ++i) {
        c.n1[0] += 0x01010104u;
        c.n2[0] = Gost89AddEndAround(c.n2[0], 0x01010101u);
        rounds.Run(c.n1, c.n2, 1, false);
        XorInto(data + 8 * i, c.n1[0], c.n2[0]);
    }
    ctx->gammaReg[0] = c.n1[0];
    ctx->gammaReg[1] = c.n2[0];
}

void Gost89CfbEncryptBlocks(uint8_t* data, uint32_t blocks, Gost89Ctx* ctx) {
    if (blocks == 0) return;
    const Gost89Rounds rounds(ctx);
    Chain c{{ctx->gammaReg[0]}, {ctx->gammaReg[1]}};
    platform::WipeOnExit<Chain> wipe(c);
    for (uint32_t i = 0; i < blocks; ++i) {
        uint8_t* p = data + 8 * i;
        rounds.Run(c.n1, c.n2, 1, false);
        c.n1[0] ^= Load32(p);
        c.n2[0] ^= Load32(p + 4);
        Store32(p, c.n1[0]);
        Store32(p + 4, c.n2[0]);
    }
    ctx->gammaReg[0] = c.n1[0];
    ctx->gammaReg[1] = c.n2[0];
}

#if defined(QUOR_TEST_HOOKS)
void Gost89TestNoAvx2(bool on) { g_noAvx2 = on; }
#endif

}  // namespace quor::crypto
