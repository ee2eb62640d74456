// A complete key directory for one test, in a scratch folder: configuration,
// CRT.TBL and SKA.TBL, a root, the network's authority and users, built by
// the authority library; a test clock; and the small helpers that read an
// operations log back.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "authority/authority.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "quor32_text.h"
#include "support/scratch_dir.h"
#include "quor_settings.h"
#include "tbl/tbl.h"

namespace quor::test {

inline uint16_t Day(int d, int m, int y) { return frame::PackDate(d, m, y); }

// Fixes the local time while it lives. The module-wide log date is reset
// too, so the next open names its log after the fixed day.
class TestClock {
public:
    TestClock(int d, int m, int y, int hour = 12) {
        Set(d, m, y, hour);
        frame::Module().logDate = 0;
    }
    ~TestClock() { platform::TestSetLocalTime(nullptr); }
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;
    void Set(int d, int m, int y, int hour = 12, int minute = 0) {
        platform::DateTime t{static_cast<uint16_t>(y), static_cast<uint16_t>(m), static_cast<uint16_t>(d),
                             static_cast<uint16_t>(hour), static_cast<uint16_t>(minute), 0, 0};
        platform::TestSetLocalTime(&t);
    }
};

// Root (RT), network authority (AB) and two users, all valid around `year`:
// the root and the authority open-ended, the users for three years.
struct KeyDirectory {
    explicit KeyDirectory(int year, authority::NetworkSetup setup = {})
        : net(dir.path(), setup),
          root(net.Root(Day(1, 1, year - 5), frame::kOpenEnd)),
          ca(net.NetworkAuthority(root, Day(1, 1, year - 3), frame::kOpenEnd)),
          alice(net.User("AB000001", ca, Day(1, 1, year - 1), Day(31, 12, year + 1))),
          bob(net.User("AB000002", ca, Day(1, 1, year - 1), Day(31, 12, year + 1))) {}

    std::string Config() const { return net.ConfigPath(); }
    const char* Path() const { return dir.path().c_str(); }

    ScratchDir dir;
    authority::Network net;
    authority::Issued root, ca, alice, bob;
};

// Every record of one log file, read through the engine.
inline std::vector<LogRecord> ReadLog(const std::string& path) {
    std::vector<LogRecord> out;
    TblStatus st{};
    TblHandle h{};
    if (tbl::TblStart(&st) != 0) return out;
    const auto* key = reinterpret_cast<const uint8_t*>(settings::kLogFileKey);
    if (tbl::TblOpen(&h, path.c_str(), key, &st) == 0) {
        LogRecord r;
        for (int32_t s = tbl::TblGetEnd(&h, &r, tbl::kPhysical, false, &st); s == 0;
             s = tbl::TblGetStep(&h, &r, +1, &st)) {
            out.push_back(r);
        }
        tbl::TblClose(&h, &st);
    }
    tbl::TblStop(&st);
    return out;
}

inline bool DigestHolds(const LogRecord& r) {
    uint8_t d[16];
    frame::LogRecordDigest(d, r);
    return std::memcmp(d, r.digest, 16) == 0;
}

inline std::string DailyLogPath(const std::string& dir, const char* net, const char* station, uint16_t date) {
    char name[13] = {};
    quor32_log_name_daily(name, reinterpret_cast<const uint8_t*>(net), reinterpret_cast<const uint8_t*>(station), date);
    return dir + "/" + name;
}

}  // namespace quor::test
