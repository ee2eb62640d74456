// In-memory model of a table with up to four keys, for the randomised engine
// tests. Records are named by the change counter of their stamp (unique per
// insert); each key is an ordered map from the key value in comparison form
// to the record, so key order, duplicates ordered by stamp and the five
// searches follow from the format's definition and not from the engine.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/tbl_files.h"
#include "support/scratch_dir.h"

namespace quor::test {

enum class TblSearch { Eq, Gr, GrEq, Ls, LsEq };

inline const char* TblSearchName(TblSearch s) {
    switch (s) {
        case TblSearch::Eq: return "Eq";
        case TblSearch::Gr: return "Gr";
        case TblSearch::GrEq: return "GrEq";
        case TblSearch::Ls: return "Ls";
        case TblSearch::LsEq: return "LsEq";
    }
    return "?";
}

struct TblModelRecord {
    std::vector<uint8_t> bytes;
    uint32_t time = 0;
    uint32_t counter = 0;
};

class TblModel {
public:
    using Id = uint32_t;   // the stamp's change counter
    using Index = std::map<std::string, Id>;

    explicit TblModel(const TblDef& def) : def_(def) {}

    const TblDef& def() const { return def_; }
    size_t size() const { return records_.size(); }
    const std::map<Id, TblModelRecord>& records() const { return records_; }
    const TblModelRecord* Find(Id id) const {
        auto it = records_.find(id);
        return it == records_.end() ? nullptr : &it->second;
    }

    std::string KeyOf(const TblModelRecord& r, int k) const {
        return TblKeyValue(def_, k, r.bytes.data(), r.time, r.counter);
    }
    std::string KeyOf(Id id, int k) const { return KeyOf(records_.at(id), k); }

    // The first unique key in which these bytes collide with a record other
    // than `self`, or -1.
    int Conflict(const std::vector<uint8_t>& bytes, std::optional<Id> self = {}) const {
        for (int k = 0; k < def_.keyCount; ++k) {
            if (def_.keys[k].duplicates) continue;
            auto it = index_[k].find(TblKeyValue(def_, k, bytes.data(), 0, 0));
            if (it != index_[k].end() && (!self || it->second != *self)) return k;
        }
        return -1;
    }

    void Insert(const std::vector<uint8_t>& bytes, uint32_t time, uint32_t counter) {
        TblModelRecord& r = records_[counter];
        r = {bytes, time, counter};
        for (int k = 0; k < def_.keyCount; ++k) index_[k][KeyOf(r, k)] = counter;
    }
    void Update(Id id, const std::vector<uint8_t>& bytes) {
        TblModelRecord& r = records_.at(id);
        for (int k = 0; k < def_.keyCount; ++k) index_[k].erase(KeyOf(r, k));
        r.bytes = bytes;
        for (int k = 0; k < def_.keyCount; ++k) index_[k][KeyOf(r, k)] = id;
    }
    void Erase(Id id) {
        const TblModelRecord& r = records_.at(id);
        for (int k = 0; k < def_.keyCount; ++k) index_[k].erase(KeyOf(r, k));
        records_.erase(id);
    }

    const Index& index(int k) const { return index_[k]; }

    std::optional<Id> First(int k) const {
        if (index_[k].empty()) return {};
        return index_[k].begin()->second;
    }
    std::optional<Id> Last(int k) const {
        if (index_[k].empty()) return {};
        return index_[k].rbegin()->second;
    }
    // The record after (or before) a key value in key k, the value itself
    // excluded: what stepping from a position continues with.
    std::optional<Id> After(int k, const std::string& kv) const {
        auto it = index_[k].upper_bound(kv);
        if (it == index_[k].end()) return {};
        return it->second;
    }
    std::optional<Id> Before(int k, const std::string& kv) const {
        auto it = index_[k].lower_bound(kv);
        if (it == index_[k].begin()) return {};
        return std::prev(it)->second;
    }

    // What a by-value search finds for a search value in stored form
    // (key-length bytes). With duplicates only the segment part counts.
    std::optional<Id> Lookup(TblSearch s, int k, const uint8_t* value) const {
        std::string v = TblComparisonForm(def_, k, value);
        const Index& ix = index_[k];
        if (!def_.keys[k].duplicates) {
            switch (s) {
                case TblSearch::Eq: {
                    auto it = ix.find(v);
                    return it == ix.end() ? std::nullopt : std::optional<Id>(it->second);
                }
                case TblSearch::Gr: return After(k, v);
                case TblSearch::GrEq: {
                    auto it = ix.lower_bound(v);
                    return it == ix.end() ? std::nullopt : std::optional<Id>(it->second);
                }
                case TblSearch::Ls: return Before(k, v);
                case TblSearch::LsEq: {
                    auto it = ix.upper_bound(v);
                    return it == ix.begin() ? std::nullopt : std::optional<Id>(std::prev(it)->second);
                }
            }
        }
        const size_t u = v.size() - 8;
        const std::string low = v.substr(0, u) + std::string(8, '\0');
        const std::string high = v.substr(0, u) + std::string(8, '\xff');
        auto equalFirst = [&]() -> std::optional<Id> {
            auto it = ix.lower_bound(low);
            if (it == ix.end() || it->first.compare(0, u, v, 0, u) != 0) return {};
            return it->second;
        };
        switch (s) {
            case TblSearch::Eq: return equalFirst();
            case TblSearch::Gr: return After(k, high);
            case TblSearch::GrEq: {
                auto it = ix.lower_bound(low);
                return it == ix.end() ? std::nullopt : std::optional<Id>(it->second);
            }
            case TblSearch::Ls: return Before(k, low);
            case TblSearch::LsEq: {
                auto eq = equalFirst();
                return eq ? eq : Before(k, low);
            }
        }
        return {};
    }

    // A search value in stored form for key k taken from record bytes (the
    // stamp part of a duplicates key is left zero).
    std::vector<uint8_t> SearchValue(const std::vector<uint8_t>& bytes, int k) const {
        std::vector<uint8_t> v;
        const TblKeyDef& key = def_.keys[k];
        for (int s = 0; s < key.segmentCount; ++s)
            v.insert(v.end(), bytes.begin() + key.segments[s].offset,
                     bytes.begin() + key.segments[s].offset + key.segments[s].length);
        if (key.duplicates) v.resize(v.size() + 8, 0);
        return v;
    }

private:
    TblDef def_;
    std::map<Id, TblModelRecord> records_;
    Index index_[4];
};

// Gives the engine a fresh cache buffer of `size` bytes (the old one is
// released only after the engine has let go of it). Returns tblSetBuf's result.
inline int32_t TblUseCache(uint32_t size) {
    static std::unique_ptr<uint8_t[]> current;
    std::unique_ptr<uint8_t[]> fresh(new uint8_t[size]);
    int32_t rc = tblSetBuf(fresh.get(), size);
    current = std::move(fresh);
    return rc;
}

// A table definition from key definitions.
inline TblDef TblMakeDef(uint16_t recordLength, std::initializer_list<TblKeyDef> keys,
                         uint8_t freePages = 0) {
    TblDef d{};
    d.recordLength = recordLength;
    d.freePages = freePages;
    for (const TblKeyDef& k : keys) d.keys[d.keyCount++] = k;
    return d;
}

inline TblKeyDef TblMakeKey(bool duplicates, std::initializer_list<TblSegment> segments) {
    TblKeyDef k{};
    k.duplicates = duplicates ? 1 : 0;
    for (const TblSegment& s : segments) k.segments[k.segmentCount++] = s;
    return k;
}

}  // namespace quor::test
