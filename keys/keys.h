// Key management: what keys/ offers the rest of the module. Sections by
// room part: the certificate store (store.cpp: lookups, received
// certificates, purge; trust.cpp: signed objects, chain check, cache,
// anchors; enumeration.cpp: QuorCrtFF / QuorCrtFN). Key files and key
// loading follow in their own sections.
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

// Key names.
bool IsAuthorityName(const uint8_t name[8]);
bool IsOwnNetwork(const uint8_t name[8], const QuorContext* ctx);
// The authority name of a network code: the code and six spaces.
void AuthorityName(uint8_t out[8], const uint8_t networkCode[2]);

// Validity for use: from <= date <= to, to not the open end, before
// withdrawal. Authority rule: the same with an open end allowed.
bool ValidForUse(const CrtRecord& r, uint16_t date);
bool ValidAsAuthority(const CrtRecord& r, uint16_t date);

// Lookups (statuses as named: 216 / 24780 for the first, engine codes
// 0 / 6 / other for the rest).
int32_t CrtGetByNumber(uint32_t certNo, CrtRecord* out, QuorContext* ctx);
int32_t CrtFindValid(const uint8_t name[8], uint16_t date, uint32_t issuer, CrtRecord* out,
                     QuorContext* ctx);
int32_t CrtFindForUse(const uint8_t name[8], uint16_t date, CrtRecord* out, QuorContext* ctx);
int32_t CrtFindAuthority(const uint8_t networkCode[2], uint16_t date, CrtRecord* out,
                         QuorContext* ctx);
int32_t CrtNextByName(const uint8_t name[8], uint32_t issuer, uint32_t version, CrtRecord* out,
                      QuorContext* ctx);
int32_t CrtFindExact(const uint8_t name[8], uint32_t issuer, uint32_t version, CrtRecord* out,
                     QuorContext* ctx);

// Inserts a new certificate, or replaces one of the same number that
// differs only in owner text, withdrawal, additional word and issuer
// block; 5 for any other difference. Engine codes otherwise.
int32_t CrtStoreReceived(const CrtRecord& record, QuorContext* ctx);

// Deletes expired certificates (never an authority's nor an open-ended
// one) and archived keys with valid-to before cutoff, unless the newest
// dated record would go. 0 or an engine status.
int32_t CrtPurge(uint16_t cutoff, QuorContext* ctx);

// Signed objects: data whose last 90 bytes are a SignBlock.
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
