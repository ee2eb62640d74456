// The certificate store on a directory built by the authority library:
// validity rules with the open end in 2015 and 2026, the chain check, the
// cache, received certificates, the purge and the enumeration.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "keys/keys.h"
#include "support/key_dir.h"

namespace {

using namespace quor;
using quor::test::Day;
using quor::test::KeyDirectory;
using quor::test::TestClock;

CrtRecord Dated(uint16_t from, uint16_t to, uint16_t withdrawn = 0xFFFF) {
    CrtRecord r{};
    r.validFrom = from;
    r.validTo = to;
    r.withdrawn = withdrawn;
    return r;
}

TEST(Validity, OpenEndIsAMarkerInEveryYear) {
    struct Case {
        CrtRecord r;
        uint16_t date;
        bool forUse, asAuthority;
    } cases[] = {
        {Dated(Day(1, 1, 2025), Day(31, 12, 2027)), Day(15, 6, 2026), true, true},
        {Dated(Day(1, 1, 2014), Day(31, 12, 2016)), Day(15, 6, 2015), true, true},
        {Dated(Day(1, 1, 2010), frame::kOpenEnd), Day(15, 6, 2026), false, true},
        {Dated(Day(1, 1, 2010), frame::kOpenEnd), Day(15, 6, 2015), false, true},
        {Dated(Day(1, 1, 2025), Day(31, 12, 2025)), Day(1, 1, 2026), false, false},
        {Dated(Day(2, 1, 2026), Day(31, 12, 2027)), Day(1, 1, 2026), false, false},
        {Dated(Day(1, 1, 2025), Day(31, 12, 2027), Day(15, 6, 2026)), Day(15, 6, 2026), false, false},
        {Dated(Day(1, 1, 2025), Day(31, 12, 2027), Day(16, 6, 2026)), Day(15, 6, 2026), true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keys::ValidForUse(c.r, c.date), c.forUse) << std::hex << c.r.validTo << " " << c.date;
        EXPECT_EQ(keys::ValidAsAuthority(c.r, c.date), c.asAuthority) << std::hex << c.r.validTo;
    }
}

// The year of the test clock, and who made the tables.
using StoreSetting = std::tuple<int, authority::Installer>;

authority::NetworkSetup SetupFor(authority::Installer installer) {
    authority::NetworkSetup setup;
    setup.installer = installer;
    return setup;
}

class Store : public ::testing::TestWithParam<StoreSetting> {
protected:
    void SetUp() override {
        ASSERT_EQ(kd.net.status(), 0);
        ASSERT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), 0);
    }
    void TearDown() override { QuorClose(&ctx); }
    int year() const { return std::get<0>(GetParam()); }

    TestClock clock{15, 6, std::get<0>(GetParam())};
    KeyDirectory kd{std::get<0>(GetParam()), SetupFor(std::get<1>(GetParam()))};
    QuorContext ctx{};
};

TEST_P(Store, LookupsByNumberNameAndAuthorityRule) {
    CrtRecord r;
    EXPECT_EQ(keys::CrtGetByNumber(kd.bob.record.certNo, &r, &ctx), 0);
    EXPECT_EQ(0, std::memcmp(r.keyName, "AB000002", 8));
    EXPECT_EQ(keys::CrtGetByNumber(999, &r, &ctx), QUOR_E_CERT_NOT_FOUND);
    const uint16_t today = ctx.workDate;
    EXPECT_EQ(keys::CrtFindValid(kd.alice.record.keyName, today, keys::kAnyIssuer, &r, &ctx), 0);
    EXPECT_EQ(keys::CrtFindValid(kd.alice.record.keyName, today, kd.root.record.certNo, &r, &ctx),
              TBL_E_NOT_FOUND);
    // A user open-ended is never valid for use.
    auto forever = kd.net.User("AB000003", kd.ca, Day(1, 1, year() - 1), frame::kOpenEnd);
    EXPECT_EQ(keys::CrtFindForUse(forever.record.keyName, today, &r, &ctx), TBL_E_NOT_FOUND);
    // The own authority name gives the anchor itself.
    uint8_t ab[8];
    keys::AuthorityName(ab, ctx.networkCode);
    EXPECT_EQ(keys::CrtFindForUse(ab, today, &r, &ctx), 0);
    EXPECT_EQ(r.certNo, kd.ca.record.certNo);
    EXPECT_EQ(keys::CrtFindAuthority(ctx.networkCode, today, &r, &ctx), 0);
    EXPECT_EQ(r.certNo, kd.ca.record.certNo);
    // The newest key version of a name comes first; an exact key finds it.
    auto newer = kd.net.User("AB000001", kd.ca, Day(1, 1, year() - 1), Day(31, 12, year() + 1), 2);
    EXPECT_EQ(keys::CrtFindForUse(kd.alice.record.keyName, today, &r, &ctx), 0);
    EXPECT_EQ(r.certNo, newer.record.certNo);
    EXPECT_EQ(keys::CrtFindExact(kd.alice.record.keyName, kd.ca.record.certNo, 1, &r, &ctx), 0);
    EXPECT_EQ(r.certNo, kd.alice.record.certNo);
}

TEST_P(Store, ChainCheckAndCache) {
    const CrtRecord* t = nullptr;
    EXPECT_EQ(keys::CrtGetTrusted(0, &t, &ctx), QUOR_E_CERT_NOT_FOUND);
    EXPECT_EQ(keys::CrtGetTrusted(kd.root.record.certNo, &t, &ctx), 0);   // the root, unchecked

    // A foreign network's authority under the root, and its user.
    auto cd = kd.net.NetworkAuthority(kd.root, Day(1, 1, year() - 3), frame::kOpenEnd, 1, "CD");
    auto carol = kd.net.User("CD000001", cd, Day(1, 1, year() - 1), Day(31, 12, year() + 1));
    EXPECT_EQ(keys::CrtGetTrusted(carol.record.certNo, &t, &ctx), 0);

    // A user certificate as issuer, and a broken signature: both refused,
    // neither cached.
    auto mallory = kd.net.User("AB000066", kd.alice, Day(1, 1, year() - 1), Day(31, 12, year() + 1));
    EXPECT_EQ(keys::CrtGetTrusted(mallory.record.certNo, &t, &ctx), QUOR_E_CRT_CONTENT);
    EXPECT_EQ(t, nullptr);
    CrtRecord bad = kd.bob.record;
    bad.ownerText[3] ^= 1;
    EXPECT_EQ(keys::CrtCheckChain(bad, &ctx), QUOR_E_CRT_CONTENT);

    // Foreign authorities that issued each other: no anchor is ever reached.
    auto cycle = kd.net.IssuedByEachOther("XA", "XB", Day(1, 1, year() - 3), frame::kOpenEnd);
    auto dave = kd.net.User("XA000001", cycle.first, Day(1, 1, year() - 1), Day(31, 12, year() + 1));
    EXPECT_EQ(keys::CrtCheckChain(dave.record, &ctx), QUOR_E_CRT_CONTENT);
    EXPECT_EQ(keys::CrtGetTrusted(dave.record.certNo, &t, &ctx), QUOR_E_CRT_CONTENT);

    // The foreign authority withdrawn today: its users no longer check.
    ASSERT_EQ(kd.net.Withdraw(cd, ctx.workDate), 0);
    EXPECT_EQ(keys::CrtCheckChain(carol.record, &ctx), QUOR_E_CRT_CONTENT);
    ctx.certCacheClock = -1;   // the cached copy still answers until it is pushed out
    EXPECT_EQ(keys::CrtGetTrusted(carol.record.certNo, &t, &ctx), 0);

    // 17 distinct certificates: the least recently used entry makes room.
    std::vector<uint32_t> numbers;
    for (int i = 0; i < 17; ++i) {
        char name[9];
        std::snprintf(name, sizeof name, "AB1%05d", i);
        numbers.push_back(kd.net.User(name, kd.ca, Day(1, 1, year() - 1), Day(31, 12, year() + 1)).record.certNo);
    }
    for (int i = 0; i < 16; ++i) ASSERT_EQ(keys::CrtGetTrusted(numbers[i], &t, &ctx), 0);
    ASSERT_EQ(keys::CrtGetTrusted(numbers[0], &t, &ctx), 0);   // used again: newest
    ASSERT_EQ(keys::CrtGetTrusted(numbers[16], &t, &ctx), 0);  // replaces numbers[1]
    const auto* cache = reinterpret_cast<const keys::CrtCacheEntry*>(ctx.crtCache);
    std::set<uint32_t> cached;
    for (int i = 0; i < 16; ++i) cached.insert(cache[i].record.certNo);
    EXPECT_TRUE(cached.count(numbers[0]));
    EXPECT_TRUE(cached.count(numbers[16]));
    EXPECT_FALSE(cached.count(numbers[1]));
}

TEST_P(Store, ReceivedCertificates) {
    auto fresh = kd.net.Issue(reinterpret_cast<const uint8_t*>("AB000009"), &kd.ca, Day(1, 1, year()),
                              Day(31, 12, year() + 1), 1, authority::kNotWithdrawn, false);
    EXPECT_EQ(keys::CrtStoreReceived(fresh.record, &ctx), 0);
    CrtRecord changed = fresh.record;
    changed.withdrawn = ctx.workDate;
    std::memcpy(changed.ownerText, "renamed", 7);
    changed.extra = 7;
    EXPECT_EQ(keys::CrtStoreReceived(changed, &ctx), 0);   // replaced
    CrtRecord r;
    ASSERT_EQ(keys::CrtGetByNumber(fresh.record.certNo, &r, &ctx), 0);
    EXPECT_EQ(r.extra, 7);
    CrtRecord other = fresh.record;
    other.validTo = Day(1, 1, year() + 2);
    EXPECT_EQ(keys::CrtStoreReceived(other, &ctx), TBL_E_DUPLICATE);
    other = fresh.record;
    other.publicKey[0] ^= 1;
    EXPECT_EQ(keys::CrtStoreReceived(other, &ctx), TBL_E_DUPLICATE);
}

TEST_P(Store, PurgeKeepsAuthoritiesOpenEndsAndTheNewestDatedRecord) {
    // Expired long ago, expired lately, an expired authority, an open end.
    auto old = kd.net.User("AB000010", kd.ca, Day(1, 1, year() - 4), Day(31, 12, year() - 3));
    auto lately = kd.net.User("AB000011", kd.ca, Day(1, 1, year() - 2), Day(1, 6, year()));
    auto oldCa = kd.net.NetworkAuthority(kd.root, Day(1, 1, year() - 6), Day(31, 12, year() - 4), 0, "EF");
    auto forever = kd.net.User("AB000012", kd.ca, Day(1, 1, year() - 5), frame::kOpenEnd);
    const uint8_t* n = reinterpret_cast<const uint8_t*>("AB000010");
    ASSERT_EQ(kd.net.StoreArchived(Day(1, 1, year() - 4), Day(31, 12, year() - 3), 500, n), 0);
    ASSERT_EQ(kd.net.StoreArchived(Day(1, 1, year() - 1), Day(31, 12, year() + 1), 501, n), 0);

    const uint16_t cutoff = frame::PurgeCutoff(ctx.workDate, 90);
    ASSERT_EQ(keys::CrtPurge(cutoff, &ctx), 0);
    CrtRecord r;
    EXPECT_EQ(keys::CrtGetByNumber(old.record.certNo, &r, &ctx), QUOR_E_CERT_NOT_FOUND);
    EXPECT_EQ(keys::CrtGetByNumber(lately.record.certNo, &r, &ctx), 0);   // within retention
    EXPECT_EQ(keys::CrtGetByNumber(oldCa.record.certNo, &r, &ctx), 0);
    EXPECT_EQ(keys::CrtGetByNumber(forever.record.certNo, &r, &ctx), 0);
    EXPECT_EQ(keys::CrtGetByNumber(kd.alice.record.certNo, &r, &ctx), 0);
    EXPECT_EQ(tbl::TblNumRec(&ctx.skaTable, &ctx.dbStatus), 1);

    // When every dated record would go, nothing goes.
    const uint16_t far = Day(1, 1, year() + 5);
    ASSERT_EQ(keys::CrtPurge(far, &ctx), 0);
    EXPECT_EQ(keys::CrtGetByNumber(lately.record.certNo, &r, &ctx), 0);
    EXPECT_EQ(tbl::TblNumRec(&ctx.skaTable, &ctx.dbStatus), 1);
}

TEST_P(Store, EnumerationAllAndValidOnly) {
    auto expired = kd.net.User("AB000005", kd.ca, Day(1, 1, year() - 3), Day(31, 12, year() - 2));
    auto newer = kd.net.User("AB000001", kd.ca, Day(1, 1, year() - 1), Day(31, 12, year() + 1), 2);
    CrtInfo info;
    std::vector<uint32_t> all;
    for (int32_t s = QuorCrtFF(&info, 0, nullptr, &ctx); s == 0; s = QuorCrtFN(&info, &ctx)) {
        all.push_back(info.certNo);
    }
    EXPECT_EQ(QuorCrtFN(&info, &ctx), QUOR_E_END_OF_LIST);
    // Name order ("AB" and six spaces first); within a name the newest
    // version first.
    const std::vector<uint32_t> want = {kd.ca.record.certNo, newer.record.certNo, kd.alice.record.certNo,
                                        kd.bob.record.certNo, expired.record.certNo, kd.root.record.certNo};
    EXPECT_EQ(all, want);

    std::vector<uint32_t> valid;
    for (int32_t s = QuorCrtFF(&info, 1, nullptr, &ctx); s == 0; s = QuorCrtFN(&info, &ctx)) {
        valid.push_back(info.certNo);
        EXPECT_EQ(info.validOnly, 1);
    }
    // Each name once, the one usable today; the foreign-coded root counts
    // as another network's name and is open-ended, so it is no use.
    const std::vector<uint32_t> wantValid = {kd.ca.record.certNo, newer.record.certNo, kd.bob.record.certNo};
    EXPECT_EQ(valid, wantValid);

    ASSERT_EQ(QuorCrtFF(&info, 0, kd.bob.record.keyName, &ctx), 0);
    EXPECT_EQ(info.certNo, kd.bob.record.certNo);
    EXPECT_EQ(info.exactName, 1);
    EXPECT_EQ(info.issuerCertNo, kd.ca.record.certNo);
    EXPECT_EQ(QuorCrtFN(&info, &ctx), QUOR_E_END_OF_LIST);
    EXPECT_EQ(QuorCrtFF(&info, 1, expired.record.keyName, &ctx), QUOR_E_END_OF_LIST);
}

TEST(StoreWithoutTables, ValidOnlyEnumerationNeedsAnAuthority) {
    TestClock clock(15, 6, 2026);
    test::ScratchDir dir;
    authority::Network net(dir.path());
    QuorContext ctx{};
    ctx.noDatabases = 1;
    ASSERT_EQ(QuorOpen(net.ConfigPath().c_str(), dir.path().c_str(), &ctx), 0);
    CrtInfo info;
    EXPECT_EQ(QuorCrtFF(&info, 1, nullptr, &ctx), QUOR_E_CRT_TABLE);
    EXPECT_EQ(QuorCrtFF(&info, 0, nullptr, &ctx), QUOR_E_CRT_TABLE);   // no table open
    QuorClose(&ctx);
    EXPECT_EQ(QuorCrtFN(&info, &ctx), QUOR_E_NOT_OPEN);
}

INSTANTIATE_TEST_SUITE_P(YearsAndInstallers, Store,
                         ::testing::Combine(::testing::Values(2015, 2026),
                                            ::testing::Values(authority::Installer::Standard,
                                                              authority::Installer::Other)));

TEST(StoreOtherInstaller, PurgeAndEnumerationOnTheOtherTables) {
    TestClock clock(15, 6, 2026);
    authority::NetworkSetup setup;
    setup.installer = authority::Installer::Other;
    KeyDirectory kd(2026, setup);
    // Two expired certificates with the same valid-to: duplicates on key 2.
    auto a = kd.net.User("AB000010", kd.ca, Day(1, 1, 2020), Day(31, 12, 2021));
    auto b = kd.net.User("AB000011", kd.ca, Day(1, 1, 2020), Day(31, 12, 2021));
    QuorContext ctx{};
    ASSERT_EQ(QuorOpen(kd.Config().c_str(), kd.Path(), &ctx), 0);   // the open purges
    CrtRecord r;
    EXPECT_EQ(keys::CrtGetByNumber(a.record.certNo, &r, &ctx), QUOR_E_CERT_NOT_FOUND);
    EXPECT_EQ(keys::CrtGetByNumber(b.record.certNo, &r, &ctx), QUOR_E_CERT_NOT_FOUND);
    CrtInfo info;
    int count = 0;
    for (int32_t s = QuorCrtFF(&info, 0, nullptr, &ctx); s == 0; s = QuorCrtFN(&info, &ctx)) ++count;
    EXPECT_EQ(count, 4);
    QuorClose(&ctx);
}

}  // namespace
