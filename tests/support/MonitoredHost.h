#pragma once
// This network namespace set up as a host whose programs are monitored: KivDriver registered by
// the real registrar in a private system directory, a listener on 0.0.0.0, and the addresses
// 10.200.0.0/24 answered locally by a route (not by an adapter), so the provider takes them for
// remote destinations while connections to them really complete. A default route over the
// loopback gives the agent a source address (127.0.0.1) for sockets bound to the wildcard.
// Needs root in a private network namespace (see Sandbox.h).
#include <string>
#include <vector>

#include "tests/support/AgentProcess.h"
#include "tests/support/Pipe.h"
#include "tests/support/TempDir.h"

namespace testsupport {

class MonitoredHost {
  public:
    static constexpr const char* kRemote = "10.200.0.2";

    // Copies the agent, the provider and the registrar into a fresh install directory.
    MonitoredHost();
    ~MonitoredHost();
    MonitoredHost(const MonitoredHost&) = delete;
    MonitoredHost& operator=(const MonitoredHost&) = delete;

    // Routes, listener and the registrar's "i"; false (with a test failure) when one failed.
    bool SetUp();

    // Writes DAZaver.ini (debug log level first) and starts the agent; waits for its start.
    bool StartAgent(const std::string& ini = "");
    void StopAgent();
    std::string AgentLog() const { return install_.log(); }
    const InstallDir& install() const { return install_; }
    const TempDir& systemDir() const { return system_; }
    int listenerPort() const { return port_; }
    // Another library preloaded into the probes after the loader (nss_wrapper).
    void SetExtraPreload(std::string library) { extraPreload_ = std::move(library); }

    // connect_probe HOST PORT args... with the loader preloaded; `runner` (e.g. setpriv and its
    // options) runs it when not empty.
    bool StartProbe(PipedProcess& probe, const std::string& host,
                    const std::vector<std::string>& args,
                    const std::vector<std::string>& runner = {}) const;
    // Runs the probe to its end (failing the test when it fails) and returns its output.
    std::string ProbeOnce(const std::string& host, const std::vector<std::string>& args = {},
                          const std::vector<std::string>& runner = {}) const;

  private:
    TempDir system_;
    InstallDir install_;
    ChildProcess agent_;
    int listener_ = -1;
    int port_ = 0;
    std::string extraPreload_;
};

// The port after "local_port=" in the probe's output, -1 when there is none.
int ProbeLocalPort(const std::string& probeOutput);
// Occurrences of `what` in `text`.
int CountOf(const std::string& text, const std::string& what);
// Whether IPv6 sockets can be made here (the registrar then layers over IPv6 TCP too).
bool HostHasIpv6();
// The setpriv prefix that runs a program as the unprivileged account 65534.
std::vector<std::string> AsNobody();
// Prefixes that take the program and arguments after them and run, as 65534, `path` with those
// arguments instead of the program (`path` is another copy of it)...
std::vector<std::string> AsNobodyRunning(const std::string& path);
// ... or `path` after binding the program over it, as a user may in a user and mount namespace
// of her own (`unshare -rm`): the process shows `path` and runs the program. Its account inside
// stays 65534 (a nested user namespace), so it names itself as outside.
std::vector<std::string> AsNobodyBindingOver(const std::string& path);

}  // namespace testsupport
