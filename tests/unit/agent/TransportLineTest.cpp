/*
 * Checks the line framing of ZQ_recv and the whole-buffer sending of ZQ_Send over a connected
 * loopback socket pair, with a log capture recording what each call logs. ZQ_recv reads one
 * segment and appends it to the carried partial text. It returns each complete line in commands
 * and keeps the unfinished tail in partial for the next call. The tests cover lines split across
 * reads, text cut at a zero byte, escaping of control characters in the debug log, and a line
 * longer than kMaxCommandLength being dropped and skipped up to its line feed. ZQ_Send is checked
 * on a multi-megabyte buffer and on a closed peer.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/net/BoxSend.h"
#include "agent/net/LineReceiver.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/agent/TransportSockets.h"

namespace {

using testsupport::LogCapture;
using transporttest::LoopbackPair;
using Lines = std::vector<std::string>;

// Fails the current test unless ZQ_Send reports the whole string sent.
void SendAll(platform::SOCKET s, const std::string& bytes) {
    ASSERT_TRUE(ZQ_Send(s, bytes.data(), static_cast<int>(bytes.size())));
}

// One segment from the peer, one ZQ_recv, and the lines and partial command it should leave.
struct Step {
    std::string segment;
    Lines commands;
    std::string partial;
};

// A named sequence of steps run against one partial string, so text carried from one step is seen
// by the next.
struct ReceiveCase {
    const char* name;
    std::vector<Step> steps;
};

class TransportLineTest : public ::testing::Test {
  protected:
    testsupport::LogCapture log_;
    LoopbackPair pair_;
};

TEST_F(TransportLineTest, ZQ_recvCutsSegmentsIntoLines) {
    const std::string k1024(1024, 'x');
    // In the 3000-byte case, 1024 + 1024 + 951 bytes come before the line feed, so the one command
    // is 2999 bytes long. In the zero-byte case, "cd" after the zero byte is never carried: the
    // next segment "e\nf" completes "ab" as "abe" and leaves "f".
    const ReceiveCase cases[] = {
        {"two lines in one segment, the second cut",
         {{"<a>1</a>\n<b>2", {"<a>1</a>"}, "<b>2"}, {"</b>\n", {"<b>2</b>"}, ""}}},
        {"3000 bytes over three receives",
         {{k1024, {}, k1024},
          {k1024, {}, k1024 + k1024},
          {std::string(951, 'x') + "\n", {std::string(2999, 'x')}, ""}}},
        {"empty line between two line feeds", {{"a\n\nb\n", {"a", "", "b"}, ""}}},
        {"text ends at a zero byte",
         {{std::string("ab\0cd\n", 6), {}, "ab"}, {"e\nf", {"abe"}, "f"}}},
        {"a segment of line feeds only ends the carried line",
         {{"abc", {}, "abc"}, {"\n", {"abc"}, ""}}},
    };
    for (const ReceiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        // partial starts empty for each case and carries between that case's steps.
        std::string partial;
        for (const Step& step : c.steps) {
            SendAll(pair_.client, step.segment);
            // Starts non-empty so the expectations show that ZQ_recv replaces the vector's
            // contents rather than appending to them.
            Lines commands{"left over"};
            ASSERT_TRUE(ZQ_recv(pair_.server, commands, partial));
            EXPECT_EQ(commands, step.commands);
            EXPECT_EQ(partial, step.partial);
        }
    }
}

// "done\nhalf" yields the command "done" and leaves the 4 bytes "half", which the error line
// reports by count, not by content.
TEST_F(TransportLineTest, PartialCommandIsLoggedByItsLength) {
    std::string partial;
    Lines commands;
    SendAll(pair_.client, "done\nhalf");
    ASSERT_TRUE(ZQ_recv(pair_.server, commands, partial));
    EXPECT_EQ(log_.Count("ERROR: Partial command is '4' bytes long so far."), 1u);
    // Control characters of the peer's text never reach the log as they are.
    EXPECT_EQ(log_.Count("DEBUG: [ZQ_recv] read data with 1K buffer, and received '9' bytes. "
                         "Buffer is 'done\\nhalf'."),
              1u);
}

// Only the final line feed, with any carriage return before it, is dropped from the logged buffer.
// An inner line feed shows as \n, ESC as \x1B and tab as \t. The byte count is that of the raw
// segment, such as 13 for "<keepalive/>\n".
TEST_F(TransportLineTest, AReceivedLineIsLoggedWithoutItsLineFeed) {
    const struct {
        const char* segment;
        const char* logged;
    } cases[] = {
        {"<keepalive/>\n", "<keepalive/>"},
        {"<keepalive/>\r\n", "<keepalive/>"},
        {"a\nb\n", "a\\nb"},
        {"\x1b[2Jx\ty\n", "\\x1B[2Jx\\ty"},
        {"\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.segment);
        std::string partial;
        Lines commands;
        SendAll(pair_.client, c.segment);
        ASSERT_TRUE(ZQ_recv(pair_.server, commands, partial));
        const std::string line = "DEBUG: [ZQ_recv] read data with 1K buffer, and received '" +
                                 std::to_string(std::string(c.segment).size()) +
                                 "' bytes. Buffer is '" + c.logged + "'.";
        EXPECT_EQ(log_.Count(line), 1u) << line;
        // Take empties the capture, so each case's count starts from nothing; every logged line is
        // also checked to hold no raw carriage return or line feed.
        for (const std::string& logged : log_.Take()) {
            EXPECT_EQ(logged.find_first_of("\r\n"), std::string::npos) << logged;
        }
    }
}

// Makes 256 reads of 1024 bytes with no line feed. No logged line may hold a run of 200 bytes of
// the payload, and the drop is reported once.
TEST_F(TransportLineTest, AnEndlessLineCostsABoundedLog) {
    std::string partial;
    Lines commands;
    const std::string chunk(1024, 'A');
    size_t logged = 0;
    for (int i = 0; i < 256; ++i) {  // 256 KiB, four times the longest line kept
        SendAll(pair_.client, chunk);
        ASSERT_TRUE(ZQ_recv(pair_.server, commands, partial));
        EXPECT_TRUE(commands.empty());
    }
    for (const std::string& line : log_.Lines()) {
        logged += line.size();
        EXPECT_EQ(line.find(std::string(200, 'A')), std::string::npos) << "contents in bulk";
    }
    // One debug line of at most a few hundred bytes per read of the first 64 KiB, nothing per
    // read after that.
    EXPECT_LT(logged, 32u * 1024u);
    EXPECT_EQ(log_.CountPrefix("ERROR: [ZQ_recv] command of more than '65536' bytes dropped"), 1u);
}

TEST_F(TransportLineTest, OversizedLineIsDroppedAndTheNextDelivered) {
    std::string partial;
    Lines commands;
    const std::string block(1024, 'y');
    size_t carried = 0;
    // Sends blocks until more than kMaxCommandLength bytes are carried. With 65536 that takes 65
    // blocks, 66560 bytes, the figure the error line below reports.
    while (carried <= kMaxCommandLength) {
        SendAll(pair_.client, block);
        ASSERT_TRUE(ZQ_recv(pair_.server, commands, partial));
        EXPECT_TRUE(commands.empty());
        carried += block.size();
    }
    EXPECT_EQ(log_.Count("ERROR: [ZQ_recv] command of more than '65536' bytes dropped ('66560' "
                         "bytes so far)."),
              1u);
    EXPECT_LE(partial.size(), 1u);  // nothing of the dropped line is kept

    // The rest of the oversized line is skipped up to its line feed, across receives.
    SendAll(pair_.client, block);
    ASSERT_TRUE(ZQ_recv(pair_.server, commands, partial));
    EXPECT_TRUE(commands.empty());
    // "yyy\n" ends the dropped line, "next" is delivered whole and "hal" is carried.
    SendAll(pair_.client, "yyy\nnext\nhal");
    ASSERT_TRUE(ZQ_recv(pair_.server, commands, partial));
    EXPECT_EQ(commands, Lines{"next"});
    EXPECT_EQ(partial, "hal");
}

TEST_F(TransportLineTest, ZQ_recvFailsOnEndOfStreamAndInvalidSocket) {
    std::string partial = "carried";
    Lines commands{"old"};
    // The client's close gives the server end of stream, so ZQ_recv returns false with commands
    // emptied; an invalid socket also returns false.
    pair_.CloseClient();
    EXPECT_FALSE(ZQ_recv(pair_.server, commands, partial));
    EXPECT_TRUE(commands.empty());
    EXPECT_FALSE(ZQ_recv(platform::INVALID_SOCKET, commands, partial));
}

TEST_F(TransportLineTest, ZQ_SendDeliversALargeBufferWhole) {
    std::string message(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<char>('a' + i % 26);
    }
    std::string received;
    // The reader drains the server side while ZQ_Send writes, since more than 3 MiB would not fit
    // in the socket buffers with no reader. Closing the client afterwards ends ReadToEnd. The
    // a-to-z pattern makes a reordered or repeated chunk show as a mismatch.
    std::thread reader([&] { received = transporttest::ReadToEnd(pair_.server); });
    EXPECT_TRUE(ZQ_Send(pair_.client, message.data(), static_cast<int>(message.size())));
    pair_.CloseClient();
    reader.join();
    EXPECT_EQ(received, message);
}

TEST_F(TransportLineTest, ZQ_SendToAClosedPeerFailsWithoutASignal) {
    // The server end is closed before the 1 MiB send. ZQ_Send must return false and log a send
    // error, and the test process must keep running rather than be ended by a signal.
    pair_.CloseServer();
    const std::string message(1024 * 1024, 'z');
    EXPECT_FALSE(ZQ_Send(pair_.client, message.data(), static_cast<int>(message.size())));
    bool logged = false;
    for (const std::string& line : log_.Lines()) {
        logged = logged || line.rfind("ERROR: [ZQ_Send] send error! reason = '[", 0) == 0;
    }
    EXPECT_TRUE(logged);
}

}  // namespace
