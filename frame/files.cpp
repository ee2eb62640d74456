// Whole-file reads and writes of the module's small fixed-size files (key,
// configuration, certificate, receipt, counter and request files), with the
// memory mode in which the name argument is a caller buffer, the small-file
// scrambler, and the names of files in a directory.
#include <cstring>

#include "frame/frame.h"
#include "quor_settings.h"

namespace quor::frame {

namespace {

int32_t Fail(uint16_t objectCode, uint32_t kind) {
    return static_cast<int32_t>(QUOR_STATUS(objectCode, kind));
}

}  // namespace

int32_t ReadWholeFile(const char* fileName, void* buffer, uint16_t length, platform::Share share,
                      uint16_t objectCode, uint32_t memoryMode, platform::OpenError* why) {
    if (why != nullptr) *why = platform::OpenError::None;
    if (fileName == nullptr || (buffer == nullptr && length != 0)) {
        if (why != nullptr) *why = platform::OpenError::Other;
        return Fail(objectCode, QUOR_KIND_OPEN);
    }
    if (memoryMode != 0) {
        std::memmove(buffer, fileName, length);
        return QUOR_OK;
    }
    platform::FileId f = 0;
    // A writer may replace the file while we read it: we keep reading the
    // old bytes, and the writer's rename does not fail because of us.
    const platform::OpenError err = platform::FileOpenReplaceable(fileName, share, &f);
    if (err != platform::OpenError::None) {
        if (why != nullptr) *why = err;
        return Fail(objectCode, QUOR_KIND_OPEN);
    }
    // One call moves the whole length unless the file ends or fails first.
    const int32_t got = platform::FileRead(f, buffer, length);
    platform::FileClose(f);
    return got == length ? QUOR_OK : Fail(objectCode, QUOR_KIND_READ);
}

namespace {

// The name is free, or holds a regular file (held by others or not): a
// folder or a device under it cannot be replaced by a file.
bool Replaceable(const char* target) {
    platform::FileId f = 0;
    const platform::OpenError e = platform::FileOpenReplaceable(target, platform::Share::Shared, &f);
    if (e == platform::OpenError::None) platform::FileClose(f);
    return e != platform::OpenError::Other;
}

struct Sweep {
    char name[kNameBuffer + platform::kTemporarySuffix + 2];   // the folder part, then each entry
    size_t folderLength;
    const char* base;
};

bool SweepEntry(const char* entry, void* argument) {
    auto* sweep = static_cast<Sweep*>(argument);
    uint32_t pid = 0;
    if (!platform::TemporaryWriter(entry, sweep->base, &pid) || platform::ProcessAlive(pid)) return true;
    const size_t n = std::strlen(entry);
    if (sweep->folderLength + n + 1 > sizeof sweep->name) return true;
    std::memcpy(sweep->name + sweep->folderLength, entry, n + 1);
    // A file some handle still holds is not deleted (platform rule).
    platform::FileDelete(sweep->name);
    return true;
}

// The folder of a path (everything up to its last separator) and its base.
void RemoveDeadTemporariesOf(const char* target) {
    size_t baseAt = 0;
    for (size_t i = 0; target[i] != '\0'; ++i) {
        if (platform::IsPathSeparator(target[i])) baseAt = i + 1;
    }
    char folder[kNameBuffer];
    if (baseAt >= sizeof folder) return;
    std::memcpy(folder, target, baseAt);
    folder[baseAt] = '\0';
    RemoveDeadTemporaries(folder, target + baseAt);
}

}  // namespace

void RemoveDeadTemporaries(const char* folder, const char* base) {
    if (folder == nullptr) return;
    Sweep sweep;
    const size_t n = std::strlen(folder);
    if (n + 2 > kNameBuffer) return;
    std::memcpy(sweep.name, folder, n);
    sweep.folderLength = n;
    if (n != 0 && !platform::IsPathSeparator(folder[n - 1])) sweep.name[sweep.folderLength++] = platform::kPathSeparator;
    sweep.name[sweep.folderLength] = '\0';
    sweep.base = base;
    platform::FolderEntries(folder, SweepEntry, &sweep);
}

int32_t Replacement::Begin(const char* fileName, platform::Share share, uint16_t objectCode,
                           uint32_t memoryMode) {
    Abandon();
    objectCode_ = objectCode;
    memoryMode_ = memoryMode;
    if (fileName == nullptr) return Fail(objectCode, QUOR_KIND_OPEN);
    if (memoryMode != 0) {
        target_ = fileName;
        return QUOR_OK;
    }
    if (fileName[0] == '\0' || !Replaceable(fileName)) return Fail(objectCode, QUOR_KIND_OPEN);
    RemoveDeadTemporariesOf(fileName);
    if (platform::FileCreateTemporary(fileName, share, temp_, sizeof temp_, &file_) != platform::OpenError::None) {
        file_ = 0;
        return Fail(objectCode, QUOR_KIND_OPEN);
    }
    target_ = fileName;
    return QUOR_OK;
}

// The old file stays whole until the new one is complete on the disk: a
// crash at any moment leaves the old image or the new one under the name,
// never a short or empty file. A failure before the rename removes the new
// file again.
int32_t Replacement::Commit(const void* buffer, uint16_t length) {
    if (target_ == nullptr) return Fail(objectCode_, QUOR_KIND_OPEN);
    if (buffer == nullptr && length != 0) {
        Abandon();
        return Fail(objectCode_, QUOR_KIND_WRITE);
    }
    if (memoryMode_ != 0) {
        if (length != 0) std::memmove(const_cast<char*>(target_), buffer, length);
        target_ = nullptr;
        return QUOR_OK;
    }
    const bool complete = platform::FileWrite(file_, buffer, length) == length && platform::FileFlush(file_);
    platform::FileClose(file_);
    file_ = 0;
    const bool replaced = complete && platform::FileReplace(temp_, target_);
    if (!replaced) platform::FileDelete(temp_);
    temp_[0] = '\0';
    target_ = nullptr;
    return replaced ? QUOR_OK : Fail(objectCode_, QUOR_KIND_WRITE);
}

void Replacement::Abandon() {
    if (file_ > 0) {
        platform::FileClose(file_);
        platform::FileDelete(temp_);
    }
    file_ = 0;
    temp_[0] = '\0';
    target_ = nullptr;
}

int32_t WriteWholeFile(const char* fileName, const void* buffer, uint16_t length,
                       platform::Share share, uint16_t objectCode, uint32_t memoryMode) {
    if (fileName == nullptr) return Fail(objectCode, QUOR_KIND_OPEN);
    if (buffer == nullptr && length != 0) return Fail(objectCode, QUOR_KIND_WRITE);
    Replacement replacement;
    if (const int32_t s = replacement.Begin(fileName, share, objectCode, memoryMode); s != QUOR_OK) return s;
    return replacement.Commit(buffer, length);
}

bool Backoff::Wait() {
    if (platform::TickCount() - start_ >= totalMs_) return false;
    if (++tries_ > kYields) pauseMs_ = pauseMs_ == 0 ? 1 : pauseMs_ * 2;
    if (pauseMs_ > maxPauseMs_) pauseMs_ = maxPauseMs_;
    platform::Pause(pauseMs_);
    return true;
}

void XorScramble(void* buffer, uint32_t length) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint8_t k = settings::kScrambleStart;
    for (uint32_t i = 0; i < length; ++i) {
        bytes[i] ^= k;
        k = static_cast<uint8_t>(settings::kScrambleMul * k + settings::kScrambleAdd);
    }
}

bool DirectoryFileName(char out[kNameBuffer], const char* directory, const char* base,
                       const char* extension) {
    out[0] = '\0';
    const size_t dirLength = directory != nullptr ? std::strlen(directory) : 0;
    const bool separator = dirLength != 0 && !platform::IsPathSeparator(directory[dirLength - 1]);
    const size_t baseLength = std::strlen(base);
    const size_t extLength = extension != nullptr ? std::strlen(extension) : 0;
    if (dirLength + (separator ? 1 : 0) + baseLength + extLength + 1 > kNameBuffer) return false;
    char* p = out;
    if (dirLength != 0) std::memcpy(p, directory, dirLength);
    p += dirLength;
    if (separator) *p++ = platform::kPathSeparator;
    std::memcpy(p, base, baseLength);
    p += baseLength;
    if (extLength != 0) std::memcpy(p, extension, extLength);
    p[extLength] = '\0';
    return true;
}

}  // namespace quor::frame
