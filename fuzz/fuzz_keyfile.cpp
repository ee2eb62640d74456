// Fuzz target for key files: the input is taken twice. As it stands, it is
// a stored key file (scrambled, digests and all) for QuorSecKeyInfo and
// QuorLoadSecKey. Then its first 360 bytes are taken as a plain image with
// the station's identity, written under a known password by the module
// itself, and the result goes through QuorSecKeyInfo, KeyGenX (its slot
// choice, versions and request), QuorChangePsw and QuorLoadSecKey, so the
// hostile slots, indexes, versions and dates behind the password are
// reached. Everything runs in memory mode on a context without tables in
// read-only mode. A crash or sanitizer report is a finding; status codes
// are not.
#include <cstdint>
#include <cstring>

#include "crypto/crypto.h"
#include "frame/frame.h"
#include "keys/keys.h"
#include "quor32.h"

namespace {

using namespace quor;

// The GOST R 34.10-94 test parameter set, most significant digit first.
constexpr char kP[] =
    "EE8172AE8996608FB69359B89EB82A69854510E2977A4D63BC97322CE5DC3386"
    "EA0A12B343E9190F23177539845839786BB0C345D165976EF2195EC9B1C379E3";
constexpr char kQ[] = "98915E7EC8265EDFCDA31E88F24809DDB064BDC7285DD50D7289F0AC6F49DD2D";
constexpr char kA[] =
    "9E96031500C8774A869582D4AFDE2127AFAD2538B4B6270A6F7C8837B50D50F2"
    "06755984A49E509304D648BE2AB5AAB18EBE2CD46AC3D8495B142AA6CE23E21C";

int Nibble(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

// A hexadecimal number as n little-endian bytes.
void FromHex(uint8_t* out, size_t n, const char* hex) {
    const size_t digits = std::strlen(hex);
    for (size_t i = 0; i < n; ++i) {
        const size_t at = digits - 2 * (i + 1);
        out[i] = static_cast<uint8_t>(Nibble(hex[at]) << 4 | Nibble(hex[at + 1]));
    }
}

QuorContext g_ctx;
uint8_t g_cache[65536];
uint8_t g_config[384];
const uint8_t kPassword[32] = {'f', 'u', 'z', 'z', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                               ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
const uint8_t kOther[32] = {'o', 't', 'h', 'e', 'r', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                            ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

void Setup() {
    static bool ready = false;
    if (ready) return;
    ready = true;
    QuorSetBuf(g_cache, sizeof g_cache);
    QuorSetRO(1);   // no log, no tables written
    QuorConfig cfg{};
    FromHex(cfg.p, 64, kP);
    FromHex(cfg.q, 32, kQ);
    FromHex(cfg.a, 64, kA);
    std::memcpy(cfg.cipherSbox, crypto::kBuiltinSbox, 64);
    std::memcpy(cfg.hashSbox, crypto::kBuiltinSbox, 64);
    cfg.networkId = 0x2A51F00D;
    std::memcpy(cfg.networkCode, "AB", 2);
    std::memcpy(cfg.stationCode, "7 1 ", 4);
    cfg.signatureDays = 30;
    cfg.retentionDays = 90;
    cfg.warningDays = 14;
    frame::ConfigSave(reinterpret_cast<const char*>(g_config), &cfg, 1);
    g_ctx.noDatabases = 1;
    g_ctx.memoryMode = 1;
    QuorOpen(reinterpret_cast<const char*>(g_config), "", &g_ctx);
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
    if (g_ctx.workDate == 0) return 0;
    uint8_t file[360] = {};
    std::memcpy(file, data, size < sizeof file ? size : sizeof file);
    Use(file, kPassword);

    keys::KeyFile image;
    std::memcpy(&image, file, sizeof image);
    image.networkId = g_ctx.networkId;
    std::memcpy(image.networkCode, g_ctx.networkCode, 2);
    std::memcpy(image.stationCode, g_ctx.stationCode, 4);
    if (keys::KeyFileWrite(image, reinterpret_cast<const char*>(file), kPassword, &g_ctx) != 0) return 0;
    Use(file, kPassword);
    uint8_t request[174];
    uint8_t material[32] = {};
    if (size > sizeof file) std::memcpy(material, data + sizeof file, size - sizeof file < 32 ? size - sizeof file : 32);
    KeyGenX(reinterpret_cast<const char*>(file), reinterpret_cast<const char*>(request), "fuzz", material, &g_ctx);
    QuorChangePsw(reinterpret_cast<const char*>(file), kPassword, kOther, &g_ctx);
    Use(file, kOther);
    return 0;
}
