// Fuzz target for the certificate store: the input is a set of hostile
// certificate records and archived-key records, each laid over a valid one
// (exclusive-ored into it): the certificates over valid ones in turn (two
// the tables do not hold, the user's next key and a withdrawn one, then the
// stored ones of the user, its request key, the correspondent, the network
// authority and the root, all signed by their issuers), the archived
// keys over one of the user's key. Each run adds the input's records to CRT.TBL and SKA.TBL, opens a context on
// them and runs every store operation on every record: lookups, the chain
// check and the cache, received certificates, both enumerations and the
// purge; then the station's files are put back. Status codes are not findings; a crash, a sanitizer report or an
// enumeration that does not end is.
//   input: 1 byte n (records, mod 24), n x 218 bytes over certificates,
//          the rest 48-byte pieces over the archived key
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_station.h"
#include "keys/keys.h"
#include "tbl/tbl.h"

namespace {

using namespace quor;

constexpr uint32_t kMaxSteps = 1000;   // far more than 26 records can give
constexpr size_t kCrt = sizeof(CrtRecord);
constexpr size_t kSka = sizeof(keys::SkaRecord);

const fuzz::Station* g = nullptr;
constexpr int kValid = 7;
CrtRecord g_valid[kValid];
uint8_t g_archived[kSka];
QuorConfig g_cfg;

void Setup() {
    if (g != nullptr) return;
    const fuzz::Station& s = fuzz::MakeStation([](fuzz::Station& st, QuorContext* ctx) {
        if (QuorGetCurCfg(&g_cfg, ctx) != 0) std::abort();
        // Two valid certificates the tables do not hold yet (the user's next
        // key, and one withdrawn today), then the stored ones.
        const uint16_t today = frame::TodayPacked();
        const authority::Issued next = st.net->Issue(st.user.keyName, &st.ca, today, static_cast<uint16_t>(today + 512),
                                                     2, authority::kNotWithdrawn, false);
        const authority::Issued withdrawn = st.net->Issue(st.other.record.keyName, &st.ca, static_cast<uint16_t>(today - 512),
                                                          static_cast<uint16_t>(today + 512), 2, today, false);
        const authority::Issued* valid[kValid] = {&next, &withdrawn, &st.user.key, &st.user.requestKey,
                                                  &st.other, &st.ca, &st.root};
        for (int i = 0; i < kValid; ++i) g_valid[i] = valid[i]->record;
    });
    g = &s;
    const CrtRecord& key = s.user.key.record;
    tbl::Store16(g_archived, key.validFrom);
    tbl::Store16(g_archived + 2, key.validTo);
    tbl::Store32(g_archived + 4, key.certNo);
    std::memcpy(g_archived + 8, key.keyName, 8);
}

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
    if (size < 1 + count * kCrt || size > 1 + count * kCrt + 64 * kSka) return 0;
    const size_t archivedCount = (size - 1 - count * kCrt) / kSka;
    CrtRecord records[24];
    for (uint32_t i = 0; i < count; ++i) {
        fuzz::LayOver(reinterpret_cast<uint8_t*>(&records[i]), reinterpret_cast<const uint8_t*>(&g_valid[i % kValid]),
                      kCrt, data + 1 + i * kCrt, kCrt);
    }

    // The records go in through the engine alone.
    {
        TblStatus st{};
        tblStart(&st);
        TblHandle crt{}, ska{};
        if (tblOpen(&crt, g->crtTable.c_str(), g_cfg.crtFileKey, &st) == 0) {
            for (uint32_t i = 0; i < count; ++i) tblInsert(&crt, &records[i], &st);
            tblClose(&crt, &st);
        }
        if (tblOpen(&ska, g->skaTable.c_str(), g_cfg.skaFileKey, &st) == 0) {
            for (size_t i = 0; i < archivedCount; ++i) {
                uint8_t archived[kSka];
                fuzz::LayOver(archived, g_archived, kSka, data + 1 + count * kCrt + i * kSka, kSka);
                tblInsert(&ska, archived, &st);
            }
            tblClose(&ska, &st);
        }
        tblStop(&st);
    }

    QuorContext ctx;
    if (fuzz::OpenStation(*g, &ctx, false) == 0) {
        for (uint32_t i = 0; i < count; ++i) Exercise(records[i], &ctx);
        Enumerate(0, nullptr, &ctx);
        Enumerate(1, nullptr, &ctx);
        keys::CrtPurge(ctx.workDate, &ctx);
        keys::CrtPurge(0xFFFF, &ctx);
        keys::CrtPurge(frame::kOpenEnd, &ctx);
        Enumerate(0, nullptr, &ctx);
    }
    QuorClose(&ctx);
    g->tables.Restore();
    return 0;
}
