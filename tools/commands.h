// The commands of the quor tool, callable from the command line and from
// the demo alike (the same code paths).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/core.h"

namespace quor::tool {

// Documents (document_commands.cpp).
int Sign(Common& c, const std::string& document, const std::string& signature, const std::string& addressee,
         std::string* made = nullptr);
int Verify(Common& c, const std::string& document, const std::string& signature, const std::string& expected,
           std::string* signer = nullptr);
int Describe(Common& c, const std::string& signature);
int Encrypt(Common& c, const std::string& input, const std::string& output,
            const std::vector<std::string>& recipients);
// What a decryption found: the layout, the sender and the signature.
struct Decrypted {
    int layout = 0;
    bool authenticated = false;
    int32_t opened = 0;          // 0, or 16 when an archived earlier key opened it
    std::string sender;          // who signed (layout 2), else who made the block
    std::string forwardedBy;     // the block's maker when it is not the signer
    int32_t signature = -1;      // warning bits of the signature (layout 2)
};
// json: the result as one JSON object (quor decrypt --json).
int Decrypt(Common& c, const std::string& input, const std::string& output, Decrypted* found = nullptr,
            bool json = false);
int Forward(Common& c, const std::string& input, const std::string& output, const std::string& recipient);
void AddDocumentCommands(CLI::App& app, Common* c, int* rc);

// Stations (station_commands.cpp).
int Keys(Common& c);
int Passwd(Common& c);
// *request: the request file written.
int Renew(Common& c, const std::string& requestDir, std::string* request = nullptr);
int SendCrt(Common& c, const std::string& target);
int Mail(Common& c, const std::vector<std::string>& files, const std::string& receipts);
int Certs(Common& c, bool validOnly);
void AddStationCommands(CLI::App& app, Common* c, int* rc);

// The authority (init_command.cpp, authority_commands.cpp).
struct InitArgs {
    std::string dir;
    std::vector<std::string> users;
    std::string station;      // the authority directory a station is made from
    bool addUsers = false;
    bool testParams = false;
    int days = 365;           // validity of the users' first keys
};
int Init(Common& c, const InitArgs& a);
void AddInitCommand(CLI::App& app, Common* c, int* rc);
int Certify(Common& c, const std::string& request, const std::string& outDir, int days,
            std::string* certFile = nullptr);
int Withdraw(Common& c, uint32_t certNo, const std::string& outDir);
int Register(Common& c, const std::string& name, const std::string& keyDir, int days);
void AddAuthorityCommands(CLI::App& app, Common* c, int* rc);

// Logs, tables and the station check (log_commands.cpp, tbl_commands.cpp,
// doctor_command.cpp).
// The log files of a key directory, oldest first.
std::vector<std::string> LogFiles(const std::string& dir);
int LogShow(Common& c, const std::vector<std::string>& files, bool verifyOnly);
// What reading one log file found: its records (each given to `each` with
// whether its digest holds), or why it could not be read.
struct LogVerdict {
    std::string file;
    std::string cannot;   // "" when every record was read
    int records = 0;
    int changed = 0;      // records whose digest does not hold
};
LogVerdict LogRead(const std::string& file, const std::function<void(const LogRecord&, bool)>& each = {});
// A file name (without folder) the module gives its operations logs.
inline bool IsLogName(const std::string& name) { return quor32_is_log_name(name.c_str()) != 0; }
void AddLogCommands(CLI::App& app, Common* c, int* rc);
void AddTblCommands(CLI::App& app, Common* c, int* rc);
int Doctor(Common& c);
void AddDoctorCommand(CLI::App& app, Common* c, int* rc);

// The file key of a table by its folder's configuration: CRT and SKA by
// name, the log key for an operations log. false for any other table and
// when the folder's configuration does not open.
bool KnownFileKey(const std::string& table, uint8_t key[8]);
// Why the engine did not open a table (its status `code`): the system's
// words, "in use by another process", "not a table file" or the status in
// words; "" for 0 and for a damaged structure (16: the checker says how).
std::string TableOpenFailure(const std::string& file, int32_t code);
// Why the engine does not open a table with this key (null: none): the
// system's words, "in use by another process", "not a table file" or the
// engine's status in words; "" when it opens, or when only its structure is
// damaged (the checker says how). Call it in read-only mode to write nothing.
std::string WhyTableDoesNotOpen(const std::string& file, const uint8_t* key);

// The manual page quor(1), from the same definitions as every --help
// (manual.cpp); false when the file cannot be written.
bool WriteManual(const CLI::App& app, const std::string& version, const std::string& path);

// The demo (demo_command.cpp).
int Demo(bool keep);
void AddDemoCommand(CLI::App& app, int* rc);

}  // namespace quor::tool
