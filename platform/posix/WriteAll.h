#pragma once
// Writes a whole buffer to a descriptor, going on after short writes and interruptions.
#include <errno.h>
#include <unistd.h>

#include <string_view>

namespace platform {

// False with errno set when the descriptor takes no more (EIO for a write of 0 bytes).
inline bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace platform
