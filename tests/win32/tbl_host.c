/* Windows host test of the record-database engine through QUOR32.DLL: loads
 * the module with LoadLibrary, resolves the tbl exports by ordinal (49..76)
 * and runs several copies of itself (CreateProcess) as workers on one table,
 * with real Windows sharing modes and range locks. Then checks that nothing
 * was lost or duplicated, that a writer flag left by a dead writer is
 * cleared after the stale time while one naming a writer byte a live
 * handle holds is not, that a reader inside makes a writer give
 * up with 18, and that readers holding no share, beside a writer changing
 * records that carry their own digest, return only whole records in key
 * order (through real Windows mappings of the file).
 *
 *   tbl_host DLL                                  the checks
 *   tbl_host DLL worker TABLE ID OPS RESULTS       one worker
 *   tbl_host DLL writer TABLE MS                   the digest writer
 *   tbl_host DLL reader TABLE SEED READONLY        one digest reader
 *   tbl_host DLL race                             two racers making new tables
 *   tbl_host DLL racer ID PREFIX PID               one of them
 *
 * Prints one line per check and a closing "N passed, N failed" line. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../../include/quor32.h"

typedef int32_t(__stdcall *SetBufFn)(void *, uint32_t);
typedef int32_t(__stdcall *FlagFn)(int32_t);
typedef int32_t(__stdcall *PauseFn)(const uint16_t *);
typedef int32_t(__stdcall *StatusFn)(TblStatus *);
typedef int32_t(__stdcall *CreateFn)(const TblDef *, const char *, const uint8_t *, TblStatus *);
typedef int32_t(__stdcall *EraseFn)(const char *);
typedef int32_t(__stdcall *OpenFn)(TblHandle *, const char *, const uint8_t *, TblStatus *);
typedef int32_t(__stdcall *HandleFn)(TblHandle *, TblStatus *);
typedef int32_t(__stdcall *EndFn)(TblHandle *, void *, int32_t, TblStatus *);
typedef int32_t(__stdcall *StepFn)(TblHandle *, void *, TblStatus *);
typedef int32_t(__stdcall *SearchFn)(TblHandle *, void *, const void *, int32_t, TblStatus *);
typedef int32_t(__stdcall *WriteFn)(TblHandle *, const void *, TblStatus *);

static struct {
    SetBufFn setBuf;
    FlagFn setLocal, setRO;
    PauseFn setPause;
    StatusFn start, stop, error;
    CreateFn create;
    EraseFn erase;
    OpenFn open;
    HandleFn close, numRec, del;
    EndFn getFst;
    StepFn getNext;
    SearchFn getEq;
    WriteFn insert, update;
} tbl;

static int passed, failed;

static void check(int ok, const char *what) {
    printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    fflush(stdout);
    if (ok) ++passed; else ++failed;
}

static int resolve(HMODULE m) {
    FARPROC p[77];
    int i;
    for (i = 49; i <= 76; ++i)
        if (!(p[i] = GetProcAddress(m, MAKEINTRESOURCEA(i)))) return 0;
    tbl.setLocal = (FlagFn)p[76];
    tbl.setRO = (FlagFn)p[49];
    tbl.setPause = (PauseFn)p[75];
    tbl.setBuf = (SetBufFn)p[50];
    tbl.error = (StatusFn)p[52];
    tbl.start = (StatusFn)p[53];
    tbl.stop = (StatusFn)p[54];
    tbl.close = (HandleFn)p[55];
    tbl.create = (CreateFn)p[56];
    tbl.erase = (EraseFn)p[57];
    tbl.open = (OpenFn)p[58];
    tbl.numRec = (HandleFn)p[60];
    tbl.getFst = (EndFn)p[61];
    tbl.getNext = (StepFn)p[63];
    tbl.getEq = (SearchFn)p[65];
    tbl.insert = (WriteFn)p[72];
    tbl.update = (WriteFn)p[73];
    tbl.del = (HandleFn)p[74];
    return 1;
}

/* Record layout: 0 owner, 1..4 sequence (key 0 with the owner, unique),
 * 5..8 claim (key 2, unique), 9..10 group (key 1, duplicates), payload. */
#define LEN 32
#define SHARED_BASE 1000u
#define SHARED 100u
#define CLAIMS 200u

static void make(uint8_t *r, uint8_t owner, uint32_t seq, uint32_t claim, uint16_t group, uint32_t salt) {
    int i;
    memset(r, 0, LEN);
    r[0] = owner;
    memcpy(r + 1, &seq, 4);
    memcpy(r + 5, &claim, 4);
    memcpy(r + 9, &group, 2);
    for (i = 11; i < LEN; ++i) r[i] = (uint8_t)(salt * 31 + i);
}
static uint32_t u32at(const uint8_t *r, int off) { uint32_t v; memcpy(&v, r + off, 4); return v; }
static uint32_t own_claim(uint8_t owner, uint32_t seq) { return 0x80000000u | ((uint32_t)owner << 20) | seq; }

static void def_of(TblDef *d) {
    memset(d, 0, sizeof *d);
    d->recordLength = LEN;
    d->keyCount = 3;
    d->keys[0].segmentCount = 2;
    d->keys[0].segments[0].offset = 0; d->keys[0].segments[0].length = 1;
    d->keys[0].segments[1].offset = 1; d->keys[0].segments[1].length = 4; d->keys[0].segments[1].flags = 1;
    d->keys[1].segmentCount = 1; d->keys[1].duplicates = 1;
    d->keys[1].segments[0].offset = 9; d->keys[1].segments[0].length = 2; d->keys[1].segments[0].flags = 1;
    d->keys[2].segmentCount = 1;
    d->keys[2].segments[0].offset = 5; d->keys[2].segments[0].length = 4; d->keys[2].segments[0].flags = 1;
}

static uint32_t rng_state;
static uint32_t rnd(void) { rng_state = rng_state * 1103515245u + 12345u; return rng_state >> 8; }

static int32_t retry_insert(TblHandle *h, const uint8_t *r, TblStatus *st) {
    int32_t rc; int i;
    for (i = 0; (rc = tbl.insert(h, r, st)) == 18 && i < 20; ++i) {}
    return rc;
}
static int32_t retry_eq(TblHandle *h, uint8_t *r, const void *v, int k, TblStatus *st) {
    int32_t rc; int i;
    for (i = 0; (rc = tbl.getEq(h, r, v, k, st)) == 18 && i < 20; ++i) {}
    return rc;
}
static int32_t retry_update(TblHandle *h, const uint8_t *r, TblStatus *st) {
    int32_t rc; int i;
    for (i = 0; (rc = tbl.update(h, r, st)) == 18 && i < 20; ++i) {}
    return rc;
}
static int32_t retry_delete(TblHandle *h, TblStatus *st) {
    int32_t rc; int i;
    for (i = 0; (rc = tbl.del(h, st)) == 18 && i < 20; ++i) {}
    return rc;
}

/* One worker: own records (insert, update, delete), races for claims and
 * for deleting shared records. Writes its final own records (hex), claims
 * won and shared records deleted to the results file. */
#define MAX_OWN 4096
static int worker(const char *table, int id, int ops, const char *results) {
    static uint8_t cache[1 << 18];
    static uint8_t own[MAX_OWN][LEN];
    static int alive[MAX_OWN];
    static uint32_t claims[4096], gone[4096];
    int nclaims = 0, ngone = 0, i, j;
    uint32_t seq = 0, live = 0;
    TblStatus st;
    TblHandle h;
    uint8_t r[LEN], key[LEN];
    FILE *f;
    memset(&st, 0, sizeof st);
    memset(&h, 0, sizeof h);
    rng_state = 1000u + (uint32_t)id;
    if (tbl.setBuf(cache, sizeof cache) || tbl.start(&st) || tbl.open(&h, table, NULL, &st)) return 2;
    for (i = 0; i < ops; ++i) {
        uint32_t pick = rnd() % 100;
        if ((pick < 35 || live == 0) && seq < MAX_OWN) {
            make(own[seq], (uint8_t)id, seq, own_claim((uint8_t)id, seq), (uint16_t)(rnd() % 7), rnd());
            if (retry_insert(&h, own[seq], &st)) return 3;
            alive[seq++] = 1;
            ++live;
        } else if (pick < 70 && live) {
            uint32_t s = rnd() % seq;
            while (!alive[s]) s = (s + 1) % seq;
            make(key, (uint8_t)id, s, 0, 0, 0);
            if (retry_eq(&h, r, key, 0, &st) || memcmp(r, own[s], LEN)) return 4;
            if (pick < 60) {
                make(own[s], (uint8_t)id, s, own_claim((uint8_t)id, s), (uint16_t)(rnd() % 7), rnd());
                if (retry_update(&h, own[s], &st)) return 5;
            } else {
                if (retry_delete(&h, &st)) return 6;
                alive[s] = 0;
                --live;
            }
        } else if (pick < 85) {
            uint32_t c = rnd() % CLAIMS;
            int32_t rc;
            make(r, (uint8_t)id, 0x40000000u + c, c, 0, c);
            rc = retry_insert(&h, r, &st);
            if (rc == 0) claims[nclaims++] = c;
            else if (rc != 5) return 7;
        } else {
            uint32_t c = SHARED_BASE + rnd() % SHARED;
            int32_t rc = retry_eq(&h, r, &c, 2, &st);
            if (rc == 6) continue;
            if (rc) return 8;
            rc = retry_delete(&h, &st);
            if (rc == 0) gone[ngone++] = c;
            else if (rc != 6) return 9;
        }
    }
    tbl.stop(&st);
    if (!(f = fopen(results, "w"))) return 10;
    for (i = 0; i < (int)seq; ++i) {
        if (!alive[i]) continue;
        fprintf(f, "own ");
        for (j = 0; j < LEN; ++j) fprintf(f, "%02x", own[i][j]);
        fprintf(f, "\n");
    }
    for (i = 0; i < nclaims; ++i) fprintf(f, "claim %u\n", claims[i]);
    for (i = 0; i < ngone; ++i) fprintf(f, "shared %u\n", gone[i]);
    return fclose(f) == 0 ? 0 : 11;
}

/* --- the checks ------------------------------------------------------- */

static char own_want[16384][2 * LEN + 1], own_got[16384][2 * LEN + 1];
static int cmp_hex(const void *a, const void *b) { return strcmp((const char *)a, (const char *)b); }

static void lock_word(const char *table, uint16_t *readers, uint16_t *writer, int set) {
    HANDLE f = CreateFileA(table, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                           OPEN_EXISTING, 0, NULL);
    uint16_t w[2] = {0, 0};
    DWORD n = 0;
    SetFilePointer(f, 36, NULL, FILE_BEGIN);
    if (set) {
        w[0] = *readers; w[1] = *writer;
        WriteFile(f, w, 4, &n, NULL);
    } else {
        ReadFile(f, w, 4, &n, NULL);
        *readers = w[0]; *writer = w[1];
    }
    CloseHandle(f);
}

static void workers(const char *dll, const char *table, TblStatus *st) {
    enum { W = 3, OPS = 600 };
    PROCESS_INFORMATION pi[W];
    HANDLE procs[W];
    char exe[MAX_PATH], cmd[3 * MAX_PATH], results[W][MAX_PATH], line[256], what[120];
    int w, nwant = 0, ngot = 0, claim_owner[CLAIMS], shared_gone[SHARED], dup = 0, ok;
    uint32_t v;
    TblHandle h;
    uint8_t r[LEN];
    int32_t rc, count = 0;
    int shared_left = 0;
    memset(claim_owner, 0, sizeof claim_owner);
    memset(shared_gone, 0, sizeof shared_gone);
    GetModuleFileNameA(NULL, exe, sizeof exe);
    for (w = 0; w < W; ++w) {
        STARTUPINFOA si;
        memset(&si, 0, sizeof si);
        si.cb = sizeof si;
        snprintf(results[w], MAX_PATH, "%s.w%d", table, w + 1);
        snprintf(cmd, sizeof cmd, "\"%s\" \"%s\" worker \"%s\" %d %d \"%s\"", exe, dll, table, w + 1, OPS, results[w]);
        if (!CreateProcessA(exe, cmd, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi[w])) {
            check(0, "CreateProcess of a worker");
            return;
        }
        procs[w] = pi[w].hProcess;
        CloseHandle(pi[w].hThread);
    }
    WaitForMultipleObjects(W, procs, TRUE, INFINITE);
    for (w = 0; w < W; ++w) {
        DWORD code = 99;
        GetExitCodeProcess(procs[w], &code);
        CloseHandle(procs[w]);
        snprintf(what, sizeof what, "worker %d ends with 0 (got %lu)", w + 1, (unsigned long)code);
        check(code == 0, what);
    }
    for (w = 0; w < W; ++w) {
        FILE *f = fopen(results[w], "r");
        if (!f) continue;
        while (fgets(line, sizeof line, f)) {
            if (sscanf(line, "own %64s", own_want[nwant]) == 1) ++nwant;
            else if (sscanf(line, "claim %u", &v) == 1) {
                if (claim_owner[v]) ++dup;
                claim_owner[v] = w + 1;
            } else if (sscanf(line, "shared %u", &v) == 1) {
                if (shared_gone[v - SHARED_BASE]) ++dup;
                shared_gone[v - SHARED_BASE] = 1;
            }
        }
        fclose(f);
        DeleteFileA(results[w]);
    }
    check(dup == 0, "no claim won twice, no shared record deleted twice");

    memset(&h, 0, sizeof h);
    check(tbl.open(&h, table, NULL, st) == 0, "tblOpen after the workers");
    ok = 1;
    for (rc = tbl.getFst(&h, r, 0, st); rc == 0; rc = tbl.getNext(&h, r, st), ++count) {
        uint32_t seq = u32at(r, 1), claim = u32at(r, 5);
        if (r[0] == 0xFF) {
            ok &= !shared_gone[claim - SHARED_BASE];
            ++shared_left;
        }
        else if (seq >= 0x40000000u) ok &= claim < CLAIMS && claim_owner[claim] == r[0] && (claim_owner[claim] = -1);
        else if (ngot < 16384) {
            int j;
            for (j = 0; j < LEN; ++j) sprintf(own_got[ngot] + 2 * j, "%02x", r[j]);
            ++ngot;
        }
    }
    for (w = 0; w < (int)CLAIMS; ++w) ok &= claim_owner[w] <= 0;
    for (w = 0; w < (int)SHARED; ++w) shared_left += shared_gone[w];
    ok &= shared_left == (int)SHARED;
    check(ok, "claims and shared records in the table match what the workers won");
    qsort(own_want, nwant, sizeof own_want[0], cmp_hex);
    qsort(own_got, ngot, sizeof own_got[0], cmp_hex);
    ok = nwant == ngot;
    for (w = 0; ok && w < nwant; ++w) ok = strcmp(own_want[w], own_got[w]) == 0;
    snprintf(what, sizeof what, "own records: %d in the table, %d left by the workers", ngot, nwant);
    check(ok, what);
    check(tbl.numRec(&h, st) == count, "tblNumRec equals the records walked");
    tbl.close(&h, st);
}

static void stale_and_readers(const char *table, TblStatus *st) {
    static const uint16_t quick[8] = {1, 2, 1, 5, 1, 5, 0, 0};
    static const uint16_t defaults[8] = {2, 2, 5, 20, 5, 20, 0, 0};
    uint16_t readers = 0, writer = 1;
    TblHandle h;
    HANDLE slot;
    uint8_t r[LEN];
    int32_t before;
    tbl.setPause(quick);

    /* A writer flag left by a writer that died: the change counter does
     * not move, so the next caller clears it and goes on. */
    lock_word(table, &readers, &writer, 1);
    memset(&h, 0, sizeof h);
    check(tbl.open(&h, table, NULL, st) == 0, "tblOpen clears a stale writer flag");
    before = tbl.numRec(&h, st);
    make(r, 9, 1, own_claim(9, 1), 0, 1);
    check(tbl.insert(&h, r, st) == 0, "tblInsert after the stale flag");
    lock_word(table, &readers, &writer, 0);
    check(readers == 0 && writer == 0, "the lock word is zero after the call");

    /* A reader count nobody holds (left by a reader that died inside its
     * share): once the readers limit has passed, the writer clears it. */
    readers = 1; writer = 0;
    lock_word(table, &readers, &writer, 1);
    make(r, 9, 2, own_claim(9, 2), 0, 2);
    check(tbl.insert(&h, r, st) == 0, "a reader count no live reader holds is cleared for tblInsert");
    lock_word(table, &readers, &writer, 0);
    check(readers == 0 && writer == 0, "the lock word is zero after it");

    /* A live reader holds one of the reader slots: a writer waits, gives up
     * with 18 and withdraws its flag. */
    slot = CreateFileA(table, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, 0, NULL);
    check(slot != INVALID_HANDLE_VALUE && LockFile(slot, 0xFFFFFF05u, 0, 1, 0), "a reader slot held");
    readers = 1; writer = 0;
    lock_word(table, &readers, &writer, 1);
    make(r, 9, 3, own_claim(9, 3), 0, 3);
    check(tbl.insert(&h, r, st) == 18, "a reader inside makes tblInsert give up with 18");
    lock_word(table, &readers, &writer, 0);
    check(readers == 1 && writer == 0, "the writer withdrew its flag");
    check(tbl.getFst(&h, r, 0, st) == 0, "readers still get in");
    CloseHandle(slot);
    readers = 0;
    lock_word(table, &readers, &writer, 1);
    make(r, 9, 3, own_claim(9, 3), 0, 3);
    check(tbl.insert(&h, r, st) == 0 && tbl.numRec(&h, st) == before + 3, "writers get in again");

    /* A flag naming writer byte 200 (flag 202) while a live handle holds
     * that byte is not stale: the writer gives up with 18 and leaves it.
     * Once the byte is free, the same flag is stale and cleared. */
    slot = CreateFileA(table, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, 0, NULL);
    check(slot != INVALID_HANDLE_VALUE && LockFile(slot, 0xFFFFFE00u + 200, 0, 1, 0), "a writer byte held");
    readers = 0; writer = 202;
    lock_word(table, &readers, &writer, 1);
    make(r, 9, 4, own_claim(9, 4), 0, 4);
    check(tbl.insert(&h, r, st) == 18, "a flag naming a held writer byte makes tblInsert give up with 18");
    lock_word(table, &readers, &writer, 0);
    check(readers == 0 && writer == 202, "the live writer's flag was left alone");
    UnlockFile(slot, 0xFFFFFE00u + 200, 0, 1, 0);
    CloseHandle(slot);
    check(tbl.insert(&h, r, st) == 0 && tbl.numRec(&h, st) == before + 4, "once its byte is free the flag is stale");
    lock_word(table, &readers, &writer, 0);
    check(readers == 0 && writer == 0, "the lock word is zero after it");
    tbl.close(&h, st);
    tbl.setPause(defaults);
}

/* --- readers without shares beside a writer ----------------------------- */

/* Signed records: 0..3 number (key 0, unique), 4..7 version, 8..9 group
 * (key 1, duplicates; moved by every update), 10..55 payload from number
 * and version, 56..63 FNV-1a digest of bytes 0..55. */
#define SLEN 64
#define NUMBERS 400u

static void signed_def(TblDef *d) {
    memset(d, 0, sizeof *d);
    d->recordLength = SLEN;
    d->keyCount = 2;
    d->keys[0].segmentCount = 1;
    d->keys[0].segments[0].offset = 0; d->keys[0].segments[0].length = 4; d->keys[0].segments[0].flags = 1;
    d->keys[1].segmentCount = 1; d->keys[1].duplicates = 1;
    d->keys[1].segments[0].offset = 8; d->keys[1].segments[0].length = 2; d->keys[1].segments[0].flags = 1;
}

static void sign(uint8_t *r, uint32_t number, uint32_t version) {
    uint16_t group = (uint16_t)((number * 7 + version) % 13);
    uint64_t d = 0xcbf29ce484222325ull;
    int i;
    memset(r, 0, SLEN);
    memcpy(r, &number, 4);
    memcpy(r + 4, &version, 4);
    memcpy(r + 8, &group, 2);
    for (i = 10; i < 56; ++i) r[i] = (uint8_t)(number * 131 + version * 17 + i);
    for (i = 0; i < 56; ++i) d = (d ^ r[i]) * 0x100000001b3ull;
    memcpy(r + 56, &d, 8);
}

/* The very record the writer wrote for its number and version. */
static int genuine(const uint8_t *r) {
    uint8_t want[SLEN];
    sign(want, u32at(r, 0), u32at(r, 4));
    return memcmp(r, want, SLEN) == 0;
}

static void done_name(char *out, const char *table) { snprintf(out, MAX_PATH, "%s.done", table); }

static int signed_writer(const char *table, int ms) {
    static uint8_t cache[1 << 18];
    static uint32_t version[NUMBERS];
    uint32_t change = 0, n, spin;
    int32_t rc, count = 0;
    DWORD end = GetTickCount() + (DWORD)ms;
    TblStatus st;
    TblHandle h;
    uint8_t r[SLEN], key[SLEN];
    char done[MAX_PATH], part[MAX_PATH + 8];
    FILE *f;
    memset(&st, 0, sizeof st);
    memset(&h, 0, sizeof h);
    rng_state = 99;
    if (tbl.setBuf(cache, sizeof cache) || tbl.start(&st) || tbl.open(&h, table, NULL, &st)) return 2;
    while ((int32_t)(GetTickCount() - end) < 0) {
        n = rnd() % NUMBERS;
        sign(key, n, 0);
        if (version[n] == 0) {
            sign(r, n, version[n] = ++change);
            rc = tbl.insert(&h, r, &st);
            ++count;
        } else if ((rc = tbl.getEq(&h, r, key, 0, &st)) == 0 && rnd() % 3 == 0) {
            rc = tbl.del(&h, &st);
            version[n] = 0;
            --count;
        } else if (rc == 0) {
            sign(r, n, version[n] = ++change);
            rc = tbl.update(&h, r, &st);
        }
        if (rc) return 3;
        for (spin = rnd() % 20000; spin; --spin) __asm__ volatile("");
    }
    if (tbl.numRec(&h, &st) != count) return 4;
    tbl.stop(&st);
    /* The count goes under its name whole: a reader that sees the name
     * reads the number. */
    done_name(done, table);
    snprintf(part, sizeof part, "%s.part", done);
    if (!(f = fopen(part, "w"))) return 5;
    fprintf(f, "%d\n", (int)count);
    if (fclose(f) != 0) return 5;
    return MoveFileExA(part, done, MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}

/* One walk of key k: whole records in key order; the count, or -1. */
static int32_t walk(TblHandle *h, TblStatus *st, int k, int ro) {
    uint8_t r[SLEN];
    uint32_t last = 0, at;
    int32_t rc, n = 0;
    for (rc = tbl.getFst(h, r, k, st); rc == 0; rc = tbl.getNext(h, r, st), ++n) {
        at = k == 0 ? u32at(r, 0) : (uint32_t)(r[8] | r[9] << 8);
        if (!genuine(r) || (n > 0 && (k == 0 ? at <= last : at < last))) return -1;
        last = at;
    }
    return rc == 6 || (ro && rc == 18) ? n : -1;
}

static int signed_reader(const char *table, uint32_t seed, int ro) {
    static uint8_t cache[1 << 18];
    TblStatus st;
    TblHandle h;
    uint8_t r[SLEN], key[SLEN];
    char done[MAX_PATH];
    int32_t rc, expected = -2, k;
    uint32_t i, n;
    FILE *f;
    memset(&st, 0, sizeof st);
    memset(&h, 0, sizeof h);
    rng_state = seed;
    done_name(done, table);
    if (ro) tbl.setRO(1);
    if (tbl.setBuf(cache, sizeof cache) || tbl.start(&st) || tbl.open(&h, table, NULL, &st)) return 2;
    for (i = 0; i % 64 != 0 || GetFileAttributesA(done) == INVALID_FILE_ATTRIBUTES; ++i) {
        n = rnd() % NUMBERS;
        sign(key, n, 0);
        rc = tbl.getEq(&h, r, key, 0, &st);
        if (rc == 0 && (!genuine(r) || u32at(r, 0) != n)) return 3;
        if (rc != 0 && rc != 6 && !(ro && rc == 18)) return 4;
        if (i % 200 == 199 && walk(&h, &st, (int)(i / 200 % 2), ro) < 0) return 5;
    }
    /* The name can show a moment before the file opens under wine. */
    for (k = 0; k < 200 && expected == -2; ++k) {
        if ((f = fopen(done, "r")) != NULL) {
            if (fscanf(f, "%d", &expected) != 1) expected = -2;
            fclose(f);
        }
        if (expected == -2) Sleep(10);
    }
    if (expected == -2) return 6;
    for (k = 0; k < 2; ++k)
        if (walk(&h, &st, k, ro) != expected) return 7;
    if (tbl.numRec(&h, &st) != expected) return 8;
    tbl.stop(&st);
    return 0;
}

static int spawn(const char *args, HANDLE *out) {
    char exe[MAX_PATH], cmd[3 * MAX_PATH];
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    GetModuleFileNameA(NULL, exe, sizeof exe);
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    snprintf(cmd, sizeof cmd, "\"%s\" %s", exe, args);
    if (!CreateProcessA(exe, cmd, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return 0;
    CloseHandle(pi.hThread);
    *out = pi.hProcess;
    return 1;
}

static void readers_beside_writer(const char *dll, const char *table, TblStatus *st) {
    enum { R = 3 };
    HANDLE procs[R + 1];
    char args[3 * MAX_PATH], done[MAX_PATH], what[120];
    uint16_t readers = 9, writer = 9;
    TblDef def;
    int i, started = 1;
    DWORD code;
    signed_def(&def);
    tbl.erase(table);
    done_name(done, table);
    DeleteFileA(done);
    check(tbl.create(&def, table, NULL, st) == 0, "tblCreate of the digest table");
    for (i = 0; i < R; ++i) {
        snprintf(args, sizeof args, "\"%s\" reader \"%s\" %d %d", dll, table, i + 1, i == R - 1);
        started &= spawn(args, &procs[i]);
    }
    snprintf(args, sizeof args, "\"%s\" writer \"%s\" 2000", dll, table);
    started &= spawn(args, &procs[R]);
    check(started, "CreateProcess of the digest writer and readers");
    if (!started) return;
    WaitForSingleObject(procs[R], 120000);
    code = 99;
    GetExitCodeProcess(procs[R], &code);
    snprintf(what, sizeof what, "the digest writer ends with 0, never held up (got %lu)", (unsigned long)code);
    check(code == 0, what);
    if (GetFileAttributesA(done) == INVALID_FILE_ATTRIBUTES) {
        FILE *f = fopen(done, "w");
        if (f) { fprintf(f, "-1\n"); fclose(f); }
    }
    for (i = 0; i < R; ++i) {
        WaitForSingleObject(procs[i], 120000);
        code = 99;
        GetExitCodeProcess(procs[i], &code);
        snprintf(what, sizeof what, "digest reader %d%s sees whole records in order and the final count (got %lu)",
                 i + 1, i == R - 1 ? " (read-only)" : "", (unsigned long)code);
        check(code == 0, what);
    }
    for (i = 0; i <= R; ++i) CloseHandle(procs[i]);
    lock_word(table, &readers, &writer, 0);
    check(readers == 0 && writer == 0, "the lock word is zero after the digest run");
    DeleteFileA(done);
    check(tbl.erase(table) == 0, "tblErase of the digest table");
}

/* --- the race to make a new table ------------------------------------- */

enum { RACE_NAMES = 300 };

/* A counting semaphore each racer releases once per name and the other
 * takes: neither gets more than one name ahead, and no release is lost as
 * a second set of an event already set would be. */
static HANDLE race_event(int id, unsigned long parent) {
    char name[64];
    snprintf(name, sizeof name, "QuorTblRace%d_%lu", id, parent);
    return CreateSemaphoreA(NULL, 0, RACE_NAMES + 1, name);
}

/* What a refused open saw: the statuses of the steps with the system's
 * error after each, and the file as it lies afterwards (its size, and
 * whether an open with the engine's sharing is refused still). */
static void report_refusal(int id, const char *name, int32_t first, DWORD firstError, int32_t made, int32_t last,
                           DWORD lastError) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    DWORD size = 0xFFFFFFFF, reopenError = 0;
    HANDLE f = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                           OPEN_EXISTING, 0, NULL);
    if (f == INVALID_HANDLE_VALUE) reopenError = GetLastError();
    else CloseHandle(f);
    if (GetFileAttributesExA(name, GetFileExInfoStandard, &a)) size = a.nFileSizeLow;
    fprintf(stderr, "racer %d, %s: open %ld (error %lu), create %ld, open %ld (error %lu); then %lu bytes, "
            "open error %lu\n", id, name, (long)first, (unsigned long)firstError, (long)made, (long)last,
            (unsigned long)lastError, (unsigned long)size, (unsigned long)reopenError);
}

/* One of two processes that open tables the way the module opens a new
 * day's log (open; when that cannot be done, create, then open again),
 * name after name in step with the other through a pair of semaphores. The
 * exit code counts the opens that failed (1000 and above: the racer could
 * not run). */
static int racer(int id, const char *prefix, unsigned long parent) {
    static uint8_t cache[1 << 16];
    HANDLE mine = race_event(id, parent), other = race_event(3 - id, parent);
    TblStatus st;
    TblHandle h;
    TblDef def;
    char name[MAX_PATH];
    int i, refused = 0;
    memset(&st, 0, sizeof st);
    memset(&def, 0, sizeof def);
    def.recordLength = 68;
    def.freePages = 1;
    if (!mine || !other || tbl.setBuf(cache, sizeof cache) != 0 || tbl.start(&st) != 0) return 1000;
    for (i = 0; i < RACE_NAMES; ++i) {
        int32_t first, made = -1, s;
        DWORD firstError, lastError;
        ReleaseSemaphore(mine, 1, NULL);
        if (WaitForSingleObject(other, 20000) != WAIT_OBJECT_0) return 1001;
        snprintf(name, sizeof name, "%s%d.tbl", prefix, i);
        memset(&h, 0, sizeof h);
        s = first = tbl.open(&h, name, NULL, &st);
        lastError = firstError = GetLastError();
        if (s == 10) {
            made = tbl.create(&def, name, NULL, &st);
            s = made == 0 || made == 8 ? tbl.open(&h, name, NULL, &st) : made;
            lastError = GetLastError();
        }
        if (s == 0) {
            tbl.close(&h, &st);
        } else {
            report_refusal(id, name, first, firstError, made, s, lastError);
            ++refused;
        }
    }
    tbl.stop(&st);
    return refused;
}

static void erase_race_tables(void) {
    char name[64];
    int i;
    for (i = 0; i < RACE_NAMES; ++i) {
        snprintf(name, sizeof name, "race_%d.tbl", i);
        tbl.erase(name);
    }
}

/* Two racers on RACE_NAMES fresh names each; their exit codes. */
static int run_racers(const char *dll, DWORD codes[2]) {
    HANDLE procs[2];
    char exe[MAX_PATH], cmd[3 * MAX_PATH];
    int w;
    GetModuleFileNameA(NULL, exe, sizeof exe);
    erase_race_tables();
    for (w = 0; w < 2; ++w) {
        STARTUPINFOA si;
        PROCESS_INFORMATION pi;
        memset(&si, 0, sizeof si);
        si.cb = sizeof si;
        snprintf(cmd, sizeof cmd, "\"%s\" \"%s\" racer %d race_ %lu", exe, dll, w + 1,
                 (unsigned long)GetCurrentProcessId());
        if (!CreateProcessA(exe, cmd, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
            if (w == 1) TerminateProcess(procs[0], 1999);
            return 0;
        }
        procs[w] = pi.hProcess;
        CloseHandle(pi.hThread);
    }
    WaitForMultipleObjects(2, procs, TRUE, 60000);
    for (w = 0; w < 2; ++w) {
        codes[w] = 1999;
        TerminateProcess(procs[w], 1999);
        WaitForSingleObject(procs[w], 5000);
        GetExitCodeProcess(procs[w], &codes[w]);
        CloseHandle(procs[w]);
    }
    erase_race_tables();
    return 1;
}

/* Every open must succeed, the loser of a race opening the table the
 * winner made. A run in which the two never met (a loaded machine) is
 * run again, up to three times. */
static void race(const char *dll) {
    DWORD codes[2] = {1999, 1999};
    char what[120];
    int attempt;
    for (attempt = 0; attempt < 3; ++attempt) {
        if (!run_racers(dll, codes)) {
            check(0, "CreateProcess of the racers");
            return;
        }
        if (codes[0] != 0 || codes[1] != 0) break;
    }
    snprintf(what, sizeof what, "two processes opening or making %d new tables in step: %lu and %lu opens refused",
             RACE_NAMES, (unsigned long)codes[0], (unsigned long)codes[1]);
    check(codes[0] == 0 && codes[1] == 0, what);
}

int main(int argc, char **argv) {
    static uint8_t cache[1 << 18];
    const char *path = argc > 1 ? argv[1] : "QUOR32.DLL";
    const char *table = "tbl_host.tbl";
    HMODULE m = LoadLibraryA(path);
    TblStatus st;
    TblHandle h;
    TblDef def;
    uint8_t r[LEN];
    uint32_t c;
    int ok = 1;
    if (!m || !resolve(m)) {
        printf("FAIL LoadLibrary and the tbl ordinals 49..76\n0 passed, 1 failed\n");
        return 1;
    }
    if (argc >= 7 && strcmp(argv[2], "worker") == 0) return worker(argv[3], atoi(argv[4]), atoi(argv[5]), argv[6]);
    if (argc >= 5 && strcmp(argv[2], "writer") == 0) return signed_writer(argv[3], atoi(argv[4]));
    if (argc >= 6 && strcmp(argv[2], "reader") == 0)
        return signed_reader(argv[3], (uint32_t)atoi(argv[4]), atoi(argv[5]));
    if (argc >= 6 && strcmp(argv[2], "racer") == 0) return racer(atoi(argv[3]), argv[4], strtoul(argv[5], NULL, 10));
    if (argc >= 3 && strcmp(argv[2], "race") == 0) {
        race(path);
        printf("%d passed, %d failed\n", passed, failed);
        return failed ? 1 : 0;
    }

    check(1, "LoadLibrary and the tbl ordinals 49..76");
    check(tbl.setBuf(cache, 13415) == -1, "tblSetBuf refuses 13415 bytes");
    check(tbl.setBuf(cache, sizeof cache) == 0, "tblSetBuf takes 256 KiB");
    memset(&st, 0, sizeof st);
    check(tbl.start(&st) == 0, "tblStart");
    tbl.setLocal(0);
    tbl.erase(table);
    def_of(&def);
    check(tbl.create(&def, table, NULL, &st) == 0, "tblCreate");
    memset(&h, 0, sizeof h);
    check(tbl.open(&h, table, NULL, &st) == 0, "tblOpen");
    for (c = SHARED_BASE; c < SHARED_BASE + SHARED; ++c) {
        make(r, 0xFF, c, c, (uint16_t)(c % 7), c);
        ok &= tbl.insert(&h, r, &st) == 0;
    }
    check(ok, "100 shared records inserted");
    tbl.close(&h, &st);

    workers(path, table, &st);
    stale_and_readers(table, &st);
    readers_beside_writer(path, "tbl_host_signed.tbl", &st);

    tbl.stop(&st);
    check(tbl.erase(table) == 0, "tblErase");
    FreeLibrary(m);
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
