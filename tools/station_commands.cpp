// quor keys / passwd / renew / send-crt / mail / certs: a station's
// key directory, its key files and the certificates it keeps.
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include "tools/commands.h"

namespace quor::tool {

namespace fs = std::filesystem;

namespace {

int Slot(std::FILE* out, const char* label, const KeyInfo& k, bool current) {
    if (k.certNo == 0) {
        std::fprintf(out, "  %-10s empty\n", label);
    } else {
        std::fprintf(out, "  %-10s %s certificate %u, valid %s .. %s%s\n", label, NameText(k.keyName).c_str(), k.certNo,
                    DateText(k.validFrom).c_str(), DateText(k.validTo).c_str(), current ? " (in use)" : "");
    }
    return 0;
}

// A slot as a JSON object, or null when empty.
void JsonSlot(Json& j, const KeyInfo& k, bool current) {
    if (k.certNo == 0) {
        j.Null();
        return;
    }
    j.Object().Field("name", NameText(k.keyName)).Field("certificate", k.certNo);
    JsonDate(j.Key("valid_from"), k.validFrom);
    JsonDate(j.Key("valid_to"), k.validTo);
    j.Field("in_use", current).End();
}

}  // namespace

int Keys(Common& c) {
    const std::string dir = KeyDirectory(c);
    const std::string keyFile = KeyFile(c, dir);
    Station station;
    if (const int32_t s = station.Open(dir, Use::kCheck); s != 0) return Fail("keys: " + dir + ": " + station.Why(s));
    Password pw;
    if (!c.passwords.Next("password of " + keyFile + ": ", false, &pw)) return kCheckFailed;
    uint8_t name[8];
    const int32_t loaded = station.Load(keyFile, pw, name);
    // Taken before QuorSecKeyInfo, whose read of the file clears the flag.
    // In read-only mode the load brings the key file up to date only in
    // memory: the file stays as it was.
    const bool changed = loaded < 200 && QuorSecKeyUpdate(station.ctx()) != 0;
    KeyInfo s0{}, s1{}, auth{};
    const int32_t info = QuorSecKeyInfo(keyFile.c_str(), pw.data(), &s0, &s1, &auth, station.ctx());
    std::memset(pw.data(), 0, pw.size());
    if (info != 0) return Fail("keys: " + keyFile, info);
    const LoadedKey* inUse = loaded < 200 ? &station.ctx()->loadedKeys[0] : nullptr;
    const bool use0 = inUse != nullptr && inUse->certNo == s0.certNo;
    const bool use1 = inUse != nullptr && inUse->certNo == s1.certNo;
    const int32_t days = loaded < 200 ? QuorDaysLeft(station.ctx()) : 0;
    const bool updated = changed && !station.readOnly();
    const bool stale = changed && station.readOnly();
    if (c.json) {
        Json j;
        j.Object().Field("key_file", keyFile).Key("slots").Array();
        JsonSlot(j, s0, use0);
        JsonSlot(j, s1, use1);
        JsonSlot(j.End().Key("authority"), auth, false);
        j.Key("loaded").Object().Field("name", loaded < 200 ? NameText(name) : "");
        j.Key("status").Status(loaded, QUOR32_FROM_LOAD).End();
        if (loaded >= 200 || days == QUOR_DAYS_OPEN_END) j.Key("days_left").Null();
        else j.Field("days_left", days);
        j.Field("open_end", loaded < 200 && days == QUOR_DAYS_OPEN_END).Field("updated", updated);
        j.Field("out_of_date", stale);
        j.Field("logged", !station.readOnly()).End().Line(c.out);
        return loaded >= 200 ? Fail("the key does not load", loaded) : kOk;
    }
    std::fprintf(c.out, "key file %s\n", keyFile.c_str());
    Slot(c.out, "slot 0:", s0, use0);
    Slot(c.out, "slot 1:", s1, use1);
    Slot(c.out, "authority:", auth, false);
    if (loaded >= 200) return Fail("the key does not load", loaded);
    std::fprintf(c.out, "loaded %s: %s days left%s\n", NameText(name).c_str(),
                days == QUOR_DAYS_OPEN_END ? "no end," : std::to_string(days).c_str(),
                updated ? "; the load brought the key file up to date"
                : stale ? "; the key file is out of date (read only here: a load where it can be written updates it)"
                        : "");
    const std::string w = LoadWarnings(loaded);
    std::fprintf(c.out, "warnings: %s\n", w.empty() ? "none" : w.c_str());
    return kOk;
}

int Passwd(Common& c) {
    const std::string dir = KeyDirectory(c);
    const std::string keyFile = KeyFile(c, dir);
    Station station;
    if (const int32_t s = station.Open(dir); s != 0) return Fail("passwd: " + dir + ": " + station.Why(s));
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
    if (!CheckFolder(reqDir)) return kCheckFailed;
    Station station;
    if (const int32_t s = station.Open(dir); s != 0) return Fail("renew: " + dir + ": " + station.Why(s));
    std::string text;
    if (!c.passwords.Next("password of " + keyFile + ": ", false, &text)) return kCheckFailed;
    Password pw;
    quor32_password(pw.data(), text.c_str());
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
    const std::string dir = target.empty() ? KeyDirectory(c) : target;
    if (!CheckFolder(dir)) return kCheckFailed;
    Station station;
    uint8_t name[8];
    if (!OpenWithKey(c, &station, name, "send-crt")) return kCheckFailed;
    char file[13] = {};
    if (const int32_t s = QuorSendCrt(dir.c_str(), name, file, station.ctx()); s != 0) return Fail("send-crt", s);
    std::fprintf(c.out, "certificate of %s: %s\n", NameText(name).c_str(), Join(dir, file).c_str());
    return kOk;
}

int Mail(Common& c, const std::vector<std::string>& files, const std::string& receipts) {
    Station station;
    if (const int32_t s = station.Open(KeyDirectory(c)); s != 0) return Fail("mail: " + station.dir() + ": " + station.Why(s));
    const std::string rdir = receipts.empty() ? station.dir() : receipts;
    if (!CheckFolder(rdir)) return kCheckFailed;
    int rc = kOk;
    for (const std::string& f : files) {
        if (!CheckFiles(c, {f}, {})) {
            rc = kCheckFailed;
            continue;
        }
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
    if (const int32_t s = station.Open(KeyDirectory(c), Use::kRead); s != 0) {
        return Fail("certs: " + station.dir() + ": " + station.Why(s));
    }
    if (!c.json) std::fprintf(c.out, "number    version  name      issuer    valid from  valid to    withdrawn\n");
    CrtInfo info;
    int32_t e = QuorCrtFF(&info, validOnly ? 1 : 0, nullptr, station.ctx());
    for (; e == 0; e = QuorCrtFN(&info, station.ctx())) {
        if (c.json) {
            std::string owner(reinterpret_cast<const char*>(info.ownerText), sizeof info.ownerText);
            owner.erase(owner.find_last_not_of(" \0", std::string::npos, 2) + 1);
            Json j;
            j.Object().Field("number", info.certNo).Field("version", info.keyVersion);
            j.Field("name", NameText(info.keyName)).Field("owner", owner).Field("issuer", info.issuerCertNo);
            JsonDate(j.Key("valid_from"), info.validFrom);
            JsonDate(j.Key("valid_to"), info.validTo);
            JsonDate(j.Key("withdrawn"), info.withdrawn);
            j.End().Line(c.out);
            continue;
        }
        std::fprintf(c.out, "%-9u %-8u %s  %-9u %-10s  %-10s  %s\n", info.certNo, info.keyVersion,
                    NameText(info.keyName).c_str(), info.issuerCertNo, DateText(info.validFrom).c_str(),
                    DateText(info.validTo).c_str(), DateText(info.withdrawn).c_str());
    }
    if (e != QUOR_E_END_OF_LIST) return Fail("certs", e);
    return kOk;
}

void AddStationCommands(CLI::App& app, Common* c, int* rc) {
    auto* keys = app.add_subcommand("keys", "a key file's slots, the loaded key, days left and warnings");
    AddDirOption(keys, c);
    AddKeyOption(keys, c);
    AddPasswordOptions(keys, c);
    AddJsonOption(keys, c);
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
    send->add_option("--out-dir,-o", target, "folder for the certificate file (default: the key directory)");
    // The old spelling, kept working out of sight: --to names a key elsewhere.
    send->add_option("--to", target)->group("");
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
    AddJsonOption(certs, c);
    OnRun(certs, c, [c] { return Certs(*c, validOnly); }, rc);
}

}  // namespace quor::tool
