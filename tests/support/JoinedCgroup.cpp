/*
 * Moves the current process into a new cgroup v2 group for the object's life and back out
 * afterwards. The constructor finds the process's present group in /proc/self/cgroup, creates
 * root/name-pid and writes the pid into its cgroup.procs. The destructor writes the pid into the
 * old group again and removes the new one.
 */
#include "tests/support/JoinedCgroup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/posix/kernelform/ConnectOwnerMap.h"

namespace testsupport {

namespace {

bool Join(const std::string& cgroup) {
    std::ofstream procs(cgroup + "/cgroup.procs");
    procs << ::getpid();
    procs.flush();
    return static_cast<bool>(procs);
}

}  // namespace

JoinedCgroup::JoinedCgroup(const std::string& name) {
    const std::string root = platform::kernelform::CgroupV2Root();
    if (root.empty()) {
        return;
    }
    // This process's group now ("0::/path").
    std::ifstream own("/proc/self/cgroup");
    std::string line;
    while (std::getline(own, line)) {
        if (line.rfind("0::", 0) == 0) {
            parent_ = root + line.substr(3);
        }
    }
    path_ = root + "/" + name + "-" + std::to_string(::getpid());
    if (parent_.empty() || ::mkdir(path_.c_str(), 0755) != 0) {
        path_.clear();
    } else if (!Join(path_)) {
        ::rmdir(path_.c_str());
        path_.clear();
    }
}

JoinedCgroup::~JoinedCgroup() {
    // The process must leave first, because a cgroup that still has member processes cannot be
    // removed. If rejoining fails, the group is left in place.
    if (!path_.empty() && Join(parent_)) {
        ::rmdir(path_.c_str());
    }
}

}  // namespace testsupport
