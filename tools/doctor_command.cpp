// quor doctor: one look over a station, with what needs doing in words.
// It writes nothing but what the module logs of the key loads, and nothing
// at all on a read-only directory.
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "tbl/check/check.h"
#include "tools/commands.h"

namespace quor::tool {

namespace fs = std::filesystem;

namespace {

// What the look found, printed as it goes (or gathered for --json).
class Findings {
public:
    explicit Findings(const Common& c) : out_(c.out), json_(c.json) {}
    void Ok(const std::string& file, const std::string& what) { Add("ok", file, what); }
    void Note(const std::string& file, const std::string& what) { Add("note", file, what); }
    void Act(const std::string& file, const std::string& what) {
        Add("action", file, what);
        ++actions_;
    }
    int actions() const { return actions_; }
    Json& json() { return j_; }

private:
    void Add(const char* level, const std::string& file, const std::string& what) {
        if (json_) {
            j_.Object().Field("level", level);
            if (file.empty()) j_.Key("file").Null();
            else j_.Field("file", file);
            j_.Field("what", what).End();
            return;
        }
        const char* label = level[0] == 'o' ? "ok     " : level[0] == 'n' ? "note   " : "ACTION ";
        std::fprintf(out_, "  %s  %s%s%s\n", label, file.c_str(), file.empty() ? "" : ": ", what.c_str());
    }
    std::FILE* out_;
    bool json_;
    Json j_;
    int actions_ = 0;
};

// The user key files of the directory, by key name: the order in which
// their passwords are taken.
std::vector<std::string> KeyFiles(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 4 && name.substr(name.size() - 4) == ".KEY" && name != "AUTHORITY.KEY") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Whether a person at a terminal can be asked for the passwords.
bool AtTerminal() {
#if defined(_WIN32)
    return _isatty(0) != 0;
#else
    return isatty(0) != 0;
#endif
}

void CheckKeys(Common& c, Station& station, const std::string& dir, Findings* f) {
    const bool fromSource = !c.passwordFile.empty() || c.passwordFd >= 0;
    const bool ask = !fromSource && AtTerminal();
    for (const std::string& name : KeyFiles(dir)) {
        const std::string path = Join(dir, name);
        if (!fromSource && !ask) {
            f->Note(path, "not loaded (give --password-file or --password-fd to check its days left)");
            continue;
        }
        std::string text;
        const std::string prompt = "password of " + name.substr(0, name.size() - 4) + " (" + path + ")" +
                                   (ask ? ", empty to skip: " : ": ");
        if (!c.passwords.Next(prompt, false, &text)) {
            f->Act(path, "not loaded: no password for it");
            return;
        }
        if (ask && text.empty()) {
            f->Note(path, "not loaded (no password given)");
            continue;
        }
        Password pw;
        quor32_password(pw.data(), text.c_str());
        std::fill(text.begin(), text.end(), '\0');
        uint8_t keyName[8];
        const int32_t s = station.Load(path, pw, keyName);
        std::memset(pw.data(), 0, pw.size());
        if (s >= 200) {
            f->Act(path, "does not load: " + Words(s));
            continue;
        }
        const int32_t days = QuorDaysLeft(station.ctx());
        const std::string left = days == QUOR_DAYS_OPEN_END ? "no end" : std::to_string(days) + " days left";
        // The load checks the key's certificate chain up to the root.
        f->Ok(path, "loads, chain holds, " + left);
        if (s != 0) f->Act(path, LoadWarnings(s));
        if (station.readOnly() && QuorSecKeyUpdate(station.ctx()) != 0) {
            f->Note(path, "out of date: a load where the directory can be written brings it up to date");
        }
        QuorDelSecKey(keyName, station.ctx());
    }
}

// The configuration and the keys, in the module's normal mode where the
// directory can be written (the key loads are logged), else read-only.
bool CheckStation(Common& c, const std::string& dir, Findings* f) {
    Station station;
    if (const int32_t s = station.Open(dir, Use::kCheck); s != 0) {
        f->Act("", "the key directory does not open: " + station.Why(s));
        return false;
    }
    if (station.readOnly()) f->Note("", "checked read-only: nothing is logged");
    f->Ok(Join(dir, "QUOR.CFG"), "opens; authority certificate " + std::to_string(station.ctx()->authorityCertNo) +
                                     ", root " + std::to_string(station.ctx()->rootCertNo) + " verified");
    CheckKeys(c, station, dir, f);
    return station.readOnly();
}

void CheckTables(const std::string& dir, Findings* f) {
    std::vector<std::string> tables = {Join(dir, "CRT.TBL"), Join(dir, "SKA.TBL")};
    for (const std::string& log : LogFiles(dir)) tables.push_back(log);
    for (const std::string& t : tables) {
        if (const std::string why = OpenFailure(t); !why.empty()) {
            f->Act(t, "cannot open it: " + why);
            continue;
        }
        uint8_t key[8];
        if (!KnownFileKey(t, key)) {
            f->Act(t, "not checked: its file key is not known (the configuration does not open)");
            continue;
        }
        const std::string why = WhyTableDoesNotOpen(t, key);
        const tbl::check::Report r = why.empty() ? tbl::check::CheckFile(t, key) : tbl::check::Report{};
        std::memset(key, 0, sizeof key);
        const std::string inUse = "in use (lock word " + std::to_string(r.readers) + "/" + std::to_string(r.writer) + ")";
        if (!why.empty()) {
            f->Act(t, "cannot open it: " + why);
        } else if (!r.violation.empty() && r.writer != 0) {
            // A writer may be inside: what the walk met may be its change half made.
            f->Note(t, inUse + ", not judged: a writer's flag is set; check again when no program has it open");
        } else if (!r.violation.empty()) {
            f->Act(t, DamageAndRepair(t, r.violation));
        } else {
            f->Ok(t, r.inUse() ? "structure consistent, " + inUse : "structure consistent");
        }
    }
}

void CheckLogs(const std::string& dir, Findings* f) {
    for (const std::string& log : LogFiles(dir)) {
        const LogVerdict v = LogRead(log);
        if (!v.cannot.empty()) {
            f->Act(log, "cannot read it: " + v.cannot);
        } else if (v.changed != 0) {
            f->Act(log, std::to_string(v.changed) + " of " + std::to_string(v.records) +
                            " records were changed after they were written (quor log show " + ShellQuote(log) + ")");
        } else {
            f->Ok(log, "every record's digest holds");
        }
    }
}

void CheckFiles(const std::string& dir, Findings* f) {
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = Join(dir, name);
        if (name.find(".~") != std::string::npos || (name.size() > 5 && name.substr(name.size() - 5) == ".part")) {
            f->Act(path, "a temporary left by a program that stopped: remove it when no program runs");
        }
#if !defined(_WIN32)
        struct stat st {};
        const bool secret = name == "QUOR.CFG" || name.find(".KEY") != std::string::npos ||
                            name.find(".TBL") != std::string::npos || IsLogName(name);
        if (secret && stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
            f->Act(path, "others may read it: chmod 600 " + ShellQuote(path));
        }
#endif
    }
}

}  // namespace

int Doctor(Common& c) {
    const std::string dir = KeyDirectory(c);
    Findings f(c);
    if (c.json) f.json().Object().Field("dir", dir).Key("findings").Array();
    else std::fprintf(c.out, "%s:\n", dir.c_str());
    const bool readOnly = CheckStation(c, dir, &f);
    {
        // The files themselves are only read: no lock word, no log.
        ReadOnlyMode mode;
        CheckTables(dir, &f);
        CheckLogs(dir, &f);
    }
    CheckFiles(dir, &f);
    if (c.json) {
        f.json().End().Field("actions", f.actions()).Field("read_only", readOnly).End().Line(c.out);
    } else {
        std::fprintf(c.out, "%s\n", f.actions() == 0 ? "nothing needs doing" :
                            (std::to_string(f.actions()) + " thing(s) need a person").c_str());
    }
    return f.actions() == 0 ? kOk : kCheckFailed;
}

void AddDoctorCommand(CLI::App& app, Common* c, int* rc) {
    static std::string dir;
    auto* doctor = app.add_subcommand("doctor", "check a station and say what needs doing (exit 1 if anything)");
    doctor->add_option("dir", dir, "the key directory (the same as --dir)");
    AddDirOption(doctor, c);
    AddPasswordOptions(doctor, c);
    AddJsonOption(doctor, c);
    AddFooter(doctor, "Key files are loaded with their passwords, one per key file in the order\n"
              "of their key names (AB000001 before AB000002), AUTHORITY.KEY aside: asked\n"
              "on the terminal (an empty answer skips the key) or read from\n"
              "--password-file / --password-fd, one per line; with neither a terminal\n"
              "nor those options none is loaded. doctor writes nothing but what the\n"
              "module logs of those loads, and nothing at all on a read-only directory.");
    OnRun(doctor, c, [c] {
        if (!dir.empty() && !c->dir.empty() && dir != c->dir) throw UsageError{"two key directories: " + dir + " and " + c->dir};
        if (!dir.empty()) c->dir = dir;
        return Doctor(*c);
    }, rc);
}

}  // namespace quor::tool
