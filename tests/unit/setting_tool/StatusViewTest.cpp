/*
 * These tests check the agent status text built by DescribeAgentStatus(snapshot, processAlive,
 * now), and the result of ShowAgentStatus for a status file. A fixed kNow keeps every relative age
 * stable. The snapshot's counters must reconcile: records received equal records notified plus the
 * sum of recordsDropped, while recordsWaiting is reported apart. ShowAgentStatus returns 0 only
 * for a status whose pid and start time match a live process, and kKivConfigAgentNotRunning
 * otherwise.
 */
#include "setting_tool/kivconfig/StatusView.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/ProcessStart.h"
#include "tests/support/TempDir.h"

namespace {

// The fixed clock in seconds; every time in the snapshots is an offset from it.
constexpr int64_t kNow = 1765600300;

// Started 300 s ago shows as 5 min, and box since 240 s ago shows as 4 min. Drops of 15 + 5 = 20
// reconcile 120 received against 100 notified. userCount 3 with two listed users gives "... and 1
// more".
AgentStatusSnapshot Running() {
    AgentStatusSnapshot status;
    status.pid = 4242;
    status.startedAt = kNow - 300;
    status.updatedAt = kNow - 1;
    status.boxConnected = true;
    status.boxAddress = 0x0200000A;  // 10.0.0.2
    status.boxSince = kNow - 240;
    status.recordsReceived = 120;
    status.recordsNotified = 100;
    status.recordsDropped[static_cast<size_t>(RecordDrop::NoBsid)] = 15;
    status.recordsDropped[static_cast<size_t>(RecordDrop::CheckFailed)] = 5;
    status.queriesReceived = 7;
    status.queriesFound = 5;
    status.queriesNotFound = 1;
    status.userCount = 3;
    status.users = {{"alice", "corp.example.com", 7001, 3}, {"bob", "", 7002, -1}};
    return status;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(StatusViewTest, ARunningAgentWithItsBoxUsersAndFigures) {
    const std::string text = DescribeAgentStatus(Running(), true, kNow);
    EXPECT_TRUE(Has(text, "Agent:    running since ")) << text;
    EXPECT_TRUE(Has(text, "(5 min ago), pid 4242")) << text;
    EXPECT_TRUE(Has(text, "Box:      connected from 10.0.0.2 since ")) << text;
    EXPECT_TRUE(Has(text, "(4 min ago)")) << text;
    EXPECT_TRUE(Has(text, "Users with a bsid: 3")) << text;
    EXPECT_TRUE(Has(text, "alice")) << text;
    EXPECT_TRUE(Has(text, "corp.example.com")) << text;
    EXPECT_TRUE(Has(text, "7001")) << text;
    EXPECT_TRUE(Has(text, "... and 1 more")) << text;
    // 120 = 100 notified + 20 dropped.
    EXPECT_TRUE(Has(text, "Connect records: 120 received, 100 notified to the box, 20 dropped"))
        << text;
    EXPECT_TRUE(Has(text, "15  user without a bsid yet")) << text;
    EXPECT_TRUE(Has(text, "5  record not matching its process's socket")) << text;
    EXPECT_FALSE(Has(text, "no box connection")) << text;  // reasons that never happened
    EXPECT_FALSE(Has(text, "waiting")) << text;            // nothing on its way
    // 6 answered = 5 found + 1 not found, out of 7 received.
    EXPECT_TRUE(Has(text, "QUERYs:   7 received, 6 answered (5 found, 1 not found)")) << text;
    EXPECT_FALSE(Has(text, "does not respond")) << text;
}

TEST(StatusViewTest, RecordsOnTheirWayAreShownApartFromTheReconciledFigures) {
    AgentStatusSnapshot status = Running();
    status.recordsWaiting = 3;
    status.recordsDropped[static_cast<size_t>(RecordDrop::QueueFull)] = 2;
    status.recordsReceived = 122;
    const std::string text = DescribeAgentStatus(status, true, kNow);
    // 122 = 100 + (20 + 2 QueueFull) dropped; the 3 waiting stay outside this sum and get their
    // own line.
    EXPECT_TRUE(Has(text, "Connect records: 122 received, 100 notified to the box, 22 dropped"))
        << text;
    EXPECT_TRUE(Has(text, "2  the box took them too slowly (sender's queue full)")) << text;
    EXPECT_TRUE(Has(text, "3  more waiting to be sent or checked")) << text;
}

TEST(StatusViewTest, AgentStates) {
    struct Case {
        const char* name;
        bool processAlive;
        int64_t stoppedAt;
        int64_t updatedAt;
        bool boxConnected;
        const char* agentLine;
        const char* boxLine;
    };
    // Cases: a nonzero stoppedAt with no live process reads as stopped. A zero stoppedAt with no
    // live process reads as ended without stopping, and its box line drops "since" even though
    // boxConnected is true. A live process whose status was written 30 s ago gets a note that its
    // status was last written some time ago.
    const Case cases[] = {
        {"running, box gone", true, 0, kNow - 1, false, "Agent:    running since",
         "Box:      not connected since "},
        {"stopped in order", false, kNow - 60, kNow - 60, false, "Agent:    not running: stopped ",
         "Box:      not connected since "},
        {"ended without stopping", false, 0, kNow - 3600, true,
         "Agent:    not running: ended without stopping; last seen ", "Box:      not connected\n"},
        {"alive but silent", true, 0, kNow - 30, true, "but its status was last written ",
         "Box:      connected from 10.0.0.2"},
    };
    for (const Case& c : cases) {
        AgentStatusSnapshot status = Running();
        status.stoppedAt = c.stoppedAt;
        status.updatedAt = c.updatedAt;
        status.boxConnected = c.boxConnected;
        const std::string text = DescribeAgentStatus(status, c.processAlive, kNow);
        EXPECT_TRUE(Has(text, c.agentLine)) << c.name << "\n" << text;
        EXPECT_TRUE(Has(text, c.boxLine)) << c.name << "\n" << text;
    }
}

TEST(StatusViewTest, NoBoxSinceStartAndNoUsers) {
    AgentStatusSnapshot status;
    status.pid = 1;
    // 2 × 86400 + 3 × 3600 seconds ago formats as "2 d 3 h".
    status.startedAt = kNow - 2 * 86400 - 3 * 3600;
    status.updatedAt = kNow;
    const std::string text = DescribeAgentStatus(status, true, kNow);
    EXPECT_TRUE(Has(text, "(2 d 3 h ago)")) << text;
    // boxSince is left at its default, which reads as no box since the agent started.
    EXPECT_TRUE(Has(text, "Box:      not connected since the agent started")) << text;
    EXPECT_TRUE(Has(text, "Users with a bsid: 0\nConnect records: 0 received")) << text;
}

}  // namespace

namespace {

// A missing file or one that does not parse reads as not running. A status naming this live
// process with its real start time reads as running. The same pid with a start time off by one is
// treated as a reused pid.
TEST(StatusViewTest, MissingOrForeignFilesReadAsNotRunning) {
    testsupport::TempDir dir;
    EXPECT_EQ(ShowAgentStatus(dir.file("KivAgent.status")), kKivConfigAgentNotRunning);
    testsupport::WriteFile(dir.file("other"), "not a status file\n");
    EXPECT_EQ(ShowAgentStatus(dir.file("other")), kKivConfigAgentNotRunning);
    // A status naming this very process, which runs.
    AgentStatusSnapshot status;
    status.pid = static_cast<uint32_t>(getpid());
    // Takes the start time from the same platform call, so the live case matches exactly.
    ASSERT_TRUE(platform::GetProcessStartTime(status.pid, status.processStart));
    testsupport::WriteFile(dir.file("live"), FormatAgentStatus(status));
    EXPECT_EQ(ShowAgentStatus(dir.file("live")), 0);
    // The same pid with another start time is a later process that got the number.
    status.processStart += 1;
    testsupport::WriteFile(dir.file("reused"), FormatAgentStatus(status));
    EXPECT_EQ(ShowAgentStatus(dir.file("reused")), kKivConfigAgentNotRunning);
}

}  // namespace
