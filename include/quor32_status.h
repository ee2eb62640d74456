/*
 * quor32_status.h - the module's status codes in words, for hosts.
 *
 * Header only, plain C99, usable from C and C++; nothing here is exported by
 * the module. Every function returns a short message of static storage,
 * never null.
 *
 *   quor32_status_text(status)       any status: 0, the engine's codes 1..23,
 *                                    the plain codes from 200 up and every
 *                                    composite code (object + kind), -1 of
 *                                    KeyGen and tblSetBuf; "unknown status"
 *                                    for the rest.
 *   quor32_result_text(call, status) the same, but reads the small success
 *                                    values by the call that returned them:
 *                                    the warning bits of QuorLoadSecKey and
 *                                    of QuorCheckGet / QuorCheck, and 16 of
 *                                    the decryption calls, which the engine
 *                                    codes of the same numbers would hide.
 */
#ifndef QUOR32_STATUS_H
#define QUOR32_STATUS_H

#include <stdint.h>

#include "quor32.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Which call returned a status, for quor32_result_text. */
enum {
    QUOR32_FROM_ANY = 0,     /* read small values as engine codes */
    QUOR32_FROM_LOAD = 1,    /* QuorLoadSecKey: warning bits 1, 2, 4 */
    QUOR32_FROM_CHECK = 2,   /* QuorCheckGet, QuorCheck: warning bits 0x01, 0x02, 0x04, 0x10 */
    QUOR32_FROM_DECRYPT = 3  /* QuorDecryptStart, QuorDecrypt, QuorSendTempKey: 16 */
};

/* Composite codes: an object code plus a kind in bits 12..14. The words are
 * the object's name followed by what went wrong. */
#define QUOR32_KIND_TEXTS_(object)                                           \
    {                                                                        \
        object ": could not be opened or created", object ": could not be closed", \
            object ": shorter than its record", object ": written short",   \
            object ": content check failed (digest, signature or format)",   \
            object ": table operation failed", object ": name too long"      \
    }

static inline const char *quor32_composite_text_(int32_t status)
{
    static const int32_t objects[9] = {QUOR_OBJ_KEY_FILE, QUOR_OBJ_CONFIG, QUOR_OBJ_CRT_TABLE,
                                       QUOR_OBJ_SKA_TABLE, QUOR_OBJ_CERT_FILE, QUOR_OBJ_RECEIPT,
                                       QUOR_OBJ_LOG, QUOR_OBJ_COUNTER, QUOR_OBJ_REQUEST};
    static const char *const texts[9][7] = {
        QUOR32_KIND_TEXTS_("key file"),
        QUOR32_KIND_TEXTS_("configuration file"),
        QUOR32_KIND_TEXTS_("certificate table"),
        QUOR32_KIND_TEXTS_("secret-key table"),
        QUOR32_KIND_TEXTS_("certificate file"),
        QUOR32_KIND_TEXTS_("receipt file"),
        QUOR32_KIND_TEXTS_("operations log"),
        QUOR32_KIND_TEXTS_("recipient-name counter file"),
        QUOR32_KIND_TEXTS_("certificate request file"),
    };
    const int32_t kind = status >> 12;
    const int32_t object = status & 0xFFF;
    int i;
    if (status < QUOR_KIND_OPEN || status > QUOR_KIND_NAME + 0xFFF) return 0;
    for (i = 0; i < 9; ++i) {
        if (objects[i] == object) return texts[i][kind - 1];
    }
    return 0;
}

#undef QUOR32_KIND_TEXTS_

static inline const char *quor32_status_text(int32_t status)
{
    const char *composite;
    switch (status) {
    case QUOR_OK: return "success";
    case QUOR_KEYGEN_STOPPED: return "stopped by the host's callback (KeyGen), or no engine buffer or one "
                                     "below 13416 bytes (tblSetBuf, QuorSetBuf)";

    /* The record-database engine. */
    case TBL_E_NO_CACHE: return "engine: no cache buffer, or its work stack overflowed";
    case TBL_E_NOT_STARTED: return "engine: not started under this status record";
    case TBL_E_NOT_TABLE: return "engine: not a table file";
    case TBL_E_NOT_OPEN: return "engine: table handle not open";
    case TBL_E_DUPLICATE: return "engine: key value already present in a unique key";
    case TBL_E_NOT_FOUND: return "engine: no such record, or no further entry";
    case TBL_E_CREATE: return "engine: read-only mode, or the file cannot be created";
    case TBL_E_OPEN: return "engine: the file cannot be opened";
    case TBL_E_READ: return "engine: read or seek failed";
    case TBL_E_WRITE: return "engine: write failed";
    case TBL_E_DAMAGED: return "engine: damaged file or unusable definition";
    case TBL_E_TIMEOUT: return "engine: busy, a lock wait timed out";
    case TBL_E_SEGMENTS: return "engine: a key has more than 4 segments";
    case TBL_E_KEYS: return "engine: more than 4 keys";
    case TBL_E_KEY_LENGTH: return "engine: a key longer than 26 bytes";
    case TBL_E_KEY_NUMBER: return "engine: key number out of range";
    case TBL_E_FILE_KEY: return "engine: wrong file key";

    /* Plain codes of the module. */
    case QUOR_E_NOT_OPEN: return "context not open, or the engine not started or without a buffer";
    case QUOR_E_DATE: return "date rejected, or the context's date check failed";
    case QUOR_E_NETWORK_ID: return "of another network identifier";
    case QUOR_E_NETWORK_CODE: return "key file of another network code";
    case QUOR_E_STATION_CODE: return "key file of another station code";
    case QUOR_E_NO_USABLE_SLOT: return "no key of the key file is usable today";
    case QUOR_E_KEYS_FULL: return "all three loaded-key entries hold other keys";
    case QUOR_E_KEY_NOT_LOADED: return "no loaded key with that name";
    case QUOR_E_PASSWORD: return "wrong password";
    case QUOR_E_CERT_NOT_FOUND: return "certificate not found";
    case QUOR_E_NO_AUTHORITY: return "no valid authority certificate";
    case QUOR_E_NO_RANDOM: return "the system's random source gives nothing";
    case QUOR_E_BAD_SIGNATURE: return "signature does not verify";
    case QUOR_E_SIGN_BLOCK: return "signature block damaged";
    case QUOR_E_END_OF_LIST: return "end of the list";
    case QUOR_E_TEMPKEY_UNKNOWN: return "temporary key for a key neither loaded nor archived";
    case QUOR_E_SENDER_MISMATCH: return "sender certificate's key name differs from the block's";

    /* Composite codes with words of their own. */
    case QUOR_E_CRT_CONTENT: return "certificate table: a certificate's signature or chain check failed";
    case QUOR_E_PURGE: return "purge of expired records failed";
    case QUOR_E_DIRECTORY_NAME: return "key directory name longer than 247 characters";
    default: break;
    }
    composite = quor32_composite_text_(status);
    return composite ? composite : "unknown status";
}

static inline const char *quor32_result_text(int32_t call, int32_t status)
{
    static const char *const check[16] = {
        "signature verifies",
        "signature verifies: signed later than today",
        "signature verifies: signature expired",
        "signature verifies: signed later than today, signature expired",
        "signature verifies: addressed to another key",
        "signature verifies: signed later than today, addressed to another key",
        "signature verifies: signature expired, addressed to another key",
        "signature verifies: signed later than today, signature expired, addressed to another key",
        "signature verifies: signer's certificate withdrawn",
        "signature verifies: signed later than today, signer's certificate withdrawn",
        "signature verifies: signature expired, signer's certificate withdrawn",
        "signature verifies: signed later than today, signature expired, signer's certificate withdrawn",
        "signature verifies: addressed to another key, signer's certificate withdrawn",
        "signature verifies: signed later than today, addressed to another key, signer's certificate withdrawn",
        "signature verifies: signature expired, addressed to another key, signer's certificate withdrawn",
        "signature verifies: signed later than today, signature expired, addressed to another key, "
        "signer's certificate withdrawn",
    };
    static const char *const load[8] = {
        "key loaded",
        "key loaded: the key runs out soon, make the next one",
        "key loaded: the next key waits for its certificate",
        "key loaded: the key runs out soon, make the next one; the next key waits for its certificate",
        "key loaded: the authority's certificates run out soon",
        "key loaded: the key runs out soon, make the next one; the authority's certificates run out soon",
        "key loaded: the next key waits for its certificate; the authority's certificates run out soon",
        "key loaded: the key runs out soon, make the next one; the next key waits for its certificate; "
        "the authority's certificates run out soon",
    };
    if (call == QUOR32_FROM_CHECK && status >= 0 && status < 0x20 && (status & 0x08) == 0)
        return check[(status & 0x07) | ((status & 0x10) >> 1)];
    if (call == QUOR32_FROM_LOAD && status >= 0 && status < 8) return load[status];
    if (call == QUOR32_FROM_DECRYPT && status == QUOR_OPENED_ARCHIVED) return "opened with an archived key";
    return quor32_status_text(status);
}

#ifdef __cplusplus
}
#endif

#endif /* QUOR32_STATUS_H */
