/*
 * Checks the agent's status counters and the status file built from them. The fixture points
 * KIV_RUN_DIR at a fresh temporary directory, resets the AgentStatus singleton and reinitialises
 * the UserInfoList singleton on an ini file inside that directory. TearDown closes the user list
 * and resets the counters again, so no test sees another's state. The tests cover counters updated
 * from several threads, the box connection fields, the users and process fields CollectAgentStatus
 * gathers, the file the publisher thread writes and rewrites on stop, and PublishAgentStatus
 * refusing a missing directory.
 */
#include "agent/status/StatusPublisher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "agent/status/AgentStatus.h"
#include "agent/users/UserInfoList.h"
#include "platform/ProcessStart.h"
#include "platform/Text.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace {

// Builds a user record with the given bsid and wsid and a fixed domain, which the listing test
// expects back unchanged in each listed user.
UserInfoRecord User(uint32_t bsid, int32_t wsid) {
    UserInfoRecord record;
    record.bsid = bsid;
    record.wsid = wsid;
    record.domain = u"corp.example.com";
    return record;
}

class StatusPublisherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("KIV_RUN_DIR", dir_.file("run"));
        AgentStatus::Instance().Reset();
        users().setIniFile(platform::FromUtf8(dir_.file("DAZaver.ini")));
        users().Init();
    }
    void TearDown() override {
        users().userInfoClose();
        AgentStatus::Instance().Reset();
    }
    static UserInfoList& users() { return UserInfoList::getInstance(); }

    testsupport::TempDir dir_;
    testsupport::ScopedEnvironment env_;
};

// Four threads each run 1000 rounds. Every round counts one record and one query; even rounds
// notify, odd rounds drop with NoBox, and rounds where i is a multiple of 4 answer the query as
// found. That gives 4000 received, 2000 notified, 2000 dropped, 4000 queries, 1000 found (250 per
// thread) and 3000 not found, so any lost update shows as a lower total.
TEST_F(StatusPublisherTest, CountsFromManyThreadsAddUp) {
    AgentStatus& status = AgentStatus::Instance();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&status] {
            for (int i = 0; i < 1000; ++i) {
                status.RecordReceived();
                if (i % 2 == 0) {
                    status.RecordNotified();
                } else {
                    status.RecordDropped(RecordDrop::NoBox);
                }
                status.QueryReceived();
                status.QueryAnswered(i % 4 == 0);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    AgentStatusSnapshot snapshot;
    status.Fill(snapshot);
    EXPECT_EQ(snapshot.recordsReceived, 4000u);
    EXPECT_EQ(snapshot.recordsNotified, 2000u);
    EXPECT_EQ(snapshot.recordsDropped[static_cast<size_t>(RecordDrop::NoBox)], 2000u);
    EXPECT_EQ(snapshot.queriesReceived, 4000u);
    EXPECT_EQ(snapshot.queriesFound, 1000u);
    EXPECT_EQ(snapshot.queriesNotFound, 3000u);
}

// A fresh status has no box and a zero boxSince. Connecting sets the address and a positive time,
// and disconnecting clears only the connected flag.
TEST_F(StatusPublisherTest, BoxConnectionKeepsItsAddressAndTimes) {
    AgentStatus& status = AgentStatus::Instance();
    AgentStatusSnapshot snapshot;
    status.Fill(snapshot);
    EXPECT_FALSE(snapshot.boxConnected);
    EXPECT_EQ(snapshot.boxSince, 0);
    status.BoxDisconnected();  // no box yet: nothing changes
    status.Fill(snapshot);
    EXPECT_EQ(snapshot.boxSince, 0);

    status.BoxConnected(0x0200000A);
    status.Fill(snapshot);
    EXPECT_TRUE(snapshot.boxConnected);
    EXPECT_EQ(snapshot.boxAddress, 0x0200000Au);
    EXPECT_GT(snapshot.boxSince, 0);
    status.BoxDisconnected();
    status.Fill(snapshot);
    EXPECT_FALSE(snapshot.boxConnected);
    EXPECT_EQ(snapshot.boxAddress, 0x0200000Au);  // the last box, for the display
}

// bob, whose bsid is 0, is left out of both userCount and the list, while carol, whose wsid is -1,
// is kept; the list comes back as alice, then carol.
TEST_F(StatusPublisherTest, ListsUsersWithABsidButNotTheServiceAccounts) {
    UserInfoRecord alice = User(7001, 3);
    UserInfoRecord bob = User(0, 4);  // logged on, no bsid yet
    UserInfoRecord carol = User(7003, -1);
    ASSERT_TRUE(users().userInfoAdd(u"alice", alice));
    ASSERT_TRUE(users().userInfoAdd(u"bob", bob));
    ASSERT_TRUE(users().userInfoAdd(u"carol", carol));

    // The first argument comes back as updatedAt and the second as stoppedAt, here 0 for a running
    // agent.
    const AgentStatusSnapshot status = CollectAgentStatus(1765600000, 0);
    EXPECT_EQ(status.pid, static_cast<uint32_t>(getpid()));
    uint64_t start = 0;
    ASSERT_TRUE(platform::GetProcessStartTime(status.pid, start));
    EXPECT_EQ(status.processStart, start);
    EXPECT_EQ(status.updatedAt, 1765600000);
    EXPECT_EQ(status.stoppedAt, 0);
    EXPECT_EQ(status.userCount, 2u);
    ASSERT_EQ(status.users.size(), 2u);
    EXPECT_EQ(status.users[0], (AgentStatusUser{"alice", "corp.example.com", 7001, 3}));
    EXPECT_EQ(status.users[1], (AgentStatusUser{"carol", "corp.example.com", 7003, -1}));
}

TEST_F(StatusPublisherTest, PublishesAFileEveryAccountMayReadAndTheStopLast) {
    // Two records taken, one of them notified: one received, one still waiting.
    AgentStatus::Instance().RecordReceived();
    AgentStatus::Instance().RecordReceived();
    AgentStatus::Instance().RecordNotified();
    // With umask 077 a file created with default permissions would get no group or other bits, so
    // the 0644 checked below shows the publisher sets the mode itself.
    const mode_t oldMask = ::umask(077);
    ASSERT_TRUE(StartStatusPublisher());
    const std::string path = dir_.file("run") + "/" + kAgentStatusFileName;
    AgentStatusSnapshot read;
    // Polls up to 200 times at 10 ms, about 2 s in all, until the publisher thread has written a
    // file that parses.
    for (int i = 0; i < 200 && !ParseAgentStatus(testsupport::ReadFile(path), read); ++i) {
        usleep(10 * 1000);
    }
    ::umask(oldMask);
    EXPECT_EQ(read.recordsReceived, 1u);
    EXPECT_EQ(read.recordsWaiting, 1u);
    EXPECT_EQ(read.stoppedAt, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Stopping writes the file once more, stamped with a nonzero stop time that is also its update
    // time.
    StopStatusPublisher();
    ASSERT_TRUE(ParseAgentStatus(testsupport::ReadFile(path), read));
    EXPECT_NE(read.stoppedAt, 0);
    EXPECT_EQ(read.updatedAt, read.stoppedAt);
}

TEST_F(StatusPublisherTest, AnUnwritableDirectoryFailsWithoutHarm) {
    // The run directory's parent does not exist, so each publish call returns false.
    env_.set("KIV_RUN_DIR", dir_.file("missing/run"));
    EXPECT_FALSE(PublishAgentStatus(CollectAgentStatus(1, 0)));
    EXPECT_FALSE(PublishAgentStatus(CollectAgentStatus(2, 0)));  // logged once, still refused
}

}  // namespace
