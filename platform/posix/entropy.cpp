// Measurements for the random generator's seed, and the system's own random
// source, on POSIX. The memory figures take the shape of Win32 MEMORYSTATUS;
// values beyond 32 bits are clamped to 0xFFFFFFFF as GlobalMemoryStatus does.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>

namespace quor::platform {
namespace {

uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// The process's mapped address space in bytes, from the "VmSize:" line of
// /proc/self/status (given there in kB); 0 when it cannot be read.
uint64_t MappedBytes() {
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[4096];
    size_t used = 0;
    for (;;) {
        ssize_t got = read(fd, text + used, sizeof(text) - 1 - used);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        used += static_cast<size_t>(got);
        if (used == sizeof(text) - 1) break;
    }
    close(fd);
    text[used] = '\0';
    static const char kTag[] = "VmSize:";
    for (size_t i = 0; i + sizeof(kTag) - 1 <= used; ++i) {
        if (i != 0 && text[i - 1] != '\n') continue;
        size_t k = 0;
        while (kTag[k] != '\0' && text[i + k] == kTag[k]) ++k;
        if (kTag[k] != '\0') continue;
        size_t j = i + k;
        while (j < used && (text[j] == ' ' || text[j] == '\t')) ++j;
        uint64_t kb = 0;
        for (int digits = 0; j < used && text[j] >= '0' && text[j] <= '9' && digits < 15; ++j, ++digits)
            kb = kb * 10 + static_cast<uint64_t>(text[j] - '0');
        return kb * 1024u;
    }
    return 0;
}

// The user address space a 32-bit process may use: its address-space limit
// if one is set, else the whole 4 GB a 32-bit process gets on a 64-bit kernel.
uint64_t AddressSpaceBytes() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return static_cast<uint64_t>(limit.rlim_cur);
    return 0xFFFFFFFFull;
}

}  // namespace

void ReadMemoryStatus(MemoryStatus* out) {
    *out = MemoryStatus{};
    out->length = sizeof(MemoryStatus);
    struct sysinfo info {};
    if (sysinfo(&info) == 0) {
        uint64_t unit = info.mem_unit == 0 ? 1u : info.mem_unit;
        uint64_t total = static_cast<uint64_t>(info.totalram) * unit;
        uint64_t avail = static_cast<uint64_t>(info.freeram + info.bufferram) * unit;
        if (avail > total) avail = total;
        uint64_t swapTotal = static_cast<uint64_t>(info.totalswap) * unit;
        uint64_t swapFree = static_cast<uint64_t>(info.freeswap) * unit;
        out->memoryLoad = total == 0 ? 0 : static_cast<uint32_t>((total - avail) * 100u / total);
        out->totalPhys = Clamp32(total);
        out->availPhys = Clamp32(avail);
        // The page file of Windows is the commit limit: memory plus swap.
        out->totalPageFile = Clamp32(total + swapTotal);
        out->availPageFile = Clamp32(avail + swapFree);
    }
    uint64_t space = AddressSpaceBytes();
    uint64_t mapped = MappedBytes();
    out->totalVirtual = Clamp32(space);
    out->availVirtual = Clamp32(mapped < space ? space - mapped : 0);
}

uint32_t ProcessHeapHandle() {
    // The current program break: where the process heap ends, which moves
    // with the process's allocations like a heap handle differs per process.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sbrk(0)));
}

namespace {

#if defined(QUOR_TEST_HOOKS)
OsRandomFault g_osFault = OsRandomFault::None;
#endif

// getrandom(2), retried on interruption; false when the call is not there
// (an old kernel or a filter) or fails.
bool FromGetrandom(unsigned char* p, uint32_t length) {
#if defined(QUOR_TEST_HOOKS)
    if (g_osFault != OsRandomFault::None) return false;
#endif
    uint32_t filled = 0;
    while (filled < length) {
        ssize_t got = getrandom(p + filled, length - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        filled += static_cast<uint32_t>(got);
    }
    return true;
}

// The same words from /dev/urandom, where getrandom cannot be had.
bool FromUrandom(unsigned char* p, uint32_t length) {
#if defined(QUOR_TEST_HOOKS)
    if (g_osFault == OsRandomFault::Both) return false;
#endif
    int fd;
    do {
        fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    uint32_t filled = 0;
    while (filled < length) {
        ssize_t got = read(fd, p + filled, length - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += static_cast<uint32_t>(got);
    }
    close(fd);
    return filled == length;
}

}  // namespace

bool OsRandom(void* buffer, uint32_t length) {
    auto* p = static_cast<unsigned char*>(buffer);
    if (FromGetrandom(p, length) || FromUrandom(p, length)) return true;
    Wipe(buffer, length);
    return false;
}

#if defined(QUOR_TEST_HOOKS)
void TestBreakOsRandom(OsRandomFault fault) { g_osFault = fault; }
#endif

}  // namespace quor::platform
