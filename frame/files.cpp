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
    const platform::OpenError err = platform::FileOpen(fileName, platform::Access::Read, share, &f);
    if (err != platform::OpenError::None) {
        if (why != nullptr) *why = err;
        return Fail(objectCode, QUOR_KIND_OPEN);
    }
    // One call moves the whole length unless the file ends or fails first.
    const int32_t got = platform::FileRead(f, buffer, length);
    platform::FileClose(f);
    return got == length ? QUOR_OK : Fail(objectCode, QUOR_KIND_READ);
}

int32_t WriteWholeFile(const char* fileName, const void* buffer, uint16_t length,
                       platform::Share share, uint16_t objectCode, uint32_t memoryMode) {
    if (fileName == nullptr) return Fail(objectCode, QUOR_KIND_OPEN);
    if (buffer == nullptr && length != 0) return Fail(objectCode, QUOR_KIND_WRITE);
    if (memoryMode != 0) {
        std::memmove(const_cast<char*>(fileName), buffer, length);
        return QUOR_OK;
    }
    platform::FileId f = 0;
    if (platform::FileCreate(fileName, share, &f) != platform::OpenError::None) {
        return Fail(objectCode, QUOR_KIND_OPEN);
    }
    const int32_t put = platform::FileWrite(f, buffer, length);
    platform::FileClose(f);
    return put == length ? QUOR_OK : Fail(objectCode, QUOR_KIND_WRITE);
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
