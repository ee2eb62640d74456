// Read-only views of the open tables' files (view.cpp): reads that a view
// covers are copies from memory, with no system call; what lies beyond a
// view (pages added since it was made) is read from the file. A view is an
// optimisation only: without one (no slot free, the mapping refused) every
// read goes to the file as before, with the same result.
//
// Everything here requires the spin lock (cache.h): it guards the table of
// views and every read through one, so a view is never remade while a read
// uses it.
#pragma once

#include "tbl/format.h"

namespace quor::tbl {

// H's view of its file, or null.
const platform::FileView* TblViewOf(const TblHandle* h);
// Makes H's view, or remakes it once H's pages have outgrown it by an
// eighth; never fails (without a view H reads from the file).
void TblViewEnsure(TblHandle* h);
// Gives up H's view; requires H's file still open (called before it closes).
void TblViewRelease(const TblHandle* h);
// Reads `length` bytes at `offset` of H's file, from its view where that
// covers them, else with a positioned read: true when all were read.
bool TblReadExactly(const TblHandle* h, uint32_t offset, void* buffer, uint32_t length);

}  // namespace quor::tbl
