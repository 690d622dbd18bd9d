#pragma once
// Real loopback TCP connections for the transport tests.
#include <cstdint>
#include <string>

#include "agent/net/Listen.h"
#include "common/util/ByteOrder.h"
#include "platform/Socket.h"

namespace transporttest {

inline uint32_t Loopback() {
    return platform::LoopbackAddress();
}

// A client connected to `to`:`port` (127.0.0.1 by default), its own end bound to `from`
// first when not 0.
inline platform::SOCKET Connect(int port, uint32_t from = 0, uint32_t to = 0) {
    platform::SOCKET s =
        platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
    if (s == platform::INVALID_SOCKET) {
        return s;
    }
    platform::SockAddrIn local;
    local.sin_addr = from;
    platform::SockAddrIn target;
    target.sin_addr = to != 0 ? to : Loopback();
    target.sin_port = HostToNet16(static_cast<uint16_t>(port));
    if ((from != 0 && platform::bind(s, local) != 0) || platform::connect(s, target, 5000) != 0) {
        platform::closesocket(s);
        return platform::INVALID_SOCKET;
    }
    return s;
}

// The port of the socket's own end, host order.
inline int LocalPort(platform::SOCKET s) {
    platform::SockAddrIn name;
    return platform::getsockname(s, name) == 0 ? NetToHost16(name.sin_port) : -1;
}

// Reads until the peer closes the connection (or the read fails).
inline std::string ReadToEnd(platform::SOCKET s) {
    std::string all;
    char buffer[65536];
    for (int n; (n = platform::recv(s, buffer, sizeof buffer, 0)) > 0;) {
        all.append(buffer, static_cast<size_t>(n));
    }
    return all;
}

// Both ends of one loopback connection.
struct LoopbackPair {
    LoopbackPair() {
        platform::SOCKET listener = agentListen(0, 1, Loopback());
        platform::SockAddrIn name;
        if (listener == platform::INVALID_SOCKET || platform::getsockname(listener, name) != 0) {
            return;
        }
        client = Connect(NetToHost16(name.sin_port));
        server = platform::accept(listener, nullptr);
        platform::closesocket(listener);
    }
    ~LoopbackPair() {
        CloseClient();
        CloseServer();
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    bool ok() const {
        return client != platform::INVALID_SOCKET && server != platform::INVALID_SOCKET;
    }
    void CloseClient() {
        if (client != platform::INVALID_SOCKET) {
            platform::closesocket(client);
            client = platform::INVALID_SOCKET;
        }
    }
    void CloseServer() {
        if (server != platform::INVALID_SOCKET) {
            platform::closesocket(server);
            server = platform::INVALID_SOCKET;
        }
    }

    platform::SOCKET client = platform::INVALID_SOCKET;
    platform::SOCKET server = platform::INVALID_SOCKET;
};

}  // namespace transporttest
