/*
 * These tests run ExceptionListModel against a real DAZaver.ini in a temporary directory, with a
 * RecordingNotify standing in for the agent. Load reads the file. An AddIpModel built from the
 * page's Collections validates one entry, and Accept returns a false value when it accepts it.
 * CommitAdd, CommitEdit or Delete then rewrites the [Exception] section and sends one command to
 * the agent. The expected contents show that the section is rewritten from the loaded rows,
 * renumbered from 0, with its count first, and that the other sections are kept.
 */
#include <gtest/gtest.h>

#include "RecordingNotify.h"
#include "SettingsFiles.h"
#include "setting_tool/core/AddIpModel.h"
#include "setting_tool/core/ExceptionListModel.h"

namespace {

// Parses dotted text into octets. A parse failure is recorded as a test failure naming the text,
// but the zeroed octets are still returned.
Ipv4Octets Octets(const char* text) {
    Ipv4Octets octets{};
    EXPECT_TRUE(ParseDottedQuad(text, octets)) << text;
    return octets;
}

TEST(ExceptionListModel, AddingAHostToAnEmptyListWritesItAndNotifies) {
    // The file is written whichever way the agent answers; only the returned message follows the
    // answer.
    for (bool agentAnswers : {true, false}) {
        SettingsFile file;
        RecordingNotify agent;
        agent.result = agentAnswers;
        ExceptionListModel page(file.widePath(), agent);
        page.Load();
        AddIpModel dialog(page.Collections());
        // ASSERT stops this round if the dialog refuses the entry, so the commit below never runs
        // on a refused value.
        ASSERT_FALSE(dialog.Accept(kHostIp, Octets("10.0.0.1"), std::nullopt));
        EXPECT_EQ(page.CommitAdd(dialog.Collections()), SaveOutcomeMessage(agentAnswers));
        EXPECT_EQ(file.content(), "[Exception]\nHostIpNum=1\nHostIp0=10.0.0.1\n");
        ASSERT_EQ(agent.commands.size(), 1u);
        EXPECT_EQ(agent.commands[0], MakeIpListChangedCommand());
    }
}

TEST(ExceptionListModel, EditingAHostIntoANetworkLeavesNoStaleKeys) {
    SettingsFile file(
        "[Device]\nKestrixIp=0.0.0.0\n[Exception]\nHostIpNum=2\nHostIp0=10.0.0.1\n"
        "HostIp1=10.0.0.2\n[Logger]\nKivAgent=2\n");
    RecordingNotify agent;
    ExceptionListModel page(file.widePath(), agent);
    page.Load();
    // The dialog is given the row it edits, so CommitEdit replaces that row instead of adding a
    // new one.
    AddIpModel dialog(page.Collections(), ExceptionRow{kHostIp, u"10.0.0.2"});
    ASSERT_FALSE(dialog.Accept(kNetworkIp, Octets("192.168.1.0"), Octets("255.255.255.0")));
    // A false result means no message: a successful edit is not reported.
    EXPECT_FALSE(page.CommitEdit(dialog.Collections()));
    EXPECT_EQ(file.content(),
              "[Device]\nKestrixIp=0.0.0.0\n[Logger]\nKivAgent=2\n\n[Exception]\nHostIpNum=1\n"
              "HostIp0=10.0.0.1\nNetworkIpNum=1\nNetworkIp0=192.168.1.0-255.255.255.0\n");
    EXPECT_EQ(agent.commands.size(), 1u);
}

TEST(ExceptionListModel, DeletingEveryEntryRemovesTheSectionAndNotifies) {
    SettingsFile file(
        "[Exception]\nHostIpNum=1\nHostIp0=10.0.0.1\nRangeIpNum=1\nRangeIp0=10.0.0.9-10.0.0.1\n");
    RecordingNotify agent;
    agent.result = false;
    ExceptionListModel page(file.widePath(), agent);
    page.Load();
    // Notification fails here, yet the write has already happened, so only the notify failure is
    // returned. With the section as the file's only content, the file becomes empty.
    EXPECT_EQ(page.Delete(page.Rows()), BoxMessage(IDS_NOTIFY_FAILED));
    EXPECT_EQ(file.content(), "");
    EXPECT_TRUE(page.Rows().empty());
    EXPECT_EQ(agent.commands.size(), 1u);
}

// The file's own numbering is not trusted: a gap or a duplicate in it must not make an
// added entry overwrite another.
TEST(ExceptionListModel, AddKeepsEveryEntryOfAFileWithGapsAndDuplicates) {
    SettingsFile file(
        "[Exception]\nHostIpNum=4\nHostIp0=10.0.0.3\nHostIp2=10.0.0.1\nHostIp3=10.0.0.3\n");
    RecordingNotify agent;
    ExceptionListModel page(file.widePath(), agent);
    page.Load();
    EXPECT_EQ(page.Rows(),
              (std::vector<ExceptionRow>{{kHostIp, u"10.0.0.1"}, {kHostIp, u"10.0.0.3"}}));
    AddIpModel dialog(page.Collections());
    ASSERT_FALSE(dialog.Accept(kHostIp, Octets("10.0.0.2"), std::nullopt));
    page.CommitAdd(dialog.Collections());
    // All three entries survive, numbered 0 to 2, and none overwrites another.
    EXPECT_EQ(file.content(),
              "[Exception]\nHostIpNum=3\nHostIp0=10.0.0.1\nHostIp1=10.0.0.2\nHostIp2=10.0.0.3\n");
}

TEST(ExceptionListModel, AFailedWriteKeepsTheListAndNotifiesNothing) {
    SettingsFile file;
    RecordingNotify agent;
    // The parent directory does not exist, so the profile write fails.
    ExceptionListModel page(file.unwritablePath(), agent);
    page.Load();
    AddIpModel dialog(page.Collections());
    ASSERT_FALSE(dialog.Accept(kHostIp, Octets("10.0.0.1"), std::nullopt));
    EXPECT_EQ(page.CommitAdd(dialog.Collections()),
              BoxMessage(IDS_SAVE_FAILED, MessageIcon::Exclamation));
    // A failed write leaves the page's rows as they were loaded: here, empty.
    EXPECT_TRUE(page.Rows().empty());
    EXPECT_TRUE(agent.commands.empty());
}

}  // namespace
