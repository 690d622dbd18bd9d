/*
 * Forks a child, runs a callback in it and turns the child's exit code into a result.
 * RunInNetNamespace first moves the child into a new network namespace with loopback up, and
 * RunAsUser first drops it to one uid and gid. Each keeps one exit code for its own setup failure,
 * so a RunAsUser body that returns 255 reads as -1.
 */
#include "tests/support/NetNamespace.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace testsupport {
namespace {

// body's own results are only 0 or 1, so this code cannot collide with them.
constexpr int kUnavailableExit = 77;
constexpr int kNoAccountExit = 255;

// Reads lo's flags and writes them back with UP and RUNNING added, so its other flags stay as they
// were.
bool BringLoopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up;
}

// Runs `child` in a forked process and returns its exit code, -1 when it did not exit.
int ForkAndWait(const std::function<int()>& child) {
    // Flushing before fork keeps buffered output from being written by both processes; the child
    // flushes again and leaves with _exit, so no exit handlers run there.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        int code = child();
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool IsRoot() {
    return ::geteuid() == 0;
}

ChildResult RunInNetNamespace(const std::function<void()>& body) {
    if (!IsRoot()) {
        return ChildResult::Unavailable;
    }
    int code = ForkAndWait([&body] {
        if (::unshare(CLONE_NEWNET) != 0 || !BringLoopbackUp()) {
            return kUnavailableExit;
        }
        body();
        // Failures recorded in the child exist only in its memory, so they reach the parent as
        // exit code 1.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (code == kUnavailableExit) {
        return ChildResult::Unavailable;
    }
    return code == 0 ? ChildResult::Passed : ChildResult::Failed;
}

int RunAsUser(uint32_t uid, const std::function<int()>& body) {
    int code = ForkAndWait([uid, &body] {
        // Groups are cleared and the gid set before setuid, which gives up the privilege these
        // calls need.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
            return kNoAccountExit;
        }
        return body();
    });
    return code == kNoAccountExit ? -1 : code;
}

}  // namespace testsupport
