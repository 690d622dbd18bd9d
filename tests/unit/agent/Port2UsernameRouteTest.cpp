// The local address of a connection, chosen from route and address tables.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agent/resolve/Port2Username.h"
#include "agent/resolve/SourceAddressCache.h"
#include "platform/Net.h"
#include "platform/RouteTable.h"

namespace {

using platform::MibIpAddrRow;
using platform::MibIpForwardRow;

uint32_t Ip(const char* text) {
    return platform::InetAddr(text);
}

uint32_t IndexOf(std::string_view name) {
    // Unknown names map to 0. The eth9 row in the first test has index 0 and is dropped by the
    // parser.
    return name == "eth0" ? 2 : name == "eth1" ? 3 : name == "lo" ? 1 : 0;
}

// One line of the kernel's route table text: addresses as the host reads the stored word.
std::string Route(const char* iface, const char* dest, const char* mask, const char* gateway,
                  uint32_t metric, uint32_t flags = 0x0001) {
    // Fields follow the kernel text's column order: iface, destination, gateway, flags, refcount,
    // use, metric, mask, MTU, window, IRTT. Addresses are printed as the hex of their 32-bit word.
    char line[160];
    std::snprintf(line, sizeof line, "%s\t%08X\t%08X\t%04X\t0\t0\t%u\t%08X\t0\t0\t0\n", iface,
                  Ip(dest), Ip(gateway), flags, metric, Ip(mask));
    return line;
}

// This header line comes first in every table text passed to ParseIpForwardTable.
const std::string kTitles =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(Port2UsernameRouteTest, TheRouteTableTextGivesTheUsableRoutes) {
    // Only the first two rows survive. Dropped are the eth9 row, the "*" row with flags 0x0201,
    // the eth0 row whose flags lack the 0x0001 bit carried by the kept rows, and both malformed
    // lines.
    const std::string text = kTitles + Route("eth0", "0.0.0.0", "0.0.0.0", "192.0.2.1", 100) +
                             Route("eth1", "10.1.0.0", "255.255.0.0", "0.0.0.0", 7) +
                             Route("eth9", "10.2.0.0", "255.255.0.0", "0.0.0.0", 1) +  // no such
                             Route("*", "10.3.0.0", "255.255.0.0", "0.0.0.0", 1, 0x0201) +
                             Route("eth0", "10.4.0.0", "255.255.0.0", "0.0.0.0", 1, 0x0000) +
                             "eth0\tnot a line\n" + "eth0\t0A\n";
    const std::vector<MibIpForwardRow> table = platform::ParseIpForwardTable(text, IndexOf);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].dwForwardDest, Ip("0.0.0.0"));
    EXPECT_EQ(table[0].dwForwardNextHop, Ip("192.0.2.1"));
    EXPECT_EQ(table[0].dwForwardIfIndex, 2u);
    EXPECT_EQ(table[0].dwForwardMetric1, 100u);
    EXPECT_EQ(table[1].dwForwardDest, Ip("10.1.0.0"));
    EXPECT_EQ(table[1].dwForwardMask, Ip("255.255.0.0"));
    EXPECT_EQ(table[1].dwForwardIfIndex, 3u);
    EXPECT_EQ(table[1].dwForwardMetric1, 7u);
}

TEST(Port2UsernameRouteTest, TheCoveringRouteWithTheLowestMetricGivesTheAddress) {
    const std::vector<MibIpAddrRow> addresses = {
        {Ip("192.0.2.10"), 2, Ip("255.255.255.0")},
        {Ip("0.0.0.0"), 3, 0},  // the interface's first row has no address yet
        {Ip("10.1.0.5"), 3, Ip("255.255.0.0")},
        {Ip("10.1.0.6"), 3, Ip("255.255.0.0")},
    };
    // Among routes covering the destination, the lowest metric wins even over a longer prefix, and
    // on equal metrics the earlier route wins. The source is the route interface's address. A
    // covering route through "lo", which has no address row, still counts as found, with source 0.
    const struct {
        const char* what;
        std::string routes;
        const char* dest;
        bool found;
        const char* source;
    } cases[] = {
        {"lower metric on the shorter prefix",
         Route("eth0", "0.0.0.0", "0.0.0.0", "192.0.2.1", 10) +
             Route("eth1", "10.1.0.0", "255.255.0.0", "0.0.0.0", 20),
         "10.1.2.3", true, "192.0.2.10"},
        {"lower metric on the longer prefix",
         Route("eth0", "0.0.0.0", "0.0.0.0", "192.0.2.1", 20) +
             Route("eth1", "10.1.0.0", "255.255.0.0", "0.0.0.0", 10),
         "10.1.2.3", true, "10.1.0.5"},
        {"equal metrics: the earlier route",
         Route("eth1", "10.1.0.0", "255.255.0.0", "0.0.0.0", 10) +
             Route("eth0", "10.1.2.0", "255.255.255.0", "0.0.0.0", 10),
         "10.1.2.3", true, "10.1.0.5"},
        {"only covering routes count",
         Route("eth0", "0.0.0.0", "0.0.0.0", "192.0.2.1", 20) +
             Route("eth1", "10.9.0.0", "255.255.0.0", "0.0.0.0", 1),
         "10.1.2.3", true, "192.0.2.10"},
        {"no covering route", Route("eth1", "10.9.0.0", "255.255.0.0", "0.0.0.0", 1), "10.1.2.3",
         false, "0.0.0.0"},
        {"covering route through an interface without address",
         Route("lo", "127.0.0.0", "255.0.0.0", "0.0.0.0", 0), "127.0.0.1", true, "0.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<MibIpForwardRow> routes =
            platform::ParseIpForwardTable(kTitles + c.routes, IndexOf);
        IpHelperEntryPoints tables;
        tables.getIpForwardTable = [&](std::vector<MibIpForwardRow>& table) {
            table = routes;
            return true;
        };
        tables.getIpAddrTable = [&](std::vector<MibIpAddrRow>& table) {
            table = addresses;
            return true;
        };
        Port2Username resolver(tables);
        uint32_t source = 1;
        EXPECT_EQ(resolver.GetLocalIpViaIPTable(Ip(c.dest), source), c.found);
        EXPECT_EQ(platform::InetNtoa(source), c.source);
    }
}

// The kernel's answer wins over the route table; it is asked once a second per destination,
// and the route table is read only when the kernel cannot be asked.
TEST(Port2UsernameRouteTest, TheKernelsChoiceOfSourceIsAskedOncePerDestination) {
    const std::vector<MibIpForwardRow> routes = platform::ParseIpForwardTable(
        kTitles + Route("eth0", "0.0.0.0", "0.0.0.0", "192.0.2.1", 10), IndexOf);
    const std::vector<MibIpAddrRow> addresses = {{Ip("192.0.2.10"), 2, Ip("255.255.255.0")}};
    const struct {
        const char* what;
        bool answers;
        uint32_t error;
        bool found;
        const char* source;
        int tableReads;
    } cases[] = {
        {"the kernel's source", true, 0, true, "10.9.0.2", 0},
        {"no route", false, ENETUNREACH, false, "0.0.0.0", 0},
        {"blackhole", false, EINVAL, false, "0.0.0.0", 0},
        {"kernel not asked", false, EPROTONOSUPPORT, true, "192.0.2.10", 2},
    };
    // ENETUNREACH and EINVAL are kept as answers, so the kernel is asked once and the tables
    // never. EPROTONOSUPPORT falls back to the tables and is not kept, so two calls make two
    // queries and two table reads.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int asked = 0;
        int tableReads = 0;
        IpHelperEntryPoints tables;
        tables.getBestSourceAddress = [&](uint32_t, uint32_t& source) {
            ++asked;
            source = c.answers ? Ip("10.9.0.2") : 0;
            errno = static_cast<int>(c.error);
            return c.answers;
        };
        tables.getIpForwardTable = [&](std::vector<MibIpForwardRow>& table) {
            ++tableReads;
            table = routes;
            return true;
        };
        tables.getIpAddrTable = [&](std::vector<MibIpAddrRow>& table) {
            table = addresses;
            return true;
        };
        Port2Username resolver(tables);
        for (int i = 0; i < 2; ++i) {
            uint32_t source = 1;
            EXPECT_EQ(resolver.GetLocalIpViaIPTable(Ip("198.51.100.7"), source), c.found);
            EXPECT_EQ(platform::InetNtoa(source), c.source);
        }
        // A failed query is not kept: the next connect asks again.
        EXPECT_EQ(asked, c.tableReads == 0 ? 1 : 2);
        EXPECT_EQ(tableReads, c.tableReads);
        uint32_t other = 0;
        // A second destination adds exactly one query of its own.
        resolver.GetLocalIpViaIPTable(Ip("198.51.100.8"), other);
        EXPECT_EQ(asked, c.tableReads == 0 ? 2 : 3) << "another destination is asked on its own";
    }
}

TEST(Port2UsernameRouteTest, KeptAnswersExpireAndStayBounded) {
    int64_t now = 5000;
    // The clock is injected, so expiry is tested by moving now rather than by waiting.
    SourceAddressCache cache([&] { return now; });
    bool routed = false;
    uint32_t source = 0;
    cache.Store(7, true, 70);
    // A failed route is stored too, and Find reports it with routed false.
    cache.Store(8, false, 0);
    ASSERT_TRUE(cache.Find(7, routed, source));
    EXPECT_TRUE(routed);
    EXPECT_EQ(source, 70u);
    ASSERT_TRUE(cache.Find(8, routed, source));
    EXPECT_FALSE(routed);
    // An entry is still found at kLifetimeMs - 1 ms after storing and is gone at exactly
    // kLifetimeMs.
    now += SourceAddressCache::kLifetimeMs - 1;
    EXPECT_TRUE(cache.Find(7, routed, source));
    now += 1;
    EXPECT_FALSE(cache.Find(7, routed, source));

    // Past its capacity the cache starts over instead of growing.
    for (uint32_t destination = 0; destination <= SourceAddressCache::kCapacity; ++destination) {
        cache.Store(1000 + destination, true, destination);
    }
    EXPECT_TRUE(
        cache.Find(1000 + static_cast<uint32_t>(SourceAddressCache::kCapacity), routed, source));
    EXPECT_FALSE(cache.Find(1000, routed, source));
}

// The real route query agrees with a real connection's source address (loopback here).
TEST(Port2UsernameRouteTest, TheKernelNamesTheSourceOfALoopbackConnection) {
    uint32_t source = 0;
    ASSERT_TRUE(platform::GetBestSourceAddress(Ip("127.0.0.5"), source));
    EXPECT_EQ(platform::InetNtoa(source), "127.0.0.1");
}

TEST(Port2UsernameRouteTest, TheHostsOwnTablesGiveOneOfItsAddresses) {
    std::vector<MibIpForwardRow> routes;
    ASSERT_TRUE(platform::GetIpForwardTable(routes));
    std::vector<MibIpAddrRow> addresses;
    ASSERT_TRUE(platform::GetIpAddrTable(addresses));
    bool hasDefault = false;
    for (const MibIpForwardRow& route : routes) {
        hasDefault = hasDefault || route.dwForwardMask == 0;
    }
    // Without a default route, an outside destination may have no covering route, so the test is
    // skipped.
    if (!hasDefault) {
        GTEST_SKIP() << "no default route here";
    }
    Port2Username resolver;
    uint32_t source = 0;
    ASSERT_TRUE(resolver.GetLocalIpViaIPTable(Ip("198.51.100.1"), source));
    bool known = false;
    for (const MibIpAddrRow& row : addresses) {
        // The chosen source must be one of the host's own addresses as read from the address
        // table.
        known = known || row.dwAddr == source;
    }
    EXPECT_TRUE(known) << platform::InetNtoa(source);
}

}  // namespace
