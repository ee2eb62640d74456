// Writes a file in the tool's old, unauthenticated layout, for the tool's
// tests: legacy_encrypt DIR KEYFILE PASSWORD SENDER RECIPIENT IN OUT.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "legacy_container.h"
#include "quor32_text.h"

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: legacy_encrypt DIR KEYFILE PASSWORD SENDER RECIPIENT IN OUT\n");
        return 2;
    }
    static uint8_t buffer[256 * 1024];
    QuorSetBuf(buffer, sizeof buffer);
    static QuorContext ctx;
    const std::string dir = argv[1];
    uint8_t password[32];
    quor32_password(password, argv[3]);
    uint8_t name[8];
    int32_t s = QuorOpen((dir + "/QUOR.CFG").c_str(), dir.c_str(), &ctx);
    if (s == 0) s = QuorLoadSecKey(argv[2], password, name, &ctx) >= 200 ? 1 : 0;
    std::ifstream in(argv[6], std::ios::binary);
    const std::vector<uint8_t> plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> file;
    if (s == 0) {
        s = quor::test::LegacySeal(plain, reinterpret_cast<const uint8_t*>(argv[4]),
                                   {reinterpret_cast<const uint8_t*>(argv[5])}, &ctx, &file);
    }
    QuorClose(&ctx);
    if (s != 0) {
        std::fprintf(stderr, "legacy_encrypt: status %d\n", s);
        return 1;
    }
    std::ofstream out(argv[7], std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return out ? 0 : 1;
}
