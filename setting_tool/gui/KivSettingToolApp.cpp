#include "setting_tool/gui/KivSettingToolApp.h"

#include <QApplication>
#include <QString>
#include <QStringList>
#include <QTabWidget>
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
#include "setting_tool/core/ToolContext.h"
#include "setting_tool/core/ToolOptions.h"
#include "setting_tool/gui/AppIcon.h"
#include "setting_tool/gui/KivSettingToolDlg.h"
#include "setting_tool/gui/Screenshots.h"
#include "setting_tool/gui/SingleInstance.h"
#include "setting_tool/gui/WaitCursorNotify.h"

int CKivSettingToolApp::Run(int argc, char** argv) {
    static const char* const kName = "CKivSettingToolApp::InitInstance";
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KivSettingTool"));
    QApplication::setWindowIcon(KivAppIcon());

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
    const CrashHandlerSettings crashSettings{kCrashHandlerSettingsSize, u"KivSettingTool",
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
        CKivSettingToolDlg dialog(
            iniFile, moduleDirectory,
            QString::fromUtf16(versionText.data(), static_cast<qsizetype>(versionText.size())),
            notify);
        std::vector<std::string> arguments;
        for (const QString& argument : QApplication::arguments().mid(1)) {
            arguments.push_back(argument.toStdString());
        }
        const ToolOptions options = ParseToolOptions(arguments);
        if (!options.screenshotDirectory.empty()) {
            result = TakeScreenshots(dialog, QString::fromStdString(options.screenshotDirectory))
                         ? 0
                         : 1;
        } else {
            dialog.Tabs()->setCurrentIndex(options.startPage);
            InstanceWindowServer instanceWindow;
            instanceWindow.Listen(&dialog);
            dialog.exec();
        }
    }
    Logger::releaseInstance();
    return result;
}
