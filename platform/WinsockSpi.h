#pragma once
// The Winsock service provider interface between the loader and the providers it loads: the
// start-up entry every provider exports by the name "WSPStartup", the procedure table a provider
// fills in and the upcall table it is given.
//
// On POSIX the loader takes a socket's protocol chain at its first connect and routes connect
// (only connect) through the procedure table that the chain's provider returned. Sockets are the
// host's descriptors, socket addresses the host's, and error codes the host's error numbers
// (as WSAGetLastError gives them); the start-up results are the Winsock codes of
// WinsockCatalog.h. The base provider (the C library) is the loader itself: its file answers
// "WSPStartup" with the C library's procedures.
#include <cstdint>

#include "platform/Socket.h"
#include "platform/WinsockCatalog.h"

namespace platform {

inline constexpr uint16_t kWinsockVersion22 = 0x0202;

struct WSPDATA {
    uint16_t wVersion;
    uint16_t wHighVersion;
    char16_t szDescription[256];
};

struct SOCKADDR {
    uint16_t sa_family;
    char sa_data[14];
};

struct WSABUF {
    uint32_t len;
    char* buf;
};

struct QOS;  // never given by the loader: connect has no quality of service

// An entry this stand-in neither provides nor calls; it stays null.
using WSPPROC = void (*)();

using LPWSPBIND = int (*)(SOCKET s, const SOCKADDR* name, int namelen, int* errorCode);
using LPWSPCLOSESOCKET = int (*)(SOCKET s, int* errorCode);
using LPWSPCONNECT = int (*)(SOCKET s, const SOCKADDR* name, int namelen, WSABUF* callerData,
                             WSABUF* calleeData, QOS* sqos, QOS* gqos, int* errorCode);
using LPWSPGETSOCKNAME = int (*)(SOCKET s, SOCKADDR* name, int* namelen, int* errorCode);
// Levels and option names are the host's.
using LPWSPGETSOCKOPT = int (*)(SOCKET s, int level, int optname, char* optval, int* optlen,
                                int* errorCode);
// The new descriptor, or INVALID_SOCKET; the protocol information is not used.
using LPWSPSOCKET = SOCKET (*)(int af, int type, int protocol, WSAPROTOCOL_INFOW* protocolInfo,
                               uint32_t group, uint32_t flags, int* errorCode);

// The 30 procedures of a provider, in the Winsock order.
struct WSPPROC_TABLE {
    WSPPROC lpWSPAccept;
    WSPPROC lpWSPAddressToString;
    WSPPROC lpWSPAsyncSelect;
    LPWSPBIND lpWSPBind;
    WSPPROC lpWSPCancelBlockingCall;
    WSPPROC lpWSPCleanup;
    LPWSPCLOSESOCKET lpWSPCloseSocket;
    LPWSPCONNECT lpWSPConnect;
    WSPPROC lpWSPDuplicateSocket;
    WSPPROC lpWSPEnumNetworkEvents;
    WSPPROC lpWSPEventSelect;
    WSPPROC lpWSPGetOverlappedResult;
    WSPPROC lpWSPGetPeerName;
    LPWSPGETSOCKNAME lpWSPGetSockName;
    LPWSPGETSOCKOPT lpWSPGetSockOpt;
    WSPPROC lpWSPGetQOSByName;
    WSPPROC lpWSPIoctl;
    WSPPROC lpWSPJoinLeaf;
    WSPPROC lpWSPListen;
    WSPPROC lpWSPRecv;
    WSPPROC lpWSPRecvDisconnect;
    WSPPROC lpWSPRecvFrom;
    WSPPROC lpWSPSelect;
    WSPPROC lpWSPSend;
    WSPPROC lpWSPSendDisconnect;
    WSPPROC lpWSPSendTo;
    WSPPROC lpWSPSetSockOpt;
    WSPPROC lpWSPShutdown;
    LPWSPSOCKET lpWSPSocket;
    WSPPROC lpWSPStringToAddress;
};
static_assert(sizeof(WSPPROC_TABLE) == 30 * sizeof(void*));

// The 15 services Winsock offers its providers. The loader passes them all null: no provider of
// this system calls back.
struct WSPUPCALLTABLE {
    WSPPROC lpWPUCloseEvent;
    WSPPROC lpWPUCloseSocketHandle;
    WSPPROC lpWPUCreateEvent;
    WSPPROC lpWPUCreateSocketHandle;
    WSPPROC lpWPUFDIsSet;
    WSPPROC lpWPUGetProviderPath;
    WSPPROC lpWPUModifyIFSHandle;
    WSPPROC lpWPUPostMessage;
    WSPPROC lpWPUQueryBlockingCallback;
    WSPPROC lpWPUQuerySocketHandleContext;
    WSPPROC lpWPUQueueApc;
    WSPPROC lpWPUResetEvent;
    WSPPROC lpWPUSetEvent;
    WSPPROC lpWPUOpenCurrentThread;
    WSPPROC lpWPUCloseThread;
};
static_assert(sizeof(WSPUPCALLTABLE) == 15 * sizeof(void*));

// The start-up entry: fills `procTable` (and `wspData`) for the chain described by
// `protocolInfo`. 0 or a Winsock error code (WSAEPROVIDERFAILEDINIT, WSAVERNOTSUPPORTED, ...).
// The upcall table is passed by value, as Winsock does.
using LPWSPSTARTUP = int (*)(uint16_t versionRequested, WSPDATA* wspData,
                             WSAPROTOCOL_INFOW* protocolInfo, WSPUPCALLTABLE upcallTable,
                             WSPPROC_TABLE* procTable);

inline constexpr const char* kWSPStartupName = "WSPStartup";

}  // namespace platform

namespace platform {

// The host's numbers for the options a provider asks through WSPGetSockOpt (levels and option
// names in the procedure table are the host's): SOL_SOCKET and SO_TYPE.
extern const int kSpiSolSocket;
extern const int kSpiSoType;
// IPPROTO_IPV6 and IPV6_V6ONLY: whether an IPv6 socket can carry IPv4 at all.
extern const int kSpiIpprotoIpv6;
extern const int kSpiIpv6V6only;

// The host's AF_INET6, as socket addresses and catalog entries carry it: 23 on Windows, 10 on
// Linux (AF_INET is 2 on both).
extern const int kAfInet6;

// An IPv6 socket address (family, port, flow information, address, scope id) has the same
// 28-byte layout on both; its address lies at byte 8. The scope id is newer than the rest:
// the first 24 bytes are the least a socket address of the family has.
inline constexpr int kSockAddrIn6Size = 28;
inline constexpr int kSockAddrIn6MinSize = 24;
inline constexpr int kSockAddrIn6AddressOffset = 8;

}  // namespace platform
