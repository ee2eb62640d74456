// Exported lifecycle entry points of the record-database engine: each picks
// the engine's own status record for a null pointer, checks the pointers it
// is given and calls the internal operation.
#include "exports/exports.h"
#include "tbl/tbl.h"

using namespace quor::tbl;

QUOR_EXPORT int32_t QUOR_CALL tblSetBuf(void* buffer, uint32_t size) {
    return TblSetBuffer(buffer, size);
}

QUOR_EXPORT int32_t QUOR_CALL tblCheck(void) { return TblCacheOn() ? kOk : kNotStarted; }

QUOR_EXPORT int32_t QUOR_CALL tblSetRO(int32_t flag) { return TblSetReadOnly(flag); }

QUOR_EXPORT int32_t QUOR_CALL tblSetLocal(int32_t flag) { return TblSetLocal(flag); }

QUOR_EXPORT int32_t QUOR_CALL tblSetPause(const uint16_t settings[8]) {
    if (settings != nullptr) TblSetPause(settings);
    return 0;
}

QUOR_EXPORT int32_t QUOR_CALL tblStart(TblStatus* st) { return TblStart(TblStatusOf(st)); }

QUOR_EXPORT int32_t QUOR_CALL tblStop(TblStatus* st) {
    TblStop(TblStatusOf(st));
    return 0;
}

QUOR_EXPORT int32_t QUOR_CALL tblError(TblStatus* st) { return TblStatusOf(st)->status; }

QUOR_EXPORT int32_t QUOR_CALL tblCreate(const TblDef* def, const char* fileName, const uint8_t* fileKey,
                                        TblStatus* st) {
    return TblCreate(def, fileName, fileKey, TblStatusOf(st));
}

QUOR_EXPORT int32_t QUOR_CALL tblErase(const char* fileName) { return TblErase(fileName); }

QUOR_EXPORT int32_t QUOR_CALL tblOpen(TblHandle* h, const char* fileName, const uint8_t* fileKey,
                                      TblStatus* st) {
    st = TblStatusOf(st);
    if (h == nullptr) return TblRecordCode(st, TblStarted(st) ? kNotOpen : kNotStarted);
    return TblOpen(h, fileName, fileKey, st);
}

QUOR_EXPORT int32_t QUOR_CALL tblClose(TblHandle* h, TblStatus* st) {
    st = TblStatusOf(st);
    if (h == nullptr) return TblStarted(st) ? kOk : TblRecordCode(st, kNotStarted);
    return TblClose(h, st);
}

QUOR_EXPORT int32_t QUOR_CALL tblStat(TblHandle* h, TblDef* out, TblStatus* st) {
    st = TblStatusOf(st);
    if (TblStarted(st) && (h == nullptr || out == nullptr)) return TblRecordCode(st, kNotOpen);
    return TblStat(h, out, st);
}

QUOR_EXPORT int32_t QUOR_CALL tblNumRec(TblHandle* h, TblStatus* st) {
    st = TblStatusOf(st);
    if (TblStarted(st) && h == nullptr) {
        TblRecordCode(st, kNotOpen);
        return -1;
    }
    return TblNumRec(h, st);
}
