// The shared core of the quor tool: which key directory, key file and
// password a command uses, a context opened on a station, status words,
// progress on standard error and files read and written in fixed pieces.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "quor32.h"
#include "quor32_text.h"
#include "tools/json.h"

namespace quor::tool {

enum Exit { kOk = 0, kCheckFailed = 1, kUsage = 2 };

// Thrown by a command for a usage fault found after parsing (exit 2).
struct UsageError {
    std::string message;
};
// Thrown by the core for a failure found before a command's work, such as a
// key directory that does not exist (exit 1, the message printed).
struct Failure {
    std::string message;
};

// The system's words for an error number ("No such file or directory").
std::string SystemWords(int err);

// "wrong password (215)": the module's words with the number beside them.
std::string Words(int32_t status);
// Every failure line of the tool: "quor: MESSAGE" on standard error, or in
// the voice of a group of commands ("quor tbl: MESSAGE"); returns
// kCheckFailed.
int Fail(const std::string& message, const char* voice = "quor");
// "quor: WHAT: words (N)".
int Fail(const std::string& what, int32_t status);

using Password = std::array<uint8_t, 32>;

// Where passwords come from: --password-file (one per line, in the order
// they are asked; the last line serves again when the lines run out),
// --password-fd (the same from an open descriptor), else the terminal
// without echo. Never from the command line.
class PasswordSource {
public:
    PasswordSource() = default;
    void FromFile(std::string path) { file_ = std::move(path); }
    void FromDescriptor(int fd) { fd_ = fd; }
    // A fixed list, for the demo.
    void FromList(std::vector<std::string> lines) { lines_ = std::move(lines); loaded_ = true; }
    // The next password as text; false with a message when none can be had
    // or it is longer than 32 bytes. confirm asks twice on a terminal.
    bool Next(const std::string& prompt, bool confirm, std::string* text);
    // The same, padded with spaces to 32 bytes.
    bool Next(const std::string& prompt, bool confirm, Password* out);

private:
    bool Load();
    std::string file_;
    int fd_ = -1;
    bool loaded_ = false;
    std::vector<std::string> lines_;
    size_t next_ = 0;
};

// The options every station command shares.
struct Common {
    std::string dir;          // --dir, else $QUOR_DIR
    std::string key;          // --key: a key file, or a key name of DIR
    std::string passwordFile;
    int passwordFd = -1;
    PasswordSource passwords;
    bool force = false;       // --force: binary output to a terminal all the same
    bool quiet = false;       // the demo: no progress bars
    bool json = false;        // --json: one JSON object per result on standard output
    std::FILE* out = stdout;  // what a command reports (the demo keeps a transcript)
};
// Each adds its option and its rule's paragraph to the command's help.
void AddDirOption(CLI::App* app, Common* c);
void AddKeyOption(CLI::App* app, Common* c);
void AddPasswordOptions(CLI::App* app, Common* c);
void AddJsonOption(CLI::App* app, Common* c);
void AddForceOption(CLI::App* app, Common* c);
// Adds a paragraph to the end of a command's help.
void AddFooter(CLI::App* app, const std::string& text);
// Makes fn the subcommand's action: the password options applied, a
// UsageError reported with exit status 2 and a Failure with 1; the exit
// status lands in *rc.
void OnRun(CLI::App* app, Common* c, std::function<int()> fn, int* rc);
// Runs fn as OnRun does, for an action of its own.
int Guarded(const CLI::App* app, const std::function<int()>& fn);
// A usage error of a command: its usage line, a blank line, then
// "quor CMD: MESSAGE" on standard error; returns kUsage.
int UsageFailure(const CLI::App* app, const std::string& message);
// "quor tbl check": a command's words from the top.
std::string CommandPath(const CLI::App* app);
// "quor sign [OPTIONS] document": the usage line of a command's help.
std::string UsageLine(const CLI::App* app);
// The whole rule, for the tool's own help.
extern const char* const kRuleText;

// The key directory: --dir, else $QUOR_DIR; UsageError without either, a
// Failure when it is no folder holding a QUOR.CFG.
std::string KeyDirectory(const Common& c);
// The key file: --key as a path when it names a file or holds a '/', else
// DIR/NAME.KEY; without --key the one user key file of DIR (*.KEY other
// than AUTHORITY.KEY). UsageError when there is none or several, a Failure
// when the file named cannot be read.
std::string KeyFile(const Common& c, const std::string& dir);

// What a command's files must be before it asks for a password or reads a
// byte: each input a regular file (or "-", standard input), each output's
// folder present and writable and the output no folder. Binary output to
// a terminal ("-" on a terminal) is a usage error unless --force.
enum class Binary { No, Yes };
bool CheckFiles(const Common& c, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                Binary binary = Binary::No);
// A folder that files are to be written into: present and writable.
bool CheckFolder(const std::string& dir);

// 8 name bytes from text: exactly 8 printable bytes, none of / \ : or a
// control byte; false with the reason.
bool ParseName(const std::string& text, uint8_t out[8], std::string* why);
std::string NameText(const uint8_t* name);
std::string DateText(uint16_t packed);
// A packed date as a JSON value: "YYYY-MM-DD", "open end", "never", or
// null for none (0).
void JsonDate(Json& j, uint16_t packed);
uint16_t Today();
uint16_t DaysFromToday(int days);

// The engine's work buffer, given once per process: the one place the tool
// gives it (a station's context and a command's own table calls share it).
void GiveBuffer();

// The engine started for a command's own table calls (tblOpen and the rest
// on a table file), its buffer given first; stopped at the end.
class Engine {
public:
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    TblStatus* status() { return &st_; }

private:
    TblStatus st_{};
};

// The module's read-only mode (QuorSetRO, which sets the engine's too) for
// the life of the object, the mode before put back at the end: tables are
// opened for reading only and without lock words, the operations log is
// neither opened nor written, a key load rewrites no key file. It is
// process-wide: change it only while no context is open.
class ReadOnlyMode {
public:
    explicit ReadOnlyMode(bool on = true);
    ~ReadOnlyMode();
    ReadOnlyMode(const ReadOnlyMode&) = delete;
    ReadOnlyMode& operator=(const ReadOnlyMode&) = delete;

private:
    bool before_;
};

// Why a file cannot be opened for reading (or writing): "" when it can,
// else the system's words ("No such file or directory", "Permission
// denied", "Read-only file system"). Nothing in the file changes.
std::string OpenFailure(const std::string& path, bool write = false);

// A file name (without folder) the module gives its operations logs.
inline bool IsLogName(const std::string& name) { return quor32_is_log_name(name.c_str()) != 0; }
// The file key of a table by its folder's configuration: CRT and SKA by
// name, the log key for an operations log. false for any other table and
// when the folder's configuration does not open.
bool KnownFileKey(const std::string& table, uint8_t key[8]);
// The engine's status of an open of the file with this key (null: none),
// closed again at once.
int32_t ProbeOpen(const std::string& file, const uint8_t* key);
// Why the engine did not open a table (its status `code`): the system's
// words, "in use by another process", "not a table file" or the status in
// words; "" for 0 and for a damaged structure (16: the checker says how).
std::string TableOpenFailure(const std::string& file, int32_t code);
// Why the engine does not open a table with this key (null: none): the
// system's words, "in use by another process", "not a table file" or the
// engine's status in words; "" when it opens, or when only its structure is
// damaged (the checker says how). Call it in read-only mode to write nothing.
std::string WhyTableDoesNotOpen(const std::string& file, const uint8_t* key);
// What the checker found wrong with a table, and the command that repairs it.
std::string DamageAndRepair(const std::string& table, const std::string& violation);
// Why the module did not open a station's table (CRT.TBL, SKA.TBL) when it
// kept no engine status of its own: what keeps the file shut, the damage the
// checker finds and how to repair it, else "in use by another process".
// Writes nothing.
std::string WhyStationTableShut(const std::string& table);

// How a command uses its station.
enum class Use {
    kChange,   // it changes the station: the module's normal mode
    kRead,     // it only reads: read-only mode, nothing written or logged
    kCheck,    // it checks, and the module logs the check (verify, a key
               // load) where the directory can be written; on a read-only
               // directory it runs in read-only mode and says so
};

// A context opened on a key directory, closed (and wiped) at the end.
class Station {
public:
    Station() = default;
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;
    ~Station();
    // 0 or the module's status.
    int32_t Open(const std::string& dir, Use use = Use::kChange);
    // The failure of Open in words, with the system's reason for the file
    // that did not open: "certificate table: could not be opened or
    // created (4300): cannot open DIR/CRT.TBL: Permission denied".
    std::string Why(int32_t status) const;
    // Opened in read-only mode: nothing is logged.
    bool readOnly() const { return mode_ != nullptr; }
    // Loads the key of a key file: warning bits 0..7, or a status >= 200.
    int32_t Load(const std::string& keyFile, const Password& password, uint8_t name[8]);
    QuorContext* ctx() { return ctx_.get(); }
    const std::string& dir() const { return dir_; }

private:
    int32_t OpenContext(bool readOnly);
    std::unique_ptr<QuorContext> ctx_;
    std::unique_ptr<ReadOnlyMode> mode_;
    std::string dir_;
};

// Opens the station and loads the command's key (password asked); prints
// the failure and returns false when either fails.
bool OpenWithKey(Common& c, Station* station, uint8_t name[8], const char* command);

// Warning bits of a key load in words ("" for none).
std::string LoadWarnings(int32_t bits);
// Warning bits of a verification in words.
std::string CheckWarnings(int32_t bits);

// Progress of long work on standard error, drawn only on a terminal.
class Progress {
public:
    // Bytes: drawn when there are at least four pieces of them.
    Progress(const char* label, uint64_t total, bool quiet);
    // Steps of a walk or a repair, each named as it begins.
    Progress(int steps, bool quiet);
    ~Progress() { Finish(); }
    void Add(uint64_t n);
    // Step `done` of the steps begins; `label` names it.
    void Step(int done, const char* label);
    // Clears the bar's line, before the command reports.
    void Finish();

private:
    void Draw();
    const char* label_;
    uint64_t total_, done_ = 0;
    int shown_ = -1;
    bool on_;
    bool steps_ = false;
};

// Pieces of this size stream every file: memory stays flat.
inline constexpr size_t kPiece = 64 * 1024;

// An input: a regular file, or standard input ("-").
class Input {
public:
    bool Open(const std::string& path);
    ~Input();
    // Up to n bytes; fewer only at the end. -1 on a read failure.
    long Read(void* out, size_t n);
    // The size when known (a regular file), else 0.
    uint64_t Size() const { return size_; }
    const std::string& name() const { return name_; }
    // "cannot read NAME: the system's reason", after a failed Open or Read.
    std::string Failure() const;

private:
    FILE* f_ = nullptr;
    bool own_ = false;
    uint64_t size_ = 0;
    std::string name_;
    int err_ = 0;
};

// An output file, or standard output ("-"). A file is written to a
// temporary beside it, made for this command alone (created exclusively,
// never through a link, a random tail to its name), and only Commit puts
// it in place: flushed to the disk, renamed over the name, the folder
// synced. A command that fails, or a SIGINT, SIGTERM or SIGHUP (Ctrl-C on
// Windows), removes the temporary; no other file is ever touched.
class Output {
public:
    enum class Mode { Shared, OwnerOnly };   // OwnerOnly: 0600, for plain text
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    bool Open(const std::string& path, Mode mode = Mode::Shared);
    ~Output();
    bool Write(const void* data, size_t n);
    bool Commit();
    // "cannot write NAME: the system's reason", after a failed call.
    std::string Failure() const;

private:
    bool Flush();
    void Discard();
    bool toStdout_ = false;
    bool inPlace_ = false;   // a device or a pipe, written straight
    intptr_t file_ = -1;   // a descriptor, or a HANDLE on Windows
    int slot_ = -1;        // the temporary's place in the signal handler's list
    std::string path_, temp_;
    std::vector<uint8_t> buffer_;
    std::string error_;
};

// Removes the registered temporaries and puts the terminal's echo back on
// SIGINT, SIGTERM and SIGHUP (Ctrl-C and console close on Windows), then
// ends as the signal would. Installed once, at start.
void InstallSignalCleanup();

// Reads a whole small file of `size` bytes (a signature block); false with
// the reason ("cannot read X: ..." or "X: not a 90-byte signature block")
// in *why.
bool ReadExact(const std::string& path, void* out, size_t size, const char* what, std::string* why);
bool FileExists(const std::string& path);
// A word as a POSIX shell reads it back: as it is when it holds only safe
// characters, else in single quotes with each ' written as '\''. On
// Windows, in double quotes for cmd.exe.
std::string ShellQuote(const std::string& word);
std::string Join(const std::string& dir, const std::string& name);

}  // namespace quor::tool
