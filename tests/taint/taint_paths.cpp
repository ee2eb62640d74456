// Secret-independence under memcheck: each path marks its secrets
// undefined right after they are made (memcheck then reports every load
// whose address, and every jump whose direction, depends on them) and runs
// through the module; any report fails the path. Run one path per process:
//
//   valgrind --tool=memcheck -q --error-limit=no \
//       --suppressions=tests/taint/published.supp taint_paths chained
//   valgrind ... taint_paths chained portable   (the rounds' portable form)
//   valgrind ... taint_paths control    (every path, nothing marked: 0)
//
// What counts as secret, and what as published, is decided path by path
// in the comments below. What the module publishes is marked defined again:
// by the harness where a call hands it out (ciphertext, a temporary-key
// block, a signature block), by the function wrappers at the end of this
// file where a function in the middle of a call makes it (the public key,
// the signature, the plain key file's certificate fields, whether the
// password opened the key file, the key file as written), and by
// published.supp where it is made in the middle of a function (r before it
// is stored). The harness never branches on a marked byte.
//
// memcheck lets a load from a secret address return defined bytes: a
// table-driven cipher cuts the marks at each lookup, so its reports count
// the lookups fed by the key (and by marked data), and what it makes from
// a marked key alone is no longer followed. A constant-time cipher keeps
// every mark, and every use downstream is checked; each path also asks
// that its mark reached what the secret must reach.
//
// Which code runs: the module picks its passes by CPUID at run time, and
// memcheck's 32-bit x86 guest shows SSE2 and SSSE3 but no SSE4.1, AVX,
// AVX2, AVX-512, BMI2 or ADX. Every run here therefore takes the cipher's
// SSSE3 rounds four lanes wide (with `portable`, the rounds a processor
// without SSSE3 runs; the AVX2 lanes and the VBMI form never run under
// memcheck) and the secret exponentiation's SSE2 pass (sign-plain: its
// plain pass; the MULX/ADX REDC never runs); each run prints what the
// guest offers.
#include <cpuid.h>
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "authority/authority.h"
#include "crypto/crypto.h"
#include "frame/frame.h"
#include "keys/keys.h"
#include "support/key_dir.h"
#include "support/scratch_dir.h"

namespace {

using namespace quor;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kDocument = 4096;   // bytes per stream path

bool g_mark = true;     // false in the control run: nothing is marked
int g_failures = 0;     // output checks that failed (not memcheck reports)
bool g_signatureMarked = false;   // the last signature carried a mark when made
bool g_keyFileMarked = false;     // the last key file written carried a mark

// Calls that went through each wrapper (end of the file).
struct Wrapped {
    int keyFileRead = 0, keyFileWrite = 0, equalSecret = 0, publicKey = 0, randomSecret = 0, sign = 0;
} g_wrapped;

// Under memcheck, whether the wrapper of a function this path relies on
// ran: a function renamed or inlined would slip out of it.
bool WrapperRan(int calls) { return !RUNNING_ON_VALGRIND || calls > 0; }

// Marks bytes as secret: memcheck takes them for undefined from here on.
void Secret(const void* p, size_t n) {
    if (g_mark) VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}
// A value the module publishes (or the harness is about to compare): its
// bytes count as known again.
void Public(const void* p, size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }
template <typename T>
T Published(T v) {
    Public(&v, sizeof v);
    return v;
}

// Whether any bit of the bytes is still marked. Each path asks it of what
// its secret must reach (the key it loads, the state it opens), so that a
// path cannot pass by losing its marks on the way in. Outside memcheck,
// and in the control run, there is nothing to ask.
bool Marked(const void* p, size_t n) {
    if (!RUNNING_ON_VALGRIND || !g_mark) return true;
    std::vector<uint8_t> vbits(n);
    if (VALGRIND_GET_VBITS(p, vbits.data(), n) != 1) return false;
    uint8_t any = 0;
    for (uint8_t v : vbits) any |= v;
    return any != 0;
}

void Expect(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "taint: check failed: %s\n", what);
        ++g_failures;
    }
}

Bytes Document(uint32_t n, uint8_t seed) {
    Bytes d(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : d) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    return d;
}

// One station: a network's root and authority, two users registered with
// key files, a context open on the directory with both keys loaded (the
// key-load path loads the sender itself, with its password marked).
struct Station {
    explicit Station(bool loadSender) {
        const uint16_t from = test::Day(1, 1, 2024), to = test::Day(31, 12, 2028);
        root = net.Root(test::Day(1, 1, 2020), frame::kOpenEnd);
        ca = net.NetworkAuthority(root, test::Day(1, 1, 2022), frame::kOpenEnd);
        sender = authority::Register(net, "AB000010", ca, root, from, to, password, dir.File("SENDER.KEY"));
        recipient = authority::Register(net, "AB000011", ca, root, from, to, password,
                                        dir.File("RECIPIENT.KEY"));
        std::memset(ctx.get(), 0, sizeof(QuorContext));
        Expect(net.status() == 0, "the authority built the directory");
        Expect(QuorOpen(net.ConfigPath().c_str(), dir.path().c_str(), ctx.get()) == 0, "QuorOpen");
        if (loadSender) Load(sender);
        Load(recipient);
    }
    ~Station() { QuorClose(ctx.get()); }

    void Load(const authority::Registered& user) {
        uint8_t name[8];
        const int32_t s = Published(QuorLoadSecKey(user.keyFile.c_str(), password.data(), name, ctx.get()));
        Expect(s >= 0 && s < 200, "QuorLoadSecKey");
    }
    LoadedKey& Key(const authority::Registered& user) {
        return *frame::LoadedKeyFind(user.keyName, ctx.get());
    }
    // A loaded key's secrets: its secret key and its archive key.
    void MarkKey(const authority::Registered& user) {
        Secret(Key(user).secretKey, 32);
        Secret(Key(user).archiveKey, 32);
    }
    // The process generator's secret state: the key words of its cipher,
    // the encrypted time block T and the running block V. The table
    // reference and the flags are not secret.
    static void MarkGenerator() {
        const crypto::RngGenerator* g = crypto::RngTestGenerator();
        Secret(g->cipher.keyWords, sizeof g->cipher.keyWords);
        Secret(g->T, sizeof g->T);
        Secret(g->V, sizeof g->V);
    }
    // A block of the sender's temporary key for the recipient, made before
    // anything is marked, and the data encrypted under it in place.
    void Encrypted(uint8_t block[68], Bytes* data, QuorCipherState* state) {
        Expect(QuorCrypt(block, data->data(), static_cast<uint32_t>(data->size()), recipient.keyName,
                         sender.keyName, state, ctx.get()) == 0,
               "QuorCrypt");
    }

    test::TestClock clock{15, 6, 2026};
    test::ScratchDir dir;
    authority::Network net{dir.path()};
    authority::Password password = authority::PasswordOf("a password nobody guesses");
    authority::Issued root, ca;
    authority::Registered sender, recipient;
    std::unique_ptr<QuorContext> ctx = std::make_unique<QuorContext>();
};

// A cipher context keyed as the module keys one, with its own key and
// register (both secret, marked by the caller).
struct Cipher {
    explicit Cipher(const Gost89Table* table) {
        const Bytes key = Document(32, 7), iv = Document(8, 8);
        crypto::Gost89SetKey(key.data(), iv.data(), &ctx, table);
    }
    void Mark() {
        Secret(ctx.keyWords, sizeof ctx.keyWords);
        Secret(ctx.gammaReg, sizeof ctx.gammaReg);
    }
    Gost89Ctx ctx{};
};

// --- The paths --------------------------------------------------------------

// Simple replacement (hooks): the key and the plaintext are secret, as for
// key-file areas, archived keys and temporary keys; ciphertext is published.
// One block at a time, and buffers short (the one-block rounds) and long
// (blocks side by side).
void SimpleReplacement(Station& st) {
    Cipher c(&st.ctx->cipherSboxTable);
    const Bytes plain = Document(64 * 8, 1);
    Bytes data = plain;
    c.Mark();
    Secret(data.data(), data.size());
    crypto::Gost89EncryptBlock(data.data(), &c.ctx);
    crypto::Gost89EncryptBlocks(data.data() + 8, 2, &c.ctx);
    crypto::Gost89EncryptBlocks(data.data() + 24, 61, &c.ctx);
    Expect(Marked(data.data(), data.size()), "the ciphertext carries the mark");
    Public(data.data(), data.size());
    Expect(data != plain, "simple replacement encrypts");
    crypto::Gost89DecryptBlock(data.data(), &c.ctx);
    crypto::Gost89DecryptBlocks(data.data() + 8, 2, &c.ctx);
    crypto::Gost89DecryptBlocks(data.data() + 24, 61, &c.ctx);
    Public(data.data(), data.size());
    Expect(data == plain, "simple replacement decrypts");
}

// Chained gamma (exports): the temporary key and the register of a started
// state are secret, as is the document; the ciphertext is published. A
// decrypting copy of the state, taken before marking, checks the bytes.
void ChainedGamma(Station& st) {
    QuorCipherState state{};
    Expect(QuorCryptStart(&state, st.ctx.get()) == 0, "QuorCryptStart");
    QuorCipherState opener = state;
    std::memset(opener.tail, 0, sizeof opener.tail);
    const Bytes plain = Document(kDocument, 2);
    Bytes data = plain;
    Secret(state.cipher.keyWords, sizeof state.cipher.keyWords);
    Secret(state.cipher.gammaReg, sizeof state.cipher.gammaReg);
    Secret(state.tail, sizeof state.tail);
    Secret(data.data(), data.size());
    QuorCryptStep(data.data(), 8, &state, st.ctx.get());
    QuorCryptStep(data.data() + 8, kDocument - 8, &state, st.ctx.get());
    Expect(Marked(state.cipher.gammaReg, 8), "the register carries the mark");
    Public(data.data(), data.size());
    QuorDecryptStep(data.data(), kDocument, &opener, st.ctx.get());
    Expect(data == plain, "the chained gamma round trip");
}

// Published gamma (exports): a block with the variant bit set opens to a
// state that decrypts with the published gamma. The state's key and
// register are secret; the ciphertext is public, the plaintext secret.
void PublishedGamma(Station& st) {
    QuorCipherState made{}, state{};
    uint8_t block[68];
    Bytes none;
    st.Encrypted(block, &none, &made);
    block[3] |= 0x80;   // word 0, bit 31: the published gamma
    Expect(QuorDecryptStart(block, &state, st.ctx.get()) == 0 && state.tail[0] == 1,
           "a block with the variant bit opens");
    Gost89Ctx reference = state.cipher;
    const Bytes plain = Document(kDocument, 3);
    Bytes data = plain;
    crypto::Gost89GammaBlocks(data.data(), kDocument / 8, &reference);
    Secret(state.cipher.keyWords, sizeof state.cipher.keyWords);
    Secret(state.cipher.gammaReg, sizeof state.cipher.gammaReg);
    QuorDecryptStep(data.data(), 8, &state, st.ctx.get());
    QuorDecryptStep(data.data() + 8, kDocument - 8, &state, st.ctx.get());
    Expect(Marked(data.data() + kDocument - 8, 8), "the plaintext carries the mark");
    Public(data.data(), data.size());
    Expect(data == plain, "the published gamma round trip");
}

// Gamma with feedback (hooks): key, register and plaintext secret,
// ciphertext published; one block, then a buffer, each way.
void GammaWithFeedback(Station& st) {
    Cipher enc(&st.ctx->cipherSboxTable), dec(&st.ctx->cipherSboxTable);
    const Bytes plain = Document(kDocument, 4);
    Bytes data = plain;
    enc.Mark();
    dec.Mark();
    Secret(data.data(), data.size());
    crypto::Gost89CfbEncrypt(data.data(), &enc.ctx);
    crypto::Gost89CfbEncryptBlocks(data.data() + 8, kDocument / 8 - 1, &enc.ctx);
    Public(data.data(), data.size());
    Expect(data != plain, "gamma with feedback encrypts");
    crypto::Gost89CfbDecrypt(data.data(), &dec.ctx);
    crypto::Gost89CfbDecryptBlocks(data.data() + 8, kDocument / 8 - 1, &dec.ctx);
    Expect(Marked(data.data() + kDocument - 8, 8), "the plaintext carries the mark");
    Public(data.data(), data.size());
    Expect(data == plain, "gamma with feedback round trip");
}

// The hash of a confidential document (exports, the finish through the
// hook): the document's bytes are secret, its length is not. The digest
// stays secret inside; it is compared with one made before marking. The
// XOR-MD4 digest export runs over the same document.
void DocumentHash(Station& st) {
    const Bytes doc = Document(kDocument + 5, 5);
    GostHashState hs{}, reference{};
    uint8_t digest[32], expected[32], md4[16], md4Expected[16];
    Expect(QuorStart(&reference, st.ctx.get()) == 0, "QuorStart");
    QuorStep(doc.data(), static_cast<uint32_t>(doc.size()), &reference, st.ctx.get());
    crypto::GostHashFinish(expected, &reference);
    QuorHash(md4Expected, doc.data(), static_cast<uint32_t>(doc.size()));

    Expect(QuorStart(&hs, st.ctx.get()) == 0, "QuorStart");
    Secret(doc.data(), doc.size());
    QuorStep(doc.data(), 3, &hs, st.ctx.get());
    QuorStep(doc.data() + 3, static_cast<uint32_t>(doc.size()) - 3, &hs, st.ctx.get());
    crypto::GostHashFinish(digest, &hs);
    QuorHash(md4, doc.data(), static_cast<uint32_t>(doc.size()));
    Expect(Marked(digest, sizeof digest) && Marked(md4, sizeof md4), "the digests carry the mark");
    Public(digest, sizeof digest);
    Public(md4, sizeof md4);
    Expect(std::memcmp(digest, expected, 32) == 0, "the hash of the marked document");
    Expect(std::memcmp(md4, md4Expected, 16) == 0, "the XOR-MD4 digest of the marked document");
}

// Key loading (export): the password is secret, and with it everything
// made from it: the password keys of both methods, the decrypted key area,
// the secret keys and the archive key. What the key area holds beside them
// is published elsewhere (see PublishKeyFile).
void KeyLoading(Station& st) {
    authority::Password pw = st.password;
    uint8_t name[8];
    Secret(pw.data(), pw.size());
    const int32_t s = Published(QuorLoadSecKey(st.sender.keyFile.c_str(), pw.data(), name, st.ctx.get()));
    Expect(s >= 0 && s < 200, "QuorLoadSecKey with the marked password");
    Public(name, sizeof name);
    Expect(std::memcmp(name, st.sender.keyName, 8) == 0, "the loaded key's name");
    Expect(Marked(st.Key(st.sender).secretKey, 32) && Marked(st.Key(st.sender).archiveKey, 32),
           "the loaded key carries the password's mark");
    Expect(WrapperRan(g_wrapped.keyFileRead) && WrapperRan(g_wrapped.equalSecret) &&
               WrapperRan(g_wrapped.publicKey),
           "the key file's read, the password check and the public key went through their wrappers");
}

// A change of password (export): both passwords are secret, with the key
// area each opens; the key file as written is published (see
// PublishedKeyFile). It opens with the new password afterwards.
void PasswordChange(Station& st) {
    authority::Password old = st.password, fresh = authority::PasswordOf("another one nobody guesses");
    const authority::Password check = fresh;
    Secret(old.data(), old.size());
    Secret(fresh.data(), fresh.size());
    const int32_t s = Published(QuorChangePsw(st.sender.keyFile.c_str(), old.data(), fresh.data(), st.ctx.get()));
    Expect(s == 0, "QuorChangePsw with the marked passwords");
    Expect(WrapperRan(g_wrapped.keyFileWrite), "the key file went out through its wrapper");
    Expect(!RUNNING_ON_VALGRIND || g_keyFileMarked, "the key file carried the mark until it was written");
    KeyInfo slot0{};
    Expect(QuorSecKeyInfo(st.sender.keyFile.c_str(), check.data(), &slot0, nullptr, nullptr, st.ctx.get()) == 0,
           "the key file opens with the new password");
}

// Key generation (export): the password, the caller's material and the
// generator's state are secret, and so the new secret key and the request
// key that signs its request; the request (the new public key, signed) and
// the key file as written are published. The password's length is not
// secret: the text ends at its NUL (see published.supp).
void KeyGeneration(Station& st) {
    const std::string text(reinterpret_cast<const char*>(st.password.data()), 25);
    uint8_t material[32];
    for (uint32_t i = 0; i < 32; ++i) material[i] = static_cast<uint8_t>(3 * i + 1);
    Expect(text == "a password nobody guesses", "the password's text");
    Secret(text.data(), text.size());
    Secret(material, sizeof material);
    Station::MarkGenerator();
    const int32_t s = Published(KeyGenX(st.sender.keyFile.c_str(), st.dir.path().c_str(), text.c_str(), material,
                                        st.ctx.get()));
    Expect(s == 0, "KeyGenX");
    Expect(WrapperRan(g_wrapped.keyFileWrite) && WrapperRan(g_wrapped.sign) && WrapperRan(g_wrapped.publicKey) &&
               WrapperRan(g_wrapped.randomSecret),
           "the key file, the request's signature, the new public key and its draw went through their wrappers");
    KeyInfo slot1{};
    Expect(QuorSecKeyInfo(st.sender.keyFile.c_str(), st.password.data(), nullptr, &slot1, nullptr,
                          st.ctx.get()) == 0 &&
               std::memcmp(slot1.keyName, st.sender.keyName, 8) == 0,
           "the key file opens after the generation, the new key in its free slot");
}

// Signing (exports): the loaded secret key and the generator's state are
// secret, and with them every nonce; the document is not (its secrecy is
// the hash path's). The signature block is published once made; the
// verification of it runs on defined bytes.
void Signing(Station& st) {
    const Bytes doc = Document(100, 6);
    SignBlock block{};
    st.MarkKey(st.sender);
    Station::MarkGenerator();
    const int32_t s = QuorEnsign(&block, doc.data(), static_cast<uint32_t>(doc.size()), nullptr,
                                 st.sender.keyName, nullptr, st.ctx.get());
    Expect(Published(s) == 0, "QuorEnsign");
    Expect(WrapperRan(g_wrapped.sign), "the signature went through its wrapper");
    Expect(!RUNNING_ON_VALGRIND || g_signatureMarked, "the signature carried the mark until it was made");
    Public(&block, sizeof block);
    uint8_t signer[8];
    Expect(QuorCheck(&block, doc.data(), static_cast<uint32_t>(doc.size()), nullptr, signer, nullptr,
                     nullptr, st.ctx.get()) == 0,
           "the signature verifies");
}

// The same on the plain pass of the secret exponentiation (products
// scanned, the window table read word by word) in place of the SSE2 one.
void SigningPlainBignum(Station& st) {
    crypto::BnTestMontgomeryPass(0);
    Signing(st);
    crypto::BnTestMontgomeryPass(-1);
}

// Encryption for a recipient (exports): the generator's state, hence the
// temporary key and register, the sender's secret key and the document are
// secret; the temporary-key block and the ciphertext are published. The
// recipient opens them afterwards on defined bytes.
void Encryption(Station& st) {
    QuorCipherState state{}, opened{};
    const Bytes plain = Document(kDocument, 9);
    Bytes data = plain;
    uint8_t block[68];
    st.MarkKey(st.sender);
    Station::MarkGenerator();
    Secret(data.data(), data.size());
    Expect(Published(QuorCryptStart(&state, st.ctx.get())) == 0, "QuorCryptStart");
    Expect(Marked(state.cipher.keyWords, 32), "the temporary key carries the generator's mark");
    QuorCryptStep(data.data(), kDocument, &state, st.ctx.get());
    const int32_t s = QuorGetTempKey(block, st.recipient.keyName, st.sender.keyName, &state, st.ctx.get());
    Expect(Published(s) == 0, "QuorGetTempKey");
    Public(block, sizeof block);
    Public(data.data(), data.size());
    Expect(QuorDecrypt(block, data.data(), kDocument, &opened, st.ctx.get()) == 0 && data == plain,
           "the recipient opens block and data");
}

// Decryption (exports): the recipient's loaded secret key (and so the
// shared key and the temporary key it opens) is secret, and so is the
// plaintext; the block and the ciphertext are public.
void Decryption(Station& st) {
    QuorCipherState made{}, state{};
    const Bytes plain = Document(kDocument, 10);
    Bytes data = plain;
    uint8_t block[68];
    st.Encrypted(block, &data, &made);
    st.MarkKey(st.recipient);
    const int32_t s = QuorDecryptStart(block, &state, st.ctx.get());
    Expect(Published(s) == 0, "QuorDecryptStart");
    Expect(Marked(state.cipher.keyWords, 32), "the opened key carries the recipient key's mark");
    QuorDecryptStep(data.data(), 8, &state, st.ctx.get());
    QuorDecryptStep(data.data() + 8, kDocument - 8, &state, st.ctx.get());
    Public(data.data(), data.size());
    Expect(data == plain, "the decrypted document");
}

// Forwarding a temporary key (export): the forwarding recipient's loaded
// key is secret, and so the temporary key it opens and wraps again for the
// next recipient; both blocks are public. The next recipient (here the
// first sender, unmarked) opens the forwarded block.
void Forwarding(Station& st) {
    QuorCipherState made{}, opened{};
    const Bytes plain = Document(64, 11);
    Bytes data = plain;
    uint8_t block[68];
    st.Encrypted(block, &data, &made);
    st.MarkKey(st.recipient);
    const int32_t s = Published(QuorSendTempKey(block, st.sender.keyName, st.ctx.get()));
    Expect(s == 0, "QuorSendTempKey");
    Expect(Marked(block + 28, 40), "the forwarded key carries the mark");
    Public(block, sizeof block);
    Expect(QuorDecrypt(block, data.data(), static_cast<uint32_t>(data.size()), &opened, st.ctx.get()) == 0 &&
               data == plain,
           "the forwarded block opens");
}

struct Path {
    const char* name;
    void (*run)(Station&);
    bool loadsSender = true;   // the fixture loads the sender's key
};

const Path kPaths[] = {
    {"ecb", SimpleReplacement},  {"chained", ChainedGamma},    {"gamma", PublishedGamma},
    {"cfb", GammaWithFeedback},  {"hash", DocumentHash},       {"keyload", KeyLoading, false},
    {"password", PasswordChange, false},
    {"keygen", KeyGeneration, false},
    {"sign", Signing},           {"sign-plain", SigningPlainBignum},
    {"encrypt", Encryption},     {"decrypt", Decryption},        {"forward", Forwarding},
};

void PrintGuest() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    __get_cpuid(1, &a, &b, &c, &d);
    const bool ssse3 = (c >> 9) & 1, avx = (c >> 28) & 1;
    bool avx2 = false;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        avx2 = (b >> 5) & 1;
    }
    std::printf("taint: processor as seen: SSE2 %d, SSSE3 %d, AVX %d, AVX2 %d (cipher AVX2 lanes %s)\n",
                crypto::CpuHasSse2(), ssse3, avx, avx2, crypto::CpuHasAvx2() ? "on" : "off");
}

unsigned Errors() { return RUNNING_ON_VALGRIND ? VALGRIND_COUNT_ERRORS : 0; }

int Usage() {
    std::fprintf(stderr, "usage: taint_paths control | PATH [portable]   (paths:");
    for (const Path& p : kPaths) std::fprintf(stderr, " %s", p.name);
    std::fprintf(stderr, ")\n");
    return 2;
}

}  // namespace

// --- Where the module publishes what it made from a secret ------------------
//
// memcheck's function wrappers (valgrind.h): under valgrind each call of the
// named function of this program (soname NONE) runs the wrapper, which calls
// the function and marks defined what it publishes. Natively they are
// never called. The names are the functions' linkage names; the paths that
// rely on a wrapper check that it ran.

namespace {

// The plain key file as read: what the password decrypts besides the
// secret keys and the archive key is published elsewhere. Each slot's
// dates, certificate number and key version are those of its certificate
// in the store (or of a pending request), and the certificate flag is a
// byte of that certificate; the reserved word carries nothing. The secret
// keys of the slots and of the request slot, the archive key and the
// digest over them stay secret.
void PublishKeyFile(keys::KeyFile* image) {
    for (keys::KeySlot* slot : {&image->slots[0], &image->slots[1], &image->requestSlot}) {
        Public(slot, offsetof(keys::KeySlot, secretKey));
    }
    Public(&image->reserved, sizeof image->reserved);
    Public(&image->certFlag, sizeof image->certFlag);
}

}  // namespace

// keys::KeyFileRead: 0 with the plain image, or a status.
extern "C" int32_t I_WRAP_SONAME_FNNAME_ZU(NONE, _ZN4quor4keys11KeyFileReadEPNS0_7KeyFileEPKcPKhP11QuorContext)(
    keys::KeyFile* image, const char* path, const uint8_t* password, QuorContext* ctx) {
    OrigFn fn;
    VALGRIND_GET_ORIG_FN(fn);
    unsigned long status;
    CALL_FN_W_WWWW(status, fn, image, path, password, ctx);
    ++g_wrapped.keyFileRead;
    PublishKeyFile(image);
    return static_cast<int32_t>(status);
}

// frame::WriteWholeFile: a key file as written is published, for it is
// what the password protects (its key area encrypted, the outer digest
// over the encrypted bytes), kept where its owner keeps it. No other file
// is let through.
extern "C" int32_t I_WRAP_SONAME_FNNAME_ZU(NONE, _ZN4quor5frame14WriteWholeFileEPKcPKvtNS_8platform5ShareEtj)(
    const char* fileName, const void* buffer, uint16_t length, platform::Share share, uint16_t objectCode,
    uint32_t memoryMode) {
    OrigFn fn;
    VALGRIND_GET_ORIG_FN(fn);
    if (objectCode == QUOR_OBJ_KEY_FILE) {
        ++g_wrapped.keyFileWrite;
        g_keyFileMarked = Marked(buffer, length);
        Public(buffer, length);
    }
    unsigned long status;
    CALL_FN_W_6W(status, fn, fileName, buffer, length, share, objectCode, memoryMode);
    return static_cast<int32_t>(status);
}

// platform::EqualSecret: whether two secrets are equal, in time that does
// not depend on them. Its answer is what the caller acts on, so it is
// published: the module compares secrets only where the answer is known
// anyway, the key file's inner digest, whose answer is whether the password
// opened the key area (215 or not).
extern "C" bool I_WRAP_SONAME_FNNAME_ZU(NONE, _ZN4quor8platform11EqualSecretEPKvS2_j)(const void* a,
                                                                                    const void* b,
                                                                                    size_t n) {
    OrigFn fn;
    VALGRIND_GET_ORIG_FN(fn);
    unsigned long equal;
    CALL_FN_W_WWW(equal, fn, a, b, n);
    ++g_wrapped.equalSecret;
    equal &= 0xFF;   // a bool comes back in the low byte
    Public(&equal, sizeof equal);
    return equal != 0;
}

// crypto::Gost94PublicKey: y = a^x mod p is the public key, published in
// the certificate that the load compares it with. x (normalised in place)
// stays secret.
extern "C" void I_WRAP_SONAME_FNNAME_ZU(NONE, _ZN4quor6crypto15Gost94PublicKeyEPhS1_PK12Gost94Params)(
    uint8_t* x, uint8_t* y, const Gost94Params* params) {
    OrigFn fn;
    VALGRIND_GET_ORIG_FN(fn);
    CALL_FN_v_WWW(fn, x, y, params);
    ++g_wrapped.publicKey;
    Public(y, 64);
}

// crypto::Gost94RandomSecret: whether a secret was drawn is published (no,
// only for parameters that yield none); the secret stays secret.
extern "C" bool I_WRAP_SONAME_FNNAME_ZU(NONE, _ZN4quor6crypto18Gost94RandomSecretEPhPK12Gost94Params)(
    uint8_t* secret, const Gost94Params* params) {
    OrigFn fn;
    VALGRIND_GET_ORIG_FN(fn);
    unsigned long drawn;
    CALL_FN_W_WW(drawn, fn, secret, params);
    ++g_wrapped.randomSecret;
    drawn &= 0xFF;
    Public(&drawn, sizeof drawn);
    return drawn != 0;
}

// crypto::Gost94Sign: the signature (r, s) and whether one was made are
// published in the signature block.
extern "C" bool I_WRAP_SONAME_FNNAME_ZU(NONE, _ZN4quor6crypto10Gost94SignEPhPKhS3_PK12Gost94Params)(
    uint8_t* signature, const uint8_t* digest, const uint8_t* x, const Gost94Params* params) {
    OrigFn fn;
    VALGRIND_GET_ORIG_FN(fn);
    unsigned long made;
    CALL_FN_W_WWWW(made, fn, signature, digest, x, params);
    made &= 0xFF;
    ++g_wrapped.sign;
    g_signatureMarked = Marked(signature, 64);
    Public(&made, sizeof made);
    Public(signature, 64);
    return made != 0;
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::string(argv[2]) != "portable")) return Usage();
    const std::string which = argv[1];
    if (!RUNNING_ON_VALGRIND) std::printf("taint: not under memcheck: the paths run, nothing is measured\n");
    PrintGuest();
    // The rounds in the form the processor picks (SSSE3 under memcheck), or
    // in the portable form, which a processor without SSSE3 runs.
    const bool portable = argc == 3;
    if (portable && !crypto::Gost89TestForm(0)) {
        std::printf("taint: the cipher's portable form cannot be chosen in this build\n");
        return 1;
    }
    std::printf("taint: cipher rounds: %s\n", portable ? "the portable form" : "the form the processor picks");

    if (which == "control") {
        // Every path in one process with nothing marked: memcheck must find
        // nothing at all, set-up and tear-down included.
        g_mark = false;
        for (const Path& p : kPaths) {
            Station st(p.loadsSender);
            p.run(st);
        }
        const unsigned errors = Errors();
        std::printf("taint: control: %u reports, %d failed checks\n", errors, g_failures);
        return errors == 0 && g_failures == 0 ? 0 : 1;
    }
    for (const Path& p : kPaths) {
        if (which != p.name) continue;
        unsigned before = 0;
        {
            Station st(p.loadsSender);
            before = Errors();
            p.run(st);
        }   // tear-down counts: the context's close sees the marked keys too
        const unsigned reports = Errors() - before;
        std::printf("taint: %s%s: %u reports (%u before marking), %d failed checks\n", p.name,
                    portable ? " (portable form)" : "", reports, before, g_failures);
        return reports == 0 && before == 0 && g_failures == 0 ? 0 : 1;
    }
    return Usage();
}
