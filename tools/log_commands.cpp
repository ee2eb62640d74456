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
    static const struct {
        uint16_t event;
        const char* text;
    } kEvents[] = {
        {QUOR_EVENT_KEY_LOADED, "key loaded"},
        {QUOR_EVENT_KEY_UNLOADED, "key unloaded"},
        {QUOR_EVENT_CERT_RECEIVED, "certificate received"},
        {QUOR_EVENT_SLOT_REFRESHED, "key slot refreshed"},
        {QUOR_EVENT_AUTHORITY_REFRESHED, "authority refreshed"},
        {QUOR_EVENT_SIGNATURE_MADE, "signature made"},
        {QUOR_EVENT_SIGNATURE_CHECKED, "signature checked"},
        {QUOR_EVENT_KEY_GENERATED, "key generated"},
        {QUOR_EVENT_TEMPKEY_WRAPPED, "temporary key made"},
        {QUOR_EVENT_TEMPKEY_UNWRAPPED, "temporary key opened"},
    };
    for (const auto& k : kEvents) {
        if (k.event == e) return k.text;
    }
    return "unknown event";
}

// The calendar stamp: seconds since 1990 in months of 31 days. false when
// the record carries no time.
bool StampFields(uint32_t stamp, uint32_t f[6]) {
    if (stamp == 0xFFFFFFFFu || (stamp & 0x80000000u) == 0) return false;
    uint32_t s = stamp & 0x7FFFFFFFu;
    f[5] = s % 60, f[4] = s / 60 % 60, f[3] = s / 3600 % 24;
    s /= 86400;
    f[0] = s / 372 + 1990, f[1] = s / 31 % 12 + 1, f[2] = s % 31 + 1;
    return true;
}

std::string StampText(uint32_t stamp) {
    uint32_t f[6];
    if (!StampFields(stamp, f)) return "(no time)       ";
    char out[32];
    std::snprintf(out, sizeof out, "%02u.%02u.%04u %02u:%02u:%02u", f[2], f[1], f[0], f[3], f[4], f[5]);
    return out;
}

void JsonStamp(Json& j, uint32_t stamp) {
    uint32_t f[6];
    if (!StampFields(stamp, f)) {
        j.Null();
        return;
    }
    char out[32];
    std::snprintf(out, sizeof out, "%04u-%02u-%02uT%02u:%02u:%02u", f[0], f[1], f[2], f[3], f[4], f[5]);
    j.String(out);
}

std::string StatusOf(uint16_t status, uint16_t event) {
    if (status == 0) return "ok";
    if (status < 200) {
        const std::string w = event == QUOR_EVENT_KEY_LOADED       ? LoadWarnings(status)
                              : event == QUOR_EVENT_SIGNATURE_CHECKED ? CheckWarnings(status)
                                                                      : "";
        return w.empty() ? Words(status) : w;
    }
    return Words(status);
}

// Which call's small values a record's status holds.
int32_t StatusCall(uint16_t event) {
    return event == QUOR_EVENT_KEY_LOADED       ? QUOR32_FROM_LOAD
           : event == QUOR_EVENT_SIGNATURE_CHECKED ? QUOR32_FROM_CHECK
                                                   : QUOR32_FROM_ANY;
}

bool HasName(const uint8_t* n) {
    return std::any_of(n, n + 8, [](uint8_t b) { return b != 0; });
}

std::string InfoText(const LogRecord& r) {
    return std::string(reinterpret_cast<const char*>(r.info), strnlen(reinterpret_cast<const char*>(r.info), 18));
}

void JsonName(Json& j, const uint8_t* n) {
    if (HasName(n)) j.String(NameText(n));
    else j.Null();
}

void JsonRecord(Json& j, const LogRecord& r, bool holds) {
    j.Object();
    JsonStamp(j.Key("time"), r.stamp);
    j.Key("event").Object().Field("code", r.event).Field("word", EventText(r.event)).End();
    j.Key("status").Status(r.status, StatusCall(r.event));
    JsonName(j.Key("name1"), r.name1);
    JsonName(j.Key("name2"), r.name2);
    j.Field("number1", r.number1).Field("number2", r.number2).Field("number3", r.number3);
    j.Field("info", InfoText(r)).Field("digest_holds", holds).End();
}

void PrintRecord(std::FILE* out, const LogRecord& r, bool holds) {
    std::string names = HasName(r.name1) ? NameText(r.name1) : "";
    if (HasName(r.name2)) names += " -> " + NameText(r.name2);
    const std::string info = InfoText(r);
    std::fprintf(out, "  %s %s %-20s %-28s %s #%u%s%s\n", holds ? "  " : "CHANGED", StampText(r.stamp).c_str(),
                 EventText(r.event), StatusOf(r.status, r.event).c_str(), names.c_str(), r.number1,
                 info.empty() ? "" : " ", info.empty() ? "" : ("\"" + info + "\"").c_str());
}

}  // namespace

std::vector<std::string> LogFiles(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file(ec) && IsLogName(name)) out.push_back(Join(dir, name));
    }
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        std::error_code e1, e2;
        return fs::last_write_time(a, e1) < fs::last_write_time(b, e2);
    });
    return out;
}

LogVerdict LogRead(const std::string& file, const std::function<void(const LogRecord&, bool)>& each) {
    LogVerdict v;
    v.file = file;
    // Reading writes nothing: no lock word, no log of its own.
    ReadOnlyMode readOnly;
    const auto* key = reinterpret_cast<const uint8_t*>(quor::settings::kLogFileKey);
    Engine engine;
    TblStatus* const st = engine.status();
    TblHandle h{};
    if (const int32_t s = tblOpen(&h, file.c_str(), key, st); s != 0) {
        v.cannot = s == TBL_E_FILE_KEY ? "not an operations log of this module (another file key)"
                                       : TableOpenFailure(file, s);
        if (v.cannot.empty()) v.cannot = Words(s);   // damaged: quor tbl check tells how
        return v;
    }
    LogRecord r;
    int32_t s = tblGetFst(&h, &r, -1, st);
    for (; s == 0; s = tblGetNext(&h, &r, st)) {
        uint8_t d[16];
        QuorHash(d, &r, offsetof(LogRecord, digest));
        const bool holds = std::memcmp(d, r.digest, 16) == 0;
        v.changed += holds ? 0 : 1;
        ++v.records;
        if (each) each(r, holds);
    }
    if (s != TBL_E_NOT_FOUND) v.cannot = "read failed after " + std::to_string(v.records) + " records: " + Words(s);
    tblClose(&h, st);
    return v;
}

int LogShow(Common& c, const std::vector<std::string>& given, bool verifyOnly) {
    for (const std::string& f : given) {
        if (f == "-") throw UsageError{"a log is a table file: give its name (standard input holds no table)"};
    }
    const std::vector<std::string> files = given.empty() ? LogFiles(KeyDirectory(c)) : given;
    if (files.empty()) return Fail("no operations log in " + KeyDirectory(c));
    int rc = kOk;
    for (const std::string& file : files) {
        Json j;
        if (c.json) j.Object().Field("file", file).Key("records").Array();
        else if (!verifyOnly) std::fprintf(c.out, "%s:\n", file.c_str());
        const LogVerdict v = LogRead(file, [&](const LogRecord& r, bool holds) {
            if (verifyOnly && holds) return;
            if (c.json) JsonRecord(j, r, holds);
            else PrintRecord(c.out, r, holds);
        });
        if (!v.cannot.empty() || v.changed != 0) rc = kCheckFailed;
        if (c.json) {
            j.End().Field("count", v.records).Field("changed", v.changed).Field("read", v.cannot.empty());
            if (!v.cannot.empty()) j.Field("reason", v.cannot);
            j.End().Line(c.out);
        }
        if (!v.cannot.empty()) {
            Fail("cannot read the log " + file + ": " + v.cannot);
        } else if (!c.json) {
            std::fprintf(c.out, "%s: %d records, %s\n", file.c_str(), v.records,
                         v.changed == 0 ? "every digest holds" : (std::to_string(v.changed) + " CHANGED after writing").c_str());
        }
    }
    return rc;
}

void AddLogCommands(CLI::App& app, Common* c, int* rc) {
    static std::vector<std::string> files;
    auto* log = app.add_subcommand("log", "the operations log: show or verify");
    log->footer("Without FILE: every log file of the key directory (--dir or QUOR_DIR).\n"
                "'quor log FILE' is short for 'quor log show FILE'.");
    auto* show = log->add_subcommand("show", "every record: time, event, status and names, digest checked");
    show->add_option("files", files, "log files (default: those of the key directory)");
    AddDirOption(show, c);
    AddJsonOption(show, c);
    OnRun(show, c, [c] { return LogShow(*c, files, false); }, rc);
    auto* verify = log->add_subcommand("verify", "check every record's digest (exit 1 when one was changed)");
    verify->add_option("files", files, "log files (default: those of the key directory)");
    AddDirOption(verify, c);
    AddJsonOption(verify, c);
    OnRun(verify, c, [c] { return LogShow(*c, files, true); }, rc);
    // quor log FILE: the old form.
    log->add_option("files", files, "log files, as for show");
    AddDirOption(log, c);
    AddJsonOption(log, c);
    log->callback([log, c, rc] {
        if (log->get_subcommands().empty()) *rc = Guarded(log, [c] { return LogShow(*c, files, false); });
    });
}

}  // namespace quor::tool
