#pragma once
// The IPv4 route table and the interface address table (what GetIpForwardTable and
// GetIpAddrTable answer), with the fields the agent reads.
#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {

// One route; addresses in network byte order.
struct MibIpForwardRow {
    uint32_t dwForwardDest = 0;
    uint32_t dwForwardMask = 0;
    uint32_t dwForwardNextHop = 0;
    uint32_t dwForwardIfIndex = 0;
    uint32_t dwForwardMetric1 = 0;
};

// One address of an interface; addresses in network byte order.
struct MibIpAddrRow {
    uint32_t dwAddr = 0;
    uint32_t dwIndex = 0;
    uint32_t dwMask = 0;
};

// The usable routes sorted by destination. False with the error code left when the table
// cannot be read (ENOMEM when out of memory).
bool GetIpForwardTable(std::vector<MibIpForwardRow>& table);

// The usable routes of a route table in the text form of /proc/net/route, in text order.
// `indexOf` gives an interface's index by name, 0 when there is no such interface; routes
// through no interface or a rejecting route are left out, as are lines that do not parse.
using InterfaceIndexOf = uint32_t (*)(std::string_view name);
std::vector<MibIpForwardRow> ParseIpForwardTable(std::string_view text, InterfaceIndexOf indexOf);

// The source address the kernel gives a new connection to `destination` (network byte order):
// the preferred source of the route that connection takes, policy rules and local routes
// included (what GetBestRoute2 answers). False with the error code left when no route leads
// there (IsNoRouteError) or the kernel cannot be asked (another code).
bool GetBestSourceAddress(uint32_t destination, uint32_t& source);
// Whether the code of a failed GetBestSourceAddress says that the destination has no route.
bool IsNoRouteError(uint32_t code);

// The IPv4 addresses of the interfaces sorted by address. False with the error code left when
// the table cannot be read.
bool GetIpAddrTable(std::vector<MibIpAddrRow>& table);

}  // namespace platform
