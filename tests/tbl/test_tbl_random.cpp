// Randomised operation sequences against the in-memory model: inserts,
// updates and deletes over several key shapes and record lengths, with one
// or two handles on the file, checked after every batch by walking every key
// in both directions, by every search kind on present and absent values, by
// direct access, and by the structure checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "include/quor32.h"
#include "support/tbl_files.h"
#include "tbl/tbl.h"
#include "support/tbl_model.h"

namespace quor::test {
namespace {

constexpr uint8_t kRev = 1, kComp = 2;

struct KeyShape {
    TblKeyDef def;
    uint32_t domain;         // values per segment: small domains make collisions and groups
    bool ascending = false;  // values grow with every new record instead
};

struct RandomCase {
    const char* name;
    uint16_t recordLength;
    std::vector<KeyShape> keys;
    uint32_t cacheBytes;
    int batches;
    int opsPerBatch;
    uint32_t targetRecords;   // the table grows towards this, then shrinks
    bool fileKey;
    bool locks;               // the default lock protocol, else local mode
    bool twoHandles;
    uint32_t seed;
    bool clockWrap = false;   // push both cache clocks to their wrap now and then
};

std::ostream& operator<<(std::ostream& os, const RandomCase& c) { return os << c.name; }

class RandomRun {
public:
    explicit RandomRun(const RandomCase& c)
        : c_(c), def_(MakeDef(c)), model_(def_), rng_(c.seed), rec_(c.recordLength) {}

    void Go() {
        ASSERT_EQ(TblUseCache(c_.cacheBytes), 0);
        tblSetLocal(c_.locks ? 0 : 1);
        ASSERT_EQ(tblStart(&st_), 0);
        for (int i = 0; i < 8; ++i) key_[i] = uint8_t(0x31 * i + 7);
        path_ = dir_.File("random.tbl");
        ASSERT_EQ(tblCreate(&def_, path_.c_str(), fk(), &st_), 0);
        for (int i = 0; i < handles(); ++i) ASSERT_EQ(tblOpen(&h_[i], path_.c_str(), fk(), &st_), 0);
        for (int b = 0; b < c_.batches; ++b) {
            bool grow = (b % 4) != 3;
            for (int i = 0; i < c_.opsPerBatch; ++i) {
                if (c_.clockWrap && i % 97 == 0) {
                    quor::tbl::Cache& cache = quor::tbl::TblCache();
                    cache.headerClock = 0xFFFFFFFFu - Rand(12);
                    cache.bodyClock = 0xFFFFFFFFu - Rand(12);
                }
                ASSERT_NO_FATAL_FAILURE(Op(grow));
                if (HasFailure()) return;
            }
            SCOPED_TRACE(testing::Message() << "after batch " << b << ", " << model_.size() << " records");
            ASSERT_NO_FATAL_FAILURE(Verify());
            if (HasFailure()) return;
        }
        ASSERT_NO_FATAL_FAILURE(Drain());
        ASSERT_NO_FATAL_FAILURE(Verify());
        for (int i = 0; i < 50 && !HasFailure(); ++i) ASSERT_NO_FATAL_FAILURE(Insert(0));
        ASSERT_NO_FATAL_FAILURE(Verify());
        tblStop(&st_);
        EXPECT_EQ(st_.openList, nullptr);
        tblSetLocal(0);
    }

private:
    static TblDef MakeDef(const RandomCase& c) {
        TblDef d{};
        d.recordLength = c.recordLength;
        for (const KeyShape& k : c.keys) d.keys[d.keyCount++] = k.def;
        return d;
    }
    static bool HasFailure() { return testing::Test::HasFailure(); }
    const uint8_t* fk() const { return c_.fileKey ? key_ : nullptr; }
    int handles() const { return c_.twoHandles ? 2 : 1; }
    uint32_t Rand(uint32_t n) { return n ? uint32_t(rng_() % n) : 0; }
    int L(int k) const { return TblKeyLength(def_, k); }

    // Where a handle stands, as the model sees it: a key and the key value
    // of its current entry (which may since have been deleted or changed).
    struct Cursor {
        bool known = false;
        int key = -1;
        std::string kv;
    };

    // --- records ------------------------------------------------------------

    void FillSegments(std::vector<uint8_t>& r, int k) {
        const KeyShape& ks = c_.keys[k];
        for (int s = 0; s < ks.def.segmentCount; ++s) {
            const TblSegment& seg = ks.def.segments[s];
            uint32_t x = ks.ascending ? next_++ : Rand(ks.domain);
            for (int i = 0; i < seg.length; ++i) r[seg.offset + i] = i < 4 ? uint8_t(x >> (8 * i)) : uint8_t(x * 7 + i);
        }
    }
    std::vector<uint8_t> NewRecord() {
        std::vector<uint8_t> r(c_.recordLength);
        for (auto& b : r) b = uint8_t(rng_());
        for (int k = 0; k < def_.keyCount; ++k) FillSegments(r, k);
        return r;
    }
    std::vector<uint8_t> Mutate(std::vector<uint8_t> r) {
        switch (Rand(3)) {
            case 0: r[Rand(r.size())] ^= uint8_t(1 + Rand(255)); break;
            case 1: FillSegments(r, int(Rand(def_.keyCount))); break;
            default: r = NewRecord(); break;
        }
        return r;
    }

    // --- reading what the engine found -----------------------------------

    // After a successful fetch: the record it returned, by its stamp.
    TblModel::Id Found(int hi) {
        TblModel::Id id = h_[hi].currentStamp[1];
        const TblModelRecord* r = model_.Find(id);
        EXPECT_NE(r, nullptr) << "engine returned a record the model does not hold (counter " << id << ")";
        if (r) {
            EXPECT_EQ(r->time, h_[hi].currentStamp[0]);
            EXPECT_EQ(0, std::memcmp(r->bytes.data(), rec_.data(), rec_.size())) << "record bytes differ";
        }
        return id;
    }

    // Checks a fetch result against the model's expectation and moves the
    // cursor onto what was found.
    void Expect(int hi, int32_t rc, std::optional<TblModel::Id> want, int k, const char* what) {
        if (!want) {
            EXPECT_EQ(rc, 6) << what;
            return;
        }
        ASSERT_EQ(rc, 0) << what;
        TblModel::Id id = Found(hi);
        EXPECT_EQ(id, *want) << what;
        if (k >= 0) {
            std::string kv = model_.KeyOf(*want, k);
            EXPECT_EQ(0, std::memcmp(h_[hi].currentKeyValue, kv.data(), kv.size())) << what << ": current key value";
            cur_[hi] = {true, k, kv};
        } else {
            cur_[hi] = {};
        }
    }

    // Makes record id current in key k on handle hi.
    void Position(int hi, TblModel::Id id, int k) {
        std::vector<uint8_t> v = model_.SearchValue(model_.Find(id)->bytes, k);
        ASSERT_EQ(tblGetEq(&h_[hi], rec_.data(), v.data(), k, &st_), 0);
        for (size_t n = 0; h_[hi].currentStamp[1] != id; ++n) {
            ASSERT_LT(n, model_.size()) << "record not reached in its group";
            ASSERT_EQ(tblGetNext(&h_[hi], rec_.data(), &st_), 0);
        }
        Found(hi);
        cur_[hi] = {true, k, model_.KeyOf(id, k)};
    }

    int PositionKey() {
        std::vector<int> unique;
        for (int k = 0; k < def_.keyCount; ++k)
            if (!def_.keys[k].duplicates) unique.push_back(k);
        if (!unique.empty() && Rand(5)) return unique[Rand(unique.size())];
        return int(Rand(def_.keyCount));
    }

    TblModel::Id RandomId() {
        auto it = model_.records().begin();
        std::advance(it, Rand(model_.size()));
        return it->first;
    }

    // --- operations ----------------------------------------------------------

    void Op(bool grow) {
        int hi = int(Rand(handles()));
        uint32_t r = Rand(100);
        bool full = model_.size() >= c_.targetRecords;
        int insertShare = grow && !full ? 60 : 25;
        if (model_.size() == 0 || r < uint32_t(insertShare)) return Insert(hi);
        if (r < uint32_t(insertShare) + 20) return Update(hi);
        if (!grow && r > 95) return DeleteRun(hi);
        if (r < uint32_t(insertShare) + 45 || !grow) return Delete(hi);
        if (Rand(2)) return Step(hi);
        return Search(hi);
    }

    // After a change through handle hi: the other handle goes on from its
    // key value, having noticed the change.
    void AfterChange(int hi) {
        if (handles() == 2 && Rand(2)) Step(1 - hi);
    }

    void Insert(int hi) {
        std::vector<uint8_t> r = NewRecord();
        int conflict = model_.Conflict(r);
        if (conflict < 0 && Rand(10) == 0) {
            // Now and then re-insert another record's unique values.
            for (int k = 0; k < def_.keyCount && model_.size(); ++k)
                if (!def_.keys[k].duplicates) {
                    r = model_.Find(RandomId())->bytes;
                    conflict = k;
                    break;
                }
        }
        int32_t rc = tblInsert(&h_[hi], r.data(), &st_);
        if (conflict >= 0) {
            ASSERT_EQ(rc, 5) << "insert of a value that key " << conflict << " holds";
            return;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(h_[hi].currentStamp[1], counter_) << "stamp counter of a new record";
        model_.Insert(r, h_[hi].currentStamp[0], h_[hi].currentStamp[1]);
        ++counter_;
        if (cur_[hi].known && cur_[hi].key >= 0) cur_[hi].kv = model_.KeyOf(h_[hi].currentStamp[1], cur_[hi].key);
        if (Rand(8) == 0) {
            // The new record is current: its address leads back to it.
            uint32_t addr = 0;
            ASSERT_EQ(tblGetPos(&h_[hi], &addr, &st_), 0);
            ASSERT_EQ(tblGetDrc(&h_[hi], rec_.data(), addr, &st_), 0);
            EXPECT_EQ(Found(hi), counter_ - 1);
            cur_[hi] = {};
        }
        AfterChange(hi);
    }

    void Update(int hi) {
        TblModel::Id id = RandomId();
        int k = PositionKey();
        ASSERT_NO_FATAL_FAILURE(Position(hi, id, k));
        std::vector<uint8_t> r = Mutate(model_.Find(id)->bytes);
        int conflict = model_.Conflict(r, id);
        int32_t rc = tblUpdate(&h_[hi], r.data(), &st_);
        if (conflict >= 0) {
            ASSERT_EQ(rc, 5) << "update to a value that key " << conflict << " holds";
        } else {
            ASSERT_EQ(rc, 0);
            model_.Update(id, r);
            ++counter_;
            cur_[hi].kv = model_.KeyOf(id, k);
        }
        if (Rand(2)) Step(hi);
        AfterChange(hi);
    }

    void Delete(int hi) {
        if (!model_.size()) return;
        TblModel::Id id = RandomId();
        int k = PositionKey();
        ASSERT_NO_FATAL_FAILURE(Position(hi, id, k));
        ASSERT_EQ(tblDelete(&h_[hi], &st_), 0);
        model_.Erase(id);
        ++counter_;
        // Navigation goes on from the deleted record's place.
        Step(hi);
        AfterChange(hi);
    }

    // Deletes a run of neighbours in one key, stepping on after each delete:
    // empties key pages in the middle of a key.
    void DeleteRun(int hi) {
        int k = PositionKey();
        ASSERT_NO_FATAL_FAILURE(Position(hi, RandomId(), k));
        for (uint32_t n = 20 + Rand(200); n > 0; --n) {
            TblModel::Id id = h_[hi].currentStamp[1];
            std::string kv = model_.KeyOf(id, k);
            ASSERT_EQ(tblDelete(&h_[hi], &st_), 0);
            model_.Erase(id);
            ++counter_;
            int32_t rc = tblGetNext(&h_[hi], rec_.data(), &st_);
            auto want = model_.After(k, kv);
            cur_[hi] = {true, k, kv};
            ASSERT_NO_FATAL_FAILURE(Expect(hi, rc, want, k, "tblGetNext after tblDelete"));
            if (!want) break;
        }
        AfterChange(hi);
    }

    void Step(int hi) {
        Cursor c = cur_[hi];
        if (!c.known) return;
        bool fwd = Rand(2);
        int32_t rc = fwd ? tblGetNext(&h_[hi], rec_.data(), &st_) : tblGetPrev(&h_[hi], rec_.data(), &st_);
        auto want = fwd ? model_.After(c.key, c.kv) : model_.Before(c.key, c.kv);
        Expect(hi, rc, want, c.key, fwd ? "tblGetNext" : "tblGetPrev");
    }

    // A search value for key k: a record's, a random one, or one end.
    std::vector<uint8_t> SearchValue(int k) {
        std::vector<uint8_t> v(L(k));
        uint32_t pick = Rand(10);
        if (pick < 5 && model_.size()) {
            v = model_.SearchValue(model_.Find(RandomId())->bytes, k);
        } else if (pick < 8) {
            std::vector<uint8_t> r = NewRecord();
            v = model_.SearchValue(r, k);
        } else {
            std::fill(v.begin(), v.end(), pick == 8 ? 0x00 : 0xFF);
        }
        if (def_.keys[k].duplicates)   // the stamp part is ignored
            for (int i = L(k) - 8; i < L(k); ++i) v[i] = uint8_t(rng_());
        return v;
    }

    void Search(int hi) { Search(hi, int(Rand(def_.keyCount)), TblSearch(Rand(5))); }

    void Search(int hi, int k, TblSearch s) {
        std::vector<uint8_t> v = SearchValue(k);
        auto want = model_.Lookup(s, k, v.data());
        TblHandle* h = &h_[hi];
        int32_t rc = 0;
        switch (s) {
            case TblSearch::Eq: rc = tblGetEq(h, rec_.data(), v.data(), k, &st_); break;
            case TblSearch::Gr: rc = tblGetGr(h, rec_.data(), v.data(), k, &st_); break;
            case TblSearch::GrEq: rc = tblGetGrEq(h, rec_.data(), v.data(), k, &st_); break;
            case TblSearch::Ls: rc = tblGetLs(h, rec_.data(), v.data(), k, &st_); break;
            case TblSearch::LsEq: rc = tblGetLsEq(h, rec_.data(), v.data(), k, &st_); break;
        }
        Cursor before = cur_[hi];
        std::string what = std::string("tblGet") + TblSearchName(s) + " on key " + std::to_string(k);
        ASSERT_NO_FATAL_FAILURE(Expect(hi, rc, want, k, what.c_str()));
        if (want) return;
        if (def_.keys[k].duplicates && (s == TblSearch::Eq || s == TblSearch::LsEq)) {
            // A failed equal search on a duplicates key has made the next
            // greater record current, if there is one.
            auto next = model_.Lookup(TblSearch::GrEq, k, v.data());
            if (next) cur_[hi] = {true, k, model_.KeyOf(*next, k)};
        } else {
            cur_[hi] = before;   // a failed search leaves the handle where it was
        }
        if (Rand(2)) Step(hi);
    }

    // --- whole-table checks ------------------------------------------------

    void Walk(int hi, int k, bool fwd) {
        TblHandle* h = &h_[hi];
        std::vector<TblModel::Id> want;
        if (k >= 0)
            for (auto& [kv, id] : model_.index(k)) want.push_back(id);
        int32_t rc = fwd ? tblGetFst(h, rec_.data(), k, &st_) : tblGetLst(h, rec_.data(), k, &st_);
        if (model_.size() == 0) {
            EXPECT_EQ(rc, 6) << "end of an empty table";
            return;
        }
        std::vector<TblModel::Id> got;
        while (rc == 0 && got.size() <= model_.size()) {
            got.push_back(Found(hi));
            rc = fwd ? tblGetNext(h, rec_.data(), &st_) : tblGetPrev(h, rec_.data(), &st_);
        }
        EXPECT_EQ(rc, 6) << "walk of key " << k << " ends with 6";
        // At the end the handle stays on its last record.
        int32_t back = fwd ? tblGetPrev(h, rec_.data(), &st_) : tblGetNext(h, rec_.data(), &st_);
        if (got.size() > 1) {
            ASSERT_EQ(back, 0);
            EXPECT_EQ(Found(hi), got[got.size() - 2]) << "step back from the end of key " << k;
        } else {
            EXPECT_EQ(back, 6);
        }
        if (!fwd) std::reverse(got.begin(), got.end());
        if (k >= 0) {
            EXPECT_EQ(got, want) << "order of key " << k << (fwd ? " forwards" : " backwards");
        } else {
            std::sort(got.begin(), got.end());
            for (auto& [id, r] : model_.records()) want.push_back(id);
            EXPECT_EQ(got, want) << "physical order holds every record once";
        }
        cur_[hi] = {};
    }

    void Verify() {
        for (int hi = 0; hi < handles(); ++hi) {
            EXPECT_EQ(tblNumRec(&h_[hi], &st_), int32_t(model_.size()));
            for (int k = -1; k < def_.keyCount; ++k) {
                ASSERT_NO_FATAL_FAILURE(Walk(hi, k, true));
                ASSERT_NO_FATAL_FAILURE(Walk(hi, k, false));
            }
            for (int k = 0; k < def_.keyCount; ++k)
                for (int s = 0; s < 5; ++s)
                    for (int i = 0; i < 6; ++i) ASSERT_NO_FATAL_FAILURE(Search(hi, k, TblSearch(s)));
        }
        EXPECT_EQ(TblCheckFile(path_, fk()), "");
        TblHeaderView hv;
        ASSERT_TRUE(TblReadHeader(path_, &hv));
        EXPECT_EQ(hv.changeCounter, counter_);
        EXPECT_EQ(hv.records, model_.size());
    }

    // Deletes everything, from the first record of a key each time.
    void Drain() {
        int k = PositionKey();
        while (model_.size()) {
            ASSERT_EQ(tblGetFst(&h_[0], rec_.data(), k, &st_), 0);
            TblModel::Id id = Found(0);
            ASSERT_EQ(id, *model_.First(k));
            ASSERT_EQ(tblDelete(&h_[0], &st_), 0);
            model_.Erase(id);
            ++counter_;
        }
        EXPECT_EQ(tblGetFst(&h_[0], rec_.data(), -1, &st_), 6);
        TblHeaderView hv;
        ASSERT_TRUE(TblReadHeader(path_, &hv));
        for (int i = 0; i < def_.keyCount; ++i)
            EXPECT_EQ(hv.keyPages[i][0] | hv.keyPages[i][1] | hv.keyPages[i][2], 0u) << "key " << i << " empty";
        EXPECT_EQ(hv.firstData | hv.lastData | hv.roomHead, 0u);
        cur_[0] = cur_[1] = {};
    }

    const RandomCase& c_;
    TblDef def_;
    TblModel model_;
    std::mt19937 rng_;
    std::vector<uint8_t> rec_;
    ScratchDir dir_;
    std::string path_;
    uint8_t key_[8];
    TblStatus st_{};
    TblHandle h_[2]{};
    Cursor cur_[2];
    uint32_t counter_ = 0;
    uint32_t next_ = 1;
};

TblSegment Seg(uint16_t offset, uint8_t length, uint8_t flags = 0) { return {offset, length, flags}; }

const RandomCase kCases[] = {
    // A number key, a duplicates key over a complemented byte pair.
    {"number_and_groups", 24,
     {{TblMakeKey(false, {Seg(0, 4, kRev)}), 40000}, {TblMakeKey(true, {Seg(4, 2, kComp)}), 25}},
     1 << 20, 8, 2500, 3000, true, false, false, 11},
    {"number_and_groups_min_cache", 24,
     {{TblMakeKey(false, {Seg(0, 4, kRev)}), 40000}, {TblMakeKey(true, {Seg(4, 2, kComp)}), 25}},
     13416, 8, 2500, 3000, true, false, false, 12},
    // Tiny records: hundreds of slots and entries per page.
    {"tiny_records", 5,
     {{TblMakeKey(false, {Seg(0, 3, kRev | kComp)}), 60000}, {TblMakeKey(true, {Seg(3, 2)}), 300}},
     1 << 20, 8, 3000, 4000, false, false, false, 13},
    // Four keys of 26 bytes: multi-segment, reversed and complemented,
    // deep page trees at the minimum cache.
    {"four_long_keys", 80,
     {{TblMakeKey(false, {Seg(0, 4, kRev | kComp), Seg(10, 8), Seg(20, 2, kRev), Seg(30, 12, kComp)}), 5000},
      {TblMakeKey(true, {Seg(40, 16), Seg(4, 2, kRev)}), 12},
      {TblMakeKey(false, {Seg(60, 4, kRev), Seg(64, 4), Seg(68, 4, kComp), Seg(72, 8, kRev)}), 60000},
      {TblMakeKey(true, {Seg(56, 1, kComp), Seg(57, 1), Seg(58, 1, kRev), Seg(59, 1, kRev | kComp)}), 3}},
     13416, 8, 2500, 3000, true, false, false, 14},
    // One slot per data page: every insert takes a page, every delete frees one.
    {"one_slot_per_page", 4068,
     {{TblMakeKey(false, {Seg(4060, 4, kRev)}), 100000}, {TblMakeKey(true, {Seg(0, 1)}), 5}},
     1 << 20, 6, 250, 300, true, false, false, 15},
    {"two_slots_per_page", 2030,
     {{TblMakeKey(true, {Seg(2000, 18)}), 40}},
     13416, 6, 300, 300, false, false, false, 16},
    // Two handles on one file with the lock protocol: each notices the
    // other's changes and goes on from its key value.
    {"two_handles", 40,
     {{TblMakeKey(false, {Seg(0, 4, kRev)}), 20000}, {TblMakeKey(true, {Seg(8, 3, kComp)}), 30},
      {TblMakeKey(false, {Seg(12, 2, kRev), Seg(4, 2)}), 20000}},
     1 << 20, 6, 1000, 1200, true, true, true, 17},
    // The same without a file key: scan steps and lookups read pages and
    // records in place from the view while the other handle's changes grow
    // the file past it.
    {"two_handles_unscrambled", 40,
     {{TblMakeKey(false, {Seg(0, 4, kRev)}), 20000}, {TblMakeKey(true, {Seg(8, 3, kComp)}), 30},
      {TblMakeKey(false, {Seg(12, 2, kRev), Seg(4, 2)}), 20000}},
     1 << 20, 6, 1000, 1200, false, true, true, 22},
    {"two_handles_min_cache", 300,
     {{TblMakeKey(false, {Seg(100, 20)}), 20000}, {TblMakeKey(true, {Seg(0, 18, kRev)}), 8}},
     13416, 6, 800, 800, true, true, true, 18},
    // Two handles without a file key at the minimum cache: lookups read the
    // key pages and records in place from the view while the other handle's
    // changes grow the file past it.
    {"two_handles_unscrambled_min_cache", 40,
     {{TblMakeKey(false, {Seg(0, 4, kRev)}), 20000}, {TblMakeKey(true, {Seg(8, 3, kComp)}), 30},
      {TblMakeKey(false, {Seg(12, 2, kRev), Seg(4, 2)}), 20000}},
     13416, 6, 1000, 1200, false, true, true, 23},
    // Keys filled in ascending and in descending order, beside a long
    // duplicates key.
    {"ascending_and_descending", 48,
     {{TblMakeKey(false, {Seg(0, 4, kRev)}), 0, true}, {TblMakeKey(false, {Seg(4, 4, kRev | kComp)}), 0, true},
      {TblMakeKey(true, {Seg(8, 18)}), 20}},
     13416, 8, 2500, 3000, false, false, false, 21},
    // The cache clocks wrap again and again in the middle of the work.
    {"clock_wrap_min_cache", 60,
     {{TblMakeKey(false, {Seg(0, 22)}), 50000}, {TblMakeKey(true, {Seg(30, 2, kRev)}), 10}},
     13416, 6, 1500, 2000, true, false, false, 19, true},
    {"clock_wrap_two_handles", 60,
     {{TblMakeKey(false, {Seg(0, 22)}), 50000}, {TblMakeKey(true, {Seg(30, 2, kRev)}), 10}},
     32768, 4, 800, 1000, true, true, true, 20, true},
};

class TblRandom : public testing::TestWithParam<RandomCase> {};

TEST_P(TblRandom, MatchesModel) {
    RandomRun run(GetParam());
    run.Go();
}

INSTANTIATE_TEST_SUITE_P(Cases, TblRandom, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RandomCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace quor::test
