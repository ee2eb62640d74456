// Temporary files beside a target, in the manner of mkstemp: the name's tail
// comes from the system's random source, so nobody can take every name a
// writer will try, and the file is created exclusively, never through a
// link. The writer's process id stays in the name, so that a later writer
// can tell a dead writer's leftover from a live writer's file.
#include <cstring>

#include "platform/platform.h"

namespace quor::platform {

namespace {

// A taken name is met only where somebody plants names or a leftover
// stays; a few dozen draws make that as good as never.
constexpr uint32_t kTemporaryAttempts = 64;
// Older builds ended the name with a 4-digit per-process count: their
// leftovers are still recognised (and swept) by the pid in front.
constexpr uint32_t kOlderSuffix = 2 + 8 + 4;

// The tail where the random source cannot be read: a per-process count,
// unique but foreseeable.
volatile int32_t fallbackCount = 0;

void PutHex(char* out, uint32_t value) {
    for (int i = 0; i < 8; ++i) out[i] = "0123456789ABCDEF"[(value >> (28 - 4 * i)) & 15];
}

uint32_t HexValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
    return 16;
}

bool SameNameChar(char a, char b) {
    if (kNamesIgnoreCase) {
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
        if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
    }
    return a == b;
}

uint32_t Tail() {
    uint32_t tail = 0;
    if (!OsRandom(&tail, sizeof tail)) tail = static_cast<uint32_t>(AtomicIncrement(&fallbackCount));
    return tail;
}

}  // namespace

OpenError FileCreateTemporary(const char* target, Share share, char* name, uint32_t room, FileId* out) {
    *out = 0;
    if (target == nullptr || name == nullptr || room == 0) return OpenError::Other;
    name[0] = '\0';
    const size_t n = std::strlen(target);
    if (n + kTemporarySuffix + 1 > room) return OpenError::Other;
    std::memcpy(name, target, n);
    char* p = name + n;
    p[0] = '.';
    p[1] = '~';
    PutHex(p + 2, ProcessId());
    p[kTemporarySuffix] = '\0';
    OpenError e = OpenError::Exists;
    for (uint32_t attempt = 0; attempt < kTemporaryAttempts && e == OpenError::Exists; ++attempt) {
        PutHex(p + 10, Tail());
        e = FileCreateNew(name, share, out);
    }
    if (e != OpenError::None) name[0] = '\0';
    return e;
}

bool TemporaryWriter(const char* entry, const char* base, uint32_t* pid) {
    const size_t n = std::strlen(entry);
    constexpr uint32_t kSuffixes[] = {kTemporarySuffix, kOlderSuffix};
    for (const uint32_t suffix : kSuffixes) {
        if (n < suffix + 1) continue;
        const size_t baseLength = n - suffix;
        if (base != nullptr) {
            if (std::strlen(base) != baseLength) continue;
            bool same = true;
            for (size_t i = 0; i < baseLength && same; ++i) same = SameNameChar(entry[i], base[i]);
            if (!same) continue;
        }
        const char* tail = entry + baseLength;
        if (tail[0] != '.' || tail[1] != '~') continue;
        uint32_t value = 0;
        bool digits = true;
        for (uint32_t i = 2; i < suffix && digits; ++i) {
            const uint32_t digit = HexValue(tail[i]);
            digits = digit < 16;
            if (i < 10) value = value << 4 | digit;
        }
        if (!digits) continue;
        *pid = value;
        return true;
    }
    return false;
}

#if defined(QUOR_TEST_HOOKS)
uint32_t TestTemporaryFallbackCount() { return static_cast<uint32_t>(fallbackCount); }
#endif

}  // namespace quor::platform
