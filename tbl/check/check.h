// The table checker: a second reader of table files beside the engine,
// behind `quor tbl check`, the station doctor and the engine's tests.
//
// It lives in the engine's room because it reads the engine's format: every
// byte through the packed records of tbl/tbl.h and the engine's one
// scrambler, so the two can never disagree on where a field is. It walks on
// its own, though (every list, each page tree with its balances, list order
// equal to tree order, each page on exactly one list, records and entries
// one to one), and shares none of the engine's walks, so what the engine
// gets wrong it still sees. It is its own library, not part of the module:
// it uses the standard library and holds what it found in memory (one entry
// per record and key, one head per key page), which the module never does.
#pragma once

#include <cstdint>
#include <string>

#include "quor32.h"

namespace quor::tbl::check {

// Bytes of a table's header page: a shorter file is no table.
inline constexpr uint32_t kHeaderPageSize = 4096;

// What the walk found.
struct Report {
    std::string violation;        // the first violation found; empty: consistent
    // The lock word as found. Not zero: the table is in use (a reader or a
    // writer inside, or one that stopped and left its count), which by itself
    // is no damage. With the writer flag set a change may be under way, so a
    // violation then may be that change half made.
    uint16_t readers = 0;
    uint16_t writer = 0;
    uint32_t records = 0;
    uint32_t dataPages = 0;
    uint32_t freePages = 0;
    uint32_t keyPages[4] = {};
    uint32_t treeDepth[4] = {};
    bool inUse() const { return readers != 0 || writer != 0; }
};

// Walks the table file at `path` (fileKey: 8 bytes, or null for a table
// made without one), one page at a time; the walk stops at the first
// violation. A file that cannot be read is a violation ("cannot read PATH").
Report CheckFile(const std::string& path, const uint8_t* fileKey);

// What an open handle knows of its table, named: the header's live part as
// the open read it and the sizes derived from the definition.
struct Figures {
    uint32_t records = 0;
    uint32_t changeCounter = 0;
    uint32_t pageCount = 0;       // pages after the header
    uint32_t slotsPerPage = 0;    // records a data page holds
    uint32_t keyLength[4] = {};
    uint32_t entriesPerPage[4] = {};
};
Figures FiguresOf(const TblHandle& h);

}  // namespace quor::tbl::check
