#pragma once
// The one logging entry point of the agent and the settings tool.
#include <cstdarg>
#include <cstdint>

enum LogLevel : uint32_t {
    LOG_ERROR = 1,
    LOG_WARNING = 2,
    LOG_INFO = 3,
    LOG_DEBUG = 4,
    LOG_TRACE = 5,
};

// Formats one line and hands it to the logger's modules when the threshold is at least `level`.
// Swallows every fault: logging never stops the caller.
void printlog(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// printlog with an argument list, for wrappers that forward their own arguments.
void vprintlog(uint32_t level, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// True when a line of `level` would be written; lets callers skip costly argument preparation.
bool LogEnabled(uint32_t level);
