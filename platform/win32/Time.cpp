// Clock, thread identity and process CPU time over the Win32 time functions.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/Time.h"

namespace platform {

namespace {

// 100-ns intervals between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;

SystemTime FromSystemTime(const SYSTEMTIME& st) {
    return SystemTime{st.wYear,   st.wMonth,  st.wDay,         st.wHour,
                      st.wMinute, st.wSecond, st.wMilliseconds};
}

FILETIME UnixToFileTime(int64_t unixSeconds) {
    const uint64_t ticks = static_cast<uint64_t>(unixSeconds * 10000000 + kUnixEpochIn100ns);
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

int64_t FileTimeTicks(const FILETIME& time) {
    return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                                time.dwLowDateTime);
}

}  // namespace

int64_t CurrentUnixTime() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return (FileTimeTicks(now) - kUnixEpochIn100ns) / 10000000;
}

SystemTime GetSystemTimeUtc() {
    SYSTEMTIME st{};
    ::GetSystemTime(&st);
    return FromSystemTime(st);
}

SystemTime GetLocalTime() {
    SYSTEMTIME st{};
    ::GetLocalTime(&st);
    return FromSystemTime(st);
}

SystemTime UnixTimeToUtc(int64_t unixSeconds) {
    const FILETIME time = UnixToFileTime(unixSeconds);
    SYSTEMTIME st{};
    ::FileTimeToSystemTime(&time, &st);
    return FromSystemTime(st);
}

SystemTime UnixTimeToLocal(int64_t unixSeconds) {
    const FILETIME time = UnixToFileTime(unixSeconds);
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    ::FileTimeToSystemTime(&time, &utc);
    // The zone's rule for that date, not today's bias.
    if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
        return FromSystemTime(utc);
    }
    return FromSystemTime(local);
}

uint32_t GetCurrentThreadId() {
    return ::GetCurrentThreadId();
}

uint32_t GetCurrentProcessId() {
    return ::GetCurrentProcessId();
}

int64_t QueryPerformanceCounter() {
    LARGE_INTEGER counter{};
    ::QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

int64_t GetTickCount64() {
    return static_cast<int64_t>(::GetTickCount64());
}

int64_t QueryPerformanceFrequency() {
    LARGE_INTEGER frequency{};
    ::QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

bool GetProcessTimes(int64_t& kernel100ns, int64_t& user100ns) {
    FILETIME creation{};
    FILETIME exit{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(::GetCurrentProcess(), &creation, &exit, &kernel, &user)) {
        return false;
    }
    kernel100ns = FileTimeTicks(kernel);
    user100ns = FileTimeTicks(user);
    return true;
}

void Sleep(uint32_t milliseconds) {
    ::Sleep(milliseconds);
}

}  // namespace platform
