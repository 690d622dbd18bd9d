#pragma once
// The "Backend-Service" page.
#include <string>

#include "setting_tool/core/BackendListModel.h"
#include "setting_tool/win32/DialogWindow.h"

class BackendServiceDlg : public DialogWindow {
  public:
    BackendServiceDlg(const std::u16string& iniFile, AgentNotify& notify)
        : model_(iniFile, notify) {}

  protected:
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

  private:
    void OnInitDialog_();
    void RebuildList_();
    void OnAdd_();
    void OnDelete_();

    BackendListModel model_;
};

// The system's file-open dialog for a program; empty when cancelled.
std::wstring ChooseProgramFile(HWND owner);
