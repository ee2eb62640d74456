// Registration of users (their first key file) and certification of their
// certificate requests. The files are written with the module's own key
// file and signature code, under a context that holds only what those need
// (identity, S-box tables, start vector, parameters).
#include <cstring>
#include <memory>

#include "authority/authority.h"
#include "crypto/crypto.h"
#include "frame/frame.h"
#include "keys/keys.h"
#include "platform/platform.h"
#include "quor32_text.h"

namespace quor::authority {

namespace {

// Reads a file that must hold exactly n bytes, through the platform layer
// as the module reads its files (so that the fuzz build's files in memory
// serve the authority side too).
bool ReadExactly(const std::string& path, void* out, uint32_t n) {
    platform::FileId f = 0;
    if (platform::FileOpen(path.c_str(), platform::Access::Read, platform::Share::Shared, &f) !=
        platform::OpenError::None) {
        return false;
    }
    uint32_t length = 0;
    const bool ok = platform::FileLength(f, &length) && length == n &&
                    platform::FileReadAt(f, 0, out, n) == static_cast<int32_t>(n);
    platform::FileClose(f);
    return ok;
}

std::unique_ptr<QuorContext> FileContext(const Network& net) {
    auto ctx = std::make_unique<QuorContext>();
    std::memset(ctx.get(), 0, sizeof(QuorContext));
    const QuorConfig& cfg = net.Config();
    ctx->networkId = cfg.networkId;
    std::memcpy(ctx->networkCode, cfg.networkCode, 2);
    std::memcpy(ctx->stationCode, cfg.stationCode, 4);
    std::memcpy(ctx->hashStartVector, cfg.hashStartVector, 32);
    crypto::Gost89ExpandSbox(&ctx->cipherSboxTable, cfg.cipherSbox);
    crypto::Gost89ExpandSbox(&ctx->hashSboxTable, cfg.hashSbox);
    crypto::Gost94PrepareParams(cfg.p, cfg.q, cfg.a, &ctx->signParams);
    ctx->signatureDays = cfg.signatureDays;
    ctx->workDate = frame::TodayPacked();
    return ctx;
}

void SlotOf(keys::KeySlot* slot, const Issued& cert) {
    slot->validFrom = cert.record.validFrom;
    slot->validTo = cert.record.validTo;
    slot->certNo = cert.record.certNo;
    slot->version = cert.record.keyVersion;
    std::memcpy(slot->secretKey, cert.key.secret, 32);
}

// A certificate file's base name: the number in eight hexadecimal digits.
std::string HexName(uint32_t certNo) {
    char name[9] = {};
    frame::HexDigits8(name, certNo);
    return name;
}

static_assert(sizeof(keys::CertRequest) == kRequestBytes);
constexpr int32_t kRequestRefused = QUOR_OBJ_REQUEST + QUOR_KIND_CONTENT;

int32_t CheckRequest(const Network& net, const keys::CertRequest& req, const Issued& ca,
                     QuorContext* ctx) {
    CrtRecord signer;
    if (net.Lookup(req.block.signerCertNo, &signer) != 0) return QUOR_E_CERT_NOT_FOUND;
    uint8_t authority[8];
    keys::AuthorityName(authority, ctx->networkCode);
    if (std::memcmp(signer.keyName, req.keyName, 8) != 0 || signer.issuer.signerCertNo != ca.record.certNo ||
        frame::TodayPacked() >= signer.withdrawn || std::memcmp(req.block.addressee, authority, 8) != 0) {
        return kRequestRefused;
    }
    return keys::SignedObjectCheck(&req, sizeof req, QUOR_OBJ_REQUEST, signer.publicKey, ctx);
}

// A key file image of the network: its identity, the authority and root
// anchors, the key name, slot 0 current; the slots are the caller's.
keys::KeyFile FirstImage(const Network& net, const Issued& ca, const Issued& root, const uint8_t keyName[8]) {
    keys::KeyFile image{};
    const QuorConfig& cfg = net.Config();
    image.networkId = cfg.networkId;
    image.authorityFrom = ca.record.validFrom;
    image.authorityTo = ca.record.validTo;
    image.authorityCertNo = ca.record.certNo;
    image.rootCertNo = root.record.certNo;
    std::memcpy(image.authorityPublicKey, ca.record.publicKey, 64);
    std::memcpy(image.rootPublicKey, root.record.publicKey, 64);
    std::memcpy(image.keyName, keyName, 8);
    std::memcpy(image.networkCode, cfg.networkCode, 2);
    std::memcpy(image.stationCode, cfg.stationCode, 4);
    image.currentSlot = 0;
    return image;
}

}  // namespace

Password PasswordOf(const char* text) {
    Password p;
    quor32_password(p.data(), text);
    return p;
}

Registered Register(Network& net, const char* name, const Issued& ca, const Issued& root, uint16_t from,
                    uint16_t to, const Password& password, const std::string& path) {
    Registered reg{};
    reg.keyFile = path;
    std::memcpy(reg.keyName, name, 8);
    reg.key = net.Issue(reg.keyName, &ca, from, to, 1);
    reg.requestKey = net.Issue(reg.keyName, &ca, from, frame::kOpenEnd, 0);
    crypto::RngRandom(reg.archiveKey, 16);

    keys::KeyFile image = FirstImage(net, ca, root, reg.keyName);
    SlotOf(&image.slots[0], reg.key);
    SlotOf(&image.requestSlot, reg.requestKey);
    image.certFlag = reg.key.record.ownerText[sizeof reg.key.record.ownerText - 1];
    std::memcpy(image.archiveKey, reg.archiveKey, 32);

    auto ctx = FileContext(net);
    const int32_t s = keys::KeyFileWrite(image, path.c_str(), password.data(), ctx.get());
    platform::Wipe(&image, sizeof image);
    if (s != 0) reg.keyFile.clear();
    return reg;
}

Certified Certify(Network& net, const std::string& requestPath, const Issued& ca, uint16_t from,
                  uint16_t to, const std::string& outDir, bool store) {
    Certified out;
    keys::CertRequest req{};
    if (!ReadExactly(requestPath, &req, sizeof req)) {
        out.status = QUOR_OBJ_REQUEST + QUOR_KIND_OPEN;
        return out;
    }
    auto ctx = FileContext(net);
    if ((out.status = CheckRequest(net, req, ca, ctx.get())) != 0) return out;

    CrtRecord& r = out.cert.record;
    r = net.Certificate(req.keyName, req.publicKey, req.keyVersion, from, to, kNotWithdrawn, ca.record.certNo,
                        ca.key);
    std::memcpy(out.cert.key.publicKey, req.publicKey, sizeof out.cert.key.publicKey);
    if (store && (out.status = net.Store(r)) != 0) return out;
    out.file = WriteCertificateFile(net, r, ca, outDir, &out.status);
    return out;
}

std::string WriteCertificateFile(const Network& net, const CrtRecord& record, const Issued& ca,
                                 const std::string& outDir, int32_t* status) {
    auto ctx = FileContext(net);
    // The authority's signature over the record travels as the trailer.
    keys::CrtFile file{};
    file.record = record;
    GostHashState hash;
    crypto::GostHashStart(ctx->hashStartVector, &ctx->hashSboxTable, &hash);
    crypto::GostHashUpdate(&file.record, sizeof file.record, &hash);
    keys::SignBlockMake(&file.trailer, ca.record.validTo, ca.record.certNo, nullptr, ca.key.secret, hash,
                        ctx.get());
    frame::XorScramble(&file, sizeof file);
    char name[frame::kNameBuffer];
    if (!frame::DirectoryFileName(name, outDir.c_str(), HexName(record.certNo).c_str(), ".CRT")) {
        *status = QUOR_OBJ_CERT_FILE + QUOR_KIND_NAME;
        return {};
    }
    const std::string path = name;
    *status = frame::WriteWholeFile(path.c_str(), &file, sizeof file, platform::Share::Exclusive,
                                    QUOR_OBJ_CERT_FILE, 0);
    return *status == 0 ? path : std::string();
}

int32_t SaveAuthorityKey(const Network& net, const Issued& ca, const Issued& root, const Password& password,
                         const std::string& path) {
    keys::KeyFile image = FirstImage(net, ca, root, ca.record.keyName);
    SlotOf(&image.slots[0], ca);
    auto ctx = FileContext(net);
    const int32_t s = keys::KeyFileWrite(image, path.c_str(), password.data(), ctx.get());
    platform::Wipe(&image, sizeof image);
    return s;
}

int32_t LoadAuthorityKey(Network& net, const std::string& path, const Password& password, Issued* ca,
                         Issued* root) {
    keys::KeyFile image{};
    auto ctx = FileContext(net);
    int32_t s = keys::KeyFileRead(&image, path.c_str(), password.data(), ctx.get());
    if (s == 0) s = net.Lookup(image.slots[0].certNo, &ca->record);
    if (s == 0) s = net.Lookup(image.rootCertNo, &root->record);
    if (s == 0) {
        std::memcpy(ca->key.secret, image.slots[0].secretKey, 32);
        std::memcpy(ca->key.publicKey, ca->record.publicKey, 64);
        std::memcpy(root->key.publicKey, root->record.publicKey, 64);
        net.Adopt(*ca);
    }
    platform::Wipe(&image, sizeof image);
    return s;
}

std::string ReadCertificateFile(const std::string& path) {
    std::string bytes(sizeof(keys::CrtFile), '\0');
    if (!ReadExactly(path, bytes.data(), static_cast<uint32_t>(bytes.size()))) return {};
    frame::XorScramble(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

}  // namespace quor::authority
