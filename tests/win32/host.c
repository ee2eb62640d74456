/* Windows host test program: loads QUOR32.DLL with LoadLibrary and calls
 * its exports by ordinal, as a host application that links by ordinal does.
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

static FARPROC by_ordinal(HMODULE m, int ordinal) {
    return GetProcAddress(m, MAKEINTRESOURCEA(ordinal));
}

typedef int32_t(__stdcall *GetVerFn)(void);
typedef int32_t(__stdcall *SetDateFn)(const char *);
typedef int32_t(__stdcall *HashFn)(uint8_t *, const void *, uint32_t);
typedef QuorContext *(__stdcall *SetModeFn)(uint32_t, QuorContext *);
typedef int32_t(__stdcall *SaveCfgFn)(const char *, const QuorConfig *, QuorContext *);

static int hex_equals(const uint8_t *p, const char *hex) {
    static const char digits[] = "0123456789abcdef";
    size_t i;
    for (i = 0; i < 16; ++i) {
        if (hex[2 * i] != digits[p[i] >> 4] || hex[2 * i + 1] != digits[p[i] & 15]) return 0;
    }
    return 1;
}

static void check_hash(HMODULE m) {
    HashFn hash = (HashFn)by_ordinal(m, 27);
    uint8_t out[16];
    check(hash != NULL, "QuorHash at ordinal 27");
    if (!hash) return;
    hash(out, "", 0);
    check(hex_equals(out, "0556a93faf1d7f0b7ff0b2d63685cf85"), "QuorHash of the empty message");
    hash(out, "abc", 3);
    check(hex_equals(out, "f3f7a3d823c6036d6cb7c141c0982fdf"), "QuorHash of \"abc\"");
    memset(out, 0, sizeof out);
    hash(out, NULL, 0);
    check(hex_equals(out, "0556a93faf1d7f0b7ff0b2d63685cf85"), "QuorHash of length 0 at a null pointer");
}

static void check_set_date(HMODULE m) {
    static const struct { const char *text; int32_t status; } cases[] = {
        {"01.01.1980", 0}, {"31/12/2107", 0}, {"15-06-2024", 0},
        {"1.1.2000", 201}, {"00.01.2000", 201}, {"32.01.2000", 201}, {"01.13.2000", 201},
        {"01.01.1979", 201}, {"01.01.3001", 201}, {"01.01", 201}, {NULL, 201},
    };
    SetDateFn setDate = (SetDateFn)by_ordinal(m, 5);
    size_t i;
    char what[80];
    check(setDate != NULL, "QuorSetDate at ordinal 5");
    if (!setDate) return;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        snprintf(what, sizeof what, "QuorSetDate(%s) returns %d", cases[i].text ? cases[i].text : "null",
                 (int)cases[i].status);
        check(setDate(cases[i].text) == cases[i].status, what);
    }
}

static void check_modes_and_config(HMODULE m) {
    static QuorContext ctx;
    static QuorConfig plain;
    static uint8_t first[400], second[400];
    SetModeFn setFmode = (SetModeFn)by_ordinal(m, 19);
    SetModeFn setPmode = (SetModeFn)by_ordinal(m, 43);
    SaveCfgFn saveCfg = (SaveCfgFn)by_ordinal(m, 9);
    size_t i;
    check(setFmode && setPmode && saveCfg, "QuorSetFmode, QuorSetPmode, QuorSaveCfg at 19, 43, 9");
    if (!setFmode || !setPmode || !saveCfg) return;

    check(setPmode(0x10001, &ctx) == &ctx && ctx.perKeyLog == 1, "QuorSetPmode stores the low 16 bits");
    check(setFmode(0, NULL) == setFmode(0, NULL) && setFmode(0, NULL) != NULL,
          "QuorSetFmode(null) returns the default context");
    check(saveCfg("C:\\no\\such\\folder\\QUOR.CFG", &plain, &ctx) == 4299,
          "QuorSaveCfg to a missing folder returns 4299");

    check(setFmode(1, &ctx) == &ctx && ctx.memoryMode == 1, "QuorSetFmode returns the context used");
    for (i = 0; i < sizeof plain; ++i) ((uint8_t *)&plain)[i] = (uint8_t)(i * 13 + 1);
    memset(first, 0xEE, sizeof first);
    memset(second, 0x11, sizeof second);
    check(saveCfg((const char *)first, &plain, &ctx) == 0, "QuorSaveCfg in memory mode returns 0");
    check(saveCfg((const char *)second, &plain, &ctx) == 0, "QuorSaveCfg saves twice");
    check(memcmp(first, &plain, 384) != 0, "the saved configuration is not the plain record");
    check(memcmp(first, second, 384) == 0, "the same record saves to the same bytes");
    check(first[384] == 0xEE && second[399] == 0x11, "exactly 384 bytes are written");
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "QUOR32.DLL";
    HMODULE m = LoadLibraryA(path);
    GetVerFn getVer;
    check(m != NULL, "LoadLibrary(QUOR32.DLL)");
    if (!m) {
        printf("%d passed, %d failed\n", passed, failed);
        return 1;
    }

    getVer = (GetVerFn)by_ordinal(m, 3);
    check(getVer != NULL && getVer() == 518, "QuorGetVer (ordinal 3) returns 518");
    check_hash(m);
    check_set_date(m);
    check_modes_and_config(m);

    FreeLibrary(m);
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
