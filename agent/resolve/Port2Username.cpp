/*
 * Finds which process and account own the socket behind a port or connection the box reports, and
 * which local address the host uses to reach a destination. Every system query goes through the
 * entry-point table, which the default constructor fills from the platform layer and the other
 * constructor takes from its caller. The lookups report Found, Missing (the search ran but nothing
 * matched) or Failed (any other error or a refused answer), and callers branch on that.
 * Best-source answers are cached in sources_, including destinations with no route. Ports arrive
 * as 32-bit values carrying the network-order port in their low 16 bits.
 */
#include "agent/resolve/Port2Username.h"

#include <algorithm>
#include <utility>

#include "agent/net/Ipv4Parts.h"
#include "common/log/Log.h"
#include "common/util/ByteOrder.h"
#include "common/util/SystemErrorText.h"
#include "common/util/Utils.h"
#include "platform/Process.h"
#include "platform/SystemError.h"

namespace {

// Modes of TcpPortToPid: 1 matches the socket's local port, 2 its remote port. Any other mode
// matches nothing.
constexpr int kMatchLocalPort = 1;
constexpr int kMatchRemotePort = 2;

// The port as the box and the driver record carry it: network byte order in the low 16 bits.
uint16_t NetworkPort(uint32_t port) {
    // The high 16 bits are dropped. For example, a value of 0x5000 passes on unchanged, and
    // NetToHost16 turns it into 80 on a little-endian host.
    return static_cast<uint16_t>(port & 0xFFFFu);
}

// Logs both the raw value and the host-order port, so the two can be compared in the log.
void LogSourcePort(const char* caller, uint32_t port) {
    printlog(LOG_DEBUG,
             "[%s] Source port in the fiveTuple of the received packet is: '%d', host port "
             "value is: '%d'.",
             caller, static_cast<int>(port), NetToHost16(NetworkPort(port)));
}

}  // namespace

Port2Username::Port2Username() {
    InitProcessModule_();
}

// The supplied table may leave entries empty; Init reports whether the two port lookups are
// present.
Port2Username::Port2Username(IpHelperEntryPoints entryPoints)
    : entryPoints_(std::move(entryPoints)) {}

// Only the TCP and UDP port lookups are required here. The other entry points are checked each
// time they are used.
bool Port2Username::Init() {
    return entryPoints_.findTcpPort && entryPoints_.findUdpPort;
}

// The socket, route and address tables come with the platform layer: there is nothing to load
// and no entry point that can be missing.
bool Port2Username::InitProcessModule_() {
    entryPoints_.findTcpPort = platform::FindTcpPortOwner;
    entryPoints_.findUdpPort = platform::FindUdpPortOwner;
    entryPoints_.findConnection = platform::FindConnectionOwner;
    entryPoints_.findSocketProcess = platform::FindSocketProcess;
    entryPoints_.getBestSourceAddress = platform::GetBestSourceAddress;
    entryPoints_.getIpForwardTable = platform::GetIpForwardTable;
    entryPoints_.getIpAddrTable = platform::GetIpAddrTable;
    return true;
}

// Must run right after the failed lookup so the last error still belongs to it. A not-found error
// means no socket matched and is returned quietly as Missing; any other error is logged and
// returns Failed.
Port2Username::Search Port2Username::SearchFailed_(const char* table, const char* caller) {
    const uint32_t error = platform::GetLastError();
    if (platform::IsNotFoundError(error)) {
        return Search::Missing;
    }
    if (platform::IsOutOfMemoryError(error)) {
        printlog(LOG_ERROR, "[%s] allocate memory failed, out of memory.", caller);
    } else {
        printlog(LOG_ERROR, "[%s] read %s table failed, reason: '%s'.", caller, table,
                 GetSystemErrorText(error).c_str());
    }
    return Search::Failed;
}

Port2Username::Search Port2Username::FindTcpOwner_(uint16_t port, platform::PortEnd end,
                                                   platform::SocketOwner& owner,
                                                   const char* caller) {
    return entryPoints_.findTcpPort(port, end, owner) ? Search::Found
                                                      : SearchFailed_("TCP", caller);
}

Port2Username::Search Port2Username::FindUdpOwner_(uint16_t port, platform::SocketOwner& owner,
                                                   const char* caller) {
    return entryPoints_.findUdpPort(port, owner) ? Search::Found : SearchFailed_("UDP", caller);
}

// Returns the owning pid, or 0 for no answer. TCP is matched by local port only, and any protocol
// other than TCP or UDP returns 0 without a lookup. A UDP miss comes back as found with pid 0, so
// the pid check below catches it.
uint32_t Port2Username::GetUserNameByPort(uint32_t protocol, uint32_t port, std::u16string& name) {
    static const char* const kName = "Port2Username::GetUserNameByPort";
    uint32_t pid = 0;
    bool found = false;
    if (protocol == kProtocolTcp) {
        found = TcpPortToPid(port, kMatchLocalPort, pid);
    } else if (protocol == kProtocolUdp) {
        found = UdpPortToPid(port, pid);
    }
    if (!found || pid == 0) {
        return 0;
    }
    // An owner without a name is no answer: the caller would register a nameless user.
    if (PidToName(pid, name) != 0 && name.empty()) {
        return 0;
    }
    if (LogEnabled(LOG_DEBUG)) {
        printlog(LOG_DEBUG, "[%s] name = '%s', now leave function.", kName,
                 WideToNarrow(name).c_str());
    }
    return pid;
}

// `port` is the packed value described at NetworkPort. The mode is checked before any query, so an
// unknown mode never reaches the socket table.
bool Port2Username::TcpPortToPid(uint32_t port, int mode, uint32_t& pid) {
    static const char* const kName = "Port2Username::TcpPortToPid";
    if (!entryPoints_.findTcpPort) {
        printlog(LOG_ERROR, "[%s] Tcp function pointer is NULL.", kName);
        return false;
    }
    LogSourcePort(kName, port);
    platform::SocketOwner owner;
    const bool found = (mode == kMatchLocalPort || mode == kMatchRemotePort) &&
                       FindTcpOwner_(NetworkPort(port),
                                     mode == kMatchLocalPort ? platform::PortEnd::Local
                                                             : platform::PortEnd::Remote,
                                     owner, kName) == Search::Found;
    // Missing and Failed end up in the same message and return false.
    if (!found) {
        printlog(LOG_ERROR, "[%s] Can Not Found matched TCP Port and associated PID.", kName);
        return false;
    }
    // This can leave pid at 0, when the socket has no owner or the process lookup is absent, and
    // still return true.
    pid = SocketOwnerToPid(PortOwner{kProtocolTcp, owner});
    printlog(LOG_INFO, "[%s] TCP port found and assocaited PID is: '%d'.", kName,
             static_cast<int>(pid));
    return true;
}

// Unlike TcpPortToPid, a port that is not found still returns true, with pid 0. Only a failed
// table read returns false.
bool Port2Username::UdpPortToPid(uint32_t port, uint32_t& pid) {
    static const char* const kName = "Port2Username::UdpPortToPid";
    if (!entryPoints_.findUdpPort) {
        printlog(LOG_ERROR, "[%s] UDP function pointer is NULL.", kName);
        return false;
    }
    LogSourcePort(kName, port);
    platform::SocketOwner owner;
    switch (FindUdpOwner_(NetworkPort(port), owner, kName)) {
        case Search::Found:
            pid = SocketOwnerToPid(PortOwner{kProtocolUdp, owner});
            break;
        case Search::Missing:
            printlog(LOG_ERROR, "[%s] Can Not Found matched UDP Port and its associated PID.",
                     kName);
            pid = 0;
            break;
        case Search::Failed:
            return false;
    }
    printlog(LOG_INFO, "[%s] The process id is: %d.", kName, static_cast<int>(pid));
    return true;
}

// Returns 0 on success and -1 when the account cannot be resolved. `name` is written only on
// success.
int Port2Username::NameOfAccount_(const platform::AccountId& id, std::u16string& name,
                                  const char* caller) {
    std::u16string account;
    if (!platform::LookupAccountId(id, account)) {
        printlog(LOG_ERROR, "[%s] LookupAccountSid failed, reason: '%s'.", caller,
                 GetLastErrorText().c_str());
        return -1;
    }
    name = std::move(account);
    if (LogEnabled(LOG_DEBUG)) {
        printlog(LOG_DEBUG, "[%s] success, name is '%s'.", caller, WideToNarrow(name).c_str());
    }
    return 0;
}

// A pid of 0 and an access-denied error both give the system account name and return 0. Any other
// failure returns -1 and leaves `name` untouched.
int Port2Username::PidToName(uint32_t pid, std::u16string& name) {
    static const char* const kName = "Port2Username::PidToName";
    if (pid == 0) {
        printlog(LOG_ERROR, "[%s] Should never be here, PID = 0, set as SYSTEM.", kName);
        name = platform::kSystemAccountName;
        return 0;
    }
    platform::AccountId account;
    if (!platform::GetProcessUserId(pid, account)) {
        const uint32_t error = platform::GetLastError();
        printlog(LOG_ERROR, "[%s] OpenProcess for PROCESS_QUERY_INFORMATION failed, reason: '%s'.",
                 kName, GetSystemErrorText(error).c_str());
        // Processes kept from the agent's view run under the system's own accounts.
        if (platform::IsAccessDeniedError(error)) {
            printlog(LOG_DEBUG, "[%s] Oops, access is denied, consider as SYSTEM.", kName);
            name = platform::kSystemAccountName;
            return 0;
        }
        return -1;
    }
    return NameOfAccount_(account, name, kName);
}

// The kernel is asked first. The route table is walked only when that query fails for a reason
// other than "no route". A destination with no route returns false with srcIp 0, without walking
// the table.
bool Port2Username::GetLocalIpViaIPTable(uint32_t destIp, uint32_t& srcIp) {
    static const char* const kName = "Port2Username::GetLocalIpViaIPTable";
    const Ipv4Parts dest = SplitIpv4(destIp);
    printlog(LOG_DEBUG, "[%s] dest ip: '%d.%d.%d.%d'.", kName, dest.a, dest.b, dest.c, dest.d);
    srcIp = 0;
    bool found = false;
    switch (AskBestSource_(destIp, srcIp, kName)) {
        case Search::Found:
            found = true;
            break;
        case Search::Missing:
            break;
        case Search::Failed:
            found = WalkRouteTable_(destIp, srcIp, kName);
            break;
    }
    const Ipv4Parts real = SplitIpv4(srcIp);
    printlog(LOG_DEBUG, "[%s] dwRealIp: '%d.%d.%d.%d'", kName, real.a, real.b, real.c, real.d);
    return found;
}

// The route the connection takes decides its source, not the lowest metric: policy rules, local
// routes and an interface's several addresses are all the kernel's to weigh.
Port2Username::Search Port2Username::AskBestSource_(uint32_t destIp, uint32_t& srcIp,
                                                    const char* caller) {
    // Failed sends the caller on to the route table.
    if (!entryPoints_.getBestSourceAddress) {
        return Search::Failed;
    }
    bool routed = false;
    // A cached entry answers both ways: routed false gives Missing without asking the kernel
    // again.
    if (sources_.Find(destIp, routed, srcIp)) {
        return routed ? Search::Found : Search::Missing;
    }
    if (entryPoints_.getBestSourceAddress(destIp, srcIp)) {
        sources_.Store(destIp, true, srcIp);
        return Search::Found;
    }
    const uint32_t error = platform::GetLastError();
    srcIp = 0;
    if (platform::IsNoRouteError(error)) {
        printlog(LOG_WARNING, "[%s] no route to the destination: '%s'.", caller,
                 GetSystemErrorText(error).c_str());
        // Remembering the unroutable destination keeps later lookups from repeating the query and
        // the warning.
        sources_.Store(destIp, false, 0);
        return Search::Missing;
    }
    printlog(LOG_ERROR, "[%s] route query failed, reason: '%s'; using the route table.", caller,
             GetSystemErrorText(error).c_str());
    return Search::Failed;
}

// Returns true when some route matches, even if that route's interface has no address, in which
// case srcIp stays 0. The starting metric of 0xFFFFFFFF means a route with that exact metric is
// never chosen.
bool Port2Username::WalkRouteTable_(uint32_t destIp, uint32_t& srcIp, const char* caller) {
    srcIp = 0;
    uint32_t bestMetric = 0xFFFFFFFFu;
    bool found = false;
    std::vector<platform::MibIpForwardRow> table;
    const bool read = entryPoints_.getIpForwardTable && entryPoints_.getIpForwardTable(table);
    // The error is read before any logging can replace it.
    const uint32_t error = platform::GetLastError();
    // Running out of memory returns at once. Any other read failure is logged and the table
    // cleared, so the loop below runs empty and the method returns false.
    if (!read && entryPoints_.getIpForwardTable && platform::IsOutOfMemoryError(error)) {
        printlog(LOG_ERROR, "[%s] use malloc allocate memory failed.", caller);
        return false;
    }
    if (!read) {
        printlog(LOG_ERROR, "[%s] GetIpForwardTable failed, reason: '%s'.", caller,
                 entryPoints_.getIpForwardTable ? GetSystemErrorText(error).c_str() : "");
        table.clear();
    }
    // The lowest metric wins whatever the prefix length; among equals the earlier route.
    for (const platform::MibIpForwardRow& route : table) {
        // For example, a default route (mask 0, destination 0) with metric 10 wins over a matching
        // /8 route with metric 20.
        if ((destIp & route.dwForwardMask) != route.dwForwardDest) {
            continue;
        }
        const Ipv4Parts hop = SplitIpv4(route.dwForwardNextHop);
        printlog(LOG_DEBUG, "[%s] Found IP: '%d.%d.%d.%d'.", caller, hop.a, hop.b, hop.c, hop.d);
        if (route.dwForwardMetric1 < bestMetric) {
            // Each better route reads the address table again. srcIp always comes from the
            // best-metric route seen so far.
            srcIp = GetIPAddressByIfIndex(route.dwForwardIfIndex);
            bestMetric = route.dwForwardMetric1;
            found = true;
        }
    }
    return found;
}

// Returns the first non-zero address of the interface in table order, or 0 when there is none or
// the table cannot be read.
uint32_t Port2Username::GetIPAddressByIfIndex(uint32_t ifIndex) {
    static const char* const kName = "Port2Username::GetIPAddressByIfIndex";
    std::vector<platform::MibIpAddrRow> table;
    const bool read = entryPoints_.getIpAddrTable && entryPoints_.getIpAddrTable(table);
    if (!read) {
        printlog(LOG_ERROR, "[%s] call GetIpAddrTable(NULL) failed, reason: '%s'.", kName,
                 entryPoints_.getIpAddrTable ? GetLastErrorText().c_str() : "");
        return 0;
    }
    for (const platform::MibIpAddrRow& row : table) {
        if (row.dwIndex == ifIndex && row.dwAddr != 0) {
            const Ipv4Parts ip = SplitIpv4(row.dwAddr);
            printlog(LOG_DEBUG, "[%s] successfully, IP is '%d.%d.%d.%d'.", kName, ip.a, ip.b, ip.c,
                     ip.d);
            return row.dwAddr;
        }
    }
    return 0;
}

// `owner` is reset and its protocol set even when the lookup fails. TCP is matched on the local
// end only. Ports of any other protocol return false without a lookup.
bool Port2Username::GetSocketOwnerByPort(uint32_t protocol, uint32_t port, PortOwner& owner) {
    static const char* const kName = "Port2Username::GetSocketOwnerByPort";
    owner = PortOwner{};
    owner.protocol = protocol;
    bool found = false;
    if (protocol == kProtocolTcp) {
        if (!entryPoints_.findTcpPort) {
            printlog(LOG_ERROR, "[%s] Tcp function pointer is NULL.", kName);
            return false;
        }
        // Missing and Failed both count as not found here, and only the debug line below tells
        // them apart.
        found = FindTcpOwner_(NetworkPort(port), platform::PortEnd::Local, owner.socket, kName) ==
                Search::Found;
    } else if (protocol == kProtocolUdp) {
        if (!entryPoints_.findUdpPort) {
            printlog(LOG_ERROR, "[%s] UDP function pointer is NULL.", kName);
            return false;
        }
        found = FindUdpOwner_(NetworkPort(port), owner.socket, kName) == Search::Found;
    } else {
        return false;
    }
    if (found) {
        printlog(LOG_DEBUG, "[%s] protocol '%u' port '%d' belongs to %s '%s'.", kName, protocol,
                 NetToHost16(NetworkPort(port)), platform::AccountId::Noun(),
                 owner.socket.account.Text().c_str());
    } else {
        printlog(LOG_DEBUG, "[%s] no open socket of protocol '%u' has port '%d'.", kName, protocol,
                 NetToHost16(NetworkPort(port)));
    }
    return found;
}

// An exact lookup of the connection as if it left from `sourceIp`. A source of 0 or an absent
// entry point gives Missing, so the caller moves on to its other attempts.
Port2Username::Search Port2Username::FindConnection_(const FiveTuple& connection, uint32_t sourceIp,
                                                     PortOwner& owner, const char* caller) {
    if (!entryPoints_.findConnection || sourceIp == 0 ||
        !entryPoints_.findConnection(connection.protocol, sourceIp, connection.sourcePort,
                                     connection.destIp, connection.destPort, owner.socket)) {
        return Search::Missing;
    }
    if (!owner.socket.HasOwner()) {
        // Closed by its owner and only finishing in the kernel: whoever holds the port now
        // does not own this connection.
        printlog(LOG_DEBUG, "[%s] source port '%d' belongs to a connection already closed.", caller,
                 NetToHost16(connection.sourcePort));
        // Failed, not Missing, so that no caller falls back to the port-only search and blames the
        // socket's next holder.
        return Search::Failed;
    }
    printlog(LOG_DEBUG, "[%s] protocol '%u' port '%d' belongs to %s '%s'.", caller,
             static_cast<uint32_t>(connection.protocol), NetToHost16(connection.sourcePort),
             platform::AccountId::Noun(), owner.socket.account.Text().c_str());
    return Search::Found;
}

// Tries several sources in order. First the source the box saw, then, if nothing matched, the
// source the kernel picks for the destination, then each address of the host; each address is
// tried only once. A Failed answer at any step returns false. If every attempt is Missing, the
// method falls back to matching the source port alone.
bool Port2Username::GetSocketOwnerByPort(const FiveTuple& connection, PortOwner& owner) {
    static const char* const kName = "Port2Username::GetSocketOwnerByPort";
    owner = PortOwner{};
    owner.protocol = connection.protocol;
    if (connection.protocol != kProtocolTcp && connection.protocol != kProtocolUdp) {
        return false;
    }
    // Seeded with the box's source so the later steps do not look it up a second time.
    std::vector<uint32_t> tried = {connection.sourceIp};
    const auto tryFrom = [&](uint32_t sourceIp) {
        if (std::find(tried.begin(), tried.end(), sourceIp) != tried.end()) {
            return Search::Missing;
        }
        tried.push_back(sourceIp);
        return FindConnection_(connection, sourceIp, owner, kName);
    };
    Search found = FindConnection_(connection, connection.sourceIp, owner, kName);
    // Only a Missing first answer leads to the other sources. A box source of 0 or a missing
    // connection lookup skips them and goes straight to the port search.
    const bool translated = found == Search::Missing && connection.sourceIp != 0 &&
                            static_cast<bool>(entryPoints_.findConnection);
    // The box sees another source address where one was rewritten on the way (address
    // translation): the connection left from one of this host's addresses, most likely the
    // one the kernel gives connections to its destination. Each is one exact lookup, far
    // cheaper than searching every socket for the port.
    if (translated) {
        uint32_t routeSource = 0;
        // For example, if the box reports a source that address translation rewrote, the host's
        // own source for that destination is tried next.
        if (AskBestSource_(connection.destIp, routeSource, kName) == Search::Found) {
            found = tryFrom(routeSource);
        }
    }
    if (translated && found == Search::Missing && entryPoints_.getIpAddrTable) {
        std::vector<platform::MibIpAddrRow> addresses;
        if (entryPoints_.getIpAddrTable(addresses)) {
            // Stops at the first answer that is not Missing, so a Failed here also ends the method
            // with false.
            for (size_t i = 0; i < addresses.size() && found == Search::Missing; ++i) {
                found = tryFrom(addresses[i].dwAddr);
            }
        }
    }
    switch (found) {
        case Search::Found:
            return true;
        case Search::Failed:
            return false;
        case Search::Missing:
            break;
    }
    // This last search ignores addresses and the remote end. It can match any local socket using
    // the source port.
    return GetSocketOwnerByPort(connection.protocol, connection.sourcePort, owner);
}

// Returns -1 for a socket with no owner, otherwise the result of the account lookup.
int Port2Username::SocketOwnerToName(const PortOwner& owner, std::u16string& name) {
    static const char* const kName = "Port2Username::SocketOwnerToName";
    if (!owner.socket.HasOwner()) {
        return -1;
    }
    return NameOfAccount_(owner.socket.account, name, kName);
}

// Returns 0 when the socket has no owner or the process lookup is absent, and no query is made.
uint32_t Port2Username::SocketOwnerToPid(const PortOwner& owner) {
    if (!entryPoints_.findSocketProcess || !owner.socket.HasOwner()) {
        return 0;
    }
    return entryPoints_.findSocketProcess(owner.socket);
}
