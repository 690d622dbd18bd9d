#include "platform/NamedMutex.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Text.h"

namespace platform {

std::string KernelObjectPath(const std::u16string& name) {
    static const std::u16string kGlobal = u"Global\\";
    std::u16string base = name.rfind(kGlobal, 0) == 0 ? name.substr(kGlobal.size()) : name;
    std::string path = "/" + ToUtf8(base);
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/' || path[i] == '\\') {
            path[i] = '_';
        }
    }
    return path;
}

NamedMutex::~NamedMutex() {
    close();
}

bool NamedMutex::create(const std::u16string& name, bool& alreadyExisted) {
    close();
    int fd = shm_open(KernelObjectPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    fchmod(fd, 0666);  // every user's processes may open it, whatever the umask
    // The holder keeps an exclusive flock; the kernel drops it when the holder dies.
    alreadyExisted = flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (alreadyExisted && errno != EWOULDBLOCK) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return false;
    }
    fd_ = fd;
    return true;
}

void NamedMutex::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace platform
