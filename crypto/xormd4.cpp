// XOR-MD4: the MD4 structure (three rounds of sixteen steps, its functions,
// shifts, word orders, start values and padding) with every addition turned
// into exclusive-or, in a 128-bit form (one line) and a 256-bit form (two
// independent lines over the same blocks, the second with the start values
// and constants of the extended MD4's second line).
#include <bit>
#include <cstring>

#include "crypto/crypto.h"

namespace quor::crypto {
namespace {

constexpr uint32_t kLine1Start[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
constexpr uint32_t kLine2Start[4] = {0x33221100u, 0x77665544u, 0xbbaa9988u, 0xffeeddccu};
constexpr uint32_t kLine1Round2 = 0x5a827999u, kLine1Round3 = 0x6ed9eba1u;
constexpr uint32_t kLine2Round2 = 0x50a28be6u, kLine2Round3 = 0x5c4dd124u;

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

#define XMD4_R1(a, b, c, d, k, s) a = std::rotl(a ^ F(b, c, d) ^ Load32(m + 4 * (k)), s)
#define XMD4_R2(a, b, c, d, k, s) a = std::rotl(a ^ G(b, c, d) ^ Load32(m + 4 * (k)) ^ k2, s)
#define XMD4_R3(a, b, c, d, k, s) a = std::rotl(a ^ H(b, c, d) ^ Load32(m + 4 * (k)) ^ k3, s)

// One line over the 16 little-endian message words of the 64 bytes at m: the
// 48 steps in a straight sequence.
void XorMd4Compress(uint32_t line[4], const uint8_t m[64], uint32_t k2, uint32_t k3) {
    uint32_t a = line[0], b = line[1], c = line[2], d = line[3];

    XMD4_R1(a, b, c, d, 0, 3);  XMD4_R1(d, a, b, c, 1, 7);
    XMD4_R1(c, d, a, b, 2, 11); XMD4_R1(b, c, d, a, 3, 19);
    XMD4_R1(a, b, c, d, 4, 3);  XMD4_R1(d, a, b, c, 5, 7);
    XMD4_R1(c, d, a, b, 6, 11); XMD4_R1(b, c, d, a, 7, 19);
    XMD4_R1(a, b, c, d, 8, 3);  XMD4_R1(d, a, b, c, 9, 7);
    XMD4_R1(c, d, a, b, 10, 11); XMD4_R1(b, c, d, a, 11, 19);
    XMD4_R1(a, b, c, d, 12, 3); XMD4_R1(d, a, b, c, 13, 7);
    XMD4_R1(c, d, a, b, 14, 11); XMD4_R1(b, c, d, a, 15, 19);

    XMD4_R2(a, b, c, d, 0, 3);  XMD4_R2(d, a, b, c, 4, 5);
    XMD4_R2(c, d, a, b, 8, 9);  XMD4_R2(b, c, d, a, 12, 13);
    XMD4_R2(a, b, c, d, 1, 3);  XMD4_R2(d, a, b, c, 5, 5);
    XMD4_R2(c, d, a, b, 9, 9);  XMD4_R2(b, c, d, a, 13, 13);
    XMD4_R2(a, b, c, d, 2, 3);  XMD4_R2(d, a, b, c, 6, 5);
    XMD4_R2(c, d, a, b, 10, 9); XMD4_R2(b, c, d, a, 14, 13);
    XMD4_R2(a, b, c, d, 3, 3);  XMD4_R2(d, a, b, c, 7, 5);
    XMD4_R2(c, d, a, b, 11, 9); XMD4_R2(b, c, d, a, 15, 13);

    XMD4_R3(a, b, c, d, 0, 3);  XMD4_R3(d, a, b, c, 8, 9);
    XMD4_R3(c, d, a, b, 4, 11); XMD4_R3(b, c, d, a, 12, 15);
    XMD4_R3(a, b, c, d, 2, 3);  XMD4_R3(d, a, b, c, 10, 9);
    XMD4_R3(c, d, a, b, 6, 11); XMD4_R3(b, c, d, a, 14, 15);
    XMD4_R3(a, b, c, d, 1, 3);  XMD4_R3(d, a, b, c, 9, 9);
    XMD4_R3(c, d, a, b, 5, 11); XMD4_R3(b, c, d, a, 13, 15);
    XMD4_R3(a, b, c, d, 3, 3);  XMD4_R3(d, a, b, c, 11, 9);
    XMD4_R3(c, d, a, b, 7, 11); XMD4_R3(b, c, d, a, 15, 15);

    line[0] ^= a;
    line[1] ^= b;
    line[2] ^= c;
    line[3] ^= d;
}

#undef XMD4_R1
#undef XMD4_R2
#undef XMD4_R3

// Compresses the waiting block into line 1 and, in the wide form, line 2.
void XorMd4Block(XorMd4State* st) {
    st->round2Const = kLine1Round2;
    st->round3Const = kLine1Round3;
    XorMd4Compress(st->line1, st->block, st->round2Const, st->round3Const);
    if (st->extraWords != 0) {
        st->round2Const = kLine2Round2;
        st->round3Const = kLine2Round3;
        XorMd4Compress(st->line2, st->block, st->round2Const, st->round3Const);
    }
    st->fill = 0;
}

}  // namespace

void XorMd4Init(XorMd4State* st) {
    std::memcpy(st->line1, kLine1Start, sizeof st->line1);
    std::memcpy(st->line2, kLine2Start, sizeof st->line2);
    st->bitCount = 0;
    st->fill = 0;
    st->extraWords = 0;
}

void XorMd4InitWide(XorMd4State* st) {
    XorMd4Init(st);
    st->extraWords = 4;
}

void XorMd4Update(const void* data, uint32_t length, XorMd4State* st) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    st->bitCount += length * 8u;
    while (length > 0) {
        const uint32_t n = length < 64 - st->fill ? length : 64 - st->fill;
        std::memcpy(st->block + st->fill, p, n);
        st->fill += n;
        p += n;
        length -= n;
        if (st->fill == 64) XorMd4Block(st);
    }
}

void XorMd4Final(uint8_t* out, XorMd4State* st) {
    uint32_t pos = st->fill;
    st->block[pos++] = 0x80;
    if (pos > 56) {
        std::memset(st->block + pos, 0, 64 - pos);
        XorMd4Block(st);
        pos = 0;
    }
    std::memset(st->block + pos, 0, 56 - pos);
    Store32(st->block + 56, st->bitCount);
    Store32(st->block + 60, 0);
    XorMd4Block(st);
    const uint32_t words = 4 + st->extraWords;
    for (uint32_t i = 0; i < words; ++i) {
        Store32(out + 4 * i, i < 4 ? st->line1[i] : st->line2[i - 4]);
    }
}

namespace {

void OneCall(uint8_t* out, const void* data, uint32_t length, bool wide) {
    XorMd4State st;
    platform::WipeOnExit<XorMd4State> wipe(st);
    if (wide) XorMd4InitWide(&st);
    else XorMd4Init(&st);
    XorMd4Update(data, length, &st);
    XorMd4Final(out, &st);
}

}  // namespace

void XorMd4Digest(uint8_t out[16], const void* data, uint32_t length) { OneCall(out, data, length, false); }
void XorMd4DigestWide(uint8_t out[32], const void* data, uint32_t length) { OneCall(out, data, length, true); }

}  // namespace quor::crypto
