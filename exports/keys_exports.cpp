// Exported entry points of key management: thin shims over keys/.
#include "exports/exports.h"
#include "frame/frame.h"
#include "keys/keys.h"

using quor::frame::ContextOrDefault;

QUOR_EXPORT int32_t QUOR_CALL QuorCrtFF(CrtInfo* info, int32_t validOnly, const uint8_t* keyName,
                                        QuorContext* ctx) {
    ctx = ContextOrDefault(ctx);
    if (const int32_t s = quor::frame::ContextCheck(ctx, quor::keys::StoreOps()); s != QUOR_OK) return s;
    if (info == nullptr) return QUOR_E_CRT_TABLE;
    return quor::keys::CrtEnumFirst(info, validOnly, keyName, ctx);
}

QUOR_EXPORT int32_t QUOR_CALL QuorCrtFN(CrtInfo* info, QuorContext* ctx) {
    ctx = ContextOrDefault(ctx);
    if (const int32_t s = quor::frame::ContextCheck(ctx, quor::keys::StoreOps()); s != QUOR_OK) return s;
    if (info == nullptr) return QUOR_E_CRT_TABLE;
    return quor::keys::CrtEnumNext(info, ctx);
}
