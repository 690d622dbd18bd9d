#pragma once
// The logic of the backend-service page: the program paths of section [Backend], saved after
// every Add and Delete, and command 5 to the agent.
#include <optional>
#include <string>
#include <vector>

#include "setting_tool/core/AgentNotify.h"
#include "setting_tool/core/ToolStrings.h"

class BackendListModel {
  public:
    BackendListModel(std::u16string iniFile, AgentNotify& notify)
        : iniFile_(std::move(iniFile)), notify_(notify) {}

    // Page set-up: the paths from the file (BackendServiceDlg::ReadPathList and the rows).
    void Load();
    const std::vector<std::u16string>& Paths() const { return paths_; }

    // "Add" with the chosen program: nothing for an empty path; string 131 when the same text
    // is listed already; otherwise the path is appended and the list saved.
    std::optional<UserMessage> Add(const std::u16string& path);
    // "Delete" of the rows at `rows`: string 130 without a selection; otherwise the rows are
    // removed and the list saved.
    std::optional<UserMessage> Delete(const std::vector<size_t>& rows);

  private:
    // BackendServiceDlg::SaveListToIniFile: the section rewritten as one file write, then
    // command 5. On a failed write (string 143) nothing is notified and the list stays as it
    // was, so it always shows what the file holds.
    UserMessage SaveListToIniFile_(const std::vector<std::u16string>& changed);

    std::u16string iniFile_;
    AgentNotify& notify_;
    std::vector<std::u16string> paths_;
};
