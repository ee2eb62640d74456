/* What the Windows hosts of a key directory share: the check counter that
 * ends in a "N passed, N failed" line, exports by ordinal, and the types
 * of the context exports every host calls. One host program per file, so
 * the statics here are each program's own. */
#ifndef QUOR_HOST_COMMON_H
#define QUOR_HOST_COMMON_H

#include <windows.h>
#include <stdio.h>

#include "../../include/quor32.h"
#include "../../include/quor32_text.h"

static int passed, failed;

static void check(int ok, const char *what) {
    printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (ok) ++passed; else ++failed;
}

static FARPROC by_ordinal(HMODULE m, int ordinal) { return GetProcAddress(m, MAKEINTRESOURCEA(ordinal)); }

typedef int32_t(__stdcall *SetBufFn)(void *, uint32_t);
typedef int32_t(__stdcall *OpenFn)(const char *, const char *, QuorContext *);
typedef int32_t(__stdcall *CloseFn)(QuorContext *);
typedef int32_t(__stdcall *LoadFn)(const char *, const uint8_t *, uint8_t *, QuorContext *);
typedef int32_t(__stdcall *PswFn)(const char *, const uint8_t *, const uint8_t *, QuorContext *);
typedef int32_t(__stdcall *GenXFn)(const char *, const char *, const char *, uint8_t *, QuorContext *);
typedef int32_t(__stdcall *EnsignFn)(SignBlock *, const void *, uint32_t, const uint8_t *, const uint8_t *,
                                     GostHashState *, QuorContext *);
typedef int32_t(__stdcall *CheckFn)(const SignBlock *, const void *, uint32_t, const uint8_t *, uint8_t *,
                                    uint8_t *, GostHashState *, QuorContext *);
typedef int32_t(__stdcall *CryptFn)(uint8_t *, void *, uint32_t, const uint8_t *, const uint8_t *,
                                    QuorCipherState *, QuorContext *);
typedef int32_t(__stdcall *DecryptFn)(const uint8_t *, void *, uint32_t, QuorCipherState *, QuorContext *);

#endif
