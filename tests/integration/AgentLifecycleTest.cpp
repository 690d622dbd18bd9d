#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "tests/support/AgentProcess.h"
#include "tests/support/Sandbox.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::InstallDir;
using testsupport::WaitUntil;

class AgentLifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::InSandbox()) {
            GTEST_SKIP() << "needs root for a private network and /dev/shm";
        }
        dir_.writeIni("[Logger]\nKivAgent=4\n");
    }

    bool logHas(const std::string& text) const {
        return dir_.log().find(text) != std::string::npos;
    }

    InstallDir dir_;
};

TEST_F(AgentLifecycle, StartsLogsItsStartLinesAndStopsOnSigterm) {
    ChildProcess agent;
    ASSERT_TRUE(agent.start(dir_.path("KivAgent")));
    ASSERT_TRUE(WaitUntil([&] { return logHas("SERVICE STARTED"); }, 5s)) << dir_.log();

    std::string log = dir_.log();
    EXPECT_NE(log.find("ERROR: [wmain][Always log] The running build for this KivAgent is "
                       "'Version:1.0.0.1, Build"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR: [wmain][Always log] Operating System is '"), std::string::npos);
    EXPECT_NE(log.find("INFO: [wmain] SERVICE STARTED\n"), std::string::npos);

    ASSERT_TRUE(agent.signal(SIGTERM));
    int status = agent.wait(10s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(logHas("DEBUG: [serviceCtrl] Service going to stop ...\n"));
    EXPECT_TRUE(logHas("[ThreadsUninitialize] wait for '"));
}

TEST_F(AgentLifecycle, SecondInstanceExitsAtOnceAndTheFirstRunsOn) {
    ChildProcess first;
    ASSERT_TRUE(first.start(dir_.path("KivAgent")));
    ASSERT_TRUE(WaitUntil([&] { return logHas("SERVICE STARTED"); }, 5s));

    ChildProcess second;
    ASSERT_TRUE(second.start(dir_.path("KivAgent")));
    int status = second.wait(5s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(logHas("ERROR: [wmain] Service already running, new install now existing...\n"));

    EXPECT_EQ(first.wait(200ms), -1);  // still running
    first.signal(SIGTERM);
    EXPECT_TRUE(WIFEXITED(first.wait(10s)));
}

TEST_F(AgentLifecycle, KilledAgentReleasesTheInstanceGuard) {
    {
        ChildProcess first;
        ASSERT_TRUE(first.start(dir_.path("KivAgent")));
        ASSERT_TRUE(WaitUntil([&] { return logHas("SERVICE STARTED"); }, 5s));
        first.signal(SIGKILL);
        first.wait(5s);
    }
    std::filesystem::remove(dir_.path("LOG/KivAgent.log"));
    ChildProcess second;
    ASSERT_TRUE(second.start(dir_.path("KivAgent")));
    EXPECT_TRUE(WaitUntil([&] { return logHas("SERVICE STARTED"); }, 5s)) << dir_.log();
    second.signal(SIGTERM);
    EXPECT_TRUE(WIFEXITED(second.wait(10s)));
}

}  // namespace

namespace {

TEST_F(AgentLifecycle, UserListSurvivesAKillAndIsErasedByACleanStop) {
    const std::string userList =
        "[UserList]\nINIUser0=Administrator\nBsid0=5\nWsid0=2\nINIDomain0=corp.example.com\n"
        "INIGroups0=Domain Admins,Domain Users\nBsidNum=4\n";
    dir_.writeIni("[Logger]\nKivAgent=4\n\n" + userList);
    {
        ChildProcess agent;
        ASSERT_TRUE(agent.start(dir_.path("KivAgent")));
        ASSERT_TRUE(WaitUntil([&] { return logHas("SERVICE STARTED"); }, 5s));
        agent.signal(SIGKILL);
        agent.wait(5s);
    }
    EXPECT_NE(testsupport::ReadFile(dir_.path("DAZaver.ini")).find(userList), std::string::npos);
    EXPECT_TRUE(
        logHas("bsid<5>, wsid<2>, domain<corp.example.com>, "
               "group<Domain Admins,Domain Users>, name<Administrator>\n"));

    std::filesystem::remove(dir_.path("LOG/KivAgent.log"));
    ChildProcess agent;
    ASSERT_TRUE(agent.start(dir_.path("KivAgent")));
    ASSERT_TRUE(WaitUntil([&] { return logHas("SERVICE STARTED"); }, 5s));
    EXPECT_TRUE(logHas("name<Administrator>\n"));
    agent.signal(SIGTERM);
    EXPECT_TRUE(WIFEXITED(agent.wait(10s)));
    EXPECT_EQ(testsupport::ReadFile(dir_.path("DAZaver.ini")).find("UserList"), std::string::npos);
}

}  // namespace
