// The domain questions of the identity queries, answered from the host's configuration files.
#include <gtest/gtest.h>

#include <string>

#include "agent/identity/UserInfo.h"
#include "platform/Text.h"
#include "tests/support/HostFiles.h"
#include "tests/support/LogCapture.h"

namespace {

using testsupport::LogCapture;

TEST(IdentityDomainTest, DnsNameOfAKnownNetbiosName) {
    testsupport::HostFiles host;
    host.CopyFixtureHost();
    const struct {
        const char16_t* netbios;
        const char* dns;
    } cases[] = {
        {u"CORP", "corp.example.com"},
        {u"corp2", "corp2.example.com"},  // known to Kerberos only, compared ignoring case
        {u"NOPE", ""},
        {u"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.netbios));
        LogCapture log;
        EXPECT_EQ(platform::ToUtf8(DNSDNameViaNetBiosDName(c.netbios)), c.dns);
        EXPECT_TRUE(log.Lines().empty());
    }

    // A host that knows no domain at all.
    for (const char* file : {"etc/samba/smb.conf", "etc/sssd/sssd.conf", "etc/krb5.conf"}) {
        host.Write(file, nullptr);
    }
    LogCapture log;
    EXPECT_EQ(DNSDNameViaNetBiosDName(u"CORP"), u"");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{
                               "ERROR: [DNSDNameViaNetBiosDName]Error enum trust domains, 2."});
}

TEST(IdentityDomainTest, CrossDomainComparesExactly) {
    testsupport::HostFiles host;
    host.CopyFixtureHost();
    const struct {
        const char16_t* domain;
        bool cross;
    } cases[] = {
        {u"CORP", false},
        {u"corp", true},  // a difference in letter case counts
        {u"CORP2", true},
        {u"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.domain));
        LogCapture log;
        EXPECT_EQ(IsCrossDomainUserLogon(c.domain), c.cross);
        EXPECT_EQ(log.Count("DEBUG: [IsCrossDomainUserLogon]Joined domain name is CORP."),
                  c.domain[0] != 0 ? 1u : 0u);
    }

    // A computer in a workgroup is in no domain: never cross-domain.
    host.Write("etc/samba/smb.conf", "[global]\nworkgroup = CORP\n");
    host.Write("etc/sssd/sssd.conf", nullptr);
    LogCapture log;
    EXPECT_FALSE(IsCrossDomainUserLogon(u"OTHER"));
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{
                  "DEBUG: [IsCrossDomainUserLogon]Joined domain name is .",
                  "ERROR: [IsCrossDomainUserLogon] PC not join AD, this log should not appear!!!",
              }));
}

}  // namespace
