// Fuzz target for the table engine: the input is a whole table file. It is
// opened (without a file key, and with the corpus key when that is the
// wrong one), every key and the physical order are walked both ways, a few
// searches, inserts, updates and deletes run, and the file is reindexed in
// verify mode, fully, and under a changed definition, then walked again.
// Any crash, sanitizer report or endless loop is a finding, and so is a
// file left open or a page left in the cache once the run is over; status
// codes are not: a hostile file may be refused at any step.
#include <cstdint>
#include <cstring>

#include "fuzz_common.h"
#include "quor32.h"

namespace {

TblStatus g_status;
uint8_t g_cache[65536];
const char g_name[] = "fuzz.tbl";   // in memory
quor::fuzz::Snapshot g_files;       // no file: whatever a run leaves is removed

void Setup() {
    static bool ready = false;
    if (ready) return;
    ready = true;
    tblSetBuf(g_cache, sizeof g_cache);
    tblStart(&g_status);
    // No lock protocol: a hostile lock word must not make the run wait for
    // the stale-writer time.
    tblSetLocal(1);
    g_files.Watch("");
}

// Walks key k (-1: physical order) from either end. The number of steps is
// capped: a damaged list may cycle, and following it is the caller's loop.
void Walk(TblHandle* h, int32_t k, uint8_t* record, uint32_t limit) {
    if (tblGetFst(h, record, k, &g_status) == 0) {
        for (uint32_t i = 0; i < limit && tblGetNext(h, record, &g_status) == 0; ++i) {
        }
    }
    if (tblGetLst(h, record, k, &g_status) == 0) {
        for (uint32_t i = 0; i < limit && tblGetPrev(h, record, &g_status) == 0; ++i) {
        }
    }
    uint32_t address = 0;
    tblGetPos(h, &address, &g_status);
    if (address != 0) tblGetDrc(h, record, address, &g_status);
}

void Exercise(TblHandle* h, const uint8_t* data, size_t size) {
    TblDef def;
    std::memset(&def, 0, sizeof def);
    if (tblStat(h, &def, &g_status) != 0) return;
    static uint8_t record[4096];
    std::memset(record, 0, sizeof record);
    const uint32_t limit = static_cast<uint32_t>(size / 4096 + 1) * 512;
    const int32_t keys = def.keyCount <= 4 ? def.keyCount : 4;
    for (int32_t k = -1; k < keys; ++k) Walk(h, k, record, limit);

    // Searches and changes with values taken from the input's tail.
    uint8_t value[32];
    for (size_t i = 0; i < sizeof value; ++i) value[i] = size > i ? data[size - 1 - i] : 0;
    for (int32_t k = 0; k < keys; ++k) {
        tblGetEq(h, record, value, k, &g_status);
        tblGetGrEq(h, record, value, k, &g_status);
        tblGetLs(h, record, value, k, &g_status);
        tblGetLsEq(h, record, value, k, &g_status);
        tblGetGr(h, record, value, k, &g_status);
    }
    const uint32_t length = def.recordLength <= sizeof record ? def.recordLength : 0;
    if (length == 0) return;
    for (int i = 0; i < 3; ++i) {
        for (uint32_t j = 0; j < length; ++j) record[j] = value[(j + i) % sizeof value] ^ static_cast<uint8_t>(j);
        if (tblInsert(h, record, &g_status) != 0) continue;
        record[0] ^= 0x5A;
        tblUpdate(h, record, &g_status);
        if (i == 1) tblDelete(h, &g_status);
    }
    if (keys > 0 && tblGetFst(h, record, 0, &g_status) == 0) tblDelete(h, &g_status);
}

// Opens the file with or without the corpus key, whichever the marker
// accepts. Returns the key used through `key`.
int32_t Open(TblHandle* h, const uint8_t** key) {
    *key = nullptr;
    int32_t rc = tblOpen(h, g_name, nullptr, &g_status);
    if (rc == TBL_E_FILE_KEY) {
        *key = quor::fuzz::kCorpusFileKey;
        rc = tblOpen(h, g_name, *key, &g_status);
    }
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    // Files of more than 64 pages only slow the search down.
    if (size > 64 * 4096 || !quor::fuzz::PutFile(g_name, data, size)) return 0;

    TblHandle h;
    const uint8_t* key = nullptr;
    if (Open(&h, &key) == 0) {
        Exercise(&h, data, size);
        tblClose(&h, &g_status);
    }

    uint16_t flags[5];
    tblReindex(nullptr, g_name, key, 1, flags, &g_status);
    tblReindex(nullptr, g_name, key, 0, flags, &g_status);
    if (Open(&h, &key) == 0) {
        TblDef def;
        const bool haveDef = tblStat(&h, &def, &g_status) == 0;
        Exercise(&h, data, size);
        tblClose(&h, &g_status);
        if (haveDef && def.keyCount > 0 && def.keyCount <= 4) {
            // A changed key set: the last key dropped, so every key is rebuilt.
            def.keyCount = static_cast<uint8_t>(def.keyCount - 1);
            std::memset(&def.keys[def.keyCount], 0, sizeof def.keys[0]);
            tblReindex(&def, g_name, key, 1, flags, &g_status);
            if (Open(&h, &key) == 0) {
                Exercise(&h, data, size);
                tblClose(&h, &g_status);
            }
        }
    }
    tblErase(g_name);
    g_files.Restore();
    return 0;
}
