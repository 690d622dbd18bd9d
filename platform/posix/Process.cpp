/*
 * Answers questions about processes and accounts from /proc and the password database: a process's
 * program path, its owner as an AccountId, its session id, and the name of an account. Names
 * follow a fixed split: uid 0 gives kSystemAccountName, uids below the first user uid give
 * kLocalServiceAccountName, and the rest give the password entry's bare name. The first user uid
 * comes from UID_MIN in the login.defs that HostPath names, kept in a mutex-guarded cache.
 * Failures report through errno, with ENOMEM when an allocation fails.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/Module.h"
#include "platform/Text.h"
#include "platform/posix/AccountUid.h"

namespace platform {
namespace {

// Used when login.defs is absent, cannot be opened, or has no valid UID_MIN line.
constexpr uint32_t kDefaultFirstUserUid = 1000;

// The kernel marks the image of a process whose program file was deleted or replaced.
constexpr std::string_view kDeletedMark = " (deleted)";

// Used to tell an ended process from an ENOENT about one of its /proc entries.
bool ProcessExists(uint32_t pid) {
    char path[32];
    (void)std::snprintf(path, sizeof path, "/proc/%u", pid);
    struct stat status;
    return ::stat(path, &status) == 0;
}

// A value of login.defs as the shadow tools read it: decimal, 0x hexadecimal or 0 octal.
bool ParseLoginDefsNumber(const char* text, uint32_t& value) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(text, &end, 0);
    // Base 0 accepts 0x and leading-0 forms; a leading minus is refused because strtoull negates,
    // so "-0" would otherwise pass as 0.
    if (end == text || errno != 0 || number > UINT32_MAX || *text == '-') {
        return false;
    }
    // Trailing blanks and the newline fgets keeps are allowed; anything else after the number, as
    // in "1000x", rejects the value.
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') {
        ++end;
    }
    if (*end != '\0') {
        return false;
    }
    value = static_cast<uint32_t>(number);
    return true;
}

// The last valid UID_MIN line counts, as for the shadow tools.
uint32_t ReadFirstUserUid(const std::string& path) {
    uint32_t value = kDefaultFirstUserUid;
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        return value;
    }
    char line[512];
    // A line longer than the buffer arrives in several fgets chunks; only a chunk that starts a
    // line may hold the key.
    bool lineStart = true;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        const bool wasLineStart = lineStart;
        lineStart = std::strchr(line, '\n') != nullptr;
        if (!wasLineStart) {
            continue;  // the rest of an overlong line
        }
        const char* text = line + std::strspn(line, " \t");
        // The key must be followed by a blank, so a longer key that begins with UID_MIN does not
        // match.
        if (std::strncmp(text, "UID_MIN", 7) != 0 || (text[7] != ' ' && text[7] != '\t')) {
            continue;
        }
        uint32_t parsed = 0;
        if (ParseLoginDefsNumber(text + 7 + std::strspn(text + 7, " \t"), parsed)) {
            // A later valid line overwrites an earlier value; an invalid value leaves the previous
            // one in place.
            value = parsed;
        }
    }
    (void)std::fclose(file);
    return value;
}

// The file is read again only when it changed, so a lookup costs one stat.
struct LoginDefsCache {
    std::mutex lock;
    // False until the first read, so the first lookup always reads the file.
    bool valid = false;
    std::string path;
    // Whether stat succeeded; a file that appears or disappears invalidates the value even if the
    // other fields match.
    bool present = false;
    // Device, inode, size and modification time identify the file's version: a replaced file
    // changes the inode, an edit in place the size or time.
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    uint32_t firstUserUid = kDefaultFirstUserUid;
};

LoginDefsCache& TheLoginDefsCache() {
    static LoginDefsCache cache;
    return cache;
}

}  // namespace

bool GetProcessImageFileName(uint32_t pid, std::u16string& path) {
    char link[32];
    (void)std::snprintf(link, sizeof link, "/proc/%u/exe", pid);
    // One byte beyond PATH_MAX, because readlink neither terminates nor reports truncation: a
    // result that fills the buffer is taken as too long.
    char target[PATH_MAX + 1];
    const ssize_t length = ::readlink(link, target, sizeof target);
    if (length < 0) {
        const int error = errno;
        // ENOENT alone does not prove the process ended; ESRCH is reported only when /proc/<pid>
        // is gone too.
        errno = error == ENOENT && !ProcessExists(pid) ? ESRCH : error;
        return false;
    }
    if (static_cast<size_t>(length) >= sizeof target) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::string_view text(target, static_cast<size_t>(length));
    // The kernel's " (deleted)" suffix is removed, so the path names the program file as it was
    // run.
    if (text.ends_with(kDeletedMark)) {
        text.remove_suffix(kDeletedMark.size());
    }
    try {
        path = FromUtf8(text);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

bool GetProcessUserId(uint32_t pid, AccountId& account) {
    char path[32];
    (void)std::snprintf(path, sizeof path, "/proc/%u/status", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing status file means no such process and becomes ESRCH; other errors such as
        // EACCES pass through.
        errno = errno == ENOENT ? ESRCH : errno;
        return false;
    }
    // "Uid:" comes within the first lines; the long lines (groups, masks) come later.
    char text[4096];
    size_t used = 0;
    int readError = 0;
    // One byte is kept for the terminator; EINTR retries, and end of file or a read error stops
    // with what was read.
    while (used < sizeof text - 1) {
        const ssize_t length = ::read(fd, text + used, sizeof text - 1 - used);
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length <= 0) {
            readError = length < 0 ? errno : 0;
            break;
        }
        used += static_cast<size_t>(length);
    }
    ::close(fd);
    text[used] = '\0';
    // The leading newline makes the key start a line; strtoul skips the tab, so
    // "Uid:\t1000\t1000..." gives the first value, 1000.
    const char* line = std::strstr(text, "\nUid:");
    // An empty read from a process that is gone gives ESRCH, a read error gives that error, and
    // any other text without the line gives EPROTO.
    if (line == nullptr) {
        // A process that ended between the open and the read gives an empty file.
        errno = used == 0 && (readError == ESRCH || !ProcessExists(pid)) ? ESRCH
                : readError != 0                                         ? readError
                                                                         : EPROTO;
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(line + 5, &end, 10);
    // No digits, ERANGE, or a value beyond 32 bits counts as malformed, EPROTO.
    if (end == line + 5 || errno != 0 || value > UINT32_MAX) {
        errno = EPROTO;
        return false;
    }
    account = AccountOfUid(static_cast<uint32_t>(value));
    return true;
}

uint32_t GetFirstUserUid() {
    const std::string path = HostPath("/etc/login.defs");
    struct stat status {};
    // stat runs before the lock is taken; when it fails, present is false and the zeroed status is
    // stored.
    const bool present = ::stat(path.c_str(), &status) == 0;
    LoginDefsCache& cache = TheLoginDefsCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    // When the file is absent both times, the status fields are not compared.
    if (cache.valid && cache.path == path && cache.present == present &&
        (!present ||
         (cache.device == status.st_dev && cache.inode == status.st_ino &&
          cache.size == status.st_size && cache.modified.tv_sec == status.st_mtim.tv_sec &&
          cache.modified.tv_nsec == status.st_mtim.tv_nsec))) {
        return cache.firstUserUid;
    }
    cache.firstUserUid = present ? ReadFirstUserUid(path) : kDefaultFirstUserUid;
    cache.valid = true;
    cache.path = path;
    cache.present = present;
    cache.device = status.st_dev;
    cache.inode = status.st_ino;
    cache.size = status.st_size;
    cache.modified = status.st_mtim;
    return cache.firstUserUid;
}

bool ProcessIdToSessionId(uint32_t pid, uint32_t& sessionId) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/sessionid", pid);
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        errno = ESRCH;
        return false;
    }
    unsigned long value = 0;
    // A file that cannot be read as a decimal number is reported as ESRCH, like a missing one.
    const bool read = std::fscanf(file, "%lu", &value) == 1;
    std::fclose(file);
    if (!read) {
        errno = ESRCH;
        return false;
    }
    sessionId = static_cast<uint32_t>(value);
    return true;
}

bool GetUserNameW(std::u16string& name) {
    return LookupAccountUid(static_cast<uint32_t>(::getuid()), name);
}

bool LookupAccountId(const AccountId& account, std::u16string& name) {
    uint32_t uid = 0;
    if (!UidOfAccount(account, uid)) {
        errno = ENOENT;
        return false;
    }
    return LookupAccountUid(uid, name);
}

// "DOMAIN\user" (winbind) and "user@dns.domain" (sssd) name a directory account; the bare
// account name is the user part.
std::string_view BareAccountName(std::string_view name) {
    const size_t backslash = name.rfind('\\');
    if (backslash != std::string_view::npos) {
        name.remove_prefix(backslash + 1);
    }
    const size_t at = name.find('@');
    // An @ at position 0 is kept, so "@name" does not become empty.
    if (at != std::string_view::npos && at != 0) {
        name = name.substr(0, at);
    }
    return name;
}

bool LookupAccountUid(uint32_t uid, std::u16string& name) {
    try {
        if (uid == 0) {
            name = kSystemAccountName;
            return true;
        }
        // Uids below the first user uid are named without consulting the password database.
        if (uid < GetFirstUserUid()) {
            name = kLocalServiceAccountName;
            return true;
        }
        // sysconf returns -1 when it has no suggestion; 1024 bytes is then the first try.
        const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
        passwd entry{};
        passwd* result = nullptr;
        int error;
        // On ERANGE the buffer doubles, 1024, 2048, up to 1048576; an ERANGE at that size ends the
        // loop and is returned.
        while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result)) ==
                   ERANGE &&
               buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
        }
        if (error != 0) {
            errno = error;
            return false;
        }
        // An unknown uid gives error 0 with a null result; that and an empty name become ENOENT.
        if (result == nullptr || result->pw_name == nullptr || result->pw_name[0] == '\0') {
            errno = ENOENT;
            return false;
        }
        name = FromUtf8(BareAccountName(result->pw_name));
        return true;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

bool IsAccessDeniedError(uint32_t code) {
    return code == EACCES || code == EPERM;
}

}  // namespace platform
