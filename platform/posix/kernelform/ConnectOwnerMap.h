#pragma once
// Which process made a connection, by its four-tuple. A netfilter queue names a held packet's
// socket account but not its process; two small cgroup BPF programs fill that in as the kernel
// runs the connect: at `connect` (in the connecting process) the socket's cookie gets the
// process's pid and uid; when TCP sends the SYN (the source port is chosen by then) that entry
// moves to a map keyed by the four-tuple, which the agent reads and deletes per held SYN. Both
// maps are LRU hashes: an entry whose SYN never comes (a failed connect, a flow of another
// network namespace) ages out instead of growing the maps. The programs stay attached while
// the links' descriptors are open: they go with the agent.
#include <cstdint>
#include <string>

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
    bool IsAttached() const { return flowMap_ >= 0; }

    // Takes the owner of the flow (addresses network order, ports network order); false when
    // the programs saw no such connect.
    bool Take(uint32_t sourceIp, uint16_t sourcePort, uint32_t destIp, uint16_t destPort,
              ConnectOwner& owner) const;

  private:
    int cookieMap_ = -1;
    int flowMap_ = -1;
    int programs_[3] = {-1, -1, -1};
    int links_[3] = {-1, -1, -1};
};

// The cgroup v2 hierarchy's root directory from the mount table; empty when there is none.
std::string CgroupV2Root();
// Where the programs are attached: the root above, or the directory KIV_CGROUP names (tests;
// setuid programs ignore it).
std::string ProgramsCgroup();

}  // namespace platform::kernelform
