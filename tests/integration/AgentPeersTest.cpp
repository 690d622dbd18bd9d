// Who may talk to the real agent: local peers on the web UI and box ports only from root's
// sockets, remote peers only from the box address once it is set, and the address in force as
// the configuration and kivconfig set it. Remote peers come from another network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "agent/protocol/XmlMgr.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Pipe.h"
#include "tests/support/RemoteHost.h"
#include "tests/support/RunningAgentTest.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PipedProcess;
using testsupport::RemoteHost;
using testsupport::WaitUntil;

// Helper binary used as a box client; it prints CONNECTED once connected and reports the commands
// it receives.
const std::string kKivbox = std::string(KIV_BIN_DIR) + "/kivbox";
constexpr uint32_t kNobody = 65534;
constexpr int kZqcgiPort = 4131;
constexpr int kBoxdPort = 4132;

// What became of a keep-alive sent as the box.
enum Served { kAnswered = 0, kClosed = 1, kNoConnection = 2, kNoAnswer = 3 };

// Builds one keep-alive line with bsid 5; StructureToBuf fills the zeroed buffer, and the returned
// string ends at its first NUL.
std::string KeepAliveLine() {
    BoxPacket packet;
    packet.dwMsgType = BOX_CMD_KEEPALIVE;
    packet.bsid = 5;
    char line[CXmlMgr::kPacketBufferSize] = {};
    CXmlMgr().StructureToBuf(&packet, line, sizeof line);
    return line;
}

// Connects from `from` (any local address when null) to `to`:`port`, sends a keep-alive and
// waits for the answer (command 2048) or the end of the connection.
int SendKeepAlive(const char* from, const char* to, int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Binding to `from` sets the source address the agent sees; a failed bind, such as for an
    // address this host does not have, is reported as kNoConnection.
    if (from != nullptr) {
        ::inet_pton(AF_INET, from, &address.sin_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(s);
            return kNoConnection;
        }
    }
    ::inet_pton(AF_INET, to, &address.sin_addr);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return kNoConnection;
    }
    const std::string line = KeepAliveLine();
    // A refused connection may be closed before the line goes out: the reply decides.
    (void)::send(s, line.data(), line.size(), MSG_NOSIGNAL);
    std::string received;
    // Stays kNoAnswer when poll times out after 10 s or fails while nothing arrived and nothing
    // closed.
    int result = kNoAnswer;
    for (;;) {
        pollfd ready{s, POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) {
            break;
        }
        char buffer[1024];
        const ssize_t got = ::recv(s, buffer, sizeof buffer, 0);
        // An orderly close (0) or an error counts as kClosed, which is how a refused peer shows
        // up.
        if (got <= 0) {
            result = kClosed;
            break;
        }
        received.append(buffer, static_cast<size_t>(got));
        if (received.find("<ts-command>2048</ts-command>") != std::string::npos) {
            result = kAnswered;
            break;
        }
    }
    ::close(s);
    return result;
}

// Whether something listens on TCP `port` in this network (/proc/net/tcp, state 0A).
bool Listening(int port) {
    // The local address column holds the port in upper-case hex after a colon, e.g. 4131 becomes
    // ":1023 "; " 0A " is the listen state.
    std::ifstream table("/proc/net/tcp");
    char local[16];
    std::snprintf(local, sizeof local, ":%04X ", port);
    for (std::string line; std::getline(table, line);) {
        if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

class AgentPeers : public testsupport::RunningAgentTest {
  protected:
    // Installs kivconfig next to the agent for the test that runs it.
    AgentPeers() : RunningAgentTest({"KivAgent", "kivconfig"}) {}

    // Starts the agent and waits until its socket monitor listens on both ports.
    void startListening(const std::string& ini) {
        startAgent(ini);
        ASSERT_TRUE(WaitUntil([] { return Listening(kZqcgiPort) && Listening(kBoxdPort); }, 5s));
    }

    // Each search resumes one character after the previous match, so overlapping occurrences are
    // counted too.
    size_t logCount(const std::string& text) const {
        const std::string log = dir_.log();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    }
};

// For each port, a loopback connection from uid 65534 must be closed with exactly one Refused
// warning naming that port; the uid reason line accumulates over the loop, so it counts 1 after
// the first port and 2 after the second.
TEST_F(AgentPeers, LocalNonRootPeerOnWebUiAndBoxPortsIsRefusedWithOneWarning) {
    startListening("");
    const struct {
        int port;
        const char* name;
    } ports[] = {{kZqcgiPort, "Zqcgi"}, {kBoxdPort, "BOXD"}};
    for (const auto& p : ports) {
        const int result = testsupport::RunAsUser(
            kNobody, [&] { return SendKeepAlive(nullptr, "127.0.0.1", p.port); });
        EXPECT_EQ(result, kClosed) << p.name;
        const std::string refused =
            std::string("WARNING: [IsPeerAllowed] Refused ") + p.name + " client '127.0.0.1:";
        ASSERT_TRUE(WaitUntil([&] { return logHas(refused); }, 5s)) << dir_.log();
        EXPECT_EQ(logCount(refused), 1u);
        EXPECT_EQ(logCount("' of uid '65534': a peer on this host must be an administrator's "
                           "socket."),
                  p.port == kZqcgiPort ? 1u : 2u);
    }
    // Neither refused peer got as far as a box connection or a web UI thread.
    EXPECT_FALSE(logHas("Direct add BOXD<-->KivAgent")) << "no box connection was made";
    EXPECT_FALSE(logHas("[ThreadTalktoZqcgiOnlyRecv]")) << "no web UI thread was started";
    // Root's socket on this host is served.
    EXPECT_EQ(SendKeepAlive(nullptr, "127.0.0.1", kBoxdPort), kAnswered);
}

// While a root box is connected, a second box from uid 65534 is closed without any reconnect or
// second-address handling, and the first box still gets its keep-alive answered.
TEST_F(AgentPeers, ASecondUnpinnedLocalNonRootBoxDoesNotReplaceTheBox) {
    startListening("");
    PipedProcess box;
    ASSERT_TRUE(box.start(kKivbox, {"--no-answer"}));
    ASSERT_TRUE(box.waitForOutput("CONNECTED", 5s));
    ASSERT_TRUE(WaitUntil([&] { return logHas("Direct add BOXD<-->KivAgent"); }, 5s));

    EXPECT_EQ(testsupport::RunAsUser(kNobody,
                                     [] { return SendKeepAlive(nullptr, "127.0.0.1", kBoxdPort); }),
              kClosed);
    EXPECT_FALSE(logHas("connect again")) << dir_.log();
    EXPECT_FALSE(logHas("2nd IP")) << dir_.log();
    ASSERT_TRUE(box.writeStdin("keepalive 9\n"));
    EXPECT_TRUE(box.waitForOutput("RECV cmd=2048 (keep-alive answer) bsid=9", 5s))
        << box.output() << dir_.log();
}

// With the box address pinned in the ini, the second remote address is refused once on each port,
// while the pinned address is answered on the box port.
TEST_F(AgentPeers, APinnedBoxAddressRefusesOtherRemoteHosts) {
    RemoteHost remote;
    ASSERT_TRUE(remote.ok());
    startListening(std::string("[Device]\nKestrixIp=") + RemoteHost::kFirst + "\n");
    EXPECT_TRUE(logHas("ERROR: [Initialize][Always log] The box address is '192.0.2.2'.\n"))
        << dir_.log();
    EXPECT_FALSE(logHas("The box address is not set"));

    for (int port : {kBoxdPort, kZqcgiPort}) {
        EXPECT_EQ(remote.Run([port] {
            return SendKeepAlive(RemoteHost::kSecond, RemoteHost::kLocal, port);
        }),
                  kClosed)
            << port;
    }
    EXPECT_EQ(logCount("WARNING: [IsPeerAllowed] Refused BOXD client '192.0.2.3:"), 1u);
    EXPECT_EQ(logCount("WARNING: [IsPeerAllowed] Refused Zqcgi client '192.0.2.3:"), 1u);
    EXPECT_TRUE(logHas(": not the box address '192.0.2.2'.")) << dir_.log();
    EXPECT_EQ(
        remote.Run([] { return SendKeepAlive(RemoteHost::kFirst, RemoteHost::kLocal, kBoxdPort); }),
        kAnswered)
        << dir_.log();
}

TEST_F(AgentPeers, AnEmptyBoxAddressServesTheBoxAndSaysItIsNotPinned) {
    RemoteHost remote;
    ASSERT_TRUE(remote.ok());
    startListening("[Device]\nKestrixIp=\n");
    EXPECT_TRUE(
        logHas("ERROR: [GetKestrixIpFromINI] KestrixIp '' is not a box address: it "
               "counts as not set (0.0.0.0).\n"))
        << dir_.log();
    EXPECT_TRUE(
        logHas("ERROR: [Initialize][Always log] The box address is '0.0.0.0' (not set: "
               "any remote host may be the box).\n"));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return logHas(
                "WARNING: [ThreadMonitorSockets] The box address "
                "is not set");
        },
        5s));
    EXPECT_EQ(remote.Run(
                  [] { return SendKeepAlive(RemoteHost::kSecond, RemoteHost::kLocal, kBoxdPort); }),
              kAnswered)
        << dir_.log();
}

// kivconfig writes the box address into the ini, and the running agent takes it without a restart:
// afterwards the second address is closed and the first is answered.
TEST_F(AgentPeers, KivconfigPinsTheBoxOfARunningAgent) {
    RemoteHost remote;
    ASSERT_TRUE(remote.ok());
    startListening("");
    PipedProcess tool;
    ASSERT_TRUE(tool.start(dir_.path("kivconfig"), {"box", RemoteHost::kFirst}));
    tool.closeStdin();
    const int status = tool.wait(30s);
    // Output and error output are printed only when kivconfig fails or exceeds its 30 s limit.
    ASSERT_EQ(status, 0) << tool.output() << tool.errorOutput();
    EXPECT_NE(ini().find("[Device]\nKestrixIp=192.0.2.2\n"), std::string::npos) << ini();
    ASSERT_TRUE(WaitUntil(
        [&] { return logHas("DEBUG: [ThreadTalktoKivSetTool] Get Kestrix new ip = '192.0.2.2'"); },
        5s))
        << dir_.log();

    EXPECT_EQ(remote.Run(
                  [] { return SendKeepAlive(RemoteHost::kSecond, RemoteHost::kLocal, kBoxdPort); }),
              kClosed);
    EXPECT_EQ(
        remote.Run([] { return SendKeepAlive(RemoteHost::kFirst, RemoteHost::kLocal, kBoxdPort); }),
        kAnswered);
}

}  // namespace
