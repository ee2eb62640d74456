// Certificate mail: files named by their number, the checks and the store,
// the receipt with its keyed hash, the log record, and the cases that write
// no receipt (a refused name, a file still being delivered, a log failure).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "protect/protect.h"
#include "station.h"
#include "support/receipt.h"

namespace {

using namespace quor;
using protect::ReceiptRecord;
using quor::test::Day;
using quor::test::Name;
using quor::test::Station;

bool Exists(const std::string& path) {
    struct stat s;
    return stat(path.c_str(), &s) == 0;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> Listing(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

class Mail : public ::testing::Test {
protected:
    // A certificate of the network's authority, as QuorSendCrt writes it:
    // the record and 90 bytes of 0xFF, scrambled.
    keys::CrtFile FileFor(const char* name, uint32_t certNo) {
        const authority::Issued u = st.kd.net.Issue(Name(name), &st.kd.ca, Day(1, 1, 2026), Day(31, 12, 2027), 1,
                                                    authority::kNotWithdrawn, false, certNo);
        keys::CrtFile f;
        f.record = u.record;
        std::memset(&f.trailer, 0xFF, sizeof f.trailer);
        return f;
    }
    std::string Write(const std::string& base, keys::CrtFile f, size_t length = sizeof(keys::CrtFile)) {
        frame::XorScramble(&f, sizeof f);
        const std::string path = st.kd.dir.path() + "/" + base;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(&f), static_cast<std::streamsize>(length));
        return path;
    }
    std::string ReceiptPath() const { return st.kd.dir.path() + "/RECEIPT.KVT"; }
    ReceiptRecord Receipt() const {
        ReceiptRecord r{};
        std::ifstream(ReceiptPath(), std::ios::binary).read(reinterpret_cast<char*>(&r), sizeof r);
        return r;
    }
    int32_t Take(const std::string& path) {
        std::remove(ReceiptPath().c_str());
        return QuorMail(path.c_str(), ReceiptPath().c_str(), &st.ctx);
    }
    Station st{2026};
};

TEST_F(Mail, AcceptedFileIsStoredReceiptedAndLogged) {
    const std::string path = Write("0000012a.crt", FileFor("AB000021", 0x12A));
    ASSERT_EQ(Take(path), 0);
    CrtRecord stored;
    EXPECT_EQ(keys::CrtGetByNumber(0x12A, &stored, &st.ctx), 0);
    EXPECT_EQ(0, std::memcmp(stored.keyName, "AB000021", 8));

    const ReceiptRecord r = Receipt();
    const uint8_t word[] = {0x8A, 0xA2, 0xA8, 0xE2, 0xA0, 0xAD, 0xE6, 0xA8, 0xEF};
    EXPECT_EQ(0, std::memcmp(r.word, word, 9));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r) + 9, 23),
              std::string("  AB000021  0000012A\r\n") + '\0');
    EXPECT_EQ(r.certNo, 0x12Au);
    EXPECT_EQ(r.networkId, st.ctx.networkId);
    EXPECT_EQ(0, std::memcmp(r.networkCode, "AB", 2));
    EXPECT_EQ(0, std::memcmp(r.stationCode, "7 1 ", 4));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(quor::test::ReceiptHashHolds(r, st.ctx));
    EXPECT_TRUE(Exists(path)) << "the file stays where it is";

    const auto log = st.Events(3);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 0);
    EXPECT_EQ(0, std::memcmp(log[0].name1, "AB000021", 8));
    EXPECT_EQ(log[0].number1, 0x12Au);
    EXPECT_EQ(log[0].number3, authority::kNotWithdrawn);

    // The same certificate again is replaced and acknowledged; another key
    // under its number is refused, with a receipt saying so.
    EXPECT_EQ(Take(path), 0);
    const std::string other = Write("0000012A.CRT", FileFor("AB000022", 0x12A));
    EXPECT_EQ(Take(other), QUOR_OBJ_CERT_FILE + QUOR_KIND_CONTENT);
    EXPECT_EQ(Receipt().status, QUOR_OBJ_CERT_FILE + QUOR_KIND_CONTENT);
    EXPECT_EQ(st.Events(3).size(), 3u);
}

TEST_F(Mail, OutcomesWithReceipts) {
    keys::CrtFile tampered = FileFor("AB000023", 0x200);
    tampered.record.ownerText[3] ^= 1;
    struct Case {
        const char* what;
        std::string path;
        int32_t status;
        const char* keyName;
    } cases[] = {
        {"rejected by the checks", Write("00000200.CRT", tampered), QUOR_OBJ_CERT_FILE + QUOR_KIND_CONTENT, "AB000023"},
        {"missing", st.kd.dir.path() + "/00000300.CRT", QUOR_OBJ_CERT_FILE + QUOR_KIND_OPEN, "        "},
        {"short", Write("00000400.CRT", FileFor("AB000024", 0x400), 307), QUOR_OBJ_CERT_FILE + QUOR_KIND_READ, "        "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Take(c.path), c.status) << c.what;
        const ReceiptRecord r = Receipt();
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.keyName), 8), c.keyName) << c.what;
        EXPECT_TRUE(quor::test::ReceiptHashHolds(r, st.ctx));
    }
    // Another installation (other file keys) hashes the same receipt
    // otherwise.
    const ReceiptRecord here = Receipt();
    st.ctx.spareFileKey[0] ^= 1;
    EXPECT_EQ(Take(cases[2].path), QUOR_OBJ_CERT_FILE + QUOR_KIND_READ);
    const ReceiptRecord there = Receipt();
    EXPECT_EQ(0, std::memcmp(&here, &there, 48));
    EXPECT_NE(0, std::memcmp(here.hash, there.hash, 32));
}

TEST_F(Mail, NoReceiptForARefusedNameAFileInDeliveryOrALogFailure) {
    for (const char* name : {"12A.CRT", "0000012G.CRT", "0000012.CRT"}) {
        // The name is judged before anything is read: a missing file of a
        // refused name is not reported missing.
        EXPECT_EQ(Take(st.kd.dir.path() + "/" + name), QUOR_OBJ_CERT_FILE + QUOR_KIND_CONTENT) << name;
        EXPECT_FALSE(Exists(ReceiptPath())) << name;
    }
    EXPECT_TRUE(st.Events(3).empty());

    const std::string path = Write("00000500.CRT", FileFor("AB000025", 0x500));
    platform::FileId writer = 0;
    ASSERT_EQ(platform::FileOpen(path.c_str(), platform::Access::ReadWrite, platform::Share::Exclusive, &writer),
              platform::OpenError::None);
    EXPECT_EQ(Take(path), 0);
    EXPECT_FALSE(Exists(ReceiptPath()));
    EXPECT_TRUE(st.Events(3).empty());
    CrtRecord r;
    EXPECT_EQ(keys::CrtGetByNumber(0x500, &r, &st.ctx), QUOR_E_CERT_NOT_FOUND);
    platform::FileClose(writer);

    st.BreakLog();
    EXPECT_EQ(Take(path), QUOR_E_LOG_WRITE);
    EXPECT_FALSE(Exists(ReceiptPath()));
    st.MendLog();

    // A receipt that cannot be created (its folder missing, a plain file
    // as its folder, an empty name) refuses the call before the certificate
    // is stored or logged: the certificate table's file is as it was, and
    // nothing is made in the current folder. Once the receipt can be
    // written, the same file is taken in.
    const std::string next = Write("00000600.CRT", FileFor("AB000026", 0x600));
    const std::string crtTable = Slurp(st.kd.dir.path() + "/CRT.TBL");
    ASSERT_FALSE(crtTable.empty());
    const auto here = Listing(".");
    for (const std::string& receipt : {st.kd.dir.path() + "/no/such/R.KVT", next + "/R.KVT", std::string()}) {
        EXPECT_EQ(QuorMail(next.c_str(), receipt.c_str(), &st.ctx), QUOR_OBJ_RECEIPT + QUOR_KIND_OPEN) << receipt;
        EXPECT_EQ(keys::CrtGetByNumber(0x600, &r, &st.ctx), QUOR_E_CERT_NOT_FOUND) << receipt;
        EXPECT_TRUE(Slurp(st.kd.dir.path() + "/CRT.TBL") == crtTable) << receipt;
    }
    EXPECT_EQ(Listing("."), here);
    EXPECT_TRUE(st.Events(3).empty());
    EXPECT_EQ(Take(next), 0);
    EXPECT_EQ(keys::CrtGetByNumber(0x600, &r, &st.ctx), 0);

    QuorContext closed{};
    EXPECT_EQ(QuorMail(next.c_str(), ReceiptPath().c_str(), &closed), QUOR_E_NOT_OPEN);
}

TEST_F(Mail, MemoryModeTakesTheNumberFromTheRecord) {
    keys::CrtFile f = FileFor("AB000027", 0x700);
    frame::XorScramble(&f, sizeof f);
    uint8_t receipt[80];
    QuorSetFmode(1, &st.ctx);
    EXPECT_EQ(QuorMail(reinterpret_cast<const char*>(&f), reinterpret_cast<const char*>(receipt), &st.ctx), 0);
    QuorSetFmode(0, &st.ctx);
    ReceiptRecord r;
    std::memcpy(&r, receipt, 80);
    EXPECT_EQ(r.certNo, 0x700u);
    EXPECT_EQ(std::string(r.certText, 8), "00000700");
    EXPECT_TRUE(quor::test::ReceiptHashHolds(r, st.ctx));
}

}  // namespace
