#include "support/tbl_files.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "tbl/tbl.h"

namespace quor::test {
namespace {

void ComparisonFormInPlace(const TblDef& def, int k, uint8_t* v) {
    const TblKeyDef& key = def.keys[k];
    int at = 0;
    for (int s = 0; s < key.segmentCount && s < 4; ++s) {
        const TblSegment& seg = key.segments[s];
        if (seg.flags & 1)
            for (int i = 0, j = seg.length - 1; i < j; ++i, --j) std::swap(v[at + i], v[at + j]);
        if (seg.flags & 2)
            for (int i = 0; i < seg.length; ++i) v[at + i] = uint8_t(~v[at + i]);
        at += seg.length;
    }
    if (key.duplicates)
        for (int i = 0, j = 7; i < j; ++i, --j) std::swap(v[at + i], v[at + j]);
}

}  // namespace

TblWords TblWordsFromKey(const uint8_t* fileKey) {
    uint16_t words[2];
    tbl::TblScrambleWords(fileKey, words);
    return TblWords{words[0], words[1]};
}

void TblScrambleUnit(uint8_t* bytes, size_t n, TblWords w, uint16_t chain) {
    tbl::TblScramble(bytes, static_cast<uint32_t>(n), w.a, w.b, chain);
}

void TblDescrambleUnit(uint8_t* bytes, size_t n, TblWords w, uint16_t chain) {
    tbl::TblDescramble(bytes, static_cast<uint32_t>(n), w.a, w.b, chain);
}

int TblKeyLength(const TblDef& def, int k) { return static_cast<int>(tbl::KeyLength(def.keys[k])); }

std::string TblKeyValue(const TblDef& def, int k, const uint8_t* record, uint32_t time, uint32_t counter) {
    const TblKeyDef& key = def.keys[k];
    std::string v;
    for (int s = 0; s < key.segmentCount && s < 4; ++s)
        v.append(reinterpret_cast<const char*>(record + key.segments[s].offset), key.segments[s].length);
    if (key.duplicates) {
        const tbl::RecordStamp stamp{time, counter};
        v.append(reinterpret_cast<const char*>(&stamp), sizeof stamp);
    }
    ComparisonFormInPlace(def, k, reinterpret_cast<uint8_t*>(v.data()));
    return v;
}

std::string TblComparisonForm(const TblDef& def, int k, const uint8_t* value) {
    std::string v(reinterpret_cast<const char*>(value), TblKeyLength(def, k));
    ComparisonFormInPlace(def, k, reinterpret_cast<uint8_t*>(v.data()));
    return v;
}

bool TblReadHeader(const std::string& path, TblHeaderView* out) {
    tbl::HeaderPage h;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    const bool ok = std::fread(&h, 1, sizeof h, f) == sizeof h;
    std::fclose(f);
    if (!ok) return false;
    out->readers = h.readers;
    out->writer = h.writer;
    out->records = h.live.recordCount;
    out->changeCounter = h.live.changeCounter;
    out->pageCount = h.live.pageCount;
    out->freeHead = h.live.freeHead;
    out->roomHead = h.live.roomHead;
    out->firstData = h.live.firstData;
    out->lastData = h.live.lastData;
    for (int k = 0; k < 4; ++k) {
        out->keyPages[k][0] = h.live.keys[k].first;
        out->keyPages[k][1] = h.live.keys[k].last;
        out->keyPages[k][2] = h.live.keys[k].root;
    }
    return true;
}

TblCheckReport TblCheckFileReport(const std::string& path, const uint8_t* fileKey) {
    TblCheckReport r = tbl::check::CheckFile(path, fileKey);
    if (r.violation.empty() && r.inUse())
        r.violation = "lock word not zero: readers " + std::to_string(r.readers) + ", writer " + std::to_string(r.writer);
    return r;
}

std::string TblCheckFile(const std::string& path, const uint8_t* fileKey) {
    return TblCheckFileReport(path, fileKey).violation;
}

std::vector<uint8_t> TblReadFileBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return bytes;
}

bool TblWriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace quor::test
