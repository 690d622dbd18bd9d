/*
 * Tests DirectoryConnection against a local LDAP directory server started once per suite: opening
 * by host and port, reading the root DSE, searching with scope, attribute list and size limit,
 * simple binds, error codes and texts, and the environment overrides that replace a domain's
 * server or its global catalog. Fixture tests are skipped when the server cannot start, with its
 * start error as the reason. Two more tests run in a child inside a private network namespace,
 * which needs root: one checks how empty or bare server names become URIs while DNS fails at once,
 * the other that a password is refused over a plain connection to a non-loopback address.
 */
#include "platform/DirectoryClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/DirectoryServer.h"
#include "tests/support/HostFiles.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/ScopedEnvironment.h"

namespace {

// Naming context the fixture directory is expected to hold; the searches use it as their base.
constexpr const char* kCorp = "dc=corp,dc=example,dc=com";
// Bind account of the fixture directory; the bind test checks its password never shows in the log.
constexpr const char* kBinder = "cn=binder,cn=Users,dc=corp,dc=example,dc=com";
constexpr const char* kBinderPassword = "binder-secret";

// Ports travel as strings because Open takes the port as text, empty when none is given.
std::string Port(const testsupport::DirectoryServer& server) {
    return std::to_string(server.Port());
}

// objectSid of alice: S-1-5-21-1000-2000-3000-1001.
std::string AliceSid() {
    // Raw bytes as stored in the directory, compared byte for byte to show binary attribute values
    // come back unaltered.
    const unsigned char bytes[] = {1,    5,    0,    0,    0,    0,    0,    5,    21, 0,
                                   0,    0,    0xE8, 0x03, 0,    0,    0xD0, 0x07, 0,  0,
                                   0xB8, 0x0B, 0,    0,    0xE9, 0x03, 0,    0};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

class DirectoryClientTest : public ::testing::Test {
  protected:
    // Starts one server for the whole suite; on failure the error is kept and the pointer cleared,
    // which SetUp turns into a skip for every fixture test.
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
    }

    static std::unique_ptr<testsupport::DirectoryServer> server_;
    static std::string startError_;
};

std::unique_ptr<testsupport::DirectoryServer> DirectoryClientTest::server_;
std::string DirectoryClientTest::startError_;

TEST_F(DirectoryClientTest, ReadsTheRootDseAndBinaryValuesUnchanged) {
    platform::DirectoryConnection connection;
    ASSERT_TRUE(connection.Open("127.0.0.1", Port(*server_), {})) << connection.LastErrorText();
    EXPECT_EQ(connection.Uri(), server_->Uri());

    platform::DirectoryEntry root;
    ASSERT_TRUE(connection.ReadRootDse({"defaultNamingContext", "namingContexts"}, root))
        << connection.LastErrorText();
    // Attribute lookup ignores letter case: the upper-case name finds the same values.
    ASSERT_NE(root.Find("DEFAULTNAMINGCONTEXT"), nullptr);
    EXPECT_EQ(*root.Find("defaultNamingContext"), std::vector<std::string>{kCorp});
    EXPECT_EQ(*root.Find("namingContexts"),
              (std::vector<std::string>{kCorp, "dc=corp2,dc=example,dc=com"}));

    std::vector<platform::DirectoryEntry> entries;
    // The filter value differs in case from the stored account name and still matches exactly one
    // entry.
    ASSERT_TRUE(connection.Search(kCorp, platform::DirectoryScope::Subtree,
                                  "(sAMAccountName=ALICE)", {"objectSid", "tokenGroups"}, entries))
        << connection.LastErrorText();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].dn, "cn=alice,cn=Users,dc=corp,dc=example,dc=com");
    ASSERT_NE(entries[0].Find("objectSid"), nullptr);
    EXPECT_EQ(*entries[0].Find("objectSid"), std::vector<std::string>{AliceSid()});
    ASSERT_NE(entries[0].Find("tokenGroups"), nullptr);
    EXPECT_EQ(entries[0].Find("tokenGroups")->size(), 9u);
    EXPECT_EQ(entries[0].Find("sAMAccountName"), nullptr) << "only the attributes asked for";
}

TEST_F(DirectoryClientTest, SearchesKeepToScopeAndLimit) {
    platform::DirectoryConnection connection;
    ASSERT_TRUE(connection.Open("127.0.0.1", Port(*server_), {}));
    const struct {
        const char* base;
        platform::DirectoryScope scope;
        const char* filter;
        size_t limit;
        size_t found;
    } cases[] = {
        {kCorp, platform::DirectoryScope::Subtree, "(objectClass=group)", 0, 6},
        {kCorp, platform::DirectoryScope::Subtree, "(objectClass=group)", 2, 2},
        {kCorp, platform::DirectoryScope::OneLevel, "(objectClass=container)", 0, 4},
        {kCorp, platform::DirectoryScope::Base, "(objectClass=group)", 0, 0},
        {kCorp, platform::DirectoryScope::Subtree, "(sAMAccountName=nobody)", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        std::vector<platform::DirectoryEntry> entries;
        // The attribute list "1.1" asks for no attributes, so only the entry count matters; a
        // limit of 0 means no limit, while 2 cuts the six groups to two.
        ASSERT_TRUE(connection.Search(c.base, c.scope, c.filter, {"1.1"}, entries, c.limit))
            << connection.LastErrorText();
        EXPECT_EQ(entries.size(), c.found);
    }

    // The vector starts with one entry so the test can see a failed search clear it.
    std::vector<platform::DirectoryEntry> entries(1);
    EXPECT_FALSE(
        connection.Search(kCorp, platform::DirectoryScope::Subtree, "(broken", {}, entries));
    EXPECT_TRUE(entries.empty());
    // The malformed filter is expected to give -7 as LastError.
    EXPECT_EQ(connection.LastError(), -7);
    EXPECT_FALSE(connection.Search("dc=nowhere", platform::DirectoryScope::Base, "(objectClass=*)",
                                   {}, entries));
    // A base outside the directory gives the server's result code in brackets, then its text.
    EXPECT_EQ(connection.LastErrorText(), "[32]No such object");
}

TEST_F(DirectoryClientTest, BindsSimplyOnlyWithUserAndPassword) {
    testsupport::LogCapture log;
    const struct {
        const char* user;
        const char* password;
        bool opens;
        int error;
    } cases[] = {
        {kBinder, kBinderPassword, true, 0},
        {kBinder, "wrong-secret", false, 49},
        {kBinder, "", true, 0},  // no password: anonymous
        {"", kBinderPassword, true, 0},
    };
    // An empty password opens anonymously even with a user name, and an empty user with a password
    // also opens; only the wrong password fails, with code 49.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.password);
        platform::DirectoryConnection connection;
        const bool opened = connection.Open("127.0.0.1", Port(*server_), {c.user, c.password});
        ASSERT_EQ(opened, c.opens);
        if (!opened) {
            EXPECT_EQ(connection.LastError(), c.error);
            EXPECT_EQ(connection.LastErrorText(), "[49]Invalid credentials");
            EXPECT_FALSE(connection.IsOpen());
            continue;
        }
        platform::DirectoryEntry root;
        EXPECT_TRUE(connection.ReadRootDse({"namingContexts"}, root));
    }
    // Searching for the word both passwords share catches either of them in any captured log line.
    for (const std::string& line : log.Lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

TEST_F(DirectoryClientTest, ServerNamesAndTheOverride) {
    {
        platform::DirectoryConnection connection;
        // Names containing a space, a slash or a question mark are each rejected with LastError
        // -9.
        for (const char* server : {"bad host", "host/path", "x?y"}) {
            SCOPED_TRACE(server);
            EXPECT_FALSE(connection.Open(server, "", {}));
            EXPECT_EQ(connection.LastError(), -9);
        }
        // A port that is not all digits is rejected too.
        EXPECT_FALSE(connection.Open("127.0.0.1", "38x", {}));
    }
    {
        // Nothing listens on a port just given up: the connection fails at its first use.
        testsupport::DirectoryServer stopped;
        ASSERT_TRUE(stopped.Start());
        const std::string port = Port(stopped);
        stopped.Stop();
        platform::DirectoryConnection connection;
        // Open may succeed without reaching the server, so the failure is checked at the first
        // read; either way the error text ends up the same.
        if (connection.Open("127.0.0.1", port, {})) {
            platform::DirectoryEntry root;
            EXPECT_FALSE(connection.ReadRootDse({}, root));
        }
        EXPECT_EQ(connection.LastErrorText(), "[-1]Can't contact LDAP server");
    }
    ::setenv(platform::kDirectoryServerOverride, server_->Uri().c_str(), 1);
    platform::DirectoryConnection connection;
    const bool opened = connection.Open("corp.example.com", "", {});
    ::unsetenv(platform::kDirectoryServerOverride);
    ASSERT_TRUE(opened);
    EXPECT_EQ(connection.Uri(), server_->Uri());
    platform::DirectoryEntry root;
    EXPECT_TRUE(connection.ReadRootDse({"namingContexts"}, root));
}

TEST_F(DirectoryClientTest, GlobalCatalogIsTheForestRootOnItsPortOrTheTestsCatalog) {
    platform::DirectoryConnection catalog;
    // Without a catalog override this depends on DNS and the network, so the URI is checked only
    // if it opens: the domain on port 3268.
    if (catalog.OpenGlobalCatalog("corp.example.com", {})) {
        EXPECT_EQ(catalog.Uri(), "ldap://corp.example.com:3268");
    }
    // An empty domain or one containing a space is refused.
    EXPECT_FALSE(catalog.OpenGlobalCatalog("", {}));
    EXPECT_FALSE(catalog.OpenGlobalCatalog("corp example", {}));

    // The tests' one directory server is no catalog; one named for the catalog is.
    testsupport::ScopedEnvironment environment;
    environment.set(platform::kDirectoryServerOverride, server_->Uri());
    // Setting only the server override does not let the catalog open, and the error is the
    // can't-contact text; adding the catalog override then opens it at the test server.
    EXPECT_FALSE(catalog.OpenGlobalCatalog("corp.example.com", {}));
    EXPECT_EQ(catalog.LastErrorText(), "[-1]Can't contact LDAP server");
    environment.set(platform::kGlobalCatalogOverride, server_->Uri());
    ASSERT_TRUE(catalog.OpenGlobalCatalog("corp.example.com", {}));
    EXPECT_EQ(catalog.Uri(), server_->Uri());
}

// A server name without port is a domain: its LDAP servers from DNS, the name itself when DNS
// has none; an empty one is the host's own domain. Run without a network, so DNS fails at once.
TEST(DirectoryServerNameTest, AnEmptyServerIsTheHostsOwnDomain) {
    // Runs the body in a child inside a fresh network namespace with fixture host files, whose own
    // domain is expected to be corp.example.com; the result tells whether the child passed or
    // could not be set up.
    const auto result = testsupport::RunInNetNamespace([] {
        testsupport::HostFiles host;
        host.CopyFixtureHost();
        const struct {
            const char* server;
            const char* port;
            const char* uri;
        } cases[] = {
            {"", "", "ldap://corp.example.com"},
            {"corp2.example.com", "", "ldap://corp2.example.com"},
            {"dc1", "3268", "ldap://dc1:3268"},
            {"::1", "389", "ldap://[::1]:389"},
        };
        // An IPv6 literal is bracketed in the URI, and an explicit port is appended as given.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.server);
            platform::DirectoryConnection connection;
            ASSERT_TRUE(connection.Open(c.server, c.port, {}));
            EXPECT_EQ(connection.Uri(), c.uri);
        }
    });
    if (result == testsupport::ChildResult::Unavailable) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    EXPECT_EQ(result, testsupport::ChildResult::Passed);
}

// Gives the loopback interface a second IPv4 address through the lo:1 alias with SIOCSIFADDR,
// which needs network admin rights; returns false if the socket or the ioctl fails.
bool AddLoopbackAlias(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    // The request is zero-initialised and at most IFNAMSIZ-1 bytes are copied, so the interface
    // name stays terminated.
    std::strncpy(request.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* in = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &in->sin_addr);
    // fd is checked first, so a failed socket call never reaches the ioctl.
    const bool added = fd >= 0 && ::ioctl(fd, SIOCSIFADDR, &request) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return added;
}

// A password goes to a server only over TLS or to this host's loopback: here the server is on
// this host but under an address outside the loopback range, inside a private namespace.
TEST(DirectoryPasswordTest, NeverCrossesTheNetworkInClearText) {
    if (!testsupport::DirectoryServerAvailable()) {
        GTEST_SKIP() << "slapd is not installed";
    }
    const auto result = testsupport::RunInNetNamespace([] {
        constexpr const char* kAddress = "192.0.2.10";
        ASSERT_TRUE(AddLoopbackAlias(kAddress));
        testsupport::DirectoryServer server;
        ASSERT_TRUE(server.Start("", kAddress)) << server.error();
        testsupport::LogCapture log;
        platform::DirectoryConnection connection;
        EXPECT_FALSE(connection.Open(kAddress, Port(server), {kBinder, kBinderPassword}));
        // The refusal gives LastError 13, and exactly one error line names the plain URI it would
        // not send the password to.
        EXPECT_EQ(connection.LastError(), 13);
        EXPECT_EQ(log.CountPrefix(
                      "ERROR: [platform::DirectoryConnection::Open] no TLS to 'ldap://192.0.2.10:"),
                  1u);
        // Without a password the same server is read anonymously.
        ASSERT_TRUE(connection.Open(kAddress, Port(server), {kBinder, ""}));
        platform::DirectoryEntry root;
        EXPECT_TRUE(connection.ReadRootDse({"namingContexts"}, root)) << connection.LastErrorText();
    });
    if (result == testsupport::ChildResult::Unavailable) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    EXPECT_EQ(result, testsupport::ChildResult::Passed);
}

}  // namespace
