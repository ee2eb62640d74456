// Certificate mail: an arriving certificate file is checked and stored,
// the event is logged, and a receipt states the outcome. The receipt's
// hash starts from a vector only a holder of the same configuration can
// compute, which ties the receipt to the receiving installation.
#include <cstring>

#include "crypto/crypto.h"
#include "keys/keys.h"
#include "protect/protect.h"

namespace quor::protect {

namespace {

constexpr int32_t kCertRejected = QUOR_STATUS(QUOR_OBJ_CERT_FILE, QUOR_KIND_CONTENT);   // 20687
constexpr int32_t kCertOpen = QUOR_STATUS(QUOR_OBJ_CERT_FILE, QUOR_KIND_OPEN);          // 4303

// "Квитанция" (receipt) in code page 866.
constexpr uint8_t kReceiptWord[9] = {0x8A, 0xA2, 0xA8, 0xE2, 0xA0, 0xAD, 0xE6, 0xA8, 0xEF};

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
uint32_t HexValue(char c) {
    if (c <= '9') return static_cast<uint32_t>(c - '0');
    return static_cast<uint32_t>((c | 0x20) - 'a' + 10);
}

// The certificate number a file name begins with: eight hexadecimal digits
// at the start of its base name.
bool NumberFromName(const char* path, uint32_t* number) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (platform::IsPathSeparator(*p)) base = p + 1;
    }
    uint32_t value = 0;
    for (int i = 0; i < 8; ++i) {
        if (!IsHexDigit(base[i])) return false;
        value = value << 4 | HexValue(base[i]);
    }
    *number = value;
    return true;
}

// The two-line XOR-MD4 digest of the installation's identity and file keys.
void ReceiptStartVector(uint8_t out[32], const QuorContext* ctx) {
    crypto::XorMd4State st;
    platform::WipeOnExit<crypto::XorMd4State> wipe(st);
    crypto::XorMd4InitWide(&st);
    crypto::XorMd4Update(&ctx->networkId, 4, &st);
    crypto::XorMd4Update(ctx->networkCode, 2, &st);
    crypto::XorMd4Update(ctx->stationCode, 4, &st);
    crypto::XorMd4Update(ctx->crtFileKey, 8, &st);
    crypto::XorMd4Update(ctx->spareFileKey, 8, &st);
    crypto::XorMd4Update(ctx->skaFileKey, 8, &st);
    crypto::XorMd4Final(out, &st);
}

void BuildReceipt(ReceiptRecord* r, const keys::CrtFile& image, uint32_t certNo, int32_t status,
                  QuorContext* ctx) {
    std::memset(r, ' ', sizeof *r);
    std::memcpy(r->word, kReceiptWord, sizeof kReceiptWord);
    std::memcpy(r->keyName, image.record.keyName, 8);
    frame::HexDigits8(r->certText, certNo);
    r->lineEnd[0] = '\r';
    r->lineEnd[1] = '\n';
    r->lineEnd[2] = '\0';
    r->certNo = certNo;
    r->networkId = ctx->networkId;
    std::memcpy(r->networkCode, ctx->networkCode, 2);
    std::memcpy(r->stationCode, ctx->stationCode, 4);
    r->status = static_cast<uint16_t>(status);

    uint8_t start[32];
    platform::WipeOnExit<decltype(start)> wipeStart(start);
    GostHashState st;
    platform::WipeOnExit<GostHashState> wipeState(st);
    ReceiptStartVector(start, ctx);
    crypto::GostHashStart(start, &ctx->hashSboxTable, &st);
    crypto::GostHashUpdate(r, kReceiptHashed, &st);
    crypto::GostHashFinish(r->hash, &st);
}

}  // namespace

int32_t MailAccept(const char* certFile, keys::CrtFile* image, platform::OpenError* why,
                   QuorContext* ctx) {
    const int32_t read = frame::ReadWholeFile(certFile, image, sizeof *image, platform::Share::Exclusive,
                                              QUOR_OBJ_CERT_FILE, ctx->memoryMode, why);
    if (read != QUOR_OK) {
        // Nothing of a file that could not be read goes into the receipt.
        std::memset(image, ' ', sizeof *image);
        return read;
    }
    frame::XorScramble(image, sizeof *image);
    if (keys::CrtCheckFile(*image, ctx) != QUOR_OK) return kCertRejected;
    const int32_t stored = keys::CrtStoreReceived(image->record, ctx);
    if (stored == QUOR_OK) return QUOR_OK;
    return stored == TBL_E_DUPLICATE ? kCertRejected : QUOR_E_CRT_TABLE;
}

int32_t Mail(const char* certFile, const char* receiptFile, QuorContext* ctx) {
    if (const int32_t s = frame::ContextCheck(ctx, keys::StoreOps()); s != QUOR_OK) return s;
    uint32_t certNo = 0;
    if (ctx->memoryMode == 0 && (certFile == nullptr || !NumberFromName(certFile, &certNo)))
        return kCertRejected;

    // The receipt's file is made before the certificate is taken in: a
    // receipt that cannot be created refuses the call while nothing is
    // stored or logged yet.
    frame::Replacement receiptWrite;
    if (const int32_t s = receiptWrite.Begin(receiptFile, platform::Share::Exclusive, QUOR_OBJ_RECEIPT,
                                             ctx->memoryMode);
        s != QUOR_OK) {
        return s;
    }

    keys::CrtFile image;
    platform::WipeOnExit<keys::CrtFile> wipeImage(image);
    std::memset(&image, ' ', sizeof image);
    platform::OpenError why = platform::OpenError::None;
    const int32_t status = MailAccept(certFile, &image, &why, ctx);
    // Held by its writer: still being delivered; a later call takes it in.
    if (status == kCertOpen && why == platform::OpenError::InUse) return QUOR_OK;
    if (ctx->memoryMode != 0) certNo = image.record.certNo;

    ReceiptRecord receipt;
    platform::WipeOnExit<ReceiptRecord> wipeReceipt(receipt);
    BuildReceipt(&receipt, image, certNo, status, ctx);
    if (frame::LogWrite(QUOR_EVENT_CERT_RECEIVED, static_cast<uint16_t>(status), image.record.keyName, nullptr,
                        image.record.certNo, 0, image.record.withdrawn, ctx) != 0) {
        return QUOR_E_LOG_WRITE;
    }
    const int32_t written = receiptWrite.Commit(&receipt, sizeof receipt);
    return written != QUOR_OK ? written : status;
}

}  // namespace quor::protect
