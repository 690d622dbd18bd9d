// What Kiv costs a program's connect, end to end: the real KivAgent, the loader and KivDriver
// registered by the real registrar, and a box reading every line on port 4132. Runs in its own
// network namespace (root), where 10.200.0.0/24 is answered locally by a route: the provider
// takes those destinations for remote ones, so every connect is really reported. The programs
// run as root, listed in the agent's user list with a bsid, so every connect is notified.
//
//   RemoteConnect/plain_S           socket, connect, close in a child holding S other sockets,
//                                   nothing preloaded
//   RemoteConnect/monitored_S       the same with the loader preloaded and the agent running
//   RemoteConnect/no_agent          the same with the loader preloaded and no agent running
//   Reported connects per second    1, 4 and 8 children connecting at once, plain and monitored,
//                                   with the notifications the box read
// Each latency line reports the median and 99th percentile of single connects (p50_us, p99_us).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/AgentProcess.h"
#include "tests/support/Pipe.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kVariantVariable = "KIV_BENCH_DRIVER_VARIANT";
constexpr const char* kBurstVariable = "KIV_BENCH_DRIVER_BURST";
constexpr const char* kPortVariable = "KIV_BENCH_DRIVER_PORT";

sockaddr_in Destination(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "10.200.0.2", &address.sin_addr);
    return address;
}

bool ConnectOnce(const sockaddr_in& address) {
    static const linger reset{1, 0};  // no TIME_WAIT pile-up
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

void RemoteConnect(benchmark::State& state) {
    const sockaddr_in address = Destination(std::atoi(std::getenv(kPortVariable)));
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        auto start = Clock::now();
        if (!ConnectOnce(address)) {
            state.SkipWithError("connect failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (!micros.empty()) {
        std::sort(micros.begin(), micros.end());
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    }
}

// A listener on 0.0.0.0 whose thread accepts and closes every connection.
class Acceptor {
  public:
    Acceptor() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_, 4096) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::perror("listener");
            std::exit(1);
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            pollfd waiting{fd_, POLLIN, 0};
            while (!stop_) {
                if (poll(&waiting, 1, 50) > 0) {
                    int client;
                    while ((client = accept(fd_, nullptr, nullptr)) >= 0) {
                        close(client);
                    }
                }
            }
        });
    }
    ~Acceptor() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The box: reads every line the agent sends on its connection and counts the notifications.
class Box {
  public:
    Box() {
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in agent{};
            agent.sin_family = AF_INET;
            agent.sin_port = htons(4132);
            agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&agent), sizeof agent) == 0) {
                fd_ = fd;
            } else {
                close(fd);
                usleep(50000);
            }
        }
        thread_ = std::thread([this] {
            std::string pending;
            char buffer[65536];
            pollfd waiting{fd_, POLLIN, 0};
            while (!stop_) {
                if (poll(&waiting, 1, 50) <= 0) {
                    continue;
                }
                const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    break;
                }
                pending.append(buffer, static_cast<size_t>(got));
                size_t end;
                while ((end = pending.find('\n')) != std::string::npos) {
                    if (pending.compare(0, end, kNotification, 0, sizeof kNotification - 1) == 0 ||
                        pending.find(kNotification) < end) {
                        notifications_.fetch_add(1, std::memory_order_relaxed);
                    }
                    pending.erase(0, end + 1);
                }
            }
        });
    }
    ~Box() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    uint64_t notifications() const { return notifications_.load(); }

  private:
    static constexpr char kNotification[] = "<ts-command>2</ts-command>";
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> notifications_{0};
    std::thread thread_;
};

int Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// This program again, with the variant set and, when `preload`, the loader preloaded.
bool StartChild(testsupport::PipedProcess& child, const char* self, const std::string& variant,
                bool preload, const std::string& systemDir) {
    if (preload) {
        setenv("LD_PRELOAD", KIV_BIN_DIR "/libkivws2.so", 1);
    }
    setenv("KIV_SYSTEM_DIR", systemDir.c_str(), 1);
    setenv(kVariantVariable, variant.c_str(), 1);
    bool started = child.start(self, {"--benchmark_min_time=2"});
    unsetenv("LD_PRELOAD");
    unsetenv(kVariantVariable);
    if (started) {
        child.closeStdin();
    }
    return started;
}

void RunChild(testsupport::PipedProcess& child) {
    child.wait(std::chrono::minutes(10));
    std::fputs(child.output().c_str(), stdout);
    std::fputs(child.errorOutput().c_str(), stderr);
    std::fflush(stdout);
}

void HoldSockets(int count) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    for (int i = 0; i < count; ++i) {
        socket(AF_INET, SOCK_STREAM, 0);
    }
}

void Burst(int count) {
    const sockaddr_in address = Destination(std::atoi(std::getenv(kPortVariable)));
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        failed += ConnectOnce(address) ? 0 : 1;
    }
    std::printf("burst failed=%d\n", failed);
}

// Connects per second from `processes` children at once; the notifications the box read.
double Throughput(const char* self, int processes, bool monitored, const std::string& systemDir,
                  const Box* box, uint64_t& notified) {
    constexpr int kPerProcess = 5000;
    const uint64_t before = box != nullptr ? box->notifications() : 0;
    setenv(kBurstVariable, std::to_string(kPerProcess).c_str(), 1);
    std::vector<std::unique_ptr<testsupport::PipedProcess>> children;
    const auto start = Clock::now();
    for (int i = 0; i < processes; ++i) {
        children.push_back(std::make_unique<testsupport::PipedProcess>());
        StartChild(*children.back(), self, "burst", monitored, systemDir);
    }
    for (auto& child : children) {
        child->wait(std::chrono::minutes(5));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    unsetenv(kBurstVariable);
    if (box != nullptr) {
        // Notifications already sent may still be on their way to the box.
        for (int i = 0;
             i < 40 && box->notifications() - before < uint64_t{1} * processes * kPerProcess; ++i) {
            usleep(50000);
        }
        notified = box->notifications() - before;
    }
    return processes * kPerProcess / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* burst = std::getenv(kBurstVariable);
        burst != nullptr && std::getenv(kVariantVariable) != nullptr) {
        Burst(std::atoi(burst));
        return 0;
    }
    const char* variant = std::getenv(kVariantVariable);
    if (variant != nullptr) {
        const std::string name = variant;
        HoldSockets(std::atoi(name.substr(name.rfind('_') + 1).c_str()));
        benchmark::RegisterBenchmark(("RemoteConnect/" + name).c_str(), RemoteConnect);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }

    if (!testsupport::EnterSandbox() || Shell("ip route add local 10.200.0.0/24 dev lo") != 0 ||
        Shell("ip route add default dev lo") != 0) {
        std::fprintf(stderr, "needs root: a private network namespace and a local route\n");
        return 1;
    }
    Acceptor acceptor;
    setenv(kPortVariable, std::to_string(acceptor.port()).c_str(), 1);

    namespace fs = std::filesystem;
    testsupport::TempDir catalog;
    testsupport::InstallDir install({"KivAgent", "KivDriverRegister", "KivDriver.so"});
    chmod(install.root().c_str(), 0755);
    chmod(catalog.path().c_str(), 0755);
    setenv("KIV_SYSTEM_DIR", catalog.path().c_str(), 1);
    if (Shell(install.path("KivDriverRegister") + " i") != 0) {
        std::fprintf(stderr, "cannot register the provider\n");
        return 1;
    }
    // Programs run as root: the account SYSTEM, listed here with a bsid, so each connect is
    // notified. Log level 1: the agent's debug lines are not what is measured.
    install.writeIni(
        "[Logger]\nKivAgent=1\n[UserList]\nBsidNum=1\nINIUser0=SYSTEM\nBsid0=42\nWsid0=0\n"
        "INIDomain0=corp.example.com\nINIGroups0=staff\n");
    const std::string system = catalog.path().string();

    std::printf("== without Kiv, and with the loader but no agent running\n");
    std::fflush(stdout);
    for (const char* name : {"plain_10", "plain_10000", "no_agent_10"}) {
        testsupport::PipedProcess child;
        if (StartChild(child, argv[0], name, std::string(name).rfind("plain", 0) != 0, system)) {
            RunChild(child);
        }
    }
    double plainRate[9] = {};
    for (int processes : {1, 4, 8}) {
        uint64_t unused = 0;
        plainRate[processes] = Throughput(argv[0], processes, false, system, nullptr, unused);
    }

    testsupport::ChildProcess agent;
    if (!agent.start(install.path("KivAgent"))) {
        std::fprintf(stderr, "cannot start KivAgent\n");
        return 1;
    }
    Box box;
    if (!box.connected()) {
        std::fprintf(stderr, "the box cannot reach KivAgent\n");
        return 1;
    }
    usleep(300000);
    std::printf("== monitored: the real KivAgent, a box reading every line\n");
    std::fflush(stdout);
    for (const char* name : {"monitored_10", "monitored_10000"}) {
        const uint64_t before = box.notifications();
        testsupport::PipedProcess child;
        if (StartChild(child, argv[0], name, true, system)) {
            RunChild(child);
        }
        std::printf("  notifications read by the box during %s: %llu\n", name,
                    static_cast<unsigned long long>(box.notifications() - before));
    }
    for (int processes : {1, 4, 8}) {
        uint64_t notified = 0;
        const double rate = Throughput(argv[0], processes, true, system, &box, notified);
        std::printf(
            "%d processes x 5000 connects: plain %.0f connects/s, monitored %.0f connects/s "
            "(%.2fx), notified %llu (%.1f%%)\n",
            processes, plainRate[processes], rate, rate / plainRate[processes],
            static_cast<unsigned long long>(notified), 100.0 * notified / (processes * 5000.0));
    }
    agent.signal(SIGTERM);
    agent.wait(std::chrono::seconds(10));
    return 0;
}
