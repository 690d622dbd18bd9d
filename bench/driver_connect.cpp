// What Kiv costs a program's connect, end to end, in both forms of the provider: the library
// form (the loader and KivDriver registered by the real registrar, each connect handed to the
// real KivAgent over the driver channel) and the kernel form (the registrar's rules hold each
// new flow's SYN until the real KivAgent has handled it), with a box reading every line on port
// 4132. Runs in its own network namespace (root) with a second one on a veth pair (192.0.2.2):
// destinations there are remote for both forms, so every connect is really reported. The
// programs run as root, listed in the agent's user list with a bsid, so every connect is
// notified.
//
// Each connecting program is this program again, started plain (nothing preloaded, no rules) or
// monitored. It listens on a port of its own, on a socket it makes inside the other namespace,
// and accepts each of its connections itself, so the accepting side costs every connect the
// same in all runs and grows with the programs. Plain and monitored runs alternate, several
// rounds, and every figure is the median over the rounds; the ratio is taken within each round,
// so load from outside moves both sides of it.
//
//   latency, S sockets held   one program holding S other sockets: socket + connect, then
//                             close, timed per connect (p50, p99); added = monitored - plain
//   no agent                  the same with the form in place and no agent running
//   connects per second       1, 4 and 8 programs connecting at once, from the first connect
//                             of any to the last; notified: what the box read, of all connects
//   program kinds             (kernel form) a static program, the raw system call, Fast Open,
//                             an io_uring connect and the everyday clients installed here, each
//                             connecting a few times: the share the box was notified of
//
// Each case also gives the CPU time and thread switches per connect of the programs and of the
// agent (all its threads), from the scheduler's counts: they show what a change saves where the
// wall-clock figures of a shared machine cannot.
//
// KIV_BENCH_ROUNDS sets the rounds (default 5); KIV_BENCH_ONLY=latency or =rate runs only the
// latency or only the connects-per-second cases, =kinds only the program kinds;
// KIV_BENCH_FORM=library or =kernel only that form; KIV_BENCH_CONNECTS the connects of a latency
// run (2000; more for a profiler); KIV_BENCH_VERBOSE prints every round. Figures on a 2-vCPU
// machine shared with other work move by tens of percent between runs: compare ratios, and runs
// made close together.
//
// Figures (2 vCPUs under a paravirtualised kernel where each wake-up is dear, shared with other
// builds: load average 4-6, 5 rounds), the agent and provider before and after the notification
// sent on the reader's thread, the three-call socket check and the writer's single blocking
// receive, in runs made one after the other:
//                      before                          after
//   no agent           +3.3 us                         +3.6 us
//   10 sockets         +56 us (p99 219), agent 2.28 sw +61 us (p99 203), agent 1.43 sw
//   10,000 sockets     +57 us (p99 200), agent 2.34 sw +95 us (p99 1454), agent 1.39 sw
//   1 program          10.5k/s (0.25x of 43.5k/s)      8.2k/s (0.31x of 29.0k/s)
//   4 programs         13.1k/s (0.33x of 39.5k/s)      11.5k/s (0.35x of 33.2k/s)
//   8 programs         15.3k/s (0.38x of 40.2k/s)      15.4k/s (0.38x of 40.1k/s)
// all notified. The agent's system calls per record fell from 12 (3 futex, on two threads) to 8
// on thread #3, its thread switches per record from ~2.3 to ~1.4 (~0.7 with 8 programs); the
// writer's system calls from 12 to 11. Wall-clock added latency in eight alternated runs of each
// moved between +53 and +172 us either way: the machine's load, not the code, decides it here.
// Where the time goes (perf): in both processes about half the CPU is the kernel re-enabling
// interrupts around wake-ups (a hypercall on this kernel), so the handover's two wake-ups per
// record (the writer waking the reader, the answer waking the writer) cost more than all the
// check's system calls together.
// On the same machine idle (load average 0.1 at the start, 5 rounds), the code unchanged: added
// p50 +65.6 us with 10 sockets held, +66.2 us with 10,000 (p99 153 and 162 us), +3.6 us with no
// agent; 11.8k/s (0.26x of 45.1k/s), 18.5k/s (0.21x of 86.2k/s) and 20.8k/s (0.24x of 86.1k/s)
// from 1, 4 and 8 programs, all notified; CPU per connect: program 20.4 -> 49.1 us, agent 30.0
// us per record. A null system call costs 1.12 us on this guest: with both vCPUs busy, the rate
// ratio cannot exceed plain CPU / (plain + program's added + agent's) = 20 / 79 = 0.25.
// The loader and provider asking the kernel only what they must (one TCP-level getsockopt in the
// loader for SO_DOMAIN, SO_TYPE and SO_PROTOCOL, no SO_TYPE in the provider, the bind before one
// getsockname, the pid cached): the connecting program's system calls per connect 17.0 -> 12.0
// (6.0 plain; strace -f over its timed loop). Before and after alternated on the shared machine
// (load average 2.5-8), medians of 12 runs of 7 rounds each: added p50 +67.7 -> +64.0 us with 10
// sockets held, +68.1 -> +65.7 us with 10,000 (p99 145 -> 152 and 147 -> 150 us: noise); the
// program's added CPU per connect 32.6 -> 30.2 and 35.4 -> 32.0 us (the five calls cost 1.5 to
// 2.6 us measured alone, with the load), the agent's unchanged (32 us); with no agent +2.1 ->
// +1.5 us. All notified.
// Both forms in one run over the veth pair (idle machine, load average 0.7 at the start, 5
// rounds; the destination path costs plain connects 19-21 us here against 16 over a local route):
//                      library form                     kernel form
//   no agent           +1.4 us                          +1.4 us (rules set, no agent bound)
//   10 sockets         +74.5 us (p99 134)               +57.4 us (p99 110)
//   10,000 sockets     +76.0 us (p99 134)               +57.6 us (p99 108)
//   program CPU        22.5 -> 56.1 us per connect      24.6 -> 34.7 us (no code in the program)
//   agent CPU          34.2 us per record               47.0 us (the released SYN's whole path
//                                                       through the stack runs in the verdict)
//   1 / 4 / 8 programs 0.24x / 0.29x / 0.32x            0.31x / 0.38x / 0.44x
// every connect notified in every case; under the kernel form also 10 of 10 connections each of
// a static program, the raw system call, Fast Open, io_uring, curl, wget, python3, perl, bash,
// openssl, ssh, git and node, and 3 of 3 of java. perf on the agent in the kernel form: 83% of its
// CPU is in the kernel (wake-ups, the netlink and verdict path, the SYN's transmission), so the
// user-space work per record is not what decides the figure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/kernelform/ConnectOwnerMap.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/Pipe.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TempDir.h"

namespace {

constexpr const char* kRoleVariable = "KIV_BENCH_DRIVER_ROLE";  // set in connecting programs
constexpr const char* kHoldVariable = "KIV_BENCH_DRIVER_HOLD";
constexpr const char* kCountVariable = "KIV_BENCH_DRIVER_COUNT";
// Connects per latency run; KIV_BENCH_CONNECTS changes it (longer runs for a profiler).
int g_latencyConnects = 2000;
constexpr int kBurstConnects = 3000;  // per program
// The other host: a network namespace on a veth pair.
constexpr const char* kOtherNamespace = "kivbench";
constexpr const char* kOtherNamespacePath = "/run/netns/kivbench";
constexpr const char* kOwnAddress = "192.0.2.1";
constexpr const char* kOtherAddress = "192.0.2.2";

int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// CPU time and context switches of all threads of a process so far (exact, from the
// scheduler): unlike wall-clock figures they hardly move with the machine's other load.
struct CpuUse {
    int64_t ns = 0;
    int64_t switches = 0;
};

CpuUse ProcessCpu(pid_t pid) {
    CpuUse use;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        int64_t ns = 0;
        if (schedstat >> ns) {
            use.ns += ns;
        }
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.find("ctxt_switches:") != std::string::npos) {
                use.switches += std::atoll(line.c_str() + line.find(':') + 1);
            }
        }
    }
    return use;
}

// ---- the connecting program ----

void HoldSockets(int count) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    for (int i = 0; i < count; ++i) {
        socket(AF_INET, SOCK_STREAM, 0);
    }
}

// A listening socket made inside the other namespace (a socket stays in the namespace it was
// made in); its address in `address`. -1 on failure.
int ListenOnTheOtherHost(sockaddr_in& address) {
    const int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int other = open(kOtherNamespacePath, O_RDONLY | O_CLOEXEC);
    int listener = -1;
    if (own >= 0 && other >= 0 && setns(other, CLONE_NEWNET) == 0) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address = sockaddr_in{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, kOtherAddress, &address.sin_addr);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 4096) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            close(listener);
            listener = -1;
        }
        if (setns(own, CLONE_NEWNET) != 0) {
            close(listener);
            listener = -1;
        }
    }
    for (int fd : {own, other}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return listener;
}

// Connects `count` times to its own listener on the other host and accepts each connection.
// Prints "ready" after one connect that sets the loader and provider up, waits for its stdin to
// end, then prints "result <first ns> <last ns> <failed> <p50 us> <p99 us> <cpu ns> <switches>".
int RunConnectingProgram() {
    HoldSockets(std::atoi(std::getenv(kHoldVariable)));
    const int count = std::atoi(std::getenv(kCountVariable));
    sockaddr_in address{};
    const int listener = ListenOnTheOtherHost(address);
    if (listener < 0) {
        std::perror("listener");
        return 1;
    }
    static const linger reset{1, 0};  // no TIME_WAIT pile-up
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(count));
    int failed = 0;
    // The connection is accepted before the connecting side closes: a reset that overtook the
    // handshake's last segment would leave nothing to accept.
    auto connectOnce = [&] {
        const int64_t start = NowNs();
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        const bool ok =
            connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        const int64_t connected = NowNs();
        const int accepted = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        const int64_t closing = NowNs();
        close(fd);
        const int64_t end = NowNs();
        if (accepted >= 0) {
            close(accepted);
        }
        failed += ok ? 0 : 1;
        return static_cast<double>((connected - start) + (end - closing)) / 1000.0;
    };
    connectOnce();
    std::printf("ready\n");
    std::fflush(stdout);
    char ignored[64];
    while (read(0, ignored, sizeof ignored) > 0) {
    }
    failed = 0;
    const CpuUse before = ProcessCpu(getpid());
    const int64_t first = NowNs();
    for (int i = 0; i < count; ++i) {
        micros.push_back(connectOnce());
    }
    const int64_t last = NowNs();
    const CpuUse after = ProcessCpu(getpid());
    std::sort(micros.begin(), micros.end());
    std::printf("result %" PRId64 " %" PRId64 " %d %.2f %.2f %" PRId64 " %" PRId64 "\n", first,
                last, failed, micros[micros.size() / 2], micros[micros.size() * 99 / 100],
                after.ns - before.ns, after.switches - before.switches);
    return 0;
}

// ---- the box ----

// Reads every line the agent sends on its connection and counts the notifications.
class Box {
  public:
    Box() = default;
    // Connects to the agent (it may still be starting) and starts reading.
    bool Connect() {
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
        if (fd_ < 0) {
            return false;
        }
        const timeval wake{0, 50000};  // to notice the end
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
        thread_ = std::thread([this] {
            std::string pending;
            char buffer[65536];
            while (!stop_) {
                const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                    continue;
                }
                if (got <= 0) {
                    break;
                }
                pending.append(buffer, static_cast<size_t>(got));
                size_t begin = 0;
                size_t end;
                while ((end = pending.find('\n', begin)) != std::string::npos) {
                    const size_t found = pending.find(kNotification, begin);
                    if (found != std::string::npos && found < end) {
                        notifications_.fetch_add(1, std::memory_order_relaxed);
                    }
                    begin = end + 1;
                }
                pending.erase(0, begin);
            }
        });
        return true;
    }
    ~Box() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    uint64_t notifications() const { return notifications_.load(); }
    // Waits (up to 2 s) until `expected` more than `before` were read; what was read since.
    uint64_t WaitFor(uint64_t before, uint64_t expected) const {
        for (int i = 0; i < 40 && notifications() - before < expected; ++i) {
            usleep(50000);
        }
        return notifications() - before;
    }

  private:
    static constexpr char kNotification[] = "<ts-command>2</ts-command>";
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> notifications_{0};
    std::thread thread_;
};

// ---- the hosts ----

int Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// The other host: a namespace joined to this one by a veth pair.
bool MakeOtherHost() {
    const std::string ns = kOtherNamespace;
    return Shell("ip netns add " + ns) == 0 &&
           Shell("ip link add kivb0 type veth peer name kivb1 netns " + ns) == 0 &&
           Shell(std::string("ip addr add ") + kOwnAddress + "/24 dev kivb0") == 0 &&
           Shell("ip link set kivb0 up") == 0 &&
           Shell("ip -n " + ns + " addr add " + kOtherAddress + "/24 dev kivb1") == 0 &&
           Shell("ip -n " + ns + " link set kivb1 up") == 0 &&
           Shell("ip -n " + ns + " link set lo up") == 0;
}

// A cgroup of the benchmark's own, which it and its programs join: the agent's BPF programs
// are attached there (KIV_CGROUP), not to every process of the machine.
class BenchCgroup {
  public:
    BenchCgroup() {
        const std::string root = platform::kernelform::CgroupV2Root();
        std::ifstream own("/proc/self/cgroup");
        std::string line;
        while (std::getline(own, line)) {
            if (line.rfind("0::", 0) == 0) {
                parent_ = root + line.substr(3);
            }
        }
        path_ = root + "/kivbench-" + std::to_string(getpid());
        if (root.empty() || mkdir(path_.c_str(), 0755) != 0 || !Join(path_)) {
            path_.clear();
            return;
        }
        setenv("KIV_CGROUP", path_.c_str(), 1);
    }
    ~BenchCgroup() {
        if (!path_.empty() && Join(parent_)) {
            rmdir(path_.c_str());
        }
    }

  private:
    static bool Join(const std::string& cgroup) {
        std::ofstream procs(cgroup + "/cgroup.procs");
        procs << getpid();
        procs.flush();
        return static_cast<bool>(procs);
    }
    std::string parent_;
    std::string path_;
};

// Accepts and closes every connection to a port on the other host, counting them.
class OtherHostListener {
  public:
    OtherHostListener() {
        fd_ = ListenOnTheOtherHost(address_);
        if (fd_ < 0) {
            return;
        }
        thread_ = std::thread([this] {
            for (;;) {
                const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) {
                        continue;
                    }
                    break;
                }
                accepted_.fetch_add(1);
                close(client);
            }
        });
    }
    ~OtherHostListener() {
        if (fd_ >= 0) {
            shutdown(fd_, SHUT_RDWR);
            thread_.join();
            close(fd_);
        }
    }
    int port() const { return ntohs(address_.sin_port); }
    uint64_t accepted() const { return accepted_.load(); }

  private:
    int fd_ = -1;
    sockaddr_in address_{};
    std::atomic<uint64_t> accepted_{0};
    std::thread thread_;
};

// Programs that do not call the C library's connect, and the everyday clients found here, each
// connecting a few times under the kernel form: what share of their connections the box was
// told of. A client that is not installed is listed as such.
void CountProgramKinds(const Box& box) {
    OtherHostListener listener;
    const std::string host = kOtherAddress;
    const std::string port = std::to_string(listener.port());
    const std::string probe = std::string(KIV_TEST_BIN_DIR) + "/flow_probe";
    const std::string java = std::string(KIV_BENCH_SOURCE_DIR) + "/clients/Connect.java";
    struct Kind {
        const char* name;
        std::string program;
        std::string command;
        int times;
    };
    const Kind kinds[] = {
        {"static program", probe + "_static", probe + "_static syscall " + host + " " + port, 10},
        {"raw system call", probe, probe + " syscall " + host + " " + port, 10},
        {"TCP Fast Open", probe, probe + " fastopen " + host + " " + port, 10},
        {"io_uring connect", probe, probe + " uring " + host + " " + port, 10},
        {"curl", "/usr/bin/curl", "/usr/bin/curl -s -m 2 http://" + host + ":" + port + "/", 10},
        {"wget", "/usr/bin/wget",
         "/usr/bin/wget -q -T 2 -t 1 -O /dev/null http://" + host + ":" + port + "/", 10},
        {"python3", "/usr/bin/python3",
         "/usr/bin/python3 -c 'import socket; socket.create_connection((\"" + host + "\", " + port +
             "))'",
         10},
        {"perl", "/usr/bin/perl",
         "/usr/bin/perl -MIO::Socket::INET -e 'IO::Socket::INET->new(PeerAddr=>\"" + host + ":" +
             port + "\") or die'",
         10},
        {"bash", "/bin/bash", "/bin/bash -c 'exec 3<>/dev/tcp/" + host + "/" + port + "'", 10},
        {"openssl", "/usr/bin/openssl",
         "/usr/bin/openssl s_client -connect " + host + ":" + port + " </dev/null", 10},
        {"ssh", "/usr/bin/ssh",
         "/usr/bin/ssh -o BatchMode=yes -o ConnectTimeout=2 -o StrictHostKeyChecking=no -p " +
             port + " " + host + " true",
         10},
        {"git", "/usr/bin/git", "/usr/bin/git ls-remote git://" + host + ":" + port + "/x", 10},
        {"node", "/usr/bin/node",
         "/usr/bin/node -e 'require(\"net\").connect(" + port + ", \"" + host +
             "\").on(\"connect\", () => process.exit(0))'",
         10},
        {"java", "/usr/bin/java", "/usr/bin/java " + java + " " + host + " " + port, 3},
    };
    std::printf("== kernel form: program kinds (notified of connections the other host took)\n");
    for (const Kind& kind : kinds) {
        if (access(kind.program.c_str(), X_OK) != 0) {
            std::printf("%-22s not installed\n", kind.name);
            continue;
        }
        const uint64_t acceptedBefore = listener.accepted();
        const uint64_t notifiedBefore = box.notifications();
        for (int i = 0; i < kind.times; ++i) {
            Shell(kind.command);
        }
        const uint64_t accepted = listener.accepted() - acceptedBefore;
        const uint64_t notified = box.WaitFor(notifiedBefore, accepted);
        std::printf("%-22s %llu of %llu connections notified (%.0f%%)\n", kind.name,
                    static_cast<unsigned long long>(notified),
                    static_cast<unsigned long long>(accepted),
                    accepted != 0 ? 100.0 * static_cast<double>(notified) / accepted : 0.0);
        std::fflush(stdout);
    }
}

// ---- the runs ----

enum class Form { Library, Kernel };

struct Setup {
    const char* self;
    std::string systemDir;
    Form form = Form::Library;
    pid_t agent = -1;  // once running
};

// The kernel form's jump from OUTPUT to its chain: off for plain runs.
void KernelRulesOn(bool on) {
    static bool isOn = true;  // as the registrar leaves them
    if (on != isOn) {
        Shell(std::string("iptables -w -t mangle ") + (on ? "-I OUTPUT 1" : "-D OUTPUT") +
              " -j KIV_OUTPUT");
        isOn = on;
    }
}

struct RunResult {
    bool ok = false;
    int connects = 0;  // timed, all programs together
    CpuUse programs;   // all programs together, while timed
    CpuUse agent;      // from the start signal to the last program's end
    double rate = 0;   // connects per second, all programs together
    double p50 = 0;    // of the first program
    double p99 = 0;
    int failed = 0;
};

// Starts `programs` connecting programs, lets them go together, and collects their results.
RunResult Run(const Setup& setup, int programs, bool monitored, int hold, int count) {
    RunResult result;
    setenv(kRoleVariable, "connect", 1);
    setenv(kHoldVariable, std::to_string(hold).c_str(), 1);
    setenv(kCountVariable, std::to_string(count).c_str(), 1);
    setenv("KIV_SYSTEM_DIR", setup.systemDir.c_str(), 1);
    if (setup.form == Form::Kernel) {
        KernelRulesOn(monitored);
    } else if (monitored) {
        setenv("LD_PRELOAD", KIV_BIN_DIR "/libkivws2.so", 1);
    }
    std::vector<std::unique_ptr<testsupport::PipedProcess>> children;
    bool started = true;
    for (int i = 0; i < programs && started; ++i) {
        children.push_back(std::make_unique<testsupport::PipedProcess>());
        started = children.back()->start(setup.self);
    }
    unsetenv("LD_PRELOAD");
    unsetenv(kRoleVariable);
    for (auto& child : children) {
        started = started && child->waitForOutput("ready", std::chrono::seconds(30));
    }
    const CpuUse agentBefore = setup.agent > 0 ? ProcessCpu(setup.agent) : CpuUse{};
    for (auto& child : children) {
        child->closeStdin();
    }
    int64_t first = INT64_MAX;
    int64_t last = 0;
    result.ok = started;
    for (auto& child : children) {
        child->wait(std::chrono::minutes(5));
        const size_t at = child->output().find("result ");
        int64_t begin = 0;
        int64_t end = 0;
        int failed = 0;
        double p50 = 0;
        double p99 = 0;
        CpuUse cpu;
        if (at == std::string::npos ||
            std::sscanf(child->output().c_str() + at,
                        "result %" SCNd64 " %" SCNd64 " %d %lf %lf %" SCNd64 " %" SCNd64, &begin,
                        &end, &failed, &p50, &p99, &cpu.ns, &cpu.switches) != 7) {
            std::fprintf(stderr, "a connecting program failed: %s\n", child->errorOutput().c_str());
            result.ok = false;
            continue;
        }
        first = std::min(first, begin);
        last = std::max(last, end);
        result.failed += failed;
        result.programs.ns += cpu.ns;
        result.programs.switches += cpu.switches;
        if (&child == &children.front()) {
            result.p50 = p50;
            result.p99 = p99;
        }
    }
    if (setup.agent > 0) {
        const CpuUse agentAfter = ProcessCpu(setup.agent);
        result.agent =
            CpuUse{agentAfter.ns - agentBefore.ns, agentAfter.switches - agentBefore.switches};
    }
    result.connects = programs * count;
    if (result.ok && last > first) {
        result.rate = 1e9 * programs * count / static_cast<double>(last - first);
    }
    return result;
}

// CPU and context switches per timed connect, per round.
struct Cost {
    std::vector<double> plainCpu, otherCpu, agentCpu, plainSwitches, otherSwitches, agentSwitches;

    void Add(const RunResult& plain, const RunResult& other) {
        const auto per = [](int64_t value, int connects) {
            return connects > 0 ? static_cast<double>(value) / connects : 0.0;
        };
        plainCpu.push_back(per(plain.programs.ns, plain.connects) / 1000);
        otherCpu.push_back(per(other.programs.ns, other.connects) / 1000);
        agentCpu.push_back(per(other.agent.ns, other.connects) / 1000);
        plainSwitches.push_back(per(plain.programs.switches, plain.connects));
        otherSwitches.push_back(per(other.programs.switches, other.connects));
        agentSwitches.push_back(per(other.agent.switches, other.connects));
    }
    void Print(bool withAgent) const {
        std::printf("%-22s CPU per connect: program %.1f -> %.1f us", "", Median(plainCpu),
                    Median(otherCpu));
        if (withAgent) {
            std::printf(", agent %.1f us", Median(agentCpu));
        }
        std::printf("; switches per connect: program %.2f -> %.2f", Median(plainSwitches),
                    Median(otherSwitches));
        if (withAgent) {
            std::printf(", agent %.2f", Median(agentSwitches));
        }
        std::printf("\n");
    }
};

struct Samples {
    std::vector<double> plainP50, plainP99, otherP50, otherP99, added;
    Cost cost;
};

// Alternates plain and `other` single-program runs (which goes first alternates too).
Samples CompareLatency(const Setup& setup, int rounds, int hold) {
    Samples samples;
    for (int round = 0; round < rounds; ++round) {
        RunResult plain;
        RunResult other;
        for (int leg = 0; leg < 2; ++leg) {
            const bool monitored = (leg == 0) == (round % 2 != 0);
            RunResult& into = monitored ? other : plain;
            into = Run(setup, 1, monitored, hold, g_latencyConnects);
        }
        if (!plain.ok || !other.ok || plain.failed + other.failed != 0) {
            std::fprintf(stderr, "round %d: a run failed\n", round);
            continue;
        }
        samples.plainP50.push_back(plain.p50);
        samples.plainP99.push_back(plain.p99);
        samples.otherP50.push_back(other.p50);
        samples.otherP99.push_back(other.p99);
        samples.added.push_back(other.p50 - plain.p50);
        samples.cost.Add(plain, other);
        if (std::getenv("KIV_BENCH_VERBOSE") != nullptr) {
            std::printf(
                "  round %d, %d sockets: plain p50 %.1f p99 %.1f, other p50 %.1f p99 %.1f\n", round,
                hold, plain.p50, plain.p99, other.p50, other.p99);
        }
    }
    return samples;
}

void PrintLatency(const char* label, const Samples& samples) {
    std::printf(
        "%-22s plain p50 %7.1f us p99 %7.1f | %s p50 %7.1f us p99 %7.1f | added p50 %+7.1f us "
        "(rounds: %zu)\n",
        label, Median(samples.plainP50), Median(samples.plainP99),
        std::strstr(label, "agent") != nullptr ? "no agent " : "monitored",
        Median(samples.otherP50), Median(samples.otherP99), Median(samples.added),
        samples.added.size());
    samples.cost.Print(std::strstr(label, "agent") == nullptr);
    std::fflush(stdout);
}

}  // namespace

// The cases above for the form in `setup` (registered already); leaves its agent running.
bool MeasureForm(Setup& setup, const testsupport::InstallDir& install,
                 testsupport::ChildProcess& agent, Box& box, int rounds, const std::string& only) {
    std::printf("== %s, no agent running (latency of socket + connect + close)\n",
                setup.form == Form::Kernel ? "kernel form: rules set"
                                           : "library form: loader "
                                             "preloaded");
    std::fflush(stdout);
    // "monitored" here is the form in place without an agent.
    if (only.empty()) {
        PrintLatency("no agent, 10 sockets", CompareLatency(setup, rounds, 10));
    }

    if (!agent.start(install.path("KivAgent"))) {
        std::fprintf(stderr, "cannot start KivAgent\n");
        return false;
    }
    setup.agent = agent.pid();
    if (!box.Connect()) {
        std::fprintf(stderr, "the box cannot reach KivAgent\n");
        return false;
    }
    usleep(300000);
    std::printf("== %s monitored: the real KivAgent, a box reading every line\n",
                setup.form == Form::Kernel ? "kernel form" : "library form");
    std::fflush(stdout);
    for (int hold : {10, 10000}) {
        if (only == "rate" || only == "kinds") {
            break;
        }
        const uint64_t before = box.notifications();
        const Samples samples = CompareLatency(setup, rounds, hold);
        const uint64_t expected = samples.added.size() * (g_latencyConnects + 1);
        const std::string label = std::to_string(hold) + " sockets held";
        PrintLatency(label.c_str(), samples);
        std::printf("%-22s notified %llu of %llu\n", "",
                    static_cast<unsigned long long>(box.WaitFor(before, expected)),
                    static_cast<unsigned long long>(expected));
    }
    for (int programs : {1, 4, 8}) {
        if (only == "latency" || only == "kinds") {
            break;
        }
        std::vector<double> plainRates, monitoredRates, ratios, reportedRates;
        Cost cost;
        uint64_t notified = 0;
        uint64_t connects = 0;
        for (int round = 0; round < rounds; ++round) {
            RunResult plain;
            RunResult monitored;
            uint64_t read = 0;
            for (int leg = 0; leg < 2; ++leg) {
                const bool isMonitored = (leg == 0) == (round % 2 != 0);
                const uint64_t before = box.notifications();
                (isMonitored ? monitored : plain) =
                    Run(setup, programs, isMonitored, 10, kBurstConnects);
                if (isMonitored) {
                    read = box.WaitFor(before, uint64_t{1} * programs * (kBurstConnects + 1));
                }
            }
            if (!plain.ok || !monitored.ok) {
                std::fprintf(stderr, "round %d: a run failed\n", round);
                continue;
            }
            // The warm-up connect of each program is notified too; it is outside the timing.
            const uint64_t timed = uint64_t{1} * programs * kBurstConnects;
            const uint64_t readTimed = read > static_cast<uint64_t>(programs) ? read - programs : 0;
            notified += readTimed;
            connects += timed;
            cost.Add(plain, monitored);
            plainRates.push_back(plain.rate);
            monitoredRates.push_back(monitored.rate);
            ratios.push_back(monitored.rate / plain.rate);
            if (std::getenv("KIV_BENCH_VERBOSE") != nullptr) {
                std::printf("  round %d, %d programs: plain %.0f/s, monitored %.0f/s\n", round,
                            programs, plain.rate, monitored.rate);
            }
            reportedRates.push_back(monitored.rate *
                                    std::min<double>(1.0, static_cast<double>(readTimed) / timed));
        }
        std::printf(
            "%d program%s x %d connects: plain %6.0f/s, monitored %6.0f/s (%.2fx), reported "
            "%6.0f/s, notified %.1f%% (rounds: %zu)\n",
            programs, programs == 1 ? " " : "s", kBurstConnects, Median(plainRates),
            Median(monitoredRates), Median(ratios), Median(reportedRates),
            connects != 0 ? 100.0 * static_cast<double>(notified) / static_cast<double>(connects)
                          : 0.0,
            ratios.size());
        cost.Print(true);
        std::fflush(stdout);
    }
    return true;
}

int main(int argc, char** argv) {
    (void)argc;
    if (std::getenv(kRoleVariable) != nullptr) {
        return RunConnectingProgram();
    }
    if (!testsupport::EnterSandbox() || !MakeOtherHost()) {
        std::fprintf(stderr, "needs root: private network namespaces and a veth pair\n");
        return 1;
    }
    if (const char* connects = std::getenv("KIV_BENCH_CONNECTS");
        connects != nullptr && std::atoi(connects) > 0) {
        g_latencyConnects = std::atoi(connects);
    }
    const char* roundsText = std::getenv("KIV_BENCH_ROUNDS");
    const int rounds =
        roundsText != nullptr && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 5;
    const char* onlyText = std::getenv("KIV_BENCH_ONLY");
    const std::string only = onlyText != nullptr ? onlyText : "";
    const char* formText = std::getenv("KIV_BENCH_FORM");
    const std::string forms = formText != nullptr ? formText : "";

    testsupport::TempDir catalog;
    testsupport::InstallDir install({"KivAgent", "KivDriverRegister", "KivDriver.so"});
    chmod(install.root().c_str(), 0755);
    chmod(catalog.path().c_str(), 0755);
    setenv("KIV_SYSTEM_DIR", catalog.path().c_str(), 1);
    // Programs run as root: the account SYSTEM, listed here with a bsid, so each connect is
    // notified. Log level 1: the agent's debug lines are not what is measured.
    install.writeIni(
        "[Logger]\nKivAgent=1\n[UserList]\nBsidNum=1\nINIUser0=SYSTEM\nBsid0=42\nWsid0=0\n"
        "INIDomain0=corp.example.com\nINIGroups0=staff\n");
    BenchCgroup cgroup;
    Setup setup{argv[0], catalog.path().string()};
    std::printf("load average at start: %s; %d rounds, medians\n", LoadAverage().c_str(), rounds);
    for (const Form form : {Form::Library, Form::Kernel}) {
        const bool kernel = form == Form::Kernel;
        if (!forms.empty() && forms != (kernel ? "kernel" : "library")) {
            continue;
        }
        const std::string registrar =
            install.path("KivDriverRegister") + (kernel ? " i kernel" : " i");
        if (Shell(registrar) != 0) {
            std::fprintf(stderr, "cannot register the %s form\n", kernel ? "kernel" : "library");
            return 1;
        }
        setup.form = form;
        setup.agent = -1;
        testsupport::ChildProcess agent;
        Box box;
        if (!MeasureForm(setup, install, agent, box, rounds, only)) {
            return 1;
        }
        if (kernel && (only.empty() || only == "kinds")) {
            CountProgramKinds(box);
        }
        agent.signal(SIGTERM);
        agent.wait(std::chrono::seconds(10));
        KernelRulesOn(true);
    }
    Shell(install.path("KivDriverRegister") + " u");
    std::printf("load average at end: %s\n", LoadAverage().c_str());
    return 0;
}
