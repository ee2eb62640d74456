// quor tbl: the table tools. `stat` shows a table's definition and size,
// `check` walks its whole structure and reports the first damage (exit
// status 1), `reindex` repairs it in place with tblReindex.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "quor32.h"
#include "tools/tbl_checker.h"

namespace {

const char* const kTblUsage =
    "usage: quor tbl stat FILE [--key HEX]\n"
    "       quor tbl check FILE [--key HEX]\n"
    "       quor tbl reindex FILE [--verify] [--key HEX]\n"
    "\n"
    "  stat     the table's record length, keys, records and pages\n"
    "  check    walks every list, key page and record; exit status 1 on damage\n"
    "  reindex  repairs the table in place (nobody else may have it open):\n"
    "           rebuilds the lists and keys, clears a lock left by a dead\n"
    "           process; with --verify it keeps what passes a check\n"
    "\n"
    "  --key HEX  the table's 8-byte file key as 16 hex digits; '--key -'\n"
    "             reads them from standard input (kept out of the process list)\n";

const char* StatusText(int32_t code) {
    switch (code) {
        case TBL_OK: return "success";
        case TBL_E_NO_CACHE: return "no cache buffer, or the page-tree work stack overflowed";
        case TBL_E_NOT_STARTED: return "engine not started";
        case TBL_E_NOT_TABLE: return "not a table file";
        case TBL_E_NOT_OPEN: return "handle not open";
        case TBL_E_DUPLICATE: return "a record duplicates another in a unique key";
        case TBL_E_NOT_FOUND: return "not found";
        case TBL_E_CREATE: return "cannot create the file";
        case TBL_E_OPEN: return "cannot open the file (missing, or open elsewhere)";
        case TBL_E_READ: return "read or seek failure";
        case TBL_E_WRITE: return "write failure";
        case TBL_E_DAMAGED: return "damaged file or unusable definition";
        case TBL_E_TIMEOUT: return "a lock wait timed out";
        case TBL_E_SEGMENTS: return "a key has more than 4 segments";
        case TBL_E_KEYS: return "more than 4 keys";
        case TBL_E_KEY_LENGTH: return "a key is longer than 26 bytes";
        case TBL_E_KEY_NUMBER: return "key number out of range";
        case TBL_E_FILE_KEY: return "wrong file key";
        default: return "unknown status";
    }
}

struct Options {
    const char* file = nullptr;
    bool verify = false;
    bool haveKey = false;
    uint8_t key[8] = {};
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

// Parses FILE and the options; false (with a message) on bad arguments.
bool ParseOptions(int argc, char** argv, bool allowVerify, Options* o) {
    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--verify") == 0 && allowVerify) {
            o->verify = true;
        } else if (std::strcmp(a, "--key") == 0 && i + 1 < argc) {
            const char* v = argv[++i];
            o->haveKey = std::strcmp(v, "-") == 0 ? ReadKeyFromStdin(o->key) : ParseKey(v, o->key);
            if (!o->haveKey) {
                std::fprintf(stderr, "quor tbl: the file key must be 16 hex digits\n");
                return false;
            }
        } else if (a[0] != '-' && o->file == nullptr) {
            o->file = a;
        } else {
            std::fprintf(stderr, "quor tbl: unexpected argument '%s'\n%s", a, kTblUsage);
            return false;
        }
    }
    if (o->file == nullptr) {
        std::fprintf(stderr, "quor tbl: no table file given\n%s", kTblUsage);
        return false;
    }
    // Only regular files: reading a named pipe or a device would wait for
    // ever or read what is no table.
    struct stat st {};
    if (stat(o->file, &st) == 0 && !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "quor tbl: %s: not a regular file\n", o->file);
        return false;
    }
    return true;
}

// A started engine for one command.
class Engine {
public:
    Engine() {
        tblSetBuf(cache_, sizeof cache_);
        tblStart(&st_);
    }
    ~Engine() { tblStop(&st_); }
    TblStatus* status() { return &st_; }

private:
    TblStatus st_{};
    static inline uint8_t cache_[1 << 20];
};

int Fail(const char* file, const char* what, int32_t code) {
    std::fprintf(stderr, "quor tbl: %s: %s: %s (%d)\n", file, what, StatusText(code), code);
    return 1;
}

void PrintSegment(const TblSegment& s) {
    std::printf(" [%u..%u%s%s]", s.offset, s.offset + s.length - 1, (s.flags & 1) ? " reversed" : "",
                (s.flags & 2) ? " descending" : "");
}

int Stat(const Options& o) {
    Engine engine;
    const uint8_t* key = o.haveKey ? o.key : nullptr;
    TblHandle h;
    int32_t rc = tblOpen(&h, o.file, key, engine.status());
    if (rc != 0) return Fail(o.file, "open", rc);
    TblDef def{};
    tblStat(&h, &def, engine.status());
    const int32_t records = tblNumRec(&h, engine.status());
    tblClose(&h, engine.status());

    quor::tblcheck::TblHeaderView header;
    quor::tblcheck::TblReadHeader(o.file, &header);
    const quor::tblcheck::TblCheckReport report = quor::tblcheck::TblCheckFileReport(o.file, key);
    std::printf("%s\n  record length %u, %d records, %u pages after the header\n", o.file,
                def.recordLength, records, header.pageCount);
    std::printf("  data pages %u, free pages %u, change counter %u, lock word %u/%u\n", report.dataPages,
                report.freePages, header.changeCounter, header.readers, header.writer);
    for (int k = 0; k < def.keyCount; ++k) {
        const TblKeyDef& kd = def.keys[k];
        std::printf("  key %d:%s", k, kd.duplicates ? " duplicates," : " unique,");
        for (int s = 0; s < kd.segmentCount && s < 4; ++s) PrintSegment(kd.segments[s]);
        std::printf("; %u key pages, tree depth %u\n", report.keyPages[k], report.treeDepth[k]);
    }
    if (!report.violation.empty()) std::printf("  damaged: %s\n", report.violation.c_str());
    return 0;
}

int Check(const Options& o) {
    const quor::tblcheck::TblCheckReport report = quor::tblcheck::TblCheckFileReport(o.file, o.haveKey ? o.key : nullptr);
    if (!report.violation.empty()) {
        std::printf("%s: DAMAGED: %s\n  run 'quor tbl reindex %s' to repair it\n", o.file,
                    report.violation.c_str(), o.file);
        return 1;
    }
    std::printf("%s: consistent: %u records, %u data pages, %u free pages", o.file, report.records,
                report.dataPages, report.freePages);
    for (int k = 0; k < 4; ++k) {
        if (report.keyPages[k] != 0) std::printf(", key %d: %u pages", k, report.keyPages[k]);
    }
    std::printf("\n");
    return 0;
}

// A bar over the steps of the repair, shown only on a terminal.
class Progress {
public:
    explicit Progress(int steps) : steps_(steps), on_(isatty(STDERR_FILENO) != 0) {}

    void Step(int done, const char* label) {
        if (!on_) return;
        constexpr int kWidth = 30;
        const int filled = done * kWidth / steps_;
        std::string bar(static_cast<size_t>(filled), '=');
        if (filled < kWidth) bar += '>';
        bar.resize(kWidth, ' ');
        std::fprintf(stderr, "\r[%s] %d/%d %-24s", bar.c_str(), done, steps_, label);
        std::fflush(stderr);
    }
    void Done() {
        Step(steps_, "done");
        if (on_) std::fprintf(stderr, "\n");
    }

private:
    int steps_;
    bool on_;
};

int Reindex(const Options& o) {
    Engine engine;
    const uint8_t* key = o.haveKey ? o.key : nullptr;
    Progress progress(3);
    progress.Step(0, "checking");
    const std::string before = quor::tblcheck::TblCheckFile(o.file, key);
    progress.Step(1, o.verify ? "verifying and repairing" : "rebuilding");
    uint16_t flags[5] = {};
    int32_t rc = tblReindex(nullptr, o.file, key, o.verify ? 1 : 0, flags, engine.status());
    // Each run that meets a record duplicating an earlier one in a unique
    // key removes it and stops; the next run goes on with the repair.
    uint32_t removed = 0;
    while (rc == TBL_E_DUPLICATE && removed < 0x7FFFFFFF) {
        ++removed;
        rc = tblReindex(nullptr, o.file, key, o.verify ? 1 : 0, flags, engine.status());
    }
    progress.Step(2, "checking");
    const std::string after = rc == 0 ? quor::tblcheck::TblCheckFile(o.file, key) : std::string();
    progress.Done();
    if (rc != 0) return Fail(o.file, "reindex", rc);

    std::printf("%s: %s\n", o.file, before.empty() ? "was consistent" : ("was damaged: " + before).c_str());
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

// quor tbl SUBCOMMAND ...; argv starts after "tbl".
int TblCommand(int argc, char** argv) {
    if (argc < 1 || std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0) {
        std::fprintf(argc < 1 ? stderr : stdout, "%s", kTblUsage);
        return argc < 1 ? 2 : 0;
    }
    const std::string sub = argv[0];
    Options o;
    const bool known = sub == "stat" || sub == "check" || sub == "reindex";
    if (!known) {
        std::fprintf(stderr, "quor tbl: unknown command '%s'\n%s", argv[0], kTblUsage);
        return 2;
    }
    if (!ParseOptions(argc - 1, argv + 1, sub == "reindex", &o)) return 2;
    int result = sub == "stat" ? Stat(o) : sub == "check" ? Check(o) : Reindex(o);
    std::memset(o.key, 0, sizeof o.key);
    return result;
}
