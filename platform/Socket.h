#pragma once
// IPv4 TCP sockets with the Winsock shapes the agent uses: socket handles with INVALID_SOCKET,
// calls that return SOCKET_ERROR and leave the reason for WSAGetLastError, addresses and ports in
// network byte order.
#include <cstddef>
#include <cstdint>

namespace platform {

// A socket handle is pointer-sized on Windows (UINT_PTR), a descriptor on POSIX; all ones is
// never a valid socket on either.
#ifdef _WIN32
using SOCKET = uintptr_t;
#else
using SOCKET = int;
#endif
inline constexpr SOCKET INVALID_SOCKET = static_cast<SOCKET>(~static_cast<SOCKET>(0));
inline constexpr int SOCKET_ERROR = -1;

// Address family, type and protocol numbers (the same on Windows and Linux).
inline constexpr int kAfInet = 2;
inline constexpr int kSockStream = 1;
inline constexpr int kIpprotoTcp = 6;

// Option level and names with their Windows values; the backend maps them.
inline constexpr int kSolSocket = 0xFFFF;
inline constexpr int kSoReuseAddr = 0x0004;
// The send time limit: a 32-bit count of milliseconds, 0 for none. A blocking send that could
// not hand over any byte within it fails with WSAETIMEDOUT.
inline constexpr int kSoSndTimeo = 0x1005;

inline constexpr uint32_t kInaddrAny = 0;

// The parts of sockaddr_in the agent uses, both in network byte order.
struct SockAddrIn {
    uint32_t sin_addr = 0;
    uint16_t sin_port = 0;
};

SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const SockAddrIn& name);
int listen(SOCKET s, int backlog);
// The new socket, or INVALID_SOCKET; `peer` (may be null) receives the other end's address.
SOCKET accept(SOCKET s, SockAddrIn* peer);
int getsockname(SOCKET s, SockAddrIn& name);
int getpeername(SOCKET s, SockAddrIn& name);
// Connects a blocking socket, giving up after `timeoutMs` (WSAETIMEDOUT); the socket stays
// blocking. Not a Winsock call: the clients (settings tool, tests) need the time-out.
int connect(SOCKET s, const SockAddrIn& name, uint32_t timeoutMs);
// Waits until one of `count` sockets is readable (data, end of stream or a pending accept).
// Returns the number of ready sockets and sets ready[i] for each, 0 when
// `timeoutMs` passed, SOCKET_ERROR on failure; an INVALID_SOCKET or closed socket in the set
// is a failure (WSAENOTSOCK), as on Windows.
int select(const SOCKET* sockets, bool* ready, size_t count, uint32_t timeoutMs);
// Byte counts, 0 at end of stream, SOCKET_ERROR on failure.
int recv(SOCKET s, char* buffer, int length, int flags);
// Never raises a signal on a connection the peer has closed: that is an error result.
int send(SOCKET s, const char* buffer, int length, int flags);
// Hands over what the socket's buffer takes at once, never waiting (also on a blocking socket):
// the bytes taken, 0 when there is no room, SOCKET_ERROR when the connection failed. For a sender
// that must not wait and has another thread to wait for it. Winsock has no per-call form of it
// on a blocking socket: there nothing is taken, and that other thread sends everything.
#ifdef _WIN32
inline int SendWithoutWaiting(SOCKET, const char*, int) {
    return 0;
}
#else
int SendWithoutWaiting(SOCKET s, const char* buffer, int length);
#endif
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
int setsockopt(SOCKET s, int level, int optname, const void* optval, int optlen);
// The reason of the calling thread's last failed socket call, as a system error code.
uint32_t WSAGetLastError();
// Whether a reason from WSAGetLastError is WSAETIMEDOUT (a time limit passed).
bool IsTimeoutError(uint32_t code);

// 127.0.0.1 in network byte order.
uint32_t LoopbackAddress();

}  // namespace platform
