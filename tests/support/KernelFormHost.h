#pragma once
// This network namespace set up as a host whose outbound flows the kernel holds for the agent:
// another host on a veth pair (see RemoteHost.h) with a listener at 192.0.2.2, the kernel form
// registered by the real registrar ("i kernel") in a private system directory (its rules live
// in this namespace only), and a cgroup of the test's own that the test process and every
// program it starts join, so the agent's BPF programs see only them. Needs root in the sandbox,
// iptables and a cgroup v2 hierarchy.
#include <memory>
#include <string>
#include <vector>

#include "tests/support/AgentProcess.h"
#include "tests/support/JoinedCgroup.h"
#include "tests/support/Pipe.h"
#include "tests/support/RemoteHost.h"
#include "tests/support/TempDir.h"

namespace testsupport {

class KernelFormHost {
  public:
    static constexpr const char* kRemote = RemoteHost::kFirst;

    KernelFormHost();
    ~KernelFormHost();
    KernelFormHost(const KernelFormHost&) = delete;
    KernelFormHost& operator=(const KernelFormHost&) = delete;

    // Empty when this host can run the kernel form, else why not (the test skips).
    static std::string Unsupported();

    // Remote listener, cgroup and the registrar's "i kernel"; false (with a test failure) when
    // one failed.
    bool SetUp();
    // Runs the registrar with `args`; its output.
    std::string Registrar(const std::vector<std::string>& args) const;

    // Writes DAZaver.ini (debug log level first) and starts the agent; waits for its start.
    bool StartAgent(const std::string& ini = "");
    // SIGTERM and wait; or another signal without waiting.
    void StopAgent();
    bool SignalAgent(int signo) const;
    // The agent and its children (its flow guard): SIGSTOP stops the whole of it, so held flows
    // stay held.
    bool SignalAgentAndChildren(int signo) const;
    std::string AgentLog() const { return install_.log(); }
    const InstallDir& install() const { return install_; }
    const TempDir& systemDir() const { return system_; }
    int listenerPort() const { return port_; }
    // Connections the remote listener has accepted so far.
    int Accepted() const;

    // Runs `command` (a program and its arguments) to its end; its output.
    static std::string Run(const std::vector<std::string>& command, int* status = nullptr);

  private:
    TempDir system_;
    InstallDir install_;
    ChildProcess agent_;
    RemoteHost remote_;
    std::unique_ptr<JoinedCgroup> cgroup_;  // the test's own, joined in SetUp
    TempDir counter_;
    pid_t listener_ = -1;
    int port_ = 0;
};

}  // namespace testsupport
