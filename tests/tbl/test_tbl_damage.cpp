// Hostile and damaged table files, and definitions beyond the limits. Each
// damaged file must give the engine's codes, never a crash or a call that
// does not return: every case runs in a child process under an alarm.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

#include "include/quor32.h"
#include "support/tbl_files.h"
#include "support/tbl_model.h"

namespace quor::test {
namespace {

constexpr uint16_t kLen = 40;
constexpr uint32_t kRecords = 1500;   // inserted; 450 are deleted again
const uint8_t kFileKey[8] = {'d', 'a', 'm', 'a', 'g', 'e', 'd', '!'};

TblDef DamageDef() {
    return TblMakeDef(kLen, {TblMakeKey(false, {{0, 4, 1}}), TblMakeKey(true, {{4, 2, 0}})});
}

void MakeRecord(uint32_t i, uint8_t* r) {
    std::memset(r, 0, kLen);
    std::memcpy(r, &i, 4);
    uint16_t g = uint16_t(i % 37);
    std::memcpy(r + 4, &g, 2);
    for (int k = 6; k < kLen; ++k) r[k] = uint8_t(i + k);
}

// A file image with helpers that change descrambled page headers.
class Image {
public:
    explicit Image(std::vector<uint8_t> bytes) : b_(std::move(bytes)), w_(TblWordsFromKey(kFileKey)) {}
    std::vector<uint8_t>& bytes() { return b_; }
    uint32_t pages() const { return uint32_t(b_.size() / kTblPageSize - 1); }

    uint32_t Get32(size_t off) const { uint32_t v; std::memcpy(&v, &b_[off], 4); return v; }
    void Set32(size_t off, uint32_t v) { std::memcpy(&b_[off], &v, 4); }
    void Set16(size_t off, uint16_t v) { std::memcpy(&b_[off], &v, 2); }

    // Header links: first/last/root key page of key k, first data page.
    uint32_t KeyFirst(int k) const { return Get32(68 + 12 * k); }
    uint32_t KeyRoot(int k) const { return Get32(76 + 12 * k); }
    uint32_t FirstData() const { return Get32(60); }

    // Changes a field of page p's header unit (84 bytes for key pages, 20
    // for data pages), then scrambles the unit again.
    void EditHead(uint32_t p, size_t unit, const std::function<void(uint8_t*)>& edit) {
        uint8_t* at = &b_[size_t(p) * kTblPageSize];
        TblDescrambleUnit(at, unit, w_, uint16_t(p));
        edit(at);
        TblScrambleUnit(at, unit, w_, uint16_t(p));
    }
    // The same for a key page's body (entries of L + 4 bytes from 0).
    void EditBody(uint32_t p, const std::function<void(uint8_t*)>& edit) {
        uint8_t* at = &b_[size_t(p) * kTblPageSize + 84];
        TblDescrambleUnit(at, 4012, w_, uint16_t(p));
        edit(at);
        TblScrambleUnit(at, 4012, w_, uint16_t(p));
    }
    uint32_t Head32(uint32_t p, size_t unit, size_t off) {
        uint32_t v = 0;
        EditHead(p, unit, [&](uint8_t* h) { std::memcpy(&v, h + off, 4); });
        return v;
    }

private:
    std::vector<uint8_t> b_;
    TblWords w_;
};

void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

struct DamageCase {
    const char* name;
    std::function<void(Image&)> damage;
    std::set<int32_t> open;   // what tblOpen may give
    bool noticed;             // some later call must give 12 or 16
};

std::ostream& operator<<(std::ostream& os, const DamageCase& c) { return os << c.name; }

// Runs calls over every path on an opened damaged table; returns 0 when
// every result was one of the engine's codes for its call.
int Battery(TblHandle* h, TblStatus* st, bool noticed) {
    static const std::set<int32_t> kAllowed = {0, 1, 5, 6, 12, 14, 16, 18, 22};
    bool sawDamage = false;
    int bad = 0;
    auto note = [&](int32_t rc, const char* what) {
        if (rc == 12 || rc == 16) sawDamage = true;
        if (!kAllowed.count(rc)) {
            std::fprintf(stderr, "%s gave %d\n", what, rc);
            ++bad;
        }
        return rc;
    };
    uint8_t r[kLen], v[10] = {};
    for (int k = -1; k < 2; ++k) {
        // Walks are capped: a list that loops may go on across calls.
        int32_t rc = note(tblGetFst(h, r, k, st), "tblGetFst");
        for (uint32_t n = 0; rc == 0 && n < 3 * kRecords; ++n) rc = note(tblGetNext(h, r, st), "tblGetNext");
        rc = note(tblGetLst(h, r, k, st), "tblGetLst");
        for (uint32_t n = 0; rc == 0 && n < 3 * kRecords; ++n) rc = note(tblGetPrev(h, r, st), "tblGetPrev");
    }
    for (uint32_t i = 0; i < kRecords + 20; i += 7) {
        MakeRecord(i, r);
        std::memcpy(v, r, 4);
        note(tblGetEq(h, r, v, 0, st), "tblGetEq");
        note(tblGetGr(h, r, v, 0, st), "tblGetGr");
        note(tblGetLs(h, r, v, 0, st), "tblGetLs");
        std::memcpy(v, r + 4, 2);
        note(tblGetLsEq(h, r, v, 1, st), "tblGetLsEq");
        note(tblGetGrEq(h, r, v, 1, st), "tblGetGrEq");
        uint32_t addr = 0;
        if (tblGetPos(h, &addr, st) == 0) note(tblGetDrc(h, r, addr, st), "tblGetDrc");
    }
    // Changes: deletes from the front, updates, inserts of new records.
    for (uint32_t i = 0; i < 400; ++i) {
        MakeRecord(i * 3, r);
        std::memcpy(v, r, 4);
        if (note(tblGetEq(h, r, v, 0, st), "tblGetEq") == 0) {
            if (i % 2) note(tblDelete(h, st), "tblDelete");
            else {
                r[4] ^= 1;
                note(tblUpdate(h, r, st), "tblUpdate");
            }
        }
        MakeRecord(kRecords + i, r);
        note(tblInsert(h, r, st), "tblInsert");
    }
    if (noticed && !sawDamage) {
        std::fprintf(stderr, "the damage went unnoticed\n");
        ++bad;
    }
    return bad ? 3 : 0;
}

class TblDamage : public testing::TestWithParam<DamageCase> {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(TblUseCache(1 << 16), 0);
        tblSetLocal(1);
        TblStatus st{};
        ASSERT_EQ(tblStart(&st), 0);
        pristine_ = new ScratchDir;
        std::string path = pristine_->File("pristine.tbl");
        TblDef def = DamageDef();
        ASSERT_EQ(tblCreate(&def, path.c_str(), kFileKey, &st), 0);
        TblHandle h{};
        ASSERT_EQ(tblOpen(&h, path.c_str(), kFileKey, &st), 0);
        uint8_t r[kLen];
        for (uint32_t i = 0; i < kRecords; ++i) {
            MakeRecord(i * 2654435761u % 1000003u, r);
            ASSERT_EQ(tblInsert(&h, r, &st), 0);
        }
        // Deletes leave a room list and, from the end of the data pages,
        // free pages.
        for (uint32_t i = 0; i < 200; ++i) {
            ASSERT_EQ(tblGetFst(&h, r, 0, &st), 0);
            ASSERT_EQ(tblDelete(&h, &st), 0);
        }
        for (uint32_t i = 0; i < 250; ++i) {
            ASSERT_EQ(tblGetLst(&h, r, -1, &st), 0);
            ASSERT_EQ(tblDelete(&h, &st), 0);
        }
        tblStop(&st);
        tblSetLocal(0);
        ASSERT_EQ(TblCheckFile(path, kFileKey), "");
        image_ = TblReadFileBytes(path);
    }
    static void TearDownTestSuite() {
        delete pristine_;
        pristine_ = nullptr;
    }
    static ScratchDir* pristine_;
    static std::vector<uint8_t> image_;
    ScratchDir dir_;
};
ScratchDir* TblDamage::pristine_ = nullptr;
std::vector<uint8_t> TblDamage::image_;

TEST_P(TblDamage, GivesCodesNeverCrashesOrHangs) {
    const DamageCase& c = GetParam();
    ASSERT_FALSE(image_.empty());
    Image img(image_);
    c.damage(img);
    std::string path = dir_.File("damaged.tbl");
    ASSERT_TRUE(TblWriteFileBytes(path, img.bytes()));
    EXPECT_NE(TblCheckFile(path, kFileKey), "") << "the checker sees the damage";

    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        if (TblUseCache(13416)) _exit(9);
        tblSetLocal(1);   // a failed change would otherwise hold the writer flag
        TblStatus st{};
        TblHandle h{};
        if (tblStart(&st)) _exit(9);
        int32_t rc = tblOpen(&h, path.c_str(), kFileKey, &st);
        if (!c.open.count(rc)) {
            std::fprintf(stderr, "tblOpen gave %d\n", rc);
            _exit(2);
        }
        if (rc != 0) _exit(h.file > 0 || st.openList ? 4 : 0);   // a failed open leaves H closed
        _exit(Battery(&h, &st, c.noticed));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status))
        FAIL() << (WTERMSIG(status) == SIGALRM ? "a call did not return" : "crashed with signal ")
               << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

const std::set<int32_t> kOpens = {0};

const DamageCase kDamage[] = {
    // Refused when opened.
    {"signature", [](Image& i) { i.bytes()[7] ^= 0x20; }, {3}, false},
    {"marker", [](Image& i) { i.bytes()[33] ^= 1; }, {23}, false},
    {"truncated_partial_page", [](Image& i) { i.bytes().resize(i.bytes().size() - 100); }, {16}, false},
    {"truncated_whole_page", [](Image& i) { i.bytes().resize(i.bytes().size() - 4096); }, {16}, false},
    {"header_only_part", [](Image& i) { i.bytes().resize(1000); }, {12, 16}, false},
    {"empty_file", [](Image& i) { i.bytes().clear(); }, {3, 12, 16}, false},
    {"page_count_beyond_file", [](Image& i) { i.Set32(48, i.pages() + 5); }, {16}, false},
    {"record_length_no_slot", [](Image& i) { i.Set16(452, 4069); }, {16}, false},
    {"five_keys", [](Image& i) { i.bytes()[454] = 5; }, {20}, false},
    {"five_segments", [](Image& i) { i.bytes()[456] = 5; }, {19}, false},
    {"key_too_long", [](Image& i) { i.bytes()[456 + 4] = 27; }, {21}, false},
    // Opened; the damage shows when the pages are used.
    {"key_page_kind",
     [](Image& i) { i.EditHead(i.KeyRoot(0), 84, [](uint8_t* h) { h[0] = 'X'; }); }, kOpens, true},
    {"key_page_of_other_key",
     [](Image& i) { i.EditHead(i.KeyRoot(1), 84, [](uint8_t* h) { Put16(h + 28, 0); }); }, kOpens, true},
    {"key_page_count_beyond_capacity",
     [](Image& i) { i.EditHead(i.KeyFirst(0), 84, [](uint8_t* h) { Put16(h + 2, 60000); }); }, kOpens, true},
    {"data_page_kind",
     [](Image& i) { i.EditHead(i.FirstData(), 20, [](uint8_t* h) { h[1] = 'Q'; }); }, kOpens, true},
    {"data_page_count_beyond_capacity",
     [](Image& i) { i.EditHead(i.FirstData(), 20, [](uint8_t* h) { Put16(h + 2, 5000); }); }, kOpens, true},
    {"root_missing", [](Image& i) { i.Set32(76, 0); }, kOpens, true},
    {"root_beyond_file", [](Image& i) { i.Set32(76, i.pages() + 1000); }, kOpens, true},
    {"data_list_loop",
     [](Image& i) {
         uint32_t first = i.FirstData();
         i.EditHead(first, 20, [&](uint8_t* h) { Put32(h + 8, first); });
     },
     kOpens, false},
    {"key_list_loop",
     [](Image& i) {
         uint32_t first = i.KeyFirst(1);
         i.EditHead(first, 84, [&](uint8_t* h) { Put32(h + 8, first); });
     },
     kOpens, false},
    {"tree_child_is_ancestor",
     [](Image& i) {
         uint32_t root = i.KeyRoot(1);
         uint32_t right = i.Head32(root, 84, 16);
         uint32_t target = right ? right : root;
         i.EditHead(target, 84, [&](uint8_t* h) { Put32(h + 12, root); Put32(h + 16, root); });
     },
     kOpens, false},
    {"tree_parent_loop",
     [](Image& i) {
         uint32_t root = i.KeyRoot(1);
         uint32_t left = i.Head32(root, 84, 12);
         i.EditHead(root, 84, [&](uint8_t* h) { Put32(h + 20, left ? left : root); Put16(h + 26, 0); });
     },
     kOpens, false},
    {"free_list_loop",
     [](Image& i) {
         uint32_t head = i.Get32(52);
         if (head) i.EditHead(head, 20, [&](uint8_t* h) { Put32(h + 4, head); });
         else i.Set32(52, i.FirstData());
     },
     kOpens, false},
    {"room_list_to_key_page", [](Image& i) { i.Set32(56, i.KeyRoot(0)); }, kOpens, true},
    {"balance_lies",
     [](Image& i) { i.EditHead(i.KeyRoot(1), 84, [](uint8_t* h) { Put16(h + 24, 7); }); }, kOpens, false},
    {"entry_names_wrong_slot",
     [](Image& i) {
         uint32_t bad = i.FirstData() * 4096 + 4000;
         i.EditBody(i.KeyFirst(0), [&](uint8_t* b) { for (int e = 0; e < 50; ++e) Put32(b + e * 8 + 4, bad + e); });
     },
     kOpens, false},
    {"record_count_beyond_capacity", [](Image& i) { i.Set32(40, 0xFFFFFFF0u); }, kOpens, false},
    {"links_beyond_file",
     [](Image& i) {
         uint32_t p = i.KeyFirst(0);
         i.EditHead(p, 84, [&](uint8_t* h) { Put32(h + 8, 0x000FFFFFu); Put32(h + 12, 0x7FFFFFFFu); });
     },
     kOpens, true},
};

INSTANTIATE_TEST_SUITE_P(Files, TblDamage, testing::ValuesIn(kDamage),
                         [](const testing::TestParamInfo<DamageCase>& i) { return std::string(i.param.name); });

// A lock word that is not zero is a table in use, not damage: the checker
// walks the structure all the same and reports the word beside its verdict,
// and real damage behind it is still found.
TEST_F(TblDamage, LockWordIsInUseNotDamage) {
    struct Case {
        uint16_t readers, writer;
        bool damaged;
    };
    for (const Case c : {Case{1, 0, false}, Case{0, 1, false}, Case{7, 1, false}, Case{2, 0, true}, Case{0, 1, true}}) {
        Image img(image_);
        img.Set16(offsetof(tbl::HeaderPage, readers), c.readers);
        img.Set16(offsetof(tbl::HeaderPage, writer), c.writer);
        constexpr size_t kRecordCount = offsetof(tbl::HeaderPage, live.recordCount);
        if (c.damaged) img.Set32(kRecordCount, img.Get32(kRecordCount) + 1);   // one record too many
        const std::string path = dir_.File("in_use.tbl");
        ASSERT_TRUE(TblWriteFileBytes(path, img.bytes()));
        const tbl::check::Report r = tbl::check::CheckFile(path, kFileKey);
        const std::string what = std::to_string(c.readers) + "/" + std::to_string(c.writer);
        EXPECT_EQ(r.violation.empty(), !c.damaged) << what << ": " << r.violation;
        EXPECT_EQ(r.readers, c.readers) << what;
        EXPECT_EQ(r.writer, c.writer) << what;
        EXPECT_TRUE(r.inUse()) << what;
    }
}

// Another opener's header, taken in by the change check, with a page count
// no 32-bit file can hold: pages beyond 32-bit offsets would wrap round onto
// the header or alias earlier pages. The insert must refuse them and leave
// the header page as it was.
struct ViewCase {
    const char* name;
    uint32_t pageCount;
    uint32_t roomHead;   // 0: empty, so the insert adds a page
};

std::ostream& operator<<(std::ostream& os, const ViewCase& c) { return os << c.name; }

class TblHostileView : public testing::TestWithParam<ViewCase> {};

TEST_P(TblHostileView, InsertRefusesPagesBeyondOffsets) {
    const ViewCase& c = GetParam();
    ASSERT_EQ(TblUseCache(13416), 0);
    tblSetLocal(0);   // the change check must run
    TblStatus st{};
    ASSERT_EQ(tblStart(&st), 0);
    ScratchDir dir;
    std::string path = dir.File("view.tbl");
    TblDef def = DamageDef();
    ASSERT_EQ(tblCreate(&def, path.c_str(), nullptr, &st), 0);
    TblHandle h{};
    ASSERT_EQ(tblOpen(&h, path.c_str(), nullptr, &st), 0);
    uint8_t r[kLen];
    MakeRecord(1, r);
    ASSERT_EQ(tblInsert(&h, r, &st), 0);
    std::vector<uint8_t> before = TblReadFileBytes(path);
    ASSERT_GE(before.size(), size_t(kTblPageSize));

    uint32_t counter = 0;
    std::memcpy(&counter, &before[44], 4);
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        auto put = [&](std::streamoff off, uint32_t v) {
            f.seekp(off);
            f.write(reinterpret_cast<const char*>(&v), 4);
        };
        put(44, counter + 1);
        put(48, c.pageCount);
        put(56, c.roomHead);
    }

    MakeRecord(2, r);
    EXPECT_NE(tblInsert(&h, r, &st), 0);
    std::vector<uint8_t> after = TblReadFileBytes(path);
    ASSERT_GE(after.size(), size_t(kTblPageSize));
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 36, after.begin())) << "signature and marker kept";
    EXPECT_TRUE(std::equal(before.begin() + 452, before.begin() + kTblPageSize, after.begin() + 452))
        << "definition kept";
    EXPECT_EQ(after.size(), before.size()) << "nothing written beyond the file";
    tblStop(&st);
}

const ViewCase kViews[] = {
    {"count_wraps_to_page_0", 0xFFFFFFFFu, 0},
    {"room_head_aliases_page_1", 0x00100100u, 0x00100001u},
};

INSTANTIATE_TEST_SUITE_P(Headers, TblHostileView, testing::ValuesIn(kViews),
                         [](const testing::TestParamInfo<ViewCase>& i) { return std::string(i.param.name); });

// Keys and definitions beyond the limits: tblCreate refuses what it checks
// (and leaves no file), tblOpen refuses the rest.
struct LimitCase {
    const char* name;
    std::function<void(TblDef&)> change;
    int32_t create;
    int32_t open;   // when created
};

std::ostream& operator<<(std::ostream& os, const LimitCase& c) { return os << c.name; }

class TblLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(TblLimits, CreateAndOpenCodes) {
    const LimitCase& c = GetParam();
    ASSERT_EQ(TblUseCache(13416), 0);
    TblStatus st{};
    ASSERT_EQ(tblStart(&st), 0);
    ScratchDir dir;
    std::string path = dir.File("limit.tbl");
    TblDef def = TblMakeDef(64, {TblMakeKey(false, {{0, 8, 0}}), TblMakeKey(true, {{8, 4, 1}})});
    c.change(def);
    EXPECT_EQ(tblCreate(&def, path.c_str(), nullptr, &st), c.create);
    EXPECT_EQ(tblError(&st), c.create);
    if (c.create != 0) {
        EXPECT_EQ(access(path.c_str(), F_OK), -1) << "no file is left behind";
    } else {
        TblHandle h{};
        EXPECT_EQ(tblOpen(&h, path.c_str(), nullptr, &st), c.open);
        if (c.open) {
            EXPECT_LE(h.file, 0);
            EXPECT_EQ(st.openList, nullptr);
        } else {
            tblClose(&h, &st);   // before the handle goes out of scope
        }
    }
    tblStop(&st);
}

const LimitCase kLimits[] = {
    {"four_keys_of_four_segments",
     [](TblDef& d) {
         d.keyCount = 4;
         for (int k = 0; k < 4; ++k) {
             d.keys[k] = TblMakeKey(k % 2, {{uint16_t(k), 4, 0}, {10, 4, 1}, {20, 4, 2}, {30, 2, 3}});
             if (k % 2) d.keys[k].segments[0].length = 2;
         }
     },
     0, 0},
    {"five_keys", [](TblDef& d) { d.keyCount = 5; }, 20, 0},
    {"five_segments", [](TblDef& d) { d.keys[0].segmentCount = 5; }, 19, 0},
    {"unique_key_of_26", [](TblDef& d) { d.keys[0].segments[0].length = 26; }, 0, 0},
    {"unique_key_of_27", [](TblDef& d) { d.keys[0].segments[0].length = 27; }, 0, 21},
    {"duplicates_key_of_18_plus_stamp", [](TblDef& d) { d.keys[1].segments[0].length = 18; }, 0, 0},
    {"duplicates_key_of_19_plus_stamp", [](TblDef& d) { d.keys[1].segments[0].length = 19; }, 0, 21},
    {"record_of_4068", [](TblDef& d) { d.recordLength = 4068; }, 0, 0},
    {"record_of_4070", [](TblDef& d) { d.recordLength = 4070; }, 0, 16},
    {"record_of_4077", [](TblDef& d) { d.recordLength = 4077; }, 16, 0},
};

INSTANTIATE_TEST_SUITE_P(Definitions, TblLimits, testing::ValuesIn(kLimits),
                         [](const testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace quor::test
