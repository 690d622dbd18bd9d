#pragma once
// The "Destination Exception List" page.
#include <QWidget>
#include <string>

#include "setting_tool/core/ExceptionListModel.h"

class QPushButton;
class QTableWidget;

class CIPExcepListDlg : public QWidget {
    Q_OBJECT

  public:
    CIPExcepListDlg(const std::u16string& iniFile, AgentNotify& notify, QWidget* parent = nullptr);

  protected:
    // The page reads the file when it is first shown.
    void showEvent(QShowEvent* event) override;

  private:
    void RebuildList_();
    void OnSelectionChange_();
    void OnAdd_();
    void OnEdit_();
    void OnDelete_();
    std::vector<ExceptionRow> SelectedRows_() const;

    ExceptionListModel model_;
    bool loaded_ = false;
    QPushButton* add_;
    QPushButton* edit_;
    QPushButton* delete_;
    QTableWidget* list_;
};
