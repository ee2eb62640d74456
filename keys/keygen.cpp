// Key generation: a new secret key goes into the free slot of the key file
// as a pending key (or the pending key of the highest version is kept), the
// key file is written back, and a certificate request signed with the
// request key slot is written for the authority.
//
// The caller's material is never the key by itself: event timings are
// guessable (a steady callback yields 0, 2, 4, ...). The key is the
// material plus a secret drawn uniformly from the random generator, modulo
// q, so it is uniform whatever the material was.
#include <cstring>

#include "crypto/crypto.h"
#include "keys/keys.h"
#include "quor32_text.h"

namespace quor::keys {

namespace {

using platform::WipeOnExit;

constexpr uint32_t kSamples = 32;

// secret = (material mod q + r) mod q with r uniform in [1, q-1]; false
// when the parameters yield no r.
bool NewSecret(uint8_t secret[32], const uint8_t* material, const QuorContext* ctx) {
    const Gost94Params* gp = &ctx->signParams;
    uint32_t wide[16] = {};
    WipeOnExit<decltype(wide)> wipeWide(wide);
    uint32_t m[8];
    WipeOnExit<decltype(m)> wipeM(m);
    uint8_t r[32];
    WipeOnExit<decltype(r)> wipeR(r);
    uint32_t rw[8];
    WipeOnExit<decltype(rw)> wipeRw(rw);
    uint32_t x[8];
    WipeOnExit<decltype(x)> wipeX(x);

    if (material != nullptr) std::memcpy(wide, material, 32);
    crypto::BnReduceSecret(m, wide, gp->q, 8);
    if (!crypto::Gost94RandomSecret(r, gp)) return false;
    std::memcpy(rw, r, 32);
    crypto::BnZero(wide, 16);
    crypto::BnCopy(wide, m, 8);
    wide[8] = crypto::BnAdd(wide, rw, 8);
    crypto::BnReduceSecret(x, wide, gp->q, 8);
    std::memcpy(secret, x, 32);
    return true;
}

// The slot the new key goes to: the one not chosen for use today, or the
// one the current index does not name when neither is usable.
uint32_t TargetSlot(const KeyFile& image) {
    const int32_t chosen = KeySlotChoose(image, frame::TodayPacked());
    if (chosen == 0) return 1;
    if (chosen == 1) return 0;
    return image.currentSlot == 0 ? 1 : 0;
}

uint32_t HighestVersion(const KeyFile& image) {
    uint32_t m = image.slots[0].version;
    if (image.slots[1].version > m) m = image.slots[1].version;
    if (image.requestSlot.version > m) m = image.requestSlot.version;
    return m;
}

struct Generation {
    KeyFile image;
    CertRequest request;
    uint8_t password[32];
    bool read = false;
};

int32_t MakeRequest(Generation& g, KeySlot& target, QuorContext* ctx) {
    CertRequest& req = g.request;
    std::memset(&req, 0, sizeof req);
    std::memcpy(req.keyName, g.image.keyName, 8);
    req.keyVersion = target.version;
    // The slot's secret key is normalised here, before the file is written.
    crypto::Gost94PublicKey(target.secretKey, req.publicKey, &ctx->signParams);
    GostHashState hash;
    WipeOnExit<GostHashState> wipeHash(hash);
    crypto::GostHashStart(ctx->hashStartVector, &ctx->hashSboxTable, &hash);
    crypto::GostHashUpdate(&req, offsetof(CertRequest, block), &hash);
    uint8_t addressee[8];
    AuthorityName(addressee, ctx->networkCode);
    const KeySlot& signer = g.image.requestSlot;
    return SignBlockMake(&req.block, signer.validTo, signer.certNo, addressee, signer.secretKey, hash, ctx);
}

int32_t GenerateSteps(Generation& g, const char* path, const char* requestDir, const uint8_t* material,
                      QuorContext* ctx) {
    KeyFile& image = g.image;
    if (const int32_t s = KeyFileRead(&image, path, g.password, ctx); s != QUOR_OK) return s;
    g.read = true;
    if (!crypto::RngReady()) return QUOR_E_NO_RANDOM;

    // The request's file is made before the key file changes: a request
    // folder that is missing, no folder or not writable is refused while
    // the key file is still as it was.
    char requestName[kMaxPath];
    const char* requestTarget = requestDir;
    if (requestDir == nullptr) return QUOR_OBJ_REQUEST + QUOR_KIND_OPEN;
    if (ctx->memoryMode == 0) {
        if (!KeyDirFileName(requestName, requestDir, image.keyName, 8, ".REQ")) return QUOR_OBJ_REQUEST + QUOR_KIND_OPEN;
        requestTarget = requestName;
    }
    frame::Replacement request;
    if (const int32_t s = request.Begin(requestTarget, platform::Share::Exclusive, QUOR_OBJ_REQUEST, ctx->memoryMode);
        s != QUOR_OK) {
        return s;
    }

    KeySlot& target = image.slots[TargetSlot(image)];
    const uint32_t highest = HighestVersion(image);
    if (target.certNo != 0 || target.version != highest || target.version == 0) {
        // Version one above all: a file already at the last version has no
        // next one (it would read as an empty slot).
        if (highest == 0xFFFFFFFFu) return QUOR_OBJ_KEY_FILE + QUOR_KIND_CONTENT;
        platform::Wipe(&target, sizeof target);
        if (!NewSecret(target.secretKey, material, ctx)) return QUOR_E_CONFIG_CONTENT;
        target.version = highest + 1;
    }
    if (const int32_t s = MakeRequest(g, target, ctx); s != QUOR_OK) return s;
    if (const int32_t s = KeyFileWrite(image, path, g.password, ctx); s != QUOR_OK) return s;
    return request.Commit(&g.request, sizeof g.request);
}

}  // namespace

int32_t KeyGenerate(const char* path, const char* requestDir, const char* password,
                    uint8_t material[32], QuorContext* ctx) {
    Generation g;
    WipeOnExit<Generation> wipe(g);
    quor32_password(g.password, password);
    // The key file is held from its read to its replace.
    KeyFileLock lock;
    int32_t result = lock.Take(path, ctx) == KeyFileLock::Result::Held
                         ? GenerateSteps(g, path, requestDir, material, ctx)
                         : kKeyFileBusy;
    lock.Release();
    if (frame::LogWrite(QUOR_EVENT_KEY_GENERATED, static_cast<uint16_t>(result),
                        g.read ? g.image.keyName : nullptr, nullptr, 0, 0, 0, ctx) != 0) {
        result = QUOR_E_LOG_WRITE;
    }
    if (material != nullptr) platform::Wipe(material, kSamples);
    return result;
}

int32_t KeyGenCollect(const char* path, const char* requestDir, const char* password,
                      QuorEventCallback callback, uint32_t argument, QuorContext* ctx) {
    if (callback == nullptr) return -1;
    uint8_t samples[kSamples];
    WipeOnExit<decltype(samples)> wipe(samples);
    uint8_t counter = 0;
    for (uint32_t count = 0; count < kSamples; ++counter) {
        const int32_t event = callback(argument);
        if (event == -1) return -1;
        if (event != 0) samples[count++] = counter;
    }
    return KeyGenerate(path, requestDir, password, samples, ctx);
}

}  // namespace quor::keys
