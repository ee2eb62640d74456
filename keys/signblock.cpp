// The signature block producer, shared by certificate requests and by the
// signing of documents: the block header is hashed after what the state has
// seen, so the signature covers the data and the first 24 block bytes. And
// the block's check value, which every reader of a block tries first.
#include <cstring>

#include "crypto/crypto.h"
#include "keys/keys.h"

namespace quor::keys {

void SignBlockCheckValue(uint8_t out[2], const SignBlock& block) {
    uint8_t digest[16];
    crypto::XorMd4Digest(digest, &block, offsetof(SignBlock, check));
    std::memcpy(out, digest, 2);
}

bool SignBlockCheckHolds(const SignBlock& block) {
    uint8_t check[2];
    SignBlockCheckValue(check, block);
    return std::memcmp(check, block.check, 2) == 0;
}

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

    SignBlockCheckValue(block->check, *block);
    *out = made;
    return QUOR_OK;
}

}  // namespace quor::keys
