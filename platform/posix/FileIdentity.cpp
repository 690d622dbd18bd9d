#include "platform/FileIdentity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "platform/Text.h"

namespace platform {
namespace {

FileIdentity IdentityOf(const struct stat& status) {
    return FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

}  // namespace

bool GetFileIdentity(const std::u16string& path, FileIdentity& identity) {
    struct stat status {};
    try {
        if (::stat(ToUtf8(path).c_str(), &status) != 0) {
            return false;
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
    identity = IdentityOf(status);
    return true;
}

bool GetProcessImageFileIdentity(uint32_t pid, FileIdentity& identity) {
    // stat follows the link to the file object the kernel holds for the process, not to the
    // path the link's text shows.
    char link[32];
    (void)std::snprintf(link, sizeof link, "/proc/%u/exe", pid);
    struct stat status {};
    if (::stat(link, &status) != 0) {
        if (errno == ENOENT) {
            char directory[32];
            (void)std::snprintf(directory, sizeof directory, "/proc/%u", pid);
            struct stat process {};
            errno = ::stat(directory, &process) == 0 ? ENOENT : ESRCH;
        }
        return false;
    }
    identity = IdentityOf(status);
    return true;
}

}  // namespace platform
