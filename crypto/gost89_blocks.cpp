// GOST 28147-89 over buffers of whole blocks: the same bytes as the
// one-block calls in turn, faster.
//
// One block at a time waits on each round's four lookups. Independent
// blocks (simple replacement, the published gamma's counter values,
// decryption with feedback, whose inputs are all known ciphertext) run four
// side by side in scalar code, on the widened table (four word loads joined
// with exclusive-or, the rotation already applied), or sixteen at once in
// AVX2 lanes, where byte shuffles substitute the nibbles without memory
// lookups. The chained gamma and encryption with feedback depend block on
// block and run one at a time on the widened table.
//
// Short buffers keep to the one-block code: widening the table costs about
// as much as a dozen blocks.

#include <immintrin.h>

#include "crypto/crypto.h"

namespace quor::crypto {

void Gost89Widen(Gost89Wide* out, const Gost89Table* table) {
    for (uint32_t x = 0; x < 256; ++x) {
        out->w[0][x] = std::rotl(uint32_t{table->t[0][x]}, 11);
        out->w[1][x] = std::rotl(uint32_t{table->t[1][x]} << 8, 11);
        out->w[2][x] = std::rotl(uint32_t{table->t[2][x]} << 16, 11);
        out->w[3][x] = std::rotl(uint32_t{table->t[3][x]} << 24, 11);
    }
}

namespace {

constexpr uint32_t kWideFrom = 16;   // blocks from which a call widens the table
constexpr uint32_t kLanes = 4;       // scalar blocks side by side
constexpr uint32_t kAvxLanes = 16;

// Key word of each round, for encryption and for decryption.
constexpr uint8_t kOrder[2][32] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7,
     0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0,
     7, 6, 5, 4, 3, 2, 1, 0, 7, 6, 5, 4, 3, 2, 1, 0},
};

#if defined(QUOR_TEST_HOOKS)
bool g_noAvx2 = false;   // Gost89TestNoAvx2
#endif

bool HasAvx2() {
#if defined(QUOR_TEST_HOOKS)
    if (g_noAvx2) return false;
#endif
    return CpuHasAvx2();
}

// B blocks with halves (n1[l], n2[l]) through the 32 rounds; afterwards
// n1 holds the first half of each result and n2 the second.
template <uint32_t B, bool Decrypt>
[[gnu::always_inline]] inline void Rounds(uint32_t* n1, uint32_t* n2, const uint32_t* k,
                                          const Gost89Wide* wt) {
    uint32_t a[B], b[B];
#pragma GCC unroll 8
    for (uint32_t l = 0; l < B; ++l) a[l] = n1[l], b[l] = n2[l];
#pragma GCC unroll 32
    for (uint32_t r = 0; r < 32; r += 2) {
        const uint32_t ki = k[kOrder[Decrypt][r]], kj = k[kOrder[Decrypt][r + 1]];
#pragma GCC unroll 8
        for (uint32_t l = 0; l < B; ++l) b[l] ^= Gost89WideRound(wt, a[l], ki);
#pragma GCC unroll 8
        for (uint32_t l = 0; l < B; ++l) a[l] ^= Gost89WideRound(wt, b[l], kj);
    }
#pragma GCC unroll 8
    for (uint32_t l = 0; l < B; ++l) n1[l] = b[l], n2[l] = a[l];
}

// One block through the 32 rounds for the sequential modes. Each round's
// value is summed as (half ^ lookups of the low bytes) ^ (lookups of the
// high bytes), whose extraction takes one shift more: the round waits on
// the slowest lookup plus two exclusive-ors, not on a chain of four.
template <bool Decrypt>
[[gnu::always_inline]] inline void RoundsOne(uint32_t* n1, uint32_t* n2, const uint32_t* k,
                                             const Gost89Wide* wt) {
    uint32_t a = *n1, b = *n2;
    auto half = [wt](uint32_t h, uint32_t n, uint32_t key) {
        const uint32_t x = n + key;
        uint32_t high = wt->w[2][(x >> 16) & 0xFF] ^ wt->w[3][x >> 24];
        uint32_t low = h ^ wt->w[0][x & 0xFF] ^ wt->w[1][(x >> 8) & 0xFF];
        __asm__("" : "+r"(high), "+r"(low));   // keep the two sums apart
        return low ^ high;
    };
#pragma GCC unroll 32
    for (uint32_t r = 0; r < 32; r += 2) {
        b = half(b, a, k[kOrder[Decrypt][r]]);
        a = half(a, b, k[kOrder[Decrypt][r + 1]]);
    }
    *n1 = b;
    *n2 = a;
}

// The S-box rows as AVX2 byte-shuffle tables: lo[j] maps the low nibble of
// byte j of a sum to its substitute, hi[j] the high nibble (already in the
// high nibble), each 16-byte table twice, once per 128-bit lane.
struct ShuffleTables {
    alignas(32) uint8_t lo[4][32];
    alignas(32) uint8_t hi[4][32];
};

void MakeShuffleTables(ShuffleTables* st, const Gost89Table* table) {
    for (uint32_t j = 0; j < 4; ++j) {
        for (uint32_t v = 0; v < 32; ++v) {
            st->lo[j][v] = table->t[j][v & 15] & 0x0F;
            st->hi[j][v] = table->t[j][(v & 15) << 4] & 0xF0;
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

// One round's function of eight halves in AVX2 lanes, without memory
// lookups: each nibble is substituted by a byte shuffle of its row, the
// four byte positions of a word are joined by blends, then rotated.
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
        const uint32_t ki = k[kOrder[Decrypt][r]], kj = k[kOrder[Decrypt][r + 1]];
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

// The tables one buffer call runs on: the widened table for the scalar
// lanes and, with AVX2, the shuffle tables.
struct Tables {
    Gost89Wide wide;
    ShuffleTables shuffle;
    bool avx2;

    explicit Tables(const Gost89Table* table) : avx2(HasAvx2()) {
        Gost89Widen(&wide, table);
        if (avx2) MakeShuffleTables(&shuffle, table);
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
    uint32_t l = 0;
    for (; l + kLanes <= count; l += kLanes)
        Rounds<kLanes, Decrypt>(g->n1 + l, g->n2 + l, ctx->keyWords, &tb.wide);
    for (; l < count; ++l) Rounds<1, Decrypt>(g->n1 + l, g->n2 + l, ctx->keyWords, &tb.wide);
}

inline uint32_t Take(uint32_t blocks, uint32_t done) {
    return blocks - done < kAvxLanes ? blocks - done : kAvxLanes;
}

template <bool Decrypt>
void ReplaceBlocks(uint8_t* data, uint32_t blocks, const Gost89Ctx* ctx) {
    const Tables tb(ctx->sboxTable);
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

inline uint32_t AddEndAround(uint32_t x, uint32_t c) {
    const uint32_t s = x + c;
    return s + (s < x ? 1u : 0u);
}

inline void XorInto(uint8_t* p, uint32_t g1, uint32_t g2) {
    Store32(p, Load32(p) ^ g1);
    Store32(p + 4, Load32(p + 4) ^ g2);
}

}  // namespace

void Gost89EncryptBlocks(uint8_t* data, uint32_t blocks, const Gost89Ctx* ctx) {
    if (blocks < kWideFrom) {
        for (uint32_t i = 0; i < blocks; ++i) Gost89EncryptBlock(data + 8 * i, ctx);
        return;
    }
    ReplaceBlocks<false>(data, blocks, ctx);
}

void Gost89DecryptBlocks(uint8_t* data, uint32_t blocks, const Gost89Ctx* ctx) {
    if (blocks < kWideFrom) {
        for (uint32_t i = 0; i < blocks; ++i) Gost89DecryptBlock(data + 8 * i, ctx);
        return;
    }
    ReplaceBlocks<true>(data, blocks, ctx);
}

void Gost89GammaBlocks(uint8_t* data, uint32_t blocks, Gost89Ctx* ctx) {
    if (blocks < kWideFrom) {
        for (uint32_t i = 0; i < blocks; ++i) Gost89Gamma(data + 8 * i, ctx);
        return;
    }
    if (ctx->gammaStarted == 0) {   // the first block starts the register
        Gost89Gamma(data, ctx);
        data += 8;
        --blocks;
    }
    const Tables tb(ctx->sboxTable);
    Group g;
    for (uint32_t done = 0; done < blocks;) {
        const uint32_t count = Take(blocks, done);
        for (uint32_t l = 0; l < count; ++l) {
            ctx->gammaReg[0] += 0x01010101u;
            ctx->gammaReg[1] = AddEndAround(ctx->gammaReg[1], 0x01010104u);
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
    if (blocks < kWideFrom) {
        for (uint32_t i = 0; i < blocks; ++i) Gost89CfbDecrypt(data + 8 * i, ctx);
        return;
    }
    const Tables tb(ctx->sboxTable);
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

void Gost89GammaChainedBlocks(uint8_t* data, uint32_t blocks, Gost89Ctx* ctx) {
    if (blocks < kWideFrom) {
        for (uint32_t i = 0; i < blocks; ++i) Gost89GammaChained(data + 8 * i, ctx);
        return;
    }
    Gost89Wide wt;
    Gost89Widen(&wt, ctx->sboxTable);
    uint32_t n1 = ctx->gammaReg[0], n2 = ctx->gammaReg[1];
    if (ctx->gammaStarted == 0) {
        ctx->gammaStarted = 1;
        RoundsOne<false>(&n1, &n2, ctx->keyWords, &wt);
    }
    for (uint32_t i = 0; i < blocks; ++i) {
        n1 += 0x01010104u;
        n2 = AddEndAround(n2, 0x01010101u);
        RoundsOne<false>(&n1, &n2, ctx->keyWords, &wt);
        XorInto(data + 8 * i, n1, n2);
    }
    ctx->gammaReg[0] = n1;
    ctx->gammaReg[1] = n2;
}

void Gost89CfbEncryptBlocks(uint8_t* data, uint32_t blocks, Gost89Ctx* ctx) {
    if (blocks < kWideFrom) {
        for (uint32_t i = 0; i < blocks; ++i) Gost89CfbEncrypt(data + 8 * i, ctx);
        return;
    }
    Gost89Wide wt;
    Gost89Widen(&wt, ctx->sboxTable);
    uint32_t n1 = ctx->gammaReg[0], n2 = ctx->gammaReg[1];
    for (uint32_t i = 0; i < blocks; ++i) {
        uint8_t* p = data + 8 * i;
        RoundsOne<false>(&n1, &n2, ctx->keyWords, &wt);
        n1 ^= Load32(p);
        n2 ^= Load32(p + 4);
        Store32(p, n1);
        Store32(p + 4, n2);
    }
    ctx->gammaReg[0] = n1;
    ctx->gammaReg[1] = n2;
}

void Gost89EncryptWide(uint32_t block[2], const Gost89Ctx* ctx, const Gost89Wide* wt) {
    RoundsOne<false>(&block[0], &block[1], ctx->keyWords, wt);
}

#if defined(QUOR_TEST_HOOKS)
void Gost89TestNoAvx2(bool on) { g_noAvx2 = on; }
#endif

}  // namespace quor::crypto
