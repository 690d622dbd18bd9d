#include "agent/net/PeerCheck.h"

#include "agent/net/Ipv4Parts.h"
#include "common/log/Log.h"
#include "common/util/ByteOrder.h"
#include "platform/SocketTable.h"

namespace {

constexpr const char* kName = "IsPeerAllowed";

enum class PeerPlace { Remote, LocalAdministrator, LocalOther };

// Where the peer's end of connection `s` is. A peer on this host shows up in the host's socket
// table, looked up by the connection as the peer sees it; one that has closed its socket
// already (the kernel then names no owner) or cannot be found although it came from a
// loopback address or from the address it connected to counts as a local non-administrator.
PeerPlace PlaceOf(platform::SOCKET s, const platform::SockAddrIn& peer,
                  platform::AccountId& account) {
    account = platform::AccountId();
    platform::SockAddrIn local;
    if (platform::getsockname(s, local) == platform::SOCKET_ERROR) {
        return PeerPlace::LocalOther;
    }
    platform::SocketOwner owner;
    if (platform::FindTcpSocket(peer.sin_addr, peer.sin_port, local.sin_addr, local.sin_port,
                                owner)) {
        account = owner.account;
        return platform::IsAdministratorSocket(owner) ? PeerPlace::LocalAdministrator
                                                      : PeerPlace::LocalOther;
    }
    const bool loopback = SplitIpv4(peer.sin_addr).a == 127;
    return loopback || peer.sin_addr == local.sin_addr ? PeerPlace::LocalOther : PeerPlace::Remote;
}

}  // namespace

const char* PeerKindName(PeerKind kind) {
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

bool IsPeerAllowed(PeerKind kind, platform::SOCKET s, const platform::SockAddrIn& peer,
                   uint32_t boxAddress) {
    const Ipv4Parts ip = SplitIpv4(peer.sin_addr);
    const int port = NetToHost16(peer.sin_port);
    platform::AccountId account;
    const PeerPlace place = PlaceOf(s, peer, account);
    if (place == PeerPlace::LocalAdministrator) {
        return true;
    }
    if (place == PeerPlace::LocalOther) {
        printlog(LOG_WARNING,
                 "[%s] Refused %s client '%d.%d.%d.%d:%d' of %s '%s': a peer on this host must "
                 "be an administrator's socket.",
                 kName, PeerKindName(kind), ip.a, ip.b, ip.c, ip.d, port,
                 platform::AccountId::Noun(), account.Text().c_str());
        return false;
    }
    // The settings tool only ever runs on this host.
    if (kind != PeerKind::KivSetTool && (boxAddress == 0 || boxAddress == peer.sin_addr)) {
        return true;
    }
    const Ipv4Parts box = SplitIpv4(boxAddress);
    printlog(LOG_WARNING,
             "[%s] Refused %s client '%d.%d.%d.%d:%d': not the box address '%d.%d.%d.%d'.", kName,
             PeerKindName(kind), ip.a, ip.b, ip.c, ip.d, port, box.a, box.b, box.c, box.d);
    return false;
}
