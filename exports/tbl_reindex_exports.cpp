// Exported entry point of the engine's rebuild.
#include "exports/exports.h"
#include "tbl/tbl.h"

using namespace quor::tbl;

QUOR_EXPORT int32_t QUOR_CALL tblReindex(const TblDef* def, const char* fileName,
                                         const uint8_t* fileKey, int32_t verify, uint16_t* result,
                                         TblStatus* st) {
    return TblReindex(def, fileName, fileKey, verify, result, TblStatusOf(st));
}
