// Fuzz target for the certificate store: the input is a set of hostile
// certificate records and archived-key records. Each run builds a fresh key
// directory with a valid root and network authority (made once by the
// authority side), adds the input's records to CRT.TBL and SKA.TBL, opens a
// context on it and runs every store operation on every record: lookups,
// the chain check and the cache, received certificates, both enumerations
// and the purge. Status codes are not findings; a crash, a sanitizer report
// or an enumeration that does not end is.
//   input: 1 byte n (records, mod 24), n x 218 bytes of CrtRecord, the rest
//          48-byte SkaRecords
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "authority/authority.h"
#include "keys/keys.h"

namespace {

using namespace quor;

constexpr uint32_t kMaxSteps = 1000;   // far more than 26 records can give

std::string g_dir;
CrtRecord g_root, g_ca;

void Setup() {
    static bool ready = false;
    if (ready) return;
    ready = true;
    static uint8_t cache[256 * 1024];
    QuorSetBuf(cache, sizeof cache);
    tblSetLocal(1);   // no lock waits on a hostile lock word
    g_dir = "crt";   // in memory
    const uint16_t today = frame::TodayPacked();
    authority::Network net(g_dir);
    const auto root = net.Root(static_cast<uint16_t>(today - 5 * 512), frame::kOpenEnd);
    g_root = root.record;
    g_ca = net.NetworkAuthority(root, static_cast<uint16_t>(today - 3 * 512), frame::kOpenEnd).record;
    if (net.status() != 0) std::abort();
}

// Fresh tables holding the valid root and authority.
bool FreshTables(const QuorConfig& cfg) {
    const std::string crt = authority::TablePath(g_dir, "CRT"), ska = authority::TablePath(g_dir, "SKA");
    tblErase(crt.c_str());
    tblErase(ska.c_str());
    const TblDef crtDef = authority::CrtTableDef(authority::Installer::Standard);
    const TblDef skaDef = authority::SkaTableDef(authority::Installer::Other);
    TblStatus st{};
    tblStart(&st);
    bool ok = tblCreate(&crtDef, crt.c_str(), cfg.crtFileKey, &st) == 0 &&
              tblCreate(&skaDef, ska.c_str(), cfg.skaFileKey, &st) == 0;
    tblStop(&st);
    return ok;
}

void Insert(TblHandle* h, const void* record, QuorContext* ctx) { tblInsert(h, record, &ctx->dbStatus); }

void Enumerate(int32_t validOnly, const uint8_t* name, QuorContext* ctx) {
    CrtInfo info;
    uint32_t steps = 0;
    for (int32_t s = QuorCrtFF(&info, validOnly, name, ctx); s == 0; s = QuorCrtFN(&info, ctx)) {
        if (++steps > kMaxSteps) std::abort();
    }
}

void Exercise(const CrtRecord& r, QuorContext* ctx) {
    const uint16_t today = ctx->workDate;
    CrtRecord out;
    const CrtRecord* trusted = nullptr;
    keys::CrtGetTrusted(r.certNo, &trusted, ctx);
    keys::CrtCheckChain(r, ctx);
    keys::CrtFindForUse(r.keyName, today, &out, ctx);
    keys::CrtFindValid(r.keyName, r.validFrom, r.issuer.signerCertNo, &out, ctx);
    keys::CrtFindAuthority(r.keyName, today, &out, ctx);
    keys::CrtFindExact(r.keyName, r.issuer.signerCertNo, r.keyVersion, &out, ctx);
    keys::SignedObjectCheckBySigner(&r, sizeof r, QUOR_OBJ_CERT_FILE, true, ctx);
    Enumerate(1, r.keyName, ctx);
    keys::CrtStoreReceived(r, ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    if (size < 1) return 0;
    const uint32_t count = data[0] % 24;
    if (size < 1 + count * sizeof(CrtRecord) || size > 1 + count * sizeof(CrtRecord) + 64 * 48) return 0;
    const uint8_t* records = data + 1;
    const uint8_t* archived = records + count * sizeof(CrtRecord);
    const size_t archivedCount = (size - 1 - count * sizeof(CrtRecord)) / 48;

    QuorConfig cfg;
    QuorContext ctx{};
    ctx.noDatabases = 1;
    const std::string config = g_dir + "/QUOR.CFG";
    if (QuorOpen(config.c_str(), g_dir.c_str(), &ctx) != 0) std::abort();
    QuorGetCurCfg(&cfg, &ctx);
    QuorClose(&ctx);
    if (!FreshTables(cfg)) return 0;

    // The records go in through a context of their own, without anchors.
    ctx.noDatabases = 0;
    {
        QuorContext loader{};
        loader.noDatabases = 1;
        QuorOpen(config.c_str(), g_dir.c_str(), &loader);
        TblHandle crt{}, ska{};
        tblOpen(&crt, authority::TablePath(g_dir, "CRT").c_str(), cfg.crtFileKey, &loader.dbStatus);
        tblOpen(&ska, authority::TablePath(g_dir, "SKA").c_str(), cfg.skaFileKey, &loader.dbStatus);
        Insert(&crt, &g_root, &loader);
        Insert(&crt, &g_ca, &loader);
        for (uint32_t i = 0; i < count; ++i) Insert(&crt, records + i * sizeof(CrtRecord), &loader);
        for (size_t i = 0; i < archivedCount; ++i) Insert(&ska, archived + i * 48, &loader);
        tblClose(&crt, &loader.dbStatus);
        tblClose(&ska, &loader.dbStatus);
        QuorClose(&loader);
    }

    if (QuorOpen(config.c_str(), g_dir.c_str(), &ctx) == 0) {
        for (uint32_t i = 0; i < count; ++i) {
            CrtRecord r;
            std::memcpy(&r, records + i * sizeof r, sizeof r);
            Exercise(r, &ctx);
        }
        Enumerate(0, nullptr, &ctx);
        Enumerate(1, nullptr, &ctx);
        keys::CrtPurge(ctx.workDate, &ctx);
        keys::CrtPurge(0xFFFF, &ctx);
        keys::CrtPurge(frame::kOpenEnd, &ctx);
        Enumerate(0, nullptr, &ctx);
        QuorClose(&ctx);
    }
    return 0;
}
