#include "setting_tool/win32/WindowsUi.h"

#include <string>
#include <vector>

#include "common/crash/CrashGuard.h"
#include "common/log/Log.h"
#include "common/log/Logger.h"
#include "common/util/SystemErrorText.h"
#include "common/util/Utils.h"
#include "platform/LoginSession.h"
#include "platform/Module.h"
#include "platform/NamedMutex.h"
#include "setting_tool/core/AgentNotify.h"
#include "setting_tool/core/ToolContext.h"
#include "setting_tool/core/ToolOptions.h"
#include "setting_tool/core/ToolStrings.h"
#include "setting_tool/win32/KivSettingToolApp.h"
#include "setting_tool/win32/KivSettingToolDlg.h"
#include "setting_tool/win32/SingleInstance.h"
#include "setting_tool/win32/WaitCursorNotify.h"

namespace {

// The program's arguments after its name, as UTF-8.
std::vector<std::string> CommandLineArguments() {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (words == nullptr) {
        return arguments;
    }
    for (int i = 1; i < count; ++i) {
        arguments.push_back(NarrowText(words[i]));
    }
    ::LocalFree(words);
    return arguments;
}

// Winsock for the notifier, version 1.1 as the tool asks for it.
class SocketsStartup {
  public:
    SocketsStartup() {
        WSADATA data{};
        started_ = ::WSAStartup(MAKEWORD(1, 1), &data) == 0;
    }
    ~SocketsStartup() {
        if (started_) {
            ::WSACleanup();
        }
    }
    SocketsStartup(const SocketsStartup&) = delete;
    SocketsStartup& operator=(const SocketsStartup&) = delete;
    bool Started() const { return started_; }

  private:
    bool started_ = false;
};

}  // namespace

int CKivSettingToolApp::Run() {
    static const char* const kName = "CKivSettingToolApp::InitInstance";
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof(controls);
    controls.dwICC = 0xFF;  // every standard class
    ::InitCommonControlsEx(&controls);

    SocketsStartup sockets;
    if (!sockets.Started()) {
        ::MessageBoxW(nullptr, LoadResourceString(IDS_SOCKETS_INIT_FAILED).c_str(),
                      WideText(kApplicationTitle).c_str(), MB_OK);
        return 0;
    }

    // Without "Global\" the guard covers one logon session, as on a terminal server. It lives
    // until the process ends.
    static platform::NamedMutex instanceMutex;
    bool alreadyRunning = false;
    const bool guarded = instanceMutex.create(
        platform::SessionLocalObjectName(kSettingToolMutexName), alreadyRunning);
    if (guarded && alreadyRunning) {
        BringRunningInstanceForward();
        return 0;
    }

    const std::u16string moduleDirectory = platform::GetModuleDirectory();
    const std::u16string versionText = BuildVersionText();
    const std::u16string iniFile = GetConfigPath();
    StartToolLog(moduleDirectory, versionText);
    if (!guarded) {
        // Running unguarded beats not running: the tool is usable, only not unique.
        printlog(LOG_ERROR, "[%s] Create single instance mutex failed, reason: '%s'.", kName,
                 GetLastErrorText().c_str());
    }

    static const std::u16string kBuildNumber = NarrowToWide(KIV_BUILD_NUMBER);
    const CrashHandlerSettings crashSettings{kCrashHandlerSettingsSize, u"KivSettingTool.exe",
                                             kBuildNumber.c_str(), 0, 0};
    CProcessCrashGuard crashGuard(&crashSettings);
    if (crashGuard.Result() != 0) {
        printlog(LOG_ERROR, "[%s] Install Exception Handler for Process failed.", kName);
        Logger::releaseInstance();
        return 0;
    }

    int result = 0;
    {
        KivAgentNotify agent;
        WaitCursorNotify notify(agent);
        CKivSettingToolDlg dialog(iniFile, moduleDirectory, WideText(versionText), notify,
                                  ParseToolOptions(CommandLineArguments()));
        result = dialog.Run();
    }
    Logger::releaseInstance();
    return result;
}
