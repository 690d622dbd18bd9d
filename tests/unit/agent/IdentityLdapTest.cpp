// The directory group lookup against a throwaway directory server holding corp.example.com and
// corp2.example.com; every server name is sent to it through the test override.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "agent/identity/Ldap.h"
#include "agent/identity/NamingContext.h"
#include "agent/identity/ObjectClass.h"
#include "agent/identity/Sid.h"
#include "platform/DirectoryClient.h"
#include "platform/Text.h"
#include "tests/support/DirectoryServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnvironment.h"

namespace {

using testsupport::LogCapture;

// This is the distinguished name used as the bind user in the credentials test.
constexpr char16_t kBinder[] = u"cn=binder,cn=Users,dc=corp,dc=example,dc=com";

// Converts to UTF-8 for log comparisons and trace messages.
std::string Utf8(const std::u16string& text) {
    return platform::ToUtf8(text);
}

class IdentityLdapTest : public ::testing::Test {
  protected:
    // One directory server serves the whole suite. If it cannot start, server_ stays empty and the
    // error text is kept, so every test is skipped with the reason instead of failing.
    static void SetUpTestSuite() {
        server_ = std::make_unique<testsupport::DirectoryServer>();
        if (!server_->Start()) {
            startError_ = server_->error();
            server_.reset();
        }
    }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        if (!server_) {
            GTEST_SKIP() << "no directory server: " << startError_;
        }
        // The override is set per test, since some tests point it elsewhere, such as the
        // unreachable-server test.
        environment_.set(platform::kDirectoryServerOverride, server_->Uri());
    }

    static std::unique_ptr<testsupport::DirectoryServer> server_;
    static std::string startError_;
    testsupport::ScopedEnvironment environment_;
};

// Out-of-class definitions of the static members shared by every test of the suite.
std::unique_ptr<testsupport::DirectoryServer> IdentityLdapTest::server_;
std::string IdentityLdapTest::startError_;

// Each case runs LDAPGetUserGroups with a pre-filled groups string. On success the string must
// hold the comma-joined names in byte order, so upper-case names come before lower-case ones. On
// failure it must be emptied. In every case the given log line must appear exactly once.
TEST_F(IdentityLdapTest, GroupsOfAnAccount) {
    const struct {
        const char16_t* account;
        const char16_t* domain;
        const char* groups;  // nullptr: the lookup fails
        const char* line;    // a line the lookup logs
    } cases[] = {
        // Every SID that resolves counts, whatever its domain: the groups of corp2.example.com
        // come from that trusted domain's directory (there is no global catalog here). The one
        // no directory names is passed over; "Sales" and "sales" are two groups; the two
        // "Zeta" groups are one name.
        {u"alice", u"corp.example.com", "Domain Users,Engineering,Sales,Users,Zeta,admins,sales",
         "DEBUG: [NameForeignSids] directory of the trusted domain 'corp2.example.com' named 2 of "
         "2 SIDs."},
        {u"alice", u"corp.example.com", "Domain Users,Engineering,Sales,Users,Zeta,admins,sales",
         "DEBUG: [CLdap::ProcessTokenGroupsProperty_] LookupAccountSid failed. reason: [32]No such "
         "object"},
        {u"ALICE", u"", "Domain Users,Engineering,Sales,Users,Zeta,admins,sales",
         "DEBUG: [CLdap::OpenLdap] try to open object 'LDAP://dc=corp,dc=example,dc=com' success."},
        // The user of the second domain is found in that domain's directory only.
        {u"bob", u"corp2.example.com", "Domain Users,Engineering,Sales",
         "DEBUG: [CLdap::GetTokenGroupList4User_] User to query path is "
         "'LDAP://corp2.example.com/cn=bob,cn=Users,dc=corp2,dc=example,dc=com'."},
        {u"bob", u"corp2.example.com", "Domain Users,Engineering,Sales",
         "DEBUG: [NameForeignSids] directory of the trusted domain 'corp.example.com' named 1 of "
         "1 SIDs."},
        {u"bob", u"corp.example.com", nullptr,
         "DEBUG: [CLdap::GetTokenGroupList4User_] Get DN format user name failed."},
        // Filter characters are escaped: they match only themselves.
        {u"x(y)*z\\", u"corp.example.com", "Domain Users",
         "DEBUG: [CLdap::ColValue_] 'distinguishedName' result string is "
         "'cn=odd,cn=Users,dc=corp,dc=example,dc=com'."},
        {u"a*", u"corp.example.com", nullptr,
         "ERROR: [CLdap::ColValue_] GetColumn from 'distinguishedName' failed, reason: '[32]No "
         "such object'."},
        {u"*)(objectClass=*", u"corp.example.com", nullptr,
         "DEBUG: [CLdap::GetTokenGroupList4User_] Get DN format user name failed."},
        {u"nobody", u"corp.example.com", nullptr,
         "ERROR: [LDAPGetUserGroups] GetUserGroups failed."},
        {u"carol", u"corp.example.com", nullptr,
         "ERROR: [CLdap::GetTokenGroupList4User_] The object is NOT a user object, ignore it."},
        {u"binder", u"corp.example.com", nullptr,
         "ERROR: [CLdap::GetTokenGroupList4User_] spUser->GetEx(TokenGroups, &vTokenGroups) "
         "failed."},
        // Groups the directory cannot name leave none: a failure, not an empty success.
        {u"erin", u"corp.example.com", nullptr,
         "WARNING: [CLdap::ProcessTokenGroupsProperty_] a tokenGroups value of 3 bytes is not a "
         "SID, passed over."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(c.account) + " in '" + Utf8(c.domain) + "'");
        LogCapture log;
        std::u16string groups = u"left over";
        // groups starts non-empty so the test sees that a failed lookup clears it. When the
        // failure is in OpenLdap itself, as in the unreachable-server test, it is kept instead.
        const bool found = LDAPGetUserGroups(c.account, groups, c.domain);
        EXPECT_EQ(found, c.groups != nullptr);
        EXPECT_EQ(Utf8(groups), c.groups != nullptr ? c.groups : "");
        EXPECT_EQ(log.Count(c.line), 1u) << c.line;
        // The generic failure line appears once for each failing case and never for a successful
        // one.
        EXPECT_EQ(log.Count("ERROR: [LDAPGetUserGroups] GetUserGroups failed."),
                  c.groups != nullptr ? 0u : 1u);
        if (c.groups != nullptr) {
            // On success the log shows the same joined string that is returned.
            EXPECT_EQ(log.Count("DEBUG: [LDAPGetUserGroups] groups get result, '" +
                                std::string(c.groups) + "'."),
                      1u);
        }
    }
}

// With a global catalog override, foreign SIDs are named there and no trusted domain directory is
// asked. Once the catalog stops, the lookup falls back to the trusted domain's directory and still
// returns the same groups.
TEST_F(IdentityLdapTest, GroupsOfOtherDomainsComeFromTheGlobalCatalogFirst) {
    testsupport::DirectoryServer catalog;
    ASSERT_TRUE(catalog.StartGlobalCatalog()) << catalog.error();
    environment_.set(platform::kGlobalCatalogOverride, catalog.Uri());
    LogCapture log;
    std::u16string groups;
    EXPECT_TRUE(LDAPGetUserGroups(u"alice", groups, u"corp.example.com"));
    EXPECT_EQ(Utf8(groups), "Domain Users,Engineering,Sales,Users,Zeta,admins,sales");
    EXPECT_EQ(
        log.Count("DEBUG: [NameForeignSids] global catalog '" + catalog.Uri() + "' named 2 SIDs."),
        1u);
    EXPECT_EQ(log.Count("DEBUG: [NameForeignSids] directory of the trusted domain"), 0u)
        << "what the catalog names needs no trusted domain";

    // A catalog that does not answer leaves the trusted domain's directory.
    catalog.Stop();
    // A fresh capture counts only the lines of the second lookup.
    LogCapture after;
    groups.clear();
    EXPECT_TRUE(LDAPGetUserGroups(u"alice", groups, u"corp.example.com"));
    EXPECT_EQ(Utf8(groups), "Domain Users,Engineering,Sales,Users,Zeta,admins,sales");
    EXPECT_EQ(after.Count("DEBUG: [NameForeignSids] global catalog '" + catalog.Uri() +
                          "' named 0 SIDs, reason: '[-1]Can't contact LDAP server'."),
              1u);
    EXPECT_EQ(after.Count("DEBUG: [NameForeignSids] directory of the trusted domain "
                          "'corp2.example.com' named 2 of 2 SIDs."),
              1u);
}

// The cases expect the last value of the class chain, taken from structuralObjectClass when the
// entry has it and from objectClass otherwise. With neither attribute the result is an empty
// string.
TEST(IdentityObjectClassTest, TheMostSpecificClassIsTheLastOfTheChain) {
    // Builds an entry holding only the attributes whose value list is non-empty, so a case can
    // leave one out entirely.
    const auto entry = [](std::vector<std::string> structural, std::vector<std::string> classes) {
        platform::DirectoryEntry object;
        if (!structural.empty()) {
            object.attributes.push_back({"structuralObjectClass", std::move(structural)});
        }
        if (!classes.empty()) {
            object.attributes.push_back({"objectClass", std::move(classes)});
        }
        return object;
    };
    const std::vector<std::string> user = {"top", "person", "organizationalPerson", "user"};
    std::vector<std::string> computer = user;
    computer.push_back("computer");
    const struct {
        const char* what;
        platform::DirectoryEntry object;
        const char* expected;
    } cases[] = {
        {"Active Directory user: the chain in both attributes", entry(user, user), "user"},
        {"computer account: its chain goes on past user", entry(computer, computer), "computer"},
        {"a server keeping one structural class", entry({"user"}, user), "user"},
        {"no structural class: the last class", entry({}, user), "user"},
        {"no class at all", entry({}, {}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MostSpecificObjectClass(c.object), c.expected);
    }
}

// A SID with no relative id, and one cut short by a byte, both give an empty domain. DnsNameOfDn
// joins DC components with dots whatever their letter case, and gives empty for any other
// component or for empty input. DomainDn goes the other way and refuses a name with an empty
// label.
TEST(IdentityNamesTest, DomainSidsAndDomainNames) {
    // S-1-5-21-1000-2000-3000-1101 and its domain S-1-5-21-1000-2000-3000.
    const std::string group(
        "\x01\x05\0\0\0\0\0\x05\x15\0\0\0\xe8\x03\0\0\xd0\x07\0\0\xb8\x0b\0\0"
        "\x4d\x04\0\0",
        28);
    const std::string domain("\x01\x04\0\0\0\0\0\x05\x15\0\0\0\xe8\x03\0\0\xd0\x07\0\0\xb8\x0b\0\0",
                             24);
    EXPECT_EQ(DomainSidOf(group), domain);
    EXPECT_EQ(DomainSidOf(std::string("\x01\0\0\0\0\0\0\x05", 8)), "") << "no relative id";
    EXPECT_EQ(DomainSidOf(group.substr(0, 27)), "") << "not a SID";

    EXPECT_EQ(DnsNameOfDn("DC=corp,DC=example,DC=com"), "corp.example.com");
    EXPECT_EQ(DnsNameOfDn("dc=corp2,dc=example,dc=com"), "corp2.example.com");
    EXPECT_EQ(DnsNameOfDn("CN=Users,DC=corp,DC=com"), "");
    EXPECT_EQ(DnsNameOfDn(""), "");
    EXPECT_EQ(DomainDn(u"corp.example.com"), u"DC=corp,DC=example,DC=com");
    EXPECT_EQ(DomainDn(u"corp..com"), u"");
}

// Starting a server and stopping it at once gives an address nothing listens on. OpenLdap then
// fails on rootDSE, the caller's groups stay untouched, and exactly two error lines are logged.
TEST_F(IdentityLdapTest, AServerThatCannotBeReachedLeavesTheGroupsAlone) {
    testsupport::DirectoryServer stopped;
    ASSERT_TRUE(stopped.Start());
    const std::string uri = stopped.Uri();
    stopped.Stop();
    environment_.set(platform::kDirectoryServerOverride, uri);
    LogCapture log;
    std::u16string groups = u"kept";
    EXPECT_FALSE(LDAPGetUserGroups(u"alice", groups, u"corp.example.com"));
    EXPECT_EQ(groups, u"kept");
    EXPECT_EQ(
        log.Lines(),
        (std::vector<std::string>{
            "ERROR: [CLdap::OpenLdap] ADsOpenObject on path 'LDAP://corp.example.com/rootDSE' "
            "failed, reason: '[-1]Can't contact LDAP server'.",
            "ERROR: [LDAPGetUserGroups] OpenLdap failed.",
        }));
}

TEST_F(IdentityLdapTest, PrefixFollowsServerAndPort) {
    const struct {
        const char16_t* server;
        const char16_t* port;
        const char16_t* prefix;
    } cases[] = {
        {u"", u"", u"LDAP://"},
        {u"", u"389", u"LDAP://"},
        {u"corp.example.com", u"", u"LDAP://corp.example.com/"},
        {u"dc1.corp.example.com", u"3268", u"LDAP://dc1.corp.example.com:3268/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(c.prefix));
        // No credentials are given, so each open relies on the override server alone.
        CLdap ldap(u"", u"");
        ASSERT_TRUE(ldap.OpenLdap(c.server, c.port));
        EXPECT_EQ(ldap.LdapPrefix(), c.prefix);
    }
}

// Before OpenLdap, both DoSearch_ and ColValue_ refuse and log the null search pointer. After it,
// an empty filter is refused, a malformed filter fails and leaves no rows, and a matching search
// returns an attribute's value. An unknown attribute still fails with "No such attribute".
TEST_F(IdentityLdapTest, StepsOutOfOrderAreRefused) {
    LogCapture log;
    CLdap ldap(u"", u"");
    EXPECT_FALSE(ldap.DoSearch_(u"(cn=x)"));
    EXPECT_EQ(ldap.ColValue_(u"distinguishedName"), u"");
    ASSERT_TRUE(ldap.OpenLdap(u"corp.example.com", u""));
    EXPECT_FALSE(ldap.DoSearch_(u""));
    EXPECT_EQ(ldap.ColValue_(u"cn"), u"");
    // An empty result is a successful search whose first row has no columns.
    EXPECT_TRUE(ldap.DoSearch_(u"(sAMAccountName=nobody)"));
    EXPECT_EQ(ldap.ColValue_(u"cn"), u"");
    EXPECT_FALSE(ldap.DoSearch_(u"(broken"));
    EXPECT_EQ(ldap.ColValue_(u"cn"), u"") << "a failed search holds no rows";
    EXPECT_TRUE(ldap.DoSearch_(u"(sAMAccountName=Domain Users)"));
    EXPECT_EQ(ldap.ColValue_(u"objectCategory"), u"group");
    EXPECT_EQ(ldap.ColValue_(u"nosuchattribute"), u"");

    // Each expected line must occur exactly once; other lines may come in between, and their order
    // is not checked. The length 6 in the first line is that of the filter "(cn=x)".
    const std::vector<std::string> lines = log.Lines();
    const std::vector<std::string> expected = {
        "ERROR: [CLdap::DoSearch_] invalid parameters. m_pdirsearch = '0x00000000', "
        "ldappath.length() = '6'.",
        "ERROR: [CLdap::ColValue_] parameter invalid. m_pdirsearch = '0x00000000', m_hsearchhandle "
        "= '0x00000000'.",
        "ERROR: [CLdap::ColValue_] GetColumn from 'cn' failed, reason: '[32]No such object'.",
        "ERROR: [CLdap::DoSearch_] ExecuteSearch on path '(broken' failed, reason: '[-7]Bad search "
        "filter'.",
        "DEBUG: [CLdap::ColValue_] 'objectCategory' result string is 'group'.",
        "ERROR: [CLdap::ColValue_] GetColumn from 'nosuchattribute' failed, reason: '[16]No such "
        "attribute'.",
    };
    for (const std::string& line : expected) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
    }
}

// The user and password are used only as a full pair. With both set, a wrong password fails with
// result 49, while a pair missing either half still opens. Every log line of each case is checked
// so that no password text, each containing "secret", ever appears.
TEST_F(IdentityLdapTest, CredentialsBindOnlyAsAPairAndAreNeverLogged) {
    const struct {
        const char16_t* user;
        const char16_t* password;
        bool opens;
    } cases[] = {
        {kBinder, u"binder-secret", true},
        {kBinder, u"wrong-secret", false},
        {kBinder, u"", true},  // half a pair binds as the host
        {u"", u"binder-secret", true},
    };
    for (const auto& c : cases) {
        // The trace shows the password so a failing case can be told apart; only the captured log
        // is checked for it.
        SCOPED_TRACE(Utf8(c.password));
        LogCapture log;
        CLdap ldap(c.user, c.password);
        EXPECT_EQ(ldap.OpenLdap(u"corp.example.com", u""), c.opens);
        if (!c.opens) {
            EXPECT_EQ(log.Count("ERROR: [CLdap::OpenLdap] ADsOpenObject on path "
                                "'LDAP://corp.example.com/rootDSE' "
                                "failed, reason: '[49]Invalid credentials'."),
                      1u);
        }
        for (const std::string& line : log.Lines()) {
            EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        }
    }
}

}  // namespace
