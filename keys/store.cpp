// The certificate store's lookups, received certificates and the purge of
// expired records. Records read from a table are outside bytes: the open
// refused tables whose record length is not the module's, so every read
// lands in a record of exactly that size.
#include <cstring>

#include "keys/keys.h"
#include "tbl/tbl.h"

namespace quor::keys {

namespace {

using tbl::TblSearch;

// A key value in stored form, as long as any key can be; unused bytes zero.
struct KeyValue {
    uint8_t bytes[tbl::kKeyValueSize] = {};
};

KeyValue NameKey(const uint8_t name[8], uint32_t issuer, uint32_t version) {
    KeyValue v;
    std::memcpy(v.bytes, name, 8);
    tbl::Store32(v.bytes + 8, issuer);
    tbl::Store32(v.bytes + 12, version);
    return v;
}

KeyValue NumberKey(uint32_t certNo) {
    KeyValue v;
    tbl::Store32(v.bytes, certNo);
    return v;
}

TblHandle* Crt(QuorContext* ctx) { return &ctx->crtTable; }
TblHandle* Ska(QuorContext* ctx) { return &ctx->skaTable; }

int32_t Search(TblHandle* h, void* record, const KeyValue& v, int32_t key, TblSearch how,
               QuorContext* ctx) {
    return tbl::TblGetByValue(h, record, v.bytes, key, how, &ctx->dbStatus);
}

int32_t Next(TblHandle* h, void* record, QuorContext* ctx) {
    return tbl::TblGetStep(h, record, +1, &ctx->dbStatus);
}

bool SameName(const CrtRecord& r, const uint8_t name[8]) {
    return std::memcmp(r.keyName, name, 8) == 0;
}

// Fields a received certificate may not change in a stored one.
bool SameIdentity(const CrtRecord& a, const CrtRecord& b) {
    return a.certNo == b.certNo && a.keyVersion == b.keyVersion && SameName(a, b.keyName) &&
           std::memcmp(a.publicKey, b.publicKey, sizeof a.publicKey) == 0 &&
           a.validFrom == b.validFrom && a.validTo == b.validTo;
}

// Moves from the last record of a valid-to key back to the newest whose
// valid-to is a date (the open end is no date). 0 with *validTo set, or 6.
template <typename Record>
int32_t NewestDated(TblHandle* h, int32_t key, Record* r, QuorContext* ctx) {
    int32_t s = tbl::TblGetEnd(h, r, key, true, &ctx->dbStatus);
    while (s == tbl::kOk && r->validTo == frame::kOpenEnd) s = tbl::TblGetStep(h, r, -1, &ctx->dbStatus);
    return s;
}

// Walks a valid-to key from its first record while valid-to lies below the
// cutoff as a number, deleting the records `deletable` accepts. Open-ended
// records sit among the numbers below 2020 dates and are stepped over.
// Archived keys carry secret keys (encrypted): the copies read here are
// wiped like any other key material.
template <typename Record, typename Pred>
int32_t DeleteBefore(TblHandle* h, int32_t key, uint16_t cutoff, Pred deletable, QuorContext* ctx) {
    Record r;
    platform::WipeOnExit<Record> wipe(r);
    int32_t s = tbl::TblGetEnd(h, &r, key, false, &ctx->dbStatus);
    while (s == tbl::kOk && r.validTo < cutoff) {
        if (r.validTo != frame::kOpenEnd && deletable(r)) {
            // Not found: another opener purging at the same time took it.
            s = tbl::TblDelete(h, &ctx->dbStatus);
            if (s != tbl::kOk && s != tbl::kNotFound) return s;
        }
        s = Next(h, &r, ctx);
    }
    return s == tbl::kNotFound ? tbl::kOk : s;
}

// One table's purge: nothing goes when its newest dated record would.
template <typename Record, typename Pred>
int32_t PurgeTable(TblHandle* h, int32_t key, uint16_t cutoff, Pred deletable, bool* stop,
                   QuorContext* ctx) {
    Record newest;
    platform::WipeOnExit<Record> wipe(newest);
    const int32_t s = NewestDated(h, key, &newest, ctx);
    if (s == tbl::kNotFound || (s == tbl::kOk && newest.validTo < cutoff)) {
        *stop = true;
        return tbl::kOk;
    }
    if (s != tbl::kOk) return s;
    return DeleteBefore<Record>(h, key, cutoff, deletable, ctx);
}

}  // namespace

bool ValidForUse(const CrtRecord& r, uint16_t date) {
    return r.validTo != frame::kOpenEnd && frame::WithinPeriod(date, r.validFrom, r.validTo) &&
           date < r.withdrawn;
}

bool ValidAsAuthority(const CrtRecord& r, uint16_t date) {
    return frame::WithinPeriod(date, r.validFrom, r.validTo) && date < r.withdrawn;
}

namespace {

int32_t ModuleStatus(int32_t engine, int32_t none, int32_t tableFailed) {
    if (engine == tbl::kOk) return QUOR_OK;
    return engine == tbl::kNotFound ? none : tableFailed;
}

}  // namespace

int32_t CrtStatus(int32_t engine, int32_t none) { return ModuleStatus(engine, none, QUOR_E_CRT_TABLE); }

int32_t SkaStatus(int32_t engine, int32_t none) { return ModuleStatus(engine, none, QUOR_E_SKA_TABLE); }

int32_t CrtGetByNumber(uint32_t certNo, CrtRecord* out, QuorContext* ctx) {
    return CrtStatus(Search(Crt(ctx), out, NumberKey(certNo), kCrtKeyNumber, TblSearch::Eq, ctx));
}

int32_t SkaGetByNumber(uint32_t certNo, SkaRecord* out, QuorContext* ctx) {
    return Search(Ska(ctx), out, NumberKey(certNo), kSkaKeyNumber, TblSearch::Eq, ctx);
}

int32_t CrtFindValid(const uint8_t name[8], uint16_t date, uint32_t issuer, CrtRecord* out,
                     QuorContext* ctx) {
    CrtRecord r;
    int32_t s = Search(Crt(ctx), &r, NameKey(name, issuer, kAnyIssuer), kCrtKeyName, TblSearch::GrEq, ctx);
    for (; s == tbl::kOk; s = Next(Crt(ctx), &r, ctx)) {
        if (!SameName(r, name)) return tbl::kNotFound;
        if (issuer != kAnyIssuer && r.issuer.signerCertNo != issuer) return tbl::kNotFound;
        if (ValidForUse(r, date)) {
            *out = r;
            return tbl::kOk;
        }
    }
    return s;
}

int32_t CrtFindForUse(const uint8_t name[8], uint16_t date, CrtRecord* out, QuorContext* ctx) {
    if (IsOwnNetwork(name, ctx)) {
        if (IsAuthorityName(name)) {
            return Search(Crt(ctx), out, NumberKey(ctx->authorityCertNo), kCrtKeyNumber,
                          TblSearch::Eq, ctx);
        }
        return CrtFindValid(name, date, ctx->authorityCertNo, out, ctx);
    }
    return CrtFindValid(name, date, kAnyIssuer, out, ctx);
}

int32_t CrtFindAuthority(const uint8_t networkCode[2], uint16_t date, CrtRecord* out,
                         QuorContext* ctx) {
    uint8_t name[8];
    AuthorityName(name, networkCode);
    CrtRecord r;
    bool found = false;
    const KeyValue first = NameKey(name, kAnyIssuer, kAnyIssuer);
    int32_t s = Search(Crt(ctx), &r, first, kCrtKeyName, TblSearch::GrEq, ctx);
    for (; s == tbl::kOk && SameName(r, name); s = Next(Crt(ctx), &r, ctx)) {
        if (r.keyVersion == 0 || !ValidAsAuthority(r, date)) continue;
        if (!found || r.keyVersion > out->keyVersion) *out = r;
        found = true;
    }
    if (s != tbl::kOk && s != tbl::kNotFound) return s;
    return found ? tbl::kOk : tbl::kNotFound;
}

int32_t CrtNextByName(const uint8_t name[8], uint32_t issuer, uint32_t version, CrtRecord* out,
                      QuorContext* ctx) {
    return Search(Crt(ctx), out, NameKey(name, issuer, version), kCrtKeyName, TblSearch::Gr, ctx);
}

int32_t CrtFindExact(const uint8_t name[8], uint32_t issuer, uint32_t version, CrtRecord* out,
                     QuorContext* ctx) {
    return Search(Crt(ctx), out, NameKey(name, issuer, version), kCrtKeyName, TblSearch::Eq, ctx);
}

int32_t CrtStoreReceived(const CrtRecord& record, QuorContext* ctx) {
    CrtRecord stored;
    const int32_t s = Search(Crt(ctx), &stored, NumberKey(record.certNo), kCrtKeyNumber, TblSearch::Eq, ctx);
    if (s == tbl::kNotFound) return tbl::TblInsert(Crt(ctx), &record, &ctx->dbStatus);
    if (s != tbl::kOk) return s;
    if (!SameIdentity(stored, record)) return tbl::kDuplicate;
    return tbl::TblUpdate(Crt(ctx), &record, &ctx->dbStatus);
}

int32_t SkaStore(const SkaRecord& record, QuorContext* ctx) {
    SkaRecord stored;
    platform::WipeOnExit<SkaRecord> wipe(stored);   // an archived key, encrypted
    const int32_t s = SkaGetByNumber(record.certNo, &stored, ctx);
    if (s == tbl::kNotFound) return tbl::TblInsert(Ska(ctx), &record, &ctx->dbStatus);
    if (s != tbl::kOk) return s;
    return tbl::TblUpdate(Ska(ctx), &record, &ctx->dbStatus);
}

int32_t CrtPurge(uint16_t cutoff, QuorContext* ctx) {
    // Read-only mode writes nothing: the tables are open for reading only,
    // and a purge there would fail every open that finds an expired record.
    if (frame::Module().readOnly != 0) return tbl::kOk;
    bool stop = false;
    const auto notAuthority = [](const CrtRecord& r) { return !IsAuthorityName(r.keyName); };
    int32_t s = PurgeTable<CrtRecord>(Crt(ctx), kCrtKeyValidTo, cutoff, notAuthority, &stop, ctx);
    if (s != tbl::kOk || stop) return s;
    const auto any = [](const SkaRecord&) { return true; };
    return PurgeTable<SkaRecord>(Ska(ctx), kSkaKeyValidTo, cutoff, any, &stop, ctx);
}

}  // namespace quor::keys
