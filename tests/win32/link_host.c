/* A Windows host that links with QUOR32.DLL by name through the import
 * library, as a C host declaring the exports from quor32.h does: every call
 * resolves through the decorated names of the import library to the DLL's
 * undecorated exports. */
#include <stdio.h>
#include <string.h>

#include "../../include/quor32.h"

static int passed, failed;

static void check(int ok, const char *what) {
    printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (ok) ++passed; else ++failed;
}

int main(void) {
    static unsigned char cache[13416];
    static const uint8_t abc[16] = {0xf3, 0xf7, 0xa3, 0xd8, 0x23, 0xc6, 0x03, 0x6d,
                                    0x6c, 0xb7, 0xc1, 0x41, 0xc0, 0x98, 0x2f, 0xdf};
    uint8_t digest[16];
    TblStatus st;
    int32_t rc;

    check(QuorGetVer() == 518, "QuorGetVer returns 518");
    QuorHash(digest, "abc", 3);
    check(memcmp(digest, abc, 16) == 0, "QuorHash of \"abc\"");
    check(QuorSetDate("15-06-2024") == 0, "QuorSetDate accepts 15-06-2024");
    memset(&st, 0, sizeof st);
    rc = tblSetBuf(cache, sizeof cache);
    check(rc == 0, "tblSetBuf with the minimum buffer");
    check(tblStart(&st) == 0, "tblStart after tblSetBuf");
    tblStop(&st);
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
