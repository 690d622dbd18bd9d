#pragma once
// The agent's listening sockets.
#include <cstdint>

#include "platform/Socket.h"

// A TCP socket listening on `address` (network byte order, INADDR_ANY by default) and `port`
// with `backlog`, address reuse on; -1 (logged) when the port or backlog is out of range or a
// step fails.
platform::SOCKET agentListen(int port, int backlog, uint32_t address = platform::kInaddrAny);
