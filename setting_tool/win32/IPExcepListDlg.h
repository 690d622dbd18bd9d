#pragma once
// The "Destination Exception List" page.
#include <string>
#include <vector>

#include "setting_tool/core/ExceptionListModel.h"
#include "setting_tool/win32/DialogWindow.h"

class CIPExcepListDlg : public DialogWindow {
  public:
    CIPExcepListDlg(const std::u16string& iniFile, AgentNotify& notify) : model_(iniFile, notify) {}

  protected:
    // The page is created, and reads the file, when its tab is first shown.
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

  private:
    void OnInitDialog_();
    void RebuildList_();
    void OnSelectionChange_();
    void OnAdd_();
    void OnEdit_();
    void OnDelete_();
    std::vector<ExceptionRow> SelectedRows_() const;

    ExceptionListModel model_;
};
