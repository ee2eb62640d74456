// Table files for the engine's tests: whole images read and written, the
// header fields read through the format's records, the engine's scrambler
// for tests that change pages on purpose, key values in comparison form for
// the model, and the structure checker held to a quiescent table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quor32.h"
#include "tbl/check/check.h"
#include "tbl/tbl.h"

namespace quor::test {

inline constexpr uint32_t kTblPageSize = tbl::kPageSize;

// The two scramble words of a file key (first word 0: no scrambling), and
// one unit scrambled or descrambled in place by the engine's scrambler.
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
// stamp (u32 time, u32 change counter). The model's own: segments reversed
// and complemented by their flags, the stamp reversed.
std::string TblKeyValue(const TblDef& def, int k, const uint8_t* record, uint32_t time, uint32_t counter);
// A search value in stored form (key-length bytes) in comparison form.
std::string TblComparisonForm(const TblDef& def, int k, const uint8_t* value);

// The header fields the tests look at.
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

// The checker's walk, with a lock word that is not zero counted as a
// violation: every test table is checked with nobody inside, so a count
// left behind is a fault of the engine there.
using TblCheckReport = tbl::check::Report;
TblCheckReport TblCheckFileReport(const std::string& path, const uint8_t* fileKey);
std::string TblCheckFile(const std::string& path, const uint8_t* fileKey);

// Whole-file images, for tests that damage files on purpose.
std::vector<uint8_t> TblReadFileBytes(const std::string& path);
bool TblWriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace quor::test
