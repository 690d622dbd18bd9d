/*
 * Tests the add/edit IP exception dialog model: Accept checks the typed type and one or two
 * address fields against the existing hosts, networks and ranges and returns either no message,
 * having stored the entry, or the message to show, leaving the lists unchanged. Collections holds
 * the three lists and ExceptionRows flattens them into rows. Given the row being edited, the model
 * pre-fills its initial type and fields from that row's text and leaves that row out of the
 * duplicate check.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "setting_tool/core/AddIpModel.h"

namespace {

// A null text stands for an empty field; any other text must parse as a dotted quad, so a typo in
// a case fails loudly.
AddressField Field(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    Ipv4Octets octets{};
    EXPECT_TRUE(ParseDottedQuad(text, octets)) << text;
    return octets;
}

// The list the dialog starts from.
ExceptionCollections ExistingEntries() {
    // One entry of each kind, so an accepted new entry gives four rows and each kind has an entry
    // to collide with.
    ExceptionCollections collections;
    collections.hosts = {u"10.0.0.1"};
    collections.networks = {{kNetworkIp, u"10.0.0.0-255.0.0.0"}};
    collections.ranges = {{kRangeIp, u"10.1.0.1-10.1.0.9"}};
    return collections;
}

struct AcceptCase {
    ExceptionType type;
    const char* first;
    const char* second;
    uint32_t message;  // 0: accepted
    bool warning;      // the "Warning" box rather than the plain one
};

TEST(AddIpModel, OkChecksTheEntryWithTheDialogsMessages) {
    // The host cases show which addresses are refused as IDS_INVALID_IP: last octet 0 or 255,
    // first octet 224 or 255, and first octet 0.
    const AcceptCase cases[] = {
        {kHostIp, "10.0.0.2", nullptr, 0, false},
        {kHostIp, nullptr, nullptr, IDS_VALUE_REQUIRED, true},
        {kHostIp, "10.0.0.0", nullptr, IDS_INVALID_IP, false},
        {kHostIp, "10.0.0.255", nullptr, IDS_INVALID_IP, false},
        {kHostIp, "224.0.0.1", nullptr, IDS_INVALID_IP, false},
        {kHostIp, "255.255.255.1", nullptr, IDS_INVALID_IP, false},
        {kHostIp, "0.1.2.3", nullptr, IDS_INVALID_IP, false},
        {kHostIp, "10.0.0.1", nullptr, IDS_HOST_DUPLICATE, false},
        // Class B allows only masks whose first octet is 255, class C the first two.
        {kNetworkIp, "172.16.0.0", "255.0.0.0", 0, false},
        {kNetworkIp, "172.16.0.0", "0.255.0.0", IDS_INVALID_MASK, true},
        {kNetworkIp, "172.16.0.0", "255.255.255.255", IDS_INVALID_MASK, true},
        {kNetworkIp, "192.168.1.0", "255.0.0.0", IDS_INVALID_MASK, true},
        {kNetworkIp, "192.168.1.0", "255.255.255.0", 0, false},
        {kNetworkIp, "11.0.0.0", "255.0.255.0", IDS_INVALID_MASK, true},
        {kNetworkIp, "11.0.0.0", "0.0.0.0", IDS_INVALID_MASK, true},
        {kNetworkIp, "224.0.0.0", "255.0.0.0", IDS_INVALID_IP, false},
        {kNetworkIp, "172.16.0.0", nullptr, IDS_VALUE_REQUIRED, true},
        {kNetworkIp, "10.0.0.0", "255.0.0.0", IDS_NETWORK_DUPLICATE, false},
        // A range is taken as typed, reversed or not.
        {kRangeIp, "10.0.0.20", "10.0.0.10", 0, false},
        {kRangeIp, "10.0.0.20", "10.0.0.255", IDS_INVALID_IP, false},
        {kRangeIp, "10.0.0.20", nullptr, IDS_INVALID_IP, false},
        {kRangeIp, "10.1.0.1", "10.1.0.9", IDS_RANGE_DUPLICATE, false},
    };
    // The name labels a failing case with its type and fields, "-" for an empty one.
    for (const AcceptCase& c : cases) {
        const std::string name = std::to_string(c.type) + " " + (c.first ? c.first : "-") + " " +
                                 (c.second ? c.second : "-");
        // Each case gets a fresh dialog, so an entry accepted in one case cannot turn a later case
        // into a duplicate.
        AddIpModel dialog(ExistingEntries());
        std::optional<UserMessage> message = dialog.Accept(c.type, Field(c.first), Field(c.second));
        if (c.message == 0) {
            EXPECT_FALSE(message) << name << ": " << message->text;
            EXPECT_EQ(ExceptionRows(dialog.Collections()).size(), 4u) << name;
            continue;
        }
        ASSERT_TRUE(message) << name;
        // In the table, a missing required value and a bad mask get the "Warning" box; bad
        // addresses and duplicates get the plain box.
        EXPECT_EQ(*message, c.warning ? WarningMessage(c.message) : BoxMessage(c.message)) << name;
        // A refused entry leaves the lists exactly as they started.
        EXPECT_EQ(dialog.Collections(), ExistingEntries()) << name;
    }
}

TEST(AddIpModel, AcceptedEntriesHaveTheirTextForms) {
    AddIpModel dialog(ExceptionCollections{});
    // The host is stored with leading zeros dropped, "001" as "1"; networks are stored as
    // address-mask and ranges as first-second in the order typed.
    EXPECT_FALSE(dialog.Accept(kHostIp, Field("192.168.001.7"), std::nullopt));
    EXPECT_FALSE(dialog.Accept(kNetworkIp, Field("172.16.0.0"), Field("255.255.0.0")));
    EXPECT_FALSE(dialog.Accept(kRangeIp, Field("10.0.0.20"), Field("10.0.0.10")));
    const std::vector<ExceptionRow> expected = {{kHostIp, u"192.168.1.7"},
                                                {kNetworkIp, u"172.16.0.0-255.255.0.0"},
                                                {kRangeIp, u"10.0.0.20-10.0.0.10"}};
    EXPECT_EQ(ExceptionRows(dialog.Collections()), expected);
}

// For each existing row, an unchanged edit is accepted and the count stays at three, so the edit
// replaces its row instead of adding one.
TEST(AddIpModel, EditingKeepsTheEditedEntryOutOfTheDuplicateCheck) {
    for (const ExceptionRow& edited : ExceptionRows(ExistingEntries())) {
        AddIpModel dialog(ExistingEntries(), edited);
        const ExceptionType type = dialog.InitialType();
        EXPECT_EQ(type, edited.type);
        EXPECT_FALSE(dialog.Accept(type, dialog.InitialFirst(), dialog.InitialSecond()))
            << "unchanged edit of " << ExceptionTypeLabel(edited.type);
        EXPECT_EQ(ExceptionRows(dialog.Collections()).size(), 3u);
    }
    ExceptionCollections twoHosts = ExistingEntries();
    twoHosts.hosts.insert(u"10.0.0.2");
    AddIpModel dialog(twoHosts, ExceptionRow{kHostIp, u"10.0.0.2"});
    std::optional<UserMessage> message = dialog.Accept(kHostIp, Field("10.0.0.1"), std::nullopt);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, BoxMessage(IDS_HOST_DUPLICATE));
}

// The host row is removed and the network is appended after the existing one, at index 1.
TEST(AddIpModel, EditingAHostIntoANetworkMovesTheEntry) {
    AddIpModel dialog(ExistingEntries(), ExceptionRow{kHostIp, u"10.0.0.1"});
    EXPECT_FALSE(dialog.Accept(kNetworkIp, Field("192.168.1.0"), Field("255.255.255.0")));
    EXPECT_TRUE(dialog.Collections().hosts.empty());
    ASSERT_EQ(dialog.Collections().networks.size(), 2u);
    EXPECT_EQ(dialog.Collections().networks[1].second, u"192.168.1.0-255.255.255.0");
}

// The text is split at its dash into the two fields; a text with no dash fills neither field, and
// add mode starts as a host with an empty first field.
TEST(AddIpModel, EditModeFillsTheFieldsFromTheText) {
    AddIpModel network(ExistingEntries(), ExceptionRow{kNetworkIp, u"10.0.0.0-255.0.0.0"});
    EXPECT_EQ(network.InitialFirst(), Field("10.0.0.0"));
    EXPECT_EQ(network.InitialSecond(), Field("255.0.0.0"));
    AddIpModel noDash(ExistingEntries(), ExceptionRow{kRangeIp, u"10.1.0.1"});
    EXPECT_FALSE(noDash.InitialFirst());
    EXPECT_FALSE(noDash.InitialSecond());
    AddIpModel add(ExistingEntries());
    EXPECT_EQ(add.InitialType(), kHostIp);
    EXPECT_FALSE(add.InitialFirst());
}

}  // namespace
