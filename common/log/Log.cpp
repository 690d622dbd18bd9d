#include "common/log/Log.h"

#include "common/log/Logger.h"
#include "platform/Log.h"
#include "platform/SystemError.h"

namespace {

// Routes the platform layer's lines through printlog; registered before main runs.
struct PlatformLogRegistration {
    PlatformLogRegistration() { platform::SetLogHandler(&vprintlog); }
} g_platformLogRegistration;

}  // namespace

void vprintlog(uint32_t level, const char* format, va_list args) {
    if (!Logger::isEnabled(level)) {
        return;
    }
    // Callers often log a failure and then return its error code: keep it for them.
    const uint32_t lastError = platform::GetLastError();
    try {
        Logger::log(level, format, args);
    } catch (...) {
        // Logging never stops the caller.
    }
    platform::SetLastError(lastError);
}

void printlog(uint32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintlog(level, format, args);
    va_end(args);
}

bool LogEnabled(uint32_t level) {
    return Logger::isEnabled(level);
}
