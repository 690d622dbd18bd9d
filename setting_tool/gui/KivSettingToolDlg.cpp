/*
 * Builds the tool's main window: the three setting pages become tabs sharing one notifier, a Help
 * menu offers the About box and a Close button ends the dialog. The window carries a marker
 * property for as long as it exists, and the destructor clears it.
 */
#include "setting_tool/gui/KivSettingToolDlg.h"

#include <QHBoxLayout>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "setting_tool/core/ToolContext.h"
#include "setting_tool/core/ToolStrings.h"
#include "setting_tool/gui/AboutDlg.h"
#include "setting_tool/gui/AppIcon.h"
#include "setting_tool/gui/BackendServiceDlg.h"
#include "setting_tool/gui/DiagnosticDlg.h"
#include "setting_tool/gui/IPExcepListDlg.h"

CKivSettingToolDlg::CKivSettingToolDlg(const std::u16string& iniFile,
                                       const std::u16string& moduleDirectory,
                                       const QString& versionText, AgentNotify& notify,
                                       QWidget* parent)
    : QDialog(parent), versionText_(versionText) {
    setWindowTitle(QStringLiteral("Kiv Agent Settings"));
    setWindowIcon(KivAppIcon());
    // The marker property is set here and cleared again in the destructor.
    setProperty(kSettingToolWindowProperty, kSettingToolWindowPropertyValue);

    // Each tab's label is its page's caption.
    tabs_ = new QTabWidget(this);
    // Each page is created with the tab widget as parent, so the pages are destroyed with it, and
    // all three share the same notifier and ini file.
    for (QWidget* page : std::initializer_list<QWidget*>{
             new CIPExcepListDlg(iniFile, notify, tabs_),
             new BackendServiceDlg(iniFile, notify, tabs_),
             new DiagnosticDlg(iniFile, moduleDirectory, notify, tabs_)}) {
        tabs_->addTab(page, page->windowTitle());
    }

    // Linux desktops give a program no system menu to extend: the About entry has a menu of
    // its own.
    auto* menuBar = new QMenuBar(this);
    QMenu* help = menuBar->addMenu(QStringLiteral("&Help"));
    const QString aboutText = QString::fromUtf8(LoadToolString(IDS_ABOUTBOX));
    // If no About string can be loaded, the Help menu stays empty rather than showing an entry
    // with no name.
    if (!aboutText.isEmpty()) {
        help->addAction(aboutText, this, &CKivSettingToolDlg::OnAbout);
    }

    auto* close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("closeButton"));
    // Close calls reject, so it ends the dialog the same way Escape does.
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->setMenuBar(menuBar);
    // Stretch factor 1 gives the tabs all extra height on resize, while the button row keeps its
    // own height.
    layout->addWidget(tabs_, 1);
    layout->addLayout(buttons);
    resize(560, 470);
}

CKivSettingToolDlg::~CKivSettingToolDlg() {
    setProperty(kSettingToolWindowProperty, QVariant());
}

void CKivSettingToolDlg::OnAbout() {
    CAboutDlg about(versionText_, this);
    about.exec();
}
