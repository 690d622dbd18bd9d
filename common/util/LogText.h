#pragma once
// Peer text made safe for a log line: what a peer sends must not forge or break lines.
#include <cstddef>
#include <string>
#include <string_view>

// `text` with every control character (below 0x20, and 0x7F) shown escaped: "\n", "\r", "\t",
// and "\xNN" for the others. Text longer than `maxLength` bytes is cut there (before escaping)
// and ends with "...".
std::string LogText(std::string_view text, size_t maxLength = std::string_view::npos);

// A received or sent line for the log: LogText of `text` without the line feed (and a carriage
// return before it) that ends it.
std::string LogLine(std::string_view text, size_t maxLength = std::string_view::npos);
