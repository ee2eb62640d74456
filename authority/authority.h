// The authority side of a network, which the module leaves out: domain
// parameters, configuration records, the CRT and SKA tables, and the
// certificates of roots, network authorities and users. Tests build their
// key directories with it; it is not part of the module and may use the
// standard library and GMP.
//
// A typical directory, in a few lines:
//   authority::Network net(dir.path());          // config + CRT.TBL + SKA.TBL
//   auto root = net.Root(from, to);               // self-issued top
//   auto ca = net.NetworkAuthority(root, from, to);
//   auto user = net.User("AB000001", ca, from, to);
//   QuorOpen(net.ConfigPath().c_str(), net.Directory().c_str(), &ctx);
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "quor32.h"

namespace quor::authority {

struct DomainParams {
    uint8_t p[64];   // little-endian byte forms, as the configuration holds them
    uint8_t q[32];
    uint8_t a[64];
};

// The GOST R 34.10-94 test parameter set (tests/data/vectors/gost94-params.txt).
DomainParams TestParams();
// Fresh parameters: a 256-bit prime q, a 512-bit prime p = 2qr + 1 and a
// of order q, primality from GMP, reproducible from the seed. Only where the
// build has GMP; without it a Network asked for fresh parameters fails.
#if defined(QUOR_AUTHORITY_GMP)
inline constexpr bool kFreshParams = true;
DomainParams GenerateParams(uint64_t seed);
#else
inline constexpr bool kFreshParams = false;
#endif

struct KeyPair {
    uint8_t secret[32];
    uint8_t publicKey[64];
};

// Who made the tables: the module relies only on what is fixed about them,
// so a directory of another installer (other tie-break segments on the
// valid-to keys, duplicates allowed where nothing forbids them, another
// number of free pages) must work the same.
enum class Installer { Standard, Other };

struct NetworkSetup {
    uint32_t networkId = 0x2A51F00D;
    char networkCode[2] = {'A', 'B'};
    char stationCode[4] = {'7', ' ', '1', ' '};
    uint16_t signatureDays = 30;
    uint16_t retentionDays = 90;
    uint16_t warningDays = 14;
    uint32_t logEventWord = 0xABCAF000u;   // every event logged
    Installer installer = Installer::Standard;
    bool generateParams = false;           // fresh parameters instead of the test set
    uint64_t paramSeed = 1;
    // The hash starts from zero, as libgcrypt's GOST R 34.11-94 does.
    bool zeroStartVector = false;
    // A network of its own: random file keys of the tables and a random
    // hash start vector instead of the fixed ones the tests share.
    bool freshSecrets = false;
};

// The definitions the module requires, in the installer's form.
TblDef CrtTableDef(Installer installer);
TblDef SkaTableDef(Installer installer);

// A certificate as issued, with the key pair behind it.
struct Issued {
    CrtRecord record;
    KeyPair key;
};

inline constexpr uint16_t kNotWithdrawn = 0xFFFF;

class Network {
public:
    // Writes the configuration file and creates CRT.TBL and SKA.TBL in the
    // (existing) directory. Gives the engine a work buffer if it has none.
    // status() tells whether that worked.
    explicit Network(std::string directory, NetworkSetup setup = {});
    // The network of an existing directory, from its plain configuration:
    // nothing is written; numbering continues after the highest stored
    // certificate.
    Network(std::string directory, const QuorConfig& existing);

    int32_t status() const { return status_; }
    const std::string& Directory() const { return directory_; }
    std::string ConfigPath() const;
    const QuorConfig& Config() const { return config_; }
    const NetworkSetup& Setup() const { return setup_; }

    // Self-issued root under the name code + six spaces of `code` (default
    // "RT"), stored in CRT.TBL.
    Issued Root(uint16_t from, uint16_t to, uint32_t version = 1, const char* code = "RT");
    // The network's authority (code + six spaces), issued by `issuer`.
    Issued NetworkAuthority(const Issued& issuer, uint16_t from, uint16_t to, uint32_t version = 1,
                            const char* code = nullptr);
    // A user certificate: `name` is the 8-character key name.
    Issued User(const char* name, const Issued& issuer, uint16_t from, uint16_t to,
                uint32_t version = 1);
    // The general form: any name, issuer (null: self-issued), dates;
    // stored unless store is false. certNo 0 takes the next free number.
    Issued Issue(const uint8_t name[8], const Issued* issuer, uint16_t from, uint16_t to,
                 uint32_t version, uint16_t withdrawn = kNotWithdrawn, bool store = true,
                 uint32_t certNo = 0);

    // Two authorities (codes a and b) that issued each other, both
    // signatures valid and both stored: a chain that never reaches a top.
    std::pair<Issued, Issued> IssuedByEachOther(const char* a, const char* b, uint16_t from, uint16_t to);

    // A certificate record of a key, signed with the signer's key: number
    // certNo (0: the next free one), owner text the name, the issuer block
    // naming signerCertNo (0: the record itself) with a fresh stamp, signed
    // on `from`, expiring `to`. Neither stored nor its key remembered.
    CrtRecord Certificate(const uint8_t name[8], const uint8_t publicKey[64], uint32_t version, uint16_t from,
                          uint16_t to, uint16_t withdrawn, uint32_t signerCertNo, const KeyPair& signerKey,
                          uint32_t certNo = 0);

    // Sets the withdrawal date of a stored certificate, signed anew by its
    // issuer. The engine's status.
    int32_t Withdraw(const Issued& cert, uint16_t date);
    // Signs a record's body with the issuer's key (the record's issuer
    // block names the signer) and sets its check value.
    void Sign(CrtRecord* record, const KeyPair& issuerKey) const;
    // Inserts a record into CRT.TBL as it stands. The engine's status.
    int32_t Store(const CrtRecord& record);
    // Replaces the stored record of the same certificate number.
    int32_t Replace(const CrtRecord& record);
    // Inserts an archived-key record into SKA.TBL.
    int32_t StoreArchived(uint16_t validFrom, uint16_t validTo, uint32_t certNo, const uint8_t name[8]);

    // A stored certificate by number: 0, or the engine's status.
    int32_t Lookup(uint32_t certNo, CrtRecord* out) const;
    // Makes a key known for signing under its certificate (an authority
    // read back from its key file).
    void Adopt(const Issued& cert);

    // A key pair with its secret uniform in [1, q-1].
    KeyPair NewKey() const;
    uint32_t NextNumber() { return nextNumber_++; }

private:
    int32_t WithTable(const char* base, const uint8_t fileKey[8],
                      int32_t (*op)(TblHandle*, const void*, TblStatus*), const void* record);

    std::string directory_;
    NetworkSetup setup_;
    QuorConfig config_{};
    Gost94Params params_{};
    Gost89Table hashTable_{};
    int32_t status_ = 0;
    uint32_t nextNumber_ = 1;
    std::map<uint32_t, KeyPair> keys_;   // issued certificates' keys, by number
};

// The name of a table file of the directory, as the module builds it.
std::string TablePath(const std::string& directory, const char* base);

}  // namespace quor::authority

// ---------------------------------------------------------------------------
// Registration of users and certification of their requests
// (registration.cpp). The key file and request formats are the module's
// own (keys/keys.h); the files are written through the module's code.
// ---------------------------------------------------------------------------

#include <array>

namespace quor::authority {

using Password = std::array<uint8_t, 32>;
// A password text as the key-file calls take it (quor32_password).
Password PasswordOf(const char* text);

struct Registered {
    std::string keyFile;
    uint8_t keyName[8];
    Issued key;          // the certified key of slot 0 (key version 1)
    Issued requestKey;   // the request key: key version 0 and an open end, so
                         // it signs requests but is never valid for use
    uint8_t archiveKey[32];
};

// Registers a user of the network: issues the user's certificate (version
// 1, from..to) and the request key's certificate under `ca`, and writes the
// first key file to `path`: the anchors of `ca` and `root`, slot 0 current,
// slot 1 empty, the request key slot, a fresh archive key, the password.
// status() of the network turns non-zero when something failed.
Registered Register(Network& net, const char* name, const Issued& ca, const Issued& root, uint16_t from,
                    uint16_t to, const Password& password, const std::string& path);

// The size of a certificate request file (KeyGenX writes them).
constexpr size_t kRequestBytes = 174;

struct Certified {
    int32_t status = 0;   // 0, or what refused the request
    Issued cert;          // key pair: the public key only
    std::string file;     // the certificate file written
};

// Certifies a request file: its block must name a stored certificate of
// the same key name issued by `ca` and not withdrawn today, be addressed to
// the own authority, and verify with that certificate's key (216 / 20708
// otherwise). Issues the certificate for the request's key and version
// (from..to), stores it in CRT.TBL when `store`, and writes the certificate
// file that travels by mail into outDir: the record and `ca`'s signature
// over it, scrambled.
Certified Certify(Network& net, const std::string& requestPath, const Issued& ca, uint16_t from,
                  uint16_t to, const std::string& outDir, bool store = false);

// Writes the certificate file of a stored or issued record, signed by
// `ca`, into outDir under the record's number; its path, or empty.
std::string WriteCertificateFile(const Network& net, const CrtRecord& record, const Issued& ca,
                                 const std::string& outDir, int32_t* status);

// The authority's own key kept between runs: a key file of the module's
// format under a password, slot 0 holding the authority's certificate and
// secret, the anchors naming the authority and the root.
int32_t SaveAuthorityKey(const Network& net, const Issued& ca, const Issued& root, const Password& password,
                         const std::string& path);
// Reads it back: the authority and the root from the store, the authority's
// secret from the file (adopted by `net`). 0, or the key file's or the
// store's status.
int32_t LoadAuthorityKey(Network& net, const std::string& path, const Password& password, Issued* ca,
                         Issued* root);

// A certificate file image read back and unscrambled (308 bytes), or empty.
std::string ReadCertificateFile(const std::string& path);

}  // namespace quor::authority
