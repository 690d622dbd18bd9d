// What Kiv costs a program's connect, end to end, in both forms of the provider, and how far the
// kernel form is from its floor. Three ways to run the same connects, alternated in every round:
//   unmonitored   nothing in place (no rules, nothing preloaded, no BPF program)
//   the form      library form: the loader and KivDriver registered by the real registrar, each
//                 connect handed to the real KivAgent over the driver channel; kernel form: the
//                 registrar's rules hold each new flow's SYN until the real KivAgent has handled
//                 it. A box reads every line the agent sends on port 4132.
//   floor         (kernel form only) bench/floor/kiv_floor.c instead of the agent: the same kind
//                 of queue rule on a queue of its own, each held SYN read with its uid, one
//                 notification line per flow to a box of its own over TCP, batch verdicts, and
//                 nothing else. Its connects go through the BPF programs as the form's do: which
//                 process connects can only be recorded by the kernel at the connect, for every
//                 flow that may need it, so that cost belongs to the floor of any daemon that
//                 names processes no user can fake. What the agent costs above it is what it
//                 does on top. KIV_BENCH_FLOOR_NAMED=0 runs the floor's connects without the BPF
//                 programs: the agent and the process naming together above the bare queue.
// Runs in its own network namespace (root) with a second one on a veth pair (192.0.2.2):
// destinations there are remote for both forms, so every connect is really reported. The BPF
// programs attach to a cgroup of the benchmark's own (KIV_CGROUP); the connecting programs of the
// other legs move to a sibling group without them. The programs run as root, listed in the
// agent's user list with a bsid among 500 users, so every connect is notified.
//
// Each connecting program is this program again. It listens on a port of its own, on a socket it
// makes inside the other namespace (from the cgroup without the BPF programs, so its accepted
// sockets are the other host's, not monitored), and accepts each of its connections itself, so
// the accepting side costs every connect the same in all runs and grows with the programs.
//
//   latency, S sockets held   one program holding S other sockets: socket + connect, then
//                             close, timed per connect (p50, p99); added = p50 - unmonitored p50
//   no agent                  the same with the form in place and no agent running
//   connects per second       1, 4 and 8 programs connecting at once, from the first connect
//                             of any to the last, as a ratio to unmonitored; notified: what the
//                             box read, of all connects
//   program kinds             (kernel form) a static program, the raw system call, Fast Open,
//                             an io_uring connect and the everyday clients installed here, each
//                             connecting a few times: the share the box was notified of
// Each case also gives the CPU time and thread switches per connect of the programs and of the
// process that handles the flows (the agent, all its threads, or the floor), from the
// scheduler's counts: they show what a change saves where the wall-clock figures cannot.
//
// How to read it: every figure is a median over the rounds, and every ratio is taken within a
// round, so load from outside moves both sides of it. The last block of the kernel form puts it
// beside its floor, as kernel form / floor, each taken within a round: the added latency and the
// handler's CPU per flow (1.00x: no more than the floor; above it, what the agent costs on top) and
// the rate (1.00x: as fast as the floor; below it, what the agent loses), with the program's added
// CPU of both; in brackets, the middle half of the rounds' ratios: how far one round's ratio
// moves by noise alone. On a shared 2-vCPU machine absolute figures move by tens of percent between
// runs: compare ratios, and runs made close together.
//
// KIV_BENCH_ROUNDS sets the rounds (default 5); KIV_BENCH_ONLY=latency or =rate runs only the
// latency or only the connects-per-second cases, =kinds only the program kinds;
// KIV_BENCH_FORM=library or =kernel only that form; KIV_BENCH_CONNECTS the connects of a latency
// run (2000; more for a profiler); KIV_BENCH_VERBOSE prints every round.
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
#include "tests/support/JoinedCgroup.h"
#include "tests/support/Pipe.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TempDir.h"

namespace {

constexpr const char* kRoleVariable = "KIV_BENCH_DRIVER_ROLE";  // set in connecting programs
constexpr const char* kHoldVariable = "KIV_BENCH_DRIVER_HOLD";
constexpr const char* kCountVariable = "KIV_BENCH_DRIVER_COUNT";
// The cgroups a connecting program makes its listener in (without the BPF programs) and then
// connects from (the leg's).
constexpr const char* kListenCgroupVariable = "KIV_BENCH_DRIVER_LISTEN_CGROUP";
constexpr const char* kCgroupVariable = "KIV_BENCH_DRIVER_CGROUP";

// Moves this process to the cgroup the variable names, if any.
bool MoveToCgroupOf(const char* variable) {
    const char* cgroup = std::getenv(variable);
    if (cgroup == nullptr) {
        return true;
    }
    std::ofstream procs(std::string(cgroup) + "/cgroup.procs");
    procs << 0;  // this process
    procs.flush();
    if (!procs) {
        std::fprintf(stderr, "cannot move to %s\n", cgroup);
    }
    return static_cast<bool>(procs);
}
// Connects per latency run; KIV_BENCH_CONNECTS changes it (longer runs for a profiler).
int g_latencyConnects = 2000;
constexpr int kBurstConnects = 3000;  // per program
// The other host: a network namespace on a veth pair.
constexpr const char* kOtherNamespace = "kivbench";
constexpr const char* kOtherNamespacePath = "/run/netns/kivbench";
constexpr const char* kOwnAddress = "192.0.2.1";
constexpr const char* kOtherAddress = "192.0.2.2";
constexpr uint16_t kAgentBoxPort = 4132;
// The floor's queue, its box port and its rule's alive list: its own, beside the agent's.
constexpr int kFloorQueue = 4140;
constexpr uint16_t kFloorBoxPort = 4141;
constexpr const char* kFloorAliveList = "kiv_floor";
constexpr const char* kFloorChain = "KIV_FLOOR";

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

// The middle half of the values (first to third quartile, nearest rank), as "[a-b]".
std::string MiddleHalf(std::vector<double> values) {
    if (values.empty()) {
        return "[]";
    }
    std::sort(values.begin(), values.end());
    const size_t last = values.size() - 1;
    char text[40];
    std::snprintf(text, sizeof text, "[%.2f-%.2f]", values[last / 4], values[last - last / 4]);
    return text;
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
    if (!MoveToCgroupOf(kListenCgroupVariable)) {
        return 1;
    }
    sockaddr_in address{};
    const int listener = ListenOnTheOtherHost(address);
    if (listener < 0) {
        std::perror("listener");
        return 1;
    }
    if (!MoveToCgroupOf(kCgroupVariable)) {
        return 1;
    }
    HoldSockets(std::atoi(std::getenv(kHoldVariable)));
    const int count = std::atoi(std::getenv(kCountVariable));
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

// Reads every line the agent (or the floor) sends on its connection and counts the
// notifications.
class Box {
  public:
    Box() = default;
    // Connects to the agent (it may still be starting) and starts reading.
    bool Connect(uint16_t port = kAgentBoxPort) {
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in agent{};
            agent.sin_family = AF_INET;
            agent.sin_port = htons(port);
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
// The ways one round runs the same connects.
enum class Leg { Plain, Form, Floor };

struct Setup {
    const char* self;
    std::string systemDir;
    Form form = Form::Library;
    pid_t agent = -1;         // once running
    pid_t floor = -1;         // once running (kernel form)
    std::string ownCgroup;    // the BPF programs' (KIV_CGROUP): the form's connects
    std::string otherCgroup;  // without them: the other legs' connects, every listener
    bool floorNamed = true;   // the floor's connects in ownCgroup too
};

// Which leg's rule takes a SYN is switched by the membership of 0.0.0.0 in two xt_recent lists,
// each named by a rule before the agent's jump: switching writes a list, not a rule, so the
// ruleset (and its generation, which the agent's rules keeper watches) stays as it is while the
// legs alternate, as on a host whose firewall is not being reloaded.
constexpr const char* kSkipList = "kiv_bench_skip";    // in it: the agent's rules are passed by
constexpr const char* kFloorList = "kiv_bench_floor";  // in it: the floor's rule takes the SYN

bool SetInList(const char* list, bool in) {
    std::ofstream file(std::string("/proc/net/xt_recent/") + list);
    file << (in ? "+0.0.0.0\n" : "-0.0.0.0\n");
    file.flush();
    return static_cast<bool>(file);
}

std::string ListMatch(const char* list) {
    return std::string(" -m recent --name ") + list + " --rcheck --mask 0.0.0.0 --rsource";
}

// Once the kernel form is registered (its jump first in OUTPUT), the rules before it:
//   the floor's jump (while the floor's list names 0.0.0.0) to the floor's chain, which holds the
//   kernel form's queue rule (KernelRules.cpp) with the floor's own alive list and queue;
//   then a RETURN (while the skip list names 0.0.0.0) that lets TCP pass the agent's jump by.
bool MakeLegRules() {
    const std::string chain = kFloorChain;
    return Shell("iptables -w -t security -N " + chain) == 0 &&
           Shell("iptables -w -t security -A " + chain +
                 " -p tcp --tcp-flags SYN,ACK,RST,FIN SYN -m addrtype ! --dst-type LOCAL"
                 " -m recent --name " +
                 kFloorAliveList +
                 " --rcheck --seconds 10 --mask 0.0.0.0 --rsource -j NFQUEUE --queue-num " +
                 std::to_string(kFloorQueue) + " --queue-bypass") == 0 &&
           Shell("iptables -w -t security -I OUTPUT 1 -p tcp" + ListMatch(kSkipList) +
                 " -j RETURN") == 0 &&
           Shell("iptables -w -t security -I OUTPUT 1" + ListMatch(kFloorList) + " -j " + chain) ==
               0;
}

// The kernel form's rules take the SYNs unless passed by. Without the lists (no kernel form
// registered) there is nothing to switch.
void KernelRulesOn(bool on) {
    SetInList(kSkipList, !on);
}

void FloorRuleOn(bool on) {
    SetInList(kFloorList, on);
}

// A sibling of the benchmark's own cgroup, without its BPF programs, for the other legs'
// connecting programs; gone with the object (its programs have ended by then).
class OtherCgroup {
  public:
    explicit OtherCgroup(const std::string& own) {
        if (!own.empty() && ::mkdir((own + "-other").c_str(), 0755) == 0) {
            path_ = own + "-other";
        }
    }
    ~OtherCgroup() {
        if (!path_.empty()) {
            ::rmdir(path_.c_str());
        }
    }
    OtherCgroup(const OtherCgroup&) = delete;
    OtherCgroup& operator=(const OtherCgroup&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

struct RunResult {
    bool ok = false;
    int connects = 0;  // timed, all programs together
    CpuUse programs;   // all programs together, while timed
    CpuUse handler;    // the agent or the floor, from the start signal to the last program's end
    double rate = 0;   // connects per second, all programs together
    double p50 = 0;    // of the first program
    double p99 = 0;
    int failed = 0;
};

// Starts `programs` connecting programs, lets them go together, and collects their results.
RunResult Run(const Setup& setup, int programs, Leg leg, int hold, int count) {
    RunResult result;
    setenv(kRoleVariable, "connect", 1);
    setenv(kHoldVariable, std::to_string(hold).c_str(), 1);
    setenv(kCountVariable, std::to_string(count).c_str(), 1);
    setenv("KIV_SYSTEM_DIR", setup.systemDir.c_str(), 1);
    if (setup.form == Form::Kernel) {
        KernelRulesOn(leg == Leg::Form);
        FloorRuleOn(leg == Leg::Floor);
    } else if (leg == Leg::Form) {
        setenv("LD_PRELOAD", KIV_BIN_DIR "/libkivws2.so", 1);
    }
    if (!setup.otherCgroup.empty() && !setup.ownCgroup.empty()) {
        setenv(kListenCgroupVariable, setup.otherCgroup.c_str(), 1);
        const bool named = leg == Leg::Form || (leg == Leg::Floor && setup.floorNamed);
        setenv(kCgroupVariable, (named ? setup.ownCgroup : setup.otherCgroup).c_str(), 1);
    }
    const pid_t handler = leg == Leg::Form ? setup.agent : leg == Leg::Floor ? setup.floor : -1;
    std::vector<std::unique_ptr<testsupport::PipedProcess>> children;
    bool started = true;
    for (int i = 0; i < programs && started; ++i) {
        children.push_back(std::make_unique<testsupport::PipedProcess>());
        started = children.back()->start(setup.self);
    }
    unsetenv("LD_PRELOAD");
    unsetenv(kRoleVariable);
    unsetenv(kCgroupVariable);
    unsetenv(kListenCgroupVariable);
    for (auto& child : children) {
        started = started && child->waitForOutput("ready", std::chrono::seconds(30));
    }
    const CpuUse handlerBefore = handler > 0 ? ProcessCpu(handler) : CpuUse{};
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
    if (handler > 0) {
        const CpuUse handlerAfter = ProcessCpu(handler);
        result.handler = CpuUse{handlerAfter.ns - handlerBefore.ns,
                                handlerAfter.switches - handlerBefore.switches};
    }
    result.connects = programs * count;
    if (result.ok && last > first) {
        result.rate = 1e9 * programs * count / static_cast<double>(last - first);
    }
    return result;
}

double PerConnect(int64_t value, int connects) {
    return connects > 0 ? static_cast<double>(value) / connects : 0.0;
}

// One leg's figures over the rounds, beside the unmonitored leg of the same rounds.
struct LegSamples {
    std::vector<double> p50, p99, added, rate, rateRatio;
    std::vector<double> programCpu, programCpuAdded, handlerCpu, programSwitches, handlerSwitches;
    uint64_t notified = 0;
    uint64_t connects = 0;

    void Add(const RunResult& plain, const RunResult& run) {
        p50.push_back(run.p50);
        p99.push_back(run.p99);
        added.push_back(run.p50 - plain.p50);
        rate.push_back(run.rate);
        rateRatio.push_back(plain.rate > 0 ? run.rate / plain.rate : 0);
        const double cpu = PerConnect(run.programs.ns, run.connects) / 1000;
        programCpu.push_back(cpu);
        programCpuAdded.push_back(cpu - PerConnect(plain.programs.ns, plain.connects) / 1000);
        handlerCpu.push_back(PerConnect(run.handler.ns, run.connects) / 1000);
        programSwitches.push_back(PerConnect(run.programs.switches, run.connects));
        handlerSwitches.push_back(PerConnect(run.handler.switches, run.connects));
    }
};

// The legs of one case: [0] unmonitored, then the form and (kernel form, agent running) the
// floor.
struct Case {
    std::vector<Leg> legs;
    LegSamples samples[3];
    // With the floor: kernel form / floor, per round.
    std::vector<double> addedToFloor, rateToFloor, handlerToFloor;
    LegSamples& of(Leg leg) { return samples[static_cast<int>(leg)]; }
    const LegSamples& of(Leg leg) const { return samples[static_cast<int>(leg)]; }
};

std::vector<Leg> LegsOf(const Setup& setup) {
    std::vector<Leg> legs{Leg::Plain, Leg::Form};
    if (setup.floor > 0) {
        legs.push_back(Leg::Floor);
    }
    return legs;
}

// Runs every leg once per round, the order turning each round, `programs` programs at a time.
// `boxes` (by leg, may be null) count what each leg's handler told its box.
Case Measure(const Setup& setup, int rounds, int programs, int hold, int count,
             const Box* const* boxes) {
    Case result;
    result.legs = LegsOf(setup);
    const size_t legCount = result.legs.size();
    for (int round = 0; round < rounds; ++round) {
        RunResult runs[3];
        uint64_t read[3] = {};
        for (size_t step = 0; step < legCount; ++step) {
            const Leg leg = result.legs[(step + static_cast<size_t>(round)) % legCount];
            const int index = static_cast<int>(leg);
            const Box* box = boxes[index];
            const uint64_t before = box != nullptr ? box->notifications() : 0;
            runs[index] = Run(setup, programs, leg, hold, count);
            if (box != nullptr) {
                // The warm-up connect of each program is notified too; it is outside the timing.
                read[index] = box->WaitFor(before, uint64_t{1} * programs * (count + 1));
                read[index] = read[index] > static_cast<uint64_t>(programs)
                                  ? read[index] - static_cast<uint64_t>(programs)
                                  : 0;
            }
        }
        bool ok = true;
        for (const Leg leg : result.legs) {
            const RunResult& run = runs[static_cast<int>(leg)];
            ok = ok && run.ok && run.failed == 0;
        }
        if (!ok) {
            std::fprintf(stderr, "round %d: a run failed\n", round);
            continue;
        }
        const RunResult& plain = runs[static_cast<int>(Leg::Plain)];
        for (const Leg leg : result.legs) {
            const int index = static_cast<int>(leg);
            LegSamples& samples = result.of(leg);
            samples.Add(plain, runs[index]);
            samples.notified += read[index];
            samples.connects += static_cast<uint64_t>(runs[index].connects);
        }
        if (legCount == 3) {
            const RunResult& form = runs[static_cast<int>(Leg::Form)];
            const RunResult& floor = runs[static_cast<int>(Leg::Floor)];
            const auto ratio = [](double a, double b) { return b != 0 ? a / b : 0.0; };
            result.addedToFloor.push_back(ratio(form.p50 - plain.p50, floor.p50 - plain.p50));
            result.rateToFloor.push_back(ratio(form.rate, floor.rate));
            result.handlerToFloor.push_back(ratio(PerConnect(form.handler.ns, form.connects),
                                                  PerConnect(floor.handler.ns, floor.connects)));
        }
        if (std::getenv("KIV_BENCH_VERBOSE") != nullptr) {
            std::printf("  round %d, %d program(s), %d sockets:", round, programs, hold);
            for (const Leg leg : result.legs) {
                const RunResult& run = runs[static_cast<int>(leg)];
                std::printf(" [p50 %.1f p99 %.1f, %.0f/s]", run.p50, run.p99, run.rate);
            }
            std::printf("\n");
        }
    }
    return result;
}

const char* LegName(const Setup& setup, Leg leg, bool withAgent) {
    switch (leg) {
        case Leg::Plain:
            return "unmonitored";
        case Leg::Form:
            if (!withAgent) {
                return "no agent";
            }
            return setup.form == Form::Kernel ? "kernel form" : "library form";
        case Leg::Floor:
            return "floor";
    }
    return "";
}

void PrintCost(const char* name, const LegSamples& samples, bool withHandler) {
    std::printf("  %-13s CPU per connect: program %.1f us (added %+.1f)", name,
                Median(samples.programCpu), Median(samples.programCpuAdded));
    if (withHandler) {
        std::printf(", handler %.1f us", Median(samples.handlerCpu));
    }
    std::printf("; switches per connect: program %.2f", Median(samples.programSwitches));
    if (withHandler) {
        std::printf(", handler %.2f", Median(samples.handlerSwitches));
    }
    std::printf("\n");
}

void PrintNotified(const LegSamples& samples) {
    std::printf("; notified %.1f%%", samples.connects != 0
                                         ? 100.0 * static_cast<double>(samples.notified) /
                                               static_cast<double>(samples.connects)
                                         : 0.0);
}

void PrintLatency(const Setup& setup, const std::string& label, const Case& result,
                  bool withAgent) {
    std::printf("%s (rounds: %zu)\n", label.c_str(), result.of(Leg::Plain).p50.size());
    for (const Leg leg : result.legs) {
        const LegSamples& samples = result.of(leg);
        std::printf("  %-13s p50 %7.1f us p99 %7.1f", LegName(setup, leg, withAgent),
                    Median(samples.p50), Median(samples.p99));
        if (leg != Leg::Plain) {
            std::printf(" | added p50 %+7.1f us", Median(samples.added));
            if (withAgent) {
                PrintNotified(samples);
            }
        }
        std::printf("\n");
    }
    for (const Leg leg : result.legs) {
        if (leg != Leg::Plain) {
            PrintCost(LegName(setup, leg, withAgent), result.of(leg), withAgent);
        }
    }
    std::fflush(stdout);
}

void PrintRate(const Setup& setup, int programs, const Case& result) {
    std::printf("%d program%s x %d connects (rounds: %zu)\n", programs, programs == 1 ? "" : "s",
                kBurstConnects, result.of(Leg::Plain).rate.size());
    for (const Leg leg : result.legs) {
        const LegSamples& samples = result.of(leg);
        std::printf("  %-13s %6.0f/s", LegName(setup, leg, true), Median(samples.rate));
        if (leg != Leg::Plain) {
            std::printf(" (%.2fx)", Median(samples.rateRatio));
            PrintNotified(samples);
        }
        std::printf("\n");
    }
    for (const Leg leg : result.legs) {
        if (leg != Leg::Plain) {
            PrintCost(LegName(setup, leg, true), result.of(leg), true);
        }
    }
    std::fflush(stdout);
}

// The kernel form beside its floor: kernel form / floor, the median of the rounds' ratios.
struct FloorComparison {
    std::vector<std::string> lines;

    // A latency case gives the added latency, a connects-per-second case the rate; both give
    // the program's added CPU and the handler's CPU per flow.
    void Add(const std::string& what, const Case& result, bool latency) {
        if (result.rateToFloor.empty()) {
            return;
        }
        const LegSamples& form = result.of(Leg::Form);
        const LegSamples& floor = result.of(Leg::Floor);
        char first[160];
        if (latency) {
            std::snprintf(first, sizeof first, "added p50 %.2fx %s (%+.1f / %+.1f us)",
                          Median(result.addedToFloor), MiddleHalf(result.addedToFloor).c_str(),
                          Median(form.added), Median(floor.added));
        } else {
            std::snprintf(first, sizeof first, "rate %.2fx %s (%.2fx / %.2fx of unmonitored)",
                          Median(result.rateToFloor), MiddleHalf(result.rateToFloor).c_str(),
                          Median(form.rateRatio), Median(floor.rateRatio));
        }
        char line[512];
        std::snprintf(line, sizeof line,
                      "%-20s %s, program's added CPU %+.1f / %+.1f us, handler's CPU per flow "
                      "%.2fx (%.1f / %.1f us)",
                      what.c_str(), first, Median(form.programCpuAdded),
                      Median(floor.programCpuAdded), Median(result.handlerToFloor),
                      Median(form.handlerCpu), Median(floor.handlerCpu));
        lines.emplace_back(line);
    }
    void Print() const {
        if (lines.empty()) {
            return;
        }
        std::printf("== kernel form / floor (1.00x: at the floor)\n");
        for (const std::string& line : lines) {
            std::printf("%s\n", line.c_str());
        }
        std::fflush(stdout);
    }
};

// The floor program, serving its own queue and box, for the kernel form's runs.
class Floor {
  public:
    bool Start(Box& box) {
        char self[4096];
        const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0) {
            return false;
        }
        const std::string program =
            std::filesystem::path(std::string(self, static_cast<size_t>(length))).parent_path() /
            "kiv_floor";
        return process_.start(program, {std::to_string(kFloorQueue), std::to_string(kFloorBoxPort),
                                        kFloorAliveList}) &&
               process_.waitForOutput("ready", std::chrono::seconds(10)) &&
               box.Connect(kFloorBoxPort);
    }
    pid_t pid() const { return process_.pid(); }

  private:
    testsupport::PipedProcess process_;
};

}  // namespace

// The cases above for the form in `setup` (registered already); leaves its agent running.
bool MeasureForm(Setup& setup, const testsupport::InstallDir& install,
                 testsupport::ChildProcess& agent, Box& box, Box& floorBox, int rounds,
                 const std::string& only) {
    const bool kernel = setup.form == Form::Kernel;
    std::printf("== %s, no agent running (latency of socket + connect + close)\n",
                kernel ? "kernel form: rules set" : "library form: loader preloaded");
    std::fflush(stdout);
    const Box* noBoxes[3] = {nullptr, nullptr, nullptr};
    if (only.empty()) {
        PrintLatency(setup, "no agent, 10 sockets",
                     Measure(setup, rounds, 1, 10, g_latencyConnects, noBoxes), false);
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
    Floor floor;
    if (kernel && only != "kinds") {
        if (!floor.Start(floorBox)) {
            std::fprintf(stderr, "cannot start the floor program\n");
            return false;
        }
        setup.floor = floor.pid();
    }
    usleep(300000);
    std::printf("== %s monitored: the real KivAgent, a box reading every line%s\n",
                kernel ? "kernel form" : "library form",
                setup.floor > 0 ? "; the floor beside it" : "");
    std::fflush(stdout);
    const Box* boxes[3] = {nullptr, &box, &floorBox};
    FloorComparison comparison;
    for (int hold : {10, 10000}) {
        if (only == "rate" || only == "kinds") {
            break;
        }
        const std::string label = std::to_string(hold) + " sockets held";
        const Case result = Measure(setup, rounds, 1, hold, g_latencyConnects, boxes);
        PrintLatency(setup, label, result, true);
        comparison.Add(label, result, true);
    }
    for (int programs : {1, 4, 8}) {
        if (only == "latency" || only == "kinds") {
            break;
        }
        const Case result = Measure(setup, rounds, programs, 10, kBurstConnects, boxes);
        PrintRate(setup, programs, result);
        comparison.Add(std::to_string(programs) + (programs == 1 ? " program" : " programs"),
                       result, false);
    }
    comparison.Print();
    // The form's rules stay on for what follows (the program kinds), the floor's go.
    FloorRuleOn(false);
    if (kernel) {
        KernelRulesOn(true);
    }
    setup.floor = -1;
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
    // Programs run as root: the account SYSTEM, listed with a bsid, so each connect is notified,
    // among the users of a terminal server (500 listed). Log level 1: the agent's debug lines
    // are not what is measured.
    std::string users;
    constexpr int kListedUsers = 500;
    for (int i = 1; i < kListedUsers; ++i) {
        const std::string n = std::to_string(i);
        users += "INIUser" + n + "=user" + n + "\nBsid" + n + "=" + std::to_string(100 + i) +
                 "\nWsid" + n + "=" + n + "\nINIDomain" + n + "=corp.example.com\nINIGroups" + n +
                 "=Domain Users,Staff\n";
    }
    install.writeIni("[Logger]\nKivAgent=1\n[UserList]\nBsidNum=" + std::to_string(kListedUsers) +
                     "\nINIUser0=SYSTEM\nBsid0=42\nWsid0=0\nINIDomain0=corp.example.com\n"
                     "INIGroups0=staff\n" +
                     users);
    // A cgroup of the benchmark's own, which it and its programs join: the agent's BPF programs
    // are attached there (KIV_CGROUP), not to every process of the machine.
    const testsupport::JoinedCgroup cgroup("kivbench");
    if (!cgroup.path().empty()) {
        setenv("KIV_CGROUP", cgroup.path().c_str(), 1);
    }
    const OtherCgroup other(cgroup.path());
    Setup setup{argv[0], catalog.path().string()};
    setup.ownCgroup = cgroup.path();
    setup.otherCgroup = other.path();
    const char* floorNamedText = std::getenv("KIV_BENCH_FLOOR_NAMED");
    setup.floorNamed = floorNamedText == nullptr || std::string(floorNamedText) != "0";
    std::printf("load average at start: %s; %d rounds, medians; the floor's connects %s\n",
                LoadAverage().c_str(), rounds,
                setup.floorNamed ? "through the BPF programs" : "without the BPF programs");
    for (const Form form : {Form::Library, Form::Kernel}) {
        const bool kernel = form == Form::Kernel;
        if (!forms.empty() && forms != (kernel ? "kernel" : "library")) {
            continue;
        }
        const std::string registrar =
            install.path("KivDriverRegister") + (kernel ? " i kernel" : " i");
        if (Shell(registrar) != 0 || (kernel && !MakeLegRules())) {
            std::fprintf(stderr, "cannot register the %s form\n", kernel ? "kernel" : "library");
            return 1;
        }
        setup.form = form;
        setup.agent = -1;
        testsupport::ChildProcess agent;
        Box box;
        Box floorBox;
        if (!MeasureForm(setup, install, agent, box, floorBox, rounds, only)) {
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
