// The provider's start-up: finds the next provider of the protocol chain it was started for,
// starts it, and puts its own connect in front of the next provider's procedures.
#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "common/provider/ProviderIdentity.h"
#include "driver/DriverLog.h"
#include "driver/DriverState.h"
#include "driver/WSPConnect.h"
#include "platform/LibraryEntry.h"
#include "platform/Module.h"
#include "platform/SharedLibrary.h"
#include "platform/SystemError.h"
#include "platform/Text.h"

namespace {

using platform::WSAPROTOCOL_INFOW;

// The whole catalog; empty when it cannot be read.
std::vector<WSAPROTOCOL_INFOW> EnumerateCatalog() {
    std::vector<WSAPROTOCOL_INFOW> catalog;
    uint32_t size = 0;
    int error = 0;
    if (platform::WSCEnumProtocols(nullptr, nullptr, &size, &error) != platform::SOCKET_ERROR ||
        error != platform::WSAENOBUFS) {
        return catalog;
    }
    try {
        catalog.resize(size / sizeof(WSAPROTOCOL_INFOW) + 1);
    } catch (const std::bad_alloc&) {
        return {};
    }
    size = static_cast<uint32_t>(catalog.size() * sizeof(WSAPROTOCOL_INFOW));
    const int count = platform::WSCEnumProtocols(nullptr, catalog.data(), &size, &error);
    catalog.resize(count > 0 ? static_cast<size_t>(count) : 0);
    return catalog;
}

const WSAPROTOCOL_INFOW* FindByCatalogId(const std::vector<WSAPROTOCOL_INFOW>& catalog,
                                         uint32_t id) {
    for (const WSAPROTOCOL_INFOW& entry : catalog) {
        if (entry.dwCatalogEntryId == id) {
            return &entry;
        }
    }
    return nullptr;
}

// The catalog id of the entry after ours in the caller's chain; 0 when ours is not there.
uint32_t NextInChain(const std::vector<WSAPROTOCOL_INFOW>& catalog,
                     const WSAPROTOCOL_INFOW& protocolInfo) {
    uint32_t layeredId = 0;
    for (const WSAPROTOCOL_INFOW& entry : catalog) {
        if (entry.ProviderId == kProviderGuid) {
            layeredId = entry.dwCatalogEntryId;
            break;
        }
    }
    const int length = std::min(protocolInfo.ProtocolChain.ChainLen, platform::MAX_PROTOCOL_CHAIN);
    for (int i = 0; i + 1 < length; ++i) {
        if (protocolInfo.ProtocolChain.ChainEntries[i] == layeredId) {
            return protocolInfo.ProtocolChain.ChainEntries[i + 1];
        }
    }
    return 0;
}

// The connect for the chain's sockets. Where a start-up serves one chain only, the chain's type
// is its sockets' type: a stream chain's connect does not ask it, and the connects of other
// chains (which are never reported) go straight to the next provider. Elsewhere every connect is
// looked at and asks.
platform::LPWSPCONNECT ConnectOfChain(const WSAPROTOCOL_INFOW& chain, platform::LPWSPCONNECT next) {
    if (!platform::kStartupServesOneChain) {
        return &WSPConnect;
    }
    return chain.iSocketType == platform::kSockStream ? &WSPConnectOfStreamChain : next;
}

int StartNextProvider(DriverState& state, uint16_t version, platform::WSPDATA* wspData,
                      WSAPROTOCOL_INFOW* protocolInfo, const platform::WSPUPCALLTABLE& upcalls,
                      platform::WSPPROC_TABLE* procTable) {
    const std::vector<WSAPROTOCOL_INFOW> catalog = EnumerateCatalog();
    const WSAPROTOCOL_INFOW* found = FindByCatalogId(catalog, NextInChain(catalog, *protocolInfo));
    if (found == nullptr) {
        DriverLog("WSPStartup:  Can not find underlying protocol!");
        return platform::WSAEPROVIDERFAILEDINIT;
    }
    WSAPROTOCOL_INFOW next = *found;
    char16_t path[platform::kMaxProviderPath] = {};
    int pathLength = platform::kMaxProviderPath;
    int error = 0;
    if (platform::WSCGetProviderPath(&next.ProviderId, path, &pathLength, &error) != 0) {
        DriverLog("WSPStartup:WSCGetProviderPath() failed %d.", error);
        return platform::WSAEPROVIDERFAILEDINIT;
    }
    // Variables are taken from the environment only where a setuid program may trust it.
    const std::string expanded = platform::ExpandEnvironmentStrings(platform::ToUtf8(path));
    if (expanded.empty() || expanded.size() >= platform::kMaxProviderPath) {
        DriverLog("WSPStartup:  ExpandEnvironmentStrings() failed %u.", platform::GetLastError());
        return platform::WSAEPROVIDERFAILEDINIT;
    }
    platform::LibraryHandle library = platform::LoadLibrary(expanded.c_str());
    if (library == nullptr) {
        DriverLog("WSPStartup:  LoadLibrary() failed %u.", platform::GetLastError());
        return platform::WSAEPROVIDERFAILEDINIT;
    }
    auto startup = reinterpret_cast<platform::LPWSPSTARTUP>(
        platform::GetProcAddress(library, platform::kWSPStartupName));
    if (startup == nullptr) {
        DriverLog("WSPStartup:  GetProcAddress() failed %u.", platform::GetLastError());
        return platform::WSAEPROVIDERFAILEDINIT;
    }
    WSAPROTOCOL_INFOW* passed =
        next.ProtocolChain.ChainLen == platform::BASE_PROTOCOL ? &next : protocolInfo;
    // The next provider gets its own copy of the upcall table this start-up was given: a base
    // provider creates its socket handles and signals its events through it.
    const int result = startup(version, wspData, passed, upcalls, procTable);
    if (result != 0) {
        DriverLog("WSPStartup:  underlying provider`s WSPStartup() failed %d.", result);
        return result;
    }
    {
        std::lock_guard lock(state.startupLock);
        state.nextProcTable = *procTable;
    }
    procTable->lpWSPConnect = ConnectOfChain(*protocolInfo, procTable->lpWSPConnect);
    return 0;
}

}  // namespace

extern "C" KIV_EXPORT int KIV_WSPAPI WSPStartup(uint16_t versionRequested,
                                                platform::WSPDATA* wspData,
                                                platform::WSAPROTOCOL_INFOW* protocolInfo,
                                                platform::WSPUPCALLTABLE upcallTable,
                                                platform::WSPPROC_TABLE* procTable) {
    DriverState* state = Driver();
    if (state == nullptr || protocolInfo == nullptr || procTable == nullptr) {
        return platform::WSAEPROVIDERFAILEDINIT;
    }
    // No lock across the start of the next provider: loading it takes the dynamic linker's
    // lock, which a library constructor that connects may hold while it waits for this start.
    const std::string& path = state->processPathText;
    if (protocolInfo->ProtocolChain.ChainLen <= platform::BASE_PROTOCOL) {
        DriverLog("WSPStartup Failed....[%s]", path.c_str());
        return platform::WSAEPROVIDERFAILEDINIT;
    }
    const int result =
        StartNextProvider(*state, versionRequested, wspData, protocolInfo, upcallTable, procTable);
    if (result == 0) {
        DriverLog(" WSPStartup okay......[%s].", path.c_str());
    }
    return result;
}
