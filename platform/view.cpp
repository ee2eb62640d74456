// Copies out of and into file views, shared by both systems.
#include <cstring>

#include "platform/platform.h"

namespace quor::platform {

namespace {

bool Inside(const FileView& view, uint32_t offset, uint32_t length) {
    return view.base != nullptr && offset <= view.length && length <= view.length - offset;
}

}  // namespace

int32_t FileViewRead(const FileView& view, uint32_t offset, void* buffer, uint32_t length) {
    if (!Inside(view, offset, length)) return 0;
    QUOR_FAULT_POINT(kFaultRead, -1);
    std::memcpy(buffer, view.base + offset, length);
    return static_cast<int32_t>(length);
}

int32_t FileViewSpan(const FileView& view, uint32_t offset, uint32_t length, const uint8_t** out) {
    if (!Inside(view, offset, length)) return 0;
    QUOR_FAULT_POINT(kFaultRead, -1);
    *out = view.base + offset;
    return static_cast<int32_t>(length);
}

namespace {

int32_t Store(const FileView& view, uint32_t offset, const void* buffer, uint32_t length, bool words) {
    if (!view.writable || !Inside(view, offset, length)) return 0;
    QUOR_FAULT_POINT(kFaultWrite, -1);
    // The view was mapped for writing: base is const only for the readers.
    uint8_t* to = const_cast<uint8_t*>(view.base) + offset;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    if (words && (offset | length) % 4 == 0) {
        const auto* from = static_cast<const uint8_t*>(buffer);
        for (uint32_t i = 0; i < length; i += 4) {
            uint32_t word;
            std::memcpy(&word, from + i, 4);
            __atomic_store_n(reinterpret_cast<uint32_t*>(to + i), word, __ATOMIC_RELAXED);
        }
    } else {
        std::memcpy(to, buffer, length);
    }
    return static_cast<int32_t>(length);
}

}  // namespace

int32_t FileViewWrite(const FileView& view, uint32_t offset, const void* buffer, uint32_t length) {
    return Store(view, offset, buffer, length, false);
}

int32_t FileViewWriteWords(const FileView& view, uint32_t offset, const void* buffer, uint32_t length) {
    return Store(view, offset, buffer, length, true);
}

}  // namespace quor::platform
