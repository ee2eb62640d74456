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

void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: quor COMMAND [ARGS...]\n"
                 "\n"
                 "commands:\n"
                 "  demo [TEXT...]   show the module version and the 128-bit XOR-MD4\n"
                 "                   digest of each TEXT (of three samples without one)\n"
                 "\n"
                 "options:\n"
                 "  --help           show this help\n");
}

bool IsHelp(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

}  // namespace

int TblCommand(int argc, char** argv);   // tools/tbl_commands.cpp

int main(int argc, char** argv) {
    if (argc < 2) {
        Usage(stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "tbl") == 0) return TblCommand(argc - 2, argv + 2);
    if (IsHelp(argv[1]) || (argc > 2 && IsHelp(argv[2]))) {
        Usage(stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "demo") == 0) return Demo(argc - 2, argv + 2);
    std::fprintf(stderr, "quor: unknown command '%s' (try quor --help)\n", argv[1]);
    return 2;
}
