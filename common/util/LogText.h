#pragma once
// Peer text made safe for a log line: what a peer sends must not forge or break lines.
#include <cstddef>
#include <string>
#include <string_view>

// `text` with every control character (below 0x20, and 0x7F) replaced by '?'. Text longer than
// `maxLength` bytes is cut there and ends with "...".
std::string LogText(std::string_view text, size_t maxLength = std::string_view::npos);
