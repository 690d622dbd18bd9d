/*
 * Tests the registry that holds one current connection to the box, over real loopback sockets, and
 * checks its log lines too. Add makes each new socket current while older sockets stay findable by
 * socket until their own Remove, and Remove returns true only for the socket that is still
 * current. A removed connection refuses every send, even through a pointer taken before the
 * removal. Sends from several threads go out as whole messages, and a partly sent message is
 * reported delivered or lost exactly once.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/net/OneConnection.h"
#include "platform/Net.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/agent/TransportSockets.h"

namespace {

using testsupport::LogCapture;
using transporttest::LoopbackPair;

uint32_t Ip(const char* text) {
    return platform::InetAddr(text);
}

class TransportOneConnectionTest : public ::testing::Test {
  protected:
    testsupport::LogCapture log_;
    OneConnection connections_;
};

TEST_F(TransportOneConnectionTest, AddReplacesTheEntryAndLogsWhoConnectedAgain) {
    // Both outputs start at values Get must overwrite: on an empty registry it sets the socket to
    // INVALID_SOCKET and the address to 0, and returns false.
    platform::SOCKET socket = 0;
    uint32_t address = 1;
    EXPECT_FALSE(connections_.Get(socket, address));
    EXPECT_EQ(socket, platform::INVALID_SOCKET);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(connections_.Get(), nullptr);

    // Socket 12 comes again from the address of 11 and logs a warning; socket 13 comes from a
    // second address and logs an error. In both cases that line comes before the add line, and the
    // last Add becomes the current entry.
    connections_.Add(11, Ip("192.0.2.1"));
    connections_.Add(12, Ip("192.0.2.1"));
    connections_.Add(13, Ip("192.0.2.9"));
    ASSERT_TRUE(connections_.Get(socket, address));
    EXPECT_EQ(socket, 13);
    EXPECT_EQ(address, Ip("192.0.2.9"));
    ASSERT_NE(connections_.Get(), nullptr);
    EXPECT_EQ(connections_.Get()->socket(), 13);
    // The replaced connections stay open for their own threads until these remove them.
    ASSERT_NE(connections_.Find(11), nullptr);
    EXPECT_EQ(connections_.Find(11)->address(), Ip("192.0.2.1"));

    const std::vector<std::string> expected = {
        "DEBUG: [OneConnection::Add] Direct add BOXD<-->KivAgent: socket '11', ip '192.0.2.1'.",
        "WARNING: [OneConnection::Add] !!! IP '192.0.2.1' connect again !!!",
        "DEBUG: [OneConnection::Add] Direct add BOXD<-->KivAgent: socket '12', ip '192.0.2.1'.",
        "ERROR: [OneConnection::Add] !!!!!! 2nd IP '192.0.2.9' connect !!!!!!",
        "DEBUG: [OneConnection::Add] Direct add BOXD<-->KivAgent: socket '13', ip '192.0.2.9'.",
    };
    EXPECT_EQ(log_.Lines(), expected);
}

TEST_F(TransportOneConnectionTest, RemoveTakesTheEntryOnlyWhenItStillNamesTheSocket) {
    connections_.Add(21, Ip("192.0.2.1"));
    connections_.Add(22, Ip("192.0.2.1"));

    // Remove returns true only for the current socket, yet 21 is dropped all the same, as the Find
    // two lines down shows.
    EXPECT_FALSE(connections_.Remove(21));  // replaced earlier: the current entry stays
    EXPECT_EQ(connections_.Get()->socket(), 22);
    EXPECT_EQ(connections_.Find(21), nullptr);
    EXPECT_FALSE(connections_.Remove(99));

    EXPECT_TRUE(connections_.Remove(22));
    platform::SOCKET socket = 0;
    uint32_t address = 0;
    EXPECT_FALSE(connections_.Get(socket, address));
    EXPECT_EQ(socket, platform::INVALID_SOCKET);
    EXPECT_FALSE(connections_.Remove(22));
}

TEST_F(TransportOneConnectionTest, NoSendReachesASocketItsThreadHasGivenUp) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    connections_.Add(pair.server, Ip("127.0.0.1"));
    std::shared_ptr<BoxConnection> held = connections_.Get();
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(held->Send("one\n", 4));
    EXPECT_TRUE(connections_.Send(pair.server, "two\n", 4));

    // The box thread ends: it removes its connection, then closes the socket.
    connections_.Remove(pair.server);
    // After Remove, Send fails both through the held pointer and through the registry, so the
    // socket can be closed right away without a late write reaching it.
    EXPECT_FALSE(held->Send("late\n", 5));
    EXPECT_FALSE(connections_.Send(pair.server, "late\n", 5));
    // Closing the server end lets ReadToEnd return; the client sees exactly the two messages sent
    // before Remove.
    pair.CloseServer();
    EXPECT_EQ(transporttest::ReadToEnd(pair.client), "one\ntwo\n");
}

TEST_F(TransportOneConnectionTest, MessagesOfSeveralSendersNeverInterleave) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    connections_.Add(pair.server, Ip("127.0.0.1"));

    // Large messages make partial sends likely, which is where unguarded senders interleave.
    constexpr int kSenders = 4;
    constexpr int kMessagesEach = 8;
    constexpr size_t kMessageSize = 256 * 1024;
    std::string received;
    // The reader drains the client end while the senders run, because the blocking sends would
    // stall once the loopback buffers fill.
    std::thread reader([&] { received = transporttest::ReadToEnd(pair.client); });
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
            // Sender t repeats its own letter, 'A' to 'D', 262143 times and ends with a newline,
            // so any interleaving shows up as a change of letter inside a block.
            std::string message(kMessageSize - 1, static_cast<char>('A' + t));
            message += '\n';
            for (int i = 0; i < kMessagesEach; ++i) {
                std::shared_ptr<BoxConnection> box = connections_.Get();
                ASSERT_NE(box, nullptr);
                EXPECT_TRUE(box->Send(message.data(), static_cast<int>(message.size())));
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    connections_.Remove(pair.server);
    pair.CloseServer();
    reader.join();

    ASSERT_EQ(received.size(), kSenders * kMessagesEach * kMessageSize);
    // Each 262144-byte block must hold one letter up to its last byte. For a block at 262144 that
    // begins with 'C', the first byte that is not 'C' must sit at 524287 and must be the newline.
    for (size_t start = 0; start < received.size(); start += kMessageSize) {
        const char first = received[start];
        ASSERT_EQ(received.find_first_not_of(first, start), start + kMessageSize - 1)
            << "message at " << start << " is mixed";
        ASSERT_EQ(received[start + kMessageSize - 1], '\n');
    }
}

}  // namespace

// A message a quick send began counts once its rest has gone out: the connection reports that
// exactly once, or that the rest was lost.
TEST_F(TransportOneConnectionTest, TheRestOfABegunMessageIsReportedSentOrLostOnce) {
    enum class End { NextSendTakesIt, ConnectionRemoved, BoxGone };
    const struct {
        const char* name;
        End end;
        bool delivered;
    } cases[] = {
        {"the next send takes it", End::NextSendTakesIt, true},
        {"the connection is removed", End::ConnectionRemoved, false},
        {"the box is gone", End::BoxGone, false},
    };
    // More than the buffers of a loopback connection hold.
    const std::string message = std::string(32 * 1024 * 1024, 'x') + "\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        ASSERT_TRUE(pair.ok());
        connections_.Add(pair.server, Ip("127.0.0.1"));
        std::shared_ptr<BoxConnection> held = connections_.Get();
        ASSERT_NE(held, nullptr);
        std::vector<bool> reports;
        ASSERT_EQ(held->TrySend(message.data(), static_cast<int>(message.size()),
                                [&reports](bool delivered) { reports.push_back(delivered); }),
                  BoxConnection::QuickSend::SentButRest);
        // TrySend wrote only part of the 32 MiB message and returned SentButRest without reporting
        // anything; the rest stays with the connection.
        EXPECT_TRUE(reports.empty());

        std::string read;
        std::thread reader;
        switch (c.end) {
            case End::NextSendTakesIt:
                // The reader starts first because Send must push out the pending rest before
                // "next\n", and that blocks until the client reads. The client then gets the whole
                // message plus five bytes.
                reader = std::thread([&] { read = transporttest::ReadToEnd(pair.client); });
                EXPECT_TRUE(held->Send("next\n", 5));
                break;
            case End::ConnectionRemoved:
                break;
            case End::BoxGone:
                // With the client gone, SendRest cannot deliver the rest. Whichever of SendRest or
                // the later Remove reports the loss, the final check accepts exactly one false.
                pair.CloseClient();  // unread data: the box's end resets the connection
                held->SendRest();
                break;
        }
        connections_.Remove(pair.server);
        pair.CloseServer();
        if (reader.joinable()) {
            reader.join();
            EXPECT_EQ(read.size(), message.size() + 5);
        }
        EXPECT_EQ(reports, std::vector<bool>{c.delivered});
    }
}
