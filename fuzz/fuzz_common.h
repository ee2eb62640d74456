// What the fuzz targets and the corpus generator share. The fuzz build
// keeps its files in memory (platform/memory): a target lays its input into
// a file and reads a file back through the platform layer, never through
// the system.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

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

// Files as they were at one moment, put back as they were before each run
// (a file that was missing then is deleted), so that what one run wrote
// (the log above all, which grows with every operation) never reaches the
// next.
class Snapshot {
public:
    void Add(const std::string& name) {
        platform::FileId f = 0;
        const bool present = platform::FileOpen(name.c_str(), platform::Access::Read, platform::Share::Shared,
                                                &f) == platform::OpenError::None;
        platform::FileClose(f);
        files_.emplace_back(name, GetFile(name));
        present_.push_back(present);
    }
    void Restore() const {
        for (size_t i = 0; i < files_.size(); ++i) {
            if (present_[i]) {
                PutFile(files_[i].first, files_[i].second);
            } else {
                platform::FileDelete(files_[i].first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::string>> files_;
    std::vector<bool> present_;
};

}  // namespace quor::fuzz
