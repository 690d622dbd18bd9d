#include "tests/support/UtmpFile.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace testsupport {
namespace {

// utmpxname and the C library's utmp cursor are one per process.
std::mutex g_utmpLock;

// Fields need no terminating zero when full.
template <size_t N>
void Copy(char (&field)[N], const std::string& text) {
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

}  // namespace

UtmpFile::UtmpFile(std::string path) : path_(std::move(path)) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
    }
}

bool UtmpFile::Login(pid_t pid, const std::string& id, const std::string& line,
                     const std::string& user) {
    return Put_(USER_PROCESS, pid, id, line, user);
}

bool UtmpFile::Logout(pid_t pid, const std::string& id, const std::string& line) {
    return Put_(DEAD_PROCESS, pid, id, line, "");
}

bool UtmpFile::Truncate() {
    return ::truncate(path_.c_str(), 0) == 0;
}

bool UtmpFile::Put_(short type, pid_t pid, const std::string& id, const std::string& line,
                    const std::string& user) {
    std::lock_guard<std::mutex> guard(g_utmpLock);
    if (utmpxname(path_.c_str()) != 0) {
        return false;
    }
    utmpx entry{};
    entry.ut_type = type;
    entry.ut_pid = pid;
    Copy(entry.ut_id, id);
    Copy(entry.ut_line, line);
    Copy(entry.ut_user, user);
    timeval now{};
    ::gettimeofday(&now, nullptr);
    entry.ut_tv.tv_sec = static_cast<int32_t>(now.tv_sec);
    entry.ut_tv.tv_usec = static_cast<int32_t>(now.tv_usec);
    // The C library keeps its cursor between calls: each write starts from the top.
    setutxent();
    const bool written = pututxline(&entry) != nullptr;
    endutxent();
    return written;
}

}  // namespace testsupport
