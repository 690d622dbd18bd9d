#pragma once
// kivconfig: the settings tool's pages as commands, for hosts without a display. Each change
// runs the same checks, writes the same keys and notifies the agent the same way as the
// dialogs.
#include <string>
#include <vector>

// Exit codes.
inline constexpr int kKivConfigOk = 0;
inline constexpr int kKivConfigRefused = 1;       // bad usage, or a check of the input failed
inline constexpr int kKivConfigSaveFailed = 2;    // the configuration file was not written
inline constexpr int kKivConfigNotifyFailed = 3;  // written, but the agent was not notified

// Whether the command line only reads (status, help): kivconfig then opens no log file, so
// any account can run it and it leaves nothing behind.
bool IsReadOnlyKivConfigCommand(const std::vector<std::string>& args);

// Runs one command line (without the program name) against `iniFile`; messages go to stdout,
// failures to stderr.
int RunKivConfig(const std::vector<std::string>& args, const std::u16string& iniFile);
