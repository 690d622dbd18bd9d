#pragma once
// The main dialog "Kiv Agent Settings": the three pages in a property sheet that is a child of
// the dialog, "Close", the system menu's About entry and the application icon.
#include <string>

#include "setting_tool/core/ToolOptions.h"
#include "setting_tool/win32/BackendServiceDlg.h"
#include "setting_tool/win32/DiagnosticDlg.h"
#include "setting_tool/win32/IPExcepListDlg.h"

class CKivSettingToolDlg : public DialogWindow {
  public:
    CKivSettingToolDlg(const std::u16string& iniFile, const std::u16string& moduleDirectory,
                       std::wstring versionText, AgentNotify& notify, ToolOptions options);

    // The dialog's run: 0, or 1 when pictures were asked for and not all could be saved.
    int Run();

  protected:
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

  private:
    void OnInitDialog_();
    bool CreateSheet_();
    void OnPaint_();
    void OnAbout_();
    void OnScreenshots_();

    CIPExcepListDlg exceptions_;
    BackendServiceDlg backend_;
    DiagnosticDlg diagnostic_;
    std::wstring versionText_;
    ToolOptions options_;
    HWND sheet_ = nullptr;
    HICON icon_ = nullptr;
    HICON smallIcon_ = nullptr;
};
