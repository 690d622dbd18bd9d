#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/SystemError.h"

namespace platform {

namespace {

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

bool Fail() {
    SetLastError(static_cast<uint32_t>(errno));
    return false;
}

uint32_t AttributesOf(const struct stat& st) {
    uint32_t attributes = 0;
    if (S_ISDIR(st.st_mode)) {
        attributes |= kFileAttributeDirectory;
    }
    // Windows' read-only attribute is a property of the file itself; the nearest POSIX
    // equivalent is a mode without any write permission (chmod a-w).
    if ((st.st_mode & kWriteBits) == 0) {
        attributes |= kFileAttributeReadOnly;
    }
    return attributes == 0 ? kFileAttributeNormal : attributes;
}

}  // namespace

bool CreateDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return true;
        }
        errno = EEXIST;
    }
    return Fail();
}

bool DeleteFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || Fail();
}

bool MoveFile(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return Fail();
    }
    // File systems without RENAME_NOREPLACE: check first, accepting the small race.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return Fail();
    }
    return ::rename(from.c_str(), to.c_str()) == 0 || Fail();
}

uint32_t GetFileAttributes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        Fail();
        return kInvalidFileAttributes;
    }
    return AttributesOf(st);
}

bool SetFileAttributes(const std::string& path, uint32_t attributes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return Fail();
    }
    mode_t mode = st.st_mode & 07777;
    if ((attributes & kFileAttributeReadOnly) != 0) {
        mode &= ~kWriteBits;
    } else if ((mode & kWriteBits) == 0) {
        mode |= S_IWUSR;
    }
    return ::chmod(path.c_str(), mode) == 0 || Fail();
}

bool FindFiles(const std::string& pathPattern, std::vector<FindData>& entries) {
    entries.clear();
    const std::string::size_type slash = pathPattern.rfind('/');
    const std::string directory =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : pathPattern.substr(0, slash));
    const std::string pattern =
        slash == std::string::npos ? pathPattern : pathPattern.substr(slash + 1);

    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        return Fail();
    }
    const int dirFd = ::dirfd(dir);
    // readdir is safe for a stream no other thread uses.
    while (const struct dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
        const std::string name = entry->d_name;
        if (name == "." || name == ".." ||
            ::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) != 0) {
            continue;
        }
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, 0) != 0) {
            continue;  // removed while listing
        }
        entries.push_back(FindData{name, AttributesOf(st), static_cast<int64_t>(st.st_mtime),
                                   static_cast<uint64_t>(st.st_size)});
    }
    ::closedir(dir);
    return true;
}

bool GetDiskSpace(const std::string& path, uint64_t& totalBytes, uint64_t& availableBytes) {
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) {
        return Fail();
    }
    totalBytes = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
    // A root process may write into the blocks kept back for root as well.
    const auto blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    availableBytes = static_cast<uint64_t>(blocks) * fs.f_frsize;
    return true;
}

bool GetFileTimes(const std::string& path, int64_t& creationTime, int64_t& lastWriteTime) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME, &stx) != 0) {
        return Fail();
    }
    lastWriteTime = stx.stx_mtime.tv_sec;
    // Not every file system records a birth time (older tmpfs, NFS, some FUSE): the last-write
    // time stands in for it there, so such a file's archive name carries the same time twice.
    creationTime = (stx.stx_mask & STATX_BTIME) != 0 ? stx.stx_btime.tv_sec : lastWriteTime;
    return true;
}

bool SetFileLastWriteTime(const std::string& path, int64_t lastWriteTime) {
    struct timespec times[2] = {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(lastWriteTime);
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 || Fail();
}

namespace {

constexpr mode_t kLogFileMode = 0640;

// open(2) flags for an fopen mode ("r", "w", "a", each optionally with "+" and "b").
bool OpenFlagsOf(const char* mode, int& flags) {
    const std::string text = mode;
    const bool update = text.find('+') != std::string::npos;
    switch (text.empty() ? '\0' : text[0]) {
        case 'r':
            flags = update ? O_RDWR : O_RDONLY;
            return true;
        case 'w':
            flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
            return true;
        case 'a':
            flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            return true;
        default:
            return false;
    }
}

// Opens without following a link at the last component; a file opened for writing that is
// ours and open to others is brought down to the log file mode.
int OpenNoFollow(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if ((flags & O_ACCMODE) != O_RDONLY && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid() && (st.st_mode & ~kLogFileMode & 0777) != 0) {
        (void)::fchmod(fd, st.st_mode & kLogFileMode);
    }
    return fd;
}

}  // namespace

std::FILE* OpenFileShared(const std::string& path, const char* mode) {
    // POSIX files carry no sharing restriction; O_CLOEXEC keeps the stream out of child
    // processes.
    int flags = 0;
    if (mode == nullptr || !OpenFlagsOf(mode, flags)) {
        errno = EINVAL;
        Fail();
        return nullptr;
    }
    const int fd = OpenNoFollow(path, flags);
    if (fd < 0) {
        Fail();
        return nullptr;
    }
    std::FILE* stream = ::fdopen(fd, mode);
    if (stream == nullptr) {
        Fail();
        ::close(fd);
    }
    return stream;
}

int CreateFileDescriptor(const std::string& path) {
    const int fd = OpenNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
        Fail();
    }
    return fd;
}

void CloseFileDescriptor(int descriptor) {
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

}  // namespace platform
