/*
 * Reads a process's start time, the 22nd field of /proc/<pid>/stat, as the number the kernel
 * writes there. Every failure, whether the file cannot be opened or read or its text does not
 * parse, returns false with errno set to ESRCH, so callers see any of these as a process that is
 * gone.
 */
#include "platform/ProcessStart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

namespace platform {

bool GetProcessStartTime(uint32_t pid, uint64_t& start) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errno = ESRCH;
        return false;
    }
    char buffer[1024];
    ssize_t n;
    // One read of up to 1024 bytes, retried only when a signal interrupts it; fields past what it
    // returns are never looked at.
    while ((n = read(fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
    close(fd);
    if (n <= 0) {
        errno = ESRCH;
        return false;
    }
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so fields are
    // counted after its last ')'; the start time is the 22nd field, the 20th after the name.
    std::string_view text(buffer, static_cast<size_t>(n));
    size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string_view::npos) {
        errno = ESRCH;
        return false;
    }
    text.remove_prefix(nameEnd + 1);
    // Example: from "7 (a) b) S 1 ..." the last ')' leaves " S 1 ...", so field 0 is the state "S"
    // and field 19 is the start time.
    for (int field = 0; field < 20; ++field) {
        size_t from = text.find_first_not_of(' ');
        size_t to = from == std::string_view::npos ? from : text.find(' ', from);
        if (from == std::string_view::npos) {
            errno = ESRCH;
            return false;
        }
        std::string_view token = text.substr(from, to - from);
        // When the token ends the text, `to` is npos and the whole rest is dropped, so a later
        // field finds nothing and fails.
        text.remove_prefix(to == std::string_view::npos ? text.size() : to);
        if (field == 19) {
            uint64_t value = 0;
            auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
            // A token with trailing characters or a value beyond uint64_t is rejected rather than
            // cut short.
            if (error != std::errc() || end != token.data() + token.size()) {
                errno = ESRCH;
                return false;
            }
            start = value;
            return true;
        }
    }
    errno = ESRCH;
    return false;
}

}  // namespace platform
