// quor: the command-line tool over the QUOR32 module.
#include <cstdio>
#include <cstring>

#include "quor32.h"

namespace {

void PrintHex(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) std::printf("%02x", p[i]);
}

int Demo(int argc, char** argv) {
    std::printf("QUOR32 module version %d\n", static_cast<int>(QuorGetVer()));
    const char* fallback[] = {"", "abc", "message digest"};
    int count = argc > 0 ? argc : 3;
    for (int i = 0; i < count; ++i) {
        const char* text = argc > 0 ? argv[i] : fallback[i];
        uint8_t digest[16];
        QuorHash(digest, text, static_cast<uint32_t>(std::strlen(text)));
        std::printf("XOR-MD4(\"%s\") = ", text);
        PrintHex(digest, sizeof digest);
        std::printf("\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        std::printf("usage: quor demo [TEXT...]\n");
        return argc < 2 ? 2 : 0;
    }
    if (std::strcmp(argv[1], "demo") == 0) return Demo(argc - 2, argv + 2);
    std::fprintf(stderr, "quor: unknown command '%s' (try quor --help)\n", argv[1]);
    return 2;
}
