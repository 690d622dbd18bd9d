#pragma once
// Connecting to the agent's command port.
#include <cstdint>

#include "platform/Socket.h"

namespace ipwrapper {

// Connects an IPv4 TCP socket to `address` (dotted text) and `port` (host order), waiting at
// most 2 seconds. 1 with the connected socket in `out`; 0 with INVALID_SOCKET in `out` and
// the reason left for WSAGetLastError. Logs nothing.
int ConnectToTarget(platform::SOCKET& out, const char* address, uint16_t port);

}  // namespace ipwrapper
