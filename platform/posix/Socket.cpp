/*
 * Winsock-style socket calls over POSIX sockets, for IPv4 streams only. A SOCKET is the descriptor
 * itself. Failures return SOCKET_ERROR or INVALID_SOCKET with errno set, which WSAGetLastError
 * hands back. Calls retry after signal interruptions, and timed waits go through PollFully, which
 * keeps the original deadline. New descriptors are close-on-exec, and sends never raise SIGPIPE.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// Address and port are copied unchanged, with no byte-order conversion in either direction.
sockaddr_in ToSockaddr(const SockAddrIn& name) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = name.sin_addr;
    address.sin_port = name.sin_port;
    return address;
}

void FromSockaddr(const sockaddr_in& address, SockAddrIn& name) {
    name.sin_addr = address.sin_addr.s_addr;
    name.sin_port = address.sin_port;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for restarting a wait that a signal interrupted.
int RemainingMs(Clock::time_point deadline) {
    // A passed deadline gives 0, so the next poll returns at once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// poll that, like Winsock's select, is not cut short by signals.
int PollFully(pollfd* fds, size_t count, uint32_t timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The first wait uses the full timeout; later ones use only what remains of the deadline.
    int timeout = static_cast<int>(timeoutMs);
    for (;;) {
        int result = ::poll(fds, count, timeout);
        if (result >= 0 || errno != EINTR) {
            return result;
        }
        timeout = RemainingMs(deadline);
    }
}

}  // namespace

SOCKET socket(int af, int type, int protocol) {
    // Only kAfInet with kSockStream is served; anything else fails with EAFNOSUPPORT.
    if (af != kAfInet || type != kSockStream) {
        errno = EAFNOSUPPORT;
        return INVALID_SOCKET;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    return fd < 0 ? INVALID_SOCKET : fd;
}

int bind(SOCKET s, const SockAddrIn& name) {
    sockaddr_in address = ToSockaddr(name);
    return ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
               ? 0
               : SOCKET_ERROR;
}

int listen(SOCKET s, int backlog) {
    return ::listen(s, backlog) == 0 ? 0 : SOCKET_ERROR;
}

SOCKET accept(SOCKET s, SockAddrIn* peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int fd;
    do {
        // accept4 sets close-on-exec as the descriptor is created, with no window for an exec to
        // inherit it.
        fd = ::accept4(s, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return INVALID_SOCKET;
    }
    if (peer != nullptr) {
        FromSockaddr(address, *peer);
    }
    return fd;
}

int getsockname(SOCKET s, SockAddrIn& name) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return SOCKET_ERROR;
    }
    FromSockaddr(address, name);
    return 0;
}

int getpeername(SOCKET s, SockAddrIn& name) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return SOCKET_ERROR;
    }
    FromSockaddr(address, name);
    return 0;
}

// The socket is made non-blocking so the wait is bounded by timeoutMs, and its original flags are
// restored on every path after the first fcntl succeeds.
int connect(SOCKET s, const SockAddrIn& name, uint32_t timeoutMs) {
    int flags = ::fcntl(s, F_GETFL);
    if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
        return SOCKET_ERROR;
    }
    sockaddr_in address = ToSockaddr(name);
    int result = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int error = result == 0 ? 0 : errno;
    // After EINTR the connection attempt still proceeds in the background, so it is awaited like
    // EINPROGRESS.
    if (error == EINPROGRESS || error == EINTR) {
        pollfd fd{s, POLLOUT, 0};
        int ready = PollFully(&fd, 1, timeoutMs);
        if (ready == 0) {
            error = ETIMEDOUT;
        } else if (ready < 0) {
            error = errno;
        } else {
            socklen_t length = sizeof error;
            // SO_ERROR holds the attempt's outcome; 0 means connected.
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = errno;
            }
        }
    }
    ::fcntl(s, F_SETFL, flags);
    if (error != 0) {
        errno = error;
        return SOCKET_ERROR;
    }
    return 0;
}

// Waits only for readability; ready is cleared for every entry before the wait.
int select(const SOCKET* sockets, bool* ready, size_t count, uint32_t timeoutMs) {
    if (count == 0 || sockets == nullptr || ready == nullptr) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    std::vector<pollfd> fds(count);
    for (size_t i = 0; i < count; ++i) {
        // poll skips negative descriptors; Winsock's select refuses what is not a socket.
        if (sockets[i] < 0) {
            errno = ENOTSOCK;
            return SOCKET_ERROR;
        }
        fds[i] = pollfd{sockets[i], POLLIN, 0};
        ready[i] = false;
    }
    int result = PollFully(fds.data(), count, timeoutMs);
    if (result <= 0) {
        return result < 0 ? SOCKET_ERROR : 0;
    }
    int readyCount = 0;
    for (size_t i = 0; i < count; ++i) {
        // A descriptor poll finds invalid fails the whole call, as Winsock's select would.
        if ((fds[i].revents & POLLNVAL) != 0) {
            errno = ENOTSOCK;
            return SOCKET_ERROR;
        }
        // End of stream and errors count as readable: the next recv reports them.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ready[i] = true;
            ++readyCount;
        }
    }
    return readyCount;
}

int recv(SOCKET s, char* buffer, int length, int flags) {
    if (length < 0) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    ssize_t result;
    do {
        result = ::recv(s, buffer, static_cast<size_t>(length), flags);
    } while (result < 0 && errno == EINTR);
    // 0 is the end of the stream, not an error.
    return result < 0 ? SOCKET_ERROR : static_cast<int>(result);
}

int send(SOCKET s, const char* buffer, int length, int flags) {
    if (length < 0) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    ssize_t result;
    do {
        // MSG_NOSIGNAL makes a closed peer yield EPIPE instead of a SIGPIPE that would end the
        // process.
        result = ::send(s, buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
    } while (result < 0 && errno == EINTR);
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Only the send time limit makes a blocking socket give up: Winsock says WSAETIMEDOUT.
        errno = ETIMEDOUT;
    }
    return result < 0 ? SOCKET_ERROR : static_cast<int>(result);
}

// Sends what fits without blocking. A full buffer returns 0 rather than an error, and the count
// may be short.
int SendWithoutWaiting(SOCKET s, const char* buffer, int length) {
    if (length < 0) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    ssize_t result;
    do {
        result = ::send(s, buffer, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (result < 0 && errno == EINTR);
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return 0;
    }
    return result < 0 ? SOCKET_ERROR : static_cast<int>(result);
}

int shutdown(SOCKET s, int how) {
    // SD_SEND maps to SHUT_WR and 0 to SHUT_RD; any other value shuts both directions.
    int native = how == SD_SEND ? SHUT_WR : how == 0 ? SHUT_RD : SHUT_RDWR;
    return ::shutdown(s, native) == 0 ? 0 : SOCKET_ERROR;
}

int closesocket(SOCKET s) {
    // No retry on EINTR: Linux has released the descriptor already.
    return ::close(s) == 0 ? 0 : SOCKET_ERROR;
}

int setsockopt(SOCKET s, int level, int optname, const void* optval, int optlen) {
    if (level == kSolSocket && optname == kSoSndTimeo) {
        uint32_t ms = 0;
        if (optval == nullptr || optlen < static_cast<int>(sizeof ms)) {
            errno = EINVAL;
            return SOCKET_ERROR;
        }
        std::memcpy(&ms, optval, sizeof ms);
        // Milliseconds become a timeval: 2500 ms gives 2 s and 500000 µs.
        timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
        return ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0 ? 0
                                                                                   : SOCKET_ERROR;
    }
    // Besides the send timeout, only SO_REUSEADDR is passed through; other options fail with
    // ENOPROTOOPT.
    if (level != kSolSocket || optname != kSoReuseAddr || optlen < 0) {
        errno = ENOPROTOOPT;
        return SOCKET_ERROR;
    }
    return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, optval, static_cast<socklen_t>(optlen)) == 0
               ? 0
               : SOCKET_ERROR;
}

uint32_t WSAGetLastError() {
    // errno codes are returned as they are, so callers compare them with errno values, as
    // IsTimeoutError does.
    return static_cast<uint32_t>(errno);
}

bool IsTimeoutError(uint32_t code) {
    return code == ETIMEDOUT;
}

uint32_t LoopbackAddress() {
    return htonl(INADDR_LOOPBACK);
}

}  // namespace platform
