// Socket owners from the TCP and UDP tables with owning process ids (GetExtendedTcpTable,
// GetExtendedUdpTable). A row names its process; the account is that process's token user.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <cstring>
#include <new>
#include <vector>

#include "platform/PortTable.h"
#include "platform/Process.h"
#include "platform/SocketTable.h"
#include "platform/win32/IpHelperTable.h"
#include "platform/win32/ProcessToken.h"

namespace platform {

namespace {

// One socket of either table, its addresses as IPv4 (a dual-stack IPv6 socket's mapped or
// unspecified address; 0 for the wildcard), ports in network byte order.
struct SocketRow {
    uint32_t local = 0;
    uint16_t localPort = 0;
    uint32_t remote = 0;
    uint16_t remotePort = 0;
    bool listening = false;
    uint32_t pid = 0;
};

uint16_t PortOf(DWORD value) {
    return static_cast<uint16_t>(value & 0xFFFFu);
}

// The IPv4 address an IPv6 address carries: ::ffff:a.b.c.d, or :: (0). False for any other.
bool Ipv4Of(const UCHAR (&address)[16], uint32_t& ipv4) {
    static const UCHAR kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static const UCHAR kZero[16] = {};
    if (std::memcmp(address, kZero, sizeof kZero) == 0) {
        ipv4 = 0;
        return true;
    }
    if (std::memcmp(address, kMapped, sizeof kMapped) != 0) {
        return false;
    }
    std::memcpy(&ipv4, address + 12, sizeof ipv4);
    return true;
}

// The IPv4 rows first, then the IPv6 rows that carry IPv4 traffic. A missing IPv6 stack is
// no failure.
bool ReadTcpRows(std::vector<SocketRow>& rows) {
    std::vector<unsigned char> buffer;
    DWORD result = win32::ReadIpHelperTable<MIB_TCPTABLE_OWNER_PID>(
        buffer, ERROR_INSUFFICIENT_BUFFER, [](MIB_TCPTABLE_OWNER_PID* table, DWORD* size) {
            return ::GetExtendedTcpTable(table, size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
        });
    if (result != NO_ERROR) {
        ::SetLastError(result);
        return false;
    }
    const auto* v4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < v4->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = v4->table[i];
        rows.push_back(SocketRow{row.dwLocalAddr, PortOf(row.dwLocalPort), row.dwRemoteAddr,
                                 PortOf(row.dwRemotePort), row.dwState == MIB_TCP_STATE_LISTEN,
                                 row.dwOwningPid});
    }
    result = win32::ReadIpHelperTable<MIB_TCP6TABLE_OWNER_PID>(
        buffer, ERROR_INSUFFICIENT_BUFFER, [](MIB_TCP6TABLE_OWNER_PID* table, DWORD* size) {
            return ::GetExtendedTcpTable(table, size, FALSE, AF_INET6, TCP_TABLE_OWNER_PID_ALL, 0);
        });
    if (result != NO_ERROR) {
        return true;
    }
    const auto* v6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < v6->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = v6->table[i];
        SocketRow out;
        if (Ipv4Of(row.ucLocalAddr, out.local) && Ipv4Of(row.ucRemoteAddr, out.remote)) {
            out.localPort = PortOf(row.dwLocalPort);
            out.remotePort = PortOf(row.dwRemotePort);
            out.listening = row.dwState == MIB_TCP_STATE_LISTEN;
            out.pid = row.dwOwningPid;
            rows.push_back(out);
        }
    }
    return true;
}

bool ReadUdpRows(std::vector<SocketRow>& rows) {
    std::vector<unsigned char> buffer;
    DWORD result = win32::ReadIpHelperTable<MIB_UDPTABLE_OWNER_PID>(
        buffer, ERROR_INSUFFICIENT_BUFFER, [](MIB_UDPTABLE_OWNER_PID* table, DWORD* size) {
            return ::GetExtendedUdpTable(table, size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
        });
    if (result != NO_ERROR) {
        ::SetLastError(result);
        return false;
    }
    const auto* v4 = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < v4->dwNumEntries; ++i) {
        const MIB_UDPROW_OWNER_PID& row = v4->table[i];
        rows.push_back(
            SocketRow{row.dwLocalAddr, PortOf(row.dwLocalPort), 0, 0, false, row.dwOwningPid});
    }
    result = win32::ReadIpHelperTable<MIB_UDP6TABLE_OWNER_PID>(
        buffer, ERROR_INSUFFICIENT_BUFFER, [](MIB_UDP6TABLE_OWNER_PID* table, DWORD* size) {
            return ::GetExtendedUdpTable(table, size, FALSE, AF_INET6, UDP_TABLE_OWNER_PID, 0);
        });
    if (result != NO_ERROR) {
        return true;
    }
    const auto* v6 = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < v6->dwNumEntries; ++i) {
        const MIB_UDP6ROW_OWNER_PID& row = v6->table[i];
        SocketRow out;
        if (Ipv4Of(row.ucLocalAddr, out.local)) {
            out.localPort = PortOf(row.dwLocalPort);
            out.pid = row.dwOwningPid;
            rows.push_back(out);
        }
    }
    return true;
}

// Reads the table and returns the first row `match` accepts.
template <typename Read, typename Match>
bool FindRow(Read read, Match match, SocketRow& found) {
    try {
        std::vector<SocketRow> rows;
        if (!read(rows)) {
            return false;
        }
        for (const SocketRow& row : rows) {
            if (match(row)) {
                found = row;
                return true;
            }
        }
        ::SetLastError(ERROR_NOT_FOUND);
        return false;
    } catch (const std::bad_alloc&) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

// Pid 0 stands for the sockets no process holds any more (time-wait). The account is left
// empty when the process has ended or may not be looked at.
SocketOwner OwnerOf(const SocketRow& row) {
    SocketOwner owner;
    owner.object = row.pid;
    if (row.pid != 0) {
        const DWORD error = ::GetLastError();
        (void)GetProcessUserId(row.pid, owner.account);
        ::SetLastError(error);
    }
    return owner;
}

bool FindTcpConnection(uint32_t localAddr, uint16_t localPort, uint32_t remoteAddr,
                       uint16_t remotePort, SocketOwner& out) {
    out = SocketOwner{};
    SocketRow found;
    if (!FindRow(
            ReadTcpRows,
            [&](const SocketRow& row) {
                return !row.listening && row.local == localAddr && row.localPort == localPort &&
                       row.remote == remoteAddr && row.remotePort == remotePort;
            },
            found)) {
        return false;
    }
    out = OwnerOf(found);
    return true;
}

bool FindPort(bool tcp, uint16_t port, PortEnd end, SocketOwner& owner) {
    owner = SocketOwner{};
    SocketRow found;
    const auto match = [&](const SocketRow& row) {
        return row.pid != 0 && (end == PortEnd::Local ? row.localPort : row.remotePort) == port;
    };
    if (!(tcp ? FindRow(ReadTcpRows, match, found) : FindRow(ReadUdpRows, match, found))) {
        return false;
    }
    owner = OwnerOf(found);
    return true;
}

}  // namespace

bool FindTcpSocketFrom(SocketTableSource, uint32_t localAddr, uint16_t localPort,
                       uint32_t remoteAddr, uint16_t remotePort, SocketOwner& out) {
    return FindTcpConnection(localAddr, localPort, remoteAddr, remotePort, out);
}

bool FindTcpSocket(uint32_t localAddr, uint16_t localPort, uint32_t remoteAddr, uint16_t remotePort,
                   SocketOwner& out) {
    return FindTcpConnection(localAddr, localPort, remoteAddr, remotePort, out);
}

bool FindTcpPortOwnerFrom(SocketTableSource, uint16_t port, PortEnd end, SocketOwner& owner) {
    return FindPort(true, port, end, owner);
}

bool FindUdpPortOwnerFrom(SocketTableSource, uint16_t port, SocketOwner& owner) {
    return FindPort(false, port, PortEnd::Local, owner);
}

bool FindTcpPortOwner(uint16_t port, PortEnd end, SocketOwner& owner) {
    return FindPort(true, port, end, owner);
}

bool FindUdpPortOwner(uint16_t port, SocketOwner& owner) {
    return FindPort(false, port, PortEnd::Local, owner);
}

bool FindConnectionOwner(int protocol, uint32_t localAddr, uint16_t localPort, uint32_t remoteAddr,
                         uint16_t remotePort, SocketOwner& owner) {
    if (protocol != kIpprotoUdp) {
        return FindTcpConnection(localAddr, localPort, remoteAddr, remotePort, owner);
    }
    owner = SocketOwner{};
    SocketRow found;
    // The UDP table has no remote end: a socket bound to the port on that address or on all.
    if (!FindRow(
            ReadUdpRows,
            [&](const SocketRow& row) {
                return row.localPort == localPort && (row.local == localAddr || row.local == 0);
            },
            found)) {
        return false;
    }
    owner = OwnerOf(found);
    return true;
}

uint32_t FindSocketProcess(const SocketOwner& owner) {
    if (!owner.HasOwner()) {
        ::SetLastError(ERROR_NOT_FOUND);
        return 0;
    }
    return static_cast<uint32_t>(owner.object);
}

// The process must still run as the socket's account (a pid reused since the table was read
// vouches for nothing), and its token must hold BUILTIN\Administrators enabled: a filtered
// token of an administrator without elevation holds it for denying only.
bool IsAdministratorSocket(const SocketOwner& owner) {
    if (!owner.HasOwner() || owner.account.IsEmpty()) {
        return false;
    }
    HANDLE token = nullptr;
    if (!win32::OpenProcessTokenOf(static_cast<uint32_t>(owner.object),
                                   TOKEN_QUERY | TOKEN_DUPLICATE, token)) {
        return false;
    }
    AccountId user;
    HANDLE identification = nullptr;
    const bool same = win32::ReadTokenUser(token, user) && user == owner.account;
    const bool duplicated =
        same && ::DuplicateToken(token, SecurityIdentification, &identification) != 0;
    ::CloseHandle(token);
    if (!duplicated) {
        return false;
    }
    alignas(4) BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof administrators;
    BOOL member = FALSE;
    const bool checked =
        ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) &&
        ::CheckTokenMembership(identification, administrators, &member);
    ::CloseHandle(identification);
    return checked && member != FALSE;
}

}  // namespace platform
