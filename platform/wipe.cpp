// The one wipe helper of the module. A plain memset of memory that is about
// to go out of scope is a dead store the optimiser may drop; the empty asm
// statement below takes the address and claims to read all memory, so the
// zeros must really be written before it.
#include "platform/platform.h"

#include <cstring>

namespace quor::platform {

void Wipe(void* p, size_t n) {
    if (p == nullptr || n == 0) return;
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace quor::platform
