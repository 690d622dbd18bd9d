// Users the agent learns about from their traffic: a connection or a QUERY of a user without a
// bsid registers the user (logon event 128) instead of being reported or answered; once the box
// has answered with a bsid, the user's connections are notified and QUERYs answered. The user
// is CORP\alice of the identity fixture (nss_wrapper, host files of a member of CORP), in a real
// kernel session of her own that no utmp entry announces.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "tests/support/IdentityFixtures.h"
#include "tests/support/LoginSessionProcess.h"
#include "tests/support/MonitoredHost.h"
#include "tests/support/NssWrapper.h"
#include "tests/support/Sandbox.h"
#include "tests/support/ScopedEnvironment.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::CountOf;
using testsupport::MonitoredHost;
using testsupport::PipedProcess;
using testsupport::ProbeLocalPort;
using testsupport::WaitUntil;

const std::string kKivbox = std::string(KIV_BIN_DIR) + "/kivbox";
const std::string kRemote = MonitoredHost::kRemote;
const std::string kAliceLogon =
    "RECV userinfo cmd=128 (logon) user=alice domain=corp.example.com groups=Domain Users,Sales";

class AgentRegistration : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::InSandbox() || !testsupport::LoginSessionsAvailable() ||
            !testsupport::NssWrapperAvailable()) {
            GTEST_SKIP() << "needs root, kernel audit sessions and nss_wrapper";
        }
        fs::copy(testsupport::IdentityFixture("host"), hostRoot_.path(),
                 fs::copy_options::recursive);
        users_ = std::make_unique<testsupport::NssWrapperFiles>(
            testsupport::ReadFile(testsupport::IdentityFixture("passwd")),
            testsupport::ReadFile(testsupport::IdentityFixture("group")));
        // alice's programs read the user database and the host files too.
        for (const fs::path& dir :
             {hostRoot_.path(), fs::path(users_->PasswdPath()).parent_path(), scratch_.path()}) {
            fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
        }
        // The agent and the probes inherit these.
        for (const std::string& variable :
             users_->Environment({"KIV_HOST_ROOT=" + hostRoot_.path().string()})) {
            const size_t equals = variable.find('=');
            environment_.set(variable.substr(0, equals), variable.substr(equals + 1));
        }
        host_.SetExtraPreload("libnss_wrapper.so");
        ASSERT_TRUE(host_.SetUp());
        ASSERT_TRUE(host_.StartAgent());
        ASSERT_TRUE(box_.start(kKivbox, {"--bsid", "9001", "--quiet-raw"}));
        ASSERT_TRUE(box_.waitForOutput("CONNECTED", 5s)) << box_.errorOutput();
        ASSERT_TRUE(WaitUntil([&] { return logHas("Direct add BOXD<-->KivAgent"); }, 5s));
    }

    bool logHas(const std::string& text) const {
        return host_.AgentLog().find(text) != std::string::npos;
    }
    const std::string& boxOutput() {
        box_.pump();
        return box_.output();
    }
    // Runs the probe as alice in a session of her own (its login written to a utmp file the
    // agent does not watch).
    std::vector<std::string> AsAlice() const {
        return {std::string(KIV_TEST_BIN_DIR) + "/login_session",
                scratch_.file("utmp"),
                "10001",
                "10000,10010",
                "CORP\\alice",
                "--"};
    }
    bool aliceHasBsid() {
        return WaitUntil(
            [&] {
                return testsupport::ReadFile(host_.install().path("DAZaver.ini")).find("=9001\n") !=
                       std::string::npos;
            },
            10s);
    }

    testsupport::TempDir hostRoot_;
    testsupport::TempDir scratch_;
    std::unique_ptr<testsupport::NssWrapperFiles> users_;
    testsupport::ScopedEnvironment environment_;
    MonitoredHost host_;
    PipedProcess box_;
};

TEST_F(AgentRegistration, FirstConnectOfAnUnknownUserRegistersHerAndTheNextIsNotified) {
    PipedProcess probe;
    ASSERT_TRUE(host_.StartProbe(probe, kRemote, {"--interactive"}, AsAlice()));
    ASSERT_TRUE(probe.writeStdin("\n"));
    ASSERT_TRUE(probe.waitForOutput("local_port=", 10s)) << probe.errorOutput();
    const int first = ProbeLocalPort(probe.output());
    ASSERT_TRUE(WaitUntil([&] { return boxOutput().find(kAliceLogon) != std::string::npos; }, 10s))
        << boxOutput() << host_.AgentLog();
    EXPECT_TRUE(logHas("[PrepareNotifyAndSendToBOXD] bsid is invalid!"));
    ASSERT_TRUE(aliceHasBsid()) << host_.AgentLog();

    const size_t before = probe.output().size();
    ASSERT_TRUE(probe.writeStdin("\n"));
    ASSERT_TRUE(WaitUntil(
        [&] {
            probe.pump();
            return probe.output().find("local_port=", before) != std::string::npos;
        },
        10s));
    const int second = ProbeLocalPort(probe.output().substr(before));
    ASSERT_TRUE(WaitUntil([&] { return CountOf(boxOutput(), "RECV cmd=2 ") == 1; }, 10s))
        << boxOutput();
    EXPECT_NE(boxOutput().find("bsid=9001 src=" + kRemote + ":" + std::to_string(second) + " "),
              std::string::npos)
        << boxOutput();
    EXPECT_EQ(boxOutput().find("src=" + kRemote + ":" + std::to_string(first) + " "),
              std::string::npos);
    EXPECT_EQ(CountOf(boxOutput(), "cmd=128"), 1);
    probe.closeStdin();
    probe.wait(10s);
}

TEST_F(AgentRegistration, QueryAboutAnUnknownUserSendsHerLogonInsteadOfAnAnswer) {
    // Her program runs without the loader: the box learns of the connection only by asking.
    std::vector<std::string> command = AsAlice();
    command.insert(command.end(),
                   {std::string(KIV_TEST_BIN_DIR) + "/connect_probe", kRemote,
                    std::to_string(host_.listenerPort()), "--interactive", "--hold", "60000"});
    PipedProcess holder;
    ASSERT_TRUE(holder.start(command.front(), {command.begin() + 1, command.end()}));
    ASSERT_TRUE(holder.writeStdin("\n"));
    ASSERT_TRUE(holder.waitForOutput("local_port=", 10s)) << holder.errorOutput();
    const int port = ProbeLocalPort(holder.output());
    const std::string query = "query 127.0.0.1:" + std::to_string(port) + " " + kRemote + ":" +
                              std::to_string(host_.listenerPort()) + "\n";

    ASSERT_TRUE(box_.writeStdin(query));
    ASSERT_TRUE(WaitUntil([&] { return boxOutput().find(kAliceLogon) != std::string::npos; }, 10s))
        << boxOutput() << host_.AgentLog();
    ASSERT_TRUE(aliceHasBsid());
    EXPECT_EQ(CountOf(boxOutput(), "RECV cmd=8 ") + CountOf(boxOutput(), "RECV cmd=16 "), 0)
        << boxOutput();

    ASSERT_TRUE(box_.writeStdin(query));
    EXPECT_TRUE(box_.waitForOutput(
        "RECV cmd=8 (found) bsid=9001 src=127.0.0.1:" + std::to_string(port), 10s))
        << boxOutput();
    holder.closeStdin();
}

}  // namespace
