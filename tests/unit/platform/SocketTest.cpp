/*
 * Exercises the platform socket layer over loopback: naming, select, connect failure, socket
 * options and rebinding a port. The fixture opens a listener on an ephemeral port, connects a
 * client and accepts it. TearDown closes whichever of the three sockets is not INVALID_SOCKET, so
 * tests that close a socket themselves reset its field to avoid a second close.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/Socket.h"

namespace {

using platform::INVALID_SOCKET;
using platform::SOCKET;
using platform::SOCKET_ERROR;

// A loopback listener with address reuse on; port 0 takes an ephemeral one.
SOCKET Listen(uint16_t portNetworkOrder) {
    SOCKET s = platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
    const int on = 1;
    platform::SockAddrIn name;
    name.sin_addr = platform::LoopbackAddress();
    name.sin_port = portNetworkOrder;
    if (s == INVALID_SOCKET ||
        platform::setsockopt(s, platform::kSolSocket, platform::kSoReuseAddr, &on, sizeof on) !=
            0 ||
        platform::bind(s, name) != 0 || platform::listen(s, 4) != 0) {
        if (s != INVALID_SOCKET) {
            platform::closesocket(s);
        }
        return INVALID_SOCKET;
    }
    return s;
}

// A listener on an ephemeral loopback port and one connection to it.
class SocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0 lets the system pick the port, and getsockname then reveals it.
        listener_ = Listen(0);
        ASSERT_NE(listener_, INVALID_SOCKET);
        ASSERT_EQ(platform::getsockname(listener_, listenerName_), 0);
        client_ = platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
        ASSERT_EQ(platform::connect(client_, listenerName_, 5000), 0);
        server_ = platform::accept(listener_, &peer_);
        ASSERT_NE(server_, INVALID_SOCKET);
    }
    void TearDown() override {
        for (SOCKET s : {client_, server_, listener_}) {
            if (s != INVALID_SOCKET) {
                platform::closesocket(s);
            }
        }
    }

    SOCKET listener_ = INVALID_SOCKET;
    SOCKET client_ = INVALID_SOCKET;
    SOCKET server_ = INVALID_SOCKET;
    platform::SockAddrIn listenerName_;
    platform::SockAddrIn peer_;
};

TEST_F(SocketTest, AcceptReportsThePeerAsTheClientSeesItself) {
    platform::SockAddrIn clientName;
    ASSERT_EQ(platform::getsockname(client_, clientName), 0);
    EXPECT_EQ(peer_.sin_addr, platform::LoopbackAddress());
    EXPECT_EQ(peer_.sin_port, clientName.sin_port);
    platform::SockAddrIn serverPeer;
    ASSERT_EQ(platform::getpeername(client_, serverPeer), 0);
    EXPECT_EQ(serverPeer.sin_port, listenerName_.sin_port);
}

TEST_F(SocketTest, SelectTellsReadyFromTimeOutAndRefusesWhatIsNoSocket) {
    SOCKET set[] = {listener_, server_};
    bool ready[2] = {true, true};
    // The flags start true; a short wait with nothing sent returns 0 ready sockets.
    EXPECT_EQ(platform::select(set, ready, 2, 10), 0);

    ASSERT_EQ(platform::send(client_, "x", 1, 0), 1);
    // After one byte is sent, only the accepted socket is readable: the count is 1 and the flags
    // mark it while clearing the listener's.
    EXPECT_EQ(platform::select(set, ready, 2, 5000), 1);
    EXPECT_FALSE(ready[0]);
    EXPECT_TRUE(ready[1]);

    // A peer that closes makes the socket readable: the next recv reports the end.
    char byte = 0;
    ASSERT_EQ(platform::recv(server_, &byte, 1, 0), 1);
    platform::closesocket(client_);
    client_ = INVALID_SOCKET;
    // Only server_ is passed, with a count of 1.
    EXPECT_EQ(platform::select(&server_, ready, 1, 5000), 1);
    EXPECT_EQ(platform::recv(server_, &byte, 1, 0), 0);

    SOCKET withInvalid[] = {server_, INVALID_SOCKET};
    // One invalid handle fails the whole call with ENOTSOCK, and an empty set with count zero is
    // also an error.
    EXPECT_EQ(platform::select(withInvalid, ready, 2, 10), SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), static_cast<uint32_t>(ENOTSOCK));
    EXPECT_EQ(platform::select(nullptr, ready, 0, 10), SOCKET_ERROR);
}

TEST_F(SocketTest, ConnectToAPortNobodyListensOnFails) {
    SOCKET other =
        platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
    platform::SockAddrIn closed = listenerName_;
    platform::closesocket(listener_);
    listener_ = INVALID_SOCKET;
    // With the listener closed, the port refuses connections with ECONNREFUSED.
    EXPECT_EQ(platform::connect(other, closed, 5000), SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), static_cast<uint32_t>(ECONNREFUSED));
    platform::closesocket(other);
}

TEST_F(SocketTest, OnlyTheAddressReuseOptionIsKnown) {  // the others are not mapped
    const int on = 1;
    EXPECT_EQ(
        platform::setsockopt(server_, platform::kSolSocket, platform::kSoReuseAddr, &on, sizeof on),
        0);
    // Any option other than address reuse is refused with SOCKET_ERROR.
    EXPECT_EQ(platform::setsockopt(server_, platform::kSolSocket, 0x1006, &on, sizeof on),
              SOCKET_ERROR);
}

TEST_F(SocketTest, AListenerCanBeReopenedWhileItsConnectionsLinger) {
    // The server side closes first, so its end lingers in TIME_WAIT on the listener's port.
    platform::closesocket(server_);
    server_ = INVALID_SOCKET;
    char byte;
    // recv returning 0 confirms the client saw the server's close before it closes its own end.
    EXPECT_EQ(platform::recv(client_, &byte, 1, 0), 0);
    platform::closesocket(client_);
    client_ = INVALID_SOCKET;
    platform::closesocket(listener_);
    // Reusing the saved port, already in network order, works only because Listen turns address
    // reuse on.
    listener_ = Listen(listenerName_.sin_port);
    EXPECT_NE(listener_, INVALID_SOCKET);
}

}  // namespace
