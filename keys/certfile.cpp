// Certificate files: a certificate record and a 90-byte trailer, scrambled.
// Files from an authority carry its signature over the record as trailer;
// files written here carry 90 bytes of 0xFF and stand on the record's own
// issuer block.
#include <cstring>

#include "keys/keys.h"

namespace quor::keys {

int32_t CrtCheckFile(const CrtFile& image, QuorContext* ctx) {
    if (const int32_t s = frame::ContextCheck(ctx, StoreOps()); s != QUOR_OK) return s;
    const int32_t s = SignedObjectCheckBySigner(&image, sizeof image, QUOR_OBJ_CERT_FILE, true, ctx);
    if (s != QUOR_E_CERT_NOT_FOUND) return s;
    return SignedObjectCheckBySigner(&image.record, sizeof image.record, QUOR_OBJ_CERT_FILE, true, ctx);
}

int32_t CrtSendFile(const char* target, const uint8_t keyName[8], char* fileName, QuorContext* ctx) {
    // Eight zero bytes name a free entry, not a loaded key.
    const LoadedKey* key = frame::LoadedKeyFind(keyName, ctx);
    if (key == nullptr || key->validFrom == 0) return QUOR_E_KEY_NOT_LOADED;
    const CrtRecord* record = nullptr;
    if (const int32_t s = CrtGetTrusted(key->certNo, &record, ctx); s != QUOR_OK) return s;
    CrtFile file;
    file.record = *record;
    std::memset(&file.trailer, 0xFF, sizeof file.trailer);
    frame::XorScramble(&file, sizeof file);

    char name[13];
    frame::HexDigits8(name, record->certNo);
    std::memcpy(name + 8, ".CRT", 5);
    if (fileName != nullptr) std::memcpy(fileName, name, 13);
    if (ctx->memoryMode != 0) {
        return frame::WriteWholeFile(target, &file, sizeof file, platform::Share::Exclusive,
                                     QUOR_OBJ_CERT_FILE, 1);
    }
    char path[kMaxPath];
    if (target == nullptr ||
        !KeyDirFileName(path, target, reinterpret_cast<const uint8_t*>(name), 8, ".CRT")) {
        return QUOR_OBJ_CERT_FILE + QUOR_KIND_OPEN;
    }
    return frame::WriteWholeFile(path, &file, sizeof file, platform::Share::Exclusive, QUOR_OBJ_CERT_FILE, 0);
}

}  // namespace quor::keys
