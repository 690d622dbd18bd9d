#pragma once
// Which process made a connection, by its four-tuple. A netfilter queue names a held packet's
// socket account but not its process; cgroup BPF programs (bpf/connect_owner.bpf.c, loaded
// through libbpf) fill that in as the kernel runs the connect: at `connect` (in the connecting
// process) the socket's cookie gets the process's pid and uid; when TCP sends the SYN (the
// source port is chosen by then) that entry moves to a map keyed by the four-tuple, which the
// agent reads and deletes per held SYN. Only flows the queue can hold get entries (TCP, IPv4,
// not to this host, of the agent's network namespace), and an entry the agent does not take
// ends with its connect (socket released, or out of SYN_SENT). The programs stay attached
// while the links' descriptors are open: they go with the agent.
#include <cstdint>
#include <string>

struct connect_owner_bpf;  // the skeleton bpftool generates

namespace platform::kernelform {

struct ConnectOwner {
    uint32_t pid = 0;
    uint32_t uid = 0;
};

class ConnectOwnerMap {
  public:
    ConnectOwnerMap() = default;
    ~ConnectOwnerMap();
    ConnectOwnerMap(const ConnectOwnerMap&) = delete;
    ConnectOwnerMap& operator=(const ConnectOwnerMap&) = delete;

    // Loads the programs and attaches them to the cgroup v2 directory `cgroup` (every process
    // in it and below). False with errno set and `step` naming the step that failed.
    bool Attach(const std::string& cgroup, std::string& step);
    void Detach();
    bool IsAttached() const { return programs_ != nullptr; }

    // Takes the owner of the flow (addresses network order, ports network order); false when
    // the programs saw no such connect.
    bool Take(uint32_t sourceIp, uint16_t sourcePort, uint32_t destIp, uint16_t destPort,
              ConnectOwner& owner) const;

  private:
    connect_owner_bpf* programs_ = nullptr;
};

// The cgroup v2 hierarchy's root directory from the mount table; empty when there is none.
std::string CgroupV2Root();
// Where the programs are attached: the root above, or the directory KIV_CGROUP names (tests;
// setuid programs ignore it).
std::string ProgramsCgroup();

}  // namespace platform::kernelform
