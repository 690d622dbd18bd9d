#pragma once
// The dump file path: the executable's directory, then
// "%s%s-%s-%02d.%02d.%02d-%02d.%02d.%02d.dmp" of program name, version text and the local
// time, e.g. KivAgent.exe-1234-2014.03.07-16.05.09.dmp. The time is formatted in a fatal
// handler, where the C library's local time functions are not safe: the offset from UTC is
// taken beforehand (RefreshUtcOffset) and applied with plain arithmetic.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/Time.h"

class CDumpFileName {
  public:
    // Paths are limited by the OS's path length rather than by 259 characters.
    static constexpr size_t kMaxPath = 4095;

    // Stores directory (with its trailing separator), program name and version text; false
    // when the resulting path could not fit.
    bool SetPrefix(std::string_view directory, std::string_view programName,
                   std::string_view versionText);
    // The prefix as it stands: "PATH-YYYY.MM.DD-hh.mm.ss.dmp" (dumps named after a full path).
    bool SetPrefix(std::string_view pathPrefix);
    void SetUtcOffset(int32_t seconds) { utcOffset_.store(seconds); }
    // Takes the current offset of local time from UTC (not signal-safe).
    void RefreshUtcOffset();

    // The full path for a dump taken at `unixTime`. Signal-safe: formats into the object's own
    // buffer, so only one thread may call it at a time (the dump lock's owner).
    const char* Format(int64_t unixTime);

  private:
    char path_[kMaxPath + 1] = {};
    size_t prefixLength_ = 0;
    std::atomic<int32_t> utcOffset_{0};
};

// Calendar arithmetic on Unix time (proleptic Gregorian, no time zone).
platform::SystemTime CivilFromUnixTime(int64_t unixSeconds);
int64_t UnixTimeFromCivil(const platform::SystemTime& time);
