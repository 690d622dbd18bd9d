/*
 * Builds and tears down the test host for kernel-form tests. SetUp forks a listener into the
 * kivremote network namespace that records one byte per accepted connection, moves the test
 * process into a cgroup of its own, and runs the registrar to install the kernel form. Registrar
 * and StartAgent both give their child KIV_SYSTEM_DIR and KIV_CGROUP, pointing at the private
 * system directory and that cgroup. Before SetUp has made the cgroup, KIV_CGROUP is passed empty.
 * The destructor stops the agent and the listener, then runs the registrar once more with "u".
 */
#include "tests/support/KernelFormHost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/kernelform/ConnectOwnerMap.h"
#include "tests/support/AgentStart.h"
#include "tests/support/ScopedEnvironment.h"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

constexpr int kListenerPort = 8443;

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

KernelFormHost::KernelFormHost() : install_({"KivAgent", "KivDriverRegister", "KivDriver.so"}) {}

// The listener never exits on its own, so it is killed and reaped. The registrar runs last, while
// cgroup_ and system_ still exist.
KernelFormHost::~KernelFormHost() {
    StopAgent();
    if (listener_ > 0) {
        ::kill(listener_, SIGKILL);
        ::waitpid(listener_, nullptr, 0);
    }
    Registrar({"u"});
}

// iptables is looked for in both usual locations; an empty answer means nothing is missing.
std::string KernelFormHost::Unsupported() {
    if (::access("/usr/sbin/iptables", X_OK) != 0 && ::access("/sbin/iptables", X_OK) != 0) {
        return "no iptables";
    }
    if (platform::kernelform::CgroupV2Root().empty()) {
        return "no cgroup v2 hierarchy";
    }
    return "";
}

bool KernelFormHost::SetUp() {
    if (!remote_.ok()) {
        ADD_FAILURE() << "cannot set up the remote host";
        return false;
    }
    // The listener: a child in the remote host's network that accepts and counts.
    port_ = kListenerPort;
    // The counter file is created empty before the fork, because the child opens it without
    // O_CREAT and Accepted reads its size.
    const std::string counter = counter_.file("accepted");
    WriteText(counter, "");
    // Forked before the cgroup is joined, so the listener stays in the process's old cgroup and is
    // not a member of the test's one.
    listener_ = ::fork();
    if (listener_ == 0) {
        // The child enters the namespace by its /run/netns name and binds kRemote there. Any
        // failure ends only the child, through _exit, so none of the test's destructors run in it.
        // SetUp does not check whether the listener came up.
        const int ns = ::open("/run/netns/kivremote", O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            ::_exit(1);
        }
        [&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(kListenerPort);
            ::inet_pton(AF_INET, kRemote, &address.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(fd, 4096) != 0) {
                return;
            }
            // Fast Open clients get their data accepted with the SYN.
            const int queue = 64;
            ::setsockopt(fd, IPPROTO_TCP, 23 /* TCP_FASTOPEN */, &queue, sizeof queue);
            const int log = ::open(counter.c_str(), O_WRONLY | O_APPEND);
            // Each accepted connection gets one byte appended and is closed at once, so the file's
            // size is the count.
            for (;;) {
                const int client = ::accept(fd, nullptr, nullptr);
                if (client >= 0) {
                    [[maybe_unused]] const ssize_t written = ::write(log, "a", 1);
                    ::close(client);
                }
            }
        }();
        ::_exit(0);
    }
    // The test's own cgroup: this process and every program it starts from now on.
    cgroup_ = std::make_unique<JoinedCgroup>("kivtest");
    // An empty path means the cgroup could not be made or joined.
    if (cgroup_->path().empty()) {
        ADD_FAILURE() << "cannot make the test cgroup";
        return false;
    }
    ::chmod(system_.path().c_str(), 0755);
    ::chmod(install_.root().c_str(), 0755);
    // The registrar's output must contain this exact text for the install to count.
    const std::string out = Registrar({"i", "kernel"});
    if (out.find("Install successully") == std::string::npos) {
        ADD_FAILURE() << "the registrar did not install the kernel form: " << out;
        return false;
    }
    return true;
}

std::string KernelFormHost::Registrar(const std::vector<std::string>& args) const {
    // The variables are set through this ScopedEnvironment, which lives only for this one run.
    ScopedEnvironment environment;
    environment.set("KIV_SYSTEM_DIR", system_.path().string());
    // Its check of the BPF programs attaches them here for a moment.
    environment.set("KIV_CGROUP", cgroup_ ? cgroup_->path() : "");
    std::vector<std::string> command{install_.path("KivDriverRegister")};
    command.insert(command.end(), args.begin(), args.end());
    return Run(command);
}

bool KernelFormHost::StartAgent(const std::string& ini) {
    ScopedEnvironment environment;
    environment.set("KIV_SYSTEM_DIR", system_.path().string());
    environment.set("KIV_CGROUP", cgroup_ ? cgroup_->path() : "");
    return StartAgentAtDebugLevel(agent_, install_, ini);
}

// Acts only when SIGTERM was delivered. SIGCONT then lets a stopped agent act on it, and the wait
// gives it up to 10 s.
void KernelFormHost::StopAgent() {
    if (agent_.pid() > 0 && agent_.signal(SIGTERM)) {
        agent_.signal(SIGCONT);
        agent_.wait(10s);
    }
}

bool KernelFormHost::SignalAgent(int signo) const {
    return agent_.signal(signo);
}

// Finds only direct children: every numeric /proc entry whose parent pid is the agent's. In "42
// (KivAgent) S 17 ..." the last ')' is followed by " S ", so close + 3 lands on the space before
// 17, which atoi skips.
bool KernelFormHost::SignalAgentAndChildren(int signo) const {
    const pid_t agent = agent_.pid();
    if (agent <= 0) {
        return false;
    }
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "pid (comm) state ppid ...": the parent follows the last ')'.
        const std::string stat = ReadFile(entry.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close != std::string::npos &&
            std::atoi(stat.c_str() + close + 3) == static_cast<int>(agent)) {
            children.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    // The agent is signalled before its children. kill comes first in each && so every child is
    // signalled even after a failure, and the result is true only if all signals went through.
    bool ok = ::kill(agent, signo) == 0;
    for (const pid_t child : children) {
        ok = ::kill(child, signo) == 0 && ok;
    }
    return ok;
}

// One byte per accepted connection, so the file size is the count; 0 while nothing has been
// accepted.
int KernelFormHost::Accepted() const {
    return static_cast<int>(ReadFile(counter_.file("accepted")).size());
}

// stdin is closed so a program that reads input sees end of file instead of waiting, and it gets
// up to 60 s. The result is stdout followed by stderr, not interleaved, and the wait's result goes
// to `status` when one is given. When the start fails, `status` is left untouched.
std::string KernelFormHost::Run(const std::vector<std::string>& command, int* status) {
    PipedProcess process;
    if (!process.start(command.front(), {command.begin() + 1, command.end()})) {
        ADD_FAILURE() << "cannot start " << command.front();
        return {};
    }
    process.closeStdin();
    const int result = process.wait(60s);
    if (status != nullptr) {
        *status = result;
    }
    return process.output() + process.errorOutput();
}

}  // namespace testsupport
