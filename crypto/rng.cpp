// The module's random generator: GOST 28147-89 keyed once per process from
// system measurements run through two GOST R 34.11-94 hashes, producing one
// output bit per two block encryptions. Also the derivation of 32 bytes from
// a caller's 32-byte value, on a generator record of its own.
//
// Seeding draws words from the operating system's random source where the
// classic measurements used window and clipboard handles: the measurements
// alone (ticks, ids, memory figures, time) are guessable, and a guessable
// signature nonce gives the secret key away. Once those words are in, the
// three pauses between the measurements add nothing but a second's wait
// before every short-lived process's first draw: they are made only when
// the source could not be read. The memory figures are read either way.
//
// The generator has no lock: one caller at a time. A process created by
// fork() inherits a seeded generator; it is seeded afresh, so two processes
// never share the running state.

#include <cstring>

#include "crypto/crypto.h"

namespace quor::crypto {
namespace {

using platform::MemoryStatus;
using platform::Wipe;

// The process-wide generator, its S-box table, and the seeded flag (the id
// of the process that seeded it; 0 before the first seeding).
RngGenerator g_generator;
Gost89Table g_table;
uint32_t g_seededBy = 0;
// Whether that seeding had words from the system's random source. Without
// them the seed is guessable: RngReady says no, and tries again next time.
bool g_osWordsOk = false;

#if defined(QUOR_TEST_HOOKS)
bool g_fixMeasurements = false;
bool g_fixOsWords = false;
uint32_t g_pauses = 0;
#endif

bool MeasurementsFixed() {
#if defined(QUOR_TEST_HOOKS)
    return g_fixMeasurements;
#else
    return false;
#endif
}

// --- The measurements, each as one call in the order the seed takes them.

uint32_t Tick() { return MeasurementsFixed() ? 1000 : platform::TickCount(); }
uint32_t Pid() { return MeasurementsFixed() ? 4242 : platform::ProcessId(); }
uint32_t Tid() { return MeasurementsFixed() ? 4243 : platform::ThreadId(); }
uint32_t Heap() { return MeasurementsFixed() ? 0x00150000 : platform::ProcessHeapHandle(); }

// The words that take the places of the window and clipboard handles, in the
// order the seed reads them.
struct OsWords {
    uint32_t word[7];
    uint32_t used;

    bool Fill() {
        used = 0;
#if defined(QUOR_TEST_HOOKS)
        if (g_fixOsWords) {
            for (uint32_t i = 0; i < 7; ++i) word[i] = 0x01010101u * (i + 1);
            return true;
        }
#endif
        // On failure the words stay 0, as a failing handle call gives 0.
        return platform::OsRandom(word, sizeof(word));
    }
    uint32_t Next() { return used < 7 ? word[used++] : 0; }
};

void ReadStatus(MemoryStatus* ms) {
    if (MeasurementsFixed()) {
        *ms = {32, 41, 0x7FF00000, 0x3FF00000, 0x9FF00000, 0x6FF00000, 0xFFFE0000, 0xF0000000};
        return;
    }
    platform::ReadMemoryStatus(ms);
}

void ToBytes(uint8_t out[8], const uint32_t w[2]) { std::memcpy(out, w, 8); }
void FromBytes(uint32_t w[2], const uint8_t in[8]) { std::memcpy(w, in, 8); }

void Encrypt(uint32_t block[2], const Gost89Ctx* cipher) {
    uint8_t b[8];
    ToBytes(b, block);
    Gost89EncryptBlock(b, cipher);
    FromBytes(block, b);
    Wipe(b, sizeof(b));
}

// Hashes A0..A7 with start vector B0..B7; the digest replaces B.
void HashInto(uint32_t b[8], const uint32_t a[8]) {
    GostHashState st;
    platform::WipeOnExit<GostHashState> wipeState(st);
    uint8_t start[32], digest[32];
    std::memcpy(start, b, 32);
    GostHashStart(start, &g_table, &st);
    GostHashUpdate(a, 32, &st);
    GostHashFinish(digest, &st);
    std::memcpy(b, digest, 32);
    Wipe(start, sizeof(start));
    Wipe(digest, sizeof(digest));
}

// The memory figures the seed reads at each of its three steps: after the
// pause where the system's random words are missing, at once where they
// are in.
void Settle(MemoryStatus* ms, bool osWordsOk) {
    if (!osWordsOk) return RngPause(ms);
    ReadStatus(ms);
}

void Seed() {
    uint32_t a[8], b[8];
    MemoryStatus ms;
    OsWords os;
    platform::WipeOnExit<uint32_t[8]> wipeA(a), wipeB(b);
    platform::WipeOnExit<MemoryStatus> wipeMs(ms);
    platform::WipeOnExit<OsWords> wipeOs(os);

    Gost89ExpandSbox(&g_table, kBuiltinSbox);
    const bool osWordsOk = os.Fill();
    Settle(&ms, osWordsOk);

    // Each measurement is a separate statement so the calls keep their order.
    uint32_t u, v;
    platform::WipeOnExit<uint32_t> wipeU(u), wipeV(v);
    u = Tid();
    v = Pid();
    a[0] = ((u << 16) + v) * Tick();
    u = Pid();
    v = Tid();
    a[1] = (((u << 16) + v) * Tick()) ^ ms.availVirtual;
    u = os.Next();
    u *= Tick();
    a[2] = u + (os.Next() << 16);
    a[3] = Tick() ^ a[2] ^ a[0];
    u = Heap();
    u += Tick();
    a[4] = u + (os.Next() << 16);
    u = Tick() << 16;
    u += Tick();
    v = os.Next();
    v *= os.Next();
    a[5] = u + v + ms.availVirtual;
    u = Tick() ^ (ms.availVirtual * ms.availPageFile);
    u += os.Next() << 16;
    a[6] = u + os.Next();
    a[7] = Tick() * ms.length;

    b[0] = Tick() * ms.memoryLoad;
    b[1] = Tick() * (ms.totalPhys >> 12);
    Settle(&ms, osWordsOk);
    b[2] = Tick() * (ms.availVirtual >> 12);
    b[3] = Tick() * (ms.totalPageFile >> 12);
    u = Tick() * (ms.totalPageFile >> 12);
    b[4] = u * (Tick() + 5);
    b[5] = Tick() * (ms.totalVirtual >> 12);
    b[6] = Tick() * (ms.availVirtual >> 12);
    Settle(&ms, osWordsOk);
    b[7] = Tick() * ms.memoryLoad;

    HashInto(b, a);
    RngTimeBlock(g_generator.T);
    g_generator.V[0] = b[0];
    g_generator.V[1] = b[1];
    a[0] ^= g_generator.T[0];
    a[1] ^= g_generator.T[1];
    HashInto(b, a);

    Gost89SetKey(b, nullptr, &g_generator.cipher, &g_table);
    Encrypt(g_generator.T, &g_generator.cipher);
    g_seededBy = platform::ProcessId();
    g_osWordsOk = osWordsOk;
}

}  // namespace

void RngTimeBlock(uint32_t out[2]) {
    platform::DateTime t{};
    if (MeasurementsFixed()) {
        t = {2024, 6, 11, 12, 30, 15, 500};
    } else {
        platform::UtcTime(&t);
    }
    out[0] = (uint32_t{t.day} << 27) | (uint32_t{t.hour} << 22) | (uint32_t{t.minute} << 16) |
             (uint32_t{t.second} << 10) | t.millisecond;
    out[1] = (uint32_t{t.year} << 4) | t.month;
}

void RngPause(MemoryStatus* ms) {
#if defined(QUOR_TEST_HOOKS)
    ++g_pauses;
#endif
    if (!MeasurementsFixed()) platform::Pause(platform::TickCount() % 256 + 250);
    ReadStatus(ms);
}

void RngGenerateWords(void* out, uint32_t count, RngGenerator* gen) {
    uint8_t* bytes = static_cast<uint8_t*>(out);
    if (count == 0) return;
    // Every block waits on the one before: lane 0 of the constant-time
    // rounds, with the key and the S-box rows made ready once per call. The
    // state V and the key decide every nonce, so nothing is looked up by
    // them.
    const Gost89Rounds rounds(&gen->cipher);
    struct {
        uint32_t w;
        uint32_t i1[4], i2[4], v1[4], v2[4];
    } s{};
    platform::WipeOnExit<decltype(s)> wipe(s);
    for (uint32_t n = 0; n < count; ++n) {
        s.w = 0;
        for (int bit = 0; bit < 16; ++bit) {
            s.i1[0] = gen->T[0] ^ gen->V[0];
            s.i2[0] = gen->T[1] ^ gen->V[1];
            rounds.Run(s.i1, s.i2, 1, false);
            s.v1[0] = s.i1[0] ^ gen->T[0];
            s.v2[0] = s.i2[0] ^ gen->T[1];
            rounds.Run(s.v1, s.v2, 1, false);
            gen->V[0] = s.v1[0];
            gen->V[1] = s.v2[0];
            s.w = (s.w << 1) | (s.i1[0] & 1);
        }
        bytes[2 * n] = static_cast<uint8_t>(s.w);
        bytes[2 * n + 1] = static_cast<uint8_t>(s.w >> 8);
    }
}

bool RngReady() {
    if (g_seededBy != platform::ProcessId() || !g_osWordsOk) Seed();
    return g_osWordsOk;
}

void RngRandom(void* out, uint32_t count) {
    if (g_seededBy != platform::ProcessId()) Seed();
    RngGenerateWords(out, count, &g_generator);
}

void RngFromSeed(uint8_t buffer[32]) {
    RngGenerator local{};
    XorMd4State st;
    uint8_t d[32];
    platform::WipeOnExit<RngGenerator> wipeLocal(local);
    platform::WipeOnExit<XorMd4State> wipeState(st);
    platform::WipeOnExit<uint8_t[32]> wipeD(d);

    Gost89ExpandSbox(&g_table, kBuiltinSbox);
    XorMd4InitWide(&st);
    XorMd4Update(&g_table, sizeof(g_table), &st);
    XorMd4Update(buffer, 32, &st);
    XorMd4Final(d, &st);

    std::memcpy(local.V, buffer, 8);
    RngTimeBlock(local.T);
    Gost89SetKey(d, nullptr, &local.cipher, &g_table);
    Encrypt(local.T, &local.cipher);
    RngGenerateWords(buffer, 16, &local);
}

#if defined(QUOR_TEST_HOOKS)
// Test hooks: fixed measurements (ticks, ids, heap, memory figures, time;
// pauses skipped), fixed words in place of the OS random source, a way back
// to the unseeded state, a view of the process generator, and the number of
// pauses made (skipped or not) since the process started.
void RngTestFix(bool measurements, bool osWords) {
    g_fixMeasurements = measurements;
    g_fixOsWords = osWords;
}
void RngTestUnseed() { g_seededBy = 0; }
const RngGenerator* RngTestGenerator() { return &g_generator; }
uint32_t RngTestPauses() { return g_pauses; }
#endif

}  // namespace quor::crypto
