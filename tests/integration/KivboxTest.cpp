// kivbox, the box simulator, against a small fake agent: a listening socket on an ephemeral
// port that reads kivbox's lines and sends it the agent's messages.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <bit>
#include <chrono>
#include <string>
#include <vector>

#include "agent/protocol/XmlMgr.h"
#include "common/util/ByteOrder.h"
#include "platform/Net.h"
#include "platform/Socket.h"
#include "tests/support/Pipe.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PipedProcess;

const std::string kKivbox = std::string(KIV_BIN_DIR) + "/kivbox";

// The exact line kivbox sends for "--send keepalive", or for "keepalive" with no bsid: command
// 1024, bsid 0 and every address, port and protocol zero. It is compared without the line feed
// that readLine strips.
constexpr const char* kKeepAliveLine =
    "<terminal-service><ts-command>1024</ts-command><bsid>0</bsid><source-ip>0.0.0.0</source-ip>"
    "<source-port>0</source-port><dest-ip>0.0.0.0</dest-ip><dest-port>0</dest-port>"
    "<protocol>0</protocol></terminal-service>";

// The agent's side of one connection, with platform sockets.
class FakeAgent {
  public:
    // Binds to loopback port 0 so the kernel picks a free port, then getsockname reads the chosen
    // port back into address. On any failure the test is marked failed but construction goes on
    // with port_ left 0, so a later accept times out instead of crashing.
    FakeAgent() {
        listener_ =
            platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
        platform::SockAddrIn address{platform::LoopbackAddress(), 0};
        if (listener_ == platform::INVALID_SOCKET || platform::bind(listener_, address) != 0 ||
            platform::listen(listener_, 4) != 0 || platform::getsockname(listener_, address) != 0) {
            ADD_FAILURE() << "fake agent cannot listen";
            return;
        }
        // sin_port is in network order; the host-order number is what kivbox gets with --port.
        port_ = NetToHost16(address.sin_port);
    }
    // Closes the accepted connection first, then the listener.
    ~FakeAgent() {
        closeConnection();
        platform::closesocket(listener_);
    }

    // Returned as text because it goes straight into kivbox's argument list.
    std::string port() const { return std::to_string(port_); }

    // Waits at most 5000 ms for kivbox to connect. A timeout or select error returns false and
    // leaves connection_ as it was.
    bool accept() {
        bool ready = false;
        if (platform::select(&listener_, &ready, 1, 5000) != 1) {
            return false;
        }
        connection_ = platform::accept(listener_, nullptr);
        return connection_ != platform::INVALID_SOCKET;
    }

    // The next line kivbox sent, without its line feed; empty when it closed or nothing came.
    std::string readLine() {
        // Complete lines already buffered are handed out before anything more is read, so several
        // lines arriving in one recv come out one per call. Bytes after the last line feed stay in
        // buffer_ for the next call.
        for (;;) {
            if (size_t feed = buffer_.find('\n'); feed != std::string::npos) {
                std::string line = buffer_.substr(0, feed);
                buffer_.erase(0, feed + 1);
                return line;
            }
            // A timeout, error or close gives an empty string, which a caller can't tell from an
            // empty line.
            if (!receive()) {
                return {};
            }
        }
    }

    // True when kivbox closed the connection without sending anything more.
    bool readEnd() {
        // Any buffered byte, even part of a line, means kivbox sent more, so the answer is false
        // without reading.
        while (buffer_.empty()) {
            if (!receive()) {
                // closed_ is set only when recv returned 0, so a timeout or socket error also
                // gives false.
                return closed_;
            }
        }
        return false;
    }

    // One send call; a partial write counts as failure and is not retried.
    bool send(const std::string& text) {
        return platform::send(connection_, text.data(), static_cast<int>(text.size()), 0) ==
               static_cast<int>(text.size());
    }

    // Resetting to INVALID_SOCKET lets the destructor call this again without closing the same
    // descriptor twice. Tests call it to make kivbox see the agent end the session.
    void closeConnection() {
        if (connection_ != platform::INVALID_SOCKET) {
            platform::closesocket(connection_);
            connection_ = platform::INVALID_SOCKET;
        }
    }

  private:
    // Waits up to 5 s for data, then appends whatever one recv returns, at most 4096 bytes, so a
    // line can span several calls.
    bool receive() {
        bool ready = false;
        if (platform::select(&connection_, &ready, 1, 5000) != 1) {
            return false;
        }
        char chunk[4096];
        int n = platform::recv(connection_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            // recv returning 0 is an orderly close; a negative value is an error and leaves
            // closed_ false.
            closed_ = n == 0;
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    platform::SOCKET listener_ = platform::INVALID_SOCKET;
    platform::SOCKET connection_ = platform::INVALID_SOCKET;
    uint16_t port_ = 0;
    // Bytes received but not yet handed out as lines.
    std::string buffer_;
    bool closed_ = false;
};

// Builds a logon message with the agent's own encoder, for domain CORP and source 10.0.0.9. The
// result may end in a line feed, which WithoutLineFeed strips where it is compared with kivbox's
// log.
std::string LogonLine(const std::u16string& user, const std::u16string& groups) {
    UserInfoRecord info;
    info.userName = user;
    info.domain = u"CORP";
    info.groups = groups;
    std::string line;
    EXPECT_TRUE(CXmlMgr().UserInfoToBuf(info, BOX_CMD_LOGON, platform::InetAddr("10.0.0.9"), line));
    return line;
}

std::string PacketLine(const BoxPacket& packet) {
    // The buffer starts zeroed, so the string built from it stops where the encoder stopped
    // writing.
    char buf[CXmlMgr::kPacketBufferSize] = {};
    EXPECT_TRUE(CXmlMgr().StructureToBuf(&packet, buf, sizeof buf));
    return buf;
}

// Removes at most one trailing line feed.
std::string WithoutLineFeed(std::string line) {
    if (line.ends_with('\n')) {
        line.pop_back();
    }
    return line;
}

// A process killed by a signal maps to -1, which no test expects.
int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// kivbox connected to a fake agent as the box.
class KivboxSession : public ::testing::Test {
  protected:
    void startKivbox(std::vector<std::string> args) {
        // The port option goes in front of the test's own arguments. Both steps assert, so a
        // failed start stops the test before the agent waits. kivbox's error output is shown if it
        // never connects.
        args.insert(args.begin(), {"--port", agent_.port()});
        ASSERT_TRUE(kivbox_.start(kKivbox, args)) << kKivbox;
        ASSERT_TRUE(agent_.accept()) << kivbox_.errorOutput();
    }

    // The bsid of the user information message kivbox answers a logon of `user` with.
    int32_t answerTo(const std::u16string& user) {
        // The groups are fixed, so every answer is checked against the same values; only the bsid
        // differs between kivbox's options.
        EXPECT_TRUE(agent_.send(LogonLine(user, u"Domain Users,Staff")));
        std::string answer = agent_.readLine();
        UserInfoRecord info;
        int32_t command = 0;
        uint32_t sourceIp = 0;
        // An empty answer from a timeout also fails to parse and returns -1, which matches no
        // expected bsid.
        if (!CXmlMgr().BufToUserInfo(answer.c_str(), info, command, sourceIp)) {
            ADD_FAILURE() << "not a user information message: '" << answer << "'";
            return -1;
        }
        EXPECT_EQ(info.userName, user);
        EXPECT_EQ(info.domain, u"CORP");
        EXPECT_EQ(info.groups, u"Domain Users,Staff");
        EXPECT_EQ(command, BOX_CMD_LOGON);
        EXPECT_EQ(platform::InetNtoa(sourceIp), "10.0.0.9");
        return static_cast<int32_t>(info.bsid);
    }

    // The order matters. kivbox is told to quit, the agent sees the socket close with nothing more
    // sent, then the process must exit 0 within 5 s with CLOSED as its last output line.
    void quitAndExpectClean() {
        ASSERT_TRUE(kivbox_.writeStdin("quit\n"));
        EXPECT_TRUE(agent_.readEnd());
        EXPECT_EQ(ExitCode(kivbox_.wait(5s)), 0) << kivbox_.errorOutput();
        EXPECT_TRUE(kivbox_.output().ends_with("CLOSED\n")) << kivbox_.output();
    }

    FakeAgent agent_;
    PipedProcess kivbox_;
};

TEST_F(KivboxSession, SendsKeepAliveAndAnswersLogonsWithCounterBsids) {
    // --send keepalive makes kivbox send the keep-alive line right after connecting, before any
    // logon.
    startKivbox({"--send", "keepalive"});
    EXPECT_EQ(agent_.readLine(), kKeepAliveLine);

    // Without --bsid the answers count up from 100: the first logon gets 100, the second 101.
    EXPECT_EQ(answerTo(u"alice"), 100);
    EXPECT_EQ(answerTo(u"bob"), 101);

    BoxPacket answer;
    answer.dwMsgType = BOX_CMD_KEEPALIVE_ANSWER;
    ASSERT_TRUE(agent_.send(PacketLine(answer)));
    // kivbox logs BOX_CMD_KEEPALIVE_ANSWER as cmd=2048, as the expected log below shows.
    ASSERT_TRUE(kivbox_.waitForOutput("RECV cmd=2048", 5s)) << kivbox_.output();

    quitAndExpectClean();
    // Only the start of the log is fixed: the connect line, the sent keep-alive, then the raw and
    // decoded first logon. That logon shows bsid 0 because the agent sent it without one.
    const std::string expected =
        "CONNECTED 127.0.0.1:" + agent_.port() + "\nSENT raw: " + kKeepAliveLine +
        "\nRECV raw: " + WithoutLineFeed(LogonLine(u"alice", u"Domain Users,Staff")) +
        "\nRECV userinfo cmd=128 (logon) user=alice domain=CORP groups=Domain Users,Staff "
        "bsid=0 src=10.0.0.9\n";
    EXPECT_TRUE(kivbox_.output().starts_with(expected)) << kivbox_.output();
    // The keep-alive answer must be the last thing logged before CLOSED.
    EXPECT_NE(kivbox_.output().find("\nRECV cmd=2048 (keep-alive answer) bsid=0 src=0.0.0.0:0 "
                                    "dst=0.0.0.0:0 proto=0\nCLOSED\n"),
              std::string::npos)
        << kivbox_.output();
}

TEST_F(KivboxSession, SendsTheCommandsReadFromStdin) {
    struct Case {
        const char* command;
        const char* line;
    };
    // Each case pairs a typed command with the line kivbox must send. query without a protocol
    // sends 6, and leading spaces don't matter. keepalive and logout take a bsid, reset takes
    // none, and raw sends the rest of the line unchanged.
    const Case cases[] = {
        {"query 10.0.0.5:49152 192.168.1.1:80",
         "<terminal-service><ts-command>4</ts-command><bsid>0</bsid><source-ip>10.0.0.5</source-ip>"
         "<source-port>49152</source-port><dest-ip>192.168.1.1</dest-ip><dest-port>80</dest-port>"
         "<protocol>6</protocol></terminal-service>"},
        {"  query 10.0.0.5:53 8.8.8.8:53 17",
         "<terminal-service><ts-command>4</ts-command><bsid>0</bsid><source-ip>10.0.0.5</source-ip>"
         "<source-port>53</source-port><dest-ip>8.8.8.8</dest-ip><dest-port>53</dest-port>"
         "<protocol>17</protocol></terminal-service>"},
        {"keepalive 5",
         "<terminal-service><ts-command>1024</ts-command><bsid>5</bsid><source-ip>0.0.0.0</"
         "source-ip>"
         "<source-port>0</source-port><dest-ip>0.0.0.0</dest-ip><dest-port>0</dest-port>"
         "<protocol>0</protocol></terminal-service>"},
        {"reset",
         "<terminal-service><ts-command>0</ts-command><bsid>0</bsid><source-ip>0.0.0.0</source-ip>"
         "<source-port>0</source-port><dest-ip>0.0.0.0</dest-ip><dest-port>0</dest-port>"
         "<protocol>0</protocol></terminal-service>"},
        {"logout 9",
         "<terminal-service><ts-command>512</ts-command><bsid>9</bsid><source-ip>0.0.0.0</"
         "source-ip>"
         "<source-port>0</source-port><dest-ip>0.0.0.0</dest-ip><dest-port>0</dest-port>"
         "<protocol>0</protocol></terminal-service>"},
        {"raw <terminal-service> as typed", "<terminal-service> as typed"},
    };
    startKivbox({});
    for (const Case& c : cases) {
        // A bad command and a comment in front of each: reported or skipped, nothing sent.
        ASSERT_TRUE(kivbox_.writeStdin("query 10.0.0.5 1.2.3.4:80\n# comment\n" +
                                       std::string(c.command) + "\r\n"));
        // The bad query and the comment put nothing on the socket, so the next line read must be
        // this command's.
        EXPECT_EQ(agent_.readLine(), c.line) << c.command;
        EXPECT_TRUE(kivbox_.waitForOutput(std::string("SENT raw: ") + c.line + "\n", 5s))
            << kivbox_.output();
    }
    quitAndExpectClean();
    // The bad source lacks a port. Its report goes to error output once per case, so find needs
    // only one match.
    EXPECT_NE(kivbox_.errorOutput().find("kivbox: bad command 'query 10.0.0.5 1.2.3.4:80': "
                                         "bad source '10.0.0.5', expected ADDR:PORT\n"),
              std::string::npos)
        << kivbox_.errorOutput();
}

TEST_F(KivboxSession, FixedBsidIsGivenToEveryLogon) {
    // --bsid 7 replaces the counter, so both logons get 7.
    startKivbox({"--bsid", "7"});
    EXPECT_EQ(answerTo(u"alice"), 7);
    EXPECT_EQ(answerTo(u"bob"), 7);
    quitAndExpectClean();
}

TEST_F(KivboxSession, NoAnswerLeavesLogonsUnanswered) {
    startKivbox({"--no-answer"});
    ASSERT_TRUE(agent_.send(LogonLine(u"alice", u"")));
    // Waiting for the log line makes sure kivbox has read the logon before the next command is
    // written.
    ASSERT_TRUE(kivbox_.waitForOutput("RECV userinfo cmd=128 (logon) user=alice", 5s));
    // An answer would have gone out before kivbox reads its next command.
    ASSERT_TRUE(kivbox_.writeStdin("keepalive\n"));
    // Had kivbox answered, the user information message would be read here instead of the
    // keep-alive line.
    EXPECT_EQ(agent_.readLine(), kKeepAliveLine);
    quitAndExpectClean();
}

TEST_F(KivboxSession, BadAndOverlongLinesAreReportedAndTheSessionGoesOn) {
    // --quiet-raw keeps RECV raw lines out of the log, so the whole output can be compared
    // exactly.
    startKivbox({"--quiet-raw"});
    BoxPacket notify;
    notify.dwMsgType = BOX_CMD_NOTIFY;
    notify.bsid = 100;
    // The ports go in network order as the packet carries them; the log prints them back in host
    // order.
    notify.fiveTuple = {platform::InetAddr("10.0.0.5"),
                        platform::InetAddr("192.168.1.1"),
                        HostToNet16(49152),
                        HostToNet16(443),
                        6,
                        0};
    // One write holds four cases: a line that doesn't decode, a 70000-byte line over kivbox's
    // 65536-byte limit, a valid notify, and 7 bytes without a line feed. Those last bytes are
    // reported only once the agent closes.
    ASSERT_TRUE(agent_.send("not a message\n" + std::string(70000, 'x') + "\n" +
                            PacketLine(notify) + "partial"));
    // Makes sure the notify was handled before the close, so only the trailing "partial" is left
    // over.
    ASSERT_TRUE(kivbox_.waitForOutput("RECV cmd=2 ", 5s)) << kivbox_.output();
    // Here the agent's close ends the session, and kivbox must still exit 0.
    agent_.closeConnection();
    EXPECT_EQ(ExitCode(kivbox_.wait(5s)), 0) << kivbox_.errorOutput();
    EXPECT_EQ(kivbox_.output(),
              "CONNECTED 127.0.0.1:" + agent_.port() +
                  "\nRECV undecodable\nRECV dropped: line longer than 65536 bytes\n"
                  "RECV cmd=2 (notify) bsid=100 src=10.0.0.5:49152 dst=192.168.1.1:443 proto=6\n"
                  "RECV dropped: 7 bytes without a line feed\nCLOSED\n");
}

TEST(Kivbox, WebUiSendsCreateAndTimeoutLinesTheAgentDecodes) {
    FakeAgent agent;
    PipedProcess kivbox;
    ASSERT_TRUE(kivbox.start(kKivbox, {"--webui", "--port", agent.port(), "--send",
                                       "create 7 50000", "--send", "timeout 7"}));
    ASSERT_TRUE(agent.accept()) << kivbox.errorOutput();

    // The web UI writes the port's network-order 16-bit value as a number.
    const std::string port = std::endian::native == std::endian::little ? "20675" : "50000";
    const std::string create =
        "<terminal-service><ts-command>32</ts-command><bsid>7</bsid><source-port>" + port +
        "</source-port></terminal-service>";
    const std::string timeout =
        "<terminal-service><ts-command>64</ts-command><bsid>7</bsid><source-port>0"
        "</source-port></terminal-service>";
    // Both lines are read before either is checked.
    std::string first = agent.readLine();
    std::string second = agent.readLine();
    EXPECT_EQ(first, create);
    EXPECT_EQ(second, timeout);
    BoxPacket record;
    // Decoding with the agent's parser shows the number round-trips: sourcePort comes back as
    // HostToNet16(50000).
    ASSERT_TRUE(CXmlMgr().ParseIntoStruct(first.c_str(), record));
    EXPECT_EQ(record.dwMsgType, BOX_CMD_WEBUI_CREATE);
    EXPECT_EQ(record.bsid, 7);
    EXPECT_EQ(record.fiveTuple.sourcePort, HostToNet16(50000));
    // record is reused, so this parse must overwrite the message type from the first.
    ASSERT_TRUE(CXmlMgr().ParseIntoStruct(second.c_str(), record));
    EXPECT_EQ(record.dwMsgType, BOX_CMD_WEBUI_LOGOUT_TIMEOUT);

    // The agent's web UI channel closes after one delivery.
    agent.closeConnection();
    EXPECT_EQ(ExitCode(kivbox.wait(5s)), 0) << kivbox.errorOutput();
    // With --webui kivbox still logs CONNECTED, each SENT line and CLOSED, and nothing received.
    EXPECT_EQ(kivbox.output(), "CONNECTED 127.0.0.1:" + agent.port() + "\nSENT raw: " + create +
                                   "\nSENT raw: " + timeout + "\nCLOSED\n");
}

TEST(Kivbox, HelpExitsZeroWithTheUsage) {
    PipedProcess kivbox;
    // --help prints the usage to standard output, exits 0 and leaves error output empty.
    ASSERT_TRUE(kivbox.start(kKivbox, {"--help"}));
    EXPECT_EQ(ExitCode(kivbox.wait(5s)), 0);
    EXPECT_TRUE(kivbox.output().starts_with("Usage: kivbox [OPTIONS]\n")) << kivbox.output();
    EXPECT_NE(kivbox.output().find("kivbox --webui --send 'create 7 50000'"), std::string::npos);
    EXPECT_EQ(kivbox.errorOutput(), "");
}

TEST(Kivbox, BadArgumentsExit64WithTheUsage) {
    // Each case misuses the command line in one way: port 0 or 65536, a bsid with trailing text,
    // an option missing its value, a host that isn't an address, two modes together, send commands
    // missing arguments, an unknown option, a stray argument, and a flag given a value.
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "0"},
        {"--port", "65536"},
        {"--bsid", "1x"},
        {"--exit-after"},
        {"--host", "nohost"},
        {"--box", "--webui"},
        {"--send", "query 1.2.3.4:1"},
        {"--send", "create 7"},
        {"--frobnicate"},
        {"stray"},
        {"--quiet-raw=1"},
    };
    for (const auto& args : cases) {
        PipedProcess kivbox;
        ASSERT_TRUE(kivbox.start(kKivbox, args));
        // Every misuse must exit with 64; a failing case is named by its first argument.
        EXPECT_EQ(ExitCode(kivbox.wait(5s)), 64) << args[0];
        EXPECT_TRUE(kivbox.errorOutput().starts_with("kivbox: ")) << kivbox.errorOutput();
        // The usage follows the one-line error on error output, and nothing goes to standard
        // output.
        EXPECT_NE(kivbox.errorOutput().find("\nUsage: kivbox [OPTIONS]\n"), std::string::npos);
        EXPECT_EQ(kivbox.output(), "");
    }
}

TEST(Kivbox, RefusedConnectionExits2) {
    // A port that was bound and released: nothing listens there.
    platform::SOCKET s =
        platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
    // Binding to port 0 without listening takes a free port, and closing the socket releases it,
    // so a connect there is refused.
    platform::SockAddrIn address{platform::LoopbackAddress(), 0};
    ASSERT_EQ(platform::bind(s, address), 0);
    ASSERT_EQ(platform::getsockname(s, address), 0);
    platform::closesocket(s);
    const std::string port = std::to_string(NetToHost16(address.sin_port));

    PipedProcess kivbox;
    ASSERT_TRUE(kivbox.start(kKivbox, {"--port", port}));
    // A failed connect must exit with 2, and the message names the address it tried.
    EXPECT_EQ(ExitCode(kivbox.wait(10s)), 2);
    EXPECT_TRUE(
        kivbox.errorOutput().starts_with("kivbox: cannot connect to 127.0.0.1:" + port + ": "))
        << kivbox.errorOutput();
    EXPECT_EQ(kivbox.output(), "");
}

}  // namespace
