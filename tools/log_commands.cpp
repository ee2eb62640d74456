// quor log show / verify: the operations log of a key directory, each
// record's digest checked, events and statuses in words.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "quor_settings.h"
#include "tools/commands.h"

namespace quor::tool {

namespace fs = std::filesystem;

namespace {

const char* EventText(uint16_t e) {
    static const char* const kEvents[] = {
        "unknown event",        "key loaded",          "key unloaded",         "certificate received",
        "key slot refreshed",   "authority refreshed", "signature made",       "signature checked",
        "key generated",        "temporary key made",  "temporary key opened",
    };
    return e <= 10 ? kEvents[e] : kEvents[0];
}

// The calendar stamp: seconds since 1990 in months of 31 days.
std::string StampText(uint32_t stamp) {
    if (stamp == 0xFFFFFFFFu || (stamp & 0x80000000u) == 0) return "(no time)       ";
    uint32_t s = stamp & 0x7FFFFFFFu;
    const uint32_t sec = s % 60, min = s / 60 % 60, hour = s / 3600 % 24;
    s /= 86400;
    const uint32_t day = s % 31 + 1, month = s / 31 % 12 + 1, year = s / 372 + 1990;
    char out[32];
    std::snprintf(out, sizeof out, "%02u.%02u.%04u %02u:%02u:%02u", day, month, year, hour, min, sec);
    return out;
}

std::string StatusOf(uint16_t status, uint16_t event) {
    if (status == 0) return "ok";
    if (status < 200) {
        const std::string w = event == 1 ? LoadWarnings(status) : event == 7 ? CheckWarnings(status) : "";
        return w.empty() ? Words(status) : w;
    }
    return Words(status);
}

bool HasName(const uint8_t* n) {
    return std::any_of(n, n + 8, [](uint8_t b) { return b != 0; });
}

}  // namespace

bool IsLogName(const std::string& name) {
    return name.size() == 12 && (name[11] == '&' || name[0] == '^');
}

std::vector<std::string> LogFiles(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file(ec) && IsLogName(name)) out.push_back(Join(dir, name));
    }
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return fs::last_write_time(a) < fs::last_write_time(b);
    });
    return out;
}

int LogShow(Common& c, const std::vector<std::string>& given, bool verifyOnly) {
    for (const std::string& f : given) {
        if (f == "-") throw UsageError{"a log is a table file: give its name (standard input holds no table)"};
    }
    const std::vector<std::string> files = given.empty() ? LogFiles(KeyDirectory(c)) : given;
    if (files.empty()) return Fail("no operations log in " + KeyDirectory(c));
    GiveBuffer();
    const auto* key = reinterpret_cast<const uint8_t*>(quor::settings::kLogFileKey);
    int bad = 0, total = 0;
    for (const std::string& file : files) {
        TblStatus st{};
        TblHandle h{};
        tblStart(&st);
        if (const int32_t s = tblOpen(&h, file.c_str(), key, &st); s != 0) {
            tblStop(&st);
            return Fail("cannot open the log " + file, s);
        }
        if (!verifyOnly) std::fprintf(c.out, "%s:\n", file.c_str());
        int count = 0, changed = 0;
        LogRecord r;
        for (int32_t s = tblGetFst(&h, &r, -1, &st); s == 0; s = tblGetNext(&h, &r, &st)) {
            uint8_t d[16];
            QuorHash(d, &r, offsetof(LogRecord, digest));
            const bool holds = std::memcmp(d, r.digest, 16) == 0;
            changed += holds ? 0 : 1;
            ++count;
            if (verifyOnly && holds) continue;
            std::string names = HasName(r.name1) ? NameText(r.name1) : "";
            if (HasName(r.name2)) names += " -> " + NameText(r.name2);
            std::string info(reinterpret_cast<const char*>(r.info), strnlen(reinterpret_cast<const char*>(r.info), 18));
            std::fprintf(c.out, "  %s %s %-20s %-28s %s #%u%s%s\n", holds ? "  " : "CHANGED", StampText(r.stamp).c_str(),
                        EventText(r.event), StatusOf(r.status, r.event).c_str(), names.c_str(), r.number1,
                        info.empty() ? "" : " ", info.empty() ? "" : ("\"" + info + "\"").c_str());
        }
        tblClose(&h, &st);
        tblStop(&st);
        std::fprintf(c.out, "%s: %d records, %s\n", file.c_str(), count,
                    changed == 0 ? "every digest holds" : (std::to_string(changed) + " CHANGED after writing").c_str());
        bad += changed;
        total += count;
    }
    return bad == 0 ? kOk : kCheckFailed;
}

void AddLogCommands(CLI::App& app, Common* c, int* rc) {
    static std::vector<std::string> files;
    auto* log = app.add_subcommand("log", "the operations log: show or verify");
    log->footer("Without FILE: every log file of the key directory (--dir or QUOR_DIR).\n"
                "'quor log FILE' is short for 'quor log show FILE'.");
    auto* show = log->add_subcommand("show", "every record: time, event, status and names, digest checked");
    show->add_option("files", files, "log files (default: those of the key directory)");
    AddDirOption(show, c);
    OnRun(show, c, [c] { return LogShow(*c, files, false); }, rc);
    auto* verify = log->add_subcommand("verify", "check every record's digest (exit 1 when one was changed)");
    verify->add_option("files", files, "log files (default: those of the key directory)");
    AddDirOption(verify, c);
    OnRun(verify, c, [c] { return LogShow(*c, files, true); }, rc);
    // quor log FILE: the old form.
    log->add_option("files", files, "log files, as for show");
    AddDirOption(log, c);
    log->callback([log, c, rc] {
        if (log->get_subcommands().empty()) *rc = Guarded(log, [c] { return LogShow(*c, files, false); });
    });
}

}  // namespace quor::tool
