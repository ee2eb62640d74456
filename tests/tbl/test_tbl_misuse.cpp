// What the engine does with what a host gets wrong: a file that is not a
// table (or not under this file key) is refused before a byte of it is
// written; a handle that is open is not opened again; a handle the engine
// never opened (zeros, garbage, a copy) is refused before its links or
// descriptor are used; read-only mode keeps reindex out; a position that
// another opener's change made stale is "not found", not damage.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "reindex_fixture.h"

namespace quor::test {
namespace {

using Bytes = std::vector<uint8_t>;

class TblMisuse : public TableTest {
protected:
    void Write(const Bytes& bytes) { ASSERT_TRUE(TblWriteFileBytes(path_, bytes)); }
    Bytes Bytes_() { return TblReadFileBytes(path_); }
};

// Each file is refused by tblOpen and tblReindex with its code, and its
// bytes are the same afterwards (the lock step would have written 36..39,
// the cut to whole pages would have shortened it).
TEST_F(TblMisuse, FilesThatAreNotThisTableAreNeverWritten) {
    Build(20);
    const Bytes table = Bytes_();
    Bytes text(5000);
    for (size_t i = 0; i < text.size(); ++i) text[i] = "a line of someone's notes\n"[i % 26];
    Bytes otherSignature = table;
    otherSignature[5] ^= 0x20;
    otherSignature.resize(table.size() + 100);   // a partial page the cut would remove
    const uint8_t wrongKey[8] = {'n', 'o', 't', ' ', 'm', 'i', 'n', 'e'};
    struct Case {
        const char* name;
        Bytes bytes;
        const uint8_t* key;
        int32_t open, reindex;
    } cases[] = {
        {"text", text, kReindexFileKey, TBL_E_NOT_TABLE, TBL_E_NOT_TABLE},
        {"other signature", otherSignature, kReindexFileKey, TBL_E_NOT_TABLE, TBL_E_NOT_TABLE},
        {"wrong file key", table, wrongKey, TBL_E_FILE_KEY, TBL_E_FILE_KEY},
        {"short", Bytes(20, 'x'), kReindexFileKey, TBL_E_READ, TBL_E_DAMAGED},
    };
    for (const Case& c : cases) {
        ASSERT_NO_FATAL_FAILURE(Write(c.bytes));
        TblHandle h;
        EXPECT_EQ(tblOpen(&h, path_.c_str(), c.key, &st_), c.open) << c.name;
        EXPECT_EQ(st_.openList, nullptr) << c.name;
        EXPECT_EQ(tblReindex(nullptr, path_.c_str(), c.key, 1, nullptr, &st_), c.reindex) << c.name;
        EXPECT_EQ(Bytes_(), c.bytes) << c.name << ": the file was written";
    }
}

// A second tblOpen of an open handle is refused and changes nothing: the
// handle still works, and closing it leaves the open list empty.
TEST_F(TblMisuse, OpenHandleIsNotOpenedAgain) {
    Build(20);
    TblHandle h, other;
    ASSERT_EQ(tblOpen(&h, path_.c_str(), kReindexFileKey, &st_), 0);
    ASSERT_EQ(tblOpen(&other, path_.c_str(), kReindexFileKey, &st_), 0);
    TblHandle before;
    std::memcpy(&before, &h, sizeof h);
    EXPECT_EQ(tblOpen(&h, path_.c_str(), kReindexFileKey, &st_), TBL_E_OPEN);
    EXPECT_EQ(std::memcmp(&before, &h, sizeof h), 0);
    EXPECT_EQ(tblNumRec(&h, &st_), int32_t(expected_.size()));
    EXPECT_EQ(tblClose(&h, &st_), 0);
    EXPECT_EQ(tblClose(&other, &st_), 0);
    EXPECT_EQ(st_.openList, nullptr);
}

// Handles the engine never opened under this status record: every call
// that would use the links or the descriptor gives 4 (tblNumRec -1 with 4
// recorded), and the descriptor a handle holds stays open.
TEST_F(TblMisuse, HandlesNeverOpenedAreRefused) {
    Build(20);
    TblHandle open;
    ASSERT_EQ(tblOpen(&open, path_.c_str(), kReindexFileKey, &st_), 0);
    const int hostFd = ::open(path_.c_str(), O_RDONLY);
    ASSERT_GT(hostFd, 0);

    TblHandle garbage, copy, hostDescriptor;
    std::memset(&garbage, 0xFF, sizeof garbage);
    std::memcpy(&copy, &open, sizeof open);
    std::memset(&hostDescriptor, 0, sizeof hostDescriptor);
    hostDescriptor.file = hostFd;
    hostDescriptor.openFlag = 1;
    struct Case {
        const char* name;
        TblHandle* h;
    } cases[] = {{"0xFF bytes", &garbage}, {"copy of an open handle", &copy}, {"host descriptor", &hostDescriptor}};

    uint8_t record[40] = {};
    const uint32_t id = 1;
    using Call = std::function<int32_t(TblHandle*)>;
    const std::pair<const char*, Call> calls[] = {
        {"tblGetFst", [&](TblHandle* h) { return tblGetFst(h, record, 0, &st_); }},
        {"tblGetNext", [&](TblHandle* h) { return tblGetNext(h, record, &st_); }},
        {"tblGetEq", [&](TblHandle* h) { return tblGetEq(h, record, &id, 0, &st_); }},
        {"tblGetPos", [&](TblHandle* h) { uint32_t a; return tblGetPos(h, &a, &st_); }},
        {"tblGetDrc", [&](TblHandle* h) { return tblGetDrc(h, record, 4096, &st_); }},
        {"tblInsert", [&](TblHandle* h) { return tblInsert(h, MakeRecord(999).data(), &st_); }},
        {"tblUpdate", [&](TblHandle* h) { return tblUpdate(h, record, &st_); }},
        {"tblDelete", [&](TblHandle* h) { return tblDelete(h, &st_); }},
        {"tblNumRec", [&](TblHandle* h) { return tblNumRec(h, &st_) == -1 ? tblError(&st_) : 0; }},
        {"tblClose", [&](TblHandle* h) { return tblClose(h, &st_); }},
    };
    for (const Case& c : cases) {
        for (const auto& [name, call] : calls) {
            EXPECT_EQ(call(c.h), TBL_E_NOT_OPEN) << c.name << ", " << name;
        }
    }
    EXPECT_NE(fcntl(hostFd, F_GETFD), -1) << "the host's descriptor was closed";
    ::close(hostFd);
    EXPECT_EQ(tblNumRec(&open, &st_), int32_t(expected_.size())) << "the real handle is untouched";
    EXPECT_EQ(Read(), expected_);

    TblHandle zeros{};
    EXPECT_EQ(tblClose(&zeros, &st_), 0) << "a closed handle closes again quietly";
    EXPECT_EQ(tblClose(&open, &st_), 0);
    EXPECT_EQ(st_.openList, nullptr);
}

// In read-only mode reindex is refused as every change is, and the file
// stays as it was.
TEST_F(TblMisuse, ReindexChangesNothingInReadOnlyMode) {
    Build(20);
    const Bytes before = Bytes_();
    tblSetRO(1);
    TblHandle h;
    ASSERT_EQ(tblOpen(&h, path_.c_str(), kReindexFileKey, &st_), 0);
    const int32_t refused = tblInsert(&h, MakeRecord(500).data(), &st_);
    tblClose(&h, &st_);
    EXPECT_NE(refused, 0);
    EXPECT_EQ(tblReindex(nullptr, path_.c_str(), kReindexFileKey, 0, nullptr, &st_), refused);
    EXPECT_EQ(tblError(&st_), refused);
    tblSetRO(0);
    EXPECT_EQ(Bytes_(), before);
}

// Another handle empties the table under a handle positioned on a record:
// the positioned handle's key page is freed, and tblGetPos, which works from
// the handle's own view without the file lock, reports no current record.
// The smallest cache makes the freed page come from the file.
TEST_F(TblMisuse, StalePositionIsNotFound) {
    ASSERT_EQ(tblSetBuf(cache_, 13416), 0);
    Build(600);
    TblHandle a, b;
    ASSERT_EQ(tblOpen(&a, path_.c_str(), kReindexFileKey, &st_), 0);
    ASSERT_EQ(tblOpen(&b, path_.c_str(), kReindexFileKey, &st_), 0);
    const uint32_t id = 401;
    ASSERT_EQ(tblGetEq(&a, nullptr, &id, 0, &st_), 0);
    uint32_t address = 0;
    ASSERT_EQ(tblGetPos(&a, &address, &st_), 0);
    while (tblGetFst(&b, nullptr, 0, &st_) == 0) ASSERT_EQ(tblDelete(&b, &st_), 0);
    EXPECT_EQ(tblGetPos(&a, &address, &st_), TBL_E_NOT_FOUND);
    EXPECT_EQ(tblGetNext(&a, nullptr, &st_), TBL_E_NOT_FOUND);
    tblClose(&a, &st_);
    tblClose(&b, &st_);
    EXPECT_EQ(Check(), "");
}

}  // namespace
}  // namespace quor::test
