/* Windows host for a key directory written by the Linux build: loads
 * QUOR32.DLL, opens a context on the directory by ordinal, writes log
 * records, enumerates the certificates and closes. The Linux build then
 * reads the log back (keydir_roundtrip.sh).
 *   keydir_host DLL CONFIG DIRECTORY
 * Prints one line per check and a closing "N passed, N failed" line. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "host_common.h"

typedef uint8_t *(__stdcall *ProtInfoFn)(const char *, QuorContext *);
typedef int32_t(__stdcall *ProtWriteFn)(const uint8_t *, const SignBlock *, const char *, QuorContext *);
typedef int32_t(__stdcall *CrtFFFn)(CrtInfo *, int32_t, const uint8_t *, QuorContext *);
typedef int32_t(__stdcall *CrtFNFn)(CrtInfo *, QuorContext *);
typedef int32_t(__stdcall *GetCfgFn)(QuorConfig *, QuorContext *);

static int count(CrtFFFn ff, CrtFNFn fn, int32_t validOnly, QuorContext *ctx) {
    CrtInfo info;
    int n = 0;
    int32_t s;
    for (s = ff(&info, validOnly, NULL, ctx); s == 0; s = fn(&info, ctx)) ++n;
    return s == 221 ? n : -1;
}

int main(int argc, char **argv) {
    static uint8_t buffer[256 * 1024];
    static QuorContext ctx;
    static QuorConfig cfg;
    HMODULE m;
    SetBufFn setBuf;
    OpenFn open;
    CloseFn close;
    ProtInfoFn protInfo;
    ProtWriteFn protWrite;
    CrtFFFn crtFF;
    CrtFNFn crtFN;
    GetCfgFn getCfg;
    SignBlock block;
    char what[120];
    size_t i;
    int32_t s;
    int allZero = 1;

    if (argc < 4) {
        printf("usage: keydir_host DLL CONFIG DIRECTORY\n0 passed, 1 failed\n");
        return 1;
    }
    m = LoadLibraryA(argv[1]);
    check(m != NULL, "LoadLibrary(QUOR32.DLL)");
    if (!m) goto done;
    setBuf = (SetBufFn)by_ordinal(m, 1);
    open = (OpenFn)by_ordinal(m, 6);
    close = (CloseFn)by_ordinal(m, 7);
    getCfg = (GetCfgFn)by_ordinal(m, 8);
    crtFF = (CrtFFFn)by_ordinal(m, 23);
    crtFN = (CrtFNFn)by_ordinal(m, 24);
    protInfo = (ProtInfoFn)by_ordinal(m, 25);
    protWrite = (ProtWriteFn)by_ordinal(m, 48);
    check(setBuf && open && close && getCfg && crtFF && crtFN && protInfo && protWrite,
          "ordinals 1, 6, 7, 8, 23, 24, 25, 48");
    if (!(setBuf && open && close && getCfg && crtFF && crtFN && protInfo && protWrite)) goto done;

    check(setBuf(buffer, sizeof buffer) == 0, "QuorSetBuf");
    s = open(argv[2], argv[3], &ctx);
    snprintf(what, sizeof what, "QuorOpen on the Linux-built directory returns %d", (int)s);
    check(s == 0, what);
    if (s != 0) goto done;
    check(ctx.authorityCertNo != 0 && ctx.rootCertNo != 0 && ctx.authorityCertNo != ctx.rootCertNo,
          "both anchors set, the authority below the root");
    check(getCfg(&cfg, &ctx) == 0 && memcmp(cfg.networkCode, "AB", 2) == 0, "QuorGetCurCfg");

    memset(&block, 0, sizeof block);
    for (i = 0; i < 3; ++i) {
        block.signerCertNo = (uint32_t)(i + 1);
        block.stamp = 0xC0DE0000u + (uint32_t)i;
        check(protInfo("from windows", &ctx) == ctx.logInfo, "QuorProtInfo returns logInfo");
        check(protWrite((const uint8_t *)"AB000001", &block, "from windows", &ctx) == 0, "ProtWrite");
    }
    snprintf(what, sizeof what, "QuorCrtFF/FN visit all 4 certificates (%d)", count(crtFF, crtFN, 0, &ctx));
    check(count(crtFF, crtFN, 0, &ctx) == 4, what);
    snprintf(what, sizeof what, "valid-only: authority and two users (%d)", count(crtFF, crtFN, 1, &ctx));
    check(count(crtFF, crtFN, 1, &ctx) == 3, what);

    check(close(&ctx) == 0, "QuorClose returns 0");
    for (i = 0; i < sizeof ctx; ++i) allZero &= ((uint8_t *)&ctx)[i] == 0;
    check(allZero, "the context is all zeros after QuorClose");
    check(close(&ctx) == 200, "a second QuorClose returns 200");

done:
    if (m) FreeLibrary(m);
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
