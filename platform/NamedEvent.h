#pragma once
// Named auto-reset events (CreateEvent with automatic reset, initially not signalled), shared
// between processes. A set with nobody waiting stays pending until one wait takes it; sets
// while the event is signalled change nothing.
#include <cstdint>
#include <string>

#include "platform/SharedMemory.h"
#include "platform/Thread.h"

namespace platform {

class NamedEvent {
  public:
    NamedEvent() = default;
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    // CreateEvent: opens the event of that name, or creates it when there is none; either side
    // may come first. False with the last error set on failure.
    bool create(const std::u16string& name);
    void close();
    bool isOpen() const { return state_ != nullptr; }

    // SetEvent; wakes one waiter.
    bool set();
    // WaitForSingleObject: WAIT_OBJECT_0 when the event was signalled (the wait resets it),
    // WAIT_TIMEOUT, or WAIT_FAILED with the last error set. INFINITE waits without limit.
    // Exact for one waiter at a time, which is how every event of the system is used; two
    // processes waiting at the same moment may both take one set.
    uint32_t wait(uint32_t milliseconds);

  private:
    // Takes the signal when it is there, without sleeping: WAIT_OBJECT_0, WAIT_TIMEOUT (not
    // signalled) or WAIT_FAILED.
    uint32_t test_();

    SharedMemory object_;
    uint32_t* state_ = nullptr;  // 0 not signalled, otherwise signalled
    uint32_t* spare_ = nullptr;  // nobody waits on it: the neutral operand of combined operations
};

}  // namespace platform
