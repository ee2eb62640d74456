// tblReindex: verify mode keeps what passes, a full rebuild keeps records
// and addresses, damaged files of many kinds come back consistent with all
// their records, new definitions, duplicates in a key made unique, and the
// refusals.
#include "reindex_fixture.h"

namespace quor::test {
namespace {

constexpr uint16_t kR = 0xFFFF;   // rebuilt
using Flags = std::vector<uint16_t>;

Flags FlagsOf(const uint16_t out[5]) { return Flags(out, out + 5); }

class ReindexTest : public TableTest {
protected:
    // After a repair: consistent, every record there, every key finds them,
    // and a second verify run keeps everything.
    void ExpectRepaired() {
        EXPECT_EQ(Check(), "");
        EXPECT_EQ(Read(), expected_);
        ExpectSearchable(expected_);
        uint16_t out[5] = {};
        ASSERT_EQ(Reindex(1, out), 0);
        EXPECT_EQ(FlagsOf(out), (Flags{3, 0, 0, 0, kR})) << "second run";
    }
};

TEST_F(ReindexTest, VerifyKeepsConsistentTableAndItsPages) {
    Build(700);
    const auto before = TblReadFileBytes(path_);
    const uint32_t counter = Header().changeCounter;
    uint16_t out[5] = {};
    ASSERT_EQ(Reindex(1, out), 0);
    EXPECT_EQ(FlagsOf(out), (Flags{3, 0, 0, 0, kR}));
    const auto after = TblReadFileBytes(path_);
    ASSERT_EQ(before.size(), after.size());
    EXPECT_TRUE(std::equal(before.begin() + 4096, before.end(), after.begin() + 4096)) << "pages changed";
    EXPECT_EQ(Header().changeCounter, counter + 1);
    EXPECT_EQ(Check(), "");
}

TEST_F(ReindexTest, FullRebuildKeepsRecordsAndAddresses) {
    Build(700);
    std::map<uint32_t, uint32_t> before, after;
    Read(kReindexFileKey, &before);
    const uint32_t counter = Header().changeCounter;
    uint16_t out[5] = {};
    ASSERT_EQ(Reindex(0, out), 0);
    EXPECT_EQ(FlagsOf(out), (Flags{3, kR, kR, kR, kR}));
    EXPECT_EQ(Read(kReindexFileKey, &after), expected_);
    EXPECT_EQ(after, before);
    EXPECT_GT(Header().changeCounter, counter);
    ExpectRepaired();
}

TEST_F(ReindexTest, EmptyTableWithoutFileKey) {
    Build(0, nullptr, 3);
    for (int32_t verify : {1, 0}) {
        ASSERT_EQ(Reindex(verify, nullptr, nullptr, nullptr), 0);
        const TblCheckReport report = TblCheckFileReport(path_, nullptr);
        EXPECT_EQ(report.violation, "");
        EXPECT_EQ(report.freePages, 3u);
    }
}

// One kind of damage, and the flags the repair reports for it.
struct Damage {
    const char* name;
    std::function<void(TableTest&)> apply;
    Flags flags;
};

class DamageTest : public ReindexTest, public ::testing::WithParamInterface<Damage> {
public:
    // The fixture's helpers, for the damage functions.
    using TableTest::FindPage;
    using TableTest::Header;
    using TableTest::Info;
    using TableTest::Patch;
    using TableTest::PatchHeader;
    using TableTest::path_;
};

void SetU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t GetU32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }

// The last data page in the list (the header's last data page).
uint32_t LastData(DamageTest& t) { return t.Header().lastData; }

const Damage kDamages[] = {
    {"ReaderCountLeftRaised",
     [](TableTest& t) { uint16_t w[2] = {3, 0}; static_cast<DamageTest&>(t).PatchHeader(36, w, 4); },
     {3, 0, 0, 0, kR}},
    {"WriterFlagLeftSet",
     [](TableTest& t) { uint16_t w[2] = {0, 1}; static_cast<DamageTest&>(t).PatchHeader(36, w, 4); },
     {3, 0, 0, 0, kR}},
    {"PartialLastPage",
     [](TableTest& t) {
         auto& d = static_cast<DamageTest&>(t);
         auto bytes = TblReadFileBytes(d.path_);
         bytes.resize(bytes.size() + 1000, 0xAB);
         TblWriteFileBytes(d.path_, bytes);
     },
     {3, 0, 0, 0, kR}},
    {"PageCountOneBelow",
     [](TableTest& t) {
         auto& d = static_cast<DamageTest&>(t);
         const uint32_t n = d.Header().pageCount - 1;
         d.PatchHeader(48, &n, 4);
     },
     {3, kR, kR, kR, kR}},
    {"PageAddedButNotCounted",
     [](TableTest& t) {
         auto& d = static_cast<DamageTest&>(t);
         auto bytes = TblReadFileBytes(d.path_);
         bytes.resize(bytes.size() + 4096, 0);
         TblWriteFileBytes(d.path_, bytes);
     },
     {3, kR, kR, kR, kR}},
    {"DataListBackLinkWrong",
     [](TableTest& t) {
         auto& d = static_cast<DamageTest&>(t);
         d.Patch(LastData(d), 20, [](uint8_t* h) { SetU32(h + 4, 0); });
     },
     {3, kR, kR, kR, kR}},
    {"DataListCycle",
     [](TableTest& t) {
         auto& d = static_cast<DamageTest&>(t);
         const uint32_t first = d.Header().firstData;
         d.Patch(LastData(d), 20, [first](uint8_t* h) { SetU32(h + 8, first); });
     },
     {3, kR, kR, kR, kR}},
    {"PageWithRoomMissingFromRoomList",
     [](TableTest& t) {
         auto& d = static_cast<DamageTest&>(t);
         const uint32_t p = d.Header().roomHead;
         d.Patch(p, 20, [](uint8_t* h) {
             SetU32(h + 12, 0xFFFFFFFFu);
             SetU32(h + 16, 0xFFFFFFFFu);
         });
     },
     {3, kR, kR, kR, kR}},
    {"FreeListCycle",
     [](TableTest& t) {
         auto& d = static_cast<DamageTest&>(t);
         const uint32_t p = d.Header().freeHead;
         d.Patch(p, 20, [p](uint8_t* h) { SetU32(h + 4, p); });
     },
     // The cycle uses up the page visits all walks share: the keys that
     // come after it are rebuilt as well.
     {3, kR, kR, kR, kR}},
    {"KeyPageListBroken",
     [](TableTest& t) {
         auto& d = static_cast<DamageTest&>(t);
         const uint32_t p = d.Header().keyPages[1][1];   // key 1's last page
         d.Patch(p, 84, [](uint8_t* h) { SetU32(h + 4, GetU32(h + 4) + 1); });
     },
     {3, 0, kR, 0, kR}},
    {"KeyPageHighestValueWrong",
     [](TableTest& t) {
         auto& d = static_cast<DamageTest&>(t);
         const uint32_t p = d.Header().keyPages[2][0];
         d.Patch(p, 84, [](uint8_t* h) { h[58] ^= 0x01; });
     },
     {3, 0, 0, kR, kR}},
    {"KeyPageOfKeyNumberFive",
     [](TableTest& t) {
         auto& d = static_cast<DamageTest&>(t);
         const uint32_t p = d.Header().freeHead;
         d.Patch(p, 84, [](uint8_t* h) {
             std::memset(h, 0, 84);
             h[0] = 'K', h[1] = 'P', h[2] = 1, h[28] = 5;
         });
     },
     {3, 0, 0, 0, kR}},
};

TEST_P(DamageTest, RepairsAndKeepsEveryRecord) {
    Build(700);
    GetParam().apply(*this);
    uint16_t out[5] = {};
    ASSERT_EQ(Reindex(1, out), 0);
    EXPECT_EQ(FlagsOf(out), GetParam().flags);
    EXPECT_EQ(std::filesystem::file_size(path_) % 4096, 0u);
    const TblHeaderView h = Header();
    EXPECT_EQ(h.readers, 0);
    EXPECT_EQ(h.writer, 0);
    ExpectRepaired();
}

INSTANTIATE_TEST_SUITE_P(Files, DamageTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader count left by a dead reader: a rebuild clears it, and so does the
// first writer once the readers limit has passed with no reader slot held.
TEST_F(ReindexTest, WritersWorkAgainAfterADeadReader) {
    Build(50);
    const uint16_t stuck[2] = {1, 0};
    PatchHeader(36, stuck, 4);
    ASSERT_EQ(Reindex(1, nullptr), 0);
    EXPECT_EQ(Header().readers, 0);
    const uint16_t quick[8] = {1, 1, 1, 1, 0, 1, 0, 0};   // the readers limit passes at once
    tblSetPause(quick);
    TblHandle h;
    ASSERT_EQ(tblOpen(&h, path_.c_str(), kReindexFileKey, &st_), 0);
    EXPECT_EQ(tblInsert(&h, MakeRecord(1000).data(), &st_), 0);
    tblClose(&h, &st_);
    PatchHeader(36, stuck, 4);
    ASSERT_EQ(tblOpen(&h, path_.c_str(), kReindexFileKey, &st_), 0);
    EXPECT_EQ(tblInsert(&h, MakeRecord(1001).data(), &st_), 0);
    EXPECT_EQ(Header().readers, 0);
    tblClose(&h, &st_);
    const uint16_t defaults[8] = {2, 2, 5, 20, 5, 20, 0, 0};
    tblSetPause(defaults);
}

// The page tree is not part of verification: a key whose lists and entries
// are right keeps a damaged tree; a full rebuild repairs it.
TEST_F(ReindexTest, DamagedPageTreePassesVerificationFullRebuildRepairs) {
    Build(2000);
    const uint32_t root = Header().keyPages[1][2];
    Patch(root, 84, [](uint8_t* h) { h[24] = 7; });   // balance
    uint16_t out[5] = {};
    ASSERT_EQ(Reindex(1, out), 0);
    EXPECT_EQ(FlagsOf(out), (Flags{3, 0, 0, 0, kR}));
    EXPECT_NE(Check(), "");
    ASSERT_EQ(Reindex(0, out), 0);
    ExpectRepaired();
}

// Records of a duplicates key are told apart by their stamps (insertion
// time, change counter). The counter must not start again from 1 after a
// rebuild: a record inserted in the same second as an old one with that
// counter would get the same stamp and be refused as a duplicate.
TEST_F(ReindexTest, RebuildNeverReusesAStampCounter) {
    Build(10, kReindexFileKey, 0);   // id 1 carries stamp counter 1
    ASSERT_EQ(Reindex(0, nullptr), 0);
    TblHandle h;
    ASSERT_EQ(tblOpen(&h, path_.c_str(), kReindexFileKey, &st_), 0);
    const Record twin = MakeRecord(98);   // the name of id 1
    ASSERT_EQ(std::memcmp(twin.data() + 4, MakeRecord(1).data() + 4, 12), 0);
    EXPECT_EQ(tblInsert(&h, twin.data(), &st_), 0);
    tblClose(&h, &st_);
    expected_[98] = twin;
    EXPECT_EQ(Check(), "");
    EXPECT_EQ(Read(), expected_);
}

// ---------------------------------------------------------------------------
// New definitions
// ---------------------------------------------------------------------------

struct NewDefinition {
    const char* name;
    std::function<void(TblDef&)> change;
    int32_t code;
    Flags flags;   // empty: the file must stay unchanged
};

class DefinitionTest : public ReindexTest, public ::testing::WithParamInterface<NewDefinition> {};

const NewDefinition kDefinitions[] = {
    {"SameKeys", [](TblDef&) {}, 0, {3, 0, 0, 0, kR}},
    {"SameKeysWithNoiseInUnusedBytes",
     [](TblDef& d) { d.freePages = 9; d.keys[0].segments[3].length = 5; }, 0, {3, 0, 0, 0, kR}},
    {"KeyAdded", [](TblDef& d) { d.keyCount = 4; d.keys[3] = TblKeyDef{1, 1, {{20, 8, 2}}}; }, 0,
     {4, kR, kR, kR, kR}},
    {"KeyDropped", [](TblDef& d) { d.keyCount = 2; }, 0, {2, kR, kR, kR, kR}},
    {"OtherRecordLength", [](TblDef& d) { d.recordLength = 41; }, TBL_E_DAMAGED, {}},
    {"KeyTooLong", [](TblDef& d) { d.keys[2].segments[1].length = 25; }, TBL_E_KEY_LENGTH, {}},
    {"TooManySegments", [](TblDef& d) { d.keys[1].segmentCount = 5; }, TBL_E_SEGMENTS, {}},
    {"TooManyKeys", [](TblDef& d) { d.keyCount = 5; }, TBL_E_KEYS, {}},
};

TEST_P(DefinitionTest, AppliesOrRefuses) {
    Build(400);
    const auto before = TblReadFileBytes(path_);
    TblDef d = ReindexDef();
    GetParam().change(d);
    uint16_t out[5] = {};
    ASSERT_EQ(Reindex(1, out, &d), GetParam().code);
    if (GetParam().flags.empty()) {
        EXPECT_EQ(TblReadFileBytes(path_), before);
        return;
    }
    EXPECT_EQ(FlagsOf(out), GetParam().flags);
    EXPECT_EQ(Check(), "");
    EXPECT_EQ(Read(), expected_);
    TblHandle h;
    TblDef stat{};
    ASSERT_EQ(tblOpen(&h, path_.c_str(), kReindexFileKey, &st_), 0);
    ASSERT_EQ(tblStat(&h, &stat, &st_), 0);
    EXPECT_EQ(stat.keyCount, d.keyCount);
    if (d.keyCount == 4) {
        // The new key orders the records by its bytes, complemented.
        uint8_t r[40];
        uint32_t n = 0;
        std::vector<uint8_t> prev;
        for (int32_t rc = tblGetFst(&h, r, 3, &st_); rc == 0; rc = tblGetNext(&h, r, &st_), ++n) {
            std::vector<uint8_t> v(r + 20, r + 28);
            if (!prev.empty()) EXPECT_GE(prev, v);
            prev = v;
        }
        EXPECT_EQ(n, expected_.size());
    }
    tblClose(&h, &st_);
}

INSTANTIATE_TEST_SUITE_P(Definitions, DefinitionTest, ::testing::ValuesIn(kDefinitions),
                         [](const auto& info) { return std::string(info.param.name); });

// Two records share a value of key 1; making key 1 unique removes the later
// one (in physical order) with 5, and the next run finishes the repair.
TEST_F(ReindexTest, DuplicateInKeyMadeUniqueIsRemovedOverTwoRuns) {
    Build(0);
    TblHandle h;
    ASSERT_EQ(tblOpen(&h, path_.c_str(), kReindexFileKey, &st_), 0);
    for (uint32_t id : {0u, 1u, 2u, 3u, 4u, 5u, 100u, 6u}) {   // 100 has the name of 3
        ASSERT_EQ(tblInsert(&h, MakeRecord(id).data(), &st_), 0);
        expected_[id] = MakeRecord(id);
    }
    tblClose(&h, &st_);
    ASSERT_EQ(std::memcmp(MakeRecord(3).data() + 4, MakeRecord(100).data() + 4, 12), 0);
    expected_.erase(100);

    TblDef d = ReindexDef();
    d.keys[1].duplicates = 0;
    uint16_t out[5] = {};
    EXPECT_EQ(Reindex(1, out, &d), TBL_E_DUPLICATE);
    EXPECT_EQ(Reindex(1, out, &d), 0);
    EXPECT_EQ(FlagsOf(out), (Flags{3, kR, kR, kR, kR}));
    EXPECT_EQ(Check(), "");
    EXPECT_EQ(Read(), expected_);
    ExpectSearchable(expected_);
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

// A page on the free list whose kind is none of the three fails the free
// list's verification; the rebuilt free list takes it in, so that every page
// is on exactly one list again.
TEST_F(ReindexTest, PageOfNoKindOnTheFreeListIsFreedAgain) {
    Build(600);
    const uint32_t p = FindPage(0);
    ASSERT_NE(p, 0u);
    ASSERT_NO_FATAL_FAILURE(Patch(p, 20, [](uint8_t* h) { h[0] = 0x34; h[1] = 0x12; }));
    ASSERT_NE(Check(), "");
    uint16_t out[5] = {};
    ASSERT_EQ(Reindex(1, out), 0);
    EXPECT_EQ(FlagsOf(out), (Flags{3, 0, 0, 0, kR})) << "keys pass and are kept";
    ExpectRepaired();
}

TEST_F(ReindexTest, Refusals) {
    Build(10);
    TblStatus idle{};
    EXPECT_EQ(tblReindex(nullptr, path_.c_str(), kReindexFileKey, 1, nullptr, &idle), TBL_E_NOT_STARTED);
    EXPECT_EQ(tblError(&idle), TBL_E_NOT_STARTED);

    EXPECT_EQ(tblReindex(nullptr, (dir_ + "/missing.tbl").c_str(), nullptr, 1, nullptr, &st_), TBL_E_OPEN);
    EXPECT_EQ(tblReindex(nullptr, nullptr, nullptr, 1, nullptr, &st_), TBL_E_OPEN);

    TblHandle h;
    ASSERT_EQ(tblOpen(&h, path_.c_str(), kReindexFileKey, &st_), 0);
    EXPECT_EQ(Reindex(1, nullptr), TBL_E_OPEN) << "open elsewhere";
    tblClose(&h, &st_);

    const uint8_t wrong[8] = {'w', 'r', 'o', 'n', 'g', 'k', 'e', 'y'};
    EXPECT_EQ(Reindex(1, nullptr, nullptr, wrong), TBL_E_FILE_KEY);
    EXPECT_EQ(Reindex(1, nullptr, nullptr, nullptr), TBL_E_FILE_KEY);

    auto bytes = TblReadFileBytes(path_);
    bytes[3] ^= 1;
    ASSERT_TRUE(TblWriteFileBytes(path_, bytes));
    EXPECT_EQ(Reindex(1, nullptr), TBL_E_NOT_TABLE);

    bytes.resize(4095);
    ASSERT_TRUE(TblWriteFileBytes(path_, bytes));
    EXPECT_EQ(Reindex(1, nullptr), TBL_E_DAMAGED);
    EXPECT_EQ(tblError(&st_), TBL_E_DAMAGED);
}

}  // namespace
}  // namespace quor::test
