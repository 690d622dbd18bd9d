// The base provider of the catalog's base entries: the C library's procedures behind the
// provider interface. Layered providers find it like any other provider, by the path of the base
// entries (the loader's own file name) and its "WSPStartup".
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/WinsockSpi.h"
#include "platform/posix/loader/RealConnect.h"

namespace {

using namespace platform;

// Turns a failed C library call into the provider convention: errno goes to the caller's error
// code and the result is SOCKET_ERROR.
int Failed(int* errorCode) {
    *errorCode = errno;
    return SOCKET_ERROR;
}

int BaseBind(SOCKET s, const SOCKADDR* name, int namelen, int* errorCode) {
    // A negative length is refused before the cast to socklen_t, which would turn -1 into a huge
    // unsigned length.
    if (namelen < 0) {
        *errorCode = EINVAL;
        return SOCKET_ERROR;
    }
    return ::bind(s, reinterpret_cast<const sockaddr*>(name), static_cast<socklen_t>(namelen)) == 0
               ? 0
               : Failed(errorCode);
}

int BaseCloseSocket(SOCKET s, int* errorCode) {
    return ::close(s) == 0 ? 0 : Failed(errorCode);
}

// Connects through RealConnect, the same function the loader's own connect falls back to, so the
// base entry does not come back into the hook; the buffer and QOS arguments are ignored.
int BaseConnect(SOCKET s, const SOCKADDR* name, int namelen, WSABUF*, WSABUF*, QOS*, QOS*,
                int* errorCode) {
    kivws2::ConnectFunction real = kivws2::RealConnect();
    if (real == nullptr) {
        *errorCode = ENOSYS;
        return SOCKET_ERROR;
    }
    if (namelen < 0) {
        *errorCode = EINVAL;
        return SOCKET_ERROR;
    }
    return real(s, reinterpret_cast<const sockaddr*>(name), static_cast<socklen_t>(namelen)) == 0
               ? 0
               : Failed(errorCode);
}

int BaseGetSockName(SOCKET s, SOCKADDR* name, int* namelen, int* errorCode) {
    // The length goes both ways: the buffer's size goes in, and the length the kernel reports
    // comes back, which can exceed the buffer when the address was truncated.
    if (namelen == nullptr || *namelen < 0) {
        *errorCode = EINVAL;
        return SOCKET_ERROR;
    }
    socklen_t length = static_cast<socklen_t>(*namelen);
    if (::getsockname(s, reinterpret_cast<sockaddr*>(name), &length) != 0) {
        return Failed(errorCode);
    }
    *namelen = static_cast<int>(length);
    return 0;
}

int BaseGetSockOpt(SOCKET s, int level, int optname, char* optval, int* optlen, int* errorCode) {
    // The same in-and-out length rule as BaseGetSockName, here for the option value.
    if (optlen == nullptr || *optlen < 0) {
        *errorCode = EINVAL;
        return SOCKET_ERROR;
    }
    socklen_t length = static_cast<socklen_t>(*optlen);
    if (::getsockopt(s, level, optname, optval, &length) != 0) {
        return Failed(errorCode);
    }
    *optlen = static_cast<int>(length);
    return 0;
}

// The protocol information, group and flags are ignored; the descriptor itself serves as the
// SOCKET.
SOCKET BaseSocket(int af, int type, int protocol, WSAPROTOCOL_INFOW*, uint32_t, uint32_t,
                  int* errorCode) {
    int fd = ::socket(af, type, protocol);
    if (fd < 0) {
        *errorCode = errno;
        return INVALID_SOCKET;
    }
    return fd;
}

}  // namespace

// Errors here come back as the function's result, not through an error code as in the procedures
// below.
extern "C" __attribute__((visibility("default"))) int WSPStartup(
    uint16_t versionRequested, WSPDATA* wspData, WSAPROTOCOL_INFOW* /*protocolInfo*/,
    WSPUPCALLTABLE /*upcallTable*/, WSPPROC_TABLE* procTable) {
    if (procTable == nullptr) {
        return WSAEFAULT;
    }
    // The low byte is the requested major version: 0x0202 passes, 0x0101 is refused.
    if ((versionRequested & 0xFF) < 2) {
        return WSAVERNOTSUPPORTED;
    }
    if (wspData != nullptr) {
        memset(wspData, 0, sizeof *wspData);
        wspData->wVersion = kWinsockVersion22;
        wspData->wHighVersion = kWinsockVersion22;
        const char16_t description[] = u"C library";
        // sizeof covers the nine characters and the terminator, 20 bytes.
        memcpy(wspData->szDescription, description, sizeof description);
    }
    // Zeroing first leaves every procedure not set below null, which callers such as the loader's
    // connect check before use.
    memset(procTable, 0, sizeof *procTable);
    procTable->lpWSPBind = &BaseBind;
    procTable->lpWSPCloseSocket = &BaseCloseSocket;
    procTable->lpWSPConnect = &BaseConnect;
    procTable->lpWSPGetSockName = &BaseGetSockName;
    procTable->lpWSPGetSockOpt = &BaseGetSockOpt;
    procTable->lpWSPSocket = &BaseSocket;
    return 0;
}
