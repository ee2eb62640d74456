// Eight processes share one station's key directory for a bounded time:
// signing and checking, encrypting and opening, loading keys, changing a
// key file's password while another process renews the same key (request,
// certification, the certificate arriving by mail), drawing outgoing
// names, and crossing midnight together; now and then one is killed and
// started again. Then hundreds of short-lived processes are killed at
// random moments of password changes, key generation, renewals, key loads,
// mail and outgoing names.
//
// Every result is appended to a file of its kind once the call returned
// (one write, so a kill never leaves half a record): what is there was
// acknowledged. Afterwards every acknowledged signature verifies, every
// encryption opens, every log record's digest holds and every acknowledged
// signature is in the log, no outgoing name was given twice, the tables
// pass the structure checker, and the changed key file opens with the last
// acknowledged password (or the next one, when its changer was killed
// between the change and the acknowledgement).
//
// QUOR_SOAK_SECONDS (default 8) and QUOR_SOAK_KILLS (default 300) make a
// longer run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "support/user_dir.h"
#include "support/tbl_files.h"

namespace {

using namespace quor;
using quor::test::Day;
using Clock = std::chrono::steady_clock;

int EnvOr(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

const uint8_t* Bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// The password of generation k of the changed key file.
std::string PasswordText(uint32_t k) { return "generation " + std::to_string(k); }
authority::Password PasswordNo(uint32_t k) { return authority::PasswordOf(PasswordText(k).c_str()); }

// A document of its own for every (role, incarnation, sequence).
std::vector<uint8_t> Document(uint32_t role, uint32_t incarnation, uint32_t seq, size_t n) {
    std::vector<uint8_t> d(n);
    uint32_t x = role * 0x9E3779B9u ^ incarnation * 0x85EBCA6Bu ^ seq * 0xC2B2AE35u;
    for (auto& b : d) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return d;
}

#pragma pack(push, 1)
struct Origin {
    uint32_t role, incarnation, seq;
};
struct SignAck {
    Origin from;
    SignBlock block;
};
constexpr size_t kCryptBytes = 61;   // the last 5 bytes stay in the clear
struct CryptAck {
    Origin from;
    uint8_t block[68];
    uint8_t data[kCryptBytes];
};
struct NameAck {
    char name[16];
};
// A status no step expected, by the role and step that met it.
struct Surprise {
    uint32_t role, step;
    int32_t status;
};
#pragma pack(pop)

constexpr size_t kNameLength = 3 + 12;

// A killed writer's flag is cleared after one second, not five, and a
// writer waits out a killed reader's share for one second.
void ShortWaits(bool on) {
    uint16_t pause[8] = {2, 2, 5, 20, 5, 20, 0, 0};
    if (on) pause[2] = pause[4] = 1;
    tblSetPause(pause);
}

// One station: the directory, three users with key files, the shared
// clock (15 June 2026, a minute before midnight), short lock waits.
struct Station {
    Station()
        : clock(15, 6, 2026, 23),
          kd(2026),
          signer(Register("AB000011", "signer")),
          recipient(Register("AB000012", "recipient")),
          changer(Register("AB000013", PasswordText(0).c_str())) {
        clock.Set(15, 6, 2026, 23, 59);
        std::filesystem::create_directory(kd.dir.File("mail"));
        EXPECT_EQ(kd.net.status(), 0);
        ShortWaits(true);
    }
    ~Station() { ShortWaits(false); }
    authority::Registered Register(const char* name, const char* password) {
        return authority::Register(kd.net, name, kd.ca, kd.root, Day(1, 1, 2026), Day(31, 12, 2027),
                                   authority::PasswordOf(password), kd.dir.File(std::string(name) + ".KEY"));
    }
    std::string Ack(const char* kind) const { return kd.dir.File(std::string("ack.") + kind); }

    test::TestClock clock;
    test::KeyDirectory kd;
    authority::Registered signer, recipient, changer;
};

template <typename T>
void Append(const std::string& path, const T& record) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0 || ::write(fd, &record, sizeof record) != static_cast<ssize_t>(sizeof record)) _exit(90);
    ::close(fd);
}

template <typename T>
std::vector<T> ReadAll(const std::string& path) {
    const std::string bytes = test::Slurp(path);
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// The last acknowledged generation of the changed key file's password.
uint32_t Generation(const Station& s) {
    const auto acks = ReadAll<uint32_t>(s.Ack("password"));
    return acks.empty() ? 0 : acks.back();
}

// The generation the changed key file opens with now: the acknowledged
// one, or the next when its changer died before acknowledging; -1 if
// neither opens it.
int64_t OpensWith(const Station& s, QuorContext* ctx) {
    const uint32_t k = Generation(s);
    for (uint32_t g : {k, k + 1}) {
        KeyInfo info;
        if (QuorSecKeyInfo(s.changer.keyFile.c_str(), PasswordNo(g).data(), &info, nullptr, nullptr, ctx) == 0)
            return g;
    }
    return -1;
}

// What one process does, as a role; each runs its steps until the
// deadline (or until it is killed).
enum Role : uint32_t { kSign, kSignToo, kEncrypt, kCheck, kPassword, kRenew, kNames, kUpkeep, kRoles };
enum Step : uint32_t { kOpen, kLoad, kEnsign, kVerify, kCrypt, kDecrypt, kChange, kKeyGen, kCertify, kMail,
                       kName, kClose };

// Statuses a step may meet while others hold the same file or table (an
// object that could not be opened, written or worked on, or a daily check
// that could not move the log on): it tries again.
bool Busy(int32_t s) {
    const int32_t kind = s & 0xF000, object = s & 0x0FFF;
    const bool composite = object >= QUOR_OBJ_KEY_FILE && object <= QUOR_OBJ_REQUEST;
    return s == QUOR_E_DATE ||
           (composite && (kind == QUOR_KIND_OPEN || kind == QUOR_KIND_WRITE || kind == QUOR_KIND_OPERATION));
}

void SetNow(int d, int m, int y, int hour, int minute) {
    platform::DateTime t{static_cast<uint16_t>(y), static_cast<uint16_t>(m), static_cast<uint16_t>(d),
                         static_cast<uint16_t>(hour), static_cast<uint16_t>(minute), 0, 0};
    platform::TestSetLocalTime(&t);
}

class Worker {
public:
    Worker(const Station& s, uint32_t role, uint32_t incarnation, Clock::time_point end, Clock::time_point midnight)
        : s_(s), role_(role), incarnation_(incarnation), end_(end), midnight_(midnight), net_(s.kd.net) {
        // Each process certifies under numbers of its own.
        if (role_ == kRenew)
            for (uint32_t i = 0; i < 1000000u * (incarnation_ + 1); ++i) net_.NextNumber();
    }

    [[noreturn]] void Run() {
        Open();
        for (uint32_t seq = 0; Clock::now() < end_; ++seq) {
            if (!crossed_ && Clock::now() >= midnight_) {
                crossed_ = true;
                SetNow(16, 6, 2026, 0, 0);
                // A context with a loaded key carries on into the new day; one
                // without has no authority dates to check it against, and is
                // opened again, as a host does.
                if (!loaded_) {
                    QuorClose(&ctx_);
                    Open();
                }
            }
            Round(seq);
        }
        QuorClose(&ctx_);
        _exit(0);
    }

    // One step of the role, as the kill phase runs them too.
    void Round(uint32_t seq) {
        switch (role_) {
        case kSign:
        case kSignToo: return Sign(seq);
        case kEncrypt: return Encrypt(seq);
        case kCheck: return Check();
        case kPassword: return ChangePassword(seq);
        case kRenew: return Renew(seq);
        case kNames: return Name();
        case kUpkeep: return Upkeep(seq);
        }
    }

    void Open() {
        // The measurements are fixed so a new process seeds its generator
        // at once; the system's random words still make it its own.
        crypto::RngTestFix(true, false);
        static std::vector<uint8_t> buffer(256 * 1024);
        QuorSetBuf(buffer.data(), static_cast<uint32_t>(buffer.size()));
        Try(kOpen, [&] { return QuorOpen(s_.kd.Config().c_str(), s_.kd.Path(), &ctx_); });
    }

private:

    // Runs a call until it gives something other than a busy status; any
    // status outside what the step may give (0, or a warning below 200
    // where the call has warnings) is written down.
public:
    template <typename F>
    static int32_t Retry(F call) {
        int32_t st = call();
        for (const auto until = Clock::now() + std::chrono::seconds(3); Busy(st) && Clock::now() < until;) {
            usleep(2000);
            st = call();
        }
        return st;
    }
private:
    template <typename F>
    int32_t Try(Step step, F call, bool warnings = false) {
        const int32_t st = Retry(call);
        if (st != 0 && !(warnings && st > 0 && st < 200)) Append(s_.Ack("surprises"), Surprise{role_, step, st});
        return st;
    }

    bool Load(const authority::Registered& user, const authority::Password& pw) {
        uint8_t name[8];
        const int32_t st =
            Try(kLoad, [&] { return QuorLoadSecKey(user.keyFile.c_str(), pw.data(), name, &ctx_); }, true);
        return st < 200;
    }

    void Sign(uint32_t seq) {
        if (!loaded_ && !(loaded_ = Load(s_.signer, authority::PasswordOf("signer")))) _exit(10);
        const auto doc = Document(role_, incarnation_, seq, 200 + seq % 300);
        SignAck ack{{role_, incarnation_, seq}, {}};
        if (Try(kEnsign, [&] {
                return QuorEnsign(&ack.block, doc.data(), static_cast<uint32_t>(doc.size()), nullptr,
                                  s_.signer.keyName, nullptr, &ctx_);
            }) != 0) {
            return;
        }
        Append(s_.Ack("sign"), ack);
        if (seq % 8 == 0) Try(kVerify, [&] { return Verify(ack); }, true);
    }

    int32_t Verify(const SignAck& ack) {
        const auto doc = Document(ack.from.role, ack.from.incarnation, ack.from.seq, 200 + ack.from.seq % 300);
        return QuorCheck(&ack.block, doc.data(), static_cast<uint32_t>(doc.size()), nullptr, nullptr, nullptr,
                         nullptr, &ctx_);
    }

    void Encrypt(uint32_t seq) {
        if (!loaded_ && !(loaded_ = Load(s_.signer, authority::PasswordOf("signer")))) _exit(11);
        CryptAck ack{{role_, incarnation_, seq}, {}, {}};
        const auto plain = Document(role_, incarnation_, seq, kCryptBytes);
        std::memcpy(ack.data, plain.data(), kCryptBytes);
        QuorCipherState cs;
        if (Try(kCrypt, [&] {
                std::memcpy(ack.data, plain.data(), kCryptBytes);
                return QuorCrypt(ack.block, ack.data, kCryptBytes, s_.recipient.keyName, s_.signer.keyName, &cs,
                                 &ctx_);
            }) != 0) {
            return;
        }
        Append(s_.Ack("crypt"), ack);
    }

    // Checks what the others acknowledged last: a signature, an encryption.
    void Check() {
        if (!loaded_) loaded_ = Load(s_.recipient, authority::PasswordOf("recipient"));
        const auto signs = ReadAll<SignAck>(s_.Ack("sign"));
        // A signature from past midnight checked before this process
        // crossed it is "signed later than today" (a warning).
        if (!signs.empty()) Try(kVerify, [&] { return Verify(signs.back()); }, true);
        const auto crypts = ReadAll<CryptAck>(s_.Ack("crypt"));
        if (!crypts.empty()) {
            CryptAck c = crypts.back();
            QuorCipherState cs;
            if (Try(kDecrypt, [&] {
                    c = crypts.back();
                    return QuorDecrypt(c.block, c.data, kCryptBytes, &cs, &ctx_);
                }) == 0 &&
                Document(c.from.role, c.from.incarnation, c.from.seq, kCryptBytes) !=
                    std::vector<uint8_t>(c.data, c.data + kCryptBytes)) {
                Append(s_.Ack("surprises"), Surprise{role_, kDecrypt, -2});
            }
        }
        usleep(5000);
    }

    // Moves the changed key file to its next password; a change that a
    // killed predecessor made but never acknowledged is acknowledged first.
    void ChangePassword(uint32_t seq) {
        uint32_t k = Generation(s_);
        if (OpensWith(s_, &ctx_) == static_cast<int64_t>(k) + 1) Append(s_.Ack("password"), ++k);
        const auto from = PasswordNo(k), to = PasswordNo(k + 1);
        if (Try(kChange, [&] { return QuorChangePsw(s_.changer.keyFile.c_str(), from.data(), to.data(), &ctx_); }) ==
            0) {
            Append(s_.Ack("password"), k + 1);
            if (seq % 4 == 0) loaded_ = Load(s_.changer, to) || loaded_;
        }
    }

    // A new key for the changed key file, its request certified, the
    // certificate taken in as mail with a receipt. The load first completes
    // the slot of a certificate that came in before (or switches to it), so
    // KeyGenX makes a new key rather than repeating the request of one the
    // authority already certified, a killed predecessor's included.
    void Renew(uint32_t seq) {
        const uint32_t k = Generation(s_);
        uint32_t g = k;
        int32_t st = QUOR_E_PASSWORD;
        for (uint32_t tried : {k, k + 1}) {
            uint8_t name[8];
            g = tried;
            st = Retry([&] { return QuorLoadSecKey(s_.changer.keyFile.c_str(), PasswordNo(g).data(), name, &ctx_); });
            if (st != QUOR_E_PASSWORD) break;
        }
        // Both generations refused: the changer moved on in between.
        if (st == QUOR_E_PASSWORD) return;
        if (st >= 200) return Append(s_.Ack("surprises"), Surprise{role_, kLoad, st});
        loaded_ = true;
        uint8_t material[32] = {static_cast<uint8_t>(seq), static_cast<uint8_t>(role_)};
        st = Retry([&] {
            return KeyGenX(s_.changer.keyFile.c_str(), s_.kd.Path(), PasswordText(g).c_str(), material, &ctx_);
        });
        if (st == QUOR_E_PASSWORD) return;
        if (st != 0) return Append(s_.Ack("surprises"), Surprise{role_, kKeyGen, st});
        const uint16_t today = frame::TodayPacked();
        const auto issued = authority::Certify(net_, s_.kd.dir.File("AB000013.REQ"), s_.kd.ca, today,
                                               Day(31, 12, 2027), s_.kd.dir.File("mail"));
        if (issued.status != 0) return Append(s_.Ack("surprises"), Surprise{role_, kCertify, issued.status});
        const std::string receipt = issued.file + ".rct";
        Try(kMail, [&] { return QuorMail(issued.file.c_str(), receipt.c_str(), &ctx_); });
    }

    void Name() {
        NameAck ack{};
        if (Try(kName, [&] { return QuorRcpName(ack.name, "OUT", s_.kd.dir.File("RCP.CNT").c_str(), &ctx_); }) == 0)
            Append(s_.Ack("names"), ack);
        // The counter goes round after 65,536 names.
        usleep(2000);
    }

    // Opens and closes contexts and loads a key: the daily upkeep of every
    // call runs at each step, across midnight too.
    void Upkeep(uint32_t seq) {
        if (seq % 4 == 3) {
            QuorClose(&ctx_);
            loaded_ = false;
            Try(kOpen, [&] { return QuorOpen(s_.kd.Config().c_str(), s_.kd.Path(), &ctx_); });
        }
        if (!loaded_) loaded_ = Load(s_.signer, authority::PasswordOf("signer"));
        SignAck ack{{role_, incarnation_, seq}, {}};
        const auto real = Document(role_, incarnation_, seq, 200 + seq % 300);
        if (Try(kEnsign, [&] {
                return QuorEnsign(&ack.block, real.data(), static_cast<uint32_t>(real.size()), nullptr,
                                  s_.signer.keyName, nullptr, &ctx_);
            }) == 0) {
            Append(s_.Ack("sign"), ack);
        }
    }

    const Station& s_;
    uint32_t role_, incarnation_;
    Clock::time_point end_, midnight_;
    authority::Network net_;
    QuorContext ctx_{};
    bool loaded_ = false;
    bool crossed_ = false;
};

pid_t Start(const Station& s, uint32_t role, uint32_t incarnation, Clock::time_point end, Clock::time_point midnight) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) Worker(s, role, incarnation, end, midnight).Run();
    return pid;
}

const char* kRoleNames[kRoles] = {"sign", "sign", "encrypt", "check", "password", "renew", "names", "upkeep"};
const char* kStepNames[] = {"open", "load", "ensign", "verify", "crypt", "decrypt", "change", "keygen",
                            "certify", "mail", "name", "close"};

// The structure check of a table file. A reader killed inside its share
// leaves its count in the lock word, which writers then wait out until a
// rebuild clears it; the structure behind it must still hold. A writer flag
// left set is a fault here.
std::string TableCheck(const std::string& path, const uint8_t* fileKey) {
    const tbl::check::Report r = tbl::check::CheckFile(path, fileKey);
    if (!r.violation.empty() || r.writer == 0) return r.violation;
    return "writer flag left set (readers " + std::to_string(r.readers) + ")";
}

// Everything the acknowledgements promise, checked from a fresh context.
void CheckStation(const Station& s, bool full) {
    for (const Surprise& x : ReadAll<Surprise>(s.Ack("surprises"))) {
        ADD_FAILURE() << kRoleNames[x.role] << ": " << kStepNames[x.step] << " gave " << x.status;
    }
    std::filesystem::remove(s.Ack("surprises"));

    const auto names = ReadAll<NameAck>(s.Ack("names"));
    std::set<std::string> unique;
    for (const NameAck& n : names) EXPECT_TRUE(unique.insert(std::string(n.name, kNameLength)).second) << n.name;

    // A table a killed writer left behind is repaired by the next opener;
    // meanwhile others are told it is busy.
    QuorContext ctx{};
    ASSERT_EQ(Worker::Retry([&] { return QuorOpen(s.kd.Config().c_str(), s.kd.Path(), &ctx); }), 0);
    EXPECT_GE(OpensWith(s, &ctx), 0) << "the changed key file opens with neither generation "
                                     << Generation(s) << " nor the next";
    if (full) {
        uint8_t name[8];
        ASSERT_LT(QuorLoadSecKey(s.recipient.keyFile.c_str(), authority::PasswordOf("recipient").data(), name, &ctx),
                  200);
        const auto signs = ReadAll<SignAck>(s.Ack("sign"));
        for (const SignAck& a : signs) {
            const auto doc = Document(a.from.role, a.from.incarnation, a.from.seq, 200 + a.from.seq % 300);
            EXPECT_LT(QuorCheck(&a.block, doc.data(), static_cast<uint32_t>(doc.size()), nullptr, nullptr, nullptr,
                                nullptr, &ctx),
                      200)
                << kRoleNames[a.from.role] << " " << a.from.incarnation << "/" << a.from.seq;
        }
        for (CryptAck c : ReadAll<CryptAck>(s.Ack("crypt"))) {
            QuorCipherState cs;
            EXPECT_EQ(QuorDecrypt(c.block, c.data, kCryptBytes, &cs, &ctx), 0);
            EXPECT_EQ(Document(c.from.role, c.from.incarnation, c.from.seq, kCryptBytes),
                      std::vector<uint8_t>(c.data, c.data + kCryptBytes));
        }
        // Every acknowledged signature is in one of the two days' logs.
        std::set<std::pair<uint32_t, uint32_t>> logged;
        for (uint16_t day : {Day(15, 6, 2026), Day(16, 6, 2026)}) {
            const std::string path = test::DailyLogPath(s.kd.Path(), "AB", "7 1 ", day);
            for (const LogRecord& r : test::ReadLog(path)) {
                EXPECT_TRUE(test::DigestHolds(r)) << path;
                if (r.event == 6) logged.insert({r.number1, r.number2});
            }
            if (std::filesystem::exists(path))
                EXPECT_EQ(TableCheck(path, Bytes(settings::kLogFileKey)), "") << path;
        }
        for (const SignAck& a : signs)
            EXPECT_TRUE(logged.count({a.block.signerCertNo, a.block.stamp})) << "not logged: " << a.block.stamp;
    }
    QuorClose(&ctx);
    const auto& cfg = s.kd.net.Config();
    EXPECT_EQ(TableCheck(authority::TablePath(s.kd.Path(), "CRT"), cfg.crtFileKey), "");
    EXPECT_EQ(TableCheck(authority::TablePath(s.kd.Path(), "SKA"), cfg.skaFileKey), "");
}

TEST(SharedStation, EightProcessesWithKillsAndMidnight) {
    Station s;
    ASSERT_EQ(s.kd.net.status(), 0);
    const auto seconds = std::chrono::seconds(EnvOr("QUOR_SOAK_SECONDS", 8));
    const auto begin = Clock::now(), end = begin + seconds, midnight = begin + seconds / 2;
    std::map<pid_t, uint32_t> running;   // pid -> role
    uint32_t incarnation[kRoles] = {};
    for (uint32_t r = 0; r < kRoles; ++r) running[Start(s, r, 0, end, midnight)] = r;

    // Now and then one process is killed and another takes its role.
    std::mt19937 rng(20260616);
    int restarts = 0;
    while (Clock::now() + std::chrono::milliseconds(1200) < end) {
        usleep(std::uniform_int_distribution<int>(300, 900)(rng) * 1000);
        auto it = std::next(running.begin(), std::uniform_int_distribution<int>(0, kRoles - 1)(rng));
        const uint32_t role = it->second;
        kill(it->first, SIGKILL);
        waitpid(it->first, nullptr, 0);
        running.erase(it);
        running[Start(s, role, ++incarnation[role], end, midnight)] = role;
        ++restarts;
    }
    for (const auto& [pid, role] : running) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << kRoleNames[role] << " ended with " << (WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
    }
    SetNow(16, 6, 2026, 0, 1);
    EXPECT_GT(ReadAll<SignAck>(s.Ack("sign")).size(), 20u);
    EXPECT_GT(ReadAll<CryptAck>(s.Ack("crypt")).size(), 10u);
    EXPECT_GT(Generation(s), 2u);
    CheckStation(s, true);
    std::printf("%d restarts, %zu signatures, %zu encryptions, %u password changes, %zu names\n", restarts,
                ReadAll<SignAck>(s.Ack("sign")).size(), ReadAll<CryptAck>(s.Ack("crypt")).size(), Generation(s),
                ReadAll<NameAck>(s.Ack("names")).size());
}

// Kills at random moments of the key-file and mail work; the station is
// checked after each (the logs and every signature every 50th).
TEST(SharedStation, KillsInKeyFileRenewalMailAndNames) {
    Station s;
    ASSERT_EQ(s.kd.net.status(), 0);
    std::mt19937 rng(20260617);
    const uint32_t killed[] = {kPassword, kRenew, kUpkeep, kNames, kPassword, kRenew};
    const int kills = EnvOr("QUOR_SOAK_KILLS", 300);
    const auto never = Clock::now() + std::chrono::hours(1);
    for (int i = 0; i < kills; ++i) {
        const uint32_t role = killed[i % std::size(killed)];
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            Worker w(s, role, 1000 + i, never, never);
            w.Open();
            for (uint32_t seq = 0;; ++seq) w.Round(seq);
        }
        usleep(std::uniform_int_distribution<int>(2, 40)(rng) * 1000);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "kill " << i << ": the process ended by itself";
        CheckStation(s, i % 50 == 49);
        if (HasFailure()) {
            ADD_FAILURE() << "after kill " << i << " (" << kRoleNames[role] << ")";
            break;
        }
    }
}

}  // namespace
