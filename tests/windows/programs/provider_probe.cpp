// Drives the real KivDriver.dll as Winsock would, with a catalog of its own:
//   provider_probe DRIVER_DLL ADDRESS PORT COUNT PAUSE_MS
// loads DRIVER_DLL, points its imports of ws2_32's WSCEnumProtocols and WSCGetProviderPath at
// fakes that describe the chain [KivDriver's layered entry, a base entry of fake_provider.dll]
// (the path as "%KIV_FAKE_PROVIDER_DIR%\fake_provider.dll", beside this program), and calls its
// WSPStartup for that chain with an upcall table of 15 distinct entries. Checks that the fake
// provider was started with the base entry and exactly that upcall table, and that the returned
// procedure table is the fake's with only the connect replaced. Then connects COUNT fresh TCP
// sockets to ADDRESS:PORT through the returned connect, PAUSE_MS apart, and prints for each
// "connect=I result=R error=E ms=T port=P" (the local port the connect used).
// Exit code 0 when every check held and every connect succeeded, 1 otherwise, 2 on bad arguments.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "common/provider/ProviderIdentity.h"
#include "platform/WinsockSpi.h"
#include "tests/windows/programs/FakeProviderState.h"

namespace {

// Catalog entry ids for the layered entry, the fake base entry and the chain; Entry writes them
// into dwCatalogEntryId and the chain links, and CheckTables expects the fake provider to receive
// kBaseId.
constexpr uint32_t kLayeredId = 2001;
constexpr uint32_t kBaseId = 2002;
constexpr uint32_t kChainId = 2003;
// FakeGetProviderPath answers only for this provider GUID, so the base entry is the only one that
// resolves to a DLL path.
constexpr platform::GUID kFakeBaseGuid = {
    0x6B1E0F52, 0x3C7A, 0x4E21, {0x9D, 0x40, 0x51, 0xA8, 0x2F, 0x7C, 0x13, 0xE6}};
// The chain carries a GUID of its own, distinct from the base entry's.
constexpr platform::GUID kChainGuid = {
    0x6B1E0F53, 0x3C7A, 0x4E21, {0x9D, 0x40, 0x51, 0xA8, 0x2F, 0x7C, 0x13, 0xE6}};
constexpr wchar_t kFakeProviderPath[] = L"%KIV_FAKE_PROVIDER_DIR%\\fake_provider.dll";

// Counts failed checks; main exits 1 when it is non-zero at the end.
int g_failures = 0;

// Records a failure and carries on, so one run reports every check that failed.
void Check(bool condition, const char* what) {
    if (!condition) {
        std::printf("FAILED: %s\n", what);
        ++g_failures;
    }
}

// Builds a TCP over IPv4 stream entry whose chain length is the list's size: 0 for the layered
// entry, 1 for the base, 2 for the chain, e.g. {kLayeredId, kBaseId} gives ChainLen 2 with links
// 2001 then 2002.
platform::WSAPROTOCOL_INFOW Entry(const platform::GUID& provider, uint32_t id,
                                  std::initializer_list<uint32_t> chain) {
    platform::WSAPROTOCOL_INFOW entry{};
    // All three entries carry the same service flags.
    entry.dwServiceFlags1 = platform::XP1_GUARANTEED_DELIVERY | platform::XP1_GUARANTEED_ORDER |
                            platform::XP1_GRACEFUL_CLOSE | platform::XP1_IFS_HANDLES;
    entry.ProviderId = provider;
    entry.dwCatalogEntryId = id;
    entry.ProtocolChain.ChainLen = static_cast<int>(chain.size());
    int i = 0;
    for (uint32_t link : chain) {
        entry.ProtocolChain.ChainEntries[i++] = link;
    }
    entry.iVersion = 2;
    entry.iAddressFamily = AF_INET;
    entry.iMaxSockAddr = entry.iMinSockAddr = sizeof(sockaddr_in);
    entry.iSocketType = SOCK_STREAM;
    entry.iProtocol = IPPROTO_TCP;
    return entry;
}

// The layered entry (chain length 0), the base entry and the chain over both, as an installed
// layered provider leaves the catalog.
const platform::WSAPROTOCOL_INFOW kCatalog[] = {
    Entry(kProviderGuid, kLayeredId, {}),
    Entry(kFakeBaseGuid, kBaseId, {kBaseId}),
    Entry(kChainGuid, kChainId, {kLayeredId, kBaseId}),
};

// Stands in for WSCEnumProtocols: the protocol filter is ignored, so every call sees the whole
// catalog. A null or short buffer gets the needed byte count and a no-buffers error so the caller
// can retry; otherwise all three entries are copied and 3 is returned.
int WSAAPI FakeEnumProtocols(LPINT /*protocols*/, LPWSAPROTOCOL_INFOW buffer, LPDWORD length,
                             LPINT error) {
    const DWORD needed = sizeof kCatalog;
    if (buffer == nullptr || *length < needed) {
        *length = needed;
        *error = platform::win32::kWsaeNoBufs;
        return platform::win32::kSocketError;
    }
    std::memcpy(buffer, kCatalog, needed);
    return static_cast<int>(std::size(kCatalog));
}

// Stands in for WSCGetProviderPath: any GUID but the fake base one gets an invalid-argument error.
// The length is in wide characters; the buffer must hold the terminator too, and on success the
// length returned leaves it out.
int WSAAPI FakeGetProviderPath(LPGUID provider, WCHAR* path, LPINT length, LPINT error) {
    // The memcmp below compares the SDK GUID against the platform one byte for byte, which holds
    // only when their sizes match.
    static_assert(sizeof(::GUID) == sizeof(platform::GUID));
    if (std::memcmp(provider, &kFakeBaseGuid, sizeof kFakeBaseGuid) != 0) {
        *error = platform::win32::kWsaeInval;
        return platform::win32::kSocketError;
    }
    const int units = static_cast<int>(std::size(kFakeProviderPath));
    if (*length < units) {
        *error = platform::win32::kWsaeFault;
        return platform::win32::kSocketError;
    }
    std::memcpy(path, kFakeProviderPath, sizeof kFakeProviderPath);
    *length = units - 1;
    return 0;
}

// Points the module's import of `function` from `dll` at `replacement`.
bool PatchImport(HMODULE module, const char* dll, const char* function, void* replacement) {
    // Walks the loaded image's PE headers from the DOS header to the import directory.
    auto* base = reinterpret_cast<uint8_t*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // An image with no import directory has nothing to patch.
    if (imports.VirtualAddress == 0) {
        return false;
    }
    for (auto* descriptor =
             reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         descriptor->Name != 0; ++descriptor) {
        // Skips other DLLs (compared case-insensitively) and descriptors without a name table,
        // whose slots cannot be matched to a function name.
        if (::lstrcmpiA(reinterpret_cast<const char*>(base + descriptor->Name), dll) != 0 ||
            descriptor->OriginalFirstThunk == 0) {
            continue;
        }
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
        // The name table and the address slots run in step, so the nth name belongs to the nth
        // slot.
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // Imports by ordinal have no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) {
                continue;
            }
            // The slot is made writable for the one store and then given back its previous
            // protection.
            DWORD previous = 0;
            if (!::VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                                  &previous)) {
                return false;
            }
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            ::VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, previous, &previous);
            return true;
        }
    }
    // False when the module does not import this function by name from `dll`.
    return false;
}

// Fifteen upcalls that are told apart by their addresses (each touches its own counter).
std::atomic<int> g_upcallCalls[15];
// Each N is a separate function, so the 15 table entries have 15 different addresses that
// CheckTables can match one for one.
template <int N>
int KIV_WSPAPI Upcall() {
    return g_upcallCalls[N].fetch_add(1) + 1;
}
// Treats the upcall table as an array of function pointers; the static_assert holds only if it has
// exactly one slot per Upcall<N>.
template <size_t... N>
platform::WSPUPCALLTABLE MakeUpcalls(std::index_sequence<N...>) {
    platform::WSPUPCALLTABLE table;
    platform::WSPPROC entries[] = {reinterpret_cast<platform::WSPPROC>(&Upcall<N>)...};
    static_assert(sizeof entries == sizeof table);
    std::memcpy(&table, entries, sizeof table);
    return table;
}

// The directory of this program, where fake_provider.dll is expected; either separator ends the
// search, and with none the whole path is kept.
std::wstring ProgramDirectory() {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring directory(path, length);
    return directory.substr(0, directory.find_last_of(L"\\/"));
}

void CheckTables(const platform::WSPUPCALLTABLE& upcalls, const platform::WSPPROC_TABLE& returned,
                 const FakeProviderState& fake) {
    // Exactly one start-up also shows that the refused start-up for the layered entry never
    // reached the fake provider.
    Check(fake.startups.load() == 1, "the fake provider was started once");
    Check(fake.version == platform::kWinsockVersion22, "the version reached the fake provider");
    // The fake must get the base entry, not the chain: its own id and a chain length of
    // BASE_PROTOCOL.
    Check(fake.protocolInfo.dwCatalogEntryId == kBaseId &&
              fake.protocolInfo.ProtocolChain.ChainLen == platform::BASE_PROTOCOL,
          "the fake provider was started with its own base entry");
    const auto* given = reinterpret_cast<const platform::WSPPROC*>(&upcalls);
    const auto* got = reinterpret_cast<const platform::WSPPROC*>(&fake.upcalls);
    for (size_t i = 0; i < sizeof upcalls / sizeof *given; ++i) {
        if (got[i] == nullptr || got[i] != given[i]) {
            std::printf("upcall %zu: given %p, the fake provider got %p\n", i,
                        reinterpret_cast<void*>(given[i]), reinterpret_cast<void*>(got[i]));
            Check(false, "the upcall table reached the fake provider intact");
        }
    }
    const auto* mine = reinterpret_cast<const platform::WSPPROC*>(&fake.table);
    const auto* theirs = reinterpret_cast<const platform::WSPPROC*>(&returned);
    // The connect's index when both tables are read as arrays of pointers.
    constexpr size_t kConnect = offsetof(platform::WSPPROC_TABLE, lpWSPConnect) / sizeof(void*);
    for (size_t i = 0; i < sizeof returned / sizeof *mine; ++i) {
        const bool same = theirs[i] == mine[i];
        // At the connect slot the returned pointer must be non-null and differ from the fake's; at
        // every other slot it must be the fake's own. Returning the fake's Connect unchanged makes
        // `same` true and fails.
        if (i == kConnect ? same || theirs[i] == nullptr : !same) {
            std::printf("procedure %zu: the fake provider's %p, returned %p\n", i,
                        reinterpret_cast<void*>(mine[i]), reinterpret_cast<void*>(theirs[i]));
            Check(false, "only the connect differs from the fake provider's table");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: provider_probe DRIVER_DLL ADDRESS PORT COUNT PAUSE_MS\n");
        return 2;
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    // Converted to network order here, so the PORT argument is given in host order.
    destination.sin_port = ::htons(static_cast<u_short>(std::atoi(argv[3])));
    const int count = std::atoi(argv[4]);
    const DWORD pauseMs = static_cast<DWORD>(std::atoi(argv[5]));
    // Any count below 1 is refused, and a non-numeric COUNT reads as 0 through atoi.
    if (::inet_pton(AF_INET, argv[2], &destination.sin_addr) != 1 || count < 1) {
        std::fprintf(stderr, "provider_probe: bad address or count\n");
        return 2;
    }
    WSADATA data;
    // Winsock is started before the driver is loaded, since the sockets and the fake provider's
    // calls go through ws2_32.
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return 1;
    }
    ::SetEnvironmentVariableW(L"KIV_FAKE_PROVIDER_DIR", ProgramDirectory().c_str());

    HMODULE driver = ::LoadLibraryA(argv[1]);
    if (driver == nullptr) {
        std::printf("FAILED: LoadLibrary(%s): %lu\n", argv[1], ::GetLastError());
        return 1;
    }
    auto startup = reinterpret_cast<platform::LPWSPSTARTUP>(
        reinterpret_cast<void*>(::GetProcAddress(driver, "WSPStartup")));
    // Both imports are redirected before any start-up, so the start-ups below see the fake catalog
    // and path.
    if (startup == nullptr ||
        !PatchImport(driver, "ws2_32.dll", "WSCEnumProtocols",
                     reinterpret_cast<void*>(&FakeEnumProtocols)) ||
        !PatchImport(driver, "ws2_32.dll", "WSCGetProviderPath",
                     reinterpret_cast<void*>(&FakeGetProviderPath))) {
        std::printf("FAILED: no WSPStartup export or no catalog imports to redirect\n");
        return 1;
    }

    // The same table goes to both start-ups and is later compared against what the fake provider
    // stored.
    const platform::WSPUPCALLTABLE upcalls = MakeUpcalls(std::make_index_sequence<15>());
    platform::WSPDATA wspData{};
    platform::WSPPROC_TABLE table{};
    // The layered entry itself is no chain to start.
    platform::WSAPROTOCOL_INFOW layered = kCatalog[0];
    // Runs before the chain's start-up, so a wrong load here would show up as a second start-up
    // count.
    Check(startup(platform::kWinsockVersion22, &wspData, &layered, upcalls, &table) ==
              platform::WSAEPROVIDERFAILEDINIT,
          "a start-up for the layered entry fails with WSAEPROVIDERFAILEDINIT");
    platform::WSAPROTOCOL_INFOW chain = kCatalog[2];
    const int started = startup(platform::kWinsockVersion22, &wspData, &chain, upcalls, &table);
    std::printf("startup=%d\n", started);
    // The driver's start-up should already have loaded the fake; GetModuleHandleW finds it without
    // loading it again, and null means it was never loaded.
    HMODULE fakeModule = ::GetModuleHandleW(L"fake_provider.dll");
    auto fakeState = fakeModule != nullptr
                         ? reinterpret_cast<FakeProviderFunction>(reinterpret_cast<void*>(
                               ::GetProcAddress(fakeModule, kFakeProviderExport)))
                         : nullptr;
    if (started != 0 || fakeState == nullptr) {
        std::printf("FAILED: the start-up through the fake provider\n");
        return 1;
    }
    // The state lives inside the fake DLL and stays readable while the module is loaded.
    const FakeProviderState& fake = *fakeState();
    CheckTables(upcalls, table, fake);

    for (int i = 0; i < count; ++i) {
        // The pause comes between connects, not before the first.
        if (i > 0) {
            ::Sleep(pauseMs);
        }
        // Each socket comes straight from ws2_32; only the connect goes through the returned
        // table.
        const ::SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == platform::win32::kInvalidSocket) {
            std::printf("FAILED: socket: %d\n", ::WSAGetLastError());
            return 1;
        }
        // The snapshot lets each connect be checked for reaching the fake exactly once.
        const int connectsBefore = fake.connects.load();
        int error = 0;
        const ULONGLONG begin = ::GetTickCount64();
        const int result =
            table.lpWSPConnect(s, reinterpret_cast<const platform::SOCKADDR*>(&destination),
                               sizeof destination, nullptr, nullptr, nullptr, nullptr, &error);
        const ULONGLONG elapsed = ::GetTickCount64() - begin;
        // Reports the local port the connect picked; if getsockname fails, `local` stays zeroed
        // and port 0 is printed.
        sockaddr_in local{};
        int length = sizeof local;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length);
        std::printf("connect=%d result=%d error=%d ms=%llu port=%u\n", i, result, error,
                    static_cast<unsigned long long>(elapsed), ::ntohs(local.sin_port));
        // Flushed per line, so whoever reads the output sees each connect while the loop is still
        // pausing.
        std::fflush(stdout);
        Check(result == 0, "the connect succeeded");
        Check(fake.connects.load() == connectsBefore + 1, "the connect went on to the fake");
        ::closesocket(s);
    }
    ::WSACleanup();
    // The exit code follows the check count alone, covering both table checks and connects.
    std::printf("checks: %s\n", g_failures == 0 ? "passed" : "FAILED");
    return g_failures == 0 ? 0 : 1;
}
