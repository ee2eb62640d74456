// Writers that die in the middle of a change while others keep writing:
// survivor processes insert, update and delete their own records all along,
// and one writer after another is stopped at a write inside its change (the
// record, a page, the live header) and killed there, with no repair from
// outside in between. Every call of a survivor succeeds (or is busy and
// tried again); afterwards the table checks clean as it stands, and every
// acknowledged change is there, the killed writers' interrupted changes in
// one of their two states. Each process reports its completed calls
// through shared memory.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <random>

#include "platform/platform.h"
#include "reindex_fixture.h"

namespace quor::test {
namespace {

struct Shared {
    volatile uint32_t stop;
    Journal survivors[3];
    Journal victim;
};

// Short stale time, so that the rounds follow each other quickly.
constexpr uint16_t kQuick[8] = {2, 2, 0, 5, 2, 5, 0, 0};
constexpr uint16_t kDefaults[8] = {2, 2, 5, 20, 5, 20, 0, 0};

// Calls op until it is no longer busy (18), for at most 20 seconds.
template <class Call>
int32_t UntilNotBusy(Call call) {
    const time_t end = time(nullptr) + 20;
    int32_t rc = call();
    while (rc == TBL_E_TIMEOUT && time(nullptr) < end) {
        usleep(5000);
        rc = call();
    }
    return rc;
}

// The shared journals; at the end (an early one too) any survivor still
// running is stopped and reaped before they go.
struct SharedGuard {
    Shared* shared;
    std::vector<pid_t>* pids;
    ~SharedGuard() {
        shared->stop = 1;
        for (pid_t pid : *pids) {
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        munmap(shared, sizeof *shared);
    }
};

// One writer on ids base, base + 1, ...: random inserts, updates and
// deletes of its own records until told to stop. A victim arms the stop
// at a write of one change in four.
[[noreturn]] void Writer(const std::string& path, uint32_t base, uint32_t seed, bool victim,
                         Journal* journal, volatile uint32_t* stop) {
    static uint8_t cache[65536];
    TblStatus st{};
    if (tblSetBuf(cache, sizeof cache) != 0 || tblStart(&st) != 0) _exit(2);
    TblHandle h;
    if (UntilNotBusy([&] { return tblOpen(&h, path.c_str(), kReindexFileKey, &st); }) != 0) _exit(2);
    std::mt19937 rng(seed);
    std::vector<uint32_t> ids;
    uint32_t next = base;
    while (*stop == 0 && journal->done < kMaxOps) {
        const uint32_t dice = rng() % 10;
        Op op{kInsert, next, 0};
        size_t at = 0;
        if (!ids.empty() && dice >= 4) {
            at = rng() % ids.size();
            op = Op{dice < 8 ? kUpdate : kDelete, ids[at], rng() % 1000};
        }
        journal->intent = op;
        __sync_synchronize();
        journal->inFlight = 1;
        const Record r = MakeRecord(op.id, op.variant);
        int32_t rc = 0;
        if (op.kind != kInsert) rc = UntilNotBusy([&] { return tblGetEq(&h, nullptr, &op.id, 0, &st); });
        if (rc == 0) {
            if (victim && rng() % 4 == 0) platform::TestFaultStopAt(platform::kFaultWrite, 2 + rng() % 8);
            rc = UntilNotBusy([&] {
                if (op.kind == kInsert) return tblInsert(&h, r.data(), &st);
                return op.kind == kUpdate ? tblUpdate(&h, r.data(), &st) : tblDelete(&h, &st);
            });
            platform::TestFaultDisarm();
        }
        if (rc != 0) {
            journal->failure = rc;
            _exit(3);
        }
        if (op.kind == kInsert) {
            ids.push_back(next++);
        } else if (op.kind == kDelete) {
            ids[at] = ids.back();
            ids.pop_back();
        }
        journal->log[journal->done] = op;
        __sync_synchronize();
        journal->done = journal->done + 1;
        __sync_synchronize();
        journal->inFlight = 0;
    }
    tblStop(&st);
    _exit(0);
}

class DeadWriters : public TableTest {
protected:
    void TearDown() override {
        tblSetPause(kDefaults);
        TableTest::TearDown();
    }
};

TEST_F(DeadWriters, SurvivorsNeverLoseOrChangeAnAcknowledgedRecord) {
    Build(300);
    tblSetPause(kQuick);   // the children take the settings with them
    auto* shared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    std::memset(shared, 0, sizeof *shared);

    std::fflush(nullptr);
    std::vector<pid_t> survivors;
    for (uint32_t w = 0; w < 3; ++w) {
        const pid_t pid = fork();
        if (pid == 0) Writer(path_, (w + 1) * 1000000, 77 + w, false, &shared->survivors[w], &shared->stop);
        survivors.push_back(pid);
    }
    SharedGuard guard{shared, &survivors};

    // One victim at a time, each stopped inside one of its changes and killed.
    std::mt19937 rng(20261226);
    std::vector<Op> interrupted;   // changes of killed writers, in either state
    constexpr int kRounds = 16;
    int kills = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::memset(&shared->victim, 0, sizeof shared->victim);
        const pid_t pid = fork();
        if (pid == 0) Writer(path_, (100 + round) * 1000000, rng(), true, &shared->victim, &shared->stop);
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, pid, &info, WSTOPPED | WEXITED), 0);
        if (info.si_code == CLD_STOPPED) {
            kill(pid, SIGKILL);
            ++kills;
        }
        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
        ASSERT_EQ(shared->victim.failure, 0) << "round " << round;
        for (uint32_t i = 0; i < shared->victim.done; ++i) Apply(expected_, shared->victim.log[i]);
        if (shared->victim.inFlight != 0) interrupted.push_back(shared->victim.intent);
    }
    shared->stop = 1;
    std::vector<pid_t> ended;
    std::swap(ended, survivors);
    for (uint32_t w = 0; w < 3; ++w) {
        int status = 0;
        ASSERT_EQ(waitpid(ended[w], &status, 0), ended[w]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "survivor " << w << " ended with " << status << ", code " << shared->survivors[w].failure
            << " during op " << shared->survivors[w].intent.kind;
        for (uint32_t i = 0; i < shared->survivors[w].done; ++i) Apply(expected_, shared->survivors[w].log[i]);
    }
    EXPECT_EQ(kills, kRounds);

    // The table as the survivors left it, once the last dead writer's flag
    // has been dealt with by an ordinary call: consistent without a repair
    // from outside, and holding every acknowledged change.
    {
        TblHandle h;
        ASSERT_EQ(UntilNotBusy([&] { return tblOpen(&h, path_.c_str(), kReindexFileKey, &st_); }), 0);
        tblClose(&h, &st_);
    }
    EXPECT_EQ(Check(), "");
    Contents actual = Read();
    for (const Op& op : interrupted) {
        const auto it = actual.find(op.id);
        const auto was = expected_.find(op.id);
        if (it == actual.end()) {
            EXPECT_TRUE(op.kind != kUpdate) << "record " << op.id << " lost by its interrupted update";
            expected_.erase(op.id);
            continue;
        }
        const bool before = was != expected_.end() && was->second == it->second;
        const bool after = op.kind != kDelete && it->second == MakeRecord(op.id, op.variant);
        EXPECT_TRUE(before || after) << "record " << op.id << " garbled";
        expected_[op.id] = it->second;
    }
    EXPECT_EQ(actual.size(), expected_.size());
    EXPECT_TRUE(actual == expected_) << "an acknowledged record is lost or changed";
    ExpectSearchable(expected_);

    // A repair from outside finds nothing more to do with the records.
    int32_t rc = Reindex(0, nullptr);
    for (int run = 0; run < 4 && rc == TBL_E_DUPLICATE; ++run) rc = Reindex(0, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(Read() == expected_);
}

// A delete killed after it moved its page's last record into the freed
// slot and before it lowered the page's count. Where no unique key tells
// the moved record from its copy (no keys, or keys that allow duplicates),
// the repair after the dead writer must still not leave it twice.
struct KilledDeleteCase {
    const char* name;
    TblDef def;
    uint32_t stopAt;   // the write the writer is stopped before
};

class KilledDelete : public DeadWriters, public ::testing::WithParamInterface<KilledDeleteCase> {};

TEST_P(KilledDelete, MovedRecordIsNotLeftTwice) {
    const KilledDeleteCase& c = GetParam();
    ASSERT_EQ(tblCreate(&c.def, path_.c_str(), kReindexFileKey, &st_), 0);
    {
        TblHandle h;
        ASSERT_EQ(tblOpen(&h, path_.c_str(), kReindexFileKey, &st_), 0);
        for (uint32_t id = 0; id < 6; ++id) ASSERT_EQ(tblInsert(&h, MakeRecord(id).data(), &st_), 0);
        tblClose(&h, &st_);
    }
    tblSetPause(kQuick);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        static uint8_t cache[65536];
        TblStatus st{};
        TblHandle h;
        uint8_t r[40];
        if (tblSetBuf(cache, sizeof cache) != 0 || tblStart(&st) != 0 ||
            tblOpen(&h, path_.c_str(), kReindexFileKey, &st) != 0)
            _exit(2);
        int32_t rc = tblGetFst(&h, r, -1, &st);
        while (rc == 0 && RecordId(r) != 1) rc = tblGetNext(&h, r, &st);
        if (rc != 0) _exit(3);
        platform::TestFaultStopAt(platform::kFaultWrite, c.stopAt);
        tblDelete(&h, &st);
        _exit(4);
    }
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, pid, &info, WSTOPPED | WEXITED), 0);
    ASSERT_EQ(info.si_code, CLD_STOPPED);
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);

    TblHandle h;
    ASSERT_EQ(UntilNotBusy([&] { return tblOpen(&h, path_.c_str(), kReindexFileKey, &st_); }), 0);
    std::map<uint32_t, int> seen;
    uint8_t r[40];
    for (int32_t rc = tblGetFst(&h, r, -1, &st_); rc == 0; rc = tblGetNext(&h, r, &st_)) {
        ++seen[RecordId(r)];
        EXPECT_TRUE(Record(r, r + 40) == MakeRecord(RecordId(r))) << c.name;
    }
    EXPECT_EQ(tblNumRec(&h, &st_), static_cast<int32_t>(seen.size())) << c.name;
    tblClose(&h, &st_);
    for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << c.name << ": record " << id;
    for (uint32_t id : {0u, 2u, 3u, 4u, 5u}) EXPECT_EQ(seen.count(id), 1u) << c.name << ": record " << id;
    EXPECT_EQ(Check(), "") << c.name;
}

TblDef NoKeys() {
    TblDef d{};
    d.recordLength = 40;
    return d;
}

TblDef DuplicatesOnly() {
    TblDef d = NoKeys();
    d.keyCount = 1;
    d.keys[0] = TblKeyDef{1, 1, {{4, 12, 0}}};
    return d;
}

// Writes of the delete: 1 sets the flag, 2 moves the record, then the
// pages (and the key page), then the header with the release.
INSTANTIATE_TEST_SUITE_P(Cases, KilledDelete,
                         ::testing::Values(KilledDeleteCase{"no keys, page unwritten", NoKeys(), 3},
                                           KilledDeleteCase{"no keys, header unwritten", NoKeys(), 4},
                                           KilledDeleteCase{"duplicates key, pages unwritten", DuplicatesOnly(), 3},
                                           KilledDeleteCase{"duplicates key, one page unwritten", DuplicatesOnly(), 4}),
                         [](const ::testing::TestParamInfo<KilledDeleteCase>& i) {
                             std::string n = i.param.name;
                             for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

}  // namespace
}  // namespace quor::test
