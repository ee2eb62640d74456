// GOST 28147-89: expansion of the packed S-box, simple replacement, the
// chained gamma of our own streams, the published gamma and gamma with
// feedback.
//
// Block conventions: N1 = bytes 0..3 and N2 = bytes 4..7, both little-endian;
// key words K0..K7 little-endian. A round is t = N2 ^ rol(S(N1 + K), 11),
// where S substitutes the eight nibbles of the sum by the eight rows. The
// expanded table (two rows per byte) is the form contexts hold; the rounds
// themselves (crypto/gost89_ct.cpp) substitute in constant time from rows
// made of it, one set per call.
#include <bit>
#include <cstring>

#include "crypto/crypto.h"

namespace quor::crypto {

// The test parameters of GOST R 34.11-94, packed: byte i of group g holds row
// 2g+1 entry i in its low nibble and row 2g+2 entry i in its high nibble.
// Rows K1..K8:
//   K1  4 10  9  2 13  8  0 14  6 11  1 12  7 15  5  3
//   K2 14 11  4 12  6 13 15 10  2  3  8  1  0  7  5  9
//   K3  5  8  1 13 10  3  4  2 14 15 12  7  6  0  9 11
//   K4  7 13 10  1  0  8  9 15 14  4  6 12 11  2  5  3
//   K5  6 12  7  1  5 15 13  8  4 10  9 14  0  3 11  2
//   K6  4 11 10  0  7  2  1 13  3  6  8  5  9 12 15 14
//   K7 13 11  4  1  3 15  5  9  0 10 14  7  6  8  2 12
//   K8  1 15 13  0  5  7 10  4  9  2  3 14  6 11  8 12
const uint8_t kBuiltinSbox[64] = {
    0xE4, 0xBA, 0x49, 0xC2, 0x6D, 0xD8, 0xF0, 0xAE, 0x26, 0x3B, 0x81, 0x1C, 0x07, 0x7F, 0x55, 0x93,
    0x75, 0xD8, 0xA1, 0x1D, 0x0A, 0x83, 0x94, 0xF2, 0xEE, 0x4F, 0x6C, 0xC7, 0xB6, 0x20, 0x59, 0x3B,
    0x46, 0xBC, 0xA7, 0x01, 0x75, 0x2F, 0x1D, 0xD8, 0x34, 0x6A, 0x89, 0x5E, 0x90, 0xC3, 0xFB, 0xE2,
    0x1D, 0xFB, 0xD4, 0x01, 0x53, 0x7F, 0xA5, 0x49, 0x90, 0x2A, 0x3E, 0xE7, 0x66, 0xB8, 0x82, 0xCC,
};

namespace {

struct Halves {
    uint32_t n1, n2;
};

Halves Crypt(uint32_t n1, uint32_t n2, const Gost89Ctx* ctx, bool decrypt) {
    const Gost89Rounds rounds(ctx);
    uint32_t a[4] = {n1}, b[4] = {n2};
    rounds.Run(a, b, 1, decrypt);
    const Halves h{a[0], b[0]};
    platform::Wipe(a, sizeof a);
    platform::Wipe(b, sizeof b);
    return h;
}

Halves EncryptHalves(uint32_t n1, uint32_t n2, const Gost89Ctx* ctx) {
    return Crypt(n1, n2, ctx, false);
}

inline void EncryptRegister(Gost89Ctx* ctx) {
    const Halves e = EncryptHalves(ctx->gammaReg[0], ctx->gammaReg[1], ctx);
    ctx->gammaReg[0] = e.n1;
    ctx->gammaReg[1] = e.n2;
}

inline void XorGamma(uint8_t block[8], uint32_t g1, uint32_t g2) {
    Store32(block, Load32(block) ^ g1);
    Store32(block + 4, Load32(block + 4) ^ g2);
}

}  // namespace

void Gost89ExpandSbox(Gost89Table* out, const uint8_t packed[64]) {
    for (int g = 0; g < 4; ++g) {
        for (int x = 0; x < 256; ++x) {
            out->t[g][x] = static_cast<uint8_t>((packed[16 * g + (x >> 4)] & 0xF0) |
                                                (packed[16 * g + (x & 15)] & 0x0F));
        }
    }
}

void Gost89SetKey(const void* key, const uint8_t* initialGamma, Gost89Ctx* ctx,
                  const Gost89Table* table) {
    // memmove: the key may be ctx->keyWords itself.
    std::memmove(ctx->keyWords, key, sizeof ctx->keyWords);
    if (initialGamma != nullptr) {
        ctx->gammaReg[0] = Load32(initialGamma);
        ctx->gammaReg[1] = Load32(initialGamma + 4);
    }
    ctx->gammaStarted = 0;
    if (table != nullptr) ctx->sboxTable = table;
}

void Gost89SetTable(Gost89Ctx* ctx, const Gost89Table* table) { ctx->sboxTable = table; }

void Gost89EncryptBlock(uint8_t block[8], const Gost89Ctx* ctx) {
    const Halves e = EncryptHalves(Load32(block), Load32(block + 4), ctx);
    Store32(block, e.n1);
    Store32(block + 4, e.n2);
}

void Gost89DecryptBlock(uint8_t block[8], const Gost89Ctx* ctx) {
    const Halves d = Crypt(Load32(block), Load32(block + 4), ctx, true);
    Store32(block, d.n1);
    Store32(block + 4, d.n2);
}

void Gost89GammaChained(uint8_t block[8], Gost89Ctx* ctx) {
    if (ctx->gammaStarted == 0) {
        ctx->gammaStarted = 1;
        EncryptRegister(ctx);
    }
    ctx->gammaReg[0] += 0x01010104u;
    ctx->gammaReg[1] = Gost89AddEndAround(ctx->gammaReg[1], 0x01010101u);
    EncryptRegister(ctx);
    XorGamma(block, ctx->gammaReg[0], ctx->gammaReg[1]);
}

void Gost89Gamma(uint8_t block[8], Gost89Ctx* ctx) {
    if (ctx->gammaStarted == 0) {
        ctx->gammaStarted = 1;
        EncryptRegister(ctx);
    }
    ctx->gammaReg[0] += 0x01010101u;
    ctx->gammaReg[1] = Gost89AddEndAround(ctx->gammaReg[1], 0x01010104u);
    const Halves g = EncryptHalves(ctx->gammaReg[0], ctx->gammaReg[1], ctx);
    XorGamma(block, g.n1, g.n2);
}

void Gost89CfbEncrypt(uint8_t block[8], Gost89Ctx* ctx) {
    EncryptRegister(ctx);
    const uint32_t c1 = Load32(block) ^ ctx->gammaReg[0];
    const uint32_t c2 = Load32(block + 4) ^ ctx->gammaReg[1];
    Store32(block, c1);
    Store32(block + 4, c2);
    ctx->gammaReg[0] = c1;
    ctx->gammaReg[1] = c2;
}

void Gost89CfbDecrypt(uint8_t block[8], Gost89Ctx* ctx) {
    EncryptRegister(ctx);
    const uint32_t c1 = Load32(block), c2 = Load32(block + 4);
    XorGamma(block, ctx->gammaReg[0], ctx->gammaReg[1]);
    ctx->gammaReg[0] = c1;
    ctx->gammaReg[1] = c2;
}

}  // namespace quor::crypto
