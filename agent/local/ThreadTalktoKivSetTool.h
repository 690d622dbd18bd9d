#pragma once
// Thread #6: one connection of the settings tool, one record, then the connection is closed.
#include <cstdint>

#include "common/protocol/KivSetToolRecord.h"
#include "platform/Socket.h"

// Owns the cell and the socket in it: reads one record, acts on it, closes the socket and
// deletes the cell. -1 for a missing cell or socket, else 0.
uint32_t ThreadTalktoKivSetTool(platform::SOCKET* cell);

// Reloads what the record says changed: the exception rules (3), the box address (4), the
// backend-service list (5) or the log level (6). Other commands are ignored.
void ProcessKivSetToolRecord(const KivSetToolRecord& record);
