// Several processes (fork) and several handles on one table with the lock
// protocol: concurrent own and shared changes lose and duplicate nothing; a
// writer that died holding the writer flag is cleared after the stale time;
// a reader inside makes a writer give up with 18 and withdraw; two handles
// of one process exclude each other; a change by another process is noticed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "include/quor32.h"
#include "platform/platform.h"
#include "tbl/tbl.h"
#include "support/tbl_files.h"
#include "support/tbl_model.h"

namespace quor::test {
namespace {

// Record layout of the shared table:
//   0      u8   owner (worker number; 0xFF for the shared records)
//   1..4   u32  sequence number of the owner        key 0 (unique): owner, sequence
//   5..8   u32  claim                               key 2 (unique)
//   9..10  u16  group                               key 1 (duplicates)
//   11..31      payload
constexpr uint16_t kLen = 32;
constexpr uint32_t kSharedBase = 1000, kShared = 100, kClaims = 200;
constexpr uint16_t kDefaults[8] = {2, 2, 5, 20, 5, 20, 0, 0};

TblDef SharedDef() {
    return TblMakeDef(kLen, {TblMakeKey(false, {{0, 1, 0}, {1, 4, 1}}),
                             TblMakeKey(true, {{9, 2, 1}}),
                             TblMakeKey(false, {{5, 4, 1}})});
}

struct Rec {
    uint8_t b[kLen]{};
    Rec() = default;
    Rec(uint8_t owner, uint32_t seq, uint32_t claim, uint16_t group, uint32_t salt) {
        b[0] = owner;
        std::memcpy(b + 1, &seq, 4);
        std::memcpy(b + 5, &claim, 4);
        std::memcpy(b + 9, &group, 2);
        for (int i = 11; i < kLen; ++i) b[i] = uint8_t(salt * 31 + i);
    }
    uint8_t owner() const { return b[0]; }
    uint32_t seq() const { uint32_t v; std::memcpy(&v, b + 1, 4); return v; }
    uint32_t claim() const { uint32_t v; std::memcpy(&v, b + 5, 4); return v; }
    std::string hex() const {
        char s[2 * kLen + 1];
        for (int i = 0; i < kLen; ++i) std::snprintf(s + 2 * i, 3, "%02x", b[i]);
        return s;
    }
};

uint32_t OwnClaim(uint8_t owner, uint32_t seq) { return 0x80000000u | (uint32_t(owner) << 20) | seq; }

// Runs fn in a child process; the child's exit status is fn's result.
pid_t Spawn(const std::function<int()>& fn) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 1;
        if (TblUseCache(1 << 18) == 0) rc = fn();
        _exit(rc);
    }
    return pid;
}

// Kills a child that is still running when the test leaves early.
struct ChildGuard {
    pid_t pid;
    ~ChildGuard() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Calls op until it gives something other than a lock timeout.
template <class Op>
int32_t Retry(Op op, int* timeouts) {
    int32_t rc;
    for (int i = 0; (rc = op()) == 18 && i < 20; ++i) ++*timeouts;
    return rc;
}

// One worker: inserts, updates and deletes its own records, races for
// claims (unique inserts) and for deleting shared records, and reads its
// own records back. Writes what it ended with to `out`.
int Worker(const std::string& path, uint8_t id, int ops, const std::string& out) {
    TblStatus st{};
    TblHandle h{};
    if (tblStart(&st) || tblOpen(&h, path.c_str(), nullptr, &st)) return 2;
    std::mt19937 rng(1000 + id);
    std::map<uint32_t, Rec> own;
    std::vector<uint32_t> claims, sharedDeleted;
    uint32_t seq = 0;
    int timeouts = 0;
    Rec r;
    auto fail = [&](const char* what, int32_t rc) {
        std::fprintf(stderr, "worker %u: %s gave %d\n", id, what, rc);
        return 3;
    };
    for (int i = 0; i < ops; ++i) {
        uint32_t pick = rng() % 100;
        if (pick < 35 || own.empty()) {
            Rec n(id, seq, OwnClaim(id, seq), uint16_t(rng() % 7), rng());
            int32_t rc = Retry([&] { return tblInsert(&h, n.b, &st); }, &timeouts);
            if (rc) return fail("insert own", rc);
            own[seq++] = n;
        } else if (pick < 60) {
            auto it = std::next(own.begin(), rng() % own.size());
            Rec key(id, it->first, 0, 0, 0);
            int32_t rc = Retry([&] { return tblGetEq(&h, r.b, key.b, 0, &st); }, &timeouts);
            if (rc) return fail("find own", rc);
            if (std::memcmp(r.b, it->second.b, kLen)) return fail("own record changed under us", 0);
            Rec n(id, it->first, OwnClaim(id, it->first), uint16_t(rng() % 7), rng());
            rc = Retry([&] { return tblUpdate(&h, n.b, &st); }, &timeouts);
            if (rc) return fail("update own", rc);
            it->second = n;
        } else if (pick < 70) {
            auto it = std::next(own.begin(), rng() % own.size());
            Rec key(id, it->first, 0, 0, 0);
            int32_t rc = Retry([&] { return tblGetEq(&h, r.b, key.b, 0, &st); }, &timeouts);
            if (rc) return fail("find own", rc);
            rc = Retry([&] { return tblDelete(&h, &st); }, &timeouts);
            if (rc) return fail("delete own", rc);
            own.erase(it);
        } else if (pick < 85) {
            uint32_t c = rng() % kClaims;
            Rec n(id, 0x40000000u + c, c, 0, c);
            int32_t rc = Retry([&] { return tblInsert(&h, n.b, &st); }, &timeouts);
            if (rc == 0) claims.push_back(c);
            else if (rc != 5) return fail("claim", rc);
        } else {
            uint32_t c = kSharedBase + rng() % kShared;
            Rec key(0, 0, c, 0, 0);
            int32_t rc = Retry([&] { return tblGetEq(&h, r.b, key.b + 5, 2, &st); }, &timeouts);
            if (rc == 6) continue;
            if (rc) return fail("find shared", rc);
            rc = Retry([&] { return tblDelete(&h, &st); }, &timeouts);
            if (rc == 0) sharedDeleted.push_back(c);
            else if (rc != 6) return fail("delete shared", rc);
        }
    }
    tblStop(&st);
    std::ofstream f(out);
    for (auto& [s, rec] : own) f << "own " << rec.hex() << "\n";
    for (uint32_t c : claims) f << "claim " << c << "\n";
    for (uint32_t c : sharedDeleted) f << "shared " << c << "\n";
    f << "timeouts " << timeouts << "\n";
    return f.good() ? 0 : 4;
}

class TblMultiProcess : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(TblUseCache(1 << 18), 0);
        tblSetLocal(0);
        tblSetPause(kDefaults);
        ASSERT_EQ(tblStart(&st_), 0);
        path_ = dir_.File("shared.tbl");
    }
    void TearDown() override {
        tblStop(&st_);
        tblSetPause(kDefaults);
    }

    void CreateWithShared() {
        TblDef def = SharedDef();
        ASSERT_EQ(tblCreate(&def, path_.c_str(), nullptr, &st_), 0);
        TblHandle h{};
        ASSERT_EQ(tblOpen(&h, path_.c_str(), nullptr, &st_), 0);
        for (uint32_t c = kSharedBase; c < kSharedBase + kShared; ++c) {
            Rec n(0xFF, c, c, uint16_t(c % 7), c);
            ASSERT_EQ(tblInsert(&h, n.b, &st_), 0);
        }
        tblClose(&h, &st_);
    }

    uint16_t LockWord(int half) {
        TblHeaderView v;
        EXPECT_TRUE(TblReadHeader(path_, &v));
        return half ? v.writer : v.readers;
    }
    void SetLockWord(uint16_t readers, uint16_t writer) {
        int fd = ::open(path_.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        uint16_t w[2] = {readers, writer};
        ASSERT_EQ(pwrite(fd, w, 4, 36), 4);
        ::close(fd);
    }

    // Handles of the test body live as long as the fixture, so that
    // TearDown's tblStop finds them even when a test stops early.
    TblHandle& NewHandle() { return handles_.emplace_back(); }

    ScratchDir dir_;
    std::string path_;
    TblStatus st_{};
    std::deque<TblHandle> handles_;
};

TEST_F(TblMultiProcess, ConcurrentWorkersLoseAndDuplicateNothing) {
    ASSERT_NO_FATAL_FAILURE(CreateWithShared());
    constexpr int kWorkers = 4, kOps = 1500;
    std::vector<pid_t> pids;
    for (int w = 1; w <= kWorkers; ++w)
        pids.push_back(Spawn([&, w] { return Worker(path_, uint8_t(w), kOps, dir_.File("w" + std::to_string(w))); }));
    for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(Wait(pids[w]), 0) << "worker " << w + 1;
    ASSERT_FALSE(HasFailure());

    // What the workers say they left.
    std::set<std::string> wantOwn;
    std::map<uint32_t, int> claimWinner;
    std::set<uint32_t> sharedGone;
    for (int w = 1; w <= kWorkers; ++w) {
        std::ifstream f(dir_.File("w" + std::to_string(w)));
        std::string kind, value;
        while (f >> kind >> value) {
            if (kind == "own") wantOwn.insert(value);
            if (kind == "claim") EXPECT_TRUE(claimWinner.emplace(std::stoul(value), w).second) << "claim " << value << " won twice";
            if (kind == "shared") EXPECT_TRUE(sharedGone.insert(std::stoul(value)).second) << "shared " << value << " deleted twice";
            if (kind == "timeouts") RecordProperty("timeouts_worker_" + std::to_string(w), value);
        }
    }

    EXPECT_EQ(TblCheckFile(path_, nullptr), "");
    TblHandle& h = NewHandle();
    ASSERT_EQ(tblOpen(&h, path_.c_str(), nullptr, &st_), 0);
    std::set<std::string> gotOwn;
    std::map<uint32_t, int> gotClaims;
    std::set<uint32_t> sharedLeft;
    Rec r;
    size_t n = 0;
    for (int32_t rc = tblGetFst(&h, r.b, 0, &st_); rc == 0; rc = tblGetNext(&h, r.b, &st_), ++n) {
        if (r.owner() == 0xFF) sharedLeft.insert(r.claim());
        else if (r.seq() >= 0x40000000u) gotClaims[r.claim()] = r.owner();
        else EXPECT_TRUE(gotOwn.insert(r.hex()).second);
    }
    EXPECT_EQ(tblNumRec(&h, &st_), int32_t(n));
    EXPECT_EQ(gotOwn, wantOwn);
    EXPECT_EQ(gotClaims, claimWinner);
    EXPECT_EQ(sharedLeft.size() + sharedGone.size(), kShared);
    for (uint32_t c : sharedGone) EXPECT_EQ(sharedLeft.count(c), 0u);
    EXPECT_EQ(LockWord(0) | LockWord(1), 0);
}

// A writer that leaves the writer flag and dies: its change had not begun
// (the first page write failed), so the table is intact and the next caller
// clears the flag as stale and succeeds. Once with a short stale time, once
// with the defaults.
class TblStaleWriter : public TblMultiProcess, public testing::WithParamInterface<bool> {};

TEST_P(TblStaleWriter, KilledWriterIsClearedAfterStaleTime) {
    bool defaults = GetParam();
    uint16_t quick[8] = {2, 2, 1, 5, 1, 5, 0, 0};
    if (!defaults) tblSetPause(quick);
    ASSERT_NO_FATAL_FAILURE(CreateWithShared());
    pid_t child = Spawn([&] {
        TblStatus st{};
        TblHandle h{};
        if (tblStart(&st) || tblOpen(&h, path_.c_str(), nullptr, &st)) return 2;
        // The lock word write goes through; every write after it fails.
        quor::platform::TestFaultArm(quor::platform::kFaultWrite, 2, true);
        Rec n(9, 1, OwnClaim(9, 1), 0, 1);
        int32_t rc = tblInsert(&h, n.b, &st);
        if (rc == 0) return 3;
        raise(SIGKILL);
        return 4;
    });
    ASSERT_EQ(Wait(child), 128 + SIGKILL);
    ASSERT_GE(LockWord(1), quor::tbl::kWriterFlagFirst) << "the dead writer left its flag, naming its byte";
    TblHeaderView before;
    ASSERT_TRUE(TblReadHeader(path_, &before));

    TblHandle& h = NewHandle();
    ASSERT_EQ(tblOpen(&h, path_.c_str(), nullptr, &st_), 0);
    Rec n(1, 1, OwnClaim(1, 1), 0, 1);
    EXPECT_EQ(tblInsert(&h, n.b, &st_), 0);
    EXPECT_EQ(tblNumRec(&h, &st_), int32_t(before.records + 1));
    tblClose(&h, &st_);
    EXPECT_EQ(LockWord(0) | LockWord(1), 0);
    EXPECT_EQ(TblCheckFile(path_, nullptr), "");
}

INSTANTIATE_TEST_SUITE_P(Pause, TblStaleWriter, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "defaults" : "short"; });

// A live writer is never taken for dead: a writer stopped in the middle of
// its change, holding the flag far longer than the stale time, makes another
// opener give up with 18 instead of clearing the flag; once it goes on, its
// change completes and the table checks clean. A flag that no live process
// backs (set in the file by hand, as a writer knowing no liveness range
// would leave it) is still cleared by the stale rule.
TEST_F(TblMultiProcess, StoppedWriterIsNotTakenForDead) {
    uint16_t quick[8] = {1, 2, 1, 5, 1, 5, 0, 0};
    tblSetPause(quick);
    ASSERT_NO_FATAL_FAILURE(CreateWithShared());
    pid_t child = Spawn([&] {
        TblStatus st{};
        TblHandle h{};
        if (tblStart(&st) || tblOpen(&h, path_.c_str(), nullptr, &st)) return 2;
        // Write 1 sets the writer flag; the process stops at write 2, the
        // first page of the change.
        quor::platform::TestFaultStopAt(quor::platform::kFaultWrite, 2);
        Rec n(9, 1, OwnClaim(9, 1), 0, 1);
        return tblInsert(&h, n.b, &st) == 0 ? 0 : 3;
    });
    ChildGuard guard{child};
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, child, &info, WSTOPPED), 0);
    ASSERT_GE(LockWord(1), quor::tbl::kWriterFlagFirst) << "the stopped writer holds its flag, naming its byte";

    TblHandle& h = NewHandle();
    const time_t start = time(nullptr);
    EXPECT_EQ(tblOpen(&h, path_.c_str(), nullptr, &st_), 18);
    EXPECT_GE(time(nullptr) - start, 1) << "the opener waited the stale time first";
    EXPECT_NE(LockWord(1), 0) << "the live writer's flag was left alone";

    kill(child, SIGCONT);
    EXPECT_EQ(Wait(child), 0) << "the writer's change completes";
    guard.pid = 0;
    ASSERT_EQ(tblOpen(&h, path_.c_str(), nullptr, &st_), 0);
    EXPECT_EQ(tblNumRec(&h, &st_), int32_t(kShared + 1));
    tblClose(&h, &st_);
    EXPECT_EQ(LockWord(0) | LockWord(1), 0);
    EXPECT_EQ(TblCheckFile(path_, nullptr), "");

    ASSERT_NO_FATAL_FAILURE(SetLockWord(0, 1));
    ASSERT_EQ(tblOpen(&h, path_.c_str(), nullptr, &st_), 0) << "an unbacked flag is stale";
    Rec n(1, 1, OwnClaim(1, 1), 0, 1);
    EXPECT_EQ(tblInsert(&h, n.b, &st_), 0);
    tblClose(&h, &st_);
    EXPECT_EQ(LockWord(0) | LockWord(1), 0);
}

// Whether another handle holds the guard range (bytes 36..39).
bool GuardHeld(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 36;
    fl.l_len = 4;
    bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

// A reader stopped inside its shared section: a writer waits for it, gives
// up with 18 and withdraws its flag; once the reader goes on and leaves,
// its release succeeds and the writer gets in.
TEST_F(TblMultiProcess, ReaderInsideMakesWriterGiveUp) {
    uint16_t quick[8] = {1, 2, 1, 5, 1, 5, 0, 0};
    tblSetPause(quick);
    ASSERT_NO_FATAL_FAILURE(CreateWithShared());
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = Spawn([&] {
        quor::tbl::TblTestSharesOnly(true);   // a reader that registers its share
        TblStatus st{};
        TblHandle h{};
        if (tblStart(&st) || tblOpen(&h, path_.c_str(), nullptr, &st)) return 2;
        Rec r;
        for (int i = 0;; ++i) {
            // Whole-key walks keep the reader inside most of the time.
            for (int32_t rc = tblGetFst(&h, r.b, 1, &st); rc == 0; rc = tblGetNext(&h, r.b, &st)) {}
            if (i == 0 && write(pipefd[1], "x", 1) != 1) return 3;
            if (access((path_ + ".stop").c_str(), F_OK) == 0) return tblError(&st) == 0 || tblError(&st) == 6 ? 0 : 5;
        }
    });
    ChildGuard guard{child};
    char c;
    ASSERT_EQ(read(pipefd[0], &c, 1), 1);
    bool caught = false;
    for (int attempt = 0; attempt < 200 && !caught; ++attempt) {
        kill(child, SIGSTOP);
        waitid(P_PID, child, nullptr, WSTOPPED);
        if (LockWord(0) == 1 && LockWord(1) == 0 && !GuardHeld(path_)) {
            caught = true;
            break;
        }
        kill(child, SIGCONT);
        usleep(1000 + attempt * 37);
    }
    ASSERT_TRUE(caught) << "never stopped the reader inside its shared section";
    TblHandle& h = NewHandle();
    // Opening takes a reader share too: readers may share.
    ASSERT_EQ(tblOpen(&h, path_.c_str(), nullptr, &st_), 0);
    Rec n(1, 1, OwnClaim(1, 1), 0, 1);
    EXPECT_EQ(tblInsert(&h, n.b, &st_), 18);
    EXPECT_EQ(LockWord(1), 0) << "the writer withdrew its flag";
    EXPECT_EQ(LockWord(0), 1);
    EXPECT_EQ(tblNumRec(&h, &st_), int32_t(kShared));
    kill(child, SIGCONT);
    std::ofstream(path_ + ".stop") << "";
    EXPECT_EQ(Wait(child), 0) << "the reader's calls and releases succeed";
    guard.pid = 0;
    EXPECT_EQ(tblInsert(&h, n.b, &st_), 0);
    tblClose(&h, &st_);
    EXPECT_EQ(LockWord(0) | LockWord(1), 0);
    EXPECT_EQ(TblCheckFile(path_, nullptr), "");
    close(pipefd[0]);
    close(pipefd[1]);
}

// A reader count that no live reader holds (left by readers that died
// inside their share) lets a writer through once the readers limit has
// passed, and the release leaves the lock word zero; a reader still inside,
// holding its reader slot, makes the writer give up (18) as ever.
TEST_F(TblMultiProcess, DeadReaderCountIsClearedLiveReaderIsWaitedFor) {
    uint16_t quick[8] = {1, 2, 1, 5, 1, 5, 0, 0};
    tblSetPause(quick);
    ASSERT_NO_FATAL_FAILURE(CreateWithShared());
    ASSERT_NO_FATAL_FAILURE(SetLockWord(1, 0));
    TblHandle &h = NewHandle(), &live = NewHandle();
    ASSERT_EQ(tblOpen(&h, path_.c_str(), nullptr, &st_), 0);
    Rec r, n(1, 1, OwnClaim(1, 1), 0, 1), m(1, 2, OwnClaim(1, 2), 0, 2);
    EXPECT_EQ(tblGetFst(&h, r.b, 0, &st_), 0) << "readers still get in";
    EXPECT_EQ(tblInsert(&h, n.b, &st_), 0) << "a count nobody holds is cleared";
    EXPECT_EQ(LockWord(0), 0);
    EXPECT_EQ(LockWord(1), 0);

    ASSERT_EQ(tblOpen(&live, path_.c_str(), nullptr, &st_), 0);
    ASSERT_TRUE(quor::platform::FileLockRange(live.file, quor::tbl::kReaderSlotsOffset + 5, 1));
    ASSERT_NO_FATAL_FAILURE(SetLockWord(1, 0));
    EXPECT_EQ(tblInsert(&h, m.b, &st_), 18) << "a live reader is waited for, then given up on";
    EXPECT_EQ(LockWord(0), 1);
    EXPECT_EQ(LockWord(1), 0);
    tblClose(&live, &st_);
    tblClose(&h, &st_);
}

// Two handles of one process are two lockers: the guard range held through
// one handle keeps the other out of a reader share (a read that needs none
// still answers), and threads writing through their own handles at the same
// time keep the table whole.
TEST_F(TblMultiProcess, TwoHandlesOfOneProcessExcludeEachOther) {
    uint16_t quick[8] = {1, 2, 1, 5, 1, 5, 0, 0};
    tblSetPause(quick);
    ASSERT_NO_FATAL_FAILURE(CreateWithShared());
    TblHandle &a = NewHandle(), &b = NewHandle();
    ASSERT_EQ(tblOpen(&a, path_.c_str(), nullptr, &st_), 0);
    ASSERT_EQ(tblOpen(&b, path_.c_str(), nullptr, &st_), 0);
    ASSERT_TRUE(quor::platform::FileLockRange(a.file, 36, 4));
    Rec r;
    EXPECT_EQ(tblGetFst(&b, r.b, 0, &st_), 0);
    quor::tbl::TblTestSharesOnly(true);
    EXPECT_EQ(tblGetFst(&b, r.b, 0, &st_), 18);
    quor::tbl::TblTestSharesOnly(false);
    ASSERT_TRUE(quor::platform::FileUnlockRange(a.file, 36, 4));
    EXPECT_EQ(tblGetFst(&b, r.b, 0, &st_), 0);
    tblClose(&a, &st_);
    tblClose(&b, &st_);

    tblSetPause(kDefaults);
    constexpr int kThreads = 3, kEach = 150;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            TblStatus st{};
            TblHandle h{};
            if (tblStart(&st) || tblOpen(&h, path_.c_str(), nullptr, &st)) {
                failures[t] = -1;
                return;
            }
            int timeouts = 0;
            for (uint32_t i = 0; i < kEach; ++i) {
                Rec n(uint8_t(t + 1), i, OwnClaim(uint8_t(t + 1), i), uint16_t(i % 5), i);
                if (Retry([&] { return tblInsert(&h, n.b, &st); }, &timeouts)) ++failures[t];
                if (i % 3 == 0) {
                    Rec key(uint8_t(t + 1), i, 0, 0, 0), got;
                    if (Retry([&] { return tblGetEq(&h, got.b, key.b, 0, &st); }, &timeouts) ||
                        Retry([&] { return tblDelete(&h, &st); }, &timeouts))
                        ++failures[t];
                }
            }
            tblStop(&st);
        });
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(TblCheckFile(path_, nullptr), "");
    TblHandle& h = NewHandle();
    ASSERT_EQ(tblOpen(&h, path_.c_str(), nullptr, &st_), 0);
    EXPECT_EQ(tblNumRec(&h, &st_), int32_t(kShared + kThreads * (kEach - kEach / 3)));
}

// A change made by another process is noticed by the next locked call: the
// handle drops what it cached and goes on from its key value.
TEST_F(TblMultiProcess, OtherProcessChangeIsNoticed) {
    ASSERT_NO_FATAL_FAILURE(CreateWithShared());
    TblHandle& h = NewHandle();
    ASSERT_EQ(tblOpen(&h, path_.c_str(), nullptr, &st_), 0);
    Rec r, key(0, 0, kSharedBase + 10, 0, 0);
    ASSERT_EQ(tblGetEq(&h, r.b, key.b + 5, 2, &st_), 0);
    // Another process deletes this record and inserts a new one with the
    // same claim.
    pid_t child = Spawn([&] {
        TblStatus st{};
        TblHandle c{};
        Rec got;
        if (tblStart(&st) || tblOpen(&c, path_.c_str(), nullptr, &st)) return 2;
        if (tblGetEq(&c, got.b, key.b + 5, 2, &st) || tblDelete(&c, &st)) return 3;
        Rec a(7, 1, kSharedBase + 10, 0, 1);
        if (tblInsert(&c, a.b, &st)) return 4;
        return 0;
    });
    ASSERT_EQ(Wait(child), 0);
    ASSERT_EQ(tblGetNext(&h, r.b, &st_), 0);
    EXPECT_EQ(r.claim(), kSharedBase + 11) << "the equal value is stepped over";
    ASSERT_EQ(tblGetPrev(&h, r.b, &st_), 0);
    EXPECT_EQ(r.owner(), 7) << "the other process's record is seen";
    EXPECT_EQ(tblNumRec(&h, &st_), int32_t(kShared));
}

// ---------------------------------------------------------------------------
// Reads that hold no share, against a writer in another process
// ---------------------------------------------------------------------------

// Records of these runs carry their own digest, so that a record put
// together from two moments of the table shows:
//   0..3   u32 number                      key 0 (unique)
//   4..7   u32 version (the writer's change that wrote it)
//   8..9   u16 group, moved by every update key 1 (duplicates)
//   10..55     payload from number and version
//   56..63     FNV-1a digest of bytes 0..55
constexpr uint16_t kSignedLen = 64;
constexpr uint32_t kNumbers = 400;

TblDef SignedDef() {
    return TblMakeDef(kSignedLen, {TblMakeKey(false, {{0, 4, 1}}), TblMakeKey(true, {{8, 2, 1}})});
}

uint64_t Digest(const uint8_t* b) {
    uint64_t d = 0xcbf29ce484222325ull;
    for (int i = 0; i < 56; ++i) d = (d ^ b[i]) * 0x100000001b3ull;
    return d;
}

struct Signed {
    uint8_t b[kSignedLen]{};
    Signed() = default;
    Signed(uint32_t number, uint32_t version) {
        const uint16_t group = uint16_t((number * 7 + version) % 13);
        std::memcpy(b, &number, 4);
        std::memcpy(b + 4, &version, 4);
        std::memcpy(b + 8, &group, 2);
        for (int i = 10; i < 56; ++i) b[i] = uint8_t(number * 131 + version * 17 + i);
        const uint64_t d = Digest(b);
        std::memcpy(b + 56, &d, 8);
    }
    uint32_t number() const { uint32_t v; std::memcpy(&v, b, 4); return v; }
    uint32_t version() const { uint32_t v; std::memcpy(&v, b + 4, 4); return v; }
    uint16_t group() const { uint16_t v; std::memcpy(&v, b + 8, 2); return v; }
    // The very record the writer wrote for its number and version.
    bool Genuine() const { return std::memcmp(b, Signed(number(), version()).b, kSignedLen) == 0; }
};

// What the writer leaves for the readers once it stopped: its record count.
std::string DoneFile(const std::string& path) { return path + ".done"; }

// Leaves the count in the done file in one step: written beside it, then
// renamed, so a reader that sees the name never reads it half written.
void SayDone(const std::string& path, int32_t count) {
    const std::string part = DoneFile(path) + ".part";
    std::ofstream(part) << count;
    std::rename(part.c_str(), DoneFile(path).c_str());
}

// Inserts, updates and deletes random numbers for `ms` milliseconds, with
// short gaps in which readers find the writer flag clear; every call must
// succeed (no reader holds it up with a share it keeps).
int SignedWriter(const std::string& path, int ms) {
    TblStatus st{};
    TblHandle h{};
    if (tblStart(&st) || tblOpen(&h, path.c_str(), nullptr, &st)) return 2;
    std::mt19937 rng(99);
    std::vector<uint32_t> version(kNumbers, 0);   // 0: absent
    uint32_t change = 0;
    int32_t count = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        const uint32_t n = rng() % kNumbers;
        Signed got, key(n, 0);
        int32_t rc = 0;
        if (version[n] == 0) {
            Signed r(n, ++change);
            rc = tblInsert(&h, r.b, &st);
            version[n] = change;
            ++count;
        } else if ((rc = tblGetEq(&h, got.b, key.b, 0, &st)) == 0 && rng() % 3 == 0) {
            rc = tblDelete(&h, &st);
            version[n] = 0;
            --count;
        } else if (rc == 0) {
            Signed r(n, ++change);
            rc = tblUpdate(&h, r.b, &st);
            version[n] = change;
        }
        if (rc != 0) {
            std::fprintf(stderr, "writer: number %u gave %d\n", n, rc);
            return 3;
        }
        for (uint32_t spin = rng() % 20000; spin != 0; --spin) asm volatile("");
    }
    if (tblNumRec(&h, &st) != count) return 4;
    SayDone(path, count);
    return 0;
}

// One full walk of key k: every record genuine, keys in order; the count.
int32_t Walk(TblHandle* h, TblStatus* st, int32_t k, bool readOnly, std::string* fault) {
    Signed r;
    int32_t n = 0;
    uint32_t last = 0;
    int32_t rc = tblGetFst(h, r.b, k, st);
    for (; rc == 0; rc = tblGetNext(h, r.b, st), ++n) {
        const uint32_t at = k == 0 ? r.number() : r.group();
        if (!r.Genuine()) *fault = "walk returned a record never written: " + std::to_string(r.number());
        if (n > 0 && (k == 0 ? at <= last : at < last)) *fault = "walk out of key order at " + std::to_string(at);
        if (!fault->empty()) return -1;
        last = at;
    }
    if (rc != 6 && !(readOnly && rc == 18)) *fault = "walk ended with " + std::to_string(rc);
    return fault->empty() ? n : -1;
}

// Looks up and walks until the writer is done, then checks the final count.
int SignedReader(const std::string& path, bool readOnly, uint32_t seed) {
    if (readOnly) tblSetRO(1);
    TblStatus st{};
    TblHandle h{};
    if (tblStart(&st) || tblOpen(&h, path.c_str(), nullptr, &st)) return 2;
    std::mt19937 rng(seed);
    std::string fault;
    auto fail = [&](const std::string& what) {
        std::fprintf(stderr, "reader %u: %s\n", seed, what.c_str());
        return 3;
    };
    for (uint32_t i = 0; access(DoneFile(path).c_str(), F_OK) != 0; ++i) {
        const uint32_t n = rng() % kNumbers;
        Signed r, key(n, 0);
        const int32_t rc = tblGetEq(&h, r.b, key.b, 0, &st);
        if (rc == 0 && (!r.Genuine() || r.number() != n)) return fail("lookup returned a record never written");
        if (rc != 0 && rc != 6 && !(readOnly && rc == 18)) return fail("lookup gave " + std::to_string(rc));
        if (i % 200 == 199 && Walk(&h, &st, int32_t(i / 200 % 2), readOnly, &fault) < 0) return fail(fault);
        // Opening while the writer works: never damage, at worst busy.
        if (readOnly && i % 20 == 19) {
            tblClose(&h, &st);
            int32_t opened;
            while ((opened = tblOpen(&h, path.c_str(), nullptr, &st)) == 18) {}
            if (opened != 0) return fail("open gave " + std::to_string(opened));
        }
    }
    int32_t expected = -1;
    std::ifstream(DoneFile(path)) >> expected;
    for (int32_t k = 0; k < 2; ++k) {
        const int32_t n = Walk(&h, &st, k, readOnly, &fault);
        if (n != expected) return fail("final walk counted " + std::to_string(n) + " of " + std::to_string(expected) + " " + fault);
    }
    if (tblNumRec(&h, &st) != expected) return fail("record count differs");
    return 0;
}

// One writer and three readers (two as the lock protocol has them, one in
// read-only mode, which also opens the table again and again) at the same
// time: every record a reader returns is one the writer wrote whole, walks
// stay in key order, the read-only reader never sees damage, and the counts
// agree once the writer stops.
TEST_F(TblMultiProcess, ReadersWithoutSharesSeeOnlyWholeRecords) {
    TblDef def = SignedDef();
    ASSERT_EQ(tblCreate(&def, path_.c_str(), nullptr, &st_), 0);
    std::vector<pid_t> readers;
    for (uint32_t r = 0; r < 3; ++r) readers.push_back(Spawn([&, r] { return SignedReader(path_, r == 2, r + 1); }));
    pid_t writer = Spawn([&] { return SignedWriter(path_, 2000); });
    ChildGuard guards[4] = {{writer}, {readers[0]}, {readers[1]}, {readers[2]}};
    EXPECT_EQ(Wait(writer), 0);
    guards[0].pid = 0;
    if (access(DoneFile(path_).c_str(), F_OK) != 0) SayDone(path_, -1);
    for (uint32_t r = 0; r < 3; ++r) {
        EXPECT_EQ(Wait(readers[r]), 0) << "reader " << r + 1;
        guards[r + 1].pid = 0;
    }
    EXPECT_EQ(LockWord(0) | LockWord(1), 0);
    EXPECT_EQ(TblCheckFile(path_, nullptr), "");
}

// A reader stopped in the middle of its read holds nothing: a writer's
// change goes through at once, and the reader, continued, throws away what
// it read before the change and answers from the changed table.
TEST_F(TblMultiProcess, StoppedReaderNeverBlocksWriter) {
    uint16_t quick[8] = {1, 2, 1, 5, 1, 5, 0, 0};
    tblSetPause(quick);
    TblDef def = SignedDef();
    ASSERT_EQ(tblCreate(&def, path_.c_str(), nullptr, &st_), 0);
    TblHandle& h = NewHandle();
    ASSERT_EQ(tblOpen(&h, path_.c_str(), nullptr, &st_), 0);
    for (uint32_t n = 0; n < 500; ++n) {
        Signed r(n, 1);
        ASSERT_EQ(tblInsert(&h, r.b, &st_), 0);
    }
    // The reader finds the entry of 123 in its cached key page and stops at
    // the one read left, the record's; meanwhile the writer deletes 123, and
    // the last record of its data page moves into its slot.
    pid_t child = Spawn([&] {
        TblStatus st{};
        TblHandle c{};
        if (tblStart(&st) || tblOpen(&c, path_.c_str(), nullptr, &st)) return 2;
        Signed got, warm(400, 0), key(123, 0);
        if (tblGetEq(&c, got.b, warm.b, 0, &st) != 0) return 3;
        const Signed before = got;
        quor::platform::TestFaultStopAt(quor::platform::kFaultRead, 1);
        const int32_t rc = tblGetEq(&c, got.b, key.b, 0, &st);
        if (rc != 6) return 10 + rc;
        // The discarded try read the moved record; the caller's buffer and
        // the current record stay as the warm-up left them.
        if (std::memcmp(got.b, before.b, kSignedLen) != 0) return 5;
        if (tblGetNext(&c, got.b, &st) != 0 || got.number() != 401) return 6;
        return 0;
    });
    ChildGuard guard{child};
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, child, &info, WSTOPPED), 0);
    EXPECT_EQ(LockWord(0), 0) << "the stopped reader holds no share";
    Signed got, key(123, 0);
    ASSERT_EQ(tblGetEq(&h, got.b, key.b, 0, &st_), 0);
    EXPECT_EQ(tblDelete(&h, &st_), 0);
    kill(child, SIGCONT);
    EXPECT_EQ(Wait(child), 0);
    guard.pid = 0;
}

// A reader stopped in the middle of a step of its scan, at its one read
// of the record it steps to, while a writer deletes that record: continued,
// it throws away what it read and steps from its key value in the changed
// table; when nothing is left there, the buffer and the handle stay on the
// record the step started from.
TEST_F(TblMultiProcess, StoppedScanStepThrowsAwayItsTry) {
    struct Case {
        uint32_t from;
        uint32_t deleted;
        int32_t direction;
        int32_t rc;
        uint32_t lands;   // the record the buffer then holds
    };
    const Case cases[] = {{122, 123, +1, 0, 124}, {124, 123, -1, 0, 122}, {498, 499, +1, 6, 498}};
    uint16_t quick[8] = {1, 2, 1, 5, 1, 5, 0, 0};
    tblSetPause(quick);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        TblDef def = SignedDef();
        tblErase(path_.c_str());
        ASSERT_EQ(tblCreate(&def, path_.c_str(), nullptr, &st_), 0);
        TblHandle& h = NewHandle();
        ASSERT_EQ(tblOpen(&h, path_.c_str(), nullptr, &st_), 0);
        for (uint32_t n = 0; n < 500; ++n) {
            Signed r(n, 1);
            ASSERT_EQ(tblInsert(&h, r.b, &st_), 0);
        }
        pid_t child = Spawn([&] {
            TblStatus st{};
            TblHandle r{};
            if (tblStart(&st) || tblOpen(&r, path_.c_str(), nullptr, &st)) return 2;
            Signed got, from(c.from, 0);
            if (tblGetEq(&r, got.b, from.b, 0, &st) != 0) return 3;
            quor::platform::TestFaultStopAt(quor::platform::kFaultRead, 1);
            const int32_t rc = c.direction > 0 ? tblGetNext(&r, got.b, &st) : tblGetPrev(&r, got.b, &st);
            if (rc != c.rc) return 10 + rc;
            if (!got.Genuine() || got.number() != c.lands) return 4;
            if (rc != 0 && (tblGetPrev(&r, got.b, &st) != 0 || got.number() != c.from - 1)) return 5;
            return 0;
        });
        ChildGuard guard{child};
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, child, &info, WSTOPPED), 0);
        Signed got, key(c.deleted, 0);
        ASSERT_EQ(tblGetEq(&h, got.b, key.b, 0, &st_), 0);
        EXPECT_EQ(tblDelete(&h, &st_), 0);
        kill(child, SIGCONT);
        EXPECT_EQ(Wait(child), 0);
        guard.pid = 0;
        tblClose(&h, &st_);
    }
}

}  // namespace
}  // namespace quor::test
