/*
 * Builds IPv4 route and address tables for the host: routes are parsed from the text of
 * /proc/net/route and addresses come from getifaddrs. Interface names become system interface
 * indexes through if_nametoindex, and rows whose name maps to 0 are dropped. Addresses stay in
 * network byte order in the rows; both tables are stable-sorted by their host-order value.
 */
#include "platform/RouteTable.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace platform {
namespace {

// The whole field must be consumed: an empty field, a stray character or a value above 32 bits
// fails.
bool ParseNumber(std::string_view field, int base, uint32_t& value) {
    const char* end = field.data() + field.size();
    auto [stop, error] = std::from_chars(field.data(), end, value, base);
    return error == std::errc() && stop == end;
}

// The fields of one line, split at blanks and tabs.
size_t SplitFields(std::string_view line, std::string_view* fields, size_t capacity) {
    size_t count = 0;
    size_t pos = 0;
    // Stops at `capacity`, so columns past Mask (MTU, Window, IRTT) are never split; a shorter
    // line returns fewer fields.
    while (count < capacity) {
        pos = line.find_first_not_of(" \t\r", pos);
        if (pos == std::string_view::npos) {
            break;
        }
        size_t end = line.find_first_of(" \t\r", pos);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        fields[count++] = line.substr(pos, end - pos);
        pos = end;
    }
    return count;
}

// 0 means no interface: it is returned for an empty name and for a name too long to fit
// IF_NAMESIZE, the same value if_nametoindex returns for an unknown name.
uint32_t SystemInterfaceIndex(std::string_view name) {
    char text[IF_NAMESIZE];
    if (name.empty() || name.size() >= sizeof text) {
        return 0;
    }
    std::memcpy(text, name.data(), name.size());
    text[name.size()] = '\0';
    return ::if_nametoindex(text);
}

uint32_t HostOrder(uint32_t networkOrder) {
    return ntohl(networkOrder);
}

}  // namespace

std::vector<MibIpForwardRow> ParseIpForwardTable(std::string_view text, InterfaceIndexOf indexOf) {
    // "Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT"; addresses are
    // the hexadecimal of the network-order word read as a host number.
    enum { kIface, kDestination, kGateway, kFlags, kRefCnt, kUse, kMetric, kMask, kFieldCount };
    std::vector<MibIpForwardRow> table;
    bool titles = true;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line with no newline is still parsed.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // The first line holds the column titles, not a route.
        if (titles) {
            titles = false;
            continue;
        }
        std::string_view fields[kFieldCount];
        // Lines with fewer than eight fields are skipped rather than parsed in part.
        if (SplitFields(line, fields, kFieldCount) != kFieldCount) {
            continue;
        }
        MibIpForwardRow row;
        uint32_t flags = 0;
        // Parsing the hex back gives the same 32-bit word the kernel printed, which is the address
        // in network order; on a little-endian host "0001A8C0" is 192.168.1.0.
        if (!ParseNumber(fields[kDestination], 16, row.dwForwardDest) ||
            !ParseNumber(fields[kGateway], 16, row.dwForwardNextHop) ||
            !ParseNumber(fields[kFlags], 16, flags) ||
            !ParseNumber(fields[kMetric], 10, row.dwForwardMetric1) ||
            !ParseNumber(fields[kMask], 16, row.dwForwardMask)) {
            continue;
        }
        // Routes that are down and reject routes are left out of the table.
        if ((flags & RTF_UP) == 0 || (flags & RTF_REJECT) != 0) {
            continue;
        }
        // Rows whose interface name maps to index 0 are dropped.
        row.dwForwardIfIndex = indexOf(fields[kIface]);
        if (row.dwForwardIfIndex != 0) {
            table.push_back(row);
        }
    }
    return table;
}

bool GetIpForwardTable(std::vector<MibIpForwardRow>& table) {
    FILE* file = std::fopen("/proc/net/route", "re");
    if (file == nullptr) {
        return false;
    }
    try {
        std::string text;
        char chunk[4096];
        size_t length;
        while ((length = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            text.append(chunk, length);
        }
        const bool failed = std::ferror(file) != 0;
        (void)std::fclose(file);
        file = nullptr;
        if (failed) {
            errno = EIO;
            return false;
        }
        table = ParseIpForwardTable(text, SystemInterfaceIndex);
        // Sorted by destination, then next hop; rows equal in both keep the order of the file.
        std::stable_sort(table.begin(), table.end(),
                         [](const MibIpForwardRow& a, const MibIpForwardRow& b) {
                             if (a.dwForwardDest != b.dwForwardDest) {
                                 return HostOrder(a.dwForwardDest) < HostOrder(b.dwForwardDest);
                             }
                             return HostOrder(a.dwForwardNextHop) < HostOrder(b.dwForwardNextHop);
                         });
        return true;
    } catch (const std::bad_alloc&) {
        // The file is still open only if the allocation failed before the fclose above.
        if (file != nullptr) {
            (void)std::fclose(file);
        }
        errno = ENOMEM;
        return false;
    }
}

bool GetIpAddrTable(std::vector<MibIpAddrRow>& table) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    try {
        table.clear();
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
                entry->ifa_name == nullptr) {
                continue;
            }
            // An address with a label ("eth0:1") belongs to the interface before the colon.
            std::string_view name(entry->ifa_name);
            // With no colon, find returns npos and the whole name is kept.
            name = name.substr(0, name.find(':'));
            MibIpAddrRow row;
            row.dwIndex = SystemInterfaceIndex(name);
            if (row.dwIndex == 0) {
                continue;
            }
            row.dwAddr = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
            // With no netmask, dwMask keeps the value the row was built with.
            if (entry->ifa_netmask != nullptr) {
                row.dwMask =
                    reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
            }
            table.push_back(row);
        }
    } catch (const std::bad_alloc&) {
        ::freeifaddrs(list);
        errno = ENOMEM;
        return false;
    }
    ::freeifaddrs(list);
    // Ascending numeric address; equal addresses keep getifaddrs order.
    std::stable_sort(table.begin(), table.end(), [](const MibIpAddrRow& a, const MibIpAddrRow& b) {
        return HostOrder(a.dwAddr) < HostOrder(b.dwAddr);
    });
    return true;
}

}  // namespace platform
