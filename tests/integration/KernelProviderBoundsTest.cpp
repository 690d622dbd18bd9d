// The kernel form's bounds and its place among the host's own firewall rules, end to end: the
// real agent in the kernel form (rules in this test's network namespace, BPF programs in its
// cgroup) and another host across a veth pair. Every held connect goes on whatever the agent
// does (stopped, its name service hung, killed), the host's own rules see the held SYN as they
// would without Kiv, and a reload of the firewall does not end monitoring.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/KernelProvider.h"
#include "tests/support/AgentStart.h"
#include "tests/support/KernelFormHost.h"
#include "tests/support/KernelFormTest.h"
#include "tests/support/MonitoredHost.h"
#include "tests/support/Pipe.h"
#include "tests/support/Sandbox.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CountOf;
using testsupport::KernelFormHost;
using testsupport::PipedProcess;
using testsupport::WaitUntil;

const std::string kKivbox = std::string(KIV_BIN_DIR) + "/kivbox";
const std::string kRemote = KernelFormHost::kRemote;
const std::string kLocal = testsupport::RemoteHost::kLocal;
const std::string kStatusFile = "/run/kiv/KivAgent.status";

// carol (uid 5001) with bsid 43, as the agent persists its user list.
const std::string kCarolListed =
    "[UserList]\nBsidNum=1\nINIUser0=carol\nBsid0=43\nWsid0=3\nINIDomain0=corp.example.com\n"
    "INIGroups0=staff\n";
constexpr uid_t kCarol = 5001;

struct ConnectResult {
    bool connected = false;
    int localPort = -1;
    int synRetransmissions = -1;
    int64_t elapsedMs = -1;  // from the connect call to its end
};

// One blocking connect to the remote listener, given up after `limit`; as `uid` when set
// (in a child that takes that uid).
ConnectResult ConnectOnce(int port, std::chrono::milliseconds limit, uid_t uid = 0) {
    const auto attempt = [&]() -> ConnectResult {
        ConnectResult result;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval wait{static_cast<time_t>(limit.count() / 1000),
                           static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, kRemote.c_str(), &address.sin_addr);
        const auto start = std::chrono::steady_clock::now();
        result.connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        result.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
        sockaddr_in local{};
        socklen_t size = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
            result.localPort = ntohs(local.sin_port);
        }
        tcp_info info{};
        socklen_t infoSize = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoSize) == 0) {
            result.synRetransmissions = static_cast<int>(info.tcpi_total_retrans);
        }
        close(fd);
        return result;
    };
    if (uid == 0) {
        return attempt();
    }
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
            _exit(1);
        }
        const ConnectResult result = attempt();
        [[maybe_unused]] const ssize_t written = write(pipeFds[1], &result, sizeof result);
        _exit(0);
    }
    close(pipeFds[1]);
    ConnectResult result;
    if (read(pipeFds[0], &result, sizeof result) != sizeof result) {
        result = {};
    }
    close(pipeFds[0]);
    waitpid(child, nullptr, 0);
    return result;
}

std::string Shell(const std::string& command) {
    return KernelFormHost::Run({"/bin/sh", "-c", command + " 2>&1"});
}

class KernelProviderBounds : public testsupport::KernelFormTest {
  protected:
    bool notified(int bsid, int sourcePort, std::chrono::milliseconds within = 5s) {
        const std::string line = "bsid=" + std::to_string(bsid) + " src=" + kLocal + ":" +
                                 std::to_string(sourcePort) + " dst=" + kRemote + ":";
        return WaitUntil(
            [&] {
                box_->pump();
                return box_->output().find(line) != std::string::npos;
            },
            within);
    }
    static std::string status() { return testsupport::ReadFile(kStatusFile); }
    // A status figure once the status thread has written it non-zero.
    static bool statusCounts(const std::string& key) {
        return WaitUntil(
            [&] {
                const std::string text = status();
                return text.find("\n" + key + "=") != std::string::npos &&
                       text.find("\n" + key + "=0\n") == std::string::npos;
            },
            5s);
    }
};

// The host's iptables backend: its default (nf_tables), or the legacy one, put in its place in
// this test's own mount namespace.
class KernelProviderRules : public KernelProviderBounds,
                            public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        if (testsupport::InSandbox() && std::string(GetParam()) == "legacy") {
            ASSERT_EQ(mount("/usr/sbin/xtables-legacy-multi", "/usr/sbin/xtables-nft-multi",
                            nullptr, MS_BIND, nullptr),
                      0);
            ASSERT_NE(Shell("iptables -V").find("legacy"), std::string::npos);
        }
        KernelProviderBounds::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, KernelProviderRules, ::testing::Values("nft", "legacy"));

TEST_F(KernelProviderBounds, AStoppedAgentHoldsNoConnectAndNotifiesItWhenItGoesOn) {
    startAgentAndBox("");
    ASSERT_TRUE(host_.SignalAgent(SIGSTOP));
    // The connect begins at once after the stop; it must not wait for the agent.
    const ConnectResult result = ConnectOnce(host_.listenerPort(), 5s);
    EXPECT_TRUE(result.connected) << "held while the agent was stopped";
    std::cout << "connect while the agent was stopped: " << result.elapsedMs << " ms\n";
    EXPECT_EQ(result.synRetransmissions, 0);
    ASSERT_TRUE(host_.SignalAgent(SIGCONT));
    // Root's flow is the system's (bsid 1), told to the box late, and counted so.
    EXPECT_TRUE(notified(1, result.localPort)) << box_->output() << host_.AgentLog();
    EXPECT_TRUE(statusCounts("FlowsLate")) << status();
    EXPECT_TRUE(statusCounts("GuardReleases")) << status();
}

TEST_F(KernelProviderBounds, AHungNameServiceHoldsNoConnect) {
    // The agent's name service does not answer for carol's uid until the gate file exists, as
    // with a directory that does not answer.
    testsupport::TempDir scratch;
    const std::string gate = scratch.file("directory-answers");
    {
        testsupport::ScopedEnvironment environment;
        environment.set("LD_PRELOAD", std::string(KIV_TEST_BIN_DIR) + "/slow_names.so");
        environment.set("KIV_SLOW_NAMES_UID", std::to_string(kCarol));
        environment.set("KIV_SLOW_NAMES_GATE", gate);
        startAgentAndBox(kCarolListed);
    }
    const ConnectResult result = ConnectOnce(host_.listenerPort(), 5s, kCarol);
    // The directory answers at last, also when the connect waited for it: nothing stays hung.
    testsupport::WriteFile(gate, "");
    EXPECT_TRUE(result.connected) << "held while the name service hung";
    std::cout << "connect while the name service hung: " << result.elapsedMs << " ms\n";
    EXPECT_EQ(result.synRetransmissions, 0);
    // Her flow is told to the box, late.
    EXPECT_TRUE(notified(43, result.localPort, 10s)) << box_->output() << host_.AgentLog();
    EXPECT_TRUE(statusCounts("FlowsLate")) << status();
    // Released by thread #3 after its wait for the name, not by the guard.
    EXPECT_NE(status().find("\nGuardReleases=0\n"), std::string::npos) << status();
}

TEST_F(KernelProviderBounds, AUidOfAUsersSubordinateRangeIsReportedAsHers) {
    // carol's rootless containers run as uids of her range in /etc/subuid and connect on the
    // host's network; such a uid has no account name of its own.
    testsupport::TempDir root;
    std::filesystem::create_directories(root.path() / "etc");
    testsupport::WriteFile((root.path() / "etc/subuid").string(), "carol:200000:65536\n");
    {
        testsupport::ScopedEnvironment environment;
        environment.set("KIV_HOST_ROOT", root.path().string());
        startAgentAndBox(kCarolListed);
    }
    const ConnectResult result = ConnectOnce(host_.listenerPort(), 5s, 200005);
    ASSERT_TRUE(result.connected);
    EXPECT_TRUE(notified(43, result.localPort)) << box_->output() << host_.AgentLog();
    // A uid in nobody's range: logged and counted.
    const ConnectResult stray = ConnectOnce(host_.listenerPort(), 5s, 300005);
    ASSERT_TRUE(stray.connected);
    EXPECT_TRUE(WaitUntil([&] { return logHas("uid '300005' has no account name"); }, 5s))
        << host_.AgentLog();
    EXPECT_TRUE(statusCounts("UnnamedUids")) << status();
}

TEST_F(KernelProviderBounds, AKillUnderLoadCostsNoConnectMoreThanOneRetransmission) {
    ASSERT_TRUE(host_.StartAgent(""));
    std::atomic<bool> stop{false};
    std::atomic<int> attempted{0};
    std::atomic<int> connected{0};
    std::atomic<int> maxRetransmissions{0};
    std::atomic<int> retransmitted{0};
    std::vector<std::thread> load;
    for (int i = 0; i < 4; ++i) {
        load.emplace_back([&] {
            while (!stop) {
                const ConnectResult result = ConnectOnce(host_.listenerPort(), 20s);
                ++attempted;
                connected += result.connected ? 1 : 0;
                retransmitted += result.synRetransmissions > 0 ? 1 : 0;
                int seen = maxRetransmissions;
                while (result.synRetransmissions > seen &&
                       !maxRetransmissions.compare_exchange_weak(seen, result.synRetransmissions)) {
                }
            }
        });
    }
    std::this_thread::sleep_for(700ms);
    for (int round = 0; round < 2; ++round) {
        host_.SignalAgent(SIGKILL);
        host_.StopAgent();
        ASSERT_TRUE(host_.StartAgent(""));
        std::this_thread::sleep_for(700ms);
    }
    stop = true;
    for (auto& thread : load) {
        thread.join();
    }
    EXPECT_GT(attempted.load(), 0);
    EXPECT_EQ(connected.load(), attempted.load());
    EXPECT_LE(maxRetransmissions.load(), 1) << "of " << attempted.load() << " connects";
    std::cout << attempted.load() << " connects across two kills, " << retransmitted.load()
              << " with a retransmitted SYN\n";
}

TEST_P(KernelProviderRules, TheHostsMarkRuleSeesTheHeldSynAndRoutesTheWholeFlow) {
    // A second link to the other host, and a route to it for packets marked 7: the host's own
    // rule marks every packet to the listener after Kiv's rules were set.
    const std::string port = std::to_string(host_.listenerPort());
    ASSERT_EQ(Shell("ip link add kivm0 type veth peer name kivm1 netns kivremote && "
                    "ip addr add 198.51.100.1/24 dev kivm0 && ip link set kivm0 up && "
                    "ip -n kivremote addr add 198.51.100.2/24 dev kivm1 && "
                    "ip -n kivremote link set kivm1 up && "
                    "ip route add " +
                    kRemote +
                    "/32 via 198.51.100.2 dev kivm0 table 107 && "
                    "ip rule add fwmark 7 lookup 107 && "
                    "iptables -w -t mangle -A OUTPUT -p tcp --dport " +
                    port +
                    " -j MARK --set-mark 7 && "
                    "ip netns exec kivremote iptables -w -A INPUT -i kivm1 -p tcp --syn && "
                    "ip netns exec kivremote iptables -w -A INPUT -i kivr1 -p tcp --syn && "
                    "echo ok"),
              "ok\n");
    startAgentAndBox("");
    for (int i = 0; i < 3; ++i) {
        const ConnectResult result = ConnectOnce(host_.listenerPort(), 5s);
        EXPECT_TRUE(result.connected);
        EXPECT_TRUE(notified(1, result.localPort)) << box_->output();
    }
    // Where the SYNs arrived: all by the marked route, none by the link of the unmarked one.
    const std::string counts = Shell(
        "ip netns exec kivremote iptables -w -L INPUT -v -x -n | "
        "awk '/kivm1/ { m = $1 } /kivr1/ { r = $1 } END { print m \" \" r }'");
    EXPECT_EQ(counts, "3 0\n") << Shell("ip netns exec kivremote iptables -w -L INPUT -v -x -n");
}

TEST_P(KernelProviderRules, ComeBackAfterAFlushOrARestoreOfTheFirewall) {
    startAgentAndBox("");
    const auto rulesThere = [] {
        return Shell("iptables -w -S -t security; iptables -w -S -t mangle")
                   .find("-j KIV_OUTPUT") != std::string::npos;
    };
    ASSERT_TRUE(rulesThere());
    // A flush of every chain and chain of its own, then a restore of a whole ruleset that knows
    // nothing of Kiv, as a reload of the host's firewall does.
    const std::vector<std::string> reloads = {
        "for t in security mangle; do iptables -w -t $t -F && iptables -w -t $t -X; done",
        "printf '*security\\n:INPUT ACCEPT [0:0]\\n:FORWARD ACCEPT [0:0]\\n:OUTPUT ACCEPT [0:0]\\n"
        "COMMIT\\n*mangle\\n:PREROUTING ACCEPT [0:0]\\n:INPUT ACCEPT [0:0]\\n:FORWARD ACCEPT "
        "[0:0]\\n:OUTPUT ACCEPT [0:0]\\n:POSTROUTING ACCEPT [0:0]\\nCOMMIT\\n' | iptables-restore "
        "-w"};
    int round = 0;
    for (const std::string& reload : reloads) {
        ++round;
        Shell(reload);
        EXPECT_TRUE(WaitUntil(rulesThere, 10s)) << reload << "\n" << host_.AgentLog();
        EXPECT_EQ(CountOf(host_.AgentLog(), "The kernel provider's rules were gone"), round);
        // Held and notified again.
        const ConnectResult result = ConnectOnce(host_.listenerPort(), 5s);
        EXPECT_TRUE(result.connected);
        EXPECT_TRUE(notified(1, result.localPort)) << reload << "\n" << box_->output();
    }
    EXPECT_TRUE(WaitUntil(
        [&] { return status().find("\nKernelRulesRestored=2\n") != std::string::npos; }, 5s))
        << status();
    EXPECT_NE(status().find("\nKernelRules=in place\n"), std::string::npos) << status();
}

// The keeper runs iptables only when the rules' generation moved: it must move with every change
// of a rule that could take ours out, and stay while the agent only uses them.
TEST_P(KernelProviderRules, TheirGenerationMovesWithEveryChangeOfARuleAndOnlyThen) {
    startAgentAndBox("");
    const uint64_t first = platform::KernelProviderRulesGeneration();
    ASSERT_NE(first, 0u);
    // Looks at the rules, the alive mark's refreshes and packets through the rules change none.
    Shell(
        "iptables -w -t security -C OUTPUT -j KIV_OUTPUT; iptables -w -t security -S; "
        "iptables -w -t security -L -v -n");
    const ConnectResult result = ConnectOnce(host_.listenerPort(), 5s);
    ASSERT_TRUE(result.connected);
    ASSERT_TRUE(notified(1, result.localPort)) << box_->output();
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(platform::KernelProviderRulesGeneration(), first);
    // A rule of the administrator's in the same table, then its removal.
    Shell("iptables -w -t security -A OUTPUT -p udp --dport 9 -j ACCEPT");
    const uint64_t added = platform::KernelProviderRulesGeneration();
    EXPECT_NE(added, first);
    Shell("iptables -w -t security -D OUTPUT -p udp --dport 9 -j ACCEPT");
    EXPECT_NE(platform::KernelProviderRulesGeneration(), added);
    // Our own rule replaced by one that differs only in its queue.
    Shell(
        "iptables -w -t security -R KIV_OUTPUT 1 -p tcp -j NFQUEUE --queue-num 4134 "
        "--queue-bypass");
    const uint64_t replaced = platform::KernelProviderRulesGeneration();
    EXPECT_NE(replaced, added);
    EXPECT_NE(replaced, first);
}

}  // namespace
