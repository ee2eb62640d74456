// Time, ids, pauses and atomic counters on POSIX.
#include "platform/platform.h"

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace quor::platform {
namespace {

void FromTm(const struct tm& t, long nanoseconds, DateTime* out) {
    out->year = static_cast<uint16_t>(t.tm_year + 1900);
    out->month = static_cast<uint16_t>(t.tm_mon + 1);
    out->day = static_cast<uint16_t>(t.tm_mday);
    out->hour = static_cast<uint16_t>(t.tm_hour);
    out->minute = static_cast<uint16_t>(t.tm_min);
    // A leap second (60) is reported as 59, as Windows never shows 60.
    out->second = static_cast<uint16_t>(t.tm_sec > 59 ? 59 : t.tm_sec);
    out->millisecond = static_cast<uint16_t>(nanoseconds / 1000000);
}

// The calendar time now, broken down locally or in UTC. On the (practically
// impossible) failure of the clock the result is 1 January 1980, the first
// day a packed date can hold.
void CalendarNow(bool local, DateTime* out) {
    struct timespec now {};
    struct tm broken {};
    clock_gettime(CLOCK_REALTIME, &now);
    time_t seconds = now.tv_sec;
    bool ok = local ? localtime_r(&seconds, &broken) != nullptr
                    : gmtime_r(&seconds, &broken) != nullptr;
    if (!ok) {
        *out = DateTime{1980, 1, 1, 0, 0, 0, 0};
        return;
    }
    FromTm(broken, now.tv_nsec, out);
}

}  // namespace

void LocalTime(DateTime* out) {
#if defined(QUOR_TEST_HOOKS)
    if (TestFixedLocalTime(out)) return;
#endif
    CalendarNow(true, out);
}

void UtcTime(DateTime* out) { CalendarNow(false, out); }

uint32_t UnixSeconds() { return static_cast<uint32_t>(time(nullptr)); }

uint32_t TickCount() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u +
                  static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);  // wraps like GetTickCount
}

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

uint32_t ThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// A signal 0 only asks whether the process exists; EPERM means it does,
// under another user. Ids that pid_t cannot hold as a single process (0,
// the negative values that name process groups) belong to none.
bool ProcessAlive(uint32_t pid) {
    if (pid == 0 || pid > 0x7FFFFFFFu) return false;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

void Pause(uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    struct timespec wait {};
    wait.tv_sec = static_cast<time_t>(ms / 1000u);
    wait.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
    // A signal cuts the sleep short; sleep on for what is left.
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

int32_t AtomicIncrement(volatile int32_t* value) {
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

int32_t AtomicDecrement(volatile int32_t* value) {
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

}  // namespace quor::platform
