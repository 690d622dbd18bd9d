// The sender of connection notifications and the registration worker: what the driver
// channel's reader hands over without waiting.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/box/BoxNotifier.h"
#include "agent/net/OneConnection.h"
#include "agent/protocol/XmlMgr.h"
#include "agent/sessions/RegistrationWorker.h"
#include "agent/status/AgentStatus.h"
#include "common/util/ByteOrder.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/agent/TransportSockets.h"

namespace {

using namespace std::chrono_literals;

BoxPacket Notification(uint16_t sourcePort) {
    BoxPacket packet;
    packet.bsid = 42;
    packet.dwMsgType = BOX_CMD_NOTIFY;
    packet.fiveTuple.sourceIp = HostToNet32(0x0A000005);
    packet.fiveTuple.destIp = HostToNet32(0xC6336407);
    packet.fiveTuple.sourcePort = HostToNet16(sourcePort);
    packet.fiveTuple.destPort = HostToNet16(443);
    packet.fiveTuple.protocol = 6;
    return packet;
}

TEST(BoxNotifier, NotificationsReachTheBoxInOrder) {
    transporttest::LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    OneConnection::Instance().Add(pair.server, HostToNet32(0x7F000001));
    BoxNotifier notifier;
    // Nothing waits and the connection has room: sent on the caller's thread, before Post returns.
    EXPECT_TRUE(notifier.Post(Notification(1)));
    EXPECT_EQ(notifier.Sent(), 1u);
    for (uint16_t port = 2; port <= 50; ++port) {
        EXPECT_TRUE(notifier.Post(Notification(port)));
    }
    EXPECT_TRUE(notifier.Flush(20000));
    EXPECT_EQ(notifier.Sent(), 50u);
    OneConnection::Instance().Remove(pair.server);
    pair.CloseServer();

    const std::string received = transporttest::ReadToEnd(pair.client);
    size_t start = 0;
    for (uint16_t port = 1; port <= 50; ++port) {
        const size_t end = received.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        BoxPacket packet;
        ASSERT_TRUE(CXmlMgr().BufToStructure(received.substr(start, end - start).c_str(), packet));
        EXPECT_EQ(packet, Notification(port));
        start = end + 1;
    }
}

// A notification is counted as notified only when the box's socket took all of it; otherwise
// under the reason it was not. Received (taken and settled) = notified + dropped, always.
TEST(BoxNotifier, EachNotificationIsCountedOnceUnderWhatHappenedToIt) {
    enum class Box { Reading, SendFails, None };
    const struct {
        const char* name;
        Box box;
        bool posted;
        RecordDrop reason;  // when not notified
    } cases[] = {
        {"the box takes it", Box::Reading, true, RecordDrop::Count},
        {"the immediate send fails", Box::SendFails, false, RecordDrop::SendFailed},
        {"no box connection", Box::None, false, RecordDrop::NoBox},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentStatus::Instance().Reset();
        transporttest::LoopbackPair pair;
        ASSERT_TRUE(pair.ok());
        if (c.box == Box::SendFails) {
            ASSERT_EQ(::shutdown(pair.server, SHUT_WR), 0);  // any send now fails (EPIPE)
        }
        if (c.box != Box::None) {
            OneConnection::Instance().Add(pair.server, HostToNet32(0x7F000001));
        }
        BoxNotifier notifier;
        AgentStatus::Instance().RecordReceived();
        EXPECT_EQ(notifier.Post(Notification(1)), c.posted);
        EXPECT_TRUE(notifier.Flush(20000));
        OneConnection::Instance().Remove(pair.server);
        pair.CloseServer();

        AgentStatusSnapshot figures;
        AgentStatus::Instance().Fill(figures);
        EXPECT_EQ(figures.recordsNotified, c.posted ? 1u : 0u);
        EXPECT_EQ(notifier.Sent(), c.posted ? 1u : 0u);
        for (size_t i = 0; i < kRecordDropCount; ++i) {
            EXPECT_EQ(figures.recordsDropped[i], i == static_cast<size_t>(c.reason) ? 1u : 0u)
                << RecordDropKey(static_cast<RecordDrop>(i));
        }
        EXPECT_EQ(figures.recordsReceived, 1u);
        EXPECT_EQ(figures.recordsWaiting, 0u);
        // What the box read is what was counted as notified.
        const std::string read = transporttest::ReadToEnd(pair.client);
        EXPECT_EQ(std::count(read.begin(), read.end(), '\n'), c.posted ? 1 : 0);
    }
}

TEST(BoxNotifier, ABoxThatStopsReadingIsDisconnectedAndTheOverflowDroppedAndCounted) {
    testsupport::LogCapture log;
    transporttest::LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    const uint32_t limitMs = kBoxSendTimeLimitMs;
    ASSERT_EQ(platform::setsockopt(pair.server, platform::kSolSocket, platform::kSoSndTimeo,
                                   &limitMs, static_cast<int>(sizeof limitMs)),
              0);
    // The box reads nothing: fill both buffers of the connection.
    const std::string filler(4096, 'x');
    while (::send(pair.server, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    OneConnection::Instance().Add(pair.server, HostToNet32(0x7F000001));

    AgentStatus::Instance().Reset();
    BoxNotifier notifier(3);
    ASSERT_TRUE(notifier.Post(Notification(1)));
    // The sender has taken the first one and waits for room.
    std::this_thread::sleep_for(300ms);
    for (uint16_t port = 2; port <= 4; ++port) {
        EXPECT_TRUE(notifier.Post(Notification(port)));
    }
    EXPECT_FALSE(notifier.Post(Notification(5)));
    EXPECT_FALSE(notifier.Post(Notification(6)));
    EXPECT_EQ(log.Count("WARNING: [BoxNotifier] '3' notifications wait for the box already: new "
                        "ones are dropped until it takes them."),
              1u);

    EXPECT_TRUE(notifier.Flush(20000));
    EXPECT_EQ(log.Count("ERROR: [BoxConnection::Send] box on socket '" +
                        std::to_string(pair.server) + "' took no data for '" +
                        std::to_string(kBoxSendTimeLimitMs) + "' ms, disconnecting it."),
              1u);
    EXPECT_EQ(notifier.Sent(), 0u);
    EXPECT_EQ(notifier.Dropped(), 2u);
    // The next notification that finds room ends the run of drops; the connection it finds
    // was disconnected, so its send fails at once and it is not counted as notified.
    EXPECT_FALSE(notifier.Post(Notification(7)));
    EXPECT_EQ(log.Count("INFO: [BoxNotifier] '2' notifications were dropped, '2' since start."),
              1u);
    EXPECT_TRUE(notifier.Flush(20000));
    // Every one under its reason: the sender's send timed out (1), the three queued behind it
    // met the disconnected box, two found the queue full, the last failed at once.
    AgentStatusSnapshot figures;
    AgentStatus::Instance().Fill(figures);
    EXPECT_EQ(figures.recordsNotified, 0u);
    EXPECT_EQ(figures.recordsDropped[static_cast<size_t>(RecordDrop::SendFailed)], 5u);
    EXPECT_EQ(figures.recordsDropped[static_cast<size_t>(RecordDrop::QueueFull)], 2u);
    EXPECT_EQ(figures.recordsReceived, 7u);

    // The box's side sees the end of the connection after what was in the buffers.
    platform::SOCKET client = pair.client;
    EXPECT_GT(transporttest::ReadToEnd(client).size(), 0u);
    OneConnection::Instance().Remove(pair.server);
}

TEST(RegistrationWorker, RunsOneRegistrationAtATimeAndEachUserOnceWhileQueued) {
    RegistrationWorker worker(2);
    std::mutex lock;
    std::vector<std::string> ran;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto record = [&](const char* name) {
        std::lock_guard<std::mutex> guard(lock);
        ran.push_back(name);
    };
    ASSERT_TRUE(worker.Post(u"alice", [&, released] {
        released.wait();
        record("alice");
    }));
    std::this_thread::sleep_for(200ms);  // alice's registration is running
    EXPECT_TRUE(worker.Post(u"alice", [&] { record("alice again"); }));
    EXPECT_TRUE(worker.Post(u"bob", [&] { record("bob"); }));
    EXPECT_TRUE(worker.Post(u"bob", [&] { record("bob again"); }));
    EXPECT_TRUE(worker.Post(u"carol", [&] { record("carol"); }));
    {
        testsupport::LogCapture log;
        EXPECT_FALSE(worker.Post(u"dave", [&] { record("dave"); }));
        EXPECT_EQ(log.Count("WARNING: [RegistrationWorker] '2' registrations wait already, user "
                            "'dave' not registered."),
                  1u);
    }
    release.set_value();
    EXPECT_TRUE(worker.Flush(20000));
    EXPECT_EQ(ran, (std::vector<std::string>{"alice", "bob", "carol"}));

    // Once done, a user can be registered again.
    EXPECT_TRUE(worker.Post(u"alice", [&] { record("alice later"); }));
    EXPECT_TRUE(worker.Flush(20000));
    EXPECT_EQ(ran.back(), "alice later");
}

}  // namespace
