// The agent's side of the channel: it creates the four named objects with its own security,
// waits for the write-done event, copies the record and the writer's facts out of the view once
// (any user may write the view), asks the kernel about the writing process and its socket, and
// answers by naming the record in the view and setting the read-done event.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <aclapi.h>

#include <atomic>
#include <cstring>
#include <new>

#include "platform/RecordChannel.h"
#include "platform/Thread.h"
#include "platform/win32/channel/ChannelObjects.h"
#include "platform/win32/channel/SenderFacts.h"

namespace platform {

namespace {

// Copies tried before a record whose writer keeps changing it is given up.
constexpr int kCopyAttempts = 8;

int64_t NowMs() {
    return static_cast<int64_t>(::GetTickCount64());
}

void CloseIfOpen(HANDLE& handle) {
    if (handle != nullptr) {
        ::CloseHandle(handle);
        handle = nullptr;
    }
}

// Creates one object with `everyoneAccess` for all users. An object of that name that outlived
// an earlier agent (a writer still holds it) is taken over, and its security is set again.
template <typename CreateFn>
HANDLE CreateChannelObject(DWORD everyoneAccess, CreateFn create) {
    PSECURITY_DESCRIPTOR descriptor = win32::MakeChannelSecurity(everyoneAccess);
    if (descriptor == nullptr) {
        return nullptr;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HANDLE handle = create(&attributes);
    const DWORD error = ::GetLastError();
    if (handle != nullptr && error == ERROR_ALREADY_EXISTS) {
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        if (::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present) {
            ::SetSecurityInfo(handle, SE_KERNEL_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
        }
    }
    ::LocalFree(descriptor);
    ::SetLastError(error);
    return handle;
}

}  // namespace

struct RecordChannelReceiver::State {
    win32::ChannelNames names;
    HANDLE mapping = nullptr;
    HANDLE writeDone = nullptr;
    HANDLE readDone = nullptr;
    HANDLE writerMutex = nullptr;
    win32::ChannelView* view = nullptr;
    bool winsockStarted = false;
    win32::AccountNameCache accounts;

    // Copies one consistent record and its writer's facts out of the view.
    bool Copy(ChannelDelivery& delivery, uint64_t& socket);
};

bool RecordChannelReceiver::State::Copy(ChannelDelivery& delivery, uint64_t& socket) {
    const win32::ChannelView& shared = *view;
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        const uint32_t before = shared.sequence.load(std::memory_order_acquire);
        if ((before & 1u) != 0) {
            ::Sleep(0);
            continue;
        }
        std::memcpy(delivery.record, shared.record, win32::kChannelRecordBytes);
        const uint32_t size = shared.recordSize.load(std::memory_order_relaxed);
        socket = shared.socket.load(std::memory_order_relaxed);
        delivery.senderPid = shared.writerPid.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (shared.sequence.load(std::memory_order_relaxed) == before) {
            delivery.size =
                size > ChannelDelivery::kMaxRecord ? ChannelDelivery::kMaxRecord + 1 : size;
            return true;
        }
    }
    return false;
}

RecordChannelReceiver::RecordChannelReceiver(std::u16string name)
    : state_(new (std::nothrow) State) {
    if (state_ != nullptr) {
        state_->names = win32::MakeChannelNames(name);
    }
}

RecordChannelReceiver::~RecordChannelReceiver() {
    Close();
    delete state_;
}

bool RecordChannelReceiver::Create() {
    if (state_ == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    Close();
    State& state = *state_;
    WSADATA data{};
    const int started = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (started != 0) {
        ::SetLastError(static_cast<DWORD>(started));
        return false;
    }
    state.winsockStarted = true;
    state.mapping = CreateChannelObject(win32::kWriterMappingAccess, [&](SECURITY_ATTRIBUTES* sa) {
        return ::CreateFileMappingW(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0,
                                    static_cast<DWORD>(win32::kChannelViewBytes),
                                    state.names.mapping.c_str());
    });
    if (state.mapping != nullptr) {
        // Fails on an object of that name that is smaller than the view: not this channel's.
        state.view = static_cast<win32::ChannelView*>(::MapViewOfFile(
            state.mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, win32::kChannelViewBytes));
    }
    if (state.view != nullptr) {
        state.readDone =
            CreateChannelObject(win32::kWriterReadDoneAccess, [&](SECURITY_ATTRIBUTES* sa) {
                return ::CreateEventW(sa, FALSE, FALSE, state.names.readDone.c_str());
            });
    }
    if (state.readDone != nullptr) {
        state.writeDone =
            CreateChannelObject(win32::kWriterWriteDoneAccess, [&](SECURITY_ATTRIBUTES* sa) {
                return ::CreateEventW(sa, FALSE, FALSE, state.names.writeDone.c_str());
            });
    }
    if (state.writeDone != nullptr) {
        // The agent never takes it; it creates it so that its security is the agent's.
        state.writerMutex =
            CreateChannelObject(win32::kWriterMutexAccess, [&](SECURITY_ATTRIBUTES* sa) {
                return ::CreateMutexW(sa, FALSE, state.names.writerMutex.c_str());
            });
    }
    if (state.writerMutex == nullptr) {
        const DWORD error = ::GetLastError();
        Close();
        ::SetLastError(error);
        return false;
    }
    win32::ChannelView& view = *state.view;
    view.answer.store(0, std::memory_order_relaxed);
    view.heartbeat.fetch_add(1, std::memory_order_relaxed);
    view.readerPid.store(::GetCurrentProcessId(), std::memory_order_release);
    return true;
}

void RecordChannelReceiver::Close() {
    if (state_ == nullptr) {
        return;
    }
    State& state = *state_;
    if (state.view != nullptr) {
        // Writers that keep the objects open see that no agent serves them and wait for none.
        state.view->readerPid.store(0, std::memory_order_release);
        ::UnmapViewOfFile(state.view);
        state.view = nullptr;
    }
    CloseIfOpen(state.writerMutex);
    CloseIfOpen(state.writeDone);
    CloseIfOpen(state.readDone);
    CloseIfOpen(state.mapping);
    if (state.winsockStarted) {
        ::WSACleanup();
        state.winsockStarted = false;
    }
}

bool RecordChannelReceiver::IsOpen() const {
    return state_ != nullptr && state_->view != nullptr;
}

RecordChannelReceiver::NextResult RecordChannelReceiver::Next(uint32_t timeoutMs,
                                                              ChannelDelivery& delivery) {
    if (!IsOpen()) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return NextResult::Failed;
    }
    State& state = *state_;
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        state.view->heartbeat.fetch_add(1, std::memory_order_release);
        const int64_t left = deadline - NowMs();
        const DWORD waited =
            ::WaitForSingleObject(state.writeDone, left > 0 ? static_cast<DWORD>(left) : 0);
        if (waited == WAIT_TIMEOUT) {
            return NextResult::Timeout;
        }
        if (waited != WAIT_OBJECT_0) {
            return NextResult::Failed;
        }
        delivery.size = 0;
        delivery.sender = 0;
        delivery.ClearFacts();
        uint64_t socket = 0;
        if (!state.Copy(delivery, socket)) {
            continue;  // never consistent: a writer keeps rewriting it
        }
        delivery.sender = delivery.senderPid;
        win32::InspectSender(delivery.senderPid, socket, state.accounts, delivery);
        return NextResult::Record;
    }
}

void RecordChannelReceiver::Answer(const ChannelDelivery& delivery, uint32_t index) {
    if (!IsOpen()) {
        return;
    }
    // Nothing waits for the writer: one that stopped waiting finds the answer is not its own.
    state_->view->answer.store(win32::ChannelAnswer(static_cast<uint32_t>(delivery.sender), index),
                               std::memory_order_release);
    ::SetEvent(state_->readDone);
}

size_t RecordChannelReceiver::SenderCount() const {
    // Writers open the objects, not a connection to the agent: they are not counted.
    return 0;
}

}  // namespace platform
