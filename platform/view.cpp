// Copies out of a read-only file view, shared by both systems.
#include <cstring>

#include "platform/platform.h"

namespace quor::platform {

int32_t FileViewRead(const FileView& view, uint32_t offset, void* buffer, uint32_t length) {
    if (view.base == nullptr || offset > view.length || length > view.length - offset) return 0;
    QUOR_FAULT_POINT(kFaultRead, -1);
    std::memcpy(buffer, view.base + offset, length);
    return static_cast<int32_t>(length);
}

int32_t FileViewSpan(const FileView& view, uint32_t offset, uint32_t length, const uint8_t** out) {
    if (view.base == nullptr || offset > view.length || length > view.length - offset) return 0;
    QUOR_FAULT_POINT(kFaultRead, -1);
    *out = view.base + offset;
    return static_cast<int32_t>(length);
}

}  // namespace quor::platform
