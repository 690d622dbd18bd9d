// The descriptors of another process are taken one by one with pidfd_getfd, which needs the
// right to trace it (the agent runs as root), and asked for their socket name: the only way to
// see a socket that is bound but in no kernel table yet.
#include "platform/ProcessSocket.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/posix/Descriptor.h"

namespace platform {

namespace {

// A pidfd names the process itself, not its number, so the pidfd_getfd calls below cannot reach
// another process that later takes the same pid.
int PidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int PidfdGetfd(int pidfd, int targetFd) {
    return static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, targetFd, 0));
}

// For a socket descriptor the link text begins with "socket:[" and then the inode number. A link
// that cannot be read, or whose text is 8 bytes or shorter, counts as not a socket.
bool IsSocketLink(int directory, const char* name) {
    char target[64];
    ssize_t length = ::readlinkat(directory, name, target, sizeof target - 1);
    return length > 8 && memcmp(target, "socket:[", 8) == 0;
}

// A getsockopt that fails counts the same as a value that differs from `expected`.
bool IntOption(int fd, int option, int expected) {
    int value = 0;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 && value == expected;
}

}  // namespace

// Matches on port and, unless localAddr is 0, on address, both compared in network order as
// getsockname returns them. Stops at the first match and returns false with errno ENOENT, or with
// the error that ended the scan.
bool FindProcessTcpSocket(uint32_t pid, uint32_t localAddr, uint16_t localPort,
                          ProcessSocket& socket) {
    char path[48];
    snprintf(path, sizeof path, "/proc/%u/fd", pid);
    Descriptor pidfd(PidfdOpen(static_cast<pid_t>(pid)));
    if (!pidfd.valid()) {
        return false;  // ESRCH
    }
    Descriptor directoryFd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directoryFd.valid()) {
        return false;
    }
    DIR* directory = ::fdopendir(directoryFd.get());
    if (directory == nullptr) {
        return false;
    }
    directoryFd.release();  // owned by the DIR now
    // Permission and missing-syscall errors stop the scan because they would fail for every
    // remaining descriptor; any other failure is treated as one descriptor that vanished.
    int failure = ENOENT;
    bool found = false;
    while (!found) {
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            break;
        }
        // Entries "." and ".." and non-socket links are skipped before any copy is taken, so only
        // sockets are duplicated into this process.
        if (entry->d_name[0] == '.' || !IsSocketLink(::dirfd(directory), entry->d_name)) {
            continue;
        }
        // Each entry name is a descriptor number in the target process. The copy is a new
        // descriptor here, closed when `copy` goes out of scope at the end of this pass.
        Descriptor copy(PidfdGetfd(pidfd.get(), atoi(entry->d_name)));
        if (!copy.valid()) {
            if (errno == EPERM || errno == EACCES || errno == ENOSYS) {
                failure = errno;
                break;
            }
            continue;  // closed meanwhile
        }
        sockaddr_in address{};
        socklen_t length = sizeof address;
        // Only IPv4 stream sockets are compared; the sockaddr_in buffer suits only that family.
        if (!IntOption(copy.get(), SO_DOMAIN, AF_INET) ||
            !IntOption(copy.get(), SO_TYPE, SOCK_STREAM) ||
            ::getsockname(copy.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.sin_port != localPort ||
            (localAddr != 0 && address.sin_addr.s_addr != localAddr)) {
            continue;
        }
        struct stat status {};
        if (::fstat(copy.get(), &status) != 0) {
            continue;
        }
        // The uid is the owner recorded on the socket's own inode, read through the copy.
        socket.uid = status.st_uid;
        socket.localAddr = address.sin_addr.s_addr;
        socket.localPort = address.sin_port;
        found = true;
    }
    ::closedir(directory);
    if (!found) {
        errno = failure;
    }
    return found;
}

}  // namespace platform
