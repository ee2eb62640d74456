// The key directory the module targets start from, made once per process
// by the authority side in the fuzz build's memory files: a root and a
// network authority with open ends, a correspondent AB000002 and a
// registered user AB000001 whose key file opens with the password "fuzz".
// The targets lay their inputs over valid objects made here (input byte i
// is exclusive-ored into byte i), so that an empty input takes the good
// paths and the mutations start from them.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "authority/authority.h"
#include "frame/frame.h"
#include "fuzz_common.h"
#include "quor32.h"
#include "quor32_text.h"

namespace quor::fuzz {

struct Station {
    std::string dir = "station";   // in memory
    std::string config, keyFile, crtTable, skaTable, dailyLog, keyLog;
    std::unique_ptr<authority::Network> net;
    authority::Issued root, ca, other;
    authority::Registered user;
    authority::Password password = authority::PasswordOf("fuzz");
    // The files as they were once the station was made; Restore puts them
    // back after every run and removes what the run made beside them.
    Snapshot tables;
};

// The lay-over: out = valid with the input exclusive-ored into it.
inline void LayOver(uint8_t* out, const uint8_t* valid, size_t n, const uint8_t* data, size_t size) {
    std::memcpy(out, valid, n);
    for (size_t i = 0; i < size && i < n; ++i) out[i] ^= data[i];
}

// Opens a context on the station and loads the user's key.
inline int32_t OpenStation(const Station& s, QuorContext* ctx, bool loadKey = true) {
    std::memset(ctx, 0, sizeof *ctx);
    int32_t status = QuorOpen(s.config.c_str(), s.dir.c_str(), ctx);
    uint8_t name[8];
    if (status == 0 && loadKey) status = QuorLoadSecKey(s.keyFile.c_str(), s.password.data(), name, ctx);
    return status;
}

// The station, made on the first call (later calls return it). `prepare`
// runs on an open context with the user's key loaded before the tables are
// taken as they stand.
inline Station& MakeStation(void (*prepare)(Station& s, QuorContext* ctx)) {
    static Station* made = nullptr;
    if (made != nullptr) return *made;
    made = new Station;
    Station& s = *made;
    static uint8_t cache[256 * 1024];
    QuorSetBuf(cache, sizeof cache);
    tblSetLocal(1);   // no lock waits on a hostile lock word
    const uint16_t today = frame::TodayPacked();
    s.net = std::make_unique<authority::Network>(s.dir);
    s.root = s.net->Root(static_cast<uint16_t>(today - 5 * 512), frame::kOpenEnd);
    s.ca = s.net->NetworkAuthority(s.root, static_cast<uint16_t>(today - 3 * 512), frame::kOpenEnd);
    s.other = s.net->User("AB000002", s.ca, static_cast<uint16_t>(today - 512), static_cast<uint16_t>(today + 512));
    s.keyFile = s.dir + "/USER.KEY";
    s.user = authority::Register(*s.net, "AB000001", s.ca, s.root, static_cast<uint16_t>(today - 512),
                                 static_cast<uint16_t>(today + 512), s.password, s.keyFile);
    if (s.net->status() != 0) std::abort();
    s.config = s.net->ConfigPath();
    s.crtTable = authority::TablePath(s.dir, "CRT");
    s.skaTable = authority::TablePath(s.dir, "SKA");

    QuorContext ctx;
    if (OpenStation(s, &ctx) != 0) std::abort();
    if (prepare != nullptr) prepare(s, &ctx);
    char daily[13] = {}, perKey[13] = {};
    quor32_log_name_daily(daily, ctx.networkCode, ctx.stationCode, ctx.workDate);
    quor32_log_name_key(perKey, s.user.keyName, ctx.workDate);
    QuorClose(&ctx);
    s.dailyLog = s.dir + "/" + daily;
    s.keyLog = s.dir + "/" + perKey;
    for (const std::string* name : {&s.config, &s.keyFile, &s.crtTable, &s.skaTable, &s.dailyLog, &s.keyLog})
        s.tables.Add(*name);
    for (const std::string& folder : {std::string(), s.dir, s.dir + "/IN", s.dir + "/REQ", s.dir + "/OUT"})
        s.tables.Watch(folder);
    return s;
}

}  // namespace quor::fuzz
