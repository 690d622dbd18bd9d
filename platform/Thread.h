#pragma once
// Threads with Windows-shaped handles: a handle can be waited for, with a time-out, by any
// number of holders, and closed without waiting.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace platform {

inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;
inline constexpr uint32_t INFINITE = 0xFFFFFFFF;

class ThreadState;
using ThreadHandle = std::shared_ptr<ThreadState>;

// Starts the routine on a new thread; an empty handle on failure (the system error is set).
ThreadHandle CreateThread(std::function<uint32_t()> routine);

// WAIT_OBJECT_0 when the thread has ended, WAIT_TIMEOUT, or WAIT_FAILED for an empty handle.
uint32_t WaitForSingleObject(const ThreadHandle& thread, uint32_t milliseconds);
// Waits for all of the threads within one deadline: WAIT_OBJECT_0 when all ended.
uint32_t WaitForAllThreads(const std::vector<ThreadHandle>& threads, uint32_t milliseconds);

// POSIX threads cannot be terminated safely from outside: the thread is left to end with the
// process, its handle reports it as abandoned, and the call returns false.
bool TerminateThread(const ThreadHandle& thread, uint32_t exitCode);

// The operating system's id of the thread, 0 until it has started.
uint32_t GetThreadId(const ThreadHandle& thread);

}  // namespace platform
