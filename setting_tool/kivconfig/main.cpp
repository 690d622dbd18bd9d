#include "common/crash/CrashGuard.h"
#include "common/log/Log.h"
#include "common/log/Logger.h"
#include "common/util/Utils.h"
#include "platform/Module.h"
#include "setting_tool/core/ToolContext.h"
#include "setting_tool/kivconfig/KivConfig.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Its own log file: the dialog program may be writing KivSettingTool.log at the same time.
    // A read-only command logs nowhere (the logger keeps its threshold 0).
    if (!IsReadOnlyKivConfigCommand(args)) {
        SetUpToolLogger(platform::GetModuleDirectory(), u"kivconfig.log");
    }

    static const std::u16string kBuildNumber = NarrowToWide(KIV_BUILD_NUMBER);
    const CrashHandlerSettings crashSettings{kCrashHandlerSettingsSize, u"kivconfig",
                                             kBuildNumber.c_str(), 0, 0};
    CProcessCrashGuard crashGuard(&crashSettings);
    if (crashGuard.Result() != 0) {
        printlog(LOG_ERROR, "[%s] Install Exception Handler for Process failed.", "main");
    }

    const int code = RunKivConfig(args, GetConfigPath());
    Logger::releaseInstance();
    return code;
}
