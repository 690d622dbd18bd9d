#pragma once
// Thread #4: one connection of the box's web UI program, one delivery of session events.
#include <cstdint>

#include "platform/Socket.h"

// Owns the cell and the socket in it: takes one receive of web UI lines, hands each decoded
// line to its event (create 32, logout time-out 64), closes the socket and deletes the cell. A
// line without its line feed is dropped. -1 for a missing cell or socket, else 0.
uint32_t ThreadTalktoZqcgiOnlyRecv(platform::SOCKET* cell);
