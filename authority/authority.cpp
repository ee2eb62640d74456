// The authority side: parameters, configuration, tables and certificates.
#include "authority/authority.h"

#if defined(QUOR_AUTHORITY_GMP)
#include <gmp.h>
#endif

#include <cstddef>
#include <cstring>
#include <vector>

#include "crypto/crypto.h"
#include "frame/frame.h"
#include "tbl/tbl.h"

namespace quor::authority {

namespace {

// The test parameter set, most significant digit first.
constexpr char kTestP[] =
    "EE8172AE8996608FB69359B89EB82A69854510E2977A4D63BC97322CE5DC3386"
    "EA0A12B343E9190F23177539845839786BB0C345D165976EF2195EC9B1C379E3";
constexpr char kTestQ[] = "98915E7EC8265EDFCDA31E88F24809DDB064BDC7285DD50D7289F0AC6F49DD2D";
constexpr char kTestA[] =
    "9E96031500C8774A869582D4AFDE2127AFAD2538B4B6270A6F7C8837B50D50F2"
    "06755984A49E509304D648BE2AB5AAB18EBE2CD46AC3D8495B142AA6CE23E21C";

int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Hexadecimal digits, most significant first, as n little-endian bytes.
void FromHex(uint8_t* out, size_t n, const char* hex) {
    std::memset(out, 0, n);
    const size_t digits = std::strlen(hex);
    for (size_t i = 0; i < digits && i / 2 < n; ++i) {
        const int v = HexValue(hex[digits - 1 - i]);
        out[i / 2] = static_cast<uint8_t>(out[i / 2] | (i % 2 == 0 ? v : v << 4));
    }
}

// Seeds the engine with a work buffer when the host gave it none. The
// engine's own entry, so that a tool over the module's DLL gives this copy
// of the engine its buffer too.
void EnsureWorkBuffer() {
    if (tbl::TblCacheOn()) return;
    static std::vector<uint8_t> buffer(512 * 1024);
    tbl::TblSetBuffer(buffer.data(), static_cast<uint32_t>(buffer.size()));
}

// XOR-MD4 of a block, as QuorHash gives it.
void Digest16(uint8_t out[16], const void* data, uint32_t length) {
    crypto::XorMd4State st;
    crypto::XorMd4Init(&st);
    crypto::XorMd4Update(data, length, &st);
    crypto::XorMd4Final(out, &st);
}

int32_t Insert(TblHandle* h, const void* record, TblStatus* st) { return tbl::TblInsert(h, record, st); }

// Finds the stored record of the same number, then replaces it.
int32_t ReplaceByNumber(TblHandle* h, const void* record, TblStatus* st) {
    uint8_t value[tbl::kKeyValueSize] = {};
    std::memcpy(value, record, 4);
    CrtRecord old;
    if (const int32_t s = tbl::TblGetByValue(h, &old, value, 1, tbl::TblSearch::Eq, st); s != 0) return s;
    return tbl::TblUpdate(h, record, st);
}

}  // namespace

DomainParams TestParams() {
    DomainParams d;
    FromHex(d.p, 64, kTestP);
    FromHex(d.q, 32, kTestQ);
    FromHex(d.a, 64, kTestA);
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

TblDef CrtTableDef(Installer installer) {
    const bool other = installer == Installer::Other;
    TblDef def{};
    def.recordLength = sizeof(CrtRecord);
    def.keyCount = 3;
    def.freePages = other ? 5 : 1;
    def.keys[0].segmentCount = 3;   // name; issuer and version descending
    def.keys[0].duplicates = other ? 1 : 0;
    def.keys[0].segments[0] = {8, 8, 0};
    def.keys[0].segments[1] = {132, 4, 3};
    def.keys[0].segments[2] = {4, 4, 3};
    def.keys[1].segmentCount = 1;   // number, unique
    def.keys[1].segments[0] = {0, 4, 1};
    if (other) {                    // valid-to, then the name, duplicates allowed
        def.keys[2].segmentCount = 2;
        def.keys[2].duplicates = 1;
        def.keys[2].segments[0] = {122, 2, 1};
        def.keys[2].segments[1] = {8, 8, 0};
    } else {                        // valid-to, then the number
        def.keys[2].segmentCount = 2;
        def.keys[2].segments[0] = {122, 2, 1};
        def.keys[2].segments[1] = {0, 4, 1};
    }
    return def;
}

TblDef SkaTableDef(Installer installer) {
    const bool other = installer == Installer::Other;
    TblDef def{};
    def.recordLength = 48;
    def.keyCount = 2;
    def.freePages = other ? 3 : 1;
    def.keys[0].segmentCount = 1;
    def.keys[0].segments[0] = {4, 4, 1};
    def.keys[1].segmentCount = other ? 1 : 2;
    def.keys[1].duplicates = other ? 1 : 0;
    def.keys[1].segments[0] = {2, 2, 1};
    def.keys[1].segments[1] = {4, 4, 1};
    return def;
}

std::string TablePath(const std::string& directory, const char* base) {
    char name[frame::kNameBuffer];
    if (!frame::DirectoryFileName(name, directory.c_str(), base, ".TBL")) return {};
    return name;
}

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

    status_ = frame::ConfigSave(ConfigPath().c_str(), &config_, 0);
    if (status_ != 0) return;
    TblStatus st{};
    if ((status_ = tbl::TblStart(&st)) != 0) return;
    const TblDef crt = CrtTableDef(setup_.installer);
    const TblDef ska = SkaTableDef(setup_.installer);
    status_ = tbl::TblCreate(&crt, TablePath(directory_, "CRT").c_str(), config_.crtFileKey, &st);
    if (status_ == 0) {
        status_ = tbl::TblCreate(&ska, TablePath(directory_, "SKA").c_str(), config_.skaFileKey, &st);
    }
    tbl::TblStop(&st);
}

Network::Network(std::string directory, const QuorConfig& existing)
    : directory_(std::move(directory)), config_(existing) {
    EnsureWorkBuffer();
    setup_.networkId = config_.networkId;
    std::memcpy(setup_.networkCode, config_.networkCode, 2);
    std::memcpy(setup_.stationCode, config_.stationCode, 4);
    crypto::Gost94PrepareParams(config_.p, config_.q, config_.a, &params_);
    crypto::Gost89ExpandSbox(&hashTable_, config_.hashSbox);
    TblStatus st{};
    TblHandle h{};
    CrtRecord last;
    status_ = tbl::TblStart(&st);
    if (status_ == 0) status_ = tbl::TblOpen(&h, TablePath(directory_, "CRT").c_str(), config_.crtFileKey, &st);
    if (status_ == 0) {
        const int32_t s = tbl::TblGetEnd(&h, &last, 1, true, &st);
        if (s == 0) nextNumber_ = last.certNo + 1;
        else if (s != TBL_E_NOT_FOUND) status_ = s;
    }
    if (h.file > 0) tbl::TblClose(&h, &st);
    tbl::TblStop(&st);
}

int32_t Network::Lookup(uint32_t certNo, CrtRecord* out) const {
    TblStatus st{};
    TblHandle h{};
    int32_t s = tbl::TblStart(&st);
    if (s == 0) s = tbl::TblOpen(&h, TablePath(directory_, "CRT").c_str(), config_.crtFileKey, &st);
    uint8_t value[tbl::kKeyValueSize] = {};
    tbl::Store32(value, certNo);
    if (s == 0) s = tbl::TblGetByValue(&h, out, value, 1, tbl::TblSearch::Eq, &st);
    if (h.file > 0) tbl::TblClose(&h, &st);
    tbl::TblStop(&st);
    return s;
}

void Network::Adopt(const Issued& cert) {
    const uint32_t number = cert.record.certNo;
    keys_[number] = cert.key;
}

std::string Network::ConfigPath() const { return directory_ + "/QUOR.CFG"; }

KeyPair Network::NewKey() const {
    KeyPair k{};
    do {
        crypto::RngRandom(k.secret, 16);
        k.secret[31] &= 0x3F;   // below every 256-bit q
    } while (k.secret[31] == 0 && k.secret[30] == 0);
    crypto::Gost94PublicKey(k.secret, k.publicKey, &params_);
    return k;
}

void Network::Sign(CrtRecord* record, const KeyPair& issuerKey) const {
    const auto* bytes = reinterpret_cast<const uint8_t*>(record);
    GostHashState st;
    uint8_t digest[32];
    crypto::GostHashStart(config_.hashStartVector, &hashTable_, &st);
    crypto::GostHashUpdate(bytes, sizeof(CrtRecord) - 66, &st);
    crypto::GostHashFinish(digest, &st);
    crypto::Gost94Sign(record->issuer.signature, digest, issuerKey.secret, &params_);
    uint8_t check[16];
    Digest16(check, &record->issuer, offsetof(SignBlock, check));
    std::memcpy(record->issuer.check, check, 2);
}

Issued Network::Issue(const uint8_t name[8], const Issued* issuer, uint16_t from, uint16_t to,
                      uint32_t version, uint16_t withdrawn, bool store, uint32_t certNo) {
    Issued out{};
    out.key = NewKey();
    CrtRecord& r = out.record;
    r.certNo = certNo != 0 ? certNo : NextNumber();
    r.keyVersion = version;
    std::memcpy(r.keyName, name, 8);
    std::memset(r.ownerText, ' ', sizeof r.ownerText);
    std::memcpy(r.ownerText, name, 8);
    std::memcpy(r.publicKey, out.key.publicKey, 64);
    r.validFrom = from;
    r.validTo = to;
    r.withdrawn = withdrawn;
    r.issuer.networkId = config_.networkId;
    r.issuer.signerCertNo = issuer != nullptr ? issuer->record.certNo : r.certNo;
    r.issuer.stamp = frame::UniqueStamp();
    r.issuer.expiry = to;
    r.issuer.signDate = from;
    Sign(&r, issuer != nullptr ? issuer->key : out.key);
    const uint32_t number = r.certNo;   // a packed field binds to no reference
    keys_[number] = out.key;
    if (store && status_ == 0) status_ = Store(r);
    return out;
}

Issued Network::Root(uint16_t from, uint16_t to, uint32_t version, const char* code) {
    uint8_t name[8];
    std::memset(name, ' ', 8);
    std::memcpy(name, code, 2);
    return Issue(name, nullptr, from, to, version);
}

Issued Network::NetworkAuthority(const Issued& issuer, uint16_t from, uint16_t to, uint32_t version,
                                 const char* code) {
    uint8_t name[8];
    std::memset(name, ' ', 8);
    std::memcpy(name, code != nullptr ? code : setup_.networkCode, 2);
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
        std::memset(name, ' ', 8);
        std::memcpy(name, code, 2);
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
    TblStatus st{};
    TblHandle h{};
    int32_t s = tbl::TblStart(&st);
    if (s == 0) s = tbl::TblOpen(&h, TablePath(directory_, base).c_str(), fileKey, &st);
    if (s == 0) s = op(&h, record, &st);
    if (h.file > 0) tbl::TblClose(&h, &st);
    tbl::TblStop(&st);
    return s;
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
    uint8_t record[48] = {};
    tbl::Store16(record, validFrom);
    tbl::Store16(record + 2, validTo);
    tbl::Store32(record + 4, certNo);
    std::memcpy(record + 8, name, 8);
    return WithTable("SKA", config_.skaFileKey, Insert, record);
}

}  // namespace quor::authority
