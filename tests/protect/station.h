// One station for the document-protection tests: a key directory from the
// authority library, a fixed clock, an open context, and keys put into the
// context's loaded keys the way a key load leaves them (the key, its
// certificate's dates and number, an archive key, the authority dates).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "keys/keys.h"
#include "support/key_dir.h"
#include "support/status_words.h"

namespace quor::test {

struct Station {
    explicit Station(int year, authority::NetworkSetup setup = {})
        : year(year), clock(15, 6, year), kd(year, setup) {
        EXPECT_EQ(kd.net.status(), 0);
        EXPECT_STATUS(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), 0);
    }
    ~Station() { QuorClose(&ctx); }
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Installs the user's key in the entry of its name, else the first free
    // one, as the key load does.
    LoadedKey& Load(const authority::Issued& user, uint8_t archiveSeed = 0xA5) {
        LoadedKey* k = frame::LoadedKeyFind(user.record.keyName, &ctx);
        if (k == nullptr) {
            static const uint8_t kFree[8] = {};
            k = frame::LoadedKeyFind(kFree, &ctx);
        }
        EXPECT_NE(k, nullptr);
        k->validFrom = user.record.validFrom;
        k->validTo = user.record.validTo;
        k->certNo = user.record.certNo;
        std::memcpy(k->keyName, user.record.keyName, 8);
        std::memcpy(k->secretKey, user.key.secret, 32);
        for (int i = 0; i < 32; ++i) k->archiveKey[i] = static_cast<uint8_t>(archiveSeed + 7 * i);
        ctx.authorityFrom = kd.ca.record.validFrom;
        ctx.authorityTo = kd.ca.record.validTo;
        return *k;
    }

    // Archives an earlier key of a loaded key's owner in SKA, its secret
    // encrypted under the loaded key's archive key.
    void Archive(const authority::Issued& earlier, const LoadedKey& owner) {
        keys::SkaRecord r{};
        r.validFrom = earlier.record.validFrom;
        r.validTo = earlier.record.validTo;
        r.certNo = earlier.record.certNo;
        std::memcpy(r.keyName, earlier.record.keyName, 8);
        std::memcpy(r.secretKey, earlier.key.secret, 32);
        Gost89Ctx c;
        crypto::Gost89SetKey(owner.archiveKey, nullptr, &c, &ctx.cipherSboxTable);
        for (int i = 0; i < 4; ++i) crypto::Gost89EncryptBlock(r.secretKey + 8 * i, &c);
        EXPECT_EQ(tbl::TblInsert(&ctx.skaTable, &r, &ctx.dbStatus), 0);
    }

    // Today's log records, and those of one event.
    std::vector<LogRecord> Log() const {
        return ReadLog(DailyLogPath(kd.dir.path(), "AB", "7 1 ", ctx.workDate));
    }
    std::vector<LogRecord> Events(uint16_t event) const {
        std::vector<LogRecord> out;
        for (const LogRecord& r : Log()) {
            if (r.event == event) out.push_back(r);
        }
        return out;
    }

    // The log's table closed under the context: every record fails.
    void BreakLog() { frame::LogClose(&ctx); }
    void MendLog() {
        EXPECT_EQ(frame::LogOpen(ctx.directory, ctx.networkCode, ctx.stationCode, ctx.workDate, &ctx), 0);
    }

    // A certificate of the directory, chain checked, but whose issuer
    // signature no longer covers it.
    authority::Issued Tampered(const char* name) {
        authority::Issued u = kd.net.Issue(reinterpret_cast<const uint8_t*>(name), &kd.ca,
                                           Day(1, 1, year - 1), Day(31, 12, year + 1), 1,
                                           authority::kNotWithdrawn, false);
        u.record.ownerText[30] ^= 1;
        EXPECT_EQ(kd.net.Store(u.record), 0);
        return u;
    }

    // Moves the clock to a packed date (noon).
    void SetDate(uint16_t date) { clock.Set(date & 31, (date >> 5) & 15, 1980 + (date >> 9)); }

    uint16_t Today() const { return Day(15, 6, year); }
    uint16_t DaysFromToday(int days) const {
        return frame::DateFromDayNumber(frame::DayNumber(Today()) + days);
    }

    int year;
    TestClock clock;
    KeyDirectory kd;
    QuorContext ctx{};
};

inline const uint8_t* Name(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

}  // namespace quor::test
