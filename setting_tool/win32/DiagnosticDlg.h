#pragma once
// The "Diagnostic Log Level" page.
#include <string>

#include "setting_tool/core/DiagnosticModel.h"
#include "setting_tool/win32/DialogWindow.h"

class DiagnosticDlg : public DialogWindow {
  public:
    DiagnosticDlg(const std::u16string& iniFile, const std::u16string& moduleDirectory,
                  AgentNotify& notify)
        : model_(iniFile, moduleDirectory, notify) {}

  protected:
    // The first display reads the levels and then tells the agent its configured level.
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

  private:
    void OnInitDialog_();
    void CreateToolTip_();
    void ShowPosition_(int position);
    void OnSelectionChange_();
    void OnEndScroll_();
    void OnApply_();

    DiagnosticModel model_;
    HWND toolTip_ = nullptr;
    HFONT boldFont_ = nullptr;
    std::wstring toolTipText_;
};
