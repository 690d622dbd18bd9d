// Users the agent learns about from their traffic: a connection or a QUERY of a user without a
// bsid registers the user (logon event 128) instead of being reported or answered; once the box
// has answered with a bsid, the user's connections are notified and QUERYs answered. The user
// is CORP\alice of the identity fixture (nss_wrapper, host files of a member of CORP), in a real
// kernel session of her own that no utmp entry announces.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "tests/support/DomainMember.h"
#include "tests/support/IdentityFixtures.h"
#include "tests/support/LoginSessionProcess.h"
#include "tests/support/MonitoredHost.h"
#include "tests/support/NssWrapper.h"
#include "tests/support/Sandbox.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/UtmpFile.h"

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
        domain_ = std::make_unique<testsupport::DomainMember>();
        // The logins the agent watches.
        utmp_ = std::make_unique<testsupport::UtmpFile>(domain_->hostRoot().file("var/run/utmp"));
        host_.SetExtraPreload("libnss_wrapper.so");
        ASSERT_TRUE(host_.SetUp());
        ASSERT_TRUE(host_.StartAgent());
    }

    void StartBox(const std::vector<std::string>& args = {"--bsid", "9001"}) {
        // The listeners are open when thread #2 warns that no box address pins them.
        ASSERT_TRUE(WaitUntil([&] { return logHas("The box address is not set"); }, 5s))
            << host_.AgentLog();
        std::vector<std::string> all = args;
        all.push_back("--quiet-raw");
        ASSERT_TRUE(box_.start(kKivbox, all));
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
    std::vector<std::string> AsAlice() const { return domain_->AsAlice(); }
    // The same outside any login session, as the user manager, cron or at start her programs.
    std::vector<std::string> AsAliceOutsideAnySession() const {
        std::vector<std::string> runner = AsAlice();
        runner[1] = "-";
        return runner;
    }
    // A login of alice on terminal pts/1 of the watched utmp file.
    bool LogOnAlice(testsupport::LoginSessionProcess& session) {
        return session.Start(10001, {10000, 10010}) &&
               utmp_->Login(session.pid(), "ts1", "pts/1", "alice");
    }
    void LogOffAlice(testsupport::LoginSessionProcess& session) {
        const pid_t pid = session.pid();
        session.Stop();
        EXPECT_TRUE(utmp_->Logout(pid, "ts1", "pts/1"));
    }
    // Connects once from a program started by `runner`; its local port.
    int ConnectOnce(const std::vector<std::string>& runner) {
        PipedProcess probe;
        EXPECT_TRUE(host_.StartProbe(probe, kRemote, {"--interactive"}, runner));
        EXPECT_TRUE(probe.writeStdin("\n"));
        EXPECT_TRUE(probe.waitForOutput("local_port=", 10s)) << probe.errorOutput();
        const int port = ProbeLocalPort(probe.output());
        probe.closeStdin();
        probe.wait(10s);
        return port;
    }
    std::string ini() const { return testsupport::ReadFile(host_.install().path("DAZaver.ini")); }
    bool aliceHasBsid() {
        return WaitUntil(
            [&] {
                return testsupport::ReadFile(host_.install().path("DAZaver.ini")).find("=9001\n") !=
                       std::string::npos;
            },
            10s);
    }

    std::unique_ptr<testsupport::DomainMember> domain_;
    std::unique_ptr<testsupport::UtmpFile> utmp_;
    MonitoredHost host_;
    PipedProcess box_;
};

TEST_F(AgentRegistration, FirstConnectOfAnUnknownUserRegistersHerAndTheNextIsNotified) {
    StartBox();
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
    StartBox();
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

namespace {

// What the box answers a logon of alice with: her user information carrying the bsid.
std::string AliceBsidAnswer(int bsid) {
    return "raw <terminal-service><ts-command>128</ts-command><bsid>" + std::to_string(bsid) +
           "</bsid><source-ip>127.0.0.1</source-ip><username>alice</username><domainname>"
           "corp.example.com</domainname><groups>Domain Users,Sales</groups></terminal-service>\n";
}

TEST_F(AgentRegistration, ProgramOutsideAnySessionKeepsTheSessionHerLogoffIsFoundBy) {
    StartBox({"--no-answer"});
    testsupport::LoginSessionProcess session;
    ASSERT_TRUE(LogOnAlice(session));
    ASSERT_TRUE(WaitUntil([&] { return CountOf(boxOutput(), kAliceLogon) == 1; }, 10s))
        << boxOutput() << host_.AgentLog();

    // Before the box has answered, a program of hers started outside any session connects.
    ConnectOnce(AsAliceOutsideAnySession());
    ASSERT_TRUE(WaitUntil([&] { return CountOf(boxOutput(), kAliceLogon) == 2; }, 10s))
        << boxOutput() << host_.AgentLog();
    EXPECT_TRUE(
        logHas("[DealAllForUserOfProcess] process of user 'alice' runs outside the "
               "user's session '" +
               std::to_string(session.sessionId()) + "'; the entry keeps its session."))
        << host_.AgentLog();

    ASSERT_TRUE(box_.writeStdin(AliceBsidAnswer(77)));
    ASSERT_TRUE(WaitUntil(
        [&] {
            return ini().find("Bsid3=77\nWsid3=" + std::to_string(session.sessionId()) +
                              "\nINIDomain3=corp.example.com\n") != std::string::npos;
        },
        10s))
        << ini();
    LogOffAlice(session);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return CountOf(boxOutput(),
                           "RECV userinfo cmd=256 (logoff) user=alice "
                           "domain=corp.example.com groups=Domain Users,Sales "
                           "bsid=77") == 1;
        },
        10s))
        << boxOutput() << host_.AgentLog();
    EXPECT_EQ(CountOf(boxOutput(), "RECV userinfo cmd=256"), 1);
}

TEST_F(AgentRegistration, UserSeenOnlyOutsideAnySessionIsRegisteredOnceUntilSheLogsOn) {
    StartBox();
    ConnectOnce(AsAliceOutsideAnySession());
    // The second connect comes once the first registration has ended: while it runs, the
    // registration worker takes no second one for her.
    ASSERT_TRUE(WaitUntil(
        [&] { return logHas("[AutoEventer::Uninit] EVENT for 'alice' is removed."); }, 10s))
        << host_.AgentLog();
    ConnectOnce(AsAliceOutsideAnySession());
    ASSERT_TRUE(WaitUntil(
        [&] {
            return logHas(
                "[DealAllForUserOfProcess] user 'alice' is already registered without "
                "a session.");
        },
        10s))
        << host_.AgentLog();
    EXPECT_EQ(CountOf(host_.AgentLog(),
                      "belongs to no session; the user is registered without "
                      "one until a logon."),
              1);
    EXPECT_NE(ini().find("INIUser3=alice\nBsid3=0\nWsid3=-1\nINIDomain3=\nINIGroups3=\n"),
              std::string::npos)
        << ini();
    EXPECT_EQ(CountOf(boxOutput(), "RECV userinfo"), 0) << boxOutput();

    // Her logon replaces the entry with her session.
    testsupport::LoginSessionProcess session;
    ASSERT_TRUE(LogOnAlice(session));
    ASSERT_TRUE(WaitUntil([&] { return CountOf(boxOutput(), kAliceLogon) == 1; }, 10s))
        << boxOutput() << host_.AgentLog();
    ASSERT_TRUE(aliceHasBsid()) << host_.AgentLog();
    EXPECT_NE(ini().find("Bsid3=9001\nWsid3=" + std::to_string(session.sessionId()) + "\n"),
              std::string::npos)
        << ini();
    LogOffAlice(session);
    EXPECT_TRUE(WaitUntil(
        [&] { return CountOf(boxOutput(), "RECV userinfo cmd=256 (logoff) user=alice") == 1; },
        10s))
        << boxOutput() << host_.AgentLog();
}

}  // namespace
