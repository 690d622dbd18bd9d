// The agent's real senders of box messages (connection notifications, logon and logoff events,
// QUERY answers) from eight threads at once on one box connection: the box side must be able to
// parse every line it receives.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/box/BoxLine.h"
#include "agent/box/BoxNotifier.h"
#include "agent/box/BoxSession.h"
#include "agent/channel/DriverEventProcessing.h"
#include "agent/net/OneConnection.h"
#include "agent/protocol/XmlMgr.h"
#include "agent/sessions/EventSender.h"
#include "common/util/ByteOrder.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/agent/TransportSockets.h"

namespace {

// With 8 threads the three kinds split by t % 3: threads 0, 3 and 6, then 1, 4 and 7, then 2 and
// 5.
constexpr int kThreads = 8;
constexpr int kMessagesEach = 300;

TEST(BoxSenders, MessagesOfEightSendingThreadsNeverInterleave) {
    transporttest::LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    OneConnection::Instance().Add(pair.server, HostToNet32(0x7F000001));
    std::string received;
    // Reading runs concurrently so that the senders do not stall on full socket buffers while they
    // send 2400 messages.
    std::thread reader([&] { received = transporttest::ReadToEnd(pair.client); });

    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        // Only the answer path is given the socket explicitly; the captured copy of t selects the
        // kind.
        senders.emplace_back([t, socket = pair.server] {
            for (int i = 0; i < kMessagesEach; ++i) {
                switch (t % 3) {
                    case 0: {
                        INTERNALMSG record{};
                        record.msgType = TS_CONNECT;
                        record.fiveTuple.sourceIp = HostToNet32(0x0A000005);
                        record.fiveTuple.destIp = HostToNet32(0xC6336407);
                        // Varies from 1024 to 1323, so each notification line differs.
                        record.fiveTuple.sourcePort = HostToNet16(static_cast<uint16_t>(1024 + i));
                        record.fiveTuple.destPort = HostToNet16(443);
                        record.fiveTuple.protocol = 6;
                        EXPECT_TRUE(PrepareNotifyAndSendToBOXD(record, 100 + t));
                        break;
                    }
                    case 1: {
                        const UserInfoRecord user{static_cast<uint32_t>(200 + t), 3, u"alice",
                                                  u"corp.example.com",
                                                  u"Domain Users,Sales,VPN Users"};
                        EXPECT_TRUE(GenerateEventAndSend(user, i % 2 == 0 ? 128 : 256));
                        break;
                    }
                    default: {
                        BoxPacket answer;
                        answer.dwMsgType = BOX_CMD_USER_FOUND;
                        answer.bsid = 300 + t;
                        answer.fiveTuple.sourceIp = HostToNet32(0x0A000005);
                        answer.fiveTuple.destIp = HostToNet32(0xC6336407);
                        answer.fiveTuple.sourcePort = HostToNet16(static_cast<uint16_t>(i + 1));
                        answer.fiveTuple.destPort = HostToNet16(80);
                        answer.fiveTuple.protocol = 6;
                        bool encodeFailed = false;
                        // encodeFailed tells a failure to encode the packet apart from a failure
                        // to send it.
                        EXPECT_TRUE(SendPacketToBOXD(socket, answer, encodeFailed));
                        EXPECT_FALSE(encodeFailed);
                        break;
                    }
                }
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    // Notifications go out on the notifier's thread.
    EXPECT_TRUE(BoxNotifier::Instance().Flush(20000));
    // Removing and then closing the server side ends the stream, so ReadToEnd returns and the
    // reader can be joined.
    OneConnection::Instance().Remove(pair.server);
    pair.CloseServer();
    reader.join();

    CXmlMgr coder;
    int connections = 0;
    int userInfos = 0;
    size_t start = 0;
    while (start < received.size()) {
        const size_t end = received.find('\n', start);
        // Every message must end in a line feed; a truncated tail fails here.
        ASSERT_NE(end, std::string::npos) << "the stream ends inside a message";
        const std::string line = received.substr(start, end - start);
        BoxPacket packet;
        UserInfoRecord user;
        int32_t command = 0;
        uint32_t source = 0;
        // A line is taken as user information when it has a username tag, and every other line
        // must parse as a box packet, so any interleaved or torn line fails one of the parsers.
        if (line.find("<username>") == std::string::npos) {
            ASSERT_TRUE(coder.BufToStructure(line.c_str(), packet)) << line;
            ++connections;
        } else {
            ASSERT_TRUE(coder.BufToUserInfo(line.c_str(), user, command, source)) << line;
            EXPECT_EQ(user.groups, u"Domain Users,Sales,VPN Users");
            ++userInfos;
        }
        start = end + 1;
    }
    // Threads 0, 3 and 6 notify, 2 and 5 answer; 1, 4 and 7 send user information.
    EXPECT_EQ(connections, 5 * kMessagesEach);
    // With 300 each, this is 5 × 300 = 1500 packets and 3 × 300 = 900 user records, which together
    // cover all 2400 messages sent.
    EXPECT_EQ(userInfos, 3 * kMessagesEach);
}

TEST(BoxSenders, TheKeepAliveAnswerIsLoggedWithoutItsLineFeed) {
    testsupport::LogCapture log;
    transporttest::LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    OneConnection::Instance().Add(pair.server, HostToNet32(0x7F000001));
    BoxPacket keepAlive;
    keepAlive.dwMsgType = BOX_CMD_KEEPALIVE;
    // The keep-alive is encoded into a zeroed buffer and fed in as a line received from the box;
    // the reply is read back on the client side.
    char line[CXmlMgr::kPacketBufferSize] = {};
    ASSERT_TRUE(CXmlMgr().StructureToBuf(&keepAlive, line, sizeof line));
    EXPECT_TRUE(SubCmdFromBOXDProcessor(line, pair.server));
    OneConnection::Instance().Remove(pair.server);
    pair.CloseServer();
    const std::string sent = transporttest::ReadToEnd(pair.client);
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent.back(), '\n');
    // The answer goes out with its line feed; the log line shows it without.
    const std::string logged = "INFO: [SendPacketToBOXD] buffer send to boxd is '" +
                               sent.substr(0, sent.size() - 1) + "'.";
    EXPECT_EQ(log.Count(logged), 1u) << logged;
    // Beyond the one expected line, no captured log line may contain a line feed anywhere.
    for (const std::string& entry : log.Lines()) {
        EXPECT_EQ(entry.find('\n'), std::string::npos) << entry;
    }
}

}  // namespace
