#include "platform/Time.h"

#include "platform/posix/MonotonicMs.h"

#include <errno.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace platform {

namespace {

SystemTime FromTm(const struct tm& tm, int milliseconds) {
    return SystemTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,  tm.tm_hour,
                      tm.tm_min,         tm.tm_sec,     milliseconds};
}

timespec Now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

}  // namespace

int64_t CurrentUnixTime() {
    return Now().tv_sec;
}

SystemTime GetSystemTimeUtc() {
    timespec now = Now();
    struct tm tm {};
    gmtime_r(&now.tv_sec, &tm);
    return FromTm(tm, static_cast<int>(now.tv_nsec / 1000000));
}

SystemTime GetLocalTime() {
    timespec now = Now();
    struct tm tm {};
    localtime_r(&now.tv_sec, &tm);
    return FromTm(tm, static_cast<int>(now.tv_nsec / 1000000));
}

SystemTime UnixTimeToLocal(int64_t unixSeconds) {
    time_t seconds = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    localtime_r(&seconds, &tm);
    return FromTm(tm, 0);
}

SystemTime UnixTimeToUtc(int64_t unixSeconds) {
    time_t seconds = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    gmtime_r(&seconds, &tm);
    return FromTm(tm, 0);
}

namespace {
// gettid and getpid cost a system call each, as much as a log line's write: a thread's id never
// changes, so it is asked once per thread, and the process's once at load and again in each
// child of fork (only the child's handler writes it: a vfork child, which shares the parent's
// memory and runs no handler, only reads it). A child made by a bare clone, which runs no fork
// handler either, keeps its parent's ids.
thread_local uint32_t t_threadId = 0;
std::atomic<uint32_t> g_processId{static_cast<uint32_t>(getpid())};
const int g_atforkRegistered = pthread_atfork(nullptr, nullptr, [] {
    t_threadId = 0;
    g_processId.store(static_cast<uint32_t>(getpid()), std::memory_order_relaxed);
});
}  // namespace

uint32_t GetCurrentThreadId() {
    if (t_threadId == 0) {
        t_threadId = static_cast<uint32_t>(syscall(SYS_gettid));
    }
    return t_threadId;
}

uint32_t GetCurrentProcessId() {
    const uint32_t cached = g_processId.load(std::memory_order_relaxed);
    return cached != 0 ? cached : static_cast<uint32_t>(getpid());  // before this file's set-up
}

int64_t QueryPerformanceCounter() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t GetTickCount64() {
    return MonotonicMs();
}

int64_t QueryPerformanceFrequency() {
    return 1000000000;
}

bool GetProcessTimes(int64_t& kernel100ns, int64_t& user100ns) {
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return false;
    }
    const auto to100ns = [](const timeval& tv) {
        return static_cast<int64_t>(tv.tv_sec) * 10000000 + tv.tv_usec * 10;
    };
    kernel100ns = to100ns(usage.ru_stime);
    user100ns = to100ns(usage.ru_utime);
    return true;
}

void Sleep(uint32_t milliseconds) {
    timespec delay{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

}  // namespace platform
