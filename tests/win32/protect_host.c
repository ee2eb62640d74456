/* Windows host for documents protected by the Linux build: loads
 * QUOR32.DLL, opens a context on the Linux-built directory and loads both
 * key files by ordinal, checks the Linux signature and decrypts the Linux
 * data, then signs, encrypts, forwards and names files for the Linux build
 * to check (protect_roundtrip.sh).
 *   protect_host DLL DIRECTORY                   the checks
 *   protect_host DLL DIRECTORY rcp ID COUNT      one worker drawing names
 * The checks end with several copies of the host drawing names from one
 * counter file at once (CreateProcess): no number is handed out twice.
 * Prints one line per check and a closing "N passed, N failed" line. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_common.h"

typedef int32_t(__stdcall *SendFn)(uint8_t *, const uint8_t *, QuorContext *);
typedef int32_t(__stdcall *RcpNameFn)(char *, const char *, const char *, QuorContext *);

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

#define WORKERS 3
#define NAMES_EACH 200

/* One worker: its own context on the directory, from the moment GO exists
 * COUNT names from MP.CNT
 * (asked again while the file stays busy, as a host would), one name a
 * line into RCP<ID>.TXT. */
static int rcp_worker(const char *dll, const char *dir, const char *id, int count) {
    static uint8_t buffer[256 * 1024];
    static QuorContext ctx;
    char config[600], name[64], list[600], counter[600];
    HMODULE m = LoadLibraryA(dll);
    SetBufFn setBuf;
    OpenFn open;
    CloseFn close;
    RcpNameFn rcpName;
    FILE *out;
    int i;
    if (!m) return 2;
    setBuf = (SetBufFn)by_ordinal(m, 1);
    open = (OpenFn)by_ordinal(m, 6);
    close = (CloseFn)by_ordinal(m, 7);
    rcpName = (RcpNameFn)by_ordinal(m, 10);
    snprintf(config, sizeof config, "%s\\QUOR.CFG", dir);
    snprintf(counter, sizeof counter, "%s\\MP.CNT", dir);
    snprintf(list, sizeof list, "%s\\RCP%s.TXT", dir, id);
    if (setBuf(buffer, sizeof buffer) != 0 || open(config, dir, &ctx) != 0) return 3;
    /* All workers start together once the parent has made them all. */
    for (i = 0; i < 10000 && GetFileAttributesA(in_dir(dir, "GO")) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(1);
    out = fopen(list, "w");
    if (!out) return 4;
    for (i = 0; i < count; ++i) {
        int32_t s;
        while ((s = rcpName(name, "", counter, &ctx)) == 4322) {
        }
        if (s != 0) return 5;
        fprintf(out, "%s\n", name);
    }
    fclose(out);
    close(&ctx);
    FreeLibrary(m);
    return 0;
}

/* Workers at once on one counter: every name differs and the counter ends
 * at the number of names handed out. */
static void check_workers(const char *dll, const char *dir) {
    static char seen[WORKERS * NAMES_EACH][16];
    PROCESS_INFORMATION pi[WORKERS];
    HANDLE procs[WORKERS];
    char exe[MAX_PATH], cmd[1600], list[600], line[64], what[120];
    uint8_t counter[2] = {0, 0};
    int w, n = 0, i, duplicates = 0;
    GetModuleFileNameA(NULL, exe, sizeof exe);
    for (w = 0; w < WORKERS; ++w) {
        STARTUPINFOA si;
        memset(&si, 0, sizeof si);
        si.cb = sizeof si;
        snprintf(cmd, sizeof cmd, "\"%s\" \"%s\" \"%s\" rcp %d %d", exe, dll, dir, w + 1, NAMES_EACH);
        if (!CreateProcessA(exe, cmd, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi[w])) {
            check(0, "CreateProcess of a worker");
            return;
        }
        procs[w] = pi[w].hProcess;
        CloseHandle(pi[w].hThread);
    }
    write_file(dir, "GO", "", 0);
    WaitForMultipleObjects(WORKERS, procs, TRUE, INFINITE);
    for (w = 0; w < WORKERS; ++w) {
        DWORD code = 99;
        FILE *f;
        GetExitCodeProcess(procs[w], &code);
        CloseHandle(procs[w]);
        snprintf(what, sizeof what, "name worker %d ends with 0 (got %lu)", w + 1, (unsigned long)code);
        check(code == 0, what);
        snprintf(list, sizeof list, "%s\\RCP%d.TXT", dir, w + 1);
        f = fopen(list, "r");
        while (f && fgets(line, sizeof line, f) && n < WORKERS * NAMES_EACH) {
            line[strcspn(line, "\r\n")] = 0;
            for (i = 0; i < n; ++i) duplicates += strcmp(seen[i], line) == 0;
            strncpy(seen[n++], line, sizeof seen[0] - 1);
        }
        if (f) fclose(f);
    }
    snprintf(what, sizeof what, "%d workers drew %d names, %d of them twice", WORKERS, n, duplicates);
    check(n == WORKERS * NAMES_EACH && duplicates == 0, what);
    check(read_file(dir, "MP.CNT", counter, 2) == 2 && counter[0] + 256 * counter[1] == WORKERS * NAMES_EACH,
          "the shared counter ends at the number of names drawn");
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
        printf("usage: protect_host DLL DIRECTORY [rcp ID COUNT]\n0 passed, 1 failed\n");
        return 1;
    }
    if (argc == 6 && strcmp(argv[3], "rcp") == 0) return rcp_worker(argv[1], argv[2], argv[4], atoi(argv[5]));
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
    check_workers(argv[1], dir);

done:
    if (m) FreeLibrary(m);
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
