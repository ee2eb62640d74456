// Fuzz target for what a station receives from its correspondents: a
// signature block, a temporary-key block and a certificate file. The input
// is laid over valid ones, made once by the module for a registered user
// (input byte i is exclusive-ored into byte i of the 90 + 68 + 308 bytes),
// so that an empty input takes the good paths and the mutations start from
// them. Each run opens a context, loads the user's key and runs: QuorCheckDat, QuorCheck and QuorCheckGet on the
// block; QuorDecrypt and QuorSendTempKey on the temporary-key block;
// QuorMail on the certificate file, under its own name or one made of four
// more input bytes; then the station's files are put back. Status codes
// are not findings; a crash or a sanitizer report is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_station.h"

namespace {

using namespace quor;

constexpr size_t kBlock = sizeof(SignBlock);   // 90
constexpr size_t kTempKey = 68;
constexpr size_t kCertFile = 308;
constexpr size_t kInput = kBlock + kTempKey + kCertFile;

const char kDocument[] = "order 4711: 12 crates, delivery Tuesday";
const std::string kInbox = "station/IN";

uint8_t g_valid[kInput];
char g_certName[13];   // the name the valid certificate file was sent under

// The valid block (from the user to the correspondent), temporary-key
// block (to the user) and certificate file (the user's) the inputs are
// laid over.
void MakeObjects(fuzz::Station& s, QuorContext* ctx) {
    uint8_t* block = g_valid;
    uint8_t* tempKey = g_valid + kBlock;
    uint8_t* certFile = g_valid + kBlock + kTempKey;
    QuorCipherState state{};
    char data[16] = "sixteen bytes..";
    if (QuorEnsign(reinterpret_cast<SignBlock*>(block), kDocument, sizeof kDocument, s.other.record.keyName,
                   s.user.keyName, nullptr, ctx) != 0 ||
        QuorCrypt(tempKey, data, sizeof data, s.user.keyName, s.user.keyName, &state, ctx) != 0 ||
        QuorSendCrt(kInbox.c_str(), s.user.keyName, g_certName, ctx) != 0) {
        std::abort();
    }
    const std::string sent = fuzz::GetFile(kInbox + "/" + g_certName);
    if (sent.size() != kCertFile) std::abort();
    std::memcpy(certFile, sent.data(), kCertFile);
    platform::FileDelete((kInbox + "/" + g_certName).c_str());
}

// Eight hexadecimal digits from four input bytes (mostly a valid name).
void CertName(char out[13], const uint8_t* bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 4; ++i) {
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 15];
    }
    std::memcpy(out + 8, ".CRT", 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Station& g = fuzz::MakeStation(MakeObjects);
    if (size > kInput + 4) return 0;
    uint8_t bytes[kInput];
    fuzz::LayOver(bytes, g_valid, kInput, data, size);
    uint8_t* block = bytes;
    uint8_t* tempKey = bytes + kBlock;
    uint8_t* certFile = bytes + kBlock + kTempKey;

    QuorContext ctx;
    if (fuzz::OpenStation(g, &ctx) != 0) std::abort();

    const auto* sb = reinterpret_cast<const SignBlock*>(block);
    char text[88];
    uint8_t signer[8], owner[40];
    GostHashState hash;
    QuorCheckDat(sb, text, &ctx);
    QuorCheck(sb, kDocument, sizeof kDocument, g.other.record.keyName, signer, owner, &hash, &ctx);
    QuorCheckGet(sb, nullptr, signer, owner, &hash, &ctx);

    uint8_t payload[24] = "twenty-four bytes here.";
    QuorCipherState state{};
    QuorDecrypt(tempKey, payload, sizeof payload, &state, &ctx);
    QuorSendTempKey(tempKey, g.other.record.keyName, &ctx);
    QuorDecrypt(tempKey, payload, sizeof payload, &state, &ctx);

    // The valid file's own name, or eight hexadecimal digits from the four
    // input bytes past the objects.
    char name[13];
    if (size == kInput + 4) {
        CertName(name, data + kInput);
    } else {
        std::memcpy(name, g_certName, sizeof name);
    }
    const std::string file = kInbox + "/" + name;
    fuzz::PutFile(file, certFile, kCertFile);
    const std::string receipt = kInbox + "/RECEIPT";
    QuorMail(file.c_str(), receipt.c_str(), &ctx);
    platform::FileDelete(file.c_str());
    platform::FileDelete(receipt.c_str());
    QuorClose(&ctx);
    g.tables.Restore();
    return 0;
}
