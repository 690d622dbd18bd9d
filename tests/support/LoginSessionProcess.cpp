/*
 * Starts a forked child that writes a uid to its own /proc/self/loginuid, reads the session id the
 * kernel then gives it from /proc/self/sessionid, and optionally takes on that user and groups.
 * The child sends the id to the parent over a pipe as four raw bytes, then pauses until it is
 * killed. Start waits for that report, keeps the child's pid and session id, and calls Stop on any
 * failure. Stop kills with SIGKILL and reaps, and Start and the destructor call it first, so one
 * object holds at most one child.
 */
#include "tests/support/LoginSessionProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace testsupport {
namespace {

// Sentinel for no session: ReadSessionId maps every parsed value at or above it to itself, and the
// child sends it to the parent as its failure report.
constexpr uint32_t kNoSession = 0xFFFFFFFF;

// Only system calls between fork and pause: the parent may have other threads.
bool WriteAll(int fd, const char* text, size_t length) {
    // Loops because write may take only part of the buffer; EINTR retries, while an error or a
    // zero-byte write gives false instead of looping forever.
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Parses the leading decimal digits of this process's session id, stopping at the newline, so
// "42\n" gives 42. Sixteen bytes of digits fit in 64 bits, so the comparison with kNoSession is
// exact; a missing file, an empty or failed read, or a value that large gives kNoSession.
uint32_t ReadSessionId() {
    const int fd = ::open("/proc/self/sessionid", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return kNoSession;
    }
    char text[16];
    const ssize_t length = ::read(fd, text, sizeof text);
    ::close(fd);
    uint64_t value = 0;
    for (ssize_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    return length > 0 && value < kNoSession ? static_cast<uint32_t>(value) : kNoSession;
}

// Child side of Start: never returns, and either exits with status 1 after reporting failure or
// pauses after reporting its session id until Stop's SIGKILL.
[[noreturn]] void RunChild(int report, const char* uidText, size_t uidLength,
                           const std::vector<gid_t>& groups, uid_t uid) {
    uint32_t session = kNoSession;
    const int loginuid = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
    // The uid text is written without a newline, and the session id is read only after that write
    // succeeded; otherwise session stays kNoSession.
    if (loginuid >= 0 && WriteAll(loginuid, uidText, uidLength)) {
        session = ReadSessionId();
    }
    if (loginuid >= 0) {
        ::close(loginuid);
    }
    // setgroups and setgid need root, so they run before setuid gives it up; groups.front()
    // becomes the primary group. With no groups the child keeps its ids, and any failing call
    // turns the report into failure.
    if (session != kNoSession && !groups.empty() &&
        (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(groups.front()) != 0 ||
         ::setuid(uid) != 0)) {
        session = kNoSession;
    }
    (void)WriteAll(report, reinterpret_cast<const char*>(&session), sizeof session);
    ::close(report);
    // The report is already written by this point, so the parent's read returns whether the child
    // then exits or pauses.
    if (session == kNoSession) {
        ::_exit(1);
    }
    for (;;) {
        ::pause();
    }
}

}  // namespace

LoginSessionProcess::~LoginSessionProcess() {
    Stop();
}

// Stop first, so a second Start replaces the old child; the uid text and gid vector are built
// before fork so the child only has to make system calls.
bool LoginSessionProcess::Start(uint32_t loginUid, const std::vector<uint32_t>& groups) {
    Stop();
    const std::string uidText = std::to_string(loginUid);
    const std::vector<gid_t> gids(groups.begin(), groups.end());
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeEnds[0]);
        RunChild(pipeEnds[1], uidText.data(), uidText.size(), gids, static_cast<uid_t>(loginUid));
    }
    ::close(pipeEnds[1]);
    if (pid < 0) {
        ::close(pipeEnds[0]);
        return false;
    }
    pid_ = pid;
    uint32_t session = kNoSession;
    ssize_t length;
    // Blocks until the child reports; because the parent already closed its own write end, a child
    // that dies before writing gives a 0-byte read instead of a hang.
    do {
        length = ::read(pipeEnds[0], &session, sizeof session);
    } while (length < 0 && errno == EINTR);
    ::close(pipeEnds[0]);
    // A short read or the failure sentinel both fail; Stop then kills and reaps the child, which
    // may still be running. sessionId_ keeps its old value.
    if (length != static_cast<ssize_t>(sizeof session) || session == kNoSession) {
        Stop();
        return false;
    }
    sessionId_ = session;
    return true;
}

// Can be called repeatedly: pid_ goes back to -1, so later calls do nothing. waitpid is retried on
// EINTR so the child is reaped before returning.
void LoginSessionProcess::Stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

bool LoginSessionsAvailable() {
    // Without root the answer is false with no fork; otherwise the probe child is logged in as uid
    // 0 and killed again by the destructor when probe leaves scope.
    if (::geteuid() != 0) {
        return false;
    }
    LoginSessionProcess probe;
    return probe.Start(0);
}

}  // namespace testsupport
