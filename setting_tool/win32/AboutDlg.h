#pragma once
// "About KivSettingTool".
#include <string>

#include "setting_tool/win32/DialogWindow.h"

class CAboutDlg : public DialogWindow {
  public:
    // `versionText` replaces the "Version Info" placeholder when it is not empty.
    explicit CAboutDlg(std::wstring versionText) : versionText_(std::move(versionText)) {}

  protected:
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

  private:
    std::wstring versionText_;
};
