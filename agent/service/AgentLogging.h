#pragma once
#include <string>

// Sets up the agent's logger from DAZaver.ini in the module directory: level, LOG/KivAgent.log
// (10 MB, keep-backup), archiving into LOG/ts_logs, and the CPU timer switch.
bool SetUpAgentLogger(const std::u16string& moduleDirectory);
