// Exported entry points of document protection: thin shims over protect/.
#include "crypto/crypto.h"
#include "exports/exports.h"
#include "frame/frame.h"
#include "protect/protect.h"

using quor::frame::ContextOrDefault;
namespace protect = quor::protect;

QUOR_EXPORT int32_t QUOR_CALL QuorStart(GostHashState* state, QuorContext* ctx) {
    return protect::HashStart(state, ContextOrDefault(ctx));
}

QUOR_EXPORT int32_t QUOR_CALL QuorStep(const void* data, uint32_t length, GostHashState* state,
                                       QuorContext* ctx) {
    state = protect::HashStateOrDefault(state, ContextOrDefault(ctx));
    if ((data != nullptr || length == 0) && protect::HashStarted(*state))
        quor::crypto::GostHashUpdate(data, length, state);
    return QUOR_OK;
}

QUOR_EXPORT int32_t QUOR_CALL QuorEnsignGet(SignBlock* block, const uint8_t* addressee,
                                            const uint8_t* keyName, const GostHashState* state,
                                            QuorContext* ctx) {
    return protect::EnsignGet(block, addressee, keyName, state, ContextOrDefault(ctx));
}

QUOR_EXPORT int32_t QUOR_CALL QuorEnsign(SignBlock* block, const void* data, uint32_t length,
                                         const uint8_t* addressee, const uint8_t* keyName,
                                         GostHashState* state, QuorContext* ctx) {
    if (const int32_t s = QuorStart(state, ctx); s != QUOR_OK) return s;
    QuorStep(data, length, state, ctx);
    return QuorEnsignGet(block, addressee, keyName, state, ctx);
}

QUOR_EXPORT int32_t QUOR_CALL QuorCheckGet(const SignBlock* block, const uint8_t* expected,
                                           uint8_t* signerName, uint8_t* ownerText,
                                           const GostHashState* state, QuorContext* ctx) {
    return protect::CheckGet(block, expected, signerName, ownerText, state, ContextOrDefault(ctx));
}

QUOR_EXPORT int32_t QUOR_CALL QuorCheck(const SignBlock* block, const void* data, uint32_t length,
                                        const uint8_t* expected, uint8_t* signerName,
                                        uint8_t* ownerText, GostHashState* state,
                                        QuorContext* ctx) {
    if (const int32_t s = QuorStart(state, ctx); s != QUOR_OK) return s;
    QuorStep(data, length, state, ctx);
    return QuorCheckGet(block, expected, signerName, ownerText, state, ctx);
}

QUOR_EXPORT int32_t QUOR_CALL QuorCheckDat(const SignBlock* block, char* text, QuorContext* ctx) {
    return protect::CheckDat(block, text, ContextOrDefault(ctx));
}

QUOR_EXPORT int32_t QUOR_CALL QuorCryptStart(QuorCipherState* state, QuorContext* ctx) {
    ctx = ContextOrDefault(ctx);
    return protect::CryptStart(protect::CryptStateOrDefault(state, ctx), ctx);
}

QUOR_EXPORT int32_t QUOR_CALL QuorCryptStep(void* data, uint32_t length, QuorCipherState* state,
                                            QuorContext* ctx) {
    protect::CryptStep(data, length, protect::CryptStateOrDefault(state, ContextOrDefault(ctx)));
    return QUOR_OK;
}

QUOR_EXPORT int32_t QUOR_CALL QuorGetTempKey(uint8_t* block, const uint8_t* recipient,
                                             const uint8_t* sender, const QuorCipherState* state,
                                             QuorContext* ctx) {
    ctx = ContextOrDefault(ctx);
    return protect::GetTempKey(block, recipient, sender,
                               state != nullptr ? state : &ctx->defaultCipherState, ctx);
}

QUOR_EXPORT int32_t QUOR_CALL QuorCrypt(uint8_t* block, void* data, uint32_t length,
                                        const uint8_t* recipient, const uint8_t* sender,
                                        QuorCipherState* state, QuorContext* ctx) {
    ctx = ContextOrDefault(ctx);
    return protect::Crypt(block, data, length, recipient, sender,
                          protect::CryptStateOrDefault(state, ctx), ctx);
}

QUOR_EXPORT int32_t QUOR_CALL QuorDecryptStart(const uint8_t* block, QuorCipherState* state,
                                               QuorContext* ctx) {
    ctx = ContextOrDefault(ctx);
    return protect::DecryptStart(block, protect::CryptStateOrDefault(state, ctx), ctx);
}

QUOR_EXPORT int32_t QUOR_CALL QuorDecryptStep(void* data, uint32_t length, QuorCipherState* state,
                                              QuorContext* ctx) {
    protect::DecryptStep(data, length, protect::CryptStateOrDefault(state, ContextOrDefault(ctx)));
    return QUOR_OK;
}

QUOR_EXPORT int32_t QUOR_CALL QuorDecrypt(const uint8_t* block, void* data, uint32_t length,
                                          QuorCipherState* state, QuorContext* ctx) {
    const int32_t s = QuorDecryptStart(block, state, ctx);
    if (s < 200) QuorDecryptStep(data, length, state, ctx);
    return s;
}

QUOR_EXPORT int32_t QUOR_CALL QuorSendTempKey(uint8_t* block, const uint8_t* newRecipient,
                                              QuorContext* ctx) {
    return protect::SendTempKey(block, newRecipient, ContextOrDefault(ctx));
}

QUOR_EXPORT int32_t QUOR_CALL QuorRcpName(char* name, const char* prefix, const char* counterFile,
                                          QuorContext* ctx) {
    return protect::RcpName(name, prefix, counterFile, ContextOrDefault(ctx));
}

QUOR_EXPORT int32_t QUOR_CALL QuorMail(const char* certFile, const char* receiptFile, QuorContext* ctx) {
    return protect::Mail(certFile, receiptFile, ContextOrDefault(ctx));
}
