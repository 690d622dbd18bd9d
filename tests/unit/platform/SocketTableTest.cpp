/*
 * Checks the lookup of TCP connections by their four-number tuple through both the diag and proc
 * sources. Each test opens a listener on loopback, connects a client and accepts it, so both ends
 * are in the table. Lookups must find each end with its account and a nonzero object, must reject
 * a tuple that was never connected, and must report an end whose owner closed it with object 0 and
 * no administrator standing.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Socket.h"
#include "platform/SocketTable.h"
#include "platform/SystemError.h"
#include "platform/posix/AccountUid.h"

namespace {

using platform::INVALID_SOCKET;
using platform::SOCKET;
using platform::SocketOwner;
using platform::SocketTableSource;

// Every test runs against both table sources, so they must agree.
constexpr SocketTableSource kSources[] = {SocketTableSource::Diag, SocketTableSource::ProcFile};

const char* SourceName(SocketTableSource source) {
    return source == SocketTableSource::Diag ? "diag" : "proc";
}

// A loopback connection and the four numbers of each end.
class SocketTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        listener_ =
            platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
        platform::SockAddrIn any;
        any.sin_addr = platform::LoopbackAddress();
        ASSERT_EQ(platform::bind(listener_, any), 0);
        ASSERT_EQ(platform::listen(listener_, 4), 0);
        // The listener's port is read back after bind because the system chose it; accept then
        // fills clientName_ with the client's own address and port.
        ASSERT_EQ(platform::getsockname(listener_, listenerName_), 0);
        client_ = platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
        ASSERT_EQ(platform::connect(client_, listenerName_, 5000), 0);
        server_ = platform::accept(listener_, &clientName_);
        ASSERT_NE(server_, INVALID_SOCKET);
    }
    void TearDown() override {
        for (SOCKET s : {client_, server_, listener_}) {
            if (s != INVALID_SOCKET) {
                platform::closesocket(s);
            }
        }
    }
    // The client's end: its own address and port, then the server's.
    bool FindClient(SocketTableSource source, SocketOwner& owner) {
        // Local address and port come first, then the remote pair; swapping them looks up the
        // server's end instead, as the first test does.
        return platform::FindTcpSocketFrom(source, clientName_.sin_addr, clientName_.sin_port,
                                           listenerName_.sin_addr, listenerName_.sin_port, owner);
    }

    SOCKET listener_ = INVALID_SOCKET;
    SOCKET client_ = INVALID_SOCKET;
    SOCKET server_ = INVALID_SOCKET;
    platform::SockAddrIn listenerName_;
    platform::SockAddrIn clientName_;
};

TEST_F(SocketTableTest, BothSourcesFindEachEndOfAnOpenConnection) {
    for (SocketTableSource source : kSources) {
        SCOPED_TRACE(SourceName(source));
        SocketOwner client;
        ASSERT_TRUE(FindClient(source, client));
        // This process opened the client socket, so it must map to the effective uid's account and
        // count as administrator only when running as root.
        EXPECT_EQ(client.account, platform::AccountOfUid(::geteuid()));
        EXPECT_NE(client.object, 0u);
        EXPECT_EQ(platform::IsAdministratorSocket(client), ::geteuid() == 0);

        SocketOwner server;
        ASSERT_TRUE(platform::FindTcpSocketFrom(source, listenerName_.sin_addr,
                                                listenerName_.sin_port, clientName_.sin_addr,
                                                clientName_.sin_port, server));
        EXPECT_NE(server.object, 0u);
        // The two ends of one connection are distinct socket objects.
        EXPECT_NE(server.object, client.object);
    }
    SocketOwner owner;
    EXPECT_TRUE(platform::FindTcpSocket(clientName_.sin_addr, clientName_.sin_port,
                                        listenerName_.sin_addr, listenerName_.sin_port, owner));
}

TEST_F(SocketTableTest, NoConnectionIsFoundForAnUnknownTupleNotEvenTheListener) {
    // A lookup of the listener's port with a peer that never connected: the kernel's exact
    // lookup would fall back to the listener, which is not the connection asked for.
    const uint16_t unusedPort = static_cast<uint16_t>(clientName_.sin_port ^ 0x0100);
    for (SocketTableSource source : kSources) {
        SCOPED_TRACE(SourceName(source));
        SocketOwner owner;
        EXPECT_FALSE(platform::FindTcpSocketFrom(source, listenerName_.sin_addr,
                                                 listenerName_.sin_port, clientName_.sin_addr,
                                                 unusedPort, owner));
        // A miss sets ENOENT as the last error.
        EXPECT_EQ(platform::GetLastError(), static_cast<uint32_t>(ENOENT));
    }
}

TEST_F(SocketTableTest, AnEndItsOwnerHasClosedVouchesForNobody) {
    // The client closes first: its end lingers without an owner (closing, then time-wait),
    // and reports uid 0 whoever had it.
    platform::closesocket(client_);
    client_ = INVALID_SOCKET;
    char byte;
    // recv returning 0 means the server has seen the client's close, so the client's end is
    // already past its open state before the lookup.
    ASSERT_EQ(platform::recv(server_, &byte, 1, 0), 0);
    for (SocketTableSource source : kSources) {
        SCOPED_TRACE(SourceName(source));
        SocketOwner owner;
        // The end may already be gone from the table; if it is still found, it must carry no
        // owner.
        if (FindClient(source, owner)) {
            EXPECT_EQ(owner.object, 0u);
            EXPECT_FALSE(platform::IsAdministratorSocket(owner));
        }
    }
}

}  // namespace
