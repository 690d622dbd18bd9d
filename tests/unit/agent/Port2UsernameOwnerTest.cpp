// Resolution against the real tables: sockets held by a child process of another account.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "agent/resolve/Port2Username.h"
#include "platform/Text.h"
#include "platform/posix/AccountUid.h"

namespace {

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = port;
    return address;
}

// A socket bound to the loopback; its port in network byte order.
int Bound(int type, uint16_t& port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    port = address.sin_port;
    return fd;
}

// Runs in the forked child: system calls only. Takes the account, opens a TCP listener, a UDP
// socket and a connection to the test's listener, reports their ports and waits for the test
// to let go.
[[noreturn]] void HoldSockets(uint32_t uid, uint16_t testPort, int report, int release) {
    if (uid != ::geteuid() &&
        (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
        ::_exit(1);
    }
    uint16_t ports[3] = {};
    int listener = Bound(SOCK_STREAM, ports[0]);
    int udp = Bound(SOCK_DGRAM, ports[1]);
    int client = Bound(SOCK_STREAM, ports[2]);
    sockaddr_in server = Loopback(testPort);
    if (listener < 0 || udp < 0 || client < 0 || ::listen(listener, 1) != 0 ||
        ::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
        ::write(report, ports, sizeof ports) != static_cast<ssize_t>(sizeof ports)) {
        ::_exit(2);
    }
    char byte;
    while (::read(release, &byte, 1) > 0) {
    }
    ::_exit(0);
}

// A child process of the given account holding sockets until the object ends.
class ForeignSockets {
  public:
    explicit ForeignSockets(uint32_t uid) {
        uint16_t testPort = 0;
        listener_ = Bound(SOCK_STREAM, testPort);
        int report[2];
        int release[2];
        if (listener_ < 0 || ::listen(listener_, 1) != 0 || ::pipe2(report, O_CLOEXEC) != 0 ||
            ::pipe2(release, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(release[1]);
            HoldSockets(uid, testPort, report[1], release[0]);
        }
        ::close(report[1]);
        ::close(release[0]);
        release_ = release[1];
        uint16_t ports[3];
        const bool reported = ::read(report[0], ports, sizeof ports) == sizeof ports;
        ::close(report[0]);
        if (pid_ < 0 || !reported) {
            return;
        }
        accepted_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        tcpPort = ports[0];
        udpPort = ports[1];
        connection.sourceIp = htonl(INADDR_LOOPBACK);
        connection.sourcePort = ports[2];
        connection.destIp = htonl(INADDR_LOOPBACK);
        connection.destPort = testPort;
        connection.protocol = IPPROTO_TCP;
        ready = accepted_ >= 0;
    }
    ~ForeignSockets() {
        for (int fd : {release_, accepted_, listener_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);  // in case it never got to wait for the release
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ForeignSockets(const ForeignSockets&) = delete;
    ForeignSockets& operator=(const ForeignSockets&) = delete;

    uint32_t pid() const { return static_cast<uint32_t>(pid_); }

    bool ready = false;
    uint16_t tcpPort = 0;
    uint16_t udpPort = 0;
    FiveTuple connection;  // the child's connection, its own end as the source

  private:
    pid_t pid_ = -1;
    int listener_ = -1;
    int accepted_ = -1;
    int release_ = -1;
};

std::string NameOf(uint32_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? entry->pw_name : "";
}

TEST(Port2UsernameOwnerTest, PortsOfAnotherAccountsProcessYieldThatAccount) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another account";
    }
    const struct {
        uint32_t uid;
        std::string account;
    } cases[] = {
        {65534, NameOf(65534)},
        {1, "LOCAL SERVICE"},
        {0, "SYSTEM"},
    };
    Port2Username resolver;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        if (c.account.empty()) {
            continue;  // no such account in this user database
        }
        ForeignSockets sockets(c.uid);
        ASSERT_TRUE(sockets.ready);

        // The whole path: socket, process, the process's account.
        for (uint32_t protocol : {Port2Username::kProtocolTcp, Port2Username::kProtocolUdp}) {
            SCOPED_TRACE(protocol);
            std::u16string name;
            const uint16_t port =
                protocol == Port2Username::kProtocolTcp ? sockets.tcpPort : sockets.udpPort;
            EXPECT_EQ(resolver.GetUserNameByPort(protocol, port, name), sockets.pid());
            EXPECT_EQ(platform::ToUtf8(name), c.account);
        }

        // The socket table alone names the account; the process comes only when asked.
        PortOwner owner;
        ASSERT_TRUE(resolver.GetSocketOwnerByPort(sockets.connection, owner));
        EXPECT_EQ(owner.socket.account, platform::AccountOfUid(c.uid));
        std::u16string name;
        EXPECT_EQ(resolver.SocketOwnerToName(owner, name), 0);
        EXPECT_EQ(platform::ToUtf8(name), c.account);
        EXPECT_EQ(resolver.SocketOwnerToPid(owner), sockets.pid());

        ASSERT_TRUE(
            resolver.GetSocketOwnerByPort(Port2Username::kProtocolUdp, sockets.udpPort, owner));
        EXPECT_EQ(owner.socket.account, platform::AccountOfUid(c.uid));
    }
}

TEST(Port2UsernameOwnerTest, APortNobodyHoldsHasNoOwner) {
    Port2Username resolver;
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        SCOPED_TRACE(type);
        uint16_t port = 0;
        ::close(Bound(type, port));
        const uint32_t protocol =
            type == SOCK_STREAM ? Port2Username::kProtocolTcp : Port2Username::kProtocolUdp;
        std::u16string name = u"unchanged";
        EXPECT_EQ(resolver.GetUserNameByPort(protocol, port, name), 0u);
        EXPECT_EQ(name, u"unchanged");
        PortOwner owner;
        EXPECT_FALSE(resolver.GetSocketOwnerByPort(protocol, port, owner));
    }
}

}  // namespace
