// Fuzz target for key files. The input is laid over the registered user's
// key file twice. Over the stored file (scrambled, digests and all) it goes
// to QuorSecKeyInfo and QuorLoadSecKey. Over the plain image behind the
// password, written anew by the module itself, it goes to QuorSecKeyInfo,
// KeyGenX (its slot choice, versions and request), QuorChangePsw and
// QuorLoadSecKey, so that hostile slots, indexes, versions and dates behind
// the password are reached. Bytes past the first 360 are KeyGenX's
// material. The configuration and key file are buffers (the module's
// memory mode), the tables the station's, put back after every run. A
// crash or sanitizer report is a finding; status codes are not.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_station.h"
#include "keys/keys.h"

namespace {

using namespace quor;

constexpr size_t kFile = keys::kKeyFileSize;   // 360

QuorContext g_ctx;
const fuzz::Station* g_station = nullptr;
uint8_t g_config[384];
uint8_t g_stored[kFile];
keys::KeyFile g_plain;
const authority::Password kOther = authority::PasswordOf("other");

bool Open() {
    std::memset(&g_ctx, 0, sizeof g_ctx);
    g_ctx.memoryMode = 1;
    return QuorOpen(reinterpret_cast<const char*>(g_config), g_station->dir.c_str(), &g_ctx) == 0;
}

// The station's configuration and key file, taken into memory mode.
void Setup() {
    static bool ready = false;
    if (ready) return;
    ready = true;
    fuzz::Station& s = fuzz::MakeStation(nullptr);
    g_station = &s;
    const std::string config = fuzz::GetFile(s.config), stored = fuzz::GetFile(s.keyFile);
    if (config.size() != sizeof g_config || stored.size() != kFile) std::abort();
    std::memcpy(g_config, config.data(), sizeof g_config);
    std::memcpy(g_stored, stored.data(), kFile);
    if (!Open() ||
        keys::KeyFileRead(&g_plain, reinterpret_cast<const char*>(g_stored), s.password.data(), &g_ctx) != 0) {
        std::abort();
    }
    QuorClose(&g_ctx);
    g_station->tables.Restore();
}

void Use(uint8_t* file, const uint8_t* password) {
    KeyInfo s0, s1, ca;
    uint8_t name[8];
    QuorSecKeyInfo(reinterpret_cast<const char*>(file), password, &s0, &s1, &ca, &g_ctx);
    QuorLoadSecKey(reinterpret_cast<const char*>(file), password, name, &g_ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    if (size > kFile + 32) return 0;
    const uint8_t* password = g_station->password.data();
    if (!Open()) std::abort();
    uint8_t file[kFile];
    fuzz::LayOver(file, g_stored, kFile, data, size);
    Use(file, password);

    keys::KeyFile image;
    fuzz::LayOver(reinterpret_cast<uint8_t*>(&image), reinterpret_cast<const uint8_t*>(&g_plain), kFile, data,
                  size);
    const int32_t written = keys::KeyFileWrite(image, reinterpret_cast<const char*>(file), password, &g_ctx);
    platform::Wipe(&image, sizeof image);
    if (written != 0) {
        QuorClose(&g_ctx);
        g_station->tables.Restore();
        return 0;
    }
    Use(file, password);
    uint8_t request[174];
    uint8_t material[32] = {};
    if (size > kFile) std::memcpy(material, data + kFile, size - kFile);
    KeyGenX(reinterpret_cast<const char*>(file), reinterpret_cast<const char*>(request), "fuzz", material, &g_ctx);
    QuorChangePsw(reinterpret_cast<const char*>(file), password, kOther.data(), &g_ctx);
    Use(file, kOther.data());
    QuorClose(&g_ctx);
    g_station->tables.Restore();
    return 0;
}
