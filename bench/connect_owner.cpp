// What the kernel form's BPF programs (platform/posix/kernelform/bpf/connect_owner.bpf.c) cost
// a connect: the programs' own run time per call, from the kernel's BPF statistics
// (BPF_ENABLE_STATS, on only while this runs), and the wall-clock time of a connect with the
// programs attached against without, alternated over rounds. Runs in its own network namespace
// (root), with a veth pair whose one end owns 192.0.2.1/24 and whose other end has no address
// (192.0.2.2 is a fixed neighbour there), and a cgroup of its own where the programs are
// attached. Two kinds of connect, each on a new socket that is closed at once:
//
//   remote     non-blocking to 192.0.2.2 (the SYN goes out over the veth pair and is lost): every
//              program runs (connect4 records, sock_ops moves the entry at the SYN and ends it
//              when the socket leaves SYN_SENT)
//   loopback   to 127.0.0.1, refused: connect4 and sock_ops return at their first test
//
// KIV_BENCH_ROUNDS sets the rounds (default 5), KIV_BENCH_CONNECTS the connects of each kind
// per round (default 20000).
//
// How to read it: sock_ops runs four times for every TCP connect whatever it asks (the SYN's
// time-out, window, ECN and the connect itself); the fifth run of a remote connect is the state
// change that ends an untaken entry. The run times include the statistics' own clock reads. On
// 2 shared vCPUs (kernel 6.18, 3 rounds of 20000) a remote connect costs about 1.5 us of
// programs (connect4 about 640 ns, sock_ops 5 x 180 ns), a loopback one about 0.6 us. The
// wall-clock difference moves by microseconds with the machine's load: compare run times.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/posix/kernelform/ConnectOwnerMap.h"
#include "tests/support/JoinedCgroup.h"
#include "tests/support/Sandbox.h"

namespace {

int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

int EnvInt(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

// Connects `count` times to `address` (new socket each, closed at once); ns per connect.
double ConnectsNs(const char* address, bool nonBlocking, int count) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, address, &to.sin_addr);
    const int64_t start = NowNs();
    for (int i = 0; i < count; ++i) {
        const int fd =
            socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        close(fd);
    }
    return static_cast<double>(NowNs() - start) / count;
}

struct ProgramRuns {
    uint64_t ns = 0;
    uint64_t count = 0;
};

// Run time and count so far of the programs attached to `cgroup`, by hook.
std::map<std::string, ProgramRuns> Runs(const std::string& cgroup) {
    struct Hook {
        bpf_attach_type type;
        const char* name;
    };
    static const Hook kHooks[] = {{BPF_CGROUP_INET4_CONNECT, "connect4"},
                                  {BPF_CGROUP_SOCK_OPS, "sock_ops"}};
    std::map<std::string, ProgramRuns> runs;
    const int dir = open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const Hook& hook : kHooks) {
        uint32_t ids[4] = {};
        uint32_t count = 4;
        if (bpf_prog_query(dir, hook.type, 0, nullptr, ids, &count) != 0) {
            continue;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const int fd = bpf_prog_get_fd_by_id(ids[i]);
            bpf_prog_info info{};
            uint32_t length = sizeof info;
            if (fd >= 0 && bpf_obj_get_info_by_fd(fd, &info, &length) == 0) {
                runs[hook.name].ns += info.run_time_ns;
                runs[hook.name].count += info.run_cnt;
            }
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    close(dir);
    return runs;
}

}  // namespace

int main() {
    if (!testsupport::EnterSandbox() ||
        std::system("ip link add kivo0 type veth peer name kivo1 && "
                    "ip addr add 192.0.2.1/24 dev kivo0 && ip link set kivo0 up && "
                    "ip link set kivo1 up && "
                    "ip neigh add 192.0.2.2 lladdr 02:00:00:00:00:02 dev kivo0") != 0) {
        std::fprintf(stderr, "needs root: a network namespace and a veth pair\n");
        return 1;
    }
    // The cgroup of this benchmark, joined for its life.
    const testsupport::JoinedCgroup cgroup("kivbench-owner");
    if (cgroup.path().empty()) {
        std::fprintf(stderr, "no cgroup v2 hierarchy to make a cgroup in\n");
        return 1;
    }
    const int stats = bpf_enable_stats(BPF_STATS_RUN_TIME);
    if (stats < 0) {
        std::fprintf(stderr, "cannot enable the BPF statistics\n");
        return 1;
    }
    const int rounds = EnvInt("KIV_BENCH_ROUNDS", 5);
    const int connects = EnvInt("KIV_BENCH_CONNECTS", 20000);
    struct Kind {
        const char* name;
        const char* address;
        bool nonBlocking;
    };
    const Kind kinds[] = {{"remote", "192.0.2.2", true}, {"loopback", "127.0.0.1", false}};
    for (const Kind& kind : kinds) {
        std::vector<double> plain;
        std::vector<double> attached;
        std::map<std::string, ProgramRuns> total;
        for (int round = 0; round < rounds; ++round) {
            plain.push_back(ConnectsNs(kind.address, kind.nonBlocking, connects));
            platform::kernelform::ConnectOwnerMap programs;
            std::string step;
            if (!programs.Attach(cgroup.path(), step)) {
                std::fprintf(stderr, "cannot %s\n", step.c_str());
                return 1;
            }
            attached.push_back(ConnectsNs(kind.address, kind.nonBlocking, connects));
            for (const auto& [name, runs] : Runs(cgroup.path())) {
                total[name].ns += runs.ns;
                total[name].count += runs.count;
            }
        }
        const double added = Median(attached) - Median(plain);
        std::printf("%-9s connect %.2f us plain, %.2f us with the programs (%+.2f us)\n", kind.name,
                    Median(plain) / 1000, Median(attached) / 1000, added / 1000);
        for (const auto& [name, runs] : total) {
            std::printf("          %-13s %.2f runs per connect, %.0f ns per run\n", name.c_str(),
                        static_cast<double>(runs.count) / (static_cast<double>(rounds) * connects),
                        runs.count == 0
                            ? 0.0
                            : static_cast<double>(runs.ns) / static_cast<double>(runs.count));
        }
    }
    close(stats);
    return 0;
}
