#pragma once
// The dialog that enters or changes one destination exception.
#include <QDialog>
#include <optional>

#include "setting_tool/core/AddIpModel.h"

class QComboBox;
class QLabel;
class QPushButton;
class IpAddressEdit;

class CAddIPDlg : public QDialog {
    Q_OBJECT

  public:
    // Add mode without `edited`, edit mode with it; either way on a copy of `collections`.
    CAddIPDlg(const ExceptionCollections& collections, std::optional<ExceptionRow> edited,
              QWidget* parent = nullptr);

    // The collections with the entry taken in, once the dialog ended with Ok.
    const ExceptionCollections& Collections() const { return model_.Collections(); }

  private:
    void OnTypeChange_(int index);
    void OnOk_();

    AddIpModel model_;
    QComboBox* type_;
    QLabel* firstLabel_;
    IpAddressEdit* first_;
    QLabel* secondLabel_;
    IpAddressEdit* second_;
};
