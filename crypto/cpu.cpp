// The processor features that choose among the passes of the bignum and
// cipher code. Read with CPUID (and XGETBV for the AVX state the system
// saves), the same way with every compiler of both targets; the passes they
// choose give the same bytes, so a wrong answer could cost speed, not
// results. The answer is read once and kept.
#include <cpuid.h>

#include "crypto/crypto.h"

namespace quor::crypto {
namespace {

constexpr uint32_t kRead = 1u << 31;   // the features below have been read
constexpr uint32_t kSse2 = 1, kAvx2 = 2, kBmi2 = 4, kAdx = 8, kSsse3 = 16, kVbmi = 32;

uint32_t g_features = 0;

uint32_t Detect() {
    uint32_t found = kRead;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return found;
    if (d & (1u << 26)) found |= kSse2;
    if (c & (1u << 9)) found |= kSsse3;
    // AVX needs the system to save the YMM state (XCR0 bits 1 and 2), the
    // AVX-512 forms the mask registers and the upper ZMM state as well
    // (bits 5 to 7).
    bool ymmSaved = false, zmmSaved = false;
    if ((c & (1u << 27)) != 0 && (c & (1u << 28)) != 0) {
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        ymmSaved = (lo & 6u) == 6u;
        zmmSaved = (lo & 0xE6u) == 0xE6u;
    }
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        if (ymmSaved && (b & (1u << 5))) found |= kAvx2;
        if (b & (1u << 8)) found |= kBmi2;
        if (b & (1u << 19)) found |= kAdx;
        // AVX512F, BW and VL (bits 16, 30, 31 of EBX) with VBMI (bit 1 of ECX).
        constexpr unsigned kAvx512 = (1u << 16) | (1u << 30) | (1u << 31);
        if (zmmSaved && (b & kAvx512) == kAvx512 && (c & (1u << 1))) found |= kVbmi;
    }
    return found;
}

uint32_t Features() {
    uint32_t f = __atomic_load_n(&g_features, __ATOMIC_RELAXED);
    if (f == 0) {
        f = Detect();
        __atomic_store_n(&g_features, f, __ATOMIC_RELAXED);   // same value from every thread
    }
    return f;
}

}  // namespace

bool CpuHasSse2() { return (Features() & kSse2) != 0; }
bool CpuHasSsse3() { return (Features() & kSsse3) != 0; }
bool CpuHasAvx2() { return (Features() & kAvx2) != 0; }
bool CpuHasAvx512Vbmi() { return (Features() & kVbmi) != 0; }
bool CpuHasMulxAdx() { return (Features() & (kBmi2 | kAdx)) == (kBmi2 | kAdx); }

}  // namespace quor::crypto
