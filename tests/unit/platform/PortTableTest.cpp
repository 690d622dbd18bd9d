/*
 * Tests the socket-owner lookups of platform/PortTable against real loopback sockets that the test
 * opens. Each port query runs once per SocketTableSource, the diag source and the /proc file
 * source, and both must find the same socket. A socket is identified by its inode from fstat and
 * by the account of the effective uid. The fixture builds a listener, a connected client, the
 * accepted server end and a UDP socket in SetUp and closes them in TearDown. A test that closes
 * one early sets its field to -1 so that it is not closed twice. Further tests cover dual-stack
 * IPv6 listeners, lookups by four numbers, and mapping a socket inode back to its process.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/PortTable.h"
#include "platform/SystemError.h"
#include "platform/posix/AccountUid.h"

namespace {

using platform::PortEnd;
using platform::SocketOwner;
using platform::SocketTableSource;

// Every per-source test loops over both sources.
constexpr SocketTableSource kSources[] = {SocketTableSource::Diag, SocketTableSource::ProcFile};

const char* SourceName(SocketTableSource source) {
    return source == SocketTableSource::Diag ? "diag" : "proc";
}

// fstat on a socket descriptor gives the inode that the lookups report in SocketOwner::object. It
// yields 0 on failure, which is also the object value of an ownerless end.
uint64_t InodeOf(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

// Address and port of a socket's own end, network byte order.
struct End {
    uint32_t addr = 0;
    uint16_t port = 0;
};

// Errors from getsockname are ignored: name stays zeroed and the result is address 0, port 0.
End OwnEnd(int fd) {
    sockaddr_in name{};
    socklen_t length = sizeof name;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length);
    return {name.sin_addr.s_addr, name.sin_port};
}

// port is used as given, already in network byte order as OwnEnd returns it; only the loopback
// address is converted with htonl.
sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = port;
    return address;
}

int BoundSocket(int type, uint16_t port = 0) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(port);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A port nobody holds: bound once, then released.
uint16_t FreePort(int type) {
    // Binding with port 0 lets the kernel choose the port; after close, nothing in this process
    // holds it.
    int fd = BoundSocket(type);
    uint16_t port = OwnEnd(fd).port;
    ::close(fd);
    return port;
}

// TCP lookups match the chosen end. UDP lookups take only the port, so end is ignored for UDP.
bool FindPort(int protocol, SocketTableSource source, uint16_t port, PortEnd end,
              SocketOwner& owner) {
    return protocol == IPPROTO_TCP ? platform::FindTcpPortOwnerFrom(source, port, end, owner)
                                   : platform::FindUdpPortOwnerFrom(source, port, owner);
}

// A listener, a connection to it from a client, and a UDP socket, all on the loopback.
class PortTableTest : public ::testing::Test {
  protected:
    // listen must come before connect for connect to succeed. accept4 after connect gives server_,
    // whose local end has the listener's port.
    void SetUp() override {
        listener_ = BoundSocket(SOCK_STREAM);
        ASSERT_GE(listener_, 0);
        ASSERT_EQ(::listen(listener_, 4), 0);
        client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in server = Loopback(OwnEnd(listener_).port);
        ASSERT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
        server_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(server_, 0);
        udp_ = BoundSocket(SOCK_DGRAM);
        ASSERT_GE(udp_, 0);
    }
    // Closes each descriptor still open and skips the fields that a test set to -1.
    void TearDown() override {
        for (int fd : {client_, server_, listener_, udp_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    int listener_ = -1;
    int client_ = -1;
    int server_ = -1;
    int udp_ = -1;
};

TEST_F(PortTableTest, BothSourcesFindTheFirstOpenSocketOfAPortOnEitherEnd) {
    // For the remote case, the client's remote port is the listener's port, so searching remote
    // ends for that port finds the client, not the server end.
    const struct {
        const char* what;
        int protocol;
        uint16_t port;
        PortEnd end;
        int expected;
    } cases[] = {
        {"client's own port", IPPROTO_TCP, OwnEnd(client_).port, PortEnd::Local, client_},
        // The listener and the accepted end share the port; listeners come first in the table.
        {"listener's port", IPPROTO_TCP, OwnEnd(listener_).port, PortEnd::Local, listener_},
        {"remote end: the client", IPPROTO_TCP, OwnEnd(listener_).port, PortEnd::Remote, client_},
        {"udp port", IPPROTO_UDP, OwnEnd(udp_).port, PortEnd::Local, udp_},
    };
    for (SocketTableSource source : kSources) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(SourceName(source)) + ": " + c.what);
            SocketOwner owner;
            ASSERT_TRUE(FindPort(c.protocol, source, c.port, c.end, owner));
            EXPECT_EQ(owner.object, InodeOf(c.expected));
            EXPECT_EQ(owner.account, platform::AccountOfUid(::geteuid()));
        }
    }
    // The calls that take no source must agree with the per-source results above.
    SocketOwner owner;
    EXPECT_TRUE(platform::FindTcpPortOwner(OwnEnd(client_).port, PortEnd::Local, owner));
    EXPECT_EQ(owner.object, InodeOf(client_));
    EXPECT_TRUE(platform::FindUdpPortOwner(OwnEnd(udp_).port, owner));
    EXPECT_EQ(owner.object, InodeOf(udp_));
}

TEST_F(PortTableTest, APortNoOpenSocketHoldsIsNotFound) {
    // The client closes first: its end lingers in the kernel without an owner.
    const uint16_t closedPort = OwnEnd(client_).port;
    ::close(client_);
    client_ = -1;
    char byte;
    // recv returns 0 once the client's close has reached the server, so the client's end is known
    // to be closed before the tables are read.
    ASSERT_EQ(::recv(server_, &byte, 1, 0), 0);

    const struct {
        const char* what;
        int protocol;
        uint16_t port;
    } cases[] = {
        {"unused tcp port", IPPROTO_TCP, FreePort(SOCK_STREAM)},
        {"unused udp port", IPPROTO_UDP, FreePort(SOCK_DGRAM)},
        {"closed connection", IPPROTO_TCP, closedPort},
    };
    for (SocketTableSource source : kSources) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(SourceName(source)) + ": " + c.what);
            SocketOwner owner;
            EXPECT_FALSE(FindPort(c.protocol, source, c.port, PortEnd::Local, owner));
            // A miss must also be reported through the last error in a form that IsNotFoundError
            // accepts, not only through the false result.
            EXPECT_TRUE(platform::IsNotFoundError(platform::GetLastError()));
        }
    }
}

TEST_F(PortTableTest, DualStackSocketsCountUnlessIpv6Only) {
    // IPV6_V6ONLY at 0 makes a dual-stack listener that also takes IPv4 connections; at 1 it takes
    // IPv6 only. The zeroed sockaddr_in6 binds any address with a kernel-chosen port. The
    // setsockopt result is not checked.
    for (int v6only : {0, 1}) {
        SCOPED_TRACE(v6only ? "IPv6 only" : "dual-stack");
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            GTEST_SKIP() << "no IPv6 here";
        }
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        ASSERT_EQ(::listen(fd, 1), 0);
        socklen_t length = sizeof any;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length);
        for (SocketTableSource source : kSources) {
            SCOPED_TRACE(SourceName(source));
            SocketOwner owner;
            const bool found =
                platform::FindTcpPortOwnerFrom(source, any.sin6_port, PortEnd::Local, owner);
            // The /proc table does not tell IPv6-only sockets apart: it takes the default.
            if (v6only == 0 || source == SocketTableSource::Diag) {
                // An IPv6-only listener must be missed by the diag source. The proc source may
                // report it either way, and a hit is then only checked for the right inode.
                EXPECT_EQ(found, v6only == 0);
            }
            if (found) {
                EXPECT_EQ(owner.object, InodeOf(fd));
            }
        }
        if (v6only == 0) {
            // An IPv4 connection accepted by the dual-stack listener: its end is an IPv6
            // socket with mapped addresses, found by the IPv4 numbers.
            int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in server = Loopback(any.sin6_port);
            ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
            int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(accepted, 0);
            const End clientEnd = OwnEnd(client);
            SocketOwner owner;
            // Looked up with IPv4 numbers: the local end is the address and port the client
            // connected to, and the remote end is the client's own end.
            ASSERT_TRUE(platform::FindConnectionOwner(IPPROTO_TCP, server.sin_addr.s_addr,
                                                      server.sin_port, clientEnd.addr,
                                                      clientEnd.port, owner));
            EXPECT_EQ(owner.object, InodeOf(accepted));
            ::close(accepted);
            ::close(client);
        }
        ::close(fd);
    }
}

TEST_F(PortTableTest, AConnectionIsFoundByItsFourNumbersAndNothingElse) {
    const End client = OwnEnd(client_);
    const End server = OwnEnd(server_);
    // Gets its own port, then connects to udp_, so it should match only datagrams whose peer is
    // udp_.
    int connectedUdp = BoundSocket(SOCK_DGRAM);
    sockaddr_in peer = Loopback(OwnEnd(udp_).port);
    ASSERT_EQ(::connect(connectedUdp, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
    const End udp = OwnEnd(udp_);
    const End connected = OwnEnd(connectedUdp);
    const uint16_t otherPort = FreePort(SOCK_STREAM);
    // An address that no socket here is bound or connected to.
    const uint32_t elsewhere = inet_addr("192.0.2.77");

    // An unconnected UDP socket matches any peer, but a connected one matches only its own peer. A
    // TCP end with an unknown peer port must miss, even though the listener holds the local port.
    const struct {
        const char* what;
        int protocol;
        End local;
        End remote;
        int expected;  // -1: not found
    } cases[] = {
        {"tcp client end", IPPROTO_TCP, client, server, client_},
        {"tcp server end", IPPROTO_TCP, server, client, server_},
        // The kernel's lookup would fall back to the listener on the local port.
        {"tcp unknown peer", IPPROTO_TCP, server, {client.addr, otherPort}, -1},
        {"udp unconnected, any peer", IPPROTO_UDP, udp, {elsewhere, otherPort}, udp_},
        {"udp connected, its peer", IPPROTO_UDP, connected, udp, connectedUdp},
        {"udp connected, another peer", IPPROTO_UDP, connected, {elsewhere, otherPort}, -1},
        {"udp unused port", IPPROTO_UDP, {udp.addr, otherPort}, {elsewhere, otherPort}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SocketOwner owner;
        const bool found = platform::FindConnectionOwner(c.protocol, c.local.addr, c.local.port,
                                                         c.remote.addr, c.remote.port, owner);
        // An ASSERT stops the loop at the first wrong outcome, so later rows are not run after a
        // mismatch.
        ASSERT_EQ(found, c.expected >= 0);
        if (found) {
            EXPECT_EQ(owner.object, InodeOf(c.expected));
            EXPECT_EQ(owner.account, platform::AccountOfUid(::geteuid()));
        } else {
            EXPECT_TRUE(platform::IsNotFoundError(platform::GetLastError()));
        }
    }
    ::close(connectedUdp);

    // A connection its owner closed is still in the table, owned by nobody.
    ::close(client_);
    client_ = -1;
    char byte;
    // Waits until the server has seen the close, so the client's end is in the table with no
    // descriptor holding it.
    ASSERT_EQ(::recv(server_, &byte, 1, 0), 0);
    SocketOwner owner;
    // The lookup succeeds but gives object 0, which marks an end that still exists without an
    // owner.
    ASSERT_TRUE(platform::FindConnectionOwner(IPPROTO_TCP, client.addr, client.port, server.addr,
                                              server.port, owner));
    EXPECT_EQ(owner.object, 0u);
}

TEST_F(PortTableTest, TheProcessHoldingASocketIsFoundByItsInode) {
    SocketOwner owner;
    ASSERT_TRUE(platform::FindTcpPortOwner(OwnEnd(client_).port, PortEnd::Local, owner));
    // FindSocketProcess maps the inode back to the process holding it, here the test process
    // itself.
    EXPECT_EQ(platform::FindSocketProcess(owner), static_cast<uint32_t>(::getpid()));

    // Nobody holds a socket object that is gone, nor an ownerless end.
    owner.object = InodeOf(udp_);
    ::close(udp_);
    udp_ = -1;
    // The inode was taken before the close, so it names a socket object that no longer exists. The
    // result is 0 with a not-found last error.
    EXPECT_EQ(platform::FindSocketProcess(owner), 0u);
    EXPECT_TRUE(platform::IsNotFoundError(platform::GetLastError()));
    // A default SocketOwner, whose object is 0 like an ownerless end, also gives 0.
    EXPECT_EQ(platform::FindSocketProcess(SocketOwner{}), 0u);
}

}  // namespace
