// Winsock sockets. Winsock is started once, by the first socket call of the process, and never
// cleaned up: threads may use sockets until the process exits.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/Socket.h"

#include <cstring>

namespace platform {

namespace {

// The WSAStartup result is computed once, in a thread-safe static initializer, and then kept. A
// failed start is never retried: every later call fails again with the same error code.
bool StartWinsock() {
    static const int started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) {
        ::WSASetLastError(started);
        return false;
    }
    return true;
}

// Address and port are copied unchanged, so the caller's SockAddrIn fields must already be in
// network byte order, as sockaddr_in expects.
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

// Any nonzero Winsock result becomes SOCKET_ERROR. The cause stays in WSAGetLastError for the
// caller.
int Result(int result) {
    return result == 0 ? 0 : SOCKET_ERROR;
}

}  // namespace

SOCKET socket(int af, int type, int protocol) {
    if (!StartWinsock()) {
        return INVALID_SOCKET;
    }
    // Only IPv4 stream sockets are made; any other family or type fails with WSAEAFNOSUPPORT. The
    // protocol is passed through unchecked.
    if (af != kAfInet || type != kSockStream) {
        ::WSASetLastError(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    // Not inheritable: a child process must not keep the agent's ports open.
    const ::SOCKET s =
        ::WSASocketW(AF_INET, SOCK_STREAM, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    return s == win32::kInvalidSocket ? INVALID_SOCKET : static_cast<SOCKET>(s);
}

int bind(SOCKET s, const SockAddrIn& name) {
    sockaddr_in address = ToSockaddr(name);
    return Result(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

int listen(SOCKET s, int backlog) {
    return Result(::listen(s, backlog));
}

// The peer is optional. It is filled only when a connection was accepted.
SOCKET accept(SOCKET s, SockAddrIn* peer) {
    sockaddr_in address{};
    int length = sizeof address;
    const ::SOCKET accepted = ::accept(s, reinterpret_cast<sockaddr*>(&address), &length);
    if (accepted == win32::kInvalidSocket) {
        return INVALID_SOCKET;
    }
    if (peer != nullptr) {
        FromSockaddr(address, *peer);
    }
    return static_cast<SOCKET>(accepted);
}

int getsockname(SOCKET s, SockAddrIn& name) {
    sockaddr_in address{};
    int length = sizeof address;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return SOCKET_ERROR;
    }
    FromSockaddr(address, name);
    return 0;
}

int getpeername(SOCKET s, SockAddrIn& name) {
    sockaddr_in address{};
    int length = sizeof address;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return SOCKET_ERROR;
    }
    FromSockaddr(address, name);
    return 0;
}

// The socket is switched to non-blocking mode so the connect can be bounded by timeoutMs, then put
// back into blocking mode. This restore happens on every path past the first ioctlsocket,
// including the failing ones.
int connect(SOCKET s, const SockAddrIn& name, uint32_t timeoutMs) {
    u_long nonBlocking = 1;
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        return SOCKET_ERROR;
    }
    sockaddr_in address = ToSockaddr(name);
    int error = 0;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = ::WSAGetLastError();
    }
    // WSAEWOULDBLOCK means the connect is still in progress, so only then is there a wait. An
    // immediate success or any other error skips it.
    if (error == WSAEWOULDBLOCK) {
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);  // Winsock reports a refused connect here, not as writable
        // The timeout is split into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
        timeval limit{static_cast<long>(timeoutMs / 1000),
                      static_cast<long>(timeoutMs % 1000) * 1000};
        const int ready = ::select(0, nullptr, &writable, &failed, &limit);
        if (ready == 0) {
            error = win32::kWsaeTimedOut;
        } else if (ready < 0) {
            error = ::WSAGetLastError();
        } else {
            // A signalled socket only shows that the attempt ended. SO_ERROR holds its outcome,
            // and 0 there means connected.
            int length = sizeof error;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) !=
                0) {
                error = ::WSAGetLastError();
            }
        }
    }
    // The connect error is set after the mode is restored, so the caller sees that error and not
    // whatever the restore left behind.
    u_long blocking = 0;
    ::ioctlsocket(s, FIONBIO, &blocking);
    if (error != 0) {
        ::WSASetLastError(error);
        return SOCKET_ERROR;
    }
    return 0;
}

// An fd_set holds at most FD_SETSIZE sockets, so an empty or larger list fails with WSAEINVAL.
int select(const SOCKET* sockets, bool* ready, size_t count, uint32_t timeoutMs) {
    if (count == 0 || count > FD_SETSIZE || sockets == nullptr || ready == nullptr) {
        ::WSASetLastError(win32::kWsaeInval);
        return SOCKET_ERROR;
    }
    fd_set readable;
    FD_ZERO(&readable);
    for (size_t i = 0; i < count; ++i) {
        // If an invalid socket appears, the function stops at it; the ready flags before that
        // index have already been cleared.
        if (sockets[i] == INVALID_SOCKET) {
            ::WSASetLastError(win32::kWsaeNotSock);
            return SOCKET_ERROR;
        }
        FD_SET(static_cast<::SOCKET>(sockets[i]), &readable);
        ready[i] = false;
    }
    timeval limit{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
    const int result = ::select(0, &readable, nullptr, nullptr, &limit);
    // On a timeout, 0 is returned and every flag stays false.
    if (result <= 0) {
        return result < 0 ? SOCKET_ERROR : 0;
    }
    int readyCount = 0;
    // The count comes from the caller's list rather than from the select result, so a socket
    // listed twice is counted twice.
    for (size_t i = 0; i < count; ++i) {
        if (FD_ISSET(static_cast<::SOCKET>(sockets[i]), &readable)) {
            ready[i] = true;
            ++readyCount;
        }
    }
    return readyCount;
}

int recv(SOCKET s, char* buffer, int length, int flags) {
    return ::recv(s, buffer, length, flags);
}

int send(SOCKET s, const char* buffer, int length, int flags) {
    return ::send(s, buffer, length, flags);
}

int shutdown(SOCKET s, int how) {
    return Result(::shutdown(s, how));
}

int closesocket(SOCKET s) {
    return Result(::closesocket(s));
}

// Only SOL_SOCKET options are accepted, and only the two option names below. Every other option
// fails with WSAENOPROTOOPT.
int setsockopt(SOCKET s, int level, int optname, const void* optval, int optlen) {
    if (level != kSolSocket || optval == nullptr || optlen < 0) {
        ::WSASetLastError(WSAENOPROTOOPT);
        return SOCKET_ERROR;
    }
    if (optname == kSoReuseAddr) {
        // A restarting listener must get its port back, and no other process may take it: on
        // Windows SO_REUSEADDR would let any program bind the port beside the agent, while
        // SO_EXCLUSIVEADDRUSE forbids that and still rebinds over old TIME_WAIT connections.
        return Result(::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                                   static_cast<const char*>(optval), optlen));
    }
    // Winsock reads SO_SNDTIMEO as a DWORD of milliseconds, and the value is passed through as
    // given.
    if (optname == kSoSndTimeo) {
        return Result(
            ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, static_cast<const char*>(optval), optlen));
    }
    ::WSASetLastError(WSAENOPROTOOPT);
    return SOCKET_ERROR;
}

uint32_t WSAGetLastError() {
    return static_cast<uint32_t>(::WSAGetLastError());
}

// This matches the code that connect sets when its own wait runs out, and any Winsock error
// carrying that same code.
bool IsTimeoutError(uint32_t code) {
    return code == static_cast<uint32_t>(win32::kWsaeTimedOut);
}

// The loopback address is returned in network byte order, ready for SockAddrIn::sin_addr.
uint32_t LoopbackAddress() {
    return htonl(INADDR_LOOPBACK);
}

}  // namespace platform
