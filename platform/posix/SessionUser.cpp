/*
 * Maps a login session id to its user by scanning /proc. Each numeric /proc entry whose sessionid
 * file holds that id becomes a SessionProcess with its pid, loginuid and the real uid from its
 * status file. The first such process in /proc's listing decides the session's user: its loginuid,
 * unless that equals kNoLoginSession, otherwise its real uid. WTSQueryUserToken lets the pid of a
 * session process running as that user stand in for a token, and GetTokenGroups reads that pid's
 * status back. Failures return false with errno set, and allocation failure reports ENOMEM.
 */
#include "platform/SessionUser.h"

#include "platform/JoinInformation.h"
#include "platform/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/AccountNames.h"
#include "platform/LoginSession.h"
#include "platform/posix/AccountUid.h"

namespace platform {
namespace {

// A status file with the kernel's maximum of 65536 groups stays below this.
constexpr size_t kMaxStatusBytes = 1u << 20;

// loginUid keeps kNoLoginSession when the loginuid file cannot be read, so SessionUser then falls
// back to realUid, the first number of the Uid line.
struct SessionProcess {
    uint32_t pid = 0;
    uint32_t loginUid = kNoLoginSession;
    uint32_t realUid = 0;
};

// The whole of a /proc file, up to `limit` bytes. False with errno set.
bool ReadProcFile(const char* path, std::string& text, size_t limit) {
    // Reads in 4096-byte chunks until end of file; errno from a failed read survives the close so
    // callers can map it.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    text.clear();
    char chunk[4096];
    for (;;) {
        const ssize_t length = ::read(fd, chunk, sizeof chunk);
        // A read cut short by a signal is retried, not treated as failure.
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        // The limit is checked before appending, so text may pass it by less than one chunk; the
        // chunk read once the limit is reached is dropped.
        if (length == 0 || text.size() >= limit) {
            break;
        }
        text.append(chunk, static_cast<size_t>(length));
    }
    ::close(fd);
    return true;
}

// Skips leading blanks and reads decimal digits up to the first non-digit, so "1000\t1000" yields
// 1000. It fails on no digits or on a value above UINT32_MAX. The 64-bit sum is checked after each
// digit, so it cannot wrap: at most UINT32_MAX * 10 + 9.
bool ParseNumber(std::string_view text, uint32_t& value) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    uint64_t number = 0;
    const size_t start = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        number = number * 10 + static_cast<uint64_t>(text[i] - '0');
        if (number > UINT32_MAX) {
            return false;
        }
    }
    if (i == start) {
        return false;
    }
    value = static_cast<uint32_t>(number);
    return true;
}

bool ReadProcNumber(uint32_t pid, const char* file, uint32_t& value) {
    // The longest path, "/proc/4294967295/sessionid", is 26 characters.
    char path[48];
    (void)std::snprintf(path, sizeof path, "/proc/%u/%s", pid, file);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[24];
    ssize_t length;
    do {
        length = ::read(fd, text, sizeof text - 1);
    } while (length < 0 && errno == EINTR);
    ::close(fd);
    // An empty file fails. A trailing newline simply ends the digits.
    return length > 0 && ParseNumber(std::string_view(text, static_cast<size_t>(length)), value);
}

// The value text of a "Name:" line of a status file.
bool StatusLine(std::string_view status, std::string_view name, std::string_view& value) {
    // A line matches only if it starts with the name followed at once by ':'. The value keeps its
    // leading tab, which ParseNumber skips.
    size_t pos = 0;
    while (pos < status.size()) {
        size_t end = status.find('\n', pos);
        if (end == std::string_view::npos) {
            end = status.size();
        }
        const std::string_view line = status.substr(pos, end - pos);
        if (line.size() > name.size() && line.substr(0, name.size()) == name &&
            line[name.size()] == ':') {
            value = line.substr(name.size() + 1);
            return true;
        }
        pos = end + 1;
    }
    return false;
}

// The processes of the session, in the order /proc lists them.
bool FindSessionProcesses(uint32_t sessionId, std::vector<SessionProcess>& processes) {
    // Cleared first, so a caller never sees stale entries after a failure.
    processes.clear();
    if (sessionId == kNoLoginSession) {
        errno = EINVAL;
        return false;
    }
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return false;
    }
    while (const dirent* entry = ::readdir(proc)) {
        uint32_t pid = 0;
        // Requiring a first character of 1 to 9 skips ".", "..", "self" and other non-pid entries
        // before parsing.
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || !ParseNumber(entry->d_name, pid)) {
            continue;
        }
        uint32_t session = kNoLoginSession;
        // Processes without a readable sessionid, or in another session, are skipped.
        if (!ReadProcNumber(pid, "sessionid", session) || session != sessionId) {
            continue;
        }
        SessionProcess process;
        process.pid = pid;
        (void)ReadProcNumber(pid, "loginuid", process.loginUid);
        char path[48];
        (void)std::snprintf(path, sizeof path, "/proc/%u/status", pid);
        std::string status;
        std::string_view uids;
        if (!ReadProcFile(path, status, kMaxStatusBytes) || !StatusLine(status, "Uid", uids) ||
            !ParseNumber(uids, process.realUid)) {
            continue;  // ended meanwhile
        }
        processes.push_back(process);
    }
    ::closedir(proc);
    // Reports ENOENT when no live process belongs to the session.
    if (processes.empty()) {
        errno = ENOENT;
        return false;
    }
    return true;
}

uint32_t SessionUser(const SessionProcess& process) {
    return process.loginUid != kNoLoginSession ? process.loginUid : process.realUid;
}

bool GetSessionUid(uint32_t sessionId, uint32_t& uid) {
    try {
        std::vector<SessionProcess> processes;
        if (!FindSessionProcesses(sessionId, processes)) {
            return false;
        }
        // The first listed process decides the user; the rest are not consulted here.
        uid = SessionUser(processes.front());
        return true;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

}  // namespace

// A process id stands for the token: there is nothing to release.
void UserToken::Close() {
    // Only forgets the pid; no kernel object is held.
    object_ = 0;
}

bool GetSessionUserId(uint32_t sessionId, AccountId& user) {
    uint32_t uid = 0;
    if (!GetSessionUid(sessionId, uid)) {
        return false;
    }
    user = AccountOfUid(uid);
    return true;
}

// Only the user and domain name classes are served; any other class fails with EINVAL.
bool WTSQuerySessionInformationW(uint32_t sessionId, WtsInfoClass infoClass, std::u16string& text) {
    if (infoClass != WTSUserName && infoClass != WTSDomainName) {
        errno = EINVAL;
        return false;
    }
    try {
        uint32_t uid = 0;
        if (!GetSessionUid(sessionId, uid)) {
            return false;
        }
        // The system accounts go by the names the socket tables give them ("SYSTEM", "LOCAL
        // SERVICE"), so their sessions fall under the service-account rules everywhere.
        if (uid < GetFirstUserUid()) {
            // For a uid below GetFirstUserUid, the user name comes from LookupAccountUid and the
            // domain is the computer name.
            if (infoClass == WTSUserName) {
                return LookupAccountUid(uid, text);
            }
            return GetComputerNameW(text);
        }
        // Ordinary accounts are translated through AccountNames, which must open before
        // LookupUserId.
        AccountNames names;
        TranslatedName account;
        if (!names.Open() || !names.LookupUserId(AccountOfUid(uid), account)) {
            return false;
        }
        text = infoClass == WTSUserName ? account.name : account.domain;
        return true;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

// The token is the first session process whose real uid is the session user. For example, if the
// first process has loginuid 1000 but runs as root, it is skipped in favour of a later process
// running as 1000. With no such process, the call fails with ENOENT.
bool WTSQueryUserToken(uint32_t sessionId, UserToken& token) {
    try {
        std::vector<SessionProcess> processes;
        if (!FindSessionProcesses(sessionId, processes)) {
            return false;
        }
        const uint32_t user = SessionUser(processes.front());
        for (const SessionProcess& process : processes) {
            if (process.realUid == user) {
                token.Assign(process.pid, AccountOfUid(user));
                return true;
            }
        }
        errno = ENOENT;
        return false;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

bool GetTokenGroups(const UserToken& token, std::vector<AccountId>& gids) {
    uint32_t tokenUid = 0;
    // An Object of 0 is a closed token, and so is a user with no uid; both report ESRCH.
    if (token.Object() == 0 || !UidOfAccount(token.User(), tokenUid)) {
        errno = ESRCH;
        return false;
    }
    try {
        char path[48];
        (void)std::snprintf(path, sizeof path, "/proc/%u/status",
                            static_cast<uint32_t>(token.Object()));
        std::string status;
        if (!ReadProcFile(path, status, kMaxStatusBytes)) {
            // A vanished /proc entry reads as ENOENT and is reported as ESRCH, like a process that
            // is gone.
            errno = errno == ENOENT ? ESRCH : errno;
            return false;
        }
        std::string_view uids;
        std::string_view gidLine;
        std::string_view groups;
        uint32_t uid = 0;
        uint32_t gid = 0;
        // A process that ended, or whose id now names another account's process, is no token.
        if (!StatusLine(status, "Uid", uids) || !ParseNumber(uids, uid) || uid != tokenUid ||
            !StatusLine(status, "Gid", gidLine) || !ParseNumber(gidLine, gid) ||
            !StatusLine(status, "Groups", groups)) {
            errno = ESRCH;
            return false;
        }
        // The primary gid comes first, then each Groups entry in order; duplicates are not
        // removed.
        gids.clear();
        gids.push_back(AccountOfUid(gid));
        // Parsing stops at the first token that is not a number. An empty Groups line leaves only
        // the primary gid.
        while (!groups.empty()) {
            const size_t start = groups.find_first_not_of(" \t");
            if (start == std::string_view::npos) {
                break;
            }
            groups.remove_prefix(start);
            uint32_t value = 0;
            if (!ParseNumber(groups, value)) {
                break;
            }
            gids.push_back(AccountOfUid(value));
            const size_t next = groups.find_first_of(" \t");
            // Moves past the number just parsed; with no blank left, the list is done.
            groups = next == std::string_view::npos ? std::string_view() : groups.substr(next);
        }
        return true;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

}  // namespace platform
