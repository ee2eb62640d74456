// Unit tests of the engine's core: scrambler, noise pages, header page,
// cache partition and replacement, record I/O, lock word protocol and the
// lifecycle calls with their codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/frame.h"
#include "quor_settings.h"
#include "tbl/tbl.h"
#include "tbl/view.h"
#include "support/scratch_dir.h"

namespace {

using namespace quor::tbl;
namespace platform = quor::platform;

const uint8_t kKey[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
const uint8_t kOtherKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint16_t kDefaultPause[8] = {2, 2, 5, 20, 5, 20, 0, 0};

// Scrambled file bytes, read past the engine.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    uint8_t chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

void WriteFileAt(const std::string& path, uint32_t offset, const void* data, size_t n) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data, n, offset), static_cast<ssize_t>(n));
    ::close(fd);
}

TblDef OneKeyDef(uint16_t recordLength, uint8_t segmentLength, uint8_t freePages) {
    TblDef def{};
    def.recordLength = recordLength;
    def.keyCount = 1;
    def.freePages = freePages;
    def.keys[0].segmentCount = 1;
    def.keys[0].segments[0] = TblSegment{0, segmentLength, 0};
    return def;
}

class TblCore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        buffer_.assign(65536, 0xAA);   // room for the larger partitions some tests use
        ASSERT_EQ(tblSetBuf(buffer_.data(), kMinCacheSize), 0);
        tblSetRO(0);
        tblSetPause(kDefaultPause);
        status_ = TblStatus{};
        ASSERT_EQ(tblStart(&status_), 0);
    }
    void TearDown() override {
        tblStop(&status_);
    }
    std::string Path(const char* name) const { return dir_ + "/" + name; }

    // A table of 16-byte records, one 4-byte key, `pages` free pages.
    std::string MakeTable(const char* name, const uint8_t* key, uint8_t pages = 3) {
        const TblDef def = OneKeyDef(16, 4, pages);
        const std::string path = Path(name);
        EXPECT_EQ(tblCreate(&def, path.c_str(), key, &status_), 0);
        return path;
    }

    quor::test::ScratchDir scratch_;
    std::string dir_ = scratch_.path();
    std::vector<uint8_t> buffer_;
    TblStatus status_{};
};

// ---------------------------------------------------------------------------
// Scrambler
// ---------------------------------------------------------------------------

TEST(TblScrambler, KnownWordsFollowTheChainAndStep) {
    // A = 3, B = 5, chaining value 0: d runs 10, 35; v runs 0x1234, 0x1235.
    uint8_t unit[5] = {0x34, 0x12, 0x01, 0x00, 0x77};
    TblScramble(unit, sizeof unit, 3, 5, 0);
    EXPECT_EQ(Load16(unit), 0x123E);
    EXPECT_EQ(Load16(unit + 2), 0x1216);
    EXPECT_EQ(unit[4], 0x77);   // a final odd byte stays plain
    TblDescramble(unit, sizeof unit, 3, 5, 0);
    const uint8_t plain[5] = {0x34, 0x12, 0x01, 0x00, 0x77};
    EXPECT_EQ(std::memcmp(unit, plain, sizeof unit), 0);
}

TEST(TblScrambler, WordsFromFileKey) {
    uint16_t w[2];
    TblScrambleWords(kKey, w);
    const uint32_t mixed = (Load32(kKey) + quor::settings::kTableMixConstant) ^ Load32(kKey + 4);
    EXPECT_EQ(w[0], static_cast<uint16_t>(mixed | 1));
    EXPECT_EQ(w[1], static_cast<uint16_t>(((mixed >> 16) | 1) & ~2u));
    EXPECT_EQ(w[1] % 4, 1);
    TblScrambleWords(nullptr, w);
    EXPECT_EQ(w[0], 0);
    uint8_t unit[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    TblScramble(unit, sizeof unit, w[0], w[1], 99);   // first word 0: off
    EXPECT_EQ(unit[7], 8);
    EXPECT_EQ(unit[0], 1);
}

TEST(TblScrambler, RoundTripsAndPrefixesDescrambleAlone) {
    uint16_t w[2];
    TblScrambleWords(kKey, w);
    struct Case { uint32_t length; uint16_t chain; };
    for (const Case c : {Case{84, 7}, Case{4012, 0xFFFF}, Case{17, 1}, Case{2, 0}}) {
        std::vector<uint8_t> plain(c.length), unit(c.length);
        for (uint32_t i = 0; i < c.length; ++i) plain[i] = static_cast<uint8_t>(i * 31 + 7);
        unit = plain;
        TblScramble(unit.data(), c.length, w[0], w[1], c.chain);
        EXPECT_NE(unit, plain) << c.length;
        std::vector<uint8_t> prefix(unit.begin(), unit.begin() + (c.length < 20 ? c.length : 20));
        TblDescramble(prefix.data(), static_cast<uint32_t>(prefix.size()), w[0], w[1], c.chain);
        EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), plain.begin())) << c.length;
        TblDescramble(unit.data(), c.length, w[0], w[1], c.chain);
        EXPECT_EQ(unit, plain) << c.length;
    }
}

// ---------------------------------------------------------------------------
// Derived sizes and comparison form
// ---------------------------------------------------------------------------

TEST(TblFormat, DerivedSizes) {
    EXPECT_EQ(SlotsPerPage(4068), 1);
    EXPECT_EQ(SlotsPerPage(4069), 0);
    EXPECT_EQ(SlotsPerPage(16), 169);
    EXPECT_EQ(EntriesPerPage(26), 133);
    TblKeyDef key{};
    key.segmentCount = 2;
    key.duplicates = 1;
    key.segments[0].length = 10;
    key.segments[1].length = 8;
    EXPECT_EQ(KeyLength(key), 26u);
}

TEST(TblFormat, ComparisonFormReversesThenComplementsAndReversesTheStamp) {
    TblHandle h{};
    h.definition.keyCount = 1;
    TblKeyDef& key = h.definition.keys[0];
    key.segmentCount = 2;
    key.duplicates = 1;
    key.segments[0] = TblSegment{0, 3, 3};   // reversed, then complemented
    key.segments[1] = TblSegment{3, 2, 0};
    uint8_t value[kKeyValueSize] = {0x01, 0x02, 0x03, 0xA0, 0xB0, 1, 2, 3, 4, 5, 6, 7, 8, 0x5A};
    TblComparisonForm(&h, 0, value);
    const uint8_t expected[14] = {0xFC, 0xFD, 0xFE, 0xA0, 0xB0, 8, 7, 6, 5, 4, 3, 2, 1, 0x5A};
    EXPECT_EQ(std::memcmp(value, expected, sizeof expected), 0);
}

// ---------------------------------------------------------------------------
// Cache partition
// ---------------------------------------------------------------------------

TEST(TblCachePartition, SizesAsPartitioned) {
    struct Case { uint32_t size; int32_t result; uint32_t bodies; uint32_t entries; };
    const Case cases[] = {
        {13415, -1, 0, 0},   {13416, 0, 2, 8},     {21456, 0, 3, 48},
        {32768, 0, 4, 121},  {65536, 0, 8, 288},   {kMaxCacheSize, 0, 1632, 65534},
        {kMaxCacheSize + 5000, 0, 1632, 65534},
    };
    std::vector<uint8_t> buffer(kMaxCacheSize + 5000);
    for (const Case& c : cases) {
        EXPECT_EQ(tblSetBuf(buffer.data(), c.size), c.result) << c.size;
        EXPECT_EQ(TblCache().bodyCount, c.bodies) << c.size;
        EXPECT_EQ(TblCache().entryCount, c.entries) << c.size;
        EXPECT_EQ(tblCheck(), c.result == 0 ? 0 : 2) << c.size;
    }
    EXPECT_EQ(tblSetBuf(nullptr, 65536), -1);
    // The pools follow each other; the minimum leaves nothing over.
    ASSERT_EQ(tblSetBuf(buffer.data(), 21456), 0);
    const Cache& c = TblCache();
    EXPECT_EQ(reinterpret_cast<uint8_t*>(c.bodies), buffer.data() + 4096);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(c.entries), buffer.data() + 4096 + 3 * 4020);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(c.stack), buffer.data() + 4096 + 3 * 4020 + 48 * 100);
    ASSERT_EQ(tblSetBuf(buffer.data(), kMinCacheSize), 0);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(TblCache().stack) + 40 * 12, buffer.data() + kMinCacheSize);
}

TEST(TblSpin, SerialisesThreads) {
    uint32_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                SpinGuard spin;
                const uint32_t seen = counter;
                if (i % 64 == 0) std::this_thread::yield();
                counter = seen + 1;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counter, 80000u);
}

TEST(TblStack, PushPopAndOverflow) {
    std::vector<uint8_t> buffer(kMinCacheSize);
    ASSERT_EQ(tblSetBuf(buffer.data(), kMinCacheSize), 0);
    TblStackClear();
    EXPECT_TRUE(TblStackPush(0, 5, 1, 1));   // a null node pushes nothing
    EXPECT_TRUE(TblStackEmpty());
    for (uint32_t i = 1; i <= kStackEntries; ++i) ASSERT_TRUE(TblStackPush(i, 0, 0, -1));
    EXPECT_FALSE(TblStackPush(99, 0, 0, 1));
    EXPECT_EQ(TblStackTop()->node, kStackEntries);
    TblStackPop();
    EXPECT_EQ(TblStackTop()->node, kStackEntries - 1);
}

// ---------------------------------------------------------------------------
// Files: header page, noise pages
// ---------------------------------------------------------------------------

TEST_F(TblCore, CreateWritesHeaderAndFreeListOfNoisePages) {
    for (const uint8_t* key : {static_cast<const uint8_t*>(nullptr), kKey}) {
        const std::string path = MakeTable(key ? "keyed.tbl" : "plain.tbl", key, 3);
        const std::vector<uint8_t> file = ReadFile(path);
        ASSERT_EQ(file.size(), 4u * 4096);
        EXPECT_EQ(std::memcmp(file.data(), "TBL file - table store, rev A\r\n", 32), 0);
        uint8_t marker[4];
        std::memcpy(marker, file.data() + 32, 4);
        EXPECT_EQ(std::memcmp(marker, quor::settings::kTableMarker, 4) == 0, key == nullptr);
        uint16_t w[2];
        TblScrambleWords(key, w);
        TblDescramble(marker, 4, w[0], w[1], 0);
        EXPECT_EQ(std::memcmp(marker, quor::settings::kTableMarker, 4), 0);
        EXPECT_EQ(Load32(&file[48]), 3u);   // page count
        EXPECT_EQ(Load32(&file[52]), 1u);   // free-list head
        EXPECT_EQ(Load16(&file[452]), 16);
        EXPECT_EQ(file[454], 1);
        for (uint32_t p = 1; p <= 3; ++p) {
            uint8_t head[20];
            std::memcpy(head, &file[p * 4096], 20);
            TblDescramble(head, 20, w[0], w[1], static_cast<uint16_t>(p));
            EXPECT_EQ(Load16(head), 0) << p;
            EXPECT_EQ(Load32(head + 4), p < 3 ? p + 1 : 0) << p;
            EXPECT_EQ(Load32(head + 8), 0u) << p;
        }
        // The rest of a page is noise, not zeros.
        uint32_t zeros = 0;
        for (uint32_t i = 4096 + 20; i < 8192; ++i) zeros += file[i] == 0;
        EXPECT_LT(zeros, 200u);
    }
}

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

TEST_F(TblCore, StartNeedsTheCacheAndKeepsTheOpenList) {
    tblStop(&status_);
    ASSERT_EQ(tblSetBuf(buffer_.data(), 100), -1);
    EXPECT_EQ(tblStart(&status_), 1);
    EXPECT_EQ(tblError(&status_), 1);
    ASSERT_EQ(tblSetBuf(buffer_.data(), kMinCacheSize), 0);
    ASSERT_EQ(tblStart(&status_), 0);
    const std::string path = MakeTable("t.tbl", nullptr);
    TblHandle h{};
    ASSERT_EQ(tblOpen(&h, path.c_str(), nullptr, &status_), 0);
    EXPECT_EQ(tblStart(&status_), 0);
    EXPECT_EQ(status_.openList, &h);
    EXPECT_EQ(tblClose(&h, &status_), 0);
}

TEST_F(TblCore, CreateRefusals) {
    const std::string existing = MakeTable("exists.tbl", nullptr);
    const std::vector<uint8_t> before = ReadFile(existing);
    TblDef def = OneKeyDef(16, 4, 0);
    EXPECT_EQ(tblCreate(&def, existing.c_str(), nullptr, &status_), 8);
    EXPECT_EQ(ReadFile(existing), before);

    struct Case { const char* name; TblDef def; int32_t code; };
    TblDef tooManyKeys = OneKeyDef(16, 4, 2);
    tooManyKeys.keyCount = 5;
    TblDef tooManySegments = OneKeyDef(16, 4, 2);
    tooManySegments.keys[0].segmentCount = 5;
    const Case cases[] = {
        {"long.tbl", OneKeyDef(4077, 4, 0), 16},
        {"keys.tbl", tooManyKeys, 20},
        {"segs.tbl", tooManySegments, 19},
    };
    for (const Case& c : cases) {
        const std::string path = Path(c.name);
        EXPECT_EQ(tblCreate(&c.def, path.c_str(), nullptr, &status_), c.code) << c.name;
        EXPECT_EQ(tblError(&status_), c.code);
        EXPECT_NE(::access(path.c_str(), F_OK), 0) << c.name << " left behind";
    }

    tblSetRO(1);
    EXPECT_EQ(tblCreate(&def, Path("ro.tbl").c_str(), nullptr, &status_), 8);
    tblSetRO(0);
    TblStatus stopped{};
    EXPECT_EQ(tblCreate(&def, Path("ns.tbl").c_str(), nullptr, &stopped), 2);
}

TEST_F(TblCore, CreateFailureDeletesTheNewFile) {
    TblDef def = OneKeyDef(16, 4, 5);
    const std::string path = Path("fail.tbl");
    platform::TestFaultArm(platform::kFaultWrite, 3, false);   // the second free page
    EXPECT_EQ(tblCreate(&def, path.c_str(), nullptr, &status_), 14);
    platform::TestFaultDisarm();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(TblCore, OpenChecksInOrderAndLeavesTheHandleClosed) {
    const std::string plain = MakeTable("plain.tbl", nullptr);
    const std::string keyed = MakeTable("keyed.tbl", kKey);
    TblDef wide = OneKeyDef(4070, 4, 0);
    ASSERT_EQ(tblCreate(&wide, Path("wide.tbl").c_str(), nullptr, &status_), 0);
    TblDef longKey = OneKeyDef(64, 27, 0);
    ASSERT_EQ(tblCreate(&longKey, Path("longkey.tbl").c_str(), nullptr, &status_), 0);
    TblDef outside = OneKeyDef(16, 4, 0);
    outside.keys[0].segments[0].offset = 14;   // bytes 14..17 of a 16-byte record
    ASSERT_EQ(tblCreate(&outside, Path("outside.tbl").c_str(), nullptr, &status_), 0);

    const std::string partial = MakeTable("partial.tbl", nullptr, 1);
    WriteFileAt(partial, 8192, "x", 1);
    const std::string miscount = MakeTable("miscount.tbl", nullptr, 1);
    const uint32_t two = 2;
    WriteFileAt(miscount, 48, &two, 4);
    const std::string notTable = MakeTable("nottable.tbl", nullptr);
    WriteFileAt(notTable, 0, "XBL", 3);

    struct Case { std::string path; const uint8_t* key; int32_t code; };
    const Case cases[] = {
        {plain, nullptr, 0},        {keyed, kKey, 0},          {keyed, kOtherKey, 23},
        {keyed, nullptr, 23},       {plain, kKey, 23},         {Path("wide.tbl"), nullptr, 16},
        {Path("longkey.tbl"), nullptr, 21}, {Path("outside.tbl"), nullptr, 16},
        {partial, nullptr, 16},     {miscount, nullptr, 16},   {notTable, nullptr, 3},
        {Path("missing.tbl"), nullptr, 10},
    };
    for (const Case& c : cases) {
        TblHandle h;
        std::memset(&h, 0x5A, sizeof h);
        EXPECT_EQ(tblOpen(&h, c.path.c_str(), c.key, &status_), c.code) << c.path;
        EXPECT_EQ(tblError(&status_), c.code);
        if (c.code == 0) {
            EXPECT_GT(h.file, 0);
            EXPECT_EQ(+h.currentKey, -1);
            EXPECT_EQ(status_.openList, &h);
            EXPECT_EQ(tblClose(&h, &status_), 0);
        } else {
            EXPECT_EQ(h.file, 0) << c.path;
            EXPECT_EQ(h.openFlag, 0) << c.path;
        }
        EXPECT_EQ(status_.openList, nullptr) << c.path;
    }
    TblStatus stopped{};
    TblHandle untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    EXPECT_EQ(tblOpen(&untouched, plain.c_str(), nullptr, &stopped), 2);
    EXPECT_EQ(untouched.file, 0x5A5A5A5A);
}

TEST_F(TblCore, OpenFillsTheHandleAndStatReportsTheDefinition) {
    TblDef def{};
    def.recordLength = 100;
    def.keyCount = 2;
    def.freePages = 7;
    def.keys[0].segmentCount = 2;
    def.keys[0].segments[0] = TblSegment{0, 4, 1};
    def.keys[0].segments[1] = TblSegment{10, 6, 2};
    def.keys[1].segmentCount = 1;
    def.keys[1].duplicates = 1;
    def.keys[1].segments[0] = TblSegment{20, 18, 0};
    const std::string path = Path("def.tbl");
    ASSERT_EQ(tblCreate(&def, path.c_str(), kKey, &status_), 0);
    TblHandle h{};
    ASSERT_EQ(tblOpen(&h, path.c_str(), kKey, &status_), 0);
    EXPECT_EQ(h.slotsPerPage, 4076 / 108);
    EXPECT_EQ(h.keyLengths[0], 10);
    EXPECT_EQ(h.keyLengths[1], 26);
    EXPECT_EQ(h.entriesPerPage[0], 4012 / 14);
    EXPECT_EQ(h.entriesPerPage[1], 133);
    EXPECT_EQ(+h.headerCopy[kPageCount], 7u);
    EXPECT_EQ(+h.headerCopy[kFreeHead], 1u);
    TblDef out;
    std::memset(&out, 0xEE, sizeof out);
    ASSERT_EQ(tblStat(&h, &out, &status_), 0);
    def.freePages = 0;
    EXPECT_EQ(std::memcmp(&out, &def, sizeof def), 0);
    EXPECT_EQ(tblNumRec(&h, &status_), 0);
    TblStatus stopped{};
    EXPECT_EQ(tblNumRec(&h, &stopped), -1);
    EXPECT_EQ(tblError(&stopped), 2);
    EXPECT_EQ(tblStat(&h, &out, &stopped), 2);
    EXPECT_EQ(tblClose(&h, &stopped), 2);
    EXPECT_EQ(tblClose(&h, &status_), 0);
}

TEST_F(TblCore, StopClosesEveryHandleAndCloseUnlinksFromAnyPlace) {
    const std::string path = MakeTable("t.tbl", nullptr);
    TblHandle h[4]{};
    for (TblHandle& x : h) ASSERT_EQ(tblOpen(&x, path.c_str(), nullptr, &status_), 0);
    // List: h3 h2 h1 h0. Closing the middle joins its neighbours.
    ASSERT_EQ(tblClose(&h[2], &status_), 0);
    EXPECT_EQ(+h[3].next, &h[1]);
    EXPECT_EQ(+h[1].previous, &h[3]);
    EXPECT_EQ(tblClose(&h[2], &status_), 0);   // a second close is harmless
    tblStop(&status_);
    EXPECT_EQ(status_.openList, nullptr);
    EXPECT_EQ(status_.started, 0);
    for (const TblHandle& x : h) {
        EXPECT_EQ(+x.file, 0);
        EXPECT_EQ(+x.openFlag, 0);
    }
}

TEST_F(TblCore, EraseAndNullStatusRecord) {
    const std::string path = MakeTable("e.tbl", nullptr);
    EXPECT_EQ(tblErase(path.c_str()), 0);
    EXPECT_EQ(tblErase(path.c_str()), -1);
    ASSERT_EQ(tblStart(nullptr), 0);
    TblHandle h{};
    EXPECT_EQ(tblOpen(&h, path.c_str(), nullptr, nullptr), 10);
    EXPECT_EQ(tblError(nullptr), 10);
    tblStop(nullptr);
}

TEST_F(TblCore, LibraryPassThroughs) {
    auto& module = quor::frame::Module();
    ASSERT_EQ(QuorSetBuf(buffer_.data(), 100), -1);
    EXPECT_EQ(QuorCheckDB(), 200);
    EXPECT_EQ(QuorSetBuf(buffer_.data(), kMinCacheSize), 0);
    EXPECT_EQ(QuorCheckDB(), 0);
    EXPECT_EQ(QuorGetBuf(), buffer_.data());
    module.openContexts = 1;
    EXPECT_EQ(QuorGetBuf(), nullptr);
    module.openContexts = 0;
    EXPECT_EQ(QuorGetBuf(), buffer_.data());

    EXPECT_EQ(QuorSetRO(1), 1);
    EXPECT_EQ(module.readOnly, 1u);
    EXPECT_EQ(TblSettings().readOnly, 1);
    EXPECT_EQ(TblSettings().local, 1);
    EXPECT_EQ(QuorSetRO(0), 0);
    EXPECT_EQ(module.readOnly, 0u);

    QuorContext* ctx = quor::frame::ContextOrDefault(nullptr);
    ASSERT_EQ(tblStart(&ctx->dbStatus), 0);
    TblHandle h{};
    EXPECT_EQ(tblOpen(&h, Path("none.tbl").c_str(), nullptr, &ctx->dbStatus), 10);
    EXPECT_EQ(QuorDbError(nullptr), 10);
    tblStop(&ctx->dbStatus);
}

// ---------------------------------------------------------------------------
// Page cache
// ---------------------------------------------------------------------------

class TblCacheTest : public TblCore {
protected:
    void SetUp() override {
        TblCore::SetUp();
        path_ = MakeTable("c.tbl", kKey, 12);
        ASSERT_EQ(tblOpen(&h_, path_.c_str(), kKey, &status_), 0);
    }
    // The unit of page p at `offset`, n bytes as stored, descrambled.
    std::vector<uint8_t> Stored(uint32_t p, uint32_t n, uint32_t offset = 0) {
        std::vector<uint8_t> file = ReadFile(path_);
        const uint32_t at = p * 4096 + offset;
        std::vector<uint8_t> unit(file.begin() + at, file.begin() + at + n);
        TblDescrambleUnit(&h_, unit.data(), n, p);
        return unit;
    }
    std::string path_;
    TblHandle h_{};
};

TEST_F(TblCacheTest, NullPageAndRangeChecks) {
    SpinGuard spin;
    CacheEntry* zero = TblPageGet(&h_, 0, 0);
    ASSERT_NE(zero, nullptr);
    EXPECT_TRUE(IsNullPage(zero));
    EXPECT_EQ(zero->head.key.count, 0);
    EXPECT_EQ(zero->head.key.left, 0u);
    zero->head.key.count = 9;   // a stray store does not survive
    EXPECT_EQ(TblPageGet(&h_, 0, -1)->head.key.count, 0);
    EXPECT_EQ(TblPageGet(&h_, 13, -1), nullptr);
    CacheEntry* e = nullptr;
    EXPECT_EQ(TblPageLoad(&h_, 13, -1, &e), 16);
    EXPECT_EQ(TblPageLoad(&h_, 12, -1, &e), 0);
    EXPECT_EQ(e->head.free.next, 0u);
}

TEST_F(TblCacheTest, KindCheckTable) {
    SpinGuard spin;
    // Page 1: free; 2: data page; 3: key page of key 0.
    CacheEntry* d = TblPageGet(&h_, 2, -1);
    d->head.data.kind = kKindData;
    d->head.data.count = 3;
    MarkDirty(d);
    CacheEntry* k = TblPageGet(&h_, 3, 0);
    k->head.key.kind = kKindKey;
    k->head.key.keyNumber = 0;
    k->head.key.count = 1;
    MarkDirty(k);
    ASSERT_EQ(TblPageFlushAll(&h_), 0);
    TblPageDrop(&h_, -1);

    struct Case { uint32_t page; int32_t key; int32_t code; };
    const Case cases[] = {
        {1, -1, 0}, {1, 0, 0},      // a free page passes for any purpose
        {2, -1, 0}, {2, 0, 16},     // a data page only as a data page
        {3, 0, 0},  {3, -1, 16},    // a key page only for its own key
    };
    for (const Case& c : cases) {
        CacheEntry* e = nullptr;
        EXPECT_EQ(TblPageLoad(&h_, c.page, c.key, &e), c.code) << c.page << "/" << c.key;
    }
    // A key page read for another key fails, even while cached for its own.
    CacheEntry* e = nullptr;
    ASSERT_EQ(TblPageLoad(&h_, 3, 0, &e), 0);
    h_.definition.keyCount = 2;
    h_.entriesPerPage[1] = 10;
    EXPECT_EQ(TblPageLoad(&h_, 3, 1, &e), 16);
    // A count beyond the page's capacity is damage.
    ASSERT_EQ(TblPageLoad(&h_, 2, -1, &e), 0);
    e->head.data.count = static_cast<uint16_t>(h_.slotsPerPage + 1);
    EXPECT_EQ(TblPageCheck(&h_, e), 16);
    TblPageDrop(&h_, -1);
}

TEST_F(TblCacheTest, WriteBackLengthsFollowTheKind) {
    SpinGuard spin;
    // A data page writes 20 header bytes; bytes 20..83 of its image are not
    // written. A free or key page writes all 84.
    CacheEntry* d = TblPageGet(&h_, 4, -1);
    d->head.data.kind = kKindData;
    std::memset(d->head.bytes + 20, 0x77, 64);
    MarkDirty(d);
    CacheEntry* f = TblPageGet(&h_, 5, 1);
    std::memset(f->head.bytes, 0, 84);
    f->head.free.next = 9;
    std::memset(f->head.bytes + 60, 0x66, 24);
    MarkDirty(f);
    const std::vector<uint8_t> before = ReadFile(path_);
    ASSERT_EQ(TblPageFlushAll(&h_), 0);
    EXPECT_EQ(d->dirty, 0);
    const std::vector<uint8_t> after = ReadFile(path_);
    EXPECT_TRUE(std::equal(after.begin() + 4 * 4096 + 20, after.begin() + 5 * 4096,
                           before.begin() + 4 * 4096 + 20));
    EXPECT_EQ(Load16(Stored(4, 20).data()), kKindData);
    const std::vector<uint8_t> free = Stored(5, 84);
    EXPECT_EQ(Load32(&free[4]), 9u);
    EXPECT_EQ(free[83], 0x66);
    TblPageDrop(&h_, -1);
}

TEST_F(TblCacheTest, BodiesAreWrittenOnceAndReleased) {
    SpinGuard spin;
    CacheEntry* k = TblPageGet(&h_, 6, 0);
    k->head.key.kind = kKindKey;
    CacheBody* b = TblPageBody(&h_, k);
    ASSERT_NE(b, nullptr);
    for (uint32_t i = 0; i < kKeyBodySize; ++i) b->bytes[i] = static_cast<uint8_t>(i);
    MarkBodyDirty(k, b);
    EXPECT_EQ(TblPageBody(&h_, k), b);   // attached: the same buffer
    ASSERT_EQ(TblPageFlushAll(&h_), 0);
    EXPECT_EQ(k->body, kNoBody);
    EXPECT_EQ(b->ownerEntry, kNoEntry);
    const std::vector<uint8_t> stored = Stored(6, kKeyBodySize, 84);
    for (uint32_t i = 0; i < kKeyBodySize; ++i) ASSERT_EQ(stored[i], static_cast<uint8_t>(i)) << i;
    EXPECT_EQ(Load16(Stored(6, 84).data()), kKindKey);
    CacheBody* again = TblPageBody(&h_, k);   // read from the file again
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->bytes[4011], static_cast<uint8_t>(4011));
    TblPageDrop(&h_, -1);
}

TEST_F(TblCacheTest, LeastRecentlyUsedEntriesAndBodiesAreReplaced) {
    SpinGuard spin;
    // Eight header entries: touching page 1 again keeps it when a ninth
    // page comes in; page 2, the oldest, goes (a dirty victim is written).
    for (uint32_t p = 1; p <= 8; ++p) ASSERT_NE(TblPageGet(&h_, p, 0), nullptr);
    CacheEntry* two = TblPageGet(&h_, 2, 0);
    two->head.free.next = 11;
    MarkDirty(two);
    for (uint32_t p : {1u, 3u, 4u, 5u, 6u, 7u, 8u}) TblPageGet(&h_, p, 0);
    CacheEntry* nine = TblPageGet(&h_, 9, 0);
    EXPECT_EQ(nine, two);
    EXPECT_EQ(Load32(&Stored(2, 84)[4]), 11u);
    // Two bodies: the least recently used one is taken.
    CacheEntry* a = TblPageGet(&h_, 3, 0);
    CacheBody* ba = TblPageBody(&h_, a);
    CacheEntry* b = TblPageGet(&h_, 4, 0);
    CacheBody* bb = TblPageBody(&h_, b);
    ASSERT_NE(ba, bb);
    TblPageBody(&h_, a);
    CacheEntry* c = TblPageGet(&h_, 5, 0);
    EXPECT_EQ(TblPageBody(&h_, c), bb);
    EXPECT_EQ(b->body, kNoBody);
    EXPECT_EQ(a->body, static_cast<uint16_t>(ba - TblCache().bodies));
    TblPageDrop(&h_, -1);
}

TEST_F(TblCacheTest, ClockWrapRenumbersTheNineNewest) {
    ASSERT_EQ(tblSetBuf(buffer_.data(), 21456), 0);   // 48 entries
    SpinGuard spin;
    for (uint32_t p = 1; p <= 12; ++p) ASSERT_NE(TblPageGet(&h_, p, 0), nullptr);
    Cache& cache = TblCache();
    // Pages 1..12 took entries 0..11; give them the stamps of a clock about
    // to wrap, page 12 newest.
    for (uint32_t i = 0; i < 12; ++i) cache.entries[i].stamp = 0xFFFFFFF4u + i;
    cache.headerClock = 0xFFFFFFFFu;
    CacheEntry* old = &cache.entries[0];   // page 1, to be released
    old->head.free.next = 7;
    MarkDirty(old);
    CacheEntry* e = TblPageGet(&h_, 4, 0);   // stamp 0xFFFFFFF7: kept as 0
    EXPECT_EQ(e, &cache.entries[3]);
    EXPECT_EQ(e->stamp, 10u);
    for (uint32_t i = 4; i < 12; ++i) EXPECT_EQ(cache.entries[i].stamp, i - 3) << i;
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(cache.entries[i].owner, 0) << i;
        EXPECT_EQ(cache.entries[i].stamp, 0u) << i;
    }
    EXPECT_EQ(Load32(&Stored(1, 84)[4]), 7u);   // written before release
    TblPageDrop(&h_, -1);
}

TEST_F(TblCacheTest, DropOfOneKeyAndOfAHandle) {
    SpinGuard spin;
    TblPageGet(&h_, 1, 0);
    TblPageGet(&h_, 2, 1);
    TblPageGet(&h_, 3, -1);
    TblPageDrop(&h_, 1);
    uint32_t held = 0;
    for (uint32_t i = 0; i < TblCache().entryCount; ++i) held += TblCache().entries[i].owner != 0;
    EXPECT_EQ(held, 2u);
    TblPageDrop(&h_, -1);
    held = 0;
    for (uint32_t i = 0; i < TblCache().entryCount; ++i) held += TblCache().entries[i].owner != 0;
    EXPECT_EQ(held, 0u);
}

TEST_F(TblCacheTest, RecordsRoundTripWithStampsAndScrambledOnDisk) {
    SpinGuard spin;
    uint8_t record[16];
    for (uint32_t i = 0; i < 16; ++i) record[i] = static_cast<uint8_t>(0xC0 + i);
    const uint32_t address = MakeAddress(2, 5);
    h_.currentStamp[0] = 0x11223344;
    h_.currentStamp[1] = 77;
    ASSERT_EQ(TblRecordWrite(&h_, address, record), 0);
    const std::vector<uint8_t> file = ReadFile(path_);
    const uint32_t at = 2 * 4096 + 20 + 5 * 24;
    EXPECT_EQ(Load32(&file[at]), 0x11223344u);   // stamp unscrambled
    EXPECT_EQ(Load32(&file[at + 4]), 77u);
    EXPECT_NE(std::memcmp(&file[at + 8], record, 16), 0);
    h_.currentStamp[0] = h_.currentStamp[1] = 0;
    uint8_t back[16] = {};
    ASSERT_EQ(TblRecordRead(&h_, address, back), 0);
    EXPECT_EQ(std::memcmp(back, record, 16), 0);
    EXPECT_EQ(+h_.currentStamp[0], 0x11223344u);
    EXPECT_EQ(+h_.currentStamp[1], 77u);
    // The work area itself may hold the record to write.
    std::memcpy(TblWorkArea(), record, 16);
    ASSERT_EQ(TblRecordWrite(&h_, MakeAddress(2, 0), TblWorkArea()), 0);
    ASSERT_EQ(TblRecordRead(&h_, MakeAddress(2, 0), back), 0);
    EXPECT_EQ(std::memcmp(back, record, 16), 0);
    // Addresses outside the file or beyond a page's slots are refused.
    for (uint32_t bad : {MakeAddress(0, 1), MakeAddress(13, 0), MakeAddress(2, h_.slotsPerPage)}) {
        EXPECT_EQ(TblRecordRead(&h_, bad, back), 16) << bad;
        EXPECT_EQ(TblRecordWrite(&h_, bad, record), 16) << bad;
    }
}

TEST_F(TblCore, OddRecordKeepsItsLastBytePlain) {
    const TblDef def = OneKeyDef(7, 4, 1);
    const std::string path = Path("odd.tbl");
    ASSERT_EQ(tblCreate(&def, path.c_str(), kKey, &status_), 0);
    TblHandle h{};
    ASSERT_EQ(tblOpen(&h, path.c_str(), kKey, &status_), 0);
    const uint8_t record[7] = {1, 2, 3, 4, 5, 6, 0xAB};
    {
        SpinGuard spin;
        ASSERT_EQ(TblRecordWrite(&h, MakeAddress(1, 0), record), 0);
    }
    EXPECT_EQ(ReadFile(path)[4096 + 20 + 8 + 6], 0xAB);
    EXPECT_EQ(tblClose(&h, &status_), 0);
}

// Write system calls this process has made so far (-1: not known).
long WriteCalls() {
    FILE* f = std::fopen("/proc/self/io", "r");
    if (f == nullptr) return -1;
    char line[128];
    long n = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "syscw: %ld", &n) == 1) break;
    std::fclose(f);
    return n;
}

// Changes are stored through a writable view that grows with the file, with
// no write system call once the pages they touch are in it, and what they
// store is what a reader of the file finds; read-only mode keeps its views
// read-only.
TEST_F(TblCore, ChangesGoThroughAWritableViewThatGrowsWithTheFile) {
    const std::string path = MakeTable("view.tbl", kKey, 0);
    TblHandle h{};
    ASSERT_EQ(tblOpen(&h, path.c_str(), kKey, &status_), 0);
    uint8_t record[16] = {};
    for (uint32_t i = 0; i < 3000; ++i) {
        Store32(record, i);
        ASSERT_EQ(tblInsert(&h, record, &status_), 0) << i;
    }
    ASSERT_EQ(tblGetFst(&h, record, 0, &status_), 0);   // a read takes in the last pages
    const size_t size = ReadFile(path).size();
    {
        SpinGuard spin;
        const platform::FileView* v = TblViewOf(&h);
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(v->writable);
        EXPECT_EQ(v->length, size);
    }
    const long before = WriteCalls();
    Store32(record, 1500);
    ASSERT_EQ(tblGetEq(&h, record, record, 0, &status_), 0);
    record[8] = 0x5A;
    ASSERT_EQ(tblUpdate(&h, record, &status_), 0);
    const long updated = WriteCalls();
    Store32(record, 2000);
    ASSERT_EQ(tblGetEq(&h, record, record, 0, &status_), 0);
    ASSERT_EQ(tblDelete(&h, &status_), 0);
    // Pages and the header go into the view; a record's slot, which the
    // repair after a killed writer trusts whole, in a write call of its own.
    if (before >= 0) {
        EXPECT_EQ(updated - before, 1) << "the record's slot";
        EXPECT_EQ(WriteCalls() - updated, 1) << "the moved record's slot";
    }
    EXPECT_EQ(tblClose(&h, &status_), 0);

    tblSetRO(1);
    TblHandle r{};
    ASSERT_EQ(tblOpen(&r, path.c_str(), kKey, &status_), 0);
    EXPECT_EQ(tblNumRec(&r, &status_), 2999);
    Store32(record, 1500);
    ASSERT_EQ(tblGetEq(&r, record, record, 0, &status_), 0);
    EXPECT_EQ(record[8], 0x5A);
    Store32(record, 2000);
    EXPECT_EQ(tblGetEq(&r, record, record, 0, &status_), kNotFound);
    {
        SpinGuard spin;
        const platform::FileView* v = TblViewOf(&r);
        ASSERT_NE(v, nullptr);
        EXPECT_FALSE(v->writable);
    }
    EXPECT_EQ(tblClose(&r, &status_), 0);
    tblSetRO(0);
}

// ---------------------------------------------------------------------------
// Lock word protocol
// ---------------------------------------------------------------------------

class TblLockTest : public TblCore {
protected:
    void SetUp() override {
        TblCore::SetUp();
        // Short limits: guard 0 s, stale 1 s, readers 1 s; 1 ms pauses.
        const uint16_t quick[8] = {0, 1, 1, 1, 1, 1, 0, 0};
        tblSetPause(quick);
        path_ = MakeTable("l.tbl", nullptr, 2);
        ASSERT_EQ(tblOpen(&h_, path_.c_str(), nullptr, &status_), 0);
    }
    LockWord Word() {
        const std::vector<uint8_t> file = ReadFile(path_);
        return LockWord{Load16(&file[36]), Load16(&file[38])};
    }
    void SetWord(uint16_t readers, uint16_t writer) {
        const LockWord w{readers, writer};
        WriteFileAt(path_, 36, &w, 4);
    }
    // The flag value naming the writer byte H holds (0: none held).
    static uint16_t OwnFlag(const TblHandle& h) {
        uint32_t at = 0;
        if (!platform::FileHoldsRange(h.file, kWriterBytesOffset, kWriterBytes, &at)) return 0;
        return static_cast<uint16_t>(kWriterFlagFirst + (at - kWriterBytesOffset));
    }
    std::string path_;
    TblHandle h_{};
};

TEST_F(TblLockTest, SharedAndExclusiveCountInTheLockWord) {
    ASSERT_EQ(TblLockShared(&h_), 0);
    EXPECT_EQ(Word().readers, 1);
    TblHandle other{};
    ASSERT_EQ(tblOpen(&other, path_.c_str(), nullptr, &status_), 0);
    ASSERT_EQ(TblLockShared(&other), 0);
    EXPECT_EQ(Word().readers, 2);
    ASSERT_EQ(TblUnlockShared(&other), 0);
    ASSERT_EQ(tblClose(&other, &status_), 0);
    ASSERT_EQ(TblUnlockShared(&h_), 0);
    EXPECT_EQ(Word().readers, 0);
    ASSERT_EQ(TblLockExclusive(&h_), 0);
    EXPECT_EQ(Word().writer, OwnFlag(h_));
    EXPECT_NE(OwnFlag(h_), 0);
    ASSERT_EQ(TblUnlockExclusive(&h_), 0);
    EXPECT_EQ(Word().writer, 0);
}

TEST_F(TblLockTest, ExclusiveReleaseClearsTheWholeWord) {
    ASSERT_EQ(TblLockExclusive(&h_), 0);
    SetWord(3, 1);
    ASSERT_EQ(TblUnlockExclusive(&h_), 0);
    EXPECT_EQ(Word().readers, 0);
    EXPECT_EQ(Word().writer, 0);
}

TEST_F(TblLockTest, StaleWriterFlagIsCleared) {
    SetWord(0, 1);   // a writer died: its counter never moves
    ASSERT_EQ(TblLockShared(&h_), 0);
    EXPECT_EQ(Word().writer, 0);
    EXPECT_EQ(Word().readers, 1);
    ASSERT_EQ(TblUnlockShared(&h_), 0);
}

TEST_F(TblLockTest, LiveWriterMakesTheWaiterTimeOut) {
    SetWord(0, 1);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        uint32_t counter = 100;
        while (!done) {
            WriteFileAt(path_, 44, &counter, 4);
            ++counter;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    EXPECT_EQ(TblLockShared(&h_), 18);
    done = true;
    writer.join();
    EXPECT_EQ(Word().writer, 1);
    EXPECT_EQ(Word().readers, 0);
}

TEST_F(TblLockTest, WriterWithdrawsWhenReadersStayInside) {
    TblHandle reader{};
    ASSERT_EQ(tblOpen(&reader, path_.c_str(), nullptr, &status_), 0);
    ASSERT_EQ(TblLockShared(&reader), 0);
    EXPECT_EQ(TblLockExclusive(&h_), 18);
    EXPECT_EQ(Word().writer, 0);
    EXPECT_EQ(Word().readers, 1);
    EXPECT_EQ(TblUnlockShared(&reader), 0);
    EXPECT_EQ(Word().readers, 0);
    EXPECT_EQ(tblClose(&reader, &status_), 0);
}

TEST_F(TblLockTest, WriterWaitsForAReaderThatLeaves) {
    TblHandle reader{};
    ASSERT_EQ(tblOpen(&reader, path_.c_str(), nullptr, &status_), 0);
    ASSERT_EQ(TblLockShared(&reader), 0);
    const uint16_t patient[8] = {2, 1, 5, 1, 5, 1, 0, 0};
    tblSetPause(patient);
    std::thread leave([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(TblUnlockShared(&reader), 0);
    });
    EXPECT_EQ(TblLockExclusive(&h_), 0);
    leave.join();
    EXPECT_EQ(Word().writer, OwnFlag(h_));
    EXPECT_EQ(TblUnlockExclusive(&h_), 0);
    EXPECT_EQ(tblClose(&reader, &status_), 0);
}

// A set flag is stale only when the range it names is free: writer byte i
// for a flag of kWriterFlagFirst + i, the shared liveness range for any
// other value (1, as a writer knowing only "nonzero" sets it). A byte held
// by another handle keeps only its own flag alive.
TEST_F(TblLockTest, FlagIsStaleOnlyWhenTheRangeItNamesIsFree) {
    struct Case {
        const char* name;
        uint16_t flag;
        uint32_t heldOffset, heldLength;   // held through another handle; 0: none
        int32_t code;
    };
    const Case cases[] = {
        {"flag 1, shared range free", 1, 0, 0, 0},
        {"flag 1, shared range held", 1, kLivenessOffset, kLivenessSize, 18},
        {"own byte held", kWriterFlagFirst + 5, kWriterBytesOffset + 5, 1, 18},
        {"own byte free, another held", kWriterFlagFirst + 5, kWriterBytesOffset + 6, 1, 0},
        {"beyond the bytes, shared range held", 0x9000, kLivenessOffset, kLivenessSize, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FileId other = 0;
        ASSERT_EQ(platform::FileOpen(path_.c_str(), platform::Access::ReadWrite, platform::Share::Shared, &other),
                  platform::OpenError::None);
        if (c.heldLength != 0) ASSERT_TRUE(platform::FileLockRange(other, c.heldOffset, c.heldLength));
        SetWord(0, c.flag);
        EXPECT_EQ(TblLockShared(&h_), c.code);
        EXPECT_EQ(Word().writer, c.code == 0 ? 0 : c.flag);
        if (c.code == 0) EXPECT_EQ(TblUnlockShared(&h_), 0);
        platform::FileClose(other);
        SetWord(0, 0);
    }
}

// Each handle that writes holds a writer byte of its own from its first
// exclusive lock until it closes, and its flag names it; a change left to
// the stale rule lets the byte go, and the flag then goes stale. With every
// byte taken, the flag is 1 and the shared range backs it for one change.
TEST_F(TblLockTest, EachWritingHandleHoldsItsOwnWriterByte) {
    TblHandle other{};
    ASSERT_EQ(tblOpen(&other, path_.c_str(), nullptr, &status_), 0);
    EXPECT_EQ(OwnFlag(h_), 0) << "no byte before the first exclusive lock";
    for (TblHandle* h : {&h_, &other}) {
        ASSERT_EQ(TblLockExclusive(h), 0);
        EXPECT_EQ(Word().writer, OwnFlag(*h));
        ASSERT_EQ(TblUnlockExclusive(h), 0);
    }
    const uint16_t mine = OwnFlag(h_), theirs = OwnFlag(other);
    EXPECT_NE(mine, 0);
    EXPECT_NE(theirs, 0);
    EXPECT_NE(mine, theirs);
    ASSERT_EQ(TblLockExclusive(&h_), 0);
    EXPECT_EQ(Word().writer, mine) << "kept between calls";
    ASSERT_EQ(TblUnlockExclusive(&h_), 0);

    platform::FileId probe = 0;
    ASSERT_EQ(platform::FileOpen(path_.c_str(), platform::Access::ReadWrite, platform::Share::Shared, &probe),
              platform::OpenError::None);
    const uint32_t theirByte = kWriterBytesOffset + theirs - kWriterFlagFirst;
    EXPECT_FALSE(platform::FileLockRange(probe, theirByte, 1));
    ASSERT_EQ(tblClose(&other, &status_), 0);
    ASSERT_TRUE(platform::FileLockRange(probe, theirByte, 1)) << "closing let the byte go";
    ASSERT_TRUE(platform::FileUnlockRange(probe, theirByte, 1));

    ASSERT_EQ(TblLockExclusive(&h_), 0);
    TblAbandonExclusive(&h_);
    EXPECT_EQ(Word().writer, mine) << "the flag stays";
    EXPECT_EQ(OwnFlag(h_), 0) << "its byte went";
    ASSERT_EQ(TblLockShared(&h_), 0) << "so the flag is stale";
    ASSERT_EQ(TblUnlockShared(&h_), 0);
    EXPECT_EQ(Word().writer, 0);

    // Every other byte taken (h_ holds one again, from the repair).
    const uint32_t own = kWriterBytesOffset + OwnFlag(h_) - kWriterFlagFirst, end = kWriterBytesOffset + kWriterBytes;
    ASSERT_NE(OwnFlag(h_), 0);
    if (own > kWriterBytesOffset) ASSERT_TRUE(platform::FileLockRange(probe, kWriterBytesOffset, own - kWriterBytesOffset));
    if (own + 1 < end) ASSERT_TRUE(platform::FileLockRange(probe, own + 1, end - own - 1));
    TblHandle third{};
    ASSERT_EQ(tblOpen(&third, path_.c_str(), nullptr, &status_), 0);
    ASSERT_EQ(TblLockExclusive(&third), 0);
    EXPECT_EQ(Word().writer, kWriterFlagShared);
    EXPECT_TRUE(platform::FileHoldsRange(third.file, kLivenessOffset, kLivenessSize));
    ASSERT_EQ(TblUnlockExclusive(&third), 0);
    EXPECT_FALSE(platform::FileHoldsRange(third.file, kLivenessOffset, kLivenessSize));
    EXPECT_EQ(Word().writer, 0);
    ASSERT_EQ(tblClose(&third, &status_), 0);
    platform::FileClose(probe);
}

// Writer bytes are kept for a handle's life, but never so many that the
// short holds every call needs find the process's table of held ranges
// full: handles beyond that write under the shared flag.
TEST_F(TblLockTest, ManyWritingHandlesLeaveRoomForShortHolds) {
    std::vector<TblHandle> handles(200);
    for (TblHandle& h : handles) {
        ASSERT_EQ(tblOpen(&h, path_.c_str(), nullptr, &status_), 0);
        ASSERT_EQ(TblLockExclusive(&h), 0);
        ASSERT_EQ(TblUnlockExclusive(&h), 0);
    }
    EXPECT_NE(OwnFlag(handles.front()), 0);
    EXPECT_EQ(OwnFlag(handles.back()), 0) << "no byte kept once the table nears full";
    for (TblHandle& h : handles) {
        ASSERT_EQ(TblLockShared(&h), 0);
        ASSERT_EQ(TblUnlockShared(&h), 0);
    }
    for (TblHandle& h : handles) ASSERT_EQ(tblClose(&h, &status_), 0);
}

// The release from the Exclusive state writes the live part and the cleared
// word without the guard: it succeeds while another handle holds the guard
// (on Linux: Windows refuses the write and the word is written again under
// the guard, as below when the first write fails).
TEST_F(TblLockTest, ExclusiveReleaseNeedsNoGuard) {
    platform::FileId other = 0;
    ASSERT_EQ(platform::FileOpen(path_.c_str(), platform::Access::ReadWrite, platform::Share::Shared, &other),
              platform::OpenError::None);
    for (const bool withLive : {false, true}) {
        ASSERT_EQ(TblLockExclusive(&h_), 0);
        ASSERT_TRUE(platform::FileLockRange(other, 36, 4));
        const uint32_t counter = ++h_.headerCopy[kChangeCounter];
        EXPECT_EQ(withLive ? TblUnlockExclusiveLive(&h_) : TblUnlockExclusive(&h_), 0);
        ASSERT_TRUE(platform::FileUnlockRange(other, 36, 4));
        EXPECT_EQ(Word().readers, 0);
        EXPECT_EQ(Word().writer, 0);
        EXPECT_EQ(Load32(&ReadFile(path_)[kChangeCounterOffset]), withLive ? counter : counter - 1);
        h_.headerCopy[kChangeCounter] = Load32(&ReadFile(path_)[kChangeCounterOffset]);
    }
    platform::FileClose(other);

    ASSERT_EQ(TblLockExclusive(&h_), 0);
    platform::TestFaultArm(platform::kFaultWrite, 1, false);   // the word's write without the guard
    EXPECT_EQ(TblUnlockExclusive(&h_), 0);
    EXPECT_TRUE(platform::TestFaultFired());
    platform::TestFaultDisarm();
    EXPECT_EQ(Word().writer, 0);
}

TEST_F(TblLockTest, GuardHeldElsewhereTimesOut) {
    platform::FileId other = 0;
    ASSERT_EQ(platform::FileOpen(path_.c_str(), platform::Access::ReadWrite, platform::Share::Shared, &other),
              platform::OpenError::None);
    ASSERT_TRUE(platform::FileLockRange(other, 36, 4));
    EXPECT_EQ(TblLockShared(&h_), 18);
    EXPECT_EQ(TblUnlockShared(&h_), 18);
    platform::FileUnlockRange(other, 36, 4);
    EXPECT_EQ(Word().readers, 0);
    platform::FileClose(other);
}

TEST_F(TblLockTest, WaiterRangeIsHeldOnlyWhileWaitingWithYieldOn) {
    platform::FileId other = 0;
    ASSERT_EQ(platform::FileOpen(path_.c_str(), platform::Access::ReadWrite, platform::Share::Shared, &other),
              platform::OpenError::None);
    const uint16_t yield[8] = {3, 1, 1, 1, 1, 1, 1, 1};
    tblSetPause(yield);
    ASSERT_TRUE(platform::FileLockRange(other, 36, 4));
    std::atomic<int32_t> result{-1};
    std::thread waiter([&] { result = TblLockShared(&h_); });
    uint8_t probe[4];
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; ++i) {
        seen = platform::FileReadAtUnlocked(other, 32, probe, 4) != 4;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(seen) << "the waiting opener never took the waiter range";
    platform::FileUnlockRange(other, 36, 4);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(platform::FileReadAtUnlocked(other, 32, probe, 4), 4);   // given back
    // A release while somebody waits for the guard yields, then succeeds.
    ASSERT_TRUE(platform::FileLockRange(other, 32, 4));
    EXPECT_EQ(TblUnlockShared(&h_), 0);
    platform::FileUnlockRange(other, 32, 4);
    EXPECT_EQ(Word().readers, 0);
    platform::FileClose(other);
}

TEST_F(TblLockTest, LocalModeTouchesNothing) {
    tblSetLocal(1);
    SetWord(0, 1);
    EXPECT_EQ(TblLockShared(&h_), 0);
    EXPECT_EQ(TblLockExclusive(&h_), 0);
    EXPECT_EQ(TblUnlockExclusive(&h_), 0);
    EXPECT_EQ(Word().writer, 1);
    EXPECT_EQ(tblSetRO(0), 0);   // read-only mode switches local mode with it
    EXPECT_EQ(TblSettings().local, 0);
    EXPECT_EQ(tblSetRO(1), 1);
    EXPECT_EQ(TblSettings().local, 1);
    tblSetRO(0);
    SetWord(0, 0);
}

TEST_F(TblLockTest, ChangeCheckDropsTheViewOnlyWhenTheCounterMoved) {
    h_.currentPosition = 0x3005;
    h_.currentRecord = 0x2001;
    {
        SpinGuard spin;
        ASSERT_NE(TblPageGet(&h_, 1, -1), nullptr);
    }
    ASSERT_EQ(TblRefresh(&h_), 0);
    EXPECT_EQ(+h_.currentPosition, 0x3005u);
    EXPECT_EQ(TblCache().entries[0].owner, TblFileNumber(&h_));

    // Another opener completed a change: counter 1, a key root, 3 records.
    HeaderLive live{};
    live.recordCount = 3;
    live.changeCounter = 1;
    live.pageCount = 2;
    live.keys[0].root = 2;
    WriteFileAt(path_, 40, &live, sizeof live);
    ASSERT_EQ(TblLockShared(&h_), 0);
    EXPECT_EQ(+h_.currentPosition, 0u);
    EXPECT_EQ(+h_.currentRecord, 0u);
    EXPECT_EQ(+h_.currentKey, -1);
    EXPECT_EQ(+h_.headerCopy[kRecordCount], 3u);
    EXPECT_EQ(+h_.headerCopy[kChangeCounter], 1u);
    EXPECT_EQ(+h_.keyRoots[0][kKeyRoot], 2u);
    EXPECT_EQ(TblCache().entries[0].owner, 0);
    ASSERT_EQ(TblUnlockShared(&h_), 0);
}

TEST_F(TblLockTest, HeaderLivePartRoundTrips) {
    h_.headerCopy[kRecordCount] = 5;
    h_.headerCopy[kChangeCounter] = 9;
    h_.keyRoots[0][kKeyFirst] = 1;
    h_.keyRoots[0][kKeyLast] = 2;
    ASSERT_EQ(TblHeaderWriteLive(&h_), 0);
    EXPECT_EQ(tblNumRec(&h_, &status_), 5);
    TblHandle copy = h_;
    std::memset(copy.headerCopy, 0, sizeof copy.headerCopy);
    std::memset(copy.keyRoots, 0, sizeof copy.keyRoots);
    ASSERT_EQ(TblHeaderReload(&copy), 0);
    EXPECT_EQ(std::memcmp(copy.headerCopy, h_.headerCopy, sizeof h_.headerCopy), 0);
    EXPECT_EQ(std::memcmp(copy.keyRoots, h_.keyRoots, sizeof h_.keyRoots), 0);
}

}  // namespace
