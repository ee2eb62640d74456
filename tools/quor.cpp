// quor: the command-line tool over the QUOR32 module.
#include <cstdio>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "quor32.h"
#include "quor_settings.h"

namespace {

void PrintHex(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) std::printf("%02x", p[i]);
}

// One record of the demo table: a unique number and a name that may repeat.
struct DemoRecord {
    uint32_t number;
    char name[12];
};

TblDef DemoDefinition() {
    TblDef def{};
    def.recordLength = sizeof(DemoRecord);
    def.keyCount = 2;
    def.keys[0].segmentCount = 1;   // by number: little-endian, so reversed
    def.keys[0].segments[0] = {0, 4, 1};
    def.keys[1].segmentCount = 1;   // by name, duplicates allowed
    def.keys[1].duplicates = 1;
    def.keys[1].segments[0] = {4, 12, 0};
    return def;
}

// A fresh private folder for the demo's files.
bool MakeDemoDir(char* dir, size_t size) {
#if defined(_WIN32)
    std::snprintf(dir, size, "quor-demo-XXXXXX");
    return _mktemp_s(dir, size) == 0 && _mkdir(dir) == 0;
#else
    std::snprintf(dir, size, "/tmp/quor-demo-XXXXXX");
    return mkdtemp(dir) != nullptr;
#endif
}

int DemoTable() {
    char dir[64];
    if (!MakeDemoDir(dir, sizeof dir)) return 1;
    const std::string file = std::string(dir) + "/DEMO.TBL";
    static uint8_t cache[64 * 1024];
    TblStatus st{};
    TblHandle h{};
    const uint8_t fileKey[8] = {'d', 'e', 'm', 'o', 'k', 'e', 'y', '1'};
    const TblDef def = DemoDefinition();
    int32_t rc = tblSetBuf(cache, sizeof cache);
    if (rc == 0) rc = tblStart(&st);
    if (rc == 0) rc = tblCreate(&def, file.c_str(), fileKey, &st);
    if (rc == 0) rc = tblOpen(&h, file.c_str(), fileKey, &st);
    std::printf("\ntable %s: create and open -> %d\n", file.c_str(), static_cast<int>(rc));
    const char* names[] = {"station-a", "station-b", "station-a", "station-c"};
    for (uint32_t i = 0; rc == 0 && i < 4; ++i) {
        DemoRecord r{};
        r.number = 100 + i * 7;
        std::snprintf(r.name, sizeof r.name, "%s", names[i]);
        rc = tblInsert(&h, &r, &st);
        std::printf("  insert #%u %-10s -> %d\n", r.number, r.name, static_cast<int>(rc));
    }
    if (rc == 0) {
        DemoRecord dup{};
        dup.number = 107;
        std::printf("  insert #107 again      -> %d (a unique key refuses it)\n",
                    static_cast<int>(tblInsert(&h, &dup, &st)));
        std::printf("  records by name:\n");
        DemoRecord r{};
        for (int32_t c = tblGetFst(&h, &r, 1, &st); c == 0; c = tblGetNext(&h, &r, &st))
            std::printf("    %-10s #%u\n", r.name, r.number);
        DemoRecord probe{};
        std::snprintf(probe.name, sizeof probe.name, "station-b");
        const uint32_t value = 110;
        uint8_t valueBytes[4];
        std::memcpy(valueBytes, &value, 4);
        const int32_t ge = tblGetGrEq(&h, &r, valueBytes, 0, &st);
        std::printf("  first number >= 110    -> %d: #%u %s\n", static_cast<int>(ge), r.number, r.name);
        std::printf("  record count           -> %d\n", static_cast<int>(tblNumRec(&h, &st)));
    }
    tblClose(&h, &st);
    if (rc == 0) {
        uint16_t flags[5] = {};
        rc = tblReindex(nullptr, file.c_str(), fileKey, 1, flags, &st);
        std::printf("  reindex (verify)       -> %d, keys kept: %s %s\n", static_cast<int>(rc),
                    flags[1] == 0 ? "yes" : "no", flags[2] == 0 ? "yes" : "no");
    }
    tblStop(&st);
    tblErase(file.c_str());
#if defined(_WIN32)
    _rmdir(dir);
#else
    rmdir(dir);
#endif
    return rc == 0 ? 0 : 1;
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
    return DemoTable();
}

void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: quor COMMAND [ARGS...]\n"
                 "\n"
                 "commands:\n"
                 "  demo [TEXT...]   show the module version, the 128-bit XOR-MD4 digest of\n"
                 "                   each TEXT (of three samples without one), and a\n"
                 "                   small table: create, insert, search, verify; then a\n"
                 "                   key directory: open, certificates, operations log\n"
                 "  init DIR [USER...]\n"
                 "                   create a key directory: configuration, CRT.TBL and\n"
                 "                   SKA.TBL, a root, the network authority, users\n"
                 "  certs DIR [--valid]\n"
                 "                   list the certificates (--valid: each name's usable one)\n"
                 "  log FILE         show an operations log and check every record's digest\n"
                 "  tbl stat FILE    a table's definition, counts and page use\n"
                 "  tbl check FILE   check a table's structure (exit status 1 on damage)\n"
                 "  tbl reindex FILE [--verify] [--key HEX|-]\n"
                 "                   repair a table that nobody else has open\n"
                 "\n"
                 "options:\n"
                 "  --help           show this help\n");
}

bool IsHelp(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

}  // namespace

int TblCommand(int argc, char** argv);   // tools/tbl_commands.cpp
int KeydirCommand(const char* command, int argc, char** argv, const uint8_t* logKey);   // tools/keydir_commands.cpp
int DemoKeyDirectory(const uint8_t* logKey);                                           // tools/keydir_commands.cpp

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
    const auto* logKey = reinterpret_cast<const uint8_t*>(quor::settings::kLogFileKey);
    if (std::strcmp(argv[1], "demo") == 0) {
        const int rc = Demo(argc - 2, argv + 2);
        return rc != 0 ? rc : DemoKeyDirectory(logKey);
    }
    if (const int rc = KeydirCommand(argv[1], argc - 2, argv + 2, logKey); rc != -1) return rc;
    std::fprintf(stderr, "quor: unknown command '%s' (try quor --help)\n", argv[1]);
    return 2;
}
