// Writes the fuzz target's seed corpus: small valid tables of several key
// shapes, with and without a file key, with records inserted, updated and
// deleted so that data, key and free pages all occur.
//   make_tbl_corpus DIR
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "fuzz_common.h"
#include "quor32.h"

namespace {

struct Seed {
    const char* name;
    uint16_t recordLength;
    uint8_t keyCount;
    uint8_t freePages;
    TblKeyDef keys[4];
    bool fileKey;
    int records;
};

// Key definitions: count, duplicates flag, segments {offset, length, flags}.
constexpr TblKeyDef kUnique4{1, 0, {{0, 4, 1}}};
constexpr TblKeyDef kDupText{1, 1, {{4, 12, 0}}};
constexpr TblKeyDef kTwoSegDesc{2, 0, {{16, 2, 3}, {0, 4, 1}}};
constexpr TblKeyDef kWide{1, 0, {{0, 26, 0}}};

const Seed kSeeds[] = {
    {"empty", 32, 1, 0, {kUnique4}, false, 0},
    {"free-pages", 32, 1, 3, {kUnique4}, false, 0},
    {"one-key", 32, 1, 0, {kUnique4}, false, 40},
    {"three-keys", 40, 3, 0, {kUnique4, kDupText, kTwoSegDesc}, false, 300},
    {"scrambled", 40, 3, 1, {kUnique4, kDupText, kTwoSegDesc}, true, 120},
    {"wide-key", 64, 2, 0, {kWide, kDupText}, true, 400},
    {"one-slot", 2100, 1, 0, {kUnique4}, false, 4},
    {"no-keys", 20, 0, 0, {}, false, 50},
};

void MakeRecord(uint8_t* r, uint16_t length, uint32_t i) {
    std::memset(r, 0, length);
    for (uint16_t j = 0; j < length; ++j) r[j] = static_cast<uint8_t>(i * 7 + j);
    std::memcpy(r, &i, 4);
    std::snprintf(reinterpret_cast<char*>(r + 4), 12, "name%05u", i % 37);
    r[16] = static_cast<uint8_t>(i % 5);
    r[17] = static_cast<uint8_t>(i % 3);
}

int Make(const std::string& dir, const Seed& s, TblStatus* st) {
    TblDef def{};
    def.recordLength = s.recordLength;
    def.keyCount = s.keyCount;
    def.freePages = s.freePages;
    std::memcpy(def.keys, s.keys, sizeof def.keys);
    // Made in memory (the fuzz build's file layer), then written to dir.
    const std::string path = std::string(s.name) + ".tbl";
    const uint8_t* key = s.fileKey ? quor::fuzz::kCorpusFileKey : nullptr;
    tblErase(path.c_str());
    int32_t rc = tblCreate(&def, path.c_str(), key, st);
    if (rc != 0) return rc;
    TblHandle h;
    rc = tblOpen(&h, path.c_str(), key, st);
    if (rc != 0) return rc;
    static uint8_t record[4096];
    for (int i = 0; i < s.records && rc == 0; ++i) {
        MakeRecord(record, s.recordLength, static_cast<uint32_t>(i));
        rc = tblInsert(&h, record, st);
    }
    // Thin the table out so free pages and part-filled pages occur.
    for (int i = 0; i < s.records && rc == 0; i += 3) {
        if (s.keyCount == 0) break;
        // Key 0 starts at offset 0 in every seed: the record's own bytes are
        // its search value.
        static uint8_t value[4096];
        MakeRecord(value, s.recordLength, static_cast<uint32_t>(i));
        rc = tblGetEq(&h, record, value, 0, st);
        if (rc == 0) rc = (i % 2) ? tblDelete(&h, st) : (record[20] ^= 1, tblUpdate(&h, record, st));
    }
    tblClose(&h, st);
    if (rc == 0) {
        const std::string bytes = quor::fuzz::GetFile(path);
        std::ofstream(dir + "/" + path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_tbl_corpus DIR\n");
        return 2;
    }
    static uint8_t cache[65536];
    TblStatus st{};
    if (tblSetBuf(cache, sizeof cache) != 0 || tblStart(&st) != 0) return 1;
    int failures = 0;
    for (const Seed& s : kSeeds) {
        const int rc = Make(argv[1], s, &st);
        if (rc != 0) {
            std::fprintf(stderr, "%s: status %d\n", s.name, rc);
            ++failures;
        }
    }
    tblStop(&st);
    return failures == 0 ? 0 : 1;
}
