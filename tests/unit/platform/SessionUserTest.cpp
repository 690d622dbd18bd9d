// Account names and session users under a user database of the test's own: the lookups run
// in identity_probe, started with nss_wrapper, against real login sessions made here.
#include "platform/SessionUser.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/AccountNames.h"
#include "tests/support/HostFiles.h"
#include "tests/support/IdentityFixtures.h"
#include "tests/support/LoginSessionProcess.h"
#include "tests/support/NssWrapper.h"
#include "tests/support/ProbeOutput.h"

namespace {

using testsupport::ProbeOutput;

// Each test gets a copied fixture host and an nss_wrapper user database built from the fixture
// passwd and group files; Probe hands both to the probe program through its environment.
class SessionUserTest : public ::testing::Test {
  protected:
    // Skipping when the wrapper library is absent keeps the tests from querying the machine's real
    // user database.
    void SetUp() override {
        if (!testsupport::NssWrapperAvailable()) {
            GTEST_SKIP() << "libnss_wrapper.so is not installed";
        }
        host_.CopyFixtureHost();
    }

    // Runs the probe with the given arguments and parses its output into keys. A nonzero exit
    // status fails the test and prints the output, but the parsed output is still returned so
    // later checks report what was seen.
    ProbeOutput Probe(const std::vector<std::string>& args) {
        const testsupport::ProgramRun run =
            testsupport::RunProgram(std::string(KIV_TEST_BIN_DIR) + "/identity_probe", args,
                                    users_.Environment({host_.Variable()}));
        EXPECT_EQ(run.status, 0) << run.output;
        return ProbeOutput(run.output);
    }

    testsupport::HostFiles host_;
    testsupport::NssWrapperFiles users_{
        testsupport::ReadFile(testsupport::IdentityFixture("passwd")),
        testsupport::ReadFile(testsupport::IdentityFixture("group"))};
};

// Each lookup by uid or gid must give back the name, its domain and a use code; ids with no entry
// must fail with ENOENT.
TEST_F(SessionUserTest, NamesCarryTheirDomain) {
    const struct {
        const char* command;
        const char* id;
        const char* name;  // nullptr: not found
        const char* domain;
        const char* use;
    } cases[] = {
        {"uid", "10001", "alice", "CORP", "1"},   // CORP\alice
        {"uid", "10002", "bob", "CORP", "1"},     // bob@corp.example.com
        {"uid", "1001", "carl", "KIVHOST", "1"},  // local: the computer's name
        {"uid", "20001", "dana", "CORP2", "1"},   // CORP2\dana
        {"uid", "10050", "gina", "CORP", "1"},    // plain, in CORP's id range
        {"uid", "0", "root", "KIVHOST", "1"},     // named as the database has it
        {"uid", "55555", nullptr, nullptr, nullptr},   {"gid", "10011", "sales", "CORP", "2"},
        {"gid", "10013", "Sales", "CORP", "2"},         // Sales@corp.example.com
        {"gid", "20010", "Engineering", "CORP2", "2"},  // known by its DNS name
        {"gid", "100", "users", "KIVHOST", "4"},        // a local group is an alias
        {"gid", "55555", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.id);
        const ProbeOutput out = Probe({c.command, c.id});
        // A missing id is a failed call with result 0, not an empty name.
        if (c.name == nullptr) {
            EXPECT_EQ(out["result"], "0");
            EXPECT_EQ(out["error"], std::to_string(ENOENT));
            continue;
        }
        EXPECT_EQ(out["result"], "1");
        EXPECT_EQ(out["name"], c.name);
        EXPECT_EQ(out["domain"], c.domain);
        EXPECT_EQ(out["use"], c.use);
    }
}

// Lookups in the other direction, from a name to its id, and from a uid to the groups of that
// account.
TEST_F(SessionUserTest, NamesGiveTheirIdsAndAccountsTheirGroups) {
    const struct {
        std::vector<std::string> args;
        const char* key;
        const char* value;  // nullptr: not found
    } cases[] = {
        {{"user", "CORP\\alice"}, "uid", "10001"},
        {{"user", "bob@corp.example.com"}, "uid", "10002"},
        {{"user", "alice"}, "uid", nullptr},  // the database spells it with its domain
        {{"group", "CORP\\Zeta"}, "gid", "10012"},
        {{"group", "nosuchgroup"}, "gid", nullptr},
        {{"membership", "10003"}, "groups", "10000,10010"},  // primary group first
        {{"membership", "10004"}, "groups", "100"},
        {{"membership", "1001"}, "groups", "1001,100"},
        {{"membership", "55555"}, "groups", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const ProbeOutput out = Probe(c.args);
        // Result is 1 exactly when a value is expected, and every miss must set ENOENT, whether a
        // name or a uid was looked up.
        EXPECT_EQ(out["result"], c.value != nullptr ? "1" : "0");
        if (c.value != nullptr) {
            EXPECT_EQ(out[c.key], c.value);
        } else {
            EXPECT_EQ(out["error"], std::to_string(ENOENT));
        }
    }
}

// Needs real login sessions, so it runs only as root with audit session support.
TEST_F(SessionUserTest, ASessionIsItsLoginUserAndTheirProcess) {
    if (!testsupport::LoginSessionsAvailable()) {
        GTEST_SKIP() << "needs root and audit sessions";
    }
    testsupport::LoginSessionProcess alice;
    // The group list repeats 10010 on purpose, so the token's groups can show that duplicates are
    // kept.
    ASSERT_TRUE(alice.Start(10001, {10000, 10010, 100, 10010}));
    // The login user's processes left the session; another account's process stays in it.
    testsupport::LoginSessionProcess sudoOnly;
    ASSERT_TRUE(sudoOnly.Start(10004));
    testsupport::LoginSessionProcess ended;
    ASSERT_TRUE(ended.Start(10002, {10000}));
    // The id is taken before Stop, because the ended session is probed afterwards and must give
    // ENOENT.
    const std::string endedId = std::to_string(ended.sessionId());
    ended.Stop();

    const ProbeOutput a = Probe({"wts", std::to_string(alice.sessionId())});
    EXPECT_EQ(a["user"], "alice");
    EXPECT_EQ(a["domain"], "CORP");
    EXPECT_EQ(a["token.result"], "1");
    EXPECT_EQ(a["token.uid"], "10001");
    EXPECT_EQ(a["token.groups"], "10000,100,10000,10010,10010");  // the kernel sorts, keeps doubles

    // The session still reports frank as its user although its only process runs as 10004, and no
    // token is produced for it.
    const ProbeOutput s = Probe({"wts", std::to_string(sudoOnly.sessionId())});
    EXPECT_EQ(s["user"], "frank");
    EXPECT_EQ(s["token.result"], "0");

    const ProbeOutput e = Probe({"wts", endedId});
    EXPECT_EQ(e["user.result"], "0");
    EXPECT_EQ(e["user.error"], std::to_string(ENOENT));
    EXPECT_EQ(e["token.result"], "0");

    // The largest 32-bit id is refused as invalid (EINVAL), not merely unknown.
    const ProbeOutput none = Probe({"wts", "4294967295"});
    EXPECT_EQ(none["user.error"], std::to_string(EINVAL));
}

}  // namespace
