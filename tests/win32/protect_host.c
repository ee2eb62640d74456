/* Windows host for documents protected by the Linux build: loads
 * QUOR32.DLL, opens a context on the Linux-built directory and loads both
 * key files by ordinal, checks the Linux signature and decrypts the Linux
 * data, then signs, encrypts, forwards and names files for the Linux build
 * to check (protect_roundtrip.sh).
 *   protect_host DLL DIRECTORY
 * Prints one line per check and a closing "N passed, N failed" line. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "../../include/quor32.h"

static int passed, failed;

static void check(int ok, const char *what) {
    printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (ok) ++passed; else ++failed;
}

typedef int32_t(__stdcall *SetBufFn)(void *, uint32_t);
typedef int32_t(__stdcall *OpenFn)(const char *, const char *, QuorContext *);
typedef int32_t(__stdcall *CloseFn)(QuorContext *);
typedef int32_t(__stdcall *LoadFn)(const char *, const uint8_t *, uint8_t *, QuorContext *);
typedef int32_t(__stdcall *EnsignFn)(SignBlock *, const void *, uint32_t, const uint8_t *, const uint8_t *,
                                     GostHashState *, QuorContext *);
typedef int32_t(__stdcall *CheckFn)(const SignBlock *, const void *, uint32_t, const uint8_t *, uint8_t *,
                                    uint8_t *, GostHashState *, QuorContext *);
typedef int32_t(__stdcall *CryptFn)(uint8_t *, void *, uint32_t, const uint8_t *, const uint8_t *,
                                    QuorCipherState *, QuorContext *);
typedef int32_t(__stdcall *DecryptFn)(const uint8_t *, void *, uint32_t, QuorCipherState *, QuorContext *);
typedef int32_t(__stdcall *SendFn)(uint8_t *, const uint8_t *, QuorContext *);
typedef int32_t(__stdcall *RcpNameFn)(char *, const char *, const char *, QuorContext *);

static FARPROC by_ordinal(HMODULE m, int ordinal) { return GetProcAddress(m, MAKEINTRESOURCEA(ordinal)); }

static char path_buf[600];
static const char *in_dir(const char *dir, const char *name) {
    snprintf(path_buf, sizeof path_buf, "%s\\%s", dir, name);
    return path_buf;
}

static size_t read_file(const char *dir, const char *name, void *out, size_t size) {
    FILE *f = fopen(in_dir(dir, name), "rb");
    size_t n = 0;
    if (f) {
        n = fread(out, 1, size, f);
        fclose(f);
    }
    return n;
}

static int write_file(const char *dir, const char *name, const void *data, size_t size) {
    FILE *f = fopen(in_dir(dir, name), "wb");
    size_t n = 0;
    if (f) {
        n = fwrite(data, 1, size, f);
        fclose(f);
    }
    return n == size;
}

static void pattern(uint8_t *d, uint8_t seed) {
    int i;
    for (i = 0; i < 64; ++i) d[i] = (uint8_t)(i * 3 + seed);
}

int main(int argc, char **argv) {
    static uint8_t buffer[256 * 1024];
    static QuorContext ctx;
    static const uint8_t a[8] = {'A', 'B', '0', '0', '0', '0', '1', '0'};
    static const uint8_t b[8] = {'A', 'B', '0', '0', '0', '0', '1', '1'};
    uint8_t password[32], name[8], signer[8], block[68], data[64], want[64];
    char doc[200], out[64], config[600];
    const char *dir;
    size_t docLength;
    SignBlock sig;
    HMODULE m;
    SetBufFn setBuf;
    OpenFn open;
    CloseFn close;
    LoadFn load;
    EnsignFn ensign;
    CheckFn checkSig;
    CryptFn crypt;
    DecryptFn decrypt;
    SendFn send;
    RcpNameFn rcpName;
    int32_t s;

    if (argc < 3) {
        printf("usage: protect_host DLL DIRECTORY\n0 passed, 1 failed\n");
        return 1;
    }
    dir = argv[2];
    m = LoadLibraryA(argv[1]);
    check(m != NULL, "LoadLibrary(QUOR32.DLL)");
    if (!m) goto done;
    setBuf = (SetBufFn)by_ordinal(m, 1);
    open = (OpenFn)by_ordinal(m, 6);
    close = (CloseFn)by_ordinal(m, 7);
    rcpName = (RcpNameFn)by_ordinal(m, 10);
    load = (LoadFn)by_ordinal(m, 12);
    ensign = (EnsignFn)by_ordinal(m, 38);
    checkSig = (CheckFn)by_ordinal(m, 39);
    crypt = (CryptFn)by_ordinal(m, 40);
    decrypt = (DecryptFn)by_ordinal(m, 41);
    send = (SendFn)by_ordinal(m, 42);
    check(setBuf && open && close && rcpName && load && ensign && checkSig && crypt && decrypt && send,
          "ordinals 1, 6, 7, 10, 12, 38 to 42");
    if (!(setBuf && open && close && rcpName && load && ensign && checkSig && crypt && decrypt && send)) goto done;

    check(setBuf(buffer, sizeof buffer) == 0, "QuorSetBuf");
    snprintf(config, sizeof config, "%s\\QUOR.CFG", dir);
    check(open(config, dir, &ctx) == 0, "QuorOpen on the Linux-built directory");
    memset(password, ' ', sizeof password);
    memcpy(password, "secret", 6);
    check(load(in_dir(dir, "A.KEY"), password, name, &ctx) == 0 && memcmp(name, a, 8) == 0, "QuorLoadSecKey A.KEY");
    check(load(in_dir(dir, "B.KEY"), password, name, &ctx) == 0 && memcmp(name, b, 8) == 0, "QuorLoadSecKey B.KEY");

    docLength = read_file(dir, "DOC.TXT", doc, sizeof doc);
    check(read_file(dir, "LINUX.SIG", &sig, sizeof sig) == sizeof sig, "LINUX.SIG read");
    s = checkSig(&sig, doc, (uint32_t)docLength, NULL, signer, NULL, NULL, &ctx);
    check(s == 0 && memcmp(signer, a, 8) == 0, "the Linux signature verifies, signer AB000010");
    doc[0] ^= 1;
    check(checkSig(&sig, doc, (uint32_t)docLength, NULL, NULL, NULL, NULL, &ctx) == 219,
          "a changed document gives 219");
    doc[0] ^= 1;

    pattern(want, 1);
    check(read_file(dir, "LINUX.KEY", block, 68) == 68 && read_file(dir, "LINUX.ENC", data, 64) == 64,
          "LINUX.KEY and LINUX.ENC read");
    check(decrypt(block, data, 64, NULL, &ctx) == 0 && memcmp(data, want, 64) == 0,
          "the Linux data decrypts at AB000011");
    check(send(block, a, &ctx) == 0 && write_file(dir, "WIN.FWD", block, 68), "QuorSendTempKey to AB000010");

    check(ensign(&sig, doc, (uint32_t)docLength, NULL, b, NULL, &ctx) == 0 &&
              write_file(dir, "WIN.SIG", &sig, sizeof sig),
          "QuorEnsign by AB000011");
    pattern(data, 2);
    check(crypt(block, data, 64, a, b, NULL, &ctx) == 0 && write_file(dir, "WIN.KEY", block, 68) &&
              write_file(dir, "WIN.ENC", data, 64),
          "QuorCrypt for AB000010");

    check(rcpName(out, "OUT\\", in_dir(dir, "RCP.CNT"), &ctx) == 0 && strcmp(out, "OUT\\AB7_1_00.00#") == 0,
          "QuorRcpName: the first name");
    check(rcpName(out, "", in_dir(dir, "RCP.CNT"), &ctx) == 0 && strcmp(out, "AB7_1_10.00#") == 0,
          "QuorRcpName: the second name");
    check(close(&ctx) == 0, "QuorClose");

done:
    if (m) FreeLibrary(m);
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
