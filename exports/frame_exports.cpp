// Exported entry points of the library frame: thin shims over frame/.
#include "crypto/crypto.h"
#include "exports/exports.h"
#include "frame/frame.h"
#include "keys/keys.h"

QUOR_EXPORT int32_t QUOR_CALL QuorGetVer(void) { return 518; }

QUOR_EXPORT int32_t QUOR_CALL QuorSetDate(const char* text) {
    uint16_t date = 0;
    const int32_t status = quor::frame::ParseDateText(text, &date);
    if (status == QUOR_OK) quor::frame::Module().logDate = date;
    return status;
}

QUOR_EXPORT QuorContext* QUOR_CALL QuorSetFmode(uint32_t mode, QuorContext* ctx) {
    QuorContext* used = quor::frame::ContextOrDefault(ctx);
    used->memoryMode = mode;
    return used;
}

QUOR_EXPORT QuorContext* QUOR_CALL QuorSetPmode(uint32_t mode, QuorContext* ctx) {
    QuorContext* used = quor::frame::ContextOrDefault(ctx);
    used->perKeyLog = static_cast<uint16_t>(mode);
    return used;
}

QUOR_EXPORT int32_t QUOR_CALL QuorSaveCfg(const char* fileName, const QuorConfig* record,
                                          QuorContext* ctx) {
    return quor::frame::ConfigSave(fileName, record, quor::frame::ContextOrDefault(ctx)->memoryMode);
}

// The result carries no meaning: 0, or -1 when out is null or data is null
// with a non-zero length (nothing is written then).
QUOR_EXPORT int32_t QUOR_CALL QuorHash(uint8_t* out, const void* data, uint32_t length) {
    if (out == nullptr || (data == nullptr && length != 0)) return -1;
    quor::crypto::XorMd4Digest(out, data, length);
    return 0;
}

// Open, close and the calls on an open context. The certificate store is
// handed to the frame here, where both rooms are in view.
QUOR_EXPORT int32_t QUOR_CALL QuorOpen(const char* configFile, const char* directory,
                                       QuorContext* ctx) {
    return quor::frame::ContextOpen(configFile, directory, ctx, quor::keys::StoreOps());
}

QUOR_EXPORT int32_t QUOR_CALL QuorClose(QuorContext* ctx) {
    return quor::frame::ContextClose(ctx, quor::keys::StoreOps());
}

QUOR_EXPORT int32_t QUOR_CALL QuorGetCurCfg(QuorConfig* record, QuorContext* ctx) {
    return quor::frame::ContextGetConfig(record, ctx, quor::keys::StoreOps());
}

QUOR_EXPORT int32_t QUOR_CALL QuorDelSecKey(const uint8_t* keyName, QuorContext* ctx) {
    return quor::frame::ContextDeleteKey(keyName, ctx, quor::keys::StoreOps());
}

QUOR_EXPORT uint8_t* QUOR_CALL QuorProtInfo(const char* text, QuorContext* ctx) {
    ctx = quor::frame::ContextOrDefault(ctx);
    quor::frame::LogSetInfo(text, ctx);
    return ctx->logInfo;
}

QUOR_EXPORT int32_t QUOR_CALL ProtWrite(const uint8_t* keyName, const SignBlock* block,
                                        const char* text, QuorContext* ctx) {
    return quor::frame::LogSignature(keyName, block, text, quor::frame::ContextOrDefault(ctx));
}
