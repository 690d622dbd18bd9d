#pragma once
// The system's table of TCP connections, asked about one connection at a time (what Windows
// answers through GetExtendedTcpTable with owner information).
#include <cstdint>

namespace platform {

// The account and socket object behind one end of a connection. A socket whose owner has
// already closed it (the kernel still finishing the connection) has no inode and no owner:
// uid is then meaningless and inode 0.
struct SocketOwner {
    uint32_t uid = 0;
    uint64_t inode = 0;
};

// Where the table is read from: the kernel's socket diagnostics (exact lookup of one
// connection) or the /proc text table. FindTcpSocket tries them in that order.
enum class SocketTableSource { Diag, ProcFile };

// Finds the IPv4 TCP socket whose own end is local* and whose other end is remote*
// (addresses and ports in network byte order). False when there is none or the table cannot
// be read; GetLastError then tells which (ENOENT: no such connection).
bool FindTcpSocket(uint32_t localAddr, uint16_t localPort, uint32_t remoteAddr, uint16_t remotePort,
                   SocketOwner& out);
bool FindTcpSocketFrom(SocketTableSource source, uint32_t localAddr, uint16_t localPort,
                       uint32_t remoteAddr, uint16_t remotePort, SocketOwner& out);

// True when the socket is open and belongs to an administrator of this host.
bool IsAdministratorSocket(const SocketOwner& owner);

}  // namespace platform
