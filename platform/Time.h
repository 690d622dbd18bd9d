#pragma once
// Clock, thread identity and process CPU time.
#include <cstdint>

namespace platform {

struct SystemTime {
    int year;
    int month;  // 1-12
    int day;
    int hour;
    int minute;
    int second;
    int milliseconds;
};

// Seconds since the Unix epoch, UTC.
int64_t CurrentUnixTime();
SystemTime GetSystemTimeUtc();
SystemTime GetLocalTime();
SystemTime UnixTimeToLocal(int64_t unixSeconds);
SystemTime UnixTimeToUtc(int64_t unixSeconds);

// The operating system's id of the calling thread.
uint32_t GetCurrentThreadId();
uint32_t GetCurrentProcessId();

// High-resolution monotonic counter and its ticks per second.
int64_t QueryPerformanceCounter();
int64_t QueryPerformanceFrequency();
// Milliseconds of a monotonic clock (since boot).
int64_t GetTickCount64();

// CPU time of the process so far, in 100-ns units as the system reports them; false on failure.
bool GetProcessTimes(int64_t& kernel100ns, int64_t& user100ns);

void Sleep(uint32_t milliseconds);

}  // namespace platform
