// The write handshake between writer processes and thread #3.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/channel/DriverChannel.h"
#include "agent/channel/ThreadTalktoKivDriver.h"
#include "agent/service/ExitFlag.h"
#include "common/channel/DriverChannelWriter.h"
#include "platform/Thread.h"
#include "tests/support/Pipe.h"
#include "tests/unit/common/ChannelTestObjects.h"

namespace {

using channeltest::MakeRecord;
using channeltest::TestChannel;

constexpr auto kLimit = std::chrono::seconds(20);  // only keeps a broken test from hanging
// kLimitMs is the same twenty-second cap in milliseconds, because the platform thread wait takes a
// count rather than a duration.
constexpr uint32_t kLimitMs = 20000;

// What thread #3 received, in order.
class Received {
  public:
    // Stores pid and index under the lock and wakes every WaitForCount caller. It always answers
    // ReadDone, so the default processor acknowledges each record it is given.
    DriverRecordOutcome Add(const INTERNALMSG& record) {
        std::lock_guard<std::mutex> guard(lock_);
        records_.emplace_back(record.pid, record.index);
        changed_.notify_all();
        return DriverRecordOutcome::ReadDone;
    }
    // Waits at most kLimit for at least count records and returns false on timeout, which the
    // tests turn into a failed assertion. The predicate form rechecks after spurious wakeups and
    // returns at once if enough records are already there.
    bool WaitForCount(size_t count) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, kLimit, [&] { return records_.size() >= count; });
    }
    // Returns a copy taken under the lock, so callers can iterate it while the reader thread keeps
    // adding.
    std::vector<std::pair<uint32_t, uint32_t>> Records() {
        std::lock_guard<std::mutex> guard(lock_);
        return records_;
    }
    // Keeps the indexes in arrival order, because the tests compare them to an exact expected
    // sequence.
    std::vector<uint32_t> Indexes() {
        std::vector<uint32_t> indexes;
        for (const auto& record : Records()) {
            indexes.push_back(record.second);
        }
        return indexes;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<uint32_t, uint32_t>> records_;  // pid, index
};

// Each test gets its own TestChannel, an agent-side DriverChannel over its names and a reader
// thread running ThreadTalktoKivDriver. The exit flag is a process-wide switch: StopAgent raises
// it to end that thread, then lowers it again so a later StartAgent can run.
class DriverChannelHandshakeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The flag is cleared first so that a flag left raised by an earlier test cannot end the
        // new reader at once.
        SetExiting(0);
        StartAgent();
    }
    void TearDown() override { StopAgent(); }

    // An empty processor falls back to recording into received_. A test that needs a different
    // reader first stops the default one, then calls this again with its own processor.
    void StartAgent(DriverRecordProcessor process = {}) {
        if (!process) {
            process = [this](INTERNALMSG& record) { return received_.Add(record); };
        }
        // Each start builds a new DriverChannel object over the same channel names.
        agent_ = std::make_shared<DriverChannel>(channel_.names());
        ASSERT_TRUE(agent_->Initialize());
        // The lambda holds its own shared_ptr copy, so the channel stays alive for as long as the
        // thread uses it, independent of agent_.
        reader_ = platform::CreateThread([channel = agent_, process = std::move(process)] {
            return ThreadTalktoKivDriver(channel, process);
        });
        ASSERT_TRUE(reader_);
    }
    void StopAgent() {
        if (reader_) {
            // The order is needed: raise the flag, wait until the thread has returned, and only
            // then lower it. Lowering it earlier could leave the reader running.
            SetExiting(1);
            EXPECT_EQ(platform::WaitForSingleObject(reader_, kLimitMs), platform::WAIT_OBJECT_0);
            reader_.reset();
            SetExiting(0);
        }
        // agent_ is reset even when no thread was started, for example when an ASSERT in
        // StartAgent returned early.
        agent_.reset();
    }
    // Starts a writer process that has opened the channel and waits for "go" on stdin.
    std::unique_ptr<testsupport::PipedProcess> StartWriter(int count, bool debugLines = false) {
        // The writer gets the channel prefix, the record count and the word it waits for. "quiet"
        // is passed unless debugLines is set; the first test sets it to read the takeover message
        // from stderr.
        auto writer = std::make_unique<testsupport::PipedProcess>();
        EXPECT_TRUE(writer->start(
            channeltest::WriterProgram(),
            {"write", channel_.prefix(), std::to_string(count), "go", debugLines ? "" : "quiet"}));
        // Because of this wait, the writer has opened the channel before the caller goes on, which
        // the restart test depends on.
        EXPECT_TRUE(writer->waitForOutput("ready\n", kLimit));
        return writer;
    }
    // Lets the writer go and returns its summary line.
    static std::string Finish(testsupport::PipedProcess& writer) {
        // Finish releases the writer, requires exit status 0, and cuts the output to the line
        // starting at "delivered=". For example, "pid=42\ndelivered=3 unacknowledged=0 dropped=0
        // notopen=0\n" gives just the second line. With no such line, the whole output is returned
        // so that the failing comparison shows it.
        writer.writeStdin("go\n");
        EXPECT_EQ(writer.wait(kLimit), 0) << writer.errorOutput();
        const std::string& out = writer.output();
        std::string::size_type start = out.find("delivered=");
        return start == std::string::npos ? out : out.substr(start, out.find('\n', start) - start);
    }

    TestChannel channel_;
    Received received_;
    std::shared_ptr<DriverChannel> agent_;
    platform::ThreadHandle reader_;
};

// A writer process takes the writable mutex and ends while still holding it. The next writer must
// find the mutex abandoned, take it over and deliver all three records. The writer after that must
// find an ordinary mutex again.
TEST_F(DriverChannelHandshakeTest, WriterKilledHoldingTheMutexDoesNotBlockLaterWriters) {
    testsupport::PipedProcess killed;
    ASSERT_TRUE(killed.start(channeltest::WriterProgram(), {"die-holding", channel_.prefix()}));
    ASSERT_TRUE(killed.waitForOutput("holding\n", kLimit));
    // Only a wait result of -1 fails here. The process merely has to have ended with the mutex
    // still taken.
    EXPECT_NE(killed.wait(kLimit), -1);

    // debugLines is on so that the takeover message reaches the writer's stderr.
    auto writer = StartWriter(3, true);
    EXPECT_EQ(Finish(*writer), "delivered=3 unacknowledged=0 dropped=0 notopen=0");
    EXPECT_NE(writer->errorOutput().find(
                  "WSPConnect: writable mutex was abandoned by its last owner, taken over."),
              std::string::npos);
    ASSERT_TRUE(received_.WaitForCount(3));
    EXPECT_EQ(received_.Indexes(), (std::vector<uint32_t>{0, 1, 2}));

    // The takeover left the mutex in a normal state, so this writer must log no abandoned mutex.
    auto next = StartWriter(2, true);
    EXPECT_EQ(Finish(*next), "delivered=2 unacknowledged=0 dropped=0 notopen=0");
    EXPECT_EQ(next->errorOutput().find("abandoned"), std::string::npos);
}

// The record with index 1 holds the reader inside the processor until the gate opens. Records 2
// and 3 are therefore written while nothing reads: each times out, and 3 overwrites the unread 2,
// giving the arrival order 1, 3, 4.
TEST_F(DriverChannelHandshakeTest, SlowReaderReadsOnlyTheLatestRecord) {
    StopAgent();
    std::mutex lock;
    std::condition_variable opened;
    bool gateOpen = false;
    // The first record keeps the reader busy until the test opens the gate.
    StartAgent([&](INTERNALMSG& record) {
        received_.Add(record);
        if (record.index == 1) {
            std::unique_lock<std::mutex> guard(lock);
            opened.wait_for(guard, kLimit, [&] { return gateOpen; });
        }
        return DriverRecordOutcome::ReadDone;
    });
    DriverChannelWriter writer(channel_.names());
    ASSERT_TRUE(writer.OpenDriverChannel());

    // Record 1 is received, but its read-done only comes after the processor returns. That is
    // after the gate opens, long after this writer gave up.
    EXPECT_EQ(writer.WriteRecord(MakeRecord(1)), ChannelWriteResult::Unacknowledged);
    ASSERT_TRUE(received_.WaitForCount(1));
    // Each writer gives up after 250 ms and the next one overwrites the unread record.
    EXPECT_EQ(writer.WriteRecord(MakeRecord(2)), ChannelWriteResult::Unacknowledged);
    EXPECT_EQ(writer.WriteRecord(MakeRecord(3)), ChannelWriteResult::Unacknowledged);
    {
        std::lock_guard<std::mutex> guard(lock);
        gateOpen = true;
    }
    opened.notify_all();
    // Once released, the reader finishes record 1 and then finds only record 3 in the slot. That
    // is how the count reaches 2 with index 3.
    ASSERT_TRUE(received_.WaitForCount(2));
    // The late read-done is not taken as the acknowledgement of the next record.
    EXPECT_EQ(writer.WriteRecord(MakeRecord(4)), ChannelWriteResult::Delivered);
    ASSERT_TRUE(received_.WaitForCount(3));
    EXPECT_EQ(received_.Indexes(), (std::vector<uint32_t>{1, 3, 4}));
}

// Four processes each write 250 records at the same time. timedOut maps each writer's pid to its
// unacknowledged plus dropped count. The reader must receive at least every delivered record, and
// each writer's records must arrive with no repeats and in order.
TEST_F(DriverChannelHandshakeTest, ManyWriterProcessesLoseNothingWhileTheReaderKeepsUp) {
    constexpr int kWriters = 4;
    constexpr int kRecords = 250;
    std::vector<std::unique_ptr<testsupport::PipedProcess>> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.push_back(StartWriter(kRecords));
    }
    // All writers are released before any summary is read, so that they contend for the channel
    // together.
    for (auto& writer : writers) {
        writer->writeStdin("go\n");
    }
    // A record may only go missing after some writer timed out (the reader or a mutex holder
    // was not scheduled for 250 ms): then a late read-done may release another writer early.
    // Otherwise (always, on a machine that is not overloaded) every record arrives, once, in
    // its writer's order.
    std::map<uint32_t, long> timedOut;
    for (auto& writer : writers) {
        const std::string summary = Finish(*writer);
        // Each field starts at -1, so an sscanf that stops partway cannot pass with zeros; the
        // ASSERT also demands all four fields.
        long delivered = -1, unacknowledged = -1, dropped = -1, notOpen = -1;
        ASSERT_EQ(
            std::sscanf(summary.c_str(), "delivered=%ld unacknowledged=%ld dropped=%ld notopen=%ld",
                        &delivered, &unacknowledged, &dropped, &notOpen),
            4)
            << summary;
        // notopen is not part of the sum, which counts every record once as delivered,
        // unacknowledged or dropped: for example 248 + 2 + 0 = 250.
        EXPECT_EQ(delivered + unacknowledged + dropped, kRecords);
        const std::string& out = writer->output();
        // The writer prints "pid=" followed by its process id. That number keys the map, so
        // received records, which carry the pid, can be matched to their writer.
        timedOut[static_cast<uint32_t>(std::stoul(out.substr(out.find("pid=") + 4)))] =
            unacknowledged + dropped;
    }
    long expected = 0;
    for (const auto& [pid, count] : timedOut) {
        // Only delivered records are sure to arrive. For example, writers with 0, 0, 2 and 1
        // timed-out records give 1000 - 3 = 997.
        expected += kRecords - count;
    }
    // EXPECT rather than ASSERT, so the per-writer checks below still run and report what did
    // arrive.
    EXPECT_TRUE(received_.WaitForCount(static_cast<size_t>(expected)));
    std::map<uint32_t, std::vector<uint32_t>> byWriter;
    for (const auto& [pid, index] : received_.Records()) {
        byWriter[pid].push_back(index);
    }
    // A writer none of whose records arrived would be missing from byWriter, so this also checks
    // that every writer reached the reader.
    EXPECT_EQ(byWriter.size(), static_cast<size_t>(kWriters));
    for (const auto& [pid, indexes] : byWriter) {
        EXPECT_EQ(timedOut.count(pid), 1u) << "record of an unknown writer " << pid;
        // Sorted with no adjacent equal values means strictly increasing. Gaps from overwritten
        // records are allowed, but repeats and reversals are not.
        EXPECT_TRUE(std::is_sorted(indexes.begin(), indexes.end()) &&
                    std::adjacent_find(indexes.begin(), indexes.end()) == indexes.end())
            << "writer " << pid << ": a record arrived twice or out of order";
    }
}

// Both writers open the channel before the agent stops. With no reader, the writes end
// unacknowledged rather than failing. After StartAgent builds a new DriverChannel, a writer opened
// earlier still reaches it.
TEST_F(DriverChannelHandshakeTest, WritersGoOnAcrossAnAgentStopAndRestart) {
    auto writer = StartWriter(2);
    auto restarted = StartWriter(1);

    // Stopped: writes are only delayed.
    StopAgent();
    // Both records of the first writer time out, and none is counted as dropped or notopen.
    EXPECT_EQ(Finish(*writer), "delivered=0 unacknowledged=2 dropped=0 notopen=0");
    // Restarted with a new mapping: a writer that opened the old one reaches the new agent.
    StartAgent();
    EXPECT_EQ(Finish(*restarted), "delivered=1 unacknowledged=0 dropped=0 notopen=0");
    ASSERT_TRUE(received_.WaitForCount(1));
    // Exactly one record, index 0, is expected: the writes made while the agent was stopped are
    // not replayed to the new one.
    EXPECT_EQ(received_.Indexes(), std::vector<uint32_t>{0});
}

}  // namespace
