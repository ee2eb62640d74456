// Measurements for the random generator's seed, and the system's random
// source, on Win32.
#include "platform/platform.h"

#include <windows.h>
#include <bcrypt.h>

namespace quor::platform {

void ReadMemoryStatus(MemoryStatus* out) {
    MEMORYSTATUS ms{};
    ms.dwLength = sizeof(ms);
    GlobalMemoryStatus(&ms);
    static_assert(sizeof(MEMORYSTATUS) == sizeof(MemoryStatus));
    out->length = ms.dwLength;
    out->memoryLoad = ms.dwMemoryLoad;
    out->totalPhys = static_cast<uint32_t>(ms.dwTotalPhys);
    out->availPhys = static_cast<uint32_t>(ms.dwAvailPhys);
    out->totalPageFile = static_cast<uint32_t>(ms.dwTotalPageFile);
    out->availPageFile = static_cast<uint32_t>(ms.dwAvailPageFile);
    out->totalVirtual = static_cast<uint32_t>(ms.dwTotalVirtual);
    out->availVirtual = static_cast<uint32_t>(ms.dwAvailVirtual);
}

uint32_t ProcessHeapHandle() {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(GetProcessHeap()));
}

#if defined(QUOR_TEST_HOOKS)
namespace {
OsRandomFault g_osFault = OsRandomFault::None;
}
void TestBreakOsRandom(OsRandomFault fault) { g_osFault = fault; }
#endif

bool OsRandom(void* buffer, uint32_t length) {
    if (length == 0) return true;
#if defined(QUOR_TEST_HOOKS)
    // One source here: a broken first source is broken altogether.
    if (g_osFault != OsRandomFault::None) {
        Wipe(buffer, length);
        return false;
    }
#endif
    NTSTATUS status = BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), length,
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
        Wipe(buffer, length);
        return false;
    }
    return true;
}

}  // namespace quor::platform
