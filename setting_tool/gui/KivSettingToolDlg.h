#pragma once
// The main dialog "Kiv Agent Settings": the three pages as tabs, "Close" and the About box.
#include <QDialog>
#include <string>

class AgentNotify;
class QTabWidget;

class CKivSettingToolDlg : public QDialog {
    Q_OBJECT

  public:
    CKivSettingToolDlg(const std::u16string& iniFile, const std::u16string& moduleDirectory,
                       const QString& versionText, AgentNotify& notify, QWidget* parent = nullptr);
    ~CKivSettingToolDlg() override;

    QTabWidget* Tabs() const { return tabs_; }
    void OnAbout();

  private:
    QString versionText_;
    QTabWidget* tabs_;
};
