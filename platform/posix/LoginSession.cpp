#include "platform/LoginSession.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/Text.h"

namespace platform {

uint32_t GetLoginSessionId() {
    // Set at login by pam_loginuid, inherited by children, not changeable by the user.
    int fd = ::open("/proc/self/sessionid", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return kNoLoginSession;
    }
    char text[16] = {};
    ssize_t length;
    do {
        length = ::read(fd, text, sizeof text - 1);
    } while (length < 0 && errno == EINTR);
    ::close(fd);
    if (length <= 0) {
        return kNoLoginSession;
    }
    uint64_t value = 0;
    for (ssize_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > kNoLoginSession) {
            return kNoLoginSession;
        }
    }
    return static_cast<uint32_t>(value);
}

std::u16string SessionLocalObjectName(const std::u16string& name) {
    // The real uid: a setuid copy of a program still counts as its caller's.
    const std::string suffix =
        "." + std::to_string(::getuid()) + "." + std::to_string(GetLoginSessionId());
    return name + FromUtf8(suffix);
}

}  // namespace platform
