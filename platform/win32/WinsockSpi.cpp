#include "platform/win32/WindowsApi.h"

#include <cstddef>

#include "platform/WinsockSpi.h"

namespace platform {

const int kSpiSolSocket = SOL_SOCKET;
const int kSpiSoType = SO_TYPE;
const int kSpiIpprotoIpv6 = IPPROTO_IPV6;
const int kSpiIpv6V6only = IPV6_V6ONLY;
const int kAfInet6 = AF_INET6;
const bool kStartupServesOneChain = false;

static_assert(sizeof(sockaddr_in6) == kSockAddrIn6Size);
static_assert(offsetof(sockaddr_in6, sin6_addr) == kSockAddrIn6AddressOffset);

}  // namespace platform
