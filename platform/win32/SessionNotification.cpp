// Session logon and logoff notifications: WTSRegisterSessionNotification on a message-only
// window that a thread of its own pumps. A window works whether the program runs as a service
// or from a console, and keeps the service's control handler out of it (the service's
// SERVICE_CONTROL_SESSIONCHANGE would tie this facility to the service dispatcher).
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include "platform/SessionNotification.h"

#include <deque>
#include <mutex>
#include <new>

#include "platform/Log.h"
#include "platform/Thread.h"

namespace platform {

namespace {

constexpr uint32_t kLogError = 1;
// The class is registered once per process; a later Register finds it already there and uses it.
constexpr wchar_t kWindowClass[] = L"KivSessionNotification";

// The terminal services signal this event once they take registrations.
constexpr wchar_t kReadyEvent[] = L"Global\\TermSrvReadyEvent";

}  // namespace

// Tests the event without waiting. It returns false when the event does not exist yet or is not
// yet signalled, so a caller can try again later.
bool IsSessionSourceReady() {
    HANDLE ready = ::OpenEventW(SYNCHRONIZE, FALSE, kReadyEvent);
    if (ready == nullptr) {
        return false;
    }
    const bool signalled = ::WaitForSingleObject(ready, 0) == WAIT_OBJECT_0;
    ::CloseHandle(ready);
    return signalled;
}

// Holds the state shared by the pump thread and the owning SessionNotification. The mutex guards
// only pending; window and startError are written by the pump before it sets started.
class SessionNotification::Watch {
  public:
    ~Watch() {
        if (thread != nullptr) {
            ::CloseHandle(thread);
        }
        if (started != nullptr) {
            ::CloseHandle(started);
        }
        if (pendingEvent != nullptr) {
            ::CloseHandle(pendingEvent);
        }
    }

    // Only logon and logoff are queued; other session codes are dropped. Once
    // kMaxPendingSessionChanges changes are waiting, a new change is dropped and the older ones
    // are kept. The event is set only after the change is in the queue, so a woken waiter finds
    // it.
    void Push(uint32_t code, uint32_t sessionId) {
        if (code != WTS_SESSION_LOGON && code != WTS_SESSION_LOGOFF) {
            return;
        }
        std::lock_guard<std::mutex> guard(lock);
        if (pending.size() >= kMaxPendingSessionChanges) {
            Log(kLogError, "[%s] queue full, session '%u' %s notification dropped.",
                "SessionNotification::Watch", sessionId,
                code == WTS_SESSION_LOGON ? "logon" : "logoff");
            return;
        }
        try {
            pending.push_back(SessionChange{code, sessionId});
        } catch (const std::bad_alloc&) {
            Log(kLogError, "[%s] out of memory, session '%u' notification dropped.",
                "SessionNotification::Watch", sessionId);
            return;
        }
        ::SetEvent(pendingEvent);
    }

    bool Pop(SessionChange& change) {
        std::lock_guard<std::mutex> guard(lock);
        if (pending.empty()) {
            return false;
        }
        change = pending.front();
        pending.pop_front();
        // The reset happens under the same lock as Push, so a change pushed meanwhile always
        // leaves the event set and Wait cannot miss it.
        if (pending.empty()) {
            ::ResetEvent(pendingEvent);
        }
        return true;
    }

    static bool RegisterWindowClass() {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = Procedure;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kWindowClass;
        return ::RegisterClassExW(&windowClass) != 0 ||
               ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }

    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        // GWLP_USERDATA stays zero until Pump stores the Watch after creation, so messages sent
        // during CreateWindowExW see null and are not queued.
        auto* watch = reinterpret_cast<Watch*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
            case WM_WTSSESSION_CHANGE:
                if (watch != nullptr) {
                    watch->Push(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
                }
                return 0;
            // Unregister posts WM_CLOSE. Notifications are unregistered on the window's own thread
            // before the window is destroyed, and WM_DESTROY then posts WM_QUIT, which ends the
            // Pump loop.
            case WM_CLOSE:
                ::WTSUnRegisterSessionNotification(window);
                ::DestroyWindow(window);
                return 0;
            case WM_DESTROY:
                ::PostQuitMessage(0);
                return 0;
            default:
                return ::DefWindowProcW(window, message, wParam, lParam);
        }
    }

    // Creates the window on this thread because a window's messages reach only the queue of the
    // thread that created it. started is set on every path, after window or startError, so
    // Register can read them once its wait ends.
    static DWORD WINAPI Pump(void* parameter) {
        auto* watch = static_cast<Watch*>(parameter);
        HWND window = ::CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        ::GetModuleHandleW(nullptr), nullptr);
        if (window == nullptr) {
            watch->startError = ::GetLastError();
            ::SetEvent(watch->started);
            return 1;
        }
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(watch));
        // A service watches every session whatever it asked for, as the Linux form does.
        if (!::WTSRegisterSessionNotification(window, NOTIFY_FOR_ALL_SESSIONS)) {
            watch->startError = ::GetLastError();
            ::DestroyWindow(window);
            ::SetEvent(watch->started);
            return 1;
        }
        watch->window = window;
        ::SetEvent(watch->started);
        MSG message;
        // GetMessageW returns 0 on WM_QUIT and -1 on error; both end the loop and the thread.
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::DispatchMessageW(&message);
        }
        return 0;
    }

    std::mutex lock;
    std::deque<SessionChange> pending;
    HANDLE pendingEvent = nullptr;  // set while a notification is pending
    HANDLE started = nullptr;
    HANDLE thread = nullptr;
    HWND window = nullptr;
    DWORD startError = 0;
};

SessionNotification::SessionNotification() = default;

SessionNotification::~SessionNotification() {
    Unregister();
}

// The argument is not used, and a second call while registered returns true. Register returns only
// after the pump has created and registered the window, or has failed.
bool SessionNotification::Register(uint32_t) {
    if (watch_) {
        return true;
    }
    if (!Watch::RegisterWindowClass()) {
        return false;
    }
    std::unique_ptr<Watch> watch(new (std::nothrow) Watch);
    if (!watch) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    // Both events are manual-reset: pendingEvent stays signalled while changes are queued, until
    // Pop empties the queue.
    watch->pendingEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    watch->started = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (watch->pendingEvent == nullptr || watch->started == nullptr) {
        return false;
    }
    watch->thread = ::CreateThread(nullptr, 0, Watch::Pump, watch.get(), 0, nullptr);
    if (watch->thread == nullptr) {
        return false;
    }
    ::WaitForSingleObject(watch->started, INFINITE);
    // A null window means Pump failed and is returning. The thread is joined before the Watch it
    // points to is freed, and its error becomes the last error.
    if (watch->window == nullptr) {
        const DWORD error = watch->startError;
        ::WaitForSingleObject(watch->thread, INFINITE);
        ::SetLastError(error);
        return false;
    }
    watch_ = std::move(watch);
    return true;
}

void SessionNotification::Unregister() {
    if (!watch_) {
        return;
    }
    ::PostMessageW(watch_->window, WM_CLOSE, 0, 0);
    ::WaitForSingleObject(watch_->thread, INFINITE);
    watch_.reset();
}

bool SessionNotification::IsRegistered() const {
    return static_cast<bool>(watch_);
}

// Takes one queued change without blocking; returns false when nothing is queued or nothing is
// registered.
bool SessionNotification::Peek(SessionChange& change) {
    return watch_ && watch_->Pop(change);
}

// Waits on the pending event: WAIT_OBJECT_0 means the event was set because a change was queued.
// Any result other than signalled or timeout becomes WAIT_FAILED.
uint32_t SessionNotification::Wait(uint32_t milliseconds) {
    if (!watch_) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    switch (::WaitForSingleObject(watch_->pendingEvent, milliseconds)) {
        case WAIT_OBJECT_0:
            return WAIT_OBJECT_0;
        case WAIT_TIMEOUT:
            return WAIT_TIMEOUT;
        default:
            return WAIT_FAILED;
    }
}

}  // namespace platform
