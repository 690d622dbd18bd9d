// The writer's side of the channel, inside every monitored program. One connection per process
// to the agent's socket; the program's threads take turns on it. The descriptor is the
// program's to close: before every use it is checked to be still the socket this code opened
// (a program that closes all its descriptors and opens files must never get a record written
// into one of them). A forked child gets a connection of its own.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "platform/RecordChannel.h"
#include "platform/posix/MonotonicMs.h"
#include "platform/posix/channel/ChannelPath.h"

namespace platform {

namespace {

constexpr int64_t kReconnectIntervalMs = 1000;

timespec DeadlineAfter(uint32_t ms) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    return deadline;
}

// Milliseconds left until `deadline`, rounded up; 0 once it passed.
int RemainingMs(int64_t deadlineMs) {
    const int64_t left = deadlineMs - MonotonicMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

struct RecordChannelSender::State {
    sockaddr_un address{};
    socklen_t addressLength = 0;
    bool addressValid = false;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // The connection, as opened here: descriptor and socket identity.
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    int64_t lastAttemptMs = 0;
    bool attempted = false;
    // When a handover may reach the reader again (0: now), for callers outside the lock.
    std::atomic<int64_t> reachableAfterMs{0};

    // Whether `fd` still is the socket opened here.
    bool StillOurs() const {
        struct stat status {};
        return fd >= 0 && ::fstat(fd, &status) == 0 && status.st_dev == device &&
               status.st_ino == inode;
    }
    // Closes the connection if the descriptor is still ours; forgets it either way.
    void Forget() {
        if (StillOurs()) {
            ::close(fd);
        }
        fd = -1;
        reachableAfterMs.store(attempted ? lastAttemptMs + kReconnectIntervalMs : 0,
                               std::memory_order_relaxed);
    }
    uint32_t answerLimitMs = 0;  // the connection's receive time limit (0: none set)

    bool Connect();
    bool EnsureConnected();
    void AfterFork();
    // Gives the connection a receive time limit of `ms`; false when it cannot have one.
    bool SetAnswerLimit(uint32_t ms) {
        if (ms == 0) {
            return false;
        }
        if (ms != answerLimitMs) {
            const timeval limit{static_cast<time_t>(ms / 1000),
                                static_cast<suseconds_t>(ms % 1000) * 1000};
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
                answerLimitMs = 0;
                return false;
            }
            answerLimitMs = ms;
        }
        return true;
    }
};

namespace {

// Senders alive in this process, for the fork handler (normally one: the provider's).
constexpr int kMaxSenders = 8;
std::atomic<RecordChannelSender::State*> g_senders[kMaxSenders];
pthread_once_t g_forkHandlerOnce = PTHREAD_ONCE_INIT;

void ChildAfterFork() {
    for (auto& slot : g_senders) {
        if (RecordChannelSender::State* state = slot.load()) {
            state->AfterFork();
        }
    }
}

void InstallForkHandler() {
    pthread_atfork(nullptr, nullptr, &ChildAfterFork);
}

}  // namespace

// The child shares the parent's connection: answers meant for one would reach the other. It
// also inherits the lock as some other thread may have held it at the fork.
void RecordChannelSender::State::AfterFork() {
    pthread_mutex_init(&lock, nullptr);
    Forget();
    attempted = false;
    reachableAfterMs.store(0, std::memory_order_relaxed);
}

bool RecordChannelSender::State::Connect() {
    attempted = true;
    lastAttemptMs = MonotonicMs();
    reachableAfterMs.store(lastAttemptMs + kReconnectIntervalMs, std::memory_order_relaxed);
    if (!addressValid) {
        errno = ENAMETOOLONG;
        return false;
    }
    // Non-blocking: an agent whose queue of new connections is full fails the connect at once.
    const int socketFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socketFd < 0) {
        return false;
    }
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    struct stat status {};
    if (::connect(socketFd, reinterpret_cast<const sockaddr*>(&address), addressLength) != 0 ||
        ::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 ||
        ::fstat(socketFd, &status) != 0) {
        const int saved = errno;
        ::close(socketFd);
        errno = saved;
        return false;
    }
    // The record comes with the program's socket: only the agent (root) or the program's own
    // account may have it.
    if (peer.uid != 0 && peer.uid != ::geteuid()) {
        ::close(socketFd);
        errno = EACCES;
        return false;
    }
    // Blocking from here on: sends never wait (MSG_DONTWAIT), and the answer is waited for in a
    // receive with a time limit.
    const int flags = ::fcntl(socketFd, F_GETFL);
    if (flags < 0 || ::fcntl(socketFd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int saved = errno;
        ::close(socketFd);
        errno = saved;
        return false;
    }
    fd = socketFd;
    device = status.st_dev;
    inode = status.st_ino;
    answerLimitMs = 0;
    reachableAfterMs.store(0, std::memory_order_relaxed);
    return true;
}

bool RecordChannelSender::State::EnsureConnected() {
    if (fd >= 0) {
        if (StillOurs()) {
            return true;
        }
        fd = -1;  // the program closed it, and the number may be one of its files now
    }
    if (attempted && MonotonicMs() - lastAttemptMs < kReconnectIntervalMs) {
        errno = ENOTCONN;
        return false;
    }
    return Connect();
}

RecordChannelSender::RecordChannelSender(std::u16string name) : state_(new (std::nothrow) State) {
    if (state_ != nullptr) {
        state_->addressValid = ChannelSocketAddress(name, state_->address, state_->addressLength);
    }
}

RecordChannelSender::~RecordChannelSender() {
    Close();
    delete state_;
}

bool RecordChannelSender::Open() {
    if (state_ == nullptr) {
        errno = ENOMEM;
        return false;
    }
    pthread_once(&g_forkHandlerOnce, &InstallForkHandler);
    for (auto& slot : g_senders) {
        State* expected = nullptr;
        if (slot.load() == state_ || slot.compare_exchange_strong(expected, state_)) {
            break;
        }
    }
    pthread_mutex_lock(&state_->lock);
    const bool connected = state_->fd >= 0 || state_->Connect();
    pthread_mutex_unlock(&state_->lock);
    return connected;
}

void RecordChannelSender::Close() {
    if (state_ == nullptr) {
        return;
    }
    for (auto& slot : g_senders) {
        State* expected = state_;
        slot.compare_exchange_strong(expected, nullptr);
    }
    const int saved = errno;
    state_->Forget();
    state_->attempted = false;
    state_->reachableAfterMs.store(0, std::memory_order_relaxed);
    errno = saved;
}

bool RecordChannelSender::MayReach() const {
    // Outside the lock: a stale answer costs one record or one look too many, no more.
    const int64_t after =
        state_ != nullptr ? state_->reachableAfterMs.load(std::memory_order_relaxed) : INT64_MAX;
    return after == 0 || MonotonicMs() >= after;
}

HandoverResult RecordChannelSender::Handover(const void* record, size_t size, uint32_t index,
                                             SOCKET socket, uint32_t handoverMs, uint32_t answerMs,
                                             uint32_t& error) {
    error = 0;
    if (state_ == nullptr) {
        return HandoverResult::NotOpen;
    }
    const int saved = errno;
    const int64_t handoverDeadline = MonotonicMs() + handoverMs;
    const timespec lockDeadline = DeadlineAfter(handoverMs);
    const int locked = pthread_mutex_clocklock(&state_->lock, CLOCK_MONOTONIC, &lockDeadline);
    if (locked != 0) {
        error = static_cast<uint32_t>(locked);
        errno = saved;
        return HandoverResult::Dropped;
    }
    HandoverResult result = HandoverResult::NotOpen;
    if (!state_->EnsureConnected()) {
        error = static_cast<uint32_t>(errno);
        pthread_mutex_unlock(&state_->lock);
        errno = saved;
        return result;
    }

    iovec data{const_cast<void*>(record), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    const int passed = socket;
    std::memcpy(CMSG_DATA(rights), &passed, sizeof passed);

    bool sent = false;
    bool reconnected = false;
    while (!sent) {
        if (::sendmsg(state_->fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            sent = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN) {
            pollfd ready{state_->fd, POLLOUT, 0};
            const int left = RemainingMs(handoverDeadline);
            if (left == 0 || ::poll(&ready, 1, left) == 0) {
                error = ETIMEDOUT;
                result = HandoverResult::Dropped;
                break;
            }
        } else if ((errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) && !reconnected) {
            // The agent went away (a restart): one new connection, within the once-a-second rule.
            error = static_cast<uint32_t>(errno);
            state_->Forget();
            reconnected = true;
            if (!state_->EnsureConnected()) {
                result = HandoverResult::NotOpen;
                break;
            }
        } else {
            error = static_cast<uint32_t>(errno);
            if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
                state_->Forget();
                result = HandoverResult::NotOpen;
            } else {
                result = HandoverResult::Dropped;
            }
            break;
        }
    }

    if (sent) {
        // Answers name the record: one that arrives after its writer stopped waiting is skipped.
        // The first wait is one blocking receive under the connection's receive time limit (one
        // system call and one wake-up per record); after a skipped answer or a signal, the rest
        // of the time is waited for with poll.
        result = HandoverResult::Unacknowledged;
        const int64_t answerDeadline = MonotonicMs() + answerMs;
        bool blocking = state_->SetAnswerLimit(answerMs);
        for (;;) {
            if (!blocking) {
                pollfd ready{state_->fd, POLLIN, 0};
                const int polled = ::poll(&ready, 1, RemainingMs(answerDeadline));
                if (polled < 0 && errno == EINTR) {
                    continue;
                }
                if (polled <= 0) {
                    error = polled == 0 ? ETIMEDOUT : static_cast<uint32_t>(errno);
                    break;
                }
            }
            uint32_t answer = 0;
            const ssize_t got =
                ::recv(state_->fd, &answer, sizeof answer, blocking ? 0 : MSG_DONTWAIT);
            const bool timedOut = blocking && got < 0 && errno == EAGAIN;
            blocking = false;
            if (got == static_cast<ssize_t>(sizeof answer) && answer == index) {
                result = HandoverResult::Delivered;
                break;
            }
            if (timedOut) {
                error = ETIMEDOUT;
                break;
            }
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                error = got == 0 ? ECONNRESET : static_cast<uint32_t>(errno);
                state_->Forget();  // the agent stopped; the next record reconnects
                break;
            }
        }
    }
    pthread_mutex_unlock(&state_->lock);
    errno = saved;
    return result;
}

}  // namespace platform
