/*
 * Tests the status file text, which FormatAgentStatus writes from a snapshot and ParseAgentStatus
 * reads back; a full round trip must compare equal. Further tests check that each drop reason keys
 * its own counter and that names cannot inject lines or fields. Others check that the user list is
 * capped while the count is kept, and how damaged text is read.
 */
#include "common/status/AgentStatusFile.h"

#include <gtest/gtest.h>

namespace {

// Fields get distinct non-default values, with one user having a domain and one not, so a field
// lost in the round trip shows as inequality.
AgentStatusSnapshot FullStatus() {
    AgentStatusSnapshot status;
    status.pid = 4242;
    status.processStart = 987654321;
    status.startedAt = 1765600000;
    status.updatedAt = 1765600300;
    status.boxConnected = true;
    status.boxAddress = 0x0200000A;  // 10.0.0.2
    status.boxSince = 1765600010;
    status.recordsReceived = 120;
    status.recordsNotified = 100;
    status.recordsDropped[static_cast<size_t>(RecordDrop::NoBsid)] = 15;
    status.recordsDropped[static_cast<size_t>(RecordDrop::CheckFailed)] = 5;
    status.recordsWaiting = 4;
    status.queriesReceived = 7;
    status.queriesFound = 5;
    status.queriesNotFound = 1;
    status.userCount = 2;
    status.users = {{"alice", "corp.example.com", 7001, 3}, {"bob smith", "", 7002, -1}};
    return status;
}

TEST(AgentStatusFileTest, ReadsBackWhatItWrites) {
    const AgentStatusSnapshot status = FullStatus();
    AgentStatusSnapshot read;
    ASSERT_TRUE(ParseAgentStatus(FormatAgentStatus(status), read));
    EXPECT_EQ(read, status);
}

TEST(AgentStatusFileTest, EveryDropReasonHasItsOwnKeyAndText) {
    // Each reason alone gets 9, so two reasons sharing a key, or a reason whose key is not read
    // back, leaves the counters unequal.
    for (size_t i = 0; i < kRecordDropCount; ++i) {
        const auto reason = static_cast<RecordDrop>(i);
        EXPECT_STRNE(RecordDropKey(reason), "");
        EXPECT_STRNE(RecordDropText(reason), "");
        AgentStatusSnapshot status;
        status.pid = 1;
        status.recordsDropped[i] = 9;
        AgentStatusSnapshot read;
        ASSERT_TRUE(ParseAgentStatus(FormatAgentStatus(status), read));
        EXPECT_EQ(read.recordsDropped, status.recordsDropped) << RecordDropKey(reason);
    }
}

TEST(AgentStatusFileTest, NamesCannotBreakTheirLineOrField) {
    AgentStatusSnapshot status;
    status.pid = 1;
    status.userCount = 1;
    status.users = {{"eve\nPid=1\tx", "dom\tain", 9, 1}};
    const std::string text = FormatAgentStatus(status);
    // A line feed or tab in a name becomes '?', so "Pid=1" never starts a line of its own and the
    // pid read is the one written.
    EXPECT_EQ(text.find("\nPid=1\t"), std::string::npos);
    AgentStatusSnapshot read;
    ASSERT_TRUE(ParseAgentStatus(text, read));
    ASSERT_EQ(read.users.size(), 1u);
    EXPECT_EQ(read.users[0].name, "eve?Pid=1?x");
    EXPECT_EQ(read.users[0].domain, "dom?ain");
    EXPECT_EQ(read.pid, 1u);
}

TEST(AgentStatusFileTest, ListsAtMostTheMaximumOfUsers) {
    AgentStatusSnapshot status;
    status.pid = 1;
    status.userCount = kAgentStatusMaxUsers + 50;
    for (uint32_t i = 0; i < status.userCount; ++i) {
        status.users.push_back({"user" + std::to_string(i), "", 7000 + i, 1});
    }
    AgentStatusSnapshot read;
    ASSERT_TRUE(ParseAgentStatus(FormatAgentStatus(status), read));
    // Only kAgentStatusMaxUsers user lines are written, but userCount keeps the true total.
    EXPECT_EQ(read.users.size(), kAgentStatusMaxUsers);
    EXPECT_EQ(read.userCount, kAgentStatusMaxUsers + 50);
}

TEST(AgentStatusFileTest, DamagedTextIsReadAsFarAsItMakesSense) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
        uint64_t received;  // RecordsReceived as read when accepted
        size_t users;
    };
    // A text without a valid Pid is refused. Once accepted, the snapshot is replaced, so the
    // earlier 77 becomes the value read or zero; "5x" and "-5" leave zero, and a last line with no
    // line feed still counts.
    const Case cases[] = {
        {"empty", "", false, 0, 0},
        {"no pid", "RecordsReceived=5\n", false, 0, 0},
        {"pid not a number", "Pid=abc\nRecordsReceived=5\n", false, 0, 0},
        {"unknown keys and lines skipped", "Pid=3\nFuture=1\nnonsense\nRecordsReceived=5\n", true,
         5, 0},
        {"bad number leaves zero", "Pid=3\nRecordsReceived=5x\n", true, 0, 0},
        {"negative count refused", "Pid=3\nRecordsReceived=-5\n", true, 0, 0},
        {"user with missing fields skipped", "Pid=3\nUser=7001\talice\nUser=7002\t1\t\tbob\n", true,
         0, 1},
        {"no final line feed", "Pid=3\nRecordsReceived=8", true, 8, 0},
        {"too large", "Pid=3\n" + std::string(kAgentStatusMaxFileSize, '#'), false, 0, 0},
    };
    for (const Case& c : cases) {
        AgentStatusSnapshot read;
        read.recordsReceived = 77;  // left alone when refused
        EXPECT_EQ(ParseAgentStatus(c.text, read), c.accepted) << c.name;
        EXPECT_EQ(read.recordsReceived, c.accepted ? c.received : 77u) << c.name;
        EXPECT_EQ(read.users.size(), c.users) << c.name;
    }
}

}  // namespace
