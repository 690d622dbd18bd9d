/*
 * Opens the agent's TCP listening sockets. agentListen checks the port and backlog, then creates,
 * configures, binds and listens. If any step after creation fails, it closes the socket and logs
 * the system error text, so a caller gets either a listening socket or INVALID_SOCKET, never a
 * half-set one.
 */
#include "agent/net/Listen.h"

#include <string>

#include "common/log/Log.h"
#include "common/util/ByteOrder.h"
#include "common/util/SystemErrorText.h"
#include "platform/Net.h"

namespace {

constexpr const char* kName = "agentListen";

// Must be called right after the failing call, before anything else can replace the last error.
std::string SocketErrorText() {
    return GetSystemErrorText(platform::WSAGetLastError());
}

}  // namespace

platform::SOCKET agentListen(int port, int backlog, uint32_t address) {
    // Keeping the port within 0 to 65535 lets the uint16_t cast below lose nothing; port 0 is
    // accepted.
    if (port < 0 || port > 65535 || backlog < 0) {
        printlog(LOG_ERROR, "[%s] Invalid port number or backlog number ", kName);
        return platform::INVALID_SOCKET;
    }
    platform::SOCKET listener =
        platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
    if (listener == platform::INVALID_SOCKET) {
        printlog(LOG_ERROR, "[%s] create socket(TCP) failed, reason: '%s'.", kName,
                 SocketErrorText().c_str());
        return platform::INVALID_SOCKET;
    }
    // Windows lets a restarted listener bind while connections of the previous one linger;
    // elsewhere that takes this option.
    const int reuse = 1;
    // A failed option only warns, and the bind is still tried.
    if (platform::setsockopt(listener, platform::kSolSocket, platform::kSoReuseAddr, &reuse,
                             static_cast<int>(sizeof reuse)) == platform::SOCKET_ERROR) {
        printlog(LOG_WARNING, "[%s] set SO_REUSEADDR on port '%d' failed, reason: '%s'.", kName,
                 port, SocketErrorText().c_str());
    }
    platform::SockAddrIn name;
    name.sin_addr = address;
    // Only the port is converted to network order; address is already expected in network order.
    name.sin_port = HostToNet16(static_cast<uint16_t>(port));
    if (platform::bind(listener, name) == platform::SOCKET_ERROR) {
        // The reason is read before InetNtoa, so that call cannot replace the error being
        // reported.
        std::string reason = SocketErrorText();
        std::string where =
            address == platform::kInaddrAny ? "INADDR_ANY" : platform::InetNtoa(address);
        printlog(LOG_ERROR, "[%s] bind to <%s> via port '%d' failed, reason: '%s'.", kName,
                 where.c_str(), port, reason.c_str());
        platform::closesocket(listener);
        return platform::INVALID_SOCKET;
    }
    // On failure the socket is closed here, so a caller never holds a bound socket that does not
    // listen.
    if (platform::listen(listener, backlog) == platform::SOCKET_ERROR) {
        printlog(LOG_ERROR, "[%s] listen on '%d' socket failed, reason: '%s'.", kName, backlog,
                 SocketErrorText().c_str());
        platform::closesocket(listener);
        return platform::INVALID_SOCKET;
    }
    return listener;
}
