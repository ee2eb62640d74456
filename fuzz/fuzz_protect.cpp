// Fuzz target for what a station receives from its correspondents: a
// signature block, a temporary-key block and a certificate file. The input
// is laid over valid ones, made once by the module for a registered user
// (input byte i is exclusive-ored into byte i of the 90 + 68 + 308 bytes),
// so that an empty input takes the good paths and the mutations start from
// them. Each run restores the certificate table, opens a context, loads the
// user's key and runs: QuorCheckDat, QuorCheck and QuorCheckGet on the
// block; QuorDecrypt and QuorSendTempKey on the temporary-key block;
// QuorMail on the certificate file, under its own name or one made of four
// more input bytes. Status codes are not findings; a crash or a sanitizer report
// is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "authority/authority.h"
#include "fuzz_common.h"
#include "frame/frame.h"
#include "quor32.h"

namespace {

using namespace quor;

constexpr size_t kBlock = sizeof(SignBlock);   // 90
constexpr size_t kTempKey = 68;
constexpr size_t kCertFile = 308;
constexpr size_t kInput = kBlock + kTempKey + kCertFile;

const char kDocument[] = "order 4711: 12 crates, delivery Tuesday";

struct Fixture {
    std::string dir, config, keyFile, crtTable, inbox;
    fuzz::Snapshot tables;
    authority::Password password{};
    uint8_t user[8] = {};
    uint8_t other[8] = {};
    uint8_t valid[kInput] = {};
    char certName[13] = {};   // the name the valid certificate file was sent under
};

Fixture* g = nullptr;

using fuzz::GetFile;
using fuzz::PutFile;

int32_t OpenWithKey(QuorContext* ctx) {
    std::memset(ctx, 0, sizeof *ctx);
    int32_t s = QuorOpen(g->config.c_str(), g->dir.c_str(), ctx);
    uint8_t name[8];
    if (s == 0) s = QuorLoadSecKey(g->keyFile.c_str(), g->password.data(), name, ctx);
    return s;
}

// The directory, the user, and the valid block, temporary-key block and
// certificate file the inputs are laid over.
void Setup() {
    if (g != nullptr) return;
    g = new Fixture;
    static uint8_t cache[256 * 1024];
    QuorSetBuf(cache, sizeof cache);
    tblSetLocal(1);   // no lock waits on a hostile lock word
    g->dir = "protect";   // in memory
    g->inbox = g->dir + "/IN";
    const uint16_t today = frame::TodayPacked();
    authority::Network net(g->dir);
    const auto root = net.Root(static_cast<uint16_t>(today - 5 * 512), frame::kOpenEnd);
    const auto ca = net.NetworkAuthority(root, static_cast<uint16_t>(today - 3 * 512), frame::kOpenEnd);
    const auto other = net.User("AB000002", ca, static_cast<uint16_t>(today - 512), static_cast<uint16_t>(today + 512));
    g->password = authority::PasswordOf("fuzz");
    g->keyFile = g->dir + "/USER.KEY";
    const auto user = authority::Register(net, "AB000001", ca, root, static_cast<uint16_t>(today - 512),
                                          static_cast<uint16_t>(today + 512), g->password, g->keyFile);
    if (net.status() != 0) std::abort();
    std::memcpy(g->user, user.keyName, 8);
    std::memcpy(g->other, other.record.keyName, 8);
    g->config = net.ConfigPath();
    g->crtTable = authority::TablePath(g->dir, "CRT");

    QuorContext ctx;
    if (OpenWithKey(&ctx) != 0) std::abort();
    uint8_t* block = g->valid;
    uint8_t* tempKey = g->valid + kBlock;
    uint8_t* certFile = g->valid + kBlock + kTempKey;
    QuorCipherState state{};
    char data[16] = "sixteen bytes..";
    char name[13] = {};
    if (QuorEnsign(reinterpret_cast<SignBlock*>(block), kDocument, sizeof kDocument, g->other, g->user,
                   nullptr, &ctx) != 0 ||
        QuorCrypt(tempKey, data, sizeof data, g->user, g->user, &state, &ctx) != 0 ||
        QuorSendCrt(g->inbox.c_str(), g->user, name, &ctx) != 0) {
        std::abort();
    }
    const std::string sent = GetFile(g->inbox + "/" + name);
    if (sent.size() != kCertFile) std::abort();
    std::memcpy(certFile, sent.data(), kCertFile);
    std::memcpy(g->certName, name, sizeof name);
    platform::FileDelete((g->inbox + "/" + name).c_str());
    // The tables as they are now come back before every run: the
    // certificates mail stored, the log records of the last run go.
    char daily[13] = {}, perKey[13] = {};
    frame::LogNameDaily(daily, ctx.networkCode, ctx.stationCode, ctx.workDate);
    frame::LogNameKey(perKey, g->user, ctx.workDate);
    QuorClose(&ctx);
    g->tables.Add(g->crtTable);
    g->tables.Add(g->dir + "/" + daily);
    g->tables.Add(g->dir + "/" + perKey);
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
    Setup();
    if (size > kInput + 4) return 0;
    uint8_t bytes[kInput];
    std::memcpy(bytes, g->valid, kInput);
    for (size_t i = 0; i < size && i < kInput; ++i) bytes[i] ^= data[i];
    uint8_t* block = bytes;
    uint8_t* tempKey = bytes + kBlock;
    uint8_t* certFile = bytes + kBlock + kTempKey;

    g->tables.Restore();
    QuorContext ctx;
    if (OpenWithKey(&ctx) != 0) std::abort();

    const auto* sb = reinterpret_cast<const SignBlock*>(block);
    char text[88];
    uint8_t signer[8], owner[40];
    GostHashState hash;
    QuorCheckDat(sb, text, &ctx);
    QuorCheck(sb, kDocument, sizeof kDocument, g->other, signer, owner, &hash, &ctx);
    QuorCheckGet(sb, nullptr, signer, owner, &hash, &ctx);

    uint8_t payload[24] = "twenty-four bytes here.";
    QuorCipherState state{};
    QuorDecrypt(tempKey, payload, sizeof payload, &state, &ctx);
    QuorSendTempKey(tempKey, g->other, &ctx);
    QuorDecrypt(tempKey, payload, sizeof payload, &state, &ctx);

    // The valid file's own name, or eight hexadecimal digits from the four
    // input bytes past the objects.
    char name[13];
    if (size == kInput + 4) {
        CertName(name, data + kInput);
    } else {
        std::memcpy(name, g->certName, sizeof name);
    }
    const std::string file = g->inbox + "/" + name;
    PutFile(file, certFile, kCertFile);
    const std::string receipt = g->inbox + "/RECEIPT";
    QuorMail(file.c_str(), receipt.c_str(), &ctx);
    platform::FileDelete(file.c_str());
    platform::FileDelete(receipt.c_str());
    QuorClose(&ctx);
    return 0;
}
