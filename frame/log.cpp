// The operations log: one engine table of 68-byte records (no keys, insert
// only), one file a day and station or a key and month in the key
// directory. Each record carries the XOR-MD4 digest of its first 52 bytes,
// so a record changed afterwards without a new digest shows.
#include <cstddef>
#include <cstring>

#include "crypto/crypto.h"
#include "frame/frame.h"
#include "quor32_text.h"
#include "quor_settings.h"
#include "tbl/tbl.h"

namespace quor::frame {

namespace {

static_assert(sizeof(LogRecord) == 68 && offsetof(LogRecord, digest) == 52);
constexpr uint32_t kDigested = offsetof(LogRecord, digest);
constexpr uint32_t kInfoSize = sizeof(QuorContext::logInfo);   // 18

const uint8_t* LogFileKey() { return reinterpret_cast<const uint8_t*>(settings::kLogFileKey); }

// Record length 68, no keys, one initial free page.
TblDef LogTableDef() {
    TblDef def{};
    def.recordLength = sizeof(LogRecord);
    def.keyCount = 0;
    def.freePages = 1;
    return def;
}

// Whether none of the bytes could lead a name built from them out of the
// key directory or hide in it.
bool SafeNameBytes(const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (UnsafeNameByte(bytes[i])) return false;
    }
    return true;
}

// Rounds of open, create or recreate: each round that does not open the
// log has seen another process create or recreate it, or hold it for that.
constexpr int kOpenRounds = 8;
constexpr uint32_t kOpenRoundPauseMs = 10;

// Opens the log, creating it when it is missing. Several processes may do
// this at once: a new table gets its name only when complete, so a loser of
// the race (8) opens the winner's file. A file that holds nothing a log
// could lose (empty, or half made by a crash) is built again, not a reason
// to refuse the station for the day; anything else is left as it is.
int32_t OpenOrCreate(TblHandle* h, const char* name, TblStatus* st) {
    const TblDef def = LogTableDef();
    int32_t opened = tbl::kOpenFailed;
    for (int round = 0; round < kOpenRounds; ++round) {
        if (round != 0) platform::Pause(kOpenRoundPauseMs);
        opened = tbl::TblOpen(h, name, LogFileKey(), st);
        if (opened == tbl::kOk || opened == tbl::kWrongFileKey || opened == tbl::kTimeout) return opened;
        const int32_t made = opened == tbl::kOpenFailed ? tbl::TblCreate(&def, name, LogFileKey(), st)
                                                        : tbl::TblRecreate(&def, name, LogFileKey(), st);
        if (made == tbl::kOk) continue;
        if (made == tbl::kCreateFailed && opened != tbl::kOpenFailed) return opened;   // not ours to rebuild
        if (made != tbl::kCreateFailed && made != tbl::kOpenFailed) return made;
    }
    return opened;
}

}  // namespace

int32_t LogOpen(const char* directory, const uint8_t* codeOrKeyName, const uint8_t* stationCode,
                uint16_t date, QuorContext* ctx) {
    if (Module().readOnly != 0) return tbl::kOk;
    std::memset(ctx->logInfo, 0, kInfoSize);
    char base[QUOR_LOG_NAME_LENGTH + 1];
    // The codes come from the configuration, the key name from a key file.
    if (stationCode != nullptr) {
        if (!SafeNameBytes(codeOrKeyName, 2) || !SafeNameBytes(stationCode, 4)) return tbl::kOpenFailed;
        quor32_log_name_daily(base, codeOrKeyName, stationCode, date);
    } else {
        if (!SafeNameBytes(codeOrKeyName + 1, 7)) return tbl::kOpenFailed;
        quor32_log_name_key(base, codeOrKeyName, date);
    }
    base[QUOR_LOG_NAME_LENGTH] = '\0';
    char name[kNameBuffer];
    if (!DirectoryFileName(name, directory, base, nullptr)) return tbl::kOpenFailed;
    const int32_t opened = OpenOrCreate(&ctx->logTable, name, &ctx->dbStatus);
    if (opened != tbl::kOk) return opened;
    if (TableShapeFits(&ctx->logTable, sizeof(LogRecord), 0)) return tbl::kOk;
    tbl::TblClose(&ctx->logTable, &ctx->dbStatus);
    return tbl::kDamaged;
}

bool TableShapeFits(const TblHandle* h, uint16_t recordLength, uint8_t minKeys) {
    return h->definition.recordLength == recordLength && h->definition.keyCount >= minKeys;
}

int32_t LogClose(QuorContext* ctx) {
    if (Module().readOnly != 0) return tbl::kOk;
    return tbl::TblClose(&ctx->logTable, &ctx->dbStatus);
}

void LogSetInfo(const char* text, QuorContext* ctx) {
    std::memset(ctx->logInfo, ' ', kInfoSize);
    if (text == nullptr) return;
    for (uint32_t i = 0; i < kInfoSize && text[i] != '\0'; ++i) {
        ctx->logInfo[i] = static_cast<uint8_t>(text[i]);
    }
}

void LogRecordDigest(uint8_t out[16], const LogRecord& record) { crypto::XorMd4Digest(out, &record, kDigested); }

int32_t LogWrite(uint16_t event, uint16_t status, const uint8_t* name1, const uint8_t* name2,
                 uint32_t number1, uint32_t number2, uint16_t number3, QuorContext* ctx) {
    if (Module().readOnly != 0) return tbl::kOk;
    if (event > QUOR_EVENT_LAST) return tbl::kOk;
    // Successes of masked events are left out; failures always go in.
    if (status < 200 && event != 0 && (ctx->logEventMask >> (event - 1) & 1) != 0) return tbl::kOk;
    LogRecord record{};
    record.stamp = NowStamp();
    record.event = event;
    record.status = status;
    if (name1 != nullptr) std::memcpy(record.name1, name1, 8);
    if (name2 != nullptr) std::memcpy(record.name2, name2, 8);
    record.number1 = number1;
    record.number2 = number2;
    record.number3 = number3;
    std::memcpy(record.info, ctx->logInfo, kInfoSize);
    std::memset(ctx->logInfo, 0, kInfoSize);
    LogRecordDigest(record.digest, record);
    return tbl::TblInsert(&ctx->logTable, &record, &ctx->dbStatus);
}

int32_t LogSignature(const uint8_t* keyName, const SignBlock* block, const char* text,
                     QuorContext* ctx) {
    LogSetInfo(text, ctx);
    if (block == nullptr) return QUOR_E_LOG_WRITE;
    const int32_t s = LogWrite(QUOR_EVENT_SIGNATURE_MADE, QUOR_OK, keyName, block->addressee,
                               block->signerCertNo, block->stamp, block->signDate, ctx);
    return s == tbl::kOk ? QUOR_OK : QUOR_E_LOG_WRITE;
}

}  // namespace quor::frame
