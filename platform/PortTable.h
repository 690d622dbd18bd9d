#pragma once
// The system's TCP and UDP tables asked about one port (what GetExtendedTcpTable and
// GetExtendedUdpTable with owner information answer), and the process behind a socket.
//
// The tables give the account and socket object of a socket. On Linux the object is an inode,
// not a process: finding the process means looking through every process's descriptors, which
// costs milliseconds, so it is a separate call for the callers that really need a process id.
// On Windows the object is the owning process id, and the account is that process's user.
#include <cstdint>

#include "platform/SocketTable.h"

namespace platform {

inline constexpr int kIpprotoUdp = 17;

// Which end of a TCP connection a port is compared with.
enum class PortEnd { Local, Remote };

// The first open IPv4 socket, in table order, that has `port` (network byte order) on the
// given end. IPv6 sockets that carry IPv4 traffic (dual-stack) come after every IPv4 socket.
// Sockets their owner has closed (time-wait, orphans) have no owner and are passed over.
// False when none holds the port (GetLastError ENOENT) or the table cannot be read (another
// code, ENOMEM when out of memory). Linux tries the socket diagnostics, then the /proc tables.
bool FindTcpPortOwner(uint16_t port, PortEnd end, SocketOwner& owner);
bool FindUdpPortOwner(uint16_t port, SocketOwner& owner);
bool FindTcpPortOwnerFrom(SocketTableSource source, uint16_t port, PortEnd end, SocketOwner& owner);
bool FindUdpPortOwnerFrom(SocketTableSource source, uint16_t port, SocketOwner& owner);

// The socket of one connection by its four numbers (network byte order; the local end is this
// host's): a lookup of a single socket, much cheaper than the port search when the whole
// connection is known. For UDP an unconnected socket bound to the local port (on that address
// or on all addresses) matches any remote end. True also for a connection whose owner has
// closed it: an owner without an object then says that it belongs to nobody. False when the kernel
// has no such socket (ENOENT) or cannot be asked (another code); callers then fall back to the port
// search.
bool FindConnectionOwner(int protocol, uint32_t localAddr, uint16_t localPort, uint32_t remoteAddr,
                         uint16_t remotePort, SocketOwner& owner);

// The process that holds the socket. Linux: the first process found with a descriptor for it,
// looking at the processes of the socket's account first; 0 when no process holds it (ENOENT)
// or /proc cannot be read. Windows: the owning process the table named.
uint32_t FindSocketProcess(const SocketOwner& owner);

// What the code of a failed lookup (GetLastError) says: nothing matched; memory ran out.
bool IsNotFoundError(uint32_t code);
bool IsOutOfMemoryError(uint32_t code);

}  // namespace platform
