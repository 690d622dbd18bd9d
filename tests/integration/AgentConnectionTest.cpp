// The agent attributing real connections: programs run with the loader and KivDriver, the agent
// reads their records, checks them against the kernel and notifies kivbox (the box); kivbox's
// QUERY is answered from the kernel's socket tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/RuntimeDirectory.h"
#include "tests/support/AgentStart.h"
#include "tests/support/MonitoredHost.h"
#include "tests/support/Sandbox.h"
#include "tests/support/ScopedEnvironment.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CountOf;
using testsupport::MonitoredHost;
using testsupport::PipedProcess;
using testsupport::ProbeLocalPort;
using testsupport::WaitUntil;

const std::string kKivbox = std::string(KIV_BIN_DIR) + "/kivbox";
const std::string kProbe = std::string(KIV_TEST_BIN_DIR) + "/connect_probe";
const std::string kRemote = MonitoredHost::kRemote;

// The user list as the agent persists it: `nobody` (uid 65534) with bsid 42.
const std::string kNobodyListed =
    "[UserList]\nBsidNum=1\nINIUser0=nobody\nBsid0=42\nWsid0=3\nINIDomain0=corp.example.com\n"
    "INIGroups0=staff\n";

struct UniqueFd {
    explicit UniqueFd(int descriptor) : fd(descriptor) {}
    ~UniqueFd() {
        if (fd >= 0) {
            close(fd);
        }
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    const int fd;
};

class AgentConnection : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::InSandbox()) {
            GTEST_SKIP() << "needs root for a private network, routes and /dev/shm";
        }
        ASSERT_TRUE(host_.SetUp());
    }
    void TearDown() override { box_.reset(); }

    void startAgentAndBox(const std::string& ini) {
        ASSERT_TRUE(host_.StartAgent(ini));
        box_ = std::make_unique<PipedProcess>();
        ASSERT_TRUE(
            testsupport::ConnectKivbox(*box_, {"--no-answer"}, [&] { return host_.AgentLog(); }));
    }
    const std::string& boxOutput() {
        box_->pump();
        return box_->output();
    }
    bool logHas(const std::string& text) const {
        return host_.AgentLog().find(text) != std::string::npos;
    }
    // The notification kivbox prints for a connection from `sourcePort`. The destinations are
    // answered by a local route, so the kernel gives the connection the destination's address
    // as its source.
    std::string notification(int bsid, int sourcePort) const {
        return "bsid=" + std::to_string(bsid) + " src=" + kRemote + ":" +
               std::to_string(sourcePort) + " dst=" + kRemote + ":" +
               std::to_string(host_.listenerPort()) + " proto=6";
    }
    std::string query(int sourcePort, const std::string& destination) const {
        return "query 127.0.0.1:" + std::to_string(sourcePort) + " " + destination + ":" +
               std::to_string(host_.listenerPort()) + "\n";
    }
    // Runs a probe that keeps its connection open until stdin ends; returns its local port.
    int holdConnection(PipedProcess& probe, const std::vector<std::string>& runner = {}) {
        if (!host_.StartProbe(probe, kRemote, {"--interactive", "--hold", "60000"}, runner) ||
            !probe.writeStdin("\n") || !probe.waitForOutput("local_port=", 5s)) {
            ADD_FAILURE() << "probe: " << probe.output() << probe.errorOutput();
            return -1;
        }
        return ProbeLocalPort(probe.output());
    }

    MonitoredHost host_;
    std::unique_ptr<PipedProcess> box_;
};

TEST_F(AgentConnection, KnownUsersConnectIsNotifiedWithItsBsidAndFiveTuple) {
    startAgentAndBox(kNobodyListed);
    const int port =
        ProbeLocalPort(host_.ProbeOnce(kRemote, {"--hold", "300"}, testsupport::AsNobody()));
    ASSERT_GT(port, 0);
    ASSERT_TRUE(box_->waitForOutput("RECV cmd=2 ", 5s)) << host_.AgentLog();
    EXPECT_NE(boxOutput().find(notification(42, port)), std::string::npos) << boxOutput();
}

// Routes and addresses added to this namespace for one test, removed again at its end.
class ScopedNetworkSetup {
  public:
    ~ScopedNetworkSetup() {
        for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo) {
            (void)std::system((*undo + " 2>/dev/null").c_str());
        }
    }
    bool add(const std::string& command, const std::string& undo) {
        if (std::system(command.c_str()) != 0) {
            ADD_FAILURE() << "failed: " << command;
            return false;
        }
        undo_.push_back(undo);
        return true;
    }

  private:
    std::vector<std::string> undo_;
};

std::string ProbeLocalAddress(const std::string& probeOutput) {
    const size_t at = probeOutput.find("local_addr=");
    if (at == std::string::npos) {
        return {};
    }
    const size_t start = at + 11;
    return probeOutput.substr(start, probeOutput.find_first_of(" \n", start) - start);
}

// A socket bound to no address gets its source from the route the connection takes. The
// notification must carry that address (what getsockname shows after the connect), also where
// an interface has several addresses and a route names its source.
TEST_F(AgentConnection, NotificationCarriesTheSourceAddressOfTheConnection) {
    ScopedNetworkSetup network;
    ASSERT_TRUE(network.add("ip addr add 10.9.0.1/24 dev lo", "ip addr del 10.9.0.1/24 dev lo"));
    ASSERT_TRUE(network.add("ip addr add 10.9.0.2/24 dev lo", "ip addr del 10.9.0.2/24 dev lo"));
    ASSERT_TRUE(network.add("ip route add local 198.18.0.0/24 dev lo src 10.9.0.2",
                            "ip route del local 198.18.0.0/24 dev lo"));
    startAgentAndBox(kNobodyListed);

    const struct {
        const char* what;
        std::string destination;
        std::string source;
    } cases[] = {
        {"local route without a source", kRemote, kRemote},
        {"route naming the second address of the interface", "198.18.0.5", "10.9.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out =
            host_.ProbeOnce(c.destination, {"--hold", "300"}, testsupport::AsNobody());
        const int port = ProbeLocalPort(out);
        ASSERT_GT(port, 0) << out;
        EXPECT_EQ(ProbeLocalAddress(out), c.source) << out;
        const std::string line = "RECV cmd=2 (notify) bsid=42 src=" + ProbeLocalAddress(out) + ":" +
                                 std::to_string(port) + " dst=" + c.destination + ":";
        EXPECT_TRUE(WaitUntil([&] { return boxOutput().find(line) != std::string::npos; }, 5s))
            << line << "\n"
            << boxOutput();
    }
}

// An IPv6 socket connecting to an IPv4-mapped address (what Java and .NET runtimes do for IPv4
// hosts) makes an IPv4 connection; it is notified with its IPv4 five-tuple. An IPv6-only socket
// makes none.
TEST_F(AgentConnection, DualStackSocketsIpv4ConnectIsNotifiedWithTheIpv4FiveTuple) {
    if (!testsupport::HostHasIpv6()) {
        GTEST_SKIP() << "no IPv6 sockets here";
    }
    startAgentAndBox(kNobodyListed);
    const std::string mapped = "::ffff:" + kRemote;
    // An IPv6-only socket cannot make the connection: no record, the kernel's error kept.
    PipedProcess v6only;
    ASSERT_TRUE(host_.StartProbe(v6only, mapped, {"--v6only"}, testsupport::AsNobody()));
    v6only.closeStdin();
    v6only.wait(20s);
    EXPECT_EQ(v6only.output(), "connect failed errno=" + std::to_string(ENETUNREACH) + "\n")
        << v6only.errorOutput();
    // Unbound (the provider binds it to "::"), and bound to the mapped address beforehand.
    const std::vector<std::string> cases[] = {{}, {"--bind", mapped}};
    for (const auto& bind : cases) {
        SCOPED_TRACE(bind.empty() ? "unbound" : "bound");
        std::vector<std::string> args = {"--hold", "300"};
        args.insert(args.end(), bind.begin(), bind.end());
        const std::string out = host_.ProbeOnce(mapped, args, testsupport::AsNobody());
        const int port = ProbeLocalPort(out);
        ASSERT_GT(port, 0) << out;
        EXPECT_EQ(ProbeLocalAddress(out), mapped) << out;
        EXPECT_NE(out.find("errno=777"), std::string::npos) << "errno kept: " << out;
        EXPECT_TRUE(WaitUntil(
            [&] { return boxOutput().find(notification(42, port)) != std::string::npos; }, 5s))
            << boxOutput() << host_.AgentLog();
    }
    EXPECT_EQ(CountOf(boxOutput(), "RECV cmd=2 "), 2) << boxOutput();
    EXPECT_EQ(CountOf(host_.AgentLog(), "msg = 'TS_CONNECT'"), 2) << host_.AgentLog();
    EXPECT_FALSE(logHas("dropped:")) << host_.AgentLog();
}

// A native IPv6 connection has no place in the record or the box's messages: the provider counts
// it and passes it on, and nothing reaches the box.
TEST_F(AgentConnection, NativeIpv6ConnectIsPassedOnUnreported) {
    // An IPv6 listener on the host's port, for a prefix answered locally like 10.200.0.0/24.
    ScopedNetworkSetup network;
    const UniqueFd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(host_.listenerPort()));
    const int one = 1;
    if (listener.fd < 0 ||
        setsockopt(listener.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0 ||
        bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.fd, 16) != 0) {
        GTEST_SKIP() << "no IPv6 here";
    }
    ASSERT_TRUE(network.add("ip -6 route add local 2001:db8:200::/64 dev lo",
                            "ip -6 route del local 2001:db8:200::/64 dev lo"));
    startAgentAndBox(kNobodyListed);
    PipedProcess probe;
    {
        testsupport::ScopedEnvironment debug;
        debug.set("KIV_DEBUG_OUTPUT", "stderr");
        ASSERT_TRUE(
            host_.StartProbe(probe, "2001:db8:200::2", {"--count", "2"}, testsupport::AsNobody()));
    }
    probe.closeStdin();
    const int status = probe.wait(20s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << probe.output() << probe.errorOutput();
    EXPECT_EQ(CountOf(probe.output(), "local_port="), 2) << probe.output();
    EXPECT_NE(probe.output().find("errno=777"), std::string::npos) << probe.output();
    EXPECT_NE(probe.errorOutput().find("WSPConnect: IPv6 destination, not reported (2 so far)."),
              std::string::npos)
        << probe.errorOutput();
    // Records are read in order: once this one is notified, an IPv6 one can no longer follow.
    const int port =
        ProbeLocalPort(host_.ProbeOnce(kRemote, {"--hold", "300"}, testsupport::AsNobody()));
    ASSERT_TRUE(box_->waitForOutput("RECV cmd=2 ", 5s)) << host_.AgentLog();
    EXPECT_EQ(CountOf(boxOutput(), "RECV cmd=2 "), 1) << boxOutput();
    EXPECT_NE(boxOutput().find(notification(42, port)), std::string::npos) << boxOutput();
    EXPECT_EQ(CountOf(host_.AgentLog(), "msg = 'TS_CONNECT'"), 1) << host_.AgentLog();
}

TEST_F(AgentConnection, BackendServiceProgramGoesOutWithBsidOne) {
    startAgentAndBox("[Backend]\nBackendNum=1\nBackend0=" + kProbe + "\n");
    const int port = ProbeLocalPort(host_.ProbeOnce(kRemote, {"--hold", "300"}));
    ASSERT_GT(port, 0);
    ASSERT_TRUE(box_->waitForOutput("RECV cmd=2 ", 5s)) << host_.AgentLog();
    EXPECT_NE(boxOutput().find(notification(1, port)), std::string::npos) << boxOutput();
}

TEST_F(AgentConnection, AProgramBoundOverABackendServicePathIsNotABackendService) {
    // A copy of the probe is the backend service; nobody has no bsid, so only the list gives
    // her flows bsid 1.
    testsupport::TempDir listed;
    std::filesystem::permissions(listed.path(), std::filesystem::perms(0755));
    const std::string backend = listed.file("backend-service");
    std::filesystem::copy_file(kProbe, backend);
    std::filesystem::permissions(backend, std::filesystem::perms(0755));
    startAgentAndBox("[Backend]\nProcessNum=1\nPath0=" + backend + "\n");
    // Her own program bound over the listed path, then the listed program itself.
    const int bound = ProbeLocalPort(
        host_.ProbeOnce(kRemote, {"--hold", "300"}, testsupport::AsNobodyBindingOver(backend)));
    const int genuine = ProbeLocalPort(
        host_.ProbeOnce(kRemote, {"--hold", "300"}, testsupport::AsNobodyRunning(backend)));
    ASSERT_TRUE(bound > 0 && genuine > 0);
    ASSERT_TRUE(WaitUntil(
        [&] { return boxOutput().find(notification(1, genuine)) != std::string::npos; }, 5s))
        << boxOutput() << host_.AgentLog();
    EXPECT_TRUE(logHas("source port: '" + std::to_string(bound) + "'")) << host_.AgentLog();
    EXPECT_EQ(boxOutput().find(notification(1, bound)), std::string::npos) << boxOutput();
    EXPECT_EQ(CountOf(boxOutput(), "RECV cmd=2 "), 1) << boxOutput();
    EXPECT_EQ(CountOf(host_.AgentLog(), "WARNING: [IsBackendServiceApp] PID '"), 1)
        << host_.AgentLog();
    EXPECT_TRUE(logHas("' shows the listed path '" + backend + "' but runs another file"));
}

TEST_F(AgentConnection, ExcludedDestinationsAreNeverReported) {
    startAgentAndBox(kNobodyListed + "[Exception]\nHostIpNum=1\nHostIp0=" + kRemote + "\n");
    EXPECT_GT(ProbeLocalPort(host_.ProbeOnce(kRemote, {"--hold", "300"}, testsupport::AsNobody())),
              0);
    ASSERT_TRUE(WaitUntil([&] { return logHas("dest IP is excluded or source IP is 0"); }, 5s))
        << host_.AgentLog();
    EXPECT_GT(ProbeLocalPort(host_.ProbeOnce("127.0.0.1", {}, testsupport::AsNobody())), 0);
    EXPECT_EQ(CountOf(boxOutput(), "RECV cmd=2 "), 0) << boxOutput();
}

TEST_F(AgentConnection, WithoutABoxRecordsAreDroppedAndNothingQueues) {
    ASSERT_TRUE(host_.StartAgent(kNobodyListed));
    EXPECT_GT(ProbeLocalPort(host_.ProbeOnce(kRemote, {"--hold", "300"}, testsupport::AsNobody())),
              0);
    ASSERT_TRUE(WaitUntil(
        [&] { return logHas("[PrepareNotifyAndSendToBOXD] socket boxd<-->kivagent is invalid."); },
        5s))
        << host_.AgentLog();
    box_ = std::make_unique<PipedProcess>();
    ASSERT_TRUE(box_->start(kKivbox, {"--no-answer"}));
    ASSERT_TRUE(box_->waitForOutput("CONNECTED", 5s));
    ASSERT_TRUE(WaitUntil([&] { return logHas("Direct add BOXD<-->KivAgent"); }, 5s));
    // A later connection is notified; the dropped one never is.
    const int port =
        ProbeLocalPort(host_.ProbeOnce(kRemote, {"--hold", "300"}, testsupport::AsNobody()));
    ASSERT_TRUE(box_->waitForOutput("RECV cmd=2 ", 5s)) << host_.AgentLog();
    EXPECT_EQ(CountOf(boxOutput(), "RECV cmd=2 "), 1) << boxOutput();
    EXPECT_NE(boxOutput().find(notification(42, port)), std::string::npos);
}

// Runs `program args...` as nobody to its end and returns its output.
std::string RunAsNobody(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> command = testsupport::AsNobody();
    command.push_back(program);
    command.insert(command.end(), args.begin(), args.end());
    PipedProcess process;
    if (!process.start(command.front(),
                       std::vector<std::string>(command.begin() + 1, command.end()))) {
        return "";
    }
    process.closeStdin();
    EXPECT_EQ(process.wait(60s), 0) << process.output() << process.errorOutput();
    return process.output();
}

TEST_F(AgentConnection, RecordsThatDoNotMatchTheKernelAreDropped) {
    startAgentAndBox(kNobodyListed);
    const std::string writer = std::string(KIV_TEST_BIN_DIR) + "/channel_writer";
    // nobody is a listed user with a bsid: each record would be notified if it were believed.
    struct Case {
        std::vector<std::string> forge;
        const char* reason;
    };
    const Case cases[] = {
        {{"user", "alice"}, "it names another account than the one that sent it"},
        {{"pid", "1"}, "it names another process"},
        {{"port", "8080"}, "its socket is bound to another address or port"},
        {{"address", "10.200.0.7"}, "its socket is bound to another address or port"},
        {{"listening"}, "its socket is listening or connected"},
        {{"connected"}, "its socket is listening or connected"},
        {{"udp"}, "it came without its TCP socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.forge.front());
        std::vector<std::string> args{"forge"};
        args.insert(args.end(), c.forge.begin(), c.forge.end());
        const std::string out = RunAsNobody(writer, args);
        const auto at = out.find("forged pid=");
        ASSERT_NE(at, std::string::npos) << out;
        const int pid = std::atoi(out.c_str() + at + 11);
        const std::string line = "[ProcessDataFromKivDriver] record of process '" +
                                 std::to_string(pid) + "' dropped: " + c.reason;
        EXPECT_TRUE(WaitUntil([&] { return logHas(line); }, 5s)) << line << "\n"
                                                                 << host_.AgentLog();
    }
    EXPECT_EQ(CountOf(boxOutput(), "RECV cmd=2 "), 0) << boxOutput();
}

TEST_F(AgentConnection, ForkedChildsConnectIsNotifiedAsItsOwn) {
    startAgentAndBox(kNobodyListed);
    const std::string out = host_.ProbeOnce(kRemote, {"--fork", "--count", "3", "--hold", "200"},
                                            testsupport::AsNobody());
    ASSERT_EQ(CountOf(out, "local_port="), 3) << out;
    EXPECT_TRUE(WaitUntil([&] { return CountOf(boxOutput(), "RECV cmd=2 ") == 3; }, 5s))
        << boxOutput() << host_.AgentLog();
    EXPECT_FALSE(logHas("dropped:")) << host_.AgentLog();
}

TEST_F(AgentConnection, ProgramStartedBeforeTheAgentIsMonitoredOnceItRuns) {
    PipedProcess early;
    ASSERT_TRUE(host_.StartProbe(early, kRemote, {"--interactive", "--hold", "200"},
                                 testsupport::AsNobody()));
    ASSERT_TRUE(early.writeStdin("\n"));
    ASSERT_TRUE(early.waitForOutput("local_port=", 5s)) << early.errorOutput();
    startAgentAndBox(kNobodyListed);
    std::this_thread::sleep_for(1200ms);  // the provider looks for the agent at most once a second
    ASSERT_TRUE(early.writeStdin("\n"));
    EXPECT_TRUE(box_->waitForOutput("RECV cmd=2 ", 5s)) << host_.AgentLog();
    early.closeStdin();
    EXPECT_EQ(early.wait(5s), 0);
}

TEST_F(AgentConnection, ProgramThatReusesItsDescriptorsKeepsItsFiles) {
    startAgentAndBox(kNobodyListed);
    testsupport::TempDir files;
    ASSERT_EQ(chmod(files.path().c_str(), 0777), 0);
    const std::string data = files.file("data");
    // First connect opens the channel; then the program closes everything and reuses the
    // numbers for its file, and connects again.
    const std::string out = host_.ProbeOnce(kRemote, {"--count", "2", "--reuse-descriptors", data},
                                            testsupport::AsNobody());
    EXPECT_NE(out.find("file_intact=yes"), std::string::npos) << out;
    EXPECT_TRUE(WaitUntil([&] { return CountOf(boxOutput(), "RECV cmd=2 ") == 2; }, 5s))
        << boxOutput();
}

TEST_F(AgentConnection, ProgramHoldingTenThousandSocketsHasEveryConnectNotified) {
    startAgentAndBox(kNobodyListed);
    const std::string out =
        host_.ProbeOnce(kRemote, {"--sockets", "10000", "--count", "200"}, testsupport::AsNobody());
    ASSERT_EQ(CountOf(out, "local_port="), 200) << out;
    EXPECT_TRUE(WaitUntil([&] { return CountOf(boxOutput(), "RECV cmd=2 ") == 200; }, 10s))
        << CountOf(boxOutput(), "RECV cmd=2 ");
}

TEST_F(AgentConnection, NoUserCanStallOrCrashAnothersProgramThroughTheChannel) {
    startAgentAndBox(kNobodyListed);
    const std::string writer = std::string(KIV_TEST_BIN_DIR) + "/channel_writer";
    // Nothing of the channel lives where another account can write: the runtime directory is
    // the agent's, and objects planted in /dev/shm under the old names are never looked at.
    const std::string run = platform::RuntimeDirectoryPath();
    EXPECT_NE(std::system(("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "
                           "/bin/sh -c 'touch " +
                           run + "/x || mv " + run + "/KivDriver_KivAgent_Use_Channel " + run +
                           "/y' 2>/dev/null")
                              .c_str()),
              0);
    for (const char* name : {"KivDriver_KivAgent_Use_File_Mapping",
                             "KivDriver_KivAgent_Use_Write_One_Allowed_At_Same_Time_Mutex",
                             "KivDriver_KivAgent_Use_Read_Data_Done"}) {
        testsupport::WriteFile(std::string("/dev/shm/") + name, "planted");
    }
    // A writer that floods the channel and never reads an answer, beside another program.
    PipedProcess flood;
    std::vector<std::string> command = testsupport::AsNobody();
    command.insert(command.end(), {writer, "flood", "3000"});
    ASSERT_TRUE(
        flood.start(command.front(), std::vector<std::string>(command.begin() + 1, command.end())));
    const std::string out = host_.ProbeOnce(kRemote, {"--count", "20"}, testsupport::AsNobody());
    ASSERT_EQ(CountOf(out, "local_port="), 20) << out;
    EXPECT_TRUE(WaitUntil([&] { return CountOf(boxOutput(), "RECV cmd=2 ") == 20; }, 10s))
        << boxOutput();
    flood.closeStdin();
    flood.wait(10s);
    // The flood's records are dropped with a few lines a second, not one line each.
    EXPECT_LE(CountOf(host_.AgentLog(), "dropped: it names another process"), 50) << flood.output();
}

TEST_F(AgentConnection, QueryIsAnsweredFromTheSocketTables) {
    startAgentAndBox(kNobodyListed + "[Backend]\nBackendNum=1\nBackend0=" + kProbe + "\n" +
                     "[Exception]\nHostIpNum=1\nHostIp0=10.200.0.9\n");
    PipedProcess nobody;
    const int nobodyPort = holdConnection(nobody, testsupport::AsNobody());
    PipedProcess service;
    const int servicePort = holdConnection(service);
    ASSERT_GT(nobodyPort, 0);
    ASSERT_GT(servicePort, 0);

    // Found, backend-service program, no owner, excluded destination (no answer at all).
    const struct {
        std::string command;
        std::string answer;
    } cases[] = {
        {query(nobodyPort, kRemote), "bsid=42 src=127.0.0.1:" + std::to_string(nobodyPort)},
        {query(servicePort, kRemote), "bsid=1 src=127.0.0.1:" + std::to_string(servicePort)},
        {query(1, kRemote), "bsid=0 src=127.0.0.1:1 "},
        {query(nobodyPort, "10.200.0.9"), ""},
    };
    const std::string tail = " dst=" + kRemote + ":" + std::to_string(host_.listenerPort());
    for (const auto& c : cases) {
        ASSERT_TRUE(box_->writeStdin(c.command));
        if (c.answer.empty()) {
            EXPECT_TRUE(
                WaitUntil([&] { return logHas("QUERY event, BUT IP is in exception"); }, 5s));
        } else {
            const std::string line = (c.answer.starts_with("bsid=0") ? "RECV cmd=16 (not found) "
                                                                     : "RECV cmd=8 (found) ") +
                                     c.answer;
            EXPECT_TRUE(WaitUntil([&] { return boxOutput().find(line) != std::string::npos; }, 5s))
                << line << "\n"
                << boxOutput();
        }
    }
    // Every other field of the query is echoed.
    EXPECT_NE(
        boxOutput().find("bsid=42 src=127.0.0.1:" + std::to_string(nobodyPort) + tail + " proto=6"),
        std::string::npos);
    // Three answers for the four queries: one more no-owner query shows the order held.
    box_->writeStdin(query(2, kRemote));
    ASSERT_TRUE(box_->waitForOutput("bsid=0 src=127.0.0.1:2 ", 5s));
    EXPECT_EQ(CountOf(boxOutput(), "RECV cmd=8 ") + CountOf(boxOutput(), "RECV cmd=16 "), 4)
        << boxOutput();
    nobody.closeStdin();
    service.closeStdin();
}

TEST_F(AgentConnection, EveryHundredthQueryIsCounted) {
    startAgentAndBox("");
    std::string queries;
    for (int i = 0; i < 101; ++i) {
        queries += query(1, kRemote);
    }
    ASSERT_TRUE(box_->writeStdin(queries));
    ASSERT_TRUE(WaitUntil([&] { return CountOf(boxOutput(), "RECV cmd=16 ") == 101; }, 20s))
        << CountOf(boxOutput(), "RECV cmd=16 ");
    EXPECT_EQ(CountOf(host_.AgentLog(), "dwRecvQueryNum:"), 1);
    EXPECT_TRUE(logHas("[SubCmdFromBOXDProcessor] dwRecvQueryNum:100"));
    EXPECT_TRUE(logHas("[SubCmdFromBOXDProcessor] dwProcessQueryNum:100"));
}

}  // namespace
