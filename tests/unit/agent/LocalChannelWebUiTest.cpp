// Thread #4 on real loopback connections: one delivery of web UI lines per connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "agent/local/ThreadTalktoZqcgiOnlyRecv.h"
#include "agent/service/ExitFlag.h"
#include "agent/users/UserInfoList.h"
#include "common/util/ByteOrder.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/unit/agent/TransportSockets.h"

namespace {

using Lines = std::vector<std::string>;

// A web UI line as the web UI writes it: the port's network-order value as its number.
std::string WebUi(int command, int bsid, uint16_t hostPort) {
    // Only the source port is byte-swapped before printing; command and bsid go in as given. The
    // create-event expectations below log the host-order port, so the receiving side must swap it
    // back.
    return "<terminal-service><ts-command>" + std::to_string(command) + "</ts-command><bsid>" +
           std::to_string(bsid) + "</bsid><source-port>" + std::to_string(HostToNet16(hostPort)) +
           "</source-port></terminal-service>";
}

// A port that no socket holds: bound once, then closed without a connection.
uint16_t UnheldPort() {
    platform::SOCKET s =
        platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
    platform::SockAddrIn name;
    name.sin_addr = platform::LoopbackAddress();
    uint16_t port = 0;
    // getsockname reads back the port the system picked at bind. If either call fails, the port
    // stays 0, which the test rejects with ASSERT_NE.
    if (platform::bind(s, name) == 0 && platform::getsockname(s, name) == 0) {
        port = NetToHost16(name.sin_port);
    }
    // The socket never listens or connects, so after the close the create event's lookup of this
    // port logs "found nothing".
    platform::closesocket(s);
    return port;
}

// True when `expected` appears in `lines` in this order (other lines may come between).
bool InOrder(const Lines& lines, const Lines& expected) {
    // Each find starts just past the previous match, so expected lines must appear in that order.
    // A line expected twice needs two separate occurrences: {a, a} fails against a log holding one
    // a.
    auto at = lines.begin();
    for (const std::string& line : expected) {
        at = std::find(at, lines.end(), line);
        if (at == lines.end()) {
            return false;
        }
        ++at;
    }
    return true;
}

size_t CountContaining(const Lines& lines, const std::string& text) {
    // Matches substrings, not whole lines. The tests use this to catch extra parse or event lines
    // that InOrder would skip over.
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    }));
}

class LocalChannelWebUiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The exit flag is process-wide, so it is reset here rather than carried over from an
        // earlier test.
        SetExiting(0);
        // UserInfoList is a singleton. It is pointed at an ini file in this test's temporary
        // directory before Init, and TearDown closes it again.
        UserInfoList::getInstance().setIniFile(platform::FromUtf8(dir_.file("DAZaver.ini")));
        UserInfoList::getInstance().Init();
    }
    void TearDown() override { UserInfoList::getInstance().userInfoClose(); }

    // Sends `bytes` on a fresh connection, closes the client's end and runs thread #4 on the
    // agent's end to its return; the log lines come back.
    Lines Deliver(const std::string& bytes, platform::SOCKET& agentSocket) {
        transporttest::LoopbackPair pair;
        EXPECT_TRUE(pair.ok());
        // With empty bytes nothing is sent, so the agent end sees only the close.
        if (!bytes.empty()) {
            EXPECT_EQ(platform::send(pair.client, bytes.data(), static_cast<int>(bytes.size()), 0),
                      static_cast<int>(bytes.size()));
        }
        // The client end is closed before thread #4 starts. The thread therefore finds the sent
        // bytes followed by end of stream, and can return, which join waits for.
        pair.CloseClient();
        // The handle value is kept for the caller, which needs the socket number to build the
        // expected recv-failure line.
        agentSocket = pair.server;
        auto* cell = new platform::SOCKET(pair.server);
        // Once the handle is in the heap cell passed to the thread, the pair no longer holds it.
        pair.server = platform::INVALID_SOCKET;
        // Starts at 1 so that a thread which never stores its result fails the check for 0.
        uint32_t result = 1;
        threadId_ = 0;
        std::thread thread([&] {
            // The id is taken inside the new thread because thread #4's stop line names the thread
            // that ran it.
            threadId_ = platform::GetCurrentThreadId();
            result = ThreadTalktoZqcgiOnlyRecv(cell);
        });
        // Joining before Take makes sure every line the thread logged is in the capture.
        thread.join();
        EXPECT_EQ(result, 0u);
        return log_.Take();
    }
    std::string Stopped() const {
        // This is the last line thread #4 logs when it returns. Every case ends its expected lines
        // with it.
        return "DEBUG: [ThreadTalktoZqcgiOnlyRecv] #4 id[" + std::to_string(threadId_) +
               "], KivAgent<--->Zqcgi Thread stopped.";
    }

    testsupport::LogCapture log_;
    testsupport::TempDir dir_;
    uint32_t threadId_ = 0;
};

TEST_F(LocalChannelWebUiTest, LinesOfOneDeliveryAreDispatchedInOrder) {
    const uint16_t port = UnheldPort();
    ASSERT_NE(port, 0);
    // All three lines use bsid 9. The time-out line carries port 0 because only the create and
    // logon lines use the unheld port.
    const std::string create = WebUi(32, 9, port);
    const std::string timeout = WebUi(64, 9, 0);
    const std::string logon = WebUi(128, 9, port);
    struct Case {
        const char* name;
        std::string bytes;
        Lines expected;  // in this order
        size_t parsed;   // "Command parse ok" lines
        size_t events;   // lines of the two events
    };
    // Command 32 logs a create event and 64 a time-out event, in input order. Command 128 is
    // parsed but gives no event. A trailing create without a line feed only has its length logged,
    // create.size() bytes, before the complete time-out line is dispatched. A line lacking bsid
    // and port, and an empty line, give no parse line; the following time-out line is still
    // handled.
    const Case cases[] = {
        {"create then time-out",
         create + "\n" + timeout + "\n",
         {"ERROR: [ThreadTalktoZqcgiOnlyRecv] Command parse ok: '" + create + "'.",
          "ERROR: [Process4100CreateEvent] use port '" + std::to_string(port) +
              "' try to find user name: found nothing.",
          "ERROR: [ThreadTalktoZqcgiOnlyRecv] Command parse ok: '" + timeout + "'.",
          "DEBUG: [Process4100LogoutTimeoutEvent] 4100 try to update all bsid '9' to "
          "DEFAULT_BSID(0)."},
         2,
         2},
        {"time-out then create",
         timeout + "\n" + create + "\n",
         {"DEBUG: [Process4100LogoutTimeoutEvent] 4100 try to update all bsid '9' to "
          "DEFAULT_BSID(0).",
          "ERROR: [Process4100CreateEvent] use port '" + std::to_string(port) +
              "' try to find user name: found nothing."},
         2,
         2},
        {"command 128 is parsed and ignored",
         logon + "\n",
         {"ERROR: [ThreadTalktoZqcgiOnlyRecv] Command parse ok: '" + logon + "'."},
         1,
         0},
        {"a line without its line feed is dropped with the connection",
         timeout + "\n" + create,
         {"ERROR: Partial command is '" + std::to_string(create.size()) + "' bytes long so far.",
          "DEBUG: [Process4100LogoutTimeoutEvent] 4100 try to update all bsid '9' to "
          "DEFAULT_BSID(0)."},
         1,
         1},
        {"an undecodable line is skipped, the next one processed",
         "<terminal-service><ts-command>64</ts-command></terminal-service>\n\n" + timeout + "\n",
         {"DEBUG: [Process4100LogoutTimeoutEvent] 4100 try to update all bsid '9' to "
          "DEFAULT_BSID(0)."},
         1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::SOCKET agentSocket = platform::INVALID_SOCKET;
        // Each case gets a fresh connection and a fresh run of thread #4.
        const Lines lines = Deliver(c.bytes, agentSocket);
        Lines expected = c.expected;
        expected.push_back(Stopped());
        EXPECT_TRUE(InOrder(lines, expected)) << ::testing::PrintToString(lines);
        // The counts check what InOrder cannot. For example, the command-128 case must produce
        // zero "[Process4100" lines, not merely contain its parse line.
        EXPECT_EQ(CountContaining(lines, "Command parse ok"), c.parsed);
        EXPECT_EQ(CountContaining(lines, "[Process4100"), c.events);
    }
}

TEST_F(LocalChannelWebUiTest, PeerThatClosesAtOnceEndsTheThread) {
    platform::SOCKET agentSocket = platform::INVALID_SOCKET;
    // The client closes without sending anything, so the first receive fails. The logged socket
    // number is the agent end recorded by Deliver.
    const Lines lines = Deliver("", agentSocket);
    EXPECT_TRUE(InOrder(lines, {"ERROR: [ThreadTalktoZqcgiOnlyRecv] Data recv from WebUI failed, "
                                "socket '" +
                                    std::to_string(agentSocket) + "'.",
                                Stopped()}))
        << ::testing::PrintToString(lines);
}

}  // namespace
