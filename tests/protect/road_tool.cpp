// road_tool: the Linux side of the Windows module's whole road under wine.
// It plays the network's authority and checks afterwards what the Windows
// module left; between its steps it runs the Windows host.
//   road_tool road DIR HOST...    two users, A.KEY (AB000010, "alpha") and
//                                 B.KEY (AB000011, "bravo"), and DOC.TXT;
//                                 HOST... DIR first (sign, verify, encrypt,
//                                 decrypt, renew B); the request certified
//                                 into IN/; HOST... DIR second (mail, the
//                                 renewed key, the old message with the
//                                 archived key, large documents, a log per
//                                 key, a password change); then the logs
//                                 record by record, the key file, the
//                                 received certificate, the receipt, the
//                                 archived key and the documents checked
//                                 here
//   road_tool share DIR HOST...   the same users and certificate files in
//                                 MAIL/; HOST... DIR share (two processes at
//                                 once on the directory); then every
//                                 signature, log record and acknowledged
//                                 certificate checked here
//   road_tool keyrace|firstopen DIR HOST...  the same users; HOST... DIR
//                                 keyrace (a password change and a renewal
//                                 on A.KEY at once) or firstopen (two first
//                                 opens of a day at once, again and again)
// HOST... is the command that starts the Windows host (wine, the host, the
// DLL); DIR is given to it in its Windows form. Prints one line per check
// and "N passed, N failed"; exits non-zero on any failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "authority/authority.h"
#include "keys/keys.h"
#include "quor32_text.h"
#include "support/key_dir.h"
#include "support/receipt.h"
#include "support/user_dir.h"

namespace {

using namespace quor;

int passed = 0, failed = 0;

bool Check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    ++(ok ? passed : failed);
    return ok;
}

const uint8_t* Name(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
std::string Text(const uint8_t* name) { return std::string(reinterpret_cast<const char*>(name), 8); }

constexpr char kA[] = "AB000010", kB[] = "AB000011";
constexpr int kMailFiles = 8;   // certificate files waiting in MAIL/ for the shared run

struct Host {
    std::vector<std::string> command;
    std::string windowsDir;
    // Runs the host on the directory with the arguments; true on exit 0.
    bool Run(const std::string& args) const {
        std::string line;
        for (const std::string& part : command) line += "'" + part + "' ";
        line += "'" + windowsDir + "' " + args;
        std::fflush(stdout);
        return std::system(line.c_str()) == 0;
    }
};

// The directory of one network with the two users, valid around today.
struct Network {
    explicit Network(const std::string& dir)
        : dir(dir),
          today(frame::TodayPacked()),
          net(dir),
          root(net.Root(test::DaysFrom(today, -2000), frame::kOpenEnd)),
          ca(net.NetworkAuthority(root, test::DaysFrom(today, -1000), frame::kOpenEnd)),
          a(Register(kA, "alpha", "/A.KEY")),
          b(Register(kB, "bravo", "/B.KEY")) {
        Check(net.status() == 0 && !a.keyFile.empty() && !b.keyFile.empty(),
              "key directory with A.KEY and B.KEY written in " + dir);
    }
    authority::Registered Register(const char* name, const char* password, const char* file) {
        return authority::Register(net, name, ca, root, test::DaysFrom(today, -100), test::DaysFrom(today, 300),
                                   authority::PasswordOf(password), dir + file);
    }

    std::string dir;
    uint16_t today;
    authority::Network net;
    authority::Issued root, ca;
    authority::Registered a, b;
};

// A context of the Linux build on the directory the Windows module used.
struct Session {
    explicit Session(const std::string& dir) {
        const int32_t s = QuorOpen((dir + "/QUOR.CFG").c_str(), dir.c_str(), &ctx);
        Check(s == 0, "QuorOpen here on the directory the Windows module used: " + std::to_string(s));
    }
    ~Session() { QuorClose(&ctx); }
    // Loads a key file; the load status.
    int32_t Load(const std::string& file, const char* password) {
        uint8_t name[8];
        return QuorLoadSecKey(file.c_str(), authority::PasswordOf(password).data(), name, &ctx);
    }
    // Checks a detached block over a document; the status, the signer named.
    int32_t Verify(const std::string& doc, const std::string& sig, uint8_t signer[8]) {
        if (sig.size() != sizeof(SignBlock)) return -1;
        return QuorCheck(reinterpret_cast<const SignBlock*>(sig.data()), doc.data(),
                         static_cast<uint32_t>(doc.size()), nullptr, signer, nullptr, nullptr, &ctx);
    }
    QuorContext ctx{};
};

std::vector<LogRecord> TodaysLog(const std::string& dir) {
    return test::ReadLog(test::DailyLogPath(dir, "AB", "7 1 ", frame::TodayPacked()));
}

// Every record's digest holds; the log is not empty.
void CheckDigests(const std::vector<LogRecord>& log) {
    size_t holding = 0;
    for (const LogRecord& r : log) holding += test::DigestHolds(r) ? 1 : 0;
    Check(!log.empty() && holding == log.size(), "the log's " + std::to_string(log.size()) + " records: " +
                                                     std::to_string(holding) + " digests hold");
}

// Records of this event, status and first name (null: any), and first
// number (0: any) in the log.
size_t Count(const std::vector<LogRecord>& log, uint16_t event, uint16_t status, const char* name1,
             uint32_t number1) {
    size_t n = 0;
    for (const LogRecord& r : log) {
        n += r.event == event && r.status == status && (name1 == nullptr || std::memcmp(r.name1, name1, 8) == 0) &&
                     (number1 == 0 || r.number1 == number1)
                 ? 1
                 : 0;
    }
    return n;
}
bool Logged(const std::vector<LogRecord>& log, uint16_t event, uint16_t status, const char* name1,
            uint32_t number1) {
    return Count(log, event, status, name1, number1) > 0;
}

bool ReceiptSays(Session& s, const std::string& path, uint32_t certNo, uint16_t status) {
    const std::string bytes = test::Slurp(path);
    protect::ReceiptRecord r{};
    if (bytes.size() != sizeof r) return false;
    std::memcpy(&r, bytes.data(), sizeof r);
    return r.certNo == certNo && r.status == status && test::ReceiptHashHolds(r, s.ctx);
}

bool StoredAs(Session& s, const CrtRecord& issued) {
    CrtRecord stored;
    return keys::CrtGetByNumber(issued.certNo, &stored, &s.ctx) == 0 &&
           std::memcmp(&stored, &issued, sizeof stored) == 0;
}

std::string CertFileName(uint32_t certNo) {
    char digits[9] = {};
    frame::HexDigits8(digits, certNo);
    return std::string(digits) + ".CRT";
}

// What the authority knows of the road: the certificate numbers and the
// renewed key's certificate as issued.
struct RoadFacts {
    uint32_t certA, oldB, newB;
    CrtRecord renewed;
};

// The day's log and A's own log, record by record.
void CheckRoadLogs(const std::string& dir, const RoadFacts& f) {
    const std::vector<LogRecord> log = TodaysLog(dir);
    CheckDigests(log);
    const struct {
        const char* what;
        uint16_t event, status;
        const char* name1;
        uint32_t number1;
    } expected[] = {
        {"A's key loaded", 1, 0, kA, f.certA},
        {"B's key refused with a wrong password", 1, QUOR_E_PASSWORD, nullptr, 0},
        {"A's signature made", 6, 0, kA, f.certA},
        {"A's signature checked", 7, 0, kA, f.certA},
        {"the changed document refused", 7, QUOR_E_BAD_SIGNATURE, nullptr, 0},
        {"the temporary key wrapped for B", 9, 0, kA, f.certA},
        {"the temporary key unwrapped at B", 10, 0, kA, f.certA},
        {"B's new key generated", 8, 0, kB, 0},
        {"B's certificate file received", 3, 0, kB, f.newB},
        {"B's slot completed with its certificate", 4, 0, kB, f.newB},
        {"B's renewed key loaded", 1, 0, kB, f.newB},
        {"B's signature checked", 7, 0, kB, f.newB},
        {"a key unloaded", 2, 0, kB, 0},
    };
    for (const auto& e : expected) {
        Check(Logged(log, e.event, e.status, e.name1, e.number1), "logged: " + std::string(e.what));
    }
    Check(Count(log, 3, 0, nullptr, 0) == 1, "one reception logged: the file its writer held left no record");

    char perKey[13] = {};
    quor32_log_name_key(perKey, Name(kA), frame::TodayPacked());
    const std::vector<LogRecord> aLog = test::ReadLog(dir + "/" + perKey);
    CheckDigests(aLog);
    Check(Logged(aLog, 1, 0, kA, f.certA) && Logged(aLog, 6, 0, kA, f.certA) && Logged(aLog, 2, 0, kA, 0),
          std::string("A's own log ") + perKey + " holds its load, its signature and its unload");
}

// The key file, the saved configuration, the received certificate, its
// receipt and the archived key, as the Windows module left them.
void CheckStationFiles(Session& s, const std::string& dir, const RoadFacts& f) {
    Check(s.Load(dir + "/B.KEY", "bravo") == QUOR_E_PASSWORD, "B.KEY no longer opens with the old password");
    const int32_t load = s.Load(dir + "/B.KEY", "charlie");
    const LoadedKey* k = frame::LoadedKeyFind(Name(kB), &s.ctx);
    Check(load >= 0 && load < 200 && k != nullptr && k->certNo == f.newB,
          "B.KEY as the Windows module left it loads with the new password and the renewed key: " +
              std::to_string(load));
    Check(QuorSecKeyUpdate(&s.ctx) == 0, "and needs no further change");

    QuorContext saved{};
    QuorConfig original{}, again{};
    const int32_t reopen = QuorOpen((dir + "/WIN.CFG").c_str(), dir.c_str(), &saved);
    Check(reopen == 0 && QuorGetCurCfg(&original, &s.ctx) == 0 && QuorGetCurCfg(&again, &saved) == 0 &&
              std::memcmp(&original, &again, sizeof again) == 0,
          "the configuration the Windows module saved opens here, the same record: " + std::to_string(reopen));
    QuorClose(&saved);

    Check(StoredAs(s, f.renewed), "CRT.TBL holds the certificate the Windows module took in, byte for byte");
    Check(ReceiptSays(s, dir + "/IN/" + CertFileName(f.newB).substr(0, 8) + ".RCP", f.newB, 0),
          "its receipt says 0 for the certificate, and its hash holds");
    keys::SkaRecord archived;
    Check(keys::SkaGetByNumber(f.oldB, &archived, &s.ctx) == 0 && std::memcmp(archived.keyName, kB, 8) == 0,
          "SKA.TBL holds B's earlier key");
}

// A temporary-key block file opens a data file to the plain file here: the
// decryption's status, or -1 when the files do not fit.
int32_t OpenHere(Session& s, const std::string& dir, const char* blockFile, const char* dataFile,
                 const std::string& plain) {
    std::string block = test::Slurp(dir + "/" + blockFile), data = test::Slurp(dir + "/" + dataFile);
    if (block.size() != 68 || plain.empty() || data.size() != plain.size()) return -1;
    const int32_t status = QuorDecrypt(reinterpret_cast<uint8_t*>(block.data()), data.data(),
                                       static_cast<uint32_t>(data.size()), nullptr, &s.ctx);
    return data == plain ? status : -1;
}

// The documents signed and encrypted on Windows, checked and opened here.
void CheckDocuments(Session& s, const std::string& dir) {
    const std::string doc = test::Slurp(dir + "/DOC.TXT"), big = test::Slurp(dir + "/BIG.DAT");
    uint8_t signer[8] = {};
    Check(s.Verify(doc, test::Slurp(dir + "/DOC.SIG"), signer) == 0 && Text(signer) == kA,
          "A's signature made on Windows verifies here");
    Check(s.Verify(doc, test::Slurp(dir + "/NEW.SIG"), signer) == 0 && Text(signer) == kB,
          "B's signature with the renewed key verifies here");
    Check(s.Verify(big, test::Slurp(dir + "/BIG.SIG"), signer) == 0 && Text(signer) == kB,
          "B's signature of the large document, made in pieces, verifies here at one go");
    const int32_t loadA = s.Load(dir + "/A.KEY", "alpha");
    Check(loadA >= 0 && loadA < 200 && OpenHere(s, dir, "BIG.KEY", "BIG.ENC", big) == 0,
          "A's block of the large document opens it here at one go");
    Check(OpenHere(s, dir, "OLD.KEY", "OLD.ENC", test::Slurp(dir + "/OLD.TXT")) == 16,
          "the old message opens here too, with the archived key (16)");
}

void Road(const std::string& dir, const Host& host) {
    Network n(dir);
    test::Spit(dir + "/DOC.TXT", "A document signed at one station of the network and checked at another.\n");
    if (!Check(host.Run("first"), "the Windows host's first half")) return;

    std::filesystem::create_directory(dir + "/IN");
    const uint16_t to = test::DaysFrom(n.today, 365);
    const authority::Certified c = authority::Certify(n.net, dir + "/AB000011.REQ", n.ca, n.today, to, dir + "/IN");
    Check(c.status == 0, "the authority certifies the request the Windows module wrote: " + std::to_string(c.status));
    if (c.status != 0) return;
    if (!Check(host.Run("second"), "the Windows host's second half")) return;

    const RoadFacts facts{n.a.key.record.certNo, n.b.key.record.certNo, c.cert.record.certNo, c.cert.record};
    CheckRoadLogs(dir, facts);   // first: the checks below add records of their own
    Session s(dir);
    CheckStationFiles(s, dir, facts);
    CheckDocuments(s, dir);
}

// The certificate files that arrive while two processes share the
// directory: new users of the network, as the authority hands them out.
std::vector<CrtRecord> MailFiles(Network& n) {
    std::vector<CrtRecord> out;
    std::filesystem::create_directory(n.dir + "/MAIL");
    for (int i = 0; i < kMailFiles; ++i) {
        char name[9];
        std::snprintf(name, sizeof name, "AB%06d", 100 + i);
        const authority::Issued u = n.net.Issue(Name(name), &n.ca, test::DaysFrom(n.today, -1),
                                                test::DaysFrom(n.today, 300), 1, authority::kNotWithdrawn, false);
        keys::CrtFile f;
        f.record = u.record;
        std::memset(&f.trailer, 0xFF, sizeof f.trailer);
        frame::XorScramble(&f, sizeof f);
        test::Spit(n.dir + "/MAIL/" + CertFileName(u.record.certNo),
                   std::string(reinterpret_cast<const char*>(&f), sizeof f));
        out.push_back(u.record);
    }
    return out;
}

// One worker's journal: "S round stamp" for a signature made, "V round"
// for one of the other's checked, "M number" for a certificate taken in.
struct Journal {
    std::map<int, uint32_t> signatures;   // round -> stamp
    std::vector<int> verified;            // rounds of the other's
    std::vector<uint32_t> mail;
};

// The signing stamps (second numbers) of a key's successful records of an
// event: signatures made (6) or checked (7).
std::multiset<uint32_t> StampsOf(const std::vector<LogRecord>& log, uint16_t event, const char* key) {
    std::multiset<uint32_t> out;
    for (const LogRecord& r : log) {
        if (r.event == event && r.status == 0 && std::memcmp(r.name1, key, 8) == 0) out.insert(r.number2);
    }
    return out;
}

// Takes one record of the stamp out of the set: false when none is left,
// so each acknowledged operation needs a record of its own.
bool TakeRecord(std::multiset<uint32_t>& records, uint32_t stamp) {
    const auto found = records.find(stamp);
    if (found == records.end()) return false;
    records.erase(found);
    return true;
}

Journal ReadJournal(const std::string& path) {
    Journal j;
    std::ifstream in(path);
    std::string kind;
    while (in >> kind) {
        uint32_t a = 0, b = 0;
        if (kind == "S" && in >> a >> b) j.signatures[static_cast<int>(a)] = b;
        else if (kind == "V" && in >> a) j.verified.push_back(static_cast<int>(a));
        else if (kind == "M" && in >> a) j.mail.push_back(a);
    }
    return j;
}

std::string WorkerDocument(int worker, int round) {
    return "document " + std::to_string(round) + " of worker " + std::to_string(worker) + "\n";
}

void Share(const std::string& dir, const Host& host) {
    Network n(dir);
    const std::vector<CrtRecord> mail = MailFiles(n);
    if (!Check(host.Run("share"), "two Windows processes share the directory")) return;

    const std::vector<LogRecord> log = TodaysLog(dir);
    CheckDigests(log);
    Session s(dir);
    const char* keyOf[] = {nullptr, kA, kB};
    size_t acknowledgedMail = 0;
    const Journal journals[] = {{}, ReadJournal(dir + "/J1.TXT"), ReadJournal(dir + "/J2.TXT")};
    for (int w = 1; w <= 2; ++w) {
        const Journal& j = journals[w];
        const std::string who = "worker " + std::to_string(w);
        size_t verifies = 0, logged = 0;
        // Each acknowledged signature carries the stamp it was journaled
        // with and finds a signing record of its own.
        std::multiset<uint32_t> records = StampsOf(log, 6, keyOf[w]);
        for (const auto& [round, stamp] : j.signatures) {
            uint8_t signer[8] = {};
            const std::string sig = test::Slurp(dir + "/S" + std::to_string(w) + "_" + std::to_string(round) + ".SIG");
            const bool same = sig.size() == sizeof(SignBlock) &&
                              reinterpret_cast<const SignBlock*>(sig.data())->stamp == stamp;
            verifies += same && s.Verify(WorkerDocument(w, round), sig, signer) == 0 && Text(signer) == keyOf[w];
            logged += TakeRecord(records, stamp);
        }
        Check(!j.signatures.empty() && verifies == j.signatures.size(),
              who + ": " + std::to_string(verifies) + " of its " + std::to_string(j.signatures.size()) +
                  " signatures verify here");
        Check(logged == j.signatures.size(), who + ": each acknowledged signature is in the log");
        // Each check of the other's signatures finds a checking record of
        // its own, by the stamp of the signature checked.
        std::multiset<uint32_t> checks = StampsOf(log, 7, keyOf[3 - w]);
        size_t checksLogged = 0;
        for (int round : j.verified) {
            const auto signature = journals[3 - w].signatures.find(round);
            checksLogged += signature != journals[3 - w].signatures.end() && TakeRecord(checks, signature->second);
        }
        Check(!j.verified.empty() && j.verified.size() == journals[3 - w].signatures.size() &&
                  checksLogged == j.verified.size(),
              who + ": it checked all " + std::to_string(j.verified.size()) +
                  " of the other's signatures, and each check is in the log");
        for (uint32_t certNo : j.mail) {
            const std::string base = CertFileName(certNo).substr(0, 8);
            bool found = false;
            for (const CrtRecord& r : mail) found |= r.certNo == certNo && StoredAs(s, r);
            Check(found && Logged(log, 3, 0, nullptr, certNo) &&
                      ReceiptSays(s, dir + "/MAIL/" + base + ".RCP", certNo, 0),
                  who + ": certificate " + base + " stored, logged and receipted");
        }
        acknowledgedMail += j.mail.size();
    }
    Check(acknowledgedMail == mail.size(), "every certificate file was taken in (" +
                                               std::to_string(acknowledgedMail) + " of " +
                                               std::to_string(mail.size()) + ")");
}

std::string WindowsPath(const std::string& dir) {
    std::string out = "Z:" + dir;
    for (char& c : out) c = c == '/' ? '\\' : c;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: road_tool road|share|keyrace|firstopen DIR HOST...\n");
        return 2;
    }
    static std::vector<uint8_t> buffer(256 * 1024);
    QuorSetBuf(buffer.data(), static_cast<uint32_t>(buffer.size()));
    const std::string command = argv[1], dir = argv[2];
    Host host{std::vector<std::string>(argv + 3, argv + argc), WindowsPath(dir)};
    if (command == "road") {
        Road(dir, host);
    } else if (command == "share") {
        Share(dir, host);
    } else if (command == "keyrace" || command == "firstopen") {
        Network n(dir);
        Check(host.Run(command), "the Windows host's " + command);

    } else {
        std::fprintf(stderr, "unknown command\n");
        return 2;
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
