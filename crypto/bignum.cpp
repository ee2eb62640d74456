// Unsigned multi-precision arithmetic on arrays of 32-bit words, least
// significant word first. Numbers carry no length: every call gets its word
// counts. Nothing allocates; temporaries are fixed-size stack arrays.
//
// Reduction works in 16-bit quotient digits against a prepared modulus m
// whose companion words (digitBytes, shift, recip) follow its n words:
//   digitBytes  2 x the number of significant 16-bit digits of m
//   shift       significant bits of m's top digit (one less when the top 32
//               bits of m are exactly 2^31, see PrepareModulus)
//   recip       floor(2^63 / Y) + 1, Y = the top 32 significant bits of m
// A prepared exponent is followed by (bits below its top bit, word and bit
// of the first bit below the top bit).
//
// The hot paths (products of 8 and 16 words, reduction against 8- and
// 16-word moduli) are unrolled at compile time and carry through
// add-with-carry chains; on CPUs with MULX and ADCX/ADOX the reduction's
// multiply-and-subtract pass runs on those instead (same results). Other
// sizes take the plain loops. Word counts are
// at most 32 (products of up to 64 words); larger counts leave the
// arguments untouched.

#include <x86intrin.h>

#include <cstring>

#include "crypto/crypto.h"

namespace quor::crypto {
namespace {

#if defined(QUOR_TEST_HOOKS)
// Set by BnTestPortableReduce: the reduction keeps to the plain passes.
bool g_portableReduce = false;
#endif

// Largest word count of a product (2n) the fixed temporaries hold.
constexpr uint32_t kMaxProductWords = 64;

using u64 = uint64_t;

inline uint32_t Lo(u64 v) { return static_cast<uint32_t>(v); }
inline uint32_t Hi(u64 v) { return static_cast<uint32_t>(v >> 32); }

inline uint32_t Digit(const uint32_t* x, uint32_t i) {
    return (x[i >> 1] >> ((i & 1) * 16)) & 0xFFFF;
}

// Number of significant 16-bit digits of x.
uint32_t DigitLength(const uint32_t* x, uint32_t n) {
    uint32_t w = BnWordLength(x, n);
    if (w == 0) return 0;
    return (x[w - 1] >> 16) != 0 ? 2 * w : 2 * w - 1;
}

// ---------------------------------------------------------------------------
// Products. A three-word column sum (BnColumn) adds up each column of the
// product, Comba style.
// ---------------------------------------------------------------------------

// out[0..2N) = a x b; out must not overlap a or b.
template <uint32_t N>
[[gnu::always_inline]] inline void MulFixed(uint32_t* out, const uint32_t* a, const uint32_t* b) {
    BnColumn c;
#pragma GCC unroll 32
    for (uint32_t k = 0; k < 2 * N - 1; ++k) {
        const uint32_t lo = k < N ? 0 : k - N + 1;
        const uint32_t hi = k < N ? k : N - 1;
#pragma GCC unroll 16
        for (uint32_t i = lo; i <= hi; ++i) c.Add(static_cast<u64>(a[i]) * b[k - i]);
        out[k] = c.Emit();
    }
    out[2 * N - 1] = c.c0;
}

// out[0..2N) = a x a; each cross product is summed once and doubled.
template <uint32_t N>
[[gnu::always_inline]] inline void SqrFixed(uint32_t* out, const uint32_t* a) {
    BnColumn c;
#pragma GCC unroll 32
    for (uint32_t k = 0; k < 2 * N - 1; ++k) {
        const uint32_t lo = k < N ? 0 : k - N + 1;
        BnColumn cross;
#pragma GCC unroll 16
        for (uint32_t i = lo; i < k - i; ++i) cross.Add(static_cast<u64>(a[i]) * a[k - i]);
        // Double the cross sum (at most N/2 products, so no bit is lost).
        cross.Double();
        if ((k & 1) == 0) cross.Add(static_cast<u64>(a[k / 2]) * a[k / 2]);
        c.Add(cross);
        out[k] = c.Emit();
    }
    out[2 * N - 1] = c.c0;
}

// Schoolbook rows for any size: out[0..2n) = a x b, no overlap.
void MulRows(uint32_t* out, const uint32_t* a, const uint32_t* b, uint32_t n) {
    for (uint32_t k = 0; k < 2 * n; ++k) out[k] = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t carry = 0;
        for (uint32_t j = 0; j < n; ++j) {
            u64 t = static_cast<u64>(a[i]) * b[j] + out[i + j] + carry;
            out[i + j] = Lo(t);
            carry = Hi(t);
        }
        out[i + n] = carry;
    }
}

[[gnu::noinline]] void Mul16(uint32_t* out, const uint32_t* a, const uint32_t* b) {
    MulFixed<16>(out, a, b);
}
[[gnu::noinline]] void Sqr16(uint32_t* out, const uint32_t* a) { SqrFixed<16>(out, a); }
[[gnu::noinline]] void Mul8(uint32_t* out, const uint32_t* a, const uint32_t* b) {
    MulFixed<8>(out, a, b);
}
[[gnu::noinline]] void Sqr8(uint32_t* out, const uint32_t* a) { SqrFixed<8>(out, a); }

// out[0..2n) = a x b, no overlap between out and the inputs.
void MulInto(uint32_t* out, const uint32_t* a, const uint32_t* b, uint32_t n) {
    const bool square = a == b;
    if (n == 16) {
        square ? Sqr16(out, a) : Mul16(out, a, b);
    } else if (n == 8) {
        square ? Sqr8(out, a) : Mul8(out, a, b);
    } else {
        MulRows(out, a, b, n);
    }
}

// ---------------------------------------------------------------------------
// Reduction steps.
// ---------------------------------------------------------------------------

// p[0..W] = q x m[0..W), W + 1 words: the products are formed first and then
// summed in one carry chain, which keeps the dependency chain per word short.
template <uint32_t W>
[[gnu::always_inline]] inline void ProductRow(uint32_t* p, const uint32_t* m, uint32_t q) {
    uint32_t lo[W], hi[W];
#pragma GCC unroll 16
    for (uint32_t i = 0; i < W; ++i) {
        u64 t = static_cast<u64>(q) * m[i];
        lo[i] = Lo(t);
        hi[i] = Hi(t);
    }
    unsigned char carry = 0;
    p[0] = lo[0];
#pragma GCC unroll 16
    for (uint32_t i = 1; i < W; ++i) carry = _addcarry_u32(carry, lo[i], hi[i - 1], &p[i]);
    // q x m[W-1] < 2^64 - 2^32, so its high word plus one carry stays a word.
    p[W] = hi[W - 1] + carry;
}

// x[0..MW) -= q x m[0..MW); returns what is still to be taken from the word
// above (the high word of the last product plus the last borrow). The
// product is formed first (one carry chain) and then subtracted (one borrow
// chain), which keeps the dependency chain per word short.
template <uint32_t MW>
[[gnu::always_inline]] inline uint32_t SubMulFixed(uint32_t* x, const uint32_t* m, uint32_t q) {
    uint32_t p[MW + 1];
    ProductRow<MW>(p, m, q);
    unsigned char borrow = 0;
#pragma GCC unroll 16
    for (uint32_t i = 0; i < MW; ++i) borrow = _subborrow_u32(borrow, x[i], p[i], &x[i]);
    return p[MW] + borrow;
}

// The same pass for CPUs with MULX and ADCX/ADOX: the product words are
// summed on the carry flag and subtracted on the overflow flag, as
// x + ~p + 1, so both chains run side by side without spilling the
// product. The overflow flag starts at 1 (the "+ 1") and ends as the
// complement of the borrow. Returns the same word as SubMulFixed.
#define QUOR_SUBMUL_FIRST                         \
    "mulx 0(%[m]), %%eax, %%ebx\n\t"              \
    "not %%eax\n\t"                               \
    "adox 0(%[x]), %%eax\n\t"                     \
    "mov %%eax, 0(%[x])\n\t"
#define QUOR_SUBMUL_WORD(off, hiPrev, hiNew)      \
    "mulx " #off "(%[m]), %%eax, %%" hiNew "\n\t" \
    "adcx %%" hiPrev ", %%eax\n\t"                \
    "not %%eax\n\t"                               \
    "adox " #off "(%[x]), %%eax\n\t"              \
    "mov %%eax, " #off "(%[x])\n\t"
#define QUOR_SUBMUL_PAIR(odd, even)               \
    QUOR_SUBMUL_WORD(odd, "ebx", "ecx") QUOR_SUBMUL_WORD(even, "ecx", "ebx")

template <uint32_t MW>
[[gnu::always_inline]] inline uint32_t SubMulAdx(uint32_t* x, const uint32_t* m, uint32_t q) {
    static_assert(MW == 8 || MW == 16);
    uint32_t lo, hi, of;
    if constexpr (MW == 16) {
        __asm__ volatile(
            "mov $0x7fffffff, %%eax\n\t"
            "add $1, %%eax\n\t"   // OF = 1, CF = 0
            QUOR_SUBMUL_FIRST
            QUOR_SUBMUL_PAIR(4, 8) QUOR_SUBMUL_PAIR(12, 16) QUOR_SUBMUL_PAIR(20, 24)
            QUOR_SUBMUL_PAIR(28, 32) QUOR_SUBMUL_PAIR(36, 40) QUOR_SUBMUL_PAIR(44, 48)
            QUOR_SUBMUL_PAIR(52, 56) QUOR_SUBMUL_WORD(60, "ebx", "ecx")
            "mov $0, %%eax\n\t"
            "adcx %%eax, %%ecx\n\t"
            "adox %%eax, %%eax\n\t"
            : "=&a"(of), "=&c"(hi), "=&b"(lo), "+m"(*reinterpret_cast<uint32_t(*)[MW]>(x))
            : [x] "S"(x), [m] "D"(m), "d"(q), "m"(*reinterpret_cast<const uint32_t(*)[MW]>(m))
            : "cc");
    } else {
        __asm__ volatile(
            "mov $0x7fffffff, %%eax\n\t"
            "add $1, %%eax\n\t"
            QUOR_SUBMUL_FIRST
            QUOR_SUBMUL_PAIR(4, 8) QUOR_SUBMUL_PAIR(12, 16) QUOR_SUBMUL_PAIR(20, 24)
            QUOR_SUBMUL_WORD(28, "ebx", "ecx")
            "mov $0, %%eax\n\t"
            "adcx %%eax, %%ecx\n\t"
            "adox %%eax, %%eax\n\t"
            : "=&a"(of), "=&c"(hi), "=&b"(lo), "+m"(*reinterpret_cast<uint32_t(*)[MW]>(x))
            : [x] "S"(x), [m] "D"(m), "d"(q), "m"(*reinterpret_cast<const uint32_t(*)[MW]>(m))
            : "cc");
    }
    (void)lo;
    return hi + 1 - of;
}
#undef QUOR_SUBMUL_FIRST
#undef QUOR_SUBMUL_WORD
#undef QUOR_SUBMUL_PAIR

uint32_t SubMulRows(uint32_t* x, const uint32_t* m, uint32_t q, uint32_t mw) {
    uint32_t c = 0;
    for (uint32_t i = 0; i < mw; ++i) {
        u64 t = static_cast<u64>(q) * m[i] + c;
        uint32_t xi = x[i];
        uint32_t lo = Lo(t);
        x[i] = xi - lo;
        c = Hi(t) + (xi < lo);
    }
    return c;
}

// q < 2^32 by construction (q is a 16-bit digit, shifted by 0 or 16 bits),
// so the high word of q x m[i] + c never overflows.
template <bool Adx>
uint32_t SubMul(uint32_t* x, const uint32_t* m, uint32_t q, uint32_t mw) {
    switch (mw) {
        case 16: return Adx ? SubMulAdx<16>(x, m, q) : SubMulFixed<16>(x, m, q);
        case 8: return Adx ? SubMulAdx<8>(x, m, q) : SubMulFixed<8>(x, m, q);
        default: return SubMulRows(x, m, q, mw);
    }
}

// Adds m x 2^s (s = 0 or 16) to x, over words 0..last; the carry out of
// word last is dropped (it cancels the borrow that made the add-back
// necessary).
void AddBack(uint32_t* x, const uint32_t* m, uint32_t mw, uint32_t s, uint32_t last) {
    uint32_t carry = 0;
    for (uint32_t i = 0; i <= last; ++i) {
        uint32_t cur = i < mw ? m[i] : 0;
        uint32_t below = (i >= 1 && i - 1 < mw) ? m[i - 1] : 0;
        uint32_t word = s == 0 ? cur : (cur << 16) | (below >> 16);
        u64 t = static_cast<u64>(x[i]) + word + carry;
        x[i] = Lo(t);
        carry = Hi(t);
    }
}

// The quotient digit estimate for the partial remainder whose digit t is
// top and whose digits t-1, t-2 form w. It is never below the true digit and
// at most one above it.
inline uint32_t EstimateDigit(uint32_t top, uint32_t w, uint32_t recip, uint32_t shift) {
    u64 s = static_cast<u64>(top) * recip + Hi(static_cast<u64>(w) * recip) + 1;
    // shift + 15 lies in 15..31, so the shift takes two 32-bit pieces.
    const uint32_t by = shift + 15;
    uint32_t q = (Lo(s) >> by) | (Hi(s) << (32 - by));
    return q > 0xFFFF ? 0xFFFF : q;
}


// One step of the reduction at digit t >= md: estimate the quotient digit
// for position j = t - md, subtract qhat x m x 2^(16j), add m x 2^(16j)
// back once if that went below zero. Digits above t are zero on entry and
// on return.
template <bool Adx>
void ReduceStep(uint32_t* x, const uint32_t* m, uint32_t md, uint32_t t, uint32_t recip,
                uint32_t shift) {
    const uint32_t qhat =
        EstimateDigit(Digit(x, t), (Digit(x, t - 1) << 16) | Digit(x, t - 2), recip, shift);
    if (qhat == 0) return;

    // qhat x m x 2^(16j) on word boundaries: at word j/2 as it stands, or
    // shifted up 16 bits at word (j-1)/2.
    const uint32_t mw = (md + 1) / 2;   // significant words of m
    const uint32_t j = t - md;
    const uint32_t s = (j & 1) * 16;
    const uint32_t k = j >> 1;
    uint32_t* xk = x + k;
    const uint32_t topWord = (t >> 1) - k;   // word of digit t, relative to k
    const uint32_t c = SubMul<Adx>(xk, m, qhat << s, mw);
    bool negative;
    if (topWord == mw) {
        negative = xk[mw] < c;
        xk[mw] -= c;
    } else {
        negative = c != 0;   // the borrow would run into the zero digits above t
    }
    if (negative) AddBack(xk, m, mw, s, topWord);
}

// top[0..W] = x[0..W] - q x m[0..W), W + 1 words; returns the borrow out.
// Used on the top words of a partial remainder.
template <uint32_t W>
[[gnu::always_inline]] inline bool TopWindow(uint32_t* top, const uint32_t* x, const uint32_t* m,
                                             uint32_t q) {
    uint32_t p[W + 1];
    ProductRow<W>(p, m, q);
    unsigned char b = 0;
#pragma GCC unroll 8
    for (uint32_t i = 0; i <= W; ++i) b = _subborrow_u32(b, x[i], p[i], &top[i]);
    return b != 0;
}

// Reduction against a modulus of an even digit count 2 x MW. The two steps
// of quotient positions 2k+1 and 2k both subtract at word k, so where the
// first of them leaves no doubt, they share one multiply-and-subtract:
//   the first digit q1 is estimated as usual; the top words of
//   x - (q1 << 16) x m x 2^(32k) follow from the top three words of m alone,
//   exactly unless the borrow from below could reach them (their two lower
//   words are then at least q1 << 16); when they are exact and not negative,
//   the second digit q0 is estimated from them, and ((q1 << 16) | q0) x m is
//   subtracted in one pass.
// The digits and the value after each pair are those of two separate
// steps; wherever exactness is not certain, the steps run one by one.
// Adx selects the pass on the MULX/ADCX/ADOX instructions.
template <uint32_t MW, bool Adx>
void ReduceEven(uint32_t* x, const uint32_t* m, uint32_t d, uint32_t recip, uint32_t shift) {
    static_assert(MW >= 3);
    constexpr uint32_t md = 2 * MW;
    uint32_t t = d;
    while (t >= md) {
        const uint32_t j = t - md;
        if ((j & 1) != 0) {
            uint32_t* xk = x + (j >> 1);
            // Digit t is the high half of word MW, t-1 and t-2 follow it.
            const uint32_t q1 = EstimateDigit(xk[MW] >> 16, (xk[MW] << 16) | (xk[MW - 1] >> 16),
                                              recip, shift);
            const uint32_t big = q1 << 16;
            uint32_t top[4];
            const bool negative = TopWindow<3>(top, xk + MW - 3, m + MW - 3, big);
            const bool exact = top[1] != 0 || top[0] >= big;
            if (!negative && exact) {
                const uint32_t q0 = EstimateDigit(top[3] & 0xFFFF, top[2], recip, shift);
                const uint32_t q = big | q0;
                if (q != 0) {
                    const uint32_t c = Adx ? SubMulAdx<MW>(xk, m, q) : SubMulFixed<MW>(xk, m, q);
                    const bool below = xk[MW] < c;
                    xk[MW] -= c;
                    if (below) AddBack(xk, m, MW, 0, MW);
                }
                t -= 2;
                continue;
            }
        }
        ReduceStep<Adx>(x, m, md, t, recip, shift);
        --t;
    }
}

// MULX and ADCX/ADOX are present (checked once per reduction; the flags
// come from the compiler runtime's CPU record, filled at load time).
inline bool HasMulxAdx() {
#if defined(QUOR_TEST_HOOKS)
    if (g_portableReduce) return false;
#endif
    return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx");
}

}  // namespace

// ---------------------------------------------------------------------------
// Word-level helpers.
// ---------------------------------------------------------------------------

void BnZero(uint32_t* a, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) a[i] = 0;
}

void BnCopy(uint32_t* dst, const uint32_t* src, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dst[i] = src[i];
}

void BnSetWord(uint32_t* a, uint32_t v, uint32_t n) {
    BnZero(a, n);
    a[0] = v;
}

uint32_t BnWordLength(const uint32_t* a, uint32_t n) {
    while (n > 0 && a[n - 1] == 0) --n;
    return n;
}

uint32_t BnBitLength(const uint32_t* a, uint32_t n) {
    uint32_t w = BnWordLength(a, n);
    if (w == 0) return 0;
    return 32 * (w - 1) + (32 - static_cast<uint32_t>(__builtin_clz(a[w - 1])));
}

int32_t BnCompare(const uint32_t* a, const uint32_t* b, uint32_t n) {
    for (uint32_t i = n; i-- > 0;) {
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

uint32_t BnAdd(uint32_t* a, const uint32_t* b, uint32_t n) {
    uint32_t carry = 0;
    for (uint32_t i = 0; i < n; ++i) {
        u64 t = static_cast<u64>(a[i]) + b[i] + carry;
        a[i] = Lo(t);
        carry = Hi(t);
    }
    return carry;
}

int32_t BnSub(uint32_t* a, const uint32_t* b, uint32_t n) {
    uint32_t borrow = 0;
    for (uint32_t i = 0; i < n; ++i) {
        u64 t = static_cast<u64>(a[i]) - b[i] - borrow;
        a[i] = Lo(t);
        borrow = Hi(t) & 1;
    }
    return borrow ? -1 : 0;
}

uint32_t BnShiftLeft1(uint32_t* a, uint32_t n) {
    uint32_t out = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t next = a[i] >> 31;
        a[i] = (a[i] << 1) | out;
        out = next;
    }
    return out;
}

uint32_t BnShiftRight1(uint32_t* a, uint32_t n) {
    uint32_t out = 0;
    for (uint32_t i = n; i-- > 0;) {
        uint32_t next = a[i] & 1;
        a[i] = (a[i] >> 1) | (out << 31);
        out = next;
    }
    return out;
}

uint32_t BnIncrement(uint32_t* a, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (++a[i] != 0) return 0;
    }
    return 1;
}

int32_t BnDecrement(uint32_t* a, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (a[i]-- != 0) return 0;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Multiplication and division.
// ---------------------------------------------------------------------------

void BnProduct(uint32_t* out, const uint32_t* a, const uint32_t* b, uint32_t n) {
    if (2 * n > kMaxProductWords) return;
    MulInto(out, a, b, n);
}

void BnMul(uint32_t* a, const uint32_t* b, uint32_t n) {
    if (2 * n > kMaxProductWords) return;
    uint32_t t[kMaxProductWords];
    MulInto(t, a, b, n);
    BnCopy(a, t, 2 * n);
    platform::Wipe(t, sizeof(t));
}

// Restoring division one bit at a time; the bits of a become the quotient.
void BnDivide(uint32_t* a, const uint32_t* m, uint32_t n, uint32_t extra) {
    if (n > kMaxProductWords) return;
    uint32_t r[kMaxProductWords];
    BnZero(r, n);
    const uint32_t bits = BnBitLength(a, n + extra);
    for (uint32_t b = bits; b-- > 0;) {
        uint32_t& word = a[b >> 5];
        const uint32_t mask = 1u << (b & 31);
        const uint32_t out = BnShiftLeft1(r, n);
        r[0] |= (word & mask) ? 1 : 0;
        word &= ~mask;
        if (out != 0 || BnCompare(r, m, n) >= 0) {
            BnSub(r, m, n);
            word |= mask;
        }
    }
    platform::Wipe(r, sizeof(r));
}

// ---------------------------------------------------------------------------
// Prepared modulus and reduction.
// ---------------------------------------------------------------------------

void BnPrepareModulus(uint32_t* m, uint32_t n) {
    const uint32_t bits = BnBitLength(m, n);
    if (bits <= 32) {   // unusable: BnReduce leaves values untouched
        m[n] = m[n + 1] = m[n + 2] = 0;
        return;
    }
    const uint32_t md = (bits + 15) / 16;
    uint32_t shift = ((bits + 15) % 16) + 1;

    // Y: the top digit and the two below it, shifted right by shift bits.
    const uint64_t top48 = (static_cast<u64>(Digit(m, md - 1)) << 32) |
                           (static_cast<u64>(Digit(m, md - 2)) << 16) | Digit(m, md - 3);
    uint32_t y[2] = {static_cast<uint32_t>(top48 >> shift), 0};

    // recip = floor(2^64 / Y) / 2 + 1 = floor(2^63 / Y) + 1.
    uint32_t recip[4] = {0, 0, 1, 0};
    BnDivide(recip, y, 2, 2);
    BnShiftRight1(recip, 2);
    BnIncrement(recip, 2);
    if (recip[1] != 0) {   // Y = 2^31: recip reached 2^32
        BnShiftRight1(recip, 2);
        shift -= 1;
    }
    m[n] = 2 * md;
    m[n + 1] = shift;
    m[n + 2] = recip[0];
}

void BnReduce(uint32_t* x, const uint32_t* m, uint32_t xn, uint32_t mn) {
    const uint32_t md = m[mn] / 2;
    const uint32_t shift = m[mn + 1];
    const uint32_t recip = m[mn + 2];

    x[xn] = 0;   // digits d and d + 1 may fall into the extra word
    const uint32_t d = DigitLength(x, xn);
    if (md < 3 || d < md) return;

    const bool adx = (md == 32 || md == 16) && HasMulxAdx();
    if (md == 32) {
        adx ? ReduceEven<16, true>(x, m, d, recip, shift)
            : ReduceEven<16, false>(x, m, d, recip, shift);
    } else if (md == 16) {
        adx ? ReduceEven<8, true>(x, m, d, recip, shift)
            : ReduceEven<8, false>(x, m, d, recip, shift);
    } else {
        for (uint32_t t = d; t >= md; --t) ReduceStep<false>(x, m, md, t, recip, shift);
    }
}

// ---------------------------------------------------------------------------
// Exponentiation.
// ---------------------------------------------------------------------------

void BnPrepareExponent(uint32_t* e, uint32_t n) {
    const uint32_t bits = BnBitLength(e, n);
    const uint32_t below = bits == 0 ? 0 : bits - 1;
    e[n] = below;
    e[n + 1] = below == 0 ? 0 : (below - 1) >> 5;
    e[n + 2] = below == 0 ? 0 : (below - 1) & 31;
}

void BnModExp(uint32_t* a, const uint32_t* e, const uint32_t* m, uint32_t n, uint32_t en,
              uint32_t mn) {
    if (2 * n + 1 > kMaxProductWords) return;
    if (BnWordLength(e, en) == 0) {
        BnSetWord(a, 1, n);
        return;
    }
    uint32_t bufA[kMaxProductWords];
    uint32_t bufB[kMaxProductWords];
    uint32_t* t = bufA;
    uint32_t* u = bufB;
    BnCopy(t, a, n);
    BnZero(t + n, n + 1);

    uint32_t remaining = e[en];
    uint32_t word = e[en + 1];
    uint32_t bit = e[en + 2];
    for (; remaining > 0; --remaining) {
        MulInto(u, t, t, n);
        BnReduce(u, m, 2 * n, mn);
        uint32_t* swap = t;
        t = u;
        u = swap;
        if ((e[word] >> bit) & 1) {
            MulInto(u, t, a, n);
            BnReduce(u, m, 2 * n, mn);
            swap = t;
            t = u;
            u = swap;
        }
        if (bit == 0) {
            bit = 31;
            --word;
        } else {
            --bit;
        }
    }
    BnCopy(a, t, n);
    platform::Wipe(bufA, sizeof(bufA));
    platform::Wipe(bufB, sizeof(bufB));
}

#if defined(QUOR_TEST_HOOKS)
// Test hook: the reduction takes the plain passes even where the CPU has
// MULX and ADCX/ADOX, so tests cover both.
void BnTestPortableReduce(bool on) { g_portableReduce = on; }
#endif

}  // namespace quor::crypto
