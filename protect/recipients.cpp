// Names of outgoing transfer files: the caller's prefix, the network and
// station codes and the next number of a two-byte counter file. The file
// is held exclusively from the read of the number to the write of its
// successor, so callers in other processes, who find it in use and try
// again, never receive the same number.
#include <cstring>

#include "keys/keys.h"
#include "protect/protect.h"

namespace quor::protect {

namespace {

constexpr int32_t kCounterOpen = QUOR_STATUS(QUOR_OBJ_COUNTER, QUOR_KIND_OPEN);     // 4322
constexpr int32_t kCounterRead = QUOR_STATUS(QUOR_OBJ_COUNTER, QUOR_KIND_READ);     // 12514
constexpr int32_t kCounterWrite = QUOR_STATUS(QUOR_OBJ_COUNTER, QUOR_KIND_WRITE);   // 16610
constexpr int32_t kCounterContent = QUOR_STATUS(QUOR_OBJ_COUNTER, QUOR_KIND_CONTENT); // 20706
constexpr uint32_t kCounterPauseMaxMs = 16;

// Codes, station with '_' for spaces, the number's digits least
// significant first around a '.', and '#'.
void Tail(char out[kRcpTail], uint16_t number, const QuorContext* ctx) {
    out[0] = static_cast<char>(ctx->networkCode[0]);
    out[1] = static_cast<char>(ctx->networkCode[1]);
    for (int i = 0; i < 4; ++i)
        out[2 + i] = ctx->stationCode[i] == ' ' ? '_' : static_cast<char>(ctx->stationCode[i]);
    out[6] = frame::HexDigit(number);
    out[7] = frame::HexDigit(number >> 4);
    out[8] = '.';
    out[9] = frame::HexDigit(number >> 8);
    out[10] = frame::HexDigit(number >> 12);
    out[11] = '#';
}

// The counter file open and held, made when it is missing. In use by
// another caller: tried again, with growing pauses, for kCounterWaitMs.
int32_t HoldCounter(const char* name, platform::FileId* f) {
    using platform::OpenError;
    frame::Backoff backoff(kCounterWaitMs, kCounterPauseMaxMs);
    for (;;) {
        OpenError e = platform::FileOpen(name, platform::Access::ReadWrite,
                                         platform::Share::Exclusive, f);
        if (e == OpenError::Missing) {
            e = platform::FileCreateNew(name, platform::Share::Exclusive, f);
            // Made by another caller in between: open it as it stands.
            if (e != OpenError::None)
                e = platform::FileOpen(name, platform::Access::ReadWrite, platform::Share::Exclusive, f);
        }
        if (e == OpenError::None) return QUOR_OK;
        if (e != OpenError::InUse || !backoff.Wait()) return kCounterOpen;
    }
}

// A counter file is two bytes long, or empty when just made (by this call
// or by one whose write failed). A longer file is something else named by
// mistake (a key file, say): it is refused and left as it is.
int32_t CounterLength(platform::FileId f) {
    uint32_t length = 0;
    if (!platform::FileLength(f, &length) || length == 1) return kCounterRead;
    return length == 0 || length == 2 ? QUOR_OK : kCounterContent;
}

// Reads the number and writes its successor through the same handle; an
// empty file's number is 0.
int32_t NextFromFile(const char* name, uint16_t* number) {
    platform::FileId f = 0;
    if (const int32_t s = HoldCounter(name, &f); s != QUOR_OK) return s;
    uint8_t bytes[2] = {};
    int32_t s = CounterLength(f);
    if (s == QUOR_OK) {
        const int32_t got = platform::FileRead(f, bytes, 2);
        if (got != 2 && got != 0) s = kCounterRead;
    }
    if (s == QUOR_OK) {
        *number = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
        const uint16_t next = static_cast<uint16_t>(*number + 1);
        const uint8_t out[2] = {static_cast<uint8_t>(next), static_cast<uint8_t>(next >> 8)};
        if (!platform::FileSeek(f, 0) || platform::FileWrite(f, out, 2) != 2) s = kCounterWrite;
    }
    platform::FileClose(f);
    return s;
}

// Memory mode: the counter is the caller's two bytes.
void NextFromMemory(const char* buffer, uint16_t* number) {
    auto* bytes = reinterpret_cast<uint8_t*>(const_cast<char*>(buffer));
    *number = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    const uint16_t next = static_cast<uint16_t>(*number + 1);
    bytes[0] = static_cast<uint8_t>(next);
    bytes[1] = static_cast<uint8_t>(next >> 8);
}

}  // namespace

int32_t RcpName(char* out, const char* prefix, const char* counterFile, QuorContext* ctx) {
    if (out == nullptr) return kCounterOpen;
    const size_t prefixLength = prefix != nullptr ? std::strlen(prefix) : 0;
    std::memmove(out, prefix != nullptr ? prefix : "", prefixLength + 1);
    if (const int32_t s = frame::ContextCheck(ctx, keys::StoreOps()); s != QUOR_OK) return s;
    if (counterFile == nullptr) return kCounterOpen;
    uint16_t number = 0;
    if (ctx->memoryMode != 0) {
        NextFromMemory(counterFile, &number);
    } else if (const int32_t s = NextFromFile(counterFile, &number); s != QUOR_OK) {
        return s;
    }
    Tail(out + prefixLength, number, ctx);
    out[prefixLength + kRcpTail] = '\0';
    return QUOR_OK;
}

}  // namespace quor::protect
