// What the fuzz targets and the corpus generator share. The fuzz build
// keeps its files in memory (platform/memory): a target lays its input into
// a file and reads a file back through the platform layer, never through
// the system.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "tbl/tbl.h"

namespace quor::fuzz {

// File key of the corpus tables made with one (the others have none).
inline constexpr uint8_t kCorpusFileKey[8] = {'f', 'u', 'z', 'z', 'k', 'e', 'y', '1'};

// Makes the file `name` hold exactly the n bytes.
inline bool PutFile(const std::string& name, const void* bytes, size_t n) {
    platform::FileId f = 0;
    if (platform::FileCreate(name.c_str(), platform::Share::Exclusive, &f) != platform::OpenError::None)
        return false;
    const bool ok = n == 0 || platform::FileWrite(f, bytes, static_cast<uint32_t>(n)) == static_cast<int32_t>(n);
    platform::FileClose(f);
    return ok;
}

inline bool PutFile(const std::string& name, const std::string& bytes) {
    return PutFile(name, bytes.data(), bytes.size());
}

// The whole file, or empty when it cannot be read.
inline std::string GetFile(const std::string& name) {
    platform::FileId f = 0;
    if (platform::FileOpen(name.c_str(), platform::Access::Read, platform::Share::Shared, &f) !=
        platform::OpenError::None)
        return {};
    uint32_t length = 0;
    std::string bytes;
    if (platform::FileLength(f, &length)) {
        bytes.resize(length);
        if (platform::FileReadAt(f, 0, bytes.data(), length) != static_cast<int32_t>(length)) bytes.clear();
    }
    platform::FileClose(f);
    return bytes;
}

// Stops the run (a finding) when the engine's cache still holds a page of
// some table: every run closes what it opened. Then the cache is made anew
// in its buffer, so that its use clocks too start where a fresh process
// starts them (left running, they would reach the renumbering of stamps
// after some four billion page uses, which no single input reaches).
inline void ResetCache() {
    const tbl::Cache& c = tbl::TblCache();
    for (uint32_t i = 0; i < c.entryCount; ++i)
        if (c.entries[i].owner != 0) std::abort();
    if (c.buffer != nullptr) tbl::TblSetBuffer(c.buffer, c.size);
}

// Files as they were at one moment, put back as they were after each run:
// what one run wrote (the log above all, which grows with every operation),
// and every file it made in the watched folders, never reaches the next,
// which starts from the files a fresh process would have. A file that
// cannot be put back or removed is still open: a handle the run left
// behind, which stops the run as a finding. The engine's cache is made
// anew (ResetCache).
class Snapshot {
public:
    void Add(const std::string& name) {
        platform::FileId f = 0;
        const bool present = platform::FileOpen(name.c_str(), platform::Access::Read, platform::Share::Shared,
                                                &f) == platform::OpenError::None;
        platform::FileClose(f);
        if (present) files_.emplace_back(name, GetFile(name));
    }
    // Names made in `folder` after the snapshot are removed by Restore.
    void Watch(const std::string& folder) {
        folders_.push_back(folder);
        for (const std::string& name : Names(folder)) known_.push_back(name);
    }
    void Restore() const {
        for (const std::string& folder : folders_) {
            for (const std::string& name : Names(folder)) {
                if (!Known(name) && !platform::FileDelete(name.c_str())) std::abort();
            }
        }
        for (const auto& [name, bytes] : files_)
            if (!PutFile(name, bytes)) std::abort();
        ResetCache();
    }

private:
    static std::vector<std::string> Names(const std::string& folder) {
        std::vector<std::string> names;
        auto visit = [](const char* entry, void* out) {
            static_cast<std::vector<std::string>*>(out)->push_back(entry);
            return true;
        };
        platform::FolderEntries(folder.c_str(), visit, &names);
        for (std::string& n : names) n = folder.empty() ? n : folder + "/" + n;
        return names;
    }
    bool Known(const std::string& name) const {
        for (const std::string& k : known_)
            if (k == name) return true;
        for (const auto& f : files_)
            if (f.first == name) return true;
        return false;
    }
    std::vector<std::pair<std::string, std::string>> files_;
    std::vector<std::string> folders_, known_;
};

}  // namespace quor::fuzz
