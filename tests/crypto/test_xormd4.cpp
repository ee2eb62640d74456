// XOR-MD4 in both widths: known answers, and a plain reference written from
// the MD4 step tables. With additions the reference is MD4 and must equal
// OpenSSL's; with exclusive-or it must equal the library's straight-line
// code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md4.h>

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "support/hex.h"

namespace {

using namespace quor::crypto;

using quor::test::Hex;

// ---------------------------------------------------------------------------
// Reference: one generic MD4-shaped compression, driven by tables, with the
// joining operation as a parameter.
// ---------------------------------------------------------------------------

using Join = uint32_t (*)(uint32_t, uint32_t);
uint32_t Add(uint32_t x, uint32_t y) { return x + y; }
uint32_t Xor(uint32_t x, uint32_t y) { return x ^ y; }

struct Line {
    uint32_t start[4];
    uint32_t k2, k3;
};
constexpr Line kLine1 = {{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, 0x5a827999, 0x6ed9eba1};
constexpr Line kLine2 = {{0x33221100, 0x77665544, 0xbbaa9988, 0xffeeddcc}, 0x50a28be6, 0x5c4dd124};

void ReferenceCompress(uint32_t h[4], const uint32_t x[16], const Line& line, Join join) {
    static const int order[3][16] = {
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
        {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15},
        {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15}};
    static const int shift[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
    const uint32_t constant[3] = {0, line.k2, line.k3};
    uint32_t r[4] = {h[0], h[1], h[2], h[3]};
    for (int round = 0; round < 3; ++round) {
        for (int s = 0; s < 16; ++s) {
            // Targets a, d, c, b in turn; the function takes the other three
            // in the order that follows the target.
            const int t = (4 - s % 4) % 4;
            const uint32_t p = r[(t + 1) % 4], q = r[(t + 2) % 4], u = r[(t + 3) % 4];
            uint32_t f;
            if (round == 0) f = (p & q) | (~p & u);
            else if (round == 1) f = (p & q) | (p & u) | (q & u);
            else f = p ^ q ^ u;
            uint32_t v = join(join(r[t], f), x[order[round][s]]);
            if (round > 0) v = join(v, constant[round]);
            r[t] = std::rotl(v, shift[round][s % 4]);
        }
    }
    for (int i = 0; i < 4; ++i) h[i] = join(h[i], r[i]);
}

// MD4 padding (0x80, zeros, the 64-bit bit length), then line 1 and, when
// wide, line 2 over every block; the output is the words low byte first.
std::vector<uint8_t> ReferenceDigest(const std::vector<uint8_t>& msg, bool wide, Join join) {
    std::vector<uint8_t> m = msg;
    const uint64_t bits = uint64_t{msg.size()} * 8;
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    for (int i = 0; i < 8; ++i) m.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    uint32_t h1[4], h2[4];
    std::memcpy(h1, kLine1.start, 16);
    std::memcpy(h2, kLine2.start, 16);
    for (size_t off = 0; off < m.size(); off += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) {
            const uint8_t* p = &m[off + 4 * i];
            x[i] = p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
        }
        ReferenceCompress(h1, x, kLine1, join);
        if (wide) ReferenceCompress(h2, x, kLine2, join);
    }
    std::vector<uint8_t> out;
    for (int w = 0; w < (wide ? 8 : 4); ++w) {
        const uint32_t v = w < 4 ? h1[w] : h2[w - 4];
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    return out;
}

// The library, fed in pieces of the given sizes (cycled), or in one call.
std::vector<uint8_t> Library(const std::vector<uint8_t>& msg, bool wide,
                             const std::vector<uint32_t>& pieces = {}) {
    XorMd4State st;
    if (wide) XorMd4InitWide(&st);
    else XorMd4Init(&st);
    size_t at = 0;
    for (size_t i = 0; at < msg.size(); ++i) {
        uint32_t n = pieces.empty() ? static_cast<uint32_t>(msg.size()) : pieces[i % pieces.size()];
        if (n > msg.size() - at) n = static_cast<uint32_t>(msg.size() - at);
        XorMd4Update(msg.data() + at, n, &st);
        at += n;
    }
    XorMd4Update(nullptr, 0, &st);
    std::vector<uint8_t> out(wide ? 32 : 16);
    XorMd4Final(out.data(), &st);
    return out;
}

std::vector<uint8_t> Random(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Lengths around the one-block and two-block padding paths, and beyond.
const size_t kLengths[] = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000};

// ---------------------------------------------------------------------------

TEST(XorMd4, KnownAnswers) {
    struct Case {
        const char* msg;
        bool wide;
        const char* hex;
    };
    const Case cases[] = {
        {"", false, "0556a93faf1d7f0b7ff0b2d63685cf85"},
        {"abc", false, "f3f7a3d823c6036d6cb7c141c0982fdf"},
        {"", true, "0556a93faf1d7f0b7ff0b2d63685cf859fe5dbe54ed263a321fd134ab98cf4a7"},
        {"abc", true, "f3f7a3d823c6036d6cb7c141c0982fdf0a3683bee0ec5a2759b368ac728fcb00"},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> msg(c.msg, c.msg + std::strlen(c.msg));
        const auto d = Library(msg, c.wide);
        EXPECT_EQ(Hex(d.data(), d.size()), c.hex) << '"' << c.msg << "\" wide=" << c.wide;
    }
}

TEST(XorMd4, ReferenceWithAdditionsIsMd4) {
    std::mt19937 rng(1320);
    for (size_t len : kLengths) {
        const auto msg = Random(rng, len);
        uint8_t md4[MD4_DIGEST_LENGTH];
        MD4(msg.data(), msg.size(), md4);
        EXPECT_EQ(ReferenceDigest(msg, false, Add), std::vector<uint8_t>(md4, md4 + 16))
            << "length " << len;
    }
}

TEST(XorMd4, LibraryEqualsReferenceInBothWidths) {
    std::mt19937 rng(1186);
    for (size_t len : kLengths) {
        const auto msg = Random(rng, len);
        const auto narrow = Library(msg, false);
        const auto wide = Library(msg, true);
        EXPECT_EQ(narrow, ReferenceDigest(msg, false, Xor)) << "length " << len;
        EXPECT_EQ(wide, ReferenceDigest(msg, true, Xor)) << "length " << len;
        EXPECT_EQ(std::vector<uint8_t>(wide.begin(), wide.begin() + 16), narrow);
    }
}

TEST(XorMd4, PiecesGiveTheSameDigestAsOneCall) {
    std::mt19937 rng(4);
    const auto msg = Random(rng, 1000);
    const std::vector<std::vector<uint32_t>> splits = {{1}, {55}, {63}, {64}, {65, 0, 3}, {200, 7}};
    for (bool wide : {false, true}) {
        const auto whole = Library(msg, wide);
        for (const auto& pieces : splits) EXPECT_EQ(Library(msg, wide, pieces), whole) << pieces[0];
    }
}

// The one-call forms against the three calls, in both widths.
TEST(XorMd4, OneCallDigestEqualsThePieces) {
    std::mt19937 rng(77);
    for (size_t len : kLengths) {
        const auto msg = Random(rng, len);
        std::vector<uint8_t> narrow(16), wide(32);
        XorMd4Digest(narrow.data(), msg.data(), static_cast<uint32_t>(msg.size()));
        XorMd4DigestWide(wide.data(), msg.data(), static_cast<uint32_t>(msg.size()));
        EXPECT_EQ(narrow, Library(msg, false, {7})) << "length " << len;
        EXPECT_EQ(wide, Library(msg, true, {7})) << "length " << len;
    }
    uint8_t empty[16];
    XorMd4Digest(empty, nullptr, 0);
    EXPECT_EQ(Hex(empty, 16), "0556a93faf1d7f0b7ff0b2d63685cf85");
}

// A digest's state holds its lines, the digest itself at the end: a state
// left on the stack gives away what a secret input hashed to. Each form
// runs on a stack of the test's own, which is searched afterwards for the
// digest's bytes.
namespace stack_search {

alignas(64) uint8_t g_stack[128 * 1024];
uint8_t g_input[100];
uint8_t g_out[32];
bool g_wide;

void* Unwiped(void*) {
    XorMd4State st;
    if (g_wide) XorMd4InitWide(&st);
    else XorMd4Init(&st);
    XorMd4Update(g_input, sizeof g_input, &st);
    XorMd4Final(g_out, &st);
    return nullptr;
}

void* OneCall(void*) {
    if (g_wide) XorMd4DigestWide(g_out, g_input, sizeof g_input);
    else XorMd4Digest(g_out, g_input, sizeof g_input);
    return nullptr;
}

// Whether the first 16 digest bytes lie anywhere on the stack after run.
bool DigestLeftOnStack(void* (*run)(void*), bool wide) {
    std::fill(std::begin(g_stack), std::end(g_stack), 0);
    for (size_t i = 0; i < sizeof g_input; ++i) g_input[i] = static_cast<uint8_t>(i * 7 + 1);
    g_wide = wide;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, g_stack, sizeof g_stack);
    pthread_t thread;
    if (pthread_create(&thread, &attr, run, nullptr) != 0) std::abort();
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return std::search(std::begin(g_stack), std::end(g_stack), g_out, g_out + 16) != std::end(g_stack);
}

}  // namespace stack_search

TEST(XorMd4, OneCallDigestLeavesNoStateBehind) {
    for (bool wide : {false, true}) {
        // The search must see a state that nobody wipes, else it proves
        // nothing (a sanitizer may keep frames elsewhere).
        if (!stack_search::DigestLeftOnStack(stack_search::Unwiped, wide)) {
            GTEST_SKIP() << "this build keeps stack frames off the thread's stack";
        }
        EXPECT_FALSE(stack_search::DigestLeftOnStack(stack_search::OneCall, wide)) << "wide=" << wide;
    }
}

}  // namespace
