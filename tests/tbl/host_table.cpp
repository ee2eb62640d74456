// host_table FILE [HEXKEY]: makes a host's own table as a host does, with
// the engine's exports: 16-byte records, a unique key on bytes 0..3 and a
// key with duplicates on bytes 4..5, five records; made without a file key
// unless one is given.
#include <cstdio>
#include <cstring>

#include "quor32.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) return 2;
    uint8_t key[8] = {};
    const bool keyed = argc == 3;
    for (int i = 0; keyed && i < 8; ++i) {
        unsigned v = 0;
        if (std::sscanf(argv[2] + 2 * i, "%2x", &v) != 1) return 2;
        key[i] = static_cast<uint8_t>(v);
    }
    static uint8_t cache[256 * 1024];
    tblSetBuf(cache, sizeof cache);
    TblStatus st{};
    tblStart(&st);
    TblDef def{};
    def.recordLength = 16;
    def.keyCount = 2;
    def.keys[0].segmentCount = 1;
    def.keys[0].segments[0] = TblSegment{0, 4, 1};
    def.keys[1].segmentCount = 1;
    def.keys[1].duplicates = 1;
    def.keys[1].segments[0] = TblSegment{4, 2, 0};
    int32_t s = tblCreate(&def, argv[1], keyed ? key : nullptr, &st);
    TblHandle h{};
    if (s == 0) s = tblOpen(&h, argv[1], keyed ? key : nullptr, &st);
    for (uint32_t i = 0; s == 0 && i < 5; ++i) {
        uint8_t record[16] = {};
        std::memcpy(record, &i, 4);
        record[4] = static_cast<uint8_t>('a' + i % 2);
        std::snprintf(reinterpret_cast<char*>(record) + 6, 10, "record %u", i);
        s = tblInsert(&h, record, &st);
    }
    tblClose(&h, &st);
    tblStop(&st);
    if (s != 0) std::fprintf(stderr, "host_table: %s: status %d\n", argv[1], static_cast<int>(s));
    return s == 0 ? 0 : 1;
}
