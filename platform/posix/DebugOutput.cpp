/*
 * Writes debug text to stderr, to syslog, or nowhere, chosen once from the KIV_DEBUG_OUTPUT
 * environment variable and cached in an atomic, and keeps the caller's errno.
 */
#include "platform/DebugOutput.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

namespace platform {

namespace {

enum Target : int { kUnread = -1, kOff = 0, kStderr = 1, kSyslog = 2 };

// Threads racing on the first read compute the same value, so relaxed ordering is enough.
constinit std::atomic<int> g_target{kUnread};

int Target() {
    int target = g_target.load(std::memory_order_relaxed);
    if (target == kUnread) {
        // secure_getenv returns null in processes running with elevated rights, which turns output
        // off there.
        const char* value = secure_getenv("KIV_DEBUG_OUTPUT");
        // Any other value, the empty string included, means off.
        target = value == nullptr               ? kOff
                 : strcmp(value, "stderr") == 0 ? kStderr
                 : strcmp(value, "syslog") == 0 ? kSyslog
                                                : kOff;
        g_target.store(target, std::memory_order_relaxed);
    }
    return target;
}

}  // namespace

bool IsDebugOutputEnabled() {
    return Target() != kOff;
}

void OutputDebugStringA(const char* text) {
    int target = Target();
    if (target == kOff || text == nullptr) {
        return;
    }
    int saved = errno;
    size_t length = strlen(text);
    // One trailing newline is dropped. The stderr path adds it back, and the syslog path does not.
    if (length > 0 && text[length - 1] == '\n') {
        --length;
    }
    if (target == kSyslog) {
        syslog(LOG_DEBUG, "%.*s", static_cast<int>(length), text);
    } else {
        // One write per line, so lines of concurrent threads do not mix.
        char line[2048];
        // Longer text is cut short: a 3000-byte message writes its first 2047 bytes plus '\n'.
        size_t size = length < sizeof line - 1 ? length : sizeof line - 1;
        memcpy(line, text, size);
        line[size++] = '\n';
        ssize_t ignored = write(STDERR_FILENO, line, size);
        (void)ignored;
    }
    errno = saved;
}

}  // namespace platform
