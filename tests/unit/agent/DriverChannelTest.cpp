// The agent's side of the driver channel: creating it, and thread #3 reading records from a
// real writer.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent/channel/DriverChannel.h"
#include "agent/channel/ThreadTalktoKivDriver.h"
#include "agent/service/ExitFlag.h"
#include "common/channel/DriverChannelWriter.h"
#include "platform/Thread.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/common/ChannelTestObjects.h"

namespace {

using channeltest::MakeRecord;
using channeltest::TestChannel;
using testsupport::LogCapture;

constexpr uint32_t kThreadLimitMs = 20000;  // only keeps a broken test from hanging

TEST(DriverChannelTest, InitializeAndUninitialize) {
    TestChannel channel;
    EXPECT_EQ(GetDriverChannel(), nullptr);
    ASSERT_TRUE(ShareMemoryInitialize(channel.names()));
    std::shared_ptr<DriverChannel> created = GetDriverChannel();
    ASSERT_NE(created, nullptr);
    EXPECT_TRUE(created->HasView());
    EXPECT_TRUE(created->ReadDone().isOpen());
    EXPECT_TRUE(created->WriteDone().isOpen());
    created.reset();
    ShareMemoryUninitialize();
    EXPECT_EQ(GetDriverChannel(), nullptr);
    ShareMemoryUninitialize();
}

TEST(DriverChannelTest, FailedStepIsLoggedAndNothingIsKept) {
    struct Case {
        std::u16string ChannelNames::*broken;
        const char* line;
    };
    const Case cases[] = {
        {&ChannelNames::mapping,
         "ERROR: [ShareMemoryInitialize] Create file mapping failed: '[36]File name too long'."},
        {&ChannelNames::readDone,
         "ERROR: [ShareMemoryInitialize] Create read done event failed: "
         "'[36]File name too long'."},
        {&ChannelNames::writeDone,
         "ERROR: [ShareMemoryInitialize] Create write done event "
         "failed: '[36]File name too long'."},
    };
    for (const Case& c : cases) {
        TestChannel channel;
        ChannelNames names = channel.names();
        names.*c.broken = std::u16string(300, u'n');
        LogCapture log;
        EXPECT_FALSE(ShareMemoryInitialize(names));
        EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(GetDriverChannel(), nullptr);
    }
}

TEST(DriverChannelTest, LeftoverMappingIsNeverRead) {
    TestChannel channel;
    const std::string path = platform::KernelObjectPath(channel.names().mapping);
    int fd = shm_open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const INTERNALMSG planted = MakeRecord(99);
    ASSERT_EQ(write(fd, &planted, sizeof planted), static_cast<ssize_t>(sizeof planted));
    close(fd);

    DriverChannel agent(channel.names());
    ASSERT_TRUE(agent.Initialize());
    INTERNALMSG record = MakeRecord(1);
    ASSERT_TRUE(agent.CopyRecord(record));
    EXPECT_EQ(record.index, 0u);
    EXPECT_EQ(record.pid, 0u);
    EXPECT_EQ(channeltest::FileMode(channel.names().mapping), 0666u);
}

TEST(DriverChannelTest, ShrunkMappingIsReportedNotFaulted) {
    TestChannel channel;
    DriverChannel agent(channel.names());
    ASSERT_TRUE(agent.Initialize());
    ASSERT_TRUE(channeltest::Shrink(channel.names().mapping));
    INTERNALMSG record = MakeRecord(5);
    EXPECT_FALSE(agent.CopyRecord(record));
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(record.index, 0u);
    EXPECT_EQ(record.fiveTuple.sourcePort, 0u);
}

// Thread #3 over a channel of the test's own, with a real writer.
class DriverReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetExiting(0);
        agent_ = std::make_shared<DriverChannel>(channel_.names());
        ASSERT_TRUE(agent_->Initialize());
        ASSERT_TRUE(writer_.OpenDriverChannel());
    }
    void TearDown() override { Stop(); }

    void Start(DriverRecordProcessor process) {
        reader_ = platform::CreateThread([channel = agent_, process = std::move(process)] {
            return ThreadTalktoKivDriver(channel, process);
        });
        ASSERT_TRUE(reader_);
    }
    void Stop() {
        if (reader_) {
            SetExiting(1);
            EXPECT_EQ(platform::WaitForSingleObject(reader_, kThreadLimitMs),
                      platform::WAIT_OBJECT_0);
            reader_.reset();
            SetExiting(0);
        }
    }

    TestChannel channel_;
    std::shared_ptr<DriverChannel> agent_;
    DriverChannelWriter writer_{channel_.names()};
    platform::ThreadHandle reader_;
};

TEST_F(DriverReaderTest, EachRecordIsLoggedWithItsLabel) {
    struct Case {
        uint32_t msgType;
        const char* label;
    };
    const Case cases[] = {
        {TS_CONNECT, "TS_CONNECT"},
        {TS_SENDTO, "TS_SENDTO"},
        {TS_CLOSESOCK, "TS_CLOSESOCK"},
        {0, "connect"},
        {2, "connect"},
    };
    LogCapture log;
    Start(ProcessKivDriverRecord);
    uint32_t index = 0;
    for (const Case& c : cases) {
        ++index;
        EXPECT_EQ(writer_.WriteRecord(MakeRecord(index, c.msgType)), ChannelWriteResult::Delivered);
        const std::string line = "DEBUG: [ThreadTalktoKivDriver] event received, index = '" +
                                 std::to_string(index) + "', msg = '" + c.label +
                                 "', \\CORP\\alice source port: '50000', dest port:'443', "
                                 "protocol: '6'.";
        EXPECT_EQ(log.Count(line), 1u) << line;
    }
    Stop();
    EXPECT_EQ(log.CountPrefix("DEBUG: [ThreadTalktoKivDriver] #3 id["), 2u);  // running, stopped
}

TEST_F(DriverReaderTest, NamesFromAWriterAreBoundedAndCleaned) {
    LogCapture log;
    Start(ProcessKivDriverRecord);
    INTERNALMSG record = MakeRecord(1, TS_CONNECT, u"", u"ev\nil");
    std::u16string full(kInternalMsgNameChars, u'u');  // no terminator
    full.copy(record.userName, kInternalMsgNameChars);
    EXPECT_EQ(writer_.WriteRecord(record), ChannelWriteResult::Delivered);
    EXPECT_EQ(log.CountPrefix("DEBUG: [ThreadTalktoKivDriver] event received, index = '1', msg = "
                              "'TS_CONNECT', \\ev?il\\" +
                              std::string(kInternalMsgNameChars, 'u') + " source port: '50000'"),
              1u);
}

TEST_F(DriverReaderTest, ExitSeenWhileProcessingLeavesReadDoneUnset) {
    Start([](INTERNALMSG&) { return DriverRecordOutcome::Exit; });
    EXPECT_EQ(writer_.WriteRecord(MakeRecord(1)), ChannelWriteResult::Unacknowledged);
    EXPECT_EQ(platform::WaitForSingleObject(reader_, kThreadLimitMs), platform::WAIT_OBJECT_0);
}

TEST_F(DriverReaderTest, ExitFlagEndsTheThread) {
    LogCapture log;
    Start(ProcessKivDriverRecord);
    Stop();
    EXPECT_EQ(log.CountPrefix("DEBUG: [ThreadTalktoKivDriver] #3 id["), 2u);
}

TEST(DriverReaderWithoutChannelTest, EndsAtOnce) {
    SetExiting(0);
    LogCapture log;
    EXPECT_EQ(ThreadTalktoKivDriver(nullptr, ProcessKivDriverRecord), 0u);
    EXPECT_EQ(log.Count("ERROR: [ThreadTalktoKivDriver] Shared memory block empty!!!"), 1u);

    TestChannel channel;
    auto closed = std::make_shared<DriverChannel>(channel.names());  // never initialised
    EXPECT_EQ(ThreadTalktoKivDriver(closed, ProcessKivDriverRecord), 0u);
    EXPECT_EQ(log.Count("ERROR: [ThreadTalktoKivDriver] Shared memory block empty!!!"), 2u);
}

TEST_F(DriverReaderTest, ShrunkObjectsNeverFaultTheAgent) {
    LogCapture log;
    Start(ProcessKivDriverRecord);
    ASSERT_TRUE(channeltest::Shrink(channel_.names().writeDone));
    ASSERT_TRUE(log.WaitFor(
        "ERROR: [ThreadTalktoKivDriver] Wait for write done event failed: '[14]Bad address'."));
    Stop();
    EXPECT_EQ(log.CountPrefix("ERROR: [ThreadTalktoKivDriver] Wait for write done"), 1u);
}

}  // namespace
