// The real agent under floods and slow peers: a box that stops reading, thousands of idle
// connections, an endless line. Each peer is a real socket of this test.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/protocol/XmlMgr.h"
#include "platform/Net.h"
#include "tests/support/MonitoredHost.h"
#include "tests/support/RunningAgentTest.h"
#include "tests/support/Sandbox.h"

namespace {

using namespace std::chrono_literals;
using testsupport::MonitoredHost;
using testsupport::PipedProcess;
using testsupport::WaitUntil;

const std::string kRemote = MonitoredHost::kRemote;
constexpr int kZqcgiPort = 4131;
constexpr int kBoxdPort = 4132;

// A connected socket to 127.0.0.1:`port`, -1 on failure.
int ConnectLocal(int port, int receiveBuffer = 0) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return -1;
    }
    if (receiveBuffer > 0) {
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// ConnectLocal once the agent listens: its socket monitor opens the ports after the start line.
int ConnectWhenListening(int port, int receiveBuffer = 0) {
    int s = ConnectLocal(port, receiveBuffer);
    for (int attempt = 0; s < 0 && attempt < 200; ++attempt) {
        std::this_thread::sleep_for(25ms);
        s = ConnectLocal(port, receiveBuffer);
    }
    return s;
}

std::string BoxLine(int32_t command, uint16_t sourcePort) {
    BoxPacket packet;
    packet.dwMsgType = command;
    packet.fiveTuple.sourceIp = platform::InetAddr("127.0.0.1");
    packet.fiveTuple.sourcePort = htons(sourcePort);
    packet.fiveTuple.destIp = platform::InetAddr(kRemote.c_str());
    packet.fiveTuple.destPort = htons(80);
    packet.fiveTuple.protocol = 6;
    char line[CXmlMgr::kPacketBufferSize] = {};
    CXmlMgr().StructureToBuf(&packet, line, sizeof line);
    return line;
}

bool SendAll(int s, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t done = ::send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (done <= 0) {
            return false;
        }
        sent += static_cast<size_t>(done);
    }
    return true;
}

// Reads until the keep-alive answer arrives; false when the connection ends first or 10 s pass.
bool ReadKeepAliveAnswer(int s) {
    std::string received;
    for (;;) {
        pollfd ready{s, POLLIN, 0};
        char buffer[4096];
        if (::poll(&ready, 1, 10000) != 1) {
            return false;
        }
        const ssize_t got = ::recv(s, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return false;
        }
        received.append(buffer, static_cast<size_t>(got));
        if (received.find("<ts-command>2048</ts-command>") != std::string::npos) {
            return true;
        }
    }
}

bool WriteProc(const std::string& path, const std::string& value) {
    std::ofstream out(path);
    out << value;
    return static_cast<bool>(out.flush());
}

// A "Name:\tvalue" field of /proc/PID/status.
long StatusField(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::stol(line.substr(name.size() + 1));
        }
    }
    return -1;
}

long OpenDescriptors(pid_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) {
        return -1;
    }
    long count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        count += entry->d_name[0] != '.';
    }
    ::closedir(dir);
    return count;
}

// The user list as the agent persists it: `nobody` (uid 65534) with bsid 42.
const std::string kNobodyListed =
    "[UserList]\nBsidNum=1\nINIUser0=nobody\nBsid0=42\nWsid0=3\nINIDomain0=corp.example.com\n"
    "INIGroups0=staff\n";

TEST(AgentSlowBox, ABoxThatNeverReadsDelaysNoConnectAndIsDisconnected) {
    if (!testsupport::InSandbox()) {
        GTEST_SKIP() << "needs root for a private network, routes and /dev/shm";
    }
    // Small socket buffers in this private network: a box that stops reading fills them after
    // a few hundred messages.
    ASSERT_TRUE(WriteProc("/proc/sys/net/ipv4/tcp_wmem", "4096 8192 8192"));
    ASSERT_TRUE(WriteProc("/proc/sys/net/ipv4/tcp_rmem", "4096 8192 8192"));
    MonitoredHost host;
    ASSERT_TRUE(host.SetUp());
    ASSERT_TRUE(host.StartAgent(kNobodyListed));

    // The box asks about connections without owner (each answered with 16) and never reads.
    const int box = ConnectWhenListening(kBoxdPort, 4096);
    ASSERT_GE(box, 0);
    ASSERT_TRUE(WaitUntil(
        [&] { return host.AgentLog().find("Direct add BOXD") != std::string::npos; }, 5s));
    std::atomic<size_t> queries{0};
    std::thread asking([&] {
        const std::string query = BoxLine(4, 1) + "\n";
        while (SendAll(box, query)) {
            ++queries;
        }
    });
    // The agent's answers fill the buffers: its box thread waits in a send, and the box's
    // queries stop going out.
    size_t before = 0;
    for (int i = 0; i < 100; ++i) {
        before = queries.load();
        std::this_thread::sleep_for(200ms);
        if (before > 0 && queries.load() == before) {
            break;
        }
    }
    ASSERT_EQ(queries.load(), before) << "the box's queries never stopped";

    // Ten connects of a known user, one process: each record is handed over at once (the
    // provider would wait 250 ms for each one the agent did not take).
    PipedProcess probe;
    ASSERT_TRUE(host.StartProbe(probe, kRemote, {"--interactive"}, testsupport::AsNobody()));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(probe.writeStdin(std::string(10, '\n')));
    probe.closeStdin();
    ASSERT_EQ(probe.wait(10s), 0) << probe.output() << probe.errorOutput();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(testsupport::CountOf(probe.output(), "local_port="), 10) << probe.output();
    EXPECT_LT(elapsed, 2000ms) << "ten connects took as long as the provider's waits";

    ASSERT_TRUE(WaitUntil(
        [&] {
            return host.AgentLog().find("ERROR: [BoxConnection::Send] box on socket '") !=
                   std::string::npos;
        },
        10s))
        << host.AgentLog();
    EXPECT_NE(host.AgentLog().find("' took no data for '3000' ms, disconnecting it."),
              std::string::npos);
    // The box's connection is gone: its queries fail.
    asking.join();
    ::close(box);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return host.AgentLog().find("[OneConnection::Remove] Remove BOXD<-->KivAgent") !=
                   std::string::npos;
        },
        10s));
}

class AgentFloods : public testsupport::RunningAgentTest {};

TEST_F(AgentFloods, TwoThousandIdleConnectionsLeaveTheBoxServedAndTheAgentWithinItsLimits) {
    // The agent gets the descriptor limit a host gives by default; this test needs more to
    // hold its side of every connection.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit agentLimit{1024, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &agentLimit), 0);
    startAgent("");
    const rlimit testLimit{4096, std::max<rlim_t>(limit.rlim_max, 4096)};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &testLimit), 0);

    std::vector<int> idle;
    for (int i = 0; i < 2000; ++i) {
        const int s = i == 0 ? ConnectWhenListening(kZqcgiPort) : ConnectLocal(kZqcgiPort);
        ASSERT_GE(s, 0) << "connection " << i;
        idle.push_back(s);
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
            return logHas(
                "WARNING: [ThreadMonitorSockets] Zqcgi connections refused: '32' are served "
                "already, the most at once.");
        },
        10s))
        << dir_.log();
    const long threads = StatusField(agent_.pid(), "Threads");
    const long descriptors = OpenDescriptors(agent_.pid());
    EXPECT_GT(threads, 0);
    EXPECT_LE(threads, 64) << "one thread per served connection, 32 at most";
    EXPECT_LE(descriptors, 200);

    const int box = ConnectLocal(kBoxdPort);
    ASSERT_GE(box, 0);
    ASSERT_TRUE(SendAll(box, BoxLine(1024, 1) + "\n"));
    EXPECT_TRUE(ReadKeepAliveAnswer(box)) << dir_.log();
    ::close(box);
    for (int s : idle) {
        ::close(s);
    }
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(AgentFloods, AnEndlessLineCostsABoundedLog) {
    startAgent("");
    const int box = ConnectWhenListening(kBoxdPort);
    ASSERT_GE(box, 0);
    ASSERT_TRUE(WaitUntil([&] { return logHas("Direct add BOXD<-->KivAgent"); }, 5s));
    const size_t before = dir_.log().size();

    // One MiB without a line feed, then a keep-alive after the line feed that ends it.
    ASSERT_TRUE(SendAll(box, std::string(1024 * 1024, 'A') + "\n" + BoxLine(1024, 1) + "\n"));
    EXPECT_TRUE(ReadKeepAliveAnswer(box)) << dir_.log().substr(0, 4096);
    ::close(box);

    const std::string log = dir_.log();
    EXPECT_LT(log.size() - before, 64u * 1024u) << "the log grew with the line";
    EXPECT_NE(log.find("ERROR: [ZQ_recv] command of more than '65536' bytes dropped"),
              std::string::npos);
    EXPECT_EQ(log.find(std::string(200, 'A')), std::string::npos) << "no long run of the line";
}

}  // namespace
