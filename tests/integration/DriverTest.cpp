// KivDriver end to end: a real program with the loader preloaded, the provider registered by the
// real registrar and the real agent reading the driver channel (see MonitoredHost.h).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/WinsockSpi.h"
#include "tests/support/MonitoredHost.h"
#include "tests/support/Sandbox.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CountOf;
using testsupport::MonitoredHost;
using testsupport::PipedProcess;
using testsupport::ProbeLocalPort;
using testsupport::WaitUntil;

constexpr const char* kRemote = MonitoredHost::kRemote;
constexpr const char* kOwnAddress = "10.201.0.1";

int Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

class Driver : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::InSandbox()) {
            GTEST_SKIP() << "needs root for a private network, routes and /dev/shm";
        }
        ASSERT_TRUE(host_.SetUp());
        // An adapter with an address of its own, when the host can make one.
        ownAddress_ = Shell("ip link add kivd0 type veth peer name kivd1") == 0 &&
                      Shell(std::string("ip addr add ") + kOwnAddress + "/24 dev kivd0") == 0 &&
                      Shell("ip link set kivd0 up") == 0;
    }
    void TearDown() override { Shell("ip link del kivd0"); }

    // The agent's line for a record from `account` with these ports.
    std::string recordLine(const std::string& account, int sourcePort) const {
        return "\\" + account + " source port: '" + std::to_string(sourcePort) + "', dest port:'" +
               std::to_string(host_.listenerPort()) + "', protocol: '6'.";
    }
    bool waitForRecord(const std::string& account, int sourcePort) const {
        return WaitUntil(
            [&] {
                return host_.AgentLog().find(recordLine(account, sourcePort)) != std::string::npos;
            },
            5s);
    }

    MonitoredHost host_;
    bool ownAddress_ = false;
};

TEST_F(Driver, OutboundConnectIsRecordedWithItsLocalPortDestinationAndAccount) {
    ASSERT_TRUE(host_.StartAgent());
    const std::string out = host_.ProbeOnce(kRemote, {"--hold", "200"});
    const int port = ProbeLocalPort(out);
    ASSERT_GT(port, 0) << out;
    EXPECT_NE(out.find("errno=777"), std::string::npos) << "errno kept: " << out;
    ASSERT_TRUE(waitForRecord("SYSTEM", port)) << host_.AgentLog();
    EXPECT_NE(host_.AgentLog().find("event received, index = '0', msg = 'TS_CONNECT'"),
              std::string::npos);

    // A process of an ordinary account carries that account's name.
    const std::string other = host_.ProbeOnce(kRemote, {"--hold", "200"}, testsupport::AsNobody());
    const int otherPort = ProbeLocalPort(other);
    ASSERT_GT(otherPort, 0) << other;
    EXPECT_TRUE(waitForRecord("nobody", otherPort)) << host_.AgentLog();
}

// The provider binds before it asks the name: a socket the program bound itself refuses that bind
// and is recorded with the port it has.
TEST_F(Driver, SocketTheProgramBoundIsRecordedWithItsOwnPort) {
    ASSERT_TRUE(host_.StartAgent());
    const std::string out = host_.ProbeOnce(kRemote, {"--hold", "200", "--bind", "0.0.0.0"});
    const int port = ProbeLocalPort(out);
    ASSERT_GT(port, 0) << out;
    EXPECT_NE(out.find("errno=777"), std::string::npos) << "errno kept: " << out;
    EXPECT_TRUE(waitForRecord("SYSTEM", port)) << host_.AgentLog();
}

TEST_F(Driver, ConcurrentConnectsOfOneProcessGetDistinctIndexes) {
    ASSERT_TRUE(host_.StartAgent());
    const std::string out = host_.ProbeOnce(kRemote, {"--threads", "8"});
    ASSERT_EQ(CountOf(out, "local_port="), 8) << out;
    // The channel is lossy: on a busy host a writer may give up on the mutex after 250 ms and
    // its record is never read. Every record that is read carries an index of its own.
    ASSERT_TRUE(
        WaitUntil([&] { return CountOf(host_.AgentLog(), "msg = 'TS_CONNECT'") >= 1; }, 10s))
        << host_.AgentLog();
    host_.StopAgent();
    const std::string log = host_.AgentLog();
    int read = 0;
    for (int index = 0; index < 8; ++index) {
        const int count = CountOf(log, "index = '" + std::to_string(index) + "', msg");
        EXPECT_LE(count, 1) << index;
        read += count;
    }
    EXPECT_EQ(read, CountOf(log, "msg = 'TS_CONNECT'")) << "an index outside 0..7";
}

TEST_F(Driver, LocalDatagramRawAndWhiteListedConnectsProduceNoRecord) {
    ASSERT_TRUE(host_.StartAgent());
    EXPECT_GT(ProbeLocalPort(host_.ProbeOnce("127.0.0.1")), 0);
    if (ownAddress_) {
        EXPECT_GT(ProbeLocalPort(host_.ProbeOnce(kOwnAddress)), 0);
    }
    // The same through dual-stack sockets: the IPv4 address they map is what is local.
    if (testsupport::HostHasIpv6()) {
        EXPECT_GT(ProbeLocalPort(host_.ProbeOnce("::ffff:127.0.0.1")), 0);
        if (ownAddress_) {
            EXPECT_GT(ProbeLocalPort(host_.ProbeOnce(std::string("::ffff:") + kOwnAddress)), 0);
        }
    }
    EXPECT_GT(ProbeLocalPort(host_.ProbeOnce(kRemote, {"--udp"})), 0);
    // A raw socket of protocol TCP takes the raw chain, whose connects are not looked at.
    EXPECT_GT(ProbeLocalPort(host_.ProbeOnce(kRemote, {"--raw-tcp"})), 0);

    // The white list names the probe in other letter case.
    std::string upper = std::string(KIV_TEST_BIN_DIR) + "/connect_probe";
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const std::string whiteList = host_.systemDir().file("SysProc.ini");
    testsupport::WriteFile(whiteList,
                           "[Process]\nProcessNum=2\nProcess0=\nProcess1=" + upper + "\n");
    EXPECT_GT(ProbeLocalPort(host_.ProbeOnce(kRemote)), 0);
    std::remove(whiteList.c_str());

    // Records are read in order: once this one is in, none of the others can follow.
    const int marker = ProbeLocalPort(host_.ProbeOnce(kRemote, {"--hold", "200"}));
    ASSERT_TRUE(waitForRecord("SYSTEM", marker)) << host_.AgentLog();
    EXPECT_EQ(CountOf(host_.AgentLog(), "event received"), 1) << host_.AgentLog();
}

TEST_F(Driver, ConnectsSucceedWithoutAnAgentAndAfterItStops) {
    // No agent at all: the provider has no channel and passes every connect on.
    EXPECT_GT(ProbeLocalPort(host_.ProbeOnce(kRemote)), 0);

    ASSERT_TRUE(host_.StartAgent());
    PipedProcess probe;
    ASSERT_TRUE(host_.StartProbe(probe, kRemote, {"--interactive"}));
    ASSERT_TRUE(probe.writeStdin("\n"));
    ASSERT_TRUE(probe.waitForOutput("local_port=", 5s)) << probe.errorOutput();
    ASSERT_TRUE(waitForRecord("SYSTEM", ProbeLocalPort(probe.output()))) << host_.AgentLog();

    // The agent goes away while the program runs: its connects go on without waiting (a stopped
    // agent leaves no channel behind to wait on; 20 connects used to take 5 s).
    host_.StopAgent();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(probe.writeStdin(std::string(20, '\n')));
    probe.closeStdin();
    const int status = probe.wait(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << probe.output();
    EXPECT_EQ(CountOf(probe.output(), "local_port="), 21) << probe.output();
}

// The SIGSEGV handler of this process is the provider's: attach hooks the fault signals the
// program left alone.
bool SegvHooked() {
    struct sigaction current {};
    return sigaction(SIGSEGV, nullptr, &current) == 0 &&
           ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL);
}

TEST_F(Driver, LoadingAttachesNothingAndTheLayeredEntryItselfDoesNotStart) {
    ASSERT_FALSE(SegvHooked());
    void* library = dlopen(host_.install().path("KivDriver.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // Loading attaches nothing (the entry point runs under the loader's lock): attach waits for
    // the first start-up.
    EXPECT_FALSE(SegvHooked());
    auto startup =
        reinterpret_cast<platform::LPWSPSTARTUP>(dlsym(library, platform::kWSPStartupName));
    ASSERT_NE(startup, nullptr);
    EXPECT_EQ(dlsym(library, "DllMain"), nullptr) << "only the start-up is exported";
    EXPECT_EQ(dlsym(library, "LibraryMain"), nullptr) << "only the start-up is exported";
    for (int chainLength : {platform::LAYERED_PROTOCOL, platform::BASE_PROTOCOL}) {
        platform::WSAPROTOCOL_INFOW info{};
        info.ProtocolChain.ChainLen = chainLength;
        platform::WSPDATA data{};
        platform::WSPPROC_TABLE table{};
        EXPECT_EQ(startup(platform::kWinsockVersion22, &data, &info, {}, &table),
                  platform::WSAEPROVIDERFAILEDINIT);
        EXPECT_EQ(table.lpWSPConnect, nullptr);
    }
    EXPECT_TRUE(SegvHooked()) << "the first start-up attaches";
}

}  // namespace
