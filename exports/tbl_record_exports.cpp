// Exported search and record entry points of the record-database engine:
// each picks the engine's own status record for a null pointer and calls
// the internal operation, which checks the handle and records the result.
#include "exports/exports.h"
#include "tbl/tbl.h"

using namespace quor::tbl;

QUOR_EXPORT int32_t QUOR_CALL tblGetFst(TblHandle* h, void* record, int32_t key, TblStatus* st) {
    return TblGetEnd(h, record, key, false, TblStatusOf(st));
}

QUOR_EXPORT int32_t QUOR_CALL tblGetLst(TblHandle* h, void* record, int32_t key, TblStatus* st) {
    return TblGetEnd(h, record, key, true, TblStatusOf(st));
}

QUOR_EXPORT int32_t QUOR_CALL tblGetNext(TblHandle* h, void* record, TblStatus* st) {
    return TblGetStep(h, record, +1, TblStatusOf(st));
}

QUOR_EXPORT int32_t QUOR_CALL tblGetPrev(TblHandle* h, void* record, TblStatus* st) {
    return TblGetStep(h, record, -1, TblStatusOf(st));
}

QUOR_EXPORT int32_t QUOR_CALL tblGetEq(TblHandle* h, void* record, const void* value, int32_t key,
                                       TblStatus* st) {
    return TblGetByValue(h, record, value, key, TblSearch::Eq, TblStatusOf(st));
}

QUOR_EXPORT int32_t QUOR_CALL tblGetGr(TblHandle* h, void* record, const void* value, int32_t key,
                                       TblStatus* st) {
    return TblGetByValue(h, record, value, key, TblSearch::Gr, TblStatusOf(st));
}

QUOR_EXPORT int32_t QUOR_CALL tblGetGrEq(TblHandle* h, void* record, const void* value, int32_t key,
                                         TblStatus* st) {
    return TblGetByValue(h, record, value, key, TblSearch::GrEq, TblStatusOf(st));
}

QUOR_EXPORT int32_t QUOR_CALL tblGetLs(TblHandle* h, void* record, const void* value, int32_t key,
                                       TblStatus* st) {
    return TblGetByValue(h, record, value, key, TblSearch::Ls, TblStatusOf(st));
}

QUOR_EXPORT int32_t QUOR_CALL tblGetLsEq(TblHandle* h, void* record, const void* value, int32_t key,
                                         TblStatus* st) {
    return TblGetByValue(h, record, value, key, TblSearch::LsEq, TblStatusOf(st));
}

QUOR_EXPORT int32_t QUOR_CALL tblGetPos(TblHandle* h, uint32_t* address, TblStatus* st) {
    return TblGetPosition(h, address, TblStatusOf(st));
}

QUOR_EXPORT int32_t QUOR_CALL tblGetDrc(TblHandle* h, void* record, uint32_t address, TblStatus* st) {
    return TblGetDirect(h, record, address, TblStatusOf(st));
}

QUOR_EXPORT int32_t QUOR_CALL tblInsert(TblHandle* h, const void* record, TblStatus* st) {
    return TblInsert(h, record, TblStatusOf(st));
}

QUOR_EXPORT int32_t QUOR_CALL tblUpdate(TblHandle* h, const void* record, TblStatus* st) {
    return TblUpdate(h, record, TblStatusOf(st));
}

QUOR_EXPORT int32_t QUOR_CALL tblDelete(TblHandle* h, TblStatus* st) {
    return TblDelete(h, TblStatusOf(st));
}
