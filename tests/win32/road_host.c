/* Windows host for the whole road through QUOR32.DLL, every export taken
 * by ordinal; the Linux build plays the authority between the halves and
 * checks what is left (road_tool).
 *   road_host DLL DIRECTORY first    two stations' contexts: keys loaded
 *                                    with their passwords, a document signed
 *                                    and verified, a message encrypted for
 *                                    the second user and decrypted there,
 *                                    the second user's key renewed (KeyGen,
 *                                    KeyGenX)
 *   road_host DLL DIRECTORY second   the certificate file from IN\ taken in
 *                                    with a receipt (not while its writer
 *                                    holds it), the renewed key loaded, the
 *                                    old message opened with the archived
 *                                    key (16), new traffic both ways, a
 *                                    large document signed and encrypted in
 *                                    pieces, a log per key, a password
 *                                    change
 *   road_host DLL DIRECTORY share    two worker copies (CreateProcess) on
 *                                    the directory at once, bounded in time
 *   road_host DLL DIRECTORY firstopen  two copies opening contexts at once
 *                                    on days without a log, again and again
 *   road_host DLL DIRECTORY keyrace  a password change and a renewal on one
 *                                    key file at once (two copies)
 *   road_host DLL DIRECTORY worker N PID   one worker: signs, checks the
 *                                    other's signatures, takes in
 *                                    certificate files from MAIL\, journals
 *                                    what was acknowledged into JN.TXT
 *   road_host DLL DIRECTORY opener N PID   one of the openers, at the
 *                                    signals of the parent PID
 *   road_host DLL DIRECTORY keyuser N PID  one of the two on the key file
 * Prints one line per check and a closing "N passed, N failed" line. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_common.h"

typedef int32_t(__stdcall *MailFn)(const char *, const char *, QuorContext *);
typedef int32_t(__stdcall *CtxFn)(QuorContext *);
typedef int32_t(__stdcall *KeyFFFn)(KeyListing *, QuorContext *);
typedef QuorContext *(__stdcall *ModeFn)(uint32_t, QuorContext *);
typedef int32_t(__stdcall *GetCfgFn)(QuorConfig *, QuorContext *);
typedef int32_t(__stdcall *SaveCfgFn)(const char *, const QuorConfig *, QuorContext *);
typedef int32_t(__stdcall *NameFn)(const uint8_t *, QuorContext *);
typedef int32_t(__stdcall *HashStartFn)(GostHashState *, QuorContext *);
typedef int32_t(__stdcall *StepFn)(const void *, uint32_t, GostHashState *, QuorContext *);
typedef int32_t(__stdcall *EnsignGetFn)(SignBlock *, const uint8_t *, const uint8_t *, const GostHashState *,
                                        QuorContext *);
typedef int32_t(__stdcall *CheckGetFn)(const SignBlock *, const uint8_t *, uint8_t *, uint8_t *,
                                       const GostHashState *, QuorContext *);
typedef int32_t(__stdcall *CipherStartFn)(QuorCipherState *, QuorContext *);
typedef int32_t(__stdcall *CipherStepFn)(void *, uint32_t, QuorCipherState *, QuorContext *);
typedef int32_t(__stdcall *TempKeyFn)(uint8_t *, const uint8_t *, const uint8_t *, const QuorCipherState *,
                                      QuorContext *);
typedef int32_t(__stdcall *DecryptStartFn)(const uint8_t *, QuorCipherState *, QuorContext *);
typedef int32_t(__stdcall *CheckDatFn)(const SignBlock *, char *, QuorContext *);
typedef int32_t(__stdcall *GenFn)(const char *, const char *, const char *, QuorEventCallback, uint32_t,
                                  QuorContext *);

/* --- the exports and small helpers ---------------------------------- */

static struct {
    SetBufFn setBuf;
    OpenFn open;
    CloseFn close;
    MailFn mail;
    LoadFn load;
    PswFn changePsw;
    ModeFn setPmode;
    GetCfgFn getCfg;
    SaveCfgFn saveCfg;
    CtxFn keyUpdate;
    CtxFn daysLeft;
    CtxFn daysLeftA;
    NameFn delKey;
    HashStartFn hashStart;
    StepFn hashStep;
    EnsignGetFn ensignGet;
    CheckGetFn checkGet;
    CipherStartFn cryptStart;
    CipherStepFn cryptStep;
    TempKeyFn tempKey;
    DecryptStartFn decryptStart;
    CipherStepFn decryptStep;
    KeyFFFn keyFF;
    CheckDatFn checkDat;
    EnsignFn ensign;
    CheckFn check;
    CryptFn crypt;
    DecryptFn decrypt;
    GenFn gen;
    GenXFn genX;
} q;

static const uint8_t A[8] = {'A', 'B', '0', '0', '0', '0', '1', '0'};
static const uint8_t B[8] = {'A', 'B', '0', '0', '0', '0', '1', '1'};
static const char *dir;

/* Binds every export the road uses; 0 when one is missing. */
static int bind_exports(HMODULE m) {
    struct {
        int ordinal;
        FARPROC *slot;
    } table[] = {
        {1, (FARPROC *)&q.setBuf},       {6, (FARPROC *)&q.open},         {7, (FARPROC *)&q.close},
        {8, (FARPROC *)&q.getCfg},       {9, (FARPROC *)&q.saveCfg},
        {11, (FARPROC *)&q.mail},        {12, (FARPROC *)&q.load},        {13, (FARPROC *)&q.delKey},
        {14, (FARPROC *)&q.changePsw},   {16, (FARPROC *)&q.keyUpdate},   {17, (FARPROC *)&q.daysLeft},
        {18, (FARPROC *)&q.daysLeftA},   {21, (FARPROC *)&q.keyFF},       {28, (FARPROC *)&q.hashStart},
        {29, (FARPROC *)&q.hashStep},    {30, (FARPROC *)&q.ensignGet},   {31, (FARPROC *)&q.checkGet},
        {32, (FARPROC *)&q.checkDat},    {33, (FARPROC *)&q.cryptStart},  {34, (FARPROC *)&q.cryptStep},
        {35, (FARPROC *)&q.tempKey},     {36, (FARPROC *)&q.decryptStart}, {37, (FARPROC *)&q.decryptStep},
        {38, (FARPROC *)&q.ensign},      {39, (FARPROC *)&q.check},       {40, (FARPROC *)&q.crypt},
        {41, (FARPROC *)&q.decrypt},     {43, (FARPROC *)&q.setPmode},    {45, (FARPROC *)&q.gen},
        {46, (FARPROC *)&q.genX},
    };
    size_t i;
    for (i = 0; i < sizeof table / sizeof table[0]; ++i) {
        if (!(*table[i].slot = by_ordinal(m, table[i].ordinal))) return 0;
    }
    return 1;
}

/* A name in the directory; four calls may hold their results at once. */
static const char *in_dir(const char *name) {
    static char paths[4][MAX_PATH];
    static int next;
    char *p = paths[next++ % 4];
    snprintf(p, MAX_PATH, "%s\\%s", dir, name);
    return p;
}

/* A password text padded with spaces; two calls may hold their results at
 * once. */
static const uint8_t *password(const char *text) {
    static uint8_t padded[2][32];
    static int next;
    uint8_t *out = padded[next++ % 2];
    quor32_password(out, text);
    return out;
}

static long read_file(const char *path, void *out, size_t size) {
    FILE *f = fopen(path, "rb");
    size_t n = 0;
    if (!f) return -1;
    n = fread(out, 1, size, f);
    fclose(f);
    return (long)n;
}

/* Written beside and renamed into place, so a reader never sees it half
 * made. */
static int write_file(const char *path, const void *data, size_t size) {
    char temporary[MAX_PATH];
    FILE *f;
    size_t n = 0;
    snprintf(temporary, sizeof temporary, "%s.part", path);
    if (!(f = fopen(temporary, "wb"))) return 0;
    n = fwrite(data, 1, size, f);
    fclose(f);
    return n == size && MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING);
}

static void checks(int ok, const char *format, int32_t status) {
    char what[200];
    snprintf(what, sizeof what, format, (int)status);
    check(ok, what);
}

static int loaded(int32_t s) { return s >= 0 && s < 200; }

static int open_station(QuorContext *ctx) {
    int32_t s = q.open(in_dir("QUOR.CFG"), dir, ctx);
    checks(s == 0, "QuorOpen on the key directory: %d", s);
    return s == 0;
}

static uint32_t loaded_cert(const QuorContext *ctx, const uint8_t name[8]) {
    int i;
    for (i = 0; i < 3; ++i) {
        if (memcmp(ctx->loadedKeys[i].keyName, name, 8) == 0) return ctx->loadedKeys[i].certNo;
    }
    return 0;
}

/* --- the road ------------------------------------------------------- */

static void message(uint8_t *d, size_t n) {
    size_t i;
    for (i = 0; i < n; ++i) d[i] = (uint8_t)(i * 7 + 3);
}

enum { kMessage = 100, kClearTail = kMessage % 8 };

/* KeyGen's event callback, called with the C convention: counts its calls,
 * checks the argument passed through, and answers from the script. */
enum { kArgument = 0xC0FFEE, kAbandonAt = 6 };
static int calls, wrongArgument;
static int abandon;
static int32_t __cdecl events(uint32_t argument) {
    ++calls;
    wrongArgument |= argument != kArgument;
    if (abandon) return calls == kAbandonAt ? -1 : 1;
    return calls % 2 == 0;   /* nothing, then an event, and so on */
}

static int keygen(int abandoning, QuorContext *ctx) {
    calls = wrongArgument = 0;
    abandon = abandoning;
    return q.gen(in_dir("B.KEY"), dir, "bravo", events, kArgument, ctx);
}

/* B's new key: KeyGen abandoned by its callback touches nothing; KeyGenX
 * makes the pending key and its request; KeyGen then repeats the request
 * for the same pending key. */
static void renew(QuorContext *b) {
    static uint8_t before[400], after[400], request[200], again[200];
    uint8_t material[32];
    long keyLength = read_file(in_dir("B.KEY"), before, sizeof before);
    int32_t s = keygen(1, b);
    size_t i;
    int wiped = 1;
    checks(s == -1 && calls == kAbandonAt && !wrongArgument &&
               read_file(in_dir("B.KEY"), after, sizeof after) == keyLength &&
               memcmp(before, after, sizeof before) == 0 &&
               GetFileAttributesA(in_dir("AB000011.REQ")) == INVALID_FILE_ATTRIBUTES,
           "KeyGen stopped by its callback returns %d and writes nothing", s);

    memset(material, 0x5A, sizeof material);
    s = q.genX(in_dir("B.KEY"), dir, "bravo", material, b);
    for (i = 0; i < sizeof material; ++i) wiped &= material[i] == 0;
    checks(s == 0 && wiped, "KeyGenX renews B's key, the material wiped: %d", s);
    check(read_file(in_dir("AB000011.REQ"), request, sizeof request) == 174, "the 174-byte request is written");

    s = keygen(0, b);
    checks(s == 0 && calls == 64 && !wrongArgument && read_file(in_dir("AB000011.REQ"), again, sizeof again) == 174 &&
               memcmp(request, again, 84) == 0,
           "KeyGen from 32 events in 64 callbacks repeats the request for the same pending key: %d", s);
}

static void first(void) {
    static QuorContext a, b;
    static QuorConfig cfg;
    static char doc[400], line[128];
    uint8_t name[8], signer[8], block[68], plain[kMessage], data[kMessage];
    KeyListing listing;
    SignBlock sig;
    long docLength;
    int32_t s;

    if (!open_station(&a) || !open_station(&b)) return;
    s = q.getCfg(&cfg, &a);
    s = s ? s : q.saveCfg(in_dir("WIN.CFG"), &cfg, &a);
    checks(s == 0, "the configuration saved again as WIN.CFG (QuorGetCurCfg, QuorSaveCfg): %d", s);
    s = q.load(in_dir("A.KEY"), password("alpha"), name, &a);
    checks(loaded(s) && memcmp(name, A, 8) == 0, "station A loads A.KEY with its password: %d", s);
    s = q.load(in_dir("B.KEY"), password("alpha"), name, &b);
    checks(s == QUOR_E_PASSWORD, "B.KEY refuses another user's password: %d", s);
    s = q.load(in_dir("B.KEY"), password("bravo"), name, &b);
    checks(loaded(s) && memcmp(name, B, 8) == 0, "station B loads B.KEY: %d", s);
    s = q.keyFF(&listing, &b);
    checks(s == 0 && memcmp(listing.key.keyName, B, 8) == 0, "QuorSecKeyFF lists B's key: %d", s);

    docLength = read_file(in_dir("DOC.TXT"), doc, sizeof doc);
    check(docLength > 0, "DOC.TXT read");
    s = q.ensign(&sig, doc, (uint32_t)docLength, B, A, NULL, &a);
    checks(s == 0 && write_file(in_dir("DOC.SIG"), &sig, sizeof sig), "A signs DOC.TXT for B: %d", s);
    s = q.check(&sig, doc, (uint32_t)docLength, B, signer, NULL, NULL, &b);
    checks(s == 0 && memcmp(signer, A, 8) == 0, "B verifies it, signer AB000010: %d", s);
    doc[3] ^= 1;
    s = q.check(&sig, doc, (uint32_t)docLength, B, NULL, NULL, NULL, &b);
    checks(s == QUOR_E_BAD_SIGNATURE, "a changed document gives 219: %d", s);
    doc[3] ^= 1;
    s = q.checkDat(&sig, line, &b);
    checks(s == 0 && strstr(line, "AB000010") != NULL, "QuorCheckDat describes the block: %d", s);

    message(plain, sizeof plain);
    memcpy(data, plain, sizeof data);
    s = q.crypt(block, data, sizeof data, B, A, NULL, &a);
    checks(s == 0 && memcmp(data, plain, 8) != 0 &&
               memcmp(data + kMessage - kClearTail, plain + kMessage - kClearTail, kClearTail) == 0,
           "A encrypts 100 bytes for B, the last 100 mod 8 left as they are: %d", s);
    check(write_file(in_dir("OLD.TXT"), plain, sizeof plain) && write_file(in_dir("OLD.KEY"), block, 68) &&
              write_file(in_dir("OLD.ENC"), data, sizeof data),
          "the message kept for later");
    s = q.decrypt(block, data, sizeof data, NULL, &b);
    checks(s == 0 && memcmp(data, plain, sizeof plain) == 0, "B decrypts it: %d", s);

    renew(&b);
    checks((s = q.close(&a)) == 0, "QuorClose A: %d", s);
    checks((s = q.close(&b)) == 0, "QuorClose B: %d", s);
}

/* The certificate file the authority left in IN\: its base name. */
static int arrived(char *base) {
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA(in_dir("IN\\*.CRT"), &found);
    if (h == INVALID_HANDLE_VALUE) return 0;
    FindClose(h);
    strncpy(base, found.cFileName, 8);
    base[8] = 0;
    return 1;
}

/* A third station that keeps its log per loaded key: a file named with
 * '^' and '&', which the Linux build reads back. */
static void per_key_log(const char *doc, long docLength) {
    static QuorContext c;
    uint8_t name[8];
    SignBlock sig;
    int32_t s;
    if (!open_station(&c)) return;
    check(q.setPmode(1, &c) == &c, "QuorSetPmode: a log per loaded key");
    s = q.load(in_dir("A.KEY"), password("alpha"), name, &c);
    checks(loaded(s), "A.KEY loads into it: %d", s);
    s = q.ensign(&sig, doc, (uint32_t)docLength, NULL, A, NULL, &c);
    checks(s == 0, "A signs there: %d", s);
    checks((s = q.close(&c)) == 0, "QuorClose: %d", s);
}

enum { kBig = 256 * 1024 + 5 };

/* Feeds a buffer through a step function in pieces of changing size from
 * the first one on, each a multiple of 8 but the last. */
static void in_pieces(uint8_t *data, uint32_t length, uint32_t first, int (*step)(uint8_t *, uint32_t, void *),
                      void *state) {
    uint32_t done = 0, piece = first;
    while (done < length) {
        uint32_t n = length - done < piece ? length - done : piece;
        step(data + done, n, state);
        done += n;
        piece = piece * 3 % 65536 + 8;
    }
}

static QuorContext *stepCtx;
static int hash_step(uint8_t *d, uint32_t n, void *st) { return q.hashStep(d, n, st, stepCtx); }
static int crypt_step(uint8_t *d, uint32_t n, void *st) { return q.cryptStep(d, n, st, stepCtx); }
static int decrypt_step(uint8_t *d, uint32_t n, void *st) { return q.decryptStep(d, n, st, stepCtx); }

/* A large document as a host streams it: signed by B and checked by A
 * piece by piece; encrypted by A in pieces, one temporary-key block for B
 * and one for A from the same state, decrypted by B in other pieces. The
 * Linux build checks the signature and opens A's block at one go. */
static void streams(QuorContext *a, QuorContext *b, uint32_t renewed) {
    static uint8_t big[kBig], data[kBig];
    static GostHashState hash;
    static QuorCipherState cipher;
    uint8_t forB[68], forA[68], signer[8];
    SignBlock sig;
    int32_t s;
    size_t i;
    for (i = 0; i < sizeof big; ++i) big[i] = (uint8_t)(i * 131 + (i >> 9));
    check(write_file(in_dir("BIG.DAT"), big, sizeof big), "a document of 256 KiB and 5 bytes");

    stepCtx = b;
    s = q.hashStart(&hash, b);
    in_pieces(big, sizeof big, 8, hash_step, &hash);
    s = s ? s : q.ensignGet(&sig, A, B, &hash, b);
    checks(s == 0 && sig.signerCertNo == renewed && write_file(in_dir("BIG.SIG"), &sig, sizeof sig),
           "B signs it in pieces (QuorStart, QuorStep, QuorEnsignGet): %d", s);
    stepCtx = a;
    s = q.hashStart(&hash, a);
    in_pieces(big, sizeof big, 72, hash_step, &hash);
    s = s ? s : q.checkGet(&sig, A, signer, NULL, &hash, a);
    checks(s == 0 && memcmp(signer, B, 8) == 0, "A checks it in other pieces (QuorCheckGet): %d", s);

    memcpy(data, big, sizeof data);
    s = q.cryptStart(&cipher, a);
    in_pieces(data, sizeof data - kBig % 8, 8, crypt_step, &cipher);
    s = s ? s : q.tempKey(forB, B, A, &cipher, a);
    s = s ? s : q.tempKey(forA, A, A, &cipher, a);
    checks(s == 0 && memcmp(data + kBig - kBig % 8, big + kBig - kBig % 8, kBig % 8) == 0 &&
               write_file(in_dir("BIG.ENC"), data, sizeof data) && write_file(in_dir("BIG.KEY"), forA, 68),
           "A encrypts it in pieces, blocks for B and for itself from one state: %d", s);
    stepCtx = b;
    s = q.decryptStart(forB, &cipher, b);
    if (s == 0) in_pieces(data, sizeof data - kBig % 8, 72, decrypt_step, &cipher);
    checks(s == 0 && memcmp(data, big, sizeof big) == 0, "B decrypts it in other pieces: %d", s);
}

static void second(void) {
    static QuorContext a, b;
    static char doc[400];
    uint8_t name[8], signer[8], block[68], plain[kMessage], data[kMessage], receipt[80];
    char base[9], crt[MAX_PATH], rcp[MAX_PATH];
    SignBlock sig;
    uint32_t renewed;
    uint16_t receiptStatus;
    HANDLE held;
    KeyListing listing;

    memset(receipt, 0, sizeof receipt);
    long docLength;
    int32_t s;

    if (!open_station(&b)) return;
    if (!arrived(base)) {
        check(0, "a certificate file arrived in IN\\");
        return;
    }
    renewed = (uint32_t)strtoul(base, NULL, 16);
    snprintf(crt, sizeof crt, "%s\\IN\\%s.CRT", dir, base);
    snprintf(rcp, sizeof rcp, "%s\\IN\\%s.RCP", dir, base);
    /* Still held by the mail program that writes it: left for a later call. */
    held = CreateFileA(crt, GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    s = q.mail(crt, rcp, &b);
    checks(held != INVALID_HANDLE_VALUE && s == 0 && GetFileAttributesA(rcp) == INVALID_FILE_ATTRIBUTES,
           "QuorMail leaves a file its writer still holds for later, no receipt: %d", s);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    s = q.mail(crt, rcp, &b);
    checks(s == 0, "QuorMail takes in the certificate file once it is whole: %d", s);
    receiptStatus = 0xFFFF;
    if (read_file(rcp, receipt, sizeof receipt) == 80) memcpy(&receiptStatus, receipt + 46, 2);
    check(receiptStatus == 0 && memcmp(receipt + 21, base, 8) == 0, "its 80-byte receipt says 0 for that number");

    s = q.load(in_dir("B.KEY"), password("bravo"), name, &b);
    checks(loaded(s) && q.keyUpdate(&b) == 1 && loaded_cert(&b, B) == renewed,
           "B.KEY loads the renewed key and is brought up to date: %d", s);
    check(q.daysLeft(&b) == 365 && q.daysLeftA(&b) == QUOR_DAYS_OPEN_END,
          "QuorDaysLeft: 365 days for the renewed key, no end for the authority");
    message(plain, sizeof plain);
    s = read_file(in_dir("OLD.KEY"), block, 68) == 68 && read_file(in_dir("OLD.ENC"), data, sizeof data) == kMessage
            ? q.decrypt(block, data, sizeof data, NULL, &b)
            : -1;
    checks(s == 16 && memcmp(data, plain, sizeof plain) == 0,
           "the old message opens with the archived key: %d", s);

    if (!open_station(&a)) return;
    s = q.load(in_dir("A.KEY"), password("alpha"), name, &a);
    checks(loaded(s), "station A loads A.KEY again: %d", s);
    memcpy(data, plain, sizeof data);
    s = q.crypt(block, data, sizeof data, B, A, NULL, &a);
    checks(s == 0 && memcmp(block + 8, &renewed, 4) == 0, "a new message goes to B's renewed key: %d", s);
    s = q.decrypt(block, data, sizeof data, NULL, &b);
    checks(s == 0 && memcmp(data, plain, sizeof plain) == 0, "B decrypts it with the current key: %d", s);

    docLength = read_file(in_dir("DOC.TXT"), doc, sizeof doc);
    s = docLength > 0 ? q.ensign(&sig, doc, (uint32_t)docLength, A, B, NULL, &b) : -1;
    checks(s == 0 && sig.signerCertNo == renewed && write_file(in_dir("NEW.SIG"), &sig, sizeof sig),
           "B signs with the renewed key: %d", s);
    s = q.check(&sig, doc, (uint32_t)docLength, A, signer, NULL, NULL, &a);
    checks(s == 0 && memcmp(signer, B, 8) == 0, "A verifies it: %d", s);
    streams(&a, &b, renewed);
    per_key_log(doc, docLength);
    s = q.changePsw(in_dir("B.KEY"), password("bravo"), password("charlie"), &b);
    checks(s == 0, "QuorChangePsw on B.KEY: %d", s);
    s = q.delKey(B, &b);
    checks(s == 0 && q.keyFF(&listing, &b) == QUOR_E_END_OF_LIST, "QuorDelSecKey unloads B's key: %d", s);
    checks((s = q.close(&a)) == 0, "QuorClose A: %d", s);
    checks((s = q.close(&b)) == 0, "QuorClose B: %d", s);
}

/* --- one key directory, several processes at once ------------------- */

#define ROUNDS 40
#define MAIL_EVERY 5   /* rounds between certificate files taken in */
#define MAIL_FILES 8
#define WORKER_MS 30000
#define SHARE_MS 60000

static int by_name(const void *x, const void *y) { return strcmp((const char *)x, (const char *)y); }

/* The waiting certificate files' names, sorted: the workers share them out. */
static int mail_files(char names[MAIL_FILES][16]) {
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA(in_dir("MAIL\\*.CRT"), &found);
    int n = 0;
    if (h == INVALID_HANDLE_VALUE) return 0;
    do {
        if (n < MAIL_FILES) snprintf(names[n++], 16, "%.12s", found.cFileName);
    } while (FindNextFileA(h, &found));
    FindClose(h);
    qsort(names, (size_t)n, 16, by_name);
    return n;
}

static void document(char *out, size_t size, int worker, int round) {
    snprintf(out, size, "document %d of worker %d\n", round, worker);
}

/* Checks the other worker's signatures from *next on, waiting (until the
 * deadline) for those of the rounds before upTo, so the two stay within a
 * round of each other. */
static int check_others(int w, int *next, int upTo, DWORD deadline, QuorContext *ctx, FILE *journal) {
    char name[32], doc[64];
    uint8_t signer[8];
    SignBlock sig;
    int failures = 0, other = 3 - w;
    for (;; ++*next) {
        int32_t s;
        snprintf(name, sizeof name, "S%d_%d.SIG", other, *next);
        while (read_file(in_dir(name), &sig, sizeof sig) != (long)sizeof sig) {
            if (*next >= upTo || (int32_t)(GetTickCount() - deadline) >= 0) return failures;
            Sleep(1);
        }
        document(doc, sizeof doc, other, *next);
        s = q.check(&sig, doc, (uint32_t)strlen(doc), w == 1 ? A : B, signer, NULL, NULL, ctx);
        if (s == 0 && memcmp(signer, other == 1 ? A : B, 8) == 0) {
            fprintf(journal, "V %d\n", *next);
        } else {
            printf("FAIL worker %d: QuorCheck of %s returned %d\n", w, name, (int)s);
            ++failures;
        }
    }
}

static int worker(int w) {
    static QuorContext ctx;
    static uint8_t buffer[256 * 1024];
    char names[MAIL_FILES][16], doc[64], path[32], crt[MAX_PATH], rcp[MAX_PATH];
    const uint8_t *me = w == 1 ? A : B, *other = w == 1 ? B : A;
    uint8_t name[8];
    SignBlock sig;
    FILE *journal;
    DWORD deadline;
    int failures = 0, round, next = 0, files = mail_files(names), i;
    int32_t s;

    snprintf(path, sizeof path, "J%d.TXT", w);
    if (q.setBuf(buffer, sizeof buffer) != 0 || !(journal = fopen(in_dir(path), "w"))) return 2;
    /* Both open at once: the first contexts of the day race to make its log. */
    snprintf(path, sizeof path, "READY%d", w);
    write_file(in_dir(path), "", 0);
    for (i = 0; i < 20000 && GetFileAttributesA(in_dir("GO")) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(1);
    if ((s = q.open(in_dir("QUOR.CFG"), dir, &ctx)) != 0) {
        printf("FAIL worker %d: QuorOpen returned %d\n", w, (int)s);
        return 3;
    }
    s = q.load(in_dir(w == 1 ? "A.KEY" : "B.KEY"), password(w == 1 ? "alpha" : "bravo"), name, &ctx);
    if (!loaded(s)) {
        printf("FAIL worker %d: QuorLoadSecKey returned %d\n", w, (int)s);
        return 4;
    }

    deadline = GetTickCount() + WORKER_MS;
    for (round = 0; round < ROUNDS && (int32_t)(GetTickCount() - deadline) < 0; ++round) {
        int k = round % MAIL_EVERY == 0 ? 2 * (round / MAIL_EVERY) + w - 1 : MAIL_FILES;
        document(doc, sizeof doc, w, round);
        s = q.ensign(&sig, doc, (uint32_t)strlen(doc), other, me, NULL, &ctx);
        snprintf(path, sizeof path, "S%d_%d.SIG", w, round);
        if (s == 0 && write_file(in_dir(path), &sig, sizeof sig)) {
            fprintf(journal, "S %d %lu\n", round, (unsigned long)sig.stamp);
        } else {
            printf("FAIL worker %d: QuorEnsign of round %d returned %d\n", w, round, (int)s);
            ++failures;
        }
        failures += check_others(w, &next, round, deadline, &ctx, journal);
        if (k < files) {
            snprintf(crt, sizeof crt, "%s\\MAIL\\%s", dir, names[k]);
            snprintf(rcp, sizeof rcp, "%s\\MAIL\\%.8s.RCP", dir, names[k]);
            s = q.mail(crt, rcp, &ctx);
            if (s == 0) {
                fprintf(journal, "M %lu\n", strtoul(names[k], NULL, 16));
            } else {
                printf("FAIL worker %d: QuorMail of %s returned %d\n", w, names[k], (int)s);
                ++failures;
            }
        }
        fflush(journal);
    }
    failures += check_others(w, &next, ROUNDS, deadline, &ctx, journal);
    fclose(journal);
    if ((s = q.close(&ctx)) != 0) {
        printf("FAIL worker %d: QuorClose returned %d\n", w, (int)s);
        ++failures;
    }
    return failures > 100 ? 100 : failures + (round == 0 ? 1 : 0);
}

/* Starts two copies of this host in a role ("worker N" or "opener N PID");
 * 0 when one cannot be started (the other is stopped). */
static int start_two(const char *dll, const char *role, HANDLE procs[2]) {
    char exe[MAX_PATH], cmd[2 * MAX_PATH + 96];
    int w;
    GetModuleFileNameA(NULL, exe, sizeof exe);
    for (w = 0; w < 2; ++w) {
        STARTUPINFOA si;
        PROCESS_INFORMATION pi;
        memset(&si, 0, sizeof si);
        si.cb = sizeof si;
        snprintf(cmd, sizeof cmd, "\"%s\" \"%s\" \"%s\" %s %d %lu", exe, dll, dir, role, w + 1,
                 (unsigned long)GetCurrentProcessId());
        if (!CreateProcessA(exe, cmd, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
            check(0, "CreateProcess of a second copy");
            if (w == 1) TerminateProcess(procs[0], 99);
            return 0;
        }
        procs[w] = pi.hProcess;
        CloseHandle(pi.hThread);
    }
    return 1;
}

/* Waits for both (stopping them past the time limit) and checks their
 * exit codes. */
static void end_two(HANDLE procs[2], DWORD limitMs, const char *role) {
    DWORD waited = WaitForMultipleObjects(2, procs, TRUE, limitMs), code;
    char what[80];
    int w;
    snprintf(what, sizeof what, "both %ss end in time", role);
    check(waited != WAIT_TIMEOUT, what);
    for (w = 0; w < 2; ++w) {
        if (waited == WAIT_TIMEOUT) TerminateProcess(procs[w], 99);
        WaitForSingleObject(procs[w], 5000);
        code = 99;
        GetExitCodeProcess(procs[w], &code);
        CloseHandle(procs[w]);
        snprintf(what, sizeof what, "%s %d ends with 0 (got %lu)", role, w + 1, (unsigned long)code);
        check(code == 0, what);
    }
}

#define OPEN_TRIALS 60

/* An auto-reset event both sides name after the parent's process id. */
static HANDLE named_event(const char *what, int w, unsigned long parent) {
    char name[64];
    snprintf(name, sizeof name, "QuorRoad%s%d_%lu", what, w, parent);
    return CreateEventA(NULL, FALSE, FALSE, name);
}

/* One of two processes that open a context at the parent's signal, each
 * time on a day whose log is not there yet; each status into OPENn.TXT. */
static int opener(int w, unsigned long parent) {
    static QuorContext ctx;
    static uint8_t buffer[256 * 1024];
    HANDLE go = named_event("Go", w, parent), done = named_event("Done", w, parent);
    char path[32];
    FILE *out;
    int t;
    snprintf(path, sizeof path, "OPEN%d.TXT", w);
    if (!go || !done || q.setBuf(buffer, sizeof buffer) != 0 || !(out = fopen(in_dir(path), "w"))) return 2;
    for (t = 0; t < OPEN_TRIALS && WaitForSingleObject(go, 20000) == WAIT_OBJECT_0; ++t) {
        int32_t s = q.open(in_dir("QUOR.CFG"), dir, &ctx);
        fprintf(out, "%d\n", (int)s);
        fflush(out);
        if (s == 0) q.close(&ctx);
        SetEvent(done);
    }
    fclose(out);
    return t == OPEN_TRIALS ? 0 : 3;
}

/* Removes the station's daily logs, so the next open makes the day's. */
static void remove_logs(void) {
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA(in_dir("AB7_1_*"), &found);
    if (h == INVALID_HANDLE_VALUE) return;
    do DeleteFileA(in_dir(found.cFileName));
    while (FindNextFileA(h, &found));
    FindClose(h);
}

/* Opens and closes a context here, so that the day's log is made before
 * the copies start: two first opens of a day at once may lose the race to
 * make it (see first_open). */
static int make_days_log(void) {
    static QuorContext ctx;
    int ok = open_station(&ctx);
    if (ok) q.close(&ctx);
    return ok;
}

/* Two processes open a context at the same moment on a day that has no
 * log yet, again and again: both must open (the loser of the race to make
 * the log opens the winner's). */
static void first_open(const char *dll) {
    unsigned long me = (unsigned long)GetCurrentProcessId();
    HANDLE go[2] = {named_event("Go", 1, me), named_event("Go", 2, me)};
    HANDLE done[2] = {named_event("Done", 1, me), named_event("Done", 2, me)};
    HANDLE procs[2];
    char what[160], line[32];
    int t, w, opens = 0, refused = 0, last = 0;
    if (!go[0] || !go[1] || !done[0] || !done[1] || !start_two(dll, "opener", procs)) {
        check(0, "events and openers made");
        return;
    }
    for (t = 0; t < OPEN_TRIALS; ++t) {
        remove_logs();
        SetEvent(go[0]);
        SetEvent(go[1]);
        if (WaitForMultipleObjects(2, done, TRUE, 20000) == WAIT_TIMEOUT) break;
    }
    end_two(procs, 30000, "opener");
    for (w = 1; w <= 2; ++w) {
        FILE *f;
        snprintf(line, sizeof line, "OPEN%d.TXT", w);
        if (!(f = fopen(in_dir(line), "r"))) continue;
        while (fgets(line, sizeof line, f)) {
            int s = atoi(line);
            ++opens;
            if (s != 0) ++refused, last = s;
        }
        fclose(f);
    }
    snprintf(what, sizeof what, "two processes opening at once on a day without a log: %d of %d opens refused (%d)",
             refused, opens, last);
    check(opens == 2 * OPEN_TRIALS && refused == 0, what);
}

/* Both workers at once, each started when the other is ready, the run
 * ending within SHARE_MS or the workers stopped and failed. */
static void share(const char *dll) {
    HANDLE procs[2];
    int i;
    if (!make_days_log() || !start_two(dll, "worker", procs)) return;
    for (i = 0; i < 20000; ++i) {
        if (GetFileAttributesA(in_dir("READY1")) != INVALID_FILE_ATTRIBUTES &&
            GetFileAttributesA(in_dir("READY2")) != INVALID_FILE_ATTRIBUTES)
            break;
        if (WaitForMultipleObjects(2, procs, FALSE, 1) != WAIT_TIMEOUT) break;
    }
    write_file(in_dir("GO"), "", 0);
    end_two(procs, SHARE_MS, "worker");
}

#define KEY_RACE_MS 10000

/* One of two processes on one key file at once: 1 changes its password
 * back and forth, 2 renews its key with the first password, until the
 * time is up or an acknowledged change was found undone. Each change
 * starts from the password the last acknowledged change set, so a change
 * that finds the file under the other one lost an acknowledged change (the
 * renewal wrote back what it had read before it). The exit code counts
 * those; 1000 and above: could not run. Busy files (4298, 16586) are part
 * of the game. */
static int key_user(int w, unsigned long parent) {
    static QuorContext ctx;
    static uint8_t buffer[256 * 1024];
    static const char *passwords[2] = {"alpha", "delta"};
    HANDLE go = named_event("Go", w, parent);
    DWORD deadline;
    int current = 0, lost = 0, unexpected = 0;
    if (!go || q.setBuf(buffer, sizeof buffer) != 0 || q.open(in_dir("QUOR.CFG"), dir, &ctx) != 0) return 1000;
    if (WaitForSingleObject(go, 20000) != WAIT_OBJECT_0) return 1001;
    deadline = GetTickCount() + KEY_RACE_MS;
    while ((int32_t)(GetTickCount() - deadline) < 0 &&
           GetFileAttributesA(in_dir("UNDONE")) == INVALID_FILE_ATTRIBUTES) {
        int32_t s;
        if (w == 2) {
            uint8_t material[32];
            memset(material, 0x33, sizeof material);
            s = q.genX(in_dir("A.KEY"), dir, "alpha", material, &ctx);
            unexpected += s != 0 && s != QUOR_E_PASSWORD && s != 4298 && s != 16586;
            continue;
        }
        s = q.changePsw(in_dir("A.KEY"), password(passwords[current]), password(passwords[1 - current]), &ctx);
        if (s == 0) {
            current = 1 - current;
        } else if (s == QUOR_E_PASSWORD) {
            ++lost;
            current = 1 - current;
            write_file(in_dir("UNDONE"), "", 0);
        } else {
            unexpected += s != 4298 && s != 16586;
        }
    }
    q.close(&ctx);
    return unexpected ? 1003 : lost;
}

/* Both key users at once: no acknowledged password change is undone by
 * the renewal's write. */
static void key_race(const char *dll) {
    unsigned long me = (unsigned long)GetCurrentProcessId();
    HANDLE go[2] = {named_event("Go", 1, me), named_event("Go", 2, me)};
    HANDLE procs[2];
    DWORD lost = 1999;
    char what[120];
    if (!go[0] || !go[1] || !make_days_log() || !start_two(dll, "keyuser", procs)) {
        check(0, "events and key users made");
        return;
    }
    SetEvent(go[0]);
    SetEvent(go[1]);
    WaitForSingleObject(procs[0], KEY_RACE_MS + 30000);
    GetExitCodeProcess(procs[0], &lost);
    snprintf(what, sizeof what,
             "a password change and a renewal on one key file at once: %lu acknowledged changes undone",
             (unsigned long)lost);
    check(lost == 0, what);
    end_two(procs, 30000, "key user");
}

int main(int argc, char **argv) {
    static uint8_t buffer[256 * 1024];
    HMODULE m;
    if (argc < 4) {
        printf("usage: road_host DLL DIRECTORY first|second|share|keyrace|firstopen|worker N|opener N PID|keyuser N PID\n"
               "0 passed, 1 failed\n");
        return 1;
    }
    dir = argv[2];
    m = LoadLibraryA(argv[1]);
    if (strcmp(argv[3], "worker") == 0) return m && bind_exports(m) && argc > 4 ? worker(atoi(argv[4])) : 90;
    if (strcmp(argv[3], "keyuser") == 0) {
        return m && bind_exports(m) && argc > 5 ? key_user(atoi(argv[4]), strtoul(argv[5], NULL, 10)) : 1002;
    }
    if (strcmp(argv[3], "opener") == 0) {
        return m && bind_exports(m) && argc > 5 ? opener(atoi(argv[4]), strtoul(argv[5], NULL, 10)) : 90;
    }
    check(m != NULL && bind_exports(m), "QUOR32.DLL loaded, every export the road uses found by ordinal");
    if (m && passed) {
        check(q.setBuf(buffer, sizeof buffer) == 0, "QuorSetBuf");
        if (strcmp(argv[3], "first") == 0) first();
        else if (strcmp(argv[3], "second") == 0) second();
        else if (strcmp(argv[3], "share") == 0) share(argv[1]);
        else if (strcmp(argv[3], "keyrace") == 0) key_race(argv[1]);
        else if (strcmp(argv[3], "firstopen") == 0) first_open(argv[1]);
        else check(0, "a known step");
    }
    if (m) FreeLibrary(m);
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
