// The configuration file: a QuorConfig whose last 16 bytes are the XOR-MD4
// digest of the first 368, encrypted block by block (simple replacement,
// built-in S-box) under the wide XOR-MD4 digest of the build's configuration
// key text. The key is derived anew at each use and wiped after it.
#include <cstddef>
#include <cstring>

#include "crypto/crypto.h"
#include "frame/frame.h"
#include "quor_settings.h"

namespace quor::frame {

namespace {

constexpr uint32_t kDigestOffset = offsetof(QuorConfig, configDigest);   // 368
constexpr uint32_t kBlocks = kConfigSize / 8;                            // 48
static_assert(kConfigSize == 384 && kDigestOffset == 368);

// Loads the configuration key into cipher, over the expanded built-in
// S-box in table. The caller wipes cipher.
void LoadConfigKey(Gost89Ctx* cipher, Gost89Table* table) {
    uint8_t key[32];
    platform::WipeOnExit<decltype(key)> wipeKey(key);
    crypto::XorMd4DigestWide(key, settings::kConfigKeyText, sizeof(settings::kConfigKeyText) - 1);
    crypto::Gost89ExpandSbox(table, crypto::kBuiltinSbox);
    crypto::Gost89SetKey(key, nullptr, cipher, table);
}

void RecordDigest(uint8_t out[16], const uint8_t* record) { crypto::XorMd4Digest(out, record, kDigestOffset); }

}  // namespace

int32_t ConfigDecrypt(uint8_t record[kConfigSize], QuorContext* ctx) {
    if (record == nullptr || ctx == nullptr) return QUOR_E_CONFIG_CONTENT;
    {
        Gost89Table table;
        Gost89Ctx cipher{};
        platform::WipeOnExit<Gost89Ctx> wipeCipher(cipher);
        LoadConfigKey(&cipher, &table);
        for (uint32_t b = 0; b < kBlocks; ++b) crypto::Gost89DecryptBlock(record + 8 * b, &cipher);
    }
    uint8_t digest[16];
    platform::WipeOnExit<decltype(digest)> wipeDigest(digest);
    RecordDigest(digest, record);
    if (std::memcmp(digest, record + kDigestOffset, sizeof digest) != 0) {
        return QUOR_E_CONFIG_CONTENT;
    }
    crypto::Gost89ExpandSbox(&ctx->cipherSboxTable, record + offsetof(QuorConfig, cipherSbox));
    return QUOR_OK;
}

int32_t ConfigSave(const char* fileName, const QuorConfig* record, uint32_t memoryMode) {
    if (record == nullptr) return QUOR_E_CONFIG_CONTENT;
    uint8_t image[kConfigSize];
    platform::WipeOnExit<decltype(image)> wipeImage(image);
    std::memcpy(image, record, kConfigSize);
    RecordDigest(image + kDigestOffset, image);
    {
        Gost89Table table;
        Gost89Ctx cipher{};
        platform::WipeOnExit<Gost89Ctx> wipeCipher(cipher);
        LoadConfigKey(&cipher, &table);
        for (uint32_t b = 0; b < kBlocks; ++b) crypto::Gost89EncryptBlock(image + 8 * b, &cipher);
    }
    return WriteWholeFile(fileName, image, kConfigSize, platform::Share::Exclusive, QUOR_OBJ_CONFIG,
                          memoryMode);
}

}  // namespace quor::frame
