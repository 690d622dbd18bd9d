#pragma once
// The "Diagnostic Log Level" page.
#include <QWidget>
#include <string>

#include "setting_tool/core/DiagnosticModel.h"

class QComboBox;
class QLabel;
class QPushButton;
class QSlider;

class DiagnosticDlg : public QWidget {
    Q_OBJECT

  public:
    DiagnosticDlg(const std::u16string& iniFile, const std::u16string& moduleDirectory,
                  AgentNotify& notify, QWidget* parent = nullptr);

  protected:
    // The first display reads the levels and then tells the agent its configured level.
    void showEvent(QShowEvent* event) override;

  private:
    void ShowPosition_(int position);
    void OnSelectionChange_(int entry);
    void OnEndScroll_();
    void OnApply_();

    DiagnosticModel model_;
    bool loaded_ = false;
    QComboBox* program_;
    QSlider* slider_;
    QLabel* name_;
    QLabel* description_;
    QPushButton* apply_;
};
