// The signature block, made and checked. The producer is shared by
// certificate requests, by the signing of documents and by the authority's
// certificates: the block header is hashed after what the state has seen,
// so the signature covers the data and the first 24 block bytes. The block's
// check value is what every reader of a block tries first. The check of a
// signed object (data whose last 90 bytes are its block) takes the signer's
// public key from the caller.
#include <cstring>

#include "crypto/crypto.h"
#include "keys/keys.h"

namespace quor::keys {

namespace {

constexpr uint32_t kBlockSize = sizeof(SignBlock);

}  // namespace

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
    SignBlock block{};
    block.networkId = ctx->networkId;
    block.signerCertNo = signerCertNo;
    block.stamp = frame::UniqueStamp();
    block.signDate = ctx->workDate;
    const uint16_t expiry =
        frame::DateFromDayNumber(frame::DayNumber(ctx->workDate) + ctx->signatureDays);
    block.expiry = frame::NotAfterEnd(expiry, keyValidTo) ? expiry : keyValidTo;
    if (addressee != nullptr && addressee[0] != 0) std::memcpy(block.addressee, addressee, 8);
    const int32_t s = SignBlockSign(&block, secretKey, hash, &ctx->signParams);
    if (s == QUOR_OK) *out = block;
    return s;
}

int32_t SignBlockSign(SignBlock* out, const uint8_t secretKey[32], const GostHashState& hash,
                      const Gost94Params* params) {
    SignBlock made = *out;
    GostHashState copy = hash;
    platform::WipeOnExit<GostHashState> wipeCopy(copy);
    uint8_t digest[32];
    platform::WipeOnExit<decltype(digest)> wipeDigest(digest);
    crypto::GostHashUpdate(&made, offsetof(SignBlock, signature), &copy);
    crypto::GostHashFinish(digest, &copy);
    // Only parameters that are not sound yield no signature.
    if (!crypto::Gost94Sign(made.signature, digest, secretKey, params)) return QUOR_E_CONFIG_CONTENT;

    SignBlockCheckValue(made.check, made);
    *out = made;
    return QUOR_OK;
}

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

}  // namespace quor::keys
