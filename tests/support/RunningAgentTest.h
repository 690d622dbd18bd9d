#pragma once
// A test fixture around the real KivAgent in an install directory of its own: skipped outside
// the sandbox (private network and /dev/shm), the agent stopped with SIGTERM after each test.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/AgentProcess.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TempDir.h"

namespace testsupport {

class RunningAgentTest : public ::testing::Test {
  protected:
    // The programs copied into the install directory beside the agent.
    explicit RunningAgentTest(const std::vector<std::string>& programs = {"KivAgent"})
        : dir_(programs) {}

    void SetUp() override {
        if (!InSandbox()) {
            GTEST_SKIP() << "needs root for a private network and /dev/shm";
        }
    }
    void TearDown() override {
        if (agent_.pid() > 0) {
            agent_.signal(SIGTERM);
            agent_.wait(std::chrono::seconds(10));
        }
    }

    // Writes DAZaver.ini (debug log level first, then `ini`) and starts the agent.
    void startAgent(const std::string& ini) {
        dir_.writeIni("[Logger]\nKivAgent=4\n\n" + ini);
        ASSERT_TRUE(agent_.start(dir_.path("KivAgent")));
        ASSERT_TRUE(WaitUntil([&] { return logHas("SERVICE STARTED"); }, std::chrono::seconds(5)))
            << dir_.log();
        // Thread #2 opens the listeners after the start line; tests that connect at once would
        // race it. Tests of listeners that fail to open go on after the wait.
        WaitUntil([] { return IsListening(4132) && IsListening(4131); }, std::chrono::seconds(5));
    }
    // Whether a TCP socket of this network namespace listens on `port`.
    static bool IsListening(int port) {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        char wanted[16];
        std::snprintf(wanted, sizeof wanted, ":%04X ", port);
        while (std::getline(table, line)) {
            // "sl local_address rem_address st": the state 0A is LISTEN.
            const size_t local = line.find(wanted);
            if (local != std::string::npos && local < 30 &&
                line.find(" 0A ") != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    bool logHas(const std::string& text) const {
        return dir_.log().find(text) != std::string::npos;
    }
    std::string ini() const { return ReadFile(dir_.path("DAZaver.ini")); }

    InstallDir dir_;
    ChildProcess agent_;
};

}  // namespace testsupport
