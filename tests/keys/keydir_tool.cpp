// keydir_tool: the Linux side of the test that takes a key directory to the
// Windows module and back.
//   keydir_tool make DIR     builds a key directory valid today in DIR
//                            (config QUOR.CFG, CRT.TBL, SKA.TBL; root,
//                            network authority, two users)
//   keydir_tool verify DIR N checks that today's log in DIR holds at least
//                            N records and that every digest holds
// Prints "N passed, N failed" and exits non-zero on any failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "authority/authority.h"
#include "support/key_dir.h"

namespace {

using namespace quor;

int passed = 0, failed = 0;

void Check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    ++(ok ? passed : failed);
}

uint16_t YearsFrom(uint16_t today, int years) {
    return static_cast<uint16_t>(today + years * 512);   // the year lives in bits 9..15
}

void Make(const std::string& dir) {
    authority::Network net(dir);
    const uint16_t today = frame::TodayPacked();
    const auto root = net.Root(YearsFrom(today, -5), frame::kOpenEnd);
    const auto ca = net.NetworkAuthority(root, YearsFrom(today, -3), frame::kOpenEnd);
    net.User("AB000001", ca, YearsFrom(today, -1), YearsFrom(today, 1));
    net.User("AB000002", ca, YearsFrom(today, -1), YearsFrom(today, 1));
    Check(net.status() == 0, "key directory written in " + dir);
}

void Verify(const std::string& dir, size_t atLeast) {
    const auto log = test::ReadLog(test::DailyLogPath(dir, "AB", "7 1 ", frame::TodayPacked()));
    Check(log.size() >= atLeast, "today's log holds " + std::to_string(log.size()) + " records");
    size_t holding = 0;
    for (const LogRecord& r : log) holding += test::DigestHolds(r) ? 1 : 0;
    Check(holding == log.size(), "every record's digest holds");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: keydir_tool make DIR | verify DIR N\n");
        return 2;
    }
    const std::string command = argv[1], dir = argv[2];
    if (command == "make") {
        Make(dir);
    } else if (command == "verify" && argc > 3) {
        static std::vector<uint8_t> buffer(256 * 1024);
        QuorSetBuf(buffer.data(), static_cast<uint32_t>(buffer.size()));
        Verify(dir, static_cast<size_t>(std::atoi(argv[3])));
    } else {
        std::fprintf(stderr, "unknown command\n");
        return 2;
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
