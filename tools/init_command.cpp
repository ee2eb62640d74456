// quor init: a new network's authority directory, a station made from an
// authority's files, or more users registered in an existing one.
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

// Every password a run needs, asked before anything is written, so that a
// missing one leaves nothing half made. Wiped when it goes.
struct Passwords {
    Password authority{};
    std::vector<Password> users;
    ~Passwords() {
        std::memset(authority.data(), 0, authority.size());
        for (Password& p : users) std::memset(p.data(), 0, p.size());
    }
};

bool AskUsers(Common& c, const std::vector<UserName>& users, const std::string& dir, Passwords* out) {
    for (const UserName& u : users) {
        const std::string path = Join(dir, u.text + ".KEY");
        if (FileExists(path)) return Fail(path + " exists already: user " + u.text + " is registered"), false;
    }
    for (const UserName& u : users) {
        out->users.emplace_back();
        if (!c.passwords.Next("password for " + u.text + ": ", true, &out->users.back())) return false;
    }
    return true;
}

// Registers each user with a first key file DIR/NAME.KEY and its password.
int RegisterUsers(Common& c, AuthorityState& auth, const std::vector<UserName>& users, const std::string& dir,
                  int days, const Passwords& pws) {
    for (size_t i = 0; i < users.size(); ++i) {
        const UserName& u = users[i];
        const std::string path = Join(dir, u.text + ".KEY");
        const auto reg = authority::Register(*auth.net, u.text.c_str(), auth.ca, auth.root, Today(),
                                             DaysFromToday(days), pws.users[i], path);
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
    if (!a.testParams && !authority::kFreshParams) {
        throw UsageError{"this build makes no fresh parameters (it has no GMP): use --test-params"};
    }
    if (!a.testParams) {
        // A temporary-key block keeps a flag in bit 31 of its network word:
        // an identifier must fit in the 31 bits below it.
        do setup.networkId = rd() & 0x7FFFFFFFu;
        while (setup.networkId == 0);
        setup.generateParams = true;
        setup.paramSeed = (static_cast<uint64_t>(rd()) << 32) | rd();
        setup.freshSecrets = true;
    }
    if (users.empty()) throw UsageError{"name at least one user: the users' names give the network code"};
    std::memcpy(setup.networkCode, users[0].bytes, 2);
    Passwords pws;
    if (!c.passwords.Next("password for the authority: ", true, &pws.authority)) return kCheckFailed;
    if (!AskUsers(c, users, a.dir, &pws)) return kCheckFailed;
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
    const std::string keyPath = Join(a.dir, kAuthorityKeyFile);
    const int32_t s = authority::SaveAuthorityKey(*auth.net, auth.ca, auth.root, pws.authority, keyPath);
    if (s != 0) return Fail("cannot write " + keyPath, s);
    std::fprintf(c.out, "network %.2s in %s (%s parameters):\n", reinterpret_cast<const char*>(setup.networkCode),
                a.dir.c_str(), a.testParams ? "the fixed test" : "fresh");
    std::fprintf(c.out, "  configuration %s, certificates %s, archived keys %s\n", Join(a.dir, "QUOR.CFG").c_str(),
                Join(a.dir, "CRT.TBL").c_str(), Join(a.dir, "SKA.TBL").c_str());
    std::fprintf(c.out, "  root certificate %u, authority certificate %u, authority key %s\n", auth.root.record.certNo,
                auth.ca.record.certNo, keyPath.c_str());
    return RegisterUsers(c, auth, users, a.dir, a.days, pws);
}

// A station of an existing network: its users registered by the authority,
// the configuration and the certificates copied, an empty archive table.
int NewStation(Common& c, const InitArgs& a, AuthorityState& auth, const std::vector<UserName>& users) {
    Passwords pws;
    if (!AskUsers(c, users, a.dir, &pws)) return kCheckFailed;
    std::error_code ec;
    fs::create_directories(a.dir, ec);
    if (ec) return Fail("cannot create " + a.dir + ": " + ec.message());
    std::fprintf(c.out, "station of network %.2s in %s:\n", reinterpret_cast<const char*>(auth.net->Config().networkCode),
                a.dir.c_str());
    if (const int rc = RegisterUsers(c, auth, users, a.dir, a.days, pws); rc != kOk) return rc;
    for (const char* f : {"QUOR.CFG", "CRT.TBL"}) {
        fs::copy_file(Join(a.station, f), Join(a.dir, f), ec);
        if (ec) return Fail("cannot copy " + Join(a.station, f) + ": " + ec.message());
        fs::permissions(Join(a.dir, f), fs::perms::owner_read | fs::perms::owner_write, ec);
    }
    const TblDef ska = authority::SkaTableDef(authority::Installer::Standard);
    const std::string skaPath = Join(a.dir, "SKA.TBL");
    const int32_t s = tblCreate(&ska, skaPath.c_str(), auth.net->Config().skaFileKey, Engine().status());
    if (s != 0) return Fail("cannot create " + skaPath, s);
    std::fprintf(c.out, "  configuration and certificates copied from %s; archived keys %s\n", a.station.c_str(),
                skaPath.c_str());
    return kOk;
}

}  // namespace

int Init(Common& c, const InitArgs& a) {
    // The core's buffer before the authority makes tables: where the
    // authority shares the tool's engine, it then finds the engine given.
    GiveBuffer();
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
        Passwords pws;
        if (!AskUsers(c, users, a.dir, &pws)) return kCheckFailed;
        std::fprintf(c.out, "users added to %s:\n", a.dir.c_str());
        return RegisterUsers(c, auth, users, a.dir, a.days, pws);
    }
    return NewStation(c, a, auth, users);
}

void AddInitCommand(CLI::App& app, Common* c, int* rc) {
    static InitArgs init;
    auto* i = app.add_subcommand("init", "create a network's key directory, or a station of one");
    i->add_option("dir", init.dir, "the key directory to create")->required();
    i->add_option("users", init.users, "users to register: 8-byte key names, network code first");
    i->add_option("--station", init.station, "make a station of the network whose authority directory this is");
    i->add_flag("--add-users", init.addUsers, "register more users in an existing authority directory");
    i->add_flag("--test-params", init.testParams,
                "the fixed test parameters and identifiers (fast; for trials, not for use)");
    i->add_option("--days", init.days, "validity of the users' first keys in days")->check(CLI::Range(1, 3650));
    i->footer("Writes QUOR.CFG, CRT.TBL, SKA.TBL, the authority's key AUTHORITY.KEY and\n"
              "a key file NAME.KEY per user; asks the authority's password, then each\n"
              "user's. Refuses a folder that already holds a key directory.\n");
    AddPasswordOptions(i, c);
    OnRun(i, c, [c] { return Init(*c, init); }, rc);

}

}  // namespace quor::tool
