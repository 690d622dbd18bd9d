// The writer's side of the channel, inside every monitored program: one instance of the agent's
// pipe per process, connected once and again (at most once a second) while missing; the
// program's threads take turns on it under a process-private lock. Before the first record the
// instance's server is checked: the instance must be owned by SYSTEM, the administrators or the
// program's own account (only those can own an instance of that name; one that another user
// created first is left at once), and where the program may read the server process's token,
// that process must run as one of those too. The instance is opened for identification only, so
// no server can act as the program. An absent agent costs no wait: opening a pipe that is not
// there fails at once.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <aclapi.h>

#include <atomic>
#include <cstring>
#include <new>

#include "platform/AccountId.h"
#include "platform/RecordChannel.h"
#include "platform/Thread.h"
#include "platform/win32/ProcessToken.h"
#include "platform/win32/Sid.h"
#include "platform/win32/TrustedOwner.h"
#include "platform/win32/channel/ChannelPipe.h"

namespace platform {

namespace {

constexpr int64_t kReconnectIntervalMs = 1000;

int64_t NowMs() {
    return static_cast<int64_t>(::GetTickCount64());
}

DWORD RemainingMs(int64_t deadlineMs) {
    const int64_t left = deadlineMs - NowMs();
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

bool Acquired(DWORD waited) {
    // An abandoned lock is owned by the waiter all the same: its last holder's thread ended.
    return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

bool Broken(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ||
           error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_INVALID_HANDLE;
}

// The server process, where this process may read its token, runs as a trusted account. A
// process this one may not open (the SYSTEM agent, seen from a user's program) leaves the
// instance's owner as the check.
bool ServerProcessTrusted(HANDLE pipe) {
    ULONG pid = 0;
    if (!::GetNamedPipeServerProcessId(pipe, &pid) || pid == 0) {
        return false;
    }
    HANDLE token = nullptr;
    if (!win32::OpenProcessTokenOf(pid, TOKEN_QUERY, token)) {
        return true;
    }
    AccountId user;
    const bool read = win32::ReadTokenUser(token, user);
    ::CloseHandle(token);
    return !read || win32::IsTrustedOwner(win32::SidOf(user));
}

}  // namespace

struct RecordChannelSender::State {
    std::wstring pipeName;
    HANDLE lock = nullptr;  // the process's threads, one at a time; waited on with a deadline
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;  // the handover's operations
    int64_t lastAttemptMs = 0;
    bool attempted = false;
    // When a handover may reach the reader again (0: now), for callers outside the lock.
    std::atomic<int64_t> reachableAfterMs{0};

    bool Connect(int64_t deadlineMs);
    void Disconnect();
    bool EnsureConnected(int64_t deadlineMs);
    // Runs one operation started on `overlapped` to its end or to the deadline (then it is
    // cancelled); the result of GetOverlappedResult, its error in `error`.
    bool Finish(BOOL started, OVERLAPPED& overlapped, int64_t deadlineMs, DWORD& bytes,
                DWORD& error);
    // Writes one message by the deadline; false with the reason in `error`.
    bool Write(const void* message, DWORD length, OVERLAPPED& overlapped, int64_t deadlineMs,
               DWORD& error);
    void MarkAbsent() {
        reachableAfterMs.store(NowMs() + kReconnectIntervalMs, std::memory_order_relaxed);
    }
};

bool RecordChannelSender::State::Connect(int64_t deadlineMs) {
    attempted = true;
    lastAttemptMs = NowMs();
    HANDLE opened = INVALID_HANDLE_VALUE;
    for (;;) {
        opened = ::CreateFileW(
            pipeName.c_str(), win32::kWriterPipeAccess, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (opened != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_PIPE_BUSY ||
            RemainingMs(deadlineMs) == 0) {
            break;
        }
        // Every waiting instance taken this moment: the agent adds more.
        ::WaitNamedPipeW(pipeName.c_str(), RemainingMs(deadlineMs));
    }
    if (opened == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_PIPE_BUSY) {
            // The agent is there, its waiting instances taken this moment: the next handover
            // tries again (and waits for an instance within its own limit).
            attempted = false;
        } else {
            MarkAbsent();
        }
        return false;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!::SetNamedPipeHandleState(opened, &mode, nullptr, nullptr)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(opened);
        MarkAbsent();
        ::SetLastError(error);
        return false;
    }
    if (!win32::HasTrustedOwner(opened) || !ServerProcessTrusted(opened)) {
        // Not the agent's: nothing goes to it.
        ::CloseHandle(opened);
        MarkAbsent();
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    pipe = opened;
    reachableAfterMs.store(0, std::memory_order_relaxed);
    return true;
}

void RecordChannelSender::State::Disconnect() {
    if (pipe != INVALID_HANDLE_VALUE) {
        ::CloseHandle(pipe);
        pipe = INVALID_HANDLE_VALUE;
    }
}

bool RecordChannelSender::State::EnsureConnected(int64_t deadlineMs) {
    if (pipe != INVALID_HANDLE_VALUE) {
        return true;
    }
    if (attempted && NowMs() - lastAttemptMs < kReconnectIntervalMs) {
        ::SetLastError(ERROR_NOT_READY);
        return false;
    }
    return Connect(deadlineMs);
}

bool RecordChannelSender::State::Finish(BOOL started, OVERLAPPED& overlapped, int64_t deadlineMs,
                                        DWORD& bytes, DWORD& error) {
    error = ERROR_SUCCESS;
    if (!started) {
        error = ::GetLastError();
        if (error != ERROR_IO_PENDING) {
            return false;
        }
        if (::WaitForSingleObject(event, RemainingMs(deadlineMs)) != WAIT_OBJECT_0) {
            ::CancelIoEx(pipe, &overlapped);
        }
    }
    // Waits for the cancelled operation too: its buffer and OVERLAPPED are the caller's.
    if (!::GetOverlappedResult(pipe, &overlapped, &bytes, TRUE)) {
        error = ::GetLastError();
        if (error == ERROR_OPERATION_ABORTED) {
            error = ERROR_TIMEOUT;
        }
        return false;
    }
    return true;
}

bool RecordChannelSender::State::Write(const void* message, DWORD length, OVERLAPPED& overlapped,
                                       int64_t deadlineMs, DWORD& error) {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    ::ResetEvent(event);
    DWORD bytes = 0;
    const BOOL written = ::WriteFile(pipe, message, length, nullptr, &overlapped);
    return Finish(written, overlapped, deadlineMs, bytes, error);
}

RecordChannelSender::RecordChannelSender(std::u16string name) : state_(new (std::nothrow) State) {
    if (state_ != nullptr) {
        state_->pipeName = win32::ChannelPipeName(name);
        state_->lock = ::CreateMutexW(nullptr, FALSE, nullptr);
        state_->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
}

RecordChannelSender::~RecordChannelSender() {
    Close();
    if (state_ != nullptr) {
        for (HANDLE* handle : {&state_->lock, &state_->event}) {
            if (*handle != nullptr) {
                ::CloseHandle(*handle);
            }
        }
    }
    delete state_;
}

bool RecordChannelSender::Open() {
    if (state_ == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (state_->lock == nullptr || state_->event == nullptr) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (!Acquired(::WaitForSingleObject(state_->lock, INFINITE))) {
        return false;
    }
    const bool reached = state_->pipe != INVALID_HANDLE_VALUE || state_->Connect(NowMs());
    const DWORD error = ::GetLastError();
    ::ReleaseMutex(state_->lock);
    ::SetLastError(error);
    return reached;
}

void RecordChannelSender::Close() {
    if (state_ == nullptr) {
        return;
    }
    const DWORD saved = ::GetLastError();
    state_->Disconnect();
    state_->attempted = false;
    state_->reachableAfterMs.store(0, std::memory_order_relaxed);
    ::SetLastError(saved);
}

bool RecordChannelSender::MayReach() const {
    // Outside the lock: a stale answer costs one record or one look too many, no more.
    const int64_t after =
        state_ != nullptr ? state_->reachableAfterMs.load(std::memory_order_relaxed) : INT64_MAX;
    return after == 0 || NowMs() >= after;
}

HandoverResult RecordChannelSender::Handover(const void* record, size_t size, uint32_t index,
                                             SOCKET socket, uint32_t handoverMs, uint32_t answerMs,
                                             uint32_t& error) {
    error = 0;
    if (state_ == nullptr || state_->lock == nullptr || state_->event == nullptr) {
        error = ERROR_INVALID_HANDLE;
        return HandoverResult::NotOpen;
    }
    const DWORD saved = ::GetLastError();
    const int64_t handoverDeadline = NowMs() + handoverMs;
    if (!Acquired(::WaitForSingleObject(state_->lock, handoverMs))) {
        error = ERROR_TIMEOUT;
        ::SetLastError(saved);
        return HandoverResult::Dropped;
    }
    State& state = *state_;
    HandoverResult result = HandoverResult::NotOpen;
    uint8_t message[win32::kChannelSocketBytes + ChannelDelivery::kMaxRecord];
    if (!state.EnsureConnected(handoverDeadline)) {
        error = ::GetLastError();
    } else if (size > ChannelDelivery::kMaxRecord) {
        error = ERROR_INVALID_PARAMETER;
        result = HandoverResult::Dropped;
    } else {
        const uint64_t handle = static_cast<uint64_t>(socket);
        std::memcpy(message, &handle, sizeof handle);
        std::memcpy(message + win32::kChannelSocketBytes, record, size);
        OVERLAPPED overlapped{};
        DWORD bytes = 0;
        DWORD failed = ERROR_SUCCESS;
        const auto length = static_cast<DWORD>(win32::kChannelSocketBytes + size);
        bool handedOver = state.Write(message, length, overlapped, handoverDeadline, failed);
        if (!handedOver && Broken(failed)) {
            // The agent went, or restarted: one new connection, then the record once more.
            state.Disconnect();
            handedOver = state.Connect(handoverDeadline) &&
                         state.Write(message, length, overlapped, handoverDeadline, failed);
            if (state.pipe == INVALID_HANDLE_VALUE) {
                failed = ::GetLastError();
            }
        }
        if (!handedOver) {
            error = failed;
            result = state.pipe == INVALID_HANDLE_VALUE ? HandoverResult::NotOpen
                                                        : HandoverResult::Dropped;
        } else {
            // Answers name the record: one meant for a record given up earlier is skipped.
            result = HandoverResult::Unacknowledged;
            const int64_t answerDeadline = NowMs() + answerMs;
            for (;;) {
                uint32_t answer = 0;
                overlapped = OVERLAPPED{};
                overlapped.hEvent = state.event;
                ::ResetEvent(state.event);
                const BOOL read =
                    ::ReadFile(state.pipe, &answer, sizeof answer, nullptr, &overlapped);
                if (state.Finish(read, overlapped, answerDeadline, bytes, failed)) {
                    if (bytes == sizeof answer && answer == index) {
                        result = HandoverResult::Delivered;
                        break;
                    }
                    if (RemainingMs(answerDeadline) == 0) {
                        error = ERROR_TIMEOUT;
                        break;
                    }
                    continue;
                }
                if (failed == ERROR_MORE_DATA && RemainingMs(answerDeadline) > 0) {
                    continue;  // not an answer of this channel: its rest is read next
                }
                error = failed;
                if (Broken(failed)) {
                    state.Disconnect();
                    state.attempted = false;
                }
                break;
            }
        }
    }
    ::ReleaseMutex(state.lock);
    ::SetLastError(saved);
    return result;
}

}  // namespace platform
