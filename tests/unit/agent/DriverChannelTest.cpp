// The agent's side of the driver channel: creating it, and thread #3 taking records from real
// writer processes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/channel/DriverChannel.h"
#include "agent/channel/ThreadTalktoKivDriver.h"
#include "agent/service/ExitFlag.h"
#include "common/channel/DriverChannelWriter.h"
#include "platform/Thread.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Pipe.h"
#include "tests/unit/common/ChannelTestObjects.h"

namespace {

using channeltest::MakeRecord;
using channeltest::TestChannel;
using testsupport::LogCapture;

// The value is in milliseconds, the unit that platform::WaitForSingleObject takes.
constexpr uint32_t kThreadLimitMs = 20000;  // only keeps a broken test from hanging

// ShareMemoryInitialize creates the channel for a prefix and publishes it through
// GetDriverChannel, which returns null before that call and again after ShareMemoryUninitialize.
TEST(DriverChannelTest, InitializeAndUninitialize) {
    TestChannel channel;
    EXPECT_EQ(GetDriverChannel(), nullptr);
    ASSERT_TRUE(ShareMemoryInitialize(channel.prefix()));
    std::shared_ptr<DriverChannel> created = GetDriverChannel();
    ASSERT_NE(created, nullptr);
    EXPECT_TRUE(created->IsOpen());
    struct stat status {};
    ASSERT_EQ(stat(channel.socketPath().c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0666u);  // every account's programs write records
    ASSERT_EQ(stat(channel.runDirectory().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);  // but only the agent creates anything here
    // The test drops its own reference before Uninitialize, so it holds no pointer to the channel
    // being torn down.
    created.reset();
    ShareMemoryUninitialize();
    EXPECT_EQ(GetDriverChannel(), nullptr);
    // Uninitialize also removes the socket file, so stat now fails.
    EXPECT_NE(stat(channel.socketPath().c_str(), &status), 0);
    // A second Uninitialize, with nothing set up, is expected to pass without effect.
    ShareMemoryUninitialize();
}

// A run directory that already exists with mode 0777 is refused. Initialize returns false, logs
// the failure with errno 13, and publishes no channel.
TEST(DriverChannelTest, RuntimeDirectoryItDidNotCreateIsRefused) {
    TestChannel channel;
    ASSERT_EQ(mkdir(channel.runDirectory().c_str(), 0777), 0);
    // mkdir's mode is reduced by the process umask, so chmod is needed to set exactly 0777.
    ASSERT_EQ(chmod(channel.runDirectory().c_str(), 0777), 0);
    LogCapture log;
    EXPECT_FALSE(ShareMemoryInitialize(channel.prefix()));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{
                               "ERROR: [ShareMemoryInitialize] Prepare runtime directory '" +
                               channel.runDirectory() + "' failed: '[13]Permission denied'."});
    EXPECT_EQ(GetDriverChannel(), nullptr);
}

// Thread #3 over a channel of the test's own, with a writer in the test process.
class DriverReaderTest : public ::testing::Test {
  protected:
    // The reader is not started here: each test starts it with its own processor. The writer opens
    // the channel before any reader runs.
    void SetUp() override {
        SetExiting(0);
        agent_ = std::make_shared<DriverChannel>(channel_.prefix());
        ASSERT_TRUE(agent_->Initialize());
        ASSERT_TRUE(writer_.OpenDriverChannel());
        // This is an unconnected IPv4 TCP socket whose descriptor is passed with every write and
        // to Handover. It is closed in TearDown only after Stop has ended the reader.
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    }
    void TearDown() override {
        Stop();
        ::close(socket_);
    }

    void Start(DriverRecordProcessor process) {
        reader_ = platform::CreateThread([channel = agent_, process = std::move(process)] {
            return ThreadTalktoKivDriver(channel, process);
        });
        ASSERT_TRUE(reader_);
    }
    // Same stop order as the handshake fixture: raise the flag, wait for the thread, then lower
    // the flag for the next test.
    void Stop() {
        if (reader_) {
            SetExiting(1);
            EXPECT_EQ(platform::WaitForSingleObject(reader_, kThreadLimitMs),
                      platform::WAIT_OBJECT_0);
            reader_.reset();
            SetExiting(0);
        }
    }
    // Every write in these tests goes through the one in-process DriverChannelWriter and passes
    // socket_ along with the record.
    ChannelWriteResult Write(const INTERNALMSG& record) {
        return writer_.WriteRecord(record, socket_);
    }

    TestChannel channel_;
    std::shared_ptr<DriverChannel> agent_;
    DriverChannelWriter writer_{channel_.prefix()};
    int socket_ = -1;
    platform::ThreadHandle reader_;
};

// Each case writes one record and expects exactly one DEBUG line carrying its label. The three TS_
// values get their own names, while the values 0 and 2 are both labelled "connect". The index runs
// from 1 to 5, so every expected line is distinct.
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
        EXPECT_EQ(Write(MakeRecord(index, c.msgType)), ChannelWriteResult::Delivered);
        const std::string line = "DEBUG: [ThreadTalktoKivDriver] event received, index = '" +
                                 std::to_string(index) + "', msg = '" + c.label +
                                 "', \\CORP\\alice source port: '50000', dest port:'443', "
                                 "protocol: '6'.";
        EXPECT_EQ(log.Count(line), 1u) << line;
    }
    Stop();
    // The count of 2 is one "#3 id[" line from the thread's start and one from its end.
    EXPECT_EQ(log.CountPrefix("DEBUG: [ThreadTalktoKivDriver] #3 id["), 2u);  // running, stopped
}

// The user name fills all kInternalMsgNameChars slots with no terminator, and the domain holds a
// newline. The log must show exactly that many 'u' characters and the newline written as the two
// characters backslash and n.
TEST_F(DriverReaderTest, NamesFromAWriterAreBoundedAndCleaned) {
    LogCapture log;
    Start(ProcessKivDriverRecord);
    INTERNALMSG record = MakeRecord(1, TS_CONNECT, u"", u"ev\nil");
    std::u16string full(kInternalMsgNameChars, u'u');  // no terminator
    full.copy(record.userName, kInternalMsgNameChars);
    EXPECT_EQ(Write(record), ChannelWriteResult::Delivered);
    EXPECT_EQ(log.CountPrefix("DEBUG: [ThreadTalktoKivDriver] event received, index = '1', msg = "
                              "'TS_CONNECT', \\ev\\nil\\" +
                              std::string(kInternalMsgNameChars, 'u') + " source port: '50000'"),
              1u);
}

TEST_F(DriverReaderTest, ExitSeenWhileProcessingLeavesTheWriterUnanswered) {
    // A processor that returns Exit makes the thread end without sending read-done. The writer
    // therefore times out Unacknowledged, and the thread handle becomes signalled without Stop
    // raising the flag.
    Start([](INTERNALMSG&, const platform::ChannelDelivery&) { return DriverRecordOutcome::Exit; });
    EXPECT_EQ(Write(MakeRecord(1)), ChannelWriteResult::Unacknowledged);
    EXPECT_EQ(platform::WaitForSingleObject(reader_, kThreadLimitMs), platform::WAIT_OBJECT_0);
}

// A raw sender hands over 100 bytes instead of a whole record. The reader must log the sender's
// pid and both sizes, drop the message without a processor call, and leave the sender
// unacknowledged.
TEST_F(DriverReaderTest, MessageOfAnotherSizeIsNoRecord) {
    LogCapture log;
    Start(ProcessKivDriverRecord);
    platform::RecordChannelSender raw(channel_.prefix());
    ASSERT_TRUE(raw.Open());
    const char shortMessage[100] = {};
    uint32_t error = 0;
    EXPECT_EQ(raw.Handover(shortMessage, sizeof shortMessage, 0, socket_, 250, 250, error),
              platform::HandoverResult::Unacknowledged);
    EXPECT_EQ(log.Count("ERROR: [ThreadTalktoKivDriver] record of process '" +
                        std::to_string(getpid()) + "' dropped: it has '100' bytes, not '556'."),
              1u);
    EXPECT_EQ(log.CountPrefix("DEBUG: [ThreadTalktoKivDriver] event received"), 0u);
}

// Four writer processes each write 300 records against a processor that acknowledges at once, and
// every record of every writer must be delivered. All four are ready before any is released, so
// they write at the same time.
TEST_F(DriverReaderTest, ManyWriterProcessesAreAllServed) {
    Start([](INTERNALMSG&, const platform::ChannelDelivery&) {
        return DriverRecordOutcome::ReadDone;
    });
    std::vector<std::unique_ptr<testsupport::PipedProcess>> writers;
    for (int i = 0; i < 4; ++i) {
        writers.push_back(std::make_unique<testsupport::PipedProcess>());
        ASSERT_TRUE(writers.back()->start(channeltest::WriterProgram(),
                                          {"write", channel_.prefixText(), "300", "go", "quiet"}));
        ASSERT_TRUE(writers.back()->waitForOutput("ready", std::chrono::seconds(5)));
    }
    for (auto& writer : writers) {
        writer->writeStdin("\n");
    }
    for (auto& writer : writers) {
        // "notopen=" is the last field of the summary, so once it appears the summary has been
        // printed.
        ASSERT_TRUE(writer->waitForOutput("notopen=", std::chrono::seconds(20)));
        EXPECT_NE(writer->output().find("delivered=300 unacknowledged=0 dropped=0 notopen=0"),
                  std::string::npos)
            << writer->output();
    }
}

TEST_F(DriverReaderTest, ExitFlagEndsTheThread) {
    LogCapture log;
    Start(ProcessKivDriverRecord);
    Stop();
    EXPECT_EQ(log.CountPrefix("DEBUG: [ThreadTalktoKivDriver] #3 id["), 2u);
}

// Both a null channel and one that was constructed but never initialised make the thread return 0
// at once. Each attempt adds one "Shared memory block empty" error line, hence the counts 1 and
// then 2.
TEST(DriverReaderWithoutChannelTest, EndsAtOnce) {
    SetExiting(0);
    LogCapture log;
    EXPECT_EQ(ThreadTalktoKivDriver(nullptr, ProcessKivDriverRecord), 0u);
    EXPECT_EQ(log.Count("ERROR: [ThreadTalktoKivDriver] Shared memory block empty!!!"), 1u);

    TestChannel channel;
    auto closed = std::make_shared<DriverChannel>(channel.prefix());  // never initialised
    EXPECT_EQ(ThreadTalktoKivDriver(closed, ProcessKivDriverRecord), 0u);
    EXPECT_EQ(log.Count("ERROR: [ThreadTalktoKivDriver] Shared memory block empty!!!"), 2u);
}

}  // namespace
