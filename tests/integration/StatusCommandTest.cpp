// `kivconfig status` against the real agent: running with kivbox connected as the box, a
// monitored connection notified and a QUERY answered; then stopped in order, and killed.
// kivconfig runs as an unprivileged account, as any user may.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "tests/support/AgentProcess.h"
#include "tests/support/MonitoredHost.h"
#include "tests/support/Pipe.h"
#include "tests/support/Sandbox.h"

namespace {

using namespace std::chrono_literals;
using testsupport::MonitoredHost;
using testsupport::PipedProcess;
using testsupport::WaitUntil;

const std::string kKivbox = std::string(KIV_BIN_DIR) + "/kivbox";
const std::string kKivconfig = std::string(KIV_BIN_DIR) + "/kivconfig";
const std::string kRemote = MonitoredHost::kRemote;

// An ini preloaded with one user, nobody, with bsid 42, which status must list as a user with a
// bsid.
const std::string kNobodyListed =
    "[UserList]\nBsidNum=1\nINIUser0=nobody\nBsid0=42\nWsid0=3\nINIDomain0=corp.example.com\n"
    "INIGroups0=staff\n";

// exitCode stays -1 when kivconfig could not start or did not exit normally.
struct StatusRun {
    int exitCode = -1;
    std::string output;
};

// AsNobody gives a command prefix whose first element is the program to run. kivconfig and
// "status" are appended to it, so kivconfig runs as the unprivileged account.
StatusRun RunStatus() {
    std::vector<std::string> args = testsupport::AsNobody();
    const std::string program = args.front();
    args.erase(args.begin());
    args.push_back(kKivconfig);
    args.push_back("status");
    PipedProcess kivconfig;
    StatusRun run;
    if (!kivconfig.start(program, args)) {
        ADD_FAILURE() << "cannot start kivconfig";
        return run;
    }
    // kivconfig gets an empty, closed stdin.
    kivconfig.closeStdin();
    const int status = kivconfig.wait(10s);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // stdout and stderr are joined so that Has searches both.
    run.output = kivconfig.output() + kivconfig.errorOutput();
    return run;
}

bool Has(const StatusRun& run, const std::string& text) {
    return run.output.find(text) != std::string::npos;
}

class StatusCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::InSandbox()) {
            GTEST_SKIP() << "needs root for a private network, /run and /dev/shm";
        }
        ASSERT_TRUE(host_.SetUp());
    }
    MonitoredHost host_;
};

TEST_F(StatusCommand, RunningAgentWithItsBoxThenStopped) {
    StatusRun before = RunStatus();
    // Exit code 4 means the agent is not running; here there is no status file yet.
    EXPECT_EQ(before.exitCode, 4) << before.output;
    EXPECT_TRUE(Has(before, "not running (no status file")) << before.output;

    ASSERT_TRUE(host_.StartAgent(kNobodyListed));
    PipedProcess box;
    // With --no-answer, the box stays connected without answering.
    ASSERT_TRUE(box.start(kKivbox, {"--no-answer"}));
    ASSERT_TRUE(box.waitForOutput("CONNECTED", 5s)) << box.errorOutput();
    PipedProcess probe;
    ASSERT_TRUE(host_.StartProbe(probe, kRemote, {"--interactive", "--hold", "60000"},
                                 testsupport::AsNobody()));
    // The newline lets the interactive probe proceed; it then prints its local port.
    ASSERT_TRUE(probe.writeStdin("\n"));
    ASSERT_TRUE(probe.waitForOutput("local_port=", 5s)) << probe.output() << probe.errorOutput();
    const int port = testsupport::ProbeLocalPort(probe.output());
    // cmd=2 is the box receiving the connect record of the probe's connection.
    ASSERT_TRUE(box.waitForOutput("RECV cmd=2 ", 5s)) << host_.AgentLog();
    // The QUERY names the probe's connection by both ends, so the agent finds it: cmd=8 (found).
    ASSERT_TRUE(box.writeStdin("query 127.0.0.1:" + std::to_string(port) + " " + kRemote + ":" +
                               std::to_string(host_.listenerPort()) + "\n"));
    ASSERT_TRUE(box.waitForOutput("RECV cmd=8 (found) ", 5s)) << host_.AgentLog();

    // The file is rewritten every 2 s.
    StatusRun running;
    // Polls until a status run shows the QUERY counted, because the file is only rewritten
    // periodically.
    ASSERT_TRUE(WaitUntil(
        [&] {
            running = RunStatus();
            return Has(running, "QUERYs:   1 received");
        },
        10s))
        << running.output;
    EXPECT_EQ(running.exitCode, 0) << running.output;
    EXPECT_TRUE(Has(running, "Agent:    running since ")) << running.output;
    EXPECT_TRUE(Has(running, "Box:      connected from 127.0.0.1 since ")) << running.output;
    EXPECT_TRUE(Has(running, "Users with a bsid: 1\n")) << running.output;
    EXPECT_TRUE(Has(running, "nobody")) << running.output;
    EXPECT_TRUE(Has(running, "corp.example.com")) << running.output;
    EXPECT_TRUE(Has(running, "Connect records: 1 received, 1 notified to the box, 0 dropped"))
        << running.output;
    EXPECT_TRUE(Has(running, "1 answered (1 found, 0 not found)")) << running.output;

    // The box goes; a connection now is dropped for want of a box, with its reason.
    ASSERT_TRUE(box.writeStdin("quit\n"));
    box.wait(5s);
    StatusRun noBox;
    ASSERT_TRUE(WaitUntil(
        [&] {
            noBox = RunStatus();
            return Has(noBox, "Box:      not connected since ");
        },
        10s))
        << noBox.output;
    PipedProcess second;
    // The second connection is made while no box is connected, so it is dropped.
    ASSERT_TRUE(host_.StartProbe(second, kRemote, {}, testsupport::AsNobody()));
    second.closeStdin();
    second.wait(5s);
    ASSERT_TRUE(WaitUntil(
        [&] {
            noBox = RunStatus();
            return Has(noBox, "1 dropped");
        },
        10s))
        << noBox.output;
    EXPECT_TRUE(Has(noBox, "Box:      not connected since ")) << noBox.output;
    EXPECT_TRUE(Has(noBox, "(last from 127.0.0.1)")) << noBox.output;
    EXPECT_TRUE(Has(noBox, "1  no box connection")) << noBox.output;

    probe.closeStdin();
    probe.wait(5s);
    host_.StopAgent();
    StatusRun stopped = RunStatus();
    // A stopped agent also gives exit code 4, but this time with the time of its stop.
    EXPECT_EQ(stopped.exitCode, 4) << stopped.output;
    EXPECT_TRUE(Has(stopped, "Agent:    not running: stopped ")) << stopped.output;
    // Its sessions were logged off at the stop.
    EXPECT_TRUE(Has(stopped, "Users with a bsid: 0\n")) << stopped.output;
}

// An agent killed with SIGKILL never reaches its stop path. Status must still report it as not
// running, as having ended without stopping.
TEST_F(StatusCommand, AgentThatDiedIsNotTakenForRunning) {
    testsupport::InstallDir dir({"KivAgent"});
    dir.writeIni("[Logger]\nKivAgent=4\n");
    testsupport::ChildProcess agent;
    ASSERT_TRUE(agent.start(dir.path("KivAgent")));
    StatusRun running;
    ASSERT_TRUE(WaitUntil(
        [&] {
            running = RunStatus();
            // Exit code 0 shows the agent as running, which happens once its status file has been
            // written.
            return running.exitCode == 0;
        },
        10s))
        << running.output << dir.log();
    EXPECT_TRUE(Has(running, "Box:      not connected since the agent started")) << running.output;
    agent.signal(SIGKILL);
    agent.wait(5s);
    StatusRun dead = RunStatus();
    EXPECT_EQ(dead.exitCode, 4) << dead.output;
    // After SIGKILL, status reports the agent as ended without stopping, with the time it was last
    // seen.
    EXPECT_TRUE(Has(dead, "not running: ended without stopping; last seen ")) << dead.output;
}

}  // namespace
