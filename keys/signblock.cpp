// The signature block producer, shared by certificate requests and by the
// signing of documents: the block header is hashed after what the state has
// seen, so the signature covers the data and the first 24 block bytes.
#include <cstring>

#include "crypto/crypto.h"
#include "keys/keys.h"

namespace quor::keys {

int32_t SignBlockMake(SignBlock* out, uint16_t keyValidTo, uint32_t signerCertNo,
                      const uint8_t* addressee, const uint8_t secretKey[32], const GostHashState& hash,
                      QuorContext* ctx) {
    SignBlock made{};
    SignBlock* block = &made;
    block->networkId = ctx->networkId;
    block->signerCertNo = signerCertNo;
    block->stamp = frame::UniqueStamp();
    block->signDate = ctx->workDate;
    const uint16_t expiry =
        frame::DateFromDayNumber(frame::DayNumber(ctx->workDate) + ctx->signatureDays);
    block->expiry = frame::NotAfterEnd(expiry, keyValidTo) ? expiry : keyValidTo;
    if (addressee != nullptr && addressee[0] != 0) std::memcpy(block->addressee, addressee, 8);

    GostHashState copy = hash;
    platform::WipeOnExit<GostHashState> wipeCopy(copy);
    uint8_t digest[32];
    platform::WipeOnExit<decltype(digest)> wipeDigest(digest);
    crypto::GostHashUpdate(block, offsetof(SignBlock, signature), &copy);
    crypto::GostHashFinish(digest, &copy);
    // Only parameters that are not sound yield no signature.
    if (!crypto::Gost94Sign(block->signature, digest, secretKey, &ctx->signParams))
        return QUOR_E_CONFIG_CONTENT;

    crypto::XorMd4State md;
    platform::WipeOnExit<crypto::XorMd4State> wipeMd(md);
    uint8_t check[16];
    crypto::XorMd4Init(&md);
    crypto::XorMd4Update(block, offsetof(SignBlock, check), &md);
    crypto::XorMd4Final(check, &md);
    std::memcpy(block->check, check, 2);
    *out = made;
    return QUOR_OK;
}

}  // namespace quor::keys
