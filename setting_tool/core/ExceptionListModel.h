#pragma once
// The logic of the exception list page: the three collections, what each button writes and
// what it tells the agent. The add and edit dialogs (AddIpModel) work on copies of the
// collections; the page takes a copy over only once the file holds it.
#include <optional>
#include <string>
#include <vector>

#include "setting_tool/core/AgentNotify.h"
#include "setting_tool/core/ExceptionList.h"
#include "setting_tool/core/ToolStrings.h"

class ExceptionListModel {
  public:
    ExceptionListModel(std::u16string iniFile, AgentNotify& notify)
        : iniFile_(std::move(iniFile)), notify_(notify) {}

    // Page set-up: the list from the file.
    void Load();
    const ExceptionCollections& Collections() const { return collections_; }
    std::vector<ExceptionRow> Rows() const { return ExceptionRows(collections_); }

    // "Add" after the add dialog ended with Ok; `changed` holds the new entry. The message to
    // show: the save's outcome with the notification's, or the save failure.
    UserMessage CommitAdd(const ExceptionCollections& changed);
    // "Edit" after the edit dialog ended with Ok; a message only when something failed.
    std::optional<UserMessage> CommitEdit(const ExceptionCollections& changed);
    // "Delete": removes every entry of a selected row's type whose text equals the row's,
    // ignoring case; a message only when something failed.
    std::optional<UserMessage> Delete(const std::vector<ExceptionRow>& selected);

  private:
    // Rewrites the section with `changed` and takes it over; false when the file was not
    // written (the collections then stay as they were).
    bool Save_(const ExceptionCollections& changed);

    std::u16string iniFile_;
    AgentNotify& notify_;
    ExceptionCollections collections_;
};
