// Encryption of data under a fresh temporary key. The library encrypts
// with the chained gamma; a block whose variant bit is set was made
// elsewhere with the published gamma and is decrypted with it. Steps work
// on whole 8-byte blocks and continue the same gamma from call to call.
#include <cstring>

#include "crypto/crypto.h"
#include "keys/keys.h"
#include "protect/protect.h"

namespace quor::protect {

namespace {

constexpr uint32_t kKeyWords = 16;     // 32 bytes in 16-bit words
constexpr uint32_t kGammaWords = 4;    // 8 bytes

// A wiped state: its steps leave data alone and no block is made from it.
bool Started(const CryptState* state) { return state->cipher.sboxTable != nullptr; }

// The caller's state is a packed record at any address, and the cipher
// reads its key as words: it runs on an aligned copy, wiped afterwards.
template <typename Run>
void OnAlignedCopy(CryptState* state, Run run) {
    alignas(16) Gost89Ctx cipher;
    platform::WipeOnExit<Gost89Ctx> wipe(cipher);
    std::memcpy(&cipher, &state->cipher, sizeof cipher);
    run(&cipher);
    std::memcpy(&state->cipher, &cipher, sizeof cipher);
}

}  // namespace

CryptState* CryptStateOrDefault(CryptState* state, QuorContext* ctx) {
    return state != nullptr ? state : &ctx->defaultCipherState;
}

int32_t CryptStart(CryptState* state, QuorContext* ctx) {
    if (!crypto::RngReady()) {
        platform::Wipe(state, sizeof *state);
        return QUOR_E_NO_RANDOM;
    }
    uint8_t key[32];
    platform::WipeOnExit<decltype(key)> wipeKey(key);
    crypto::RngRandom(key, kKeyWords);
    crypto::RngRandom(state->tail, kGammaWords);
    crypto::Gost89SetKey(key, state->tail, &state->cipher, &ctx->cipherSboxTable);
    return QUOR_OK;
}

void CryptStep(void* data, uint32_t length, CryptState* state) {
    if (data == nullptr || !Started(state)) return;
    OnAlignedCopy(state, [&](Gost89Ctx* c) {
        crypto::Gost89GammaChainedBlocks(static_cast<uint8_t*>(data), length / 8, c);
    });
}

void DecryptStep(void* data, uint32_t length, CryptState* state) {
    if (data == nullptr || !Started(state)) return;
    auto* bytes = static_cast<uint8_t*>(data);
    const bool published = state->tail[0] != 0;
    OnAlignedCopy(state, [&](Gost89Ctx* c) {
        if (published) crypto::Gost89GammaBlocks(bytes, length / 8, c);
        else crypto::Gost89GammaChainedBlocks(bytes, length / 8, c);
    });
}

int32_t GetTempKey(uint8_t out[kTempKeyBlockSize], const uint8_t* recipient,
                   const uint8_t* sender, const CryptState* state, QuorContext* ctx) {
    if (const int32_t s = frame::ContextCheck(ctx, keys::StoreOps()); s != QUOR_OK) return s;
    if (!Started(state)) return QUOR_E_NO_RANDOM;
    if (sender == nullptr) return QUOR_E_KEY_NOT_LOADED;
    if (recipient == nullptr) return QUOR_E_CERT_NOT_FOUND;
    if (out == nullptr) return QUOR_E_NETWORK_ID;
    TempKeyBlock block{};
    platform::WipeOnExit<TempKeyBlock> wipeBlock(block);
    block.networkWord = ctx->networkId;
    std::memcpy(block.tempKey, state->cipher.keyWords, sizeof block.tempKey);
    std::memcpy(block.initialGamma, state->tail, sizeof block.initialGamma);
    uint8_t to[8], from[8];
    std::memcpy(to, recipient, 8);
    std::memcpy(from, sender, 8);
    const int32_t s = TempKeyWrap(&block, to, from, ctx);
    // Only a wrapped block leaves: a failure before the encryption would
    // otherwise hand out the key in the clear.
    if (s == QUOR_OK || s == QUOR_E_LOG_WRITE) std::memcpy(out, &block, sizeof block);
    return s;
}

int32_t Crypt(uint8_t* block, void* data, uint32_t length, const uint8_t* recipient,
              const uint8_t* sender, CryptState* state, QuorContext* ctx) {
    if (const int32_t s = CryptStart(state, ctx); s != QUOR_OK) return s;
    const int32_t s = GetTempKey(block, recipient, sender, state, ctx);
    if (s != QUOR_OK && s != QUOR_E_LOG_WRITE) {
        // No block carries the key: it must not stay behind in the state.
        platform::Wipe(state, sizeof *state);
        return s;
    }
    CryptStep(data, length, state);
    return s;
}

int32_t DecryptStart(const uint8_t block[kTempKeyBlockSize], CryptState* state, QuorContext* ctx) {
    if (const int32_t s = frame::ContextCheck(ctx, keys::StoreOps()); s != QUOR_OK) return s;
    if (block == nullptr) return QUOR_E_NETWORK_ID;
    TempKeyBlock copy;
    platform::WipeOnExit<TempKeyBlock> wipeCopy(copy);
    std::memcpy(&copy, block, sizeof copy);
    int32_t archived = 0;
    if (const int32_t s = TempKeyUnwrap(&copy, &archived, ctx); s != QUOR_OK) return s;
    crypto::Gost89SetKey(copy.tempKey, copy.initialGamma, &state->cipher, &ctx->cipherSboxTable);
    std::memset(state->tail, 0, sizeof state->tail);
    state->tail[0] = (copy.networkWord & kPublishedGamma) != 0 ? 1 : 0;
    return archived;
}

}  // namespace quor::protect
