// GOST R 34.11-94 digests and HMAC, through the module's exports only (the
// Windows tool has nothing else): QuorStart starts a state from the
// context's start vector and hash S-box, QuorStep feeds it. No export
// finishes a hash, so Finish does the three closing compressions itself:
// it lays each closing block into the state as a full waiting block and
// feeds one byte, which makes QuorStep compress exactly that block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quor32.h"

namespace quor::tool {

inline constexpr size_t kDigest = 32;
// The hash's block, and so HMAC's key block (ipad and opad are this long).
inline constexpr size_t kHashBlock = 32;

class GostHash {
public:
    GostHash() = default;
    GostHash(const GostHash&) = default;
    GostHash& operator=(const GostHash&) = default;
    ~GostHash();
    // 0, or the status of QuorStart (context not open, date checks).
    int32_t Start(QuorContext* ctx);
    void Update(const void* data, size_t n);
    // The digest; the state is spent afterwards.
    void Finish(uint8_t out[kDigest]);
    // The state for QuorEnsignGet / QuorCheckGet.
    GostHashState* state() { return &st_; }

private:
    GostHashState st_{};
};

// HMAC (RFC 2104) over GOST R 34.11-94 with a 32-byte key. The keyed
// inner and outer states are made once; Tag copies them, so one Hmac
// serves several threads at once.
class GostHmac {
public:
    int32_t Start(const uint8_t key[kHashBlock], QuorContext* ctx);
    // A tag over the concatenation of up to three parts.
    void Tag(uint8_t out[kDigest], const void* a, size_t an, const void* b = nullptr, size_t bn = 0,
             const void* c = nullptr, size_t cn = 0) const;

private:
    GostHash inner_, outer_;
};

// Compares two tags in time independent of where they differ.
bool SameTag(const uint8_t* a, const uint8_t* b, size_t n = kDigest);

// Overwrites memory in a way the optimiser keeps.
void WipeBytes(void* p, size_t n);

}  // namespace quor::tool
