// The shared core of the quor tool.
#include "tools/core.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#if defined(_WIN32)
#include <conio.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif
#include <csignal>
#include <atomic>
#include <random>

#include "quor32_status.h"

namespace quor::tool {

namespace fs = std::filesystem;

std::string Words(int32_t status) {
    return std::string(quor32_status_text(status)) + " (" + std::to_string(status) + ")";
}

int Fail(const std::string& message, const char* voice) {
    std::fprintf(stderr, "%s: %s\n", voice, message.c_str());
    return kCheckFailed;
}

int Fail(const std::string& what, int32_t status) { return Fail(what + ": " + Words(status)); }

std::string SystemWords(int err) { return std::strerror(err); }

// ---------------------------------------------------------------- signals

namespace {

// The temporaries of this process's open outputs, for the signal handler
// (on Windows a thread of its own): fixed slots, each filled before it is
// marked live. A lock-free atomic is safe in a signal handler.
constexpr int kTempSlots = 8;
struct TempSlot {
    std::atomic<int> live;
    char path[4096];
};
static_assert(std::atomic<int>::is_always_lock_free);
TempSlot g_temps[kTempSlots];

#if defined(_WIN32)
// Runs on a thread of its own: the temporaries were opened with delete
// sharing, so each goes when the process ends a moment later.
BOOL WINAPI OnConsoleSignal(DWORD) {
    for (TempSlot& t : g_temps) {
        if (t.live) DeleteFileA(t.path);
    }
    return FALSE;   // the default handler ends the process
}
#else
// The terminal whose echo a password prompt has turned off.
volatile std::sig_atomic_t g_ttyFd = -1;
termios g_ttySaved;

const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Only async-signal-safe calls; the handler was reset to the default on
// entry, so the re-raised signal ends the process with its own status.
extern "C" void OnFatalSignal(int sig) {
    for (TempSlot& t : g_temps) {
        if (t.live) unlink(t.path);
    }
    if (g_ttyFd >= 0) tcsetattr(g_ttyFd, TCSAFLUSH, &g_ttySaved);
    raise(sig);
}

// Holds the cleanup signals off while a temporary is made and registered,
// so none is ever left unknown to the handler.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kCleanupSignals) sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};
#endif

int RegisterTemp(const std::string& path) {
    if (path.size() >= sizeof g_temps[0].path) return -1;
    for (int i = 0; i < kTempSlots; ++i) {
        if (g_temps[i].live) continue;
        std::memcpy(g_temps[i].path, path.c_str(), path.size() + 1);
        g_temps[i].live = 1;
        return i;
    }
    return -1;
}

void ReleaseTemp(int slot) {
    if (slot >= 0) g_temps[slot].live = 0;
}

}  // namespace

void InstallSignalCleanup() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(OnConsoleSignal, TRUE);
#else
    for (int sig : kCleanupSignals) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        if (old.sa_handler == SIG_IGN) continue;   // nohup and the like: left ignored
        struct sigaction sa {};
        sa.sa_handler = OnFatalSignal;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        for (int other : kCleanupSignals) sigaddset(&sa.sa_mask, other);
        sigaction(sig, &sa, nullptr);
    }
#endif
}

// ---------------------------------------------------------------- passwords

namespace {

void Scrub(std::string* s) {
    volatile char* p = s->data();
    for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
    s->clear();
}

bool ReadLines(FILE* f, std::vector<std::string>* out) {
    std::string line;
    for (int ch; (ch = std::fgetc(f)) != EOF;) {
        if (ch == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out->push_back(line);
            Scrub(&line);
        } else {
            line.push_back(static_cast<char>(ch));
        }
    }
    if (!line.empty()) out->push_back(line);
    Scrub(&line);
    return !out->empty();
}

// One line from the terminal with the echo off.
bool AskTerminal(const std::string& prompt, std::string* text) {
    text->clear();
#if defined(_WIN32)
    std::fprintf(stderr, "%s", prompt.c_str());
    for (int ch; (ch = _getch()) != '\r' && ch != '\n';) {
        if (ch == 3 || ch == EOF) return false;
        if (ch == '\b') {
            if (!text->empty()) text->pop_back();
        } else {
            text->push_back(static_cast<char>(ch));
        }
    }
    std::fprintf(stderr, "\n");
    return true;
#else
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr) return false;
    termios old{};
    const int fd = fileno(tty);
    const bool term = tcgetattr(fd, &old) == 0;
    if (term) {
        // A signal while the echo is off puts it back (OnFatalSignal).
        g_ttySaved = old;
        g_ttyFd = fd;
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::fprintf(tty, "%s", prompt.c_str());
    std::fflush(tty);
    bool got = false;
    for (int ch; (ch = std::fgetc(tty)) != EOF;) {
        if (ch == '\n') {
            got = true;
            break;
        }
        text->push_back(static_cast<char>(ch));
    }
    if (term) {
        tcsetattr(fd, TCSAFLUSH, &old);
        g_ttyFd = -1;
    }
    std::fprintf(tty, "\n");
    std::fclose(tty);
    return got;
#endif
}

}  // namespace

bool PasswordSource::Load() {
    if (loaded_) return true;
    FILE* f = nullptr;
    if (!file_.empty()) {
        f = std::fopen(file_.c_str(), "rb");
        if (f == nullptr) return Fail("cannot read the password file " + file_ + ": " + SystemWords(errno)), false;
    } else if (fd_ >= 0) {
#if defined(_WIN32)
        f = _fdopen(fd_, "rb");
#else
        f = fdopen(fd_, "rb");
#endif
        if (f == nullptr) {
            return Fail("cannot read password descriptor " + std::to_string(fd_) + ": " + SystemWords(errno)), false;
        }
    } else {
        return true;   // the terminal, asked each time
    }
    const bool any = ReadLines(f, &lines_);
    std::fclose(f);
    if (!any) return Fail("the password source is empty"), false;
    loaded_ = true;
    return true;
}

bool PasswordSource::Next(const std::string& prompt, bool confirm, std::string* text) {
    if (!Load()) return false;
    if (loaded_) {
        *text = lines_[next_ < lines_.size() ? next_ : lines_.size() - 1];
        ++next_;
    } else {
        if (!AskTerminal(prompt, text)) {
            return Fail("no terminal to ask for a password: give --password-file or --password-fd"), false;
        }
        if (confirm) {
            std::string again;
            const bool same = AskTerminal("again: ", &again) && again == *text;
            Scrub(&again);
            if (!same) return Scrub(text), Fail("the passwords differ"), false;
        }
    }
    if (text->size() > 32) return Scrub(text), Fail("a password has at most 32 bytes"), false;
    return true;
}

bool PasswordSource::Next(const std::string& prompt, bool confirm, Password* out) {
    std::string text;
    if (!Next(prompt, confirm, &text)) return false;
    quor32_password(out->data(), text.c_str());
    Scrub(&text);
    return true;
}

// ---------------------------------------------------------------- the rule

namespace {

const char* const kDirRule = "Key directory: --dir DIR, else the environment variable QUOR_DIR.";
const char* const kKeyRule =
    "Key file: --key FILE (a path) or --key NAME (DIR/NAME.KEY); without it\n"
    "  the one key file of DIR (AUTHORITY.KEY aside).";
const char* const kPasswordRule =
    "Passwords: asked on the terminal without echo, or read from\n"
    "  --password-file FILE / --password-fd N, one per line in the order asked\n"
    "  (the last line serves again). Never given on the command line.";

bool IsFolder(const std::string& path, int* err) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return *err = errno, false;
    if (!S_ISDIR(st.st_mode)) return *err = ENOTDIR, false;
    return true;
}

}  // namespace

std::string CommandPath(const CLI::App* app) {
    std::string path;
    for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) {
        path = path.empty() ? a->get_name() : a->get_name() + " " + path;
    }
    return path;
}

const char* const kRuleText =
    "Key directory: --dir DIR, else the environment variable QUOR_DIR.\n"
    "Key file: --key FILE (a path) or --key NAME (DIR/NAME.KEY); without it\n"
    "  the one key file of DIR (AUTHORITY.KEY aside).\n"
    "Passwords: asked on the terminal without echo, or read from\n"
    "  --password-file FILE / --password-fd N, one per line in the order asked\n"
    "  (the last line serves again). Never given on the command line.";

void AddFooter(CLI::App* app, const std::string& text) {
    const std::string now = app->get_footer();
    app->footer(now.empty() ? text : now + "\n" + text);
}

void AddDirOption(CLI::App* app, Common* c) {
    app->add_option("--dir,-d", c->dir, "key directory (else $QUOR_DIR)");
    AddFooter(app, kDirRule);
}

void AddKeyOption(CLI::App* app, Common* c) {
    app->add_option("--key,-k", c->key, "key file, or key name of the directory");
    AddFooter(app, kKeyRule);
}

void AddPasswordOptions(CLI::App* app, Common* c) {
    auto* file = app->add_option("--password-file", c->passwordFile, "read passwords from this file");
    auto* fd = app->add_option("--password-fd", c->passwordFd, "read passwords from this descriptor");
    file->excludes(fd);
    AddFooter(app, kPasswordRule);
}

void AddForceOption(CLI::App* app, Common* c) {
    app->add_flag("--force", c->force, "write binary output to a terminal all the same");
}

std::string UsageLine(const CLI::App* app) {
    // The line of the command's own help, so that the two never differ.
    const std::string help = app->get_formatter()->make_help(app, CommandPath(app), CLI::AppFormatMode::Normal);
    const size_t at = help.find("Usage: ");
    if (at == std::string::npos) return CommandPath(app);
    return help.substr(at + 7, help.find('\n', at) - at - 7);
}

int UsageFailure(const CLI::App* app, const std::string& message) {
    std::fprintf(stderr, "Usage: %s\n\n%s: %s\n", UsageLine(app).c_str(), CommandPath(app).c_str(), message.c_str());
    return kUsage;
}

int Guarded(const CLI::App* app, const std::function<int()>& fn) {
    try {
        return fn();
    } catch (const UsageError& e) {
        return UsageFailure(app, e.message);
    } catch (const Failure& e) {
        return Fail(e.message);
    }
}

void AddJsonOption(CLI::App* app, Common* c) {
    app->add_flag("--json", c->json, "one JSON object per result on standard output (see the README)");
}

void OnRun(CLI::App* app, Common* c, std::function<int()> fn, int* rc) {
    app->callback([app, c, fn, rc] {
        if (!c->passwordFile.empty()) c->passwords.FromFile(c->passwordFile);
        if (c->passwordFd >= 0) c->passwords.FromDescriptor(c->passwordFd);
        *rc = Guarded(app, fn);
    });
}

std::string KeyDirectory(const Common& c) {
    std::string dir = c.dir;
    if (dir.empty()) {
        const char* env = std::getenv("QUOR_DIR");
        if (env == nullptr || *env == '\0') throw UsageError{"no key directory: give --dir DIR or set QUOR_DIR"};
        dir = env;
    }
    int err = 0;
    if (!IsFolder(dir, &err)) throw Failure{"cannot open the key directory " + dir + ": " + SystemWords(err)};
    const std::string cfg = Join(dir, "QUOR.CFG");
    if (struct stat st {}; stat(cfg.c_str(), &st) != 0) {
        throw Failure{dir + " is no key directory: cannot read " + cfg + ": " + SystemWords(errno)};
    }
    return dir;
}

std::string KeyFile(const Common& c, const std::string& dir) {
    if (!c.key.empty()) {
        const std::string path =
            c.key.find('/') != std::string::npos || FileExists(c.key) ? c.key : Join(dir, c.key + ".KEY");
        if (struct stat st {}; stat(path.c_str(), &st) != 0) {
            throw Failure{"cannot read the key file " + path + ": " + SystemWords(errno)};
        }
        return path;
    }
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 4 && name.substr(name.size() - 4) == ".KEY" && name != "AUTHORITY.KEY") {
            found.push_back(name);
        }
    }
    if (found.size() == 1) return Join(dir, found[0]);
    if (found.empty()) throw UsageError{"no key file in " + dir + ": give --key"};
    throw UsageError{"several key files in " + dir + ": choose one with --key"};
}

// ---------------------------------------------------------------- files checked first

namespace {

// The folder a file of this path goes into.
std::string FolderOf(const std::string& path) {
#if defined(_WIN32)
    const size_t at = path.find_last_of("/\\");
#else
    const size_t at = path.find_last_of('/');
#endif
    if (at == std::string::npos) return ".";
    return at == 0 ? path.substr(0, 1) : path.substr(0, at);
}

bool IsTerminal(int fd) {
#if defined(_WIN32)
    return _isatty(fd) != 0;
#else
    return isatty(fd) != 0;
#endif
}

// Why a folder cannot take a new file ("" when it can).
std::string FolderFault(const std::string& folder) {
    int err = 0;
    if (!IsFolder(folder, &err)) return SystemWords(err);
    if (access(folder.c_str(), W_OK) != 0) return SystemWords(errno);
    return "";
}

}  // namespace

bool CheckFiles(const Common& c, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                Binary binary) {
    std::vector<std::pair<std::string, struct stat>> read;
    for (const std::string& in : inputs) {
        if (in == "-") continue;
        struct stat st {};
        if (stat(in.c_str(), &st) != 0) return Fail("cannot read " + in + ": " + SystemWords(errno)), false;
        read.emplace_back(in, st);
        if (S_ISDIR(st.st_mode)) return Fail("cannot read " + in + ": " + SystemWords(EISDIR)), false;
        if (!S_ISREG(st.st_mode)) return Fail("cannot read " + in + ": not a regular file"), false;
        if (access(in.c_str(), R_OK) != 0) return Fail("cannot read " + in + ": " + SystemWords(errno)), false;
    }
    for (const std::string& out : outputs) {
        if (out == "-") {
            if (binary == Binary::Yes && !c.force && IsTerminal(1)) {
                throw UsageError{"refusing to write binary output to a terminal: redirect it, give a file, "
                                 "or add --force"};
            }
            continue;
        }
        if (struct stat st {}; stat(out.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return Fail("cannot write " + out + ": " + SystemWords(EISDIR)), false;
            // A device or a pipe is written in place: its folder is not ours to check.
            if (!S_ISREG(st.st_mode)) {
                if (access(out.c_str(), W_OK) != 0) return Fail("cannot write " + out + ": " + SystemWords(errno)), false;
                continue;
            }
            // Replacing an input would lose it (a document under its own
            // signature). Windows gives no inode numbers: st_ino is 0 there.
            for (const auto& [in, ist] : read) {
                if (st.st_ino != 0 && st.st_ino == ist.st_ino && st.st_dev == ist.st_dev) {
                    throw UsageError{"the output " + out + " is the input " + in + ": give another output"};
                }
            }
        }
        if (const std::string why = FolderFault(FolderOf(out)); !why.empty()) {
            return Fail("cannot write " + out + ": " + why), false;
        }
    }
    return true;
}

bool CheckFolder(const std::string& dir) {
    if (const std::string why = FolderFault(dir); !why.empty()) {
        return Fail("cannot write into " + dir + ": " + why), false;
    }
    return true;
}

// ---------------------------------------------------------------- names, dates

bool ParseName(const std::string& text, uint8_t out[8], std::string* why) {
    if (text.size() != 8) {
        *why = "'" + text + "' has " + std::to_string(text.size()) + " bytes; a key name has exactly 8";
        return false;
    }
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b > 0x7E || ch == '/' || ch == '\\' || ch == ':') {
            *why = "'" + text + "' holds a byte a key name may not have (a control byte, / \\ or :)";
            return false;
        }
    }
    std::memcpy(out, text.data(), 8);
    return true;
}

std::string NameText(const uint8_t* n) {
    std::string s(reinterpret_cast<const char*>(n), 8);
    for (char& ch : s) {
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E) ch = '-';
    }
    return s;
}

std::string DateText(uint16_t d) {
    if (d == QUOR_OPEN_END) return "open end";
    if (d == 0xFFFF) return "never";
    if (d == 0) return "-";
    char s[16];
    std::snprintf(s, sizeof s, "%02u.%02u.%04u", d & 31u, (d >> 5) & 15u, 1980u + (d >> 9));
    return s;
}

void JsonDate(Json& j, uint16_t d) {
    if (d == 0) {
        j.Null();
    } else if (d == QUOR_OPEN_END || d == 0xFFFF) {
        j.String(DateText(d));
    } else {
        char s[16];
        std::snprintf(s, sizeof s, "%04u-%02u-%02u", 1980u + (d >> 9), (d >> 5) & 15u, d & 31u);
        j.String(s);
    }
}

namespace {
uint16_t Pack(const std::tm& t) {
    return static_cast<uint16_t>(((t.tm_year + 1900 - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
}
}  // namespace

uint16_t Today() { return DaysFromToday(0); }

uint16_t DaysFromToday(int days) {
    std::time_t now = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
    std::tm t{};
#if defined(_WIN32)
    localtime_s(&t, &now);
#else
    localtime_r(&now, &t);
#endif
    return Pack(t);
}

// ---------------------------------------------------------------- the station

void GiveBuffer() {
    static std::vector<uint8_t> buffer(512 * 1024);
    static bool given = false;
    if (!given) QuorSetBuf(buffer.data(), static_cast<uint32_t>(buffer.size()));
    given = true;
}

Engine::Engine() {
    GiveBuffer();
    tblStart(&st_);
}

Engine::~Engine() { tblStop(&st_); }

namespace {

bool g_readOnly = false;

// Whether the directory and the tables in it can be written. Where this
// cannot be told beforehand (Windows), a failed open tells it.
bool Writable(const std::string& dir) {
#if defined(_WIN32)
    (void)dir;
    return true;
#else
    if (access(dir.c_str(), W_OK) != 0) return false;
    for (const char* table : {"CRT.TBL", "SKA.TBL"}) {
        const std::string path = Join(dir, table);
        if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0) return false;
    }
    return true;
#endif
}

}  // namespace

ReadOnlyMode::ReadOnlyMode(bool on) : before_(g_readOnly) {
    g_readOnly = on;
    QuorSetRO(on ? 1 : 0);
}

ReadOnlyMode::~ReadOnlyMode() {
    g_readOnly = before_;
    QuorSetRO(before_ ? 1 : 0);
}

std::string OpenFailure(const std::string& path, bool write) {
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), write ? "r+b" : "rb");
    if (f != nullptr) {
        std::fclose(f);
        return "";
    }
    return errno != 0 ? std::strerror(errno) : "cannot be opened";
}

Station::~Station() {
    if (ctx_ && ctx_->workDate != 0) QuorClose(ctx_.get());
    mode_.reset();
}

int32_t Station::OpenContext(bool readOnly) {
    if (readOnly && mode_ == nullptr) mode_ = std::make_unique<ReadOnlyMode>(true);
    if (!readOnly) mode_.reset();
    std::memset(ctx_.get(), 0, sizeof(QuorContext));
    return QuorOpen(Join(dir_, "QUOR.CFG").c_str(), dir_.c_str(), ctx_.get());
}

int32_t Station::Open(const std::string& dir, Use use) {
    GiveBuffer();
    dir_ = dir;
    ctx_ = std::make_unique<QuorContext>();
    if (use != Use::kCheck) return OpenContext(use == Use::kRead);
    const bool writable = Writable(dir);
    int32_t s = OpenContext(!writable);
    std::string why = "it cannot be written";
    // A table or the log that cannot be opened for writing: the directory
    // is read-only after all.
    if (writable && (s == QUOR_E_CRT_OPEN || s == QUOR_E_SKA_OPEN || s == QUOR_E_LOG_OPEN)) {
        why = Why(s);
        const int32_t first = s;
        s = OpenContext(true);
        if (s != 0) {
            mode_.reset();
            s = first;
        }
    }
    if (s == 0 && readOnly()) {
        std::fprintf(stderr, "quor: note: %s: read only, nothing is logged: %s\n", dir.c_str(), why.c_str());
    }
    return s;
}

std::string Station::Why(int32_t status) const {
    const char* file = status == QUOR_E_CONFIG_OPEN ? "QUOR.CFG"
                       : status == QUOR_E_CRT_OPEN  ? "CRT.TBL"
                       : status == QUOR_E_SKA_OPEN  ? "SKA.TBL"
                                                    : nullptr;
    std::string why = Words(status);
    if (file != nullptr) {
        const std::string path = Join(dir_, file);
        const bool write = !readOnly() && status != QUOR_E_CONFIG_OPEN;
        const std::string reason = OpenFailure(path, write);
        std::string engine;
        if (reason.empty() && ctx_) {
            const int32_t code = QuorDbError(ctx_.get());
            // The module wipes the context of a failed open, its engine
            // status with it: the table itself is asked why.
            engine = code == TBL_E_OPEN || code == 0 ? WhyStationTableShut(path) : Words(code);
        }
        why += ": cannot open " + path + ": " + (reason.empty() ? engine : reason);
    }
    return why;
}

int32_t Station::Load(const std::string& keyFile, const Password& password, uint8_t name[8]) {
    return QuorLoadSecKey(keyFile.c_str(), password.data(), name, ctx_.get());
}

bool OpenWithKey(Common& c, Station* station, uint8_t name[8], const char* command) {
    const std::string dir = KeyDirectory(c);
    const std::string keyFile = KeyFile(c, dir);
    if (const int32_t s = station->Open(dir); s != 0) {
        return Fail(std::string(command) + ": " + dir + ": " + station->Why(s)), false;
    }
    Password pw;
    if (!c.passwords.Next("password of " + keyFile + ": ", false, &pw)) return false;
    const int32_t s = station->Load(keyFile, pw, name);
    std::memset(pw.data(), 0, pw.size());
    if (s >= 200) return Fail(std::string(command) + ": " + keyFile, s), false;
    if (const std::string w = LoadWarnings(s); !w.empty() && !c.quiet) {
        std::fprintf(stderr, "quor: warning: %s\n", w.c_str());
    }
    return true;
}

std::string LoadWarnings(int32_t bits) {
    if (bits == 0) return "";
    return std::string(quor32_result_text(QUOR32_FROM_LOAD, bits)) + " (" + std::to_string(bits) + ")";
}

std::string CheckWarnings(int32_t bits) {
    if (bits == 0) return "";
    return std::string(quor32_result_text(QUOR32_FROM_CHECK, bits)) + " (" + std::to_string(bits) + ")";
}

// ---------------------------------------------------------------- progress

namespace {

bool OnTerminal() {
#if defined(_WIN32)
    return _isatty(2) != 0;
#else
    return isatty(2) != 0;
#endif
}

}  // namespace

Progress::Progress(const char* label, uint64_t total, bool quiet)
    : label_(label), total_(total), on_(!quiet && total >= 4 * kPiece && OnTerminal()) {}

Progress::Progress(int steps, bool quiet)
    : label_(""), total_(static_cast<uint64_t>(steps)), on_(!quiet && steps > 0 && OnTerminal()), steps_(true) {}

void Progress::Finish() {
    if (on_ && shown_ >= 0) std::fprintf(stderr, "\r%-72s\r", "");
    shown_ = -1;
    on_ = false;
}

void Progress::Add(uint64_t n) {
    done_ += n;
    Draw();
}

void Progress::Step(int done, const char* label) {
    done_ = static_cast<uint64_t>(done);
    label_ = label;
    shown_ = -1;   // a new step is drawn even at the same share
    Draw();
}

void Progress::Draw() {
    if (!on_ || total_ == 0) return;
    const int pct = static_cast<int>(done_ * 100 / total_);
    if (pct == shown_) return;
    shown_ = pct;
    const int bar = pct * 30 / 100;
    // Bytes: the work's name first; steps: each step's name after the bar,
    // padded so that a shorter name covers a longer one.
    static const char kFull[] = "##############################";
    if (steps_) std::fprintf(stderr, "\r[%.*s%*s] %3d%% %-24s", bar, kFull, 30 - bar, "", pct, label_);
    else std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", label_, bar, kFull, 30 - bar, "", pct);
    std::fflush(stderr);
}

// ---------------------------------------------------------------- files

bool Input::Open(const std::string& path) {
    name_ = path == "-" ? "standard input" : path;
    if (path == "-") {
#if defined(_WIN32)
        _setmode(_fileno(stdin), 0x8000);   // binary
#endif
        f_ = stdin;
        return true;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return err_ = errno, false;
    if (S_ISDIR(st.st_mode)) return err_ = EISDIR, false;
    if (!S_ISREG(st.st_mode)) return err_ = -1, false;
    f_ = std::fopen(path.c_str(), "rb");
    if (f_ == nullptr) return err_ = errno, false;
    own_ = true;
    size_ = static_cast<uint64_t>(st.st_size);
    return true;
}

Input::~Input() {
    if (own_ && f_ != nullptr) std::fclose(f_);
}

long Input::Read(void* out, size_t n) {
    errno = 0;
    const size_t got = std::fread(out, 1, n, f_);
    if (got < n && std::ferror(f_)) {
        err_ = errno != 0 ? errno : EIO;
        return -1;
    }
    return static_cast<long>(got);
}

std::string Input::Failure() const {
    return "cannot read " + name_ + ": " + (err_ == -1 ? std::string("not a regular file") : SystemWords(err_));
}

// ---------------------------------------------------------------- output

namespace {

// The few calls an output makes, on each system; each false with the
// system's reason in *why.
#if defined(_WIN32)
std::string WindowsWords(DWORD err) {
    char text[256] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, text,
                                   sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s.empty() ? "error " + std::to_string(err) : s;
}

// 0: made; 1: the name is taken; -1: failed.
int CreateNew(const std::string& path, Output::Mode, intptr_t* file, std::string* why) {
    // Delete sharing lets the Ctrl-C handler remove it while it is open.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return *file = reinterpret_cast<intptr_t>(h), 0;
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return 1;
    *why = WindowsWords(err);
    return -1;
}

bool WriteAll(intptr_t file, const uint8_t* p, size_t n, std::string* why) {
    while (n > 0) {
        DWORD done = 0;
        const DWORD step = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
        if (!WriteFile(reinterpret_cast<HANDLE>(file), p, step, &done, nullptr)) return *why = WindowsWords(GetLastError()), false;
        p += done;
        n -= done;
    }
    return true;
}

bool SyncClose(intptr_t file, std::string* why) {
    HANDLE h = reinterpret_cast<HANDLE>(file);
    bool ok = FlushFileBuffers(h) != 0;
    if (!ok) *why = WindowsWords(GetLastError());
    if (!CloseHandle(h) && ok) ok = false, *why = WindowsWords(GetLastError());
    return ok;
}

void CloseQuietly(intptr_t file) { CloseHandle(reinterpret_cast<HANDLE>(file)); }

bool MoveInto(const std::string& temp, const std::string& path, std::string* why) {
    if (MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    *why = WindowsWords(GetLastError());
    return false;
}

void RemoveFile(const std::string& path) { DeleteFileA(path.c_str()); }
void SyncFolder(const std::string&) {}   // MOVEFILE_WRITE_THROUGH has done it
#else
int CreateNew(const std::string& path, Output::Mode mode, intptr_t* file, std::string* why) {
    const mode_t bits = mode == Output::Mode::OwnerOnly ? 0600 : 0666;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
    if (fd >= 0) return *file = fd, 0;
    if (errno == EEXIST) return 1;
    *why = SystemWords(errno);
    return -1;
}

bool WriteAll(intptr_t file, const uint8_t* p, size_t n, std::string* why) {
    while (n > 0) {
        const ssize_t done = write(static_cast<int>(file), p, n);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return *why = SystemWords(errno), false;
        p += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

bool SyncClose(intptr_t file, std::string* why) {
    bool ok = fsync(static_cast<int>(file)) == 0;
    if (!ok) *why = SystemWords(errno);
    if (close(static_cast<int>(file)) != 0 && ok) ok = false, *why = SystemWords(errno);
    return ok;
}

void CloseQuietly(intptr_t file) { close(static_cast<int>(file)); }

bool MoveInto(const std::string& temp, const std::string& path, std::string* why) {
    if (rename(temp.c_str(), path.c_str()) == 0) return true;
    *why = SystemWords(errno);
    return false;
}

void RemoveFile(const std::string& path) { unlink(path.c_str()); }

// The rename reaches the disk with its folder. A folder that cannot be
// synced (some file systems refuse) leaves the file in place all the same.
void SyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}
#endif

// A tail nobody else's file has: eight random hexadecimal digits.
std::string RandomTail() {
    static std::random_device rd;
    char tail[16];
    std::snprintf(tail, sizeof tail, "%08x", static_cast<unsigned>(rd()));
    return tail;
}

}  // namespace

bool Output::Open(const std::string& path, Mode mode) {
    if (path == "-") {
#if defined(_WIN32)
        _setmode(_fileno(stdout), 0x8000);
#endif
        toStdout_ = true;
        path_ = "standard output";
        return true;
    }
    path_ = path;
#if !defined(_WIN32)
    // A device or a pipe (/dev/null, a FIFO) is written in place, as a
    // stream is: renaming a file over it would replace the device itself.
    if (struct stat st {}; stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return error_ = SystemWords(errno), false;
        file_ = fd;
        inPlace_ = true;
        buffer_.reserve(kPiece);
        return true;
    }
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = path + "." + RandomTail() + ".part";
#if !defined(_WIN32)
        SignalsHeld held;   // made and registered as one step
#endif
        const int made = CreateNew(temp, mode, &file_, &error_);
        if (made < 0) return false;
        if (made > 0) continue;   // somebody's file: another name
        temp_ = temp;
        slot_ = RegisterTemp(temp_);
        if (slot_ < 0) {
            Discard();
            error_ = "too many outputs open";
            return false;
        }
        buffer_.reserve(kPiece);
        return true;
    }
    error_ = "no free name for a temporary beside it";
    return false;
}

void Output::Discard() {
    if (file_ != -1) CloseQuietly(file_);
    file_ = -1;
#if !defined(_WIN32)
    SignalsHeld held;   // removed and unregistered as one step
#endif
    if (!temp_.empty()) RemoveFile(temp_);
    ReleaseTemp(slot_);
    slot_ = -1;
    temp_.clear();
}

Output::~Output() {
    if (!toStdout_) Discard();
    std::fill(buffer_.begin(), buffer_.end(), 0);
}

bool Output::Flush() {
    if (buffer_.empty()) return true;
    const bool ok = WriteAll(file_, buffer_.data(), buffer_.size(), &error_);
    std::fill(buffer_.begin(), buffer_.end(), 0);
    buffer_.clear();
    return ok;
}

bool Output::Write(const void* data, size_t n) {
    if (!error_.empty()) return false;
    if (toStdout_) {
        errno = 0;
        if (std::fwrite(data, 1, n, stdout) == n) return true;
        error_ = SystemWords(errno != 0 ? errno : EIO);
        return false;
    }
    if (file_ == -1) return error_ = "not open", false;
    const auto* p = static_cast<const uint8_t*>(data);
    // Small pieces (a head, a block) gather; whole pieces go straight out.
    if (buffer_.size() + n < kPiece) {
        buffer_.insert(buffer_.end(), p, p + n);
        return true;
    }
    return Flush() && WriteAll(file_, p, n, &error_);
}

bool Output::Commit() {
    if (toStdout_) {
        errno = 0;
        if (error_.empty() && std::fflush(stdout) != 0) error_ = SystemWords(errno != 0 ? errno : EIO);
        return error_.empty();
    }
    if (file_ == -1) {
        if (error_.empty()) error_ = "not open";
        return false;
    }
    bool ok = error_.empty() && Flush();
    const intptr_t file = file_;
    file_ = -1;
    if (inPlace_) {
        CloseQuietly(file);
        return ok;
    }
    if (ok) {
        ok = SyncClose(file, &error_);
    } else {
        CloseQuietly(file);
    }
    if (ok) {
#if !defined(_WIN32)
        SignalsHeld held;   // renamed and unregistered as one step
#endif
        ok = MoveInto(temp_, path_, &error_);
        if (ok) {
            ReleaseTemp(slot_);
            slot_ = -1;
            temp_.clear();
        }
    }
    if (!ok) {
        Discard();
        return false;
    }
    SyncFolder(FolderOf(path_));
    return true;
}

std::string Output::Failure() const { return "cannot write " + path_ + ": " + (error_.empty() ? "failed" : error_); }

bool ReadExact(const std::string& path, void* out, size_t size, const char* what, std::string* why) {
    Input in;
    if (!in.Open(path)) return *why = in.Failure(), false;
    const long got = in.Read(out, size);
    if (got < 0) return *why = in.Failure(), false;
    char extra;
    const long more = got == static_cast<long>(size) ? in.Read(&extra, 1) : 0;
    if (more < 0) return *why = in.Failure(), false;
    if (got != static_cast<long>(size) || more != 0) {
        *why = in.name() + ": not a " + std::to_string(size) + "-byte " + what +
               (in.Size() != 0 || path != "-" ? " (it has " + std::to_string(in.Size()) + " bytes)" : "");
        return false;
    }
    return true;
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::string ShellQuote(const std::string& word) {
    const auto safe = [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || (ch != '\0' && std::strchr("_./:=@+,-", ch) != nullptr);
    };
    if (!word.empty() && std::all_of(word.begin(), word.end(), safe)) return word;
#if defined(_WIN32)
    // cmd.exe: a file name holds no double quote.
    return "\"" + word + "\"";
#else
    std::string out = "'";
    for (char ch : word) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
#endif
}

std::string Join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    const char last = dir.back();
    return last == '/' || last == '\\' ? dir + name : dir + "/" + name;
}

}  // namespace quor::tool
