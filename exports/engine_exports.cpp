// Exports of the cryptographic surface that pass straight through to the
// record-database engine, keeping the module-wide values the frame reads.
#include "exports/exports.h"
#include "frame/frame.h"
#include "tbl/tbl.h"

QUOR_EXPORT int32_t QUOR_CALL QuorSetBuf(void* buffer, uint32_t size) {
    quor::frame::Module().workBuffer = buffer;
    return tblSetBuf(buffer, size);
}

QUOR_EXPORT void* QUOR_CALL QuorGetBuf(void) {
    const auto& module = quor::frame::Module();
    return module.openContexts == 0 ? module.workBuffer : nullptr;
}

QUOR_EXPORT int32_t QUOR_CALL QuorSetRO(int32_t flag) {
    quor::frame::Module().readOnly = static_cast<uint32_t>(flag);
    return tblSetRO(flag);
}

QUOR_EXPORT int32_t QUOR_CALL QuorCheckDB(void) { return tblCheck() != 0 ? QUOR_E_NOT_OPEN : QUOR_OK; }

QUOR_EXPORT int32_t QUOR_CALL QuorDbError(QuorContext* ctx) {
    return tblError(&quor::frame::ContextOrDefault(ctx)->dbStatus);
}
