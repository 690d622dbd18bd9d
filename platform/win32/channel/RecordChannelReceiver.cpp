// The agent's side of the channel: the instances of the channel's pipe, served from thread #3
// through one I/O completion port, with no thread per writer. A few instances always wait for
// writers to connect; a connected instance has one read outstanding at a time, started again
// only when the reader asks for the next record after that instance's last one, so a writer
// that floods is served in turn with the others. The writer's pid comes from the pipe
// (GetNamedPipeClientProcessId) and its process is held open from the connect on, so the pid
// names that process for as long as the instance lives; its account and the socket it names are
// read from the kernel for every record (SenderFacts). Answers are written without waiting: one
// answer at most is outstanding per instance, and a writer that never reads its answers only
// loses them.
#include "platform/win32/WindowsApi.h"
// (WindowsApi.h first: it removes the SDK macros that clash with platform names)
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "platform/Log.h"
#include "platform/RecordChannel.h"
#include "platform/Thread.h"
#include "platform/win32/channel/ChannelPipe.h"
#include "platform/win32/channel/SenderFacts.h"

namespace platform {

namespace {

// Answers outstanding per instance; a writer that does not read its answers loses the rest.
constexpr size_t kAnswerSlots = 4;
// Instances waiting for a writer's connect at any time.
constexpr size_t kListeningInstances = 8;
// Writers served at once, and per account (a quarter, at least 16).
constexpr size_t kMaxSenders = 16384;
constexpr size_t kMinSendersPerAccount = 16;
// The pipe's buffer quotas: a few records in, many answers out.
constexpr DWORD kInBufferBytes = 4096;
constexpr DWORD kOutBufferBytes = 512;
// How long Close waits for the kernel to report the cancelled operations.
constexpr DWORD kDrainMs = 1000;
constexpr size_t kMessageBytes = win32::kChannelSocketBytes + ChannelDelivery::kMaxRecord;

int64_t NowMs() {
    return static_cast<int64_t>(::GetTickCount64());
}

enum class Operation { Connect, Read, Write };

struct Instance;

struct Io {
    OVERLAPPED overlapped{};
    Instance* owner = nullptr;
    Operation operation = Operation::Read;
    bool pending = false;
};

struct Instance {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE process = nullptr;  // the writer, held from its connect
    uint32_t pid = 0;
    uint32_t generation = 0;  // 0 while waiting for a writer
    std::wstring account;     // the writer's SID, for the per-account count
    bool closing = false;
    bool oversized = false;  // the message being read did not fit: its rest is skipped
    Io connect;
    Io read;
    Io write[kAnswerSlots];
    uint32_t answer[kAnswerSlots] = {};
    uint8_t message[kMessageBytes];

    Instance() {
        connect.owner = read.owner = this;
        connect.operation = Operation::Connect;
        read.operation = Operation::Read;
        for (Io& slot : write) {
            slot.owner = this;
            slot.operation = Operation::Write;
        }
    }
    size_t Outstanding() const {
        size_t count = static_cast<size_t>(connect.pending) + read.pending;
        for (const Io& slot : write) {
            count += slot.pending;
        }
        return count;
    }
};

}  // namespace

struct RecordChannelReceiver::State {
    std::wstring pipeName;
    HANDLE port = nullptr;
    PSECURITY_DESCRIPTOR security = nullptr;
    bool winsockStarted = false;
    std::unordered_map<Instance*, std::unique_ptr<Instance>> instances;
    std::unordered_map<uint32_t, Instance*> senders;  // by generation
    std::unordered_map<std::wstring, size_t> sendersPerAccount;
    size_t listening = 0;
    uint32_t nextGeneration = 1;
    uint32_t rearmGeneration = 0;  // the sender whose read starts again at the next Next
    uint64_t refused = 0;
    win32::AccountNameCache accounts;

    bool AddListener(bool first);
    void Connected(Instance& instance, bool ok);
    void StartRead(Instance& instance);
    // A completed read; true when it finished a message, which `delivery` then holds.
    bool ReadDone(Instance& instance, bool ok, DWORD bytes, ChannelDelivery& delivery);
    void Refuse(Instance& instance, const char* why);
    // Closes the instance; it is forgotten once no operation of it is outstanding.
    void Drop(Instance& instance);
    void ForgetIfDone(Instance& instance);
    void CloseAll();
};

bool RecordChannelReceiver::State::AddListener(bool first) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
    const DWORD openMode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const HANDLE pipe = ::CreateNamedPipeW(
        pipeName.c_str(), openMode,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kOutBufferBytes, kInBufferBytes, 0, &attributes);
    if (pipe == INVALID_HANDLE_VALUE) {
        return false;
    }
    auto instance = std::unique_ptr<Instance>(new (std::nothrow) Instance);
    if (instance == nullptr || ::CreateIoCompletionPort(pipe, port, 0, 0) == nullptr) {
        const DWORD error = instance == nullptr ? ERROR_NOT_ENOUGH_MEMORY : ::GetLastError();
        ::CloseHandle(pipe);
        ::SetLastError(error);
        return false;
    }
    instance->pipe = pipe;
    Instance& added = *instance;
    instances.emplace(&added, std::move(instance));
    ++listening;
    added.connect.pending = true;
    if (!::ConnectNamedPipe(pipe, &added.connect.overlapped)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
            // Connected between the create and the connect: no completion comes by itself.
            ::PostQueuedCompletionStatus(port, 0, 0, &added.connect.overlapped);
        } else if (error != ERROR_IO_PENDING) {
            added.connect.pending = false;
            --listening;
            added.closing = true;
            ::CloseHandle(added.pipe);
            added.pipe = INVALID_HANDLE_VALUE;
            instances.erase(&added);
            ::SetLastError(error);
            return false;
        }
    }
    return true;
}

void RecordChannelReceiver::State::Refuse(Instance& instance, const char* why) {
    if (refused++ == 0 || refused % 1000 == 0) {
        Log(2, "[%s] driver channel refused a writer (%llu refused so far): %s.",
            "RecordChannelReceiver", static_cast<unsigned long long>(refused), why);
    }
    Drop(instance);
}

void RecordChannelReceiver::State::Connected(Instance& instance, bool ok) {
    --listening;
    // Another instance waits in this one's place before anything else.
    while (listening < kListeningInstances && AddListener(false)) {
    }
    if (!ok) {
        Drop(instance);
        return;
    }
    ULONG pid = 0;
    if (!::GetNamedPipeClientProcessId(instance.pipe, &pid) || pid == 0) {
        Refuse(instance, "its process is unknown");
        return;
    }
    instance.pid = pid;
    instance.process = ::OpenProcess(
        PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (instance.process == nullptr) {
        Refuse(instance, "its process cannot be opened");
        return;
    }
    if (!win32::ProcessUserSid(instance.process, instance.account)) {
        instance.account.clear();  // counted together with the other unreadable ones
    }
    size_t& perAccount = sendersPerAccount[instance.account];
    const size_t maxPerAccount =
        kMaxSenders / 4 > kMinSendersPerAccount ? kMaxSenders / 4 : kMinSendersPerAccount;
    if (senders.size() >= kMaxSenders || perAccount >= maxPerAccount) {
        if (perAccount == 0) {
            sendersPerAccount.erase(instance.account);
        }
        instance.account.clear();
        instance.generation = 0;
        Refuse(instance, "too many writers");
        return;
    }
    ++perAccount;
    instance.generation = nextGeneration++;
    if (nextGeneration == 0) {
        nextGeneration = 1;
    }
    senders[instance.generation] = &instance;
    StartRead(instance);
}

void RecordChannelReceiver::State::StartRead(Instance& instance) {
    if (instance.closing || instance.read.pending) {
        return;
    }
    instance.read.overlapped = OVERLAPPED{};
    instance.read.pending = true;
    if (!::ReadFile(instance.pipe, instance.message, sizeof instance.message, nullptr,
                    &instance.read.overlapped)) {
        const DWORD error = ::GetLastError();
        // A message larger than the buffer completes through the port as well.
        if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) {
            instance.read.pending = false;
            Drop(instance);
        }
    }
}

bool RecordChannelReceiver::State::ReadDone(Instance& instance, bool ok, DWORD bytes,
                                            ChannelDelivery& delivery) {
    if (instance.closing) {
        return false;
    }
    if (!ok && ::GetLastError() == ERROR_MORE_DATA) {
        // Not a record: the rest of the message is read and dropped, then it is delivered as
        // oversized.
        instance.oversized = true;
        StartRead(instance);
        return false;
    }
    if (!ok) {
        Drop(instance);  // the writing process ended or closed its instance
        return false;
    }
    if (::WaitForSingleObject(instance.process, 0) == WAIT_OBJECT_0) {
        // The process that connected has ended; another holds its instance now.
        Drop(instance);
        return false;
    }
    delivery.ClearFacts();
    delivery.sender = instance.generation;
    delivery.senderPid = instance.pid;
    uint64_t socket = 0;
    if (instance.oversized) {
        instance.oversized = false;
        delivery.size = ChannelDelivery::kMaxRecord + 1;
    } else if (bytes < win32::kChannelSocketBytes) {
        delivery.size = 0;
    } else {
        std::memcpy(&socket, instance.message, sizeof socket);
        delivery.size = bytes - win32::kChannelSocketBytes;
        std::memcpy(delivery.record, instance.message + win32::kChannelSocketBytes, delivery.size);
    }
    win32::InspectSender(instance.process, socket, accounts, delivery);
    rearmGeneration = instance.generation;
    return true;
}

void RecordChannelReceiver::State::Drop(Instance& instance) {
    if (instance.closing) {
        return;
    }
    instance.closing = true;
    if (instance.generation != 0) {
        senders.erase(instance.generation);
        const auto perAccount = sendersPerAccount.find(instance.account);
        if (perAccount != sendersPerAccount.end() && --perAccount->second == 0) {
            sendersPerAccount.erase(perAccount);
        }
    }
    // Closing the pipe cancels what is outstanding; the port still reports each operation, and
    // the instance goes with the last report.
    ::CloseHandle(instance.pipe);
    instance.pipe = INVALID_HANDLE_VALUE;
    if (instance.process != nullptr) {
        ::CloseHandle(instance.process);
        instance.process = nullptr;
    }
}

void RecordChannelReceiver::State::ForgetIfDone(Instance& instance) {
    if (instance.closing && instance.Outstanding() == 0) {
        instances.erase(&instance);
    }
}

void RecordChannelReceiver::State::CloseAll() {
    size_t outstanding = 0;
    for (auto& entry : instances) {
        Instance& instance = *entry.second;
        if (!instance.closing) {
            instance.closing = true;
            ::CloseHandle(instance.pipe);
            if (instance.process != nullptr) {
                ::CloseHandle(instance.process);
            }
        }
        outstanding += instance.Outstanding();
    }
    // The kernel writes the cancelled operations' results into the instances: they stay until
    // it has reported them (or for a second, should a report never come).
    const int64_t deadline = NowMs() + kDrainMs;
    while (outstanding > 0 && port != nullptr) {
        const int64_t left = deadline - NowMs();
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        ::GetQueuedCompletionStatus(port, &bytes, &key, &overlapped,
                                    left > 0 ? static_cast<DWORD>(left) : 0);
        if (overlapped == nullptr) {
            break;
        }
        --outstanding;
    }
    senders.clear();
    sendersPerAccount.clear();
    listening = 0;
    rearmGeneration = 0;
    if (outstanding == 0) {
        instances.clear();
    } else {
        // Never freed: the kernel may still write into them.
        for (auto& entry : instances) {
            entry.second.release();
        }
        instances.clear();
    }
}

RecordChannelReceiver::RecordChannelReceiver(std::u16string name)
    : state_(new (std::nothrow) State) {
    if (state_ != nullptr) {
        state_->pipeName = win32::ChannelPipeName(name);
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
    state.security = win32::MakeChannelPipeSecurity();
    state.port = state.security != nullptr
                     ? ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)
                     : nullptr;
    // The first instance makes the name the agent's; a pipe of that name that is there already
    // (another agent's, or planted) fails it.
    if (state.port == nullptr || !state.AddListener(true)) {
        const DWORD error = ::GetLastError();
        Close();
        ::SetLastError(error);
        return false;
    }
    while (state.listening < kListeningInstances && state.AddListener(false)) {
    }
    return true;
}

void RecordChannelReceiver::Close() {
    if (state_ == nullptr) {
        return;
    }
    State& state = *state_;
    state.CloseAll();
    if (state.port != nullptr) {
        ::CloseHandle(state.port);
        state.port = nullptr;
    }
    if (state.security != nullptr) {
        ::LocalFree(state.security);
        state.security = nullptr;
    }
    if (state.winsockStarted) {
        ::WSACleanup();
        state.winsockStarted = false;
    }
}

bool RecordChannelReceiver::IsOpen() const {
    return state_ != nullptr && state_->port != nullptr;
}

RecordChannelReceiver::NextResult RecordChannelReceiver::Next(uint32_t timeoutMs,
                                                              ChannelDelivery& delivery) {
    if (!IsOpen()) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return NextResult::Failed;
    }
    State& state = *state_;
    if (state.rearmGeneration != 0) {
        const auto found = state.senders.find(state.rearmGeneration);
        state.rearmGeneration = 0;
        if (found != state.senders.end()) {
            Instance& instance = *found->second;
            state.StartRead(instance);
            state.ForgetIfDone(instance);
        }
    }
    if (state.listening == 0) {
        // Creating instances failed before (out of resources): try again at every pass.
        while (state.listening < kListeningInstances && state.AddListener(false)) {
        }
    }
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        const int64_t left = deadline - NowMs();
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const bool ok = ::GetQueuedCompletionStatus(state.port, &bytes, &key, &overlapped,
                                                    left > 0 ? static_cast<DWORD>(left) : 0);
        if (overlapped == nullptr) {
            return ::GetLastError() == WAIT_TIMEOUT ? NextResult::Timeout : NextResult::Failed;
        }
        const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
        Io& io =
            *reinterpret_cast<Io*>(reinterpret_cast<char*>(overlapped) - offsetof(Io, overlapped));
        Instance& instance = *io.owner;
        io.pending = false;
        bool record = false;
        switch (io.operation) {
            case Operation::Connect:
                if (instance.closing) {
                    --state.listening;
                } else {
                    state.Connected(instance, ok);
                }
                break;
            case Operation::Read:
                ::SetLastError(error);
                record = state.ReadDone(instance, ok, bytes, delivery);
                break;
            case Operation::Write:
                break;  // a failed answer: the read side sees the writer go
        }
        state.ForgetIfDone(instance);
        if (record) {
            return NextResult::Record;
        }
    }
}

void RecordChannelReceiver::Answer(const ChannelDelivery& delivery, uint32_t index) {
    if (!IsOpen() || delivery.sender == 0 || delivery.sender > UINT32_MAX) {
        return;
    }
    const auto found = state_->senders.find(static_cast<uint32_t>(delivery.sender));
    if (found == state_->senders.end()) {
        return;
    }
    Instance& instance = *found->second;
    for (size_t i = 0; i < kAnswerSlots && !instance.closing; ++i) {
        Io& slot = instance.write[i];
        if (slot.pending) {
            continue;
        }
        instance.answer[i] = index;
        slot.overlapped = OVERLAPPED{};
        slot.pending = true;
        if (!::WriteFile(instance.pipe, &instance.answer[i], sizeof instance.answer[i], nullptr,
                         &slot.overlapped) &&
            ::GetLastError() != ERROR_IO_PENDING) {
            slot.pending = false;
        }
        return;
    }
    // Every slot still outstanding: the writer does not read its answers, and loses this one.
}

size_t RecordChannelReceiver::SenderCount() const {
    return state_ != nullptr ? state_->senders.size() : 0;
}

// Completions are taken one at a time: each pass serves one record.
bool RecordChannelReceiver::MoreReady() const {
    return false;
}

}  // namespace platform
