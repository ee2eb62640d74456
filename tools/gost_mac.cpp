// GOST R 34.11-94 digests and HMAC through the module's exports.
#include "tools/gost_mac.h"

#include <cstring>

namespace quor::tool {

namespace {

// a += b, 256-bit little-endian numbers, the carry out of the top dropped.
void Add256(uint8_t a[32], const uint8_t b[32]) {
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        const unsigned s = a[i] + b[i] + carry;
        a[i] = static_cast<uint8_t>(s);
        carry = s >> 8;
    }
}

// H = f(H, m): m waits in the state as a full block, and the next byte fed
// makes QuorStep compress it (L, Sigma and the waiting byte change too;
// Finish has kept what it needs of them).
void Compress(GostHashState* st, const uint8_t m[32]) {
    std::memcpy(st->block, m, 32);
    st->fill = 32;
    const uint8_t next = 0;
    QuorStep(&next, 1, st, nullptr);
}

}  // namespace

void WipeBytes(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}

GostHash::~GostHash() { WipeBytes(&st_, sizeof st_); }

int32_t GostHash::Start(QuorContext* ctx) { return QuorStart(&st_, ctx); }

void GostHash::Update(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const uint32_t step = n > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(n);
        QuorStep(p, step, &st_, nullptr);
        p += step;
        n -= step;
    }
}

// The closing of GOST R 34.11-94: the last block zero-filled, then the
// length in bits and the control sum, each compressed in turn.
void GostHash::Finish(uint8_t out[kDigest]) {
    const uint32_t fill = st_.fill > 32 ? 32 : st_.fill;
    uint8_t last[32] = {}, length[32], sum[32], bits[32] = {};
    std::memcpy(last, st_.block, fill);
    std::memcpy(length, st_.L, 32);
    std::memcpy(sum, st_.Sigma, 32);
    bits[0] = static_cast<uint8_t>(8 * fill);
    bits[1] = static_cast<uint8_t>((8 * fill) >> 8);
    Add256(length, bits);
    Add256(sum, last);
    Compress(&st_, last);
    Compress(&st_, length);
    Compress(&st_, sum);
    std::memcpy(out, st_.H, kDigest);
    WipeBytes(last, sizeof last);
    WipeBytes(sum, sizeof sum);
}

int32_t GostHmac::Start(const uint8_t key[kHashBlock], QuorContext* ctx) {
    uint8_t pad[kHashBlock];
    if (const int32_t s = inner_.Start(ctx); s != 0) return s;
    if (const int32_t s = outer_.Start(ctx); s != 0) return s;
    for (size_t i = 0; i < kHashBlock; ++i) pad[i] = key[i] ^ 0x36;
    inner_.Update(pad, sizeof pad);
    for (size_t i = 0; i < kHashBlock; ++i) pad[i] = key[i] ^ 0x5C;
    outer_.Update(pad, sizeof pad);
    WipeBytes(pad, sizeof pad);
    return 0;
}

void GostHmac::Tag(uint8_t out[kDigest], const void* a, size_t an, const void* b, size_t bn, const void* c,
                   size_t cn) const {
    GostHash inner = inner_;
    inner.Update(a, an);
    if (bn > 0) inner.Update(b, bn);
    if (cn > 0) inner.Update(c, cn);
    uint8_t d[kDigest];
    inner.Finish(d);
    GostHash outer = outer_;
    outer.Update(d, sizeof d);
    outer.Finish(out);
    WipeBytes(d, sizeof d);
}

bool SameTag(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}

}  // namespace quor::tool
