#pragma once
// `kivconfig status`: the agent's status file as a person reads it. Read-only, for any account.
#include <cstdint>
#include <string>

#include "common/status/AgentStatusFile.h"

// Exit code of `kivconfig status` when the agent is not running.
inline constexpr int kKivConfigAgentNotRunning = 4;

// The text for `status`, read at `now` (Unix seconds). `running`: the process the file names is
// alive (same pid, same start time).
std::string DescribeAgentStatus(const AgentStatusSnapshot& status, bool running, int64_t now);

// Reads the status file at `path`, prints it and returns 0 when the agent runs,
// kKivConfigAgentNotRunning otherwise.
int ShowAgentStatus(const std::string& path);
