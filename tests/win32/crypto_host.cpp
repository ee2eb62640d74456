// The processor-dependent crypto code of the Windows build, run under wine:
// the secret, dual exponentiation and reduction on each Montgomery pass against
// the binary exponentiation and the plain reduction (both checked against
// GMP in the Linux tests), the cipher's buffer calls with and without AVX2
// against the one-block calls, and a signature made and checked. Prints
// one line per check and a closing "N passed, N failed" line.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "crypto/crypto.h"
#include "gost94_test_params.h"

using namespace quor::crypto;

namespace {

int passed, failed;

void Check(bool ok, const char* what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (ok) ++passed; else ++failed;
}

uint32_t g_state = 2463534242u;
uint32_t Next() {
    g_state ^= g_state << 13;
    g_state ^= g_state >> 17;
    g_state ^= g_state << 5;
    return g_state;
}
void Fill(void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(Next());
}

// The moduli of the test parameter set.
using quor::gost94_test::kP;
using quor::gost94_test::kQ;

// a^e mod m both ways, over n words (m prepared, n + 3 words).
bool Agrees(const uint32_t* m, uint32_t n, const uint32_t* base, const uint32_t e[8]) {
    uint32_t secret[16], binary[16], exp[8 + 3];
    std::memcpy(secret, base, 4 * n);
    std::memcpy(binary, base, 4 * n);
    std::memcpy(exp, e, 32);
    BnPrepareExponent(exp, 8);
    BnModExpSecret(secret, e, 8, m, n);
    BnModExp(binary, exp, m, n, 8, n);
    uint32_t wide[32 + 1] = {};   // the binary method leaves e = 1 unreduced
    std::memcpy(wide, binary, 4 * n);
    BnReduce(wide, m, n, n);
    return std::memcmp(secret, wide, 4 * n) == 0;
}

void Exponentiation() {
    const bool adx = quor::crypto::CpuHasMulxAdx();
    const char* names[] = {"plain pass", "SSE2 pass", "MULX/ADX pass"};
    uint32_t p[16 + 3], q[8 + 3];
    std::memcpy(p, kP, 64);
    std::memcpy(q, kQ, 32);
    BnPrepareModulus(p, 16);
    BnPrepareModulus(q, 8);
    for (int pass = 0; pass < 3; ++pass) {
        if (pass == 2 && !adx) continue;
        BnTestMontgomeryPass(pass);
        bool ok = true;
        for (int i = 0; i < 12; ++i) {
            uint32_t base[16], e[8];
            Fill(base, sizeof base);
            Fill(e, sizeof e);
            if (i == 0) std::memset(e, 0xFF, 32);
            if (i == 1) std::memset(e, 0, 32), e[0] = 2;
            ok = ok && Agrees(p, 16, base, e) && Agrees(q, 8, base, e);
        }
        char what[80];
        std::snprintf(what, sizeof what, "secret exponentiation agrees, %s", names[pass]);
        Check(ok, what);

        bool dual = true;   // a^e1 b^e2 against two powers and a product
        for (int i = 0; i < 6; ++i) {
            uint32_t a[16], b[16], e1[8], e2[8], out[16], u[32 + 1], v[16];
            Fill(a, sizeof a);
            Fill(b, sizeof b);
            Fill(e1, sizeof e1);
            Fill(e2, sizeof e2);
            BnModExpDual(out, a, e1, b, e2, 8, p, 16);
            std::memcpy(u, a, 64);
            std::memcpy(v, b, 64);
            BnModExpSecret(u, e1, 8, p, 16);
            BnModExpSecret(v, e2, 8, p, 16);
            BnMul(u, v, 16);
            BnReduce(u, p, 32, 16);
            dual = dual && std::memcmp(out, u, 64) == 0;
        }
        std::snprintf(what, sizeof what, "dual exponentiation agrees, %s", names[pass]);
        Check(dual, what);

        bool reduced = true;
        for (int i = 0; i < 50; ++i) {
            uint32_t x[16], plain[16 + 1], out[8];
            Fill(x, sizeof x);
            x[15] &= 0x7FFFFFFF;   // below q x 2^256
            std::memcpy(plain, x, sizeof x);
            BnReduce(plain, q, 16, 8);
            BnReduceSecret(out, x, q, 8);
            reduced = reduced && std::memcmp(out, plain, 32) == 0;
        }
        std::snprintf(what, sizeof what, "secret reduction agrees, %s", names[pass]);
        Check(reduced, what);
    }
    BnTestMontgomeryPass(-1);
}

void Cipher() {
    Gost89Table table;
    Gost89ExpandSbox(&table, kBuiltinSbox);
    uint8_t key[32], iv[8];
    Fill(key, sizeof key);
    Fill(iv, sizeof iv);
    static uint8_t data[8 * 200], one[8 * 200], many[8 * 200];
    Fill(data, sizeof data);
    using OneBlock = void (*)(uint8_t*, Gost89Ctx*);
    using Buffer = void (*)(uint8_t*, uint32_t, Gost89Ctx*);
    struct Mode {
        OneBlock one;
        Buffer many;
    } modes[] = {
        {[](uint8_t* b, Gost89Ctx* c) { Gost89EncryptBlock(b, c); },
         [](uint8_t* d, uint32_t n, Gost89Ctx* c) { Gost89EncryptBlocks(d, n, c); }},
        {[](uint8_t* b, Gost89Ctx* c) { Gost89DecryptBlock(b, c); },
         [](uint8_t* d, uint32_t n, Gost89Ctx* c) { Gost89DecryptBlocks(d, n, c); }},
        {Gost89Gamma, Gost89GammaBlocks},
        {Gost89GammaChained, Gost89GammaChainedBlocks},
        {Gost89CfbEncrypt, Gost89CfbEncryptBlocks},
        {Gost89CfbDecrypt, Gost89CfbDecryptBlocks},
    };
    for (int scalar = 0; scalar < 2; ++scalar) {
        Gost89TestNoAvx2(scalar != 0);
        bool ok = true;
        for (const Mode& m : modes) {
            for (uint32_t blocks : {17u, 200u}) {
                Gost89Ctx a, b;
                Gost89SetKey(key, iv, &a, &table);
                b = a;
                std::memcpy(one, data, 8 * blocks);
                std::memcpy(many, data, 8 * blocks);
                for (uint32_t i = 0; i < blocks; ++i) m.one(one + 8 * i, &a);
                m.many(many, blocks, &b);
                ok = ok && std::memcmp(one, many, 8 * blocks) == 0 &&
                     std::memcmp(&a, &b, sizeof a) == 0;
            }
        }
        Check(ok, scalar ? "cipher buffer calls match one-block calls, scalar"
                         : "cipher buffer calls match one-block calls, AVX2 where present");
    }
    Gost89TestNoAvx2(false);
}

// Every form of the rounds the processor runs gives the portable form's
// bytes (35 blocks both ways), and the hash of "abc" its known digest.
void CipherForms() {
    Gost89Table table;
    Gost89ExpandSbox(&table, kBuiltinSbox);
    uint8_t key[32], data[8 * 35], base[8 * 35], got[8 * 35];
    Fill(key, sizeof key);
    Fill(data, sizeof data);
    Gost89Ctx ctx;
    Gost89SetKey(key, nullptr, &ctx, &table);
    static const uint8_t kAbc[32] = {
        0xf3, 0x13, 0x43, 0x48, 0xc4, 0x4f, 0xb1, 0xb2, 0xa2, 0x77, 0x72, 0x9e, 0x22, 0x85, 0xeb, 0xb5,
        0xcb, 0x5e, 0x0f, 0x29, 0xc9, 0x75, 0xbc, 0x75, 0x3b, 0x70, 0x49, 0x7c, 0x06, 0xa4, 0xd5, 0x1d};
    static const char* const names[] = {"portable", "SSSE3", "AVX-512 VBMI"};
    for (int form = 0; form < 3; ++form) {
        if (!Gost89TestForm(form)) continue;
        std::memcpy(got, data, sizeof got);
        Gost89EncryptBlocks(got, 35, &ctx);
        if (form == 0) std::memcpy(base, got, sizeof base);
        bool ok = std::memcmp(got, base, sizeof got) == 0;
        Gost89DecryptBlocks(got, 35, &ctx);
        ok = ok && std::memcmp(got, data, sizeof got) == 0;
        const uint8_t zero[32] = {};
        GostHashState st;
        uint8_t d[32];
        GostHashStart(zero, &table, &st);
        GostHashUpdate("abc", 3, &st);
        GostHashFinish(d, &st);
        ok = ok && std::memcmp(d, kAbc, 32) == 0;
        char what[96];
        std::snprintf(what, sizeof what, "cipher and hash in the %s form", names[form]);
        Check(ok, what);
    }
    Gost89TestForm(-1);
}

void Signature() {
    uint8_t p[64], q[32], a[64] = {};
    std::memcpy(p, kP, 64);
    std::memcpy(q, kQ, 32);
    // a = 2^((p-1)/q) mod p is of order q; any base works for the check
    // through the equation, so the test uses h^((p-1)/q) with h = 2.
    uint32_t pm[16 + 3], e[16], g[16] = {2};
    std::memcpy(pm, kP, 64);
    BnPrepareModulus(pm, 16);
    uint32_t top[16 + 1] = {};
    std::memcpy(top, kP, 64);
    top[0] -= 1;
    uint32_t qq[8];
    std::memcpy(qq, kQ, 32);
    BnDivide(top, qq, 8, 8);   // (p - 1) / q, 8 words of quotient above
    std::memcpy(e, top, 64);
    uint32_t prepared[16 + 3];
    std::memcpy(prepared, e, 64);
    BnPrepareExponent(prepared, 16);
    BnModExp(g, prepared, pm, 16, 16, 16);
    std::memcpy(a, g, 64);
    Gost94Params params;
    Gost94PrepareParams(p, q, a, &params);
    uint8_t x[32], y[64], digest[32], sig[64];
    Gost94RandomSecret(x, &params);
    Fill(digest, sizeof digest);
    Gost94PublicKey(x, y, &params);
    Gost94Sign(sig, digest, x, &params);
    Check(Gost94Verify(sig, digest, y, &params) == 0, "a signature verifies");
    sig[5] ^= 1;
    Check(Gost94Verify(sig, digest, y, &params) != 0, "a changed signature does not");
}

}  // namespace

int main() {
    Exponentiation();
    Cipher();
    CipherForms();
    Signature();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
