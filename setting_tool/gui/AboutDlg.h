#pragma once
// "About KivSettingTool".
#include <QDialog>

class CAboutDlg : public QDialog {
    Q_OBJECT

  public:
    // `versionText` replaces the "Version Info" placeholder when it is not empty.
    explicit CAboutDlg(const QString& versionText, QWidget* parent = nullptr);
};
