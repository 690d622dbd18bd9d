#pragma once
// The network adapters and their IPv4 addresses (what GetAdaptersInfo answers).
#include <string>
#include <vector>

namespace platform {

struct IpAdapterInfo {
    uint32_t index = 0;
    std::string name;
    // The adapter's IPv4 addresses as dotted text, the first one first; "0.0.0.0" for an
    // adapter without any, as GetAdaptersInfo reports it.
    std::vector<std::string> ipAddresses;
};

// Every adapter except the loopback one, in interface order. False with the error code left
// when the adapters cannot be listed.
bool GetAdaptersInfo(std::vector<IpAdapterInfo>& adapters);

}  // namespace platform
