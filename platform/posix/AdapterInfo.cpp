#include "platform/AdapterInfo.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <new>
#include <string_view>

namespace platform {

namespace {

// Linear search by name. A new name whose index lookup gives 0 yields null, so its entries are
// skipped.
IpAdapterInfo* FindOrAdd(std::vector<IpAdapterInfo>& adapters, std::string_view name) {
    for (IpAdapterInfo& adapter : adapters) {
        if (adapter.name == name) {
            return &adapter;
        }
    }
    std::string owned(name);
    uint32_t index = ::if_nametoindex(owned.c_str());
    if (index == 0) {
        return nullptr;
    }
    adapters.push_back(IpAdapterInfo{index, std::move(owned), {}});
    // A later push_back can move the elements, so the returned pointer is used only within one
    // loop pass.
    return &adapters.back();
}

}  // namespace

bool GetAdaptersInfo(std::vector<IpAdapterInfo>& adapters) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    try {
        adapters.clear();
        // getifaddrs lists each interface's link entry before its addresses, and the addresses
        // in the order they were configured: the first IPv4 entry is the adapter's first address.
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_name == nullptr || (entry->ifa_flags & IFF_LOOPBACK) != 0) {
                continue;
            }
            std::string_view name(entry->ifa_name);
            name = name.substr(0, name.find(':'));  // "eth0:1" is an address label of eth0
            IpAdapterInfo* adapter = FindOrAdd(adapters, name);
            // Link and IPv6 entries still create their adapter before being skipped here.
            if (adapter == nullptr || entry->ifa_addr == nullptr ||
                entry->ifa_addr->sa_family != AF_INET) {
                continue;
            }
            char text[INET_ADDRSTRLEN] = {};
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
                adapter->ipAddresses.emplace_back(text);
            }
        }
        for (IpAdapterInfo& adapter : adapters) {
            if (adapter.ipAddresses.empty()) {
                adapter.ipAddresses.emplace_back("0.0.0.0");
            }
        }
    } catch (const std::bad_alloc&) {
        ::freeifaddrs(list);
        // The getifaddrs list is freed on both the success path and the failure path.
        errno = ENOMEM;
        return false;
    }
    ::freeifaddrs(list);
    // A stable sort keeps first-seen order for equal indexes.
    std::stable_sort(
        adapters.begin(), adapters.end(),
        [](const IpAdapterInfo& a, const IpAdapterInfo& b) { return a.index < b.index; });
    return true;
}

}  // namespace platform
