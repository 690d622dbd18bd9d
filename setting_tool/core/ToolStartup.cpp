/*
 * Carries the shared start-up of the dialog program. AnotherInstanceRuns creates the named mutex
 * before logging exists. Start then gathers the paths and version, opens the log, reports a guard
 * failure there, and installs the process crash handler. The destructor releases the logger only
 * when Start got as far as opening it.
 */
#include "setting_tool/core/ToolStartup.h"

#include "common/log/Log.h"
#include "common/log/Logger.h"
#include "common/util/SystemErrorText.h"
#include "common/util/Utils.h"
#include "platform/LoginSession.h"
#include "platform/Module.h"
#include "setting_tool/core/ToolContext.h"

namespace {

constexpr const char* kName = "CKivSettingToolApp::InitInstance";

}  // namespace

ToolStartup::ToolStartup(std::u16string programName, std::u16string mutexName)
    : programName_(std::move(programName)), mutexName_(std::move(mutexName)) {}

ToolStartup::~ToolStartup() {
    if (logging_) {
        Logger::releaseInstance();
    }
}

std::u16string ToolStartup::DefaultMutexName() {
    // Without "Global\" the guard covers one logon session, as on a terminal server.
    return platform::SessionLocalObjectName(kSettingToolMutexName);
}

bool ToolStartup::AnotherInstanceRuns() {
    bool alreadyRunning = false;
    guarded_ = mutex_.create(mutexName_, alreadyRunning);
    // A mutex that could not be created gives false as well, so the tool goes on running unguarded
    // instead of ending.
    return guarded_ && alreadyRunning;
}

bool ToolStartup::Start() {
    moduleDirectory_ = platform::GetModuleDirectory();
    versionText_ = BuildVersionText();
    iniFile_ = GetConfigPath();
    StartToolLog(moduleDirectory_, versionText_);
    logging_ = true;
    if (!guarded_) {
        printlog(LOG_ERROR, "[%s] Create single instance mutex failed, reason: '%s'.", kName,
                 GetLastErrorText().c_str());
    }

    buildNumber_ = NarrowToWide(KIV_BUILD_NUMBER);
    // The settings point into programName_ and buildNumber_, so both are kept as members next to
    // the guard.
    crashSettings_ = CrashHandlerSettings{kCrashHandlerSettingsSize, programName_.c_str(),
                                          buildNumber_.c_str(), 0, 0};
    crashGuard_ = std::make_unique<CProcessCrashGuard>(&crashSettings_);
    if (crashGuard_->Result() != 0) {
        printlog(LOG_ERROR, "[%s] Install Exception Handler for Process failed.", kName);
        return false;
    }
    return true;
}
