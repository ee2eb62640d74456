// Enumeration of the certificate store in engine-key-0 order (by name,
// issuer descending, version descending). The caller's CrtInfo holds the
// position between calls; with the valid-only flag each name yields at
// most its certificate usable today.
#include <cstring>

#include "keys/keys.h"

namespace quor::keys {

namespace {

void FillInfo(CrtInfo* info, const CrtRecord& r) {
    info->certNo = r.certNo;
    info->keyVersion = r.keyVersion;
    info->issuerCertNo = r.issuer.signerCertNo;
    std::memcpy(info->ownerText, r.ownerText, sizeof info->ownerText);
    info->validFrom = r.validFrom;
    info->validTo = r.validTo;
    info->withdrawn = r.withdrawn;
    info->extra = r.extra;
}

}  // namespace

int32_t CrtEnumFirst(CrtInfo* info, int32_t validOnly, const uint8_t* keyName, QuorContext* ctx) {
    if (keyName != nullptr && keyName[0] != 0) {
        std::memcpy(info->keyName, keyName, 8);
        info->exactName = 1;
    } else {
        std::memset(info->keyName, 0, 8);
        info->exactName = 0;
    }
    info->posIssuer = kAnyIssuer;
    info->posVersion = kAnyIssuer;
    info->validOnly = static_cast<uint16_t>(validOnly);
    return CrtEnumNext(info, ctx);
}

int32_t CrtEnumNext(CrtInfo* info, QuorContext* ctx) {
    if (info->validOnly != 0 && ctx->authorityCertNo == 0) return QUOR_E_CRT_TABLE;
    const uint16_t today = frame::TodayPacked();
    uint8_t wanted[8];
    std::memcpy(wanted, info->keyName, 8);
    // Each pass moves past one name at least, so the table's size bounds it.
    for (;;) {
        CrtRecord r;
        const int32_t s =
            CrtStatus(CrtNextByName(info->keyName, info->posIssuer, info->posVersion, &r, ctx), QUOR_E_END_OF_LIST);
        if (s != QUOR_OK) return s;
        if (info->exactName != 0 && std::memcmp(r.keyName, wanted, 8) != 0) return QUOR_E_END_OF_LIST;
        std::memcpy(info->keyName, r.keyName, 8);
        if (info->validOnly == 0) {
            info->posIssuer = r.issuer.signerCertNo;
            info->posVersion = r.keyVersion;
            FillInfo(info, r);
            return QUOR_OK;
        }
        info->posIssuer = 0;
        info->posVersion = 0;
        CrtRecord usable;
        const int32_t u = CrtStatus(CrtFindForUse(r.keyName, today, &usable, ctx));
        if (u == QUOR_OK) {
            FillInfo(info, usable);
            return QUOR_OK;
        }
        if (u != QUOR_E_CERT_NOT_FOUND) return u;
        if (info->exactName != 0) return QUOR_E_END_OF_LIST;
    }
}

}  // namespace quor::keys
