/*
 * Holds the handler in an atomic pointer with release and acquire order, so a thread may log while
 * another registers; Log passes its format and va_list on unformatted.
 */
#include "platform/Log.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<LogHandler> g_handler{nullptr};
}

void SetLogHandler(LogHandler handler) {
    g_handler.store(handler, std::memory_order_release);
}

void Log(uint32_t level, const char* format, ...) {
    LogHandler handler = g_handler.load(std::memory_order_acquire);
    if (handler == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    handler(level, format, args);
    va_end(args);
}

}  // namespace platform
