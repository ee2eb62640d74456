// What the cryptographic primitives offer the rest of the module: the
// GOST 28147-89 cipher and its modes, the GOST R 34.11-94 hash, the XOR-MD4
// digest, multi-precision arithmetic, GOST R 34.10-94 signature arithmetic and
// the random generator. Nothing here knows contexts, reports errors or
// allocates; callers pass tables, start vectors and parameters explicitly.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "quor32.h"
#include "platform/platform.h"

namespace quor::crypto {

// Processor features that pick among passes giving the same bytes
// (crypto/cpu.cpp): SSE2, SSSE3, AVX2 with its state saved by the system,
// AVX-512 VBMI with VL and BW (likewise), and MULX with ADCX/ADOX.
bool CpuHasSse2();
bool CpuHasSsse3();
bool CpuHasAvx2();
bool CpuHasAvx512Vbmi();
bool CpuHasMulxAdx();

// Little-endian 32-bit words of byte images (the targets are little-endian).
inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// ---------------------------------------------------------------------------
// GOST 28147-89 block cipher and modes
// ---------------------------------------------------------------------------

// The built-in packed S-box (the test parameters of GOST R 34.11-94). The
// random generator and the configuration file protection use it.
extern const uint8_t kBuiltinSbox[64];

void Gost89ExpandSbox(Gost89Table* out, const uint8_t packed[64]);
// Copies the key (32 bytes; may be ctx->keyWords itself), the initial gamma
// value when given, clears gammaStarted, and sets the table when given.
void Gost89SetKey(const void* key, const uint8_t* initialGamma, Gost89Ctx* ctx,
                  const Gost89Table* table);
void Gost89SetTable(Gost89Ctx* ctx, const Gost89Table* table);
// Addition modulo 2^32 with the carry out of the top fed back in (the
// standard's addition modulo 2^32 - 1 for the high counter word), without a
// comparison: the register it counts in is secret.
inline uint32_t Gost89AddEndAround(uint32_t x, uint32_t c) {
    const uint64_t s = uint64_t{x} + c;
    return static_cast<uint32_t>(s) + static_cast<uint32_t>(s >> 32);
}
void Gost89EncryptBlock(uint8_t block[8], const Gost89Ctx* ctx);
void Gost89DecryptBlock(uint8_t block[8], const Gost89Ctx* ctx);
void Gost89GammaChained(uint8_t block[8], Gost89Ctx* ctx);
void Gost89Gamma(uint8_t block[8], Gost89Ctx* ctx);
void Gost89CfbEncrypt(uint8_t block[8], Gost89Ctx* ctx);
void Gost89CfbDecrypt(uint8_t block[8], Gost89Ctx* ctx);

// The same as the one-block calls in turn, over `blocks` consecutive 8-byte
// blocks of data. Simple replacement, the published gamma and decryption
// with feedback run several independent blocks side by side (four in one
// set of vector lanes, sixteen with AVX2 where the processor has it); the
// chained gamma and encryption with feedback go block after block.
void Gost89EncryptBlocks(uint8_t* data, uint32_t blocks, const Gost89Ctx* ctx);
void Gost89DecryptBlocks(uint8_t* data, uint32_t blocks, const Gost89Ctx* ctx);
void Gost89GammaBlocks(uint8_t* data, uint32_t blocks, Gost89Ctx* ctx);
void Gost89GammaChainedBlocks(uint8_t* data, uint32_t blocks, Gost89Ctx* ctx);
void Gost89CfbEncryptBlocks(uint8_t* data, uint32_t blocks, Gost89Ctx* ctx);
void Gost89CfbDecryptBlocks(uint8_t* data, uint32_t blocks, Gost89Ctx* ctx);

// --- The rounds (crypto/gost89_ct.cpp). Every block of every mode, the
// hash and the generator go through them. They substitute without a load
// whose address, or a branch whose direction, depends on the key, the data
// or the state: the S-box rows sit in vector registers and byte shuffles
// pick the entries (SSSE3, or AVX-512 VBMI where the processor has it), or,
// without SSSE3, the rows are evaluated as Boolean functions of the nibble's
// bits. The byte table of a context is read only to make these rows, at
// places that depend on nothing but the row and the entry number.

// Key word of each round, for encryption and for decryption.
inline constexpr uint8_t kGost89KeyOrder[2][32] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7,
     0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0,
     7, 6, 5, 4, 3, 2, 1, 0, 7, 6, 5, 4, 3, 2, 1, 0},
};

// The S-box as the rounds use it, made from a Gost89Table for the form the
// processor runs: row[2j] substitutes the low nibble of byte j (entries
// 0..15), row[2j+1] its high nibble (entries shifted into the high nibble);
// anf[m] is the portable form's mask of the output bits whose row has the
// monomial m (bit k of m: input bit k of the nibble) in its algebraic
// normal form.
struct Gost89Sbox {
    alignas(16) uint8_t row[8][16];
    uint32_t anf[16];
    uint32_t form;
};
void Gost89PrepareSbox(Gost89Sbox* out, const Gost89Table* table);

// Key word i of lane l at k[i][l]: one key for all lanes, or one per lane
// (the hash's four encryptions).
struct Gost89LaneKeys {
    alignas(16) uint32_t k[8][4];
};
void Gost89BroadcastKey(Gost89LaneKeys* out, const uint32_t key[8]);

// Four blocks side by side: n1 and n2 point to four words each, the
// halves of lanes 0..3; the first `lanes` are encrypted (or decrypted) in
// place, the others may be changed. Afterwards n1 holds each result's first
// half and n2 its second.
void Gost89RunLanes(uint32_t* n1, uint32_t* n2, uint32_t lanes, const Gost89LaneKeys* keys,
                    const Gost89Sbox* sbox, bool decrypt);

// One key with its S-box ready for many blocks; the key copies are wiped
// when it goes.
class Gost89Rounds {
public:
    explicit Gost89Rounds(const Gost89Ctx* ctx);
    ~Gost89Rounds();
    Gost89Rounds(const Gost89Rounds&) = delete;
    Gost89Rounds& operator=(const Gost89Rounds&) = delete;

    // One block's halves in place: n[0] is N1.
    void Encrypt(uint32_t n[2]) const;
    void Run(uint32_t* n1, uint32_t* n2, uint32_t lanes, bool decrypt) const {
        Gost89RunLanes(n1, n2, lanes, &keys_, &sbox_, decrypt);
    }
    const Gost89Sbox& Sbox() const { return sbox_; }

private:
    Gost89Sbox sbox_;
    Gost89LaneKeys keys_;
};

// ---------------------------------------------------------------------------
// GOST R 34.11-94 hash
// ---------------------------------------------------------------------------

void GostHashStart(const uint8_t startVector[32], const Gost89Table* table, GostHashState* st);
void GostHashUpdate(const void* data, uint32_t length, GostHashState* st);
void GostHashFinish(uint8_t digest[32], GostHashState* st);

// ---------------------------------------------------------------------------
// XOR-MD4 digest (128-bit and two-line 256-bit forms)
// ---------------------------------------------------------------------------

struct XorMd4State {
    uint32_t line1[4];
    uint32_t line2[4];
    uint32_t bitCount;
    uint32_t fill;
    uint32_t extraWords;   // 0: 128-bit form; 4: 256-bit form
    uint8_t block[64];
    uint32_t round2Const;
    uint32_t round3Const;
};
static_assert(sizeof(XorMd4State) == 116);

void XorMd4Init(XorMd4State* st);
void XorMd4InitWide(XorMd4State* st);
void XorMd4Update(const void* data, uint32_t length, XorMd4State* st);
void XorMd4Final(uint8_t* out, XorMd4State* st);   // 16 or 32 bytes
// The digest of one piece in one call, the state wiped: the 128-bit form
// and the two-line 256-bit form. Callers that feed several pieces use the
// three calls above and wipe the state themselves.
void XorMd4Digest(uint8_t out[16], const void* data, uint32_t length);
void XorMd4DigestWide(uint8_t out[32], const void* data, uint32_t length);

// ---------------------------------------------------------------------------
// Multi-precision integers: arrays of 32-bit words, least significant first.
// ---------------------------------------------------------------------------

void BnZero(uint32_t* a, uint32_t n);
void BnCopy(uint32_t* dst, const uint32_t* src, uint32_t n);
void BnSetWord(uint32_t* a, uint32_t v, uint32_t n);
uint32_t BnWordLength(const uint32_t* a, uint32_t n);
uint32_t BnBitLength(const uint32_t* a, uint32_t n);
int32_t BnCompare(const uint32_t* a, const uint32_t* b, uint32_t n);
uint32_t BnAdd(uint32_t* a, const uint32_t* b, uint32_t n);
int32_t BnSub(uint32_t* a, const uint32_t* b, uint32_t n);
uint32_t BnShiftLeft1(uint32_t* a, uint32_t n);
uint32_t BnShiftRight1(uint32_t* a, uint32_t n);
uint32_t BnIncrement(uint32_t* a, uint32_t n);
int32_t BnDecrement(uint32_t* a, uint32_t n);
// a (room for 2n words) = a x b over n words; a and b may be the same array.
void BnMul(uint32_t* a, const uint32_t* b, uint32_t n);
void BnDivide(uint32_t* a, const uint32_t* m, uint32_t n, uint32_t extra);
void BnPrepareModulus(uint32_t* m, uint32_t n);
void BnReduce(uint32_t* x, const uint32_t* m, uint32_t xn, uint32_t mn);
void BnPrepareExponent(uint32_t* e, uint32_t n);
void BnModExp(uint32_t* a, const uint32_t* e, const uint32_t* m, uint32_t n, uint32_t en,
              uint32_t mn);
// A column sum of products, Comba style: c0, c1 the low 64 bits, c2 the
// overflow word.
struct BnColumn {
    uint32_t c0 = 0, c1 = 0, c2 = 0;

    void Add(uint64_t p) {
        unsigned char k = __builtin_ia32_addcarryx_u32(0, c0, static_cast<uint32_t>(p), &c0);
        k = __builtin_ia32_addcarryx_u32(k, c1, static_cast<uint32_t>(p >> 32), &c1);
        c2 += k;
    }
    void AddTwice(uint64_t p) {
        Add(p);
        Add(p);
    }
    void Add(const BnColumn& o) {
        unsigned char k = __builtin_ia32_addcarryx_u32(0, c0, o.c0, &c0);
        k = __builtin_ia32_addcarryx_u32(k, c1, o.c1, &c1);
        c2 += o.c2 + k;
    }
    void Double() {
        c2 = (c2 << 1) | (c1 >> 31);
        c1 = (c1 << 1) | (c0 >> 31);
        c0 <<= 1;
    }
    // Emits the low word and moves the column sum down by one word.
    uint32_t Emit() {
        const uint32_t w = c0;
        c0 = c1;
        c1 = c2;
        c2 = 0;
        return w;
    }
};

// out[0..2n) = a x b (a square when a and b are the same array); out must
// not overlap a or b. Time depends on n only.
void BnProduct(uint32_t* out, const uint32_t* a, const uint32_t* b, uint32_t n);

// Arithmetic on secret values modulo a prepared modulus m of n = 8 or 16
// words (p and q). For an odd m, time and memory addresses depend on n and
// en only; an even m (no group's modulus) gets the same numbers from the
// variable-time code. Other word counts leave the arguments untouched.
// a (n words, any value) = a^e mod m, e of en words (1..16) walked at full
// length in fixed windows.
void BnModExpSecret(uint32_t* a, const uint32_t* e, uint32_t en, const uint32_t* m, uint32_t n);
// out (n words) = a^e1 x b^e2 mod m, both exponents of en words, in one
// walk of 2-bit windows over both (the verification's two powers).
void BnModExpDual(uint32_t* out, const uint32_t* a, const uint32_t* e1, const uint32_t* b,
                  const uint32_t* e2, uint32_t en, const uint32_t* m, uint32_t n);
// out (n words) = x mod m for x of 2n words below m x 2^(32n).
void BnReduceSecret(uint32_t* out, const uint32_t* x, const uint32_t* m, uint32_t n);

// ---------------------------------------------------------------------------
// GOST R 34.10-94 signature arithmetic (byte forms little-endian)
// ---------------------------------------------------------------------------

void Gost94PrepareParams(const uint8_t p[64], const uint8_t q[32], const uint8_t a[64],
                         Gost94Params* params);
// Whether domain parameters can serve: p odd of 509 to 512 bits, q odd of
// 255 or 256 bits dividing p - 1, 1 < a < p and a^q = 1 mod p (so a has
// order q when q is prime). One exponentiation; primality is not tested.
bool Gost94ParamsSound(const uint8_t p[64], const uint8_t q[32], const uint8_t a[64]);
void Gost94GetParams(uint8_t p[64], uint8_t q[32], uint8_t a[64], const Gost94Params* params);
// A secret (a signature's k, a secret key, a temporary key) uniform in
// [1, q-1], drawn from the process generator (RngRandom). False (secret
// zero) when parameters that are not sound yield none in a bounded number
// of draws.
bool Gost94RandomSecret(uint8_t secret[32], const Gost94Params* params);
void Gost94PublicKey(uint8_t x[32], uint8_t y[64], const Gost94Params* params);
// False (signature zero) when the parameters yield no r and s other than
// zero in a bounded number of draws of k.
bool Gost94Sign(uint8_t signature[64], const uint8_t digest[32], const uint8_t x[32],
                const Gost94Params* params);
int32_t Gost94Verify(const uint8_t signature[64], const uint8_t digest[32], const uint8_t y[64],
                     const Gost94Params* params);
void Gost94SharedKey(uint8_t key[32], const uint8_t y[64], const uint8_t x[32],
                     const Gost94Params* params);

// ---------------------------------------------------------------------------
// Random generator
// ---------------------------------------------------------------------------

struct RngGenerator {
    Gost89Ctx cipher;
    uint32_t T[2];
    uint32_t V[2];
};
static_assert(sizeof(RngGenerator) == 64);

// count 16-bit words into out (2 x count bytes); seeds the process generator
// on its first use in each process. One caller at a time: it has no lock.
void RngRandom(void* out, uint32_t count);
// Whether the process generator is seeded with words from the system's
// random source (seeding it, or seeding it again after the source failed).
// Every operation that draws a secret (nonce, key, temporary key) asks first
// and fails with QUOR_E_NO_RANDOM on false: the measurements alone are
// guessable.
bool RngReady();
void RngGenerateWords(void* out, uint32_t count, RngGenerator* gen);
void RngTimeBlock(uint32_t out[2]);
void RngPause(platform::MemoryStatus* ms);
void RngFromSeed(uint8_t buffer[32]);

// ---------------------------------------------------------------------------
// Test hooks: present only in the static library that tests link.
// ---------------------------------------------------------------------------
#if defined(QUOR_TEST_HOOKS)
// The reduction keeps to its plain passes even on a processor with MULX and
// ADCX/ADOX, so tests cover both paths.
void BnTestPortableReduce(bool on);
// The ways of the secret arithmetic: -1 picks by processor, 0 plain
// (product scanning, table read word by word), 1 the same with the table
// read by SSE2, 2 REDC on MULX/ADCX/ADOX (only where the processor has it).
void BnTestMontgomeryPass(int pass);
// The cipher's buffer calls keep to four lanes at a time even where the
// processor has AVX2.
void Gost89TestNoAvx2(bool on);
// The form of the rounds: -1 picks by processor, 0 portable (no vector
// instructions), 1 SSSE3, 2 AVX-512 VBMI. False, and nothing changed, when
// the processor lacks the form. S-boxes prepared before keep their form.
bool Gost89TestForm(int form);
// Forces the generator's measurements and/or its OS random words to fixed
// values, forgets that the process was seeded, and shows the generator.
void RngTestFix(bool measurements, bool osWords);
void RngTestUnseed();
const RngGenerator* RngTestGenerator();
// Pauses the seeding made (or skipped under fixed measurements) so far.
uint32_t RngTestPauses();
#endif

}  // namespace quor::crypto
