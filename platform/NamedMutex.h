#pragma once
// Named mutex objects. "Global\NAME" is the POSIX shared-memory object "/NAME"; other names map
// the same way without the prefix. The object counts as existing while a live process holds
// it, so a crashed holder releases it as a Windows process exit would.
#include <cstdint>
#include <string>

namespace platform {

class NamedMutex {
  public:
    NamedMutex() = default;
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // CreateMutex: false on failure; on success `alreadyExisted` tells whether another live
    // process holds the object.
    bool create(const std::u16string& name, bool& alreadyExisted);
    void close();
    bool isOpen() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// The shared-memory object name ("/NAME") a kernel object name maps to.
std::string KernelObjectPath(const std::u16string& name);

}  // namespace platform
