// Key loading: the key installed with its days and warnings, switching to
// a newer slot (archived and written back, or not in read-only mode),
// pending slots completed, withdrawn ones erased, a new authority taken
// over, the three loaded-key entries and their listing.
#include <gtest/gtest.h>

#include <functional>

#include "crypto/crypto.h"
#include "quor32_text.h"
#include "support/user_dir.h"
#include "tbl/tbl.h"

namespace {

using namespace quor;
using quor::test::Day;
using quor::test::DaysFrom;
using quor::test::Slurp;
using quor::test::UserDirectory;

const uint16_t kToday = Day(15, 6, 2026);

// Puts a key and its certificate (or a pending key: no certificate) into a
// slot of the user's key file.
void PutSlot(UserDirectory& u, int slot, const authority::Issued& cert, bool pending = false) {
    keys::KeyFile image = u.Image();
    keys::KeySlot& s = image.slots[slot];
    s = {};
    s.version = cert.record.keyVersion;
    std::memcpy(s.secretKey, cert.key.secret, 32);
    if (!pending) {
        s.certNo = cert.record.certNo;
        s.validFrom = cert.record.validFrom;
        s.validTo = cert.record.validTo;
    }
    ASSERT_EQ(u.Write(image), 0);
}

authority::Issued NewKey(UserDirectory& u, uint16_t from, uint16_t to, uint32_t version, bool store = true) {
    return u.kd.net.Issue(u.user.keyName, &u.kd.ca, from, to, version, authority::kNotWithdrawn, store);
}

// The archived key of a certificate number, decrypted with the archive key.
bool ArchivedKey(UserDirectory& u, uint32_t certNo, uint8_t secret[32]) {
    keys::SkaRecord r;
    uint8_t value[tbl::kKeyValueSize] = {};
    tbl::Store32(value, certNo);
    if (tbl::TblGetByValue(&u.ctx->skaTable, &r, value, 0, tbl::TblSearch::Eq, &u.ctx->dbStatus) != 0) return false;
    Gost89Ctx cipher;
    crypto::Gost89SetKey(u.user.archiveKey, nullptr, &cipher, &u.ctx->cipherSboxTable);
    crypto::Gost89DecryptBlocks(r.secretKey, 4, &cipher);
    std::memcpy(secret, r.secretKey, 32);
    return true;
}

TEST(KeyLoad, InstallsTheKeyWithItsDaysAndLogsTheLoad) {
    UserDirectory u(kToday);
    ASSERT_EQ(u.openStatus, 0);
    const std::string before = Slurp(u.KeyFile());
    uint8_t name[8] = {};
    ASSERT_EQ(QuorLoadSecKey(u.KeyFile(), u.Password(), name, u.ctx.get()), 0);
    EXPECT_EQ(0, std::memcmp(name, "AB000010", 8));
    const LoadedKey& k = u.ctx->loadedKeys[0];
    EXPECT_EQ(k.certNo, u.user.key.record.certNo);
    EXPECT_EQ(0, std::memcmp(k.secretKey, u.user.key.key.secret, 32));
    EXPECT_EQ(0, std::memcmp(k.archiveKey, u.user.archiveKey, 32));
    EXPECT_EQ(QuorDaysLeft(u.ctx.get()), 300);
    EXPECT_EQ(QuorDaysLeftA(u.ctx.get()), QUOR_DAYS_OPEN_END);
    EXPECT_EQ(QuorSecKeyUpdate(u.ctx.get()), 0);
    EXPECT_EQ(Slurp(u.KeyFile()), before);   // nothing changed, nothing written

    const auto log = test::ReadLog(test::DailyLogPath(u.kd.Path(), "AB", "7 1 ", kToday));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().event, 1);
    EXPECT_EQ(log.back().status, 0);
    EXPECT_EQ(0, std::memcmp(log.back().name1, "AB000010", 8));
    EXPECT_EQ(log.back().number1, u.user.key.record.certNo);
    EXPECT_TRUE(test::DigestHolds(log.back()));
}

// Slot 1 usable with a higher version: the load switches to it, erases
// slot 0 in the file, archives slot 0's key under its number and reports
// the change; read-only, it switches and loads but writes nothing.
TEST(KeyLoad, SwitchesToTheNewerSlotAndArchivesTheOld) {
    for (const bool readOnly : {false, true}) {
        UserDirectory u(kToday);
        const auto next = NewKey(u, DaysFrom(kToday, -1), DaysFrom(kToday, 700), 2);
        PutSlot(u, 1, next);
        const std::string before = Slurp(u.KeyFile());
        QuorSetRO(readOnly ? 1 : 0);
        ASSERT_EQ(u.Reopen(), 0);
        uint8_t name[8];
        const int32_t s = QuorLoadSecKey(u.KeyFile(), u.Password(), name, u.ctx.get());
        QuorSetRO(0);
        ASSERT_EQ(s, 0) << readOnly;
        EXPECT_EQ(u.ctx->loadedKeys[0].certNo, next.record.certNo);
        EXPECT_EQ(QuorSecKeyUpdate(u.ctx.get()), 1);
        uint8_t archived[32];
        if (readOnly) {
            EXPECT_EQ(Slurp(u.KeyFile()), before);
            EXPECT_FALSE(ArchivedKey(u, u.user.key.record.certNo, archived));
        } else {
            const keys::KeyFile image = u.Image();
            EXPECT_EQ(image.currentSlot, 1);
            EXPECT_EQ(image.slots[0].version, 0u);
            EXPECT_EQ(image.slots[1].certNo, next.record.certNo);
            ASSERT_TRUE(ArchivedKey(u, u.user.key.record.certNo, archived));
            EXPECT_EQ(0, std::memcmp(archived, u.user.key.key.secret, 32));
        }
    }
}

TEST(KeyLoad, PendingSlotReceivesItsCertificate) {
    UserDirectory u(kToday);
    const auto later = NewKey(u, DaysFrom(kToday, 30), DaysFrom(kToday, 700), 2, false);
    PutSlot(u, 1, later, true);
    // Not stored yet: nothing to take over.
    uint8_t name[8];
    ASSERT_EQ(QuorLoadSecKey(u.KeyFile(), u.Password(), name, u.ctx.get()), 0);
    EXPECT_EQ(QuorSecKeyUpdate(u.ctx.get()), 0);
    ASSERT_EQ(u.kd.net.Store(later.record), 0);
    ASSERT_EQ(QuorLoadSecKey(u.KeyFile(), u.Password(), name, u.ctx.get()), 0);
    EXPECT_EQ(QuorSecKeyUpdate(u.ctx.get()), 1);
    const keys::KeyFile image = u.Image();
    EXPECT_EQ(image.slots[1].certNo, later.record.certNo);
    EXPECT_EQ(image.slots[1].validFrom, later.record.validFrom);
    EXPECT_EQ(image.slots[1].validTo, later.record.validTo);
    EXPECT_EQ(image.certFlag, later.record.ownerText[39]);
    EXPECT_EQ(image.currentSlot, 0);   // not valid before its first day
}

TEST(KeyLoad, WithdrawnOrMismatchingCertificateErasesItsSlot) {
    UserDirectory u(kToday);
    const auto other = NewKey(u, DaysFrom(kToday, -10), DaysFrom(kToday, 500), 2);
    PutSlot(u, 1, other);
    ASSERT_EQ(u.kd.net.Withdraw(other, kToday), 0);   // from today on it no longer counts
    uint8_t name[8];
    ASSERT_EQ(QuorLoadSecKey(u.KeyFile(), u.Password(), name, u.ctx.get()), 0);
    EXPECT_EQ(u.ctx->slotsDiscarded, 1u);
    EXPECT_EQ(u.ctx->loadedKeys[0].certNo, u.user.key.record.certNo);
    EXPECT_EQ(u.Image().slots[1].version, 0u);

    // A slot whose secret key is not the certificate's is erased as well;
    // with no other slot the load has nothing to use.
    keys::KeyFile image = u.Image();
    image.slots[0].secretKey[0] ^= 1;
    ASSERT_EQ(u.Write(image), 0);
    EXPECT_EQ(QuorLoadSecKey(u.KeyFile(), u.Password(), name, u.ctx.get()), QUOR_E_NO_USABLE_SLOT);
}

TEST(KeyLoad, NewAuthorityIsTakenOverIntoTheKeyFile) {
    UserDirectory u(kToday);
    const auto ca2 = u.kd.net.NetworkAuthority(u.kd.root, DaysFrom(kToday, -5), frame::kOpenEnd, 2);
    uint8_t name[8];
    ASSERT_EQ(QuorLoadSecKey(u.KeyFile(), u.Password(), name, u.ctx.get()), 0);
    EXPECT_EQ(QuorSecKeyUpdate(u.ctx.get()), 1);
    EXPECT_EQ(u.ctx->authorityCertNo, ca2.record.certNo);
    EXPECT_EQ(u.ctx->prevAuthorityCertNo, u.kd.ca.record.certNo);
    const keys::KeyFile image = u.Image();
    EXPECT_EQ(image.authorityCertNo, ca2.record.certNo);
    EXPECT_EQ(image.rootCertNo, u.kd.root.record.certNo);
    // The slot issued by the old authority is an anchor slot no more, but
    // its certificate still chains to the root.
    EXPECT_EQ(image.slots[0].certNo, u.user.key.record.certNo);
}

// What anyone who can write the key file can do without its password:
// change the plain bytes (the anchors) and make the unkeyed outer digest
// fit again.
void ForgePlainBytes(const std::string& path, const std::function<void(keys::KeyFile&)>& change) {
    std::string bytes = Slurp(path);
    ASSERT_EQ(bytes.size(), sizeof(keys::KeyFile));
    frame::XorScramble(bytes.data(), 360);
    keys::KeyFile image;
    std::memcpy(&image, bytes.data(), sizeof image);
    change(image);
    QuorHash(image.outerDigest, &image, offsetof(keys::KeyFile, outerDigest));
    frame::XorScramble(&image, 360);
    test::Spit(path, std::string(reinterpret_cast<const char*>(&image), sizeof image));
}

void SetAnchor(uint32_t* number, uint8_t key[64], const authority::Issued& cert) {
    *number = cert.record.certNo;
    std::memcpy(key, cert.record.publicKey, 64);
}

// Anchors of a key file that the store does not bear out are refused
// (20682) before anything of them reaches the context: a key put in place
// of the authority's or the root's, or a number pointed at a certificate
// that is no anchor of this network. Such an authority matters where the
// store holds none valid today, so that the key file's own stands in (an
// authority valid today replaces it). A certificate signed by a planted
// key stays untrusted.
TEST(KeyLoad, AnchorsTheStoreDoesNotBearOutAreRefused) {
    const auto planted = [](UserDirectory& u) { return u.kd.net.NewKey(); };
    const struct {
        const char* what;
        bool noAuthorityToday;
        std::function<void(UserDirectory&, keys::KeyFile&)> forge;
    } cases[] = {
        {"the authority's key replaced", false,
         [&](UserDirectory& u, keys::KeyFile& f) { std::memcpy(f.authorityPublicKey, planted(u).publicKey, 64); }},
        {"the authority's key replaced, none valid today", true,
         [&](UserDirectory& u, keys::KeyFile& f) { std::memcpy(f.authorityPublicKey, planted(u).publicKey, 64); }},
        {"the root's key replaced", false,
         [&](UserDirectory& u, keys::KeyFile& f) { std::memcpy(f.rootPublicKey, planted(u).publicKey, 64); }},
        {"another self-issued certificate as the root", false,
         [](UserDirectory& u, keys::KeyFile& f) {
             const auto other = u.kd.net.Root(DaysFrom(kToday, -9), frame::kOpenEnd, 1, "XY");
             SetAnchor(&f.rootCertNo, f.rootPublicKey, other);
         }},
        {"a user's certificate as the authority", true,
         [](UserDirectory& u, keys::KeyFile& f) { SetAnchor(&f.authorityCertNo, f.authorityPublicKey, u.kd.alice); }},
        {"another network's authority as the authority", true,
         [](UserDirectory& u, keys::KeyFile& f) {
             const auto other = u.kd.net.NetworkAuthority(u.kd.root, DaysFrom(kToday, -9), frame::kOpenEnd, 1, "XY");
             SetAnchor(&f.authorityCertNo, f.authorityPublicKey, other);
         }},
    };
    for (const auto& c : cases) {
        UserDirectory u(kToday);
        ASSERT_EQ(u.openStatus, 0);
        if (c.noAuthorityToday) ASSERT_EQ(u.kd.net.Withdraw(u.kd.ca, DaysFrom(kToday, -2)), 0);
        ForgePlainBytes(u.KeyFile(), [&](keys::KeyFile& f) { c.forge(u, f); });
        const std::string before = Slurp(u.KeyFile());
        uint8_t name[8];
        EXPECT_EQ(QuorLoadSecKey(u.KeyFile(), u.Password(), name, u.ctx.get()), QUOR_OBJ_KEY_FILE + QUOR_KIND_CONTENT)
            << c.what;
        EXPECT_EQ(u.ctx->authorityCertNo, u.kd.ca.record.certNo) << c.what;
        EXPECT_EQ(0, std::memcmp(u.ctx->authorityPublicKey, u.kd.ca.record.publicKey, 64)) << c.what;
        EXPECT_EQ(u.ctx->rootCertNo, u.kd.root.record.certNo) << c.what;
        EXPECT_EQ(0, std::memcmp(u.ctx->rootPublicKey, u.kd.root.record.publicKey, 64)) << c.what;
        EXPECT_EQ(u.ctx->loadedKeys[0].validFrom, 0) << c.what;
        EXPECT_TRUE(Slurp(u.KeyFile()) == before) << c.what;
    }

    // The certificates a planted authority key would sign are not trusted.
    UserDirectory u(kToday);
    authority::Issued fake = u.kd.ca;
    fake.key = u.kd.net.NewKey();
    const auto impostor = u.kd.net.User("AB000099", fake, DaysFrom(kToday, -9), DaysFrom(kToday, 99));
    ForgePlainBytes(u.KeyFile(), [&](keys::KeyFile& f) { std::memcpy(f.authorityPublicKey, fake.key.publicKey, 64); });
    uint8_t name[8];
    EXPECT_NE(QuorLoadSecKey(u.KeyFile(), u.Password(), name, u.ctx.get()), 0);
    EXPECT_EQ(keys::CrtCheckChain(impostor.record, u.ctx.get()), QUOR_E_CRT_CONTENT);
}

// Without an authority certificate valid today in the store, the key
// file's own authority record stands in while it is valid, its open end
// included; once it has run out the load gives 217.
TEST(KeyLoad, WithoutAStoredAuthorityTheKeyFilesOwnServesWhileValid) {
    const struct {
        uint16_t authorityTo;
        int32_t status;
    } cases[] = {{frame::kOpenEnd, 0}, {DaysFrom(kToday, 1), 0}, {DaysFrom(kToday, -1), QUOR_E_NO_AUTHORITY}};
    for (const auto& c : cases) {
        UserDirectory u(kToday);
        keys::KeyFile image = u.Image();
        image.authorityTo = c.authorityTo;
        ASSERT_EQ(u.Write(image), 0);
        ASSERT_EQ(u.kd.net.Withdraw(u.kd.ca, DaysFrom(kToday, -2)), 0);
        uint8_t name[8];
        EXPECT_EQ(QuorLoadSecKey(u.KeyFile(), u.Password(), name, u.ctx.get()), c.status) << c.authorityTo;
    }
}

// Warning period 30 days, 10 days left on the key.
TEST(KeyLoad, WarningBitsFollowTheOtherSlot) {
    authority::NetworkSetup setup;
    setup.warningDays = 30;
    enum class Other { Empty, Pending, CertifiedLonger, CertifiedShorter };
    const struct {
        Other other;
        int32_t bits;
    } cases[] = {{Other::Empty, 1}, {Other::Pending, 2}, {Other::CertifiedLonger, 0}, {Other::CertifiedShorter, 1}};
    for (const auto& c : cases) {
        UserDirectory u(kToday, setup, -100, 10);
        if (c.other == Other::Pending) PutSlot(u, 1, NewKey(u, 0, 0, 2, false), true);
        if (c.other == Other::CertifiedLonger) PutSlot(u, 1, NewKey(u, DaysFrom(kToday, 5), DaysFrom(kToday, 400), 2));
        if (c.other == Other::CertifiedShorter) PutSlot(u, 1, NewKey(u, DaysFrom(kToday, -400), DaysFrom(kToday, -1), 3));
        uint8_t name[8];
        EXPECT_EQ(QuorLoadSecKey(u.KeyFile(), u.Password(), name, u.ctx.get()), c.bits) << static_cast<int>(c.other);
        EXPECT_EQ(QuorDaysLeft(u.ctx.get()), 10);
    }
}

// An authority that runs out within the warning period sets bit 4, unless
// another certificate of the authority reaches further; an open end never
// runs out.
TEST(KeyLoad, AuthorityHorizonWarnsOnlyForDatedEnds) {
    test::TestClock clock(15, 6, 2026);
    test::ScratchDir dir;
    authority::Network net(dir.path());
    const auto root = net.Root(Day(1, 1, 2020), frame::kOpenEnd);
    const auto ca = net.NetworkAuthority(root, Day(1, 1, 2025), DaysFrom(kToday, 10));
    const auto pw = authority::PasswordOf("secret");
    const auto user = authority::Register(net, "AB000010", ca, root, DaysFrom(kToday, -10), DaysFrom(kToday, 5),
                                          pw, dir.path() + "/USER.KEY");
    QuorContext ctx{};
    ASSERT_EQ(QuorOpen(net.ConfigPath().c_str(), dir.path().c_str(), &ctx), 0);
    uint8_t name[8];
    EXPECT_EQ(QuorLoadSecKey(user.keyFile.c_str(), pw.data(), name, &ctx), 4 | 1);
    EXPECT_EQ(QuorDaysLeftA(&ctx), 10);
    // A later authority certificate (not yet valid) moves the horizon.
    net.NetworkAuthority(root, DaysFrom(kToday, 9), frame::kOpenEnd, 2);
    EXPECT_EQ(QuorLoadSecKey(user.keyFile.c_str(), pw.data(), name, &ctx), 1);
    QuorClose(&ctx);
}

TEST(KeyLoad, ThreeEntriesAndTheirListing) {
    UserDirectory u(kToday);
    const char* names[] = {"AB000021", "AB000022", "AB000023"};
    std::vector<authority::Registered> users;
    for (const char* n : names) {
        users.push_back(authority::Register(u.kd.net, n, u.kd.ca, u.kd.root, DaysFrom(kToday, -1),
                                            DaysFrom(kToday, 100), u.password, u.Path(n)));
    }
    uint8_t name[8];
    for (int i = 0; i < 3; ++i) ASSERT_EQ(QuorLoadSecKey(users[i].keyFile.c_str(), u.Password(), name, u.ctx.get()), 0);
    EXPECT_EQ(QuorLoadSecKey(u.KeyFile(), u.Password(), name, u.ctx.get()), QUOR_E_KEYS_FULL);
    // The same name again replaces its own entry.
    EXPECT_EQ(QuorLoadSecKey(users[1].keyFile.c_str(), u.Password(), name, u.ctx.get()), 0);

    ASSERT_EQ(QuorDelSecKey(users[1].keyName, u.ctx.get()), 0);
    KeyListing l;
    std::vector<std::string> seen;
    for (int32_t s = QuorSecKeyFF(&l, u.ctx.get()); s == 0; s = QuorSecKeyFN(&l, u.ctx.get())) {
        seen.emplace_back(reinterpret_cast<const char*>(l.key.keyName), 8);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"AB000021", "AB000023"}));
    EXPECT_EQ(QuorSecKeyFN(&l, u.ctx.get()), QUOR_E_END_OF_LIST);
    // The freed entry takes the next key.
    ASSERT_EQ(QuorLoadSecKey(u.KeyFile(), u.Password(), name, u.ctx.get()), 0);
    EXPECT_EQ(0, std::memcmp(u.ctx->loadedKeys[1].keyName, "AB000010", 8));
}

TEST(KeyLoad, PerKeyLogFollowsTheKeyName) {
    UserDirectory u(kToday);
    QuorSetPmode(1, u.ctx.get());
    uint8_t name[8];
    ASSERT_EQ(QuorLoadSecKey(u.KeyFile(), u.Password(), name, u.ctx.get()), 0);
    char base[13] = {};
    quor32_log_name_key(base, u.user.keyName, kToday);
    const auto log = test::ReadLog(u.Path(base));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().event, 1);

    // A key name that would leave the directory is refused with the log's
    // open failure.
    const auto bad = authority::Register(u.kd.net, "AB/../01", u.kd.ca, u.kd.root, DaysFrom(kToday, -1),
                                         DaysFrom(kToday, 100), u.password, u.Path("BAD.KEY"));
    EXPECT_EQ(QuorLoadSecKey(bad.keyFile.c_str(), u.Password(), name, u.ctx.get()), QUOR_E_LOG_OPEN);
}

}  // namespace
