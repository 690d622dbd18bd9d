#pragma once
// The web UI's session events: a bsid for the user who owns a TCP source port (create, 32) and
// the end of a bsid (logout time-out, 64).
#include <cstdint>
#include <string>

#include "common/protocol/BoxPacket.h"

// The account of the process that holds `port` (network byte order in the low 16 bits) for
// `protocol` (6 TCP, 17 UDP). False when no owner was found.
bool UsePort2FindUserName(uint32_t protocol, uint32_t port, std::u16string& userName);

// Gives the owner of the record's TCP source port the record's bsid. The web UI writes the
// port's network-order value as its number, so the decoded field is used as it stands. False
// when the port has no owner, the owner is a service account (whose bsid never changes) or
// is not in the user list.
bool Process4100CreateEvent(const BoxPacket& record);

// Every user whose bsid is the record's gets DEFAULT_BSID. False when no user had it, or for
// bsid 0, which names no session.
bool Process4100LogoutTimeoutEvent(const BoxPacket& record);
