#pragma once
// Line-oriented receive: the peers end every message with a line feed.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/Socket.h"

// Longest line kept; a longer one is dropped with an ERROR up to its line feed, so a peer that
// never sends one cannot grow the partial command without bound.
inline constexpr size_t kMaxCommandLength = 64 * 1024;

// One receive of at most 1024 bytes, cut into lines. `commands` gets the lines completed by
// it (line feeds removed, the carried part in front of the first); `partial` carries the
// started line from call to call and is only to be passed back (while an oversized line is
// being skipped it holds a marker). False when `s` is invalid, the peer has closed the
// connection or the receive failed.
bool ZQ_recv(platform::SOCKET s, std::vector<std::string>& commands, std::string& partial);
