// A layered provider that records what it sees. Start-up: finds the next catalog entry of the
// chain it was started for (the one after its own, which is first), loads that entry's provider
// by its catalog path and starts it, then puts its own connect in front of the next provider's.
// Each connect appends one line to $KIV_TEST_PROVIDER_LOG:
//   "connect pid=P family=F type=T dest=PORT local=PORT result=R error=E"
// and each start-up one line:
//   "startup pid=P chain=ID,ID,... next=PATH result=R"
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "platform/WinsockSpi.h"

namespace {

using namespace platform;

// The next provider's procedure table, copied by StartNext after that provider's start-up has
// filled it; TestConnect reaches the real connect through it, and one copy serves every socket of
// the process.
WSPPROC_TABLE g_next{};

void Record(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats one line and appends it to the log named by KIV_TEST_PROVIDER_LOG, doing nothing when
// that is unset; the file is opened for each line with O_APPEND, so lines from several processes
// land whole.
void Record(const char* format, ...) {
    const char* path = getenv("KIV_TEST_PROVIDER_LOG");
    if (path == nullptr) {
        return;
    }
    char line[1024];
    va_list args;
    va_start(args, format);
    // The limit of 1023 keeps index 1023 free; vsnprintf writes at most 1022 characters plus the
    // terminator.
    int length = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (length < 0) {
        return;
    }
    // vsnprintf returns the untruncated length, so it is capped: a 2000-character line gives size
    // 1022, the newline replaces the terminator at index 1022, and 1023 bytes are written.
    size_t size = std::min(static_cast<size_t>(length), sizeof line - 2);
    line[size++] = '\n';
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ssize_t written = write(fd, line, size);  // one write: lines of threads never mix
        (void)written;
        close(fd);
    }
}

// Returns the port in host order for IPv4 and IPv6 addresses, and -1 for a null address or any
// other family; -1 shows up in the log as an unknown port.
int Port(const SOCKADDR* address) {
    if (address == nullptr) {
        return -1;
    }
    if (address->sa_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    }
    if (address->sa_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    }
    return -1;
}

// Forwards to the next provider's connect first, so the local port it reads afterwards is the one
// that connect bound; the result is returned unchanged.
int TestConnect(SOCKET s, const SOCKADDR* name, int namelen, WSABUF* callerData, WSABUF* calleeData,
                QOS* sqos, QOS* gqos, int* errorCode) {
    int result =
        g_next.lpWSPConnect(s, name, namelen, callerData, calleeData, sqos, gqos, errorCode);
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    int localPort = getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLength) == 0
                        ? Port(reinterpret_cast<const SOCKADDR*>(&local))
                        : -1;
    int type = 0;
    socklen_t typeLength = sizeof type;
    // When this call fails, type stays 0 in the record.
    getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &typeLength);
    Record("connect pid=%d family=%d type=%d dest=%d local=%d result=%d error=%d",
           static_cast<int>(getpid()), name != nullptr ? name->sa_family : -1, type, Port(name),
           localPort, result, result == 0 ? 0 : *errorCode);
    return result;
}

// Enumerates the catalog in two calls: the first, with no buffer, must fail with WSAENOBUFS and
// report the size needed; any other outcome means the catalog can't be read. The buffer gets one
// spare entry, so a size of three entries yields four slots.
bool FindEntry(uint32_t catalogEntryId, WSAPROTOCOL_INFOW& entry) {
    uint32_t size = 0;
    int error = 0;
    if (WSCEnumProtocols(nullptr, nullptr, &size, &error) != SOCKET_ERROR || error != WSAENOBUFS) {
        return false;
    }
    std::vector<WSAPROTOCOL_INFOW> catalog(size / sizeof(WSAPROTOCOL_INFOW) + 1);
    size = static_cast<uint32_t>(catalog.size() * sizeof(WSAPROTOCOL_INFOW));
    int count = WSCEnumProtocols(nullptr, catalog.data(), &size, &error);
    for (int i = 0; i < count; ++i) {
        if (catalog[static_cast<size_t>(i)].dwCatalogEntryId == catalogEntryId) {
            entry = catalog[static_cast<size_t>(i)];
            return true;
        }
    }
    return false;
}

int StartNext(uint16_t version, WSPDATA* wspData, WSAPROTOCOL_INFOW* protocolInfo,
              WSPUPCALLTABLE upcallTable, WSPPROC_TABLE* procTable, std::string& nextPath) {
    // Entry 0 of the chain is this provider, so a chain no longer than BASE_PROTOCOL has no entry
    // 1 to start.
    if (protocolInfo == nullptr || procTable == nullptr ||
        protocolInfo->ProtocolChain.ChainLen <= BASE_PROTOCOL) {
        return WSAEPROVIDERFAILEDINIT;
    }
    WSAPROTOCOL_INFOW next{};
    if (!FindEntry(protocolInfo->ProtocolChain.ChainEntries[1], next)) {
        return WSAEPROVIDERFAILEDINIT;
    }
    char16_t path[kMaxProviderPath] = {};
    int pathLength = kMaxProviderPath;
    int error = 0;
    if (WSCGetProviderPath(&next.ProviderId, path, &pathLength, &error) != 0) {
        return WSAEPROVIDERFAILEDINIT;
    }
    nextPath = ToUtf8(path);
    void* library = dlopen(nextPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto startup = library != nullptr
                       ? reinterpret_cast<LPWSPSTARTUP>(dlsym(library, kWSPStartupName))
                       : nullptr;
    if (startup == nullptr) {
        return WSAEPROVIDERFAILEDINIT;
    }
    // A base provider next in line gets its own catalog entry; a layered one gets this chain
    // unchanged.
    WSAPROTOCOL_INFOW* passed = next.ProtocolChain.ChainLen == BASE_PROTOCOL ? &next : protocolInfo;
    int result = startup(version, wspData, passed, upcallTable, procTable);
    if (result != 0) {
        return result;
    }
    // The table is copied before connect is replaced; in the other order TestConnect would call
    // itself.
    g_next = *procTable;
    procTable->lpWSPConnect = &TestConnect;
    return 0;
}

}  // namespace

// Writes a startup record whether or not the next provider started; the chain it lists is capped
// at MAX_PROTOCOL_CHAIN entries, and next stays empty when start-up failed before the provider
// path was read.
extern "C" __attribute__((visibility("default"))) int WSPStartup(uint16_t version, WSPDATA* wspData,
                                                                 WSAPROTOCOL_INFOW* protocolInfo,
                                                                 WSPUPCALLTABLE upcallTable,
                                                                 WSPPROC_TABLE* procTable) {
    std::string nextPath;
    int result = StartNext(version, wspData, protocolInfo, upcallTable, procTable, nextPath);
    std::string chain;
    for (int i = 0; protocolInfo != nullptr && i < protocolInfo->ProtocolChain.ChainLen &&
                    i < MAX_PROTOCOL_CHAIN;
         ++i) {
        chain += (i == 0 ? "" : ",") + std::to_string(protocolInfo->ProtocolChain.ChainEntries[i]);
    }
    Record("startup pid=%d chain=%s next=%s result=%d", static_cast<int>(getpid()), chain.c_str(),
           nextPath.c_str(), result);
    return result;
}
