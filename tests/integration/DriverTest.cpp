// KivDriver end to end: a real program with the loader preloaded, the provider registered by the
// real registrar and the real agent reading the driver channel. Destinations in 10.200.0.0/24
// are answered by this network namespace itself (a local route, not an adapter address), so the
// provider sees them as remote while the connections really complete.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/WinsockSpi.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/Pipe.h"
#include "tests/support/Sandbox.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::InstallDir;
using testsupport::PipedProcess;
using testsupport::ScopedEnvironment;
using testsupport::WaitUntil;

const std::string kLoader = std::string(KIV_BIN_DIR) + "/libkivws2.so";
const std::string kProbe = std::string(KIV_TEST_BIN_DIR) + "/connect_probe";
constexpr const char* kRemote = "10.200.0.2";
constexpr const char* kOwnAddress = "10.201.0.1";

int Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

int CountOf(const std::string& text, const std::string& what) {
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

int LocalPort(const std::string& probeOutput) {
    const size_t at = probeOutput.find("local_port=");
    return at == std::string::npos ? -1 : std::atoi(probeOutput.c_str() + at + 11);
}

class Driver : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::InSandbox()) {
            GTEST_SKIP() << "needs root for a private network, routes and /dev/shm";
        }
        ASSERT_EQ(Shell("ip route add local 10.200.0.0/24 dev lo"), 0);
        // An adapter with an address of its own, when the host can make one.
        ownAddress_ = Shell("ip link add kivd0 type veth peer name kivd1") == 0 &&
                      Shell(std::string("ip addr add ") + kOwnAddress + "/24 dev kivd0") == 0 &&
                      Shell("ip link set kivd0 up") == 0;
        chmod(system_.path().c_str(), 0755);
        chmod(install_.root().c_str(), 0755);

        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof address;
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener_, 256), 0);
        ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);

        ScopedEnvironment environment;
        environment.set("KIV_SYSTEM_DIR", system_.path().string());
        PipedProcess registrar;
        ASSERT_TRUE(registrar.start(install_.path("KivDriverRegister"), {"i"}));
        ASSERT_EQ(registrar.wait(10s), 0) << registrar.output();
    }
    void TearDown() override {
        stopAgent();
        if (listener_ >= 0) {
            close(listener_);
        }
        Shell("ip link del kivd0");
        Shell("ip route del local 10.200.0.0/24 dev lo");
    }

    void startAgent() {
        install_.writeIni("[Logger]\nKivAgent=4\n");
        ASSERT_TRUE(agent_.start(install_.path("KivAgent")));
        ASSERT_TRUE(
            WaitUntil([&] { return agentLog().find("SERVICE STARTED") != std::string::npos; }, 5s))
            << agentLog();
    }
    void stopAgent() {
        if (agent_.pid() > 0 && agent_.signal(SIGTERM)) {
            agent_.wait(10s);
        }
    }
    std::string agentLog() const { return install_.log(); }

    // connect_probe HOST PORT args..., with the loader preloaded; `prefix` runs it (setpriv ...).
    bool startProbe(PipedProcess& probe, const std::string& host, std::vector<std::string> args,
                    std::vector<std::string> prefix = {}) {
        ScopedEnvironment environment;
        environment.set("LD_PRELOAD", kLoader);
        environment.set("KIV_SYSTEM_DIR", system_.path().string());
        const char* asan = getenv("ASAN_OPTIONS");
        environment.set("ASAN_OPTIONS",
                        std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
        std::vector<std::string> all = prefix;
        all.push_back(kProbe);
        all.push_back(host);
        all.push_back(std::to_string(port_));
        all.insert(all.end(), args.begin(), args.end());
        const std::string program = all.front();
        all.erase(all.begin());
        return probe.start(program, all);
    }
    std::string probeOnce(const std::string& host, std::vector<std::string> args = {},
                          std::vector<std::string> prefix = {}) {
        PipedProcess probe;
        if (!startProbe(probe, host, std::move(args), std::move(prefix))) {
            ADD_FAILURE() << "cannot start the probe";
            return {};
        }
        probe.closeStdin();
        const int status = probe.wait(20s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << probe.output() << probe.errorOutput();
        return probe.output();
    }

    // The agent's line for a record from `account` with these ports.
    std::string recordLine(const std::string& account, int sourcePort) const {
        return "\\" + account + " source port: '" + std::to_string(sourcePort) + "', dest port:'" +
               std::to_string(port_) + "', protocol: '6'.";
    }
    bool waitForRecord(const std::string& account, int sourcePort) {
        return WaitUntil(
            [&] { return agentLog().find(recordLine(account, sourcePort)) != std::string::npos; },
            5s);
    }

    testsupport::TempDir system_;
    InstallDir install_{{"KivAgent", "KivDriver.so", "KivDriverRegister"}};
    ChildProcess agent_;
    int listener_ = -1;
    int port_ = 0;
    bool ownAddress_ = false;
};

TEST_F(Driver, OutboundConnectIsRecordedWithItsLocalPortDestinationAndAccount) {
    startAgent();
    const std::string out = probeOnce(kRemote, {"--hold", "200"});
    const int port = LocalPort(out);
    ASSERT_GT(port, 0) << out;
    EXPECT_NE(out.find("errno=777"), std::string::npos) << "errno kept: " << out;
    ASSERT_TRUE(waitForRecord("SYSTEM", port)) << agentLog();
    EXPECT_NE(agentLog().find("event received, index = '0', msg = 'TS_CONNECT'"),
              std::string::npos);

    // A process of an ordinary account carries that account's name.
    const std::string other = probeOnce(
        kRemote, {}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    const int otherPort = LocalPort(other);
    ASSERT_GT(otherPort, 0) << other;
    EXPECT_TRUE(waitForRecord("nobody", otherPort)) << agentLog();
}

TEST_F(Driver, ConcurrentConnectsOfOneProcessGetDistinctIndexes) {
    startAgent();
    const std::string out = probeOnce(kRemote, {"--threads", "8"});
    ASSERT_EQ(CountOf(out, "local_port="), 8) << out;
    ASSERT_TRUE(WaitUntil([&] { return CountOf(agentLog(), "msg = 'TS_CONNECT'") == 8; }, 10s))
        << agentLog();
    for (int index = 0; index < 8; ++index) {
        EXPECT_EQ(CountOf(agentLog(), "index = '" + std::to_string(index) + "', msg"), 1) << index;
    }
}

TEST_F(Driver, LocalDatagramAndWhiteListedConnectsProduceNoRecord) {
    startAgent();
    EXPECT_GT(LocalPort(probeOnce("127.0.0.1")), 0);
    if (ownAddress_) {
        EXPECT_GT(LocalPort(probeOnce(kOwnAddress)), 0);
    }
    EXPECT_GT(LocalPort(probeOnce(kRemote, {"--udp"})), 0);

    // The white list names the probe in other letter case.
    std::string upper = kProbe;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    testsupport::WriteFile(system_.file("SysProc.ini"),
                           "[Process]\nProcessNum=2\nProcess0=\nProcess1=" + upper + "\n");
    EXPECT_GT(LocalPort(probeOnce(kRemote)), 0);
    std::remove(system_.file("SysProc.ini").c_str());

    // Records are read in order: once this one is in, none of the others can follow.
    const int marker = LocalPort(probeOnce(kRemote, {"--hold", "200"}));
    ASSERT_TRUE(waitForRecord("SYSTEM", marker)) << agentLog();
    EXPECT_EQ(CountOf(agentLog(), "event received"), 1) << agentLog();
}

TEST_F(Driver, ConnectsSucceedWithoutAnAgentAndAfterItStops) {
    // No agent at all: the provider has no channel and passes every connect on.
    EXPECT_GT(LocalPort(probeOnce(kRemote)), 0);

    startAgent();
    PipedProcess probe;
    ASSERT_TRUE(startProbe(probe, kRemote, {"--interactive"}));
    ASSERT_TRUE(probe.writeStdin("\n"));
    ASSERT_TRUE(probe.waitForOutput("local_port=", 5s)) << probe.errorOutput();
    const int first = LocalPort(probe.output());
    ASSERT_TRUE(waitForRecord("SYSTEM", first)) << agentLog();

    // The agent goes away while the program runs: its connects wait out the channel and go on.
    stopAgent();
    ASSERT_TRUE(probe.writeStdin("\n\n"));
    probe.closeStdin();
    const int status = probe.wait(10s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << probe.output();
    EXPECT_EQ(CountOf(probe.output(), "local_port="), 3) << probe.output();
}

TEST_F(Driver, StartUpForTheLayeredEntryItselfFails) {
    void* library = dlopen(install_.path("KivDriver.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto startup =
        reinterpret_cast<platform::LPWSPSTARTUP>(dlsym(library, platform::kWSPStartupName));
    ASSERT_NE(startup, nullptr);
    EXPECT_EQ(dlsym(library, "DllMain"), nullptr) << "only the start-up is exported";
    for (int chainLength : {platform::LAYERED_PROTOCOL, platform::BASE_PROTOCOL}) {
        platform::WSAPROTOCOL_INFOW info{};
        info.ProtocolChain.ChainLen = chainLength;
        platform::WSPDATA data{};
        platform::WSPPROC_TABLE table{};
        EXPECT_EQ(startup(platform::kWinsockVersion22, &data, &info, {}, &table),
                  platform::WSAEPROVIDERFAILEDINIT);
        EXPECT_EQ(table.lpWSPConnect, nullptr);
    }
}

}  // namespace
