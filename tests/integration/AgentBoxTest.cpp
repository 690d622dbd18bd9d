// The real agent with kivbox as the box: keep-alives, box reconnection and the box's bsid
// assignment (peer pinning: AgentPeersTest).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/protocol/XmlMgr.h"
#include "platform/Net.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/Pipe.h"
#include "tests/support/RunningAgentTest.h"
#include "tests/support/Sandbox.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PipedProcess;
using testsupport::WaitUntil;

const std::string kKivbox = std::string(KIV_BIN_DIR) + "/kivbox";

class AgentBox : public testsupport::RunningAgentTest {};

// The box sends a keep-alive (command 1024) with every field set; the answer must carry command
// 2048 with each other field echoed unchanged and in the same order, ending in a line feed.
TEST_F(AgentBox, KeepAliveIsAnsweredWithEveryFieldAndCommand2048) {
    startAgent("");
    PipedProcess box;
    ASSERT_TRUE(
        box.start(kKivbox, {"--send",
                            "raw <terminal-service><ts-command>1024</ts-command><bsid>77</bsid>"
                            "<source-ip>10.1.2.3</source-ip><source-port>50123</source-port>"
                            "<dest-ip>198.51.100.7</dest-ip><dest-port>443</dest-port>"
                            "<protocol>6</protocol></terminal-service>"}));
    // Waiting for the decoded answer first makes sure the raw line is already in the captured
    // output when it is searched.
    ASSERT_TRUE(box.waitForOutput("RECV cmd=2048", 5s)) << box.output() << box.errorOutput();
    EXPECT_NE(box.output().find("RECV raw: <terminal-service><ts-command>2048</ts-command>"
                                "<bsid>77</bsid><source-ip>10.1.2.3</source-ip>"
                                "<source-port>50123</source-port><dest-ip>198.51.100.7</dest-ip>"
                                "<dest-port>443</dest-port><protocol>6</protocol>"
                                "</terminal-service>\n"),
              std::string::npos)
        << box.output();
    EXPECT_FALSE(logHas("Sub command is"));  // keep-alives are not logged
}

// A second box connection from the same address takes over: the first is closed and the second
// keeps being served.
TEST_F(AgentBox, SecondBoxConnectionReplacesTheFirst) {
    startAgent("");
    PipedProcess first;
    ASSERT_TRUE(first.start(kKivbox));
    ASSERT_TRUE(first.waitForOutput("CONNECTED", 5s));
    // The log line shows the first connection is registered before the second connects, so the
    // second is the one that replaces it.
    ASSERT_TRUE(WaitUntil([&] { return logHas("Direct add BOXD<-->KivAgent"); }, 5s));

    PipedProcess second;
    ASSERT_TRUE(second.start(kKivbox, {"--send", "keepalive"}));
    ASSERT_TRUE(second.waitForOutput("RECV cmd=2048", 5s)) << second.output();
    // The first connection's thread sees the change at its next pass and closes its socket.
    EXPECT_TRUE(first.waitForOutput("CLOSED", 8s)) << first.output();
    EXPECT_TRUE(logHas("WARNING: [OneConnection::Add] !!! IP '127.0.0.1' connect again !!!"));

    // The replacing connection still answers after the first is gone, here echoing bsid 5.
    second.writeStdin("keepalive 5\n");
    EXPECT_TRUE(second.waitForOutput("RECV cmd=2048 (keep-alive answer) bsid=5", 5s))
        << second.output();
}

// User index 3 starts with bsid 0. A first answer from the box stores 9; a second answer replaces
// it with 11, and the box first receives a logoff (command 256) for 9.
TEST_F(AgentBox, AssignedBsidIsStoredAndAReplacedOneIsLoggedOffFirst) {
    startAgent(
        "[UserList]\nINIUser3=alice\nBsid3=0\nWsid3=3\nINIDomain3=corp.example.com\n"
        "INIGroups3=Domain Users\nBsidNum=4\n");
    auto answer = [](uint32_t bsid) {
        UserInfoRecord record{bsid, -1, u"alice", u"corp.example.com", u"Domain Users"};
        std::string line;
        CXmlMgr().UserInfoToBuf(record, 128, platform::InetAddr("127.0.0.1"), line);
        line.pop_back();  // kivbox adds the line feed
        return "raw " + line + "\n";
    };
    PipedProcess box;
    ASSERT_TRUE(box.start(kKivbox));
    ASSERT_TRUE(box.waitForOutput("CONNECTED", 5s));
    box.writeStdin(answer(9));
    ASSERT_TRUE(WaitUntil([&] { return ini().find("Bsid3=9\n") != std::string::npos; }, 5s))
        << ini() << dir_.log();

    box.writeStdin(answer(11));
    EXPECT_TRUE(box.waitForOutput("RECV userinfo cmd=256", 5s)) << box.output();
    EXPECT_NE(box.output().find("user=alice domain=corp.example.com groups=Domain Users bsid=9"),
              std::string::npos)
        << box.output();
    EXPECT_TRUE(WaitUntil([&] { return ini().find("Bsid3=11\n") != std::string::npos; }, 5s));

    // A stop logs the user off with the bsid the box gave.
    agent_.signal(SIGTERM);
    EXPECT_TRUE(WIFEXITED(agent_.wait(10s)));
    EXPECT_TRUE(box.waitForOutput("bsid=11", 5s)) << box.output();
    EXPECT_EQ(ini().find("UserList"), std::string::npos);
}

// A logout naming bsid 0 is logged as ignored and leaves the stored list unchanged, while a logout
// of the listed bsid 9 writes a zero bsid back.
TEST_F(AgentBox, LogoutOfBsidZeroChangesNothingAndALogoutClearsItsBsid) {
    startAgent(
        "[UserList]\nINIUser0=alice\nBsid0=9\nWsid0=2\nINIDomain0=corp.example.com\n"
        "INIGroups0=staff\nBsidNum=1\n");
    PipedProcess box;
    ASSERT_TRUE(box.start(kKivbox));
    ASSERT_TRUE(box.waitForOutput("CONNECTED", 5s));
    box.writeStdin("logout 0\n");
    ASSERT_TRUE(WaitUntil([&] { return logHas("logout for bsid 0 ignored"); }, 5s)) << dir_.log();
    // The zero-bsid line awaited below must not yet be present after the ignored logout.
    EXPECT_EQ(ini().find("Bsid3=0\n"), std::string::npos) << ini();
    box.writeStdin("logout 9\n");
    EXPECT_TRUE(WaitUntil([&] { return ini().find("Bsid3=0\n") != std::string::npos; }, 5s))
        << ini();
}

// Entries of a /proc directory of the agent (its descriptors or its threads).
int CountEntries(const std::string& path) {
    int count = 0;
    if (DIR* directory = opendir(path.c_str())) {
        while (const dirent* entry = readdir(directory)) {
            // Skips names starting with a dot, so `.` and `..` are not counted; a directory that
            // cannot be opened counts as 0.
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(directory);
    }
    return count;
}

TEST_F(AgentBox, ManyBoxReconnectionsLeaveNoDescriptorOrThreadBehind) {
    startAgent("");
    // The listeners are open when thread #2 warns that no box address pins them.
    ASSERT_TRUE(WaitUntil([&] { return logHas("The box address is not set"); }, 5s)) << dir_.log();
    const std::string proc = "/proc/" + std::to_string(agent_.pid());
    // The baseline is taken only after the listeners exist; counted earlier, their descriptors and
    // threads would later show up as growth.
    const int descriptors = CountEntries(proc + "/fd");
    const int threads = CountEntries(proc + "/task");
    sockaddr_in box{};
    box.sin_family = AF_INET;
    box.sin_port = htons(4132);
    box.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string keepAlive =
        "<terminal-service><ts-command>1024</ts-command><bsid>0</bsid><source-ip>1.2.3.4"
        "</source-ip><source-port>1</source-port><dest-ip>5.6.7.8</dest-ip><dest-port>2"
        "</dest-port><protocol>6</protocol></terminal-service>\n";
    // Even-numbered connections send a keep-alive and wait for the answer, so a serving thread has
    // really run; odd ones close before sending anything.
    for (int i = 0; i < 1000; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&box), sizeof box), 0) << i;
        // Every other connection is served (a keep-alive answered) before it goes; the others
        // go at once.
        if (i % 2 == 0) {
            // MSG_NOSIGNAL keeps a connection the agent has already closed from raising SIGPIPE in
            // the test.
            ASSERT_GT(send(fd, keepAlive.data(), keepAlive.size(), MSG_NOSIGNAL), 0);
            char answer[512];
            ASSERT_GT(recv(fd, answer, sizeof answer, 0), 0) << i;
        }
        close(fd);
    }
    // Closed connections are torn down by the agent's threads after the fact, so the counts are
    // polled for up to 15 seconds until both are back at or below the baseline.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return CountEntries(proc + "/fd") <= descriptors &&
                   CountEntries(proc + "/task") <= threads;
        },
        15s))
        << "descriptors " << CountEntries(proc + "/fd") << " (was " << descriptors << "), threads "
        << CountEntries(proc + "/task") << " (was " << threads << ")";
}

}  // namespace
