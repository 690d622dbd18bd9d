/*
 * Builds the configuration path and the version text from the module's location. It also sets up
 * the tool's logger from the [Logger] section of that configuration file.
 */
#include "setting_tool/core/ToolContext.h"

#include "common/log/Log.h"
#include "common/log/LoggerSetup.h"
#include "common/util/FileVersion.h"
#include "common/util/Utils.h"
#include "platform/Module.h"
#include "platform/ProfileFile.h"

std::u16string GetConfigPath() {
    // The directory is joined without a separator, so GetModuleDirectory's result has to end with
    // one.
    return platform::GetModuleDirectory() + u"DAZaver.ini";
}

std::u16string BuildVersionText() {
    return u"Version: " + FileVersion::GetFileVersion(platform::GetModuleFileName()) + u", Build " +
           NarrowToWide(KIV_BUILD_NUMBER);
}

bool SetUpToolLogger(const std::u16string& moduleDirectory, const std::u16string& logFileName) {
    LoggerSettings settings;
    // Read as unsigned like the profile function: negative levels become large, then 5.
    settings.level = platform::GetPrivateProfileIntW(u"Logger", u"KivSetTool", 1,
                                                     (moduleDirectory + u"DAZaver.ini").c_str());
    settings.moduleDirectory = moduleDirectory;
    settings.logFileName = logFileName;
    settings.megabytes = 5;
    settings.keepBackup = true;
    settings.archive = false;
    return SetUpLogger(settings);
}

bool StartToolLog(const std::u16string& moduleDirectory, const std::u16string& versionText) {
    const bool open = SetUpToolLogger(moduleDirectory, u"KivSettingTool.log");
    // The version line is written even when the log file failed to open; the open result is only
    // passed back.
    printlog(LOG_ERROR, "[%s][Always log] Product version is '%s'.",
             "CKivSettingToolApp::InitInstance", WideToNarrow(versionText).c_str());
    return open;
}
