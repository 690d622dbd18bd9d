#pragma once
// The logic of the diagnostic log level page: the level records of the agent and of the tool,
// the slider positions, "Apply" with command 6 for the agent, and the log files.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "setting_tool/core/AgentNotify.h"
#include "setting_tool/core/ToolStrings.h"

inline constexpr int kAgentEntry = 0;
inline constexpr int kToolEntry = 1;
inline constexpr int kSliderPositions = 5;  // 0 (top, "Debug") to 4 (bottom, "Off")

struct LevelRecord {
    int program = kAgentEntry;
    uint32_t level = 1;  // threshold 0-5
    bool changed = false;
};

// The combo's text of an entry (strings 139 and 138).
const char* LevelEntryName(int entry);
// Name and description of a slider position, and the level threshold it stands for (4 - position).
const char* PositionName(int position);
const char* PositionDescription(int position);
uint32_t PositionLevel(int position);
// The position showing a level: above 4 counts as 4.
int LevelPosition(uint32_t level);

class DiagnosticModel {
  public:
    DiagnosticModel(std::u16string iniFile, std::u16string moduleDirectory, AgentNotify& notify)
        : iniFile_(std::move(iniFile)),
          moduleDirectory_(std::move(moduleDirectory)),
          notify_(notify) {}

    // Both records from the file, nothing changed, entry 0 selected.
    void Load();
    // Command 6 with the agent's configured level, whatever its result.
    void SendConfiguredLevel();
    // Page set-up, once when the page is first shown: Load, then SendConfiguredLevel.
    void Initialize();

    const LevelRecord& Record(int entry) const { return records_[entry]; }
    int CurrentEntry() const { return current_; }
    // Combo selection; the slider then shows the entry's level.
    void Select(int entry);
    int SliderPosition() const { return position_; }
    // The user finished moving the slider to `position`.
    void EndScroll(int position);
    bool ApplyEnabled() const { return applyEnabled_; }
    // "Apply": every changed record is written; the agent's is notified, the tool's own takes
    // effect in this process at once. The messages to show, in order.
    std::vector<UserMessage> Apply();
    uint32_t LastNotifiedAgentLevel() const { return lastNotifiedAgentLevel_; }

    // "LOG/KivAgent.log" or "LOG/KivSettingTool.log" in the module directory, by the selection.
    std::u16string LogFilePath() const;
    // "View Log": opens the file with the desktop's handler when it exists; false otherwise.
    bool ViewLog() const;

  private:
    std::u16string iniFile_;
    std::u16string moduleDirectory_;
    AgentNotify& notify_;
    std::array<LevelRecord, 2> records_{LevelRecord{kAgentEntry, 1, false},
                                        LevelRecord{kToolEntry, 1, false}};
    int current_ = -1;
    int position_ = 0;
    bool applyEnabled_ = false;
    uint32_t lastNotifiedAgentLevel_ = 1;
};
