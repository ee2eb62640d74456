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
void AddLogCommands(CLI::App& app, Common* c, int* rc);
void AddTblCommands(CLI::App& app, Common* c, int* rc);
int Doctor(Common& c);
void AddDoctorCommand(CLI::App& app, Common* c, int* rc);

// The manual page quor(1), from the same definitions as every --help
// (manual.cpp); false when the file cannot be written.
bool WriteManual(const CLI::App& app, const std::string& version, const std::string& path);

// The demo (demo_command.cpp).
int Demo(bool keep);
void AddDemoCommand(CLI::App& app, int* rc);

}  // namespace quor::tool
