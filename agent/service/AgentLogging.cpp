/*
 * Reads the logger level, archive count and CPU timer switch from DAZaver.ini in the module
 * directory, fills the remaining LoggerSettings with fixed values, opens the logger, then sets the
 * CPU timer.
 */
#include "agent/service/AgentLogging.h"

#include "common/log/LoggerSetup.h"
#include "common/util/CpuTimer.h"
#include "platform/ProfileFile.h"

bool SetUpAgentLogger(const std::u16string& moduleDirectory) {
    const std::u16string ini = moduleDirectory + u"DAZaver.ini";
    LoggerSettings settings;
    // The profile functions return the value as unsigned; negative levels become large numbers.
    settings.level = platform::GetPrivateProfileIntW(u"Logger", u"KivAgent", 1, ini.c_str());
    settings.moduleDirectory = moduleDirectory;
    settings.logFileName = u"KivAgent.log";
    settings.megabytes = 10;
    settings.keepBackup = true;
    settings.archive = true;
    settings.maxArchives = static_cast<int32_t>(
        platform::GetPrivateProfileIntW(u"Debug", u"MaxGzipNum", 30, ini.c_str()));
    settings.archiveSubDirectory = "ts_logs";
    bool opened = SetUpLogger(settings);
    // The CPU timer switch is applied whether or not the logger opened; only the logger's result
    // is returned.
    SetCpuTimerEnabled(
        platform::GetPrivateProfileIntW(u"Debug", u"EnableCPUTimer", 0, ini.c_str()) != 0);
    return opened;
}
