// Opening, closing and the daily upkeep of a context.
//
//   state                 entered by                          left by
//   closed (workDate 0)   load, zero record, failed open,     successful open
//                         close
//   open for day D        open on D, daily check on D         close; the first call on a
//                                                             later day moves it on, or fails
//
// A failed open stops the engine under the context's status record, which
// closes every table opened for it, and leaves workDate 0; the decrypted
// configuration lives only in a local that is wiped on every path.
#include <cstddef>
#include <cstring>

#include "crypto/crypto.h"
#include "frame/frame.h"
#include "tbl/tbl.h"

namespace quor::frame {

namespace {

// Opens a table of the key directory. A table whose records are not the
// size the module reads, or that lacks the keys it searches, is refused:
// the engine would move its own record length through our fixed buffers.
int32_t OpenTable(TblHandle* h, const char* directory, const char* base, const uint8_t key[8],
                  uint16_t recordLength, uint8_t minKeys, TblStatus* st) {
    char name[kNameBuffer];
    if (!DirectoryFileName(name, directory, base, ".TBL")) return tbl::kOpenFailed;
    if (const int32_t s = tbl::TblOpen(h, name, key, st); s != tbl::kOk) return s;
    return TableShapeFits(h, recordLength, minKeys) ? tbl::kOk : tbl::kDamaged;
}

// Everything the context takes from a checked configuration.
void LoadConfig(const QuorConfig& cfg, QuorContext* ctx) {
    crypto::Gost89ExpandSbox(&ctx->cipherSboxTable, cfg.cipherSbox);
    crypto::Gost89ExpandSbox(&ctx->hashSboxTable, cfg.hashSbox);
    std::memcpy(ctx->cipherSbox, cfg.cipherSbox, sizeof ctx->cipherSbox);
    std::memcpy(ctx->hashSbox, cfg.hashSbox, sizeof ctx->hashSbox);
    std::memcpy(ctx->crtFileKey, cfg.crtFileKey, 8);
    std::memcpy(ctx->spareFileKey, cfg.spareFileKey, 8);
    std::memcpy(ctx->skaFileKey, cfg.skaFileKey, 8);
    std::memcpy(ctx->hashStartVector, cfg.hashStartVector, 32);
    crypto::Gost94PrepareParams(cfg.p, cfg.q, cfg.a, &ctx->signParams);
    ctx->networkId = cfg.networkId;
    ctx->signatureDays = cfg.signatureDays;
    ctx->retentionDays = cfg.retentionDays;
    ctx->warningDays = cfg.warningDays;
    ctx->logEventMask = LogEventMaskFromWord(cfg.logEventWord);
}

// Steps of the open that follow the engine start; any failure ends it.
int32_t OpenWithConfig(QuorConfig& cfg, QuorContext* ctx, uint16_t today, const StoreOps& store) {
    auto* image = reinterpret_cast<uint8_t*>(&cfg);
    if (const int32_t s = ConfigDecrypt(image, ctx); s != QUOR_OK) return s;
    // Parameters that cannot serve would make every draw of a secret
    // endless and every signature meaningless: the record is refused.
    if (!crypto::Gost94ParamsSound(cfg.p, cfg.q, cfg.a)) return QUOR_E_CONFIG_CONTENT;
    std::memcpy(ctx->networkCode, cfg.networkCode, 2);
    std::memcpy(ctx->stationCode, cfg.stationCode, 4);
    const bool databases = ctx->noDatabases == 0;
    if (databases) {
        if (OpenTable(&ctx->crtTable, ctx->directory, "CRT", cfg.crtFileKey, 218, 3, &ctx->dbStatus) != 0)
            return QUOR_E_CRT_OPEN;
        if (OpenTable(&ctx->skaTable, ctx->directory, "SKA", cfg.skaFileKey, 48, 2, &ctx->dbStatus) != 0)
            return QUOR_E_SKA_OPEN;
    }
    if (LogOpen(ctx->directory, ctx->networkCode, ctx->stationCode, Module().logDate, ctx) != 0)
        return QUOR_E_LOG_OPEN;
    if (databases && store.purge(PurgeCutoff(today, cfg.retentionDays), ctx) != 0) return QUOR_E_PURGE;
    LoadConfig(cfg, ctx);
    if (databases) return store.anchors(today, ctx);
    return QUOR_OK;
}

// Images that writers killed in the middle of a replace left in the key
// directory hold key files under older passwords: an open removes those
// whose writer is gone. In read-only mode the module writes nothing.
void RemoveLeftovers(const QuorContext* ctx) {
    if (Module().readOnly == 0) RemoveDeadTemporaries(ctx->directory, nullptr);
}

// Clears a record but for the two values the host sets before an open.
void ClearKeepingModes(QuorContext* ctx) {
    const uint32_t noDatabases = ctx->noDatabases;
    const uint32_t memoryMode = ctx->memoryMode;
    platform::Wipe(ctx, sizeof *ctx);
    ctx->noDatabases = noDatabases;
    ctx->memoryMode = memoryMode;
}

// Whether the record is one this module opened and has not closed: open,
// its engine status started, and every handle on its open list one of
// its own three tables. A record the host never zeroed fails this test
// (its pointers are followed only once they are known to be its own).
bool HeldOpen(const QuorContext* ctx) {
    if (ctx->workDate == 0 || ctx->dbStatus.started == 0) return false;
    const TblHandle* own[] = {&ctx->crtTable, &ctx->skaTable, &ctx->logTable};
    const TblHandle* h = ctx->dbStatus.openList;
    for (uint32_t n = 0; h != nullptr; ++n, h = h->next) {
        if (n == 3 || (h != own[0] && h != own[1] && h != own[2])) return false;
    }
    return true;
}

}  // namespace

uint16_t PurgeCutoff(uint16_t today, int32_t retentionDays) {
    return DateFromDayNumber(DayNumber(today) - retentionDays);
}

int32_t ContextOpen(const char* configFile, const char* directory, QuorContext* ctx,
                    const StoreOps& store) {
    ctx = ContextOrDefault(ctx);
    // A record that is still open is closed first, as QuorClose closes it:
    // wiping it would leave its tables open, unreachable, and counted.
    if (HeldOpen(ctx)) {
        const uint32_t noDatabases = ctx->noDatabases;
        const uint32_t memoryMode = ctx->memoryMode;
        ContextClose(ctx, store);
        ctx->noDatabases = noDatabases;
        ctx->memoryMode = memoryMode;
    }
    ClearKeepingModes(ctx);
    const uint16_t today = TodayPacked();
    if (Module().logDate == 0) Module().logDate = today;

    QuorConfig cfg;
    platform::WipeOnExit<QuorConfig> wipeConfig(cfg);
    const int32_t read = ReadWholeFile(configFile, &cfg, kConfigSize, platform::Share::Shared,
                                       QUOR_OBJ_CONFIG, ctx->memoryMode);
    if (read != QUOR_OK) return read;
    if (directory == nullptr) directory = "";
    if (std::strlen(directory) > kMaxDirectory) return QUOR_E_DIRECTORY_NAME;
    std::strcpy(ctx->directory, directory);
    if (tbl::TblStart(&ctx->dbStatus) != tbl::kOk) {
        ClearKeepingModes(ctx);
        return QUOR_E_NOT_OPEN;
    }

    const int32_t status = OpenWithConfig(cfg, ctx, today, store);
    if (status != QUOR_OK) {
        tbl::TblStop(&ctx->dbStatus);
        ClearKeepingModes(ctx);   // no configuration-derived secret stays behind
        return status;
    }
    ctx->workDate = today;
    ++Module().openContexts;
    RemoveLeftovers(ctx);
    return QUOR_OK;
}

int32_t ContextDailyCheck(QuorContext* ctx, const StoreOps& store) {
    const uint16_t today = TodayPacked();
    if (today == ctx->workDate) return QUOR_OK;
    for (const LoadedKey& key : ctx->loadedKeys) {
        if (key.validFrom != 0 && !WithinPeriod(today, key.validFrom, key.validTo)) return QUOR_E_DATE;
    }
    if (!WithinPeriod(today, ctx->authorityFrom, ctx->authorityTo)) return QUOR_E_DATE;
    ctx->workDate = today;
    if (ctx->perKeyLog == 0) {
        LogClose(ctx);
        if (LogOpen(ctx->directory, ctx->networkCode, ctx->stationCode, today, ctx) != 0)
            return QUOR_E_LOG_OPEN;
    }
    if (ctx->noDatabases == 0) store.purge(PurgeCutoff(today, ctx->retentionDays), ctx);
    return QUOR_OK;
}

int32_t ContextCheck(QuorContext* ctx, const StoreOps& store) {
    if (ctx->workDate == 0) return QUOR_E_NOT_OPEN;
    return ContextDailyCheck(ctx, store) == QUOR_OK ? QUOR_OK : QUOR_E_DATE;
}

int32_t ContextDeleteKey(const uint8_t keyName[8], QuorContext* ctx, const StoreOps& store) {
    ctx = ContextOrDefault(ctx);
    if (const int32_t s = ContextCheck(ctx, store); s != QUOR_OK) return s;
    LoadedKey* entry = LoadedKeyFind(keyName, ctx);
    if (entry == nullptr) return QUOR_E_KEY_NOT_LOADED;
    if (entry->keyName[0] != 0 &&
        LogWrite(QUOR_EVENT_KEY_UNLOADED, QUOR_OK, entry->keyName, nullptr, 0, 0, 0, ctx) != 0) {
        return QUOR_E_LOG_WRITE;
    }
    platform::Wipe(entry, sizeof *entry);
    return QUOR_OK;
}

int32_t ContextClose(QuorContext* ctx, const StoreOps& store) {
    ctx = ContextOrDefault(ctx);
    if (ctx->workDate == 0) return QUOR_E_NOT_OPEN;
    for (LoadedKey& key : ctx->loadedKeys) {
        uint8_t name[8];
        std::memcpy(name, key.keyName, 8);
        ContextDeleteKey(name, ctx, store);
    }
    if (Module().openContexts != 0) --Module().openContexts;
    int32_t result = QUOR_OK;
    if (ctx->noDatabases == 0) {
        if (tbl::TblClose(&ctx->crtTable, &ctx->dbStatus) != 0) result = QUOR_E_CRT_CLOSE;
        if (tbl::TblClose(&ctx->skaTable, &ctx->dbStatus) != 0) result = QUOR_E_SKA_CLOSE;
    }
    if (LogClose(ctx) != 0) result = QUOR_E_LOG_CLOSE;
    tbl::TblStop(&ctx->dbStatus);
    platform::Wipe(ctx, sizeof *ctx);
    return result;
}

int32_t ContextGetConfig(QuorConfig* record, QuorContext* ctx, const StoreOps& store) {
    ctx = ContextOrDefault(ctx);
    if (const int32_t s = ContextCheck(ctx, store); s != QUOR_OK) return s;
    if (record == nullptr) return QUOR_OK;
    crypto::Gost94GetParams(record->p, record->q, record->a, &ctx->signParams);
    std::memcpy(record->cipherSbox, ctx->cipherSbox, 64);
    std::memcpy(record->hashSbox, ctx->hashSbox, 64);
    std::memcpy(record->hashStartVector, ctx->hashStartVector, 32);
    std::memcpy(record->networkCode, ctx->networkCode, 2);
    std::memcpy(record->stationCode, ctx->stationCode, 4);
    std::memcpy(record->crtFileKey, ctx->crtFileKey, 8);
    std::memcpy(record->spareFileKey, ctx->spareFileKey, 8);
    std::memcpy(record->skaFileKey, ctx->skaFileKey, 8);
    record->networkId = ctx->networkId;
    record->signatureDays = static_cast<uint16_t>(ctx->signatureDays);
    record->retentionDays = static_cast<uint16_t>(ctx->retentionDays);
    record->warningDays = static_cast<uint16_t>(ctx->warningDays);
    record->logEventWord = ctx->logEventMask;
    return QUOR_OK;
}

}  // namespace quor::frame
