/*
 * Tests the agent's configuration readers over INI files written into a temporary directory. The
 * readers covered are WriteIni's exception rules, which mark destination addresses as exempt,
 * BackendList's list of paths, and GetKestrixIpFromINI's box address. Each test writes the whole
 * file text first and passes its path, converted to UTF-16, to the reader. Writing again to the
 * same path replaces the text, which is how the reread test changes the rules under an existing
 * WriteIni.
 */
#include <gtest/gtest.h>

#include "agent/config/BackendList.h"
#include "agent/config/KestrixIp.h"
#include "agent/config/WriteIni.h"
#include "platform/Net.h"
#include "platform/Text.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

// The helper parses dotted text into the same value the readers return and compare, so
// expectations never depend on byte order.
uint32_t Ip(const char* text) {
    return platform::InetAddr(text);
}

class ConfigFileTest : public ::testing::Test {
  protected:
    // Every call writes the same file name, so a later call overwrites the earlier content.
    std::u16string write(const std::string& content) {
        std::string path = dir_.file("DAZaver.ini");
        testsupport::WriteFile(path, content);
        return platform::FromUtf8(path);
    }
    testsupport::TempDir dir_;
};

TEST_F(ConfigFileTest, ExceptionRulesExemptHostsNetworksAndRangesBothWays) {
    WriteIni rules(
        write("[Exception]\n"
              "HostIpNum=1\nHostIp0=10.1.1.1\n"
              "NetworkIpNum=2\nNetworkIp0=192.168.1.0-255.255.255.0\nNetworkIp1=172.16.0.0\n"
              "RangeIpNum=1\nRangeIp0=10.0.0.20-10.0.0.10\n"));
    ASSERT_TRUE(rules.ReadIpRules());

    const struct {
        const char* address;
        bool exempt;
    } cases[] =
        {
            {"0.0.0.0", true},      {"10.1.1.1", true},     {"10.1.1.2", false},
            {"192.168.1.77", true}, {"192.168.2.1", false}, {"10.0.0.10", true},
            {"10.0.0.15", true},    {"10.0.0.20", true},    {"10.0.0.9", false},
            {"10.0.0.21", false},   {"172.16.0.1", false},  // the rule without '-' was skipped
        };
    for (const auto& c : cases) {
        EXPECT_EQ(rules.IsInvalidatedIP(Ip(c.address)), c.exempt) << c.address;
    }
}

TEST_F(ConfigFileTest, NoRulesExemptOnlyTheUnsetAddress) {
    WriteIni rules(write("[Device]\nKestrixIp=1.2.3.4\n"));
    rules.ReadIpRules();
    EXPECT_TRUE(rules.IsInvalidatedIP(0));
    EXPECT_FALSE(rules.IsInvalidatedIP(Ip("8.8.8.8")));
    EXPECT_FALSE(rules.IsInvalidatedIP(Ip("127.0.0.1")));  // loopback is IsIgnoredDestination's
    EXPECT_TRUE(IsIgnoredDestination(Ip("127.0.0.1")));
    EXPECT_TRUE(IsIgnoredDestination(0));
}

// Reading the rules again replaces the old host rule rather than adding to it.
TEST_F(ConfigFileTest, RereadReplacesRules) {
    std::u16string file = write("[Exception]\nHostIpNum=1\nHostIp0=10.1.1.1\n");
    WriteIni rules(file);
    rules.ReadIpRules();
    ASSERT_TRUE(rules.IsInvalidatedIP(Ip("10.1.1.1")));
    write("[Exception]\nHostIpNum=1\nHostIp0=10.1.1.2\n");
    rules.ReadIpRules();
    EXPECT_FALSE(rules.IsInvalidatedIP(Ip("10.1.1.1")));
    EXPECT_TRUE(rules.IsInvalidatedIP(Ip("10.1.1.2")));
}

// ProcessNum=2 but only Path1 is present, so the missing Path0 is skipped and the list holds the
// one path.
TEST_F(ConfigFileTest, BackendListSkipsMissingEntriesAndKeepsThePathsAsWritten) {
    // The paths name files to look up, so they keep their letter case.
    BackendList list;
    list.readFromIni(write("[Backend]\nProcessNum=2\nPath1=c:\\program files\\App\\svc.exe\n"));
    EXPECT_EQ(list.snapshot(), std::vector<std::u16string>{u"c:\\program files\\App\\svc.exe"});
    EXPECT_FALSE(list.empty());
    list.clear();
    EXPECT_TRUE(list.empty());
}

// An empty file gives 0, and a valid dotted address comes back as InetAddr parses it.
TEST_F(ConfigFileTest, BoxAddressDefaultsToZero) {
    EXPECT_EQ(GetKestrixIpFromINI(write("")), 0u);
    EXPECT_EQ(GetKestrixIpFromINI(write("[Device]\nKestrixIp=192.0.2.7\n")), Ip("192.0.2.7"));
}

TEST_F(ConfigFileTest, EmptyOrUnparsableBoxAddressCountsAsNotSet) {
    const struct {
        const char* value;
        const char* logged;
    } cases[] = {{"", ""},
                 {"box", "box"},
                 {"255.255.255.255", "255.255.255.255"},
                 {"10.0.0.1\x01", "10.0.0.1\\x01"}};
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        EXPECT_EQ(GetKestrixIpFromINI(write(std::string("[Device]\nKestrixIp=") + c.value + "\n")),
                  0u)
            << c.value;
        EXPECT_EQ(log.Count(std::string("ERROR: [GetKestrixIpFromINI] KestrixIp '") + c.logged +
                            "' is not a box address: it counts as not set (0.0.0.0)."),
                  1u)
            << c.value;
    }
}

}  // namespace
