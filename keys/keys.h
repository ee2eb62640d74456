// Key management: what keys/ offers the rest of the module. Sections by
// room part: the certificate store (names.cpp: key names; store.cpp:
// lookups, received certificates, purge; trust.cpp: signed objects by their
// signer, chain check, cache, anchors; enumeration.cpp: QuorCrtFF /
// QuorCrtFN). Key files, signature blocks (signblock.cpp, with the check of
// a signed object against a given key) and key loading follow in their own
// sections. Key names, signature blocks and key files use no table.
//
// The CRT table (records: CrtRecord) is created outside the module with
// three keys:
//   0  key name (8,8); issuer number (132,4, reversed + complemented);
//      key version (4,4, reversed + complemented): by name, newest first
//   1  certificate number (0,4, reversed), unique: exact lookup
//   2  valid-to (122,2, reversed), possibly with further segments: purge
// The SKA table (records: SkaRecord) has two:
//   0  certificate number (4,4, reversed), exact lookup
//   1  valid-to (2,2, reversed): purge
// Nothing else about the tables is relied on: other tie-break segments,
// duplicates where they are not forbidden and any number of free pages work.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/frame.h"
#include "quor32.h"

namespace quor::keys {

// ===========================================================================
// Certificate store
// ===========================================================================

inline constexpr uint32_t kAnyIssuer = 0xFFFFFFFFu;
// Issuers followed up one chain before it is taken for a cycle: far more
// than any real hierarchy (root, network authority, user).
inline constexpr uint32_t kMaxChainSteps = 16;

inline constexpr int32_t kCrtKeyName = 0;
inline constexpr int32_t kCrtKeyNumber = 1;
inline constexpr int32_t kCrtKeyValidTo = 2;
inline constexpr int32_t kSkaKeyNumber = 0;
inline constexpr int32_t kSkaKeyValidTo = 1;

// The bytes a certificate's signature covers: everything but the block's
// last 66 bytes.
inline constexpr uint32_t kSignedTail = 66;

#pragma pack(push, 1)
// One entry of the context's certificate cache (crtCache, 16 x 222 bytes).
struct CrtCacheEntry {
    uint32_t stamp;   // last use; 0 with certNo 0: empty
    CrtRecord record;
};
// Archived key, 48 bytes.
struct SkaRecord {
    uint16_t validFrom;
    uint16_t validTo;
    uint32_t certNo;
    uint8_t keyName[8];
    uint8_t secretKey[32];   // encrypted with the owner's archive key
};
#pragma pack(pop)
static_assert(sizeof(CrtCacheEntry) == 222);
static_assert(sizeof(SkaRecord) == 48);
static_assert(offsetof(CrtRecord, issuer) + offsetof(SignBlock, signerCertNo) == 132);

// Key names (names.cpp).
bool IsAuthorityName(const uint8_t name[8]);
bool IsOwnNetwork(const uint8_t name[8], const QuorContext* ctx);
// The authority name of a network code: the code and six spaces.
void AuthorityName(uint8_t out[8], const uint8_t networkCode[2]);

// Validity for use: from <= date <= to, to not the open end, before
// withdrawal. Authority rule: the same with an open end allowed.
bool ValidForUse(const CrtRecord& r, uint16_t date);
bool ValidAsAuthority(const CrtRecord& r, uint16_t date);

// The store's lookups and changes below answer in the engine's statuses:
// TBL_OK for a record found, TBL_E_NOT_FOUND for none, any other for a
// failure of the table (recorded in the context's dbStatus, which
// QuorDbError reads). Callers that answer in module statuses take them
// through CrtStatus / SkaStatus, the one place where the two meet: TBL_OK
// gives QUOR_OK, TBL_E_NOT_FOUND gives `none`, every other engine status
// the table's operation failure (24780 for CRT, 24782 for SKA).
int32_t CrtStatus(int32_t engine, int32_t none = QUOR_E_CERT_NOT_FOUND);
int32_t SkaStatus(int32_t engine, int32_t none);

// The certificate of a number in module statuses: 0, 216 or 24780.
int32_t CrtGetByNumber(uint32_t certNo, CrtRecord* out, QuorContext* ctx);
// Engine statuses from here to CrtPurge.
int32_t CrtFindValid(const uint8_t name[8], uint16_t date, uint32_t issuer, CrtRecord* out,
                     QuorContext* ctx);
int32_t CrtFindForUse(const uint8_t name[8], uint16_t date, CrtRecord* out, QuorContext* ctx);
int32_t CrtFindAuthority(const uint8_t networkCode[2], uint16_t date, CrtRecord* out,
                         QuorContext* ctx);
// The archived key of a certificate number; its secret stays encrypted
// under the owner's archive key.
int32_t SkaGetByNumber(uint32_t certNo, SkaRecord* out, QuorContext* ctx);
int32_t CrtNextByName(const uint8_t name[8], uint32_t issuer, uint32_t version, CrtRecord* out,
                      QuorContext* ctx);
int32_t CrtFindExact(const uint8_t name[8], uint32_t issuer, uint32_t version, CrtRecord* out,
                     QuorContext* ctx);

// Inserts a new certificate, or replaces one of the same number that
// differs only in owner text, withdrawal, additional word and issuer
// block; TBL_E_DUPLICATE for any other difference.
int32_t CrtStoreReceived(const CrtRecord& record, QuorContext* ctx);
// Inserts an archived key, or replaces the one of its certificate number.
int32_t SkaStore(const SkaRecord& record, QuorContext* ctx);

// Deletes expired certificates (never an authority's nor an open-ended
// one) and archived keys with valid-to before cutoff, unless the newest
// dated record would go. 0 or an engine status; nothing in read-only mode.
int32_t CrtPurge(uint16_t cutoff, QuorContext* ctx);

// Signed objects: data whose last 90 bytes are a SignBlock. The first
// (signblock.cpp) checks against the given key.
int32_t SignedObjectCheck(const void* data, uint32_t length, uint16_t objectCode,
                          const uint8_t publicKey[64], QuorContext* ctx);
int32_t SignedObjectCheckBySigner(const void* data, uint32_t length, uint16_t objectCode,
                                  bool authorityOnly, QuorContext* ctx);
int32_t CrtCheckSignature(const CrtRecord& record, const uint8_t publicKey[64], QuorContext* ctx);

// 0 when the issuers of r lead to an anchor with every signature valid;
// 20684, or 216 / 24780 when an issuer cannot be read.
int32_t CrtCheckChain(const CrtRecord& r, QuorContext* ctx);
// A chain-checked certificate from the context's cache (read and checked
// on a miss); the pointer lives until the next cached lookup.
int32_t CrtGetTrusted(uint32_t certNo, const CrtRecord** out, QuorContext* ctx);

// The open's trust anchors: the own authority certificate valid today (or
// the newest record carrying the authority name) and the root above it.
int32_t CrtEstablishAnchors(uint16_t today, QuorContext* ctx);

// The store's operations as the frame takes them.
const frame::StoreOps& StoreOps();

// Enumeration (QuorCrtFF / QuorCrtFN).
int32_t CrtEnumFirst(CrtInfo* info, int32_t validOnly, const uint8_t* keyName, QuorContext* ctx);
int32_t CrtEnumNext(CrtInfo* info, QuorContext* ctx);

}  // namespace quor::keys

namespace quor::keys {

// ===========================================================================
// Key files (keyfile.cpp), signature blocks (signblock.cpp), key loading
// (loading.cpp), key generation (keygen.cpp), certificate files
// (certfile.cpp)
// ===========================================================================

#pragma pack(push, 1)
// Key slot, 44 bytes:
//   0  u16  valid-from of the key's certificate
//   2  u16  valid-to
//   4  u32  certificate number; 0 while the request is pending
//   8  u32  key version; 0 marks an empty slot
//  12  32   secret key
struct KeySlot {
    uint16_t validFrom;
    uint16_t validTo;
    uint32_t certNo;
    uint32_t version;
    uint8_t secretKey[32];
};

// Key file, 360 bytes, stored scrambled; bytes 160..343 encrypted under the
// password key:
//     0  u32  network identifier          152  2    network code
//     4  u16  authority valid-from        154  4    station code
//     6  u16  authority valid-to          158  u16  current slot, 0 or 1
//     8  u32  authority certificate no.   160  44   slot 0
//    12  u32  root certificate no.        204  44   slot 1
//    16  64   authority public key        248  44   request key slot
//    80  64   root public key             292  u16  reserved, carried
//   144  8    owner's key name (salt)     294  u16  certificate flag
//   296  32   archive key                 328  16   XOR-MD4 of 160..327 (plain)
//   344  16   XOR-MD4 of 0..343 as stored
struct KeyFile {
    uint32_t networkId;
    uint16_t authorityFrom;
    uint16_t authorityTo;
    uint32_t authorityCertNo;
    uint32_t rootCertNo;
    uint8_t authorityPublicKey[64];
    uint8_t rootPublicKey[64];
    uint8_t keyName[8];
    uint8_t networkCode[2];
    uint8_t stationCode[4];
    uint16_t currentSlot;
    KeySlot slots[2];
    KeySlot requestSlot;
    uint16_t reserved;
    uint16_t certFlag;
    uint8_t archiveKey[32];
    uint8_t innerDigest[16];
    uint8_t outerDigest[16];
};

// Certificate request, 174 bytes, written as it is; a signed object whose
// block is signed with the request key slot:
//    0  8   owner's key name       16  u32  reserved, 0
//    8  u32 reserved, 0            20  64   public key of the new key
//   12  u32 key version of it      84  90   signature block
struct CertRequest {
    uint8_t keyName[8];
    uint32_t reserved1;
    uint32_t keyVersion;
    uint32_t reserved2;
    uint8_t publicKey[64];
    SignBlock block;
};

// Certificate file, 308 bytes, stored scrambled: the record, then an
// authority's signature block over it or 90 bytes of 0xFF.
struct CrtFile {
    CrtRecord record;
    SignBlock trailer;
};
#pragma pack(pop)
static_assert(sizeof(KeySlot) == 44);
static_assert(sizeof(KeyFile) == 360);
static_assert(offsetof(KeyFile, keyName) == 144);
static_assert(offsetof(KeyFile, currentSlot) == 158);
static_assert(offsetof(KeyFile, slots) == 160);
static_assert(offsetof(KeyFile, requestSlot) == 248);
static_assert(offsetof(KeyFile, reserved) == 292);
static_assert(offsetof(KeyFile, archiveKey) == 296);
static_assert(offsetof(KeyFile, innerDigest) == 328);
static_assert(offsetof(KeyFile, outerDigest) == 344);
static_assert(sizeof(CertRequest) == 174);
static_assert(offsetof(CertRequest, publicKey) == 20);
static_assert(offsetof(CertRequest, block) == 84);
static_assert(sizeof(CrtFile) == 308);

inline constexpr uint16_t kKeyFileSize = sizeof(KeyFile);
// The encrypted area: 23 blocks from offset 160, its last 16 bytes the
// digest of the 168 before them.
inline constexpr uint32_t kSecretOffset = offsetof(KeyFile, slots);
inline constexpr uint32_t kSecretBlocks = 23;
inline constexpr uint32_t kInnerDigested = offsetof(KeyFile, innerDigest) - kSecretOffset;
// Method B (GOST hash) writes key files from 01.09.2004 on, method A before.
inline constexpr uint16_t kMethodBFrom = 0x3121;
// A path with its terminator fits the 260-byte buffers names are built in.
inline constexpr uint32_t kMaxPath = 260;

enum class PasswordMethod : uint8_t { A, B };

// The 32-byte key of a password: XOR-MD4 (256-bit form, method A) or the
// GOST hash from the context's start vector (method B) of the key name
// followed by the password.
void PasswordKey(uint8_t out[32], const uint8_t keyName[8], const uint8_t password[32],
                 PasswordMethod method, const QuorContext* ctx);

// Reads, checks and decrypts a key file (a 360-byte buffer in memory mode)
// into image; clears keyFileChanged first. 0, 4298, 12490, 20682 (outer
// digest, or a current-slot index other than 0 or 1), 209, 210, 211, 215.
// On failure the image holds nothing secret.
int32_t KeyFileRead(KeyFile* image, const char* path, const uint8_t password[32], QuorContext* ctx);
// Writes a plain image encrypted under the password (method by today's
// date), replacing the file whole. The image is not changed. 0, 4298, 16586.
int32_t KeyFileWrite(const KeyFile& image, const char* path, const uint8_t password[32],
                     QuorContext* ctx);

// Every read-modify-replace of a key file holds it from the read to the
// replace, so that no writer replaces it with an image made from bytes
// another writer has meanwhile replaced (an acknowledged password change
// undone). The lock is a range of a lock file beside the key file (its
// path and ".LCK"), which the rename of a replace leaves in place; it is
// made owner-only and never opened through a link, and stays; it is made
// only beside a key file that is there. A writer that finds it held tries
// again, with growing pauses, for a bounded time. Released when the object
// ends. In memory mode nothing is held.
class KeyFileLock {
public:
    enum class Result : uint8_t { Held, Busy, NoLockFile, NoKeyFile };

    KeyFileLock() = default;
    ~KeyFileLock() { Release(); }
    KeyFileLock(const KeyFileLock&) = delete;
    KeyFileLock& operator=(const KeyFileLock&) = delete;

    // Held, Busy (another holder kept it past the wait), NoLockFile (the
    // lock file cannot be opened or made, as in a read-only folder) or
    // NoKeyFile (no regular file at the path: missing, a folder, a device;
    // nothing is made).
    Result Take(const char* path, const QuorContext* ctx);
    void Release();

private:
    platform::FileId file_ = 0;
};

// The key file's status when its lock cannot be had, or the key file is
// not there: 4298, as for a key file that cannot be opened.
inline constexpr int32_t kKeyFileBusy = QUOR_OBJ_KEY_FILE + QUOR_KIND_OPEN;

// QuorSecKeyInfo and QuorChangePsw after the context checks.
int32_t KeyFileInfo(const char* path, const uint8_t password[32], KeyInfo* slot0, KeyInfo* slot1,
                    KeyInfo* authority, QuorContext* ctx);
int32_t KeyFileChangePassword(const char* path, const uint8_t oldPassword[32],
                              const uint8_t newPassword[32], QuorContext* ctx);

// A block's check value: the first two bytes of the 128-bit XOR-MD4 digest
// of its bytes 0..87, which tells a damaged block before any signature
// arithmetic; and whether the block carries its own.
void SignBlockCheckValue(uint8_t out[2], const SignBlock& block);
bool SignBlockCheckHolds(const SignBlock& block);

// Makes a signature block over what the hash state has seen (the state is
// not changed): signer, stamp, today as signing date, expiry the signature
// period on or the key's valid-to if that is earlier (an open end is no
// limit), addressee (null or a first byte of 0: none). The caller has
// checked crypto::RngReady(). QUOR_OK, or QUOR_E_CONFIG_CONTENT (block
// untouched) when the context's parameters yield no signature.
int32_t SignBlockMake(SignBlock* block, uint16_t keyValidTo, uint32_t signerCertNo,
                      const uint8_t* addressee, const uint8_t secretKey[32], const GostHashState& hash,
                      QuorContext* ctx);
// Signs a block whose first 24 bytes (signer, stamp, dates, addressee) the
// caller has set, over what the hash state has seen and those bytes, and
// sets its check value: how the authority signs a certificate's issuer
// block. The caller has checked crypto::RngReady(). QUOR_OK, or
// QUOR_E_CONFIG_CONTENT (block untouched) when the parameters yield no
// signature.
int32_t SignBlockSign(SignBlock* block, const uint8_t secretKey[32], const GostHashState& hash,
                      const Gost94Params* params);

// Key loading (QuorLoadSecKey after the context checks) and its parts.
int32_t KeyLoad(const char* path, const uint8_t password[32], uint8_t keyNameOut[8], QuorContext* ctx);
int32_t KeyFileRefreshAnchors(KeyFile* image, QuorContext* ctx);
int32_t KeySlotRefresh(KeyFile* image, uint32_t slot, QuorContext* ctx);
// The slot to use today, or -1.
int32_t KeySlotChoose(const KeyFile& image, uint16_t today);
int32_t KeyArchive(const KeySlot& slot, const uint8_t keyName[8], const uint8_t archiveKey[32],
                   QuorContext* ctx);
int32_t LoadedKeyInstall(const KeySlot& slot, const uint8_t keyName[8], const uint8_t archiveKey[32],
                         QuorContext* ctx);
// Listing of the loaded keys: 0, or 221 past the last one.
int32_t LoadedKeyNext(KeyListing* listing, QuorContext* ctx);
// Days from today to a valid-to; QUOR_DAYS_OPEN_END toward an open end.
int32_t DaysUntil(uint16_t validTo, uint16_t today);

// Key generation: KeyGenX and KeyGen.
int32_t KeyGenerate(const char* path, const char* requestDir, const char* password,
                    uint8_t material[32], QuorContext* ctx);
int32_t KeyGenCollect(const char* path, const char* requestDir, const char* password,
                      QuorEventCallback callback, uint32_t argument, QuorContext* ctx);

// A file name in a directory: the directory, a separator unless it is empty
// or ends with one, the name bytes, the extension. False when a name byte
// could lead elsewhere (a separator, ':', a control character) or the path
// would not fit kMaxPath with its terminator.
bool KeyDirFileName(char out[kMaxPath], const char* directory, const uint8_t* name, uint32_t nameLength,
                    const char* extension);

// Certificate files: whether a received image (unscrambled) may be stored:
// the context checks, then the trailer as an authority's signature over the
// record, or (a trailer naming no certificate, as 0xFF does) the record's
// own issuer block, which must be an authority's. 0 or a status.
// CrtSendFile: QuorSendCrt after the context checks.
int32_t CrtCheckFile(const CrtFile& image, QuorContext* ctx);
int32_t CrtSendFile(const char* target, const uint8_t keyName[8], char* fileName, QuorContext* ctx);

}  // namespace quor::keys
