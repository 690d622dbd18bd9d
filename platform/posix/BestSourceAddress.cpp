// The source address of a connection as the kernel chooses it: a route query (RTM_GETROUTE) for
// the destination answers with the route the connection would take and, as its preferred
// source, the address the kernel would bind.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/RouteTable.h"
#include "platform/posix/Descriptor.h"

namespace platform {
namespace {

struct RouteRequest {
    nlmsghdr header;
    rtmsg route;
    rtattr destinationHeader;
    uint32_t destination;
};

// The RTA_PREFSRC of an RTM_NEWROUTE answer; false when it has none.
bool PreferredSource(const nlmsghdr& answer, uint32_t& source) {
    if (answer.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
        return false;
    }
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&answer));
    int remaining = static_cast<int>(RTM_PAYLOAD(&answer));
    for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, remaining);
         attribute = RTA_NEXT(attribute, remaining)) {
        if (attribute->rta_type == RTA_PREFSRC && RTA_PAYLOAD(attribute) == sizeof source) {
            std::memcpy(&source, RTA_DATA(attribute), sizeof source);
            return true;
        }
    }
    return false;
}

}  // namespace

bool GetBestSourceAddress(uint32_t destination, uint32_t& source) {
    source = 0;
    Descriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.valid()) {
        return false;
    }
    // The kernel answers at once; the limit only guards against a lost answer.
    timeval limit{1, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    RouteRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_INET;
    request.route.rtm_dst_len = 32;
    request.destinationHeader.rta_len = RTA_LENGTH(sizeof destination);
    request.destinationHeader.rta_type = RTA_DST;
    request.destination = destination;
    static_assert(offsetof(RouteRequest, destination) ==
                  NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(0));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        return false;
    }
    alignas(nlmsghdr) char buffer[4096];
    for (;;) {
        ssize_t length;
        do {
            length = ::recv(fd.get(), buffer, sizeof buffer, MSG_TRUNC);
        } while (length < 0 && errno == EINTR);
        if (length < 0) {
            return false;
        }
        if (length == 0 || static_cast<size_t>(length) > sizeof buffer) {
            errno = length == 0 ? EPROTO : EMSGSIZE;
            return false;
        }
        auto remaining = static_cast<unsigned int>(length);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_seq != request.header.nlmsg_seq) {
                continue;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                errno = error->error != 0 ? -error->error : EPROTO;
                return false;
            }
            if (header->nlmsg_type == RTM_NEWROUTE) {
                if (PreferredSource(*header, source)) {
                    return true;
                }
                // A route without a source to give (a blackhole, say) carries no connection.
                errno = ENETUNREACH;
                return false;
            }
        }
    }
}

bool IsNoRouteError(uint32_t code) {
    // Unreachable and throw routes, prohibit routes, blackhole routes.
    return code == ENETUNREACH || code == EHOSTUNREACH || code == EACCES || code == EINVAL;
}

}  // namespace platform
