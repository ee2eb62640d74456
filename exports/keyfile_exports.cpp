// Exported entry points of key files, key loading, key generation and
// certificate files: thin shims over keys/.
#include "exports/exports.h"
#include "frame/frame.h"
#include "keys/keys.h"

namespace {

using quor::frame::ContextOrDefault;

// The checks every export on an open context makes first: 200, 201 or 0.
int32_t Checked(QuorContext* ctx) { return quor::frame::ContextCheck(ctx, quor::keys::StoreOps()); }

}  // namespace

QUOR_EXPORT int32_t QUOR_CALL QuorSecKeyInfo(const char* keyFile, const uint8_t* password, KeyInfo* slot0,
                                             KeyInfo* slot1, KeyInfo* authority, QuorContext* ctx) {
    ctx = ContextOrDefault(ctx);
    if (const int32_t s = Checked(ctx); s != QUOR_OK) return s;
    return quor::keys::KeyFileInfo(keyFile, password, slot0, slot1, authority, ctx);
}

QUOR_EXPORT int32_t QUOR_CALL QuorChangePsw(const char* keyFile, const uint8_t* oldPassword,
                                            const uint8_t* newPassword, QuorContext* ctx) {
    ctx = ContextOrDefault(ctx);
    if (const int32_t s = Checked(ctx); s != QUOR_OK) return s;
    return quor::keys::KeyFileChangePassword(keyFile, oldPassword, newPassword, ctx);
}

QUOR_EXPORT int32_t QUOR_CALL QuorLoadSecKey(const char* keyFile, const uint8_t* password, uint8_t* keyName,
                                             QuorContext* ctx) {
    ctx = ContextOrDefault(ctx);
    if (const int32_t s = Checked(ctx); s != QUOR_OK) return s;
    return quor::keys::KeyLoad(keyFile, password, keyName, ctx);
}

QUOR_EXPORT int32_t QUOR_CALL QuorSecKeyFN(KeyListing* listing, QuorContext* ctx) {
    ctx = ContextOrDefault(ctx);
    if (const int32_t s = Checked(ctx); s != QUOR_OK) return s;
    if (listing == nullptr) return QUOR_E_END_OF_LIST;
    return quor::keys::LoadedKeyNext(listing, ctx);
}

QUOR_EXPORT int32_t QUOR_CALL QuorSecKeyFF(KeyListing* listing, QuorContext* ctx) {
    if (listing != nullptr) listing->position = 0;
    return QuorSecKeyFN(listing, ctx);
}

QUOR_EXPORT int32_t QUOR_CALL QuorSecKeyUpdate(QuorContext* ctx) {
    return static_cast<int32_t>(ContextOrDefault(ctx)->keyFileChanged);
}

QUOR_EXPORT int32_t QUOR_CALL QuorDaysLeft(QuorContext* ctx) { return ContextOrDefault(ctx)->daysLeft; }

QUOR_EXPORT int32_t QUOR_CALL QuorDaysLeftA(QuorContext* ctx) {
    return ContextOrDefault(ctx)->daysLeftAuthority;
}

QUOR_EXPORT int32_t QUOR_CALL KeyGenX(const char* keyFile, const char* requestDir, const char* password,
                                      uint8_t* material, QuorContext* ctx) {
    return quor::keys::KeyGenerate(keyFile, requestDir, password, material, ContextOrDefault(ctx));
}

QUOR_EXPORT int32_t QUOR_CALL KeyGen(const char* keyFile, const char* requestDir, const char* password,
                                     QuorEventCallback callback, uint32_t argument, QuorContext* ctx) {
    return quor::keys::KeyGenCollect(keyFile, requestDir, password, callback, argument,
                                     ContextOrDefault(ctx));
}

QUOR_EXPORT int32_t QUOR_CALL QuorSendCrt(const char* target, const uint8_t* keyName, char* fileName,
                                          QuorContext* ctx) {
    ctx = ContextOrDefault(ctx);
    if (const int32_t s = Checked(ctx); s != QUOR_OK) return s;
    if (keyName == nullptr) return QUOR_E_KEY_NOT_LOADED;
    return quor::keys::CrtSendFile(target, keyName, fileName, ctx);
}
