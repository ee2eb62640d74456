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
#include <termios.h>
#include <unistd.h>
#endif

#include "quor32_status.h"

namespace quor::tool {

namespace fs = std::filesystem;

std::string Words(int32_t status) {
    return std::string(quor32_status_text(status)) + " (" + std::to_string(status) + ")";
}

int Fail(const std::string& what, int32_t status) {
    std::fprintf(stderr, "quor: %s: %s\n", what.c_str(), Words(status).c_str());
    return kCheckFailed;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "quor: %s\n", message.c_str());
    return kCheckFailed;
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
    if (term) tcsetattr(fd, TCSAFLUSH, &old);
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
        if (f == nullptr) return Fail("cannot read the password file " + file_), false;
    } else if (fd_ >= 0) {
#if defined(_WIN32)
        f = _fdopen(fd_, "rb");
#else
        f = fdopen(fd_, "rb");
#endif
        if (f == nullptr) return Fail("cannot read password descriptor " + std::to_string(fd_)), false;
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
    out->fill(' ');
    std::memcpy(out->data(), text.data(), text.size());
    Scrub(&text);
    return true;
}

// ---------------------------------------------------------------- the rule

const char* const kRuleText =
    "Key directory: --dir DIR, else the environment variable QUOR_DIR.\n"
    "Key file: --key FILE (a path) or --key NAME (DIR/NAME.KEY); without it\n"
    "  the one key file of DIR (AUTHORITY.KEY aside).\n"
    "Passwords: asked on the terminal without echo, or read from\n"
    "  --password-file FILE / --password-fd N, one per line in the order asked\n"
    "  (the last line serves again). Never given on the command line.";

void AddDirOption(CLI::App* app, Common* c) {
    app->add_option("--dir,-d", c->dir, "key directory (else $QUOR_DIR)");
    app->footer(kRuleText);
}

void AddKeyOption(CLI::App* app, Common* c) {
    app->add_option("--key,-k", c->key, "key file, or key name of the directory");
}

void AddPasswordOptions(CLI::App* app, Common* c) {
    auto* file = app->add_option("--password-file", c->passwordFile, "read passwords from this file");
    auto* fd = app->add_option("--password-fd", c->passwordFd, "read passwords from this descriptor");
    file->excludes(fd);
}

void AddJsonOption(CLI::App* app, Common* c) {
    app->add_flag("--json", c->json, "one JSON object per result on standard output (see the README)");
}

void OnRun(CLI::App* app, Common* c, std::function<int()> fn, int* rc) {
    app->callback([app, c, fn, rc] {
        if (!c->passwordFile.empty()) c->passwords.FromFile(c->passwordFile);
        if (c->passwordFd >= 0) c->passwords.FromDescriptor(c->passwordFd);
        try {
            *rc = fn();
        } catch (const UsageError& e) {
            std::fprintf(stderr, "quor %s: %s\n", app->get_name().c_str(), e.message.c_str());
            *rc = kUsage;
        }
    });
}

std::string KeyDirectory(const Common& c) {
    if (!c.dir.empty()) return c.dir;
    if (const char* env = std::getenv("QUOR_DIR"); env != nullptr && *env != '\0') return env;
    throw UsageError{"no key directory: give --dir DIR or set QUOR_DIR"};
}

std::string KeyFile(const Common& c, const std::string& dir) {
    if (!c.key.empty()) {
        if (c.key.find('/') != std::string::npos || FileExists(c.key)) return c.key;
        return Join(dir, c.key + ".KEY");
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
            engine = code == TBL_E_OPEN || code == 0 ? "in use by another process" : Words(code);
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

Progress::Progress(const char* label, uint64_t total, bool quiet)
    : label_(label), total_(total), on_(!quiet && total >= 4 * kPiece &&
#if defined(_WIN32)
                                              _isatty(2)
#else
                                              isatty(2)
#endif
                                      ) {}

void Progress::Finish() {
    if (on_ && shown_ >= 0) std::fprintf(stderr, "\r%-60s\r", "");
    shown_ = -1;
    on_ = false;
}

void Progress::Add(uint64_t n) {
    done_ += n;
    if (!on_ || total_ == 0) return;
    const int pct = static_cast<int>(done_ * 100 / total_);
    if (pct == shown_) return;
    shown_ = pct;
    const int bar = pct * 30 / 100;
    std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", label_, bar, "##############################", 30 - bar, "", pct);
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
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    f_ = std::fopen(path.c_str(), "rb");
    own_ = true;
    if (f_ != nullptr && S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
    return f_ != nullptr;
}

Input::~Input() {
    if (own_ && f_ != nullptr) std::fclose(f_);
}

long Input::Read(void* out, size_t n) {
    const size_t got = std::fread(out, 1, n, f_);
    return got < n && std::ferror(f_) ? -1 : static_cast<long>(got);
}

bool Output::Open(const std::string& path) {
    if (path == "-") {
#if defined(_WIN32)
        _setmode(_fileno(stdout), 0x8000);
#endif
        f_ = stdout;
        return true;
    }
    path_ = path;
    temp_ = path + ".part";
#if defined(_WIN32)
    f_ = std::fopen(temp_.c_str(), "wb");
#else
    f_ = std::fopen(temp_.c_str(), "wxb");
    if (f_ == nullptr && errno == EEXIST) {
        // A piece left by a command that died: nothing else writes it.
        std::remove(temp_.c_str());
        f_ = std::fopen(temp_.c_str(), "wxb");
    }
#endif
    return f_ != nullptr;
}

Output::~Output() {
    if (f_ != nullptr && f_ != stdout) {
        std::fclose(f_);
        std::remove(temp_.c_str());
    }
}

bool Output::Write(const void* data, size_t n) {
    ok_ = ok_ && std::fwrite(data, 1, n, f_) == n;
    return ok_;
}

bool Output::Commit() {
    if (f_ == stdout) return std::fflush(stdout) == 0 && ok_;
    const bool closed = std::fclose(f_) == 0;
    f_ = nullptr;
    std::error_code ec;
    if (ok_ && closed) fs::rename(temp_, path_, ec);
    if (!ok_ || !closed || ec) {
        std::remove(temp_.c_str());
        return false;
    }
    return true;
}

bool ReadExact(const std::string& path, void* out, size_t size) {
    Input in;
    if (!in.Open(path)) return false;
    const long got = in.Read(out, size);
    char extra;
    return got == static_cast<long>(size) && in.Read(&extra, 1) == 0;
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
