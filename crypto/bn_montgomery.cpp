// Montgomery arithmetic for secret operands: exponentiation with a secret
// exponent and reduction of a secret value, modulo a public odd modulus of 8
// or 16 words (q and p).
//
// R = 2^(32n). A Montgomery product a b / R mod m is formed one of two
// ways, which give the same words:
//   product scanning: column k of the result sums a_i b_(k-i) and
//   u_i m_(k-i) in a three-word accumulator, and each of the low N columns
//   fixes the digit u_k = column x (-1/m) mod 2^32 that clears it; nothing
//   but the accumulator is stored until the result.
//   on processors with MULX and ADCX/ADOX: the plain product (the Comba
//   pieces of bignum.cpp), then REDC in N passes t += u x m x 2^(32i), the
//   product's high words riding the carry flag and the sum the overflow
//   flag; each pass's carry word waits in the word it cleared and the
//   carries are added in one chain at the end.
// Either result is below 2m and one subtraction, kept or dropped by a
// mask, brings it below m.
//
// Leaks through timing: nothing of the operands. Branches and addresses
// depend only on n, the exponent's word count and the processor's
// features; the window table is read whole and combined with masks (SSE2
// where present). The constants -1/m mod 2^32 and R^2 mod m are derived
// from the (public) modulus on every call, so the prepared parameters keep
// their layout. The fastest way present is chosen at run time.

#include <emmintrin.h>
#include <x86intrin.h>

#include "crypto/crypto.h"

namespace quor::crypto {
namespace {

using u64 = uint64_t;
using platform::Wipe;

// kPlain: product-scanning products, table read word by word; kSse2: the
// same products, table read with SSE2 masks; kAdx: Comba products and REDC
// passes on MULX/ADCX/ADOX, table read with SSE2.
enum class Pass { kPlain, kSse2, kAdx };

#if defined(QUOR_TEST_HOOKS)
int g_forcedPass = -1;   // BnTestMontgomeryPass
#endif

// Hides a value from the optimiser, so that masks stay arithmetic and never
// become branches.
inline uint32_t Opaque(uint32_t v) {
    __asm__("" : "+r"(v));
    return v;
}

// All ones when a == b, else zero, without a branch.
inline uint32_t EqualMask(uint32_t a, uint32_t b) {
    return Opaque(static_cast<uint32_t>((static_cast<u64>(a ^ b) - 1) >> 32));
}

// ---------------------------------------------------------------------------
// One REDC pass: x[0..N) += u x m[0..N); returns the carry word.
// ---------------------------------------------------------------------------

template <uint32_t N>
[[gnu::always_inline]] inline uint32_t AddMulPlain(uint32_t* x, const uint32_t* m, uint32_t u) {
    uint32_t c = 0;
#pragma GCC unroll 16
    for (uint32_t i = 0; i < N; ++i) {
        const u64 t = static_cast<u64>(u) * m[i] + x[i] + c;
        x[i] = static_cast<uint32_t>(t);
        c = static_cast<uint32_t>(t >> 32);
    }
    return c;
}

#define QUOR_ADDMUL_FIRST                         \
    "mulx 0(%[m]), %%eax, %%ebx\n\t"              \
    "adox 0(%[x]), %%eax\n\t"                     \
    "mov %%eax, 0(%[x])\n\t"
#define QUOR_ADDMUL_WORD(off, hiPrev, hiNew)      \
    "mulx " #off "(%[m]), %%eax, %%" hiNew "\n\t" \
    "adcx %%" hiPrev ", %%eax\n\t"                \
    "adox " #off "(%[x]), %%eax\n\t"              \
    "mov %%eax, " #off "(%[x])\n\t"
#define QUOR_ADDMUL_PAIR(odd, even)               \
    QUOR_ADDMUL_WORD(odd, "ebx", "ecx") QUOR_ADDMUL_WORD(even, "ecx", "ebx")

template <uint32_t N>
[[gnu::always_inline]] inline uint32_t AddMulAdx(uint32_t* x, const uint32_t* m, uint32_t u) {
    static_assert(N == 8 || N == 16);
    uint32_t scratch, hi, lo;
    if constexpr (N == 16) {
        __asm__ volatile(
            "xor %%eax, %%eax\n\t"   // CF = OF = 0
            QUOR_ADDMUL_FIRST
            QUOR_ADDMUL_PAIR(4, 8) QUOR_ADDMUL_PAIR(12, 16) QUOR_ADDMUL_PAIR(20, 24)
            QUOR_ADDMUL_PAIR(28, 32) QUOR_ADDMUL_PAIR(36, 40) QUOR_ADDMUL_PAIR(44, 48)
            QUOR_ADDMUL_PAIR(52, 56) QUOR_ADDMUL_WORD(60, "ebx", "ecx")
            "mov $0, %%eax\n\t"
            "adcx %%eax, %%ecx\n\t"
            "adox %%eax, %%ecx\n\t"
            : "=&a"(scratch), "=&c"(hi), "=&b"(lo), "+m"(*reinterpret_cast<uint32_t(*)[N]>(x))
            : [x] "S"(x), [m] "D"(m), "d"(u), "m"(*reinterpret_cast<const uint32_t(*)[N]>(m))
            : "cc");
    } else {
        __asm__ volatile(
            "xor %%eax, %%eax\n\t"
            QUOR_ADDMUL_FIRST
            QUOR_ADDMUL_PAIR(4, 8) QUOR_ADDMUL_PAIR(12, 16) QUOR_ADDMUL_PAIR(20, 24)
            QUOR_ADDMUL_WORD(28, "ebx", "ecx")
            "mov $0, %%eax\n\t"
            "adcx %%eax, %%ecx\n\t"
            "adox %%eax, %%ecx\n\t"
            : "=&a"(scratch), "=&c"(hi), "=&b"(lo), "+m"(*reinterpret_cast<uint32_t(*)[N]>(x))
            : [x] "S"(x), [m] "D"(m), "d"(u), "m"(*reinterpret_cast<const uint32_t(*)[N]>(m))
            : "cc");
    }
    (void)scratch;
    (void)lo;
    return hi;
}
#undef QUOR_ADDMUL_FIRST
#undef QUOR_ADDMUL_WORD
#undef QUOR_ADDMUL_PAIR

template <uint32_t N, Pass P>
[[gnu::always_inline]] inline uint32_t AddMul(uint32_t* x, const uint32_t* m, uint32_t u) {
    if constexpr (P == Pass::kAdx) return AddMulAdx<N>(x, m, u);
    else return AddMulPlain<N>(x, m, u);
}

// ---------------------------------------------------------------------------
// REDC and the Montgomery product.
// ---------------------------------------------------------------------------

// out = r + carry x R, less m when that is not below m (by mask); d (N
// words) is scratch. r + carry x R < 2m on entry. out may be r.
template <uint32_t N>
[[gnu::always_inline]] inline void SubtractIfAbove(uint32_t* out, const uint32_t* r,
                                                   uint32_t carry, const uint32_t* m,
                                                   uint32_t* d) {
    unsigned char b = 0;
#pragma GCC unroll 16
    for (uint32_t i = 0; i < N; ++i) b = _subborrow_u32(b, r[i], m[i], &d[i]);
    // Keep the difference when the value reached R or the subtraction did
    // not borrow.
    const uint32_t keep = Opaque(0u - ((carry | (b ^ 1u)) & 1u));
#pragma GCC unroll 16
    for (uint32_t i = 0; i < N; ++i) out[i] = (d[i] & keep) | (r[i] & ~keep);
}

// out = t / R mod m for t[0..2N) below m x R; t is left holding scratch
// (the caller wipes it).
template <uint32_t N, Pass P>
[[gnu::noinline]] void Redc(uint32_t* out, uint32_t* t, const uint32_t* m, uint32_t mInv) {
#pragma GCC unroll 16
    for (uint32_t i = 0; i < N; ++i) t[i] = AddMul<N, P>(t + i, m, t[i] * mInv);
    unsigned char c = 0;
#pragma GCC unroll 16
    for (uint32_t i = 0; i < N; ++i) c = _addcarry_u32(c, t[N + i], t[i], &t[N + i]);
    SubtractIfAbove<N>(out, t + N, c, m, t);
}

// out = a x b / R mod m in one product-scanning pass: column k sums
// a_i b_(k-i) and u_i m_(k-i), and the columns below N fix the digits u_k
// that clear them. u (N words) and d (N words) are scratch.
template <uint32_t N, bool Square>
[[gnu::always_inline]] inline void FusedMul(uint32_t* out, const uint32_t* a, const uint32_t* b,
                                            const uint32_t* m, uint32_t mInv, uint32_t* u,
                                            uint32_t* r) {
    BnColumn acc;
#pragma GCC unroll 32
    for (uint32_t k = 0; k < 2 * N - 1; ++k) {
        const uint32_t lo = k < N ? 0 : k - N + 1;
        const uint32_t hi = k < N ? k : N - 1;
        if constexpr (Square) {
#pragma GCC unroll 16
            for (uint32_t i = lo; i < k - i; ++i) acc.AddTwice(static_cast<u64>(a[i]) * a[k - i]);
            if ((k & 1) == 0) acc.Add(static_cast<u64>(a[k / 2]) * a[k / 2]);
        } else {
#pragma GCC unroll 16
            for (uint32_t i = lo; i <= hi; ++i) acc.Add(static_cast<u64>(a[i]) * b[k - i]);
        }
        const uint32_t top = k < N ? k : N;   // u_i for i < top
#pragma GCC unroll 16
        for (uint32_t i = lo; i < top; ++i) acc.Add(static_cast<u64>(u[i]) * m[k - i]);
        if (k < N) {
            u[k] = acc.c0 * mInv;
            acc.Add(static_cast<u64>(u[k]) * m[0]);
            acc.Emit();
        } else {
            r[k - N] = acc.Emit();
        }
    }
    r[N - 1] = acc.Emit();
    SubtractIfAbove<N>(out, r, acc.c0, m, u);
}

template <uint32_t N>
[[gnu::noinline]] void FusedSqr(uint32_t* out, const uint32_t* a, const uint32_t* m,
                                uint32_t mInv, uint32_t* t) {
    FusedMul<N, true>(out, a, a, m, mInv, t, t + N);
}
template <uint32_t N>
[[gnu::noinline]] void FusedProduct(uint32_t* out, const uint32_t* a, const uint32_t* b,
                                    const uint32_t* m, uint32_t mInv, uint32_t* t) {
    FusedMul<N, false>(out, a, b, m, mInv, t, t + N);
}

// The modulus, -1/m mod 2^32, the chosen pass, and 2N words of scratch for
// the products (secret: the owner wipes them).
struct Montgomery {
    const uint32_t* m;
    uint32_t mInv;
    Pass pass;
    uint32_t* t;
};

// out = mo.t / R mod m on the chosen pass.
template <uint32_t N>
void RedcScratch(uint32_t* out, const Montgomery& mo) {
    if (mo.pass == Pass::kAdx) Redc<N, Pass::kAdx>(out, mo.t, mo.m, mo.mInv);
    else Redc<N, Pass::kPlain>(out, mo.t, mo.m, mo.mInv);
}

// out = a x b / R mod m; a x b must be below m x R (both below R, one below
// m). out may be a or b.
template <uint32_t N>
void MontMul(uint32_t* out, const uint32_t* a, const uint32_t* b, const Montgomery& mo) {
    if (mo.pass == Pass::kAdx) {
        BnProduct(mo.t, a, b, N);
        Redc<N, Pass::kAdx>(out, mo.t, mo.m, mo.mInv);
    } else if (a == b) {
        FusedSqr<N>(out, a, mo.m, mo.mInv, mo.t);
    } else {
        FusedProduct<N>(out, a, b, mo.m, mo.mInv, mo.t);
    }
}

// out = x / R mod m for x of `words` words (N or 2N) below m x R.
template <uint32_t N>
void MontDivR(uint32_t* out, const uint32_t* x, uint32_t words, const Montgomery& mo) {
    BnZero(mo.t, 2 * N);
    BnCopy(mo.t, x, words);
    RedcScratch<N>(out, mo);
}

Pass ChoosePass() {
#if defined(QUOR_TEST_HOOKS)
    if (g_forcedPass >= 0) return static_cast<Pass>(g_forcedPass);
#endif
    if (__builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx")) return Pass::kAdx;
    if (__builtin_cpu_supports("sse2")) return Pass::kSse2;
    return Pass::kPlain;
}

// -1/m0 mod 2^32 by Newton's iteration (m0 odd: m0 x m0 = 1 mod 8, and each
// step doubles the correct low bits).
uint32_t NegInverse(uint32_t m0) {
    uint32_t v = m0;
    for (int i = 0; i < 4; ++i) v *= 2 - m0 * v;
    return 0u - v;
}

// rr = R^2 mod m, from the prepared modulus (the value is public).
template <uint32_t N>
void SquareOfR(uint32_t* rr, const uint32_t* m) {
    uint32_t x[2 * N + 2] = {};
    x[2 * N] = 1;
    BnReduce(x, m, 2 * N + 1, N);
    BnCopy(rr, x, N);
}

// Window of 4 bits: a table of 16 powers.
constexpr uint32_t kWindow = 4;
constexpr uint32_t kTable = 1u << kWindow;

// out = table[index], reading every entry.
template <uint32_t N>
void SelectPlain(uint32_t* out, const uint32_t (*table)[N], uint32_t index) {
    for (uint32_t i = 0; i < N; ++i) out[i] = 0;
    for (uint32_t j = 0; j < kTable; ++j) {
        const uint32_t mask = EqualMask(j, index);
        for (uint32_t i = 0; i < N; ++i) out[i] |= table[j][i] & mask;
    }
}

// masks (kTable words) is scratch; the caller wipes it.
template <uint32_t N>
[[gnu::target("sse2")]] void SelectSse2(uint32_t* out, const uint32_t (*table)[N],
                                        uint32_t index, uint32_t* masks) {
    for (uint32_t j = 0; j < kTable; ++j) masks[j] = EqualMask(j, index);
    __m128i acc[N / 4];
    for (uint32_t i = 0; i < N / 4; ++i) acc[i] = _mm_setzero_si128();
    for (uint32_t j = 0; j < kTable; ++j) {
        const __m128i mask = _mm_set1_epi32(static_cast<int>(masks[j]));
        for (uint32_t i = 0; i < N / 4; ++i) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table[j] + 4 * i));
            acc[i] = _mm_or_si128(acc[i], _mm_and_si128(v, mask));
        }
    }
    for (uint32_t i = 0; i < N / 4; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), acc[i]);
}

template <uint32_t N>
void Select(uint32_t* out, const uint32_t (*table)[N], uint32_t index, Pass pass,
            uint32_t* masks) {
    if (pass == Pass::kPlain) SelectPlain<N>(out, table, index);
    else SelectSse2<N>(out, table, index, masks);
}

template <uint32_t N>
void ModExpSecret(uint32_t* a, const uint32_t* e, uint32_t en, const uint32_t* m) {
    struct Work {
        uint32_t table[kTable][N];
        uint32_t acc[N];
        uint32_t factor[N];
        uint32_t t[2 * N];
        uint32_t rr[N];
        uint32_t masks[kTable];
    } w;
    platform::WipeOnExit guard(w);
    const Montgomery mo{m, NegInverse(m[0]), ChoosePass(), w.t};

    SquareOfR<N>(w.rr, m);
    MontDivR<N>(w.table[0], w.rr, N, mo);              // R mod m: one
    MontMul<N>(w.table[1], a, w.rr, mo);               // a R mod m
    for (uint32_t j = 2; j < kTable; ++j) MontMul<N>(w.table[j], w.table[j - 1], w.table[1], mo);

    // Windows from the top, every one of them, whatever the exponent's length.
    const uint32_t windows = 32 * en / kWindow;
    auto window = [&](uint32_t i) {
        const uint32_t bit = i * kWindow;
        return (e[bit >> 5] >> (bit & 31)) & (kTable - 1);
    };
    Select<N>(w.acc, w.table, window(windows - 1), mo.pass, w.masks);
    for (uint32_t i = windows - 1; i-- > 0;) {
        for (uint32_t s = 0; s < kWindow; ++s) MontMul<N>(w.acc, w.acc, w.acc, mo);
        Select<N>(w.factor, w.table, window(i), mo.pass, w.masks);
        MontMul<N>(w.acc, w.acc, w.factor, mo);
    }
    MontDivR<N>(a, w.acc, N, mo);
}

// a^e1 x b^e2 mod m in one pass of 2-bit windows over both exponents: the
// table holds a^i b^j for i, j in 0..3, so each window costs two squarings
// and one product instead of two of each.
template <uint32_t N>
void ModExpDual(uint32_t* out, const uint32_t* a, const uint32_t* e1, const uint32_t* b,
                const uint32_t* e2, uint32_t en, const uint32_t* m) {
    struct Work {
        uint32_t table[kTable][N];
        uint32_t acc[N];
        uint32_t factor[N];
        uint32_t t[2 * N];
        uint32_t rr[N];
        uint32_t masks[kTable];
    } w;
    platform::WipeOnExit guard(w);
    const Montgomery mo{m, NegInverse(m[0]), ChoosePass(), w.t};

    SquareOfR<N>(w.rr, m);
    MontDivR<N>(w.table[0], w.rr, N, mo);   // one
    MontMul<N>(w.table[1], a, w.rr, mo);
    MontMul<N>(w.table[4], b, w.rr, mo);
    for (uint32_t i = 2; i < 4; ++i) MontMul<N>(w.table[i], w.table[i - 1], w.table[1], mo);
    for (uint32_t j = 4; j < kTable; j += 4) {
        if (j > 4) MontMul<N>(w.table[j], w.table[j - 4], w.table[4], mo);
        for (uint32_t i = 1; i < 4; ++i) MontMul<N>(w.table[j + i], w.table[j], w.table[i], mo);
    }

    auto window = [&](uint32_t i) {
        const uint32_t bit = 2 * i;
        const uint32_t s = bit & 31;
        return ((e1[bit >> 5] >> s) & 3) | (((e2[bit >> 5] >> s) & 3) << 2);
    };
    const uint32_t windows = 16 * en;
    Select<N>(w.acc, w.table, window(windows - 1), mo.pass, w.masks);
    for (uint32_t i = windows - 1; i-- > 0;) {
        MontMul<N>(w.acc, w.acc, w.acc, mo);
        MontMul<N>(w.acc, w.acc, w.acc, mo);
        Select<N>(w.factor, w.table, window(i), mo.pass, w.masks);
        MontMul<N>(w.acc, w.acc, w.factor, mo);
    }
    MontDivR<N>(out, w.acc, N, mo);
}

template <uint32_t N>
void ReduceSecret(uint32_t* out, const uint32_t* x, const uint32_t* m) {
    struct Work {
        uint32_t t[2 * N];
        uint32_t low[N];
        uint32_t rr[N];
    } w;
    platform::WipeOnExit guard(w);
    const Montgomery mo{m, NegInverse(m[0]), ChoosePass(), w.t};
    SquareOfR<N>(w.rr, m);
    MontDivR<N>(w.low, x, 2 * N, mo);    // x / R mod m
    MontMul<N>(out, w.low, w.rr, mo);    // x mod m
}

// An even modulus has no Montgomery form; such a modulus is no group's
// (the numbers are still computed, by the binary method and the plain
// reduction, and the time then shows the exponent).
void ModExpEven(uint32_t* a, const uint32_t* e, uint32_t en, const uint32_t* m, uint32_t n) {
    uint32_t exp[16 + 3];
    uint32_t wide[2 * 16 + 1] = {};
    BnCopy(exp, e, en);
    BnPrepareExponent(exp, en);
    BnCopy(wide, a, n);
    BnModExp(wide, exp, m, n, en, n);
    BnReduce(wide, m, n, n);   // an exponent of 1 leaves the base as it was
    BnCopy(a, wide, n);
    Wipe(exp, sizeof(exp));
    Wipe(wide, sizeof(wide));
}

void ReduceEven(uint32_t* out, const uint32_t* x, const uint32_t* m, uint32_t n) {
    uint32_t wide[2 * 16 + 1];
    BnCopy(wide, x, 2 * n);
    BnReduce(wide, m, 2 * n, n);
    BnCopy(out, wide, n);
    Wipe(wide, sizeof(wide));
}

}  // namespace

void BnModExpSecret(uint32_t* a, const uint32_t* e, uint32_t en, const uint32_t* m, uint32_t n) {
    if (en == 0 || en > 16 || (n != 8 && n != 16)) return;
    if ((m[0] & 1) == 0) return ModExpEven(a, e, en, m, n);
    if (n == 16) ModExpSecret<16>(a, e, en, m);
    else ModExpSecret<8>(a, e, en, m);
}

void BnModExpDual(uint32_t* out, const uint32_t* a, const uint32_t* e1, const uint32_t* b,
                  const uint32_t* e2, uint32_t en, const uint32_t* m, uint32_t n) {
    if (en == 0 || en > 16 || (n != 8 && n != 16)) return;
    if ((m[0] & 1) == 0) {
        uint32_t u[2 * 16 + 1], v[16];
        BnCopy(u, a, n);
        BnCopy(v, b, n);
        ModExpEven(u, e1, en, m, n);
        ModExpEven(v, e2, en, m, n);
        BnMul(u, v, n);
        BnReduce(u, m, 2 * n, n);
        BnCopy(out, u, n);
        Wipe(u, sizeof(u));
        Wipe(v, sizeof(v));
        return;
    }
    if (n == 16) ModExpDual<16>(out, a, e1, b, e2, en, m);
    else ModExpDual<8>(out, a, e1, b, e2, en, m);
}

void BnReduceSecret(uint32_t* out, const uint32_t* x, const uint32_t* m, uint32_t n) {
    if (n != 8 && n != 16) return;
    if ((m[0] & 1) == 0) return ReduceEven(out, x, m, n);
    if (n == 16) ReduceSecret<16>(out, x, m);
    else ReduceSecret<8>(out, x, m);
}

#if defined(QUOR_TEST_HOOKS)
void BnTestMontgomeryPass(int pass) { g_forcedPass = pass; }
#endif

}  // namespace quor::crypto
