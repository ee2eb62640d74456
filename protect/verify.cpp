// Verification of detached signature blocks against trusted certificates,
// and the one-line description of a block. The tests run in the order that
// tells the failures apart: damage (check value) before network, signer
// before signature.
#include <cstring>

#include "crypto/crypto.h"
#include "keys/keys.h"
#include "protect/protect.h"

namespace quor::protect {

namespace {

// The digest a block's signature covers: the document, then the block's
// first 24 bytes.
void BlockDigest(uint8_t digest[32], const SignBlock& block, const GostHashState* state) {
    GostHashState copy = *state;
    platform::WipeOnExit<GostHashState> wipe(copy);
    crypto::GostHashUpdate(&block, kHeaderBytes, &copy);
    crypto::GostHashFinish(digest, &copy);
}

int32_t Warnings(const SignBlock& block, const uint8_t* expected, const CrtRecord& signer,
                 uint16_t today) {
    int32_t bits = 0;
    if (expected != nullptr && expected[0] != 0 && std::memcmp(expected, block.addressee, 8) != 0)
        bits |= kOtherAddressee;
    if (today < block.signDate) bits |= kBeforeSigningDate;
    if (!frame::NotAfterEnd(today, block.expiry)) bits |= kAfterExpiry;
    if (today >= signer.withdrawn) bits |= kSignerWithdrawn;
    return bits;
}

// DD/MM/YYYY of a packed date.
void DateText(char out[10], uint16_t date) {
    frame::DecimalDigits(out, date & 31, 2);
    out[2] = '/';
    frame::DecimalDigits(out + 3, (date >> 5) & 15, 2);
    out[5] = '/';
    frame::DecimalDigits(out + 6, static_cast<uint16_t>(1980 + (date >> 9)), 4);
}

}  // namespace

int32_t SignBlockVerify(const SignBlock& block, const uint8_t* expected, uint8_t* signerName,
                        uint8_t logName[8], uint8_t* ownerText, const GostHashState* state,
                        QuorContext* ctx) {
    if (const int32_t s = frame::ContextCheck(ctx, keys::StoreOps()); s != QUOR_OK) return s;
    if (state == nullptr) state = &ctx->defaultHashState;
    if (!HashStarted(*state)) return QUOR_E_NOT_OPEN;
    if (!keys::SignBlockCheckHolds(block)) return QUOR_E_SIGN_BLOCK;
    if (block.networkId != ctx->networkId) return QUOR_E_NETWORK_ID;
    const CrtRecord* signer = nullptr;
    if (const int32_t s = keys::CrtGetTrusted(block.signerCertNo, &signer, ctx); s != QUOR_OK)
        return s;
    std::memcpy(logName, signer->keyName, 8);

    uint8_t digest[32];
    platform::WipeOnExit<decltype(digest)> wipeDigest(digest);
    BlockDigest(digest, block, state);
    if (crypto::Gost94Verify(block.signature, digest, signer->publicKey, &ctx->signParams) != 0)
        return QUOR_E_BAD_SIGNATURE;

    if (signerName != nullptr) std::memcpy(signerName, signer->keyName, 8);
    if (ownerText != nullptr) std::memcpy(ownerText, signer->ownerText, sizeof signer->ownerText);
    return Warnings(block, expected, *signer, ctx->workDate);
}

int32_t CheckGet(const SignBlock* block, const uint8_t* expected, uint8_t* signerName,
                 uint8_t* ownerText, const GostHashState* state, QuorContext* ctx) {
    // A closed context has no log to write to: its 200 is the answer.
    if (ctx->workDate == 0) return QUOR_E_NOT_OPEN;
    uint8_t logName[8];
    std::memset(logName, '?', sizeof logName);
    SignBlock b{};
    int32_t result = QUOR_E_SIGN_BLOCK;
    if (block != nullptr) {
        b = *block;
        result = SignBlockVerify(b, expected, signerName, logName, ownerText, state, ctx);
    }
    const int32_t logged =
        result == QUOR_E_SIGN_BLOCK
            ? frame::LogWrite(QUOR_EVENT_SIGNATURE_CHECKED, QUOR_E_SIGN_BLOCK, nullptr, nullptr, 0, 0, 0, ctx)
            : frame::LogWrite(QUOR_EVENT_SIGNATURE_CHECKED, static_cast<uint16_t>(result), logName, b.addressee,
                              b.signerCertNo, b.stamp, b.signDate, ctx);
    return logged == 0 ? result : QUOR_E_LOG_WRITE;
}

int32_t CheckDat(const SignBlock* block, char text[kDescriptionSize], QuorContext* ctx) {
    if (block == nullptr || !keys::SignBlockCheckHolds(*block)) return QUOR_E_SIGN_BLOCK;
    const SignBlock b = *block;
    const CrtRecord* signer = nullptr;
    if (const int32_t s = keys::CrtGetTrusted(b.signerCertNo, &signer, ctx); s != QUOR_OK) return s;
    if (text == nullptr) return QUOR_OK;

    char line[kDescriptionSize];
    std::memset(line, ' ', sizeof line);
    DateText(line, b.signDate);
    frame::HexDigits8(line + 11, b.signerCertNo);
    frame::HexDigits8(line + 20, b.stamp);
    // The printed owner text is the record's bytes 16..53: up to the first
    // NUL of the field's first 38 bytes.
    constexpr uint32_t kPrinted = 38;
    for (uint32_t i = 0; i < kPrinted && signer->ownerText[i] != 0; ++i)
        line[29 + i] = static_cast<char>(signer->ownerText[i]);
    std::memcpy(line + 70, signer->keyName, 8);
    std::memcpy(line + 79, b.addressee, 8);
    static constexpr uint32_t kColons[] = {10, 19, 28, 69, 78};
    for (uint32_t at : kColons) line[at] = ':';
    line[87] = '\0';
    std::memcpy(text, line, sizeof line);
    return QUOR_OK;
}

}  // namespace quor::protect
