#pragma once
// The lock that serialises the fatal handlers: only one thread writes a dump. It is taken from
// signal handlers, so it is a plain atomic owner word: no mutex, no allocation.
#include <atomic>
#include <cstdint>

class CDumpLock {
  public:
    // Waits until the calling thread owns the lock. Returns false when the caller already owns
    // it: a fault inside the dump writer, which must end the process instead of waiting for
    // itself.
    bool Acquire(uint32_t threadId);
    void Release();

  private:
    std::atomic<uint32_t> owner_{0};
};
