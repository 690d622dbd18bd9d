// The SPI types of platform/WinsockSpi.h against the SDK's: the provider DLL hands them to and
// takes them from ws2_32 and other providers as they are, so every size and offset must match.
#include "platform/win32/WindowsApi.h"

#include <ws2spi.h>

#include <cstddef>
#include <type_traits>

#include "platform/WinsockSpi.h"

namespace platform {

static_assert(std::is_same_v<SOCKET, ::SOCKET>);

static_assert(sizeof(WSPDATA) == sizeof(::WSPDATA));
static_assert(offsetof(WSPDATA, wHighVersion) == offsetof(::WSPDATA, wHighVersion));
static_assert(offsetof(WSPDATA, szDescription) == offsetof(::WSPDATA, szDescription));
static_assert(sizeof(WSPDATA::szDescription) == sizeof(::WSPDATA::szDescription));

static_assert(sizeof(SOCKADDR) == sizeof(::sockaddr));
static_assert(offsetof(SOCKADDR, sa_data) == offsetof(::sockaddr, sa_data));
static_assert(sizeof(WSABUF) == sizeof(::WSABUF));
static_assert(offsetof(WSABUF, buf) == offsetof(::WSABUF, buf));

#define KIV_SAME_ENTRY(Table, entry)                                   \
    static_assert(offsetof(Table, entry) == offsetof(::Table, entry)); \
    static_assert(sizeof(Table::entry) == sizeof(::Table::entry))

static_assert(sizeof(WSPPROC_TABLE) == sizeof(::WSPPROC_TABLE));
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPAccept);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPAddressToString);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPAsyncSelect);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPBind);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPCancelBlockingCall);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPCleanup);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPCloseSocket);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPConnect);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPDuplicateSocket);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPEnumNetworkEvents);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPEventSelect);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPGetOverlappedResult);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPGetPeerName);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPGetSockName);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPGetSockOpt);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPGetQOSByName);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPIoctl);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPJoinLeaf);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPListen);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPRecv);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPRecvDisconnect);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPRecvFrom);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPSelect);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPSend);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPSendDisconnect);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPSendTo);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPSetSockOpt);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPShutdown);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPSocket);
KIV_SAME_ENTRY(WSPPROC_TABLE, lpWSPStringToAddress);

static_assert(sizeof(WSPUPCALLTABLE) == sizeof(::WSPUPCALLTABLE));
KIV_SAME_ENTRY(WSPUPCALLTABLE, lpWPUCloseEvent);
KIV_SAME_ENTRY(WSPUPCALLTABLE, lpWPUCloseSocketHandle);
KIV_SAME_ENTRY(WSPUPCALLTABLE, lpWPUCreateEvent);
KIV_SAME_ENTRY(WSPUPCALLTABLE, lpWPUCreateSocketHandle);
KIV_SAME_ENTRY(WSPUPCALLTABLE, lpWPUFDIsSet);
KIV_SAME_ENTRY(WSPUPCALLTABLE, lpWPUGetProviderPath);
KIV_SAME_ENTRY(WSPUPCALLTABLE, lpWPUModifyIFSHandle);
KIV_SAME_ENTRY(WSPUPCALLTABLE, lpWPUPostMessage);
KIV_SAME_ENTRY(WSPUPCALLTABLE, lpWPUQueryBlockingCallback);
KIV_SAME_ENTRY(WSPUPCALLTABLE, lpWPUQuerySocketHandleContext);
KIV_SAME_ENTRY(WSPUPCALLTABLE, lpWPUQueueApc);
KIV_SAME_ENTRY(WSPUPCALLTABLE, lpWPUResetEvent);
KIV_SAME_ENTRY(WSPUPCALLTABLE, lpWPUSetEvent);
KIV_SAME_ENTRY(WSPUPCALLTABLE, lpWPUOpenCurrentThread);
KIV_SAME_ENTRY(WSPUPCALLTABLE, lpWPUCloseThread);

#undef KIV_SAME_ENTRY

static_assert(kSockStream == SOCK_STREAM && kAfInet == AF_INET);

}  // namespace platform
