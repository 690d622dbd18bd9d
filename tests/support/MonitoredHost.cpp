/*
 * Sets up the current network namespace as a monitored host and runs probe programs against it.
 * The constructor sets up an install directory from three program names. SetUp has to run next: it
 * adds two loopback routes, opens a listener on a kernel-chosen port and runs the registrar
 * against the private system directory. StartAgent, StartProbe and ProbeOnce need that state. The
 * destructor stops the agent, closes the listener and deletes the routes, ignoring errors. The
 * free helpers parse probe output and build command prefixes that rerun a program as account
 * 65534.
 */
#include "tests/support/MonitoredHost.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/AgentStart.h"
#include "tests/support/ScopedEnvironment.h"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// Runs the command through the shell with all output discarded and returns std::system's raw
// status, nonzero when the command failed or could not run.
int Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

}  // namespace

MonitoredHost::MonitoredHost() : install_({"KivAgent", "KivDriver.so", "KivDriverRegister"}) {}

MonitoredHost::~MonitoredHost() {
    StopAgent();
    if (listener_ >= 0) {
        close(listener_);
    }
    // These run even when SetUp failed partway; deleting a route that was never added just fails,
    // and that status is ignored.
    Shell("ip route del default dev lo");
    Shell("ip route del local 10.200.0.0/24 dev lo");
}

bool MonitoredHost::SetUp() {
    // When the first route was added and the second fails, the destructor still deletes both.
    if (Shell("ip route add local 10.200.0.0/24 dev lo") != 0 ||
        Shell("ip route add default dev lo") != 0) {
        ADD_FAILURE() << "cannot add the test routes";
        return false;
    }
    // 0755 lets other accounts, such as 65534 in the AsNobody prefixes, enter both directories and
    // read what is in them.
    chmod(system_.path().c_str(), 0755);
    chmod(install_.root().c_str(), 0755);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1024) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "cannot listen";
        return false;
    }
    // sin_port is in network byte order; ntohs gives the plain number that probes get on their
    // command line.
    port_ = ntohs(address.sin_port);
    ScopedEnvironment environment;
    // PipedProcess::start passes this process's environment through execv, so the registrar
    // inherits KIV_SYSTEM_DIR.
    environment.set("KIV_SYSTEM_DIR", system_.path().string());
    PipedProcess registrar;
    if (!registrar.start(install_.path("KivDriverRegister"), {"i"})) {
        ADD_FAILURE() << "cannot start the registrar";
        return false;
    }
    // Closing stdin lets a registrar that reads its input see end of file; it then gets ten
    // seconds, and a nonzero status fails the test with its output.
    registrar.closeStdin();
    if (registrar.wait(10s) != 0) {
        ADD_FAILURE() << "registrar failed: " << registrar.output();
        return false;
    }
    return true;
}

bool MonitoredHost::StartAgent(const std::string& ini) {
    return StartAgentAtDebugLevel(agent_, install_, ini);
}

void MonitoredHost::StopAgent() {
    // Only a started agent is signalled; the result of the ten-second wait is not checked.
    if (agent_.pid() > 0 && agent_.signal(SIGTERM)) {
        agent_.wait(10s);
    }
}

bool MonitoredHost::StartProbe(PipedProcess& probe, const std::string& host,
                               const std::vector<std::string>& args,
                               const std::vector<std::string>& runner) const {
    ScopedEnvironment environment;
    // LD_PRELOAD holds the loader library, then any extra library, separated by a space.
    environment.set("LD_PRELOAD", std::string(KIV_BIN_DIR) + "/libkivws2.so" +
                                      (extraPreload_.empty() ? "" : " " + extraPreload_));
    environment.set("KIV_SYSTEM_DIR", system_.path().string());
    // Appends to any existing ASAN_OPTIONS rather than replacing it, so the caller's sanitizer
    // options still reach the probe.
    const char* asan = getenv("ASAN_OPTIONS");
    environment.set("ASAN_OPTIONS",
                    std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    // The command line is runner, probe, host, port, args; its first word becomes the program.
    // With AsNobody(), for example, the program is /usr/bin/setpriv and connect_probe is one of
    // its arguments.
    std::vector<std::string> all = runner;
    all.push_back(std::string(KIV_TEST_BIN_DIR) + "/connect_probe");
    all.push_back(host);
    all.push_back(std::to_string(port_));
    all.insert(all.end(), args.begin(), args.end());
    const std::string program = all.front();
    all.erase(all.begin());
    return probe.start(program, all);
}

std::string MonitoredHost::ProbeOnce(const std::string& host, const std::vector<std::string>& args,
                                     const std::vector<std::string>& runner) const {
    PipedProcess probe;
    if (!StartProbe(probe, host, args, runner)) {
        ADD_FAILURE() << "cannot start the probe";
        return {};
    }
    probe.closeStdin();
    // A time-out gives status -1, which WIFEXITED does not accept, so it fails the test like a
    // nonzero or signalled exit; the output is returned either way.
    const int status = probe.wait(20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << probe.output() << probe.errorOutput();
    return probe.output();
}

int ProbeLocalPort(const std::string& probeOutput) {
    const size_t at = probeOutput.find("local_port=");
    // 11 is the length of "local_port=", so atoi starts at the digits: "local_port=40000\n" gives
    // 40000.
    return at == std::string::npos ? -1 : std::atoi(probeOutput.c_str() + at + 11);
}

int CountOf(const std::string& text, const std::string& what) {
    int count = 0;
    // Searches again from one past each match, so overlapping matches count: "aaa" holds "aa"
    // twice.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

bool HostHasIpv6() {
    // Creating an unbound IPv6 socket is enough to show the kernel offers the family; it is closed
    // at once.
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

std::vector<std::string> AsNobody() {
    // setpriv sets real and effective uid and gid to 65534 and drops every supplementary group
    // before running what follows.
    return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

std::vector<std::string> AsNobodyRunning(const std::string& path) {
    std::vector<std::string> runner = AsNobody();
    // The shell gets `path` as $0 and the program and its arguments as $1 onward; shift drops the
    // program, so exec runs path with the original arguments.
    runner.insert(runner.end(), {"/bin/sh", "-c", "shift && exec \"$0\" \"$@\"", path});
    return runner;
}

std::vector<std::string> AsNobodyBindingOver(const std::string& path) {
    std::vector<std::string> runner = AsNobody();
    // In a user namespace mapped to root with its own mount namespace, the program ($1) is
    // bind-mounted over `path` ($0); after shift, a nested user namespace mapped to 65534 executes
    // path with the original arguments.
    runner.insert(runner.end(),
                  {"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c",
                   "mount --bind \"$1\" \"$0\" && shift && "
                   "exec /usr/bin/unshare --user --map-user=65534 \"$0\" \"$@\"",
                   path});
    return runner;
}

}  // namespace testsupport
