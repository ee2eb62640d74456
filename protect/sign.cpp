// Detached signatures: the document streams through the GOST hash in a
// state the caller keeps; a block is made from a copy of that state, so
// several blocks can come from one state and the state is never changed.
#include <cstring>

#include "crypto/crypto.h"
#include "keys/keys.h"
#include "protect/protect.h"

namespace quor::protect {

GostHashState* HashStateOrDefault(GostHashState* state, QuorContext* ctx) {
    return state != nullptr ? state : &ctx->defaultHashState;
}

const LoadedKey* FindLoadedKey(const uint8_t* keyName, QuorContext* ctx) {
    if (keyName == nullptr) return nullptr;
    const LoadedKey* key = frame::LoadedKeyFind(keyName, ctx);
    return key != nullptr && key->validFrom != 0 ? key : nullptr;
}

int32_t HashStart(GostHashState* state, QuorContext* ctx) {
    if (const int32_t s = frame::ContextCheck(ctx, keys::StoreOps()); s != QUOR_OK) return s;
    crypto::GostHashStart(ctx->hashStartVector, &ctx->hashSboxTable, HashStateOrDefault(state, ctx));
    return QUOR_OK;
}

int32_t EnsignGet(SignBlock* out, const uint8_t* addressee, const uint8_t* keyName,
                  const GostHashState* state, QuorContext* ctx) {
    if (const int32_t s = frame::ContextCheck(ctx, keys::StoreOps()); s != QUOR_OK) return s;
    const GostHashState& hash = state != nullptr ? *state : ctx->defaultHashState;
    if (!HashStarted(hash)) return QUOR_E_NOT_OPEN;
    const LoadedKey* key = FindLoadedKey(keyName, ctx);
    if (key == nullptr) return QUOR_E_KEY_NOT_LOADED;
    if (out == nullptr) return QUOR_E_SIGN_BLOCK;
    if (!crypto::RngReady()) return QUOR_E_NO_RANDOM;
    if (const int32_t s = keys::SignBlockMake(out, key->validTo, key->certNo, addressee, key->secretKey,
                                              hash, ctx);
        s != QUOR_OK) {
        return s;
    }
    if (frame::LogWrite(QUOR_EVENT_SIGNATURE_MADE, QUOR_OK, key->keyName, addressee, out->signerCertNo,
                        out->stamp, out->signDate, ctx) != 0) {
        return QUOR_E_LOG_WRITE;
    }
    return QUOR_OK;
}

}  // namespace quor::protect
