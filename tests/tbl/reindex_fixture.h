// Shared pieces of the rebuild, crash and fault tests: a temporary table
// with three keys, its records read back through the public interface, and
// raw page patching for damaging files on purpose.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quor32.h"
#include "support/tbl_files.h"
#include "support/scratch_dir.h"

namespace quor::test {

// 40-byte records: u32 id at 0 (unique, by value), 12-byte name at 4
// (duplicates allowed), u16 group at 16 descending plus the id (unique).
inline TblDef ReindexDef() {
    TblDef d{};
    d.recordLength = 40;
    d.keyCount = 3;
    d.keys[0] = TblKeyDef{1, 0, {{0, 4, 1}}};
    d.keys[1] = TblKeyDef{1, 1, {{4, 12, 0}}};
    d.keys[2] = TblKeyDef{2, 0, {{16, 2, 3}, {0, 4, 1}}};
    return d;
}

inline constexpr uint8_t kReindexFileKey[8] = {'r', 'e', 'i', 'n', 'd', 'e', 'x', '!'};

using Record = std::vector<uint8_t>;
using Contents = std::map<uint32_t, Record>;   // id -> record

inline Record MakeRecord(uint32_t id, uint32_t variant = 0) {
    Record r(40, 0);
    std::memcpy(r.data(), &id, 4);
    std::snprintf(reinterpret_cast<char*>(r.data() + 4), 12, "n%05u", (id * 7 + variant) % 97);
    const uint16_t group = static_cast<uint16_t>((id + variant) % 11);
    std::memcpy(r.data() + 16, &group, 2);
    for (size_t i = 18; i < r.size(); ++i) r[i] = static_cast<uint8_t>(id * 31 + variant + i);
    return r;
}

inline uint32_t RecordId(const uint8_t* r) {
    uint32_t id;
    std::memcpy(&id, r, 4);
    return id;
}

// What a writer process did, in shared memory for the parent that kills it:
// the change in flight and every completed one, in order.
enum OpKind : uint32_t { kInsert = 1, kUpdate = 2, kDelete = 3 };

struct Op {
    uint32_t kind;
    uint32_t id;
    uint32_t variant;
};

inline constexpr uint32_t kMaxOps = 1 << 16;

struct Journal {
    volatile uint32_t inFlight;   // nonzero while `intent` is being carried out
    Op intent;
    volatile uint32_t done;       // completed calls in `log`
    volatile int32_t failure;     // code of a call that failed (the child then stops)
    Op log[kMaxOps];
};

inline void Apply(Contents& model, const Op& op) {
    if (op.kind == kDelete) {
        model.erase(op.id);
    } else {
        model[op.id] = MakeRecord(op.id, op.variant);
    }
}

// A started engine and a temporary directory, per test.
class TableTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/T.TBL";
        ASSERT_EQ(tblSetBuf(cache_, sizeof cache_), 0);
        ASSERT_EQ(tblStart(&st_), 0);
    }
    void TearDown() override {
        tblStop(&st_);
    }

    // Creates the table and inserts ids 0..n-1, then deletes some, so there
    // are part-filled data pages, several key pages per key and a free list.
    void Build(uint32_t n, const uint8_t* key = kReindexFileKey, uint8_t freePages = 2) {
        TblDef d = ReindexDef();
        d.freePages = freePages;
        ASSERT_EQ(tblCreate(&d, path_.c_str(), key, &st_), 0);
        TblHandle h;
        ASSERT_EQ(tblOpen(&h, path_.c_str(), key, &st_), 0);
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(tblInsert(&h, MakeRecord(i).data(), &st_), 0) << i;
            expected_[i] = MakeRecord(i);
        }
        // Every fifth record, and a run of ids that empties whole data
        // pages (84 records a page), which then make up the free list.
        for (uint32_t i = 0; i < n; ++i) {
            if (i % 5 != 0 && !(i >= 100 && i < 300 && n >= 600)) continue;
            ASSERT_EQ(tblGetEq(&h, nullptr, &i, 0, &st_), 0);
            ASSERT_EQ(tblDelete(&h, &st_), 0);
            expected_.erase(i);
        }
        tblClose(&h, &st_);
    }

    // Every record in physical order, with its address.
    Contents Read(const uint8_t* key = kReindexFileKey, std::map<uint32_t, uint32_t>* addresses = nullptr) {
        Contents out;
        TblHandle h;
        if (tblOpen(&h, path_.c_str(), key, &st_) != 0) return out;
        uint8_t r[40];
        for (int32_t rc = tblGetFst(&h, r, -1, &st_); rc == 0; rc = tblGetNext(&h, r, &st_)) {
            out[RecordId(r)] = Record(r, r + 40);
            uint32_t a = 0;
            if (addresses != nullptr && tblGetPos(&h, &a, &st_) == 0) (*addresses)[RecordId(r)] = a;
        }
        tblClose(&h, &st_);
        return out;
    }

    // Every key finds every expected record by its own value.
    void ExpectSearchable(const Contents& want, const uint8_t* key = kReindexFileKey) {
        TblHandle h;
        ASSERT_EQ(tblOpen(&h, path_.c_str(), key, &st_), 0);
        uint8_t r[40];
        for (const auto& [id, rec] : want) {
            ASSERT_EQ(tblGetEq(&h, r, rec.data(), 0, &st_), 0) << "key 0, id " << id;
            uint8_t k2[6];
            std::memcpy(k2, rec.data() + 16, 2);
            std::memcpy(k2 + 2, rec.data(), 4);
            ASSERT_EQ(tblGetEq(&h, r, k2, 2, &st_), 0) << "key 2, id " << id;
            ASSERT_EQ(RecordId(r), id);
        }
        uint32_t n = 0;
        for (int32_t rc = tblGetFst(&h, r, 1, &st_); rc == 0; rc = tblGetNext(&h, r, &st_)) ++n;
        EXPECT_EQ(n, want.size()) << "key 1 walk";
        tblClose(&h, &st_);
    }

    std::string Check(const uint8_t* key = kReindexFileKey) { return TblCheckFile(path_, key); }

    TblHeaderView Header() {
        TblHeaderView v;
        EXPECT_TRUE(TblReadHeader(path_, &v));
        return v;
    }

    // Kind and key number of page p (key number only for key pages).
    struct PageInfo {
        uint16_t kind;
        uint16_t keyNumber;
    };
    PageInfo Info(uint32_t p, const uint8_t* key = kReindexFileKey) {
        auto bytes = TblReadFileBytes(path_);
        uint8_t head[84];
        std::memcpy(head, bytes.data() + p * 4096, 84);
        TblDescrambleUnit(head, 84, TblWordsFromKey(key), static_cast<uint16_t>(p));
        return PageInfo{static_cast<uint16_t>(head[0] | head[1] << 8),
                        static_cast<uint16_t>(head[28] | head[29] << 8)};
    }
    // First page of the given kind (and key number for "KP"), 0 if none.
    uint32_t FindPage(uint16_t kind, int keyNumber = -1) {
        const uint32_t n = Header().pageCount;
        for (uint32_t p = 1; p <= n; ++p) {
            PageInfo i = Info(p);
            if (i.kind == kind && (keyNumber < 0 || i.keyNumber == keyNumber)) return p;
        }
        return 0;
    }

    // Descrambles the first `unit` bytes of page p, lets `edit` change
    // them, scrambles them back and writes the file.
    void Patch(uint32_t p, uint32_t unit, const std::function<void(uint8_t*)>& edit,
               const uint8_t* key = kReindexFileKey) {
        auto bytes = TblReadFileBytes(path_);
        ASSERT_GE(bytes.size(), (p + 1) * 4096u);
        uint8_t* head = bytes.data() + p * 4096;
        const TblWords w = TblWordsFromKey(key);
        TblDescrambleUnit(head, unit, w, static_cast<uint16_t>(p));
        edit(head);
        TblScrambleUnit(head, unit, w, static_cast<uint16_t>(p));
        ASSERT_TRUE(TblWriteFileBytes(path_, bytes));
    }
    void PatchHeader(uint32_t offset, const void* value, size_t n) {
        auto bytes = TblReadFileBytes(path_);
        std::memcpy(bytes.data() + offset, value, n);
        ASSERT_TRUE(TblWriteFileBytes(path_, bytes));
    }

    int32_t Reindex(int32_t verify, uint16_t out[5], const TblDef* def = nullptr,
                    const uint8_t* key = kReindexFileKey) {
        return tblReindex(def, path_.c_str(), key, verify, out, &st_);
    }

    static constexpr uint16_t kDP = 0x5044;
    static constexpr uint16_t kKP = 0x504B;

    quor::test::ScratchDir scratch_;
    std::string dir_ = scratch_.path();
    std::string path_;
    TblStatus st_{};
    Contents expected_;
    alignas(8) static inline uint8_t cache_[65536];
};

}  // namespace quor::test
