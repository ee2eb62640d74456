// quor init / keys / passwd / renew / send-crt / mail / certs: a station's
// key directory, its key files and the certificates it keeps.
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include "tools/authority_core.h"
#include "tools/commands.h"

namespace quor::tool {

namespace fs = std::filesystem;

namespace {

struct UserName {
    std::string text;
    uint8_t bytes[8];
};

// The users' names: 8 valid bytes each, one network code, none twice.
std::vector<UserName> CheckUsers(const std::vector<std::string>& users, const uint8_t* networkCode) {
    std::vector<UserName> out;
    std::set<std::string> seen;
    for (const std::string& u : users) {
        UserName n{u, {}};
        std::string why;
        if (!ParseName(u, n.bytes, &why)) throw UsageError{"user " + why};
        if (!seen.insert(u).second) throw UsageError{"user '" + u + "' is named twice"};
        const uint8_t* code = networkCode != nullptr ? networkCode : out.empty() ? n.bytes : out[0].bytes;
        if (std::memcmp(n.bytes, code, 2) != 0) {
            throw UsageError{"user '" + u + "' does not begin with the network code '" +
                             std::string(reinterpret_cast<const char*>(code), 2) + "'"};
        }
        if (u.compare(2, 6, "      ") == 0) throw UsageError{"'" + u + "' is the authority's own name"};
        out.push_back(n);
    }
    return out;
}

// Registers each user with a first key file DIR/NAME.KEY and its password.
int RegisterUsers(Common& c, AuthorityState& auth, const std::vector<UserName>& users, const std::string& dir,
                  int days) {
    for (const UserName& u : users) {
        const std::string path = Join(dir, u.text + ".KEY");
        if (FileExists(path)) return Fail(path + " exists already: user " + u.text + " is registered");
    }
    for (const UserName& u : users) {
        const std::string path = Join(dir, u.text + ".KEY");
        Password pw;
        if (!c.passwords.Next("password for " + u.text + ": ", true, &pw)) return kCheckFailed;
        const auto reg = authority::Register(*auth.net, u.text.c_str(), auth.ca, auth.root, Today(),
                                             DaysFromToday(days), pw, path);
        std::memset(pw.data(), 0, pw.size());
        if (reg.keyFile.empty() || auth.net->status() != 0) return Fail("cannot register " + u.text, auth.net->status());
        std::fprintf(c.out, "  user %s: key file %s (certificate %u, valid to %s)\n", u.text.c_str(), path.c_str(),
                    reg.key.record.certNo, DateText(reg.key.record.validTo).c_str());
    }
    return kOk;
}

bool HoldsKeyDirectory(const std::string& dir) { return FileExists(Join(dir, "QUOR.CFG")); }

int NewNetwork(Common& c, const InitArgs& a, const std::vector<UserName>& users) {
    authority::NetworkSetup setup;
    std::random_device rd;
    if (!a.testParams) {
        setup.networkId = rd();
        setup.generateParams = true;
        setup.paramSeed = (static_cast<uint64_t>(rd()) << 32) | rd();
        setup.freshSecrets = true;
    }
    if (users.empty()) throw UsageError{"name at least one user: the users' names give the network code"};
    std::memcpy(setup.networkCode, users[0].bytes, 2);
    std::error_code ec;
    fs::create_directories(a.dir, ec);
    if (ec) return Fail("cannot create " + a.dir + ": " + ec.message());
    AuthorityState auth;
    auth.net = std::make_unique<authority::Network>(a.dir, setup);
    if (auth.net->status() != 0) return Fail("cannot create the key directory " + a.dir, auth.net->status());
    const uint16_t today = Today();
    auth.root = auth.net->Root(static_cast<uint16_t>(today - 512), QUOR_OPEN_END);
    auth.ca = auth.net->NetworkAuthority(auth.root, static_cast<uint16_t>(today - 512), QUOR_OPEN_END);
    if (auth.net->status() != 0) return Fail("cannot store the authority's certificates", auth.net->status());
    Password pw;
    if (!c.passwords.Next("password for the authority: ", true, &pw)) return kCheckFailed;
    const std::string keyPath = Join(a.dir, kAuthorityKeyFile);
    const int32_t s = authority::SaveAuthorityKey(*auth.net, auth.ca, auth.root, pw, keyPath);
    std::memset(pw.data(), 0, pw.size());
    if (s != 0) return Fail("cannot write " + keyPath, s);
    std::fprintf(c.out, "network %.2s in %s (%s parameters):\n", reinterpret_cast<const char*>(setup.networkCode),
                a.dir.c_str(), a.testParams ? "the fixed test" : "fresh");
    std::fprintf(c.out, "  configuration %s, certificates %s, archived keys %s\n", Join(a.dir, "QUOR.CFG").c_str(),
                Join(a.dir, "CRT.TBL").c_str(), Join(a.dir, "SKA.TBL").c_str());
    std::fprintf(c.out, "  root certificate %u, authority certificate %u, authority key %s\n", auth.root.record.certNo,
                auth.ca.record.certNo, keyPath.c_str());
    return RegisterUsers(c, auth, users, a.dir, a.days);
}

// A station of an existing network: its users registered by the authority,
// the configuration and the certificates copied, an empty archive table.
int NewStation(Common& c, const InitArgs& a, AuthorityState& auth, const std::vector<UserName>& users) {
    std::error_code ec;
    fs::create_directories(a.dir, ec);
    if (ec) return Fail("cannot create " + a.dir + ": " + ec.message());
    std::fprintf(c.out, "station of network %.2s in %s:\n", reinterpret_cast<const char*>(auth.net->Config().networkCode),
                a.dir.c_str());
    if (const int rc = RegisterUsers(c, auth, users, a.dir, a.days); rc != kOk) return rc;
    for (const char* f : {"QUOR.CFG", "CRT.TBL"}) {
        fs::copy_file(Join(a.station, f), Join(a.dir, f), ec);
        if (ec) return Fail("cannot copy " + Join(a.station, f) + ": " + ec.message());
        fs::permissions(Join(a.dir, f), fs::perms::owner_read | fs::perms::owner_write, ec);
    }
    TblStatus st{};
    tblStart(&st);
    const TblDef ska = authority::SkaTableDef(authority::Installer::Standard);
    const std::string skaPath = Join(a.dir, "SKA.TBL");
    const int32_t s = tblCreate(&ska, skaPath.c_str(), auth.net->Config().skaFileKey, &st);
    tblStop(&st);
    if (s != 0) return Fail("cannot create " + skaPath, s);
    std::fprintf(c.out, "  configuration and certificates copied from %s; archived keys %s\n", a.station.c_str(),
                skaPath.c_str());
    return kOk;
}

int Slot(std::FILE* out, const char* label, const KeyInfo& k, bool current) {
    if (k.certNo == 0) {
        std::fprintf(out, "  %-10s empty\n", label);
    } else {
        std::fprintf(out, "  %-10s %s certificate %u, valid %s .. %s%s\n", label, NameText(k.keyName).c_str(), k.certNo,
                    DateText(k.validFrom).c_str(), DateText(k.validTo).c_str(), current ? " (in use)" : "");
    }
    return 0;
}

}  // namespace

int Init(Common& c, const InitArgs& a) {
    if (a.station.empty() && !a.addUsers) {
        if (HoldsKeyDirectory(a.dir)) {
            return Fail(a.dir + " already holds a key directory (QUOR.CFG): nothing changed; "
                        "--add-users registers more users in it");
        }
        return NewNetwork(c, a, CheckUsers(a.users, nullptr));
    }
    if (a.addUsers && !a.station.empty()) throw UsageError{"--add-users and --station exclude each other"};
    const std::string authDir = a.addUsers ? a.dir : a.station;
    if (!a.addUsers && HoldsKeyDirectory(a.dir)) {
        return Fail(a.dir + " already holds a key directory (QUOR.CFG): nothing changed");
    }
    if (a.users.empty()) throw UsageError{"name the users to register"};
    AuthorityState auth;
    if (const int rc = OpenAuthority(c, authDir, &auth); rc != kOk) return rc;
    const auto users = CheckUsers(a.users, auth.net->Config().networkCode);
    if (a.addUsers) {
        std::fprintf(c.out, "users added to %s:\n", a.dir.c_str());
        return RegisterUsers(c, auth, users, a.dir, a.days);
    }
    return NewStation(c, a, auth, users);
}

int Keys(Common& c) {
    const std::string dir = KeyDirectory(c);
    const std::string keyFile = KeyFile(c, dir);
    Station station;
    if (const int32_t s = station.Open(dir); s != 0) return Fail("keys: " + dir, s);
    Password pw;
    if (!c.passwords.Next("password of " + keyFile + ": ", false, &pw)) return kCheckFailed;
    uint8_t name[8];
    const int32_t loaded = station.Load(keyFile, pw, name);
    KeyInfo s0{}, s1{}, auth{};
    const int32_t info = QuorSecKeyInfo(keyFile.c_str(), pw.data(), &s0, &s1, &auth, station.ctx());
    std::memset(pw.data(), 0, pw.size());
    if (info != 0) return Fail("keys: " + keyFile, info);
    std::fprintf(c.out, "key file %s\n", keyFile.c_str());
    const LoadedKey* inUse = loaded < 200 ? &station.ctx()->loadedKeys[0] : nullptr;
    Slot(c.out, "slot 0:", s0, inUse != nullptr && inUse->certNo == s0.certNo);
    Slot(c.out, "slot 1:", s1, inUse != nullptr && inUse->certNo == s1.certNo);
    Slot(c.out, "authority:", auth, false);
    if (loaded >= 200) return Fail("the key does not load", loaded);
    const int32_t days = QuorDaysLeft(station.ctx());
    std::fprintf(c.out, "loaded %s: %s days left%s\n", NameText(name).c_str(),
                days == QUOR_DAYS_OPEN_END ? "no end," : std::to_string(days).c_str(),
                QuorSecKeyUpdate(station.ctx()) ? "; the load brought the key file up to date" : "");
    const std::string w = LoadWarnings(loaded);
    std::fprintf(c.out, "warnings: %s\n", w.empty() ? "none" : w.c_str());
    return kOk;
}

int Passwd(Common& c) {
    const std::string dir = KeyDirectory(c);
    const std::string keyFile = KeyFile(c, dir);
    Station station;
    if (const int32_t s = station.Open(dir); s != 0) return Fail("passwd: " + dir, s);
    Password oldPw, newPw;
    if (!c.passwords.Next("current password of " + keyFile + ": ", false, &oldPw)) return kCheckFailed;
    if (!c.passwords.Next("new password: ", true, &newPw)) return kCheckFailed;
    const int32_t s = QuorChangePsw(keyFile.c_str(), oldPw.data(), newPw.data(), station.ctx());
    std::memset(oldPw.data(), 0, 32);
    std::memset(newPw.data(), 0, 32);
    if (s != 0) return Fail("passwd: " + keyFile, s);
    std::fprintf(c.out, "%s: password changed\n", keyFile.c_str());
    return kOk;
}

int Renew(Common& c, const std::string& requestDir, std::string* request) {
    const std::string dir = KeyDirectory(c);
    const std::string keyFile = KeyFile(c, dir);
    const std::string reqDir = requestDir.empty() ? dir : requestDir;
    Station station;
    if (const int32_t s = station.Open(dir); s != 0) return Fail("renew: " + dir, s);
    std::string text;
    if (!c.passwords.Next("password of " + keyFile + ": ", false, &text)) return kCheckFailed;
    Password pw;
    pw.fill(' ');
    std::memcpy(pw.data(), text.data(), text.size());
    uint8_t name[8];
    int32_t s = station.Load(keyFile, pw, name);
    std::memset(pw.data(), 0, 32);
    if (s < 200) {
        // The module combines this material with its own generator.
        uint8_t material[32];
        std::random_device rd;
        for (auto& b : material) b = static_cast<uint8_t>(rd());
        s = KeyGenX(keyFile.c_str(), reqDir.c_str(), text.c_str(), material, station.ctx());
        std::memset(material, 0, sizeof material);
    }
    std::fill(text.begin(), text.end(), '\0');
    if (s != 0) return Fail("renew: " + keyFile, s);
    const std::string req = Join(reqDir, NameText(name) + ".REQ");
    if (request != nullptr) *request = req;
    std::fprintf(c.out, "new key for %s waits in %s; its request %s goes to the authority (quor authority certify)\n",
                NameText(name).c_str(), keyFile.c_str(), req.c_str());
    return kOk;
}

int SendCrt(Common& c, const std::string& target) {
    Station station;
    uint8_t name[8];
    if (!OpenWithKey(c, &station, name, "send-crt")) return kCheckFailed;
    const std::string dir = target.empty() ? station.dir() : target;
    char file[13] = {};
    if (const int32_t s = QuorSendCrt(dir.c_str(), name, file, station.ctx()); s != 0) return Fail("send-crt", s);
    std::fprintf(c.out, "certificate of %s: %s\n", NameText(name).c_str(), Join(dir, file).c_str());
    return kOk;
}

int Mail(Common& c, const std::vector<std::string>& files, const std::string& receipts) {
    Station station;
    if (const int32_t s = station.Open(KeyDirectory(c)); s != 0) return Fail("mail: " + station.dir(), s);
    const std::string rdir = receipts.empty() ? station.dir() : receipts;
    int rc = kOk;
    for (const std::string& f : files) {
        const std::string receipt = Join(rdir, fs::path(f).stem().string() + ".RCP");
        const int32_t s = QuorMail(f.c_str(), receipt.c_str(), station.ctx());
        if (s == 0 && FileExists(receipt)) {
            std::fprintf(c.out, "%s: certificate taken in; receipt %s\n", f.c_str(), receipt.c_str());
        } else if (s == 0) {
            std::fprintf(c.out, "%s: still being written; try again later\n", f.c_str());
        } else {
            std::fprintf(c.out, "%s: refused: %s%s\n", f.c_str(), Words(s).c_str(),
                        FileExists(receipt) ? ("; receipt " + receipt).c_str() : "");
            rc = kCheckFailed;
        }
    }
    return rc;
}

int Certs(Common& c, bool validOnly) {
    Station station;
    if (const int32_t s = station.Open(KeyDirectory(c)); s != 0) return Fail("certs: " + station.dir(), s);
    std::fprintf(c.out, "number    version  name      issuer    valid from  valid to    withdrawn\n");
    CrtInfo info;
    int32_t e = QuorCrtFF(&info, validOnly ? 1 : 0, nullptr, station.ctx());
    for (; e == 0; e = QuorCrtFN(&info, station.ctx())) {
        std::fprintf(c.out, "%-9u %-8u %s  %-9u %-10s  %-10s  %s\n", info.certNo, info.keyVersion,
                    NameText(info.keyName).c_str(), info.issuerCertNo, DateText(info.validFrom).c_str(),
                    DateText(info.validTo).c_str(), DateText(info.withdrawn).c_str());
    }
    if (e != QUOR_E_END_OF_LIST) return Fail("certs", e);
    return kOk;
}

void AddStationCommands(CLI::App& app, Common* c, int* rc) {
    static InitArgs init;
    auto* i = app.add_subcommand("init", "create a network's key directory, or a station of one");
    i->add_option("dir", init.dir, "the key directory to create")->required();
    i->add_option("users", init.users, "users to register: 8-byte key names, network code first");
    i->add_option("--station", init.station, "make a station of the network whose authority directory this is");
    i->add_flag("--add-users", init.addUsers, "register more users in an existing authority directory");
    i->add_flag("--test-params", init.testParams,
                "the fixed test parameters and identifiers (fast; for trials, not for use)");
    i->add_option("--days", init.days, "validity of the users' first keys in days")->check(CLI::Range(1, 3650));
    AddPasswordOptions(i, c);
    i->footer("Writes QUOR.CFG, CRT.TBL, SKA.TBL, the authority's key AUTHORITY.KEY and\n"
              "a key file NAME.KEY per user; asks the authority's password, then each\n"
              "user's. Refuses a folder that already holds a key directory.\n\n" + std::string(kRuleText));
    OnRun(i, c, [c] { return Init(*c, init); }, rc);

    auto* keys = app.add_subcommand("keys", "a key file's slots, the loaded key, days left and warnings");
    AddDirOption(keys, c);
    AddKeyOption(keys, c);
    AddPasswordOptions(keys, c);
    OnRun(keys, c, [c] { return Keys(*c); }, rc);

    auto* passwd = app.add_subcommand("passwd", "change a key file's password");
    AddDirOption(passwd, c);
    AddKeyOption(passwd, c);
    AddPasswordOptions(passwd, c);
    OnRun(passwd, c, [c] { return Passwd(*c); }, rc);

    static std::string target;
    auto* renew = app.add_subcommand("renew", "make the next key and its certificate request");
    renew->add_option("--requests", target, "folder for the request file (default: the key directory)");
    AddDirOption(renew, c);
    AddKeyOption(renew, c);
    AddPasswordOptions(renew, c);
    OnRun(renew, c, [c] { return Renew(*c, target); }, rc);

    auto* send = app.add_subcommand("send-crt", "write the loaded key's certificate as a file for mail");
    send->add_option("--to", target, "folder for the certificate file (default: the key directory)");
    AddDirOption(send, c);
    AddKeyOption(send, c);
    AddPasswordOptions(send, c);
    OnRun(send, c, [c] { return SendCrt(*c, target); }, rc);

    static std::vector<std::string> files;
    auto* mail = app.add_subcommand("mail", "take in arriving certificate files and write receipts");
    mail->add_option("files", files, "certificate files (NNNNNNNN.CRT)")->required();
    mail->add_option("--receipts", target, "folder for the receipts (default: the key directory)");
    AddDirOption(mail, c);
    OnRun(mail, c, [c] { return Mail(*c, files, target); }, rc);

    static bool validOnly = false;
    auto* certs = app.add_subcommand("certs", "list the certificate store");
    certs->add_flag("--valid", validOnly, "only each name's certificate usable today");
    AddDirOption(certs, c);
    OnRun(certs, c, [c] { return Certs(*c, validOnly); }, rc);
}

}  // namespace quor::tool
