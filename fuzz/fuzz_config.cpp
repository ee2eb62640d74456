// Fuzz target for the configuration file. The input is laid over the
// station's configuration twice: over the stored file (encrypted, with its
// digest) for the decryption and checks of QuorOpen, and over the plain
// 384-byte record, which is saved with the module's own encryption so that
// hostile domain parameters, S-boxes, codes, file keys and periods pass the
// digest and reach the rest of QuorOpen: the parameter checks, the tables
// under the record's file keys, the log name from its codes, the anchors.
// Where a context opens, the user's key is loaded and a document is signed
// and checked under those parameters. Status codes are not findings; a
// crash or a sanitizer report is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_station.h"

namespace {

using namespace quor;

constexpr size_t kConfig = sizeof(QuorConfig);   // 384

uint8_t g_stored[kConfig];
QuorConfig g_plain;

void KeepConfig(fuzz::Station& s, QuorContext* ctx) {
    const std::string stored = fuzz::GetFile(s.config);
    if (stored.size() != kConfig || QuorGetCurCfg(&g_plain, ctx) != 0) std::abort();
    std::memcpy(g_stored, stored.data(), kConfig);
}

void Use(const fuzz::Station& s) {
    QuorContext ctx;
    if (fuzz::OpenStation(s, &ctx, false) != 0) return;
    QuorConfig cfg;
    QuorGetCurCfg(&cfg, &ctx);
    uint8_t name[8];
    if (QuorLoadSecKey(s.keyFile.c_str(), s.password.data(), name, &ctx) == 0) {
        static const char kDocument[] = "configuration under test";
        SignBlock block;
        uint8_t signer[8], owner[40];
        GostHashState hash;
        if (QuorEnsign(&block, kDocument, sizeof kDocument, nullptr, name, nullptr, &ctx) == 0)
            QuorCheck(&block, kDocument, sizeof kDocument, nullptr, signer, owner, &hash, &ctx);
    }
    QuorClose(&ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Station& s = fuzz::MakeStation(KeepConfig);
    if (size > kConfig) return 0;
    uint8_t bytes[kConfig];
    fuzz::LayOver(bytes, g_stored, kConfig, data, size);
    fuzz::PutFile(s.config, bytes, kConfig);
    Use(s);

    s.tables.Restore();
    QuorConfig plain;
    fuzz::LayOver(reinterpret_cast<uint8_t*>(&plain), reinterpret_cast<const uint8_t*>(&g_plain), kConfig,
                  data, size);
    if (frame::ConfigSave(s.config.c_str(), &plain, 0) == 0) Use(s);
    s.tables.Restore();
    return 0;
}
