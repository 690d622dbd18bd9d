#include "platform/SocketTable.h"
#include "platform/posix/Descriptor.h"
#include "platform/posix/SocketOwnerOf.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// Set once the diagnostics interface has answered a lookup: from then on its "no such
// socket" is trusted, before that it may only mean the kernel lacks the TCP module.
std::atomic<bool> g_diagAnswered{false};

bool SameTuple(const inet_diag_sockid& id, uint32_t localAddr, uint16_t localPort,
               uint32_t remoteAddr, uint16_t remotePort) {
    return id.idiag_src[0] == localAddr && id.idiag_sport == localPort &&
           id.idiag_dst[0] == remoteAddr && id.idiag_dport == remotePort;
}

bool FindByDiag(uint32_t localAddr, uint16_t localPort, uint32_t remoteAddr, uint16_t remotePort,
                SocketOwner& out) {
    Descriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) {
        return false;
    }
    // The kernel answers at once; the limit only guards against a lost answer.
    timeval limit{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_src[0] = localAddr;
    message.request.id.idiag_sport = localPort;
    message.request.id.idiag_dst[0] = remoteAddr;
    message.request.id.idiag_dport = remotePort;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        return false;
    }

    alignas(nlmsghdr) char buffer[8192];
    ssize_t length;
    do {
        length = ::recv(fd.get(), buffer, sizeof buffer, 0);
    } while (length < 0 && errno == EINTR);
    if (length < 0) {
        return false;
    }
    auto remaining = static_cast<unsigned int>(length);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_seq != message.header.nlmsg_seq) {
            continue;
        }
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            errno = error->error != 0 ? -error->error : ENOENT;
            if (errno == ENOENT && !g_diagAnswered.load()) {
                errno = ENOSYS;  // maybe no TCP diagnostics module: let the caller fall back
            }
            return false;
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            continue;
        }
        g_diagAnswered.store(true);
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // An exact lookup falls back to a listener on the local port; that is not the
        // connection asked for.
        if (found->idiag_family != AF_INET ||
            !SameTuple(found->id, localAddr, localPort, remoteAddr, remotePort)) {
            errno = ENOENT;
            return false;
        }
        out = SocketOwnerOf(found->idiag_uid, found->idiag_inode);
        return true;
    }
    errno = EPROTO;
    return false;
}

// /proc/net/tcp: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...", addresses as
// the hexadecimal of the network-order word, ports in host order.
bool FindInProcFile(uint32_t localAddr, uint16_t localPort, uint32_t remoteAddr,
                    uint16_t remotePort, SocketOwner& out) {
    FILE* file = std::fopen("/proc/net/tcp", "re");
    if (file == nullptr) {
        return false;
    }
    char line[512];
    bool found = false;
    if (std::fgets(line, sizeof line, file) != nullptr) {  // the column titles
        while (!found && std::fgets(line, sizeof line, file) != nullptr) {
            unsigned int local = 0, localP = 0, remote = 0, remoteP = 0, state = 0;
            unsigned int uid = 0;
            uint64_t inode = 0;
            if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %u %*d %" SCNu64,
                            &local, &localP, &remote, &remoteP, &state, &uid, &inode) != 7) {
                continue;
            }
            if (local == localAddr && localP == ntohs(localPort) && remote == remoteAddr &&
                remoteP == ntohs(remotePort) && state != TCP_LISTEN) {
                out = SocketOwnerOf(uid, inode);
                found = true;
            }
        }
    }
    std::fclose(file);
    if (!found) {
        errno = ENOENT;
    }
    return found;
}

}  // namespace

bool FindTcpSocketFrom(SocketTableSource source, uint32_t localAddr, uint16_t localPort,
                       uint32_t remoteAddr, uint16_t remotePort, SocketOwner& out) {
    out = SocketOwner{};
    return source == SocketTableSource::Diag
               ? FindByDiag(localAddr, localPort, remoteAddr, remotePort, out)
               : FindInProcFile(localAddr, localPort, remoteAddr, remotePort, out);
}

bool FindTcpSocket(uint32_t localAddr, uint16_t localPort, uint32_t remoteAddr, uint16_t remotePort,
                   SocketOwner& out) {
    if (FindTcpSocketFrom(SocketTableSource::Diag, localAddr, localPort, remoteAddr, remotePort,
                          out)) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    return FindTcpSocketFrom(SocketTableSource::ProcFile, localAddr, localPort, remoteAddr,
                             remotePort, out);
}

// A socket its owner has closed names no account (SocketOwnerOf), so only an open socket can
// vouch for one.
bool IsAdministratorSocket(const SocketOwner& owner) {
    uint32_t uid = 0;
    return owner.HasOwner() && UidOfAccount(owner.account, uid) && uid == 0;
}

}  // namespace platform
