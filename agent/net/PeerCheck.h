#pragma once
// Who may connect to the agent's ports.
#include <cstdint>

#include "platform/Socket.h"

enum class PeerKind { Zqcgi, Boxd, KivSetTool };

// "Zqcgi", "BOXD" or "KivSetTool", as the log names the peers.
const char* PeerKindName(PeerKind kind);

// True when the accepted connection `s` from `peer` may be served. A peer on this host is
// served on every port only from an administrator's socket (the box protocol has no
// authentication, so an ordinary local user could otherwise stand in for the box or its web
// UI). A peer on another host may be the web UI or the box: from the box address when one is
// set (`boxAddress`, network byte order, 0 when not set), from anywhere otherwise. A refused
// peer is logged with one WARNING; the caller closes the connection.
bool IsPeerAllowed(PeerKind kind, platform::SOCKET s, const platform::SockAddrIn& peer,
                   uint32_t boxAddress);
