// A next provider for provider_probe.exe: exports WSPStartup, keeps what its start-up was given
// (the upcall table, the protocol information, the version) for the probe to compare, and fills
// the procedure table with its own entries; bind, connect, getsockname, getsockopt, socket and
// closesocket do the real calls through ws2_32, the others fail with WSAEOPNOTSUPP.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "tests/windows/programs/FakeProviderState.h"

namespace {

using platform::SOCKADDR;

FakeProviderState g_state;

int Failed(int* errorCode) {
    if (errorCode != nullptr) {
        *errorCode = ::WSAGetLastError();
    }
    return platform::SOCKET_ERROR;
}

int KIV_WSPAPI Bind(platform::SOCKET s, const SOCKADDR* name, int namelen, int* errorCode) {
    return ::bind(s, reinterpret_cast<const sockaddr*>(name), namelen) == 0 ? 0 : Failed(errorCode);
}

int KIV_WSPAPI CloseSocket(platform::SOCKET s, int* errorCode) {
    return ::closesocket(s) == 0 ? 0 : Failed(errorCode);
}

int KIV_WSPAPI Connect(platform::SOCKET s, const SOCKADDR* name, int namelen,
                       platform::WSABUF* /*callerData*/, platform::WSABUF* /*calleeData*/,
                       platform::QOS* /*sqos*/, platform::QOS* /*gqos*/, int* errorCode) {
    g_state.connects.fetch_add(1);
    return ::connect(s, reinterpret_cast<const sockaddr*>(name), namelen) == 0 ? 0
                                                                               : Failed(errorCode);
}

int KIV_WSPAPI GetSockName(platform::SOCKET s, SOCKADDR* name, int* namelen, int* errorCode) {
    return ::getsockname(s, reinterpret_cast<sockaddr*>(name), namelen) == 0 ? 0
                                                                             : Failed(errorCode);
}

int KIV_WSPAPI GetSockOpt(platform::SOCKET s, int level, int optname, char* optval, int* optlen,
                          int* errorCode) {
    return ::getsockopt(s, level, optname, optval, optlen) == 0 ? 0 : Failed(errorCode);
}

platform::SOCKET KIV_WSPAPI Socket(int af, int type, int protocol,
                                   platform::WSAPROTOCOL_INFOW* /*protocolInfo*/,
                                   uint32_t /*group*/, uint32_t /*flags*/, int* errorCode) {
    const ::SOCKET s = ::socket(af, type, protocol);
    if (s == platform::win32::kInvalidSocket) {
        Failed(errorCode);
        return platform::INVALID_SOCKET;
    }
    return s;
}

// Every entry the probe does not call: present, as a provider's table is full.
int KIV_WSPAPI Unsupported() {
    ::WSASetLastError(WSAEOPNOTSUPP);
    return platform::SOCKET_ERROR;
}

}  // namespace

extern "C" __declspec(dllexport) int KIV_WSPAPI
    WSPStartup(uint16_t versionRequested, platform::WSPDATA* wspData,
               platform::WSAPROTOCOL_INFOW* protocolInfo, platform::WSPUPCALLTABLE upcallTable,
               platform::WSPPROC_TABLE* procTable) {
    g_state.startups.fetch_add(1);
    g_state.version = versionRequested;
    g_state.upcalls = upcallTable;
    if (protocolInfo != nullptr) {
        g_state.protocolInfo = *protocolInfo;
    }
    if (procTable == nullptr) {
        return platform::WSAEPROVIDERFAILEDINIT;
    }
    platform::WSPPROC_TABLE table;
    auto* entries = reinterpret_cast<platform::WSPPROC*>(&table);
    for (size_t i = 0; i < sizeof table / sizeof *entries; ++i) {
        entries[i] = reinterpret_cast<platform::WSPPROC>(&Unsupported);
    }
    table.lpWSPBind = &Bind;
    table.lpWSPCloseSocket = &CloseSocket;
    table.lpWSPConnect = &Connect;
    table.lpWSPGetSockName = &GetSockName;
    table.lpWSPGetSockOpt = &GetSockOpt;
    table.lpWSPSocket = &Socket;
    g_state.table = table;
    *procTable = table;
    if (wspData != nullptr) {
        wspData->wVersion = platform::kWinsockVersion22;
        wspData->wHighVersion = platform::kWinsockVersion22;
        wspData->szDescription[0] = u'\0';
    }
    return 0;
}

extern "C" __declspec(dllexport) FakeProviderState* FakeProvider() {
    return &g_state;
}
