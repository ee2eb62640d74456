/*
 * sign_and_encrypt: a small host of the QUOR32 module.
 *
 *   sign_and_encrypt KEYDIR KEYFILE PASSWORD_FILE DOCUMENT
 *
 * Opens a context on KEYDIR/QUOR.CFG, loads the key of KEYFILE with the
 * password in the first line of PASSWORD_FILE, signs DOCUMENT into
 * DOCUMENT.sig and verifies it, encrypts DOCUMENT for the key's own owner
 * into DOCUMENT.enc (the 68-byte temporary-key block, then the data) and
 * decrypts it again. Every step prints the module's status in words; the
 * exit status is 0 only when every step did what it should.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quor32.h"
#include "quor32_status.h"
#include "quor32_text.h"

static int failures;

/* Prints one step: its status, in words read by the call that returned it. */
static int step(const char *what, int32_t status, int32_t from, int ok)
{
    printf("%-34s %6d  %s%s\n", what, (int)status, quor32_result_text(from, status), ok ? "" : "  <- FAILED");
    if (!ok) ++failures;
    return ok;
}

/* Prints one step of the host's own (files, comparisons). */
static void host_step(const char *what, int ok)
{
    printf("%-34s %6s  %s\n", what, "", ok ? "done" : "FAILED");
    if (!ok) ++failures;
}

static unsigned char *read_file(const char *path, long *length)
{
    FILE *f = fopen(path, "rb");
    unsigned char *data = NULL;
    if (f == NULL) return NULL;
    if (fseek(f, 0, SEEK_END) == 0 && (*length = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        data = malloc((size_t)*length + 1);
        if (data != NULL && fread(data, 1, (size_t)*length, f) != (size_t)*length) {
            free(data);
            data = NULL;
        }
    }
    fclose(f);
    return data;
}

static int write_file(const char *path, const void *a, size_t na, const void *b, size_t nb)
{
    FILE *f = fopen(path, "wb");
    int ok;
    if (f == NULL) return 0;
    ok = fwrite(a, 1, na, f) == na && fwrite(b, 1, nb, f) == nb;
    return fclose(f) == 0 && ok;
}

/* A password is 32 bytes: the first line's text padded with spaces. */
static int read_password(const char *path, uint8_t password[32])
{
    char line[64] = {0};
    FILE *f = fopen(path, "r");
    if (f == NULL) return 0;
    if (fgets(line, sizeof line, f) == NULL) line[0] = 0;
    fclose(f);
    line[strcspn(line, "\r\n")] = 0;
    quor32_password(password, line);
    memset(line, 0, sizeof line);
    return 1;
}

int main(int argc, char **argv)
{
    /* The engine's work buffer: at least 13416 bytes, more caches more pages. */
    static unsigned char engineBuffer[64 * 1024];
    static QuorContext ctx;   /* a context starts zeroed */
    char config[1024], path[1024];
    uint8_t password[32], keyName[8], signer[8], owner[40];
    QuorTempKeyBlock tempKey;
    SignBlock block;
    unsigned char *document = NULL, *copy = NULL;
    long length = 0;
    int32_t s;

    if (argc != 5) {
        fprintf(stderr, "usage: %s KEYDIR KEYFILE PASSWORD_FILE DOCUMENT\n", argv[0]);
        return 2;
    }
    if ((document = read_file(argv[4], &length)) == NULL || (copy = malloc((size_t)length + 1)) == NULL ||
        !read_password(argv[3], password)) {
        fprintf(stderr, "cannot read %s or %s\n", argv[4], argv[3]);
        free(document);
        free(copy);
        return 2;
    }
    snprintf(config, sizeof config, "%s/QUOR.CFG", argv[1]);
    printf("QUOR32 module version %d, document of %ld bytes\n", (int)QuorGetVer(), length);

    s = QuorSetBuf(engineBuffer, sizeof engineBuffer);
    step("QuorSetBuf", s, QUOR32_FROM_ANY, s == 0);
    s = QuorOpen(config, argv[1], &ctx);
    if (!step("QuorOpen", s, QUOR32_FROM_ANY, s == 0)) goto done;

    /* 0..7 are success with warning bits; failures are 200 and above. */
    s = QuorLoadSecKey(argv[2], password, keyName, &ctx);
    memset(password, 0, sizeof password);
    if (!step("QuorLoadSecKey", s, QUOR32_FROM_LOAD, s >= 0 && s < 200)) goto close;
    printf("%-34s %.8s\n", "  loaded key", (const char *)keyName);

    /* A detached 90-byte signature block over the whole document. */
    s = QuorEnsign(&block, document, (uint32_t)length, NULL, keyName, NULL, &ctx);
    if (step("QuorEnsign", s, QUOR32_FROM_ANY, s == 0)) {
        snprintf(path, sizeof path, "%s.sig", argv[4]);
        host_step("  signature block written", write_file(path, &block, sizeof block, "", 0));
    }
    /* Below 200: the signature verifies, perhaps with warning bits. */
    s = QuorCheck(&block, document, (uint32_t)length, NULL, signer, owner, NULL, &ctx);
    if (step("QuorCheck", s, QUOR32_FROM_CHECK, s >= 0 && s < 200)) {
        int ownerLength = 40;   /* the owner text is padded with spaces */
        while (ownerLength > 0 && owner[ownerLength - 1] == ' ') --ownerLength;
        printf("%-34s %.8s, \"%.*s\"\n", "  signed by", (const char *)signer, ownerLength, (const char *)owner);
    }
    if (length > 0) {
        memcpy(copy, document, (size_t)length);
        copy[0] ^= 1;
        s = QuorCheck(&block, copy, (uint32_t)length, NULL, NULL, NULL, NULL, &ctx);
        step("QuorCheck of a changed copy", s, QUOR32_FROM_CHECK, s == QUOR_E_BAD_SIGNATURE);
    }

    /* Encryption in place: whole 8-byte blocks only, the last length mod 8
     * bytes stay as they are. The temporary-key block lets the recipient
     * (here the key's own owner) open it. */
    memcpy(copy, document, (size_t)length);
    s = QuorCrypt((uint8_t *)&tempKey, copy, (uint32_t)length, keyName, keyName, NULL, &ctx);
    if (step("QuorCrypt", s, QUOR32_FROM_ANY, s == 0)) {
        snprintf(path, sizeof path, "%s.enc", argv[4]);
        host_step("  encrypted file written", write_file(path, &tempKey, sizeof tempKey, copy, (size_t)length));
        /* 16 is success too: an archived earlier key opened the block. */
        s = QuorDecrypt((const uint8_t *)&tempKey, copy, (uint32_t)length, NULL, &ctx);
        if (step("QuorDecrypt", s, QUOR32_FROM_DECRYPT, s == 0 || s == QUOR_OPENED_ARCHIVED))
            host_step("  decrypted equals the document", memcmp(copy, document, (size_t)length) == 0);
    }

close:
    s = QuorClose(&ctx);   /* unloads the keys and wipes the context */
    step("QuorClose", s, QUOR32_FROM_ANY, s == 0);
done:
    memset(password, 0, sizeof password);
    free(document);
    free(copy);
    printf("%s\n", failures ? "some steps failed" : "every step succeeded");
    return failures ? 1 : 0;
}
