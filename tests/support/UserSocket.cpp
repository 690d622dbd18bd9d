/*
 * The constructor forks a child that takes the given uid, connects to a listener of its own over
 * loopback and writes the client's port to a pipe. The child then blocks on a second pipe whose
 * only write end the parent keeps. The destructor closes that end, which lets the child exit, and
 * then reaps it.
 */
#include "tests/support/UserSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace testsupport {
namespace {

// The child: a connection to itself over loopback, its source port written to `report`, then
// held until `release` reads end of file.
[[noreturn]] void HoldConnection(uint32_t uid, int report, int release) {
    // Supplementary groups and the gid are changed while still root, because after setuid the
    // process may no longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
        ::_exit(1);
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port zero lets bind pick a free port; getsockname then writes the chosen one into address
    // for connect.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || client < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::_exit(1);
    }
    // The accepted socket stays open so the connection remains established until the child exits.
    const int accepted = ::accept(listener, nullptr, nullptr);
    sockaddr_in own{};
    length = sizeof own;
    if (accepted < 0 || ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &length) != 0) {
        ::_exit(1);
    }
    // This is the connecting side's port, not the listener's.
    const uint16_t port = ntohs(own.sin_port);
    if (::write(report, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) {
        ::_exit(1);
    }
    char byte;
    // read returns 0 once the parent closes its write end; this is the wait that holds the
    // connection.
    while (::read(release, &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
}

}  // namespace

UserSocket::UserSocket(uint32_t uid) {
    int report[2];
    int release[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return;
    }
    if (::pipe2(release, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return;
    }
    std::fflush(nullptr);
    pid_ = ::fork();
    // The child closes its copy of the release write end; if it kept it, it would never see end of
    // file.
    if (pid_ == 0) {
        ::close(report[0]);
        ::close(release[1]);
        HoldConnection(uid, report[1], release[0]);
    }
    ::close(report[1]);
    ::close(release[0]);
    release_ = release[1];
    uint16_t port = 0;
    ssize_t got;
    // If fork failed or the child exits before writing, read sees end of file, sourcePort_ stays 0
    // and ok() is false. This works because the parent closed its own copy of the write end.
    while ((got = ::read(report[0], &port, sizeof port)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (pid_ > 0 && got == static_cast<ssize_t>(sizeof port)) {
        sourcePort_ = port;
    }
}

UserSocket::~UserSocket() {
    if (release_ >= 0) {
        ::close(release_);
    }
    // Reaps the child, which exits once it reads end of file on the release pipe.
    if (pid_ > 0) {
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace testsupport
