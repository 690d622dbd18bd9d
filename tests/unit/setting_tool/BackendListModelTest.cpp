/*
 * Tests the page that keeps the list of backend programs in the [Backend] section of a settings
 * file. Load reads the paths, and Add and Delete rewrite the section and return the message to
 * show. Each successful save sends one backend-list-changed command through the notifier, which
 * RecordingNotify collects for the tests to inspect.
 */
#include <gtest/gtest.h>

#include "RecordingNotify.h"
#include "SettingsFiles.h"
#include "setting_tool/core/BackendListModel.h"

namespace {

TEST(BackendListModel, LoadSkipsMissingPaths) {
    // Path0 is missing although ProcessNum says 2, so only Path1 is loaded.
    SettingsFile file("[Backend]\nProcessNum=2\nPath1=/opt/app/svc\n");
    RecordingNotify agent;
    BackendListModel page(file.widePath(), agent);
    page.Load();
    EXPECT_EQ(page.Paths(), std::vector<std::u16string>{u"/opt/app/svc"});
}

TEST(BackendListModel, AddingTheSamePathTwiceIsRefused) {
    SettingsFile file;
    RecordingNotify agent;
    BackendListModel page(file.widePath(), agent);
    page.Load();
    EXPECT_EQ(page.Add(u"/opt/app/svc"), SaveOutcomeMessage(true));
    // The refused duplicate neither writes the file nor sends a second command.
    EXPECT_EQ(page.Add(u"/opt/app/svc"), BoxMessage(IDS_PROCESS_DUPLICATE));
    EXPECT_EQ(page.Paths().size(), 1u);
    EXPECT_EQ(file.content(), "[Backend]\nPath0=/opt/app/svc\nProcessNum=1\n");
    ASSERT_EQ(agent.commands.size(), 1u);
    EXPECT_EQ(agent.commands[0], MakeBackendListChangedCommand());
}

TEST(BackendListModel, DeletingEveryProgramRemovesTheSectionAndStillNotifies) {
    SettingsFile file(
        "[Backend]\nProcessNum=2\nPath0=/bin/a\nPath1=/bin/b\n[Logger]\nKivAgent=1\n");
    RecordingNotify agent;
    BackendListModel page(file.widePath(), agent);
    page.Load();
    // An empty selection is refused without saving; the two commands counted below come from the
    // two real deletes.
    EXPECT_EQ(page.Delete({}), BoxMessage(IDS_SELECT_TO_DELETE));
    EXPECT_EQ(page.Delete({0}), SaveOutcomeMessage(true));
    // The rewritten section goes after [Logger]; deleting the last program drops the section but
    // still notifies.
    EXPECT_EQ(file.content(), "[Logger]\nKivAgent=1\n\n[Backend]\nPath0=/bin/b\nProcessNum=1\n");
    EXPECT_EQ(page.Delete({0}), SaveOutcomeMessage(true));
    EXPECT_EQ(file.content(), "[Logger]\nKivAgent=1\n\n");
    EXPECT_EQ(agent.commands.size(), 2u);
}

TEST(BackendListModel, AFailedWriteKeepsTheListAndNotifiesNothing) {
    SettingsFile file;
    RecordingNotify agent;
    // When the save fails, the path stays out of the list and nothing is sent.
    BackendListModel page(file.unwritablePath(), agent);
    EXPECT_EQ(page.Add(u"/opt/app/svc"), BoxMessage(IDS_SAVE_FAILED));
    EXPECT_TRUE(page.Paths().empty());
    EXPECT_TRUE(agent.commands.empty());
}

}  // namespace
