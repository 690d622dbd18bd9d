/*
 * Tests the local address list built from adapter information: a semicolon-terminated text that
 * starts with the loopback address and adds each adapter's first usable address, and a lookup that
 * matches whole entries only. Adapter builds an adapter record with nothing but its address list
 * filled in.
 */
#include "driver/LocalAddressList.h"

#include <gtest/gtest.h>

namespace {

platform::IpAdapterInfo Adapter(std::vector<std::string> addresses) {
    platform::IpAdapterInfo adapter;
    adapter.ipAddresses = std::move(addresses);
    return adapter;
}

TEST(LocalAddressList, TakesTheFirstAddressOfEachAdapterAndSkipsUnaddressedOnes) {
    LocalAddressList list;
    list.Build({Adapter({"10.0.0.12", "10.0.0.13"}), Adapter({"0.0.0.0"}), Adapter({}),
                Adapter({"192.168.1.5"})});
    EXPECT_EQ(list.Text(), "127.0.0.1;10.0.0.12;192.168.1.5;");

    LocalAddressList none;
    none.Build({});
    // With no adapters the text still holds the loopback entry.
    EXPECT_EQ(none.Text(), "127.0.0.1;");
}

TEST(LocalAddressList, MatchesWholeEntriesOnly) {
    LocalAddressList list;
    list.Build({Adapter({"10.0.0.12"}), Adapter({"192.168.1.5"})});
    const struct {
        const char* address;
        bool local;
    } cases[] = {
        {"127.0.0.1", true},     {"10.0.0.12", true}, {"192.168.1.5", true},
        {"10.0.0.1", false},     {"0.0.0.12", false}, {"27.0.0.1", false},
        {"192.168.1.50", false}, {"", false},         {"10.0.0.12;192.168.1.5", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(list.Contains(c.address), c.local) << c.address;
    }
}

TEST(LocalAddressList, StopsAppendingAtTheLengthLimit) {
    std::vector<platform::IpAdapterInfo> adapters;
    for (int i = 0; i < 100; ++i) {
        // Each address is 14 characters, 15 with its separator, so with the 10-byte loopback entry
        // the full list would be 1510 bytes, more than the list is expected to hold since the last
        // address must be left out.
        adapters.push_back(Adapter({"10.100.100." + std::to_string(100 + i)}));
    }
    LocalAddressList list;
    list.Build(adapters);
    EXPECT_LE(list.Text().size(), LocalAddressList::kMaxLength);
    // The cut falls between whole entries, so the text still ends with a separator and the first
    // adapter's address is kept.
    EXPECT_EQ(list.Text().back(), ';');
    EXPECT_TRUE(list.Contains("10.100.100.100"));
    EXPECT_FALSE(list.Contains("10.100.100.199"));
}

}  // namespace
