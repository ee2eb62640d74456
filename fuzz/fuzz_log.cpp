// Fuzz target for the operations log as it is read back. The input is laid
// over the station's daily log table (records of signatures, a host's own
// signature record and key loads, written by the module); bytes past its
// end lengthen the file. The table is then read as a log is verified:
// opened under the log file key, every record walked in physical order and
// by its keys, both ways, and each record's digest recomputed. Then the
// module itself takes the file as today's log: QuorOpen, a key load, a
// signature and a host's signature record append to it, QuorClose closes
// it. Status codes are not findings; a crash, a sanitizer report or a walk
// that does not end is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_station.h"
#include "quor_settings.h"

namespace {

using namespace quor;

constexpr size_t kMaxInput = 16 * 4096;
const char kDocument[] = "logged document";

std::string g_valid;

void Sign(QuorContext* ctx, const uint8_t* keyName) {
    SignBlock block;
    if (QuorEnsign(&block, kDocument, sizeof kDocument, nullptr, keyName, nullptr, ctx) == 0)
        ProtWrite(keyName, &block, "host record", ctx);
}

void MakeLog(fuzz::Station& s, QuorContext* ctx) {
    for (int i = 0; i < 3; ++i) Sign(ctx, s.user.keyName);
}

// Walks key k (-1: physical order) both ways, checking each digest as the
// log verification does. A damaged table may cycle: the walk is capped.
void Walk(TblHandle* h, int32_t k, TblStatus* st) {
    LogRecord r;
    uint8_t digest[16];
    uint32_t steps = 0;
    for (int32_t s = tblGetFst(h, &r, k, st); s == 0 && steps < 4096; s = tblGetNext(h, &r, st), ++steps)
        QuorHash(digest, &r, 52);
    steps = 0;
    for (int32_t s = tblGetLst(h, &r, k, st); s == 0 && steps < 4096; s = tblGetPrev(h, &r, st), ++steps)
        QuorHash(digest, &r, 52);
}

void Verify(const std::string& path) {
    TblStatus st{};
    TblHandle h{};
    tblStart(&st);
    if (tblOpen(&h, path.c_str(), reinterpret_cast<const uint8_t*>(settings::kLogFileKey), &st) == 0) {
        TblDef def{};
        tblStat(&h, &def, &st);
        if (def.recordLength == sizeof(LogRecord)) {
            const int32_t keys = def.keyCount <= 4 ? def.keyCount : 4;
            for (int32_t k = -1; k < keys; ++k) Walk(&h, k, &st);
        }
        tblClose(&h, &st);
    }
    tblStop(&st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Station& s = fuzz::MakeStation(MakeLog);
    if (size > kMaxInput) return 0;
    if (g_valid.empty()) g_valid = fuzz::GetFile(s.dailyLog);
    if (g_valid.empty()) std::abort();
    std::string bytes = g_valid;
    if (bytes.size() < size) bytes.resize(size, '\0');
    fuzz::LayOver(reinterpret_cast<uint8_t*>(bytes.data()), reinterpret_cast<const uint8_t*>(g_valid.data()),
                  g_valid.size(), data, size);
    for (size_t i = g_valid.size(); i < size; ++i) bytes[i] = static_cast<char>(data[i]);
    fuzz::PutFile(s.dailyLog, bytes);
    Verify(s.dailyLog);

    QuorContext ctx;
    if (fuzz::OpenStation(s, &ctx) == 0) Sign(&ctx, s.user.keyName);
    QuorClose(&ctx);
    Verify(s.dailyLog);
    s.tables.Restore();
    return 0;
}
