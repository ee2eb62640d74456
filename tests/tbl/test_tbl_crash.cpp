// Crash suite: a child process inserts, updates and deletes records at
// random and is killed (SIGKILL) at a random moment, over and over. After
// each kill tblReindex repairs the file, the structure checker passes, and
// every change whose call had returned 0 is there, except for the one record
// the killed call was changing. The child reports its completed calls
// through shared memory. The repair is a full rebuild; verify mode is run
// on a copy beside it, and how often it leaves damage is reported.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <chrono>
#include <iostream>
#include <random>

#include "reindex_fixture.h"

namespace quor::test {
namespace {

// The child: its own engine, random changes until it is killed.
[[noreturn]] void Worker(const std::string& path, Contents model, uint32_t nextId, uint32_t seed,
                         Journal* journal) {
    static uint8_t cache[32768];
    TblStatus st{};
    if (tblSetBuf(cache, sizeof cache) != 0 || tblStart(&st) != 0) _exit(2);
    TblHandle h;
    if (tblOpen(&h, path.c_str(), kReindexFileKey, &st) != 0) _exit(2);
    std::mt19937 rng(seed);
    std::vector<uint32_t> ids;
    for (const auto& entry : model) ids.push_back(entry.first);
    while (journal->done < kMaxOps) {
        Op op{};
        const uint32_t dice = rng() % 10;
        if (ids.empty() || dice < 4) {
            op = Op{kInsert, nextId++, 0};
        } else {
            const size_t at = rng() % ids.size();
            op = Op{dice < 8 ? kUpdate : kDelete, ids[at], rng() % 1000};
            if (op.kind == kDelete) {
                ids[at] = ids.back();
                ids.pop_back();
            }
        }
        journal->intent = op;
        __sync_synchronize();
        journal->inFlight = 1;
        int32_t rc = 0;
        const Record r = MakeRecord(op.id, op.variant);
        if (op.kind == kInsert) {
            rc = tblInsert(&h, r.data(), &st);
            ids.push_back(op.id);
        } else {
            rc = tblGetEq(&h, nullptr, &op.id, 0, &st);
            if (rc == 0) rc = op.kind == kUpdate ? tblUpdate(&h, r.data(), &st) : tblDelete(&h, &st);
        }
        if (rc != 0) {
            journal->failure = rc;   // the parent sees the intent still in flight
            _exit(3);
        }
        journal->log[journal->done] = op;
        __sync_synchronize();
        journal->done = journal->done + 1;
        __sync_synchronize();
        journal->inFlight = 0;
    }
    _exit(0);
}

class CrashTest : public TableTest {};

TEST_F(CrashTest, KilledWriterIsRepairedWithEveryCompletedChange) {
    Build(300);
    auto* journal = static_cast<Journal*>(
        mmap(nullptr, sizeof(Journal), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(journal, MAP_FAILED);

    std::mt19937 rng(20240518);
    uint32_t nextId = 100000;
    int survived = 0;
    int needed5 = 0;
    int verifyLeftDamage = 0;
    const int kKills = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kKills; ++round) {
        std::memset(journal, 0, sizeof(Journal));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) Worker(path_, expected_, nextId, rng(), journal);
        usleep(1000 + rng() % 25000);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself (2: no start, 3: a call failed): "
                                         << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ", op "
                                         << journal->intent.kind << ", code " << journal->failure
                                         << ", round " << round;

        // What the parent knows happened.
        for (uint32_t i = 0; i < journal->done; ++i) {
            Apply(expected_, journal->log[i]);
            if (journal->log[i].kind == kInsert) nextId = std::max(nextId, journal->log[i].id + 1);
        }
        const bool inFlight = journal->inFlight != 0;
        const Op intent = journal->intent;
        if (inFlight && intent.kind == kInsert) nextId = std::max(nextId, intent.id + 1);

        // Verify mode checks the lists and the keys' own order, not that each
        // entry still matches its record: an update killed between writing
        // the record and writing its key pages passes it. Count how often a
        // copy repaired that way stays damaged; the repair itself is a full
        // rebuild.
        const std::string copy = path_ + ".verify";
        std::filesystem::copy_file(path_, copy, std::filesystem::copy_options::overwrite_existing);
        int32_t rc = TBL_E_DUPLICATE;
        for (int run = 0; run < 4 && rc == TBL_E_DUPLICATE; ++run) {
            rc = tblReindex(nullptr, copy.c_str(), kReindexFileKey, 1, nullptr, &st_);
        }
        if (rc != 0 || !TblCheckFile(copy, kReindexFileKey).empty()) ++verifyLeftDamage;

        rc = TBL_E_DUPLICATE;
        for (int run = 0; run < 4 && rc == TBL_E_DUPLICATE; ++run) {
            rc = Reindex(0, nullptr);
            if (rc == TBL_E_DUPLICATE) ++needed5;
        }
        ASSERT_EQ(rc, 0) << "round " << round;
        const std::string violation = Check();
        ASSERT_EQ(violation, "") << "round " << round << ", killed during op " << intent.kind;

        Contents actual = Read();
        if (inFlight) {
            // The record the killed call was changing may be in either state.
            const auto it = actual.find(intent.id);
            if (it != actual.end()) {
                const bool before = expected_.count(intent.id) && expected_[intent.id] == it->second;
                const bool after = intent.kind != kDelete && it->second == MakeRecord(intent.id, intent.variant);
                EXPECT_TRUE(before || after) << "round " << round << ": record " << intent.id << " garbled";
                expected_[intent.id] = it->second;
            } else {
                expected_.erase(intent.id);
            }
        }
        ASSERT_EQ(actual, expected_) << "round " << round;
        ++survived;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "crash suite: " << survived << " of " << kKills << " kills survived in " << seconds
              << " s, " << expected_.size() << " records at the end, " << needed5
              << " runs removed a half-moved record (5); verify mode alone left "
              << verifyLeftDamage << " damaged\n";
    RecordProperty("kills_survived", survived);
    munmap(journal, sizeof(Journal));
}

}  // namespace
}  // namespace quor::test
