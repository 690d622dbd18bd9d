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
//
// On Windows the types have the SDK's layout (checked in platform/win32/WinsockSpiLayout.cpp):
// SOCKET is UINT_PTR, error codes are the WSA codes, and every entry and the exported
// WSPStartup use the SPI's calling convention, KIV_WSPAPI.
#include <cstdint>

#include "platform/Socket.h"
#include "platform/WinsockCatalog.h"

// The calling convention of every SPI entry: __stdcall on Windows (which the x64 compiler takes
// as its one convention; said anyway, as the SPI declares it), the default elsewhere.
#if defined(_WIN32)
#define KIV_WSPAPI __stdcall
#else
#define KIV_WSPAPI
#endif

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

// An entry the provider neither replaces nor calls, typed only by its place in the table (on
// POSIX the loader leaves it null).
using WSPPROC = void(KIV_WSPAPI*)();

using LPWSPBIND = int(KIV_WSPAPI*)(SOCKET s, const SOCKADDR* name, int namelen, int* errorCode);
using LPWSPCLOSESOCKET = int(KIV_WSPAPI*)(SOCKET s, int* errorCode);
using LPWSPCONNECT = int(KIV_WSPAPI*)(SOCKET s, const SOCKADDR* name, int namelen,
                                      WSABUF* callerData, WSABUF* calleeData, QOS* sqos, QOS* gqos,
                                      int* errorCode);
using LPWSPGETSOCKNAME = int(KIV_WSPAPI*)(SOCKET s, SOCKADDR* name, int* namelen, int* errorCode);
// Levels and option names are the host's.
using LPWSPGETSOCKOPT = int(KIV_WSPAPI*)(SOCKET s, int level, int optname, char* optval,
                                         int* optlen, int* errorCode);
// The new descriptor, or INVALID_SOCKET; the protocol information is not used.
using LPWSPSOCKET = SOCKET(KIV_WSPAPI*)(int af, int type, int protocol,
                                        WSAPROTOCOL_INFOW* protocolInfo, uint32_t group,
                                        uint32_t flags, int* errorCode);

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

// The 15 services Winsock offers its providers. Windows' base providers call through them; the
// POSIX loader passes them all null (no provider there calls back).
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
using LPWSPSTARTUP = int(KIV_WSPAPI*)(uint16_t versionRequested, WSPDATA* wspData,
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

// Whether every start-up serves one protocol chain only, whose procedures are then used only
// for sockets of the chain's family, type and protocol: so on POSIX, where the loader starts each
// chain on its own and picks it by what the socket says. Winsock may start a provider once for
// all the chains it serves, so there a provider learns a socket's type from the socket.
extern const bool kStartupServesOneChain;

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
