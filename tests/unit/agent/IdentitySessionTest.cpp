// The session identity queries on real login sessions: each case starts a session process
// with an account and groups, then runs identity_probe under the fixture's user database
// (nss_wrapper) and host files (a winbind member of CORP, computer name KIVHOST).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/HostFiles.h"
#include "tests/support/IdentityFixtures.h"
#include "tests/support/LoginSessionProcess.h"
#include "tests/support/NssWrapper.h"
#include "tests/support/ProbeOutput.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::ProbeOutput;

// The log line that marks the fall from the token route to the security-authority route. The group
// cases either expect it once or forbid it.
constexpr const char* kSwitchToLsa =
    "ERROR: [UserInfo::QueryUserGroup] Failed to get group by Token Query, Switch to Lsa query "
    "groups...";

// The session's account: uid and, when not empty, the groups its process runs with (the first
// is its primary group); without groups the process stays root under the login uid.
struct SessionCase {
    // The case's name, shown by SCOPED_TRACE so a failed expectation says which case it came from.
    const char* title;
    // The uid the session process is started under. It is also the account that identity_probe
    // must resolve through the fixture's passwd file.
    uint32_t loginUid;
    std::vector<uint32_t> groups;
    // Key and value pairs expected from the probe's output, each read with out[key]. Keys not
    // listed here are not checked, so a case names only what it is about.
    std::vector<std::pair<std::string, std::string>> values;
    // Both line lists are matched with LoggedPrefix, so an entry matches any line that starts with
    // it. For example, "DEBUG: [IsCrossDomainUserLogon]" in notLogged rules out every line of that
    // check.
    std::vector<std::string> logged;     // lines logged exactly once
    std::vector<std::string> notLogged;  // lines not logged
};

// Each test runs only where nss_wrapper and login sessions are available. The fixture's host files
// are copied in, and probes run with users_ as the user database.
class IdentitySessionTest : public ::testing::Test {
  protected:
    // GTEST_SKIP inside SetUp keeps the test body from running, so no session is started on a
    // machine that cannot support one.
    void SetUp() override {
        if (!testsupport::NssWrapperAvailable()) {
            GTEST_SKIP() << "libnss_wrapper.so is not installed";
        }
        if (!testsupport::LoginSessionsAvailable()) {
            GTEST_SKIP() << "needs root and audit sessions";
        }
        // Reached only when both checks pass, so a skipped test leaves no host files behind.
        host_.CopyFixtureHost();
    }

    // Runs identity_probe from the test binary directory with the wrapped user database and the
    // host variable in its environment. A non-zero exit is a non-fatal failure that shows the
    // probe's output, and the output is still parsed so the later checks still report.
    ProbeOutput Probe(const std::vector<std::string>& args) {
        const testsupport::ProgramRun run =
            testsupport::RunProgram(std::string(KIV_TEST_BIN_DIR) + "/identity_probe", args,
                                    users_.Environment({host_.Variable()}));
        EXPECT_EQ(run.status, 0) << run.output;
        return ProbeOutput(run.output);
    }

    // Runs every case against a fresh session, then checks its values and the count of each listed
    // log line. ASSERT_TRUE returns from Check itself, so a session that fails to start ends the
    // remaining cases too.
    void Check(const std::string& command, const std::vector<SessionCase>& cases) {
        for (const SessionCase& c : cases) {
            SCOPED_TRACE(c.title);
            // Declared inside the loop, so each case gets its own session process, which is
            // destroyed before the next case starts.
            testsupport::LoginSessionProcess session;
            ASSERT_TRUE(session.Start(c.loginUid, c.groups));
            // The probe gets the command and the session's id as a decimal string.
            const ProbeOutput out = Probe({command, std::to_string(session.sessionId())});
            for (const auto& [key, value] : c.values) {
                EXPECT_EQ(out[key], value) << key;
            }
            for (const std::string& line : c.logged) {
                // Exactly once: a line logged twice fails as surely as one never logged.
                EXPECT_EQ(out.LoggedPrefix(line), 1u) << line;
            }
            for (const std::string& line : c.notLogged) {
                EXPECT_EQ(out.LoggedPrefix(line), 0u) << line;
            }
        }
    }

    // Declared before users_, so both exist before SetUp copies the host files and before any
    // probe reads either.
    testsupport::HostFiles host_;
    // Built from the fixture's passwd and group files when the fixture is constructed. Its
    // Environment is what makes the probe see the fixture's accounts rather than the host's.
    testsupport::NssWrapperFiles users_{
        testsupport::ReadFile(testsupport::IdentityFixture("passwd")),
        testsupport::ReadFile(testsupport::IdentityFixture("group"))};
};

// Resolves a session to its user, domain and groups for five kinds of account. The local account
// (uid 1001) gets the computer name KIVHOST as its domain and skips the cross-domain check
// entirely. The CORP2 account is marked cross and its groups are never queried.
TEST_F(IdentitySessionTest, WhoTheSessionIs) {
    // The "session" command. Every case passes groups, so each process runs with its own primary
    // and supplementary groups.
    Check("session",
          {
              {"winbind account of the computer's domain",
               10001,
               {10000, 10010},
               {{"result", "1"},
                {"user", "alice"},
                {"domain", "CORP"},
                {"dns", "corp.example.com"},
                {"local", "0"},
                {"cross", "0"},
                {"groups", "Domain Users,Sales"}},
               {"DEBUG: [UserInfo::DoQuery] WTSQuerySessionInformation UserName ok, 'alice'.",
                "DEBUG: [UserInfo::TrytoGetInfo] try to query 'username', query result: 'success'.",
                "DEBUG: [UserInfo::DoQuery] WTSQuerySessionInformation Domain Name ok, 'CORP'.",
                "DEBUG: [IsCrossDomainUserLogon]Joined domain name is CORP."},
               {}},
              {"sssd account: the DNS suffix names the domain",
               10002,
               {10000, 10011},
               {{"user", "bob"}, {"domain", "CORP"}, {"groups", "Domain Users,sales"}},
               {},
               {}},
              {"plain name in the domain's id range",
               10050,
               {10000, 10012},
               {{"user", "gina"},
                {"domain", "CORP"},
                {"local", "0"},
                {"groups", "Domain Users,Zeta"}},
               {},
               {}},
              {"local account: its domain is the computer",
               1001,
               {1001, 100},
               {{"result", "1"},
                {"user", "carl"},
                {"domain", "KIVHOST"},
                {"local", "1"},
                {"dns", ""},
                {"groups", ""}},
               {},
               {"DEBUG: [IsCrossDomainUserLogon]"}},
              {"user of another domain: no token groups asked for",
               20001,
               {20000, 20010},
               {{"user", "dana"},
                {"domain", "CORP2"},
                {"dns", "corp2.example.com"},
                {"cross", "1"},
                {"groups", ""}},
               {},
               {"DEBUG: [UserInfo::TrytoGetInfo] try to query 'user groups'"}},
          });
}

// Group lookup for a session, by the token or by the security authority when the token holds no
// domain group. The first case's expected string is in byte order: "Sales" and "Zeta" come before
// "sales", and the non-ASCII "Ärzte" comes last. Duplicates appear once, and the local group 100
// and the CORP2 group 20010 are left out.
TEST_F(IdentitySessionTest, GroupsOfTheSessionsDomain) {
    // "result" is "1" only in the cases that produce a non-empty group string.
    Check(
        "groups",
        {
            // Same group twice (a double in the token, and under its sssd spelling), two
            // groups differing only in case, a non-ASCII name (after every ASCII one), a local
            // group and one of another domain.
            {"token groups",
             10001,
             {10000, 10014, 10010, 10011, 10012, 10013, 100, 20010, 10010},
             {{"result", "1"}, {"groups", "Domain Users,Sales,Zeta,sales,Ärzte"}},
             {"DEBUG: [UserInfo::QueryUserGroup] <Token> '10' groups found, try to query its name.",
              "DEBUG: [UserInfo::QueryUserGroup] group string is "
              "'Domain Users,Sales,Zeta,sales,Ärzte'."},
             {kSwitchToLsa}},
            {"no domain group in the token: the security authority's view",
             10003,
             {100},
             {{"result", "1"}, {"groups", "Domain Users,Sales"}},
             {kSwitchToLsa,
              "DEBUG: [UserInfo::QueryUserGroup] Use LSA, '2' groups found, try to get its name.",
              "INFO: [UserInfo::QueryUserGroup] Success get groups from Lsa lib"},
             {}},
            {"no domain group anywhere",
             10004,
             {100},
             {{"result", "0"}, {"groups", ""}},
             {kSwitchToLsa},
             {"DEBUG: [UserInfo::QueryUserGroup] group string is"}},
            {"no token: both routes skipped",
             10001,
             {},
             {{"result", "0"}, {"groups", ""}},
             {"ERROR: [UserInfo::QueryUserGroup] <Token> WTSQueryUserToken failed, error code: "
              "[2]"},
             {kSwitchToLsa}},
            {"the second domain's own groups",
             20001,
             {20000, 20010, 10000},
             {{"result", "1"}, {"groups", "Domain Users,Engineering"}},
             {},
             {}},
            {"local account",
             1001,
             {1001, 100},
             {{"result", "0"}},
             {"ERROR: [UserInfo::QueryUserGroup] retrieved domain name is invalid 'KIVHOST'."},
             {"ERROR: [UserInfo::QueryUserGroup] <Token>"}},
        });
}

// The session is stopped before any probe, so every query names a session id that no longer has a
// live session.
TEST_F(IdentitySessionTest, AnEndedSessionCountsAsLocal) {
    testsupport::LoginSessionProcess session;
    // One group is enough: the test is about the session ending, not about its groups.
    ASSERT_TRUE(session.Start(10001, {10000}));
    const std::string wsid = std::to_string(session.sessionId());
    // Stopped here, after its id was saved, so the id stays valid as a number while naming an
    // ended session.
    session.Stop();

    // Without a name to fall back on, the user-name query fails with code 2 and the whole query
    // reports "0".
    const ProbeOutput unnamed = Probe({"session", wsid});
    EXPECT_EQ(unnamed["result"], "0");
    EXPECT_EQ(
        unnamed.LoggedPrefix(
            "ERROR: [UserInfo::DoQuery] WTSQuerySessionInformation UserName error, code: '[2]"),
        1u);

    // With the account name known from elsewhere, the unknown domain counts as local.
    const ProbeOutput named = Probe({"session", wsid, "alice"});
    // The name comes from the probe's third argument. The domain stays empty, and
    // IsDomainNameLocal treats an empty name as local, hence "local" is "1".
    EXPECT_EQ(named["result"], "1");
    EXPECT_EQ(named["user"], "alice");
    EXPECT_EQ(named["domain"], "");
    EXPECT_EQ(named["local"], "1");
    EXPECT_TRUE(named.Logged(
        "ERROR: [UserInfo::IsDomainNameLocal] Computer name or domain name is empty."));

    // The group query refuses the empty domain with the same check that refuses KIVHOST for the
    // local account.
    const ProbeOutput groups = Probe({"groups", wsid});
    EXPECT_EQ(groups["result"], "0");
    EXPECT_TRUE(
        groups.Logged("ERROR: [UserInfo::QueryUserGroup] retrieved domain name is invalid ''."));
}

}  // namespace
