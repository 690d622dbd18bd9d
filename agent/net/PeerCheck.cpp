#include "agent/net/PeerCheck.h"

#include "agent/net/Ipv4Parts.h"
#include "common/log/Log.h"
#include "common/util/ByteOrder.h"
#include "platform/SocketTable.h"

namespace {

constexpr const char* kName = "IsPeerAllowed";

const char* PeerName(PeerKind kind) {
    switch (kind) {
        case PeerKind::Zqcgi:
            return "Zqcgi";
        case PeerKind::Boxd:
            return "BOXD";
        case PeerKind::KivSetTool:
            return "KivSetTool";
    }
    return "";
}

// The owner of the peer's end, looked up by the connection as the peer sees it. Only an open
// socket tells its owner: a peer that has closed already is refused.
bool IsAdministratorPeer(platform::SOCKET s, const platform::SockAddrIn& peer) {
    platform::SockAddrIn local;
    if (platform::getsockname(s, local) == platform::SOCKET_ERROR) {
        return false;
    }
    platform::SocketOwner owner;
    return platform::FindTcpSocket(peer.sin_addr, peer.sin_port, local.sin_addr, local.sin_port,
                                   owner) &&
           platform::IsAdministratorSocket(owner);
}

}  // namespace

bool IsPeerAllowed(PeerKind kind, platform::SOCKET s, const platform::SockAddrIn& peer,
                   uint32_t boxAddress) {
    const Ipv4Parts ip = SplitIpv4(peer.sin_addr);
    const int port = NetToHost16(peer.sin_port);
    if (kind == PeerKind::KivSetTool) {
        if (IsAdministratorPeer(s, peer)) {
            return true;
        }
        printlog(LOG_WARNING,
                 "[%s] Refused %s client '%d.%d.%d.%d:%d': its socket is no administrator's.",
                 kName, PeerName(kind), ip.a, ip.b, ip.c, ip.d, port);
        return false;
    }
    if (boxAddress == 0 || boxAddress == peer.sin_addr) {
        return true;
    }
    const Ipv4Parts box = SplitIpv4(boxAddress);
    printlog(LOG_WARNING,
             "[%s] Refused %s client '%d.%d.%d.%d:%d': not the box address '%d.%d.%d.%d'.", kName,
             PeerName(kind), ip.a, ip.b, ip.c, ip.d, port, box.a, box.b, box.c, box.d);
    return false;
}
