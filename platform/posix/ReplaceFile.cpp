/*
 * Writes a file through a temporary beside it that is renamed over the target, so the path holds
 * either the old contents or all of the new. It also reads small regular files up to a size cap.
 * Both functions return false with errno set to the failure.
 */
#include "platform/ReplaceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/WriteAll.h"

namespace platform {

bool WriteFileReplacing(const std::string& path, std::string_view contents, uint32_t mode) {
    // The temporary is made in the target's directory so that rename stays within one file system.
    std::string temporary = path + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = WriteAll(fd, contents) && fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0;
    // errno is saved before close can overwrite it; a close failure is reported only when nothing
    // failed earlier.
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(temporary.c_str(), path.c_str()) == 0) {
        return true;
    }
    if (ok) {
        error = errno;
    }
    // The temporary is removed on every failure path, so no partial file is left beside the
    // target.
    unlink(temporary.c_str());
    errno = error;
    return false;
}

bool ReadSmallFile(const std::string& path, size_t maxSize, std::string& contents) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file check then rejects.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int error = S_ISREG(st.st_mode) ? errno : EINVAL;
        close(fd);
        errno = error;
        return false;
    }
    // One byte more than maxSize is read so an oversized file is caught: with maxSize 4, a 5-byte
    // file fills all 5 bytes and gets EFBIG.
    std::string text(maxSize + 1, '\0');
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int error = errno;
            close(fd);
            errno = error;
            return false;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (done > maxSize) {
        errno = EFBIG;
        return false;
    }
    text.resize(done);
    contents = std::move(text);
    return true;
}

}  // namespace platform
