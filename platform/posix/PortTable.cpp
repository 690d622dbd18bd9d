#include "platform/PortTable.h"
#include "platform/posix/Descriptor.h"
#include "platform/posix/SocketOwnerOf.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace platform {
namespace {

// One socket as a table describes it. An IPv4 address sits in the first word; an IPv6 socket
// carrying IPv4 traffic has the mapped form ::ffff:a.b.c.d.
struct SocketRow {
    int family = AF_INET;
    uint32_t local[4] = {};
    uint32_t remote[4] = {};
    uint16_t localPort = 0;  // network byte order
    uint16_t remotePort = 0;
    uint32_t uid = 0;
    uint64_t inode = 0;
    int v6only = -1;  // told for IPv6 listeners and unbound sockets only; -1 when unknown
};

enum class Search { Found, NotFound, Failed };

bool IsMappedIpv4(const uint32_t (&address)[4]) {
    return address[0] == 0 && address[1] == 0 && address[2] == htonl(0xFFFFu);
}

bool IsUnspecified(const uint32_t (&address)[4]) {
    return (address[0] | address[1] | address[2] | address[3]) == 0;
}

// An IPv6 socket carries IPv4 traffic when its address is a mapped IPv4 one, or the wildcard
// on a socket that is not IPv6-only (dual-stack is the default when the table does not say).
bool CarriesIpv4(const SocketRow& row) {
    if (row.family == AF_INET) {
        return true;
    }
    return IsMappedIpv4(row.local) || (IsUnspecified(row.local) && row.v6only != 1);
}

uint32_t Ipv4Of(int family, const uint32_t (&address)[4]) {
    return family == AF_INET6 ? address[3] : address[0];
}

bool HoldsPort(const SocketRow& row, uint16_t port, PortEnd end) {
    return (end == PortEnd::Local ? row.localPort : row.remotePort) == port && row.inode != 0 &&
           CarriesIpv4(row);
}

// ---- Socket diagnostics (NETLINK_SOCK_DIAG, the interface ss uses) ----

// Port comparisons the kernel runs on each socket of a dump, so that only matching sockets
// are sent. Kernels before the exact comparisons reject them (EINVAL): the range pair is
// understood by all, and failing that the dump is filtered here.
enum class PortFilter { Equal, Range, None };
std::atomic<PortFilter> g_portFilter{PortFilter::Equal};

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
    nlattr filterHeader;
    inet_diag_bc_op filter[4];
};
static_assert(offsetof(DiagRequest, filterHeader) == NLMSG_HDRLEN + sizeof(inet_diag_req_v2));

// The filter program: an op jumps `yes` bytes when its comparison holds and `no` bytes when it
// does not; landing exactly on the end accepts the socket, landing 4 bytes past it rejects it.
// A port comparison carries its port (host byte order) in the `no` field of a second op, so
// both its jumps count from its first op and are at least the pair's 8 bytes.
constexpr uint16_t kPortOps = 2 * sizeof(inet_diag_bc_op);
constexpr uint16_t kReject = 4;

size_t BuildPortFilter(PortFilter kind, PortEnd end, uint16_t port, inet_diag_bc_op (&ops)[4]) {
    const uint16_t hostPort = ntohs(port);
    const bool local = end == PortEnd::Local;
    switch (kind) {
        case PortFilter::Equal:
            ops[0] = {static_cast<uint8_t>(local ? INET_DIAG_BC_S_EQ : INET_DIAG_BC_D_EQ), kPortOps,
                      kPortOps + kReject};
            ops[1] = {0, 0, hostPort};
            return 2;
        case PortFilter::Range:
            ops[0] = {static_cast<uint8_t>(local ? INET_DIAG_BC_S_GE : INET_DIAG_BC_D_GE), kPortOps,
                      2 * kPortOps + kReject};
            ops[1] = {0, 0, hostPort};
            ops[2] = {static_cast<uint8_t>(local ? INET_DIAG_BC_S_LE : INET_DIAG_BC_D_LE), kPortOps,
                      kPortOps + kReject};
            ops[3] = {0, 0, hostPort};
            return 4;
        case PortFilter::None:
            break;
    }
    return 0;
}

// Sockets in time-wait or half-open (a request not yet accepted) belong to no one: the kernel
// leaves them out of the dump instead of running the filter on them.
constexpr uint32_t kOwnedStates = ~((1u << 6) | (1u << 12));  // TCP_TIME_WAIT, TCP_NEW_SYN_RECV

int OpenDiag() {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd >= 0) {
        // The kernel answers at once; the limit only guards against a lost answer.
        timeval limit{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    return fd;
}

bool SendDiag(int fd, const DiagRequest& message) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd, &message, message.header.nlmsg_len, 0,
                    reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) >= 0;
}

void DecodeRow(const inet_diag_msg& found, size_t attributesLength, SocketRow& row) {
    row.family = found.idiag_family;
    std::memcpy(row.local, found.id.idiag_src, sizeof row.local);
    std::memcpy(row.remote, found.id.idiag_dst, sizeof row.remote);
    row.localPort = found.id.idiag_sport;
    row.remotePort = found.id.idiag_dport;
    row.uid = found.idiag_uid;
    row.inode = found.idiag_inode;
    row.v6only = -1;
    const auto* cursor = reinterpret_cast<const char*>(&found) + NLMSG_ALIGN(sizeof(inet_diag_msg));
    while (attributesLength >= NLA_HDRLEN) {
        nlattr attribute;
        std::memcpy(&attribute, cursor, sizeof attribute);
        if (attribute.nla_len < NLA_HDRLEN || attribute.nla_len > attributesLength) {
            break;
        }
        if ((attribute.nla_type & NLA_TYPE_MASK) == INET_DIAG_SKV6ONLY &&
            attribute.nla_len > NLA_HDRLEN) {
            row.v6only = cursor[NLA_HDRLEN] != 0 ? 1 : 0;
        }
        const size_t step = NLA_ALIGN(attribute.nla_len);
        if (step >= attributesLength) {
            break;
        }
        cursor += step;
        attributesLength -= step;
    }
}

// Reads the answers to request `seq` and hands each socket to `visit` until it accepts one.
// Found: `visit` accepted a socket; NotFound: the answers ended without one (ENOENT); Failed:
// the kernel refused the request or the socket failed (errno tells).
template <typename Visit>
Search ReceiveDiag(int fd, uint32_t seq, Visit visit) {
    // A dump message never exceeds 32 KiB: the kernel sizes it by the reader's buffer.
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        ssize_t length;
        do {
            length = ::recv(fd, buffer, sizeof buffer, MSG_TRUNC);
        } while (length < 0 && errno == EINTR);
        if (length < 0) {
            return Search::Failed;
        }
        if (length == 0 || static_cast<size_t>(length) > sizeof buffer) {
            errno = length == 0 ? EPROTO : EMSGSIZE;
            return Search::Failed;
        }
        auto remaining = static_cast<unsigned int>(length);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_seq != seq) {
                continue;
            }
            if (header->nlmsg_type == NLMSG_DONE) {
                errno = ENOENT;
                return Search::NotFound;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                errno = error->error != 0 ? -error->error : ENOENT;
                return Search::Failed;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            SocketRow row;
            DecodeRow(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header)),
                      header->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(inet_diag_msg))), row);
            if (visit(row)) {
                return Search::Found;
            }
        }
    }
}

Search DumpPortWith(PortFilter filter, int family, int protocol, uint16_t port, PortEnd end,
                    SocketOwner& owner) {
    Descriptor fd(OpenDiag());
    if (fd.get() < 0) {
        return Search::Failed;
    }
    DiagRequest message{};
    const size_t ops = BuildPortFilter(filter, end, port, message.filter);
    const size_t filterLength = ops * sizeof(inet_diag_bc_op);
    message.header.nlmsg_len = static_cast<uint32_t>(
        NLMSG_LENGTH(sizeof(inet_diag_req_v2) + (ops != 0 ? NLA_HDRLEN + filterLength : 0)));
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<uint8_t>(family);
    message.request.sdiag_protocol = static_cast<uint8_t>(protocol);
    message.request.idiag_states = kOwnedStates;
    message.filterHeader.nla_len = static_cast<uint16_t>(NLA_HDRLEN + filterLength);
    message.filterHeader.nla_type = INET_DIAG_REQ_BYTECODE;
    if (!SendDiag(fd.get(), message)) {
        return Search::Failed;
    }
    return ReceiveDiag(fd.get(), message.header.nlmsg_seq, [&](const SocketRow& row) {
        if (!HoldsPort(row, port, end)) {
            return false;
        }
        owner = SocketOwnerOf(row.uid, row.inode);
        return true;
    });
}

Search DumpPort(int family, int protocol, uint16_t port, PortEnd end, SocketOwner& owner) {
    for (;;) {
        PortFilter filter = g_portFilter.load();
        Search result = DumpPortWith(filter, family, protocol, port, end, owner);
        if (result != Search::Failed || errno != EINVAL || filter == PortFilter::None) {
            return result;
        }
        const PortFilter simpler =
            filter == PortFilter::Equal ? PortFilter::Range : PortFilter::None;
        g_portFilter.compare_exchange_strong(filter, simpler);
    }
}

bool FindByDiag(int protocol, uint16_t port, PortEnd end, SocketOwner& owner) {
    switch (DumpPort(AF_INET, protocol, port, end, owner)) {
        case Search::Found:
            return true;
        case Search::Failed:
            if (errno == ENOENT) {
                errno = EPROTONOSUPPORT;  // no diagnostics module for the protocol
            }
            return false;
        case Search::NotFound:
            break;
    }
    // A host without IPv6 has no IPv6 table: that only means no dual-stack socket.
    if (DumpPort(AF_INET6, protocol, port, end, owner) == Search::Found) {
        return true;
    }
    errno = ENOENT;
    return false;
}

// ---- The /proc text tables ----

// "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...": addresses as the hexadecimal
// of each 32-bit word as stored (network order read as a host number), ports in host order.
bool ParseHexAddress(const char* text, int family, uint32_t (&address)[4]) {
    const size_t words = family == AF_INET6 ? 4 : 1;
    if (std::strlen(text) != words * 8) {
        return false;
    }
    for (size_t i = 0; i < words; ++i) {
        char word[9];
        std::memcpy(word, text + i * 8, 8);
        word[8] = '\0';
        address[i] = static_cast<uint32_t>(std::strtoul(word, nullptr, 16));
    }
    return true;
}

bool ParseProcLine(const char* line, int family, SocketRow& row) {
    char local[33];
    char remote[33];
    unsigned int localPort = 0;
    unsigned int remotePort = 0;
    unsigned int state = 0;
    if (std::sscanf(line,
                    " %*u: %32[0-9A-Fa-f]:%4X %32[0-9A-Fa-f]:%4X %2X %*X:%*X %*X:%*X %*X %u %*d "
                    "%" SCNu64,
                    local, &localPort, remote, &remotePort, &state, &row.uid, &row.inode) != 7) {
        return false;
    }
    row.family = family;
    row.localPort = htons(static_cast<uint16_t>(localPort));
    row.remotePort = htons(static_cast<uint16_t>(remotePort));
    return ParseHexAddress(local, family, row.local) && ParseHexAddress(remote, family, row.remote);
}

Search SearchProcFile(const char* path, int family, uint16_t port, PortEnd end,
                      SocketOwner& owner) {
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        return Search::Failed;
    }
    char line[512];
    Search result = Search::NotFound;
    if (std::fgets(line, sizeof line, file) != nullptr) {  // the column titles
        while (result == Search::NotFound && std::fgets(line, sizeof line, file) != nullptr) {
            SocketRow row;
            if (ParseProcLine(line, family, row) && HoldsPort(row, port, end)) {
                owner = SocketOwnerOf(row.uid, row.inode);
                result = Search::Found;
            }
        }
    }
    (void)std::fclose(file);
    if (result == Search::NotFound) {
        errno = ENOENT;
    }
    return result;
}

bool FindInProcFiles(const char* ipv4Path, const char* ipv6Path, uint16_t port, PortEnd end,
                     SocketOwner& owner) {
    switch (SearchProcFile(ipv4Path, AF_INET, port, end, owner)) {
        case Search::Found:
            return true;
        case Search::Failed:
            return false;
        case Search::NotFound:
            break;
    }
    if (SearchProcFile(ipv6Path, AF_INET6, port, end, owner) == Search::Found) {
        return true;
    }
    errno = ENOENT;
    return false;
}

// ---- Processes holding a socket ----

bool HoldsDescriptor(uint32_t pid, const char* wanted, size_t wantedLength) {
    char path[32];
    (void)std::snprintf(path, sizeof path, "/proc/%u/fd", pid);
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;  // gone, or not ours to look at
    }
    DIR* directory = ::fdopendir(fd);
    if (directory == nullptr) {
        ::close(fd);
        return false;
    }
    bool holds = false;
    char target[64];
    while (!holds) {
        const dirent* entry = ::readdir(directory);  // NOLINT(concurrency-mt-unsafe)
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] == '.') {
            continue;
        }
        ssize_t length = ::readlinkat(::dirfd(directory), entry->d_name, target, sizeof target);
        holds = length == static_cast<ssize_t>(wantedLength) &&
                std::memcmp(target, wanted, wantedLength) == 0;
    }
    ::closedir(directory);
    return holds;
}

}  // namespace

bool FindTcpPortOwnerFrom(SocketTableSource source, uint16_t port, PortEnd end,
                          SocketOwner& owner) {
    owner = SocketOwner{};
    return source == SocketTableSource::Diag
               ? FindByDiag(IPPROTO_TCP, port, end, owner)
               : FindInProcFiles("/proc/net/tcp", "/proc/net/tcp6", port, end, owner);
}

bool FindUdpPortOwnerFrom(SocketTableSource source, uint16_t port, SocketOwner& owner) {
    owner = SocketOwner{};
    return source == SocketTableSource::Diag
               ? FindByDiag(IPPROTO_UDP, port, PortEnd::Local, owner)
               : FindInProcFiles("/proc/net/udp", "/proc/net/udp6", port, PortEnd::Local, owner);
}

bool FindTcpPortOwner(uint16_t port, PortEnd end, SocketOwner& owner) {
    if (FindTcpPortOwnerFrom(SocketTableSource::Diag, port, end, owner)) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    return FindTcpPortOwnerFrom(SocketTableSource::ProcFile, port, end, owner);
}

bool FindUdpPortOwner(uint16_t port, SocketOwner& owner) {
    if (FindUdpPortOwnerFrom(SocketTableSource::Diag, port, owner)) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    return FindUdpPortOwnerFrom(SocketTableSource::ProcFile, port, owner);
}

bool FindConnectionOwner(int protocol, uint32_t localAddr, uint16_t localPort, uint32_t remoteAddr,
                         uint16_t remotePort, SocketOwner& owner) {
    owner = SocketOwner{};
    if (protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) {
        errno = EPROTONOSUPPORT;
        return false;
    }
    Descriptor fd(OpenDiag());
    if (fd.get() < 0) {
        return false;
    }
    DiagRequest message{};
    message.header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(inet_diag_req_v2)));
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 2;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = static_cast<uint8_t>(protocol);
    message.request.idiag_states = ~0u;
    inet_diag_sockid& id = message.request.id;
    if (protocol == IPPROTO_TCP) {
        id.idiag_src[0] = localAddr;
        id.idiag_sport = localPort;
        id.idiag_dst[0] = remoteAddr;
        id.idiag_dport = remotePort;
    } else {
        // The kernel's UDP lookup of one socket reads the ends the other way round.
        id.idiag_src[0] = remoteAddr;
        id.idiag_sport = remotePort;
        id.idiag_dst[0] = localAddr;
        id.idiag_dport = localPort;
    }
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!SendDiag(fd.get(), message)) {
        return false;
    }
    SocketRow found;
    Search result = ReceiveDiag(fd.get(), message.header.nlmsg_seq, [&](const SocketRow& row) {
        found = row;
        return true;
    });
    if (result != Search::Found) {
        return false;
    }
    // The TCP lookup falls back to a listener on the local port; that is not the connection
    // asked for. The UDP lookup matches unconnected sockets on purpose.
    const bool same =
        found.localPort == localPort &&
        (protocol == IPPROTO_UDP ||
         (Ipv4Of(found.family, found.local) == localAddr && found.remotePort == remotePort &&
          Ipv4Of(found.family, found.remote) == remoteAddr));
    if (!same) {
        errno = ENOENT;
        return false;
    }
    owner = SocketOwnerOf(found.uid, found.inode);
    return true;
}

uint32_t FindSocketProcess(const SocketOwner& owner) {
    if (!owner.HasOwner()) {
        errno = ENOENT;
        return 0;
    }
    uint32_t ownerUid = 0;
    const bool hasUid = UidOfAccount(owner.account, ownerUid);
    char wanted[40];
    const int wantedLength =
        std::snprintf(wanted, sizeof wanted, "socket:[%" PRIu64 "]", owner.object);
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    // The socket's account usually runs the process that holds it: look there first.
    std::vector<uint32_t> theirs;
    std::vector<uint32_t> others;
    try {
        while (const dirent* entry = ::readdir(proc)) {  // NOLINT(concurrency-mt-unsafe)
            char* end = nullptr;
            const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || *end != '\0' ||
                pid > UINT32_MAX) {
                continue;
            }
            struct stat status;
            if (::fstatat(::dirfd(proc), entry->d_name, &status, 0) != 0) {
                continue;  // ended meanwhile
            }
            (hasUid && status.st_uid == ownerUid ? theirs : others)
                .push_back(static_cast<uint32_t>(pid));
        }
    } catch (const std::bad_alloc&) {
        ::closedir(proc);
        errno = ENOMEM;
        return 0;
    }
    ::closedir(proc);
    for (const std::vector<uint32_t>* group : {&theirs, &others}) {
        for (uint32_t pid : *group) {
            if (HoldsDescriptor(pid, wanted, static_cast<size_t>(wantedLength))) {
                return pid;
            }
        }
    }
    errno = ENOENT;
    return 0;
}

bool IsNotFoundError(uint32_t code) {
    return code == ENOENT;
}

bool IsOutOfMemoryError(uint32_t code) {
    return code == ENOMEM;
}

}  // namespace platform
