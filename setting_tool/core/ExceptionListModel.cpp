/*
 * Keeps the page's copy of the exception collections in step with the file. Load reads the file,
 * and every change goes through Save_, which rewrites the section before the copy is replaced.
 * CommitAdd and CommitEdit then notify the agent and turn the two outcomes into a message. Delete
 * builds the changed copy and finishes as an edit.
 */
#include "setting_tool/core/ExceptionListModel.h"

#include <algorithm>

#include "common/util/WideString.h"

void ExceptionListModel::Load() {
    collections_ = LoadExceptionList(iniFile_);
}

bool ExceptionListModel::Save_(const ExceptionCollections& changed) {
    // Add rewrites the section too: appending at index "count" would overwrite an entry of a
    // file whose keys have gaps or duplicates.
    if (!RewriteExceptionSection(iniFile_, changed)) {
        return false;
    }
    collections_ = changed;
    return true;
}

UserMessage ExceptionListModel::CommitAdd(const ExceptionCollections& changed) {
    if (!Save_(changed)) {
        return BoxMessage(IDS_SAVE_FAILED, MessageIcon::Exclamation);
    }
    return SaveOutcomeMessage(notify_.Notify(MakeIpListChangedCommand()));
}

std::optional<UserMessage> ExceptionListModel::CommitEdit(const ExceptionCollections& changed) {
    if (!Save_(changed)) {
        return BoxMessage(IDS_SAVE_FAILED, MessageIcon::Exclamation);
    }
    if (!notify_.Notify(MakeIpListChangedCommand())) {
        return BoxMessage(IDS_NOTIFY_FAILED);
    }
    return std::nullopt;
}

std::optional<UserMessage> ExceptionListModel::Delete(const std::vector<ExceptionRow>& selected) {
    if (selected.empty()) {
        return std::nullopt;
    }
    // Works on a copy so that a failed save leaves collections_ untouched. Every selected row is
    // applied before the single save, so several rows cost one rewrite and one notification.
    ExceptionCollections changed = collections_;
    for (const ExceptionRow& row : selected) {
        auto matches = [&row](const std::pair<int, std::u16string>& entry) {
            return EqualsIgnoreCase(entry.second, row.text);
        };
        switch (row.type) {
            case kHostIp:
                std::erase_if(changed.hosts, [&row](const std::u16string& host) {
                    return EqualsIgnoreCase(host, row.text);
                });
                break;
            case kNetworkIp:
                std::erase_if(changed.networks, matches);
                break;
            case kRangeIp:
                std::erase_if(changed.ranges, matches);
                break;
        }
    }
    return CommitEdit(changed);
}
