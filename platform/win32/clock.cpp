// Time, ids, pauses and atomic counters on Win32.
#include "platform/platform.h"

#include <windows.h>

namespace quor::platform {
namespace {

void FromSystemTime(const SYSTEMTIME& t, DateTime* out) {
    *out = DateTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

}  // namespace

void LocalTime(DateTime* out) {
#if defined(QUOR_TEST_HOOKS)
    if (TestFixedLocalTime(out)) return;
#endif
    SYSTEMTIME t{};
    GetLocalTime(&t);
    FromSystemTime(t, out);
}

void UtcTime(DateTime* out) {
    SYSTEMTIME t{};
    GetSystemTime(&t);
    FromSystemTime(t, out);
}

uint32_t UnixSeconds() {
    // FILETIME counts 100 ns from 1601; 1970 is 11644473600 s later.
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    uint64_t ticks = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
    return static_cast<uint32_t>(ticks / 10000000ull - 11644473600ull);
}

uint32_t TickCount() { return GetTickCount(); }

uint32_t ProcessId() { return GetCurrentProcessId(); }

// No process has the id when the system refuses it as a parameter; a
// process we may not open (another user's) is taken to be running.
bool ProcessAlive(uint32_t pid) {
    if (pid == 0) return false;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

uint32_t ThreadId() { return GetCurrentThreadId(); }

void Pause(uint32_t ms) {
    if (ms == 0) {
        Sleep(0);
        return;
    }
    // An unnamed auto-reset event nothing signals: the wait ends by time-out.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
        Sleep(ms);
        return;
    }
    WaitForSingleObject(event, ms);
    CloseHandle(event);
}

int32_t AtomicIncrement(volatile int32_t* value) {
    static_assert(sizeof(LONG) == sizeof(int32_t));
    return InterlockedIncrement(reinterpret_cast<volatile LONG*>(value));
}

int32_t AtomicDecrement(volatile int32_t* value) {
    return InterlockedDecrement(reinterpret_cast<volatile LONG*>(value));
}

}  // namespace quor::platform
