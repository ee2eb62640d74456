// quor doctor DIR: one look over a station, with what needs doing in words.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "tools/commands.h"
#include "tools/tbl_checker.h"

namespace quor::tool {

namespace fs = std::filesystem;

namespace {

class Findings {
public:
    explicit Findings(std::FILE* out) : out_(out) {}
    void Ok(const std::string& what) { std::fprintf(out_, "  ok       %s\n", what.c_str()); }
    void Note(const std::string& what) { std::fprintf(out_, "  note     %s\n", what.c_str()); }
    void Act(const std::string& what) {
        std::fprintf(out_, "  ACTION   %s\n", what.c_str());
        ++actions_;
    }
    int actions() const { return actions_; }

private:
    std::FILE* out_;
    int actions_ = 0;
};

bool IsLog(const std::string& name) { return name.size() == 12 && (name[11] == '&' || name[0] == '^'); }

void CheckTables(const std::string& dir, Findings* f) {
    std::vector<std::string> tables = {Join(dir, "CRT.TBL"), Join(dir, "SKA.TBL")};
    for (const std::string& log : LogFiles(dir)) tables.push_back(log);
    for (const std::string& t : tables) {
        uint8_t key[8];
        if (!KnownFileKey(t, key)) {
            f->Act(t + ": its file key is not known (the configuration does not open)");
            continue;
        }
        const std::string violation = tblcheck::TblCheckFile(t, key);
        std::memset(key, 0, sizeof key);
        if (violation.empty()) {
            f->Ok(t + ": structure consistent");
        } else {
            f->Act(t + ": damaged (" + violation + "): run quor tbl reindex " + t +
                   " while no other program has it open");
        }
    }
}

void CheckLogs(Common& c, const std::string& dir, Findings* f) {
    for (const std::string& log : LogFiles(dir)) {
        // Only the verdict here: quor log show lists the records.
        std::FILE* sink = std::tmpfile();
        std::FILE* out = c.out;
        c.out = sink != nullptr ? sink : out;
        const int rc = LogShow(c, {log}, true);
        c.out = out;
        if (sink != nullptr) std::fclose(sink);
        if (rc == kOk) {
            f->Ok(log + ": every record's digest holds");
        } else {
            f->Act(log + ": a record was changed after it was written (quor log show " + log + ")");
        }
    }
}

void CheckKeys(Common& c, Station& station, const std::string& dir, Findings* f) {
    const bool havePasswords = !c.passwordFile.empty() || c.passwordFd >= 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() < 5 || name.substr(name.size() - 4) != ".KEY" || name == "AUTHORITY.KEY") continue;
        const std::string path = Join(dir, name);
        if (!havePasswords) {
            f->Note(path + ": not loaded (give --password-file or --password-fd to check its days left)");
            continue;
        }
        Password pw;
        if (!c.passwords.Next("password of " + path + ": ", false, &pw)) return;
        uint8_t keyName[8];
        const int32_t s = station.Load(path, pw, keyName);
        std::memset(pw.data(), 0, pw.size());
        if (s >= 200) {
            f->Act(path + ": does not load: " + Words(s));
            continue;
        }
        const int32_t days = QuorDaysLeft(station.ctx());
        const std::string left = days == QUOR_DAYS_OPEN_END ? "no end" : std::to_string(days) + " days left";
        // The load checks the key's certificate chain up to the root.
        f->Ok(path + ": loads, chain holds, " + left);
        if (s != 0) f->Act(path + ": " + LoadWarnings(s));
        QuorDelSecKey(keyName, station.ctx());
    }
}

void CheckFiles(const std::string& dir, Findings* f) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        const std::string path = Join(dir, name);
        if (name.find(".~") != std::string::npos || (name.size() > 5 && name.substr(name.size() - 5) == ".part")) {
            f->Act(path + ": a temporary left by a program that stopped: remove it when no program runs");
        }
#if !defined(_WIN32)
        struct stat st {};
        const bool secret = name == "QUOR.CFG" || name.find(".KEY") != std::string::npos ||
                            name.find(".TBL") != std::string::npos || IsLog(name);
        if (secret && stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
            f->Act(path + ": others may read it: chmod 600 " + path);
        }
#endif
    }
}

}  // namespace

int Doctor(Common& c, const std::string& dir) {
    Findings f(c.out);
    std::fprintf(c.out, "%s:\n", dir.c_str());
    Station station;
    if (const int32_t s = station.Open(dir); s != 0) {
        f.Act("the key directory does not open: " + Words(s));
    } else {
        f.Ok("configuration opens; authority certificate " + std::to_string(station.ctx()->authorityCertNo) +
             ", root " + std::to_string(station.ctx()->rootCertNo) + " verified");
        CheckKeys(c, station, dir, &f);
    }
    CheckTables(dir, &f);
    CheckLogs(c, dir, &f);
    CheckFiles(dir, &f);
    std::fprintf(c.out, "%s\n", f.actions() == 0 ? "nothing needs doing" :
                        (std::to_string(f.actions()) + " thing(s) need a person").c_str());
    return f.actions() == 0 ? kOk : kCheckFailed;
}

void AddDoctorCommand(CLI::App& app, Common* c, int* rc) {
    static std::string dir;
    auto* doctor = app.add_subcommand("doctor", "check a station and say what needs doing (exit 1 if anything)");
    doctor->add_option("dir", dir, "the key directory")->required();
    AddPasswordOptions(doctor, c);
    AddFooter(doctor, "Key files are loaded only with --password-file or --password-fd (one\n"
                      "password per key file, in the order of the directory listing).");
    OnRun(doctor, c, [c] { return Doctor(*c, dir); }, rc);
}

}  // namespace quor::tool
