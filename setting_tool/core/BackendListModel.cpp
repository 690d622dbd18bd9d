/*
 * Keeps the backend program paths of section [Backend] in memory and writes them back as a whole
 * after each Add or Delete. Add and Delete build a changed copy and pass it to SaveListToIniFile_,
 * which replaces paths_ only after the file write commits and then sends the backend-list command,
 * so paths_ still matches the file after a failure.
 */
#include "setting_tool/core/BackendListModel.h"

#include <algorithm>

#include "common/log/Log.h"
#include "common/util/Utils.h"
#include "common/util/WideString.h"
#include "platform/ProfileFile.h"
#include "setting_tool/core/ToolIni.h"

namespace {

constexpr const char16_t* kSection = u"Backend";

}  // namespace

void BackendListModel::Load() {
    paths_.clear();
    // Each indexed Path key below the count is read; empty values are skipped, so the list can be
    // shorter than the count.
    const int count = ToolIni::ReadCount(iniFile_, kSection, u"ProcessNum");
    for (int i = 0; i < count; ++i) {
        std::u16string path =
            ToolIni::ReadString(iniFile_, kSection, ToolIni::IndexedKey(u"Path", i).c_str());
        if (!path.empty()) {
            printlog(LOG_INFO, "[%s] Backend-Service Application '%s' ",
                     "BackendServiceDlg::ReadPathList", WideToNarrow(path).c_str());
            paths_.push_back(std::move(path));
        }
    }
    for (const std::u16string& path : paths_) {
        printlog(LOG_DEBUG, "[%s] Load existing BS Application '%s' ",
                 "BackendServiceDlg::OnInitDialog", WideToNarrow(path).c_str());
    }
}

std::optional<UserMessage> BackendListModel::Add(const std::u16string& path) {
    if (path.empty()) {
        return std::nullopt;
    }
    // Exact text comparison: paths that differ only in letter case are both kept.
    if (std::find(paths_.begin(), paths_.end(), path) != paths_.end()) {
        return BoxMessage(IDS_PROCESS_DUPLICATE);
    }
    std::vector<std::u16string> changed = paths_;
    changed.push_back(path);
    return SaveListToIniFile_(changed);
}

std::optional<UserMessage> BackendListModel::Delete(const std::vector<size_t>& rows) {
    if (rows.empty()) {
        return BoxMessage(IDS_SELECT_TO_DELETE);
    }
    std::vector<std::u16string> changed;
    // Rows are indexes into paths_; an index past the end, or one listed twice, removes nothing
    // more.
    for (size_t i = 0; i < paths_.size(); ++i) {
        if (std::find(rows.begin(), rows.end(), i) == rows.end()) {
            changed.push_back(paths_[i]);
        }
    }
    return SaveListToIniFile_(changed);
}

UserMessage BackendListModel::SaveListToIniFile_(const std::vector<std::u16string>& changed) {
    static const char* const kName = "BackendServiceDlg::SaveListToIniFile";
    platform::ProfileBatch batch(iniFile_);
    // A null key and value clear the section first, so Path keys beyond the new count do not
    // remain.
    bool written = batch.writeString(kSection, nullptr, nullptr);
    for (size_t i = 0; i < changed.size(); ++i) {
        // The write comes before `&& written`, so every key is still attempted after one refused
        // write.
        written =
            batch.writeString(kSection, ToolIni::IndexedKey(u"Path", static_cast<int>(i)).c_str(),
                              changed[i].c_str()) &&
            written;
    }
    // An empty list writes no ProcessNum key at all.
    if (!changed.empty()) {
        written =
            batch.writeString(kSection, u"ProcessNum",
                              ToWideDecimal(static_cast<long long>(changed.size())).c_str()) &&
            written;
    }
    // A refused write would leave a gap in the numbering: then nothing is written.
    if (!written || !batch.commit()) {
        printlog(LOG_ERROR, "[%s] Write section 'Backend' of '%s' failed.", kName,
                 WideToNarrow(iniFile_).c_str());
        return BoxMessage(IDS_SAVE_FAILED);
    }
    if (!changed.empty()) {
        printlog(LOG_DEBUG, "[%s] Update process count complete, count:'%d'.", kName,
                 static_cast<int>(changed.size()));
    }
    paths_ = changed;
    return SaveOutcomeMessage(notify_.Notify(MakeBackendListChangedCommand()));
}
