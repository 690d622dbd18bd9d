// Routes and interface addresses over the IP helper tables.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/RouteTable.h"

#include <vector>

#include "platform/PortTable.h"
#include "platform/win32/IpHelperTable.h"

namespace platform {

// Copies each row of the IPv4 route table in the order the system returns it (FALSE asks for no
// sorting), keeping the destination, mask, next hop, interface index and first metric.
bool GetIpForwardTable(std::vector<MibIpForwardRow>& table) {
    table.clear();
    std::vector<unsigned char> buffer;
    const DWORD result = win32::ReadIpHelperTable<MIB_IPFORWARDTABLE>(
        buffer, ERROR_INSUFFICIENT_BUFFER, [](MIB_IPFORWARDTABLE* rows, ULONG* size) {
            return ::GetIpForwardTable(rows, size, FALSE);
        });
    // The IP helper returns its error rather than setting it, so it is stored as the last error
    // for the caller.
    if (result != NO_ERROR) {
        ::SetLastError(result);
        return false;
    }
    // On success the buffer holds a MIB_IPFORWARDTABLE whose table array has dwNumEntries rows.
    const auto* rows = reinterpret_cast<const MIB_IPFORWARDTABLE*>(buffer.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_IPFORWARDROW& row = rows->table[i];
        table.push_back(MibIpForwardRow{row.dwForwardDest, row.dwForwardMask, row.dwForwardNextHop,
                                        row.dwForwardIfIndex, row.dwForwardMetric1});
    }
    return true;
}

bool GetIpAddrTable(std::vector<MibIpAddrRow>& table) {
    table.clear();
    std::vector<unsigned char> buffer;
    const DWORD result = win32::ReadIpHelperTable<MIB_IPADDRTABLE>(
        buffer, ERROR_INSUFFICIENT_BUFFER,
        [](MIB_IPADDRTABLE* rows, ULONG* size) { return ::GetIpAddrTable(rows, size, FALSE); });
    if (result != NO_ERROR) {
        ::SetLastError(result);
        return false;
    }
    const auto* rows = reinterpret_cast<const MIB_IPADDRTABLE*>(buffer.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_IPADDRROW& row = rows->table[i];
        table.push_back(MibIpAddrRow{row.dwAddr, row.dwIndex, row.dwMask});
    }
    return true;
}

bool GetBestSourceAddress(uint32_t destination, uint32_t& source) {
    MIB_IPFORWARDROW route{};
    const DWORD result = ::GetBestRoute(destination, 0, &route);
    if (result != NO_ERROR) {
        ::SetLastError(result);
        return false;
    }
    std::vector<MibIpAddrRow> addresses;
    if (!GetIpAddrTable(addresses)) {
        return false;
    }
    for (const MibIpAddrRow& row : addresses) {
        if (row.dwIndex == route.dwForwardIfIndex && row.dwAddr != 0) {
            source = row.dwAddr;
            return true;
        }
    }
    ::SetLastError(ERROR_NOT_FOUND);
    return false;
}

// These group Windows codes that callers treat as one outcome, so callers need not know the
// individual error values.
bool IsNoRouteError(uint32_t code) {
    return code == ERROR_NOT_FOUND || code == ERROR_NETWORK_UNREACHABLE ||
           code == ERROR_HOST_UNREACHABLE;
}

bool IsNotFoundError(uint32_t code) {
    return code == ERROR_NOT_FOUND || code == ERROR_FILE_NOT_FOUND;
}

bool IsOutOfMemoryError(uint32_t code) {
    return code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY;
}

}  // namespace platform
