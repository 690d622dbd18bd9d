#pragma once
// The box's QUERY: who owns the connection with this source port.
#include <cstdint>

#include "common/protocol/BoxPacket.h"
#include "common/protocol/UserInfoRecord.h"

// Turns `packet` into the answer: command 8 with the owner's bsid (1 for a backend-service
// program), or 16 with bsid 0 when no owner with a box session is known; every other field is
// left as the box sent it. When the owner's user must be announced to the box first,
// `needUserInfo` is set, `entry` holds the user's entry and no answer is due.
//
// Returns the owning process when it was looked up, 0 otherwise: a user with a box session is
// answered from the socket table alone, without looking through the processes.
uint32_t ProcessQueryCmdFromBoxd(BoxPacket& packet, bool& needUserInfo, UserInfoRecord& entry);
