#pragma once
// Logon and logoff events to the box.
#include <cstdint>

#include "common/protocol/UserInfoRecord.h"

// Sends the user information message of `record` with event type 128 (logon) or 256 (logoff)
// on the current box connection, with the agent's address on that connection as the source.
bool GenerateEventAndSend(const UserInfoRecord& record, int32_t type);

// First step of a stop: a logoff for every user with a bsid and a session.
void LogoffAllValidSessions();
