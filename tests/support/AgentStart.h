#pragma once
// Starting the installed agent and the box simulator the way the end-to-end tests do.
#include <functional>
#include <string>
#include <vector>

#include "tests/support/AgentProcess.h"
#include "tests/support/Pipe.h"

namespace testsupport {

// Writes DAZaver.ini (debug log level first, then `ini`), starts the agent of `install` with
// the caller's environment and waits for its "SERVICE STARTED"; a test failure when it does not.
bool StartAgentAtDebugLevel(ChildProcess& agent, const InstallDir& install, const std::string& ini);

// Starts kivbox with `args` and waits until it is connected and the agent has taken the
// connection as the box's; a test failure when not. `agentLog` reads the agent's log.
bool ConnectKivbox(PipedProcess& box, const std::vector<std::string>& args,
                   const std::function<std::string()>& agentLog);

}  // namespace testsupport
