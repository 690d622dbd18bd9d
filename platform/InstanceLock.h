#pragma once
// The agent's single-instance guard: a lock file in the agent's runtime directory that only the
// agent's account can create and open (on Windows: owned by SYSTEM, the administrators or the
// agent's account, in a directory where users may create nothing).
#include <string>

namespace platform {

class InstanceLock {
  public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Creates or opens `path` (mode 0600, never through a symbolic link) and takes its lock.
    // False with the last error set when the file cannot be used (EACCES: it is not a regular
    // file of the caller's account, or others may open it); on success `alreadyHeld` tells
    // whether a live process holds the lock, which the kernel drops when the holder ends.
    bool create(const std::string& path, bool& alreadyHeld);
    void close();
    bool isOpen() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace platform
