#pragma once
// Named mutexes that are waited for with a time-out and shared between processes: CreateMutex
// (not initially owned), WaitForSingleObject, ReleaseMutex. Ownership belongs to a thread; an
// owner that waits again acquires it once more and releases it as often. When a holder ends
// without releasing it, the mutex is abandoned: the next wait acquires it and says so, and
// every later wait works as usual, so a killed holder never blocks anyone for good.
#include <cstdint>
#include <string>

#include "platform/SharedMemory.h"
#include "platform/Thread.h"

namespace platform {

inline constexpr uint32_t WAIT_ABANDONED = 0x80;

class NamedWaitableMutex {
  public:
    NamedWaitableMutex() = default;
    ~NamedWaitableMutex();
    NamedWaitableMutex(const NamedWaitableMutex&) = delete;
    NamedWaitableMutex& operator=(const NamedWaitableMutex&) = delete;

    // CreateMutex: opens the mutex of that name or creates it; a created one is fully set up
    // before any other process can open it. Fails (last error set) for an object that is not
    // such a mutex, or one made by a program of another pointer width.
    bool create(const std::u16string& name);
    // Closes the handle. A mutex the calling thread still owns is released first (every
    // acquisition). No other
    // thread of the process may own it or wait for it at this time.
    void close();
    bool isOpen() const { return mutex_ != nullptr; }

    // WAIT_OBJECT_0 acquired; WAIT_ABANDONED acquired from a holder that ended without
    // releasing it; WAIT_TIMEOUT; WAIT_FAILED with the last error set.
    uint32_t wait(uint32_t milliseconds);
    // ReleaseMutex: false (last error set) when the calling thread does not own it.
    bool release();

  private:
    SharedMemory object_;
    void* mutex_ = nullptr;
};

}  // namespace platform
