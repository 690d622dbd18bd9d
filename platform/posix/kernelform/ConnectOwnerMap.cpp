/*
 * Loads the connect-owner BPF skeleton, attaches its two connect hooks and its sock_ops hook to a
 * cgroup v2 directory, and reads owners back from its owner_by_flow map. Attach builds either the
 * whole set or nothing, and keeps the skeleton in programs_. Take works only while that skeleton
 * is held. Detach, or the destructor, destroys it, which takes the links and so the programs off.
 * The two free helpers find the cgroup directory to attach to.
 */
#include "platform/posix/kernelform/ConnectOwnerMap.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "connect_owner.skel.h"
#include "platform/posix/kernelform/bpf/connect_owner.h"

#ifndef SO_NETNS_COOKIE
// The socket option's number in the kernel, for C library headers that lack the name.
#define SO_NETNS_COOKIE 71
#endif

namespace platform::kernelform {

namespace {

// This process's network namespace as BPF programs name it; 0 when the kernel does not say.
uint64_t OwnNetworkNamespace() {
    // Stays 0 when no socket can be made or the kernel rejects the option.
    uint64_t cookie = 0;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        socklen_t length = sizeof cookie;
        if (::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length) != 0) {
            cookie = 0;
        }
        ::close(fd);
    }
    return cookie;
}

}  // namespace

ConnectOwnerMap::~ConnectOwnerMap() {
    Detach();
}

// Detaches first, so a second call replaces the earlier programs; every failure path below ends
// with nothing attached.
bool ConnectOwnerMap::Attach(const std::string& cgroup, std::string& step) {
    Detach();
    const int dir = ::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        step = "open the cgroup";
        return false;
    }
    // Read-only data can be set only between open and load, because load freezes it; that is why
    // agent_netns is written in this gap.
    connect_owner_bpf* programs = connect_owner_bpf__open();
    bool ok = programs != nullptr;
    if (!ok) {
        step = "open the BPF programs";
    } else {
        // Flows of other network namespaces never reach this agent's queue.
        programs->rodata->agent_netns = OwnNetworkNamespace();
        if (connect_owner_bpf__load(programs) != 0) {
            step = "load the BPF programs";
            ok = false;
        }
    }
    if (ok) {
        struct Hook {
            bpf_program* program;
            bpf_link** link;
        };
        // Each link goes into the skeleton's own slot, so destroying the skeleton also detaches
        // any hooks attached before a failure.
        const Hook hooks[] = {{programs->progs.connect4, &programs->links.connect4},
                              {programs->progs.connect6, &programs->links.connect6},
                              {programs->progs.sock_ops, &programs->links.sock_ops}};
        for (const Hook& hook : hooks) {
            *hook.link = bpf_program__attach_cgroup(hook.program, dir);
            if (*hook.link == nullptr) {
                step = "attach a program to the cgroup";
                ok = false;
                break;
            }
        }
    }
    // Saved before close, which may overwrite errno, and restored for the caller on failure.
    const int error = errno;
    ::close(dir);
    if (!ok) {
        connect_owner_bpf__destroy(programs);  // the links made so far too
        errno = error;
        return false;
    }
    // Kept only after all three hooks are attached.
    programs_ = programs;
    return true;
}

void ConnectOwnerMap::Detach() {
    connect_owner_bpf__destroy(programs_);
    programs_ = nullptr;
}

// Lookup and delete happen in one call, so an owner is handed out once: a second Take for the same
// four-tuple, such as for a retransmitted SYN, returns false.
bool ConnectOwnerMap::Take(uint32_t sourceIp, uint16_t sourcePort, uint32_t destIp,
                           uint16_t destPort, ConnectOwner& owner) const {
    if (programs_ == nullptr) {
        return false;
    }
    kiv_flow key{};
    key.local_ip4 = sourceIp;
    key.remote_ip4 = destIp;
    // The key holds ports in host order but addresses as given, in network order, so only the
    // ports are converted.
    key.local_port = ntohs(sourcePort);
    key.remote_port = ntohs(destPort);
    kiv_owner value{};
    if (bpf_map__lookup_and_delete_elem(programs_->maps.owner_by_flow, &key, sizeof key, &value,
                                        sizeof value, 0) != 0) {
        return false;
    }
    owner.pid = value.pid;
    owner.uid = value.uid;
    return true;
}

// Takes the first cgroup2 line of the mount table. The scan widths keep each field inside its
// buffer with room for the terminator. Mode "e" opens the table close-on-exec.
std::string CgroupV2Root() {
    FILE* mounts = std::fopen("/proc/self/mounts", "re");
    if (mounts == nullptr) {
        return {};
    }
    char line[4096];
    std::string root;
    while (std::fgets(line, sizeof line, mounts) != nullptr) {
        char device[256];
        char path[2048];
        char type[64];
        if (std::sscanf(line, "%255s %2047s %63s", device, path, type) == 3 &&
            std::strcmp(type, "cgroup2") == 0) {
            root = path;
            break;
        }
    }
    std::fclose(mounts);
    return root;
}

std::string ProgramsCgroup() {
    // secure_getenv returns null under secure execution, such as a setuid program, so the override
    // is ignored there; an empty value also falls back to the root.
    const char* override = secure_getenv("KIV_CGROUP");
    return override != nullptr && *override != '\0' ? std::string(override) : CgroupV2Root();
}

}  // namespace platform::kernelform
