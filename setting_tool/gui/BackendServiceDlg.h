#pragma once
// The "Backend-Service" page.
#include <QString>
#include <QWidget>
#include <functional>
#include <string>

#include "setting_tool/core/BackendListModel.h"

class QPushButton;
class QTableWidget;

class BackendServiceDlg : public QWidget {
    Q_OBJECT

  public:
    BackendServiceDlg(const std::u16string& iniFile, AgentNotify& notify,
                      QWidget* parent = nullptr);

    // Asks the user for a program; an empty text when cancelled. Replaceable for tests.
    using FileChooser = std::function<QString(QWidget* parent)>;
    void setFileChooser(FileChooser chooser) { chooser_ = std::move(chooser); }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void RebuildList_();
    void OnAdd_();
    void OnDelete_();

    BackendListModel model_;
    bool loaded_ = false;
    FileChooser chooser_;
    QPushButton* delete_;
    QTableWidget* list_;
};

// The file-open dialog for programs: only executable files are offered.
QString ChooseProgramFile(QWidget* parent);
