// Trust in certificates: signed objects, the chain check up to one of the
// context's two anchors, the cache of chain-checked certificates, and the
// anchors themselves, established when a context opens. Every walk up a
// chain ends after kMaxChainSteps issuers: a cycle of issuers with valid
// signatures is a broken chain, not an endless one.
#include <cstring>

#include "crypto/crypto.h"
#include "keys/keys.h"
#include "tbl/tbl.h"

namespace quor::keys {

namespace {

constexpr uint32_t kBlockSize = sizeof(SignBlock);
constexpr uint32_t kCacheEntries = 16;

CrtCacheEntry* CacheEntries(QuorContext* ctx) {
    static_assert(sizeof(QuorContext::crtCache) == kCacheEntries * sizeof(CrtCacheEntry));
    return reinterpret_cast<CrtCacheEntry*>(ctx->crtCache);
}

// Advances the cache's use counter and returns it as the new stamp. The
// counter counts in unsigned arithmetic: it reaches all ones (-1, "not
// initialised") after 2^32 - 1 uses and the next lookup starts it again.
uint32_t NextUse(QuorContext* ctx) {
    const uint32_t next = static_cast<uint32_t>(ctx->certCacheClock) + 1;
    ctx->certCacheClock = static_cast<int32_t>(next);
    return next;
}

int32_t Finish(int32_t status, const CrtRecord** out, const CrtRecord* record) {
    if (out != nullptr) *out = status == QUOR_OK ? record : nullptr;
    return status;
}

}  // namespace

int32_t SignedObjectCheck(const void* data, uint32_t length, uint16_t objectCode,
                          const uint8_t publicKey[64], QuorContext* ctx) {
    const int32_t failed = objectCode + QUOR_KIND_CONTENT;
    if (data == nullptr || length < kBlockSize) return failed;
    const auto* bytes = static_cast<const uint8_t*>(data);
    SignBlock b;
    std::memcpy(&b, bytes + length - kBlockSize, kBlockSize);
    if (!SignBlockCheckHolds(b)) return failed;
    if (b.networkId != ctx->networkId) return QUOR_E_NETWORK_ID;

    GostHashState st;
    platform::WipeOnExit<GostHashState> wipeState(st);
    uint8_t digest[32];
    platform::WipeOnExit<decltype(digest)> wipeDigest(digest);
    crypto::GostHashStart(ctx->hashStartVector, &ctx->hashSboxTable, &st);
    crypto::GostHashUpdate(bytes, length - kSignedTail, &st);
    crypto::GostHashFinish(digest, &st);
    return crypto::Gost94Verify(b.signature, digest, publicKey, &ctx->signParams) == 0 ? QUOR_OK
                                                                                      : failed;
}

int32_t CrtCheckSignature(const CrtRecord& record, const uint8_t publicKey[64], QuorContext* ctx) {
    return SignedObjectCheck(&record, sizeof record, QUOR_OBJ_CRT_TABLE, publicKey, ctx);
}

int32_t SignedObjectCheckBySigner(const void* data, uint32_t length, uint16_t objectCode,
                                  bool authorityOnly, QuorContext* ctx) {
    if (data == nullptr || length < kBlockSize) return objectCode + QUOR_KIND_CONTENT;
    SignBlock b;
    std::memcpy(&b, static_cast<const uint8_t*>(data) + length - kBlockSize, kBlockSize);
    const CrtRecord* signer = nullptr;
    if (const int32_t s = CrtGetTrusted(b.signerCertNo, &signer, ctx); s != QUOR_OK) return s;
    if (authorityOnly && !IsAuthorityName(signer->keyName)) return objectCode + QUOR_KIND_CONTENT;
    return SignedObjectCheck(data, length, objectCode, signer->publicKey, ctx);
}

// A link of a chain: 0, or 20684 for any failure of the signature check.
int32_t LinkHolds(const CrtRecord& c, const uint8_t publicKey[64], QuorContext* ctx) {
    return CrtCheckSignature(c, publicKey, ctx) == QUOR_OK ? QUOR_OK : QUOR_E_CRT_CONTENT;
}

int32_t CrtCheckChain(const CrtRecord& r, QuorContext* ctx) {
    if (r.certNo == ctx->rootCertNo) return QUOR_OK;
    CrtRecord c = r;
    CrtRecord issuer;
    const uint16_t today = frame::TodayPacked();
    for (uint32_t step = 0; step < kMaxChainSteps; ++step) {
        const uint32_t by = c.issuer.signerCertNo;
        if (by == ctx->authorityCertNo) return LinkHolds(c, ctx->authorityPublicKey, ctx);
        if (by == ctx->rootCertNo) return LinkHolds(c, ctx->rootPublicKey, ctx);
        if (const int32_t s = CrtGetByNumber(by, &issuer, ctx); s != QUOR_OK) return s;
        if (!IsAuthorityName(issuer.keyName)) return QUOR_E_CRT_CONTENT;
        if (!IsOwnNetwork(issuer.keyName, ctx) && today >= issuer.withdrawn) return QUOR_E_CRT_CONTENT;
        if (LinkHolds(c, issuer.publicKey, ctx) != QUOR_OK) return QUOR_E_CRT_CONTENT;
        c = issuer;
    }
    return QUOR_E_CRT_CONTENT;   // a cycle, or a chain longer than any real one
}

int32_t CrtGetTrusted(uint32_t certNo, const CrtRecord** out, QuorContext* ctx) {
    if (certNo == 0) return Finish(QUOR_E_CERT_NOT_FOUND, out, nullptr);
    CrtCacheEntry* entries = CacheEntries(ctx);
    if (ctx->certCacheClock == -1) {
        ctx->certCacheClock = 0;
        for (uint32_t i = 0; i < kCacheEntries; ++i) entries[i].stamp = 0;
    }
    CrtCacheEntry* victim = &entries[0];
    for (uint32_t i = 0; i < kCacheEntries; ++i) {
        CrtCacheEntry& e = entries[i];
        if (e.record.certNo == certNo) {
            e.stamp = NextUse(ctx);
            return Finish(QUOR_OK, out, &e.record);
        }
        if (e.stamp < victim->stamp) victim = &e;
    }
    if (const int32_t s = CrtGetByNumber(certNo, &victim->record, ctx); s != QUOR_OK) {
        std::memset(victim, 0, sizeof *victim);
        return Finish(s, out, nullptr);
    }
    victim->stamp = NextUse(ctx);
    if (const int32_t s = CrtCheckChain(victim->record, ctx); s != QUOR_OK) {
        std::memset(victim, 0, sizeof *victim);
        return Finish(s, out, nullptr);
    }
    return Finish(QUOR_OK, out, &victim->record);
}

int32_t CrtEstablishAnchors(uint16_t today, QuorContext* ctx) {
    CrtRecord c;
    int32_t s = CrtFindAuthority(ctx->networkCode, today, &c, ctx);
    if (s == tbl::kNotFound) {
        // No authority certificate valid today: the newest record that
        // carries the authority name stands in; none of any other name.
        uint8_t name[8];
        AuthorityName(name, ctx->networkCode);
        s = CrtNextByName(name, kAnyIssuer, kAnyIssuer, &c, ctx);
        if (s == tbl::kNotFound || (s == tbl::kOk && std::memcmp(c.keyName, name, 8) != 0))
            return QUOR_E_CERT_NOT_FOUND;
    }
    if (s != tbl::kOk) return QUOR_E_CRT_TABLE;
    std::memcpy(ctx->authorityPublicKey, c.publicKey, 64);
    ctx->authorityCertNo = c.certNo;

    CrtRecord issuer;
    for (uint32_t step = 0;; ++step) {
        if (step == kMaxChainSteps) return QUOR_E_CRT_CONTENT;
        if (const int32_t g = CrtGetByNumber(c.issuer.signerCertNo, &issuer, ctx); g != QUOR_OK) return g;
        if (const int32_t v = CrtCheckSignature(c, issuer.publicKey, ctx); v != QUOR_OK) return v;
        if (c.certNo == issuer.certNo) break;
        c = issuer;
    }
    std::memcpy(ctx->rootPublicKey, c.publicKey, 64);
    ctx->rootCertNo = c.certNo;
    return QUOR_OK;
}

const frame::StoreOps& StoreOps() {
    static constexpr frame::StoreOps ops{CrtPurge, CrtEstablishAnchors};
    return ops;
}

}  // namespace quor::keys
