/*
 * Holds an exclusive, non-blocking flock on a lock file for the object's lifetime, so a second
 * instance can see that the lock is taken. create opens or creates the file without following a
 * link and requires a regular file owned by the effective user, with no group or other access,
 * before locking; close and the destructor drop the descriptor and with it the lock.
 */
#include "platform/InstanceLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

InstanceLock::~InstanceLock() {
    close();
}

bool InstanceLock::create(const std::string& path, bool& alreadyHeld) {
    close();
    alreadyHeld = false;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    struct stat status {};
    int error = 0;
    if (::fstat(fd, &status) != 0) {
        error = errno;
    } else if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
               (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        // Whoever else could open the file could hold its lock and keep the agent from
        // starting.
        error = EACCES;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            alreadyHeld = true;
        } else {
            error = errno;
        }
    }
    if (error != 0 || alreadyHeld) {
        ::close(fd);
        errno = error;
        // Another holder is not an error: the result is true, with alreadyHeld set and errno zero.
        return error == 0;
    }
    fd_ = fd;
    return true;
}

void InstanceLock::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace platform
