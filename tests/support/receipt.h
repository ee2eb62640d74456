// The keyed hash of a receipt as an installation with a context's identity
// and file keys computes it: only the receiving installation can make it.
#pragma once

#include <cstring>

#include "crypto/crypto.h"
#include "protect/protect.h"

namespace quor::test {

inline bool ReceiptHashHolds(const protect::ReceiptRecord& r, const QuorContext& ctx) {
    crypto::XorMd4State md;
    crypto::XorMd4InitWide(&md);
    crypto::XorMd4Update(&ctx.networkId, 4, &md);
    crypto::XorMd4Update(ctx.networkCode, 2, &md);
    crypto::XorMd4Update(ctx.stationCode, 4, &md);
    crypto::XorMd4Update(ctx.crtFileKey, 8, &md);
    crypto::XorMd4Update(ctx.spareFileKey, 8, &md);
    crypto::XorMd4Update(ctx.skaFileKey, 8, &md);
    uint8_t start[32], digest[32];
    crypto::XorMd4Final(start, &md);
    GostHashState h;
    crypto::GostHashStart(start, &ctx.hashSboxTable, &h);
    crypto::GostHashUpdate(&r, protect::kReceiptHashed, &h);
    crypto::GostHashFinish(digest, &h);
    return std::memcmp(digest, r.hash, 32) == 0;
}

}  // namespace quor::test
