// Threads over CreateThread: a handle is the thread's kernel handle, shared by its holders and
// closed with the last of them.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/Thread.h"

#include <new>

namespace platform {

class ThreadState {
  public:
    explicit ThreadState(HANDLE thread, DWORD id) : handle(thread), threadId(id) {}
    ~ThreadState() { ::CloseHandle(handle); }
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;

    const HANDLE handle;
    const DWORD threadId;
};

namespace {

DWORD WINAPI RunRoutine(void* parameter) {
    // The thread owns its routine; the handle's holders own only the kernel handle.
    auto* routine = static_cast<std::function<uint32_t()>*>(parameter);
    const uint32_t result = (*routine)();
    delete routine;
    return result;
}

}  // namespace

ThreadHandle CreateThread(std::function<uint32_t()> routine) {
    auto* owned = new (std::nothrow) std::function<uint32_t()>(std::move(routine));
    if (owned == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    DWORD id = 0;
    HANDLE thread = ::CreateThread(nullptr, 0, RunRoutine, owned, 0, &id);
    if (thread == nullptr) {
        delete owned;
        return nullptr;
    }
    return std::make_shared<ThreadState>(thread, id);
}

uint32_t WaitForAllThreads(const std::vector<ThreadHandle>& threads, uint32_t milliseconds) {
    // WaitForMultipleObjects takes at most MAXIMUM_WAIT_OBJECTS handles: wait in turn against one
    // deadline instead.
    const ULONGLONG start = ::GetTickCount64();
    for (const ThreadHandle& thread : threads) {
        if (!thread) {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        DWORD wait = INFINITE;
        if (milliseconds != INFINITE) {
            const ULONGLONG spent = ::GetTickCount64() - start;
            wait = spent >= milliseconds ? 0 : static_cast<DWORD>(milliseconds - spent);
        }
        const DWORD result = ::WaitForSingleObject(thread->handle, wait);
        if (result != WAIT_OBJECT_0) {
            return result == WAIT_TIMEOUT ? WAIT_TIMEOUT : WAIT_FAILED;
        }
    }
    return WAIT_OBJECT_0;
}

uint32_t WaitForSingleObject(const ThreadHandle& thread, uint32_t milliseconds) {
    return WaitForAllThreads({thread}, milliseconds);
}

bool TerminateThread(const ThreadHandle& thread, uint32_t exitCode) {
    if (!thread) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return ::TerminateThread(thread->handle, exitCode) != 0;
}

uint32_t GetThreadId(const ThreadHandle& thread) {
    return thread ? thread->threadId : 0;
}

}  // namespace platform
