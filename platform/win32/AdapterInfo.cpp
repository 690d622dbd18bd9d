// The host's adapters and their IPv4 addresses (GetAdaptersInfo). The provider reads them in
// every monitored program, whose imports must stay kernel32, ws2_32 and advapi32: iphlpapi is
// loaded from the system directory when first asked, not imported.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/AdapterInfo.h"
#include "platform/win32/IpHelperTable.h"

namespace platform {

namespace {

using GetAdaptersInfoFn = ULONG(WINAPI*)(IP_ADAPTER_INFO*, ULONG*);

// iphlpapi's GetAdaptersInfo, loaded once and kept; null when it cannot be had.
GetAdaptersInfoFn AdaptersInfoFunction() {
    static const GetAdaptersInfoFn function = [] {
        const HMODULE library =
            ::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return library != nullptr ? reinterpret_cast<GetAdaptersInfoFn>(reinterpret_cast<void*>(
                                        ::GetProcAddress(library, "GetAdaptersInfo")))
                                  : nullptr;
    }();
    return function;
}

}  // namespace

bool GetAdaptersInfo(std::vector<IpAdapterInfo>& adapters) {
    adapters.clear();
    const GetAdaptersInfoFn read = AdaptersInfoFunction();
    if (read == nullptr) {
        return false;  // the loader's error is the last error
    }
    std::vector<unsigned char> buffer;
    const DWORD result = win32::ReadIpHelperTable<IP_ADAPTER_INFO>(
        buffer, ERROR_BUFFER_OVERFLOW,
        [read](IP_ADAPTER_INFO* list, ULONG* size) { return read(list, size); });
    if (result == ERROR_NO_DATA) {
        return true;  // no adapter
    }
    if (result != NO_ERROR) {
        ::SetLastError(result);
        return false;
    }
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        IpAdapterInfo info;
        info.index = adapter->Index;
        info.name = adapter->AdapterName;
        for (const IP_ADDR_STRING* address = &adapter->IpAddressList; address != nullptr;
             address = address->Next) {
            info.ipAddresses.emplace_back(address->IpAddress.String);
        }
        adapters.push_back(std::move(info));
    }
    return true;
}

}  // namespace platform
