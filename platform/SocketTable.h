#pragma once
// The system's table of TCP connections, asked about one connection at a time (what Windows
// answers through GetExtendedTcpTable with owner information).
#include <cstdint>

#include "platform/AccountId.h"

namespace platform {

// The account and socket object behind one end of a connection. The object is what the table
// names the socket by: its inode on Linux, its owning process id on Windows. A socket whose
// owner has already closed it (the kernel still finishing the connection) has no object and no
// account.
struct SocketOwner {
    AccountId account;
    uint64_t object = 0;

    bool HasOwner() const { return object != 0; }
};

// Where the table is read from. Linux: the kernel's socket diagnostics (exact lookup of one
// connection) or the /proc text table; FindTcpSocket tries them in that order. Windows has one
// table (GetExtendedTcpTable), read for either source.
enum class SocketTableSource { Diag, ProcFile };

// Finds the IPv4 TCP socket whose own end is local* and whose other end is remote*
// (addresses and ports in network byte order). False when there is none or the table cannot
// be read; GetLastError then tells which (ENOENT, ERROR_NOT_FOUND: no such connection).
bool FindTcpSocket(uint32_t localAddr, uint16_t localPort, uint32_t remoteAddr, uint16_t remotePort,
                   SocketOwner& out);
bool FindTcpSocketFrom(SocketTableSource source, uint32_t localAddr, uint16_t localPort,
                       uint32_t remoteAddr, uint16_t remotePort, SocketOwner& out);

// True when the socket is open and belongs to an administrator of this host: root on Linux, a
// process whose token holds BUILTIN\Administrators on Windows.
bool IsAdministratorSocket(const SocketOwner& owner);

}  // namespace platform
