// The writer's side of the channel, inside every monitored program. The objects are opened
// with the writer's rights only; the program's threads take turns under a process-private lock
// and, across processes, under the writers' mutex. An absent agent costs no wait: the view says
// whether an agent serves the channel (it clears the mark when it stops, and its heartbeat stops
// when it dies), and a missing or absent agent is looked for again at most once a second.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <atomic>
#include <cstring>
#include <new>

#include "platform/RecordChannel.h"
#include "platform/Thread.h"
#include "platform/win32/channel/ChannelObjects.h"

namespace platform {

namespace {

constexpr int64_t kReconnectIntervalMs = 1000;
// An agent whose heartbeat stood still this long is taken as gone (it died, or one record keeps
// it busy far beyond any writer's wait).
constexpr int64_t kReaderSilentMs = 5000;

int64_t NowMs() {
    return static_cast<int64_t>(::GetTickCount64());
}

DWORD RemainingMs(int64_t deadlineMs) {
    const int64_t left = deadlineMs - NowMs();
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

bool Acquired(DWORD waited) {
    // An abandoned mutex is owned by the waiter all the same; its last holder died, and the
    // whole view is written anew.
    return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

void CloseIfOpen(HANDLE& handle) {
    if (handle != nullptr) {
        ::CloseHandle(handle);
        handle = nullptr;
    }
}

}  // namespace

struct RecordChannelSender::State {
    win32::ChannelNames names;
    HANDLE lock = nullptr;  // the process's threads, one at a time; waited on with a deadline
    HANDLE mapping = nullptr;
    HANDLE writeDone = nullptr;
    HANDLE readDone = nullptr;
    HANDLE writerMutex = nullptr;
    win32::ChannelView* view = nullptr;
    int64_t lastAttemptMs = 0;
    bool attempted = false;
    uint32_t lastHeartbeat = 0;
    int64_t heartbeatSinceMs = 0;
    // When a handover may reach the reader again (0: now), for callers outside the lock.
    std::atomic<int64_t> reachableAfterMs{0};

    bool OpenObjects();
    void CloseObjects();
    bool EnsureOpen();
    bool ReaderPresent();
    void MarkAbsent() {
        reachableAfterMs.store(NowMs() + kReconnectIntervalMs, std::memory_order_relaxed);
    }
};

bool RecordChannelSender::State::OpenObjects() {
    attempted = true;
    lastAttemptMs = NowMs();
    MarkAbsent();
    mapping = ::OpenFileMappingW(win32::kWriterMappingAccess, FALSE, names.mapping.c_str());
    if (mapping != nullptr) {
        view = static_cast<win32::ChannelView*>(
            ::MapViewOfFile(mapping, win32::kWriterMappingAccess, 0, 0, win32::kChannelViewBytes));
    }
    if (view != nullptr) {
        writeDone = ::OpenEventW(win32::kWriterWriteDoneAccess, FALSE, names.writeDone.c_str());
        readDone = ::OpenEventW(win32::kWriterReadDoneAccess, FALSE, names.readDone.c_str());
        writerMutex = ::OpenMutexW(win32::kWriterMutexAccess, FALSE, names.writerMutex.c_str());
    }
    if (writeDone == nullptr || readDone == nullptr || writerMutex == nullptr) {
        const DWORD error = ::GetLastError();
        CloseObjects();
        ::SetLastError(error);
        return false;
    }
    // A heartbeat starts to count from now.
    lastHeartbeat = view->heartbeat.load(std::memory_order_acquire);
    heartbeatSinceMs = NowMs();
    return true;
}

void RecordChannelSender::State::CloseObjects() {
    if (view != nullptr) {
        ::UnmapViewOfFile(view);
        view = nullptr;
    }
    CloseIfOpen(writerMutex);
    CloseIfOpen(readDone);
    CloseIfOpen(writeDone);
    CloseIfOpen(mapping);
}

bool RecordChannelSender::State::EnsureOpen() {
    if (view != nullptr) {
        return true;
    }
    if (attempted && NowMs() - lastAttemptMs < kReconnectIntervalMs) {
        ::SetLastError(ERROR_NOT_READY);
        return false;
    }
    return OpenObjects();
}

// Whether an agent serves the channel now. The objects stay open while it is absent: a
// restarted agent takes them over, and the view tells when it is back.
bool RecordChannelSender::State::ReaderPresent() {
    const int64_t now = NowMs();
    const uint32_t heartbeat = view->heartbeat.load(std::memory_order_acquire);
    if (heartbeat != lastHeartbeat) {
        lastHeartbeat = heartbeat;
        heartbeatSinceMs = now;
    }
    if (view->readerPid.load(std::memory_order_acquire) == 0 ||
        now - heartbeatSinceMs >= kReaderSilentMs) {
        MarkAbsent();
        ::SetLastError(ERROR_NOT_READY);
        return false;
    }
    return true;
}

RecordChannelSender::RecordChannelSender(std::u16string name) : state_(new (std::nothrow) State) {
    if (state_ != nullptr) {
        state_->names = win32::MakeChannelNames(name);
        state_->lock = ::CreateMutexW(nullptr, FALSE, nullptr);
    }
}

RecordChannelSender::~RecordChannelSender() {
    Close();
    if (state_ != nullptr) {
        CloseIfOpen(state_->lock);
    }
    delete state_;
}

bool RecordChannelSender::Open() {
    if (state_ == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (state_->lock == nullptr) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (!Acquired(::WaitForSingleObject(state_->lock, INFINITE))) {
        return false;
    }
    bool reached = state_->view != nullptr || state_->OpenObjects();
    if (reached) {
        reached = state_->ReaderPresent();
        if (reached) {
            state_->reachableAfterMs.store(0, std::memory_order_relaxed);
        }
    }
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
    state_->CloseObjects();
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
    if (state_ == nullptr || state_->lock == nullptr) {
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
    HandoverResult result = HandoverResult::NotOpen;
    State& state = *state_;
    if (!state.EnsureOpen() || !state.ReaderPresent()) {
        error = ::GetLastError();
    } else if (size > win32::kChannelRecordBytes) {
        error = ERROR_INVALID_PARAMETER;
        result = HandoverResult::Dropped;
    } else {
        state.reachableAfterMs.store(0, std::memory_order_relaxed);
        const DWORD waited =
            ::WaitForSingleObject(state.writerMutex, RemainingMs(handoverDeadline));
        if (!Acquired(waited)) {
            error = waited == WAIT_TIMEOUT ? ERROR_TIMEOUT : ::GetLastError();
            result = HandoverResult::Dropped;
        } else {
            win32::ChannelView& view = *state.view;
            // Odd while copying; a writer that died mid-copy may have left it odd.
            const uint32_t begin = view.sequence.load(std::memory_order_relaxed) | 1u;
            view.sequence.store(begin, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_release);
            std::memcpy(view.record, record, size);
            std::memset(view.record + size, 0, win32::kChannelRecordBytes - size);
            view.recordSize.store(static_cast<uint32_t>(size), std::memory_order_relaxed);
            view.socket.store(static_cast<uint64_t>(socket), std::memory_order_relaxed);
            const uint32_t self = ::GetCurrentProcessId();
            view.writerPid.store(self, std::memory_order_relaxed);
            view.sequence.store(begin + 1, std::memory_order_release);
            if (!::SetEvent(state.writeDone)) {
                error = ::GetLastError();
                result = HandoverResult::Dropped;
            } else {
                // Answers name the record: one meant for a writer that stopped waiting is skipped.
                result = HandoverResult::Unacknowledged;
                const int64_t answerDeadline = NowMs() + answerMs;
                const uint64_t expected = win32::ChannelAnswer(self, index);
                for (;;) {
                    const DWORD answered =
                        ::WaitForSingleObject(state.readDone, RemainingMs(answerDeadline));
                    if (answered == WAIT_OBJECT_0) {
                        if (view.answer.load(std::memory_order_acquire) == expected) {
                            result = HandoverResult::Delivered;
                            break;
                        }
                        continue;
                    }
                    error = answered == WAIT_TIMEOUT ? ERROR_TIMEOUT : ::GetLastError();
                    break;
                }
            }
            ::ReleaseMutex(state.writerMutex);
        }
    }
    ::ReleaseMutex(state_->lock);
    ::SetLastError(saved);
    return result;
}

}  // namespace platform
