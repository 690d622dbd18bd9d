/*
 * Formats printf-style lines, stamps them with local time and the driver tag, and sends them to
 * debugger output only while that output is enabled.
 */
#include "driver/DriverLog.h"

#include <cstdarg>
#include <cstdio>

#include "platform/DebugOutput.h"
#include "platform/SystemError.h"
#include "platform/Time.h"

namespace {

constexpr size_t kMessageSize = 1024;

void Emit(const char* message) {
    const platform::SystemTime now = platform::GetLocalTime();
    char line[kMessageSize + 64];
    std::snprintf(line, sizeof line, "%04d-%02d-%02dT%02d:%02d:%02dZ [Kiv Driver]: %s", now.year,
                  now.month, now.day, now.hour, now.minute, now.second, message);
    platform::OutputDebugStringA(line);
}

}  // namespace

void DriverLog(const char* format, ...) {
    if (!platform::IsDebugOutputEnabled()) {
        return;
    }
    // Saved first because the formatting and output calls below may change the caller's last
    // error.
    const uint32_t saved = platform::GetLastError();
    char message[kMessageSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    Emit(message);
    platform::SetLastError(saved);
}

void DriverChannelLog(const char* line) {
    // Passed through "%s" so a percent sign in the line prints as itself instead of being read as
    // a conversion.
    DriverLog("%s", line);
}
