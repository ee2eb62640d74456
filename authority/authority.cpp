// The authority side: parameters, configuration, tables and certificates.
// Everything it reads or writes of a station (the tables, the engine's work
// buffer, the configuration file) goes through the module's exports, so a
// process that holds the module as a DLL holds one engine; of the module's
// inner code it takes only the arithmetic, hashing and record formats.
#include "authority/authority.h"

#if defined(QUOR_AUTHORITY_GMP)
#include <gmp.h>
#endif

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/crypto.h"
#include "frame/frame.h"
#include "gost94_test_params.h"
#include "keys/keys.h"

namespace quor::authority {

namespace {

// Seeds the engine with a work buffer when the host gave it none.
void EnsureWorkBuffer() {
    if (tblCheck() == TBL_OK) return;
    static std::vector<uint8_t> buffer(512 * 1024);
    tblSetBuf(buffer.data(), static_cast<uint32_t>(buffer.size()));
}

int32_t Insert(TblHandle* h, const void* record, TblStatus* st) { return tblInsert(h, record, st); }

// Finds the stored record of the same number, then replaces it.
int32_t ReplaceByNumber(TblHandle* h, const void* record, TblStatus* st) {
    const uint32_t number = static_cast<const CrtRecord*>(record)->certNo;
    CrtRecord old;
    if (const int32_t s = tblGetEq(h, &old, &number, keys::kCrtKeyNumber, st); s != TBL_OK) return s;
    return tblUpdate(h, record, st);
}

// A network code given as text.
const uint8_t* Code(const char* code) { return reinterpret_cast<const uint8_t*>(code); }

// A name of a file in a directory, as the module builds it; empty when it
// would not fit.
std::string FileIn(const std::string& directory, const char* base, const char* extension) {
    char name[frame::kNameBuffer];
    if (!frame::DirectoryFileName(name, directory.c_str(), base, extension)) return {};
    return name;
}

}  // namespace

DomainParams TestParams() {
    DomainParams d;
    std::memcpy(d.p, gost94_test::kP, sizeof d.p);
    std::memcpy(d.q, gost94_test::kQ, sizeof d.q);
    std::memcpy(d.a, gost94_test::kA, sizeof d.a);
    return d;
}

#if defined(QUOR_AUTHORITY_GMP)
namespace {
// A GMP number as n little-endian bytes (it must fit).
void ToBytes(uint8_t* out, size_t n, const mpz_t v) {
    std::memset(out, 0, n);
    size_t count = 0;
    mpz_export(out, &count, -1, 1, -1, 0, v);
}
}  // namespace

DomainParams GenerateParams(uint64_t seed) {
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, static_cast<unsigned long>(seed ^ (seed >> 32)));
    mpz_t q, r, p, h, a, e;
    mpz_inits(q, r, p, h, a, e, nullptr);
    do {
        mpz_urandomb(q, rs, 256);
        mpz_setbit(q, 255);
        mpz_nextprime(q, q);
    } while (mpz_sizeinbase(q, 2) != 256);
    do {
        mpz_urandomb(r, rs, 255);
        mpz_setbit(r, 254);
        mpz_mul(p, q, r);
        mpz_mul_2exp(p, p, 1);
        mpz_add_ui(p, p, 1);
    } while (mpz_sizeinbase(p, 2) != 512 || mpz_probab_prime_p(p, 40) == 0);
    mpz_sub_ui(e, p, 1);
    mpz_divexact(e, e, q);
    do {
        mpz_urandomm(h, rs, p);
        mpz_powm(a, h, e, p);
    } while (mpz_cmp_ui(a, 1) <= 0);
    DomainParams d;
    ToBytes(d.p, 64, p);
    ToBytes(d.q, 32, q);
    ToBytes(d.a, 64, a);
    mpz_clears(q, r, p, h, a, e, nullptr);
    gmp_randclear(rs);
    return d;
}
#endif

namespace {

// A key segment over one field of a record: its offset and size, and the
// comparison flags (bit 0 reverse bytes, bit 1 complement).
#define QUOR_FIELD(Record, field, flags) \
    TblSegment { offsetof(Record, field), sizeof(Record::field), flags }
constexpr uint8_t kReversed = 1;
constexpr uint8_t kDescending = 3;   // reversed and complemented
constexpr TblSegment kCrtName = QUOR_FIELD(CrtRecord, keyName, 0);
constexpr TblSegment kCrtNumber = QUOR_FIELD(CrtRecord, certNo, kReversed);
constexpr TblSegment kCrtVersion = QUOR_FIELD(CrtRecord, keyVersion, kDescending);
constexpr TblSegment kCrtValidTo = QUOR_FIELD(CrtRecord, validTo, kReversed);
constexpr TblSegment kCrtIssuer = {offsetof(CrtRecord, issuer) + offsetof(SignBlock, signerCertNo),
                                   sizeof(SignBlock::signerCertNo), kDescending};
constexpr TblSegment kSkaNumber = QUOR_FIELD(keys::SkaRecord, certNo, kReversed);
constexpr TblSegment kSkaValidTo = QUOR_FIELD(keys::SkaRecord, validTo, kReversed);
#undef QUOR_FIELD

}  // namespace

TblDef CrtTableDef(Installer installer) {
    const bool other = installer == Installer::Other;
    TblDef def{};
    def.recordLength = sizeof(CrtRecord);
    def.keyCount = 3;
    def.freePages = other ? 5 : 1;
    TblKeyDef& byName = def.keys[keys::kCrtKeyName];   // name; issuer and version descending
    byName.segmentCount = 3;
    byName.duplicates = other ? 1 : 0;
    byName.segments[0] = kCrtName;
    byName.segments[1] = kCrtIssuer;
    byName.segments[2] = kCrtVersion;
    TblKeyDef& byNumber = def.keys[keys::kCrtKeyNumber];   // unique
    byNumber.segmentCount = 1;
    byNumber.segments[0] = kCrtNumber;
    // Valid-to, then the number; another installer's: then the name, with
    // duplicates allowed.
    TblKeyDef& byValidTo = def.keys[keys::kCrtKeyValidTo];
    byValidTo.segmentCount = 2;
    byValidTo.duplicates = other ? 1 : 0;
    byValidTo.segments[0] = kCrtValidTo;
    byValidTo.segments[1] = other ? kCrtName : kCrtNumber;
    return def;
}

TblDef SkaTableDef(Installer installer) {
    const bool other = installer == Installer::Other;
    TblDef def{};
    def.recordLength = sizeof(keys::SkaRecord);
    def.keyCount = 2;
    def.freePages = other ? 3 : 1;
    TblKeyDef& byNumber = def.keys[keys::kSkaKeyNumber];
    byNumber.segmentCount = 1;
    byNumber.segments[0] = kSkaNumber;
    // Valid-to, then the number; another installer's: valid-to alone, with
    // duplicates allowed.
    TblKeyDef& byValidTo = def.keys[keys::kSkaKeyValidTo];
    byValidTo.segmentCount = other ? 1 : 2;
    byValidTo.duplicates = other ? 1 : 0;
    byValidTo.segments[0] = kSkaValidTo;
    byValidTo.segments[1] = kSkaNumber;
    return def;
}

std::string TablePath(const std::string& directory, const char* base) { return FileIn(directory, base, ".TBL"); }

namespace {

// One table of a directory, open while the object lives, under a status
// record of its own.
class OpenTable {
public:
    OpenTable(const std::string& path, const uint8_t fileKey[8]) {
        status_ = tblStart(&st_);
        if (status_ == TBL_OK) status_ = tblOpen(&h_, path.c_str(), fileKey, &st_);
    }
    ~OpenTable() {
        if (h_.file > 0) tblClose(&h_, &st_);
        tblStop(&st_);
    }
    OpenTable(const OpenTable&) = delete;
    OpenTable& operator=(const OpenTable&) = delete;

    int32_t status() const { return status_; }
    TblHandle* handle() { return &h_; }
    TblStatus* st() { return &st_; }

private:
    TblStatus st_{};
    TblHandle h_{};
    int32_t status_ = TBL_OK;
};

}  // namespace

Network::Network(std::string directory, NetworkSetup setup)
    : directory_(std::move(directory)), setup_(setup) {
    EnsureWorkBuffer();
#if defined(QUOR_AUTHORITY_GMP)
    const DomainParams d = setup_.generateParams ? GenerateParams(setup_.paramSeed) : TestParams();
#else
    if (setup_.generateParams) {
        status_ = QUOR_E_CONFIG_CONTENT;   // no fresh parameters in this build
        return;
    }
    const DomainParams d = TestParams();
#endif
    if (!crypto::RngReady()) {
        status_ = QUOR_E_NO_RANDOM;
        return;
    }
    std::memcpy(config_.p, d.p, 64);
    std::memcpy(config_.q, d.q, 32);
    std::memcpy(config_.a, d.a, 64);
    std::memcpy(config_.cipherSbox, crypto::kBuiltinSbox, 64);
    std::memcpy(config_.hashSbox, crypto::kBuiltinSbox, 64);
    for (int i = 0; i < 32 && !setup_.zeroStartVector; ++i) config_.hashStartVector[i] = static_cast<uint8_t>(0x11 * (i % 7) + i);
    config_.networkId = setup_.networkId;
    std::memcpy(config_.networkCode, setup_.networkCode, 2);
    std::memcpy(config_.stationCode, setup_.stationCode, 4);
    std::memcpy(config_.crtFileKey, "CRTKEY01", 8);
    std::memcpy(config_.spareFileKey, "SPARE001", 8);
    std::memcpy(config_.skaFileKey, "SKAKEY01", 8);
    if (setup_.freshSecrets) {
        crypto::RngRandom(config_.crtFileKey, 4);   // 16-bit words
        crypto::RngRandom(config_.spareFileKey, 4);
        crypto::RngRandom(config_.skaFileKey, 4);
        crypto::RngRandom(config_.hashStartVector, 16);
    }
    config_.signatureDays = setup_.signatureDays;
    config_.retentionDays = setup_.retentionDays;
    config_.warningDays = setup_.warningDays;
    config_.logEventWord = setup_.logEventWord;
    crypto::Gost94PrepareParams(config_.p, config_.q, config_.a, &params_);
    crypto::Gost89ExpandSbox(&hashTable_, config_.hashSbox);

    // A context of its own: the default one's memory mode is the host's.
    const auto plain = std::make_unique<QuorContext>();
    std::memset(plain.get(), 0, sizeof(QuorContext));
    status_ = QuorSaveCfg(ConfigPath().c_str(), &config_, plain.get());
    if (status_ != 0) return;
    TblStatus st{};
    if ((status_ = tblStart(&st)) != TBL_OK) return;
    const TblDef crt = CrtTableDef(setup_.installer);
    const TblDef ska = SkaTableDef(setup_.installer);
    status_ = tblCreate(&crt, TablePath(directory_, "CRT").c_str(), config_.crtFileKey, &st);
    if (status_ == TBL_OK) status_ = tblCreate(&ska, TablePath(directory_, "SKA").c_str(), config_.skaFileKey, &st);
    tblStop(&st);
}

Network::Network(std::string directory, const QuorConfig& existing)
    : directory_(std::move(directory)), config_(existing) {
    EnsureWorkBuffer();
    setup_.networkId = config_.networkId;
    std::memcpy(setup_.networkCode, config_.networkCode, 2);
    std::memcpy(setup_.stationCode, config_.stationCode, 4);
    crypto::Gost94PrepareParams(config_.p, config_.q, config_.a, &params_);
    crypto::Gost89ExpandSbox(&hashTable_, config_.hashSbox);
    if (!crypto::RngReady()) {
        status_ = QUOR_E_NO_RANDOM;
        return;
    }
    OpenTable crt(TablePath(directory_, "CRT"), config_.crtFileKey);
    if ((status_ = crt.status()) != TBL_OK) return;
    CrtRecord last;
    const int32_t s = tblGetLst(crt.handle(), &last, keys::kCrtKeyNumber, crt.st());
    if (s == TBL_OK) nextNumber_ = last.certNo + 1;
    else if (s != TBL_E_NOT_FOUND) status_ = s;
}

int32_t Network::Lookup(uint32_t certNo, CrtRecord* out) const {
    OpenTable crt(TablePath(directory_, "CRT"), config_.crtFileKey);
    if (crt.status() != TBL_OK) return crt.status();
    return tblGetEq(crt.handle(), out, &certNo, keys::kCrtKeyNumber, crt.st());
}

void Network::Adopt(const Issued& cert) {
    const uint32_t number = cert.record.certNo;
    keys_[number] = cert.key;
}

std::string Network::ConfigPath() const { return FileIn(directory_, "QUOR", ".CFG"); }

KeyPair Network::NewKey() const {
    KeyPair k{};
    crypto::Gost94RandomSecret(k.secret, &params_);   // the parameters are sound: never zero
    crypto::Gost94PublicKey(k.secret, k.publicKey, &params_);
    return k;
}

void Network::Sign(CrtRecord* record, const KeyPair& issuerKey) const {
    GostHashState st;
    crypto::GostHashStart(config_.hashStartVector, &hashTable_, &st);
    crypto::GostHashUpdate(record, offsetof(CrtRecord, issuer), &st);
    keys::SignBlockSign(&record->issuer, issuerKey.secret, st, &params_);
}

CrtRecord Network::Certificate(const uint8_t name[8], const uint8_t publicKey[64], uint32_t version,
                               uint16_t from, uint16_t to, uint16_t withdrawn, uint32_t signerCertNo,
                               const KeyPair& signerKey, uint32_t certNo) {
    CrtRecord r{};
    r.certNo = certNo != 0 ? certNo : NextNumber();
    r.keyVersion = version;
    std::memcpy(r.keyName, name, sizeof r.keyName);
    std::memset(r.ownerText, ' ', sizeof r.ownerText);
    std::memcpy(r.ownerText, name, sizeof r.keyName);
    std::memcpy(r.publicKey, publicKey, sizeof r.publicKey);
    r.validFrom = from;
    r.validTo = to;
    r.withdrawn = withdrawn;
    r.issuer.networkId = config_.networkId;
    r.issuer.signerCertNo = signerCertNo != 0 ? signerCertNo : r.certNo;
    r.issuer.stamp = frame::UniqueStamp();
    r.issuer.expiry = to;
    r.issuer.signDate = from;
    Sign(&r, signerKey);
    return r;
}

Issued Network::Issue(const uint8_t name[8], const Issued* issuer, uint16_t from, uint16_t to,
                      uint32_t version, uint16_t withdrawn, bool store, uint32_t certNo) {
    Issued out{};
    out.key = NewKey();
    out.record = Certificate(name, out.key.publicKey, version, from, to, withdrawn,
                             issuer != nullptr ? issuer->record.certNo : 0,
                             issuer != nullptr ? issuer->key : out.key, certNo);
    const uint32_t number = out.record.certNo;   // a packed field binds to no reference
    keys_[number] = out.key;
    if (store && status_ == 0) status_ = Store(out.record);
    return out;
}

Issued Network::Root(uint16_t from, uint16_t to, uint32_t version, const char* code) {
    uint8_t name[8];
    keys::AuthorityName(name, Code(code));
    return Issue(name, nullptr, from, to, version);
}

Issued Network::NetworkAuthority(const Issued& issuer, uint16_t from, uint16_t to, uint32_t version,
                                 const char* code) {
    uint8_t name[8];
    keys::AuthorityName(name, Code(code != nullptr ? code : setup_.networkCode));
    return Issue(name, &issuer, from, to, version);
}

Issued Network::User(const char* name, const Issued& issuer, uint16_t from, uint16_t to,
                     uint32_t version) {
    uint8_t n[8];
    std::memcpy(n, name, 8);
    return Issue(n, &issuer, from, to, version);
}

std::pair<Issued, Issued> Network::IssuedByEachOther(const char* a, const char* b, uint16_t from,
                                                     uint16_t to) {
    Issued first{}, second{};
    first.record.certNo = NextNumber();
    second.record.certNo = NextNumber();
    first.key = NewKey();
    second.key = NewKey();
    // Each is issued under the other's number, then given its own key and
    // signed again with the other's.
    auto make = [&](const char* code, Issued& self, const Issued& other) {
        uint8_t name[8];
        keys::AuthorityName(name, Code(code));
        Issued issued = Issue(name, &other, from, to, 1, kNotWithdrawn, false, self.record.certNo);
        issued.key = self.key;
        std::memcpy(issued.record.publicKey, self.key.publicKey, 64);
        Sign(&issued.record, other.key);
        const uint32_t number = issued.record.certNo;
        keys_[number] = self.key;
        self = issued;
    };
    make(a, first, second);
    make(b, second, first);
    if (status_ == 0) status_ = Store(first.record);
    if (status_ == 0) status_ = Store(second.record);
    return {first, second};
}

int32_t Network::WithTable(const char* base, const uint8_t fileKey[8],
                           int32_t (*op)(TblHandle*, const void*, TblStatus*), const void* record) {
    OpenTable table(TablePath(directory_, base), fileKey);
    if (table.status() != TBL_OK) return table.status();
    return op(table.handle(), record, table.st());
}

int32_t Network::Store(const CrtRecord& record) {
    return WithTable("CRT", config_.crtFileKey, Insert, &record);
}

int32_t Network::Replace(const CrtRecord& record) {
    return WithTable("CRT", config_.crtFileKey, ReplaceByNumber, &record);
}

int32_t Network::Withdraw(const Issued& cert, uint16_t date) {
    CrtRecord r = cert.record;
    r.withdrawn = date;
    const uint32_t signer = r.issuer.signerCertNo;
    const auto issuer = keys_.find(signer);
    if (issuer == keys_.end()) return TBL_E_NOT_FOUND;
    Sign(&r, issuer->second);
    return Replace(r);
}

int32_t Network::StoreArchived(uint16_t validFrom, uint16_t validTo, uint32_t certNo,
                               const uint8_t name[8]) {
    keys::SkaRecord record{};
    record.validFrom = validFrom;
    record.validTo = validTo;
    record.certNo = certNo;
    std::memcpy(record.keyName, name, sizeof record.keyName);
    return WithTable("SKA", config_.skaFileKey, Insert, &record);
}

}  // namespace quor::authority
