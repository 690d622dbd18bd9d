#include "platform/SystemError.h"

#include <cerrno>
#include <cstring>

namespace platform {

uint32_t GetLastError() {
    return static_cast<uint32_t>(errno);
}

void SetLastError(uint32_t code) {
    errno = static_cast<int>(code);
}

std::string SystemMessage(uint32_t code) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) {
        return {};
    }
    return text;
}

}  // namespace platform
