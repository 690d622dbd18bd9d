// Cost of naming the account behind a local port with 10,000 sockets open (5,000 loopback
// connections in this process), against `ss -tanp` asked the same question.
//
// Each benchmark times every lookup and reports the median as the counter median_us; the end
// of the run prints how many times slower ss is than each lookup, from the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "agent/resolve/Port2Username.h"

extern char** environ;

namespace {

constexpr int kConnections = 5000;

// The loopback connections; the one in the middle is the one asked about.
class ManySockets {
  public:
    ManySockets() {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        const rlim_t wanted = 2 * kConnections + 256;
        if (limit.rlim_cur < wanted) {
            limit.rlim_cur = wanted;
            limit.rlim_max = std::max(limit.rlim_max, wanted);  // raising the ceiling needs root
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof server;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
            ::listen(listener_, 4096) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&server), &length) != 0) {
            return;
        }
        for (int i = 0; i < kConnections; ++i) {
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (client < 0 ||
                ::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
                return;
            }
            fds_.push_back(client);
            const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0) {
                return;
            }
            fds_.push_back(accepted);
            if (i == kConnections / 2) {
                sockaddr_in own{};
                length = sizeof own;
                ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &length);
                probe.sourceIp = own.sin_addr.s_addr;
                probe.sourcePort = own.sin_port;
                probe.destIp = server.sin_addr.s_addr;
                probe.destPort = server.sin_port;
                probe.protocol = Port2Username::kProtocolTcp;
            }
        }
        ready = true;
    }
    ~ManySockets() {
        for (int fd : fds_) {
            ::close(fd);
        }
        ::close(listener_);
    }
    ManySockets(const ManySockets&) = delete;
    ManySockets& operator=(const ManySockets&) = delete;

    bool ready = false;
    FiveTuple probe;

  private:
    int listener_ = -1;
    std::vector<int> fds_;
};

ManySockets& Sockets() {
    static ManySockets sockets;
    return sockets;
}

std::map<std::string, double>& Medians() {
    static std::map<std::string, double> medians;
    return medians;
}

// Runs `lookup` once per iteration, timing each call on its own for the median.
template <typename Lookup>
void TimeEach(benchmark::State& state, const std::string& name, Lookup lookup) {
    if (!Sockets().ready) {
        state.SkipWithError("could not open the connections");
        return;
    }
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool found = lookup();
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        if (!found) {
            state.SkipWithError("the connection's owner was not found");
            return;
        }
    }
    std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
    const double median = micros[micros.size() / 2];
    state.counters["median_us"] = median;
    Medians()[name] = median;
}

// The QUERY path: the whole connection, then the account of the socket, no process.
void BM_AccountOfConnection(benchmark::State& state) {
    Port2Username resolver;
    TimeEach(state, "account of the connection", [&] {
        PortOwner owner;
        std::u16string name;
        return resolver.GetSocketOwnerByPort(Sockets().probe, owner) &&
               resolver.SocketOwnerToName(owner, name) == 0;
    });
}
BENCHMARK(BM_AccountOfConnection)->Unit(benchmark::kMicrosecond);

// The box's view of the source address differs (address translation): the exact lookup misses,
// then the same lookup from the source the kernel gives connections to the destination.
void BM_AccountOfTranslatedConnection(benchmark::State& state) {
    Port2Username resolver;
    FiveTuple translated = Sockets().probe;
    translated.sourceIp = htonl(0xC0000207);  // 192.0.2.7
    TimeEach(state, "account, source translated", [&] {
        PortOwner owner;
        std::u16string name;
        return resolver.GetSocketOwnerByPort(translated, owner) &&
               resolver.SocketOwnerToName(owner, name) == 0;
    });
}
BENCHMARK(BM_AccountOfTranslatedConnection)->Unit(benchmark::kMicrosecond);

// The port alone: a dump of the TCP table filtered by the kernel; it still walks every bucket
// of the kernel's connection hash table, however few sockets are open.
void BM_AccountOfPort(benchmark::State& state) {
    Port2Username resolver;
    TimeEach(state, "account of the port", [&] {
        PortOwner owner;
        std::u16string name;
        return resolver.GetSocketOwnerByPort(Port2Username::kProtocolTcp,
                                             Sockets().probe.sourcePort, owner) &&
               resolver.SocketOwnerToName(owner, name) == 0;
    });
}
BENCHMARK(BM_AccountOfPort)->Unit(benchmark::kMicrosecond);

// The port, its process and the process's account: a look through every process's descriptors.
void BM_GetUserNameByPort(benchmark::State& state) {
    Port2Username resolver;
    TimeEach(state, "GetUserNameByPort", [&] {
        std::u16string name;
        return resolver.GetUserNameByPort(Port2Username::kProtocolTcp, Sockets().probe.sourcePort,
                                          name) != 0;
    });
}
BENCHMARK(BM_GetUserNameByPort)->Unit(benchmark::kMicrosecond);

// ss -tanp 'sport = :PORT', started directly (no shell), its output read to the end.
bool AskSs(uint16_t port) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string filter = "sport = :" + std::to_string(ntohs(port));
    char* argv[] = {const_cast<char*>("ss"), const_cast<char*>("-tanp"),
                    const_cast<char*>(filter.c_str()), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, "ss", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t length;
    while (spawned == 0 && (length = ::read(out[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(length));
    }
    ::close(out[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(child, &status, 0) != child || status != 0) {
        return false;
    }
    return text.find("pid=" + std::to_string(::getpid())) != std::string::npos;
}

void BM_SsTanp(benchmark::State& state) {
    TimeEach(state, "ss -tanp", [] { return AskSs(Sockets().probe.sourcePort); });
}
BENCHMARK(BM_SsTanp)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    const std::map<std::string, double>& medians = Medians();
    const auto ss = medians.find("ss -tanp");
    if (ss != medians.end()) {
        std::printf("\nMedian of one lookup, and ss -tanp's median divided by it:\n");
        for (const auto& [name, median] : medians) {
            std::printf("  %-28s %10.1f us  ss/this = %8.1f\n", name.c_str(), median,
                        ss->second / median);
        }
    }
    benchmark::Shutdown();
    return 0;
}
