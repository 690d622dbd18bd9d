// A plain TCP socket, the one connect the loader exists for, is recognised in one system call:
// only a TCP socket answers an option of the TCP level, and TCP_IS_MPTCP (Linux 5.16 on) tells
// it from a multipath TCP socket, whose protocol is another. Its family is the address's: a TCP
// socket connects only to addresses of its own family (any other fails the connect with
// EAFNOSUPPORT, and the provider's bind fails as well, so no record is made). Every other socket
// (datagram, raw, multipath TCP, SCTP, a kernel without the option) is asked its domain, type and
// protocol. A socket of the SMC family hands TCP-level options to the TCP connection it opens,
// answers as TCP, and is routed as that connection.
#include "platform/posix/loader/SocketKind.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>

#ifndef TCP_IS_MPTCP
#define TCP_IS_MPTCP 43
#endif

namespace kivws2 {

namespace {

// Set once a TCP socket did not know TCP_IS_MPTCP: the kernel is older, and the option is not
// asked again (a fact of the kernel, not of any descriptor).
constinit std::atomic<bool> g_noMultipathOption{false};

bool QueryInt(int fd, int level, int option, int* value) {
    socklen_t length = sizeof *value;
    return getsockopt(fd, level, option, value, &length) == 0 && length == sizeof *value;
}

}  // namespace

bool DescribeSocket(int fd, const struct sockaddr& address, SocketKind* kind) {
    bool unknownOption = false;
    if (!g_noMultipathOption.load(std::memory_order_relaxed)) {
        int multipath = 1;
        if (QueryInt(fd, IPPROTO_TCP, TCP_IS_MPTCP, &multipath)) {
            if (multipath == 0) {
                *kind = SocketKind{address.sa_family, SOCK_STREAM, IPPROTO_TCP};
                return true;
            }
        } else {
            unknownOption = errno == ENOPROTOOPT;
        }
    }
    if (!QueryInt(fd, SOL_SOCKET, SO_DOMAIN, &kind->family) ||
        !QueryInt(fd, SOL_SOCKET, SO_TYPE, &kind->type) ||
        !QueryInt(fd, SOL_SOCKET, SO_PROTOCOL, &kind->protocol)) {
        return false;
    }
    if (unknownOption && kind->type == SOCK_STREAM && kind->protocol == IPPROTO_TCP &&
        (kind->family == AF_INET || kind->family == AF_INET6)) {
        g_noMultipathOption.store(true, std::memory_order_relaxed);
    }
    return true;
}

}  // namespace kivws2
