// The kernel form of the provider end to end: the registrar sets the rules in this test's own
// network namespace, the real agent binds the queue and names each flow's process through its
// BPF programs (in the test's own cgroup), and kivbox is the box. Programs that never call the
// C library's connect are seen too, with their own account and process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/AgentStart.h"
#include "tests/support/DomainMember.h"
#include "tests/support/KernelFormHost.h"
#include "tests/support/KernelFormTest.h"
#include "tests/support/LoginSessionProcess.h"
#include "tests/support/MonitoredHost.h"
#include "tests/support/Sandbox.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CountOf;
using testsupport::KernelFormHost;
using testsupport::PipedProcess;
using testsupport::ProbeLocalPort;
using testsupport::WaitUntil;

const std::string kKivbox = std::string(KIV_BIN_DIR) + "/kivbox";
const std::string kProbe = std::string(KIV_TEST_BIN_DIR) + "/flow_probe";
const std::string kStaticProbe = std::string(KIV_TEST_BIN_DIR) + "/flow_probe_static";
const std::string kRemote = KernelFormHost::kRemote;
const std::string kLocal = testsupport::RemoteHost::kLocal;

// `nobody` (uid 65534) with bsid 42, as the agent persists its user list.
const std::string kNobodyListed =
    "[UserList]\nBsidNum=1\nINIUser0=nobody\nBsid0=42\nWsid0=3\nINIDomain0=corp.example.com\n"
    "INIGroups0=staff\n";

class KernelProvider : public testsupport::KernelFormTest {
  protected:
    std::string notification(int bsid, int sourcePort, const std::string& dest = kRemote) const {
        return "bsid=" + std::to_string(bsid) + " src=" + kLocal + ":" +
               std::to_string(sourcePort) + " dst=" + dest + ":" +
               std::to_string(host_.listenerPort()) + " proto=6";
    }
    bool notified(int bsid, int sourcePort) {
        return WaitUntil(
            [&] { return boxOutput().find(notification(bsid, sourcePort)) != std::string::npos; },
            5s);
    }
    // Runs a flow probe as nobody; its local port (-1 when it did not connect).
    int connectAsNobody(const std::string& program, const std::string& mode,
                        const std::string& dest = kRemote) {
        const std::string out = KernelFormHost::Run(
            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program, mode,
             dest, std::to_string(host_.listenerPort())});
        EXPECT_NE(out.find("connected=1"), std::string::npos) << mode << ": " << out;
        return out.find("connected=1") == std::string::npos ? -1 : ProbeLocalPort(out);
    }
};

TEST_F(KernelProvider, EveryKindOfConnectIsNotifiedWithItsAccount) {
    startAgentAndBox(kNobodyListed);
    struct Case {
        const std::string& program;
        const char* mode;
    };
    const Case cases[] = {{kProbe, "libc"},  {kProbe, "syscall"},    {kProbe, "fastopen"},
                          {kProbe, "uring"}, {kStaticProbe, "libc"}, {kStaticProbe, "syscall"}};
    for (const Case& c : cases) {
        const int port = connectAsNobody(c.program, c.mode);
        ASSERT_GT(port, 0) << c.mode;
        EXPECT_TRUE(notified(42, port)) << c.program << " " << c.mode << "\n"
                                        << boxOutput() << host_.AgentLog();
    }
    // Scripting languages' own socket code, and bash's /dev/tcp.
    const std::vector<std::vector<std::string>> clients = {
        {"/usr/bin/python3", "-c",
         "import socket,sys; s=socket.create_connection((sys.argv[1],int(sys.argv[2]))); "
         "print('local_port=%d' % s.getsockname()[1])",
         kRemote, std::to_string(host_.listenerPort())},
        {"/usr/bin/perl", "-MIO::Socket::INET", "-e",
         "$s=IO::Socket::INET->new(PeerAddr=>$ARGV[0],PeerPort=>$ARGV[1]) or die; "
         "print 'local_port=' . $s->sockport . \"\\n\"",
         kRemote, std::to_string(host_.listenerPort())},
        {"/bin/bash", "-c",
         "exec 3<>/dev/tcp/$0/$1 && i=$(readlink /proc/$$/fd/3 | tr -dc 0-9) && "
         "p=$(awk -v i=$i '$10 == i { split($2, a, \":\"); print a[2] }' /proc/net/tcp) && "
         "echo local_port=$((16#$p))",
         kRemote, std::to_string(host_.listenerPort())}};
    for (const auto& client : clients) {
        std::vector<std::string> command{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups"};
        command.insert(command.end(), client.begin(), client.end());
        const std::string out = KernelFormHost::Run(command);
        const int port = ProbeLocalPort(out);
        ASSERT_GT(port, 0) << client.front() << ": " << out;
        EXPECT_TRUE(notified(42, port)) << client.front() << "\n" << boxOutput();
    }
    EXPECT_EQ(CountOf(boxOutput(), "RECV cmd=2 "), 9) << boxOutput();
}

TEST_F(KernelProvider, EachKindOfConnectNamesItsProcess) {
    // Only the process tells these programs from any other program of root: the backend-service
    // list names them, so a connect is notified with bsid 1 only when its process is known.
    startAgentAndBox("[Backend]\nBackendNum=2\nBackend0=" + kStaticProbe + "\nBackend1=" + kProbe +
                     "\n");
    struct Case {
        const std::string& program;
        const char* mode;
    };
    const Case cases[] = {{kProbe, "libc"},  {kProbe, "syscall"},       {kProbe, "fastopen"},
                          {kProbe, "uring"}, {kStaticProbe, "syscall"}, {kProbe, "mapped"}};
    for (const Case& c : cases) {
        const std::string out =
            KernelFormHost::Run({c.program, c.mode, kRemote, std::to_string(host_.listenerPort())});
        const int port = ProbeLocalPort(out);
        ASSERT_GT(port, 0) << c.mode << ": " << out;
        EXPECT_TRUE(notified(1, port)) << c.program << " " << c.mode << "\n"
                                       << boxOutput() << host_.AgentLog();
    }
    // The status file counts them as held, none without its process.
    const auto status = [] { return testsupport::ReadFile("/run/kiv/KivAgent.status"); };
    EXPECT_TRUE(
        WaitUntil([&] { return status().find("\nFlowsHeld=6\n") != std::string::npos; }, 5s))
        << status();
    EXPECT_NE(status().find("\nProvider=kernel\n"), std::string::npos) << status();
    EXPECT_NE(status().find("\nFlowsWithoutProcess=0\n"), std::string::npos) << status();
}

TEST_F(KernelProvider, ProgramsOfTheWhiteListAreLeftAlone) {
    testsupport::WriteFile(host_.systemDir().file("SysProc.ini"),
                           "[Process]\nProcessNum=1\nProcess0=" + kStaticProbe + "\n");
    startAgentAndBox(kNobodyListed);
    EXPECT_GT(connectAsNobody(kStaticProbe, "syscall"), 0);
    const int port = connectAsNobody(kProbe, "syscall");
    ASSERT_GT(port, 0);
    ASSERT_TRUE(notified(42, port)) << boxOutput();
    EXPECT_EQ(CountOf(boxOutput(), "RECV cmd=2 "), 1) << boxOutput();
    EXPECT_EQ(CountOf(host_.AgentLog(), "msg = 'TS_CONNECT'"), 1) << host_.AgentLog();
}

TEST_F(KernelProvider, AProgramBoundOverAListedPathIsNotTheListedProgram) {
    // Copies of the probe, listed in the white list and in the backend-service list; nobody has
    // no bsid, so only the backend-service list gives her flows bsid 1.
    testsupport::TempDir listed;
    std::filesystem::permissions(listed.path(), std::filesystem::perms(0755));
    const std::string white = listed.file("white-listed");
    const std::string backend = listed.file("backend-service");
    for (const std::string& copy : {white, backend}) {
        std::filesystem::copy_file(kProbe, copy);
        std::filesystem::permissions(copy, std::filesystem::perms(0755));
    }
    testsupport::WriteFile(host_.systemDir().file("SysProc.ini"),
                           "[Process]\nProcessNum=1\nProcess0=" + white + "\n");
    startAgentAndBox("[Backend]\nProcessNum=1\nPath0=" + backend + "\n");
    const auto connect = [&](const std::vector<std::string>& runner) {
        std::vector<std::string> command = runner;
        command.insert(command.end(),
                       {kStaticProbe, "syscall", kRemote, std::to_string(host_.listenerPort())});
        const std::string out = KernelFormHost::Run(command);
        EXPECT_NE(out.find("connected=1"), std::string::npos) << out;
        return ProbeLocalPort(out);
    };
    const auto processed = [&](int port) {
        return logHas("source port: '" + std::to_string(port) + "'");
    };
    // Her own program bound over each listed path: her flows are hers, and the log says why.
    const int boundWhite = connect(testsupport::AsNobodyBindingOver(white));
    const int boundBackend = connect(testsupport::AsNobodyBindingOver(backend));
    // The listed programs themselves, in the same order.
    const int genuineWhite = connect(testsupport::AsNobodyRunning(white));
    const int genuineBackend = connect(testsupport::AsNobodyRunning(backend));
    ASSERT_TRUE(boundWhite > 0 && boundBackend > 0 && genuineWhite > 0 && genuineBackend > 0);
    // Flows are processed in the order they came: the last one's notification comes after all.
    ASSERT_TRUE(notified(1, genuineBackend)) << boxOutput() << host_.AgentLog();
    EXPECT_TRUE(processed(boundWhite)) << host_.AgentLog();
    EXPECT_TRUE(processed(boundBackend)) << host_.AgentLog();
    EXPECT_FALSE(processed(genuineWhite)) << host_.AgentLog();
    EXPECT_EQ(boxOutput().find(notification(1, boundBackend)), std::string::npos) << boxOutput();
    EXPECT_EQ(CountOf(boxOutput(), "RECV cmd=2 "), 1) << boxOutput();
    for (const char* name : {"KernelWhiteList", "IsBackendServiceApp"}) {
        EXPECT_EQ(CountOf(host_.AgentLog(), std::string("WARNING: [") + name + "] PID '"), 1)
            << name << "\n"
            << host_.AgentLog();
    }
    EXPECT_TRUE(logHas("' shows the listed path '" + white + "' but runs another file"));
    EXPECT_TRUE(logHas("' shows the listed path '" + backend + "' but runs another file"));
}

TEST_F(KernelProvider, ExemptAndLocalDestinationsPassWithoutANotification) {
    startAgentAndBox(kNobodyListed + "[Exception]\nHostIpNum=1\nHostIp0=" + kRemote + "\n");
    EXPECT_GT(connectAsNobody(kProbe, "syscall"), 0);
    ASSERT_TRUE(WaitUntil([&] { return logHas("dest IP is excluded or source IP is 0"); }, 5s))
        << host_.AgentLog();
    // A local destination is never held: nothing listens there, the connect is refused at once
    // and no record is made.
    const std::string local =
        KernelFormHost::Run({kProbe, "syscall", kLocal, std::to_string(host_.listenerPort())});
    EXPECT_NE(local.find("connected=0"), std::string::npos) << local;
    EXPECT_EQ(CountOf(host_.AgentLog(), "msg = 'TS_CONNECT'"), 1) << host_.AgentLog();
    EXPECT_EQ(CountOf(boxOutput(), "RECV cmd=2 "), 0) << boxOutput();
}

// Connects that the kernel form never holds, each on a socket of its own, to ports 10000 to
// 29999 in turn (nothing listens there, and no source port is chosen there; so the flows differ
// beyond what the kernel's choice of source ports alone would give), all refused but UDP. Every one
// over loopback: one in four from 127.0.0.1 to 127.0.0.1, the others from 127.0.0.1 to this host's
// own address (a source that is not the destination: an entry that ends when the connect is
// refused); and every eighth time one of: TCP to this host's own address, to loopback by an
// IPv4-mapped address and to IPv6 loopback, UDP to the other host and to a mapped address. How many
// TCP connects were refused.
int LocalConnects(int loopbackCount) {
    struct Kind {
        int family;
        int type;
        const char* from;  // the address bound first, or none
        const char* to;
    };
    static const Kind kLoopback[] = {{AF_INET, SOCK_STREAM, nullptr, "127.0.0.1"},
                                     {AF_INET, SOCK_STREAM, "127.0.0.1", kLocal.c_str()}};
    static const Kind kOthers[] = {{AF_INET, SOCK_STREAM, nullptr, kLocal.c_str()},
                                   {AF_INET6, SOCK_STREAM, nullptr, "::ffff:127.0.0.1"},
                                   {AF_INET6, SOCK_STREAM, nullptr, "::1"},
                                   {AF_INET, SOCK_DGRAM, nullptr, kRemote.c_str()},
                                   {AF_INET6, SOCK_DGRAM, nullptr, "::ffff:192.0.2.2"}};
    const auto address = [](const Kind& kind, const char* text, uint16_t port,
                            sockaddr_storage& storage) -> socklen_t {
        storage = {};
        if (kind.family == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(storage);
            in.sin_family = AF_INET;
            in.sin_port = htons(port);
            inet_pton(AF_INET, text, &in.sin_addr);
            return sizeof in;
        }
        auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        inet_pton(AF_INET6, text, &in6.sin6_addr);
        return sizeof in6;
    };
    int refused = 0;
    for (int i = 0; i < loopbackCount; ++i) {
        for (int k = 0; k < (i % 8 == 0 ? 2 : 1); ++k) {
            const Kind& kind =
                k == 0 ? kLoopback[i % 4 == 0 ? 0 : 1] : kOthers[(i / 8) % std::size(kOthers)];
            const int fd = socket(kind.family, kind.type | SOCK_CLOEXEC, 0);
            sockaddr_storage storage;
            if (kind.from != nullptr) {
                const socklen_t length = address(kind, kind.from, 0, storage);
                bind(fd, reinterpret_cast<sockaddr*>(&storage), length);
            }
            const socklen_t length =
                address(kind, kind.to, static_cast<uint16_t>(10000 + i % 20000), storage);
            refused += connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 &&
                       errno == ECONNREFUSED;
            close(fd);
        }
    }
    return refused;
}

// Runs LocalConnects on every processor this process may use, `loopbackCount` in all; how many
// TCP connects were refused.
int LocalConnectsOnEveryProcessor(int loopbackCount) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE && processors.size() < 8; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            processors.push_back(cpu);
        }
    }
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (const int cpu : processors) {
        threads.emplace_back([&, cpu] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
            refused += LocalConnects(loopbackCount / static_cast<int>(processors.size()));
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return refused;
}

TEST_F(KernelProvider, AFloodOfLocalConnectsTakesNoHeldFlowItsProcess) {
    // A program on the white list: every held flow's process is then asked of the kernel.
    testsupport::WriteFile(host_.systemDir().file("SysProc.ini"),
                           "[Process]\nProcessNum=1\nProcess0=" + kStaticProbe + "\n");
    ASSERT_TRUE(host_.StartAgent(kNobodyListed));
    ASSERT_TRUE(logHas("Kernel provider serves")) << host_.AgentLog();
    // Each round: real flows' SYNs wait in the queue (the agent and its flow guard stopped,
    // within the alive mark's 10 s) while 25,000 loopback connects and others that are never held
    // run on every processor; then the agent takes them. 100,000 loopback connects in all.
    constexpr int kRounds = 4;
    constexpr int kFlows = 16;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(host_.SignalAgentAndChildren(SIGSTOP));
        std::vector<int> flows;
        for (int i = 0; i < kFlows; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(host_.listenerPort()));
            inet_pton(AF_INET, kRemote.c_str(), &address.sin_addr);
            EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            EXPECT_EQ(errno, EINPROGRESS);
            flows.push_back(fd);
        }
        EXPECT_GE(LocalConnectsOnEveryProcessor(25000), 25000);
        host_.SignalAgentAndChildren(SIGCONT);
        for (const int fd : flows) {
            pollfd ready{fd, POLLOUT, 0};
            int error = -1;
            socklen_t length = sizeof error;
            EXPECT_EQ(poll(&ready, 1, 10000), 1);
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            EXPECT_EQ(error, 0) << "round " << round;
            close(fd);
        }
    }
    const auto status = [] { return testsupport::ReadFile("/run/kiv/KivAgent.status"); };
    EXPECT_TRUE(WaitUntil(
        [&] {
            return status().find("\nFlowsHeld=" + std::to_string(kRounds * kFlows) + "\n") !=
                   std::string::npos;
        },
        5s))
        << status();
    EXPECT_NE(status().find("\nFlowsWithoutProcess=0\n"), std::string::npos) << status();
}

// Connects `count` times from one program; how many connected.
int ConnectMany(int port, int count) {
    int connected = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, kRemote.c_str(), &address.sin_addr);
        connected += connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
    }
    return connected;
}

TEST_F(KernelProvider, NoConnectFailsWhetherTheAgentIsAbsentKilledOrRestarted) {
    // Rules set, no agent: the queue's bypass lets every SYN pass at once.
    EXPECT_EQ(ConnectMany(host_.listenerPort(), 50), 50);

    ASSERT_TRUE(host_.StartAgent(kNobodyListed));
    // Two programs' worth of connects go on while the agent is killed and started again.
    std::atomic<bool> stop{false};
    std::atomic<int> attempted{0};
    std::atomic<int> connected{0};
    std::vector<std::thread> load;
    for (int i = 0; i < 2; ++i) {
        load.emplace_back([&] {
            while (!stop) {
                ++attempted;
                connected += ConnectMany(host_.listenerPort(), 1);
            }
        });
    }
    std::this_thread::sleep_for(500ms);
    const int beforeKill = attempted;
    host_.SignalAgent(SIGKILL);
    host_.StopAgent();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(host_.StartAgent(kNobodyListed));
    std::this_thread::sleep_for(1500ms);
    stop = true;
    for (auto& thread : load) {
        thread.join();
    }
    EXPECT_GT(beforeKill, 0);
    EXPECT_GT(attempted.load(), beforeKill);
    EXPECT_EQ(connected.load(), attempted.load());
}

TEST_F(KernelProvider, AServingAgentKeepsHoldingAndAHungOneHoldsNothingForLong) {
    ASSERT_TRUE(host_.StartAgent(kNobodyListed));
    // Past the alive mark's 10 s: a serving agent keeps it fresh, so flows are still held.
    std::this_thread::sleep_for(11s);
    EXPECT_EQ(ConnectMany(host_.listenerPort(), 1), 1);
    EXPECT_TRUE(WaitUntil([&] { return logHas("msg = 'TS_CONNECT'"); }, 5s)) << host_.AgentLog();

    ASSERT_TRUE(host_.SignalAgent(SIGSTOP));
    // The mark goes stale within 10 s of the last refresh; from then on SYNs pass.
    std::this_thread::sleep_for(11s);
    EXPECT_EQ(ConnectMany(host_.listenerPort(), 20), 20);
    host_.SignalAgent(SIGCONT);
    EXPECT_EQ(CountOf(host_.AgentLog(), "msg = 'TS_CONNECT'"), 1) << host_.AgentLog();
}

TEST_F(KernelProvider, ABoxThatStopsReadingHoldsUpNoConnect) {
    // Small TCP buffers in this test's network namespace, so the stalled box fills them within
    // the run (the defaults take megabytes first).
    testsupport::WriteFile("/proc/sys/net/ipv4/tcp_wmem", "4096 4096 16384\n");
    testsupport::WriteFile("/proc/sys/net/ipv4/tcp_rmem", "4096 4096 16384\n");
    ASSERT_TRUE(host_.StartAgent(kNobodyListed));
    // The box connects and never reads.
    const int box = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(4132);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(connect(box, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(WaitUntil([&] { return logHas("Direct add BOXD<-->KivAgent"); }, 5s));
    // Root's flows are the system's (bsid 1): each one's notification goes to the stalled box.
    EXPECT_EQ(ConnectMany(host_.listenerPort(), 3000), 3000);
    // The box's stall was in play: notifications went unsent (its buffers full, then the send
    // time limit) while every flow was released.
    const auto status = [] { return testsupport::ReadFile("/run/kiv/KivAgent.status"); };
    EXPECT_TRUE(WaitUntil(
        [&] {
            return status().find("RecordsDropped.QueueFull=0\n") == std::string::npos ||
                   status().find("RecordsDropped.SendFailed=0\n") == std::string::npos;
        },
        10s))
        << status();
    close(box);
}

TEST_F(KernelProvider, RegistrarListsAndRemovesTheKernelForm) {
    const std::string listed = host_.Registrar({"q"});
    EXPECT_NE(listed.find(" Protocol: ZQ LSP kernel form [TCP/IP] "), std::string::npos) << listed;
    EXPECT_NE(listed.find("Rules: in place"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("ZQ LSP over"), std::string::npos) << "no catalog entries: " << listed;
    // Installing the library form takes the kernel form out, and the other way round.
    EXPECT_NE(host_.Registrar({"i"}).find("Install successully"), std::string::npos);
    std::string now = host_.Registrar({"q"});
    EXPECT_EQ(now.find("kernel form"), std::string::npos) << now;
    EXPECT_NE(now.find("ZQ LSP over"), std::string::npos) << now;
    EXPECT_NE(host_.Registrar({"i", "kernel"}).find("Install successully"), std::string::npos);
    now = host_.Registrar({"q"});
    EXPECT_EQ(now.find("ZQ LSP over"), std::string::npos) << now;
    EXPECT_NE(host_.Registrar({"u"}).find("Uninstall successully"), std::string::npos);
    EXPECT_EQ(host_.Registrar({"q"}).find("ZQ LSP"), std::string::npos);
    const std::string rules = KernelFormHost::Run({"/usr/sbin/iptables", "-t", "mangle", "-S"});
    EXPECT_EQ(rules.find("KIV_OUTPUT"), std::string::npos) << rules;
}

}  // namespace

namespace {

// A user the box does not know yet, in a login session of her own: her first flow registers
// her (logon event 128) and her next one is notified with the bsid the box gave.
class KernelProviderRegistration : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::InSandbox() || !testsupport::LoginSessionsAvailable() ||
            !testsupport::NssWrapperAvailable()) {
            GTEST_SKIP() << "needs root, kernel audit sessions and nss_wrapper";
        }
        if (const std::string why = KernelFormHost::Unsupported(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        domain_ = std::make_unique<testsupport::DomainMember>();
        host_ = std::make_unique<KernelFormHost>();
        ASSERT_TRUE(host_->SetUp());
        ASSERT_TRUE(host_->StartAgent());
        ASSERT_TRUE(box_.start(kKivbox, {"--bsid", "9001", "--quiet-raw"}));
        ASSERT_TRUE(box_.waitForOutput("CONNECTED", 5s)) << box_.errorOutput();
    }
    void TearDown() override { host_.reset(); }

    // Connects once as alice with the raw system call; the local port.
    int ConnectAsAlice() {
        std::vector<std::string> command = domain_->AsAlice();
        // Her session outlives the connect a while, as a real one does: the agent reads it
        // after the flow is released.
        command.insert(command.end(), {"/bin/sh", "-c", "\"$0\" syscall \"$1\" \"$2\" && sleep 2",
                                       kProbe, kRemote, std::to_string(host_->listenerPort())});
        const std::string out = KernelFormHost::Run(command);
        EXPECT_NE(out.find("connected=1"), std::string::npos) << out;
        return ProbeLocalPort(out);
    }
    const std::string& boxOutput() {
        box_.pump();
        return box_.output();
    }

    std::unique_ptr<testsupport::DomainMember> domain_;
    std::unique_ptr<KernelFormHost> host_;
    PipedProcess box_;
};

TEST_F(KernelProviderRegistration, FirstFlowOfAnUnknownUserRegistersHerAndTheNextIsNotified) {
    const int first = ConnectAsAlice();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return boxOutput().find(
                       "RECV userinfo cmd=128 (logon) user=alice "
                       "domain=corp.example.com") != std::string::npos;
        },
        10s))
        << boxOutput() << host_->AgentLog();
    ASSERT_TRUE(WaitUntil(
        [&] {
            return testsupport::ReadFile(host_->install().path("DAZaver.ini")).find("=9001\n") !=
                   std::string::npos;
        },
        10s))
        << host_->AgentLog();
    const int second = ConnectAsAlice();
    ASSERT_GT(second, 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return boxOutput().find("bsid=9001 src=" + kLocal + ":" + std::to_string(second) +
                                    " ") != std::string::npos;
        },
        10s))
        << boxOutput();
    EXPECT_EQ(boxOutput().find("src=" + kLocal + ":" + std::to_string(first) + " "),
              std::string::npos);
    EXPECT_EQ(CountOf(boxOutput(), "cmd=128"), 1);
}

}  // namespace
