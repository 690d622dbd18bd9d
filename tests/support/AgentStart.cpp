/*
 * Brings up the processes that tests drive: the agent with a debug-level log, and a kivbox
 * connected to it. Each helper reports failure through ADD_FAILURE, which does not stop the test,
 * and returns false.
 */
#include "tests/support/AgentStart.h"

#include <gtest/gtest.h>

namespace testsupport {

using namespace std::chrono_literals;

bool StartAgentAtDebugLevel(ChildProcess& agent, const InstallDir& install,
                            const std::string& ini) {
    // The Logger section at level 4 comes first, so the text after it can add sections but can't
    // drop that logging.
    install.writeIni("[Logger]\nKivAgent=4\n\n" + ini);
    if (!agent.start(install.path("KivAgent"))) {
        ADD_FAILURE() << "cannot start the agent";
        return false;
    }
    // The log is reread every 10 ms for up to 5 s.
    if (!WaitUntil([&] { return install.log().find("SERVICE STARTED") != std::string::npos; },
                   5s)) {
        ADD_FAILURE() << "the agent did not start: " << install.log();
        return false;
    }
    return true;
}

bool ConnectKivbox(PipedProcess& box, const std::vector<std::string>& args,
                   const std::function<std::string()>& agentLog) {
    // kivbox must print CONNECTED within 5 s, and then the agent's log, read through agentLog,
    // must show that the agent took the box.
    if (!box.start(std::string(KIV_BIN_DIR) + "/kivbox", args) ||
        !box.waitForOutput("CONNECTED", 5s)) {
        ADD_FAILURE() << "kivbox did not connect: " << box.errorOutput();
        return false;
    }
    if (!WaitUntil(
            [&] { return agentLog().find("Direct add BOXD<-->KivAgent") != std::string::npos; },
            5s)) {
        ADD_FAILURE() << "the agent did not take the box: " << agentLog();
        return false;
    }
    return true;
}

}  // namespace testsupport
