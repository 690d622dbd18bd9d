/*
 * Holds the log levels of the agent (entry 0) and the tool (entry 1) read from section [Logger],
 * maps them to and from the five slider positions, and writes changed levels on Apply. Load must
 * run before Select and EndScroll mean anything; EndScroll marks the current record changed, and
 * Apply writes each changed record, notifying the agent for entry 0 and setting this process's
 * Logger for entry 1.
 */
#include "setting_tool/core/DiagnosticModel.h"

#include "common/log/Logger.h"
#include "common/util/Utils.h"
#include "common/util/WideString.h"
#include "platform/Desktop.h"
#include "platform/FileSystem.h"
#include "platform/Module.h"
#include "platform/ProfileFile.h"

namespace {

constexpr const char16_t* kSection = u"Logger";
constexpr const char16_t* kLevelKeys[2] = {u"KivAgent", u"KivSetTool"};

struct Position {
    const char* name;
    uint32_t description;
};
constexpr Position kPositions[kSliderPositions] = {
    {"Debug", IDS_LEVEL_DEBUG},     {"Information", IDS_LEVEL_INFORMATION},
    {"Warning", IDS_LEVEL_WARNING}, {"Error", IDS_LEVEL_ERROR},
    {"Off", IDS_LEVEL_OFF},
};

// Out-of-range positions are clamped: -3 gives 0 and 9 gives 4.
int ClampPosition(int position) {
    return position < 0 ? 0 : position >= kSliderPositions ? kSliderPositions - 1 : position;
}

// Levels as the page takes them: above 4 is 5 (TRACE), negative is the default 1.
uint32_t ReadLevel(const std::u16string& file, int entry) {
    const int32_t value = platform::GetProfileInt(file, kSection, kLevelKeys[entry], 1);
    return value > 4 ? 5 : value < 0 ? 1 : static_cast<uint32_t>(value);
}

}  // namespace

const char* LevelEntryName(int entry) {
    return LoadToolString(entry == kToolEntry ? IDS_TOOL_ENTRY : IDS_AGENT_ENTRY);
}

const char* PositionName(int position) {
    return kPositions[ClampPosition(position)].name;
}

const char* PositionDescription(int position) {
    return LoadToolString(kPositions[ClampPosition(position)].description);
}

uint32_t PositionLevel(int position) {
    // Inverts the slider: position 0 gives level 4, and position 4 gives level 0.
    return static_cast<uint32_t>(kSliderPositions - 1 - ClampPosition(position));
}

int LevelPosition(uint32_t level) {
    // Levels 4 and 5 both show at position 0; level 1 shows at position 3.
    return kSliderPositions - 1 - static_cast<int>(level > 4 ? 4 : level);
}

void DiagnosticModel::Load() {
    for (int entry : {kAgentEntry, kToolEntry}) {
        records_[entry] = LevelRecord{entry, ReadLevel(iniFile_, entry), false};
    }
    lastNotifiedAgentLevel_ = records_[kAgentEntry].level;
    // Reset so that the Select below is not skipped when entry 0 was already current.
    current_ = -1;
    Select(kAgentEntry);
    applyEnabled_ = false;
}

void DiagnosticModel::SendConfiguredLevel() {
    // Brings a running agent in line with the file, even when nothing is changed here.
    notify_.Notify(MakeAgentLevelChangedCommand(lastNotifiedAgentLevel_));
}

void DiagnosticModel::Initialize() {
    Load();
    SendConfiguredLevel();
}

void DiagnosticModel::Select(int entry) {
    // Reselecting the current entry keeps the slider position instead of reloading it from the
    // record.
    if (entry == current_ || (entry != kAgentEntry && entry != kToolEntry)) {
        return;
    }
    current_ = entry;
    position_ = LevelPosition(records_[entry].level);
}

void DiagnosticModel::EndScroll(int position) {
    // Ignored until Load or Initialize has selected an entry.
    if (current_ < 0) {
        return;
    }
    position_ = ClampPosition(position);
    records_[current_].level = PositionLevel(position_);
    records_[current_].changed = true;
    applyEnabled_ = true;
}

std::vector<UserMessage> DiagnosticModel::Apply() {
    std::vector<UserMessage> messages;
    for (LevelRecord& record : records_) {
        if (!record.changed) {
            continue;
        }
        // Cleared before the write, so the next Apply does not retry a failed write unless the
        // slider is moved again.
        record.changed = false;
        const std::u16string value = ToWideDecimal(record.level);
        const bool written = platform::WritePrivateProfileStringW(
            kSection, kLevelKeys[record.program], value.c_str(), iniFile_.c_str());
        if (!written) {
            messages.push_back(BoxMessage(IDS_SAVE_FAILED, MessageIcon::Exclamation));
            continue;
        }
        if (record.program == kAgentEntry) {
            // Updated before the notification, whatever the agent answers.
            lastNotifiedAgentLevel_ = record.level;
            messages.push_back(
                SaveOutcomeMessage(notify_.Notify(MakeAgentLevelChangedCommand(record.level))));
        } else {
            // On success the tool's own record adds no message.
            Logger::getInstance().setLevel(record.level);
        }
    }
    applyEnabled_ = false;
    return messages;
}

std::u16string DiagnosticModel::LogFilePath() const {
    // With no selection (current_ of -1), the agent's log is chosen.
    return moduleDirectory_ + u"LOG" + platform::kPathSeparator +
           (current_ == kToolEntry ? u"KivSettingTool.log" : u"KivAgent.log");
}

bool DiagnosticModel::ViewLog() const {
    const std::u16string path = LogFilePath();
    if (platform::GetFileAttributes(WideToNarrow(path)) == platform::kInvalidFileAttributes) {
        return false;
    }
    return platform::ShellOpenFile(path);
}
