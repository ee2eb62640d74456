// The few values the whole module shares, the default context that exports
// use when the caller passes none, and the small context lookups.
#include <cstring>

#include "frame/frame.h"

namespace quor::frame {

namespace {
ModuleValues gModule{};
QuorContext gDefaultContext{};
}  // namespace

ModuleValues& Module() { return gModule; }

QuorContext* ContextOrDefault(QuorContext* ctx) { return ctx != nullptr ? ctx : &gDefaultContext; }

LoadedKey* LoadedKeyFind(const uint8_t keyName[8], QuorContext* ctx) {
    if (keyName == nullptr || ctx == nullptr) return nullptr;
    for (LoadedKey& entry : ctx->loadedKeys) {
        if (std::memcmp(entry.keyName, keyName, sizeof entry.keyName) == 0) return &entry;
    }
    return nullptr;
}

bool LogEventWordValid(uint32_t word) {
    const uint32_t tag = word >> 20;
    const uint32_t mask = word & 0x3FF;
    const uint32_t check = (word >> 10) & 0x3FF;
    return tag == 0xABC && check == (mask ^ 0x2BC);
}

uint32_t LogEventMaskFromWord(uint32_t word) {
    return LogEventWordValid(word) ? word : kDefaultLogEventMask;
}

}  // namespace quor::frame
