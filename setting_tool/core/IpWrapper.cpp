/*
 * Opens one TCP connection to a dotted IPv4 address for the notification worker, with the connect
 * bounded by 2 seconds.
 */
#include "setting_tool/core/IpWrapper.h"

#include "common/util/ByteOrder.h"
#include "platform/Net.h"

namespace ipwrapper {
namespace {

constexpr uint32_t kConnectTimeoutMs = 2000;

}  // namespace

int ConnectToTarget(platform::SOCKET& out, const char* address, uint16_t port) {
    // Reset first, so every return with 0 leaves INVALID_SOCKET in `out`.
    out = platform::INVALID_SOCKET;
    platform::SOCKET s =
        platform::socket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp);
    if (s == platform::INVALID_SOCKET) {
        return 0;
    }
    platform::SockAddrIn target;
    target.sin_addr = platform::InetAddr(address);
    target.sin_port = HostToNet16(port);
    // The platform's connect is the non-blocking connect with a wait for writability.
    if (target.sin_addr == platform::kInaddrNone ||
        platform::connect(s, target, kConnectTimeoutMs) == platform::SOCKET_ERROR) {
        platform::closesocket(s);
        return 0;
    }
    out = s;
    return 1;
}

}  // namespace ipwrapper
