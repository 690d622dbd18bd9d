#pragma once
// A cgroup v2 group of a test's or benchmark's own, which this process (and every program it
// starts from then on) joins for the object's life, so BPF programs attached there see only
// them, never the host's other processes. Leaving puts the process back and removes the group.
#include <string>

namespace testsupport {

class JoinedCgroup {
  public:
    // Makes `<cgroup v2 root>/<name>-<pid>` and joins it; path() is empty when that failed.
    explicit JoinedCgroup(const std::string& name);
    ~JoinedCgroup();
    JoinedCgroup(const JoinedCgroup&) = delete;
    JoinedCgroup& operator=(const JoinedCgroup&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string parent_;
    std::string path_;
};

}  // namespace testsupport
