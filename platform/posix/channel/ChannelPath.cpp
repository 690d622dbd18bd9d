/*
 * Builds the AF_UNIX address of a channel's socket from the runtime directory and the channel
 * name.
 */
#include "platform/posix/channel/ChannelPath.h"

#include <errno.h>

#include <cstddef>

#include <cstring>

#include "platform/NamedMutex.h"
#include "platform/RuntimeDirectory.h"

namespace platform {

bool ChannelSocketAddress(const std::u16string& prefix, sockaddr_un& address, socklen_t& length) {
    // KernelObjectPath gives "/NAME" with separators replaced: one file name.
    const std::string path = RuntimeDirectoryPath() + KernelObjectPath(prefix + u"Channel");
    // Uses >= because sun_path must also hold the terminating zero.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The length covers the fields before sun_path plus the path and its zero.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

}  // namespace platform
