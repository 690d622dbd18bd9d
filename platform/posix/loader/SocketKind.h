#pragma once
// What the catalog needs to know of a connecting socket: its family, type and protocol.
#include <sys/socket.h>

namespace kivws2 {

struct SocketKind {
    int family;
    int type;
    int protocol;
};

// The kind of socket `fd`, about to connect to `address` (an IPv4 or IPv6 address), in as few
// system calls as the socket allows; false when `fd` is no socket. Changes errno.
bool DescribeSocket(int fd, const struct sockaddr& address, SocketKind* kind);

}  // namespace kivws2
