// The one wipe helper of the module, and the comparison of secret values.
// A plain memset of memory that is about to go out of scope is a dead store
// the optimiser may drop; the empty asm statement below takes the address
// and claims to read all memory, so the zeros must really be written before
// it.
#include "platform/platform.h"

#include <cstring>

namespace quor::platform {

void Wipe(void* p, size_t n) {
    if (p == nullptr || n == 0) return;
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Every byte is read and folded into one difference; the asm statement hides
// the running value from the optimiser, which could otherwise stop at the
// first difference as memcmp does.
bool EqualSecret(const void* a, const void* b, size_t n) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    unsigned int difference = 0;
    for (size_t i = 0; i < n; ++i) {
        difference |= static_cast<unsigned int>(x[i] ^ y[i]);
        __asm__ __volatile__("" : "+r"(difference));
    }
    return difference == 0;
}

}  // namespace quor::platform
