/*
 * Runs the program. It sets up the Qt application, then hands off to a running instance, or stops
 * when startup fails. Otherwise it builds the main dialog and either writes screenshots into the
 * directory given on the command line, or shows the dialog at the requested start page while
 * serving later instances. It returns 1 only when screenshots fail, else 0.
 */
#include "setting_tool/gui/KivSettingToolApp.h"

#include <QApplication>
#include <QString>
#include <QStringList>
#include <QTabWidget>
#include <string>
#include <vector>

#include "setting_tool/core/ToolOptions.h"
#include "setting_tool/core/ToolStartup.h"
#include "setting_tool/gui/AppIcon.h"
#include "setting_tool/gui/KivSettingToolDlg.h"
#include "setting_tool/gui/Screenshots.h"
#include "setting_tool/gui/SingleInstance.h"
#include "setting_tool/gui/WaitCursorNotify.h"

int CKivSettingToolApp::Run(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KivSettingTool"));
    QApplication::setWindowIcon(KivAppIcon());

    ToolStartup startup(u"KivSettingTool");
    // A second start brings the first instance forward and exits with 0, without touching the
    // settings.
    if (startup.AnotherInstanceRuns()) {
        BringRunningInstanceForward();
        return 0;
    }
    if (!startup.Start()) {
        return 0;
    }

    int result = 0;
    {
        KivAgentNotify agent;
        WaitCursorNotify notify(agent);
        const std::u16string& versionText = startup.VersionText();
        CKivSettingToolDlg dialog(
            startup.IniFile(), startup.ModuleDirectory(),
            QString::fromUtf16(versionText.data(), static_cast<qsizetype>(versionText.size())),
            notify);
        std::vector<std::string> arguments;
        // mid(1) skips the program path, so only real arguments reach ParseToolOptions.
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
            // Later instances are answered only while this dialog runs, since instanceWindow ends
            // with exec.
            InstanceWindowServer instanceWindow;
            instanceWindow.Listen(&dialog);
            dialog.exec();
        }
    }
    return result;
}
