// Bad input over every export: null pointers where the interface allows
// them and where it does not, zero and huge lengths, contexts never opened,
// closed twice and used after close, files that are missing, short, long, a
// folder, a FIFO, unreadable or held by another process, names with
// separators, "..", control bytes and 300 characters. Each case runs in a
// child process under an alarm: it gives one of its statuses, neither
// crashes nor hangs, and a refused call leaves the key directory as it was
// (the operations log aside).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/user_dir.h"

namespace quor::test {
namespace {

constexpr unsigned kAlarmSeconds = 20;
const uint8_t kKey[8] = {'A', 'B', '0', '0', '0', '0', '1', '0'};
const uint8_t kNobody[8] = {'Z', 'Z', '9', '9', '9', '9', '9', '9'};
constexpr uint32_t kHuge = 0xFFFFFFF0u;

// A child that holds the file open exclusively until it is killed; its pid,
// or -1 when it could not take the file.
pid_t HoldExclusively(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        platform::FileId f = 0;
        const bool held = platform::FileOpen(path.c_str(), platform::Access::ReadWrite, platform::Share::Exclusive,
                                             &f) == platform::OpenError::None;
        (void)!write(ready[1], &held, 1);
        pause();
        _exit(0);
    }
    bool held = false;
    (void)!read(ready[0], &held, 1);
    close(ready[0]);
    close(ready[1]);
    if (!held && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return held ? pid : -1;
}

// Runs call while another process holds the file; -1 when it cannot be held.
int32_t WhileHeld(const std::string& path, const std::function<int32_t()>& call) {
    const pid_t pid = HoldExclusively(path);
    if (pid < 0) return -1;
    const int32_t s = call();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return s;
}

// The station the cases run on: the registered user's key loaded, a valid
// signature block and temporary-key block of the user, a context never
// opened and one opened and closed, and beside the key directory the files
// and names every path argument is tried with.
struct Env {
    explicit Env(uint16_t today) : u(today) {
        uint8_t name[8];
        loadStatus = QuorLoadSecKey(u.KeyFile(), u.Password(), name, ctx());
        QuorEnsign(&block, "doc", 3, nullptr, kKey, nullptr, ctx());
        QuorCipherState cs{};
        uint8_t data[8] = {};
        QuorCrypt(tempKey, data, 8, kKey, kKey, &cs, ctx());
        std::memset(&fresh, 0, sizeof fresh);
        std::memset(&closed, 0, sizeof closed);
        QuorOpen(u.kd.Config().c_str(), u.kd.Path(), &closed);
        QuorClose(&closed);
        const std::string keyBytes = Slurp(u.KeyFile()), cfgBytes = Slurp(u.kd.Config());
        Spit(Bad("short"), keyBytes.substr(0, 10));
        Spit(Bad("long.key"), keyBytes + std::string(100, 'x'));
        Spit(Bad("long.cfg"), cfgBytes + std::string(100, 'x'));
        Spit(Bad("held.key"), keyBytes);
        Spit(Bad("unreadable"), keyBytes);
        chmod(Bad("unreadable").c_str(), 0);
        std::filesystem::create_directory(Bad("folder"));
        mkfifo(Bad("fifo").c_str(), 0600);
        holder = HoldExclusively(Bad("held.key"));
        EXPECT_GT(holder, 0);
    }
    ~Env() {
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
    }
    QuorContext* ctx() { return u.ctx.get(); }
    std::string Bad(const char* name) const { return bad.File(name); }

    UserDirectory u;
    ScratchDir bad;
    int32_t loadStatus = -1;
    SignBlock block{};
    uint8_t tempKey[68] = {};
    QuorContext fresh, closed;
    pid_t holder = 0;
};

// Names that lead nowhere or elsewhere.
std::string Long300() { return std::string(300, 'n'); }

// The key directory's files with the length and a digest of their bytes,
// the operations logs aside.
std::map<std::string, std::pair<size_t, size_t>> DirectoryState(const std::string& dir) {
    std::map<std::string, std::pair<size_t, size_t>> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (!e.is_regular_file() || name.size() == 12) continue;   // log names are 12 characters
        const std::string bytes = Slurp(e.path().string());
        out[name] = {bytes.size(), std::hash<std::string>{}(bytes)};
    }
    return out;
}

struct Case {
    std::string name;
    std::function<int32_t(Env&)> call;
    std::set<int32_t> statuses;
    bool mayChange = false;   // a success may change the directory
};

enum class Outcome { Returned, Crashed, Hung };

struct Result {
    Outcome outcome;
    int32_t status;
    int signal;
};

Result RunInChild(const Case& c, Env& env) {
    int out[2];
    if (pipe(out) != 0) return {Outcome::Crashed, 0, 0};
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        alarm(kAlarmSeconds);
        const int32_t s = c.call(env);
        (void)!write(out[1], &s, sizeof s);
        _exit(0);
    }
    close(out[1]);
    int32_t status = 0;
    const bool got = read(out[0], &status, sizeof status) == static_cast<ssize_t>(sizeof status);
    close(out[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (got && WIFEXITED(ws)) return {Outcome::Returned, status, 0};
    const int sig = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
    return {sig == SIGALRM ? Outcome::Hung : Outcome::Crashed, status, sig};
}

void RunCases(const std::vector<Case>& cases, Env& env) {
    for (const Case& c : cases) {
        const auto before = DirectoryState(env.u.kd.dir.path());
        const Result r = RunInChild(c, env);
        ASSERT_NE(r.outcome, Outcome::Hung) << c.name << ": no answer within " << kAlarmSeconds << " s";
        ASSERT_EQ(r.outcome, Outcome::Returned) << c.name << ": killed by signal " << r.signal;
        EXPECT_TRUE(c.statuses.count(r.status)) << c.name << ": status " << r.status;
        const bool refused = r.status >= 200 || (r.status > 0 && r.status < 200 && !c.mayChange) || r.status < 0;
        if (refused || !c.mayChange) {
            EXPECT_EQ(DirectoryState(env.u.kd.dir.path()), before) << c.name << ": the key directory changed";
        }
    }
}

class BadInput : public ::testing::Test {
protected:
    static void SetUpTestSuite() { env_ = new Env(Day(15, 6, 2026)); }
    static void TearDownTestSuite() {
        delete env_;
        env_ = nullptr;
    }
    static Env* env_;
};
Env* BadInput::env_ = nullptr;

// Every export that works on a context, on a context never opened, on one
// closed, and on the default context (null), which no one opened here.
TEST_F(BadInput, ContextsNotOpen) {
    ASSERT_EQ(env_->loadStatus, 0);
    using Call = std::function<int32_t(Env&, QuorContext*)>;
    struct CtxCall {
        std::string name;
        Call call;
        std::set<int32_t> statuses = {200};
    };
    // What the log is written with, or a store lookup, answers where no
    // context check comes first: documented statuses, and nothing changes.
    const std::vector<CtxCall> calls = {
        {"QuorGetCurCfg", [](Env&, QuorContext* c) { QuorConfig r; return QuorGetCurCfg(&r, c); }},
        {"QuorDelSecKey", [](Env&, QuorContext* c) { return QuorDelSecKey(kKey, c); }},
        {"ProtWrite", [](Env& e, QuorContext* c) { return ProtWrite(kKey, &e.block, "x", c); }, {24801}},
        {"QuorCrtFF", [](Env&, QuorContext* c) { CrtInfo i; return QuorCrtFF(&i, 0, nullptr, c); }},
        {"QuorCrtFN", [](Env&, QuorContext* c) { CrtInfo i{}; return QuorCrtFN(&i, c); }},
        {"QuorStart", [](Env&, QuorContext* c) { GostHashState h; return QuorStart(&h, c); }},
        {"QuorEnsign", [](Env&, QuorContext* c) { SignBlock b; return QuorEnsign(&b, "d", 1, nullptr, kKey, nullptr, c); }},
        {"QuorCheck", [](Env& e, QuorContext* c) { return QuorCheck(&e.block, "doc", 3, nullptr, nullptr, nullptr, nullptr, c); }},
        {"QuorCheckDat", [](Env& e, QuorContext* c) { char t[88]; return QuorCheckDat(&e.block, t, c); }, {24780}},
        {"QuorCrypt", [](Env&, QuorContext* c) { uint8_t b[68], d[8] = {}; QuorCipherState s{}; return QuorCrypt(b, d, 8, kKey, kKey, &s, c); }},
        {"QuorDecrypt", [](Env& e, QuorContext* c) { uint8_t d[8] = {}; QuorCipherState s{}; return QuorDecrypt(e.tempKey, d, 8, &s, c); }},
        {"QuorSendTempKey", [](Env& e, QuorContext* c) { uint8_t b[68]; std::memcpy(b, e.tempKey, 68); return QuorSendTempKey(b, kKey, c); }},
        {"QuorRcpName", [](Env& e, QuorContext* c) { char n[64]; return QuorRcpName(n, "P", e.Bad("counter").c_str(), c); }},
        {"QuorMail", [](Env& e, QuorContext* c) { return QuorMail(e.Bad("00000001.CRT").c_str(), nullptr, c); }},
        {"QuorSecKeyInfo", [](Env& e, QuorContext* c) { return QuorSecKeyInfo(e.u.KeyFile(), e.u.Password(), nullptr, nullptr, nullptr, c); }},
        {"QuorChangePsw", [](Env& e, QuorContext* c) { return QuorChangePsw(e.u.KeyFile(), e.u.Password(), e.u.Password(), c); }},
        {"QuorLoadSecKey", [](Env& e, QuorContext* c) { uint8_t n[8]; return QuorLoadSecKey(e.u.KeyFile(), e.u.Password(), n, c); }},
        {"QuorSecKeyFF", [](Env&, QuorContext* c) { KeyListing l; return QuorSecKeyFF(&l, c); }},
        {"QuorSecKeyFN", [](Env&, QuorContext* c) { KeyListing l{}; return QuorSecKeyFN(&l, c); }},
        {"KeyGenX", [](Env& e, QuorContext* c) { uint8_t m[32] = {}; return KeyGenX(e.u.KeyFile(), e.u.kd.Path(), "secret", m, c); }, {200, 24801}},
        {"QuorSendCrt", [](Env& e, QuorContext* c) { return QuorSendCrt(e.bad.path().c_str(), kKey, nullptr, c); }},
        {"QuorGetTempKey", [](Env&, QuorContext* c) { uint8_t b[68]; QuorCipherState s{}; return QuorGetTempKey(b, kKey, kKey, &s, c); }},
        {"QuorCryptStart", [](Env&, QuorContext* c) { QuorCipherState s{}; return QuorCryptStart(&s, c); }, {0}},
        {"QuorDecryptStart", [](Env& e, QuorContext* c) { QuorCipherState s{}; return QuorDecryptStart(e.tempKey, &s, c); }},
        {"KeyGen", [](Env& e, QuorContext* c) {
             return KeyGen(e.u.KeyFile(), e.u.kd.Path(), "secret", [](uint32_t) QUOR_CDECL -> int32_t { return -1; }, 0, c);
         }, {200, -1}},
        {"QuorDaysLeft", [](Env&, QuorContext* c) { return QuorDaysLeft(c); }, {0}},
        {"QuorDaysLeftA", [](Env&, QuorContext* c) { return QuorDaysLeftA(c); }, {0}},
        {"QuorSecKeyUpdate", [](Env&, QuorContext* c) { return QuorSecKeyUpdate(c); }, {0}},
        {"QuorDbError", [](Env&, QuorContext* c) { return QuorDbError(c); }, {0}},
        {"QuorSetFmode", [](Env&, QuorContext* c) { return QuorSetFmode(0, c) != nullptr ? 0 : -1; }, {0}},
        {"QuorSetPmode", [](Env&, QuorContext* c) { return QuorSetPmode(0, c) != nullptr ? 0 : -1; }, {0}},
    };
    std::vector<Case> cases;
    for (const CtxCall& c : calls) {
        const Call call = c.call;
        cases.push_back({c.name + " never opened", [call](Env& e) { return call(e, &e.fresh); }, c.statuses});
        cases.push_back({c.name + " after close", [call](Env& e) { return call(e, &e.closed); }, c.statuses});
        cases.push_back({c.name + " default context", [call](Env& e) { return call(e, nullptr); }, c.statuses});
    }
    cases.push_back({"QuorClose never opened", [](Env& e) { return QuorClose(&e.fresh); }, {200}});
    cases.push_back({"QuorClose twice", [](Env& e) { return QuorClose(&e.closed); }, {200}});
    cases.push_back({"QuorClose then use", [](Env& e) {
                         QuorClose(e.ctx());
                         uint8_t n[8];
                         return QuorLoadSecKey(e.u.KeyFile(), e.u.Password(), n, e.ctx());
                     }, {200}});
    // What the first open held is closed first (its descriptors and the
    // store's release are checked where no parent process holds the store).
    cases.push_back({"QuorOpen opened twice", [](Env& e) {
                         return QuorOpen(e.u.kd.Config().c_str(), e.u.kd.Path(), e.ctx());
                     }, {0}});
    RunCases(cases, *env_);
}

// Paths: every file argument with what is not the file it should be.
TEST_F(BadInput, PathsThatAreNotTheirFile) {
    ASSERT_EQ(env_->loadStatus, 0);
    struct PathKind {
        const char* what;
        std::function<std::string(Env&)> path;
    };
    const std::vector<PathKind> kinds = {
        {"missing", [](Env& e) { return e.Bad("missing"); }},
        {"short", [](Env& e) { return e.Bad("short"); }},
        {"folder", [](Env& e) { return e.Bad("folder"); }},
        {"fifo", [](Env& e) { return e.Bad("fifo"); }},
        {"held", [](Env& e) { return e.Bad("held.key"); }},
        {"unreadable", [](Env& e) { return geteuid() == 0 ? e.Bad("missing") : e.Bad("unreadable"); }},
        {"separators", [](Env& e) { return e.Bad("a/b/c"); }},
        {"dot-dot", [](Env& e) { return e.Bad(".."); }},
        {"control bytes", [](Env& e) { return e.Bad("\x01\x1b[2J"); }},
        {"300 characters", [](Env& e) { return e.Bad(Long300().c_str()); }},
        {"empty", [](Env&) { return std::string(); }},
    };
    if (geteuid() == 0) std::printf("[ note     ] running as root: the unreadable file is read; a missing one stands in\n");
    // The key file readers: an open failure, a short read, or (a file of the
    // right length behind the name) a content or password refusal.
    const std::set<int32_t> keyFile = {4298, 12490, 20682, 215};
    const std::set<int32_t> config = {4299, 12491, 20683};
    std::vector<Case> cases;
    for (const PathKind& k : kinds) {
        const auto path = k.path;
        const std::string w = k.what;
        cases.push_back({"QuorSecKeyInfo " + w, [path](Env& e) {
                             return QuorSecKeyInfo(path(e).c_str(), e.u.Password(), nullptr, nullptr, nullptr, e.ctx());
                         }, keyFile});
        cases.push_back({"QuorLoadSecKey " + w, [path](Env& e) {
                             uint8_t n[8];
                             return QuorLoadSecKey(path(e).c_str(), e.u.Password(), n, e.ctx());
                         }, keyFile});
        cases.push_back({"QuorChangePsw " + w, [path](Env& e) {
                             return QuorChangePsw(path(e).c_str(), e.u.Password(), e.u.Password(), e.ctx());
                         }, keyFile});
        cases.push_back({"KeyGenX key file " + w, [path](Env& e) {
                             uint8_t m[32] = {};
                             return KeyGenX(path(e).c_str(), e.bad.path().c_str(), "secret", m, e.ctx());
                         }, keyFile});
        cases.push_back({"QuorOpen config " + w, [path](Env& e) {
                             QuorContext c{};
                             const int32_t s = QuorOpen(path(e).c_str(), e.u.kd.Path(), &c);
                             QuorClose(&c);
                             return s;
                         }, config});
        cases.push_back({"QuorMail " + w, [path](Env& e) { return QuorMail(path(e).c_str(), nullptr, e.ctx()); },
                         {4303, 12495, 20687}});
    }
    // The configuration writer, where no file can be made.
    for (const char* name : {"folder", "fifo", "a/b/c", "..", ""}) {
        cases.push_back({std::string("QuorSaveCfg ") + name, [name](Env& e) {
                             QuorConfig r;
                             QuorGetCurCfg(&r, e.ctx());
                             return QuorSaveCfg(*name ? e.Bad(name).c_str() : "", &r, e.ctx());
                         }, {4299, 16587}});
    }
    const std::set<int32_t> badDirectory = {4300, 28672};
    cases.push_back({"QuorOpen directory 300 characters", [](Env& e) {
                         QuorContext c{};
                         const int32_t s = QuorOpen(e.u.kd.Config().c_str(), Long300().c_str(), &c);
                         QuorClose(&c);
                         return s;
                     }, badDirectory});
    cases.push_back({"QuorOpen directory missing", [](Env& e) {
                         QuorContext c{};
                         const int32_t s = QuorOpen(e.u.kd.Config().c_str(), e.Bad("missing").c_str(), &c);
                         QuorClose(&c);
                         return s;
                     }, badDirectory});
    cases.push_back({"QuorOpen long config", [](Env& e) {
                         QuorContext c{};
                         const int32_t s = QuorOpen(e.Bad("long.cfg").c_str(), e.u.kd.Path(), &c);
                         QuorClose(&c);
                         return s;
                     }, {0, 20683}, true});
    cases.push_back({"QuorLoadSecKey long key file", [](Env& e) {
                         uint8_t n[8];
                         return QuorLoadSecKey(e.Bad("long.key").c_str(), e.u.Password(), n, e.ctx());
                     }, {0, 20682}, true});
    // The key directory's own files held by another process.
    cases.push_back({"QuorOpen configuration held", [](Env& e) {
                         return WhileHeld(e.u.kd.Config(), [&e] {
                             QuorContext c{};
                             const int32_t s = QuorOpen(e.u.kd.Config().c_str(), e.u.kd.Path(), &c);
                             QuorClose(&c);
                             return s;
                         });
                     }, {4299}});
    cases.push_back({"QuorChangePsw key file held", [](Env& e) {
                         return WhileHeld(e.u.KeyFile(), [&e] {
                             const authority::Password other = authority::PasswordOf("other");
                             return QuorChangePsw(e.u.KeyFile(), e.u.Password(), other.data(), e.ctx());
                         });
                     }, {4298, 16586}});
    cases.push_back({"KeyGenX request folder missing", [](Env& e) {
                         uint8_t m[32] = {};
                         return KeyGenX(e.u.KeyFile(), e.Bad("missing").c_str(), "secret", m, e.ctx());
                     }, {4324}});
    cases.push_back({"QuorSendCrt folder missing", [](Env& e) {
                         return QuorSendCrt(e.Bad("missing").c_str(), kKey, nullptr, e.ctx());
                     }, {4303}});
    cases.push_back({"QuorSendCrt folder 300 characters", [](Env& e) {
                         return QuorSendCrt(Long300().c_str(), kKey, nullptr, e.ctx());
                     }, {4303}});
    cases.push_back({"QuorRcpName counter folder", [](Env& e) {
                         char n[64];
                         return QuorRcpName(n, "P", e.Bad("folder").c_str(), e.ctx());
                     }, {4322, 12514, 16610}});
    cases.push_back({"QuorRcpName counter fifo", [](Env& e) {
                         char n[64];
                         return QuorRcpName(n, "P", e.Bad("fifo").c_str(), e.ctx());
                     }, {4322, 12514, 16610}});
    cases.push_back({"QuorRcpName counter held", [](Env& e) {
                         char n[64];
                         return QuorRcpName(n, "P", e.Bad("held.key").c_str(), e.ctx());
                     }, {4322}});
    cases.push_back({"tblOpen folder", [](Env& e) {
                         TblHandle h{};
                         return tblOpen(&h, e.Bad("folder").c_str(), nullptr, nullptr);
                     }, {TBL_E_OPEN, TBL_E_NOT_STARTED}});
    cases.push_back({"tblOpen fifo", [](Env& e) {
                         TblHandle h{};
                         return tblOpen(&h, e.Bad("fifo").c_str(), nullptr, nullptr);
                     }, {TBL_E_OPEN, TBL_E_NOT_STARTED}});
    cases.push_back({"tblReindex held", [](Env& e) {
                         TblStatus st{};
                         tblStart(&st);
                         return tblReindex(nullptr, e.Bad("held.key").c_str(), nullptr, 1, nullptr, &st);
                     }, {TBL_E_OPEN}});
    cases.push_back({"tblErase folder", [](Env& e) { return tblErase(e.Bad("folder").c_str()); }, {-1}});
    RunCases(cases, *env_);
}

// Pointers the interface lets be null give their documented answer; those
// it does not are refused with the status of what is missing, never read.
// Lengths of zero and of nearly 4 GiB.
TEST_F(BadInput, NullPointersAndLengths) {
    ASSERT_EQ(env_->loadStatus, 0);
    const std::vector<Case> cases = {
        // Allowed nulls.
        {"QuorSecKeyInfo null outputs", [](Env& e) { return QuorSecKeyInfo(e.u.KeyFile(), e.u.Password(), nullptr, nullptr, nullptr, e.ctx()); }, {0}},
        {"QuorEnsign null addressee and state", [](Env&e) { SignBlock b; return QuorEnsign(&b, "d", 1, nullptr, kKey, nullptr, e.ctx()); }, {0}},
        {"QuorCheck null outputs", [](Env& e) { return QuorCheck(&e.block, "doc", 3, nullptr, nullptr, nullptr, nullptr, e.ctx()); }, {0}},
        {"QuorSendCrt null file name", [](Env& e) { return QuorSendCrt(e.bad.path().c_str(), kKey, nullptr, e.ctx()); }, {0}},
        {"QuorCrtFF null name", [](Env& e) { CrtInfo i; return QuorCrtFF(&i, 1, nullptr, e.ctx()); }, {0}},
        {"QuorMail null receipt", [](Env& e) { return QuorMail(e.Bad("00000001.CRT").c_str(), nullptr, e.ctx()); }, {4303, 4304}},
        {"QuorProtInfo null text", [](Env& e) { return QuorProtInfo(nullptr, e.ctx()) != nullptr ? 0 : -1; }, {0}},
        {"QuorHash zero length", [](Env&) { uint8_t d[16]; return QuorHash(d, nullptr, 0); }, {0}},
        {"QuorEnsign zero length", [](Env& e) { SignBlock b; return QuorEnsign(&b, nullptr, 0, nullptr, kKey, nullptr, e.ctx()); }, {0}},
        {"QuorCryptStep zero length", [](Env& e) { QuorCipherState s{}; QuorCryptStart(&s, e.ctx()); return QuorCryptStep(nullptr, 0, &s, e.ctx()); }, {0}},
        {"QuorDecryptStep short length", [](Env& e) { uint8_t d[7] = {}; QuorCipherState s{}; QuorDecryptStart(e.tempKey, &s, e.ctx()); return QuorDecryptStep(d, 7, &s, e.ctx()); }, {0}},
        // Nulls the interface does not allow.
        {"QuorOpen null config", [](Env& e) { QuorContext c{}; return QuorOpen(nullptr, e.u.kd.Path(), &c); }, {4299}},
        {"QuorOpen null directory", [](Env& e) { QuorContext c{}; const int32_t s = QuorOpen(e.u.kd.Config().c_str(), nullptr, &c); QuorClose(&c); return s; }, {4300, 28672}},
        {"QuorSaveCfg null record", [](Env& e) { return QuorSaveCfg(e.Bad("cfg").c_str(), nullptr, e.ctx()); }, {20683}},
        {"QuorLoadSecKey null name", [](Env& e) { uint8_t n[8]; return QuorLoadSecKey(nullptr, e.u.Password(), n, e.ctx()); }, {4298}},
        {"QuorLoadSecKey null password", [](Env& e) { uint8_t n[8]; return QuorLoadSecKey(e.u.KeyFile(), nullptr, n, e.ctx()); }, {215}},
        {"QuorSecKeyInfo null password", [](Env& e) { return QuorSecKeyInfo(e.u.KeyFile(), nullptr, nullptr, nullptr, nullptr, e.ctx()); }, {215}},
        {"QuorChangePsw null new password", [](Env& e) { return QuorChangePsw(e.u.KeyFile(), e.u.Password(), nullptr, e.ctx()); }, {215}},
        {"KeyGenX null password", [](Env& e) { uint8_t m[32] = {}; return KeyGenX(e.u.KeyFile(), e.bad.path().c_str(), nullptr, m, e.ctx()); }, {215}},
        {"KeyGenX null material", [](Env& e) { return KeyGenX(e.u.KeyFile(), e.bad.path().c_str(), "secret", nullptr, e.ctx()); }, {0}, true},
        {"QuorEnsign null block", [](Env& e) { return QuorEnsign(nullptr, "d", 1, nullptr, kKey, nullptr, e.ctx()); }, {220}},
        {"QuorEnsign null key name", [](Env& e) { SignBlock b; return QuorEnsign(&b, "d", 1, nullptr, nullptr, nullptr, e.ctx()); }, {214}},
        {"QuorEnsign unknown key", [](Env& e) { SignBlock b; return QuorEnsign(&b, "d", 1, nullptr, kNobody, nullptr, e.ctx()); }, {214}},
        {"QuorCheck null block", [](Env& e) { return QuorCheck(nullptr, "doc", 3, nullptr, nullptr, nullptr, nullptr, e.ctx()); }, {220}},
        {"QuorCheckDat null block", [](Env& e) { char t[88]; return QuorCheckDat(nullptr, t, e.ctx()); }, {220}},
        {"QuorCrypt null recipient", [](Env& e) { uint8_t b[68], d[8] = {}; QuorCipherState s{}; return QuorCrypt(b, d, 8, nullptr, kKey, &s, e.ctx()); }, {216}},
        {"QuorCrypt unknown sender", [](Env& e) { uint8_t b[68], d[8] = {}; QuorCipherState s{}; return QuorCrypt(b, d, 8, kKey, kNobody, &s, e.ctx()); }, {214}},
        {"QuorDecrypt null block", [](Env& e) { uint8_t d[8] = {}; QuorCipherState s{}; return QuorDecrypt(nullptr, d, 8, &s, e.ctx()); }, {209, 222}},
        {"QuorSendTempKey null block", [](Env& e) { return QuorSendTempKey(nullptr, kKey, e.ctx()); }, {209, 222}},
        {"QuorSendTempKey unknown recipient", [](Env& e) { uint8_t b[68]; std::memcpy(b, e.tempKey, 68); return QuorSendTempKey(b, kNobody, e.ctx()); }, {216}},
        {"QuorDelSecKey null name", [](Env& e) { return QuorDelSecKey(nullptr, e.ctx()); }, {214}},
        {"ProtWrite null block", [](Env& e) { return ProtWrite(kKey, nullptr, "x", e.ctx()); }, {24801}},
        {"QuorRcpName null counter", [](Env& e) { char n[64]; return QuorRcpName(n, "P", nullptr, e.ctx()); }, {4322}},
        {"QuorMail null file", [](Env& e) { return QuorMail(nullptr, nullptr, e.ctx()); }, {4303, 20687}},
        {"QuorSendCrt null target", [](Env& e) { return QuorSendCrt(nullptr, kKey, nullptr, e.ctx()); }, {4303}},
        {"QuorEnsign key name with separators", [](Env& e) { SignBlock b; const uint8_t n[8] = {'.', '.', '/', '.', '.', '\\', 1, 0}; return QuorEnsign(&b, "d", 1, nullptr, n, nullptr, e.ctx()); }, {214}},
        {"QuorDelSecKey key name with control bytes", [](Env& e) { const uint8_t n[8] = {0x1b, '[', '2', 'J', 0, 0, 0, 0}; return QuorDelSecKey(n, e.ctx()); }, {214}},
        {"QuorRcpName prefix 300 characters", [](Env& e) { static char n[512]; return QuorRcpName(n, Long300().c_str(), e.Bad("counter").c_str(), e.ctx()); }, {0, 4322}, true},
        {"QuorSendCrt key name with separators", [](Env& e) { const uint8_t n[8] = {'.', '.', '/', 'x', 0, 0, 0, 0}; return QuorSendCrt(e.bad.path().c_str(), n, nullptr, e.ctx()); }, {214}},
        {"QuorSendCrt unknown key", [](Env& e) { return QuorSendCrt(e.bad.path().c_str(), kNobody, nullptr, e.ctx()); }, {214}},
        {"QuorSetDate null text", [](Env&) { return QuorSetDate(nullptr); }, {201}},
        {"QuorSetDate bad text", [](Env&) { return QuorSetDate("32.13.19xx"); }, {201}},
        {"QuorEnsignGet never-started state", [](Env& e) { SignBlock b; GostHashState h{}; return QuorEnsignGet(&b, nullptr, kKey, &h, e.ctx()); }, {200}},
        {"QuorCheckGet never-started state", [](Env& e) { GostHashState h{}; return QuorCheckGet(&e.block, nullptr, nullptr, nullptr, &h, e.ctx()); }, {200}},
        // Huge lengths are the caller's promise about its buffer: only the
        // step functions that refuse nothing by contract are left out.
        {"QuorHash huge length from null", [](Env&) { uint8_t d[16]; return QuorHash(d, nullptr, kHuge); }, {0, -1}},
        {"QuorEnsign huge length from null", [](Env& e) { SignBlock b; return QuorEnsign(&b, nullptr, kHuge, nullptr, kKey, nullptr, e.ctx()); }, {0, 220}},
        // The engine's handles.
        {"tblClose never opened", [](Env&) { TblHandle h{}; return tblClose(&h, nullptr); }, {TBL_E_NOT_OPEN, TBL_E_NOT_STARTED}},
        {"tblGetFst never opened", [](Env&) { TblHandle h{}; uint8_t r[68]; return tblGetFst(&h, r, 0, nullptr); }, {TBL_E_NOT_OPEN, TBL_E_NOT_STARTED}},
        {"tblInsert null handle", [](Env&) { uint8_t r[68] = {}; return tblInsert(nullptr, r, nullptr); }, {TBL_E_NOT_OPEN, TBL_E_NOT_STARTED}},
        {"tblOpen null name", [](Env&) { TblHandle h{}; TblStatus st{}; tblStart(&st); return tblOpen(&h, nullptr, nullptr, &st); }, {TBL_E_OPEN}},
        {"tblCreate null definition", [](Env& e) { TblStatus st{}; tblStart(&st); return tblCreate(nullptr, e.Bad("t").c_str(), nullptr, &st); }, {TBL_E_DAMAGED}},
        {"tblClose twice", [](Env& e) {
             TblStatus st{};
             tblStart(&st);
             TblHandle h{};
             if (tblOpen(&h, authority::TablePath(e.u.kd.Path(), "CRT").c_str(), e.u.kd.net.Config().crtFileKey, &st) != 0) return -1;
             tblClose(&h, &st);
             return tblClose(&h, &st);   // a closed handle stays closed
         }, {0}},
        {"tblGetNext after close", [](Env& e) {
             TblStatus st{};
             tblStart(&st);
             TblHandle h{};
             uint8_t r[218];
             if (tblOpen(&h, authority::TablePath(e.u.kd.Path(), "CRT").c_str(), e.u.kd.net.Config().crtFileKey, &st) != 0) return -1;
             tblGetFst(&h, r, 0, &st);
             tblClose(&h, &st);
             return tblGetNext(&h, r, &st);
         }, {TBL_E_NOT_OPEN}},
    };
    RunCases(cases, *env_);
}

// The engine's calls on a handle it never opened, under a started status
// record and under the engine's own (null), which nobody started here; and
// the module-wide settings with what they cannot use.
TEST_F(BadInput, EngineHandlesAndSettings) {
    using Op = std::function<int32_t(TblHandle*, TblStatus*)>;
    static uint8_t record[4096], value[32];
    const std::vector<std::pair<std::string, Op>> ops = {
        {"tblStat", [](TblHandle* h, TblStatus* s) { TblDef d; return tblStat(h, &d, s); }},
        {"tblNumRec", [](TblHandle* h, TblStatus* s) { return tblNumRec(h, s); }},
        {"tblGetFst", [](TblHandle* h, TblStatus* s) { return tblGetFst(h, record, 0, s); }},
        {"tblGetLst", [](TblHandle* h, TblStatus* s) { return tblGetLst(h, record, -1, s); }},
        {"tblGetNext", [](TblHandle* h, TblStatus* s) { return tblGetNext(h, record, s); }},
        {"tblGetPrev", [](TblHandle* h, TblStatus* s) { return tblGetPrev(h, record, s); }},
        {"tblGetEq", [](TblHandle* h, TblStatus* s) { return tblGetEq(h, record, value, 0, s); }},
        {"tblGetGr", [](TblHandle* h, TblStatus* s) { return tblGetGr(h, record, value, 0, s); }},
        {"tblGetGrEq", [](TblHandle* h, TblStatus* s) { return tblGetGrEq(h, record, value, 0, s); }},
        {"tblGetLs", [](TblHandle* h, TblStatus* s) { return tblGetLs(h, record, value, 0, s); }},
        {"tblGetLsEq", [](TblHandle* h, TblStatus* s) { return tblGetLsEq(h, record, value, 0, s); }},
        {"tblGetPos", [](TblHandle* h, TblStatus* s) { uint32_t a; return tblGetPos(h, &a, s); }},
        {"tblGetDrc", [](TblHandle* h, TblStatus* s) { return tblGetDrc(h, record, 4096, s); }},
        {"tblInsert", [](TblHandle* h, TblStatus* s) { return tblInsert(h, record, s); }},
        {"tblUpdate", [](TblHandle* h, TblStatus* s) { return tblUpdate(h, record, s); }},
        {"tblDelete", [](TblHandle* h, TblStatus* s) { return tblDelete(h, s); }},
    };
    std::vector<Case> cases;
    for (const auto& [name, op] : ops) {
        const Op call = op;
        cases.push_back({name + " never opened", [call](Env&) {
                             TblStatus st{};
                             tblStart(&st);
                             TblHandle h;
                             std::memset(&h, 0x5A, sizeof h);   // garbage, as a host's own record may hold
                             return call(&h, &st);
                         }, {TBL_E_NOT_OPEN}});
        cases.push_back({name + " null handle", [call](Env&) {
                             TblStatus st{};
                             tblStart(&st);
                             return call(nullptr, &st);
                         }, {TBL_E_NOT_OPEN}});
        cases.push_back({name + " status not started", [call](Env&) {
                             TblStatus st{};
                             TblHandle h{};
                             return call(&h, &st);
                         }, {TBL_E_NOT_STARTED}});
    }
    // tblStat copies the handle's own definition image, tblNumRec answers
    // with a count or -1.
    for (Case& c : cases) {
        if (c.name == "tblStat never opened") c.statuses = {0};
        if (c.name.rfind("tblNumRec", 0) == 0) c.statuses = {-1};
    }
    cases.push_back({"tblStop not started", [](Env&) { TblStatus st{}; return tblStop(&st); }, {0, TBL_E_NOT_STARTED}});
    cases.push_back({"tblStop twice", [](Env&) { TblStatus st{}; tblStart(&st); tblStop(&st); return tblStop(&st); }, {0, TBL_E_NOT_STARTED}});
    cases.push_back({"tblError null", [](Env&) { return tblError(nullptr) >= 0 ? 0 : -1; }, {0}});
    cases.push_back({"tblSetPause null", [](Env&) { return tblSetPause(nullptr); }, {0}});
    cases.push_back({"tblSetBuf null", [](Env&) {
                         tblSetBuf(nullptr, 0);
                         TblStatus st{};
                         return tblStart(&st);   // no cache: the engine cannot start
                     }, {TBL_E_NO_CACHE}});
    cases.push_back({"tblSetBuf tiny", [](Env&) {
                         static uint8_t tiny[16];
                         tblSetBuf(tiny, sizeof tiny);
                         TblStatus st{};
                         return tblStart(&st);
                     }, {TBL_E_NO_CACHE}});
    cases.push_back({"QuorSetBuf null", [](Env&) { return QuorSetBuf(nullptr, 4096) == 0 ? QuorCheckDB() : 1; }, {1, 200}});
    cases.push_back({"tblErase missing", [](Env& e) { return tblErase(e.Bad("missing").c_str()); }, {-1}});
    cases.push_back({"tblErase null", [](Env&) { return tblErase(nullptr); }, {-1}});
    cases.push_back({"tblReindex null name", [](Env&) { TblStatus st{}; tblStart(&st); return tblReindex(nullptr, nullptr, nullptr, 1, nullptr, &st); }, {TBL_E_OPEN}});
    RunCases(cases, *env_);
}

}  // namespace
}  // namespace quor::test
