/*
 * Runs the settings tool from start to end: it registers the common control classes, starts
 * Winsock, and hands a second start over to the window of the instance already running. Otherwise
 * it runs the main dialog with the agent notifier and the options parsed from the command line.
 * `SocketsStartup` ties `WSACleanup` to the end of `Run`. Each early exit returns 0, as a normal
 * close does.
 */
#include "setting_tool/win32/WindowsUi.h"

#include <string>
#include <vector>

#include "setting_tool/core/AgentNotify.h"
#include "setting_tool/core/ToolOptions.h"
#include "setting_tool/core/ToolStartup.h"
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
    // The first word is the program itself, so the loop starts at 1. When parsing fails the list
    // stays empty and the tool runs with default options.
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
        // Only a successful start is remembered, so the destructor calls `WSACleanup` only for a
        // matching `WSAStartup`.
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

    ToolStartup startup(u"KivSettingTool.exe");
    // A second start only shows the first instance's window and ends with 0, even when no such
    // window is found yet.
    if (startup.AnotherInstanceRuns()) {
        BringRunningInstanceForward();
        return 0;
    }
    if (!startup.Start()) {
        return 0;
    }

    int result = 0;
    {
        // These live in an inner block, so the dialog and both notifiers are gone before `sockets`
        // ends Winsock.
        KivAgentNotify agent;
        // The pages get the wrapped notifier, so each notification of the agent shows the wait
        // cursor.
        WaitCursorNotify notify(agent);
        CKivSettingToolDlg dialog(startup.IniFile(), startup.ModuleDirectory(),
                                  WideText(startup.VersionText()), notify,
                                  ParseToolOptions(CommandLineArguments()));
        // `Run` returns 0, or 1 when pictures were asked for and one failed, which becomes the
        // process's exit code.
        result = dialog.Run();
    }
    return result;
}
