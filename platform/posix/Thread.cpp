/*
 * Emulates waitable thread handles over detached std::thread. A handle is a shared ThreadState
 * that the running thread also holds; it records the thread's kernel id and a done flag guarded by
 * a mutex and a condition variable. Waits block on that flag instead of joining, so any number of
 * callers may wait, repeatedly, and any handle may be dropped at any time. Termination is refused,
 * and the routine's return value is discarded.
 */
#include "platform/Thread.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/Time.h"

namespace platform {

class ThreadState {
  public:
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    uint32_t threadId = 0;
};

ThreadHandle CreateThread(std::function<uint32_t()> routine) {
    auto state = std::make_shared<ThreadState>();
    try {
        // The thread keeps its own reference, so closing every handle never frees state it uses.
        std::thread([state, routine = std::move(routine)] {
            {
                std::lock_guard<std::mutex> guard(state->lock);
                // Set under the lock, so GetThreadId returns 0 until the new thread has reached
                // this point.
                state->threadId = GetCurrentThreadId();
            }
            routine();
            std::lock_guard<std::mutex> guard(state->lock);
            state->done = true;
            state->ended.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        // A thread that can't be started leaves its system error code in errno and yields a null
        // handle.
        errno = error.code().value();
        return nullptr;
    }
    return state;
}

// One deadline covers the whole list, so later threads get only the time left; a null handle ends
// the wait with WAIT_FAILED when it is reached.
uint32_t WaitForAllThreads(const std::vector<ThreadHandle>& threads, uint32_t milliseconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (const ThreadHandle& thread : threads) {
        if (!thread) {
            return WAIT_FAILED;
        }
        std::unique_lock<std::mutex> guard(thread->lock);
        if (milliseconds == INFINITE) {
            thread->ended.wait(guard, [&] { return thread->done; });
        } else if (!thread->ended.wait_until(guard, deadline, [&] { return thread->done; })) {
            return WAIT_TIMEOUT;
        }
    }
    return WAIT_OBJECT_0;
}

uint32_t WaitForSingleObject(const ThreadHandle& thread, uint32_t milliseconds) {
    return WaitForAllThreads({thread}, milliseconds);
}

bool TerminateThread(const ThreadHandle& thread, uint32_t /*exitCode*/) {
    errno = thread ? ENOTSUP : EINVAL;
    return false;
}

uint32_t GetThreadId(const ThreadHandle& thread) {
    if (!thread) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(thread->lock);
    return thread->threadId;
}

}  // namespace platform
