// Resolution steps against fake tables: which tables are asked, and what a miss or a failure
// of each gives.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/resolve/Port2Username.h"
#include "platform/Net.h"
#include "platform/SystemError.h"
#include "platform/posix/AccountUid.h"
#include "tests/support/LogCapture.h"

namespace {

using platform::PortEnd;
using platform::SocketOwner;

// Call records print this raw value, and the expected strings use the same value, so the resolver
// passes the port to the tables without swapping it.
constexpr uint16_t kPort = 0x3930;  // 12345 in network byte order on this machine
constexpr uint32_t kNoSuchPid = 0x7FFFFFF0u;

// Answers from fixed rows and records every question.
struct FakeTables {
    // Each search answers with its owner, or fails with its error when that is set.
    SocketOwner tcpOwner{platform::AccountOfUid(1000), 42};
    // A nonzero error makes the matching search fail with that value as the last error. Each
    // owner's object (42, 43, 44) shows which table answered.
    uint32_t tcpError = 0;
    SocketOwner udpOwner{platform::AccountOfUid(1001), 43};
    uint32_t udpError = 0;
    SocketOwner connectionOwner{platform::AccountOfUid(1002), 44};
    uint32_t connectionError = 0;
    // The one source address the connection lookup knows; 0 for any.
    uint32_t connectionSource = 0;
    // The kernel's source for every destination; 0 when the route query fails.
    uint32_t routeSource = 0;
    // These are the rows the address-table query hands back.
    std::vector<platform::MibIpAddrRow> addresses;
    uint32_t pid = 4242;

    std::vector<std::string> calls;

    IpHelperEntryPoints entryPoints() {
        IpHelperEntryPoints points;
        points.findTcpPort = [this](uint16_t port, PortEnd end, SocketOwner& owner) {
            calls.push_back(std::string("tcp ") + (end == PortEnd::Local ? "local " : "remote ") +
                            std::to_string(port));
            return answer(tcpOwner, tcpError, owner);
        };
        points.findUdpPort = [this](uint16_t port, SocketOwner& owner) {
            calls.push_back("udp " + std::to_string(port));
            return answer(udpOwner, udpError, owner);
        };
        // When connectionSource is set, a lookup at any other local address fails with ENOENT.
        // This models a connection the table knows under one address only.
        points.findConnection = [this](int protocol, uint32_t localAddr, uint16_t localPort,
                                       uint32_t, uint16_t, SocketOwner& owner) {
            calls.push_back("connection " + std::to_string(protocol) + " " +
                            platform::InetNtoa(localAddr) + ":" + std::to_string(localPort));
            if (connectionSource != 0 && localAddr != connectionSource) {
                platform::SetLastError(ENOENT);
                return false;
            }
            return answer(connectionOwner, connectionError, owner);
        };
        // EPROTONOSUPPORT is set even on success. A zero routeSource therefore reads as a query
        // the kernel could not answer, and the resolver falls back to the address table, as the
        // "no route answer" case shows.
        points.getBestSourceAddress = [this](uint32_t, uint32_t& source) {
            calls.push_back("route");
            source = routeSource;
            platform::SetLastError(EPROTONOSUPPORT);
            return routeSource != 0;
        };
        // The same pid comes back for any owner; the recorded object shows which socket's process
        // was asked for.
        points.findSocketProcess = [this](const SocketOwner& owner) {
            calls.push_back("process " + std::to_string(owner.object));
            return pid;
        };
        // The recorded call is the only effect; the route rows are left empty.
        points.getIpForwardTable = [this](std::vector<platform::MibIpForwardRow>&) {
            calls.push_back("routes");
            return true;
        };
        points.getIpAddrTable = [this](std::vector<platform::MibIpAddrRow>& table) {
            calls.push_back("addresses");
            table = addresses;
            return true;
        };
        return points;
    }

  private:
    // The error is set as the last error before returning false, so the resolver can tell a miss
    // (ENOENT) from a failed read (EIO) or a lack of memory (ENOMEM).
    static bool answer(const SocketOwner& row, uint32_t error, SocketOwner& owner) {
        if (error != 0) {
            platform::SetLastError(error);
            return false;
        }
        owner = row;
        return true;
    }
};

using Calls = std::vector<std::string>;

TEST(Port2UsernameFakeTest, AnUnknownProtocolFindsNothingWithoutATableQuery) {
    FakeTables tables;
    Port2Username resolver(tables.entryPoints());
    // 0x106 and 0x111 carry 6 and 17 in their low byte: still not TCP or UDP.
    for (uint32_t protocol : {0u, 1u, 2u, 41u, 58u, 132u, 255u, 0x106u, 0x111u}) {
        SCOPED_TRACE(protocol);
        std::u16string name = u"unchanged";
        EXPECT_EQ(resolver.GetUserNameByPort(protocol, kPort, name), 0u);
        EXPECT_EQ(name, u"unchanged");
        PortOwner owner;
        EXPECT_FALSE(resolver.GetSocketOwnerByPort(protocol, kPort, owner));
        FiveTuple connection;
        connection.sourceIp = 0x0100007F;
        connection.sourcePort = kPort;
        connection.protocol = static_cast<uint16_t>(protocol);
        EXPECT_FALSE(resolver.GetSocketOwnerByPort(connection, owner));
    }
    // None of these protocols led to a single table query.
    EXPECT_EQ(tables.calls, Calls{});
}

TEST(Port2UsernameFakeTest, PortSearchesAskTheRightTableAndEnd) {
    FakeTables tables;
    Port2Username resolver(tables.entryPoints());
    uint32_t pid = 0;
    // Only the low 16 bits carry the port.
    EXPECT_TRUE(resolver.TcpPortToPid(0xABCD0000u | kPort, 1, pid));
    EXPECT_EQ(pid, 4242u);
    // End 1 searches the local end and 2 the remote end. End 3 fails without any query: calls
    // holds only two tcp entries.
    EXPECT_TRUE(resolver.TcpPortToPid(kPort, 2, pid));
    EXPECT_FALSE(resolver.TcpPortToPid(kPort, 3, pid));
    EXPECT_TRUE(resolver.UdpPortToPid(kPort, pid));
    const std::string port = std::to_string(kPort);
    // Each successful port search is followed by a process lookup of the owner's object, 42 for
    // TCP and 43 for UDP.
    EXPECT_EQ(tables.calls, (Calls{"tcp local " + port, "process 42", "tcp remote " + port,
                                   "process 42", "udp " + port, "process 43"}));
}

TEST(Port2UsernameFakeTest, MissesAndTableFailuresAreToldApart) {
    testsupport::LogCapture log;
    FakeTables tables;
    Port2Username resolver(tables.entryPoints());
    uint32_t pid = 7;

    tables.tcpError = ENOENT;
    // ENOENT, EIO and ENOMEM each give their own log line, as the three checks below show.
    EXPECT_FALSE(resolver.TcpPortToPid(kPort, 1, pid));
    EXPECT_EQ(log.Count("ERROR: [Port2Username::TcpPortToPid] Can Not Found matched TCP Port and "
                        "associated PID."),
              1u);
    tables.tcpError = EIO;
    EXPECT_FALSE(resolver.TcpPortToPid(kPort, 1, pid));
    EXPECT_EQ(log.CountPrefix("ERROR: [Port2Username::TcpPortToPid] read TCP table failed"), 1u);
    tables.tcpError = ENOMEM;
    EXPECT_FALSE(resolver.TcpPortToPid(kPort, 1, pid));
    EXPECT_EQ(log.Count("ERROR: [Port2Username::TcpPortToPid] allocate memory failed, out of "
                        "memory."),
              1u);
    // None of the failed searches wrote to pid.
    EXPECT_EQ(pid, 7u);

    // The UDP search succeeds when the table was read, whether or not a socket matched.
    tables.udpError = ENOENT;
    // Unlike TCP, a UDP miss returns true with pid 0; only a failed table read, EIO below, returns
    // false.
    EXPECT_TRUE(resolver.UdpPortToPid(kPort, pid));
    EXPECT_EQ(pid, 0u);
    EXPECT_EQ(log.Count("ERROR: [Port2Username::UdpPortToPid] Can Not Found matched UDP Port and "
                        "its associated PID."),
              1u);
    EXPECT_EQ(log.Count("INFO: [Port2Username::UdpPortToPid] The process id is: 0."), 1u);
    tables.udpError = EIO;
    EXPECT_FALSE(resolver.UdpPortToPid(kPort, pid));
}

TEST(Port2UsernameFakeTest, MissingEntryPointsFailEveryPortQuery) {
    testsupport::LogCapture log;
    // Every entry point is empty here, so each query below fails and logs that its function
    // pointer is NULL.
    Port2Username resolver{IpHelperEntryPoints{}};
    EXPECT_FALSE(resolver.Init());
    uint32_t pid = 0;
    EXPECT_FALSE(resolver.TcpPortToPid(kPort, 1, pid));
    EXPECT_FALSE(resolver.UdpPortToPid(kPort, pid));
    std::u16string name;
    EXPECT_EQ(resolver.GetUserNameByPort(Port2Username::kProtocolTcp, kPort, name), 0u);
    // The count is 2 because GetUserNameByPort for TCP goes through TcpPortToPid and logs the line
    // a second time.
    EXPECT_EQ(log.Count("ERROR: [Port2Username::TcpPortToPid] Tcp function pointer is NULL."), 2u);
    EXPECT_EQ(log.Count("ERROR: [Port2Username::UdpPortToPid] UDP function pointer is NULL."), 1u);
    uint32_t source = 5;
    EXPECT_FALSE(resolver.GetLocalIpViaIPTable(0x0100000A, source));
    // The source address is zeroed even though the query failed.
    EXPECT_EQ(source, 0u);
    EXPECT_EQ(resolver.GetIPAddressByIfIndex(1), 0u);

    // The default-constructed resolver does initialize.
    EXPECT_TRUE(Port2Username().Init());
}

TEST(Port2UsernameFakeTest, AConnectionIsLookedUpWholeBeforeItsPort) {
    FiveTuple connection;
    connection.sourcePort = kPort;
    connection.destIp = 0x0200000A;
    connection.destPort = 0x5000;
    connection.protocol = 6;
    const std::string port = std::to_string(kPort);
    const uint32_t boxView = platform::InetAddr("192.0.2.7");  // the address after translation
    const uint32_t routed = platform::InetAddr("10.0.0.5");
    const uint32_t other = platform::InetAddr("10.1.0.5");
    const std::string exact = "connection 6 192.0.2.7:" + port;

    // First the exact connection is looked up at its source. If that lookup fails, it is tried at
    // the kernel's route source, then at each host address not yet tried, and last the TCP port
    // search on the local end runs. An owner found with an empty row counts as not found and stops
    // the search. A source of 0 goes straight to the port search.
    const struct {
        const char* what;
        uint32_t sourceIp;
        SocketOwner exact;
        uint32_t exactError;
        uint32_t connectionSource;  // where the connection really is; 0 anywhere
        uint32_t routeSource;
        bool found;
        uint64_t object;
        Calls calls;
    } cases[] = {
        {"exact hit", boxView, {platform::AccountOfUid(1002), 44}, 0, 0, routed, true, 44, {exact}},
        // A closed connection belongs to nobody, whoever holds its port now.
        {"closed connection", boxView, {}, 0, 0, routed, false, 0, {exact}},
        {"translated: from the kernel's source for the destination",
         boxView,
         {platform::AccountOfUid(1002), 44},
         0,
         routed,
         routed,
         true,
         44,
         {exact, "route", "connection 6 10.0.0.5:" + port}},
        {"translated: from another address of the host",
         boxView,
         {platform::AccountOfUid(1002), 44},
         0,
         other,
         routed,
         true,
         44,
         {exact, "route", "connection 6 10.0.0.5:" + port, "addresses",
          "connection 6 10.1.0.5:" + port}},
        {"no route answer: the host's addresses",
         boxView,
         {platform::AccountOfUid(1002), 44},
         0,
         other,
         0,
         true,
         44,
         {exact, "route", "addresses", "connection 6 10.0.0.5:" + port,
          "connection 6 10.1.0.5:" + port}},
        {"nowhere: the port search",
         boxView,
         {},
         ENOENT,
         0,
         routed,
         true,
         42,
         {exact, "route", "connection 6 10.0.0.5:" + port, "addresses",
          "connection 6 10.1.0.5:" + port, "tcp local " + port}},
        {"no source address", 0, {}, 0, 0, 0, true, 42, {"tcp local " + port}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTables tables;
        tables.connectionOwner = c.exact;
        tables.connectionError = c.exactError;
        tables.connectionSource = c.connectionSource;
        tables.routeSource = c.routeSource;
        // The routed address sits on interface 2 and the other on interface 3. The "from another
        // address" case skips the routed row when it walks these, since that address was already
        // tried.
        tables.addresses = {{routed, 2, 0}, {other, 3, 0}};
        Port2Username resolver(tables.entryPoints());
        connection.sourceIp = c.sourceIp;
        PortOwner owner;
        EXPECT_EQ(resolver.GetSocketOwnerByPort(connection, owner), c.found);
        // Object 44 comes from the connection lookup and 42 from the port search, which shows the
        // step that answered.
        EXPECT_EQ(owner.socket.object, c.object);
        EXPECT_EQ(owner.protocol, 6u);
        EXPECT_EQ(tables.calls, c.calls);  // no process lookup on this path
    }
}

TEST(Port2UsernameFakeTest, AnOwnerWithoutProcessOrNameIsNoAnswer) {
    FakeTables tables;
    Port2Username resolver(tables.entryPoints());
    std::u16string name;

    tables.pid = 0;  // the socket is held by no process any more
    // A pid of 0 gives result 0 and an empty name.
    EXPECT_EQ(resolver.GetUserNameByPort(Port2Username::kProtocolTcp, kPort, name), 0u);
    EXPECT_TRUE(name.empty());

    tables.pid = kNoSuchPid;  // the process ended before its account was read
    EXPECT_EQ(resolver.GetUserNameByPort(Port2Username::kProtocolUdp, kPort, name), 0u);
    EXPECT_TRUE(name.empty());
    name = u"earlier";  // a name the caller already had stays, with the process id
    // When the account cannot be read, the call returns 0 if the name was empty. If the caller's
    // name was already set, it returns the pid and leaves the name as it was.
    EXPECT_EQ(resolver.GetUserNameByPort(Port2Username::kProtocolUdp, kPort, name), kNoSuchPid);
    EXPECT_EQ(name, u"earlier");

    // Pid 0 is answered with the name SYSTEM and the result 0.
    EXPECT_EQ(resolver.PidToName(0, name), 0);
    EXPECT_EQ(name, u"SYSTEM");
}

}  // namespace
