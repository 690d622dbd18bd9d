#pragma once
// Publishes the agent's status file (kAgentStatusFileName in the runtime directory) every
// kAgentStatusPeriodMs from a thread of its own, and a last version with the stop time when the
// agent stops. Nothing here reaches the box. Each pass also gives the service manager its
// watchdog keep-alive (platform::ReportServiceAlive).
#include <cstdint>

#include "common/status/AgentStatusFile.h"

// Starts the thread (once); false, logged, when it cannot be started. The agent runs on
// without a status file then.
bool StartStatusPublisher();
// Ends the thread, which writes the file once more, as stopped at that moment.
void StopStatusPublisher();

// What the file would say now: this process, the counters of AgentStatus and the users with a
// bsid (service accounts left out). `stoppedAt` is 0 while the agent runs.
AgentStatusSnapshot CollectAgentStatus(int64_t now, int64_t stoppedAt);
// Writes `status` into the runtime directory, readable by every account; false (logged once
// per run of failures) when it cannot.
bool PublishAgentStatus(const AgentStatusSnapshot& status);
