// quor authority certify / withdraw / register: the network's authority
// certifies requests, withdraws certificates and registers users.
#include <cstring>

#include "tools/authority_core.h"
#include "tools/commands.h"

namespace quor::tool {

int OpenAuthority(Common& c, const std::string& dir, AuthorityState* out) {
    const std::string keyPath = Join(dir, kAuthorityKeyFile);
    if (!FileExists(keyPath)) return Fail(dir + " is no authority directory: it has no " + kAuthorityKeyFile);
    QuorConfig cfg{};
    {
        Station station;
        if (const int32_t s = station.Open(dir); s != 0) return Fail("authority: " + dir + ": " + station.Why(s));
        if (const int32_t s = QuorGetCurCfg(&cfg, station.ctx()); s != 0) return Fail("authority: " + dir, s);
    }
    out->net = std::make_unique<authority::Network>(dir, cfg);
    std::memset(&cfg, 0, sizeof cfg);
    if (out->net->status() != 0) return Fail("authority: " + dir, out->net->status());
    Password pw;
    if (!c.passwords.Next("password for the authority: ", false, &pw)) return kCheckFailed;
    const int32_t s = authority::LoadAuthorityKey(*out->net, keyPath, pw, &out->ca, &out->root);
    std::memset(pw.data(), 0, pw.size());
    if (s != 0) return Fail("authority key " + keyPath, s);
    return kOk;
}

int Certify(Common& c, const std::string& request, const std::string& outDir, int days, std::string* certFile) {
    AuthorityState auth;
    const std::string dir = KeyDirectory(c);
    const std::string out = outDir.empty() ? dir : outDir;
    if (!CheckFiles(c, {request}, {}) || !CheckFolder(out)) return kCheckFailed;
    // Some other file is named so before the authority's password is asked.
    uint8_t image[authority::kRequestBytes];
    std::string why;
    if (!ReadExact(request, image, sizeof image, "certificate request", &why)) return Fail(why);
    if (const int rc = OpenAuthority(c, dir, &auth); rc != kOk) return rc;
    const auto cert = authority::Certify(*auth.net, request, auth.ca, Today(), DaysFromToday(days), out, true);
    if (cert.status != 0) return Fail("certify " + request, cert.status);
    if (certFile != nullptr) *certFile = cert.file;
    std::fprintf(c.out, "certified %s: certificate %u, version %u, valid %s .. %s; mail %s to the station\n",
                NameText(cert.cert.record.keyName).c_str(), cert.cert.record.certNo, cert.cert.record.keyVersion,
                DateText(cert.cert.record.validFrom).c_str(), DateText(cert.cert.record.validTo).c_str(),
                cert.file.c_str());
    return kOk;
}

int Withdraw(Common& c, uint32_t certNo, const std::string& outDir) {
    AuthorityState auth;
    const std::string dir = KeyDirectory(c);
    if (!CheckFolder(outDir.empty() ? dir : outDir)) return kCheckFailed;
    if (const int rc = OpenAuthority(c, dir, &auth); rc != kOk) return rc;
    authority::Issued cert{};
    if (const int32_t s = auth.net->Lookup(certNo, &cert.record); s != 0) {
        return Fail("no certificate " + std::to_string(certNo) + " in " + dir, s);
    }
    if (cert.record.issuer.signerCertNo != auth.ca.record.certNo) {
        return Fail("certificate " + std::to_string(certNo) + " was not issued by this authority");
    }
    if (const int32_t s = auth.net->Withdraw(cert, Today()); s != 0) return Fail("withdraw", s);
    if (const int32_t s = auth.net->Lookup(certNo, &cert.record); s != 0) return Fail("withdraw", s);
    int32_t s = 0;
    const std::string file =
        authority::WriteCertificateFile(*auth.net, cert.record, auth.ca, outDir.empty() ? dir : outDir, &s);
    if (s != 0) return Fail("cannot write the certificate file", s);
    std::fprintf(c.out, "certificate %u of %s withdrawn from %s; the changed certificate: %s\n", certNo,
                NameText(cert.record.keyName).c_str(), DateText(Today()).c_str(), file.c_str());
    return kOk;
}

int Register(Common& c, const std::string& name, const std::string& keyDir, int days) {
    AuthorityState auth;
    const std::string dir = KeyDirectory(c);
    if (!CheckFolder(keyDir.empty() ? dir : keyDir)) return kCheckFailed;
    if (const int rc = OpenAuthority(c, dir, &auth); rc != kOk) return rc;
    uint8_t bytes[8];
    std::string why;
    if (!ParseName(name, bytes, &why)) throw UsageError{"user " + why};
    if (std::memcmp(bytes, auth.net->Config().networkCode, 2) != 0 || name.compare(2, 6, "      ") == 0) {
        throw UsageError{"user '" + name + "' must begin with the network code '" +
                         std::string(reinterpret_cast<const char*>(auth.net->Config().networkCode), 2) + "'"};
    }
    const std::string out = keyDir.empty() ? dir : keyDir;
    const std::string path = Join(out, name + ".KEY");
    if (FileExists(path)) return Fail(path + " exists already");
    Password pw;
    if (!c.passwords.Next("password for " + name + ": ", true, &pw)) return kCheckFailed;
    const auto reg = authority::Register(*auth.net, name.c_str(), auth.ca, auth.root, Today(), DaysFromToday(days),
                                         pw, path);
    std::memset(pw.data(), 0, pw.size());
    if (reg.keyFile.empty() || auth.net->status() != 0) return Fail("cannot register " + name, auth.net->status());
    int32_t s = 0;
    const std::string file = authority::WriteCertificateFile(*auth.net, reg.key.record, auth.ca, out, &s);
    if (s != 0) return Fail("cannot write the certificate file", s);
    std::fprintf(c.out, "user %s: key file %s, certificate %u (for other stations' mail: %s)\n", name.c_str(), path.c_str(),
                reg.key.record.certNo, file.c_str());
    return kOk;
}

void AddAuthorityCommands(CLI::App& app, Common* c, int* rc) {
    auto* group = app.add_subcommand("authority", "the network's authority: certify, withdraw, register");
    group->require_subcommand(1);
    group->footer("The authority directory is the one quor init made (it holds\n"
                  "AUTHORITY.KEY); --dir or QUOR_DIR names it. The password asked is the\n"
                  "authority's.");
    static std::string request, out;
    static int days = 365;
    static uint32_t certNo = 0;
    static std::string name;

    auto* certify = group->add_subcommand("certify", "certify a request file: a certificate file for mail");
    certify->add_option("request", request, "the request file (NAME.REQ)")->required();
    certify->add_option("--out-dir,-o", out, "folder for the certificate file (default: the directory)");
    certify->add_option("--out", out)->group("");   // the old spelling
    certify->add_option("--days", days, "validity in days")->check(CLI::Range(1, 3650));
    AddDirOption(certify, c);
    AddPasswordOptions(certify, c);
    OnRun(certify, c, [c] { return Certify(*c, request, out, days); }, rc);

    auto* withdraw = group->add_subcommand("withdraw", "withdraw a certificate from today on");
    withdraw->add_option("number", certNo, "the certificate's number")->required();
    withdraw->add_option("--out-dir,-o", out, "folder for the changed certificate file (default: the directory)");
    withdraw->add_option("--out", out)->group("");   // the old spelling
    AddDirOption(withdraw, c);
    AddPasswordOptions(withdraw, c);
    OnRun(withdraw, c, [c] { return Withdraw(*c, certNo, out); }, rc);

    auto* reg = group->add_subcommand("register", "register a user: a first key file and its certificate");
    reg->add_option("name", name, "the user's 8-byte key name")->required();
    reg->add_option("--out-dir,-o", out, "folder for the key file and certificate file (default: the directory)");
    reg->add_option("--out", out)->group("");   // the old spelling
    reg->add_option("--days", days, "validity in days")->check(CLI::Range(1, 3650));
    AddDirOption(reg, c);
    AddPasswordOptions(reg, c);
    OnRun(reg, c, [c] { return Register(*c, name, out, days); }, rc);
}

}  // namespace quor::tool
