/* Windows host for a key file written by the Linux build: loads QUOR32.DLL,
 * opens the directory, loads USER.KEY (password "secret"), then holds the
 * file open without delete sharing, as another program may, and checks
 * that a password change fails with the short-write code and leaves the
 * file as it was; released, the change goes through, KeyGenX writes a
 * pending key and its request and QuorSendCrt a certificate file; names
 * planted where a count would have put its new image do not stop it, and
 * leftover images of writers that are gone are removed by the open and by
 * the change. The
 * Linux build then reads the key file back (keyfile_roundtrip.sh).
 *   keyfile_host DLL CONFIG DIRECTORY
 * Prints one line per check and a closing "N passed, N failed" line. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "host_common.h"

typedef int32_t(__stdcall *InfoFn)(const char *, const uint8_t *, KeyInfo *, KeyInfo *, KeyInfo *, QuorContext *);
typedef int32_t(__stdcall *SendFn)(const char *, const uint8_t *, char *, QuorContext *);

static int read_all(const char *path, uint8_t *out, DWORD size) {
    DWORD got = 0;
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) return -1;
    ReadFile(h, out, size, &got, NULL);
    CloseHandle(h);
    return (int)got;
}

/* Files named like the module's temporary images of this key file. */
static int temporaries(const char *keyFile) {
    char pattern[MAX_PATH];
    WIN32_FIND_DATAA found;
    HANDLE h;
    int n = 0;
    snprintf(pattern, sizeof pattern, "%s.~*", keyFile);
    h = FindFirstFileA(pattern, &found);
    if (h == INVALID_HANDLE_VALUE) return 0;
    do ++n; while (FindNextFileA(h, &found));
    FindClose(h);
    return n;
}

static int write_all(const char *path, const char *bytes, DWORD size) {
    DWORD put = 0;
    HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) return 0;
    WriteFile(h, bytes, size, &put, NULL);
    CloseHandle(h);
    return put == size;
}

/* Image names planted where the module's images went when their names
 * ended with a per-process count: counts 1 to kPlanted cover every name a
 * change of this process could draw so (it makes few images before, and a
 * change tried 64 names). */
enum { kPlanted = 256 };

static DWORD WINAPI close_later(LPVOID handle) {
    Sleep(30);
    CloseHandle((HANDLE)handle);
    return 0;
}

int main(int argc, char **argv) {
    static uint8_t buffer[256 * 1024];
    static QuorContext ctx;
    static uint8_t before[400], after[400];
    HMODULE m;
    SetBufFn setBuf;
    OpenFn open;
    CloseFn close;
    LoadFn load;
    PswFn changePsw;
    InfoFn info;
    GenXFn genX;
    SendFn send;
    char keyFile[MAX_PATH], what[160], crtName[13], leftover[MAX_PATH], drawn[MAX_PATH], planted[MAX_PATH];
    uint8_t secret[32], changed[32], name[8], material[32];
    KeyInfo s0;
    HANDLE held, closer;
    int32_t s;
    int n;

    if (argc < 4) {
        printf("usage: keyfile_host DLL CONFIG DIRECTORY\n0 passed, 1 failed\n");
        return 1;
    }
    snprintf(keyFile, sizeof keyFile, "%s\\USER.KEY", argv[3]);
    quor32_password(secret, "secret");
    quor32_password(changed, "changed");
    m = LoadLibraryA(argv[1]);
    check(m != NULL, "LoadLibrary(QUOR32.DLL)");
    if (!m) goto done;
    setBuf = (SetBufFn)by_ordinal(m, 1);
    open = (OpenFn)by_ordinal(m, 6);
    close = (CloseFn)by_ordinal(m, 7);
    load = (LoadFn)by_ordinal(m, 12);
    changePsw = (PswFn)by_ordinal(m, 14);
    info = (InfoFn)by_ordinal(m, 20);
    send = (SendFn)by_ordinal(m, 26);
    genX = (GenXFn)by_ordinal(m, 46);
    check(setBuf && open && close && load && changePsw && info && send && genX,
          "ordinals 1, 6, 7, 12, 14, 20, 26, 46");
    if (!(setBuf && open && close && load && changePsw && info && send && genX)) goto done;
    check(setBuf(buffer, sizeof buffer) == 0, "QuorSetBuf");
    /* A leftover image of another file, its writer gone: the open removes it. */
    snprintf(leftover, sizeof leftover, "%s\\OTHER.KEY.~000000030009", argv[3]);
    check(write_all(leftover, "older image", 11), "a dead writer's leftover lies in the key directory");
    s = open(argv[2], argv[3], &ctx);
    snprintf(what, sizeof what, "QuorOpen returns %d", (int)s);
    check(s == 0, what);
    if (s != 0) goto done;
    check(GetFileAttributesA(leftover) == INVALID_FILE_ATTRIBUTES, "QuorOpen removes it");

    s = load(keyFile, secret, name, &ctx);
    snprintf(what, sizeof what, "the Linux-written key file loads: %d", (int)s);
    check(s >= 0 && s < 200 && memcmp(name, "AB000010", 8) == 0, what);
    check(info(keyFile, secret, &s0, NULL, NULL, &ctx) == 0 && s0.certNo == ctx.loadedKeys[0].certNo,
          "QuorSecKeyInfo names the loaded key's certificate");

    /* Held by another program that allows no delete: the replace fails.
     * The holder reads attributes only, so the module's exclusive read of
     * the key file still opens it; its write cannot take the name. */
    n = read_all(keyFile, before, sizeof before);
    held = CreateFileA(keyFile, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0,
                       NULL);
    check(held != INVALID_HANDLE_VALUE, "another handle holds USER.KEY without delete sharing");
    s = changePsw(keyFile, secret, changed, &ctx);
    snprintf(what, sizeof what, "QuorChangePsw on the held file returns 16586 (%d)", (int)s);
    check(s == 16586, what);
    CloseHandle(held);
    check(n == 360 && read_all(keyFile, after, sizeof after) == 360 && memcmp(before, after, 360) == 0,
          "the held file keeps its 360 bytes");
    check(info(keyFile, secret, NULL, NULL, NULL, &ctx) == 0, "it still opens with the old password");
    check(temporaries(keyFile) == 0, "no temporary file is left beside it");

    /* Released: the change, a new key with its request, a certificate file.
     * Beside the key file lie a leftover image of a writer that is gone
     * (process id 3, which no process has) and files at every name this
     * process's images could get from a count: the leftover goes, the
     * change goes through, and the planted names are kept. */
    snprintf(leftover, sizeof leftover, "%s.~000000030001", keyFile);
    check(write_all(leftover, "older image", 11), "a dead writer's leftover image (a counted name) is planted");
    snprintf(drawn, sizeof drawn, "%s.~00000003A1B2C3D4", keyFile);
    check(write_all(drawn, "older image", 11), "and one with a drawn name");
    for (n = 1; n <= kPlanted; ++n) {
        snprintf(planted, sizeof planted, "%s.~%08lX%04X", keyFile, (unsigned long)GetCurrentProcessId(), n);
        if (!write_all(planted, "planted", 7)) break;
    }
    check(n > kPlanted, "files are planted at every counted image name of this process");
    check(changePsw(keyFile, secret, changed, &ctx) == 0, "QuorChangePsw once it is released");
    check(GetFileAttributesA(leftover) == INVALID_FILE_ATTRIBUTES &&
          GetFileAttributesA(drawn) == INVALID_FILE_ATTRIBUTES, "the dead writer's leftovers are removed");
    check(temporaries(keyFile) == kPlanted, "the planted files are left alone");
    for (n = 1; n <= kPlanted; ++n) {
        snprintf(planted, sizeof planted, "%s.~%08lX%04X", keyFile, (unsigned long)GetCurrentProcessId(), n);
        if (read_all(planted, after, sizeof after) != 7 || memcmp(after, "planted", 7) != 0) break;
        DeleteFileA(planted);
    }
    check(n > kPlanted, "each keeps its bytes");
    check(info(keyFile, changed, NULL, NULL, NULL, &ctx) == 0, "the key file opens with the new password");
    memset(material, 0x11, sizeof material);
    s = genX(keyFile, argv[3], "changed", material, &ctx);
    snprintf(what, sizeof what, "KeyGenX returns %d", (int)s);
    check(s == 0, what);
    s = send(argv[3], name, crtName, &ctx);
    snprintf(what, sizeof what, "QuorSendCrt returns %d (%.12s)", (int)s, s == 0 ? crtName : "-");
    check(s == 0 && strlen(crtName) == 12, what);
    if (s == 0) {
        /* A reader of the certificate file that shares reading only: the
         * next write of it fails short and the file stays whole. */
        char crtPath[MAX_PATH];
        snprintf(crtPath, sizeof crtPath, "%s\\%s", argv[3], crtName);
        n = read_all(crtPath, before, sizeof before);
        held = CreateFileA(crtPath, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        s = send(argv[3], name, NULL, &ctx);
        snprintf(what, sizeof what, "QuorSendCrt over a file another reader holds returns 16591 (%d)", (int)s);
        check(held != INVALID_HANDLE_VALUE && s == 16591, what);
        CloseHandle(held);
        check(n == 308 && read_all(crtPath, after, sizeof after) == 308 && memcmp(before, after, 308) == 0,
              "the held certificate file keeps its 308 bytes");
        check(temporaries(crtPath) == 0, "no temporary file is left beside it");
        /* A reader of the module's kind (delete sharing, one read) that
         * lets go a moment later is waited out. */
        held = CreateFileA(crtPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, 0, NULL);
        closer = CreateThread(NULL, 0, close_later, held, 0, NULL);
        s = send(argv[3], name, NULL, &ctx);
        snprintf(what, sizeof what, "QuorSendCrt waits out a brief reader: %d", (int)s);
        check(held != INVALID_HANDLE_VALUE && closer != NULL && s == 0, what);
        if (closer) {
            WaitForSingleObject(closer, INFINITE);
            CloseHandle(closer);
        }
    }
    check(close(&ctx) == 0, "QuorClose");

done:
    if (m) FreeLibrary(m);
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
