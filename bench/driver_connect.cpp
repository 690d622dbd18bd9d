// What KivDriver costs a program's connect, and how many reported connects the channel carries.
// Runs in its own network namespace (root), where 10.200.0.0/24 is answered locally by a route:
// the provider takes those destinations for remote ones, so every connect is really reported.
//
//   RemoteConnect/no_loader          socket, connect, close in this process, nothing preloaded
//   RemoteConnect/kivdriver_reported the same in a child with the loader preloaded, KivDriver
//                                    registered and a reader (the agent's thread #3 loop with no
//                                    processing) taking every record
//   Reported connects per second     several children connecting at once, records the reader took
// Each reports the median and 99th percentile of single connects (p50_us, p99_us).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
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

#include "agent/channel/DriverChannel.h"
#include "agent/channel/ThreadTalktoKivDriver.h"
#include "agent/service/ExitFlag.h"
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

// The agent's reading loop with no processing, on the default channel.
class Reader {
  public:
    Reader() : channel_(std::make_shared<DriverChannel>()) {
        if (!channel_->Initialize()) {
            std::fprintf(stderr, "cannot create the driver channel\n");
            std::exit(1);
        }
        SetExiting(0);
        thread_ = std::thread([this] {
            ThreadTalktoKivDriver(channel_, [this](INTERNALMSG&, const platform::ChannelDelivery&) {
                records_.fetch_add(1, std::memory_order_relaxed);
                return DriverRecordOutcome::ReadDone;
            });
        });
    }
    ~Reader() {
        SetExiting(1);
        thread_.join();
        channel_->Uninitialize();
    }
    uint64_t records() const { return records_.load(); }

  private:
    std::shared_ptr<DriverChannel> channel_;
    std::atomic<uint64_t> records_{0};
    std::thread thread_;
};

int Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// This program again, with the loader preloaded and the variant set.
bool StartChild(testsupport::PipedProcess& child, const char* self,
                const std::vector<std::string>& args, const std::string& variant,
                const std::string& systemDir) {
    setenv("LD_PRELOAD", KIV_BIN_DIR "/libkivws2.so", 1);
    setenv("KIV_SYSTEM_DIR", systemDir.c_str(), 1);
    setenv(kVariantVariable, variant.c_str(), 1);
    bool started = child.start(self, args);
    unsetenv("LD_PRELOAD");
    unsetenv(kVariantVariable);
    if (started) {
        child.closeStdin();
    }
    return started;
}

void Burst(int count) {
    const sockaddr_in address = Destination(std::atoi(std::getenv(kPortVariable)));
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        failed += ConnectOnce(address) ? 0 : 1;
    }
    std::printf("burst failed=%d\n", failed);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (const char* burst = std::getenv(kBurstVariable);
        burst != nullptr && std::getenv(kVariantVariable) != nullptr) {
        Burst(std::atoi(burst));
        return 0;
    }
    const char* variant = std::getenv(kVariantVariable);
    if (variant != nullptr) {
        benchmark::RegisterBenchmark((std::string("RemoteConnect/") + variant).c_str(),
                                     RemoteConnect);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }

    if (!testsupport::EnterSandbox() || Shell("ip route add local 10.200.0.0/24 dev lo") != 0) {
        std::fprintf(stderr, "needs root: a private network namespace and a local route\n");
        return 1;
    }
    Acceptor acceptor;
    setenv(kPortVariable, std::to_string(acceptor.port()).c_str(), 1);
    benchmark::RegisterBenchmark("RemoteConnect/no_loader", RemoteConnect);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(stdout);

    namespace fs = std::filesystem;
    testsupport::TempDir install;
    testsupport::TempDir catalog;
    chmod(install.path().c_str(), 0755);
    chmod(catalog.path().c_str(), 0755);
    for (const char* file : {"KivDriverRegister", "KivDriver.so"}) {
        fs::copy_file(std::string(KIV_BIN_DIR) + "/" + file, install.file(file));
        chmod(install.file(file).c_str(), 0755);
    }
    setenv("KIV_SYSTEM_DIR", catalog.path().c_str(), 1);
    if (Shell(install.file("KivDriverRegister") + " i") != 0) {
        std::fprintf(stderr, "cannot register the provider\n");
        return 1;
    }

    Reader reader;
    {
        testsupport::PipedProcess child;
        if (StartChild(child, argv[0], args, "kivdriver_reported", catalog.path().string())) {
            child.wait(std::chrono::minutes(10));
            std::fputs(child.output().c_str(), stdout);
            std::fputs(child.errorOutput().c_str(), stderr);
        }
    }
    std::printf("records read during the latency run: %llu\n",
                static_cast<unsigned long long>(reader.records()));

    for (int processes : {1, 4, 8}) {
        constexpr int kPerProcess = 5000;
        const uint64_t before = reader.records();
        setenv(kBurstVariable, std::to_string(kPerProcess).c_str(), 1);
        std::vector<std::unique_ptr<testsupport::PipedProcess>> children;
        const auto start = Clock::now();
        for (int i = 0; i < processes; ++i) {
            children.push_back(std::make_unique<testsupport::PipedProcess>());
            StartChild(*children.back(), argv[0], {}, "burst", catalog.path().string());
        }
        std::string failures;
        for (auto& child : children) {
            child->wait(std::chrono::minutes(5));
            failures += child->output();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        unsetenv(kBurstVariable);
        const uint64_t read = reader.records() - before;
        std::printf(
            "%d processes x %d connects: %.2f s, %llu records read (%.1f%%), %.0f "
            "reported connects/s\n",
            processes, kPerProcess, seconds, static_cast<unsigned long long>(read),
            100.0 * static_cast<double>(read) / (processes * kPerProcess),
            static_cast<double>(read) / seconds);
        if (failures.find("failed=0") == std::string::npos) {
            std::printf("  connect failures: %s\n", failures.c_str());
        }
    }
    return 0;
}
