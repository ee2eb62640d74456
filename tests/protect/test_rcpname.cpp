// Outgoing names and their counter file: the tail's layout, a missing and
// a wrapping counter, memory mode, the failures, and several processes
// drawing names at once without ever sharing a number.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protect/protect.h"
#include "station.h"

namespace {

using namespace quor;
using quor::test::Station;

class RcpName : public ::testing::Test {
protected:
    std::string Counter() const { return st.kd.dir.path() + "/RCP.CNT"; }
    void WriteCounter(const std::vector<uint8_t>& bytes) const {
        std::ofstream(Counter(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                         static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<uint8_t> ReadCounter() const {
        std::ifstream in(Counter(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    int32_t Next(char* out, const char* prefix = "OUT\\") {
        return QuorRcpName(out, prefix, Counter().c_str(), &st.ctx);
    }

    Station st{2026};
};

TEST_F(RcpName, TailCarriesCodesAndTheNumberLowDigitFirst) {
    char name[64];
    ASSERT_EQ(Next(name), 0);
    EXPECT_STREQ(name, "OUT\\AB7_1_00.00#") << "a missing counter starts at 0";
    EXPECT_EQ(ReadCounter(), (std::vector<uint8_t>{1, 0}));
    ASSERT_EQ(Next(name, ""), 0);
    EXPECT_STREQ(name, "AB7_1_10.00#");

    struct Case {
        uint16_t number;
        const char* tail;
        uint16_t after;
    } cases[] = {{0x1234, "AB7_1_43.21#", 0x1235}, {0x001F, "AB7_1_F1.00#", 0x0020},
                 {0xFFFF, "AB7_1_FF.FF#", 0x0000}};
    for (const Case& c : cases) {
        WriteCounter({static_cast<uint8_t>(c.number), static_cast<uint8_t>(c.number >> 8)});
        ASSERT_EQ(Next(name, nullptr), 0);
        EXPECT_STREQ(name, c.tail);
        EXPECT_EQ(ReadCounter(), (std::vector<uint8_t>{static_cast<uint8_t>(c.after),
                                                        static_cast<uint8_t>(c.after >> 8)}));
    }
}

TEST_F(RcpName, MemoryModeAndFailures) {
    char name[64];
    uint8_t counter[2] = {0x34, 0x12};
    QuorSetFmode(1, &st.ctx);
    ASSERT_EQ(QuorRcpName(name, "P", reinterpret_cast<const char*>(counter), &st.ctx), 0);
    EXPECT_STREQ(name, "PAB7_1_43.21#");
    EXPECT_EQ(counter[0], 0x35);
    QuorSetFmode(0, &st.ctx);

    WriteCounter({7});
    EXPECT_EQ(Next(name), QUOR_OBJ_COUNTER + QUOR_KIND_READ);
    EXPECT_STREQ(name, "OUT\\") << "the prefix is copied whatever follows";
    EXPECT_EQ(QuorRcpName(name, "X", (st.kd.dir.path() + "/no/such/dir/C").c_str(), &st.ctx),
              QUOR_OBJ_COUNTER + QUOR_KIND_OPEN);

    QuorContext closed{};
    EXPECT_EQ(QuorRcpName(name, "Y", Counter().c_str(), &closed), QUOR_E_NOT_OPEN);
    EXPECT_STREQ(name, "Y");

    // A file of another length is no counter (a key file named by
    // mistake): refused, and not a byte of it changes.
    for (size_t length : {3u, 360u}) {
        const std::vector<uint8_t> other(length, 0xA5);
        WriteCounter(other);
        EXPECT_EQ(Next(name), QUOR_OBJ_COUNTER + QUOR_KIND_CONTENT) << length;
        EXPECT_EQ(ReadCounter(), other) << length;
    }

    // Held by another opener for all of the wait.
    WriteCounter({5, 0});
    platform::FileId held = 0;
    ASSERT_EQ(platform::FileOpen(Counter().c_str(), platform::Access::ReadWrite,
                                 platform::Share::Exclusive, &held),
              platform::OpenError::None);
    EXPECT_EQ(Next(name), QUOR_OBJ_COUNTER + QUOR_KIND_OPEN);
    platform::FileClose(held);
    ASSERT_EQ(Next(name), 0);
    EXPECT_STREQ(name, "OUT\\AB7_1_50.00#");
}

// A caller that holds the counter for a moment longer than a few time
// slices (a slow disk, a busy machine) is waited for.
TEST_F(RcpName, WaitsForAHolderThatLetsGo) {
    WriteCounter({9, 0});
    platform::FileId held = 0;
    ASSERT_EQ(platform::FileOpen(Counter().c_str(), platform::Access::ReadWrite,
                                 platform::Share::Exclusive, &held),
              platform::OpenError::None);
    std::thread holder([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        platform::FileClose(held);
    });
    char name[64];
    EXPECT_EQ(Next(name), 0);
    holder.join();
    EXPECT_STREQ(name, "OUT\\AB7_1_90.00#");
    EXPECT_EQ(ReadCounter(), (std::vector<uint8_t>{10, 0}));
}

// Processes with their own contexts draw names from one counter file at
// once; a name refused because the file stayed busy is asked for again,
// as a host would.
TEST_F(RcpName, ProcessesNeverShareANumber) {
    constexpr int kProcesses = 4, kEach = 150;
    char first[64];
    ASSERT_EQ(Next(first), 0);   // the counter exists before they start
    int pipes[kProcesses][2];
    int go[2];   // closed by the parent once every child is made: all start at once
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        ASSERT_EQ(pipe(pipes[p]), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(pipes[p][0]);
            QuorContext own{};
            if (QuorOpen(st.kd.Config().c_str(), st.kd.Path(), &own) != 0) _exit(2);
            close(go[1]);
            char none;
            if (read(go[0], &none, 1) != 0) _exit(4);
            for (int i = 0; i < kEach; ++i) {
                char name[64];
                int32_t s;
                while ((s = QuorRcpName(name, "", Counter().c_str(), &own)) ==
                       QUOR_OBJ_COUNTER + QUOR_KIND_OPEN) {
                }
                if (s != 0 || write(pipes[p][1], name, protect::kRcpTail) != protect::kRcpTail) _exit(3);
            }
            QuorClose(&own);
            _exit(0);
        }
        close(pipes[p][1]);
        children.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    std::set<std::string> names{first};
    for (int p = 0; p < kProcesses; ++p) {
        char name[protect::kRcpTail];
        while (read(pipes[p][0], name, sizeof name) == static_cast<ssize_t>(sizeof name))
            EXPECT_TRUE(names.insert(std::string(name, sizeof name)).second) << std::string(name, sizeof name);
        close(pipes[p][0]);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(names.size(), size_t{kProcesses * kEach + 1});
    const uint16_t total = kProcesses * kEach + 1;
    EXPECT_EQ(ReadCounter(), (std::vector<uint8_t>{static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8)}));
}

}  // namespace
