// quor tbl: the table tools. `stat` shows what the engine knows of a table
// (definition, counts, sizes), `check` walks its whole structure with the
// engine's checker and reports the first damage (exit status 1), `reindex`
// repairs it in place with tblReindex, `dump` prints the records in the
// order of a key.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "quor32.h"
#include "quor_settings.h"
#include "tbl/check/check.h"
#include "tools/commands.h"

namespace quor::tool {

namespace {

namespace fs = std::filesystem;
namespace check = quor::tbl::check;

// The voice of the table tools' failures.
const char* const kVoice = "quor tbl";

const char* const kKeyHelp =
    "The file key: --file-key HEX (16 hex digits), '--file-key -' to read them\n"
    "from standard input (kept out of the process list), or '--file-key none'\n"
    "for a table made without one. Without --file-key the tool uses the key\n"
    "the table's own folder gives it (CRT.TBL and SKA.TBL by the folder's\n"
    "QUOR.CFG, operations logs by the module's log file key) and opens a\n"
    "table made without a file key as such.\n"
    "stat, check and dump only read: they write nothing, not even a lock word.";

struct Options {
    std::string file;
    std::string keyText;
    bool verify = false;
    int key = 0;
    bool haveKey = false;
    bool keyGiven = false;   // --file-key, so no other key is tried
    uint8_t fileKey[8] = {};
    ~Options() { std::memset(fileKey, 0, sizeof fileKey); }
    const uint8_t* keyPtr() const { return haveKey ? fileKey : nullptr; }
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseKey(std::string text, uint8_t out[8]) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.size() != 16) return false;
    for (int i = 0; i < 8; ++i) {
        const int hi = HexDigit(text[2 * i]);
        const int lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

bool ReadKeyFromStdin(uint8_t out[8]) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, stdin) == nullptr) return false;
    const bool ok = ParseKey(line, out);
    std::memset(line, 0, sizeof line);
    return ok;
}

// Opens the table with the key, to learn that it fits before anything is
// judged damaged.
int32_t Probe(const Options& o) { return ProbeOpen(o.file, o.keyPtr()); }

// The file and its key; a UsageError on bad arguments. Without --file-key
// the folder's key, else none; the other is tried when the first does not
// fit.
void Prepare(Options* o) {
    // Only regular files: reading a named pipe or a device would wait for
    // ever or read what is no table.
    struct stat st {};
    if (stat(o->file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw UsageError{o->file + ": not a regular file"};
    o->keyGiven = !o->keyText.empty();
    if (o->keyText == "none") {
        o->haveKey = false;
    } else if (o->keyGiven) {
        o->haveKey = o->keyText == "-" ? ReadKeyFromStdin(o->fileKey) : ParseKey(o->keyText, o->fileKey);
        std::fill(o->keyText.begin(), o->keyText.end(), '\0');
        if (!o->haveKey) throw UsageError{"the file key must be 16 hex digits, - or none"};
    } else {
        o->haveKey = KnownFileKey(o->file, o->fileKey);
    }
    o->keyText.clear();
}

// The engine refused `what` on the file: its status in words, and what to
// do next: for a wrong file key what that means, for damage the command
// that names it.
int Refused(const std::string& file, const char* what, int32_t code) {
    const int rc = Fail(file + ": " + what + ": " + Words(code), kVoice);
    if (code == TBL_E_FILE_KEY) {
        std::fprintf(stderr, "  a wrong file key, not damage: give the table's key with --file-key\n");
    } else if (code == TBL_E_DAMAGED) {
        std::fprintf(stderr, "  quor tbl check %s names the damage\n", ShellQuote(file).c_str());
    }
    return rc;
}

int Cannot(const std::string& file, const std::string& why) { return Fail("cannot open " + file + ": " + why, kVoice); }

// Without --file-key, when the folder's key does not fit: no key (a host's
// own table), then the log file key (an operations log under another name).
int32_t OtherKeys(Options* o) {
    const bool had = o->haveKey;
    uint8_t first[8];
    std::memcpy(first, o->fileKey, 8);
    int32_t rc = TBL_E_FILE_KEY;
    if (had) {
        o->haveKey = false;
        rc = Probe(*o);
    }
    if (rc == TBL_E_FILE_KEY && (!had || std::memcmp(first, quor::settings::kLogFileKey, 8) != 0)) {
        o->haveKey = true;
        std::memcpy(o->fileKey, quor::settings::kLogFileKey, 8);
        rc = Probe(*o);
    }
    if (rc == TBL_E_FILE_KEY) {
        o->haveKey = had;
        std::memcpy(o->fileKey, first, 8);
    }
    std::memset(first, 0, sizeof first);
    return rc;
}

// Whether the table opens: 0, or the command's exit status after the reason
// was printed. A damaged header (16) is left for the command to describe.
int Opens(Options* o, bool write) {
    if (const std::string why = OpenFailure(o->file, write); !why.empty()) return Cannot(o->file, why);
    int32_t rc = Probe(*o);
    if (rc == TBL_E_FILE_KEY && !o->keyGiven) rc = OtherKeys(o);
    if (rc == TBL_E_FILE_KEY) return Refused(o->file, "open", rc);
    const std::string why = TableOpenFailure(o->file, rc);
    return why.empty() ? 0 : Cannot(o->file, why);
}

void PrintSegment(const TblSegment& s) {
    std::printf(" [%u..%u%s%s]", s.offset, s.offset + s.length - 1, (s.flags & 1) ? " reversed" : "",
                (s.flags & 2) ? " descending" : "");
}

// What the engine knows of the table once open: nothing of the file is read
// beyond what an open reads.
int Stat(const Options& o) {
    Engine engine;
    TblHandle h;
    if (const int32_t rc = tblOpen(&h, o.file.c_str(), o.keyPtr(), engine.status()); rc != 0) {
        return Refused(o.file, "open", rc);
    }
    TblDef def{};
    tblStat(&h, &def, engine.status());
    const int32_t records = tblNumRec(&h, engine.status());
    const check::Figures f = check::FiguresOf(h);
    tblClose(&h, engine.status());

    std::printf("%s\n  record length %u, %d records, %u pages after the header\n", o.file.c_str(), def.recordLength,
                records, f.pageCount);
    std::printf("  change counter %u, %u records a data page\n", f.changeCounter, f.slotsPerPage);
    for (int k = 0; k < def.keyCount; ++k) {
        const TblKeyDef& kd = def.keys[k];
        std::printf("  key %d:%s", k, kd.duplicates ? " duplicates," : " unique,");
        for (int s = 0; s < kd.segmentCount && s < 4; ++s) PrintSegment(kd.segments[s]);
        std::printf("; %u-byte values, %u a key page\n", f.keyLength[k], f.entriesPerPage[k]);
    }
    std::printf("  page use and damage: quor tbl check %s\n", ShellQuote(o.file).c_str());
    return 0;
}

// The lock word when it is not zero: who is inside, or was.
void PrintInUse(const check::Report& r) {
    if (!r.inUse()) return;
    std::printf("  in use: lock word %u/%u (%s)\n", r.readers, r.writer,
                r.writer != 0 ? "a writer's flag is set" : "readers inside, or counted by a program that stopped");
}

int Check(const Options& o) {
    const check::Report report = check::CheckFile(o.file, o.keyPtr());
    if (!report.violation.empty() && report.writer != 0) {
        // A writer may be inside: what the walk met may be its change half made.
        std::printf("%s: in use, not judged: a writer's flag is set (lock word %u/%u) and the walk met: %s\n"
                    "  check it again when no program has it open\n",
                    o.file.c_str(), report.readers, report.writer, report.violation.c_str());
        return 1;
    }
    if (!report.violation.empty()) {
        std::printf("%s: DAMAGED: %s\n  run quor tbl reindex %s to repair it\n", o.file.c_str(),
                    report.violation.c_str(), ShellQuote(o.file).c_str());
        PrintInUse(report);
        return 1;
    }
    std::printf("%s: consistent: %u records, %u data pages, %u free pages", o.file.c_str(), report.records,
                report.dataPages, report.freePages);
    for (int k = 0; k < 4; ++k) {
        if (report.keyPages[k] != 0) std::printf(", key %d: %u pages", k, report.keyPages[k]);
    }
    std::printf("\n");
    PrintInUse(report);
    return 0;
}

int Reindex(const Options& o) {
    Engine engine;
    const uint8_t* key = o.keyPtr();
    Progress progress(3, false);
    progress.Step(0, "checking");
    const std::string before = check::CheckFile(o.file, key).violation;
    progress.Step(1, o.verify ? "verifying and repairing" : "rebuilding");
    uint16_t flags[5] = {};
    int32_t rc = tblReindex(nullptr, o.file.c_str(), key, o.verify ? 1 : 0, flags, engine.status());
    // Each run that meets a record duplicating an earlier one in a unique
    // key removes it and stops; the next run goes on with the repair.
    uint32_t removed = 0;
    while (rc == TBL_E_DUPLICATE && removed < 0x7FFFFFFF) {
        ++removed;
        rc = tblReindex(nullptr, o.file.c_str(), key, o.verify ? 1 : 0, flags, engine.status());
    }
    progress.Step(2, "checking");
    const std::string after = rc == 0 ? check::CheckFile(o.file, key).violation : std::string();
    progress.Finish();
    if (rc != 0) return Refused(o.file, "reindex", rc);

    std::printf("%s: %s\n", o.file.c_str(), before.empty() ? "was consistent" : ("was damaged: " + before).c_str());
    for (int k = 0; k < flags[0] && k < 4; ++k) {
        std::printf("  key %d %s\n", k, flags[1 + k] == 0 ? "kept" : "rebuilt");
    }
    if (removed != 0) {
        std::printf("  %u record(s) removed: each duplicated an earlier record in a unique key\n", removed);
    }
    if (!after.empty()) {
        std::printf("  still damaged after the repair: %s\n", after.c_str());
        return 1;
    }
    std::printf("  consistent now\n");
    return 0;
}

}  // namespace

namespace {

int Dump(const Options& o) {
    Engine engine;
    TblHandle h;
    if (const int32_t rc = tblOpen(&h, o.file.c_str(), o.keyPtr(), engine.status()); rc != 0) {
        return Refused(o.file, "open", rc);
    }
    TblDef def{};
    tblStat(&h, &def, engine.status());
    if (o.key >= def.keyCount && o.key != -1) {
        tblClose(&h, engine.status());
        throw UsageError{"the table has " + std::to_string(def.keyCount) + " keys (0.." +
                         std::to_string(def.keyCount - 1) + ", or -1 for the stored order)"};
    }
    std::vector<uint8_t> record(def.recordLength);
    int32_t s = tblGetFst(&h, record.data(), o.key, engine.status());
    for (; s == 0; s = tblGetNext(&h, record.data(), engine.status())) {
        for (uint8_t b : record) std::printf("%02x", b);
        std::printf("\n");
    }
    tblClose(&h, engine.status());
    return s == TBL_E_NOT_FOUND ? 0 : Refused(o.file, "dump", s);
}

}  // namespace

void AddTblCommands(CLI::App& app, Common* c, int* rc) {
    static Options o;
    auto* tbl = app.add_subcommand("tbl", "table tools: stat, check, reindex, dump");
    tbl->require_subcommand(1);
    tbl->footer(kKeyHelp);
    struct Sub {
        const char* name;
        const char* help;
        int (*run)(const Options&);
    };
    static const Sub subs[] = {
        {"stat", "a table's definition, counts and sizes, as the engine opens it", Stat},
        {"check", "walk every list, key page and record (exit 1 on damage)", Check},
        {"reindex", "repair the table in place (nobody else may have it open)", Reindex},
        {"dump", "every record as one hexadecimal line, in the order of a key", Dump},
    };
    for (const Sub& sub : subs) {
        auto* cmd = tbl->add_subcommand(sub.name, sub.help);
        cmd->add_option("file", o.file, "the table file")->required();
        cmd->add_option("--file-key", o.keyText, "the file key: 16 hex digits, - for standard input, or none");
        if (sub.run == Reindex) cmd->add_flag("--verify", o.verify, "keep the lists and keys that pass a check");
        if (sub.run == Dump) cmd->add_option("--by", o.key, "key number (default 0; -1: stored order)");
        cmd->footer(kKeyHelp);
        OnRun(cmd, c, [run = sub.run] {
            Prepare(&o);
            // Only the repair writes; the rest read in read-only mode.
            const bool write = run == Reindex;
            ReadOnlyMode mode(!write);
            const int opens = Opens(&o, write);
            return opens != 0 ? opens : run(o);
        }, rc);
    }
}

}  // namespace quor::tool
