// The temporary-key block: its key material (temporary key and initial
// register, five 8-byte blocks) travels encrypted under the key the sender
// and the recipient share through their GOST R 34.10-94 key pairs. The
// recipient opens it with its loaded key, or with the archived earlier key
// the block was addressed to.
#include <cstring>

#include "crypto/crypto.h"
#include "keys/keys.h"
#include "protect/protect.h"
#include "tbl/tbl.h"

namespace quor::protect {

namespace {

constexpr uint32_t kMaterialBlocks = (sizeof(TempKeyBlock::tempKey) + sizeof(TempKeyBlock::initialGamma)) / 8;
static_assert(kMaterialBlocks == 5);

uint8_t* Material(TempKeyBlock* block) { return block->tempKey; }

// Encrypts (or decrypts) the block's key material under the key shared by
// the holder of x and the owner of y.
void ShareCipher(TempKeyBlock* block, const uint8_t y[64], const uint8_t x[32], bool encrypt,
                 QuorContext* ctx) {
    uint8_t shared[32];
    platform::WipeOnExit<decltype(shared)> wipeShared(shared);
    alignas(16) Gost89Ctx cipher;
    platform::WipeOnExit<Gost89Ctx> wipeCipher(cipher);
    crypto::Gost94SharedKey(shared, y, x, &ctx->signParams);
    crypto::Gost89SetKey(shared, nullptr, &cipher, &ctx->cipherSboxTable);
    for (uint32_t i = 0; i < kMaterialBlocks; ++i) {
        if (encrypt) crypto::Gost89EncryptBlock(Material(block) + 8 * i, &cipher);
        else crypto::Gost89DecryptBlock(Material(block) + 8 * i, &cipher);
    }
}

// The archived secret key of the recipient's earlier certificate, opened
// with the loaded key's archive key. 0, 222 or 24782.
int32_t ArchivedKey(uint8_t secret[32], const LoadedKey& key, uint32_t certNo, QuorContext* ctx) {
    keys::SkaRecord r;
    platform::WipeOnExit<keys::SkaRecord> wipeRecord(r);
    const int32_t s = keys::SkaGetByNumber(certNo, &r, ctx);
    if (s == tbl::kNotFound) return QUOR_E_TEMPKEY_UNKNOWN;
    if (s != tbl::kOk) return QUOR_E_SKA_TABLE;
    if (r.certNo != certNo || std::memcmp(r.keyName, key.keyName, 8) != 0)
        return QUOR_E_TEMPKEY_UNKNOWN;
    alignas(16) Gost89Ctx cipher;
    platform::WipeOnExit<Gost89Ctx> wipeCipher(cipher);
    crypto::Gost89SetKey(key.archiveKey, nullptr, &cipher, &ctx->cipherSboxTable);
    for (uint32_t i = 0; i < 4; ++i) crypto::Gost89DecryptBlock(r.secretKey + 8 * i, &cipher);
    std::memcpy(secret, r.secretKey, 32);
    return QUOR_OK;
}

}  // namespace

int32_t TempKeyWrap(TempKeyBlock* block, const uint8_t recipient[8], const uint8_t sender[8],
                    QuorContext* ctx) {
    const LoadedKey* own = FindLoadedKey(sender, ctx);
    if (own == nullptr) return QUOR_E_KEY_NOT_LOADED;
    CrtRecord cert;
    const int32_t found = keys::CrtFindForUse(recipient, ctx->workDate, &cert, ctx);
    if (found == tbl::kNotFound) return QUOR_E_CERT_NOT_FOUND;
    if (found != tbl::kOk) return QUOR_E_CRT_TABLE;
    if (const int32_t s = keys::CrtCheckChain(cert, ctx); s != QUOR_OK) return s;

    ShareCipher(block, cert.publicKey, own->secretKey, true, ctx);
    std::memcpy(block->senderName, own->keyName, 8);
    block->senderCertNo = own->certNo;
    std::memcpy(block->recipientName, recipient, 8);
    block->recipientCertNo = cert.certNo;
    if (frame::LogWrite(QUOR_EVENT_TEMPKEY_WRAPPED, QUOR_OK, block->senderName, block->recipientName,
                        block->senderCertNo, block->recipientCertNo, 0, ctx) != 0) {
        return QUOR_E_LOG_WRITE;
    }
    return QUOR_OK;
}

int32_t TempKeyUnwrap(TempKeyBlock* block, int32_t* archived, QuorContext* ctx) {
    *archived = 0;
    if ((block->networkWord & kNetworkIdMask) != ctx->networkId) return QUOR_E_NETWORK_ID;
    const LoadedKey* own = FindLoadedKey(block->recipientName, ctx);
    if (own == nullptr) return QUOR_E_KEY_NOT_LOADED;

    uint8_t secret[32];
    platform::WipeOnExit<decltype(secret)> wipeSecret(secret);
    int32_t opened = 0;
    if (own->certNo == block->recipientCertNo) {
        std::memcpy(secret, own->secretKey, 32);
    } else {
        if (const int32_t s = ArchivedKey(secret, *own, block->recipientCertNo, ctx); s != QUOR_OK)
            return s;
        opened = kOpenedArchived;
    }
    const CrtRecord* sender = nullptr;
    if (const int32_t s = keys::CrtGetTrusted(block->senderCertNo, &sender, ctx); s != QUOR_OK)
        return s;
    if (std::memcmp(sender->keyName, block->senderName, 8) != 0) return QUOR_E_SENDER_MISMATCH;

    ShareCipher(block, sender->publicKey, secret, false, ctx);
    *archived = opened;
    if (frame::LogWrite(QUOR_EVENT_TEMPKEY_UNWRAPPED, QUOR_OK, block->senderName, block->recipientName,
                        block->senderCertNo, block->recipientCertNo, 0, ctx) != 0) {
        return QUOR_E_LOG_WRITE;
    }
    return QUOR_OK;
}

int32_t SendTempKey(uint8_t block[kTempKeyBlockSize], const uint8_t* newRecipient,
                    QuorContext* ctx) {
    if (const int32_t s = frame::ContextCheck(ctx, keys::StoreOps()); s != QUOR_OK) return s;
    if (block == nullptr) return QUOR_E_NETWORK_ID;
    if (newRecipient == nullptr) return QUOR_E_CERT_NOT_FOUND;
    // Unwrapped and wrapped again in a copy: a failure on the way leaves
    // the caller's block as it was, and no key material in the clear.
    TempKeyBlock copy;
    platform::WipeOnExit<TempKeyBlock> wipeCopy(copy);
    std::memcpy(&copy, block, sizeof copy);
    int32_t archived = 0;
    if (const int32_t s = TempKeyUnwrap(&copy, &archived, ctx); s != QUOR_OK) return s;
    uint8_t own[8];
    std::memcpy(own, copy.recipientName, 8);
    uint8_t recipient[8];
    std::memcpy(recipient, newRecipient, 8);
    if (const int32_t s = TempKeyWrap(&copy, recipient, own, ctx); s != QUOR_OK) return s;
    std::memcpy(block, &copy, sizeof copy);
    return archived;
}

}  // namespace quor::protect
