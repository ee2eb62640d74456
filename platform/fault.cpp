// File fault injector of the test build: makes the n-th file call of the
// chosen kinds fail, so tests can sweep n over an operation and see every
// failure path the engine has. Absent from the shipped module.
#include "platform/platform.h"

#if defined(QUOR_TEST_HOOKS)

#include <csignal>

namespace quor::platform {
namespace {

// Plain values: the injector is armed and read by one test thread while the
// code under test runs on it; child processes get their own copy at fork.
struct FaultState {
    uint32_t kinds;
    uint32_t target;   // 0 = disarmed
    uint32_t count;
    bool sticky;
    bool fired;
    bool stop;         // stop the process at the call instead of failing it
};

FaultState g_fault{};

}  // namespace

void TestFaultArm(uint32_t kinds, uint32_t n, bool sticky) {
    g_fault = FaultState{kinds & kFaultAny, n, 0, sticky, false, false};
}

void TestFaultStopAt(uint32_t kinds, uint32_t n) {
    g_fault = FaultState{kinds & kFaultAny, n, 0, false, false, true};
}

void TestFaultDisarm() {
    g_fault.target = 0;
}

uint32_t TestFaultCount() {
    return g_fault.count;
}

bool TestFaultFired() {
    return g_fault.fired;
}

bool TestFaultHit(FaultKind kind) {
    if ((g_fault.kinds & kind) == 0) return false;
    ++g_fault.count;
    if (g_fault.target == 0) return false;
    const bool hit = g_fault.sticky ? g_fault.count >= g_fault.target
                                    : g_fault.count == g_fault.target;
    if (hit) g_fault.fired = true;
#if defined(SIGSTOP)
    if (hit && g_fault.stop) {
        std::raise(SIGSTOP);   // a test continues the process; the call then goes through
        return false;
    }
#endif
    return hit;
}

}  // namespace quor::platform

#endif
