#pragma once
// Who may connect to the agent's ports.
#include <cstdint>

#include "platform/Socket.h"

enum class PeerKind { Zqcgi, Boxd, KivSetTool };

// True when the accepted connection `s` from `peer` may be served. The web UI and the box
// must come from the box address when one is set (`boxAddress`, network byte order, 0 when
// not set); the settings tool's socket must belong to an administrator of this host. A
// refused peer is logged with one WARNING; the caller closes the connection.
bool IsPeerAllowed(PeerKind kind, platform::SOCKET s, const platform::SockAddrIn& peer,
                   uint32_t boxAddress);
