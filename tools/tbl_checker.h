// An independent reader of table files, behind `quor tbl check` and the
// engine's tests: it knows the byte format and nothing of the engine's code,
// descrambles pages itself and checks every structural invariant of a
// quiescent table (lists, page trees, entries, records, counts, lock word).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "include/quor32.h"

namespace quor::tblcheck {

inline constexpr uint32_t kTblPageSize = 4096;

// The two scramble words of a file key (first word 0: no scrambling).
struct TblWords {
    uint16_t a = 0;
    uint16_t b = 0;
};

TblWords TblWordsFromKey(const uint8_t* fileKey);
void TblScrambleUnit(uint8_t* bytes, size_t n, TblWords w, uint16_t chain);
void TblDescrambleUnit(uint8_t* bytes, size_t n, TblWords w, uint16_t chain);

// Key length of key k of a definition (segment lengths, plus 8 with
// duplicates).
int TblKeyLength(const TblDef& def, int k);

// Key value of key k in comparison form, built from a record and its 8-byte
// stamp (u32 time, u32 change counter).
std::string TblKeyValue(const TblDef& def, int k, const uint8_t* record, uint32_t time,
                        uint32_t counter);

// Turns a search value in stored form (key-length bytes) into comparison
// form, the stamp part (duplicates keys) reversed like a stamp.
std::string TblComparisonForm(const TblDef& def, int k, const uint8_t* value);

// The header fields the tests look at, read raw from the file.
struct TblHeaderView {
    uint16_t readers = 0;
    uint16_t writer = 0;
    uint32_t records = 0;
    uint32_t changeCounter = 0;
    uint32_t pageCount = 0;
    uint32_t freeHead = 0;
    uint32_t roomHead = 0;
    uint32_t firstData = 0;
    uint32_t lastData = 0;
    uint32_t keyPages[4][3] = {};
};
bool TblReadHeader(const std::string& path, TblHeaderView* out);

// What the walk found, for tests that want more than a verdict.
struct TblCheckReport {
    std::string violation;           // empty: consistent
    uint32_t records = 0;
    uint32_t dataPages = 0;
    uint32_t freePages = 0;
    uint32_t keyPages[4] = {};
    uint32_t treeDepth[4] = {};
};

// Checks the table file at path (fileKey: 8 bytes or null). Returns the
// first violation as text, or an empty string.
std::string TblCheckFile(const std::string& path, const uint8_t* fileKey);
TblCheckReport TblCheckFileReport(const std::string& path, const uint8_t* fileKey);

// Whole-file helpers for tests that damage files on purpose.
std::vector<uint8_t> TblReadFileBytes(const std::string& path);
bool TblWriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace quor::tblcheck
