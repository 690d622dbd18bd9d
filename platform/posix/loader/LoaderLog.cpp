/*
 * Writes debug lines to stderr, each prefixed with the pid, when a switch read once from the
 * environment is on.
 */
#include "platform/posix/loader/LoaderLog.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

namespace kivws2 {

namespace {

// -1 until the environment was read.
constinit std::atomic<int> g_enabled{-1};

bool Enabled() {
    // Threads racing on the first call each read the environment and store the same value.
    int enabled = g_enabled.load(std::memory_order_relaxed);
    if (enabled < 0) {
        const char* value = secure_getenv("KIV_LOADER_DEBUG");
        enabled = value != nullptr && value[0] != '\0' ? 1 : 0;
        g_enabled.store(enabled, std::memory_order_relaxed);
    }
    return enabled == 1;
}

}  // namespace

void LoaderLog(const char* format, ...) {
    if (!Enabled()) {
        return;
    }
    int saved = errno;
    char line[1024];
    int prefix = snprintf(line, sizeof line, "libkivws2[%d]: ", static_cast<int>(getpid()));
    va_list args;
    va_start(args, format);
    // The size passed leaves one byte for the newline added below.
    int length =
        vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix) - 1, format, args);
    va_end(args);
    if (length >= 0) {
        // On truncation vsnprintf wrote its size minus one: with a 16-byte prefix that is 1006
        // characters, so the newline goes at index 1022.
        size_t total = static_cast<size_t>(prefix) +
                       (static_cast<size_t>(length) < sizeof line - static_cast<size_t>(prefix) - 1
                            ? static_cast<size_t>(length)
                            : sizeof line - static_cast<size_t>(prefix) - 2);
        line[total++] = '\n';
        ssize_t ignored = write(STDERR_FILENO, line, total);
        (void)ignored;
    }
    errno = saved;
}

}  // namespace kivws2
