// The real agent's local command channels: the settings tool's records on port 4134 (sent by
// the real kivconfig) and the web UI's session events on port 4131 (sent by kivbox).
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "common/util/ByteOrder.h"
#include "platform/Net.h"
#include "platform/Socket.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Pipe.h"
#include "tests/support/RunningAgentTest.h"
#include "tests/support/Sandbox.h"
#include "tests/support/UserSocket.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PipedProcess;
using testsupport::WaitUntil;

const std::string kKivbox = std::string(KIV_BIN_DIR) + "/kivbox";
constexpr uint32_t kNobody = 65534;
constexpr uint16_t kSetToolPort = 4134;

// A settings tool record: five little-endian words.
std::string Record(uint32_t command, uint32_t level = 0) {
    std::string bytes(20, '\0');
    for (size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>((command >> (8 * i)) & 0xFF);
        bytes[16 + i] = static_cast<char>((level >> (8 * i)) & 0xFF);
    }
    return bytes;
}

enum class Delivery { Closed, Answered, Failed };

// Connects to the settings tool port, sends `bytes` and reads until the agent closes.
Delivery SendToSetToolPort(const std::string& bytes) {
    platform::SOCKET s =
        platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
    platform::SockAddrIn agent{platform::LoopbackAddress(), HostToNet16(kSetToolPort)};
    if (s == platform::INVALID_SOCKET || platform::connect(s, agent, 5000) != 0) {
        platform::closesocket(s);
        return Delivery::Failed;
    }
    Delivery result = Delivery::Failed;
    bool ready = false;
    // The send may fail when the agent has already refused the connection; the close decides.
    platform::send(s, bytes.data(), static_cast<int>(bytes.size()), 0);
    if (platform::select(&s, &ready, 1, 20000) == 1) {
        char byte;
        result = platform::recv(s, &byte, 1, 0) > 0 ? Delivery::Answered : Delivery::Closed;
    }
    platform::closesocket(s);
    return result;
}

class LocalChannels : public testsupport::RunningAgentTest {
  protected:
    LocalChannels() : RunningAgentTest({"KivAgent", "kivconfig"}) {}

    // Runs kivconfig beside the agent; its exit code, -1 when it did not end normally.
    int kivconfig(const std::vector<std::string>& args) {
        PipedProcess tool;
        if (!tool.start(dir_.path("kivconfig"), args)) {
            return -1;
        }
        tool.closeStdin();
        const int status = tool.wait(30s);
        toolOutput_ = tool.output() + tool.errorOutput();
        return status >= 0 && (status & 0x7F) == 0 ? (status >> 8) & 0xFF : -1;
    }

    // Asks the agent as the box who owns a connection to `destination`, then sends a
    // keep-alive on the same connection. The agent handles the lines in order, so any answer
    // to the QUERY arrives before the keep-alive answer: the messages received before it.
    std::string queryAnswers(const std::string& destination) {
        PipedProcess box;
        if (!box.start(kKivbox, {"--quiet-raw", "--send", "query 127.0.0.1:40000 " + destination,
                                 "--send", "keepalive"})) {
            return "kivbox did not start";
        }
        if (!box.waitForOutput("RECV cmd=2048", 10s)) {
            return "no keep-alive answer: " + box.output() + box.errorOutput();
        }
        std::istringstream lines(box.output());
        std::string answers;
        for (std::string line; std::getline(lines, line) && !line.starts_with("RECV cmd=2048");) {
            if (line.starts_with("RECV")) {
                answers += line + "\n";
            }
        }
        return answers;
    }

    std::string toolOutput_;
};

TEST_F(LocalChannels, ExceptionAddedByTheSettingsToolSilencesQueriesForIt) {
    startAgent("");
    EXPECT_NE(queryAnswers("203.0.113.9:80"), "") << "before the change the QUERY is answered";

    ASSERT_EQ(kivconfig({"exception", "add", "host", "203.0.113.9"}), 0) << toolOutput_;
    ASSERT_NE(ini().find("HostIp0=203.0.113.9\n"), std::string::npos) << ini();
    ASSERT_TRUE(WaitUntil(
        [&] {
            return logHas(
                "DEBUG: [ThreadTalktoKivSetTool] IP List changed, now read new IP rules.");
        },
        5s))
        << dir_.log();

    EXPECT_EQ(queryAnswers("203.0.113.9:80"), "");
    EXPECT_TRUE(
        logHas("WARNING: [SubCmdFromBOXDProcessor] QUERY event, BUT IP is in exception "
               "list!!!!"));
    EXPECT_NE(queryAnswers("203.0.113.10:80"), "") << "other destinations are still answered";
}

TEST_F(LocalChannels, RecordFromANonAdministratorIsRefused) {
    startAgent("");
    // Level 1 would silence every DEBUG line of the agent, had it been applied.
    const int refused = testsupport::RunAsUser(
        kNobody, [] { return static_cast<int>(SendToSetToolPort(Record(6, 1))); });
    EXPECT_EQ(refused, static_cast<int>(Delivery::Closed));
    EXPECT_TRUE(logHas("WARNING: [IsPeerAllowed] Refused KivSetTool client '127.0.0.1:"))
        << dir_.log();
    EXPECT_FALSE(logHas("[ThreadTalktoKivSetTool]")) << "no thread was started for it";

    // An administrator's record on the same port is served, and DEBUG lines still appear.
    EXPECT_EQ(SendToSetToolPort(Record(3)), Delivery::Closed);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return logHas(
                "DEBUG: [ThreadTalktoKivSetTool] IP List changed, now read new IP rules.");
        },
        5s))
        << dir_.log();
}

TEST_F(LocalChannels, WebUiCreateEventSetsTheBsidOfThePortsOwnerAndTimeOutClearsIt) {
    testsupport::UserSocket held(kNobody);
    ASSERT_TRUE(held.ok());
    startAgent("[UserList]\nINIUser3=nobody\nBsid3=0\nWsid3=-1\nBsidNum=4\n");
    const std::string port = std::to_string(held.sourcePort());

    PipedProcess create;
    ASSERT_TRUE(create.start(kKivbox, {"--webui", "--send", "create 7 " + port}));
    EXPECT_TRUE(create.waitForOutput("CLOSED", 10s)) << create.output() << create.errorOutput();
    EXPECT_TRUE(WaitUntil([&] { return ini().find("Bsid3=7\n") != std::string::npos; }, 5s))
        << ini() << dir_.log();
    EXPECT_TRUE(
        logHas("DEBUG: [UpdateUserBsid] user 'nobody' is in map, try to update bsid from "
               "'0' to '7', result is 'success'."));

    PipedProcess timeout;
    ASSERT_TRUE(timeout.start(kKivbox, {"--webui", "--send", "timeout 7"}));
    EXPECT_TRUE(timeout.waitForOutput("CLOSED", 10s)) << timeout.output();
    EXPECT_TRUE(WaitUntil([&] { return ini().find("Bsid3=0\n") != std::string::npos; }, 5s))
        << ini() << dir_.log();
}

}  // namespace
