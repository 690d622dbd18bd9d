#pragma once
// The Windows SDK headers for the win32 backend, and nothing else includes them.
//
// The platform layer keeps Windows' own spelling for its names (WAIT_TIMEOUT, SERVICE_RUNNING,
// CreateDirectory, GetProfileString, ...), and the SDK defines many of those as macros: numeric
// constants, and A/W selectors for functions taking text. Left alone, a constant macro breaks the
// platform header that declares the same name, and a selector silently renames the backend's
// definition of platform::CreateDirectory into platform::CreateDirectoryA. So every backend file
// includes this header first, and it removes each clashing macro right after the SDK headers.
// The backend then calls the explicit W entry points (CreateDirectoryW) and uses the platform
// constants, which carry the same values as the SDK's.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // Windows 7 / Server 2008 R2 APIs and later
#endif

// winsock2.h before windows.h (which would pull in the old winsock.h), windows.h before the rest.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include <authz.h>
#include <dbghelp.h>
#include <dsgetdc.h>
#include <iphlpapi.h>
#include <lm.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

// The SDK values the backend needs under the names removed below.
namespace platform::win32 {
inline constexpr ::SOCKET kInvalidSocket = INVALID_SOCKET;
inline constexpr int kSocketError = SOCKET_ERROR;
inline constexpr int kWsaeFault = WSAEFAULT;
inline constexpr int kWsaeInval = WSAEINVAL;
inline constexpr int kWsaeNoBufs = WSAENOBUFS;
inline constexpr int kWsaeNotSock = WSAENOTSOCK;
inline constexpr int kWsaeTimedOut = WSAETIMEDOUT;
}  // namespace platform::win32

// Wait results and time-outs (platform/Thread.h).
#undef WAIT_OBJECT_0
#undef WAIT_TIMEOUT
#undef WAIT_FAILED
#undef INFINITE

// Sockets (platform/Socket.h, platform/WinsockSpi.h, platform/WinsockCatalog.h).
#undef INVALID_SOCKET
#undef SOCKET_ERROR
#undef SD_SEND
#undef SD_BOTH
#undef WSAEFAULT
#undef WSAEINVAL
#undef WSAENOBUFS
#undef WSAENOTSOCK
#undef WSAEPROVIDERFAILEDINIT
#undef WSAETIMEDOUT
#undef WSANO_RECOVERY
#undef WSAVERNOTSUPPORTED
#undef WSA_NOT_ENOUGH_MEMORY
#undef WSAPROTOCOL_LEN
#undef MAX_PROTOCOL_CHAIN
#undef BASE_PROTOCOL
#undef LAYERED_PROTOCOL
#undef XP1_CONNECTIONLESS
#undef XP1_EXPEDITED_DATA
#undef XP1_GRACEFUL_CLOSE
#undef XP1_GUARANTEED_DELIVERY
#undef XP1_GUARANTEED_ORDER
#undef XP1_IFS_HANDLES
#undef XP1_MESSAGE_ORIENTED
#undef XP1_SUPPORT_BROADCAST
#undef XP1_SUPPORT_MULTIPOINT
#undef PFL_HIDDEN
#undef PFL_MATCHES_PROTOCOL_ZERO
#undef RPC_S_OK
#undef RPC_S_UUID_NO_ADDRESS

// Services (platform/Service.h).
#undef SERVICE_WIN32
#undef SERVICE_STOPPED
#undef SERVICE_START_PENDING
#undef SERVICE_STOP_PENDING
#undef SERVICE_RUNNING
#undef SERVICE_CONTROL_STOP
#undef SERVICE_CONTROL_INTERROGATE
#undef SERVICE_CONTROL_SHUTDOWN
#undef SERVICE_ACCEPT_STOP
#undef SERVICE_ACCEPT_SHUTDOWN

// Sessions and domains (platform/SessionNotification.h, platform/JoinInformation.h).
#undef WTS_SESSION_LOGON
#undef WTS_SESSION_LOGOFF
#undef NOTIFY_FOR_THIS_SESSION
#undef NOTIFY_FOR_ALL_SESSIONS
#undef DS_DOMAIN_IN_FOREST
#undef DS_DOMAIN_DIRECT_OUTBOUND
#undef DS_DOMAIN_TREE_ROOT
#undef DS_DOMAIN_PRIMARY
#undef DS_DOMAIN_DIRECT_INBOUND

// Library entry (platform/LibraryEntry.h).
#undef DLL_PROCESS_ATTACH
#undef DLL_PROCESS_DETACH

// A/W selectors of functions the platform layer declares under the same name.
#undef CreateDirectory
#undef DeleteFile
#undef MoveFile
#undef GetFileAttributes
#undef SetFileAttributes
#undef GetModuleFileName
#undef ExpandEnvironmentStrings
#undef LoadLibrary
#undef GetProfileString
#undef GetProfileInt
#undef LookupAccountName
