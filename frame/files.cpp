// Whole-file reads and writes of the module's small fixed-size files (key,
// configuration, certificate, receipt, counter and request files), with the
// memory mode in which the name argument is a caller buffer, and the
// small-file scrambler.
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

// The name of the new image while it is written: the target's name, ".~",
// the process id and a per-process count, so that two writers never share
// one. It lies in the target's folder, where the rename stays one step.
constexpr uint32_t kTempSuffix = 2 + 8 + 4;
volatile int32_t tempCount = 0;

bool TempName(char* out, uint32_t room, const char* target) {
    const size_t n = std::strlen(target);
    if (n + kTempSuffix + 1 > room) return false;
    std::memcpy(out, target, n);
    char* p = out + n;
    *p++ = '.';
    *p++ = '~';
    HexDigits8(p, platform::ProcessId());
    const uint32_t count = static_cast<uint32_t>(platform::AtomicIncrement(&tempCount));
    for (int i = 0; i < 4; ++i) p[8 + i] = HexDigit(count >> (12 - 4 * i));
    p[12] = '\0';
    return true;
}

// The name is free, or holds a regular file (held by others or not): a
// folder or a device under it cannot be replaced by a file.
bool Replaceable(const char* target) {
    platform::FileId f = 0;
    const platform::OpenError e = platform::FileOpenReplaceable(target, platform::Share::Shared, &f);
    if (e == platform::OpenError::None) platform::FileClose(f);
    return e != platform::OpenError::Other;
}

}  // namespace

// The old file stays whole until the new one is complete on the disk: a
// crash at any moment leaves the old image or the new one under the name,
// never a short or empty file. Failures before the rename remove the
// temporary file again.
int32_t WriteWholeFile(const char* fileName, const void* buffer, uint16_t length,
                       platform::Share share, uint16_t objectCode, uint32_t memoryMode) {
    if (fileName == nullptr) return Fail(objectCode, QUOR_KIND_OPEN);
    if (buffer == nullptr && length != 0) return Fail(objectCode, QUOR_KIND_WRITE);
    if (memoryMode != 0) {
        std::memmove(const_cast<char*>(fileName), buffer, length);
        return QUOR_OK;
    }
    if (!Replaceable(fileName)) return Fail(objectCode, QUOR_KIND_OPEN);
    char temp[kNameBuffer + kTempSuffix];
    if (!TempName(temp, sizeof temp, fileName)) return Fail(objectCode, QUOR_KIND_OPEN);
    platform::FileId f = 0;
    if (platform::FileCreate(temp, share, &f) != platform::OpenError::None) {
        return Fail(objectCode, QUOR_KIND_OPEN);
    }
    const bool complete = platform::FileWrite(f, buffer, length) == length && platform::FileFlush(f);
    platform::FileClose(f);
    if (!complete || !platform::FileReplace(temp, fileName)) {
        platform::FileDelete(temp);
        return Fail(objectCode, QUOR_KIND_WRITE);
    }
    return QUOR_OK;
}

void XorScramble(void* buffer, uint32_t length) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint8_t k = settings::kScrambleStart;
    for (uint32_t i = 0; i < length; ++i) {
        bytes[i] ^= k;
        k = static_cast<uint8_t>(settings::kScrambleMul * k + settings::kScrambleAdd);
    }
}

}  // namespace quor::frame
