#pragma once
// The dialog that enters or changes one destination exception.
#include <optional>

#include "setting_tool/core/AddIpModel.h"
#include "setting_tool/win32/DialogWindow.h"

class CAddIPDlg : public DialogWindow {
  public:
    // Add mode without `edited`, edit mode with it; either way on a copy of `collections`.
    CAddIPDlg(const ExceptionCollections& collections, const std::optional<ExceptionRow>& edited);

    // The collections with the entry taken in, once the dialog ended with Ok.
    const ExceptionCollections& Collections() const { return model_.Collections(); }

  protected:
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

  private:
    void OnInitDialog_();
    void OnTypeChange_(ExceptionType type);
    void OnOk_();
    AddressField ReadField_(int id) const;
    void WriteField_(int id, const AddressField& address) const;

    AddIpModel model_;
};
