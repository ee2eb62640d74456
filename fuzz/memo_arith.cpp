// The signature arithmetic of the fuzz build, remembered: the module's
// calls into the GOST R 34.10-94 functions that exponentiate (parameter
// check, public key, verification, shared key, signing) are linked to
// these wrappers (`--wrap`), which answer a call whose inputs they have
// seen with the result computed then, and compute and keep it otherwise.
// The first four are pure (the same bytes in give the same bytes out, the
// prepared parameters being a function of p, q and a), so every call still
// gets exactly the result a fresh process would compute, and a finding
// replays on its own; what changes is only that the fixed chain of a
// target (the station's anchors, its valid objects, the context's opening)
// is paid once, and each input pays for the exponentiations its own bytes
// change.
//
// Signing draws a fresh k, so a signature is not a function of its inputs;
// remembered, the same digest under the same key gets the same signature
// again (as a signer that derives k from the key and the digest gives), any
// other digest a fresh k. Its bytes steer nothing but the retry on a zero r
// or s, so the module takes the same paths; a finding that depended on one
// k never replayed anyway.
//
// Built with FUZZ_MEMO_CHECK, every remembered answer but a signature is
// computed again and a difference stops the run: a check of the table
// itself.
//
// A fixed table per function, one slot per hash of the inputs (a newer
// call takes the slot), compared whole: no false hit. The table holds
// secret keys and shared keys in the clear, which only a fuzz target does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quor32.h"

namespace {

template <size_t KeyBytes, size_t ValueBytes, size_t Slots>
class Memo {
public:
    // Copies the remembered value for the key, or returns false.
    bool Find(const uint8_t* key, uint8_t* value) const {
        const Slot& s = slots_[SlotOf(key)];
        if (!s.used || std::memcmp(s.key, key, KeyBytes) != 0) return false;
        std::memcpy(value, s.value, ValueBytes);
        return true;
    }
    void Keep(const uint8_t* key, const uint8_t* value) {
        Slot& s = slots_[SlotOf(key)];
        s.used = true;
        std::memcpy(s.key, key, KeyBytes);
        std::memcpy(s.value, value, ValueBytes);
    }

private:
    struct Slot {
        bool used;
        uint8_t key[KeyBytes];
        uint8_t value[ValueBytes];
    };
    static size_t SlotOf(const uint8_t* key) {
        uint32_t h = 2166136261u;   // FNV-1a
        for (size_t i = 0; i < KeyBytes; ++i) h = (h ^ key[i]) * 16777619u;
        return h % Slots;
    }
    Slot slots_[Slots];
};

// The inputs of one call laid end to end.
template <size_t N>
struct Key {
    uint8_t bytes[N];
    size_t used = 0;
    Key& Add(const void* p, size_t n) {
        std::memcpy(bytes + used, p, n);
        used += n;
        return *this;
    }
};

constexpr size_t kParams = sizeof(Gost94Params);

#ifdef FUZZ_MEMO_CHECK
constexpr bool kCheck = true;
#else
constexpr bool kCheck = false;
#endif

// The comparison is only made (and its computation only run) when checking.
#define Check(same) \
    do { \
        if (kCheck && !(same)) std::abort(); \
    } while (0)

}  // namespace

// The real functions (quor::crypto::Gost94...) under the linker's names.
#define VERIFY _ZN4quor6crypto12Gost94VerifyEPKhS2_S2_PK12Gost94Params
#define PUBLIC_KEY _ZN4quor6crypto15Gost94PublicKeyEPhS1_PK12Gost94Params
#define SHARED_KEY _ZN4quor6crypto15Gost94SharedKeyEPhPKhS3_PK12Gost94Params
#define PARAMS_SOUND _ZN4quor6crypto17Gost94ParamsSoundEPKhS2_S2_
#define SIGN _ZN4quor6crypto10Gost94SignEPhPKhS3_PK12Gost94Params
#define JOIN(a, b) a##b
#define REAL(f) JOIN(__real_, f)
#define WRAP(f) JOIN(__wrap_, f)

extern "C" {
int32_t REAL(VERIFY)(const uint8_t*, const uint8_t*, const uint8_t*, const Gost94Params*);
void REAL(PUBLIC_KEY)(uint8_t*, uint8_t*, const Gost94Params*);
void REAL(SHARED_KEY)(uint8_t*, const uint8_t*, const uint8_t*, const Gost94Params*);
bool REAL(PARAMS_SOUND)(const uint8_t*, const uint8_t*, const uint8_t*);
bool REAL(SIGN)(uint8_t*, const uint8_t*, const uint8_t*, const Gost94Params*);

int32_t WRAP(VERIFY)(const uint8_t signature[64], const uint8_t digest[32], const uint8_t y[64],
                     const Gost94Params* params) {
    static Memo<64 + 32 + 64 + kParams, sizeof(int32_t), 8192> memo;
    Key<64 + 32 + 64 + kParams> k;
    k.Add(signature, 64).Add(digest, 32).Add(y, 64).Add(params, kParams);
    int32_t result = 0;
    if (memo.Find(k.bytes, reinterpret_cast<uint8_t*>(&result))) {
        Check(result == REAL(VERIFY)(signature, digest, y, params));
        return result;
    }
    result = REAL(VERIFY)(signature, digest, y, params);
    memo.Keep(k.bytes, reinterpret_cast<const uint8_t*>(&result));
    return result;
}

// x in and out (reduced modulo q), y out.
void WRAP(PUBLIC_KEY)(uint8_t x[32], uint8_t y[64], const Gost94Params* params) {
    static Memo<32 + kParams, 32 + 64, 1024> memo;
    Key<32 + kParams> k;
    k.Add(x, 32).Add(params, kParams);
    uint8_t out[96];
    if (!memo.Find(k.bytes, out) || kCheck) {
        uint8_t computed[96];
        std::memcpy(computed, x, 32);
        REAL(PUBLIC_KEY)(computed, computed + 32, params);
        if (memo.Find(k.bytes, out)) Check(std::memcmp(out, computed, sizeof out) == 0);
        std::memcpy(out, computed, sizeof out);
        memo.Keep(k.bytes, out);
    }
    std::memcpy(x, out, 32);
    std::memcpy(y, out + 32, 64);
}

void WRAP(SHARED_KEY)(uint8_t key[32], const uint8_t y[64], const uint8_t x[32], const Gost94Params* params) {
    static Memo<64 + 32 + kParams, 32, 1024> memo;
    Key<64 + 32 + kParams> k;
    k.Add(y, 64).Add(x, 32).Add(params, kParams);
    if (memo.Find(k.bytes, key)) {
        uint8_t computed[32];
        if (kCheck) REAL(SHARED_KEY)(computed, y, x, params);
        Check(!kCheck || std::memcmp(computed, key, 32) == 0);
        return;
    }
    REAL(SHARED_KEY)(key, y, x, params);
    memo.Keep(k.bytes, key);
}

bool WRAP(PARAMS_SOUND)(const uint8_t p[64], const uint8_t q[32], const uint8_t a[64]) {
    static Memo<64 + 32 + 64, 1, 1024> memo;
    Key<64 + 32 + 64> k;
    k.Add(p, 64).Add(q, 32).Add(a, 64);
    uint8_t sound = 0;
    if (memo.Find(k.bytes, &sound)) {
        Check(sound == (REAL(PARAMS_SOUND)(p, q, a) ? 1 : 0));
        return sound != 0;
    }
    sound = REAL(PARAMS_SOUND)(p, q, a) ? 1 : 0;
    memo.Keep(k.bytes, &sound);
    return sound != 0;
}

// The signature and whether one was made.
bool WRAP(SIGN)(uint8_t signature[64], const uint8_t digest[32], const uint8_t x[32], const Gost94Params* params) {
    static Memo<32 + 32 + kParams, 64 + 1, 1024> memo;
    Key<32 + 32 + kParams> k;
    k.Add(digest, 32).Add(x, 32).Add(params, kParams);
    uint8_t out[65];
    if (!memo.Find(k.bytes, out)) {
        out[64] = REAL(SIGN)(out, digest, x, params) ? 1 : 0;
        memo.Keep(k.bytes, out);
    }
    std::memcpy(signature, out, 64);
    return out[64] != 0;
}
}
