// The day's log when several processes meet it first at once: eight
// processes open a key directory whose day has no log yet, or cross
// midnight together with open contexts; every open and every switch
// succeeds and the one log holds every record, whole. A log left empty or
// half made by a crash is built again; one that holds records is not. A
// process killed in the middle of an append leaves a log that the next
// open repairs and goes on with.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "quor_settings.h"
#include "support/key_dir.h"
#include "support/planted.h"
#include "support/tbl_files.h"

namespace {

using namespace quor;
using quor::test::Day;
using quor::test::TestClock;

constexpr int kProcesses = 8;

const uint8_t* LogKey() { return reinterpret_cast<const uint8_t*>(settings::kLogFileKey); }

// A key directory without tables: the log is all an open makes.
class SharedLog : public ::testing::Test {
protected:
    void SetUp() override { net = std::make_unique<authority::Network>(dir.path(), setup); }

    std::string LogPath(uint16_t day) const { return test::DailyLogPath(dir.path(), "AB", "7 1 ", day); }

    // Opens a context without tables for the clock's day.
    int32_t Open(QuorContext* ctx) const {
        *ctx = QuorContext{};
        ctx->noDatabases = 1;
        return QuorOpen(net->ConfigPath().c_str(), dir.path().c_str(), ctx);
    }

    // Runs `body` in kProcesses children released together (a pipe closed
    // at once); each child's exit status is body's result.
    template <class Body>
    std::vector<int> AtOnce(Body body) {
        int go[2], ready[2];
        EXPECT_EQ(pipe(go), 0);
        EXPECT_EQ(pipe(ready), 0);
        std::vector<pid_t> children;
        std::fflush(nullptr);
        for (int w = 0; w < kProcesses; ++w) {
            const pid_t pid = fork();
            if (pid == 0) {
                close(go[1]);
                close(ready[0]);
                static std::vector<uint8_t> buffer(64 * 1024);
                if (QuorSetBuf(buffer.data(), static_cast<uint32_t>(buffer.size())) != 0) _exit(90);
                _exit(body(w, [&] {
                    char c = 0;
                    if (write(ready[1], "r", 1) != 1) return false;
                    return read(go[0], &c, 1) == 0;   // end of file: everybody goes
                }));
            }
            children.push_back(pid);
        }
        close(go[0]);
        close(ready[1]);
        char c;
        for (int w = 0; w < kProcesses; ++w) EXPECT_EQ(read(ready[0], &c, 1), 1);
        close(go[1]);
        close(ready[0]);
        std::vector<int> results;
        for (pid_t pid : children) {
            int status = 0;
            EXPECT_EQ(waitpid(pid, &status, 0), pid);
            results.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        return results;
    }

    // The log holds one record of `event` from each process, every digest
    // holds and the table checks clean.
    void ExpectWholeLog(uint16_t day, uint16_t event, const std::string& what) {
        const std::string path = LogPath(day);
        EXPECT_EQ(test::TblCheckFile(path, LogKey()), "") << what;
        std::set<uint32_t> from;
        for (const LogRecord& r : test::ReadLog(path)) {
            EXPECT_TRUE(test::DigestHolds(r)) << what;
            if (r.event == event) from.insert(r.number1);
        }
        EXPECT_EQ(from.size(), static_cast<size_t>(kProcesses)) << what;
    }

    TestClock clock{1, 2, 2026};
    test::ScratchDir dir;
    authority::NetworkSetup setup;
    std::unique_ptr<authority::Network> net;
};

// One signature record from process w (number1 = w + 1).
int32_t WriteOne(QuorContext* ctx, int w) {
    SignBlock b{};
    b.signerCertNo = static_cast<uint32_t>(w + 1);
    return ProtWrite(reinterpret_cast<const uint8_t*>("AB000001"), &b, "first", ctx);
}

TEST_F(SharedLog, EightFirstOpensOfADayAllSucceed) {
    for (int trial = 0; trial < 12; ++trial) {
        const int day = 1 + trial;
        clock.Set(day, 3, 2026);
        frame::Module().logDate = 0;
        const auto results = AtOnce([&](int w, auto wait) {
            QuorContext ctx;
            if (!wait()) return 91;
            if (Open(&ctx) != 0) return 1;
            if (WriteOne(&ctx, w) != 0) return 2;
            return QuorClose(&ctx) == 0 ? 0 : 3;
        });
        for (int w = 0; w < kProcesses; ++w) EXPECT_EQ(results[w], 0) << "trial " << trial << ", process " << w;
        ExpectWholeLog(Day(day, 3, 2026), 6, "trial " + std::to_string(trial));
        ASSERT_FALSE(HasFailure());
    }
}

// Contexts open on the last minute of a day, each with a key that stays
// valid, make their first call of the new day together: every context moves
// to the new day's log and writes its record there.
TEST_F(SharedLog, EightContextsCrossMidnightTogether) {
    for (int trial = 0; trial < 8; ++trial) {
        const int day = 10 + trial;
        const auto results = AtOnce([&](int w, auto wait) {
            test::TestClock own(day, 3, 2026, 23);
            own.Set(day, 3, 2026, 23, 59);
            QuorContext ctx;
            if (Open(&ctx) != 0) return 1;
            LoadedKey& k = ctx.loadedKeys[0];
            std::memcpy(k.keyName, "AB000001", 8);
            k.validFrom = Day(1, 1, 2026);
            k.validTo = Day(31, 12, 2026);
            k.certNo = static_cast<uint32_t>(w + 1);
            ctx.authorityFrom = Day(1, 1, 2020);
            ctx.authorityTo = frame::kOpenEnd;
            if (!wait()) return 91;
            own.Set(day + 1, 3, 2026, 0, 0);
            if (WriteOne(&ctx, w) != 0) return 2;   // no context check: still the old day's log
            if (QuorDelSecKey(k.keyName, &ctx) != 0) return 3;
            return QuorClose(&ctx) == 0 ? 0 : 4;
        });
        for (int w = 0; w < kProcesses; ++w) EXPECT_EQ(results[w], 0) << "trial " << trial << ", process " << w;
        ExpectWholeLog(Day(day, 3, 2026), 6, "old day, trial " + std::to_string(trial));
        const auto next = test::ReadLog(LogPath(Day(day + 1, 3, 2026)));
        EXPECT_EQ(next.size(), static_cast<size_t>(kProcesses)) << "trial " << trial;
        for (const LogRecord& r : next) EXPECT_EQ(r.event, 2);
        EXPECT_EQ(test::TblCheckFile(LogPath(Day(day + 1, 3, 2026)), LogKey()), "");
        ASSERT_FALSE(HasFailure());
    }
}

// Every name the day's new log could be built under when the temporary's
// tail was a count, planted by someone who can write the key directory
// (links and files): the first open of the day still makes the log, and
// none of the planted names is touched.
TEST_F(SharedLog, PlantedNamesDoNotKeepTheDaysLogFromBeingMade) {
    test::ScratchDir elsewhere;
    const std::string victim = elsewhere.File("victim");
    std::ofstream(victim) << "outside";
    const std::string path = LogPath(Day(1, 2, 2026));
    const test::CountedNames planted(path, victim);
    ASSERT_TRUE(planted.Plant());
    QuorContext ctx;
    EXPECT_EQ(Open(&ctx), 0);
    EXPECT_EQ(WriteOne(&ctx, 0), 0);
    EXPECT_EQ(QuorClose(&ctx), 0);
    EXPECT_TRUE(planted.RemoveIntact());
    EXPECT_EQ(test::ReadLog(path).size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(victim), 7u);
}

// Files a crash may leave under the day's name: those that hold no record
// are built again at the next open; one with records, or another file, is
// never touched.
TEST_F(SharedLog, EmptyOrHalfMadeLogIsBuiltAgain) {
    const std::string path = LogPath(Day(1, 2, 2026));
    auto header = [&] {
        // The header of a fresh log, as a crash after its first write leaves it.
        QuorContext ctx;
        EXPECT_EQ(Open(&ctx), 0);
        EXPECT_EQ(QuorClose(&ctx), 0);
        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes(4096);
        in.read(bytes.data(), 4096);
        return bytes;
    }();
    struct Case {
        const char* name;
        std::vector<char> bytes;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"header cut short", std::vector<char>(header.begin(), header.begin() + 100)},
        {"header without its page", header},
        {"zeros", std::vector<char>(8192, 0)},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path);
        std::ofstream(path, std::ios::binary).write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
        QuorContext ctx;
        ASSERT_EQ(Open(&ctx), 0) << c.name;
        EXPECT_EQ(WriteOne(&ctx, 0), 0) << c.name;
        EXPECT_EQ(QuorClose(&ctx), 0) << c.name;
        EXPECT_EQ(test::ReadLog(path).size(), 1u) << c.name;
        EXPECT_EQ(test::TblCheckFile(path, LogKey()), "") << c.name;
        EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << c.name;
    }

    // A log with a record whose size no longer fits its header, and a file
    // that is no table: both refused, both left byte for byte.
    std::vector<char> grown;
    {
        std::ifstream in(path, std::ios::binary);
        grown.assign(std::istreambuf_iterator<char>(in), {});
    }
    grown.resize(grown.size() + 4096, 'x');
    const std::vector<std::vector<char>> kept = {grown, std::vector<char>(5000, 'q')};
    for (const auto& bytes : kept) {
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        QuorContext ctx;
        EXPECT_EQ(Open(&ctx), QUOR_E_LOG_OPEN);
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::vector<char>(std::istreambuf_iterator<char>(in), {}), bytes);
    }
}

// A process stopped at a write of its append (the record, its page, the
// header with the lock release) and killed there: the next open meets the
// dead writer's flag, repairs the log and writes on; every acknowledged
// record is there and the log checks clean.
TEST_F(SharedLog, LogOfAWriterKilledMidAppendIsRepairedAtTheNextOpen) {
    const uint16_t quick[8] = {2, 2, 0, 5, 2, 5, 0, 0};
    const uint16_t defaults[8] = {2, 2, 5, 20, 5, 20, 0, 0};
    tblSetPause(quick);
    const std::string path = LogPath(Day(1, 2, 2026));
    size_t acknowledged = 0;
    for (uint32_t write : {2u, 3u, 4u}) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            static std::vector<uint8_t> buffer(64 * 1024);
            QuorContext ctx;
            if (QuorSetBuf(buffer.data(), static_cast<uint32_t>(buffer.size())) != 0 || Open(&ctx) != 0) _exit(1);
            for (int i = 0; i < 3; ++i) {
                if (WriteOne(&ctx, i) != 0) _exit(2);
            }
            platform::TestFaultStopAt(platform::kFaultWrite, write);
            WriteOne(&ctx, 9);
            _exit(3);
        }
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, pid, &info, WSTOPPED | WEXITED), 0);
        ASSERT_EQ(info.si_code, CLD_STOPPED) << "write " << write;
        kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
        acknowledged += 3;

        QuorContext ctx;
        ASSERT_EQ(Open(&ctx), 0) << "write " << write;
        EXPECT_EQ(WriteOne(&ctx, 0), 0);
        ++acknowledged;
        EXPECT_EQ(QuorClose(&ctx), 0);
        EXPECT_EQ(test::TblCheckFile(path, LogKey()), "") << "write " << write;
        const auto log = test::ReadLog(path);
        size_t interrupted = 0;
        for (const LogRecord& r : log) interrupted += r.number1 == 10;
        EXPECT_EQ(log.size(), acknowledged + interrupted) << "write " << write;
        acknowledged += interrupted;
    }
    tblSetPause(defaults);
}

}  // namespace
