/*
 * Named shared memory over shm_open objects that appear at their name only once complete. A
 * creator makes the object under a unique temporary name, sizes it and, in createOrOpen, maps and
 * prepares it. It then renames it over the name (createFresh, replacing any object there) or links
 * it (createOrOpen, which loses to an existing object with EEXIST). A SharedMemory holds one
 * descriptor fd_ and at most one mapping view_ of viewSize_ bytes, and every create or open closes
 * first. read and write go through the descriptor at offset 0; isReplaced and reopen let a holder
 * notice the name now points elsewhere and switch to that object.
 */
#include "platform/SharedMemory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/NamedMutex.h"

namespace platform {
namespace {

// Where shm_open keeps its objects on Linux. A new object is made under a temporary name and
// renamed or linked to its final name here, which publishes it in one step.
constexpr char kShmDirectory[] = "/dev/shm";
// A temporary name somebody else already took is replaced by another this many times.
constexpr int kCreateAttempts = 8;
// Bounds the temporary name, which is path_ plus a suffix.
constexpr size_t kPathSize = 320;

// rename and link need a file path, so the object name is placed under kShmDirectory; truncation
// fails with ENAMETOOLONG.
bool ShmFile(const char* name, char* out, size_t size) {
    int n = snprintf(out, size, "%s%s", kShmDirectory, name);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// A new, empty object under a temporary name derived from `path`; -1 with errno on failure.
int CreateTemporary(const char* path, char* temp, size_t size) {
    // Pid, a process-wide counter and the clock's nanoseconds keep names distinct across threads
    // and processes; O_EXCL catches any collision.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        int n = snprintf(temp, size, "%s.new-%d-%u-%ld", path, static_cast<int>(getpid()),
                         counter.fetch_add(1), static_cast<long>(now.tv_nsec));
        if (n < 0 || static_cast<size_t>(n) >= size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = shm_open(temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fchmod(fd, 0666);  // every user's processes may open it, whatever the umask
            return fd;
        }
        // Any error but a collision ends at once. After kCreateAttempts collisions the result is
        // -1 with errno EEXIST.
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

void CloseKeepingErrno(int fd) {
    int saved = errno;
    ::close(fd);
    errno = saved;
}

}  // namespace

SharedMemory::~SharedMemory() {
    close();
}

bool SharedMemory::setPath_(const std::u16string& name) {
    std::string path = KernelObjectPath(name);
    // The path and its terminator must fit path_.
    if (path.size() >= sizeof path_) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(path_, path.c_str(), path.size() + 1);
    return true;
}

// Rejects an object that is not a regular file with EINVAL; an fstat failure keeps its own errno.
bool SharedMemory::openFd_(int& fd) const {
    fd = shm_open(path_, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    struct stat status {};
    bool statted = fstat(fd, &status) == 0;
    if (statted && S_ISREG(status.st_mode)) {
        return true;
    }
    int error = statted ? EINVAL : errno;
    ::close(fd);
    fd = -1;
    errno = error;
    return false;
}

// Replaces any object under the name; holders of the old one keep it, and isReplaced tells them.
// The object is sized but not mapped.
bool SharedMemory::createFresh(const std::u16string& name, uint32_t size) {
    close();
    if (!setPath_(name)) {
        return false;
    }
    char temp[kPathSize];
    int fd = CreateTemporary(path_, temp, sizeof temp);
    if (fd < 0) {
        return false;
    }
    char tempFile[kPathSize + sizeof kShmDirectory];
    char finalFile[kPathSize + sizeof kShmDirectory];
    // The size is set before the rename, so openers never see the object empty; on any failure the
    // temporary name is removed.
    if (ftruncate(fd, size) != 0 || !ShmFile(temp, tempFile, sizeof tempFile) ||
        !ShmFile(path_, finalFile, sizeof finalFile) || rename(tempFile, finalFile) != 0) {
        int saved = errno;
        shm_unlink(temp);
        ::close(fd);
        errno = saved;
        return false;
    }
    // The temporary name ceased to exist with the rename, so nothing is unlinked on success.
    fd_ = fd;
    return true;
}

bool SharedMemory::createOrOpen(const std::u16string& name, uint32_t size, Prepare prepare,
                                bool& created) {
    close();
    if (!setPath_(name)) {
        return false;
    }
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        int fd = -1;
        // An existing object is mapped at the requested size; mapView fails with EINVAL if the
        // object is smaller.
        if (openFd_(fd)) {
            fd_ = fd;
            if (mapView(size) == nullptr) {
                int saved = errno;
                close();
                errno = saved;
                return false;
            }
            created = false;
            return true;
        }
        // Only absence leads to creating; other errors, such as EACCES, are returned.
        if (errno != ENOENT) {
            return false;
        }
        char temp[kPathSize];
        fd = CreateTemporary(path_, temp, sizeof temp);
        if (fd < 0) {
            return false;
        }
        char tempFile[kPathSize + sizeof kShmDirectory];
        char finalFile[kPathSize + sizeof kShmDirectory];
        void* view = MAP_FAILED;
        // prepare runs on the mapping before the link, so openers see only prepared contents. link
        // fails with EEXIST when another process published first.
        bool ok =
            ftruncate(fd, size) == 0 &&
            (view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) != MAP_FAILED &&
            (prepare == nullptr || prepare(view, size)) &&
            ShmFile(temp, tempFile, sizeof tempFile) &&
            ShmFile(path_, finalFile, sizeof finalFile) && link(tempFile, finalFile) == 0;
        // errno is saved before shm_unlink can change it. The temporary name goes in every case;
        // after a successful link the final name keeps the object alive.
        int saved = errno;
        shm_unlink(temp);
        if (ok) {
            fd_ = fd;
            view_ = view;
            viewSize_ = size;
            created = true;
            return true;
        }
        if (view != MAP_FAILED) {
            munmap(view, size);
        }
        ::close(fd);
        errno = saved;
        if (saved != EEXIST) {
            return false;
        }
        // Another process published its object first: open that one.
    }
    // Reached after kCreateAttempts lost races, with errno still EEXIST.
    return false;
}

// Opens without mapping; mapView or read and write follow.
bool SharedMemory::open(const std::u16string& name) {
    close();
    if (!setPath_(name)) {
        return false;
    }
    int fd = -1;
    if (!openFd_(fd)) {
        return false;
    }
    fd_ = fd;
    return true;
}

// Any earlier view is dropped first. The object must hold at least size bytes.
void* SharedMemory::mapView(uint32_t size) {
    if (fd_ < 0 || size == 0) {
        errno = fd_ < 0 ? EBADF : EINVAL;
        return nullptr;
    }
    unmapView();
    struct stat status {};
    if (fstat(fd_, &status) != 0) {
        return nullptr;
    }
    if (status.st_size < static_cast<off_t>(size)) {
        errno = EINVAL;
        return nullptr;
    }
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (view == MAP_FAILED) {
        return nullptr;
    }
    view_ = view;
    viewSize_ = size;
    return view_;
}

// errno is kept so cleanup on an error path does not hide the first failure.
void SharedMemory::unmapView() {
    if (view_ != nullptr) {
        int saved = errno;
        munmap(view_, viewSize_);
        errno = saved;
        view_ = nullptr;
        viewSize_ = 0;
    }
}

void SharedMemory::close() {
    unmapView();
    if (fd_ >= 0) {
        CloseKeepingErrno(fd_);
        fd_ = -1;
    }
}

// Reads from offset 0. On a short object the rest is zeroed with ENODATA: 60 bytes of a requested
// 100 are copied and 40 cleared.
bool SharedMemory::read(void* out, uint32_t size) const {
    auto* bytes = static_cast<unsigned char*>(out);
    uint32_t done = 0;
    int error = fd_ < 0 ? EBADF : 0;
    while (error == 0 && done < size) {
        ssize_t n = pread(fd_, bytes + done, size - done, done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
        } else if (n == 0) {
            error = ENODATA;  // the object ends early
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    if (error == 0) {
        return true;
    }
    memset(bytes + done, 0, size - done);
    errno = error;
    return false;
}

// Writes from offset 0. A zero-byte write reports ENOSPC rather than looping forever.
bool SharedMemory::write(const void* data, uint32_t size) const {
    const auto* bytes = static_cast<const unsigned char*>(data);
    uint32_t done = 0;
    int error = fd_ < 0 ? EBADF : 0;
    while (error == 0 && done < size) {
        ssize_t n = pwrite(fd_, bytes + done, size - done, done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
        } else if (n == 0) {
            error = ENOSPC;
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    if (error != 0) {
        errno = error;
        return false;
    }
    return true;
}

// False once the object has shrunk below the mapped size, where touching the view's tail would
// fault.
bool SharedMemory::viewIntact() const {
    struct stat status {};
    return fd_ >= 0 && view_ != nullptr && fstat(fd_, &status) == 0 &&
           status.st_size >= static_cast<off_t>(viewSize_);
}

// A link count of 0 means the name was unlinked or renamed over since this object was opened.
bool SharedMemory::isReplaced() const {
    struct stat status {};
    return fd_ >= 0 && fstat(fd_, &status) == 0 && status.st_nlink == 0;
}

// Maps the object now under the name at the current view size. On any failure the old descriptor
// and view stay in place; they are swapped only after the new mapping succeeds.
bool SharedMemory::reopen() {
    if (fd_ < 0 || viewSize_ == 0) {
        errno = EBADF;
        return false;
    }
    int fd = -1;
    if (!openFd_(fd)) {
        return false;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || status.st_size < static_cast<off_t>(viewSize_)) {
        CloseKeepingErrno(fd);
        errno = EINVAL;
        return false;
    }
    void* view = mmap(nullptr, viewSize_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        CloseKeepingErrno(fd);
        return false;
    }
    if (view_ != nullptr) {
        munmap(view_, viewSize_);
    }
    ::close(fd_);
    fd_ = fd;
    view_ = view;
    return true;
}

}  // namespace platform
