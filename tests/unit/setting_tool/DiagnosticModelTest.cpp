/*
 * Tests the diagnostic page for the stored log levels of the agent and of the settings tool in the
 * [Logger] section. Initialize reads both levels and sends the agent's stored level once; the
 * slider position for the selected entry is kept pending until Apply. Apply writes a changed level
 * to the file and then either notifies the agent or sets the tool's own Logger singleton.
 */
#include <gtest/gtest.h>

#include <string>

#include "RecordingNotify.h"
#include "SettingsFiles.h"
#include "common/log/Logger.h"
#include "platform/Module.h"
#include "setting_tool/core/DiagnosticModel.h"

namespace {

TEST(DiagnosticModel, FirstDisplaySendsTheStoredAgentLevel) {
    // Stored levels above 4 are TRACE (5) and show at the top position, "Debug".
    SettingsFile file("[Logger]\nKivAgent=9\nKivSetTool=-3\n");
    RecordingNotify agent;
    DiagnosticModel page(file.widePath(), file.directory(), agent);
    page.Initialize();
    ASSERT_EQ(agent.commands.size(), 1u);
    EXPECT_EQ(agent.commands[0], MakeAgentLevelChangedCommand(5));
    EXPECT_EQ(page.CurrentEntry(), kAgentEntry);
    EXPECT_EQ(page.SliderPosition(), 0);
    EXPECT_STREQ(PositionName(page.SliderPosition()), "Debug");
    // A negative stored level for the tool reads as 1.
    EXPECT_EQ(page.Record(kToolEntry).level, 1u);
    // Nothing is pending right after the first display, so Apply starts disabled.
    EXPECT_FALSE(page.ApplyEnabled());
}

TEST(DiagnosticModel, ApplyingTheAgentLevelWritesAndNotifies) {
    SettingsFile file("[Logger]\nKivAgent=9\n");
    RecordingNotify agent;
    DiagnosticModel page(file.widePath(), file.directory(), agent);
    page.Initialize();
    // Position 2 is "Warning" and is written and sent as level 2.
    page.EndScroll(2);
    EXPECT_STREQ(PositionName(page.SliderPosition()), "Warning");
    EXPECT_TRUE(page.ApplyEnabled());
    EXPECT_EQ(page.Apply(), std::vector<UserMessage>{SaveOutcomeMessage(true)});
    EXPECT_EQ(file.content(), "[Logger]\nKivAgent=2\n");
    ASSERT_EQ(agent.commands.size(), 2u);
    EXPECT_EQ(agent.commands[1], MakeAgentLevelChangedCommand(2));
    EXPECT_EQ(page.LastNotifiedAgentLevel(), 2u);
    EXPECT_FALSE(page.ApplyEnabled());
}

TEST(DiagnosticModel, TheToolsOwnLevelAppliesAtOnceAndNotifiesNothing) {
    SettingsFile file("[Logger]\nKivAgent=1\nKivSetTool=1\n");
    RecordingNotify agent;
    DiagnosticModel page(file.widePath(), file.directory(), agent);
    page.Initialize();
    // Sets the singleton to 1 so the change to level 4 made by position 0 is visible.
    Logger::getInstance().setLevel(1);
    page.Select(kToolEntry);
    page.EndScroll(0);
    // Switching entries keeps each entry's pending value.
    page.Select(kAgentEntry);
    page.Select(kToolEntry);
    EXPECT_EQ(page.SliderPosition(), 0);
    EXPECT_TRUE(page.Apply().empty());
    EXPECT_EQ(Logger::getInstance().getLevel(), 4u);
    EXPECT_EQ(file.content(), "[Logger]\nKivAgent=1\nKivSetTool=4\n");
    EXPECT_EQ(agent.commands.size(), 1u);  // only the first display's
    // Releases the singleton so later tests do not inherit level 4.
    Logger::releaseInstance();
}

TEST(DiagnosticModel, ViewLogOpensTheSelectedProgramsLog) {
    SettingsFile file;
    RecordingNotify agent;
    DiagnosticModel page(file.widePath(), file.directory(), agent);
    page.Load();
    // A log path is the settings directory, then LOG, then the program's log file name.
    EXPECT_EQ(page.LogFilePath(),
              file.directory() + u"LOG" + platform::kPathSeparator + u"KivAgent.log");
    page.Select(kToolEntry);
    EXPECT_EQ(page.LogFilePath(),
              file.directory() + u"LOG" + platform::kPathSeparator + u"KivSettingTool.log");
    EXPECT_FALSE(page.ViewLog());  // no such file: nothing happens
}

}  // namespace
