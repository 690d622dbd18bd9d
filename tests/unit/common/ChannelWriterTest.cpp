// The provider's side of the driver channel against the agent's objects made by the test.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/channel/DriverChannelWriter.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutexLock.h"
#include "platform/SharedMemory.h"
#include "tests/support/Pipe.h"
#include "tests/unit/common/ChannelTestObjects.h"

namespace {

using channeltest::MakeRecord;
using channeltest::TestChannel;

constexpr auto kChildLimit = std::chrono::seconds(20);  // only keeps a broken test from hanging
// This errno value is set before each writer call, and the tests check that it is still there
// afterwards.
constexpr int kCallerError = 4242;

// Collect is a plain function callback with no context, so it reaches the current fixture's lines_
// through this pointer, set in SetUp and cleared in TearDown.
std::vector<std::string>* g_lines = nullptr;
void Collect(const char* line) {
    g_lines->push_back(line);
}

class ChannelWriterTest : public ::testing::Test {
  protected:
    void SetUp() override { g_lines = &lines_; }
    void TearDown() override { g_lines = nullptr; }

    // The agent's part: the mapping and the events.
    void CreateAgentObjects() {
        // The mapping holds exactly one record and starts zeroed, so MappedRecord reports index 0
        // when nothing was written.
        ASSERT_TRUE(mapping_.createFresh(channel_.names().mapping, kInternalMsgSize));
        ASSERT_TRUE(readDone_.create(channel_.names().readDone));
        ASSERT_TRUE(writeDone_.create(channel_.names().writeDone));
    }
    INTERNALMSG MappedRecord() {
        INTERNALMSG record{};
        // Reads the first sizeof record bytes of the agent's mapping, which are the bytes the
        // writer fills.
        EXPECT_TRUE(mapping_.read(&record, sizeof record));
        return record;
    }
    // Writes with a known last error, which the writer must leave as it was.
    ChannelWriteResult Write(DriverChannelWriter& writer, const INTERNALMSG& record) {
        // A writer that changes errno on any path fails the check two lines below.
        errno = kCallerError;
        ChannelWriteResult result = writer.WriteRecord(record);
        EXPECT_EQ(errno, kCallerError);
        return result;
    }

    TestChannel channel_;
    std::vector<std::string> lines_;
    platform::SharedMemory mapping_;
    platform::NamedEvent readDone_;
    platform::NamedEvent writeDone_;
};

TEST_F(ChannelWriterTest, WithoutTheAgentTheProcessStaysUnmonitored) {
    DriverChannelWriter writer(channel_.names(), Collect);
    errno = kCallerError;
    // With no agent objects, opening stops at the missing mapping. It logs one line, keeps errno
    // and leaves the writer closed.
    EXPECT_FALSE(writer.OpenDriverChannel());
    EXPECT_EQ(errno, kCallerError);
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_EQ(lines_, std::vector<std::string>{"Open file mapping failed, '2'."});
    // A closed writer reports NotOpen without writing or logging, so the line count stays at 1.
    EXPECT_EQ(Write(writer, MakeRecord(0)), ChannelWriteResult::NotOpen);
    EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(ChannelWriterTest, EachFailedOpeningStepIsNamed) {
    struct Case {
        const char* line;
        // Points to the ChannelNames member that this case makes unusable.
        std::u16string ChannelNames::*broken;
    };
    const Case cases[] = {
        {"Create writable mutex failed, '36'.", &ChannelNames::writerMutex},
        {"Open file mapping failed, '36'.", &ChannelNames::mapping},
        {"Create read done event failed, '36'.", &ChannelNames::readDone},
        {"Create write done event failed, '36'.", &ChannelNames::writeDone},
    };
    // All agent objects exist, so in each case the only failure comes from the broken name.
    CreateAgentObjects();
    for (const Case& c : cases) {
        ChannelNames names = channel_.names();
        names.*c.broken = std::u16string(300, u'n');  // too long for a name: ENAMETOOLONG
        DriverChannelWriter writer(names, Collect);
        // Cleared for each case, so each case must log exactly the line for its own step.
        lines_.clear();
        EXPECT_FALSE(writer.OpenDriverChannel()) << c.line;
        EXPECT_FALSE(writer.IsOpen());
        EXPECT_EQ(lines_, std::vector<std::string>{c.line});
    }
}

TEST_F(ChannelWriterTest, RecordIsWrittenAndSignalledThenTheWriterGoesOnWithoutTheAgent) {
    CreateAgentObjects();
    DriverChannelWriter writer(channel_.names(), Collect);
    ASSERT_TRUE(writer.OpenDriverChannel());
    const INTERNALMSG record = MakeRecord(7);

    // Nobody reads: the writer waits its 250 ms for read-done and goes on.
    EXPECT_EQ(Write(writer, record), ChannelWriteResult::Unacknowledged);
    EXPECT_EQ(lines_, (std::vector<std::string>{
                          "WSPConnect: write to shared memory ok.",
                          "WSPConnect: Wait for kivagent read finish event failed, '110'."}));
    // The record reaches the mapping byte for byte even when no reader acknowledges it.
    const INTERNALMSG mapped = MappedRecord();
    EXPECT_EQ(std::memcmp(&record, &mapped, sizeof record), 0);
    // A zero timeout only polls, so write-done must already be set by the time Write returns.
    EXPECT_EQ(writeDone_.wait(0), platform::WAIT_OBJECT_0);

    // The agent's read-done arriving in time.
    lines_.clear();
    // This thread answers write-done with read-done, as the agent's reader would. It gives up
    // after 20 s, so a broken writer cannot hang the test.
    std::thread agent([&] {
        if (writeDone_.wait(20000) == platform::WAIT_OBJECT_0) {
            readDone_.set();
        }
    });
    // Delivered means read-done arrived within the writer's wait.
    EXPECT_EQ(Write(writer, MakeRecord(8)), ChannelWriteResult::Delivered);
    agent.join();
    EXPECT_EQ(lines_, (std::vector<std::string>{"WSPConnect: write to shared memory ok.",
                                                "WSPConnect: wait for kivagent read finish ok."}));
}

TEST_F(ChannelWriterTest, StaleReadDoneDoesNotAcknowledgeTheNextRecord) {
    CreateAgentObjects();
    DriverChannelWriter writer(channel_.names(), Collect);
    ASSERT_TRUE(writer.OpenDriverChannel());
    // The agent finished an earlier record after its writer had stopped waiting.
    ASSERT_TRUE(readDone_.set());
    // Unacknowledged shows that a read-done set before this write is not taken as its
    // acknowledgement.
    EXPECT_EQ(Write(writer, MakeRecord(1)), ChannelWriteResult::Unacknowledged);
}

TEST_F(ChannelWriterTest, BusyWriterMutexDropsTheRecord) {
    CreateAgentObjects();
    testsupport::PipedProcess holder;
    // In hold mode the child owns the writer mutex once it prints holding, so the mutex is busy
    // elsewhere before this writer opens.
    ASSERT_TRUE(holder.start(channeltest::WriterProgram(), {"hold", channel_.prefix()}));
    ASSERT_TRUE(holder.waitForOutput("holding\n", kChildLimit));

    DriverChannelWriter writer(channel_.names(), Collect);
    ASSERT_TRUE(writer.OpenDriverChannel());
    // The writer's wait for the busy mutex times out, and the record is dropped instead of
    // written.
    EXPECT_EQ(Write(writer, MakeRecord(3)), ChannelWriteResult::Dropped);
    // The release is attempted on every path; here it fails as the mutex is not owned.
    EXPECT_EQ(lines_,
              (std::vector<std::string>{"WSPConnect: Wait for writable mutex failed, '110'.",
                                        "WSPConnect: ReleaseMutext failed: 1."}));
    // Index 0 is the fresh mapping's zero, and write-done is not set: nothing reached the agent.
    EXPECT_EQ(MappedRecord().index, 0u);
    EXPECT_EQ(writeDone_.wait(0), platform::WAIT_TIMEOUT);
    // Closing the holder's input ends it, and it must exit with 0.
    holder.closeStdin();
    EXPECT_EQ(holder.wait(kChildLimit), 0);
}

TEST_F(ChannelWriterTest, WriterKilledHoldingTheMutexBlocksNobody) {
    CreateAgentObjects();
    testsupport::PipedProcess holder;
    ASSERT_TRUE(holder.start(channeltest::WriterProgram(), {"die-holding", channel_.prefix()}));
    ASSERT_TRUE(holder.waitForOutput("holding\n", kChildLimit));
    // The holder exits while it still owns the mutex, and any reaped status is accepted.
    EXPECT_NE(holder.wait(kChildLimit), -1);

    DriverChannelWriter writer(channel_.names(), Collect);
    ASSERT_TRUE(writer.OpenDriverChannel());
    // The abandoned mutex is taken over and the record written. No reader answers, so the result
    // is Unacknowledged.
    EXPECT_EQ(Write(writer, MakeRecord(11)), ChannelWriteResult::Unacknowledged);
    EXPECT_EQ(MappedRecord().index, 11u);
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_[0], "WSPConnect: writable mutex was abandoned by its last owner, taken over.");
    lines_.clear();
    // The second write takes the ordinary path: its first line reports the write, and there is no
    // takeover line.
    EXPECT_EQ(Write(writer, MakeRecord(12)), ChannelWriteResult::Unacknowledged);
    EXPECT_EQ(MappedRecord().index, 12u);
    EXPECT_EQ(lines_[0], "WSPConnect: write to shared memory ok.");
}

TEST_F(ChannelWriterTest, WriterFollowsTheAgentToItsNewMapping) {
    CreateAgentObjects();
    DriverChannelWriter writer(channel_.names(), Collect);
    ASSERT_TRUE(writer.OpenDriverChannel());
    EXPECT_EQ(Write(writer, MakeRecord(1)), ChannelWriteResult::Unacknowledged);

    // The agent restarts: a new mapping under the same name.
    platform::SharedMemory restarted;
    // The test's first mapping_ still exists, yet record 2 must appear in this new mapping, so the
    // writer cannot keep writing only through the view it opened first.
    ASSERT_TRUE(restarted.createFresh(channel_.names().mapping, kInternalMsgSize));
    EXPECT_EQ(Write(writer, MakeRecord(2)), ChannelWriteResult::Unacknowledged);
    INTERNALMSG record{};
    ASSERT_TRUE(restarted.read(&record, sizeof record));
    EXPECT_EQ(record.index, 2u);
    // pid checks that the whole record reached the new mapping, not only its index.
    EXPECT_EQ(record.pid, 4321u);
}

// The debug output may block (a full pipe): it must not run while the writer mutex is held.
const ChannelNames* g_names = nullptr;
// Counts the debug lines emitted while the writer mutex could be taken.
int g_freeWhileWriting = 0;
void CheckMutexFree(const char*) {
    // Tries the mutex from a thread other than the writer's with a zero wait, so a held mutex
    // shows as a failed try and never blocks.
    std::thread([] {
        platform::NamedWaitableMutex mutex;
        if (mutex.create(g_names->writerMutex) && mutex.wait(0) == platform::WAIT_OBJECT_0) {
            ++g_freeWhileWriting;
            mutex.release();
        }
    }).join();
}

TEST_F(ChannelWriterTest, DebugOutputWaitsUntilTheMutexIsReleased) {
    CreateAgentObjects();
    g_names = &channel_.names();
    g_freeWhileWriting = 0;
    DriverChannelWriter writer(channel_.names(), CheckMutexFree);
    ASSERT_TRUE(writer.OpenDriverChannel());
    std::thread agent([&] {
        if (writeDone_.wait(20000) == platform::WAIT_OBJECT_0) {
            readDone_.set();
        }
    });
    EXPECT_EQ(Write(writer, MakeRecord(1)), ChannelWriteResult::Delivered);
    agent.join();
    // Both lines of a delivered write must come after the release. A line logged while the mutex
    // is held leaves the count below 2.
    EXPECT_EQ(g_freeWhileWriting, 2);  // "write ... ok", "wait ... ok"
}

TEST_F(ChannelWriterTest, ShrunkObjectsNeverFaultTheApplication) {
    CreateAgentObjects();
    DriverChannelWriter writer(channel_.names(), Collect);
    ASSERT_TRUE(writer.OpenDriverChannel());
    // With both events shrunk, the write still returns (as Unacknowledged) instead of faulting.
    ASSERT_TRUE(channeltest::Shrink(channel_.names().readDone));
    ASSERT_TRUE(channeltest::Shrink(channel_.names().writeDone));
    EXPECT_EQ(Write(writer, MakeRecord(1)), ChannelWriteResult::Unacknowledged);
    ASSERT_TRUE(channeltest::Shrink(channel_.names().writerMutex));
    // Once the writer mutex is shrunk it cannot be taken, so the record is dropped.
    EXPECT_EQ(Write(writer, MakeRecord(2)), ChannelWriteResult::Dropped);
    // Closing also runs over the shrunk objects.
    writer.CloseDriverChannel();
}

}  // namespace
