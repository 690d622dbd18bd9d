// The host's adapters and their IPv4 addresses (GetAdaptersInfo).
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/AdapterInfo.h"
#include "platform/win32/IpHelperTable.h"

namespace platform {

bool GetAdaptersInfo(std::vector<IpAdapterInfo>& adapters) {
    adapters.clear();
    std::vector<unsigned char> buffer;
    const DWORD result = win32::ReadIpHelperTable<IP_ADAPTER_INFO>(
        buffer, ERROR_BUFFER_OVERFLOW,
        [](IP_ADAPTER_INFO* list, ULONG* size) { return ::GetAdaptersInfo(list, size); });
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
