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

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "QUOR32.DLL";
    HMODULE m = LoadLibraryA(path);
    check(m != NULL, "LoadLibrary(QUOR32.DLL)");
    if (!m) return 1;

    GetVerFn getVer = (GetVerFn)by_ordinal(m, 3);
    check(getVer != NULL && getVer() == 518, "QuorGetVer (ordinal 3) returns 518");

    FreeLibrary(m);
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
