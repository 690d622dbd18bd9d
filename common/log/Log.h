#pragma once
// The one logging entry point of the agent and the settings tool.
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

// True when a line of `level` would be written; lets callers skip costly argument preparation.
bool LogEnabled(uint32_t level);
