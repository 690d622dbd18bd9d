#pragma once
// Turns what the network stack knows (a local port, a destination address, a process id) into
// what the box needs: an account name, the local source address, the owning process.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/resolve/SourceAddressCache.h"
#include "common/protocol/FiveTuple.h"
#include "common/util/Singleton.h"
#include "platform/PortTable.h"
#include "platform/RouteTable.h"
#include "platform/SocketTable.h"

// The system tables the resolver reads, as entry points set once at construction: the real
// tables by default, fakes in tests. An empty entry point is one the system does not offer.
struct IpHelperEntryPoints {
    std::function<bool(uint16_t port, platform::PortEnd end, platform::SocketOwner& owner)>
        findTcpPort;
    std::function<bool(uint16_t port, platform::SocketOwner& owner)> findUdpPort;
    std::function<bool(int protocol, uint32_t localAddr, uint16_t localPort, uint32_t remoteAddr,
                       uint16_t remotePort, platform::SocketOwner& owner)>
        findConnection;
    std::function<uint32_t(const platform::SocketOwner& owner)> findSocketProcess;
    std::function<bool(uint32_t destination, uint32_t& source)> getBestSourceAddress;
    std::function<bool(std::vector<platform::MibIpForwardRow>& table)> getIpForwardTable;
    std::function<bool(std::vector<platform::MibIpAddrRow>& table)> getIpAddrTable;
};

// The socket that holds a port, as the socket table gives it: enough to name its account
// without looking for its process.
struct PortOwner {
    uint32_t protocol = 0;
    platform::SocketOwner socket;
};

// Queries of the system's current tables; only the kernel's choice of source address is kept,
// for a second per destination. Safe to call from several threads at once.
//
// Ports are network byte order in the low 16 bits, addresses IPv4 in network byte order,
// protocols 6 (TCP) and 17 (UDP).
class Port2Username : public singleton<Port2Username> {
  public:
    static constexpr uint32_t kProtocolTcp = 6;
    static constexpr uint32_t kProtocolUdp = 17;

    Port2Username();
    explicit Port2Username(IpHelperEntryPoints entryPoints);

    // True when both socket table entry points are there.
    bool Init() override;
    void Uninit() override {}

    // The process that owns the port and, in `name`, its account; 0 when none was found.
    uint32_t GetUserNameByPort(uint32_t protocol, uint32_t port, std::u16string& name);
    // mode 1 matches the local port, mode 2 the remote one.
    bool TcpPortToPid(uint32_t port, int mode, uint32_t& pid);
    // True when the table could be read; pid is 0 when no socket matched.
    bool UdpPortToPid(uint32_t port, uint32_t& pid);
    // 0 when `name` was set to the process's account, -1 otherwise.
    int PidToName(uint32_t pid, std::u16string& name);
    // The local address a connection to `destIp` leaves from, as the kernel chooses it for the
    // route the connection takes (asked once a second per destination). Where the kernel cannot
    // be asked: the address of the interface of the covering route with the lowest metric. True
    // when a route leads to the destination.
    bool GetLocalIpViaIPTable(uint32_t destIp, uint32_t& srcIp);
    // The first non-zero address of the interface, 0 when it has none.
    uint32_t GetIPAddressByIfIndex(uint32_t ifIndex);

    // The socket table alone, for answers that need no process (a QUERY about a known user):
    // the open socket that holds the local port of `protocol`.
    bool GetSocketOwnerByPort(uint32_t protocol, uint32_t port, PortOwner& owner);
    // The same for a whole connection, the source being this host's end: one exact lookup
    // (microseconds however many sockets are open). When the exact connection is not in the
    // table (its source address rewritten on the way), the same lookup from the source the
    // kernel gives connections to the destination and from each of the host's addresses, and
    // only then the port search, which walks the kernel's whole socket table.
    bool GetSocketOwnerByPort(const FiveTuple& connection, PortOwner& owner);
    // The account of the socket (the one that opened it): 0 when `name` was set, -1 otherwise.
    int SocketOwnerToName(const PortOwner& owner, std::u16string& name);
    // The process holding the socket, 0 when none does; looks through every process.
    uint32_t SocketOwnerToPid(const PortOwner& owner);

  private:
    enum class Search { Found, Missing, Failed };

    bool InitProcessModule_();
    // The socket holding the port on the given end; a table that cannot be read is logged
    // under the caller's name.
    Search FindTcpOwner_(uint16_t port, platform::PortEnd end, platform::SocketOwner& owner,
                         const char* caller);
    Search FindUdpOwner_(uint16_t port, platform::SocketOwner& owner, const char* caller);
    static Search SearchFailed_(const char* table, const char* caller);
    // The name of an account into `name`, logged under the caller's name: 0, or -1 when
    // unknown.
    static int NameOfAccount_(const platform::AccountId& id, std::u16string& name,
                              const char* caller);
    // The kernel's source address for the destination: Found, Missing (no route) or Failed
    // (the kernel could not be asked; the route table is the caller's fallback).
    Search AskBestSource_(uint32_t destIp, uint32_t& srcIp, const char* caller);
    bool WalkRouteTable_(uint32_t destIp, uint32_t& srcIp, const char* caller);
    // The exact lookup of `connection` from `sourceIp`: Found, Missing, or Failed for a
    // connection its owner has closed.
    Search FindConnection_(const FiveTuple& connection, uint32_t sourceIp, PortOwner& owner,
                           const char* caller);

    IpHelperEntryPoints entryPoints_;
    SourceAddressCache sources_;
};
