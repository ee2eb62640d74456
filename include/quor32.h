/*
 * quor32.h - public interface of the QUOR32 cryptographic module.
 *
 * Plain C99, usable from C, C++ and foreign-function interfaces. Every
 * record here has a fixed byte layout shared with hosts: the structures are
 * byte-packed and their sizes and field offsets are checked at compile time.
 * The module is 32-bit only; pointers inside records are 4 bytes.
 *
 * Every export uses the standard calling convention (QUOR_CALL), takes 32-bit
 * arguments and returns a 32-bit integer. Exports that work on a context take
 * a QuorContext pointer last (null selects the module's default context);
 * most engine exports take a TblStatus pointer last (null selects the
 * engine's own status record).
 *
 * What every host must know:
 *  - A QuorContext starts zero-filled (static storage, or memset to 0) and
 *    is opened with QuorOpen; QuorClose zero-fills it again. Set noDatabases
 *    or call QuorSetFmode only on a zeroed record, before QuorOpen. Hash and
 *    cipher states and TblHandle/TblStatus records start zeroed as well.
 *  - The engine needs a work buffer before anything else: QuorSetBuf (or
 *    tblSetBuf) with at least 13416 bytes, kept alive while the module works.
 *  - Key names are 8 bytes, never NUL-terminated: the 2-byte network code and
 *    6 more bytes ("AB000001"); an authority is its code and six spaces.
 *  - Passwords are 32 bytes as given: pad a shorter text with spaces (0x20),
 *    no terminator (quor32_password of quor32_text.h does). Only KeyGen and
 *    KeyGenX take a NUL-terminated text, which they cut at 32 characters and
 *    pad with spaces themselves, so "abc" there opens the file that "abc"
 *    and 29 spaces open everywhere else.
 *  - A parameter written as an array (const uint8_t password[32]) is a
 *    pointer, as in every C prototype: it must reach at least that many
 *    bytes, and may be null only where its call says so.
 *  - Encryption and decryption work on whole 8-byte blocks in place: the last
 *    length mod 8 bytes stay unencrypted. Pad the data when they must not.
 *  - Success is 0, or one of the small positive values named below (warning
 *    bits of QuorLoadSecKey and QuorCheckGet, 16 from a decryption opened
 *    with an archived key); failures are 200 and above; KeyGen gives -1 when
 *    its callback stopped it. quor32_status.h has the words for every status.
 */
#ifndef QUOR32_H
#define QUOR32_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define QUOR_CALL __stdcall
#else
#define QUOR_CALL __attribute__((stdcall))
#endif

#ifdef __cplusplus
#define QUOR_STATIC_ASSERT(cond, name) static_assert(cond, #name)
extern "C" {
#else
#define QUOR_STATIC_ASSERT(cond, name) typedef char quor_assert_##name[(cond) ? 1 : -1]
#endif

/* ------------------------------------------------------------------------
 * Status codes of the module. 0 is success; failures are 200 and above.
 * Composite codes are an object code plus a kind: 20683 = configuration
 * file (203) + content check failed (0x5000).
 * ---------------------------------------------------------------------- */
enum {
    QUOR_OK = 0,

    QUOR_E_NOT_OPEN = 200,          /* context not open; engine not started or no buffer */
    QUOR_E_DATE = 201,              /* date text rejected, or the context's date check failed */
    QUOR_E_NETWORK_ID = 209,        /* block or key file of another network identifier */
    QUOR_E_NETWORK_CODE = 210,      /* key file of another network code */
    QUOR_E_STATION_CODE = 211,      /* key file of another station code */
    QUOR_E_NO_USABLE_SLOT = 212,    /* no key slot of the key file is usable today */
    QUOR_E_KEYS_FULL = 213,         /* all three loaded-key entries hold other keys */
    QUOR_E_KEY_NOT_LOADED = 214,    /* no loaded key with that name */
    QUOR_E_PASSWORD = 215,          /* wrong password */
    QUOR_E_CERT_NOT_FOUND = 216,    /* certificate not found */
    QUOR_E_NO_AUTHORITY = 217,      /* no valid authority certificate */
    QUOR_E_NO_RANDOM = 218,         /* the system's random source gives nothing: no secret can be drawn */
    QUOR_E_BAD_SIGNATURE = 219,     /* signature does not verify */
    QUOR_E_SIGN_BLOCK = 220,        /* signature block damaged */
    QUOR_E_END_OF_LIST = 221,       /* end of a list of certificates or keys */
    QUOR_E_TEMPKEY_UNKNOWN = 222,   /* temporary key for a key neither loaded nor archived */
    QUOR_E_SENDER_MISMATCH = 223,   /* sender certificate's key name differs */

    /* objects of composite codes */
    QUOR_OBJ_KEY_FILE = 202,
    QUOR_OBJ_CONFIG = 203,
    QUOR_OBJ_CRT_TABLE = 204,
    QUOR_OBJ_SKA_TABLE = 206,
    QUOR_OBJ_CERT_FILE = 207,
    QUOR_OBJ_RECEIPT = 208,
    QUOR_OBJ_LOG = 225,
    QUOR_OBJ_COUNTER = 226,
    QUOR_OBJ_REQUEST = 228,

    /* kinds of composite codes */
    QUOR_KIND_OPEN = 0x1000,        /* could not be opened or created */
    QUOR_KIND_CLOSE = 0x2000,       /* table could not be closed */
    QUOR_KIND_READ = 0x3000,        /* file shorter than its record */
    QUOR_KIND_WRITE = 0x4000,       /* file written short */
    QUOR_KIND_CONTENT = 0x5000,     /* digest, signature or format check failed */
    QUOR_KIND_OPERATION = 0x6000,   /* a table operation failed */
    QUOR_KIND_NAME = 0x7000,        /* a name is too long */

    QUOR_E_CONFIG_OPEN = QUOR_OBJ_CONFIG + QUOR_KIND_OPEN,       /* 4299 */
    QUOR_E_CONFIG_READ = QUOR_OBJ_CONFIG + QUOR_KIND_READ,       /* 12491 */
    QUOR_E_CONFIG_WRITE = QUOR_OBJ_CONFIG + QUOR_KIND_WRITE,     /* 16587 */
    QUOR_E_CONFIG_CONTENT = QUOR_OBJ_CONFIG + QUOR_KIND_CONTENT, /* 20683 */
    QUOR_E_CRT_OPEN = QUOR_OBJ_CRT_TABLE + QUOR_KIND_OPEN,       /* 4300 */
    QUOR_E_CRT_CLOSE = QUOR_OBJ_CRT_TABLE + QUOR_KIND_CLOSE,     /* 8396 */
    QUOR_E_CRT_CONTENT = QUOR_OBJ_CRT_TABLE + QUOR_KIND_CONTENT, /* 20684: chain broken */
    QUOR_E_CRT_TABLE = QUOR_OBJ_CRT_TABLE + QUOR_KIND_OPERATION, /* 24780 */
    QUOR_E_SKA_OPEN = QUOR_OBJ_SKA_TABLE + QUOR_KIND_OPEN,       /* 4302 */
    QUOR_E_SKA_CLOSE = QUOR_OBJ_SKA_TABLE + QUOR_KIND_CLOSE,     /* 8398 */
    QUOR_E_SKA_TABLE = QUOR_OBJ_SKA_TABLE + QUOR_KIND_OPERATION, /* 24782 */
    QUOR_E_LOG_OPEN = QUOR_OBJ_LOG + QUOR_KIND_OPEN,             /* 4321 */
    QUOR_E_LOG_CLOSE = QUOR_OBJ_LOG + QUOR_KIND_CLOSE,           /* 8417 */
    QUOR_E_LOG_WRITE = QUOR_OBJ_LOG + QUOR_KIND_OPERATION,       /* 24801 */
    QUOR_E_PURGE = QUOR_KIND_OPERATION,                          /* 24576: purge of expired records failed */
    QUOR_E_DIRECTORY_NAME = QUOR_KIND_NAME,                      /* 28672: key directory name over 247 characters */

    QUOR_E_KEY_FILE_OPEN = QUOR_OBJ_KEY_FILE + QUOR_KIND_OPEN,       /* 4298: missing, or cannot be created */
    QUOR_E_KEY_FILE_READ = QUOR_OBJ_KEY_FILE + QUOR_KIND_READ,       /* 12490: shorter than 360 bytes */
    QUOR_E_KEY_FILE_WRITE = QUOR_OBJ_KEY_FILE + QUOR_KIND_WRITE,     /* 16586: the old file stays as it was */
    QUOR_E_KEY_FILE_CONTENT = QUOR_OBJ_KEY_FILE + QUOR_KIND_CONTENT, /* 20682: damaged (digest) */
    QUOR_E_CERT_FILE_OPEN = QUOR_OBJ_CERT_FILE + QUOR_KIND_OPEN,       /* 4303 */
    QUOR_E_CERT_FILE_READ = QUOR_OBJ_CERT_FILE + QUOR_KIND_READ,       /* 12495: shorter than 308 bytes */
    QUOR_E_CERT_FILE_WRITE = QUOR_OBJ_CERT_FILE + QUOR_KIND_WRITE,     /* 16591 */
    QUOR_E_CERT_FILE_CONTENT = QUOR_OBJ_CERT_FILE + QUOR_KIND_CONTENT, /* 20687: certificate refused */
    QUOR_E_RECEIPT_OPEN = QUOR_OBJ_RECEIPT + QUOR_KIND_OPEN,           /* 4304 */
    QUOR_E_RECEIPT_WRITE = QUOR_OBJ_RECEIPT + QUOR_KIND_WRITE,         /* 16592 */
    QUOR_E_COUNTER_OPEN = QUOR_OBJ_COUNTER + QUOR_KIND_OPEN,           /* 4322: recipient-name counter */
    QUOR_E_COUNTER_READ = QUOR_OBJ_COUNTER + QUOR_KIND_READ,           /* 12514 */
    QUOR_E_COUNTER_WRITE = QUOR_OBJ_COUNTER + QUOR_KIND_WRITE,         /* 16610 */
    QUOR_E_REQUEST_OPEN = QUOR_OBJ_REQUEST + QUOR_KIND_OPEN,           /* 4324: request file cannot be created */
    QUOR_E_REQUEST_WRITE = QUOR_OBJ_REQUEST + QUOR_KIND_WRITE,         /* 16612 */

    /* Success values besides 0. */
    QUOR_CHECK_SIGNED_LATER = 0x01,      /* QuorCheckGet: signed later than today */
    QUOR_CHECK_EXPIRED = 0x02,           /* QuorCheckGet: the signature's expiry has passed */
    QUOR_CHECK_OTHER_ADDRESSEE = 0x04,   /* QuorCheckGet: addressed to another key than expected */
    QUOR_CHECK_SIGNER_WITHDRAWN = 0x10,  /* QuorCheckGet: the signer's certificate is withdrawn */
    QUOR_OPENED_ARCHIVED = 16,           /* decryption: opened with an archived earlier key */
    QUOR_KEYGEN_STOPPED = -1             /* KeyGen: the callback asked to stop, nothing written */
};

#define QUOR_STATUS(object, kind) ((object) + (kind))

/* Status codes of the record-database engine (also kept in TblStatus).
 * The tbl* exports return them, and so do the pass-throughs QuorSetBuf,
 * QuorSetRO and QuorDbError (the last engine status of a context's
 * tables); the other exports give module codes. */
enum {
    TBL_E_BUFFER = -1,       /* tblSetBuf, QuorSetBuf: no buffer, or one below 13416 bytes */
    TBL_OK = 0,
    TBL_E_NO_CACHE = 1,      /* no cache buffer; also page-tree work stack overflow */
    TBL_E_NOT_STARTED = 2,   /* engine not started under this status record */
    TBL_E_NOT_TABLE = 3,     /* signature mismatch */
    TBL_E_NOT_OPEN = 4,      /* handle not open */
    TBL_E_DUPLICATE = 5,     /* key value already present in a unique key */
    TBL_E_NOT_FOUND = 6,     /* no such record or no further entry */
    TBL_E_CREATE = 8,        /* read-only mode, or the file cannot be created */
    TBL_E_OPEN = 10,         /* the file cannot be opened */
    TBL_E_READ = 12,         /* read or seek failure */
    TBL_E_WRITE = 14,        /* write failure */
    TBL_E_DAMAGED = 16,      /* damaged file or unusable definition */
    TBL_E_TIMEOUT = 18,      /* a lock wait timed out */
    TBL_E_SEGMENTS = 19,     /* a key has more than 4 segments */
    TBL_E_KEYS = 20,         /* more than 4 keys */
    TBL_E_KEY_LENGTH = 21,   /* a key longer than 26 bytes */
    TBL_E_KEY_NUMBER = 22,   /* key number out of range, or a value search in physical order */
    TBL_E_FILE_KEY = 23      /* wrong file key */
};

#pragma pack(push, 1)

/* ------------------------------------------------------------------------
 * Cryptographic records embedded in the context.
 * ---------------------------------------------------------------------- */

/* Expanded S-box: four 256-byte substitution tables. */
typedef struct Gost89Table {
    uint8_t t[4][256];
} Gost89Table;

/* GOST 28147-89 cipher context. */
typedef struct Gost89Ctx {
    uint32_t keyWords[8];
    uint32_t gammaReg[2];            /* [0] low half (N3), [1] high half (N4) */
    uint32_t gammaStarted;
    const Gost89Table *sboxTable;    /* referenced, never copied */
} Gost89Ctx;

/* GOST R 34.11-94 hash state. */
typedef struct GostHashState {
    uint8_t block[32];
    uint8_t H[32];
    uint8_t Sigma[32];
    uint8_t L[32];
    uint8_t work[4][32];             /* U, V, W, S of the step function */
    uint32_t fill;
    Gost89Ctx cipher;
} GostHashState;

/* Stream cipher state of the encryption exports: a cipher context and
 * eight bytes of its own. */
typedef struct QuorCipherState {
    Gost89Ctx cipher;
    uint8_t tail[8];
} QuorCipherState;

/* Prepared GOST R 34.10-94 domain parameters (32-bit words, least
 * significant first; each prepared number is followed by 3 aux words). */
typedef struct Gost94Params {
    uint32_t p[16];
    uint32_t pAux[3];
    uint32_t a[16];
    uint32_t spare[3];
    uint32_t q[8];
    uint32_t qAux[3];
    uint32_t qMinus2[8];
    uint32_t qMinus2Aux[3];
} Gost94Params;

/* ------------------------------------------------------------------------
 * Record-database engine records.
 * ---------------------------------------------------------------------- */

typedef struct TblSegment {
    uint16_t offset;                 /* first byte within the record */
    uint8_t length;
    uint8_t flags;                   /* bit 0 reverse bytes, bit 1 complement */
} TblSegment;

typedef struct TblKeyDef {
    uint8_t segmentCount;
    uint8_t duplicates;
    TblSegment segments[4];
} TblKeyDef;

typedef struct TblDef {
    uint16_t recordLength;
    uint8_t keyCount;
    uint8_t freePages;               /* tblCreate only; 0 in tblStat's output */
    TblKeyDef keys[4];
} TblDef;

struct TblHandle;

typedef struct TblStatus {
    int32_t status;
    int32_t started;
    struct TblHandle *openList;
} TblStatus;

typedef struct TblHandle {
    int32_t file;                    /* 0 or less: not open */
    int32_t currentKey;              /* -1: physical order */
    uint32_t currentPosition;
    uint32_t currentRecord;
    uint32_t currentStamp[2];        /* time, change counter */
    uint8_t currentKeyValue[26];
    uint32_t headerCopy[7];          /* header bytes 40..67 */
    uint32_t keyRoots[4][3];         /* header bytes 68..115 */
    uint16_t slotsPerPage;
    uint16_t entriesPerPage[4];
    uint8_t keyLengths[4];
    TblDef definition;
    uint16_t scrambleWords[2];
    uint16_t openFlag;
    struct TblHandle *next;
    struct TblHandle *previous;
} TblHandle;

/* ------------------------------------------------------------------------
 * The context record.
 * ---------------------------------------------------------------------- */

typedef struct LoadedKey {
    uint16_t validFrom;              /* packed date; 0 marks a free entry */
    uint16_t validTo;
    uint32_t certNo;
    uint8_t keyName[8];
    uint8_t secretKey[32];
    uint8_t archiveKey[32];
} LoadedKey;

/* A context: everything one open key directory needs. The host provides it
 * zero-filled; QuorOpen fills it, QuorClose unloads its keys and zero-fills
 * it again. It holds secret keys while open: keep it out of swap and dumps
 * where that matters, and close it when done. */
typedef struct QuorContext {
    uint32_t networkId;
    uint32_t authorityCertNo;
    uint32_t rootCertNo;
    uint32_t prevAuthorityCertNo;
    int32_t certCacheClock;
    uint32_t logEventMask;
    uint32_t noDatabases;            /* set by the host before QuorOpen */
    uint32_t memoryMode;             /* file names are buffer addresses */
    uint32_t keyFileChanged;
    uint32_t slotsDiscarded;
    int32_t daysLeft;
    int32_t daysLeftAuthority;
    int32_t signatureDays;
    int32_t retentionDays;
    int32_t warningDays;
    uint16_t workDate;               /* 0: context not open */
    uint16_t authorityFrom;
    uint16_t authorityTo;
    uint8_t networkCode[2];
    uint8_t stationCode[4];
    uint8_t crtFileKey[8];
    uint8_t spareFileKey[8];
    uint8_t skaFileKey[8];
    uint8_t hashStartVector[32];
    uint8_t authorityPublicKey[64];
    uint8_t rootPublicKey[64];
    uint8_t logInfo[18];
    uint16_t perKeyLog;
    char directory[260];
    LoadedKey loadedKeys[3];
    GostHashState defaultHashState;
    QuorCipherState defaultCipherState;
    uint8_t reserved[252];
    Gost94Params signParams;
    Gost89Table cipherSboxTable;
    Gost89Table hashSboxTable;
    uint8_t cipherSbox[64];
    uint8_t hashSbox[64];
    uint8_t crtCache[16][222];
    TblStatus dbStatus;
    TblHandle crtTable;
    TblHandle skaTable;
    TblHandle logTable;
} QuorContext;

/* The plain configuration record, as given to QuorSaveCfg. */
typedef struct QuorConfig {
    uint8_t p[64];
    uint8_t a[64];
    uint8_t q[32];
    uint8_t cipherSbox[64];
    uint8_t hashSbox[64];
    uint8_t hashStartVector[32];
    uint32_t networkId;
    uint8_t networkCode[2];
    uint8_t stationCode[4];
    uint8_t crtFileKey[8];
    uint8_t spareFileKey[8];
    uint8_t skaFileKey[8];
    uint16_t signatureDays;
    uint16_t retentionDays;
    uint16_t warningDays;
    uint8_t reserved1[2];
    uint32_t logEventWord;
    uint8_t reserved2[2];
    uint8_t configDigest[16];
} QuorConfig;

/* ------------------------------------------------------------------------
 * Certificates, signature blocks, enumeration and the operations log.
 * Packed dates: day in bits 0..4, month in bits 5..8, year - 1980 in bits
 * 9..15. A valid-to of QUOR_OPEN_END stands for "no end".
 * ---------------------------------------------------------------------- */
#define QUOR_OPEN_END 0x4FFF

/* Signature block, 90 bytes: ends certificates, certificate files and
 * requests, and accompanies signed documents (detached: store or send it
 * beside the document, the document itself is not changed). */
typedef struct SignBlock {
    uint32_t networkId;              /* the signer's network identifier */
    uint32_t signerCertNo;
    uint32_t stamp;                  /* unique signing stamp */
    uint16_t expiry;                 /* expiry of the signature */
    uint16_t signDate;
    uint8_t addressee[8];            /* key name, or zeros */
    uint8_t signature[64];           /* r then s, little-endian */
    uint8_t check[2];                /* first two bytes of the XOR-MD4 digest of bytes 0..87 */
} SignBlock;

/* Certificate record, 218 bytes, as the CRT table holds it. */
typedef struct CrtRecord {
    uint32_t certNo;                 /* unique; 0 never names a certificate */
    uint32_t keyVersion;
    uint8_t keyName[8];              /* network code + 6 bytes; code + 6 spaces: authority */
    uint8_t ownerText[40];
    uint8_t publicKey[64];
    uint16_t validFrom;
    uint16_t validTo;                /* QUOR_OPEN_END: open end */
    uint16_t withdrawn;              /* from this day on the certificate no longer counts */
    uint16_t extra;                  /* carried unchanged */
    SignBlock issuer;                /* issuer.signerCertNo is the issuer's number */
} CrtRecord;

/* Enumeration record of QuorCrtFF / QuorCrtFN, 80 bytes, kept by the
 * caller between calls. */
typedef struct CrtInfo {
    uint32_t certNo;
    uint32_t keyVersion;
    uint32_t issuerCertNo;
    uint8_t keyName[8];              /* QuorCrtFF: the name sought; then the name found */
    uint8_t ownerText[40];
    uint16_t validFrom;
    uint16_t validTo;
    uint16_t withdrawn;
    uint16_t extra;
    uint16_t exactName;
    uint16_t validOnly;
    uint32_t posIssuer;              /* position: last record visited */
    uint32_t posVersion;
} CrtInfo;

/* Operations-log record, 68 bytes. */
typedef struct LogRecord {
    uint32_t stamp;                  /* calendar stamp; 0xFFFFFFFF outside 1990..2056 */
    uint16_t event;                  /* QUOR_EVENT_* */
    uint16_t status;
    uint8_t name1[8];
    uint8_t name2[8];
    uint32_t number1;
    uint32_t number2;
    uint16_t number3;
    uint8_t info[18];
    uint8_t digest[16];              /* XOR-MD4 of bytes 0..51 */
} LogRecord;

/* Events of the operations log, as LogRecord.event stores them, with what
 * the record's names and numbers hold. Successes of an event whose bit
 * (event - 1) is set in the configuration's event mask are not recorded;
 * failures always are. */
enum {
    QUOR_EVENT_KEY_LOADED = 1,           /* key name; certificate number */
    QUOR_EVENT_KEY_UNLOADED = 2,         /* key name */
    QUOR_EVENT_CERT_RECEIVED = 3,        /* key name; certificate number, withdrawal date */
    QUOR_EVENT_SLOT_REFRESHED = 4,       /* key name; certificate number */
    QUOR_EVENT_AUTHORITY_REFRESHED = 5,  /* key name; authority certificate number */
    QUOR_EVENT_SIGNATURE_MADE = 6,       /* key name, addressee; signer number, stamp, signing date */
    QUOR_EVENT_SIGNATURE_CHECKED = 7,    /* signer, addressee; signer number, stamp, signing date */
    QUOR_EVENT_KEY_GENERATED = 8,        /* key name */
    QUOR_EVENT_TEMPKEY_WRAPPED = 9,      /* sender, recipient; their certificate numbers */
    QUOR_EVENT_TEMPKEY_UNWRAPPED = 10,   /* sender, recipient; their certificate numbers */
    QUOR_EVENT_LAST = QUOR_EVENT_TEMPKEY_UNWRAPPED
};

/* Temporary-key block, 68 bytes: what a recipient needs to decrypt data,
 * made for one recipient by QuorGetTempKey / QuorCrypt and opened by
 * QuorDecryptStart / QuorDecrypt. Send it with the encrypted data; for
 * several recipients make one block each from the same cipher state. The
 * exports take it as a 68-byte buffer laid out so. */
typedef struct QuorTempKeyBlock {
    uint32_t networkWord;            /* bits 0..30 network identifier; bit 31 set: the published gamma */
    uint32_t senderCertNo;
    uint32_t recipientCertNo;
    uint8_t senderName[8];
    uint8_t recipientName[8];
    uint8_t tempKey[32];             /* encrypted under the key the two parties share */
    uint8_t initialGamma[8];         /* encrypted likewise */
} QuorTempKeyBlock;

#pragma pack(pop)

QUOR_STATIC_ASSERT(sizeof(void *) == 4, module_is_32_bit);
QUOR_STATIC_ASSERT(sizeof(QuorTempKeyBlock) == 68, temp_key_block_size);
QUOR_STATIC_ASSERT(offsetof(QuorTempKeyBlock, recipientName) == 20, temp_key_block_recipient);
QUOR_STATIC_ASSERT(offsetof(QuorTempKeyBlock, tempKey) == 28, temp_key_block_key);
QUOR_STATIC_ASSERT(sizeof(SignBlock) == 90, sign_block_size);
QUOR_STATIC_ASSERT(offsetof(SignBlock, addressee) == 16, sign_block_addressee);
QUOR_STATIC_ASSERT(offsetof(SignBlock, check) == 88, sign_block_check);
QUOR_STATIC_ASSERT(sizeof(CrtRecord) == 218, crt_record_size);
QUOR_STATIC_ASSERT(offsetof(CrtRecord, publicKey) == 56, crt_public_key);
QUOR_STATIC_ASSERT(offsetof(CrtRecord, validTo) == 122, crt_valid_to);
QUOR_STATIC_ASSERT(offsetof(CrtRecord, issuer) == 128, crt_issuer);
QUOR_STATIC_ASSERT(sizeof(CrtInfo) == 80, crt_info_size);
QUOR_STATIC_ASSERT(offsetof(CrtInfo, keyName) == 12, crt_info_name);
QUOR_STATIC_ASSERT(offsetof(CrtInfo, exactName) == 68, crt_info_exact);
QUOR_STATIC_ASSERT(offsetof(CrtInfo, posIssuer) == 72, crt_info_position);
QUOR_STATIC_ASSERT(sizeof(LogRecord) == 68, log_record_size);
QUOR_STATIC_ASSERT(offsetof(LogRecord, number3) == 32, log_number3);
QUOR_STATIC_ASSERT(offsetof(LogRecord, digest) == 52, log_digest);
QUOR_STATIC_ASSERT(sizeof(Gost89Table) == 1024, gost89_table_size);
QUOR_STATIC_ASSERT(sizeof(Gost89Ctx) == 48, gost89_ctx_size);
QUOR_STATIC_ASSERT(sizeof(GostHashState) == 308, gost_hash_state_size);
QUOR_STATIC_ASSERT(sizeof(QuorCipherState) == 56, cipher_state_size);
QUOR_STATIC_ASSERT(sizeof(Gost94Params) == 240, gost94_params_size);
QUOR_STATIC_ASSERT(sizeof(TblSegment) == 4, tbl_segment_size);
QUOR_STATIC_ASSERT(sizeof(TblKeyDef) == 18, tbl_keydef_size);
QUOR_STATIC_ASSERT(sizeof(TblDef) == 76, tbl_def_size);
QUOR_STATIC_ASSERT(sizeof(TblStatus) == 12, tbl_status_size);
QUOR_STATIC_ASSERT(sizeof(TblHandle) == 230, tbl_handle_size);
QUOR_STATIC_ASSERT(offsetof(TblHandle, headerCopy) == 50, tbl_handle_header);
QUOR_STATIC_ASSERT(offsetof(TblHandle, definition) == 140, tbl_handle_def);
QUOR_STATIC_ASSERT(offsetof(TblHandle, next) == 222, tbl_handle_next);
QUOR_STATIC_ASSERT(sizeof(LoadedKey) == 80, loaded_key_size);
QUOR_STATIC_ASSERT(sizeof(QuorConfig) == 384, config_size);
QUOR_STATIC_ASSERT(offsetof(QuorConfig, networkId) == 320, config_network_id);
QUOR_STATIC_ASSERT(offsetof(QuorConfig, logEventWord) == 362, config_log_word);
QUOR_STATIC_ASSERT(offsetof(QuorConfig, configDigest) == 368, config_digest);
QUOR_STATIC_ASSERT(sizeof(QuorContext) == 8062, context_size);
QUOR_STATIC_ASSERT(offsetof(LoadedKey, keyName) == 8, loaded_key_name);
QUOR_STATIC_ASSERT(offsetof(LoadedKey, secretKey) == 16, loaded_key_secret);
QUOR_STATIC_ASSERT(offsetof(QuorContext, noDatabases) == 24, ctx_no_databases);
QUOR_STATIC_ASSERT(offsetof(QuorContext, memoryMode) == 28, ctx_memory_mode);
QUOR_STATIC_ASSERT(offsetof(QuorContext, workDate) == 60, ctx_work_date);
QUOR_STATIC_ASSERT(offsetof(QuorContext, networkCode) == 66, ctx_network_code);
QUOR_STATIC_ASSERT(offsetof(QuorContext, hashStartVector) == 96, ctx_hash_sv);
QUOR_STATIC_ASSERT(offsetof(QuorContext, logInfo) == 256, ctx_log_info);
QUOR_STATIC_ASSERT(offsetof(QuorContext, perKeyLog) == 274, ctx_per_key_log);
QUOR_STATIC_ASSERT(offsetof(QuorContext, directory) == 276, ctx_directory);
QUOR_STATIC_ASSERT(offsetof(QuorContext, loadedKeys) == 536, ctx_loaded_keys);
QUOR_STATIC_ASSERT(offsetof(QuorContext, defaultHashState) == 776, ctx_hash_state);
QUOR_STATIC_ASSERT(offsetof(QuorContext, defaultCipherState) == 1084, ctx_cipher_state);
QUOR_STATIC_ASSERT(offsetof(QuorContext, signParams) == 1392, ctx_sign_params);
QUOR_STATIC_ASSERT(offsetof(QuorContext, cipherSboxTable) == 1632, ctx_cipher_table);
QUOR_STATIC_ASSERT(offsetof(QuorContext, hashSboxTable) == 2656, ctx_hash_table);
QUOR_STATIC_ASSERT(offsetof(QuorContext, cipherSbox) == 3680, ctx_cipher_sbox);
QUOR_STATIC_ASSERT(offsetof(QuorContext, crtCache) == 3808, ctx_crt_cache);
QUOR_STATIC_ASSERT(offsetof(QuorContext, dbStatus) == 7360, ctx_db_status);
QUOR_STATIC_ASSERT(offsetof(QuorContext, crtTable) == 7372, ctx_crt_table);
QUOR_STATIC_ASSERT(offsetof(QuorContext, skaTable) == 7602, ctx_ska_table);
QUOR_STATIC_ASSERT(offsetof(QuorContext, logTable) == 7832, ctx_log_table);

/* ------------------------------------------------------------------------
 * Module exports (ordinal in brackets).
 * ---------------------------------------------------------------------- */

/* [3] The module's version: 518. */
int32_t QUOR_CALL QuorGetVer(void);
/* [5] Sets the date that names the operations-log file ("DD.MM.YYYY",
 * any separators). 0, or 201 for a rejected text. */
int32_t QUOR_CALL QuorSetDate(const char *text);
/* [19] Memory mode: file-name arguments become buffer addresses. Returns
 * the address of the context used. */
QuorContext *QUOR_CALL QuorSetFmode(uint32_t mode, QuorContext *ctx);
/* [43] Operations log per loaded key instead of per day (after QuorOpen).
 * Returns the address of the context used. */
QuorContext *QUOR_CALL QuorSetPmode(uint32_t mode, QuorContext *ctx);
/* [9] Writes a plain 384-byte configuration record as an encrypted
 * configuration file. 0, 4299 or 16587. */
int32_t QUOR_CALL QuorSaveCfg(const char *fileName, const QuorConfig *record, QuorContext *ctx);
/* [27] 128-bit XOR-MD4 digest of length bytes into out[16]. The result
 * carries no meaning. */
int32_t QUOR_CALL QuorHash(uint8_t out[16], const void *data, uint32_t length);

/* [6] Opens a zero-filled context on a configuration file (a buffer address
 * in memory mode) and a key directory of at most 247 characters, which holds
 * CRT.TBL, SKA.TBL and the operations logs. 0, or 4299 / 12491 (configuration
 * missing or short), 20683 (configuration damaged or of another build),
 * 28672, 200 (no engine buffer), 4300, 4302, 4321, 24576, 216, 24780, 20684
 * or 209 (the certificate store's anchors). On failure the context stays
 * closed. */
int32_t QUOR_CALL QuorOpen(const char *configFile, const char *directory, QuorContext *ctx);
/* [7] Unloads the keys, closes the tables and the log, zero-fills the
 * record. 0, 200, 8396, 8398 or 8417. */
int32_t QUOR_CALL QuorClose(QuorContext *ctx);
/* [8] The open context's plain configuration into a 384-byte record
 * (digest not computed). 0, 200 or 201. */
int32_t QUOR_CALL QuorGetCurCfg(QuorConfig *record, QuorContext *ctx);
/* [13] Unloads the loaded key of that 8-byte name. 0, 200, 201, 214 or 24801. */
int32_t QUOR_CALL QuorDelSecKey(const uint8_t keyName[8], QuorContext *ctx);
/* [25] Sets the information text (at most 18 characters kept) of the next
 * operations-log record; returns the address of the context's logInfo. */
uint8_t *QUOR_CALL QuorProtInfo(const char *text, QuorContext *ctx);
/* [48] Writes a signature record (QUOR_EVENT_SIGNATURE_MADE) for a host's
 * own signature block. 0 or 24801. */
int32_t QUOR_CALL ProtWrite(const uint8_t keyName[8], const SignBlock *block, const char *text,
                            QuorContext *ctx);
/* [23] Starts an enumeration of the certificate store: validOnly nonzero
 * gives each key name's certificate usable today; keyName (8 bytes, may be
 * null or empty) restricts it to one name. As QuorCrtFN. */
int32_t QUOR_CALL QuorCrtFF(CrtInfo *info, int32_t validOnly, const uint8_t keyName[8], QuorContext *ctx);
/* [24] The next certificate of the enumeration: 0, 221 at the end, 24780 on
 * a table failure; 200 or 201 from the context checks. */
int32_t QUOR_CALL QuorCrtFN(CrtInfo *info, QuorContext *ctx);

/* Signing. A null hash state selects the context's default state. */
/* [28] Starts the document hash. 0, 200 or 201. */
int32_t QUOR_CALL QuorStart(GostHashState *state, QuorContext *ctx);
/* [29] Feeds length bytes of the document into the hash; no checks, 0. */
int32_t QUOR_CALL QuorStep(const void *data, uint32_t length, GostHashState *state, QuorContext *ctx);
/* [30] A 90-byte signature block over the hashed document, made with the
 * loaded key keyName (8 bytes); addressee (8 bytes) may be null or begin
 * with NUL. The state is not changed, so one hash serves several signers.
 * 0, 200, 201, 214, 218 or 24801. */
int32_t QUOR_CALL QuorEnsignGet(SignBlock *block, const uint8_t addressee[8], const uint8_t keyName[8],
                                const GostHashState *state, QuorContext *ctx);
/* [38] QuorStart, QuorStep over the data and QuorEnsignGet. */
int32_t QUOR_CALL QuorEnsign(SignBlock *block, const void *data, uint32_t length,
                             const uint8_t addressee[8], const uint8_t keyName[8], GostHashState *state,
                             QuorContext *ctx);

/* Verification. */
/* [31] Checks a block against the hashed document. Below 200 the signature
 * verifies: 0, or warning bits (QUOR_CHECK_SIGNED_LATER, _EXPIRED,
 * _OTHER_ADDRESSEE when expected (8 bytes, may be null) names another key,
 * _SIGNER_WITHDRAWN) that the host weighs. Otherwise 200, 201, 209, 216,
 * 219 (does not verify), 220 (block damaged), 20684, 24780 or 24801.
 * signerName (8 bytes) and ownerText (40 bytes, space-padded) may be null;
 * they are written only for a signature that verifies. */
int32_t QUOR_CALL QuorCheckGet(const SignBlock *block, const uint8_t expected[8], uint8_t signerName[8],
                               uint8_t ownerText[40], const GostHashState *state, QuorContext *ctx);
/* [39] QuorStart, QuorStep over the data and QuorCheckGet. */
int32_t QUOR_CALL QuorCheck(const SignBlock *block, const void *data, uint32_t length,
                            const uint8_t expected[8], uint8_t signerName[8], uint8_t ownerText[40],
                            GostHashState *state, QuorContext *ctx);
/* [32] An 88-byte line describing a block (no signature check):
 * "DD/MM/YYYY:signer:stamp:owner text:key name:addressee". 0, 220 or a
 * certificate lookup status. */
int32_t QUOR_CALL QuorCheckDat(const SignBlock *block, char text[88], QuorContext *ctx);

/* Encryption under temporary keys. A null state selects the context's
 * default state. Steps work in place on whole 8-byte blocks; the last
 * length mod 8 bytes are left as they are, unencrypted: pad the data to a
 * multiple of 8 when every byte must be protected. Data may be fed in
 * pieces whose lengths are multiples of 8. The temporary-key block is a
 * QuorTempKeyBlock. */
/* [33] A fresh temporary key and initial register. 0, or 218 when no
 * random numbers can be drawn (the state is wiped). */
int32_t QUOR_CALL QuorCryptStart(QuorCipherState *state, QuorContext *ctx);
/* [34] Encrypts in place; 0. */
int32_t QUOR_CALL QuorCryptStep(void *data, uint32_t length, QuorCipherState *state, QuorContext *ctx);
/* [35] The 68-byte temporary-key block of the state's key for the
 * recipient (8-byte key name, its certificate in the store), sent by the
 * loaded key sender. 0, or 200, 201, 214, 216, 218 (the state was not
 * started), 20684, 24780 or 24801; the block is written only when it is
 * made. */
int32_t QUOR_CALL QuorGetTempKey(uint8_t block[68], const uint8_t recipient[8], const uint8_t sender[8],
                                 const QuorCipherState *state, QuorContext *ctx);
/* [40] QuorCryptStart, QuorGetTempKey and, when the block is made,
 * QuorCryptStep over the data. */
int32_t QUOR_CALL QuorCrypt(uint8_t block[68], void *data, uint32_t length, const uint8_t recipient[8],
                            const uint8_t sender[8], QuorCipherState *state, QuorContext *ctx);
/* [36] Opens a temporary-key block (not changed) with a loaded key. Success
 * is 0, or 16 (QUOR_OPENED_ARCHIVED) when an archived earlier key of the
 * recipient opened it: the data decrypts as well. Failures: 200, 201, 209,
 * 214, 216, 222 (for no key of this station), 223 (sender name mismatch),
 * 20684, 24780, 24782 or 24801. */
int32_t QUOR_CALL QuorDecryptStart(const uint8_t block[68], QuorCipherState *state, QuorContext *ctx);
/* [37] Decrypts in place; 0. */
int32_t QUOR_CALL QuorDecryptStep(void *data, uint32_t length, QuorCipherState *state, QuorContext *ctx);
/* [41] QuorDecryptStart and, on success (0 or 16), QuorDecryptStep over the
 * data; the start's result. */
int32_t QUOR_CALL QuorDecrypt(const uint8_t block[68], void *data, uint32_t length, QuorCipherState *state,
                              QuorContext *ctx);
/* [42] Forwards a block addressed to a loaded key to another recipient: 0 or
 * 16 with the block changed, or a status with the block as it was. */
int32_t QUOR_CALL QuorSendTempKey(uint8_t block[68], const uint8_t newRecipient[8], QuorContext *ctx);

/* Recipients and mail. */
/* [10] The prefix followed by a 12-character name with the next number of
 * the counter file (a 2-byte buffer in memory mode). 0, 200, 201, 4322
 * (cannot be opened, or held by another caller for more than about a
 * second and a half), 12514 (one byte long), 16610, or 20706 when the file
 * is longer than two bytes and so no counter (it is left unchanged). */
int32_t QUOR_CALL QuorRcpName(char *name, const char *prefix, const char *counterFile, QuorContext *ctx);
/* [11] Takes in one certificate file (its name begins with the certificate
 * number in eight hexadecimal digits; a 308-byte buffer in memory mode),
 * stores the certificate and writes an 80-byte receipt (an 80-byte buffer
 * in memory mode). The acceptance status (0, 20687, 24780, 4303, 12495),
 * or 200, 201, 24801, 4304, 16592; 0 without a receipt while the file is
 * held by its writer. A receipt that cannot be created gives 4304 before
 * anything is stored or logged. */
int32_t QUOR_CALL QuorMail(const char *certFile, const char *receiptFile, QuorContext *ctx);

/* ------------------------------------------------------------------------
 * Key files, key loading, key generation and certificate files.
 * A key file is 360 bytes behind its password; the module never creates
 * one (the network's authority issues the first). Passwords are 32 bytes as
 * given (pad shorter texts with spaces, no terminator); KeyGen and KeyGenX
 * take a NUL-terminated text and pad it themselves. Failures of reading a
 * key file: 209 / 210 / 211 (another network or station), 215 (wrong
 * password), 4298 (missing), 12490 (short), 20682 (damaged); of writing it:
 * 4298, 16586 (the old file stays as it was).
 * ---------------------------------------------------------------------- */
#pragma pack(push, 1)
/* Key information, 16 bytes: of a key-file slot, the authority, or a
 * loaded key. */
typedef struct KeyInfo {
    uint16_t validFrom;
    uint16_t validTo;
    uint32_t certNo;
    uint8_t keyName[8];
} KeyInfo;
/* Listing record of QuorSecKeyFF / QuorSecKeyFN, 18 bytes. */
typedef struct KeyListing {
    KeyInfo key;
    uint16_t position;               /* next loaded-key entry to look at */
} KeyListing;
#pragma pack(pop)
QUOR_STATIC_ASSERT(sizeof(KeyInfo) == 16, key_info_size);
QUOR_STATIC_ASSERT(sizeof(KeyListing) == 18, key_listing_size);

/* Warning bits of QuorLoadSecKey. */
enum {
    QUOR_WARN_NEW_KEY = 1,           /* the key runs out soon: generate the next one */
    QUOR_WARN_KEY_PENDING = 2,       /* the next key waits for its certificate */
    QUOR_WARN_AUTHORITY = 4          /* the authority's certificates run out soon */
};
/* Days left toward an open end. */
#define QUOR_DAYS_OPEN_END 32767

#if defined(_WIN32)
#define QUOR_CDECL __cdecl
#else
#define QUOR_CDECL __attribute__((cdecl))
#endif
/* Event callback of KeyGen, called with the C convention: -1 to stop, 0 when
 * nothing happened since the last call, another value for an event. */
typedef int32_t(QUOR_CDECL *QuorEventCallback)(uint32_t argument);

/* [20] Key information of a key file without loading it; each output may
 * be null. password: 32 bytes. 0, 200, 201 or a key-file read failure. */
int32_t QUOR_CALL QuorSecKeyInfo(const char *keyFile, const uint8_t password[32], KeyInfo *slot0,
                                 KeyInfo *slot1, KeyInfo *authority, QuorContext *ctx);
/* [14] Re-encrypts a key file under another password (both 32 bytes). 0,
 * 200, 201 or a key-file read or write failure. */
int32_t QUOR_CALL QuorChangePsw(const char *keyFile, const uint8_t oldPassword[32],
                                const uint8_t newPassword[32], QuorContext *ctx);
/* [12] Loads the usable key of a key file (password: 32 bytes), refreshing
 * the file against the certificate store (it may be rewritten); keyName
 * (8 bytes) receives the name to sign and decrypt with. Success is 0..7:
 * QUOR_WARN_* bits. Failures: 200, 201, the key-file read and write
 * failures, 212 (no key usable today), 213 (three other keys loaded), 216,
 * 217, 20684, 24780, 24782, 4321 or 24801. */
int32_t QUOR_CALL QuorLoadSecKey(const char *keyFile, const uint8_t password[32], uint8_t keyName[8],
                                 QuorContext *ctx);
/* [21] / [22] The loaded keys in turn: 0, 221 at the end, 200 or 201. */
int32_t QUOR_CALL QuorSecKeyFF(KeyListing *listing, QuorContext *ctx);
int32_t QUOR_CALL QuorSecKeyFN(KeyListing *listing, QuorContext *ctx);
/* [16] 1 when the last key load changed the key file. */
int32_t QUOR_CALL QuorSecKeyUpdate(QuorContext *ctx);
/* [17] / [18] Days from today to the loaded key's / the authority's valid-to
 * at the last load (QUOR_DAYS_OPEN_END for an open end). */
int32_t QUOR_CALL QuorDaysLeft(QuorContext *ctx);
int32_t QUOR_CALL QuorDaysLeftA(QuorContext *ctx);
/* [46] Puts a fresh key (the material combined with the random generator)
 * into the free slot of the key file and writes a request file
 * <key name>.REQ into the request directory (a 174-byte buffer in memory
 * mode), for the authority to certify; the certificate comes back by mail
 * (QuorMail) and the next QuorLoadSecKey takes that key into use.
 * password: NUL-terminated text. 0, the key-file failures, 218, 4324 or
 * 16612; the material (32 bytes) is wiped. */
int32_t QUOR_CALL KeyGenX(const char *keyFile, const char *requestDir, const char *password,
                          uint8_t material[32], QuorContext *ctx);
/* [45] Collects 32 bytes of material from the callback's events, then as
 * KeyGenX; -1 (QUOR_KEYGEN_STOPPED) when the callback asked to stop. */
int32_t QUOR_CALL KeyGen(const char *keyFile, const char *requestDir, const char *password,
                         QuorEventCallback callback, uint32_t argument, QuorContext *ctx);
/* [26] Writes the certificate of a loaded key as a certificate file into a
 * directory (a 308-byte buffer in memory mode); fileName (13 bytes, may be
 * null) receives its name. 0, 200, 201, 214, 216, 24780, 4303 or 16591. */
int32_t QUOR_CALL QuorSendCrt(const char *target, const uint8_t keyName[8], char fileName[13],
                              QuorContext *ctx);

/* Engine pass-throughs of the cryptographic surface. */
/* [1] Gives the engine its work buffer (at least 13416 bytes, at most
 * 13,118,715 used; it must outlive every open context and table). 0 or -1
 * (TBL_E_BUFFER: the cache is off). */
int32_t QUOR_CALL QuorSetBuf(void *buffer, uint32_t size);
/* [2] The buffer given to QuorSetBuf while no context is open, else null. */
void *QUOR_CALL QuorGetBuf(void);
/* [44] Nonzero: read-only: tables open for reading only, none is created,
 * and key loading does not rewrite key files. */
int32_t QUOR_CALL QuorSetRO(int32_t flag);
/* [4] 0 when the engine has a work buffer, else 200. */
int32_t QUOR_CALL QuorCheckDB(void);
/* [15] The last engine status of the context's tables (TBL_* codes). */
int32_t QUOR_CALL QuorDbError(QuorContext *ctx);

/* ------------------------------------------------------------------------
 * The record-database engine, for the host's own tables as well. Results
 * are TBL_* codes. A TblStatus and a TblHandle start zero-filled; tblSetBuf
 * (or QuorSetBuf) comes first, then tblStart of a status record before any
 * table is opened under it. A status record and its handles are used by one
 * thread at a time; several processes may share a table file.
 *
 * Every call that takes a TblStatus records its result there (tblError and
 * QuorDbError read it) unless its contract says otherwise; null selects the
 * engine's own status record. What every call on a table with a status
 * record (tblCreate onwards) may also return:
 *  - TBL_E_NOT_STARTED, before anything else is done or looked at, when
 *    the status record is not started;
 *  - TBL_E_NOT_OPEN for a handle that is not open under this status record
 *    (null, never opened, closed, or a copy of an open one): nothing of it
 *    is touched;
 *  - from the file lock of the calls that take it (tblOpen, the searches,
 *    tblInsert, tblUpdate, tblDelete): TBL_E_READ or TBL_E_WRITE for the
 *    lock word, TBL_E_TIMEOUT when other openers keep the table past the
 *    wait settings (tblSetPause);
 *  - TBL_E_READ for a page that cannot be read and TBL_E_DAMAGED for one
 *    that is not what its link says: the call stops there.
 * File keys are 8 bytes (null: none); a table opens only under the key it
 * was made with (else TBL_E_FILE_KEY). A record buffer holds the
 * definition's record length in bytes; a search's buffer may be null, and
 * the search then only moves the handle. Record addresses are
 * page * 4096 + slot.
 * ---------------------------------------------------------------------- */
/* [50] Lays the page cache out in buffer (zero-filled first). Give it while
 * no table is open (the cache starts anew) and keep it alive while any is.
 * At least 13416 bytes; at most 13,118,715 of them are used. 0, or
 * -1 (TBL_E_BUFFER) for a null or smaller buffer: the cache is then off
 * and tblStart gives TBL_E_NO_CACHE. No status record. */
int32_t QUOR_CALL tblSetBuf(void *buffer, uint32_t size);
/* [51] TBL_OK when a cache buffer is set, else TBL_E_NOT_STARTED. No status
 * record. */
int32_t QUOR_CALL tblCheck(void);
/* [49] Read-only mode for this process, and local mode with it (0 clears
 * both); returns the flag. Read-only: tables open for reading only,
 * tblCreate gives TBL_E_CREATE and tblReindex TBL_E_WRITE, a change fails
 * at its first write, and no lock word is written: a read counts only when
 * it met no writer (it is tried again, until the guard's time limit, then
 * TBL_E_TIMEOUT). It takes effect from the next call. */
int32_t QUOR_CALL tblSetRO(int32_t flag);
/* [76] Local mode for this process (nonzero) or not (0); returns the flag.
 * Local mode takes no file lock and notices no other opener's change: use
 * it only while no other process has the tables open. */
int32_t QUOR_CALL tblSetLocal(int32_t flag);
/* [75] The eight wait settings of the file lock, from the next wait on: the
 * guard's time limit (s, default 2) and pause (ms, 2); the time after which
 * a writer flag counts as stale (s, 5) and the pause between looks at it
 * (ms, 20); the time a writer waits for readers to leave (s, 5) and its
 * pause (ms, 20); the yield after a release (s, 0: none) and its pause (ms,
 * 0). Null leaves them. 0; no status record. */
int32_t QUOR_CALL tblSetPause(const uint16_t settings[8]);
/* [53] Starts a status record, its open list empty: TBL_OK (also when it
 * is started already: its list is kept), or TBL_E_NO_CACHE before tblSetBuf. */
int32_t QUOR_CALL tblStart(TblStatus *st);
/* [54] Closes every handle open under the status record and stops it; a
 * record that is not started is left as it is. 0; nothing is recorded. */
int32_t QUOR_CALL tblStop(TblStatus *st);
/* [52] The status last recorded in the status record. */
int32_t QUOR_CALL tblError(TblStatus *st);
/* [56] Creates a table file under the definition, with def->freePages free
 * pages, without opening it. The table is built whole under a temporary
 * name beside fileName and given that name only if no file of the name
 * exists by then, so another opener never meets it half made. TBL_OK;
 * TBL_E_CREATE in read-only mode, for a null name, a name that is taken
 * (the existing file is left as it is) or a file that cannot be created;
 * TBL_E_DAMAGED for a null definition or a record length above 4076;
 * TBL_E_KEYS, TBL_E_SEGMENTS; TBL_E_READ or TBL_E_WRITE when it cannot be
 * written. A failure leaves no file behind. Key lengths and segment places
 * are not checked here: tblOpen refuses such a table (TBL_E_KEY_LENGTH,
 * TBL_E_DAMAGED). */
int32_t QUOR_CALL tblCreate(const TblDef *def, const char *fileName, const uint8_t fileKey[8],
                            TblStatus *st);
/* [57] Deletes the file, open or not: 0, or -1 when it cannot be deleted
 * (missing, held, null name). No status record. */
int32_t QUOR_CALL tblErase(const char *fileName);
/* [58] Opens a table into a closed handle (read-only mode: for reading
 * only) and links it into the status record's open list, in physical order
 * with no current record. TBL_OK; TBL_E_NOT_OPEN for a null handle;
 * TBL_E_OPEN for a handle still open under this record (left as it is), a
 * null name or a file that cannot be opened; TBL_E_NOT_TABLE, TBL_E_FILE_KEY;
 * TBL_E_DAMAGED for a size that is no whole number of pages or disagrees
 * with the header, a record length that fits no page, or a key segment
 * beyond the record; TBL_E_KEYS, TBL_E_SEGMENTS, TBL_E_KEY_LENGTH (a key of
 * more than 26 bytes); TBL_E_READ; the lock failures. On failure the
 * handle is closed and unlinked. */
int32_t QUOR_CALL tblOpen(TblHandle *h, const char *fileName, const uint8_t fileKey[8], TblStatus *st);
/* [55] Closes the handle: its cached pages are dropped, its file closed, it
 * is unlinked. TBL_OK, unrecorded, also for a null or closed handle;
 * TBL_E_NOT_OPEN, touching nothing, for a handle that looks open but is not
 * in this record's open list (never opened here, or a copy). */
int32_t QUOR_CALL tblClose(TblHandle *h, TblStatus *st);
/* [59] The handle's definition as its last open read it (freePages 0) into
 * out. TBL_OK, or TBL_E_NOT_OPEN for a null handle or output; the handle
 * itself is not checked (a zero-filled one gives zeros). */
int32_t QUOR_CALL tblStat(TblHandle *h, TblDef *out, TblStatus *st);
/* [60] The record count as the file's header holds it, read without a lock
 * (a change another opener is making may show), or -1 with TBL_E_NOT_STARTED,
 * TBL_E_NOT_OPEN or TBL_E_READ recorded; TBL_OK is recorded with a count. */
int32_t QUOR_CALL tblNumRec(TblHandle *h, TblStatus *st);
/* Searches. A search that succeeds makes the record found the handle's
 * current record, in the key searched (key -1: physical order, the order
 * of the data pages and their slots), copies it into record and gives
 * TBL_OK; tblGetNext, tblGetPrev, tblUpdate and tblDelete go on from it.
 * TBL_E_NOT_FOUND when there is none (no such value, the end in that
 * direction, an empty table): the handle and the buffer stay as they were,
 * but for a key with duplicates (below). TBL_E_KEY_NUMBER for a key number
 * not below the definition's key count, or below -1. */
/* [61] / [62] The first / last record in the order of key number key, or
 * of the file for -1. */
int32_t QUOR_CALL tblGetFst(TblHandle *h, void *record, int32_t key, TblStatus *st);
int32_t QUOR_CALL tblGetLst(TblHandle *h, void *record, int32_t key, TblStatus *st);
/* [63] / [64] The record after / before the current one in the current key
 * or physical order; at either end TBL_E_NOT_FOUND with the handle still on
 * its record. Without a current position (after tblDelete, or when another
 * opener changed the table) the step goes from the current key value: the
 * nearest entry beyond it. In physical order without a current position
 * (after tblOpen too): TBL_E_KEY_NUMBER. */
int32_t QUOR_CALL tblGetNext(TblHandle *h, void *record, TblStatus *st);
int32_t QUOR_CALL tblGetPrev(TblHandle *h, void *record, TblStatus *st);
/* [65] .. [69] The first record whose key key equals (tblGetEq), is greater
 * than (tblGetGr) or greater or equal to (tblGetGrEq) the value, or the last
 * one whose key is less than (tblGetLs) or less or equal to (tblGetLsEq) it.
 * value: the key's bytes in stored form, its segments joined as they stand
 * in a record; key-length bytes are read (a key with duplicates takes 8
 * more, ignored). On a key with duplicates, records of equal segment values
 * count as one: tblGetEq gives the first of them, tblGetLsEq too (else the
 * last record below), tblGetGr the first record above them, tblGetLs the
 * last below them; a tblGetEq (or tblGetLsEq's own look for an equal one)
 * that ends in TBL_E_NOT_FOUND there has already made the next greater
 * record current and copied it.
 * TBL_E_KEY_NUMBER, not recorded, for a negative key before anything else;
 * recorded for a key number not below the key count or a null value;
 * TBL_E_DAMAGED for a key with duplicates of 8 bytes or less. */
int32_t QUOR_CALL tblGetEq(TblHandle *h, void *record, const void *value, int32_t key, TblStatus *st);
int32_t QUOR_CALL tblGetGr(TblHandle *h, void *record, const void *value, int32_t key, TblStatus *st);
int32_t QUOR_CALL tblGetGrEq(TblHandle *h, void *record, const void *value, int32_t key, TblStatus *st);
int32_t QUOR_CALL tblGetLs(TblHandle *h, void *record, const void *value, int32_t key, TblStatus *st);
int32_t QUOR_CALL tblGetLsEq(TblHandle *h, void *record, const void *value, int32_t key, TblStatus *st);
/* [70] The current record's address into *address (may be null); the
 * handle does not move. No file lock: it works on the handle's view as of
 * its last locked call. TBL_OK when the current entry is there exactly,
 * else TBL_E_NOT_FOUND with *address untouched (no current record, or
 * another opener removed it); TBL_E_KEY_NUMBER in physical order without a
 * current position. */
int32_t QUOR_CALL tblGetPos(TblHandle *h, uint32_t *address, TblStatus *st);
/* [71] The record at a record address (from tblGetPos), which switches the
 * handle to physical order. The slot is not checked against its page's
 * count: the address of a deleted record gives what that slot now holds.
 * TBL_E_KEY_NUMBER for address 0; TBL_E_NOT_FOUND for an address that
 * names no slot of the file, or an empty table; TBL_E_DAMAGED for an
 * address on a key page. */
int32_t QUOR_CALL tblGetDrc(TblHandle *h, void *record, uint32_t address, TblStatus *st);
/* Changes. Each runs under the table's writer lock and completes with its
 * pages and the header written, the change counter moved on, so that other
 * openers see it whole at their next call. Checks that can refuse a change
 * (TBL_E_DUPLICATE, a current record that cannot be found again) run before
 * anything changes; after a refusal the table is as it was.
 *
 * A writer that dies in the middle of a change leaves its writer flag in the
 * file. The first call of any opener that meets the flag once it has gone
 * stale (pause setting 2) takes it over and rebuilds the table in place,
 * under the lock, as tblReindex(NULL, name, key, 0, ...) would, before it
 * goes on: every change acknowledged with TBL_OK is kept, and the dead
 * writer's change is either whole or absent. Other openers meanwhile get
 * TBL_E_TIMEOUT (busy). When that rebuild cannot be made, the call returns
 * its code (TBL_E_READ, TBL_E_WRITE, or TBL_E_DAMAGED when records kept
 * duplicating one another) and the flag stays, so that every later call
 * tries again after the stale time: a table whose calls keep returning
 * TBL_E_DAMAGED needs tblReindex once nobody has it open. A change that
 * fails part way (TBL_E_READ, TBL_E_WRITE, TBL_E_DAMAGED, TBL_E_NO_CACHE)
 * leaves its own flag the same way. After a failed tblInsert, or a change
 * that failed part way, the handle has no current position or record:
 * navigation goes on from its current key value. */
/* [72] Adds a record (record length bytes), which becomes current in the
 * current key (or physical order), with a new record stamp. TBL_OK;
 * TBL_E_KEY_NUMBER for a null record; TBL_E_DUPLICATE when a key without
 * duplicates holds one of its values already; TBL_E_READ or TBL_E_WRITE
 * when no page can be added; TBL_E_NO_CACHE when the page tree's work stack
 * overflows. */
int32_t QUOR_CALL tblInsert(TblHandle *h, const void *record, TblStatus *st);
/* [73] Replaces the current record in place: its address and stamp stay,
 * and so do the entries of keys whose values did not change; when the
 * current key's value changed, the position follows the record. TBL_OK;
 * TBL_E_KEY_NUMBER for a null record; TBL_E_NOT_FOUND when there is no
 * current record (it is found again by its position, or by the current key
 * value); TBL_E_DUPLICATE when a changed key's new value is taken;
 * TBL_E_DAMAGED when an index entry of the old record is missing. */
int32_t QUOR_CALL tblUpdate(TblHandle *h, const void *record, TblStatus *st);
/* [74] Removes the current record. The last record of its data page moves
 * into the freed slot, so that record's address changes (its stamp stays).
 * The handle keeps its key and key value without a current record:
 * tblGetNext and tblGetPrev go on from the removed record's place. TBL_OK;
 * TBL_E_NOT_FOUND when there is no current record; TBL_E_DAMAGED when an
 * index entry of it is missing. */
int32_t QUOR_CALL tblDelete(TblHandle *h, TblStatus *st);
/* [47] Repairs a table file that nobody else has open, optionally under a
 * replacement definition (null: keep it; same record length required), and
 * clears its lock word, so a table left locked by a dead process opens
 * again. fileKey must be the table's own (it cannot be changed). verify
 * nonzero keeps the lists and keys that pass a check, 0 rebuilds them all;
 * the records keep their addresses. result (optional, 5 x u16): key
 * count, then per key 0 = kept, 0xFFFF = rebuilt; written on success (after
 * a failure past the header check only the four flags, 0xFFFF). TBL_OK;
 * TBL_E_WRITE in read-only mode, before anything is opened; TBL_E_OPEN when
 * the file cannot be opened alone (missing, open elsewhere, a null name);
 * TBL_E_DAMAGED for a file shorter than a page, a header that fails its
 * check (other than a page count, which a full rebuild repairs) or another
 * record length; TBL_E_NOT_TABLE, TBL_E_FILE_KEY, TBL_E_KEYS, TBL_E_SEGMENTS,
 * TBL_E_KEY_LENGTH; TBL_E_READ, TBL_E_WRITE (a further call repairs what
 * was written); TBL_E_DUPLICATE when a record duplicated an earlier one in
 * a key without duplicates and was removed (the last record of its page
 * took its slot): call again to finish. */
int32_t QUOR_CALL tblReindex(const TblDef *def, const char *fileName, const uint8_t fileKey[8],
                             int32_t verify, uint16_t result[5], TblStatus *st);

#ifdef __cplusplus
}
#endif

#endif /* QUOR32_H */
