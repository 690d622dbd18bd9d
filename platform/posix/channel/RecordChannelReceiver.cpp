// The agent's side of the channel: a listening SOCK_SEQPACKET socket in the runtime directory
// and one connection per writing process, served in turn through epoll. Each message is one
// record; the kernel adds the sender's credentials, and the socket the record is about comes
// along as a descriptor, so the record's claims are checked against the socket itself in a few
// system calls, whatever the sender holds otherwise.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "platform/Log.h"
#include "platform/Process.h"
#include "platform/RecordChannel.h"
#include "platform/RuntimeDirectory.h"
#include "platform/posix/AccountNameCache.h"
#include "platform/posix/AccountUid.h"
#include "platform/posix/MonotonicMs.h"
#include "platform/posix/channel/ChannelPath.h"

namespace platform {

namespace {

constexpr int kBacklog = 1024;
constexpr int kMaxEvents = 64;
// Descriptors left to the rest of the agent (box, web UI, files) when writers are many.
constexpr rlim_t kReservedDescriptors = 256;
constexpr int kMaxPassedDescriptors = 4;

struct Sender {
    uint32_t generation;
    uid_t uid;
};

// The facts of a socket that came with a record; the descriptor is closed by the caller. Three
// system calls: fstat gives the account that created it, TCP_INFO (answered by TCP sockets only,
// and by multipath TCP ones, whose first subflow is a TCP connection from the same port) the
// state, getsockname the family, address and port.
void InspectSocket(int fd, uid_t senderUid, ChannelDelivery& delivery) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return;
    }
    delivery.socketOwnedBySender = status.st_uid == senderUid;
    tcp_info info{};
    socklen_t length = sizeof info;
    sockaddr_storage name{};
    socklen_t nameLength = sizeof name;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_state) + sizeof info.tcpi_state ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &nameLength) != 0) {
        return;
    }
    delivery.socketListening = info.tcpi_state == TCP_LISTEN;
    delivery.socketConnected = info.tcpi_state != TCP_CLOSE && info.tcpi_state != TCP_LISTEN;
    if (name.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(name);
        delivery.socketAddress = in.sin_addr.s_addr;
        delivery.socketPort = in.sin_port;
        delivery.socketIsTcp = true;
    } else if (name.ss_family == AF_INET6) {
        // An IPv6 socket carries IPv4 when bound to an IPv4-mapped address, or to the wildcard
        // while not IPv6-only.
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(name);
        int v6only = 1;
        length = sizeof v6only;
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            std::memcpy(&delivery.socketAddress, &in6.sin6_addr.s6_addr[12], 4);
            delivery.socketIsTcp = true;
        } else if (IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr) &&
                   ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length) == 0 &&
                   v6only == 0) {
            delivery.socketIsTcp = true;
        }
        delivery.socketPort = in6.sin6_port;
    }
}

}  // namespace

struct RecordChannelReceiver::State {
    std::u16string name;
    int listenFd = -1;
    int epollFd = -1;
    int spareFd = -1;  // given up to accept and refuse a writer when descriptors run out
    std::string socketPath;
    ino_t socketInode = 0;  // the socket file this reader made: the only one it removes
    std::unordered_map<int, Sender> senders;
    std::unordered_map<uid_t, size_t> sendersPerAccount;
    AccountNameCache accounts;
    uint32_t nextGeneration = 1;
    size_t maxSenders = 0;
    size_t maxSendersPerAccount = 0;
    uint64_t refused = 0;
    epoll_event events[kMaxEvents];
    int eventCount = 0;
    int eventPos = 0;

    void AcceptAll();
    void Refuse(int fd);
    void Drop(int fd);
    // Reads one message of a sender; true when it was a record.
    bool Receive(int fd, const Sender& sender, ChannelDelivery& delivery);
    void NameAccount(uid_t uid, ChannelDelivery& delivery);
};

void RecordChannelReceiver::State::Refuse(int fd) {
    ::close(fd);
    if (refused++ == 0 || refused % 1000 == 0) {
        Log(2, "[%s] driver channel refused a writer (%llu refused so far): too many writers.",
            "RecordChannelReceiver", static_cast<unsigned long long>(refused));
    }
}

void RecordChannelReceiver::State::AcceptAll() {
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR) {
                continue;
            }
            if ((errno == EMFILE || errno == ENFILE) && spareFd >= 0) {
                // Out of descriptors: take the writer with the spare one and close it, so it
                // does not stay pending and wake every wait.
                ::close(spareFd);
                const int pending = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (pending >= 0) {
                    Refuse(pending);
                }
                spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                continue;
            }
            return;  // EAGAIN: none left
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        const int on = 1;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
            ::close(fd);
            continue;
        }
        size_t& perAccount = sendersPerAccount[peer.uid];
        if (senders.size() >= maxSenders || perAccount >= maxSendersPerAccount) {
            if (perAccount == 0) {
                sendersPerAccount.erase(peer.uid);
            }
            Refuse(fd);
            continue;
        }
        const uint32_t generation = nextGeneration++;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
        if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
            ::close(fd);
            continue;
        }
        ++perAccount;
        senders[fd] = Sender{generation, peer.uid};
    }
}

void RecordChannelReceiver::State::Drop(int fd) {
    const auto found = senders.find(fd);
    if (found == senders.end()) {
        return;
    }
    const auto perAccount = sendersPerAccount.find(found->second.uid);
    if (perAccount != sendersPerAccount.end() && --perAccount->second == 0) {
        sendersPerAccount.erase(perAccount);
    }
    senders.erase(found);
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
}

void RecordChannelReceiver::State::NameAccount(uid_t uid, ChannelDelivery& delivery) {
    delivery.senderKnown = accounts.Name(uid, delivery.senderAccount);
}

bool RecordChannelReceiver::State::Receive(int fd, const Sender& sender,
                                           ChannelDelivery& delivery) {
    iovec data{delivery.record, sizeof delivery.record};
    alignas(cmsghdr) char
        control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * kMaxPassedDescriptors)];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return false;
    }
    if (got <= 0) {
        Drop(fd);  // the writing process ended (or broke the connection)
        return false;
    }
    delivery.size = (message.msg_flags & MSG_TRUNC) != 0 ? sizeof delivery.record + 1
                                                         : static_cast<size_t>(got);
    delivery.sender = (static_cast<uint64_t>(sender.generation) << 32) | static_cast<uint32_t>(fd);
    delivery.ClearFacts();

    bool haveCredentials = false;
    uid_t uid = 0;
    int passed[kMaxPassedDescriptors];
    size_t passedCount = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET) {
            continue;
        }
        if (header->cmsg_type == SCM_CREDENTIALS && header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
            delivery.senderPid = static_cast<uint32_t>(credentials.pid);
            uid = credentials.uid;
            haveCredentials = true;
        } else if (header->cmsg_type == SCM_RIGHTS) {
            const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passedFd = -1;
                std::memcpy(&passedFd, CMSG_DATA(header) + i * sizeof(int), sizeof passedFd);
                if (passedCount < kMaxPassedDescriptors) {
                    passed[passedCount++] = passedFd;
                } else {
                    ::close(passedFd);
                }
            }
        }
    }
    // Exactly one socket, whole: anything else names no socket.
    const bool oneSocket = passedCount == 1 && (message.msg_flags & MSG_CTRUNC) == 0;
    if (haveCredentials) {
        NameAccount(uid, delivery);
        if (oneSocket) {
            delivery.socketPassed = true;
            InspectSocket(passed[0], uid, delivery);
        }
    }
    for (size_t i = 0; i < passedCount; ++i) {
        ::close(passed[i]);
    }
    return true;
}

RecordChannelReceiver::RecordChannelReceiver(std::u16string name) : state_(new State) {
    state_->name = std::move(name);
}

RecordChannelReceiver::~RecordChannelReceiver() {
    Close();
    delete state_;
}

bool RecordChannelReceiver::Create() {
    Close();
    sockaddr_un address{};
    socklen_t addressLength = 0;
    if (!PrepareRuntimeDirectory() || !ChannelSocketAddress(state_->name, address, addressLength)) {
        return false;
    }
    // Bound under a temporary name and renamed over the old one: writers never see a moment
    // without the socket, and whatever had the name before is gone.
    sockaddr_un temporary = address;
    const size_t pathLength = std::strlen(address.sun_path);
    static constexpr char kSuffix[] = ".new";
    if (pathLength + sizeof kSuffix > sizeof temporary.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(temporary.sun_path + pathLength, kSuffix, sizeof kSuffix);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    const int on = 1;
    ::unlink(temporary.sun_path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&temporary),
               static_cast<socklen_t>(addressLength + sizeof kSuffix - 1)) != 0 ||
        ::chmod(temporary.sun_path, 0666) != 0 ||  // every account's programs write records
        ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        ::listen(fd, kBacklog) != 0 || ::rename(temporary.sun_path, address.sun_path) != 0) {
        const int saved = errno;
        ::unlink(temporary.sun_path);
        ::close(fd);
        errno = saved;
        return false;
    }
    state_->listenFd = fd;
    struct stat status {};
    state_->socketPath = address.sun_path;
    state_->socketInode = ::lstat(address.sun_path, &status) == 0 ? status.st_ino : 0;
    state_->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = static_cast<uint32_t>(fd);
    if (state_->epollFd < 0 || ::epoll_ctl(state_->epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
        const int saved = errno;
        Close();
        errno = saved;
        return false;
    }
    state_->spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t usable = limit.rlim_cur > 2 * kReservedDescriptors
                              ? limit.rlim_cur - kReservedDescriptors
                              : limit.rlim_cur / 2;
    state_->maxSenders = static_cast<size_t>(usable);
    state_->maxSendersPerAccount = state_->maxSenders / 4 > 16 ? state_->maxSenders / 4 : 16;
    return true;
}

void RecordChannelReceiver::Close() {
    for (auto& entry : state_->senders) {
        ::close(entry.first);
    }
    state_->senders.clear();
    state_->sendersPerAccount.clear();
    state_->accounts.Clear();
    for (int* fd : {&state_->listenFd, &state_->epollFd, &state_->spareFd}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    state_->eventCount = 0;
    state_->eventPos = 0;
    // A reader started since owns the name now: only this reader's own socket file goes.
    struct stat status {};
    if (!state_->socketPath.empty() && ::lstat(state_->socketPath.c_str(), &status) == 0 &&
        status.st_ino == state_->socketInode) {
        ::unlink(state_->socketPath.c_str());
    }
    state_->socketPath.clear();
}

bool RecordChannelReceiver::IsOpen() const {
    return state_->listenFd >= 0;
}

RecordChannelReceiver::NextResult RecordChannelReceiver::Next(uint32_t timeoutMs,
                                                              ChannelDelivery& delivery) {
    if (!IsOpen()) {
        errno = EBADF;
        return NextResult::Failed;
    }
    const int64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        if (state_->eventPos == state_->eventCount) {
            const int64_t left = deadline - MonotonicMs();
            const int count = ::epoll_wait(state_->epollFd, state_->events, kMaxEvents,
                                           left > 0 ? static_cast<int>(left) : 0);
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return NextResult::Failed;
            }
            if (count == 0) {
                return NextResult::Timeout;
            }
            state_->eventCount = count;
            state_->eventPos = 0;
        }
        const epoll_event& event = state_->events[state_->eventPos++];
        const int fd = static_cast<int>(event.data.u64 & 0xFFFFFFFFu);
        const auto generation = static_cast<uint32_t>(event.data.u64 >> 32);
        if (fd == state_->listenFd && generation == 0) {
            state_->AcceptAll();
            continue;
        }
        const auto found = state_->senders.find(fd);
        if (found == state_->senders.end() || found->second.generation != generation) {
            continue;  // closed earlier in this batch; the number may belong to a new writer
        }
        if (state_->Receive(fd, found->second, delivery)) {
            return NextResult::Record;
        }
    }
}

void RecordChannelReceiver::Answer(const ChannelDelivery& delivery, uint32_t index) {
    const int fd = static_cast<int>(delivery.sender & 0xFFFFFFFFu);
    const auto found = state_->senders.find(fd);
    if (found == state_->senders.end() ||
        found->second.generation != static_cast<uint32_t>(delivery.sender >> 32)) {
        return;
    }
    // A writer that stopped reading its answers is not waited for: the answer is dropped.
    ::send(fd, &index, sizeof index, MSG_DONTWAIT | MSG_NOSIGNAL);
}

size_t RecordChannelReceiver::SenderCount() const {
    return state_->senders.size();
}

bool RecordChannelReceiver::MoreReady() const {
    return state_->eventPos < state_->eventCount;
}

}  // namespace platform
