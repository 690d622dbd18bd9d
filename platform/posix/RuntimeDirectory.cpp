/*
 * Works out the runtime directory, from KIV_RUN_DIR when it is set and not empty and from /run/kiv
 * otherwise. It then creates that directory, or checks an existing one, so that only the effective
 * user can write to it.
 */
#include "platform/RuntimeDirectory.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr const char* kDefaultDirectory = "/run/kiv";
constexpr const char* kOverrideVariable = "KIV_RUN_DIR";

}  // namespace

std::string RuntimeDirectoryPath() {
    const char* text = secure_getenv(kOverrideVariable);
    // Trailing slashes are trimmed, but a lone root stays: "/srv/kiv//" gives "/srv/kiv", while
    // "/" stays "/".
    std::string path = text != nullptr && text[0] != '\0' ? text : kDefaultDirectory;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::string RuntimeFilePath(const char* name) {
    return RuntimeDirectoryPath() + "/" + name;
}

bool PrepareRuntimeDirectory() {
    const std::string path = RuntimeDirectoryPath();
    if (::mkdir(path.c_str(), 0755) == 0) {
        // The umask may have taken bits away; nobody but the owner writes here either way.
        return ::chmod(path.c_str(), 0755) == 0;
    }
    if (errno != EEXIST) {
        return false;
    }
    struct stat status {};
    // lstat does not follow links, so a symbolic link at the path is refused with ENOTDIR, like
    // any other non-directory.
    if (::lstat(path.c_str(), &status) != 0) {
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    if (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

}  // namespace platform
